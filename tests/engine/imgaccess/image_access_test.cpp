// Image access over real images: FAT partitions made by the Debian tools,
// stored through the image library, read back through CreateImageAccess and
// the disk library's read hook.
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/imgaccess/image_access.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>

using namespace kw::imgaccess;
using namespace kw::imgaccess::test;

namespace {

// The image access behind an IMGACCESS of this build.
IMAGE_ACCESS* Impl(IMGACCESS* image) {
    // static_cast does no runtime check, so only a pointer whose object really is an IMAGE_ACCESS
    // may be passed here.
    return static_cast<IMAGE_ACCESS*>(image);
}

// Reads every block of the partition through a partition handle and the read
// hook, as a file system would, and compares it with the raw volume.
void ExpectSectorsThroughHook(IMAGE_ACCESS* image, uint32_t index, const Partition& p) {
    KWIPART_ACCESS* access = nullptr;
    std::string rest;
    // The path is the root entry of one partition, for example "\\Partition2"; ResolvePath fills
    // in that partition's access, and the rest of the path is not needed here.
    ASSERT_EQ(image->ResolvePath(("\\Partition" + std::to_string(index)).c_str(), &access, &rest),
              KW_OK);
    // The access stays current until the scope ends, so the kwLog reads below are served from this
    // partition through the read hook.
    CURRENT_PART_SCOPE current(access);
    kwhandle handle = 0;
    // The handle is opened on the partition info the access gives and closed after the last read.
    ASSERT_EQ(kwLogOpen(access->GetPI(), &handle), KW_OK);
    std::vector<uint8_t> block(p.BlockBytes());
    // If the bitmap marks blocks {used, unused, used, unused}, last ends as 2. A block with
    // nothing used leaves last at 0.
    uint32_t last = 0; // the last stored block: the limit of the reads
    for (uint32_t b = 0; b < p.Blocks(); ++b)
        last = p.Used(b) ? b : last;
    for (uint32_t b = 0; b < p.Blocks(); ++b) {
        // Block b starts at sector b * sectorsPerBlock. With 8 sectors a block, block 3 covers
        // sectors 24 to 31.
        const kwRet rc = kwLogRead(handle, b * p.sectorsPerBlock, block.data(), p.sectorsPerBlock);
        if (!p.Used(b)) {
            // In the example above, block 1 lies before the last stored block and answers a short
            // read, while block 3 lies past it and answers out of range.
            EXPECT_EQ(rc, b > last ? ERR_OUT_OF_RANGE : ERR_FILE_SHORT_READ) << "block " << b;
            continue;
        }
        ASSERT_EQ(rc, KW_OK) << "block " << b;
        // The size_t cast keeps b * BlockBytes from being worked out in 32 bits before the offset
        // into raw is taken.
        ASSERT_EQ(
            std::memcmp(block.data(), p.raw.data() + size_t(b) * p.BlockBytes(), p.BlockBytes()), 0)
            << "block " << b;
    }
    // The first sector just past the raw volume must be refused, even though it is only one
    // sector.
    EXPECT_EQ(kwLogRead(handle, uint32_t(p.raw.size() / 512), block.data(), 1), ERR_OUT_OF_RANGE);
    kwLogClose(handle);
}

std::vector<std::string> RootNames(IMGACCESS* image) {
    std::vector<std::string> names;
    char name[64];
    uint32_t attributes = 0;
    // Time starts at 77 and bytes at 1 as markers: the checks below show that root entries leave
    // the time untouched and set the size to 0.
    uint64_t time = 77, bytes = 1;
    // FindFirst already writes the first entry into name. A null iterator means the root lists
    // nothing, and the loop then never runs.
    IMGACCESS_ITERATOR* it = image->FindFirst("\\", name, sizeof name, &attributes, &time, &bytes);
    // The first pass takes FindFirst's entry, and each later pass takes the entry Next wrote,
    // until Next answers false.
    for (bool more = it != nullptr; more;
         more = it->Next(name, sizeof name, &attributes, &time, &bytes)) {
        names.push_back(name);
        EXPECT_EQ(attributes, IMGACCESS_ATTR_PARTITION);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(time, 77u); // root entries carry no time
    }
    if (it != nullptr)
        it->Release();
    return names;
}

// Each test gets its own temporary folder, and Path names a file inside it.
class ImageAccessTest : public ::testing::Test {
protected:
    TempFolder folder_;
    std::string Path(const std::string& name) const { return folder_.File(name); }
};

} // namespace

