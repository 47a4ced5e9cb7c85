// The part store's own checks, through the exported functions: the data check
// finds parts whose record or streams disagree and names them in the debug
// log, it opens the image once, and parts removed again leave nothing behind
// in the stream table.
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_table.h"
#include "imagestore/container/volume_files.h"
#include "imagestore/partstore/part_record.h"
#include "imagestore/store_error.h"
#include "include/kwbytes.h"
#include "tests/imagestore/container/forwarding_volume.h"
#include "tests/imagestore/partstore/partstore_test_util.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kw::partstore::test {
namespace {

constexpr int32_t kInvalid = kwv::kStoreInvalid;

Partition SmallPartition(uint32_t seed) {
    Partition p;
    p.raw = MixedBytes(48 * 4096, seed);
    p.fsKind = 1;
    p.partitionType = 0x06;
    MarkBlocks(p, false);
    return p;
}

// The library's debug lines of one test. The exports run in the shared
// library, which finds its log file through the environment.
class LogFile {
public:
    explicit LogFile(const TempFolder& folder) : path_(folder.File("kwvaults.log")) {
        setenv("KW_VAULTS_LOG", path_.c_str(), 1);
    }
    ~LogFile() { unsetenv("KW_VAULTS_LOG"); }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
};

// An image with one sound part named "first".
std::string NewImage(const TempFolder& folder, const char16_t* password = nullptr,
                     MEDIA_CHANGE_CALLBACK* callback = nullptr) {
    const std::string path = folder.File("img.kwi");
    int32_t error = -1;
    PART_STORE* store = PartStoreCreateNew(path.c_str(), password, 0, 0, 0, callback, &error);
    EXPECT_NE(store, nullptr) << error;
    uint32_t index = 0;
    EXPECT_EQ(StorePart(store, SmallPartition(1), "first", &index), 0);
    EXPECT_EQ(store->Commit(), 0);
    store->Release();
    return path;
}

PART_STORE* OpenAppend(const std::string& image) {
    int32_t error = -1;
    PART_STORE* store = PartStoreOpenWriteOnly(image.c_str(), 0, 0, nullptr, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
}

std::vector<std::string> PartNames(const std::string& image);

// A copy that gives up after five blocks and whose caller releases the image
// without RemovePart: its part, whose data falls short of its record, is
// refused when the image is committed, and the image keeps its first part
// only. Every later commit answers the same failure.
TEST(PartStoreChecks, PartLeftByAStoppedCopyIsNotKept) {
    TempFolder folder;
    const std::string image = NewImage(folder);
    PART_STORE* store = OpenAppend(image);
    ASSERT_NE(store, nullptr);
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, SmallPartition(2), "stopped", &index, 5), 0);
    EXPECT_EQ(store->Commit(), kInvalid);
    EXPECT_EQ(store->Commit(), kInvalid);
    store->Release();
    EXPECT_EQ(PartNames(image), std::vector<std::string>{"first"});
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);
}

// What a part's record says of its size, and what its streams hold.
struct PartShape {
    uint32_t sectorBytes, total, perBlock, blocks, used;
    bool hasBitmap = true, hasData = true;
    std::vector<uint8_t> bitmap;
    uint64_t dataBytes = 0;

    explicit PartShape(const Partition& p)
        : sectorBytes(kSectorBytes), total(uint32_t(p.raw.size() / kSectorBytes)),
          perBlock(p.sectorsPerBlock), blocks(p.Blocks()), used(p.UsedCount()), bitmap(p.bitmap),
          dataBytes(uint64_t(p.UsedCount()) * p.BlockBytes()) {}
    void SetInto(PartRecord& r) const {
        r.Set(PartField::BytesPerSector, sectorBytes);
        r.Set(PartField::TotalSectors, total);
        r.Set(PartField::SectorsPerBlock, perBlock);
        r.Set(PartField::BlockCount, blocks);
        r.Set(PartField::UsedBlockCount, used);
    }
    // The used blocks of `p` in order, cut or repeated to the data's length.
    std::vector<uint8_t> Data(const Partition& p) const {
        std::vector<uint8_t> used;
        for (uint32_t b = 0; b < p.Blocks(); ++b) {
            if (p.Used(b)) {
                const auto from = p.raw.begin() + std::ptrdiff_t(b) * p.BlockBytes();
                used.insert(used.end(), from, from + p.BlockBytes());
            }
        }
        std::vector<uint8_t> data(dataBytes);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = used[i % used.size()];
        }
        return data;
    }
};

