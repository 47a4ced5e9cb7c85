// Renames whose new name does not fit beside the old one in the record, cut
// after every write and with the writes between two flushes reordered: a
// short name made long in a folder whose index has buffers and in one whose
// root holds it all, a move with a long name, a file whose named stream
// leaves its record no room, and a folder whose index root fills its record.
// Files are put by ntfscp on an mkntfs volume; in every state ntfsfix -n
// accepts the volume, every index entry under change (as ntfsls -i and fls
// walk the indexes) names a record that holds that name (istat), ntfsinfo
// finds every attribute the item's attribute list names, the item reads
// under its old name or its new one, and no other name is lost.
#include "engine/ntfs/ntfs_filesystem.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using kwtest::EnginePath;
using kwtest::NtfsCat;
using kwtest::NtfsWriteVolume;

namespace {

const std::string kShortA(55, 'a'), kShortB(55, 'b'), kShortC(55, 'c');
const std::string kFolder = "folder " + std::string(100, 'f');
const std::string kData50(50, 'd');
const std::string kInside = "inside the folder\n";

// Names of 55 units, as many as asked, in a folder.
std::string FillName(int i) {
    return "name " + std::to_string(1000 + i) + " " + std::string(46, 'n');
}

// The file's bytes through a write handle (a new file).
kwRet PutBytes(NtfsWriteVolume& v, const std::string& path, const std::string& bytes) {
    NTFS_FILE_HANDLE* h = nullptr;
    kwRet rc = v->CreateFileForWriting(EnginePath(path).c_str(), &h);
    if (rc == KW_OK && !bytes.empty())
        rc = v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
    kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

// An mkntfs volume with a folder of 120 names (its index in buffers), one of
// a few (its root holds them), files of 55-unit names put into both by
// ntfscp, one with a named stream, and a folder whose index root leaves its
// record no room for a long name.
fs::path MakeVolume(const kwtest::TempDir& dir) {
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 4, 4096);
    {
        NtfsWriteVolume v(image);
        EXPECT_EQ(v->CreateDirectory("\\full", 0, nullptr, nullptr), KW_OK);
        EXPECT_EQ(v->CreateDirectory("\\half", 0, nullptr, nullptr), KW_OK);
        EXPECT_EQ(v->CreateDirectory(EnginePath("half/" + kFolder).c_str(), 0, nullptr, nullptr),
                  KW_OK);
        for (int i = 0; i < 120; ++i)
            EXPECT_EQ(PutBytes(v, "full/" + FillName(i), std::to_string(i)), KW_OK);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(PutBytes(v, "half/" + FillName(i), std::to_string(i)), KW_OK);
        EXPECT_EQ(PutBytes(v, "half/" + kFolder + "/inside.txt", kInside), KW_OK);
        // Names until the folder's root has no room left for one more.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(PutBytes(v, "half/" + kFolder + "/" + FillName(i), "x"), KW_OK);
    }
    kwtest::WriteWhole(dir / "d50", kData50);
    kwtest::WriteWhole(dir / "stream", std::string(300, 's'));
    kwtest::NtfsPut(image, dir / "d50", "full/" + kShortA);
    kwtest::NtfsPut(image, dir / "d50", "half/" + kShortB);
    kwtest::NtfsPut(image, dir / "d50", "half/" + kShortC);
    EXPECT_TRUE(kwtest::Run("ntfscp -q -N 'a stream named at length " + std::string(40, 's') +
                            "' " + kwtest::Quote(image) + " " + kwtest::Quote(dir / "stream") +
                            " '/half/" + kShortC + "'"));
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    return image;
}

struct CutCase {
    std::string what, from, to;
    std::string read;  // a file's path below the item ("" for the item itself)
    std::string bytes; // what it reads
};

std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "/" : "/" + path.substr(0, slash);
}
std::string Leaf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Every path ntfsls -R lists but those of the item under either name.
std::set<std::string> Others(const fs::path& image, const CutCase& c) {
    std::set<std::string> out;
    for (const std::string& p : kwtest::NtfslsTreeNames(image)) {
        bool item = false;
        for (const std::string& name : {c.from, c.to})
            item = item || (p.compare(0, name.size(), name) == 0 &&
                            (p.size() == name.size() || p[name.size()] == '/'));
        if (!item)
            out.insert(p);
    }
    return out;
}

} // namespace

