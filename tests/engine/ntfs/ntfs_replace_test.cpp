// Replacing a file through a new one (kwfs put over it, as a restore does):
// it succeeds for every name length NTFS allows and for new data that needs
// an attribute list, and a file with two names loses only the name replaced.
// Judged by ntfscat, ntfsfix -n and ntfsresize -i -f.
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fs = std::filesystem;
using kwtest::NtfsCat;
using kwtest::Pattern;

namespace {

// The tools read and write names in UTF-8.
struct Utf8Tools {
    Utf8Tools() { setenv("LC_ALL", "C.UTF-8", 1); }
};

// `units` UTF-16 code units of one character (ASCII, "é", or an emoji of
// two units, an ASCII letter making up an odd count).
std::string NameOf(size_t units, const std::string& c) {
    std::string out;
    const size_t each = c.size() == 4 ? 2 : 1;
    for (size_t n = 0; n + each <= units; n += each)
        out += c;
    if (units % each != 0)
        out += "x";
    return out;
}

std::string Put(const fs::path& image, const std::string& name, const fs::path& in) {
    kwtest::KwfsResult r =
        kwtest::Kwfs("put 'part:" + image.string() + "' '" + name + "' < " + kwtest::Quote(in));
    return r.status == 0 ? "" : r.err;
}

TEST(NtfsReplace, EveryNameLengthIsReplaced) {
    Utf8Tools utf8;
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    std::vector<std::string> names;
    for (size_t units : {100, 130, 150, 250, 255})
        for (const char* c : {"a", "\xC3\xA9", "\xF0\x9F\x98\x80"})
            names.push_back(NameOf(units, c));
    kwtest::WriteWhole(dir / "old", Pattern(5000, 1));
    for (const std::string& name : names)
        kwtest::NtfsPut(image, dir / "old", name);
    for (size_t i = 0; i < names.size(); ++i) {
        kwtest::WriteWhole(dir / "new", Pattern(9000, 2 + i));
        EXPECT_EQ(Put(image, names[i], dir / "new"), "") << names[i].size() << " bytes of name";
    }
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(NtfsCat(image, names[i]) == Pattern(9000, 2 + i)) << names[i];
    EXPECT_EQ(kwtest::NtfslsListing(image).size(), names.size());
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// A restore's temporary copy carries the first 64 bytes of the name in its
// own: a record cannot hold both names of 255 units, and takes the name in
// the temporary one's place.
TEST(NtfsReplace, ALongTemporaryNameGivesWayToALongName) {
    Utf8Tools utf8;
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    const std::vector<std::string> names = {NameOf(255, "a"), NameOf(255, "\xC3\xA9"),
                                            NameOf(200, "\xF0\x9F\x98\x80")};
    kwtest::WriteWhole(dir / "old", Pattern(5000, 1));
    for (const std::string& name : names)
        kwtest::NtfsPut(image, dir / "old", name);
    {
        kwtest::NtfsWriteVolume v(image);
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string temp = "\\~" + names[i].substr(0, 64) + ".0badf00d.kwpart";
            NTFS_FILE_HANDLE* h = nullptr;
            ASSERT_EQ(v->CreateFileForWriting(temp.c_str(), &h), KW_OK);
            const std::string bytes = Pattern(3000 + 20000 * i, 5 + i);
            ASSERT_EQ(v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())), KW_OK);
            ASSERT_EQ(v->CloseFile(h), KW_OK);
            EXPECT_EQ(v->ReplaceFile(temp.c_str(), ("\\" + names[i]).c_str()), KW_OK) << i;
        }
    }
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(NtfsCat(image, names[i]) == Pattern(3000 + 20000 * i, 5 + i)) << i;
    EXPECT_EQ(kwtest::NtfslsListing(image).size(), names.size());
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// The same replace cut after every write and reordered between flushes,
// then a short name's replace in a small folder (the record has room for
// both names; the folder's index lies in its record): each name gives the
// old bytes or the new, never neither, the tools accept every state, and
// each entry of the two folders names a record that holds its name.
TEST(NtfsReplace, ALongNameTakenInPlaceCutAnywhereIsOldOrNew) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    const std::string name = NameOf(255, "a"),
                      temp = "\\~" + name.substr(0, 64) + ".0badf00d.kwpart";
    const std::string oldBytes = Pattern(5000, 1), newBytes = Pattern(30000, 2);
    kwtest::WriteWhole(dir / "old", oldBytes);
    kwtest::NtfsPut(image, dir / "old", name);
    {
        kwtest::NtfsWriteVolume v(image);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->CreateFileForWriting(temp.c_str(), &h), KW_OK);
        ASSERT_EQ(v->WriteFile(h, newBytes.data(), static_cast<uint32_t>(newBytes.size())), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
        ASSERT_EQ(v->CreateDirectory("\\d", 0, nullptr, nullptr), KW_OK);
        for (const char* file : {"\\d\\short.txt", "\\d\\~short.put"}) {
            ASSERT_EQ(v->CreateFileForWriting(file, &h), KW_OK);
            const std::string bytes = file[3] == 's' ? oldBytes : newBytes;
            ASSERT_EQ(v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())), KW_OK);
            ASSERT_EQ(v->CloseFile(h), KW_OK);
        }
    }
    const std::string base = kwtest::ReadWhole(image);
    std::vector<kwtest::DiskEvent> log;
    {
        kwtest::NtfsWriteVolume v(image, &log);
        ASSERT_EQ(v->ReplaceFile(temp.c_str(), ("\\" + name).c_str()), KW_OK);
        ASSERT_EQ(v->ReplaceFile("\\d\\~short.put", "\\d\\short.txt"), KW_OK);
    }
    ASSERT_TRUE(!log.empty() && log.back().flush) << "the replace ends without a flush";
    EXPECT_TRUE(NtfsCat(image, name) == newBytes);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    const fs::path cut = dir / "cut.img";
    EXPECT_GT(kwtest::ForEveryCutState(
                  base, log,
                  [&](const std::string& state) {
                      kwtest::WriteWhole(cut, state);
                      ASSERT_EQ(kwtest::NtfsfixProblems(cut), "");
                      for (const std::string& n : {name, std::string("d/short.txt")}) {
                          const std::string now = NtfsCat(cut, n);
                          EXPECT_TRUE(now == oldBytes || now == newBytes)
                              << now.size() << " bytes of neither";
                      }
                      EXPECT_EQ(kwtest::IndexedNameProblems(cut, "/"), "");
                      EXPECT_EQ(kwtest::IndexedNameProblems(cut, "/d"), "");
                  }),
              4u);
}