// Writes `s` as a new part through the part store; answers ClosePart's code.
int32_t WriteShape(PART_STORE* store, const Partition& p, const PartShape& s) {
    uint32_t index = 0;
    EXPECT_EQ(store->AddPart(&index), 0);
    store->SetPartName("lying");
    store->SetFileSystemKind(p.fsKind);
    store->SetPartitionType(p.partitionType);
    store->SetBytesPerSector(s.sectorBytes);
    store->SetTotalSectors(s.total);
    store->SetSectorsPerBlock(s.perBlock);
    store->SetBlockCount(s.blocks);
    store->SetUsedBlockCount(s.used);
    if (s.hasBitmap) {
        EXPECT_EQ(store->CreateUbmap(), 0);
        EXPECT_EQ(store->Write(s.bitmap.data(), uint32_t(s.bitmap.size())), 0);
    }
    if (s.hasData) {
        const std::vector<uint8_t> data = s.Data(p);
        EXPECT_EQ(store->CreateUdata(), 0);
        EXPECT_EQ(store->Write(data.data(), uint32_t(data.size())), 0);
    }
    return store->ClosePart();
}

// Adds `s` to `image` as part "kwi/part1", stream by stream under the part
// store, as a faulty writer or a forger would.
void CraftShape(const std::string& image, const Partition& p, const PartShape& s) {
    int error = -1;
    kwv::StoreContainer* c = kwv::OpenContainerForAppend(image.c_str(), 0, 0, nullptr, &error);
    ASSERT_NE(c, nullptr) << error;
    PartRecord record = PartRecord::Fresh(1);
    s.SetInto(record);
    const auto bytes = record.Bytes();
    kwv::StreamWriter* w = c->CreateStream("kwi/part1", PartRecord::kMagic, 0, &error);
    ASSERT_NE(w, nullptr) << error;
    ASSERT_EQ(w->SetInlineData(bytes.data(), uint32_t(bytes.size())), 0);
    w->Release();
    const auto stream = [&](const char* path, const std::vector<uint8_t>& data) {
        kwv::StreamWriter* child = c->CreateStream(path, 0, 0, &error);
        ASSERT_NE(child, nullptr) << error;
        ASSERT_EQ(child->Write(0, data.data(), uint32_t(data.size())), 0);
        child->Release();
    };
    if (s.hasBitmap) {
        stream("kwi/part1/ubmap", s.bitmap);
    }
    if (s.hasData) {
        stream("kwi/part1/udata", s.Data(p));
    }
    ASSERT_EQ(c->Close(), 0);
    c->Release();
}

