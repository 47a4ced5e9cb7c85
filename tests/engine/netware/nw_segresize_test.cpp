// Segments of builder-made volumes grown and shrunk: random sizes within the
// limits keep every file's blocks (the walker follows their tags) and the
// volume sound; a cut or failed write at any point loses nothing; growing
// writes nothing before its commit.
#include "engine/netware/nw_fat.h"
#include "engine/netware/nw_reloc.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_segresize.h"
#include "engine/netware/nw_volmgr.h"
#include "engine/netware/nw_volume.h"
#include "tests/engine/netware/nw_disk.h"
#include "tests/engine/netware/nw_fixture.h"
#include "tests/engine/netware/nw_layouts.h"

#include <gtest/gtest.h>

#include "tests/support/sanitizer.h"

#include <map>
#include <random>
#include <set>

using namespace kwtest::nw;
using namespace kw::netware;

namespace {

// One hot-fix partition with VOL: one segment of 400 blocks, three files.
DiskSpec OneVolume() {
    DiskSpec d;
    d.sectors = 2 * kwtest::kCyl; // the partition ends the disk
    PartitionSpec p;
    p.start = kHotStart;
    p.sectors = kwtest::kCyl;
    p.id = kHotId;
    d.partitions = {p};
    VolumeSpec v;
    v.name = "VOL";
    v.segments = {{0, 160, 400}};
    v.files = {{"f1", 40}, {"f2", 30}, {"dir", 0, true}, {"f3", 60}};
    d.volumes = {v};
    return d;
}

NetW_Segment* Segment(NwDisk& disk) {
    return SegmentsOf(disk.Part(kHotStart));
}

// Two segments of VOL in one partition with a gap of 50 blocks between
// them and free space after; a file runs across both, and the root names
// suballocation chains.
DiskSpec TwoSegments() {
    DiskSpec d = OneVolume();
    VolumeSpec& v = d.volumes[0];
    v.segments = {{0, 160, 200}, {0, 160 + 250 * 8, 300}};
    v.files = {{"f1", 40}, {"f2", 30}, {"dir", 0, true}, {"f3", 200}, {"f4", 20}};
    v.dirBlocks = 2;
    v.suballoc = true;
    return d;
}

// The segment of VOL at a position.
NetW_Segment* SegmentAt(NwDisk& disk, uint32_t position) {
    NetW_Segment* s = SegmentsOf(disk.Part(kHotStart));
    while (s != nullptr && s->getMySegmentPosition() != position)
        s = s->nextInPartition;
    return s;
}

// Moves `count` random used blocks of a segment (past the FAT's mirror) to
// random free blocks of it, so that resizing has data to move.
void Scatter(NwDisk& disk, std::mt19937& rng, uint32_t count, uint32_t position = 0) {
    NetW_Segment* s = SegmentAt(disk, position);
    NWVolume* v = nullptr;
    ASSERT_EQ(nwOpenVolume(&v, s, kHotId, false), KW_OK);
    NWFat* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), KW_OK);
    const uint32_t first = s->getFirstBlockInSegment();
    const uint32_t last = uint32_t(s->getLastBlockInSegment());
    fat->SetSearchRange(first, last);
    std::vector<uint32_t> used;
    std::vector<uint32_t> free;
    for (uint32_t b = first + 65; b <= last; ++b)
        (fat->IsFree(b) ? free : used).push_back(b);
    std::shuffle(used.begin(), used.end(), rng);
    std::shuffle(free.begin(), free.end(), rng);
    std::vector<uint32_t> remap(fat->getNumEntries(), 0);
    for (uint32_t i = 0; i < std::min<size_t>({count, used.size(), free.size()}); ++i) {
        remap[used[i]] = free[i];
        fat->SetEntry(free[i], 0, kReservedLink);
    }
    ASSERT_EQ(RelocateSegmentBlocks(s, remap.data()), KW_OK);
    v->ReleaseFat(&fat);
    nwReleaseVolume(&v);
}

