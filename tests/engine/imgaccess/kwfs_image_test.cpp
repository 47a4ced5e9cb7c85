// kwfs over images: image:FILE:N lists and reads what part:FILE lists and
// reads of the partition stored in it, and kwfs copy makes images that list
// the same.
#include "tests/engine/disk/disk_fixture.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/engine/imgaccess/legacy_fixture.h"

#include "include/kwbytes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

using namespace kw::imgaccess::test;

namespace {

// What kwfs prints, its messages included.
std::string Kwfs(const std::string& args) {
    return kwtest::Capture("{ " + std::string(KWFS_PATH) + " " + args + " 2>&1; }");
}

} // namespace

TEST(KwfsImage, ImageSourceListsAndReadsAsTheRawPartition) {
    TempFolder folder;
    const Partition fat = MakeFatPartition(folder, "KWFS", 16, 20480, false);
    const std::string raw = RawVolume(folder, "KWFS");
    const std::string image = folder.File("x.kwi");
    ASSERT_EQ(
        WriteImage(image, {&fat}, ImageOptions().Flags(KW_CREATE_LOW_COMPRESSION).Password(u"pw")),
        0);
    const std::string expected = Kwfs("ls --hash part:" + raw);
    ASSERT_NE(expected.find("sha256"), std::string::npos) << expected;
    EXPECT_EQ(Kwfs("ls --hash --password pw image:" + image + ":0"), expected);
    EXPECT_EQ(Kwfs("cat --password pw image:" + image + ":0 a/b/c/d/e/deep.bin"),
              Kwfs("cat part:" + raw + " a/b/c/d/e/deep.bin"));
    EXPECT_NE(Kwfs("ls --password pw image:" + image + ":1").find("error"), std::string::npos);
    // A password missing or wrong is named so, as the editor names it.
    EXPECT_EQ(Kwfs("ls image:" + image + ":0"),
              "kwfs: error 7: The image is password protected: give its password with "
              "--password.\n");
    EXPECT_EQ(Kwfs("ls --password PW image:" + image + ":0"),
              "kwfs: error 7: Password entered is not valid for this image. (Passwords are "
              "case-sensitive)\n");

    const std::string copy = folder.File("y.kwi");
    EXPECT_EQ(Kwfs("copy --password pw " + image + ":0 " + copy), "");
    EXPECT_EQ(Kwfs("copy --password pw " + image + ":0 " + copy), ""); // appended as partition 1
    EXPECT_EQ(Kwfs("ls --hash image:" + copy + ":0"), expected);
    EXPECT_EQ(Kwfs("ls --hash image:" + copy + ":1"), expected);
    EXPECT_NE(Kwfs("copy --password pw " + image + ":3 " + folder.File("z.kwi")).find("error"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folder.File("z.kwi"))); // a failed copy leaves no image
}

TEST(KwfsImage, OlderFormatImagesListAndReadAsTheRawPartition) {
    TempFolder folder;
    const LegacyVolume volume = MakeLegacyVolume(folder);
    const std::string image = folder.File("old.kwi");
    LegacyImage layout;
    layout.volumeLimit = 600000;
    kw::legacy::testing::writeLegacyImage(
        image, layout,
        {LegacyPart(volume, 4, 0, 0, 0),
         LegacyPart(volume, 1, 104, ConvertPasswordString("pw"), 0x2F01)});
    const std::string expected = Kwfs("ls --hash part:" + volume.rawPath);
    ASSERT_NE(expected.find("sha256"), std::string::npos) << expected;
    EXPECT_EQ(Kwfs("ls --hash --password pw image:" + image + ":0"), expected);
    EXPECT_EQ(Kwfs("ls --hash --password pw image:" + image + ":1"), expected);
    EXPECT_EQ(Kwfs("cat --password pw image:" + image + ":1 FILE7.BIN"),
              Kwfs("cat part:" + volume.rawPath + " FILE7.BIN"));
    EXPECT_NE(Kwfs("ls image:" + image + ":1").find("error 7: The image is password protected"),
              std::string::npos);
    EXPECT_NE(Kwfs("ls --password px image:" + image + ":1").find("error 7: Password entered"),
              std::string::npos);
}

