// Folders whose own names are long (200 to 255 UTF-16 units of ASCII, two-
// and three-byte characters), made by the engine and by ntfs-3g: each takes
// a folder and files (its index growing into buffers, its names moving into
// an extension record where they leave its record no room for them), a
// rename and a delete inside, and is renamed and deleted itself, at depth 1
// and 5; ntfs-3g's tools read every result as written. The move is cut at
// every write. A folder whose record has no room for its index refuses a
// new name before anything is written, with a code that says so.
#include "engine/ntfs/ntfs_codes.h"
#include "engine/ntfs/ntfs_filesystem.h"
#include "engine/ntfs/ntfs_record_edit.h"
#include "include/kwbytes.h"
#include "tests/engine/fat/fat_fixture.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"
#include "tests/support/recording_disk.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace fs = std::filesystem;
using kwtest::Quote;

// Named apart: the sources of this program build as one unit.
namespace long_folders {

using Volume = kwtest::NtfsWriteVolume;
using kwtest::EnginePath;

// Around 232, from which a folder's own name leaves its record no room for
// what its index's first buffer adds, and the shortest and the longest.
const size_t kLengths[] = {200, 231, 232, 255};
// One-, two- and three-byte UTF-8, each one UTF-16 unit.
const char* const kUnits[] = {"a", "\xC3\xA9", "\xE3\x81\x82"};

// `first`, then `unit` up to `units` UTF-16 units.
std::string LongName(char first, size_t units, const char* unit) {
    std::string out(1, first);
    for (size_t i = 1; i < units; ++i)
        out += unit;
    return out;
}

kwRet Mkdir(Volume& v, const std::string& p) {
    return v->CreateDirectory(EnginePath(p).c_str(), 0, nullptr, nullptr);
}

kwRet Touch(Volume& v, const std::string& p) {
    return v->CreateFile(EnginePath(p).c_str(), 0, nullptr, nullptr);
}

kwRet Put(Volume& v, const std::string& p, const std::string& bytes) {
    NTFS_FILE_HANDLE* h = nullptr;
    kwRet rc = v->CreateFileForWriting(EnginePath(p).c_str(), &h);
    if (rc == KW_OK)
        rc = v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
    const kwRet closed = h != nullptr ? v->CloseFile(h) : KW_OK;
    return rc != KW_OK ? rc : closed;
}

// The tree ntfs-3g lists and the bytes it reads, as the engine made them.
struct Expected {
    std::set<std::string> tree; // ntfsls -R -F paths, folders ending in '/'
    std::map<std::string, std::string> bytes;
};

// Into `folder`: a folder, files (one written, one of them renamed, one
// deleted); what stays goes into `e`.
void FillAndChange(Volume& v, const std::string& folder, Expected& e) {
    SCOPED_TRACE(folder.size());
    const std::string data = kwtest::Pattern(5000, static_cast<uint32_t>(folder.size()));
    ASSERT_EQ(Mkdir(v, folder + "/sub"), KW_OK);
    ASSERT_EQ(Put(v, folder + "/written.bin", data), KW_OK);
    ASSERT_EQ(Touch(v, folder + "/" + LongName('n', 120, "x")), KW_OK);
    ASSERT_EQ(Touch(v, folder + "/old name.txt"), KW_OK);
    ASSERT_EQ(Touch(v, folder + "/gone.txt"), KW_OK);
    ASSERT_EQ(v->RenameFile(EnginePath(folder + "/old name.txt").c_str(),
                            EnginePath(folder + "/new name.txt").c_str()),
              KW_OK);
    ASSERT_EQ(v->DeleteFile(EnginePath(folder + "/gone.txt").c_str()), KW_OK);
    for (const std::string& name : {std::string("sub/"), std::string("written.bin"),
                                    LongName('n', 120, "x"), std::string("new name.txt")})
        e.tree.insert(folder + "/" + name);
    e.bytes[folder + "/written.bin"] = data;
}

// Every folder of the path and the folder itself ('/' at the end).
void AddFolders(const std::string& path, Expected& e) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
        e.tree.insert(path.substr(0, at + 1));
    e.tree.insert(path + "/");
}