TEST_F(ImageAccessTest, EveryStoredSectorReadsAsTheRawPartitionWithEveryCreateFlag) {
    const Partition fat12 = MakeFatPartition(folder_, "F12", 12, 2048, false);
    const Partition fat16 = MakeFatPartition(folder_, "F16", 16, 20480, false);
    const Partition fat32 = MakeFatPartition(folder_, "F32", 32, 40960, false);
    // This makes sure the FAT16 image leaves blocks out, so the short-read and out-of-range
    // answers are exercised too.
    ASSERT_LT(fat16.UsedCount(), fat16.Blocks()); // some blocks are left out
    struct Case {
        const char* name;
        ImageOptions options;
    } cases[] = {
        {"stored", ImageOptions()},
        {"low", ImageOptions().Flags(KW_CREATE_LOW_COMPRESSION)},
        {"high", ImageOptions().Flags(KW_CREATE_HIGH_COMPRESSION)},
        {"password", ImageOptions().Password(u"secret")},
        {"split", ImageOptions().VolumeLimit(4u << 20)},
        {"ecc", ImageOptions().Flags(KW_CREATE_ERROR_CORRECTION | KW_CREATE_HIGH_COMPRESSION)},
    };
    // Each case writes its own image file with the same three partitions and reads all three back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".kwi");
        ASSERT_EQ(WriteImage(path, {&fat12, &fat16, &fat32}, c.options), 0);
        UiCallback ui;
        // The password answers the question that only the "password" case asks.
        ui.media.password = u"secret";
        ui.media.mediaAnswers = 100;
        // Code starts at 99 so the check below shows that a successful open sets it to 0.
        uint32_t code = 99;
        IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, &ui, &code);
        ASSERT_NE(image, nullptr) << code;
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(RootNames(image),
                  (std::vector<std::string>{"Partition0", "Partition1", "Partition2"}));
        // Partition indexes follow the order the partitions were given to WriteImage.
        ExpectSectorsThroughHook(Impl(image), 0, fat12);
        ExpectSectorsThroughHook(Impl(image), 1, fat16);
        ExpectSectorsThroughHook(Impl(image), 2, fat32);
        image->Release();
    }
}

TEST_F(ImageAccessTest, InterleavedReadsOfTwoPartitionsGetEachItsOwnBytes) {
    const Partition a = MakePatternPartition(64, 8, {}, 1);
    const Partition b = MakePatternPartition(64, 8, {}, 2);
    const std::string path = Path("two.kwi");
    ASSERT_EQ(WriteImage(path, {&a, &b}, ImageOptions().Flags(KW_CREATE_LOW_COMPRESSION)), 0);
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    KWIPART_ACCESS* pa = Impl(image)->Access(0);
    KWIPART_ACCESS* pb = Impl(image)->Access(1);
    std::vector<uint8_t> sector(512);
    // The reads step 37 sectors over the 512 sectors, 64 blocks of 8, giving 14 reads: 0, 37, …
    // 481.
    for (uint32_t s = 0; s < 64 * 8; s += 37) {
        // The editor selecting a part between reads does not change what they see.
        ASSERT_EQ(image->GetPartStore()->SelectPart(s % 2), 0);
        for (auto [access, part] : {std::pair{pa, &a}, std::pair{pb, &b}}) {
            CURRENT_PART_SCOPE current(access);
            // kwiPhyRead reads from whichever access the scope made current, so the same sector
            // number must give each partition its own bytes.
            ASSERT_EQ(kwiPhyRead(s, sector.data(), 1), KW_OK);
            ASSERT_EQ(std::memcmp(sector.data(), part->raw.data() + size_t(s) * 512, 512), 0) << s;
        }
    }
    image->Release();
    EXPECT_EQ(GetCurrentPartAccess(), nullptr); // a destroyed access is no longer current
    // With no current access, a read answers ERR_IMG_NOT_OPEN rather than reading stale data.
    EXPECT_EQ(kwiPhyRead(0, sector.data(), 1), ERR_IMG_NOT_OPEN);
}