// Careless calls of a writer: a part whose record disagrees with itself or
// with what was written to its streams is refused at ClosePart with the code
// the reader gives it, later commits answer the same, and the image is as it
// was. The same part made stream by stream under the part store is listed
// as damaged (selecting it answers 1802, the debug log says why, unless only
// its bitmap's bits disagree), the part before it reads as before, and the
// data check reports it. A sound part is kept and read back whole.
TEST(PartStoreChecks, CarelessPartsAreRefusedWhenClosedAndListedAsDamagedWhenForged) {
    const Partition p = SmallPartition(4);
    using Lie = void (*)(PartShape&);
    const struct Case {
        const char* what;
        Lie lie;
        bool opens = false; // the reader finds it only in the data check
    } cases[] = {
        {"sound", nullptr},
        {"total sectors a block more", [](PartShape& s) { s.total += s.perBlock; }},
        {"total sectors halved", [](PartShape& s) { s.total /= 2; }},
        {"block count one more", [](PartShape& s) { s.blocks += 1; }},
        {"300 blocks for 2,048 sectors of 8",
         [](PartShape& s) {
             s.total = 2048;
             s.blocks = 300;
             s.bitmap.resize(38);
         }},
        {"bytes per sector 1024", [](PartShape& s) { s.sectorBytes = 1024; }},
        {"sectors per block 0", [](PartShape& s) { s.perBlock = 0; }},
        {"more used blocks than blocks", [](PartShape& s) { s.used = s.blocks + 1; }},
        {"no bitmap", [](PartShape& s) { s.hasBitmap = false; }},
        {"bitmap a byte short", [](PartShape& s) { s.bitmap.pop_back(); }},
        {"bitmap a byte long", [](PartShape& s) { s.bitmap.push_back(0); }},
        {"no data stream", [](PartShape& s) { s.hasData = false; }},
        {"data a byte short", [](PartShape& s) { s.dataBytes -= 1; }},
        {"data a byte long", [](PartShape& s) { s.dataBytes += 1; }},
        {"data a block short", [](PartShape& s) { s.dataBytes -= s.perBlock * kSectorBytes; }},
        {"data a block long", [](PartShape& s) { s.dataBytes += s.perBlock * kSectorBytes; }},
        {"used count one less than written", [](PartShape& s) { s.used -= 1; }},
        {"bitmap marking every block, the used blocks written",
         [](PartShape& s) { std::fill(s.bitmap.begin(), s.bitmap.end(), 0xFF); }, true},
        {"one used block more than bits set, its data written",
         [](PartShape& s) {
             s.used += 1;
             s.dataBytes += s.perBlock * kSectorBytes;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartShape shape(p);
        if (c.lie != nullptr) {
            c.lie(shape);
        }
        TempFolder folder;
        LogFile log(folder);
        const std::string image = NewImage(folder);
        PART_STORE* store = OpenAppend(image);
        ASSERT_NE(store, nullptr);
        const int32_t want = c.lie == nullptr ? 0 : kInvalid;
        EXPECT_EQ(WriteShape(store, p, shape), want);
        EXPECT_EQ(store->Commit(), want);
        EXPECT_EQ(store->Commit(), want);
        store->Release();
        if (c.lie == nullptr) {
            int32_t error = -1;
            store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
            ASSERT_NE(store, nullptr) << error;
            ExpectPart(store, 1, p, "lying");
            store->Release();
            EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);
            continue;
        }
        EXPECT_EQ(PartNames(image), std::vector<std::string>{"first"});
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);

        CraftShape(image, p, shape);
        int32_t error = -1;
        store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->GetPartCount(), 2u);
        ExpectPart(store, 0, SmallPartition(1), "first");
        EXPECT_EQ(store->SelectPart(1), c.opens ? 0 : kInvalid);
        store->Release();
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
        EXPECT_NE(log.Text().find("kwi/part1"), std::string::npos) << log.Text();
    }
}

TEST(PartStoreChecks, DataCheckAsksForThePasswordOnce) {
    TempFolder folder;
    RecordingCallback callback;
    callback.password = u"secret";
    const std::string image = NewImage(folder, u"secret", &callback);
    callback.calls.clear();
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), 0);
    EXPECT_EQ(std::count(callback.calls.begin(), callback.calls.end(), "AskPassword"), 1);
}