// A depth-1 folder whose names moved out of its record is renamed to a
// name of 255 units (its names read through its attribute list), and a
// file is moved into it.
void RenameAndMoveInto(Volume& v, const std::string& from, const std::string& to,
                       const std::string& file, Expected& e) {
    ASSERT_EQ(v->RenameFile(EnginePath(from).c_str(), EnginePath(to).c_str()), KW_OK);
    ASSERT_EQ(v->RenameFile(EnginePath(file).c_str(), EnginePath(to + "/moved.txt").c_str()),
              KW_OK);
    std::set<std::string> tree;
    for (const std::string& p : e.tree)
        tree.insert(p.rfind(from + "/", 0) == 0 ? to + p.substr(from.size()) : p);
    tree.erase(file);
    tree.insert(to + "/moved.txt");
    e.tree = std::move(tree);
    e.bytes[to + "/written.bin"] = e.bytes[from + "/written.bin"];
    e.bytes.erase(from + "/written.bin");
}

void ExpectAsTheToolsRead(const fs::path& image, const Expected& e) {
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(kwtest::IndexedNameProblems(image, "/"), "");
    const std::set<std::string> tree = kwtest::NtfslsTreeNames(image, true);
    EXPECT_TRUE(tree == e.tree) << tree.size() << " listed, " << e.tree.size() << " made";
    for (const auto& [path, bytes] : e.bytes)
        EXPECT_TRUE(kwtest::NtfsCat(image, "/" + path) == bytes) << path.size();
}

// Every name of the table at depth 1 and, below four 255-unit folders of its
// kind of character, at depth 5; then the depth-1 folders of 255 units are
// emptied and deleted: their records, the extension record of their names
// too, are given back.
TEST(NtfsLongFolders, EveryNameLengthTakesFilesFoldersRenamesAndDeletesInside) {
    kwtest::TempDir dir;
    const fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    Expected e;
    {
        Volume v(image);
        ASSERT_EQ(v.Status(), KW_OK);
        for (const char* unit : kUnits) {
            std::string chain;
            for (char level = 'A'; level < 'E'; ++level) {
                chain += (chain.empty() ? "" : "/") + LongName(level, 255, unit);
                ASSERT_EQ(Mkdir(v, chain), KW_OK);
            }
            for (size_t units : kLengths) {
                for (const std::string& path :
                     {LongName('F', units, unit), chain + "/" + LongName('F', units, unit)}) {
                    ASSERT_EQ(Mkdir(v, path), KW_OK);
                    AddFolders(path, e);
                    FillAndChange(v, path, e);
                }
            }
            RenameAndMoveInto(v, LongName('F', 232, unit), LongName('G', 255, unit),
                              LongName('F', 200, unit) + "/new name.txt", e);
            const std::string last = LongName('F', 255, unit);
            uint32_t full = 0, emptied = 0;
            ASSERT_EQ(v->CountRecordsInUse(&full), KW_OK);
            for (const std::string& name : {std::string("sub"), std::string("written.bin"),
                                            LongName('n', 120, "x"), std::string("new name.txt")})
                ASSERT_EQ(v->DeleteFile(EnginePath(last + "/" + name).c_str()), KW_OK);
            ASSERT_EQ(v->DeleteFile(EnginePath(last).c_str()), KW_OK);
            ASSERT_EQ(v->CountRecordsInUse(&emptied), KW_OK);
            EXPECT_EQ(full - emptied, 6u); // four inside, the folder and its names' record
            std::erase_if(e.tree,
                          [&](const std::string& p) { return p.rfind(last + "/", 0) == 0; });
            e.bytes.erase(last + "/written.bin");
        }
    }
    ExpectAsTheToolsRead(image, e);
}

