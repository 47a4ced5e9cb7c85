// Planning a redirection area resize: evacuating the blocks the area loses,
// moving replacement blocks out of a new layout's table blocks, and the
// checks made before anything is written.
#include "engine/core/statemap.h"
#include "engine/fs/filesystem.h"
#include "engine/netware/nw_limits.h"
#include "engine/netware/nw_partvol.h"
#include "engine/netware/nw_redio.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_redir_resize.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_segresize.h"
#include "engine/netware/nw_volmgr.h"
#include "engine/netware/nw_volume.h"
#include "kwbytes.h"
#include "tests/engine/netware/nw_disk.h"
#include "tests/engine/netware/nw_fixture.h"
#include "tests/engine/netware/nw_layouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kwtest::nw;
using namespace kw::netware;
using kwtest::kCyl;

namespace {

// The hot partition of TwoPartitions: 48 area blocks, of which 0-19, 20,
// 28, 36 and 44 are system blocks; redirected blocks as given.
struct Area {
    explicit Area(std::vector<uint32_t> redirectedBlocks) {
        DiskSpec spec = TwoPartitions();
        for (uint32_t b : redirectedBlocks)
            spec.partitions[0].redirects.push_back({b, 8000 + 8 * b});
        disk = std::make_unique<NwDisk>(BuildDisk(spec));
        EXPECT_EQ(disk->Open(), KW_OK);
        pi = disk->Part(kHotStart);
        area = std::make_unique<RedirectionArea>(pi);
        EXPECT_EQ(area->Initialise(), KW_OK);
        EXPECT_EQ(area->LoadTables(), KW_OK);
        remap.assign(Table()->Entries(), 0);
    }
    RedirectTable* Table() const { return area->Redirects(); }

    std::unique_ptr<NwDisk> disk;
    PARTITION_INFO* pi = nullptr;
    std::unique_ptr<RedirectionArea> area;
    std::vector<uint32_t> remap;
};

} // namespace

TEST(NwAreaPlan, EvacuationGivesEachRedirectedBlockTheLowestFreeEntryOutside) {
    Area a({40, 41, 45});
    // Shrinking to 40 blocks: entries 40-47 go.
    ASSERT_EQ(nwEvacuateRange(a.Table(), 40, 47, a.remap.data()), KW_OK);
    EXPECT_EQ(a.remap[40], 21u);
    EXPECT_EQ(a.remap[41], 22u);
    EXPECT_EQ(a.remap[45], 23u);
    for (uint32_t i : {21u, 22u, 23u, 42u, 43u, 46u, 47u})
        EXPECT_EQ(a.Table()->Get(i), kRedirReserved) << i;
    EXPECT_EQ(a.Table()->Get(44), kRedirSystem);
    nwReleaseRange(a.Table(), 40, 47);
    EXPECT_EQ(a.Table()->Get(42), kRedirFree);
    EXPECT_EQ(a.Table()->Get(21), kRedirReserved) << "outside the range: kept";
    EXPECT_EQ(nwEvacuateRange(a.Table(), 30, 29, a.remap.data()), ERR_NW_BAD_RANGE);
}

TEST(NwAreaPlan, EvacuationWithoutRoomChangesNothing) {
    // Every free entry below 40 is in use: 21-27, 29-35, 37-39 (17 entries).
    std::vector<uint32_t> used;
    for (uint32_t b = 21; b < 48; ++b)
        if (b != 28 && b != 36 && b != 44)
            used.push_back(b);
    Area a(used);
    std::vector<uint32_t> before;
    for (uint32_t i = 0; i < a.Table()->Entries(); ++i)
        before.push_back(a.Table()->Get(i));
    EXPECT_EQ(nwEvacuateRange(a.Table(), 40, 47, a.remap.data()), ERR_NW_NO_ROOM_TO_RESIZE_REDIR);
    for (uint32_t i = 0; i < a.Table()->Entries(); ++i)
        EXPECT_EQ(a.Table()->Get(i), before[i]) << i;
    EXPECT_EQ(a.remap, std::vector<uint32_t>(a.remap.size(), 0));
}

