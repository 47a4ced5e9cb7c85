// NTFS changes with one write of the disk failing, each write in turn: on
// the committed links volume (mkntfs, filled through ntfs-3g) a name of a
// file of many names deleted, one kept in an extension record deleted, and
// a file of many names replaced; on a volume mkntfs made, a 255-unit name
// put into a 255-unit folder, whose own name moves into an extension record
// and whose index grows into its first buffer, and a file moved into such a
// folder under a 255-unit name. The change answers the write's failure (49,
// not a code of its own that hides it); ntfsfix -n accepts the volume, and
// ntfs-3g's tools read it as before the change or as after it (or as a cut
// there leaves it: an index entry and a record's name ahead of each other),
// every other file kept. Clusters and records a failure leaves marked in use
// that nothing uses are no fault here, as after a cut.
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace fs = std::filesystem;

// Named apart: the sources of this program build as one unit.
namespace failed_writes {

using Volume = kwtest::NtfsWriteVolume;
using kwtest::EnginePath;
using kwtest::NtfsCat;

const std::string kLong(200, 'x');

std::string LongName(char first, size_t units, const char* unit) {
    std::string out(1, first);
    for (size_t i = 1; i < units; ++i)
        out += unit;
    return out;
}

// What the tools read: every path, and the bytes of the files named.
struct Seen {
    std::set<std::string> tree;
    std::vector<std::string> bytes;
    bool operator==(const Seen&) const = default;
};

// One change: the volume it starts from, what it does, and the files whose
// bytes are read.
struct Change {
    const char* name;
    std::function<fs::path(const kwtest::TempDir&)> make;
    std::function<kwRet(Volume&)> run;
    std::vector<std::string> read;
};

const std::string kFar1 = "far/0063 1 " + kLong;
const std::string kTarget = "many/0063 long name item.txt";
const std::string kFolder = LongName('F', 255, "\xC3\xA9");

fs::path LinksWithSide(const kwtest::TempDir& dir) {
    const fs::path image = kwtest::UnpackLinksVolume(dir);
    Volume v(image);
    NTFS_FILE_HANDLE* h = nullptr;
    const std::string fresh = kwtest::Pattern(9000, 5);
    EXPECT_EQ(v->CreateFileForWriting("\\many\\side", &h), KW_OK);
    EXPECT_EQ(v->WriteFile(h, fresh.data(), static_cast<uint32_t>(fresh.size())), KW_OK);
    EXPECT_EQ(v->CloseFile(h), KW_OK);
    return image;
}

const Change kChanges[] = {
    {"one name of many",
     [](const kwtest::TempDir& dir) { return kwtest::UnpackLinksVolume(dir); },
     [](Volume& v) {
         return v->DeleteFile(EnginePath("links/another name for the same file 3").c_str());
     },
     {"links/target.txt", "links/another name for the same file 3"}},
    {"a name in an extension record",
     [](const kwtest::TempDir& dir) { return kwtest::UnpackLinksVolume(dir); },
     [](Volume& v) { return v->DeleteFile(EnginePath(kFar1).c_str()); },
     {kFar1, "far/0063 2 " + kLong, kTarget}},
    {"a file of many names replaced",
     LinksWithSide,
     [](Volume& v) { return v->ReplaceFile("\\many\\side", EnginePath(kTarget).c_str()); },
     {kTarget, "many/side", "far/0063 1 " + kLong}},
    {"a long name into a long folder",
     [](const kwtest::TempDir& dir) {
         const fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 4096);
         Volume v(image);
         EXPECT_EQ(v->CreateDirectory(EnginePath(kFolder).c_str(), 0, nullptr, nullptr), KW_OK);
         EXPECT_EQ(v->CreateFile(EnginePath(kFolder + "/short").c_str(), 0, nullptr, nullptr),
                   KW_OK);
         return image;
     },
     [](Volume& v) {
         const std::string added = kFolder + "/" + LongName('n', 255, "x");
         return v->CreateFile(EnginePath(added).c_str(), 0, nullptr, nullptr);
     },
     {}},
    {"a file moved into a long folder under a long name",
     [](const kwtest::TempDir& dir) {
         const fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 4096);
         Volume v(image);
         EXPECT_EQ(v->CreateDirectory(EnginePath(kFolder).c_str(), 0, nullptr, nullptr), KW_OK);
         EXPECT_EQ(v->CreateFile(EnginePath(kFolder + "/short").c_str(), 0, nullptr, nullptr),
                   KW_OK);
         EXPECT_EQ(v->CreateFile("\\moved", 0, nullptr, nullptr), KW_OK);
         return image;
     },
     [](Volume& v) {
         const std::string to = kFolder + "/" + LongName('m', 255, "x");
         return v->RenameFile("\\moved", EnginePath(to).c_str());
     },
     {}},
};

Seen Read(const fs::path& image, const Change& c) {
    Seen s{kwtest::NtfslsTreeNames(image, true), {}};
    for (const std::string& path : c.read)
        s.bytes.push_back(NtfsCat(image, path));
    return s;
}

// Before and after, with the names of one changed in the other's tree: a
// record whose name changed ahead of its index entry reads under both (or,
// for the bytes, under either).
bool Between(const Seen& now, const Seen& before, const Seen& after) {
    std::set<std::string> both = before.tree;
    both.insert(after.tree.begin(), after.tree.end());
    for (const std::string& p : now.tree)
        if (!both.contains(p))
            return false;
    for (const std::string& p : before.tree)
        if (after.tree.contains(p) && !now.tree.contains(p))
            return false; // a name neither change touched is gone
    for (size_t i = 0; i < now.bytes.size(); ++i)
        if (now.bytes[i] != before.bytes[i] && now.bytes[i] != after.bytes[i] &&
            now.bytes[i] != "<missing>")
            return false;
    return true;
}