// Folders ntfs-3g made and filled (fixtures/make_long_folders_volume.sh),
// of every length from 200 to 255 units: kwfs takes a file out of each
// filled one and puts one in, and puts a file of a 255-unit name into each
// empty one (whose names then move out of its record); the depth-5 chain
// the same. ntfs-3g reads the result as written.
TEST(NtfsLongFolders, FoldersNtfs3gMadeTakeAndLoseFilesThroughKwfs) {
    kwtest::TempDir dir;
    const fs::path image = kwtest::UnpackNtfsFixture(dir, "long_folders");
    const std::string source = kwtest::ShellQuote("part:" + image.string());
    const std::string data = kwtest::Pattern(3000, 7);
    kwtest::WriteWhole(dir / "in", data);
    const std::string in = " < " + Quote(dir / "in");
    std::set<std::string> tree = kwtest::NtfslsTreeNames(image, true);
    auto kwfs = [&](const std::string& command, const std::string& path) {
        kwtest::KwfsResult r = kwtest::Kwfs(
            command + " " + source + " " + kwtest::ShellQuote(path) + (command == "put" ? in : ""));
        EXPECT_EQ(r.status, 0) << command << " " << path.size() << ": " << r.err;
        if (command == "rm")
            tree.erase(path);
        else
            tree.insert(path);
    };
    std::string chain;
    for (const char* unit : {"a", "\xC3\xA9", "\xE3\x81\x82", "b", "\xC3\xBC"})
        chain += (chain.empty() ? "" : "/") + LongName('D', 255, unit);
    std::vector<std::string> filled{chain}, empty;
    for (size_t units : {200, 231, 232, 240, 250, 254, 255}) {
        for (const char* unit : kUnits) {
            filled.push_back(LongName('F', units, unit));
            empty.push_back(LongName('E', units, unit));
        }
    }
    for (const std::string& folder : filled) {
        kwfs("rm", folder + "/file 7.txt");
        kwfs("put", folder + "/new.txt");
    }
    for (const std::string& folder : empty)
        kwfs("put", folder + "/" + LongName('n', 255, "\xC3\xA9"));
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    EXPECT_EQ(kwtest::IndexedNameProblems(image, "/"), "");
    EXPECT_TRUE(kwtest::NtfslsTreeNames(image, true) == tree);
    EXPECT_TRUE(kwtest::NtfsCat(image, "/" + chain + "/new.txt") == data);
    EXPECT_TRUE(kwtest::NtfsCat(image, "/" + empty.back() + "/" + LongName('n', 255, "\xC3\xA9")) ==
                data);
}

// A name of 255 units put into an empty 255-unit folder that holds one
// short name moves the folder's own name into an extension record and grows
// its index into its first buffer. Cut after every write (and with the
// writes between two flushes in any order), ntfs-3g finds the folder under
// its name, holding the short name and the long one or the short one alone,
// and every index entry names a record that holds the name.
TEST(NtfsLongFoldersCrash, NamesMovedOutCutAtEveryWrite) {
    kwtest::TempDir dir;
    const fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 4096);
    const std::string folder = LongName('F', 255, "\xC3\xA9");
    const std::string added = folder + "/" + LongName('n', 255, "x");
    {
        Volume v(image);
        ASSERT_EQ(Mkdir(v, folder), KW_OK);
        ASSERT_EQ(Touch(v, folder + "/short"), KW_OK);
    }
    const std::string base = kwtest::ReadWhole(image);
    std::vector<kwtest::DiskEvent> log;
    {
        Volume v(image, &log);
        ASSERT_EQ(Touch(v, added), KW_OK);
    }
    EXPECT_NE(kwtest::Capture("ntfsinfo -F " + kwtest::ShellQuote("/" + folder) + " " +
                              Quote(image) + " | grep -c ATTRIBUTE_LIST"),
              "0\n");
    const fs::path cut = dir / "cut.img";
    const std::set<std::string> old{folder + "/", folder + "/short"};
    std::set<std::string> grown = old;
    grown.insert(added);
    const size_t states = kwtest::ForEveryCutState(base, log, [&](const std::string& state) {
        kwtest::WriteChanged(cut, state);
        ASSERT_EQ(kwtest::NtfsfixProblems(cut), "");
        EXPECT_EQ(kwtest::IndexedNameProblems(cut, "/"), "");
        const std::set<std::string> tree = kwtest::NtfslsTreeNames(cut, true);
        EXPECT_TRUE(tree == old || tree == grown) << tree.size();
    });
    EXPECT_GT(states, 8u);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// A folder whose record another attribute fills (a named stream) and whose