// An image of the current format that is damaged reports the current
// reader's code, not the older reader's refusal of the version it finds in
// the first chunk's older-format signature.
TEST(PartStoreChecks, DamagedImagesReportTheCurrentReadersCode) {
    const struct {
        const char* what;
        void (*damage)(std::vector<uint8_t>&);
    } cases[] = {
        {"payload of chunk 0", [](std::vector<uint8_t>& b) { b[5000] ^= 0x5A; }},
        {"volume cut inside chunk 0", [](std::vector<uint8_t>& b) { b.resize(100000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string image = NewImage(folder);
        std::vector<uint8_t> bytes = FileBytes(image);
        c.damage(bytes);
        PutFileBytes(image, bytes);
        int32_t error = -1;
        EXPECT_EQ(PartStoreOpenReadOnly(image.c_str(), nullptr, &error), nullptr);
        EXPECT_EQ(error, kInvalid);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
    }
}

// Stream-table entries forged with sound CRCs in split sets, with and without
// error correction: the set opens with all three parts listed, the forged
// one answers 1802 when selected, the others read back as stored, and both
// checks report the damage.
TEST(PartStoreChecks, ForgedStreamEntriesOfSplitSetsAreDamageNeverAShorterList) {
    const struct {
        const char* what;
        const char* path;
        void (*forge)(kwv::StreamTable& table, kwv::StreamEntry& entry);
    } forgeries[] = {
        {"part entry id all ones", "kwi/part1",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.id = 0xFFFFFFFF; }},
        {"bitmap start onto part 0's data", "kwi/part1/ubmap",
         [](kwv::StreamTable& t, kwv::StreamEntry& e) {
             e.start = t.Find("kwi/part0/udata")->start;
         }},
        {"bitmap start past the stream space", "kwi/part1/ubmap",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.start = uint64_t(1) << 40; }},
        {"bitmap parent made the root", "kwi/part1/ubmap",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.parent = 1; }},
        {"data length a block longer", "kwi/part1/udata",
         [](kwv::StreamTable&, kwv::StreamEntry& e) { e.length += 4096; }},
    };
    const struct {
        const char* what;
        uint32_t flags;
    } kinds[] = {{"split", 0}, {"split, error correction", KW_CREATE_ERROR_CORRECTION}};
    constexpr uint64_t kLimit = 100000;
    for (const auto& kind : kinds) {
        for (const auto& f : forgeries) {
            SCOPED_TRACE(std::string(kind.what) + ": " + f.what);
            TempFolder folder;
            LogFile log(folder);
            const std::string image = folder.File("split.kwi");
            int32_t error = -1;
            PART_STORE* store =
                PartStoreCreateNew(image.c_str(), nullptr, kLimit, 0, kind.flags, nullptr, &error);
            ASSERT_NE(store, nullptr) << error;
            for (uint32_t n = 0; n < 3; ++n) {
                uint32_t index = 0;
                ASSERT_EQ(StorePart(store, SmallPartition(10 + n), "p", &index), 0);
            }
            ASSERT_EQ(store->Commit(), 0);
            store->Release();
            ASSERT_TRUE(std::filesystem::exists(folder.File("split.002")));
            {
                int err = -1;
                kwv::StoreContainer* c =
                    kwv::OpenContainerForAppend(image.c_str(), uint32_t(kLimit), 0, nullptr, &err);
                ASSERT_NE(c, nullptr) << err;
                kwv::StreamEntry* e = c->Table().Find(f.path);
                ASSERT_NE(e, nullptr);
                f.forge(c->Table(), *e);
                ASSERT_EQ(c->Close(), 0);
                c->Release();
            }
            store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
            ASSERT_NE(store, nullptr) << error;
            EXPECT_EQ(store->GetPartCount(), 3u);
            ExpectPart(store, 0, SmallPartition(10), "p");
            EXPECT_EQ(store->SelectPart(1), kInvalid);
            ExpectPart(store, 2, SmallPartition(12), "p");
            store->Release();
            EXPECT_EQ(PartStoreVerify(image.c_str(), nullptr), kInvalid);
            EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), kInvalid);
            EXPECT_NE(log.Text().find("kwi/part1"), std::string::npos) << log.Text();
            // Appending would write the table anew as if it were sound.
            EXPECT_EQ(PartStoreOpenWriteOnly(image.c_str(), 0, 0, nullptr, &error), nullptr);
            EXPECT_EQ(error, kInvalid);
        }
    }
}

