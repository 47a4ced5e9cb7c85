// The stream table read from bytes whose entries were forged with the rest of
// the table left whole: the entries behind a forged one are still read, and
// the forged one (only it) is marked damaged and still named among its
// parent's children.
#include "imagestore/container/stream_table.h"
#include "imagestore/store_error.h"
#include "include/kwbytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kwv {
namespace {

// kwi with three parts, each with a bitmap and a data stream laid back to
// back in the stream space, as a writer leaves them.
StreamTable ThreeParts(uint64_t* spaceEnd) {
    StreamTable t;
    uint32_t id = 0;
    EXPECT_EQ(t.Create("kwi", 1, 0, &id), 0);
    uint64_t at = 0;
    for (int n = 0; n < 3; ++n) {
        const std::string part = "kwi/part" + std::to_string(n);
        EXPECT_EQ(t.Create(part, 2, 0, &id), 0);
        for (const char* child : {"/ubmap", "/udata"}) {
            EXPECT_EQ(t.Create(part + child, 3, 0, &id), 0);
            StreamEntry* e = t.ById(id);
            e->start = at;
            e->length = child[2] == 'b' ? 100 : 4096;
            at += e->length;
        }
    }
    *spaceEnd = at;
    return t;
}

std::vector<uint8_t> Bytes(const StreamTable& t) {
    std::vector<uint8_t> out(t.Size());
    t.Serialise(out.data());
    return out;
}

// Offset of the entry of `path`'s id in the serialised table.
size_t EntryAt(const std::vector<uint8_t>& bytes, uint32_t id) {
    size_t pos = 0;
    while (kwbytes::LoadLe32(bytes.data() + pos) != 0) {
        if (kwbytes::LoadLe32(bytes.data() + pos + 8) == id) {
            return pos;
        }
        pos += kwbytes::LoadLe32(bytes.data() + pos + 4);
    }
    ADD_FAILURE() << "no entry " << id;
    return 0;
}

std::vector<std::string> Damaged(StreamTable& t) {
    std::vector<std::string> out;
    for (uint32_t id = 1; id < 20; ++id) {
        const StreamEntry* e = t.ById(id);
        if (e != nullptr && e->damaged) {
            const StreamEntry* parent = t.ById(e->parent);
            out.push_back((parent != nullptr ? parent->NarrowName() + "/" : "") + e->NarrowName());
        }
    }
    return out;
}

TEST(StreamTableDamage, AForgedEntryIsMarkedAndNothingBehindItIsLost) {
    const struct {
        const char* what;
        const char* path;
        size_t field;
        uint64_t value;
        size_t width;
        std::vector<std::string> damaged;
    } cases[] = {
        {"sound", "kwi/part1/udata", 0, 0x45444324, 4, {}},
        {"magic of a data entry zeroed", "kwi/part1/udata", 0, 0, 4, {"part1/udata"}},
        {"magic of the last entry zeroed", "kwi/part2/udata", 0, 0, 4, {"part2/udata"}},
        {"id of a part set to all ones", "kwi/part1", 8, 0xFFFFFFFF, 4, {"ubmap", "udata"}},
        {"parent of a bitmap forged", "kwi/part1/ubmap", 12, 1, 4, {"/ubmap"}},
        {"bitmap start moved back onto part 0", "kwi/part1/ubmap", 24, 0, 8, {"part1/ubmap"}},
        {"bitmap start moved onto its data", "kwi/part1/ubmap", 24, 4196 + 100, 8, {"part1/ubmap"}},
        {"bitmap start past the space", "kwi/part2/ubmap", 24, 1 << 20, 8, {"part2/ubmap"}},
        {"data length grown into the next part",
         "kwi/part1/udata",
         32,
         4096 + 50,
         8,
         {"part1/udata"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t space = 0;
        StreamTable made = ThreeParts(&space);
        const uint32_t id = made.Find(c.path)->id;
        std::vector<uint8_t> bytes = Bytes(made);
        uint8_t* field = bytes.data() + EntryAt(bytes, id) + c.field;
        if (c.width == 4) {
            kwbytes::StoreLe32(field, uint32_t(c.value));
        } else {
            kwbytes::StoreLe64(field, c.value);
        }
        StreamTable read;
        ASSERT_EQ(read.Parse(bytes.data(), bytes.size()), kStoreOk);
        read.MarkDamage(space);
        EXPECT_EQ(read.AnyDamaged(), !c.damaged.empty());
        EXPECT_NE(read.Find("kwi/part2/udata"), nullptr); // behind every forged entry
        EXPECT_NE(read.Find("kwi/part0/udata"), nullptr);
        EXPECT_FALSE(read.Find("kwi/part0/udata")->damaged);
        EXPECT_FALSE(read.Find("kwi/part0/ubmap")->damaged);
        EXPECT_EQ(Damaged(read), c.damaged);
        // The part whose id was forged is still named under kwi.
        const uint32_t kwi = read.Find("kwi")->id;
        std::vector<std::string> names;
        for (uint32_t child : read.ById(kwi)->children) {
            if (const StreamEntry* e = read.ById(child)) {
                names.push_back(e->NarrowName());
            }
        }
        for (const StreamEntry* e : read.Orphans(kwi)) {
            names.push_back(e->NarrowName());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"part0", "part1", "part2"}));
    }
}

// A zeroed word is the table's end only when nothing but zeros follows it;
// a zeroed entry whose fields do not hold together fails the table.
TEST(StreamTableDamage, ZerosEndTheTableOnlyWhenNothingFollows) {
    uint64_t space = 0;
    StreamTable made = ThreeParts(&space);
    std::vector<uint8_t> bytes = Bytes(made);
    std::vector<uint8_t> padded = bytes;
    padded.resize(bytes.size() + 64, 0);
    StreamTable read;
    ASSERT_EQ(read.Parse(padded.data(), padded.size()), kStoreOk);
    EXPECT_NE(read.Find("kwi/part2/udata"), nullptr);
    const size_t at = EntryAt(bytes, made.Find("kwi/part1")->id);
    kwbytes::StoreLe32(bytes.data() + at, 0);
    kwbytes::StoreLe32(bytes.data() + at + 4, 8); // no entry is that short
    EXPECT_EQ(read.Parse(bytes.data(), bytes.size()), kStoreInvalid);
}

} // namespace
} // namespace kwv