// own name is short, so that moving it gains little: with its names moved
// out and its attribute list in clusters of its own, the record holds just
// the leanest root beside a first index buffer's attributes, and a name its
// root cannot take goes into that buffer (the tools read it); with 8 bytes
// less room, that name is refused with 1649 ("NTFS file record is too small
// for its attributes") before anything is written, through the engine and
// through kwfs.
fs::path FolderFilledByAStream(const kwtest::TempDir& dir, uint32_t slack) {
    const fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 8, 4096);
    Volume v(image);
    EXPECT_EQ(Mkdir(v, "full"), KW_OK);
    uint64_t record = 0;
    std::vector<uint8_t> r;
    EXPECT_EQ(v->FindFile("\\full", &record, nullptr), KW_OK);
    EXPECT_EQ(v->ReadRecordForChange(record, &r), KW_OK);
    const uint8_t pad[6] = {'p', 0, 'a', 0, 'd', 0};
    const uint32_t room =
        uint32_t(r.size()) - kwbytes::LoadLe32(r.data() + kw::ntfs::FRS_BYTES_IN_USE);
    const std::vector<uint8_t> value((room - 32 - slack) & ~7u, 'p');
    EXPECT_EQ(kw::ntfs::InsertAttribute(
                  r,
                  kw::ntfs::ResidentAttribute(kw::ntfs::ATTR_DATA, kw::ntfs::Bytes(pad, 6), value),
                  nullptr),
              KW_OK);
    EXPECT_EQ(v->WriteRecord(record, r), KW_OK);
    EXPECT_EQ(v->FlushVolume(), KW_OK);
    return image;
}

TEST(NtfsLongFolders, AFolderRecordWithoutRoomRefusesANameBeforeWriting) {
    const std::string name = "full/" + LongName('n', 40, "x");
    for (const uint32_t slack : {120u, 112u}) {
        SCOPED_TRACE(slack);
        kwtest::TempDir dir;
        const fs::path image = FolderFilledByAStream(dir, slack);
        ASSERT_EQ(kwtest::NtfsToolProblems(image), "");
        const std::string before = kwtest::ReadWhole(image);
        if (slack == 120u) { // room for the leanest root
            {
                Volume v(image);
                EXPECT_EQ(Put(v, name, "bytes"), KW_OK);
            }
            EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
            EXPECT_EQ(kwtest::IndexedNameProblems(image, "/"), "");
            EXPECT_EQ(kwtest::NtfsCat(image, name), "bytes");
            continue;
        }
        {
            Volume v(image);
            EXPECT_EQ(Touch(v, name), kw::ntfs::ERR_RECORD_TOO_SMALL);
            EXPECT_EQ(Put(v, name, "bytes"), kw::ntfs::ERR_RECORD_TOO_SMALL);
        }
        kwtest::WriteWhole(dir / "in", "bytes");
        const kwtest::KwfsResult r =
            kwtest::Kwfs("put " + kwtest::ShellQuote("part:" + image.string()) + " " +
                         kwtest::ShellQuote(name) + " < " + Quote(dir / "in"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("error 1649: NTFS file record is too small for its attributes"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(kwtest::ReadWhole(image) == before);
    }
}

} // namespace long_folders