// The engine's own test of VOL.
kwRet EngineCheck(const std::string& bytes) {
    NwDisk disk(bytes);
    EXPECT_EQ(disk.Open(), KW_OK);
    NWVolume* v = nullptr;
    kwRet rc = nwOpenVolume(&v, SegmentAt(disk, 0), kHotId, false);
    if (rc == KW_OK)
        rc = v->Check(nullptr);
    nwReleaseVolume(&v);
    return rc;
}

// The walker finds the volume sound with these files, and the engine's own
// test agrees: it reports nothing, or with `allowed` only that code, which
// is returned.
kwRet ExpectSound(const std::string& bytes,
                  const std::map<std::string, std::vector<std::string>>& files, bool engineCheck,
                  kwRet allowed = KW_OK) {
    const NwWalker walker(bytes);
    EXPECT_EQ(walker.Check("VOL"), std::vector<std::string>{});
    EXPECT_EQ(walker.Files("VOL"), files);
    if (!engineCheck)
        return KW_OK;
    const kwRet rc = EngineCheck(bytes);
    if (rc != allowed) {
        EXPECT_EQ(rc, KW_OK);
    }
    return rc;
}

// The volume-table sectors of the partition (absolute).
std::set<uint64_t> TableSectors() {
    std::set<uint64_t> out;
    for (uint32_t k = 0; k < 4; ++k)
        out.insert(VolumeTableOffset(OneVolume().partitions[0], k) / kSector);
    return out;
}

constexpr uint32_t kAreaEnd = kwtest::kCyl - 384; // past the redirection area

// A random new start and size within the segment's limits for a mode (0:
// both may change; the start or the end stays), in whole blocks.
void RandomRequest(NetW_Segment* s, uint32_t mode, std::mt19937& rng, uint32_t* start,
                   uint32_t* size) {
    SegmentLimitValues l;
    ASSERT_EQ(GetSegmentLimits(s, mode, kAreaEnd, &l), KW_OK);
    auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, std::max(low, high))(rng);
    };
    const uint32_t upperEnd = mode == 0 ? l.maxStart + l.size : l.minStart + l.maxSize;
    const uint32_t room = std::min(l.maxSize, upperEnd - l.minStart) / 8;
    *size = std::min(pick((l.minSize + 7) / 8, room), room) * 8;
    if (mode == kSegmentStartStays)
        *start = l.start;
    else if (mode == kSegmentEndStays)
        *start = l.start + l.size - *size;
    else
        *start = l.minStart + pick(0, (upperEnd - *size - l.minStart) / 8) * 8;
}