// A new layout that puts a table block on block 21: its replacement block
// moves to the first free entry, past the entries in use behind it.
TEST(NwAreaPlan, BlocksInTheNewTablePlacesMoveToTheFirstFreeEntry) {
    struct Case {
        const char* what;
        std::vector<uint32_t> redirected;
        kwRet rc;
        uint32_t target;
    } cases[] = {
        {"free entry right behind", {21}, KW_OK, 22},
        {"entries in use and system blocks passed over", {21, 22, 23, 24, 25, 26, 27}, KW_OK, 29},
        {"no free entry left",
         {21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 32, 33,
          34, 35, 37, 38, 39, 40, 41, 42, 43, 45, 46, 47},
         ERR_NW_NO_ROOM_TO_RESIZE_REDIR,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Area a(c.redirected);
        uint8_t header[kSectorBytes];
        std::memcpy(header, a.area->Header(), kSectorBytes);
        kwbytes::StoreLe32(header + HF_TABLES + 4, 21 * 8); // error table on block 21
        EXPECT_EQ(nwPlanLayoutMoves(a.Table(), header, a.remap.data(), a.Table()->Entries()), c.rc);
        if (c.rc != KW_OK)
            continue;
        EXPECT_EQ(a.remap[21], c.target);
        EXPECT_EQ(a.Table()->Get(c.target), kRedirReserved);
        for (uint32_t i = 0; i < a.remap.size(); ++i)
            EXPECT_EQ(a.remap[i], i == 21 ? c.target : 0u) << i;
    }
}

// The area may only grow while the volume-table zone behind its new end
// stays before the first segment; checked before anything is written.
TEST(NwAreaPlan, AResizeIsRefusedBeforeAnyWriteWhenItWouldReachTheFirstSegment) {
    struct Case {
        const char* what;
        uint32_t firstSegmentStart; // from the origin
        uint32_t newSize;
        kwRet rc;
    } cases[] = {
        {"shrink", 160, 31 * 8, KW_OK},
        {"grow into the free run before the segment", 320, 384 + 160, KW_OK},
        {"grow past the segment's start", 320, 384 + 168, ERR_NW_SEGMENT_LIMITS},
        {"grow with the segment right behind the zone", 160, 384 + 8, ERR_NW_SEGMENT_LIMITS},
        {"not whole blocks", 160, 300, ERR_BAD_ARGUMENT},
        {"too small for the header copies", 160, 96, ERR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiskSpec spec = TwoPartitions();
        spec.volumes[0].segments[0].start = c.firstSegmentStart;
        spec.volumes[0].segments[0].blocks = 200;
        NwDisk disk(BuildDisk(spec));
        ASSERT_EQ(disk.Open(), KW_OK);
        const std::string before = disk.Bytes();
        RedirectionArea area(disk.Part(kHotStart));
        ASSERT_EQ(area.Initialise(), KW_OK);
        EXPECT_EQ(nwCheckAreaResize(&area, c.newSize, SegmentsOf(disk.Part(kHotStart))), c.rc);
        EXPECT_TRUE(disk.Bytes() == before);
    }
    // Redirected blocks that the smaller area cannot hold.
    std::vector<uint32_t> used;
    for (uint32_t b = 21; b < 40; ++b)
        if (b != 28 && b != 36)
            used.push_back(b);
    Area a(used);
    EXPECT_EQ(nwCheckAreaResize(a.area.get(), 31 * 8, SegmentsOf(a.pi)),
              ERR_NW_NO_ROOM_TO_RESIZE_REDIR);
}

namespace {

// The hot partition alone, SYS at `sysStart` (from the origin) with blocks
// 6 and 7 redirected into area blocks 21 and 45.
DiskSpec RedirectedSys(uint32_t sysStart) {
    DiskSpec d = TwoPartitions();
    d.sectors = 2 * kCyl;
    d.partitions.resize(1);
    d.volumes.resize(1);
    d.volumes[0].segments[0].start = sysStart;
    d.volumes[0].segments[0].blocks = 240;
    for (auto [areaBlock, block] : {std::pair{21u, 6u}, std::pair{45u, 7u}})
        d.partitions[0].redirects.push_back(
            {areaBlock, PartitionSectorOf(d, d.volumes[0], block, kHotStart) - 384});
    return d;
}

// The area size in the newest hot-fix header copy, read from the bytes.
uint32_t AreaSize(const std::string& bytes) {
    uint32_t size = 0, best = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t at = (uint64_t{kHotStart} + 0x20 * (i + 1)) * kSector;
        const auto* header = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        const uint32_t counter = kwbytes::LoadLe16(header + 14);
        if (bytes.compare(at, 8, "HOTFIX00") == 0 && counter > best) {
            best = counter;
            size = kwbytes::LoadLe32(header + 24);
        }
    }
    return size;
}

std::vector<std::string> Findings(const std::string& bytes) {
    NwWalker walker(bytes);
    std::vector<std::string> all;
    if (walker.Volumes() != std::vector<std::string>{"SYS"})
        all.push_back("SYS not found");
    for (const std::string& f : walker.Check("SYS"))
        all.push_back(f);
    return all;
}

kwRet Resize(NwDisk* disk, uint32_t newSize) {
    FILESYSTEM* fs = nullptr;
    kwRet rc = OpenFileSystem(disk->Part(kHotStart), &fs, FS_OPEN_SHARED, 0);
    if (rc != KW_OK)
        return rc;
    auto* volume = dynamic_cast<NETWPART_VOLUME*>(fs);
    rc = volume != nullptr ? volume->Init() : ERR_FS_NOT_SUPPORTED;
    if (rc == KW_OK)
        rc = nwResizeRedirectionArea(volume, newSize);
    CloseFileSystem(&fs);
    return rc;
}

struct ResizeCase {
    const char* what;
    uint32_t sysStart;
    uint32_t newSize;
};
const ResizeCase kResizes[] = {
    {"shrink, a replacement block evacuated", 160, 31 * 8},
    {"shrink a little", 160, 47 * 8},
    {"grow into the free run before SYS", 400, 384 + 200},
};

} // namespace

TEST(NwAreaResize, TheAreaTakesItsNewSizeWithEveryBlockWhereItsVolumeSays) {
    for (const ResizeCase& c : kResizes) {
        SCOPED_TRACE(c.what);
        NwDisk disk(BuildDisk(RedirectedSys(c.sysStart)));
        ASSERT_EQ(disk.Open(), KW_OK);
        ASSERT_TRUE(Findings(disk.Bytes()).empty());
        ASSERT_EQ(Resize(&disk, c.newSize), KW_OK);
        EXPECT_EQ(disk.Part(kHotStart)->ulLDABeginSector, c.newSize);
        disk.Close();
        EXPECT_EQ(AreaSize(disk.Bytes()), c.newSize);
        EXPECT_EQ(Findings(disk.Bytes()), std::vector<std::string>{});
        // Reopened, the engine finds its volumes and both redirections.
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(disk.Part(kHotStart)->ulLDABeginSector, c.newSize);
        RedirectionArea area(disk.Part(kHotStart));
        ASSERT_EQ(area.Initialise(), KW_OK);
        ASSERT_EQ(area.LoadTables(), KW_OK);
        EXPECT_EQ(area.Redirects()->RedirectedBlocks(), 2u);
    }
}

// A cut after any write, or a failing write, leaves the old area or the new
// one, each with every volume sound.
TEST(NwAreaResize, ACutOrAFailedWriteLeavesTheOldAreaOrTheNew) {
    for (const ResizeCase& c : kResizes) {
        SCOPED_TRACE(c.what);
        const std::string original = BuildDisk(RedirectedSys(c.sysStart));
        std::vector<kwtest::DiskEvent> log;
        {
            NwDisk disk(original);
            disk.Record(&log);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(Resize(&disk, c.newSize), KW_OK);
        }
        size_t writes = 0;
        kwtest::ForEachCutState(original, log, [&](const std::string& state, size_t k) {
            writes = k;
            const uint32_t size = AreaSize(state);
            EXPECT_TRUE(size == 384 || size == c.newSize) << "cut after write " << k;
            EXPECT_EQ(Findings(state), std::vector<std::string>{}) << "cut after write " << k;
        });
        ASSERT_GT(writes, 0u);
        // A failed write or flush is answered, even one of a header copy
        // after an earlier copy made the new area current: the record then
        // follows the disk.
        const size_t flushes = size_t(std::count_if(
            log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return e.flush; }));
        for (bool flush : {false, true}) {
            for (size_t k = 1; k <= (flush ? flushes : writes); ++k) {
                SCOPED_TRACE((flush ? "flush " : "write ") + std::to_string(k) + " failed");
                NwDisk disk(original);
                ASSERT_EQ(disk.Open(flush ? 0 : k), KW_OK);
                if (flush)
                    disk.Faults()->FailFlushNumber(disk.Faults()->FlushesSeen() + k);
                const kwRet rc = Resize(&disk, c.newSize);
                const uint32_t origin = disk.Part(kHotStart)->ulLDABeginSector;
                disk.Close();
                const uint32_t size = AreaSize(disk.Bytes());
                EXPECT_TRUE(size == 384 || size == c.newSize);
                EXPECT_EQ(rc, ERR_WRITE_FAULT);
                EXPECT_EQ(origin, size);
                EXPECT_EQ(Findings(disk.Bytes()), std::vector<std::string>{});
            }
        }
    }
}