TEST(NtfsRenameCrash, LongNamesThatDoNotFitBesideTheOldCutAtEveryWrite) {
    kwtest::TempDir dir;
    const fs::path image = MakeVolume(dir);
    const std::string base = kwtest::ReadWhole(image);
    const std::string longA = std::string(250, 'A'), longB = std::string(250, 'B');
    const std::vector<CutCase> cases = {
        {"a full record, in a folder of 120 names", "full/" + kShortA, "full/" + longA, "",
         kData50},
        {"a full record, in a folder its root holds", "half/" + kShortB, "half/" + longB, "",
         kData50},
        {"a move into the folder of 120 names", "half/" + kShortB, "full/" + longB, "", kData50},
        {"a record a named stream fills", "half/" + kShortC, "half/" + std::string(250, 'C'), "",
         kData50},
        {"a folder whose index root fills its record", "half/" + kFolder,
         "half/" + std::string(250, 'F'), "/inside.txt", kInside},
    };
    const fs::path cut = dir / "cut.img";
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        kwtest::WriteWhole(image, base);
        const std::set<std::string> others = Others(image, c);
        std::vector<kwtest::DiskEvent> log;
        uint64_t record = 0;
        {
            NtfsWriteVolume v(image, &log);
            ASSERT_EQ(v->FindFile(EnginePath(c.from).c_str(), &record, nullptr), KW_OK);
            ASSERT_EQ(v->RenameFile(EnginePath(c.from).c_str(), EnginePath(c.to).c_str()), KW_OK);
        }
        ASSERT_TRUE(!log.empty() && log.back().flush) << "the rename ends without a flush";
        EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
        EXPECT_EQ(NtfsCat(image, c.to + c.read), c.bytes);
        const std::set<std::string> names = {Leaf(c.from), Leaf(c.to)};
        const std::set<std::string> folders = {Folder(c.from), Folder(c.to)};
        kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
            kwtest::WriteWhole(cut, state);
            ASSERT_EQ(kwtest::NtfsfixProblems(cut), "");
            for (const std::string& folder : folders)
                EXPECT_EQ(kwtest::IndexedNameProblems(cut, folder, names, true), "") << folder;
            EXPECT_EQ(kwtest::RecordProblems(cut, record), "");
            const std::string old = NtfsCat(cut, c.from + c.read),
                              now = NtfsCat(cut, c.to + c.read);
            EXPECT_TRUE(old == c.bytes || now == c.bytes) << "under neither name";
            EXPECT_TRUE(old == c.bytes || old == "<missing>") << old;
            EXPECT_TRUE(now == c.bytes || now == "<missing>") << now;
            EXPECT_EQ(Others(cut, c), others);
        });
    }
}

