// Bad sectors checked before an NTFS volume is copied onto a target
// partition: the volume's own bad clusters join the list where they lie in
// the target, the used-cluster map leaves them out and holds every other
// cluster ntfsinfo counts in use, and a listed sector under a cluster in use
// refuses the copy. Nothing is ever written; ntfsfix -n stays clean.
#include "engine/ntfs/ntfs_codes.h"
#include "tests/engine/ntfs/ntfs_fixture.h"
#include "tests/engine/ntfs/ntfs_write_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace fs = std::filesystem;
using kwtest::NtfsWriteVolume;
using kwtest::Pattern;

namespace {

constexpr uint32_t kSpc = 8;                    // 4096-byte clusters
constexpr uint32_t kClusters = 16 * 256 - 1;    // a 16 MiB volume less its backup boot sector
constexpr uint32_t kBad[] = {4000, 4001, 4050}; // free clusters near the end

uint32_t CountSet(const STATE_MAP& map) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < map.GetBitCount(); ++i)
        n += map.IsSet(i) ? 1 : 0;
    return n;
}

// A target partition record: on the volume's disk, or (disk null) on another.
std::unique_ptr<PARTITION_INFO> Target(DISK_RECORD* disk, uint32_t start, uint32_t sectors) {
    auto t = std::make_unique<PARTITION_INFO>();
    t->disk = disk;
    t->ulStartSect = start;
    t->NumSects = sectors;
    return t;
}

class NtfsPrepareBad : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = kwtest::MakeNtfsVolume(dir_, "v.img", 16, 4096);
        kwtest::WriteWhole(dir_ / "in", Pattern(20000, 5));
        kwtest::NtfsPut(image_, dir_ / "in", "f.bin");
        used_ = kwtest::NtfsinfoUsedClusters(image_);
        NtfsWriteVolume v(image_);
        ASSERT_EQ(v.Status(), KW_OK);
        SECTOR_RUN* runs = v->ListClusters("\\f.bin");
        ASSERT_NE(runs, nullptr);
        fileCluster_ = runs->firstSector / kSpc;
        FreeSectorRuns(runs);
        SECT_LIST bad;
        for (uint32_t c : kBad)
            ASSERT_EQ(bad.Add(c * kSpc + 1), KW_OK);
        ASSERT_EQ(v->AddBadSectors(&bad), KW_OK);
    }

    kwtest::TempDir dir_;
    fs::path image_;
    long used_ = 0;
    uint32_t fileCluster_ = 0;
};

// Onto its own place: the bad clusters' sectors join the list, sorted and
// as sectors of the disk, and pass (they hold nothing to copy); the map is
// the caller's and counts what ntfsinfo counts less the bad clusters.
TEST_F(NtfsPrepareBad, OwnBadClustersJoinTheListAndStayOutOfTheMap) {
    std::vector<kwtest::DiskEvent> log;
    const std::string before = kwtest::ReadWhole(image_);
    {
        NtfsWriteVolume v(image_, &log);
        ASSERT_EQ(v.Status(), KW_OK);
        SECT_LIST list;
        ASSERT_EQ(list.Add(kClusters * kSpc - 1), KW_OK); // a free cluster's sector
        STATE_MAP* map = nullptr;
        ASSERT_EQ(v->PrepareBadSectors(&map, &list, v.Pi()), KW_OK);
        ASSERT_NE(map, nullptr);
        std::unique_ptr<STATE_MAP> owned(map);
        EXPECT_EQ(map->GetBitCount(), kClusters);
        EXPECT_EQ(map->ulUnitsPerBit, kSpc);
        EXPECT_EQ(long{CountSet(*map)}, kwtest::NtfsinfoUsedClusters(image_) - 3);
        for (uint32_t c : kBad)
            EXPECT_FALSE(map->IsSet(c)) << c;
        EXPECT_TRUE(map->IsSet(0));
        EXPECT_TRUE(map->IsSet(fileCluster_));
        ASSERT_EQ(list.GetCount(), 1u + 3 * kSpc);
        for (uint32_t i = 0; i < 3 * kSpc; ++i)
            EXPECT_EQ(list.GetAt(i), kBad[i / kSpc] * kSpc + i % kSpc) << i;
        EXPECT_EQ(list.GetAt(3 * kSpc), kClusters * kSpc - 1);
    }
    EXPECT_TRUE(log.empty()) << log.size() << " disk events";
    EXPECT_TRUE(kwtest::ReadWhole(image_) == before);
    EXPECT_EQ(kwtest::NtfsinfoUsedClusters(image_), used_ + 3);
    EXPECT_EQ(kwtest::NtfsfixProblems(image_), "");
    // The volume's own $Bitmap is untouched: a file written after the
    // preparation, in the same session, leaves the bad clusters marked used.
    {
        NtfsWriteVolume v(image_);
        SECT_LIST list;
        STATE_MAP* map = nullptr;
        ASSERT_EQ(v->PrepareBadSectors(&map, &list, v.Pi()), KW_OK);
        delete map;
        const std::string bytes = Pattern(300000, 6);
        NTFS_FILE_HANDLE* h = nullptr;
        ASSERT_EQ(v->CreateFileForWriting("\\after.bin", &h), KW_OK);
        ASSERT_EQ(v->WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size())), KW_OK);
        ASSERT_EQ(v->CloseFile(h), KW_OK);
    }
    // ntfsresize checks $Bitmap against every record's clusters, $Bad's too.
    EXPECT_EQ(kwtest::NtfsfixProblems(image_), "");
    std::string resize = kwtest::Capture("ntfsresize -i -f --bad-sectors " +
                                         kwtest::Quote(image_.string()) + " 2>&1; echo exit=$?");
    EXPECT_NE(resize.find("exit=0"), std::string::npos) << resize;
    EXPECT_EQ(resize.find("accounting"), std::string::npos) << resize;
    EXPECT_EQ(kwtest::NtfsCat(image_, "after.bin"), Pattern(300000, 6));
}