namespace {

// SYS with one data block (6 up) hot-fixed into each of `areaBlocks`.
DiskSpec FixedInto(const std::vector<uint32_t>& areaBlocks) {
    DiskSpec d = RedirectedSys(160);
    d.partitions[0].redirects.clear();
    for (size_t i = 0; i < areaBlocks.size(); ++i)
        d.partitions[0].redirects.push_back(
            {areaBlocks[i], PartitionSectorOf(d, d.volumes[0], uint32_t(6 + i), kHotStart) - 384});
    return d;
}

} // namespace

// An area shrinks wherever the blocks its writes take are free: the blocks
// below its new size must hold its system blocks there, its replacement
// blocks (those above moved down) and the new tables, and no more; the old
// tables above the new size take none of them. The 48-block area (system
// blocks 0-20 and 28 below 31 blocks, 36 and 44 above) shrunk to 31 blocks
// once asked for every old table block and was refused with five
// replacement blocks, which fit. Where the new volume tables meet the old
// tables (32 blocks: sectors 288 and 352), those move first, and what
// their move takes counts. A shrink made is cut after every write and with
// the writes between two flushes reordered: every state is the old area or
// the new one, every hot-fixed block read through it.
TEST(NwAreaResize, AShrinkIsMadeWhereTheBlocksItWritesAreFree) {
    struct Case {
        const char* what;
        std::vector<uint32_t> blocks; // the replacement blocks
        uint32_t newSize;
        kwRet rc;
    } cases[] = {
        {"five replacement blocks and the new tables fill it", {21, 22, 23, 24, 25}, 31 * 8, KW_OK},
        {"two of them move down", {21, 22, 23, 37, 38}, 31 * 8, KW_OK},
        {"one replacement block too many", {21, 22, 23, 24, 25, 26}, 31 * 8, ERR_NW_NO_TABLE_ROOM},
        {"no free block below for one above",
         {21, 22, 23, 24, 25, 26, 27, 29, 30, 37},
         31 * 8,
         ERR_NW_NO_ROOM_TO_RESIZE_REDIR},
        {"the old tables moved first leave too few",
         {21, 22, 23, 24, 25},
         32 * 8,
         ERR_NW_NO_TABLE_ROOM},
        {"the old tables moved first", {21, 22, 23}, 32 * 8, KW_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(FixedInto(c.blocks));
        const auto files = NwWalker(image).Files("SYS");
        std::vector<kwtest::DiskEvent> log;
        {
            NwDisk disk(image);
            disk.Record(&log);
            ASSERT_EQ(disk.Open(), KW_OK);
            const kwRet rc = Resize(&disk, c.newSize);
            EXPECT_EQ(rc, c.rc);
            disk.Close();
            if (rc != KW_OK) {
                EXPECT_TRUE(disk.Bytes() == image);
                continue;
            }
            EXPECT_EQ(AreaSize(disk.Bytes()), c.newSize);
        }
        const size_t states = kwtest::ForEveryCutState(image, log, [&](const std::string& state) {
            const uint32_t size = AreaSize(state);
            EXPECT_TRUE(size == 384 || size == c.newSize) << size;
            EXPECT_EQ(Findings(state), std::vector<std::string>{});
            EXPECT_EQ(NwWalker(state).Files("SYS"), files);
        });
        EXPECT_GT(states, 2u);
    }
}

namespace {

// SYS with nine data blocks hot-fixed into area blocks 21-27, 29 and 30:
// the run of redirected entries crosses system block 28, which a new
// table layout may free (a hole inside the run).
constexpr uint32_t kFixedBlocks[] = {6, 7, 8, 9, 10, 11, 12, 13, 14};

DiskSpec NineFixed(uint32_t sysStart) {
    DiskSpec d = RedirectedSys(sysStart);
    d.partitions[0].redirects.clear();
    const uint32_t areaBlocks[] = {21, 22, 23, 24, 25, 26, 27, 29, 30};
    for (size_t i = 0; i < std::size(kFixedBlocks); ++i)
        d.partitions[0].redirects.push_back(
            {areaBlocks[i], PartitionSectorOf(d, d.volumes[0], kFixedBlocks[i], kHotStart) - 384});
    return d;
}

std::vector<bool> EngineUsedMap(PARTITION_INFO* pi) {
    FILESYSTEM* fs = nullptr;
    std::vector<bool> used;
    if (OpenFileSystem(pi, &fs, FS_OPEN_SHARED, 0) != KW_OK)
        return used;
    auto* volume = dynamic_cast<NETWPART_VOLUME*>(fs);
    STATE_MAP* map = nullptr;
    if (volume != nullptr && volume->Init() == KW_OK &&
        volume->GenerateBitmap(&map, FS_MAP_METADATA | FS_MAP_FILE_DATA) == KW_OK)
        for (uint32_t s = 0; s < map->GetBitCount(); ++s)
            used.push_back(map->IsSet(s));
    delete map;
    CloseFileSystem(&fs);
    return used;
}

// Every hot-fixed block reads its own tag through the engine, the area
// names a replacement for its home, and the used map is the walker's (the
// homes, never read, are not copied).
void ExpectEveryFixedBlockReachable(NwDisk& disk) {
    PARTITION_INFO* pi = disk.Part(kHotStart);
    NWVolume* v = nullptr;
    ASSERT_EQ(nwOpenVolume(&v, SegmentsOf(pi), kHotId, false), KW_OK);
    RedirectionArea area(pi);
    ASSERT_EQ(area.Initialise(), KW_OK);
    EXPECT_EQ(area.LoadTables(), KW_OK);
    std::string block(v->BytesPerBlock(), '\0');
    for (uint32_t b : kFixedBlocks) {
        SCOPED_TRACE(b);
        ASSERT_EQ(v->ReadBlock(b, block.data()), KW_OK);
        EXPECT_EQ(block.substr(0, BlockTag("SYS", b).size()), BlockTag("SYS", b));
        const NetW_Segment* s = v->FindSegment(b);
        uint32_t replacement = 0;
        EXPECT_EQ(area.RedirectedSector(s->GetStartSector() + (b - s->getFirstBlockInSegment()) * 8,
                                        &replacement),
                  KW_OK);
        EXPECT_NE(replacement, 0u);
    }
    nwReleaseVolume(&v);
    EXPECT_EQ(EngineUsedMap(pi), NwWalker(disk.Bytes()).UsedSectors(kHotStart));
}

} // namespace

// Each area change leaves the tables with free entries wherever the old
// system blocks were: every reader goes through every entry, so no
// hot-fixed block falls back to its damaged home.
TEST(NwAreaResize, EveryHotFixedBlockStaysReachableAfterEachAreaChange) {
    const ResizeCase changes[] = {
        {"shrink a little", 160, 47 * 8},
        {"shrink by three blocks", 160, 45 * 8},
        {"grow into the free run before SYS", 400, 384 + 200},
    };
    for (const ResizeCase& c : changes) {
        SCOPED_TRACE(c.what);
        NwDisk disk(BuildDisk(NineFixed(c.sysStart)));
        ASSERT_EQ(disk.Open(), KW_OK);
        ExpectEveryFixedBlockReachable(disk);
        const auto files = NwWalker(disk.Bytes()).Files("SYS");
        ASSERT_EQ(Resize(&disk, c.newSize), KW_OK);
        ExpectEveryFixedBlockReachable(disk);
        disk.Close();
        ASSERT_EQ(disk.Open(), KW_OK);
        ExpectEveryFixedBlockReachable(disk);
        // A front shrink after the change moves the blocks, reading them
        // through their replacements.
        NetW_Segment* sys = SegmentsOf(disk.Part(kHotStart));
        ASSERT_EQ(ResizeSegment(sys, sys->getStartingDiskSector() + 40 * 8, 200 * 8, 0, 0, false),
                  KW_OK);
        disk.Close();
        EXPECT_EQ(Findings(disk.Bytes()), std::vector<std::string>{});
        EXPECT_EQ(NwWalker(disk.Bytes()).Files("SYS"), files);
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(EngineUsedMap(disk.Part(kHotStart)),
                  NwWalker(disk.Bytes()).UsedSectors(kHotStart));
    }
}

// A read through the redirection takes each sector of a hot-fixed block
// from its replacement and every other sector from its own place: the
// sectors just before and just after the block, a run across each of its
// edges, and the block alone.
TEST(NwRedirectedRead, EachSectorOfAHotFixedBlockAndNoOtherComesFromTheArea) {
    DiskSpec spec = TwoPartitions();
    const uint32_t area = spec.partitions[0].areaBlocks * 8;
    const uint32_t data = PartitionSectorOf(spec, spec.volumes[0], 20, kHotStart) - area;
    spec.partitions[0].redirects = {{45, data}, {46, data + 16}};
    const std::string image = BuildDisk(spec);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    const uint32_t home = area + data;
    auto source = [&](uint32_t s) {
        for (const Redirect& r : spec.partitions[0].redirects)
            if (s >= area + r.dataSector && s < area + r.dataSector + 8)
                return r.areaBlock * 8 + (s - area - r.dataSector);
        return s;
    };
    struct Case {
        uint32_t from, count;
    };
    for (const Case c : {Case{home - 1, 1}, Case{home + 8, 1}, Case{home - 2, 4}, Case{home, 8},
                         Case{home + 6, 4}, Case{home + 7, 10}, Case{home + 24, 1}}) {
        SCOPED_TRACE(c.from - home);
        std::string got(c.count * kSector, '\0');
        ASSERT_EQ(nwReadRedirected(disk.Part(kHotStart), c.from, got.data(), c.count), KW_OK);
        for (uint32_t k = 0; k < c.count; ++k)
            EXPECT_EQ(got.substr(k * kSector, kSector),
                      image.substr((uint64_t{kHotStart} + source(c.from + k)) * kSector, kSector))
                << "sector " << k;
    }
}

// The area's tables rewritten while SYS has blocks hot-fixed, cut after
// every write and with the writes between two flushes reordered: SYS reads
// whole in every state, through the replacements the current tables name
// or from homes already written. Two ways: entries dropped with the data
// sectors they name (the new tables go to free blocks, then the header
// names them), and every entry freed by copying its block home in an area
// with no free block (the tables are rewritten in place).
TEST(NwAreaTables, ACutWhileTheTablesChangeLosesNoHotFixedBlock) {
    struct Case {
        const char* what;
        uint32_t fixed; // SYS blocks hot-fixed, into area blocks 21 up
        bool copyHome;
    };
    for (const Case c : {Case{"entries dropped", 3, false}, Case{"blocks copied home", 24, true}}) {
        SCOPED_TRACE(c.what);
        DiskSpec spec = TwoPartitions();
        PartitionSpec& p = spec.partitions[0];
        const uint32_t area = p.areaBlocks * 8;
        const uint32_t tail = 8000; // a data sector past every segment
        for (uint32_t b = 21, k = 0; k < c.fixed; ++b) {
            if (b % 8 == 4) // the table blocks 28, 36, 44
                continue;
            p.redirects.push_back(
                {b, PartitionSectorOf(spec, spec.volumes[0], 10 + 5 * k++, kHotStart) - area});
        }
        if (!c.copyHome)
            p.redirects.push_back({40, tail});
        const std::string image = BuildDisk(spec);
        const auto files = NwWalker(image).Files("SYS");
        std::vector<kwtest::DiskEvent> log;
        {
            NwDisk disk(image);
            disk.Record(&log);
            ASSERT_EQ(disk.Open(), KW_OK);
            RedirectionArea a(disk.Part(kHotStart));
            ASSERT_EQ(a.Initialise(), KW_OK);
            ASSERT_EQ(c.copyHome ? a.CopyBack(0, 0xFFFFFFF0u, true) : a.DeleteDataRange(tail, 8),
                      KW_OK);
            ASSERT_EQ(a.LoadTables(), KW_OK);
            EXPECT_EQ(a.Redirects()->RedirectedBlocks(), c.copyHome ? 0u : c.fixed);
        }
        ASSERT_FALSE(log.empty());
        kwtest::ForEveryCutState(image, log, [&](const std::string& state) {
            const NwWalker walker(state);
            EXPECT_EQ(walker.Check("SYS"), std::vector<std::string>{});
            EXPECT_EQ(walker.Files("SYS"), files);
        });
    }
}