TEST(NwSegmentResize, RandomMovesAndSizesWithinTheLimitsKeepEveryFile) {
    const struct {
        const char* what;
        DiskSpec spec;
    } layouts[] = {{"one segment", OneVolume()}, {"two segments", TwoSegments()}};
    for (const auto& layout : layouts) {
        const std::string image = BuildDisk(layout.spec);
        const auto files = NwWalker(image).Files("VOL");
        const uint32_t segments = uint32_t(layout.spec.volumes[0].segments.size());
        for (uint32_t seed = 1; seed <= uint32_t(kwtest::SizedForBuild(10, 3)); ++seed) {
            SCOPED_TRACE(std::string(layout.what) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            for (uint32_t p = 0; p < segments; ++p)
                Scatter(disk, rng, 20, p);
            // Requests in a row on random segments and modes.
            for (int round = 0; round < 3; ++round) {
                NetW_Segment* s = SegmentAt(disk, rng() % segments);
                const uint32_t mode = rng() % 3;
                uint32_t start = 0;
                uint32_t size = 0;
                RandomRequest(s, mode, rng, &start, &size);
                const uint32_t keep = GetSegmentKeepSectors(s);
                const uint32_t before = s->getSectorsInSegment();
                ASSERT_EQ(ResizeSegment(s, start, size, mode, 0, false), KW_OK)
                    << mode << " " << start << " " << size;
                if (size >= keep) {
                    EXPECT_EQ(s->getStartingDiskSector(), start);
                    EXPECT_EQ(s->getSectorsInSegment(), size);
                } else {
                    EXPECT_GE(s->getSectorsInSegment(), std::min(keep, before));
                }
            }
            disk.Close();
            ExpectSound(disk.Bytes(), files, seed % 2 == 1);
        }
    }
}

// Steps that keep the block numbers, renumber them or change the FAT's
// shape, each cut after every write (also with the writes between two
// flushes reordered) and failed at a spread of writes: every file keeps its
// data in every state; a failed resize leaves the segment as the disk has it
// and can be asked again in the same session, the in-memory tables being
// the disk's. Every cut state passes the walker's check (equal FAT copies,
// whole chains) and the engine's. With `room` each segment has free blocks
// beside the FAT; without, the first segment is full, so a FAT block that
// moves passes through another segment, and there the engine's check may
// count it (1465) until the step puts it in place: from such a state the
// same resize asked again finishes, or the FAT blocks alone are put in
// place, and both checks pass.
void CheckCutsOfEveryStep(bool room) {
    struct Case {
        const char* what;
        bool two;
        uint32_t position;
        uint32_t start;
        uint32_t size;
    };
    const Case cases[] = {
        {"one segment shrunk at its end", false, 0, 160, 140 * 8},
        {"one segment moved up by 16 blocks", false, 0, 160 + 16 * 8, 400 * 8},
        {"one segment grown to a second FAT block", false, 0, 160, 600 * 8},
        {"the first segment grown into the gap", true, 0, 160, 230 * 8},
        {"the second segment grown at its front", true, 1, 160 + 230 * 8, 320 * 8},
        {"the second segment grown to a second FAT block", true, 1, 160 + 250 * 8, 400 * 8},
        {"one segment shrunk at its front past its FAT", false, 0, 160 + 100 * 8, 300 * 8},
        {"the second segment shrunk at its front", true, 1, 160 + 260 * 8, 290 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image;
        {
            std::mt19937 rng(11);
            DiskSpec spec = c.two ? TwoSegments() : OneVolume();
            spec.volumes[0].spare = room ? 12 : 0;
            NwDisk disk(BuildDisk(spec));
            ASSERT_EQ(disk.Open(), KW_OK);
            Scatter(disk, rng, 15, c.position);
            disk.Close();
            image = disk.Bytes();
        }
        const auto files = NwWalker(image).Files("VOL");
        std::vector<kwtest::DiskEvent> log;
        {
            NwDisk disk(image);
            disk.Record(&log);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(ResizeSegment(SegmentAt(disk, c.position), c.start, c.size, 0, 0, false),
                      KW_OK);
            disk.Close();
            ExpectSound(disk.Bytes(), files, true);
        }
        size_t writes = 0;
        kwtest::ForEachCutState(image, log, [&](const std::string& state, size_t k) {
            SCOPED_TRACE(k);
            writes = k;
            if (ExpectSound(state, files, true, room ? KW_OK : ERR_NW_FAT_BLOCKS) == KW_OK)
                return;
            // Every other such state: only the FAT blocks are put in place
            // (as a partition resize does first), the segment as the cut
            // left it.
            NwDisk again(state);
            ASSERT_EQ(again.Open(), KW_OK);
            NetW_Segment* s = SegmentAt(again, c.position);
            const uint32_t start = s->getStartingDiskSector();
            const uint32_t size = s->getSectorsInSegment();
            const bool settleOnly = k % 2 == 1;
            if (settleOnly) {
                EXPECT_EQ(SettleSegmentFat(s), KW_OK);
            } else {
                EXPECT_EQ(ResizeSegment(s, c.start, c.size, 0, 0, false), KW_OK);
            }
            EXPECT_EQ(s->getStartingDiskSector(), settleOnly ? start : c.start);
            EXPECT_EQ(s->getSectorsInSegment(), settleOnly ? size : c.size);
            again.Close();
            ExpectSound(again.Bytes(), files, true);
        });
        // A disk that reorders the writes between two flushes.
        kwtest::ForEachReorderedCutState(image, log, [&](const std::string& state) {
            ASSERT_EQ(NwWalker(state).Files("VOL"), files) << "writes reordered";
        });
        ASSERT_GT(writes, 4u);
        // Each write, then each flush, failing in turn.
        const size_t flushes = size_t(std::count_if(
            log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return e.flush; }));
        for (size_t step : kwtest::StepsForBuild(1, writes + flushes)) {
            const bool flush = step > writes;
            const uint64_t k = flush ? step - writes : step;
            SCOPED_TRACE((flush ? "flush " : "write ") + std::to_string(k));
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            NetW_Segment* s = SegmentAt(disk, c.position);
            flush ? disk.Faults()->FailFlushNumber(disk.Faults()->FlushesSeen() + k)
                  : disk.Faults()->FailWriteNumber(k);
            const kwRet rc = ResizeSegment(s, c.start, c.size, 0, 0, false);
            disk.Faults()->FailWriteNumber(0);
            disk.Faults()->FailFlushNumber(0);
            EXPECT_EQ(rc, ERR_WRITE_FAULT);
            EXPECT_EQ(NwWalker(disk.Bytes()).Files("VOL"), files);
            EXPECT_EQ(ResizeSegment(s, c.start, c.size, 0, 0, false), KW_OK);
            EXPECT_EQ(s->getStartingDiskSector(), c.start);
            EXPECT_EQ(s->getSectorsInSegment(), c.size);
            disk.Close();
            ExpectSound(disk.Bytes(), files, false);
        }
    }
}

TEST(NwSegmentResize, ACutOrAFailedWriteInAnyStepLosesNothing) {
    CheckCutsOfEveryStep(true);
}

TEST(NwSegmentResize, ACutOrAFailedWriteInAnyStepOfAFullVolumeLosesNothing) {
    CheckCutsOfEveryStep(false);
}

// DATA over both partitions is whole: the walker's check and the engine's
// pass and every file of DATA and SYS is there.
void ExpectBothVolumesSound(const std::string& bytes,
                            const std::map<std::string, std::vector<std::string>>& data,
                            const std::map<std::string, std::vector<std::string>>& sys) {
    const NwWalker walker(bytes);
    EXPECT_EQ(walker.Check("DATA"), std::vector<std::string>{});
    EXPECT_EQ(walker.Files("DATA"), data);
    EXPECT_EQ(walker.Files("SYS"), sys);
    NwDisk disk(bytes);
    ASSERT_EQ(disk.Open(), KW_OK);
    NWVolume* v = nullptr;
    ASSERT_EQ(nwOpenVolume(&v, SegmentsOf(disk.Part(kSigStart)), kSigId, false), KW_OK);
    EXPECT_EQ(v->Check(nullptr), KW_OK);
    nwReleaseVolume(&v);
}

TEST(NwSegmentResize, AVolumeOverTwoPartitionsRenumbersInBoth) {
    // DATA's first segment (beside SYS) grows, which renumbers the second
    // (in the signature-form partition); that one then moves up and grows
    // past a second FAT block. Each commit writes both partitions' tables,
    // one after the other: a cut between them leaves the second's entries
    // one sync value behind, read as the newer state. Every cut state, and
    // every order of the writes between two flushes, holds DATA whole.
    const std::string image = BuildDisk(TwoPartitions());
    const auto files = NwWalker(image).Files("DATA");
    const auto sysFiles = NwWalker(image).Files("SYS");
    std::vector<kwtest::DiskEvent> log;
    NwDisk disk(image);
    disk.Record(&log);
    ASSERT_EQ(disk.Open(), KW_OK);
    NetW_Segment* first = SegmentsOf(disk.Part(kHotStart))->nextInPartition;
    NetW_Segment* second = SegmentsOf(disk.Part(kSigStart));
    ASSERT_EQ(ResizeSegment(first, first->getStartingDiskSector(), 240 * 8, 0, 0, false), KW_OK);
    ASSERT_EQ(ResizeSegment(second, second->getStartingDiskSector() + 80, 600 * 8, 0, 0, false),
              KW_OK);
    EXPECT_EQ(second->getFirstBlockInSegment(), 240u);
    disk.Close();
    ExpectBothVolumesSound(disk.Bytes(), files, sysFiles);
    size_t writes = 0;
    kwtest::ForEachCutState(image, log, [&](const std::string& state, size_t k) {
        SCOPED_TRACE(k);
        ExpectBothVolumesSound(state, files, sysFiles);
        writes = k;
    });
    EXPECT_GT(writes, 20u);
    kwtest::ForEachReorderedCutState(image, log, [&](const std::string& state) {
        ASSERT_EQ(NwWalker(state).Files("DATA"), files) << "writes reordered";
    });
}

// A FAT block left in another segment goes home before a resize; a volume
// with no free block for the stand-ins that move takes keeps it where it is,
// and the resize goes on (the old state is sound: nothing is written for it).
TEST(NwSegmentResize, FatBlocksOffTheirPlacesGoHomeOrStayWithoutRoom) {
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "with room" : "without room");
        NwDisk disk(BuildDisk(TwoSegments()));
        ASSERT_EQ(disk.Open(), KW_OK);
        NetW_Segment* second = SegmentAt(disk, 1);
        NWVolume* v = nullptr;
        ASSERT_EQ(nwOpenVolume(&v, second, kHotId, false), KW_OK);
        NWFat* fat = nullptr;
        ASSERT_EQ(v->GetFat(&fat), KW_OK);
        ASSERT_EQ(fat->NumberOfFatBlocks(), 1u);
        // The primary's FAT block moves into the second segment.
        uint32_t target = second->getFirstBlockInSegment();
        while (!fat->IsFree(target))
            ++target;
        uint32_t primary = v->FirstFatBlock();
        uint32_t mirror = v->FirstMirrorFatBlock();
        const uint32_t home = primary;
        uint32_t* places[2] = {&primary, &mirror};
        const uint32_t to[2] = {target, mirror};
        const uint32_t* targets[2] = {&to[0], &to[1]};
        ASSERT_EQ(fat->MoveChains(places, targets, 1), KW_OK);
        ASSERT_EQ(v->FirstFatBlock(), target);
        if (!room) {
            // Every free block but the primary's home is taken.
            for (uint32_t b = 0; b < fat->getNumEntries(); ++b)
                if (b != home && fat->IsFree(b))
                    fat->SetEntry(b, 0, kChainEnd);
            ASSERT_EQ(fat->Write(), KW_OK);
        }
        v->ReleaseFat(&fat);
        if (room) {
            EXPECT_EQ(v->Check(nullptr), ERR_NW_FAT_BLOCKS);
        }
        nwReleaseVolume(&v);
        disk.Close();
        const std::string before = disk.Bytes();
        const auto files = NwWalker(before).Files("VOL");
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(SettleSegmentFat(SegmentAt(disk, 1)), KW_OK);
        disk.Close();
        EXPECT_EQ(NwWalker(disk.Bytes()).Files("VOL"), files);
        if (room) {
            EXPECT_EQ(EngineCheck(disk.Bytes()), KW_OK);
        } else {
            EXPECT_EQ(disk.Bytes(), before);
        }
    }
}