// Images cut short or missing a volume, made by the library itself: three
// parts of 200 blocks stored in one file, or split into volumes of three
// chunks (part 0 in chunks 0-6, part 1 in 6-12, part 2 in 12-19 with the
// directory, volume .004 holding chunks 9-11, .007 chunks 18-19), with chunk
// 0's copy of the directory or without it. The set opens with every part
// listed; the parts with bytes in chunks the volumes lack answer 1811 (a
// volume cut short: they cannot be read whole) or 1831 (a volume missing:
// they are not found), the others read back as stored, and both checks name
// the damage without asking for a volume. A set that lost its only directory
// does not open (1802).
TEST(PartStoreChecks, CutOrMissingVolumesMakeTheImageDamagedNotShorter) {
    constexpr uint64_t kChunk = 131072;
    constexpr int32_t kMissing = kwv::kStoreNotFound, kShort = kwv::kStoreShortRead;
    constexpr int64_t kGone = -1, kLast100 = -2; // the file removed; its last 100 bytes cut
    const struct {
        const char* what;
        bool split, copy;
        const char* file; // of the volume cut
        int64_t keep;     // bytes kept of it
        int32_t part[3];  // what selecting each part answers (-1: the set does not open)
    } cuts[] = {
        {"one file cut at a chunk boundary in part 1",
         false,
         true,
         "cut.kwi",
         9 * kChunk,
         {0, kShort, kShort}},
        {"one file cut inside a chunk of part 1",
         false,
         true,
         "cut.kwi",
         9 * kChunk + 1000,
         {0, kShort, kShort}},
        {"one file cut inside its directory", false, true, "cut.kwi", kLast100, {0, 0, kShort}},
        {"one file without a copy, cut", false, false, "cut.kwi", 9 * kChunk, {-1, -1, -1}},
        {".004 cut at a chunk boundary", true, true, "cut.004", kChunk, {0, kShort, 0}},
        {".004 cut inside a chunk", true, true, "cut.004", kChunk + 1000, {0, kShort, 0}},
        {".004 missing", true, true, "cut.004", kGone, {0, kMissing, 0}},
        {".007 cut inside the directory", true, true, "cut.007", kLast100, {0, 0, kShort}},
        {".007 missing", true, true, "cut.007", kGone, {0, 0, kMissing}},
        {"without a copy, .004 cut inside a chunk",
         true,
         false,
         "cut.004",
         2 * kChunk - 1,
         {0, kShort, 0}},
        {"without a copy, .004 missing", true, false, "cut.004", kGone, {0, kMissing, 0}},
        {"without a copy, .007 cut", true, false, "cut.007", kChunk, {-1, -1, -1}},
    };
    Partition parts[3];
    for (uint32_t n = 0; n < 3; ++n) {
        parts[n].raw = MixedBytes(200 * 4096, 5 + n);
        MarkBlocks(parts[n], true);
    }
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        LogFile log(folder);
        const std::string image = folder.File("cut.kwi");
        int32_t error = -1;
        PART_STORE* store = PartStoreCreateNew(image.c_str(), nullptr, c.split ? 3 * kChunk : 0, 0,
                                               0, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        for (const Partition& p : parts) {
            uint32_t index = 0;
            ASSERT_EQ(StorePart(store, p, "p", &index), 0);
        }
        ASSERT_EQ(store->Commit(), 0);
        store->Release();
        ASSERT_EQ(std::filesystem::exists(folder.File("cut.007")), c.split);
        ASSERT_FALSE(std::filesystem::exists(folder.File("cut.008")));
        if (!c.copy) { // chunk 0 as an append leaves it: no directory copy
            std::vector<uint8_t> v0 = FileBytes(image);
            kwbytes::StoreLe32(&v0[52], kwbytes::LoadLe32(&v0[52]) & ~2u);
            kwbytes::StoreLe32(&v0[88], kwv::Crc32(v0.data(), 88));
            PutFileBytes(image, v0);
        }
        const std::string cut = folder.File(c.file);
        const uint64_t size = std::filesystem::file_size(cut);
        ASSERT_GT(size, 3 * kChunk / 2);
        if (c.keep == kGone) {
            std::filesystem::remove(cut);
        } else {
            std::filesystem::resize_file(cut, c.keep == kLast100 ? size - 100 : uint64_t(c.keep));
        }

        store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
        ASSERT_EQ(store != nullptr, c.part[0] >= 0) << error;
        for (uint32_t n = 0; store != nullptr && n < 3; ++n) {
            EXPECT_EQ(store->GetPartCount(), 3u);
            if (c.part[n] == 0) {
                ExpectPart(store, n, parts[n], "p");
            } else {
                EXPECT_EQ(store->SelectPart(n), c.part[n]) << n;
            }
        }
        if (store == nullptr) {
            EXPECT_EQ(error, kInvalid);
        } else {
            store->Release();
        }
        const int32_t named = c.part[1] != 0 ? c.part[1] : c.part[2];
        RecordingCallback callback;
        EXPECT_EQ(PartStoreVerify(image.c_str(), &callback), named < 0 ? kInvalid : named);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), &callback), named < 0 ? kInvalid : named);
        for (const std::string& call : callback.calls) {
            EXPECT_EQ(call.find("Ask"), std::string::npos) << call;
        }
        if (named > 0) {
            EXPECT_NE(log.Text().find("chunks its directory counts"), std::string::npos)
                << log.Text();
        }
    }
}

std::vector<std::string> PartNames(const std::string& image) {
    int32_t error = -1;
    PART_STORE* store = PartStoreOpenReadOnly(image.c_str(), nullptr, &error);
    std::vector<std::string> names;
    for (uint32_t i = 0; store != nullptr && i < store->GetPartCount(); ++i) {
        char name[64] = {};
        EXPECT_EQ(store->SelectPart(i), 0);
        store->GetPartName(name, sizeof name);
        names.push_back(name);
    }
    if (store != nullptr) {
        store->Release();
    }
    return names;
}