// Free space in one-cluster holes: the new data's runs need an attribute
// list, and the new file still takes the old one's name.
TEST(NtfsReplace, NewDataWithAnAttributeListTakesTheName) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 64, 4096);
    kwtest::WriteWhole(dir / "old", Pattern(4000000, 1));
    kwtest::NtfsPut(image, dir / "old", "big.bin");
    const std::string comb = kwtest::MakeComb(image, "comb.bin");
    const std::string fresh = Pattern(6000000, 2);
    kwtest::WriteWhole(dir / "new", fresh);
    EXPECT_EQ(Put(image, "big.bin", dir / "new"), "");
    EXPECT_TRUE(NtfsCat(image, "big.bin") == fresh);
    EXPECT_TRUE(NtfsCat(image, "comb.bin") == comb);
    EXPECT_EQ(kwtest::NtfslsListing(image).size(), 2u);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// A nearly full volume: the new bytes are written beside the old ones
// before these are given back, so a put that needs more clusters than are
// free is refused, saying there is no room, and leaves the old file whole
// and no side file behind.
TEST(NtfsReplace, APutThatCannotFitSaysThereIsNoRoom) {
    kwtest::TempDir dir;
    fs::path image = kwtest::MakeNtfsVolume(dir, "v.img", 16, 4096);
    const std::string old = Pattern(1000000, 1);
    kwtest::WriteWhole(dir / "old", old);
    kwtest::NtfsPut(image, dir / "old", "report.bin");
    {
        kwtest::NtfsWriteVolume v(image);
        ASSERT_EQ(v->CheckWritable(), KW_OK);
        const uint64_t fill = (v->FreeClusterCount() - 24) * 4096;
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->CreateFileForWriting("\\fill.bin", &h), KW_OK);
        const std::string bytes(fill, 'f');
        ASSERT_EQ(v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
    }
    kwtest::WriteWhole(dir / "new", Pattern(1049152, 2));
    kwtest::KwfsResult r = kwtest::Kwfs("put 'part:" + image.string() + "' report.bin < " +
                                        kwtest::Quote(dir / "new"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error 1551: Partition full."), std::string::npos) << r.err;
    EXPECT_TRUE(NtfsCat(image, "report.bin") == old);
    EXPECT_EQ(kwtest::NtfslsListing(image).size(), 2u);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

// A file with exactly two names (ntfs-3g's link): the name put over takes
// the new bytes, the other keeps the old ones, both with one name each.
TEST(NtfsReplace, OneNameOfAFileWithTwoNames) {
    kwtest::TempDir dir;
    fs::path image = kwtest::UnpackNtfsFixture(dir, "colon");
    const std::string old = NtfsCat(image, "two/second.txt");
    ASSERT_EQ(old, "two names, 25 bytes.....\n");
    kwtest::WriteWhole(dir / "new", "the first name's new bytes\n");
    EXPECT_EQ(Put(image, "two/first.txt", dir / "new"), "");
    EXPECT_EQ(NtfsCat(image, "two/first.txt"), "the first name's new bytes\n");
    EXPECT_EQ(NtfsCat(image, "two/second.txt"), old);
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
    kwtest::KwfsResult rm = kwtest::Kwfs("rm 'part:" + image.string() + "' two/second.txt");
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(NtfsCat(image, "two/first.txt"), "the first name's new bytes\n");
    EXPECT_EQ(kwtest::NtfsToolProblems(image), "");
}

} // namespace