TEST(NwSegmentResize, ARenumberingGrowthWritesOnlyUnusedSectorsBeforeItsSwitch) {
    // The first segment grows into the gap: the second one's blocks are
    // renumbered and the FAT of the first keeps its planned places, which the
    // old state reads until the switch.
    const std::string image = BuildDisk(TwoSegments());
    const auto files = NwWalker(image).Files("VOL");
    const std::vector<bool> used = NwWalker(image).UsedSectors(kHotStart);
    const std::set<uint64_t> tables = TableSectors();
    std::vector<kwtest::DiskEvent> log;
    NwDisk disk(image);
    disk.Record(&log);
    ASSERT_EQ(disk.Open(), KW_OK);
    ASSERT_EQ(ResizeSegment(SegmentAt(disk, 0), 160, 230 * 8, 0, 446, false), KW_OK);
    size_t before = 0;
    for (const kwtest::DiskEvent& e : log) {
        if (e.flush)
            continue;
        if (tables.count(e.sector) != 0)
            break; // the switch
        ++before;
        for (uint64_t k = 0; k < e.bytes.size() / kSector; ++k)
            EXPECT_FALSE(used[e.sector + k - kHotStart]) << e.sector + k;
    }
    EXPECT_GT(before, 0u);
    disk.Close();
    ExpectSound(disk.Bytes(), files, true);
}

