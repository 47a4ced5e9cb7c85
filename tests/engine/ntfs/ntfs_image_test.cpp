// NTFS partitions stored in images: kwfs image:FILE:N lists, digests and
// reads what kwfs part:FILE gives for the raw volume, whatever the image's
// compression, password and split.
#include "tests/engine/imgaccess/imgaccess_fixture.h"
#include "tests/engine/ntfs/ntfs_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace kw::imgaccess::test;

namespace {

std::string KwfsOut(const std::string& args) {
    return kwtest::Capture("{ " + std::string(KW_KWFS) + " " + args + " 2>&1; echo status=$?; }");
}

// The raw NTFS volume as a partition to store (type 07h, every block used).
Partition NtfsPartitionOf(const fs::path& raw) {
    Partition p;
    p.raw = kwtest::ReadAt(raw, 0, fs::file_size(raw));
    p.fsKind = 4;
    p.partitionType = 0x07;
    kw::partstore::test::MarkBlocks(p, false);
    return p;
}

// A committed fixture volume (tests/engine/ntfs/fixtures/NAME.img.gz)
// unpacked into *raw in dir; false when gzip fails.
bool UnpackFixture(const kwtest::TempDir& dir, const std::string& name, fs::path* raw) {
    *raw = dir / (name + ".img");
    const std::string fixture =
        std::string(KW_SOURCE_DIR) + "/tests/engine/ntfs/fixtures/" + name + ".img.gz";
    return kwtest::Run("{ gzip -dc '" + fixture + "' > '" + raw->string() + "'; }");
}

TEST(NtfsImage, AStoredPartitionListsAndReadsAsTheRawVolume) {
    kwtest::TempDir dir;
    fs::path raw = kwtest::MakeNtfsVolume(dir, "raw.img", 32, 4096, "InImage");
    std::string big;
    for (int i = 0; i < 50000; ++i)
        big += std::to_string(i * 31) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"big file.log", big}, {"Ünïcode.txt", "unicode\n"}, {"empty", ""}, {"small", "small\n"}};
    for (const auto& [name, bytes] : files) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        kwtest::NtfsPut(raw, dir / name, name);
    }
    const Partition p = NtfsPartitionOf(raw);

    const std::string expected = KwfsOut("ls --hash 'part:" + raw.string() + "'");
    ASSERT_NE(expected.find("sha256"), std::string::npos) << expected;
    ASSERT_NE(expected.find("status=0"), std::string::npos) << expected;
    struct Case {
        const char* name;
        ImageOptions options;
        const char* password;
    };
    const Case cases[] = {
        {"plain", ImageOptions(), ""},
        {"high, password", ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION).Password(u"pw"),
         "--password pw "},
        {"low, split", ImageOptions().Flags(KW_CREATE_LOW_COMPRESSION).VolumeLimit(1 << 20), ""},
    };
    for (const Case& c : cases) {
        std::string image = (dir / (std::string(c.name) + ".kwi")).string();
        ASSERT_EQ(WriteImage(image, {&p}, c.options), 0) << c.name;
        EXPECT_EQ(KwfsOut("ls --hash " + std::string(c.password) + "'image:" + image + ":0'"),
                  expected)
            << c.name;
        EXPECT_EQ(
            KwfsOut("cat " + std::string(c.password) + "'image:" + image + ":0' 'BIG FILE.log'"),
            big + "status=0\n")
            << c.name;
    }
}

// A compressed file cannot be read out of an image, for the reason it
// cannot be read out of the raw volume (1681), said in words.
TEST(NtfsImage, ACompressedFileGivesItsReasonOutOfAnImage) {
    kwtest::TempDir dir;
    fs::path raw = kwtest::MakeNtfsVolume(dir, "raw.img", 16, 4096, "Packed", "-C");
    std::ofstream(dir / "z", std::ios::binary) << std::string(200000, 'z');
    kwtest::NtfsPut(raw, dir / "z", "zeds.bin");
    const Partition p = NtfsPartitionOf(raw);
    std::string image = (dir / "packed.kwi").string();
    ASSERT_EQ(WriteImage(image, {&p}, ImageOptions()), 0);
    const std::string said = "kwfs: error 1681: Data is compressed or sparse.\nstatus=1\n";
    EXPECT_EQ(KwfsOut("cat 'part:" + raw.string() + "' zeds.bin"), said);
    EXPECT_EQ(KwfsOut("cat 'image:" + image + ":0' zeds.bin"), said);
}

TEST(NtfsImage, TheTreeVolumeListsTheSameOutOfAnImage) {
    kwtest::TempDir dir;
    fs::path raw;
    ASSERT_TRUE(UnpackFixture(dir, "tree", &raw));
    const Partition p = NtfsPartitionOf(raw);
    std::string image = (dir / "tree.kwi").string();
    ASSERT_EQ(WriteImage(image, {&p}, ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)), 0);
    const std::string expected = KwfsOut("ls --hash 'part:" + raw.string() + "'");
    ASSERT_NE(expected.find("\"error\": 722"), std::string::npos);
    EXPECT_EQ(KwfsOut("ls --hash 'image:" + image + ":0'"), expected);
}

} // namespace

// Names that hold '\' (fixtures/backslash.img.gz, filled by ntfs-3g) out of
// an image as out of the raw volume: listed with 520 in place of a digest
// and named, never read in place of the file their path would name; that
// file reads as itself.
TEST(NtfsImage, NamesNoPathReachesAreListedButNotReadOutOfAnImage) {
    kwtest::TempDir dir;
    fs::path raw;
    ASSERT_TRUE(UnpackFixture(dir, "backslash", &raw));
    const Partition p = NtfsPartitionOf(raw);
    const std::string image = (dir / "backslash.kwi").string();
    ASSERT_EQ(WriteImage(image, {&p}, ImageOptions()), 0);
    const std::string part = "'part:" + raw.string() + "'", stored = "'image:" + image + ":0'";
    const std::string expected = KwfsOut("ls --hash " + part);
    EXPECT_NE(expected.find("\"error\": 520"), std::string::npos) << expected;
    EXPECT_NE(expected.find("status=3"), std::string::npos) << expected;
    EXPECT_EQ(KwfsOut("ls --hash " + stored), expected);
    for (const char* path : {"a\\b.txt", "x\\y/inner.txt", "keep/a\\b.txt"}) {
        const std::string said = KwfsOut("cat " + stored + " '" + path + "'");
        EXPECT_NE(said.find("error 520"), std::string::npos) << path << ": " << said;
        EXPECT_EQ(said.find("inner"), std::string::npos) << said;
        EXPECT_EQ(said.find("in keep"), std::string::npos) << said;
    }
    EXPECT_EQ(KwfsOut("cat " + stored + " 'a/b.txt'"), "inner a/b.txt\nstatus=0\n");
    EXPECT_EQ(KwfsOut("cat " + stored + " 'x/y/inner.txt'"), "in x/y\nstatus=0\n");
}