// A part taken out again takes its entry and its streams' entries out of the
// stream table: cycles of adding and removing never fill it.
TEST(PartStoreChecks, RemovedPartsLeaveNothingInTheStreamTable) {
    TempFolder folder;
    const std::string image = NewImage(folder);
    const Partition p = SmallPartition(4);
    for (int cycle = 0; cycle < 140; ++cycle) {
        PART_STORE* store = OpenAppend(image);
        ASSERT_NE(store, nullptr) << cycle;
        uint32_t index = 0;
        ASSERT_EQ(StorePart(store, p, "gone", &index, 2), 0) << cycle;
        ASSERT_EQ(store->RemovePart(index), 0) << cycle;
        ASSERT_EQ(store->Commit(), 0) << cycle;
        store->Release();
    }
    // Within one open as well: the name a removed part freed is taken again.
    PART_STORE* store = OpenAppend(image);
    ASSERT_NE(store, nullptr);
    for (int cycle = 0; cycle < 60; ++cycle) {
        uint32_t index = 0;
        ASSERT_EQ(StorePart(store, p, "gone", &index), 0) << cycle;
        ASSERT_EQ(store->RemovePart(index), 0) << cycle;
    }
    uint32_t index = 0;
    ASSERT_EQ(StorePart(store, p, "kept", &index), 0);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(store->Commit(), 0);
    store->Release();
    EXPECT_EQ(PartNames(image), (std::vector<std::string>{"first", "kept"}));
    EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), 0);
}

// The writer refuses a part whose record gives a size no reader accepts
// (sector size, sectors per block, used blocks) with the reader's code, and
// the new image keeps nothing: no file is left.
// Around each limit, the sound side is kept and passes the data check.
TEST(PartStoreChecks, APartOfImpossibleShapeIsRefusedAndNothingOfItKept) {
    const struct {
        uint32_t sectorBytes, perBlock, total, blocks, used;
        int32_t expected;
    } cases[] = {
        {512, 8, 64, 8, 8, 0},        {0, 8, 64, 8, 8, kInvalid},   {511, 8, 64, 8, 8, kInvalid},
        {513, 8, 64, 8, 8, kInvalid}, {4096, 1, 8, 8, 8, kInvalid}, {512, 0, 64, 0, 0, kInvalid},
        {512, 0, 0, 0, 0, kInvalid},  {512, 1, 64, 64, 64, 0},      {512, 8, 65, 9, 9, 0},
        {512, 8, 64, 8, 9, kInvalid}, {512, 8, 0, 0, 0, 0},         {512, 0xFFFFFFFF, 64, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectorBytes) + " bytes per sector, " +
                     std::to_string(c.perBlock) + " per block, " + std::to_string(c.total) +
                     " sectors, " + std::to_string(c.blocks) + " blocks, " +
                     std::to_string(c.used) + " used");
        TempFolder folder;
        const std::string path = folder.File("shape.kwi");
        int32_t error = -1;
        PART_STORE* store = PartStoreCreateNew(path.c_str(), nullptr, 0, 0, 0, nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        uint32_t index = 0;
        ASSERT_EQ(store->AddPart(&index), 0);
        store->SetBytesPerSector(c.sectorBytes);
        store->SetSectorsPerBlock(c.perBlock);
        store->SetTotalSectors(c.total);
        store->SetBlockCount(c.blocks);
        store->SetUsedBlockCount(c.used);
        std::vector<uint8_t> bitmap((c.blocks + 7) / 8, 0);
        for (uint32_t b = 0; b < c.used && b < c.blocks; ++b) {
            bitmap[b / 8] |= uint8_t(1u << (b % 8));
        }
        ASSERT_EQ(store->CreateUbmap(), 0);
        ASSERT_EQ(store->Write(bitmap.data(), uint32_t(bitmap.size())), 0);
        ASSERT_EQ(store->CreateUdata(), 0);
        const std::vector<uint8_t> data(size_t(c.used) * c.perBlock * c.sectorBytes, 0x5A);
        ASSERT_EQ(store->Write(data.data(), uint32_t(data.size())), 0);
        EXPECT_EQ(store->ClosePart(), c.expected);
        EXPECT_EQ(store->Commit(), c.expected);
        store->Release();
        if (c.expected != 0) {
            EXPECT_TRUE(std::filesystem::is_empty(folder.Path())); // nothing written
            continue;
        }
        EXPECT_EQ(PartStoreVerifyData(path.c_str(), nullptr), 0);
        store = PartStoreOpenReadOnly(path.c_str(), nullptr, &error);
        ASSERT_NE(store, nullptr) << error;
        EXPECT_EQ(store->GetPartCount(), 1u);
        store->Release();
    }
}