TEST(NwSegmentResize, AnUnreadableSectorWhereDataWouldGoEndsTheResizeBeforeAnyWrite) {
    const std::string image = BuildDisk(OneVolume());
    const uint32_t origin = kHotStart + 384;
    struct Case {
        const char* what;
        uint32_t badSector; // from the volume area's origin
        bool test;
        kwRet code;
    };
    const Case cases[] = {
        {"in the new blocks", 160 + 450 * 8 + 3, true, ERR_TOO_MANY_BAD_SECTORS},
        {"in the blocks kept", 160 + 300 * 8, true, KW_OK},
        {"not tested", 160 + 450 * 8 + 3, false, KW_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kwtest::DiskEvent> log;
        NwDisk disk(image);
        disk.Record(&log);
        ASSERT_EQ(disk.Open(), KW_OK);
        disk.Faults()->FailReadAt(origin + c.badSector);
        EXPECT_EQ(ResizeSegment(SegmentAt(disk, 0), 160, 480 * 8, 0, 446, c.test), c.code);
        EXPECT_EQ(log.empty(), c.code != KW_OK);
    }
}

TEST(NwSegmentResize, GrowingWritesNothingBeforeItsCommit) {
    const std::string image = BuildDisk(OneVolume());
    std::vector<kwtest::DiskEvent> log;
    NwDisk disk(image);
    disk.Record(&log);
    ASSERT_EQ(disk.Open(), KW_OK);
    ASSERT_EQ(ResizeSegment(Segment(disk), 160, 480 * 8, 0, 0, false), KW_OK);
    const std::set<uint64_t> tables = TableSectors();
    for (const kwtest::DiskEvent& e : log)
        EXPECT_TRUE(e.flush || tables.count(e.sector) != 0) << e.sector;
    disk.Close();
    EXPECT_EQ(NwWalker(disk.Bytes()).Check("VOL"), std::vector<std::string>{});
    EXPECT_EQ(NwWalker(disk.Bytes()).FreeBlocks(kHotStart, "VOL"), 480u - 134u);
    // The first write failing leaves the disk as it was.
    NwDisk failing(image);
    ASSERT_EQ(failing.Open(1), KW_OK);
    EXPECT_NE(ResizeSegment(Segment(failing), 160, 480 * 8, 0, 0, false), KW_OK);
    EXPECT_EQ(Segment(failing)->getSectorsInSegment(), 400u * 8);
    failing.Close();
    EXPECT_TRUE(failing.Bytes() == image);
}

TEST(NwSegmentResize, AGrowthWhoseFatTailWriteFailsOnOneCopyIsRefused) {
    // Bytes past the last entry of the FAT's last block (which the volume
    // does not read) are not zero: the growth must write them free in both
    // copies before the new blocks count; the mirror's write fails.
    const DiskSpec spec = OneVolume();
    std::string image = BuildDisk(spec);
    const VolumeSpec& v = spec.volumes[0];
    for (uint64_t at : {FatEntryOffset(spec, v, 450), BlockOffset(spec, v, 64) + 450 * 8})
        image.replace(at, 8, "\x07\0\0\0\x09\0\0\0", 8);
    const auto files = NwWalker(image).Files("VOL");
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(2), KW_OK); // the first write is the primary's
    NetW_Segment* s = Segment(disk);
    EXPECT_NE(ResizeSegment(s, 160, 480 * 8, 0, 0, false), KW_OK);
    EXPECT_EQ(s->getSectorsInSegment(), 400u * 8);
    disk.Faults()->FailWriteNumber(0);
    ASSERT_EQ(ResizeSegment(s, 160, 480 * 8, 0, 0, false), KW_OK);
    disk.Close();
    ExpectSound(disk.Bytes(), files, true);
    EXPECT_EQ(NwWalker(disk.Bytes()).FreeBlocks(kHotStart, "VOL"), 480u - 134u);
}