// The listed sectors count from the target's start. Each case names the
// target and the list; 122 hands out no map and leaves the caller's as it
// was; sectors outside the target are passed over; the volume's own bad
// clusters join only for a target on its disk.
TEST_F(NtfsPrepareBad, ListedSectorsCountFromTheTargetsStart) {
    std::vector<kwtest::DiskEvent> log;
    const std::string before = kwtest::ReadWhole(image_);
    NtfsWriteVolume v(image_, &log);
    ASSERT_EQ(v.Status(), KW_OK);
    DISK_RECORD* disk = v.Pi()->disk;
    const uint32_t size = v.Pi()->NumSects;
    const uint32_t moved = kBad[0] * kSpc; // the first bad cluster lands on cluster 0
    struct Case {
        const char* what;
        std::unique_ptr<PARTITION_INFO> target;
        std::vector<uint32_t> sectors;
        kwRet rc;
        uint32_t listed; // the list's count afterwards
    } cases[] = {
        {"under the file's data",
         Target(disk, 0, size),
         {fileCluster_ * kSpc + 7},
         ERR_BAD_SECTOR_IN_AREA,
         1 + 3 * kSpc},
        {"under the boot sector", Target(disk, 0, size), {0}, ERR_BAD_SECTOR_IN_AREA, 1 + 3 * kSpc},
        {"own bad cluster lands on $Boot",
         Target(disk, moved, size),
         {},
         ERR_BAD_SECTOR_IN_AREA,
         3 * kSpc},
        {"own bad clusters past a short target", Target(disk, 0, 100 * kSpc), {}, KW_OK, 0},
        {"another disk, shifted onto free clusters",
         Target(nullptr, 1000, size),
         {1000 + 3000 * kSpc},
         KW_OK,
         1},
        {"another disk, shifted onto the data",
         Target(nullptr, 1000, size),
         {1000 + fileCluster_ * kSpc},
         ERR_BAD_SECTOR_IN_AREA,
         1},
        {"another disk, below and past the target",
         Target(nullptr, 1000, size),
         {0, 999, 1000 + size},
         KW_OK,
         3},
        {"past the volume's clusters", Target(nullptr, 0, size), {size - 1}, KW_OK, 1},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.what);
        SECT_LIST list;
        for (uint32_t s : k.sectors)
            ASSERT_EQ(list.Add(s), KW_OK);
        STATE_MAP* kept = new STATE_MAP;
        STATE_MAP* map = kept;
        kwRet rc = v->PrepareBadSectors(&map, &list, k.target.get());
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(list.GetCount(), k.listed);
        if (rc != KW_OK) {
            EXPECT_EQ(map, kept) << "a refusal handed out a map";
        }
        delete map;
    }
    SECT_LIST list;
    STATE_MAP* map = nullptr;
    EXPECT_EQ(v->PrepareBadSectors(nullptr, &list, v.Pi()), ERR_BAD_ARGUMENT);
    EXPECT_EQ(v->PrepareBadSectors(&map, nullptr, v.Pi()), ERR_BAD_ARGUMENT);
    EXPECT_EQ(v->PrepareBadSectors(&map, &list, nullptr), ERR_BAD_ARGUMENT);
    EXPECT_EQ(map, nullptr);
    EXPECT_TRUE(log.empty()) << log.size() << " disk events";
    EXPECT_TRUE(kwtest::ReadWhole(image_) == before);
}

} // namespace