// Volumes that cannot be read whole answer the codes of what befell them, in
// both checks: a volume whose first record cannot be read, or that is cut
// inside it, is a short read (1811, found before its chunk could be
// rebuilt), as chunks a volume lacks because it was cut short are (their
// bytes cannot be read whole); a volume cut to less than one chunk is no
// volume (1802); chunks of a missing volume are not found (1831, tested with
// the cut and missing volumes above). Sub-blocks past a chunk's record that
// cannot be read are rebuilt from its check bytes.
TEST(PartStoreChecks, UnreadableOrCutVolumesAnswerTheirOwnCodes) {
    constexpr uint64_t kStored = 0x46000; // with error correction
    Partition p;
    p.raw = MixedBytes(600 * 4096, 3);
    MarkBlocks(p, true);
    TempFolder folder;
    const std::string image = folder.File("split.kwi");
    StoreImage(image, KW_CREATE_ERROR_CORRECTION, 2 * kStored, {&p});
    std::string last = folder.File("split.002");
    for (int n = 3; std::filesystem::exists(folder.File("split.00" + std::to_string(n))); ++n) {
        last = folder.File("split.00" + std::to_string(n));
    }
    ASSERT_NE(last, folder.File("split.002"));
    const struct {
        const char* what;
        const char* file;
        uint64_t from, to;
        int32_t code;
    } unreadable[] = {
        {"sub-block 0 of .002's first chunk", "split.002", 0, 8192, kwv::kStoreShortRead},
        {"sub-block 1 of .002's first chunk", "split.002", 8192, 16384, 0},
        {"sub-blocks 3, 4 and 5 of .003's second chunk", "split.003", kStored + 3 * 8192,
         kStored + 6 * 8192, 0},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.what);
        const std::string bad = folder.File(u.file);
        kwv::volfiles::SetFileFilterForTests(
            [&](std::unique_ptr<kwv::VolumeFile> f, const std::string& path) {
                if (path != bad) {
                    return f;
                }
                return std::unique_ptr<kwv::VolumeFile>(
                    new kwv::test::UnreadableRange(std::move(f), u.from, u.to));
            });
        bool opened = false;
        EXPECT_EQ(VerifyImageData(image.c_str(), nullptr, opened), u.code);
        EXPECT_EQ(VerifyImageChunks(image.c_str(), nullptr), u.code);
        kwv::volfiles::SetFileFilterForTests(nullptr);
    }
    // A volume that is there but cannot be opened: its chunks cannot be read.
    for (const char* file : {"split.002", "split.003"}) {
        SCOPED_TRACE(std::string(file) + " cannot be opened");
        const std::string bad = folder.File(file);
        kwv::volfiles::SetFileFilterForTests(
            [&](std::unique_ptr<kwv::VolumeFile> f, const std::string& path) {
                return path == bad ? nullptr : std::move(f);
            });
        bool opened = false;
        EXPECT_EQ(VerifyImageData(image.c_str(), nullptr, opened), kwv::kStoreShortRead);
        EXPECT_EQ(VerifyImageChunks(image.c_str(), nullptr), kwv::kStoreShortRead);
        kwv::volfiles::SetFileFilterForTests(nullptr);
    }
    const uint64_t size = std::filesystem::file_size(last);
    ASSERT_GE(size, kStored);
    const struct {
        uint64_t keep;
        int32_t code;
    } cuts[] = {{size - 100, kwv::kStoreShortRead},
                {size - kStored, kwv::kStoreShortRead},
                {kStored - 1000, kInvalid},
                {50, kwv::kStoreShortRead}};
    for (const auto& c : cuts) {
        if (c.keep == 0) {
            continue; // a last volume of one chunk: nothing whole to keep
        }
        SCOPED_TRACE("the last volume cut to " + std::to_string(c.keep) + " bytes");
        const std::vector<uint8_t> bytes = FileBytes(last);
        std::filesystem::resize_file(last, c.keep);
        EXPECT_EQ(PartStoreVerifyData(image.c_str(), nullptr), c.code);
        EXPECT_EQ(PartStoreVerify(image.c_str(), nullptr), c.code);
        PutFileBytes(last, bytes);
    }
}

} // namespace
} // namespace kw::partstore::test