TEST(NwSegmentResize, RequestsOffTheBlockGridOrOutOfBoundsChangeNothing) {
    const std::string image = BuildDisk(TwoSegments());
    struct Case {
        const char* what;
        uint32_t position;
        uint32_t start;
        uint32_t size;
        kwRet code;
    };
    const Case cases[] = {
        {"same place and size", 0, 160, 200 * 8, KW_OK},
        {"a growth of 12 sectors", 0, 160, 200 * 8 + 12, ERR_NW_SEGMENT_LIMITS},
        {"a start off the block grid", 1, 160 + 250 * 8 - 4, 300 * 8, ERR_NW_SEGMENT_LIMITS},
        {"into the next segment", 0, 160, 260 * 8, ERR_NW_SEGMENT_LIMITS},
        {"before the volume area", 0, 152, 201 * 8, ERR_NW_SEGMENT_LIMITS},
        {"past the partition", 1, 160 + 250 * 8, (kAreaEnd + 384) / 8 * 8, ERR_NW_SEGMENT_LIMITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<kwtest::DiskEvent> log;
        NwDisk disk(image);
        disk.Record(&log);
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(ResizeSegment(SegmentAt(disk, c.position), c.start, c.size, 0, 0, false), c.code);
        EXPECT_TRUE(log.empty());
    }
    // A step while someone holds the volume's FAT.
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    NWVolume* v = nullptr;
    ASSERT_EQ(nwOpenVolume(&v, SegmentAt(disk, 0), kHotId, false), KW_OK);
    NWFat* fat = nullptr;
    ASSERT_EQ(v->GetFat(&fat), KW_OK);
    EXPECT_EQ(GrowSegment(SegmentAt(disk, 0), 230 * 8, 160), ERR_NW_FAT_IN_USE);
    EXPECT_EQ(ShrinkSegment(SegmentAt(disk, 1), 290 * 8, 160 + 260 * 8), ERR_NW_FAT_IN_USE);
    v->ReleaseFat(&fat);
    nwReleaseVolume(&v);
}

TEST(NwSegmentResize, ASizeBelowWhatTheSegmentMustKeepStopsThere) {
    // VOL's second segment shrinks to 1 block: it keeps its used blocks;
    // with the end kept its start comes down by the difference, and the
    // step that renumbers also needs room for the directory's copy and the
    // FAT's stand-ins, a few blocks in a volume that is full otherwise.
    const std::string image = BuildDisk(TwoSegments());
    const auto files = NwWalker(image).Files("VOL");
    const uint32_t start = 160 + 250 * 8;
    const uint32_t end = start + 300 * 8;
    for (uint32_t mode : {0u, kSegmentEndStays}) {
        SCOPED_TRACE(mode);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        NetW_Segment* s = SegmentAt(disk, 1);
        const uint32_t keep = (GetSegmentKeepSectors(s) + 7) / 8 * 8;
        ASSERT_LT(keep, 300u * 8);
        const uint32_t askedStart = mode == 0 ? start : end - 8;
        ASSERT_EQ(ResizeSegment(s, askedStart, 8, mode, 0, false), KW_OK);
        const uint32_t kept = s->getSectorsInSegment();
        if (mode == 0)
            EXPECT_EQ(kept, keep);
        else
            EXPECT_TRUE(kept >= keep && kept <= keep + 8 * 8) << kept << " " << keep;
        EXPECT_EQ(s->getStartingDiskSector(), mode == 0 ? start : end - kept);
        disk.Close();
        ExpectSound(disk.Bytes(), files, true);
    }
}

TEST(NwSegmentResize, AShrinkToTheLastFreeBlockParksTheDirectoryInThePartThatGoes) {
    // VOL's directory moved to the end of its segment; a shrink at the
    // front to what the segment must keep leaves no room for the directory
    // and its copy at once unless the directory waits in the blocks that go.
    const std::string image = BuildDisk(OneVolume());
    const auto files = NwWalker(image).Files("VOL");
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    NetW_Segment* s = Segment(disk);
    {
        NWVolume* v = nullptr;
        ASSERT_EQ(nwOpenVolume(&v, s, kHotId, false), KW_OK);
        NWFat* fat = nullptr;
        ASSERT_EQ(v->GetFat(&fat), KW_OK);
        std::vector<uint32_t> remap(fat->getNumEntries(), 0);
        remap[v->FirstDirBlock()] = 398;
        remap[v->FirstMirrorDirBlock()] = 399;
        fat->SetEntry(398, 0, kReservedLink);
        fat->SetEntry(399, 0, kReservedLink);
        ASSERT_EQ(RelocateSegmentBlocks(s, remap.data()), KW_OK);
        v->ReleaseFat(&fat);
        nwReleaseVolume(&v);
    }
    const uint32_t keep = (GetSegmentKeepSectors(s) + 7) / 8 * 8;
    const uint32_t end = 160 + 400 * 8;
    ASSERT_EQ(ResizeSegment(s, end - keep, keep, 0, 0, false), KW_OK);
    EXPECT_EQ(s->getSectorsInSegment(), keep);
    EXPECT_EQ(s->getStartingDiskSector(), end - keep);
    disk.Close();
    ExpectSound(disk.Bytes(), files, true);
}

TEST(NwSegmentResize, LimitsComeFromTheNeighboursAndTheMode) {
    NwDisk disk(BuildDisk(TwoPartitions()));
    ASSERT_EQ(disk.Open(), KW_OK);
    // DATA's first segment follows SYS (160 + 2400) and has the area's end
    // (10000 here) after it.
    NetW_Segment* data = SegmentsOf(disk.Part(kHotStart))->nextInPartition;
    struct Case {
        uint32_t mode;
        uint32_t maxStart;
        uint32_t maxSize;
    };
    for (const Case& c : {Case{0, 8400, 1600 + 5840}, Case{kSegmentStartStays, 2560, 1600 + 5840},
                          Case{kSegmentEndStays, 8400, 1600}}) {
        SCOPED_TRACE(c.mode);
        SegmentLimitValues l;
        ASSERT_EQ(GetSegmentLimits(data, c.mode, 10000, &l), KW_OK);
        EXPECT_EQ(l.start, 2560u);
        EXPECT_EQ(l.minStart, 2560u);
        EXPECT_EQ(l.maxStart, c.maxStart);
        EXPECT_EQ(l.maxSize, c.maxSize);
        EXPECT_EQ(l.minSize, 200u * 8); // every block of the first segment is used
    }
    SegmentLimitValues l;
    EXPECT_EQ(GetSegmentLimits(data, 0, 4000, &l), ERR_NW_SEGMENT_LIMITS); // ends past the area
}

} // namespace