// A split older-format image lists the same whatever flags its continuation
// records carry (the writer's choice); a volume cut short is a damaged image.
TEST(KwfsImage, SplitOlderFormatImagesListWhateverTheContinuationFlags) {
    TempFolder folder;
    const LegacyVolume volume = MakeLegacyVolume(folder);
    const std::string expected = Kwfs("ls --hash part:" + volume.rawPath);
    ASSERT_NE(expected.find("sha256"), std::string::npos) << expected;
    const struct {
        const char* name;
        bool lastKeepsSpan, middleClearsSpan;
        uint32_t more;
        bool cut;
    } cases[] = {
        {"span flag cleared on the last record", false, false, 0, false},
        {"span flag kept on the last record", true, false, 0, false},
        {"cleared in the middle, kept on the last, more bits", true, true, 0x910, false},
        {"kept on the last record, last volume cut", true, false, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = folder.File("s" + std::to_string(++n) + ".kwi");
        LegacyImage layout;
        layout.volumeLimit = 300000;
        layout.lastKeepsSpan = c.lastKeepsSpan;
        layout.middleClearsSpan = c.middleClearsSpan;
        layout.continuationFlags = c.more;
        const auto files = kw::legacy::testing::writeLegacyImage(
            image, layout, {LegacyPart(volume, 1, 0, 0, 0), LegacyPart(volume, 2, 104, 0, 0)});
        ASSERT_GE(files.size(), 4u);
        if (c.cut)
            std::filesystem::resize_file(files.back(),
                                         std::filesystem::file_size(files.back()) / 2);
        for (const char* part : {":0", ":1"}) {
            const std::string listed = Kwfs("ls --hash image:" + image + part);
            if (c.cut && std::string(part) == ":1")
                EXPECT_NE(listed.find("\"error\""), std::string::npos) << listed;
            else
                EXPECT_EQ(listed, expected) << part;
        }
    }
}

// A split older-format image missing one of its continuation files: the
// first partition (all in the first file) lists every file; the second,
// spanning from the first file into the last, lists every entry, each file
// with its hash or, when its bytes reach the missing file, a read error.
TEST(KwfsImage, AMissingContinuationFileFailsOnlyTheFilesThatReachIt) {
    TempFolder folder;
    const LegacyVolume volume = MakeLegacyVolume(folder);
    const std::vector<uint8_t> small = kw::legacy::testing::makeFatPartition(folder, 2048);
    const std::string smallPath = folder.File("small.raw");
    kw::legacy::testing::PutFileBytes(smallPath, small);
    const std::string expected1 = Kwfs("ls --hash part:" + smallPath);
    const std::string expected2 = Kwfs("ls --hash part:" + volume.rawPath);
    ASSERT_NE(expected1.find("sha256"), std::string::npos) << expected1;
    // Boot area, FATs and root folder stored whatever they hold.
    const uint32_t metadata = kwbytes::LoadLe16(small.data() + 14) +
                              small[16] * kwbytes::LoadLe16(small.data() + 22) +
                              (kwbytes::LoadLe16(small.data() + 17) * 32 + 511) / 512;
    const std::vector<LegacyPartition> parts = {
        kw::legacy::testing::partitionFromRaw(small, 1, metadata), LegacyPart(volume, 2, 0, 0, 0)};
    const std::string whole = folder.File("whole.kwi");
    kw::legacy::testing::writeLegacyImage(whole, LegacyImage{}, parts);
    LegacyImage layout;
    layout.volumeLimit = std::filesystem::file_size(whole) * 2 / 7; // four files
    for (uint32_t missing : {2u, 3u, 4u}) {
        SCOPED_TRACE("file " + std::to_string(missing) + " missing");
        const std::string image = folder.File("two" + std::to_string(missing) + ".kwi");
        const auto files = kw::legacy::testing::writeLegacyImage(image, layout, parts);
        ASSERT_EQ(files.size(), 4u);
        std::filesystem::remove(files[missing - 1]);
        EXPECT_EQ(Kwfs("ls --hash image:" + image + ":0"), expected1);
        const std::string listed = Kwfs("ls --hash image:" + image + ":1");
        EXPECT_NE(listed.find("kwfs: some files could not be read"), std::string::npos);
        std::istringstream want(expected2), got(listed);
        int hashed = 0, missed = 0;
        std::string b;
        for (std::string a; std::getline(want, a);) {
            do {
                ASSERT_TRUE(std::getline(got, b)) << a;
            } while (b.rfind("kwfs:", 0) == 0); // its message, among the rows
            if (a == b) {
                hashed += a.find("sha256") != std::string::npos;
                continue;
            }
            // The same entry with an error for its hash.
            const size_t cut = a.find(", \"sha256\"");
            ASSERT_NE(cut, std::string::npos) << a;
            const std::string failed = a.substr(0, cut) + ", \"error\": ";
            EXPECT_EQ(b.substr(0, failed.size()), failed) << a;
            ++missed; // the image's own code (1810) for a sector it cannot read
        }
        EXPECT_GT(missed, 0);
        EXPECT_GT(hashed, 0);
    }
}

// Rows of `listed` against the rows of `expected`: each the same, or the same
// entry whose hash gave way to an error. Counts the rows of each kind.
static void CompareRows(const std::string& expected, const std::string& listed, int* same,
                        int* failed) {
    std::istringstream want(expected), got(listed);
    std::string b;
    for (std::string a; std::getline(want, a);) {
        do {
            ASSERT_TRUE(std::getline(got, b)) << a << "\n" << listed;
        } while (b.rfind("kwfs:", 0) == 0); // its message, among the rows
        if (a == b) {
            ++*same;
            continue;
        }
        const size_t cut = a.find(", \"sha256\"");
        ASSERT_NE(cut, std::string::npos) << a;
        const std::string error = a.substr(0, cut) + ", \"error\": ";
        EXPECT_EQ(b.substr(0, error.size()), error) << a;
        ++*failed;
    }
}

// A set of three partitions split into six files, the FAT16 one in the
// middle (plain, and compressed) spanning from the first file into the last
// but one, each file but the first missing in turn: every partition is
// listed and the first lists as the raw one; the others list each of their
// entries, and only the files whose bytes reach the missing file fail, with
// 1810 (a partition whose own start lies in it fails as a whole, with 1810
// naming the file).
TEST(KwfsImage, EachMissingContinuationFileFailsOnlyWhatReachesIt) {
    TempFolder folder;
    const LegacyVolume volume = MakeLegacyVolume(folder);
    const std::vector<uint8_t> small = kw::legacy::testing::makeFatPartition(folder, 2048);
    const std::string smallPath = folder.File("small.raw");
    kw::legacy::testing::PutFileBytes(smallPath, small);
    const std::string expectedSmall = Kwfs("ls --hash part:" + smallPath);
    const std::string expectedBig = Kwfs("ls --hash part:" + volume.rawPath);
    ASSERT_NE(expectedSmall.find("sha256"), std::string::npos) << expectedSmall;
    const uint32_t metadata = kwbytes::LoadLe16(small.data() + 14) +
                              small[16] * kwbytes::LoadLe16(small.data() + 22) +
                              (kwbytes::LoadLe16(small.data() + 17) * 32 + 511) / 512;
    const LegacyPartition smallPart = kw::legacy::testing::partitionFromRaw(small, 1, metadata);
    const std::vector<std::string> expected = {expectedSmall, expectedBig, expectedSmall};
    for (const uint32_t code : {0u, 104u}) {
        const std::vector<LegacyPartition> parts = {
            smallPart, LegacyPart(volume, 2, code, 0, code != 0 ? 0x2F01 : 0), smallPart};
        const std::string whole = folder.File("whole" + std::to_string(code) + ".kwi");
        kw::legacy::testing::writeLegacyImage(whole, LegacyImage{}, parts);
        LegacyImage layout;
        layout.volumeLimit = std::filesystem::file_size(whole) / 5 + 1; // six files
        for (uint32_t missing = 2; missing <= 6; ++missing) {
            SCOPED_TRACE("code " + std::to_string(code) + ", file " + std::to_string(missing) +
                         " missing");
            const std::string image = folder.File("three" + std::to_string(code) + "_" +
                                                  std::to_string(missing) + ".kwi");
            const auto files = kw::legacy::testing::writeLegacyImage(image, layout, parts);
            ASSERT_EQ(files.size(), 6u);
            std::filesystem::remove(files[missing - 1]);
            int failedAll = 0;
            for (uint32_t n = 0; n < 3; ++n) {
                SCOPED_TRACE("partition " + std::to_string(n));
                const std::string listed =
                    Kwfs("ls --hash image:" + image + ":" + std::to_string(n));
                if (n == 0) {
                    EXPECT_EQ(listed, expected[n]);
                    continue;
                }
                if (listed == "kwfs: error 1810: Image file could not be opened. Missing file: " +
                                  files[missing - 1] + "\n") {
                    ++failedAll;
                    continue;
                }
                int same = 0, failed = 0;
                CompareRows(expected[n], listed, &same, &failed);
                EXPECT_GT(same, 0) << listed;
                if (failed != 0) {
                    EXPECT_NE(listed.find("1810"), std::string::npos) << listed;
                }
                failedAll += failed;
            }
            EXPECT_GT(failedAll, 0);
        }
    }
}

// The rows of a kwfs listing by path.
static std::map<std::string, std::string> RowsByPath(const std::string& listing) {
    std::map<std::string, std::string> rows;
    std::istringstream in(listing);
    for (std::string row; std::getline(in, row);) {
        const size_t at = row.find("{\"path\": \"");
        if (at != 0)
            continue;
        const size_t end = row.find('"', 10);
        rows[row.substr(10, end - 10)] = row;
    }
    return rows;
}

// A FAT16 of 96 MiB full of folders and files: 18 random files of about
// 4 MiB in the root, and between them 18 folders of 40 small files each
// with a subfolder of 6 more, so that the clusters of folders lie all over
// the volume.
static std::vector<uint8_t> MakeFoldersVolume(const TempFolder& folder) {
    const std::string raw = folder.File("big.raw");
    kwtest::Capture("mkfs.fat -F 16 -C " + raw + " 98304 >/dev/null 2>&1");
    std::mt19937 rng(81);
    for (int n = 0; n < 18; ++n) {
        const std::string tree = folder.File("D" + std::to_string(n));
        std::filesystem::create_directories(tree + "/SUB");
        for (int k = 0; k < 46; ++k) {
            std::vector<uint8_t> bytes(100 + rng() % 3000);
            for (auto& b : bytes)
                b = uint8_t(rng());
            kw::legacy::testing::PutFileBytes(
                tree + (k < 40 ? "/F" : "/SUB/G") + std::to_string(k) + ".TXT", bytes);
        }
        std::vector<uint8_t> bytes((size_t(4) << 20) - 4096 * n);
        for (auto& b : bytes)
            b = uint8_t(rng());
        const std::string name = folder.File("N" + std::to_string(n) + ".BIN");
        kw::legacy::testing::PutFileBytes(name, bytes);
        kwtest::Capture("mcopy -s -i " + raw + " " + tree + " " + name + " ::/");
    }
    return kw::legacy::testing::FileBytes(raw);
}

// The set of the editor's users: three partitions in files of 16 MiB, a
// FAT16 full of files and folders spanning the first file into the fifth
// between two small ones, each file but the first missing in turn, with the
// continuation records copied into the header or not. The first partition
// lists whole; the spanning one lists every entry, each file with its hash
// and each folder with its entries, or, when its bytes reach the missing
// file, 1810 naming that file (a folder that fails leaves out only what lies
// below it); the last lists whole unless its own file is the missing one,
// when it alone fails with 1810 naming it.
TEST(KwfsImage, EachMissingFileOfASixteenMegabyteSetFailsOnlyWhatReachesIt) {
    TempFolder folder;
    const std::vector<uint8_t> big = MakeFoldersVolume(folder);
    const std::string bigPath = folder.File("big.raw");
    const std::vector<uint8_t> small = kw::legacy::testing::makeFatPartition(folder, 2048);
    const std::string smallPath = folder.File("small.raw");
    kw::legacy::testing::PutFileBytes(smallPath, small);
    const std::string expectedSmall = Kwfs("ls --hash part:" + smallPath);
    const std::map<std::string, std::string> expectedBig =
        RowsByPath(Kwfs("ls --hash part:" + bigPath));
    ASSERT_EQ(expectedBig.size(), 18u * 48 + 18); // 36 folders, 846 files
    const LegacyPartition smallPart = kw::legacy::testing::partitionFromRaw(small, 1, 64);
    const LegacyPartition bigPart = kw::legacy::testing::partitionFromRaw(big, 8, 512);
    for (const bool copies : {false, true}) {
        LegacyImage layout;
        layout.volumeLimit = uint64_t{16} << 20;
        layout.continuationCopies = copies;
        const std::string image = folder.File(copies ? "copies.kwi" : "set.kwi");
        const auto files =
            kw::legacy::testing::writeLegacyImage(image, layout, {smallPart, bigPart, smallPart});
        ASSERT_EQ(files.size(), 5u);
        int foldersFailed = 0;
        for (size_t missing = 1; missing < files.size(); ++missing) {
            SCOPED_TRACE(files[missing] + " missing" + (copies ? ", records copied" : ""));
            std::filesystem::rename(files[missing], files[missing] + ".away");
            const std::string named = "\"error\": 1810, \"missing\": \"" + files[missing] + "\"";
            EXPECT_EQ(Kwfs("ls --hash image:" + image + ":0"), expectedSmall);
            const std::string spanning = // its rows alone, without its messages
                kwtest::Capture(std::string(KWFS_PATH) + " ls --hash image:" + image +
                                ":1 2>/dev/null");
            const std::map<std::string, std::string> rows = RowsByPath(spanning);
            if (rows.empty()) {
                ADD_FAILURE() << spanning;
                std::filesystem::rename(files[missing] + ".away", files[missing]);
                continue;
            }
            int same = 0, failed = 0, below = 0;
            for (const auto& [path, want] : expectedBig) {
                const auto got = rows.find(path);
                if (got == rows.end()) {
                    // Below a folder that failed: the nearest one listed.
                    auto up = rows.end();
                    for (std::string at = path; up == rows.end() && at.find('/') != at.npos;)
                        up = rows.find(at = at.substr(0, at.rfind('/')));
                    EXPECT_TRUE(up != rows.end() && up->second.find(named) != std::string::npos)
                        << path;
                    ++below;
                } else if (got->second == want) {
                    ++same;
                } else {
                    const size_t cut = std::min(want.find(", \"sha256\""), want.size() - 1);
                    EXPECT_EQ(got->second, want.substr(0, cut) + ", " + named + "}") << path;
                    ++failed;
                    foldersFailed += want.find("\"kind\": \"dir\"") != std::string::npos;
                }
            }
            EXPECT_EQ(rows.size(), expectedBig.size() - below); // nothing else listed
            EXPECT_GT(same, 0) << spanning;
            EXPECT_GT(failed, 0) << spanning;
            const std::string last = Kwfs("ls --hash image:" + image + ":2");
            if (missing + 1 == files.size()) {
                EXPECT_EQ(last, "kwfs: error 1810: Image file could not be opened. Missing file: " +
                                    files[missing] + "\n");
            } else {
                EXPECT_EQ(last, expectedSmall);
            }
            std::filesystem::rename(files[missing] + ".away", files[missing]);
        }
        EXPECT_GT(foldersFailed, 0);
    }
}