TEST(NtfsFailedWrites, AChangeWhoseWriteFailsAnswersSoAndLeavesOldOrNew) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        kwtest::TempDir dir;
        const fs::path image = c.make(dir);
        const std::string base = kwtest::ReadWhole(image);
        const Seen before = Read(image, c);
        std::vector<kwtest::DiskEvent> log;
        {
            Volume v(image, &log);
            ASSERT_EQ(c.run(v), KW_OK);
        }
        ASSERT_EQ(kwtest::NtfsToolProblems(image), "");
        const Seen after = Read(image, c);
        ASSERT_NE(after, before);
        size_t writes = 0;
        for (const kwtest::DiskEvent& e : log)
            writes += e.flush ? 0 : 1;
        for (size_t k : kwtest::StepsForBuild(0, writes - 1)) {
            SCOPED_TRACE("write " + std::to_string(k + 1) + " of " + std::to_string(writes));
            kwtest::WriteChanged(image, base);
            kwRet rc = KW_OK;
            {
                Volume v(image, nullptr, k);
                rc = c.run(v);
            }
            const std::string problems = kwtest::NtfsfixProblems(image);
            const Seen now = Read(image, c);
            const bool known = now == before || now == after || Between(now, before, after);
            EXPECT_EQ(rc, ERR_WRITE_FAULT);
            EXPECT_EQ(problems, "");
            EXPECT_TRUE(known) << ::testing::PrintToString(now.tree);
        }
        std::string key = c.name;
        std::replace(key.begin(), key.end(), ' ', '_');
        RecordProperty(key + "_writes", std::to_string(writes));
    }
}

} // namespace failed_writes

namespace failed_writes {

// A change through a handle and its commit, with each of their writes
// failing in turn (into the file's clusters, a growth into new ones, a size
// change, data in the record): the call that meets the failure answers it,
// and so does every later write, size change, time change, commit and the
// close (nothing more is written through the handle), not a code of its own.
TEST(NtfsFailedWrites, AHandleWhoseWriteFailedAnswersThatFailureFromThenOn) {
    using Call = std::function<kwRet(Volume&, NTFS_FILE_HANDLE*)>;
    struct Op {
        const char* name;
        size_t size; // of the file ntfscp puts
        Call run;
    };
    const std::string bytes = kwtest::Pattern(30000, 2);
    const Op ops[] = {
        {"into its clusters", 9000,
         [&](Volume& v, NTFS_FILE_HANDLE* h) { return v->WriteFile(h, bytes.data(), 9000); }},
        {"past its clusters", 9000,
         [&](Volume& v, NTFS_FILE_HANDLE* h) { return v->WriteFile(h, bytes.data(), 30000); }},
        {"a size change", 9000,
         [](Volume& v, NTFS_FILE_HANDLE* h) { return v->SetFileSize(h, 30000); }},
        {"in its record", 100,
         [&](Volume& v, NTFS_FILE_HANDLE* h) { return v->WriteFile(h, bytes.data(), 200); }},
    };
    const Call commit = [](Volume& v, NTFS_FILE_HANDLE* h) { return v->CommitFile(h); };
    const Call later[] = {
        [&](Volume& v, NTFS_FILE_HANDLE* h) { return v->WriteFile(h, bytes.data(), 10); },
        [](Volume& v, NTFS_FILE_HANDLE* h) { return v->SetFileSize(h, 100); },
        [](Volume& v, NTFS_FILE_HANDLE* h) {
            return v->SetFileTimes(h, {1, 2, 3});
        },
        commit,
    };
    kwtest::TempDir dir;
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        const fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 4096);
        kwtest::WriteWhole(dir / "in", kwtest::Pattern(op.size, 1));
        kwtest::NtfsPut(image, dir / "in", "f.bin");
        const std::string base = kwtest::ReadWhole(image);
        std::vector<kwtest::DiskEvent> log;
        {
            Volume v(image, &log);
            NTFS_FILE_HANDLE* h = nullptr;
            ASSERT_EQ(v->OpenFile("\\f.bin", &h, true), KW_OK);
            log.clear();
            ASSERT_EQ(op.run(v, h), KW_OK);
            ASSERT_EQ(commit(v, h), KW_OK);
            v->CloseFile(h);
        }
        const auto writes = static_cast<size_t>(std::count_if(
            log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return !e.flush; }));
        for (size_t k = 0; k < writes; ++k) {
            SCOPED_TRACE("write " + std::to_string(k + 1) + " of " + std::to_string(writes));
            kwtest::WriteChanged(image, base);
            Volume v(image, nullptr, k);
            NTFS_FILE_HANDLE* h = nullptr;
            ASSERT_EQ(v->OpenFile("\\f.bin", &h, true), KW_OK);
            kwRet rc = op.run(v, h);
            if (rc == KW_OK)
                rc = commit(v, h); // the failing write is the commit's
            EXPECT_EQ(rc, ERR_WRITE_FAULT);
            for (const Call& call : later)
                EXPECT_EQ(call(v, h), ERR_WRITE_FAULT);
            EXPECT_EQ(v->CloseFile(h), ERR_WRITE_FAULT);
        }
    }
}

} // namespace failed_writes