// On the aged volume, a file moved into a folder whose name and index root
// ntfs-3g keeps in extension records, and another such folder renamed (its
// name leaves an extension record, which is freed): cut after every write
// and reordered, every state passes ntfsfix -n, every entry under change
// names a record that holds the name, ntfsinfo reads both records through
// their lists, and both read under their old names or their new.
TEST(NtfsRenameCrash, MovesIntoAndRenamesOfFoldersWithNamesApartCutAtEveryWrite) {
    kwtest::TempDir dir;
    const fs::path image = kwtest::UnpackNtfsFixture(dir, "aged");
    const std::string base = kwtest::ReadWhole(image);
    const std::string a1 = "apart 1 " + std::string(200, 'L'),
                      a2 = "apart 2 " + std::string(200, 'L');
    const std::string file = "loose/file 5.txt", moved = a1 + "/moved in.txt";
    std::vector<kwtest::DiskEvent> log;
    uint64_t fileRecord = 0, folderRecord = 0;
    {
        NtfsWriteVolume v(image, &log);
        ASSERT_EQ(v->FindFile(EnginePath(file).c_str(), &fileRecord, nullptr), KW_OK);
        ASSERT_EQ(v->FindFile(EnginePath(a2).c_str(), &folderRecord, nullptr), KW_OK);
        ASSERT_EQ(v->RenameFile(EnginePath(file).c_str(), EnginePath(moved).c_str()), KW_OK);
        ASSERT_EQ(v->RenameFile(EnginePath(a2).c_str(), "\\apart two"), KW_OK);
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    const fs::path cut = dir / "cut.img";
    kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
        kwtest::WriteWhole(cut, state);
        ASSERT_EQ(kwtest::NtfsfixProblems(cut), "");
        EXPECT_EQ(kwtest::IndexedNameProblems(cut, "/loose", {"file 5.txt"}, true), "");
        EXPECT_EQ(kwtest::IndexedNameProblems(cut, "/" + a1, {"moved in.txt"}, true), "");
        EXPECT_EQ(kwtest::IndexedNameProblems(cut, "/", {a2, "apart two"}, true), "");
        EXPECT_EQ(kwtest::RecordProblems(cut, fileRecord), "");
        EXPECT_EQ(kwtest::RecordProblems(cut, folderRecord), "");
        const std::string old = NtfsCat(cut, file), now = NtfsCat(cut, moved);
        EXPECT_TRUE(old == "loose file 5\n" || now == "loose file 5\n")
            << "the file under neither name";
        const std::string before = NtfsCat(cut, a2 + "/first.txt"),
                          after = NtfsCat(cut, "apart two/first.txt");
        EXPECT_TRUE(before == "first of 2\n" || after == "first of 2\n")
            << "the folder under neither name";
    });
}

// The file whose named stream fills its record and the folder whose index
// root fills its record take new names of every length class in turn (each
// in the base record while it fits there, in an extension record past
// that), and last their first names again: the tools accept the volume,
// ntfsinfo reads both records through their lists, every entry of the
// folder names a record that holds it, and the records a long name took
// apart are given back (those the moved attributes took stay).
TEST(NtfsRename, NamesOfEveryLengthBesideAFullRecord) {
    kwtest::TempDir dir;
    const fs::path image = MakeVolume(dir);
    uint32_t before = 0, after = 0;
    uint64_t file = 0, folder = 0;
    {
        NtfsWriteVolume v(image);
        ASSERT_EQ(v->CountRecordsInUse(&before), KW_OK);
        std::string fileName = kShortC, folderName = kFolder;
        ASSERT_EQ(v->FindFile(EnginePath("half/" + fileName).c_str(), &file, nullptr), KW_OK);
        ASSERT_EQ(v->FindFile(EnginePath("half/" + folderName).c_str(), &folder, nullptr), KW_OK);
        for (size_t length : {1, 40, 90, 140, 190, 230, 245, 255, 55}) {
            for (std::string* name : {&fileName, &folderName}) {
                std::string to(length, name == &fileName ? 'p' : 'q');
                if (length == 55)
                    to = name == &fileName ? kShortC : kFolder;
                ASSERT_EQ(v->RenameFile(EnginePath("half/" + *name).c_str(),
                                        EnginePath("half/" + to).c_str()),
                          KW_OK)
                    << length;
                *name = to;
            }
        }
        ASSERT_EQ(v->CountRecordsInUse(&after), KW_OK);
    }
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(kwtest::RecordProblems(image, file), "");
    EXPECT_EQ(kwtest::RecordProblems(image, folder), "");
    EXPECT_EQ(kwtest::IndexedNameProblems(image, "/half", {}, true), "");
    EXPECT_EQ(NtfsCat(image, "half/" + kShortC), kData50);
    EXPECT_EQ(NtfsCat(image, "half/" + kFolder + "/inside.txt"), kInside);
    EXPECT_LE(after, before + 2) << "extension records left behind";
}
