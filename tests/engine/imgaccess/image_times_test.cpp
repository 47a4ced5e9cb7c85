// The times an open file of an image gives: NTFS's 100-ns times of the file
// record (a volume made by mkntfs and filled through ntfs-3g, whose times the
// window's restore test checks against ntfsinfo and istat), FAT's times of the
// entry (a volume made by mkfs.fat and mtools).
#include "engine/imgaccess/imgaccess.h"
#include "tests/engine/imgaccess/imgaccess_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kw::imgaccess::test;

namespace {

// The image holding the raw volume as its one partition, every block kept.
IMGACCESS* OpenAsImage(const TempFolder& folder, const std::string& raw, uint32_t fsKind,
                       uint32_t type) {
    Partition p;
    p.raw = kwv::test::FileBytes(raw);
    p.fsKind = fsKind;
    p.partitionType = type;
    p.bitmap.assign((p.Blocks() + 7) / 8, 0xFF);
    const std::string path = folder.File("times.kwi");
    uint32_t code = 0;
    return WriteImage(path, {&p}) == 0 ? CreateImageAccess(path.c_str(), nullptr, nullptr, &code)
                                       : nullptr;
}

kwtime::FILE_TIMES TimesOf(IMGACCESS* image, const std::string& path) {
    kwtime::FILE_TIMES times{1, 1, 1};
    IMGACCESS_FILEHANDLE* file = image->OpenFile(path.c_str());
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr)
        return times;
    EXPECT_TRUE(file->GetTimes(&times)) << path;
    file->Release();
    return times;
}

} // namespace

// Each time as touch set it through ntfs-3g, where the listing's DOS form
// has none (1970, 1979), drops the odd second or the fraction, or (2107) was
// cut to 32-bit seconds.
TEST(ImageTimes, NtfsFilesGiveTheirRecordsTimesTo100Nanoseconds) {
    TempFolder folder;
    const std::string raw = folder.File("links.raw");
    ASSERT_EQ(kw::partstore::test::Run("gzip -dc '" + std::string(KW_SOURCE_DIR) +
                                       "/tests/engine/ntfs/fixtures/links.img.gz' > '" + raw + "'"),
              0);
    IMGACCESS* image = OpenAsImage(folder, raw, 4, 0x07);
    ASSERT_NE(image, nullptr);
    struct Case {
        const char* name;
        int64_t seconds;
        long nanoseconds;
    } cases[] = {
        {"1970-01-01-00-00-00.txt", 0, 0},
        {"1979-12-31-23-59-59.txt", 315532799, 0},
        {"2001-02-03-04-05-07.txt", 981173107, 0},
        {"2001-02-03-04-05-06-1234567.txt", 981173106, 123456700},
        {"2107-12-31-23-59-58.txt", 4354819198, 0},
    };
    for (const Case& c : cases) {
        const kwtime::FILE_TIMES t = TimesOf(image, std::string("\\Partition0\\times\\") + c.name);
        EXPECT_EQ(t.modified, kwtime::FromUnix(c.seconds, c.nanoseconds)) << c.name;
        EXPECT_EQ(t.accessed, t.modified) << c.name;                  // touch sets both
        EXPECT_GT(t.created, kwtime::FromUnix(1790000000)) << c.name; // made in 2026
    }
    image->Release();
}

// FAT's own precision: the write to 2 s, the access as its day, the creation
// as mtools wrote it.
TEST(ImageTimes, FatFilesGiveTheirEntrysTimes) {
    setenv("TZ", "UTC", 1);
    tzset();
    TempFolder folder;
    const std::string raw = folder.File("fat.raw"), src = folder.File("odd.txt");
    ASSERT_EQ(kw::partstore::test::Run("echo odd > '" + src + "' && touch -d '2001-02-03 " +
                                       "04:05:07 UTC' '" + src + "' && mkfs.fat -C -F 16 '" + raw +
                                       "' 16384 >/dev/null && mcopy -m -i '" + raw + "' '" + src +
                                       "' ::/ODD.TXT"),
              0);
    IMGACCESS* image = OpenAsImage(folder, raw, 1, 0x06);
    ASSERT_NE(image, nullptr);
    const kwtime::FILE_TIMES t = TimesOf(image, "\\Partition0\\ODD.TXT");
    EXPECT_EQ(t.modified, kwtime::FromUnix(981173106));
    EXPECT_EQ(t.accessed, kwtime::FromUnix(981158400));
    EXPECT_EQ(t.created, kwtime::FromUnix(981173106));
    image->Release();
    unsetenv("TZ");
    tzset();
}