TEST_F(ImageAccessTest, RootListsAtMostTwelvePartitionsWithDisplayNames) {
    const Partition small = MakePatternPartition(4, 1, {true, false, true, true}, 9);
    // The image gets fourteen copies of one small partition, two more than the root lists.
    std::vector<const Partition*> parts(14, &small);
    const std::string path = Path("many.kwi");
    // Names and letters are given only for the first two parts: part 0 gets "System" and C, and
    // part 1 gets an empty name and letter 0.
    ASSERT_EQ(WriteImage(path, parts, ImageOptions().Names({"System", ""}).Letters({'C', 0})), 0);
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    const auto names = RootNames(image);
    // Partitions 12 and 13 are in the image but are not listed.
    ASSERT_EQ(names.size(), 12u);
    EXPECT_EQ(names.front(), "Partition0");
    EXPECT_EQ(names.back(), "Partition11");

    char text[64];
    EXPECT_EQ(image->GetDisplayName("\\Partition0", text, sizeof text), 1u);
    EXPECT_STREQ(text, "C: (System)");
    // The prefix is matched without regard to case, and any path below the partition gives that
    // partition's display name.
    EXPECT_EQ(image->GetDisplayName("\\partition1\\DOS\\X.TXT", text, sizeof text), 1u);
    EXPECT_STREQ(text, "*: (No name)");
    // A 4-byte buffer takes three characters and the terminator.
    EXPECT_EQ(image->GetDisplayName("\\Partition0", text, 4), 1u);
    EXPECT_STREQ(text, "C: "); // cut and terminated
    // Partition12 exists in the image, but past the listed twelve it gets no display name, and the
    // text is emptied.
    EXPECT_EQ(image->GetDisplayName("\\Partition12", text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(image->GetDisplayName("\\", text, sizeof text), 0u);

    uint32_t attributes = 0;
    uint64_t bytes = 5;
    char name[16];
    // Looked up in capitals, the entry still answers with its listed spelling.
    EXPECT_EQ(image->GetFileInfo("\\PARTITION3", name, sizeof name, &attributes, nullptr, &bytes),
              1u);
    EXPECT_STREQ(name, "Partition3");
    EXPECT_EQ(attributes, IMGACCESS_ATTR_PARTITION);
    EXPECT_EQ(image->GetFileInfo("\\Partition12", name, sizeof name, nullptr, nullptr, nullptr),
              0u);
    EXPECT_STREQ(name, "");
    // Neither a partition root nor the image root opens as a file.
    EXPECT_EQ(image->OpenFile("\\Partition0"), nullptr);
    EXPECT_EQ(image->OpenFile("\\"), nullptr);

    uint32_t index = 9;
    EXPECT_EQ(image->GetPartitionIndex("\\Partition7\\A\\B", &index), KW_OK);
    EXPECT_EQ(index, 7u);
    // A failed parse resets the index from the 7 left by the call above to 0.
    EXPECT_EQ(image->GetPartitionIndex("\\Part", &index), ERR_INVALID_PATH);
    EXPECT_EQ(index, 0u);
    // 4294967296 is 2^32, one past the largest uint32, so the index cannot be held and the answer
    // is not found rather than an invalid path.
    EXPECT_EQ(image->GetPartitionIndex("\\Partition4294967296", &index), ERR_FILE_NOT_FOUND);
    image->Release();
}

TEST_F(ImageAccessTest, NonFatPartitionsAreNotListed) {
    const Partition hpfs = MakePatternPartition(16, 8, {}, 4);
    const std::string path = Path("hpfs.kwi");
    ASSERT_EQ(WriteImage(path, {&hpfs}), 0);
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    char name[64];
    // Listing inside the partition fails because its file system is not one the access mounts.
    EXPECT_EQ(image->FindFirst("\\Partition0", name, sizeof name, nullptr, nullptr, nullptr),
              nullptr);
    KWIPART_ACCESS* access = Impl(image)->Access(0);
    EXPECT_EQ(access->MountFileSystem(), ERR_FS_NOT_SUPPORTED);
    image->Release();
}

// A part the image lists as damaged (its record gives one sector more than
// its blocks hold) is listed in its place, named as damaged, and answers its
// code; the partitions around it open and read as before.
TEST_F(ImageAccessTest, DamagedPartIsListedAndTheOthersOpen) {
    const Partition first = MakePatternPartition(8, 8, {true, false, true}, 5);
    const Partition damaged = MakePatternPartition(8, 8, {true}, 6);
    const Partition third = MakePatternPartition(6, 8, {false, true, true}, 7);
    const std::string path = Path("damaged.kwi");
    ASSERT_EQ(WriteImage(path, {&first, &damaged, &third}, ImageOptions().Letters({'C', 'D', 'E'})),
              0);
    // The part's 8 blocks of 8 sectors hold 64 sectors, and the record is set to 65.
    PatchPartRecord(path, "Part1", 40, 8 * 8 + 1); // a sector more than its blocks hold
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    EXPECT_EQ(RootNames(image),
              (std::vector<std::string>{"Partition0", "Partition1", "Partition2"}));
    char text[64];
    EXPECT_EQ(image->GetDisplayName("\\Partition1", text, sizeof text), 1u);
    // The damaged part's letter D is shown as '*', and its name is replaced.
    EXPECT_STREQ(text, "*: (Damaged)");
    EXPECT_EQ(image->GetDisplayName("\\Partition2", text, sizeof text), 1u);
    // Part2 is the name the part carries when none was given.
    EXPECT_STREQ(text, "E: (Part2)");
    char name[64];
    EXPECT_EQ(image->FindFirst("\\Partition1\\", name, sizeof name, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(Impl(image)->LastListingError(), ERR_IMG_INVALID);
    ExpectSectorsThroughHook(Impl(image), 0, first);
    ExpectSectorsThroughHook(Impl(image), 2, third);
    // Saving still succeeds while one part is damaged.
    EXPECT_EQ(image->SaveAllChangesTo(Path("damaged.kwx").c_str()), KW_OK);
    image->Release();
}

// A part with data on a volume file of the set that is missing (split.004,
// the middle of the second part) is listed in its place as damaged and
// answers 1831; the partitions around it read as before.
TEST_F(ImageAccessTest, PartOnAMissingVolumeIsListedAndTheOthersOpen) {
    const Partition first = MakePatternPartition(64, 8, {}, 11);
    const Partition second = MakePatternPartition(64, 8, {}, 12);
    const Partition third = MakePatternPartition(64, 8, {}, 13);
    const std::string path = Path("split.kwi");
    // A 131072-byte limit spreads the three partitions over several volume files.
    ASSERT_EQ(WriteImage(path, {&first, &second, &third}, ImageOptions().VolumeLimit(131072)), 0);
    ASSERT_TRUE(std::filesystem::remove(Path("split.004")));
    uint32_t code = 0;
    IMGACCESS* image = CreateImageAccess(path.c_str(), nullptr, nullptr, &code);
    ASSERT_NE(image, nullptr) << code;
    EXPECT_EQ(RootNames(image),
              (std::vector<std::string>{"Partition0", "Partition1", "Partition2"}));
    char text[64];
    EXPECT_EQ(image->GetDisplayName("\\Partition1", text, sizeof text), 1u);
    EXPECT_STREQ(text, "*: (Damaged)");
    char name[64];
    EXPECT_EQ(image->FindFirst("\\Partition1\\", name, sizeof name, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(Impl(image)->LastListingError(), ERR_IMG_NOT_FOUND);
    ExpectSectorsThroughHook(Impl(image), 0, first);
    ExpectSectorsThroughHook(Impl(image), 2, third);
    image->Release();
}

TEST_F(ImageAccessTest, OpenFailuresComeBackAsCodes) {
    uint32_t code = 0;
    EXPECT_EQ(CreateImageAccess(Path("missing.kwi").c_str(), nullptr, nullptr, &code), nullptr);
    EXPECT_NE(code, 0u);
    // 100000 mixed bytes are not an image, and the open must fail with a code and no access.
    kwv::test::PutFileBytes(Path("junk.kwi"), kwv::test::MixedBytes(100000, 1));
    EXPECT_EQ(CreateImageAccess(Path("junk.kwi").c_str(), nullptr, nullptr, &code), nullptr);
    EXPECT_NE(code, 0u);

    const Partition p = MakePatternPartition(8, 8, {}, 3);
    ASSERT_EQ(WriteImage(Path("locked.kwi"), {&p}, ImageOptions().Password(u"pw")), 0);
    UiCallback ui; // declines the password question
    EXPECT_EQ(CreateImageAccess(Path("locked.kwi").c_str(), nullptr, &ui, &code), nullptr);
    // Declining the question gives ERR_USER_CANCEL rather than a generic failure.
    EXPECT_EQ(code, ERR_USER_CANCEL);
}

TEST(ImagePaths, PartitionPathsSplitIntoIndexAndRest) {
    struct Case {
        const char* path;
        kwRet code;
        uint32_t index;
        const char* rest;
    } cases[] = {
        {"\\Partition2\\DOS\\X.TXT", KW_OK, 2, "\\DOS\\X.TXT"},
        {"\\partition2\\DOS\\X.TXT", KW_OK, 2, "\\DOS\\X.TXT"},
        {"\\Partition", KW_OK, 0, "\\"},
        {"\\Partition3", KW_OK, 3, "\\"},
        {"\\Partition3\\", KW_OK, 3, "\\"},
        {"\\Partition1x", ERR_INVALID_PATH, 0, ""},
        {"\\Part", ERR_INVALID_PATH, 0, ""},
        {"\\", ERR_INVALID_PATH, 0, ""},
        {"", ERR_INVALID_PATH, 0, ""},
        {"Partition1", ERR_INVALID_PATH, 0, ""},
        {"\\Partition4294967295", KW_OK, 4294967295u, "\\"},
        {"\\Partition4294967296", ERR_FILE_NOT_FOUND, 0, ""},
        {"\\Partition99999999999999999999999\\A", ERR_FILE_NOT_FOUND, 0, ""},
    };
    for (const Case& c : cases) {
        // Index starts at 1234 so each case shows that the parse always writes it, with 0 on
        // failure.
        uint32_t index = 1234;
        std::string rest;
        EXPECT_EQ(ParsePartitionPath(c.path, &index, &rest), c.code) << c.path;
        EXPECT_EQ(index, c.index) << c.path;
        // The rest is checked only on success; on failure its value is not part of the contract.
        if (c.code == KW_OK) {
            EXPECT_EQ(rest, c.rest) << c.path;
        }
    }
}

TEST(ImagePaths, DosDatesBecomeFileTimesAndInvalidOnesZero) {
    // With TZ set to UTC, the expected values below do not depend on the machine's time zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-03-04 05:06:08 UTC.
    EXPECT_EQ(DosDateToFileTime(46, 3, 4, 5, 6, 8), (1772600768ull + 11644473600ull) * 10000000ull);
    // Year 0 with January 1 is 1980-01-01 at midnight, Unix time 315532800.
    EXPECT_EQ(DosDateToFileTime(0, 1, 1, 0, 0, 0), (315532800ull + 11644473600ull) * 10000000ull);
    struct Case {
        uint32_t year, month, day, hour, minute, second;
    } invalid[] = {{0, 0, 0, 0, 0, 0},   {10, 0, 1, 0, 0, 0},  {10, 1, 0, 0, 0, 0},
                   {10, 13, 1, 0, 0, 0}, {10, 2, 30, 0, 0, 0}, {21, 2, 29, 0, 0, 0},
                   {10, 1, 1, 24, 0, 0}, {10, 1, 1, 0, 60, 0}, {10, 1, 1, 0, 0, 62},
                   {10, 4, 31, 0, 0, 0}, {128, 1, 1, 0, 0, 0}};
    // The invalid cases are month 0 or 13, day 0, February 30, February 29 of 2001, hour 24,
    // minute 60, second 62, April 31, and year 128, one past the 7-bit DOS year.
    for (const Case& c : invalid)
        EXPECT_EQ(DosDateToFileTime(c.year, c.month, c.day, c.hour, c.minute, c.second), 0u)
            << c.year << "-" << c.month << "-" << c.day;
    EXPECT_NE(DosDateToFileTime(20, 2, 29, 0, 0, 0), 0u); // 2000 is a leap year
    // TZ is unset and re-read so later tests do not see UTC forced on them.
    unsetenv("TZ");
    tzset();
}
