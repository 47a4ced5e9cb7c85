// NetWare partitions resized with their start kept: builder-made disks
// grown and shrunk (the redirection area, the segments in place or moved
// whole, the data area and the partition-table entry), then read back by
// the walker, which follows every file's tagged blocks; random sizes within
// the limits; a cut after every write; mirror members following their
// primary; and the checks that refuse a resize before anything is written.
#include "engine/core/statemap.h"
#include "engine/host/engine.h"
#include "engine/netware/nw_limits.h"
#include "engine/netware/nw_partopen.h"
#include "engine/netware/nw_partresize.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_segresize.h"
#include "engine/netware/nw_volmgr.h"
#include "engine/netware/nw_volume.h"
#include "kwbytes.h"
#include "tests/engine/netware/nw_disk.h"
#include "tests/engine/netware/nw_fixture.h"
#include "tests/engine/netware/nw_layouts.h"
#include "tests/support/sanitizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>

using namespace kwtest::nw;
using namespace kw::netware;
using kwtest::kCyl;

namespace {

using FileMap = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// A two-cylinder hot-fix partition (room for three): SYS at the front, a
// wide gap, DATA behind it, and a long tail.
DiskSpec Spread(bool hotfix = true) {
    DiskSpec d = TwoPartitions();
    d.partitions.resize(1);
    d.partitions[0].sectors = 2 * kCyl;
    d.partitions[0].hotfix = hotfix;
    VolumeSpec& data = d.volumes[1];
    data.segments = {{0, 160 + 2400 + 16000, 100}};
    data.files = {{"big", 40}, {"small", 3}};
    return d;
}

// Spread in the signature form, SYS far enough behind the volume tables
// (at partition sector 592) for a hot-fix area to be made before it.
DiskSpec SignatureSpread() {
    DiskSpec d = Spread(false);
    d.volumes[0].segments = {{0, 160 + 400, 300}};
    return d;
}

// One partition whose only segment fills most of its data area: a shrink
// must shrink the segment (at its end, within one FAT block).
DiskSpec Filled() {
    DiskSpec d;
    d.sectors = 3 * kCyl;
    PartitionSpec p;
    p.start = kHotStart;
    p.sectors = 384 + 160 + 500 * 8 + 11;
    p.id = kHotId;
    d.partitions = {p};
    VolumeSpec sys;
    sys.name = "SYS";
    sys.segments = {{0, 160, 500}};
    sys.files = {{"a.dat", 50}, {"b.dat", 90}, {"dir", 0, true}};
    d.volumes = {sys};
    return d;
}

FileMap FilesOf(const std::string& disk) {
    const NwWalker walker(disk);
    FileMap out;
    for (const std::string& v : walker.Volumes())
        out[v] = walker.Files(v);
    return out;
}

uint32_t Le32(const std::string& b, uint64_t at);

// The first partition's definition claims no sector past its entry: the
// newest hot-fix header's area and data area, or the signature sector's
// size, fit the sectors the partition table gives it.
void ExpectDefinitionFits(const std::string& disk) {
    const uint64_t start = Le32(disk, 446 + 8);
    const uint32_t sectors = Le32(disk, 446 + 12);
    const uint64_t base = start * kSector;
    uint32_t best = 0;
    uint64_t claimed = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t h = base + (0x20 + 0x20 * i) * kSector;
        const uint32_t counter = Le32(disk, h + 14) & 0xFFFF;
        if (disk.compare(h, 8, "HOTFIX00") == 0 && counter > best) {
            best = counter;
            claimed = uint64_t{Le32(disk, h + 20)} + Le32(disk, h + 24);
        }
    }
    if (best == 0)
        claimed = Le32(disk, base + 20);
    EXPECT_LE(claimed, sectors);
}

// Every volume of the disk is sound to the walker and holds `files`.
void ExpectIntact(const std::string& disk, const FileMap& files) {
    ExpectDefinitionFits(disk);
    const NwWalker walker(disk);
    for (const auto& [volume, list] : files) {
        EXPECT_EQ(walker.Check(volume), std::vector<std::string>{}) << volume;
        EXPECT_EQ(walker.Files(volume), list) << volume;
    }
}

uint32_t Le32(const std::string& b, uint64_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
}

uint32_t EntryStart(const std::string& disk) {
    return Le32(disk, 446 + 8);
}

// The partition-table entry's sector count of the first partition.
uint32_t EntrySectors(const std::string& disk, int slot = 0) {
    return Le32(disk, 446 + 16 * slot + 12);
}

// Limits off the cylinder grid (every member of a mirror group too), so
// that sizes can be chosen to the sector.
std::unique_ptr<NETWPART_LIMITS> LimitsOf(PARTITION_INFO* pi) {
    DISK_RECORD* d = nullptr;
    kwGetDiskList(&d);
    for (PARTITION_INFO* p = d != nullptr ? d->firstPi : nullptr; p != nullptr; p = p->next)
        p->ulCylSize = 0;
    PARTITION_LIMITS* base = nullptr;
    EXPECT_EQ(enGetResizeLimits(pi, &base, 0), KW_OK);
    return std::unique_ptr<NETWPART_LIMITS>(dynamic_cast<NETWPART_LIMITS*>(base));
}

// The lowest size the limits offer the partition at `start`, its start kept
// (or its end kept), read on a disk of its own.
void LowestSizeOf(const std::string& image, uint32_t start, bool endKept, uint32_t* low) {
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    auto limits = LimitsOf(disk.Part(start));
    ASSERT_NE(limits, nullptr);
    if (endKept)
        limits->AnchorEnd();
    else
        limits->AnchorStart();
    *low = limits->GetMinSize();
}

// Resizes the partition at `start` to `size` sectors, start kept (or end
// kept); 4 when the limits do not take the size.
kwRet ResizeTo(NwDisk& disk, uint32_t start, uint32_t size, bool endKept = false) {
    PARTITION_INFO* pi = disk.Part(start);
    auto limits = LimitsOf(pi);
    if (limits == nullptr)
        return ERR_NO_MEMORY;
    if (endKept)
        limits->AnchorEnd();
    else
        limits->AnchorStart();
    limits->SetSize(size, false);
    if (limits->GetResult() != KW_OK)
        return limits->GetResult();
    if (endKept && limits->GetSize() != size)
        return ERR_BAD_ARGUMENT;
    OpenPartitionVolume volume(pi);
    if (volume.Result() != KW_OK)
        return volume.Result();
    return volume->ResizeWithLimits(limits.get(), false, nullptr);
}

// The engine's own volume test on every volume of a partition (passes, or
// answers `allowed`: then *refused is set), and the redirection area's check
// that each table equals its copy (1429, 1430).
void ExpectEngineCheckPasses(PARTITION_INFO* pi, kwRet allowed = KW_OK, bool* refused = nullptr) {
    ASSERT_NE(pi, nullptr);
    RedirectionArea area(pi);
    if (area.Initialise() == KW_OK) {
        ASSERT_EQ(area.LoadTables(), KW_OK);
        bool same = false;
        EXPECT_EQ(area.Redirects()->CompareWithCopy(&same), KW_OK);
        EXPECT_TRUE(same) << ERR_NW_REDIRECT_COPIES;
        EXPECT_EQ(area.Errors()->CompareWithCopy(&same), KW_OK);
        EXPECT_TRUE(same) << ERR_NW_ERROR_COPIES;
        // The tables the header names are what the header wrote: each
        // marks its own blocks as the area's.
        const uint32_t spb = area.GetSectorsPerBlock();
        for (uint32_t f = 0; f < kMaxRedirectTables * 4; ++f) {
            const uint32_t at = kwbytes::LoadLe32(area.Header() + HF_TABLES + 4 * f);
            if (at != 0 && at / spb < area.Redirects()->Entries()) {
                EXPECT_EQ(area.Redirects()->Get(at / spb), kRedirSystem) << "table block " << at;
            }
        }
    }
    for (NetW_Segment* s = SegmentsOf(pi); s != nullptr; s = s->nextInPartition) {
        NWVolume* v = nullptr;
        ASSERT_EQ(nwOpenVolume(&v, s, pi->ulSerial, false), KW_OK);
        const kwRet rc = v->Check(nullptr);
        EXPECT_TRUE(rc == KW_OK || rc == allowed) << rc;
        if (rc != KW_OK && refused != nullptr)
            *refused = true;
        nwReleaseVolume(&v);
    }
}

// ... of the partition at `start`.
void ExpectEngineCheckPasses(const std::string& image, uint32_t start) {
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    ExpectEngineCheckPasses(disk.Part(start));
}

// ... of every NetWare partition of an open disk.
void ExpectEngineCheckPassesOn(const NwDisk&, kwRet allowed = KW_OK, bool* refused = nullptr) {
    DISK_RECORD* d = nullptr;
    kwGetDiskList(&d);
    for (PARTITION_INFO* pi = d != nullptr ? d->firstPi : nullptr; pi != nullptr; pi = pi->next)
        if (pi->ucFsKind == FS_KIND_NETWARE)
            ExpectEngineCheckPasses(pi, allowed, refused);
}

// ... of every NetWare partition of the disk.
void ExpectEngineCheckPassesEverywhere(const std::string& image, kwRet allowed = KW_OK,
                                       bool* refused = nullptr) {
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    ExpectEngineCheckPassesOn(disk, allowed, refused);
}

TEST(NwPartResize, GrowingKeepsEverySegmentAndTheDataAreaFollows) {
    for (bool hotfix : {true, false}) {
        SCOPED_TRACE(hotfix ? "hot-fix form" : "signature form");
        const DiskSpec spec = Spread(hotfix);
        std::string image = BuildDisk(spec);
        // DATA, the last segment, is 5 sectors longer than its blocks.
        const uint64_t dataSize = 32 + 60 + 28;
        for (uint32_t k = 0; k < 4; ++k)
            image[VolumeTableOffset(spec.partitions[0], k) + dataSize] += 5;
        const FileMap files = FilesOf(image);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        disk.Part(kHotStart)->ulRoom = 3 * kCyl;
        ASSERT_EQ(ResizeTo(disk, kHotStart, 3 * kCyl - 5), KW_OK);
        EXPECT_EQ(disk.Part(kHotStart)->NumSects, 3 * kCyl - 5);
        disk.Close();
        const std::string after = disk.Bytes();
        EXPECT_EQ(EntrySectors(after), 3 * kCyl - 5);
        ExpectIntact(after, files);
        // Only the last segment's tail changed: cut to whole blocks.
        EXPECT_EQ(Le32(after, VolumeTableOffset(spec.partitions[0], 0) + dataSize), 800u);
        EXPECT_EQ(Le32(after, VolumeTableOffset(spec.partitions[0], 0) + 32 + 24), 160u);
        const uint64_t base = uint64_t{kHotStart} * kSector;
        if (hotfix) // the data area: every whole 8-sector unit behind the area
            EXPECT_EQ(Le32(after, base + 0x20 * kSector + 20), (3 * kCyl - 5 - 384) / 8 * 8);
        else
            EXPECT_EQ(Le32(after, base + 20), 3 * kCyl - 5);
        ExpectEngineCheckPasses(after, kHotStart);
    }
}

TEST(NwPartResize, TheSlotResizesOnTheCylinderGridAndRefusesRunLists) {
    const std::string image = BuildDisk(Spread());
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    disk.Part(kHotStart)->ulRoom = 3 * kCyl;
    OpenPartitionVolume volume(disk.Part(kHotStart));
    ASSERT_EQ(volume.Result(), KW_OK);
    int runs = 0;
    EXPECT_EQ(volume->Resize(0, 3 * kCyl, &runs, nullptr), ERR_NOT_SUPPORTED);
    EXPECT_EQ(volume->Resize(0, 3 * kCyl, nullptr, &runs), ERR_NOT_SUPPORTED);
    EXPECT_TRUE(disk.Bytes() == image);
    ASSERT_EQ(volume->Resize(0, 3 * kCyl - 100, nullptr, nullptr), KW_OK);
    EXPECT_EQ(disk.Part(kHotStart)->NumSects, 3 * kCyl);
}

TEST(NwPartResize, ShrinkingMovesOrShrinksTheSegmentsThatNoLongerFit) {
    struct Case {
        const char* what;
        DiskSpec spec;
        uint32_t size;
        uint32_t area; // sectors after the resize
    };
    const uint32_t filled = Filled().partitions[0].sectors;
    const Case cases[] = {
        // Only the tail goes.
        {"the tail", Spread(), 2 * kCyl - 5000, 384},
        // DATA comes down by more than its size: moved whole; the area
        // takes the default for the new size.
        {"a segment moved", Spread(), kCyl, 328},
        {"a segment moved, signature form", SignatureSpread(), kCyl, 328},
        // SYS gives up its free end; the area shrinks to the default.
        {"a segment shrunk", Filled(), filled - 100 * 8, 248},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(c.spec);
        const FileMap files = FilesOf(image);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        ASSERT_EQ(ResizeTo(disk, kHotStart, c.size), KW_OK);
        disk.Close();
        const std::string after = disk.Bytes();
        EXPECT_EQ(EntrySectors(after), c.size);
        ExpectIntact(after, files);
        const uint64_t header = uint64_t{kHotStart + 0x20} * kSector;
        if (c.area != 0) {
            EXPECT_EQ(Le32(after, header + 24), c.area);
            EXPECT_EQ(Le32(after, header + 20), (c.size - c.area) / 8 * 8);
        }
        ExpectEngineCheckPasses(after, kHotStart);
    }
}

// The limits plan a segment whose size stays and whose new run does not
// touch the old one as a move, any other change in place; segments that
// keep their place and size are not planned.
TEST(NwPartResize, ThePlanMovesWholeOrChangesInPlace) {
    struct Case {
        const char* what;
        DiskSpec spec;
        uint32_t size;
        uint32_t disposition[2]; // by entry index; KEEP: no plan
    };
    const uint32_t filled = Filled().partitions[0].sectors;
    const Case cases[] = {
        {"the same size", Spread(), 2 * kCyl, {NETWSI_LIMITS::KEEP, NETWSI_LIMITS::KEEP}},
        {"only the tail", Spread(), 2 * kCyl - 5000, {NETWSI_LIMITS::KEEP, NETWSI_LIMITS::KEEP}},
        // The area shrinks: SYS keeps its sectors, its start follows.
        {"DATA comes down", Spread(), kCyl, {NETWSI_LIMITS::IN_PLACE_START, NETWSI_LIMITS::MOVE}},
        {"SYS gives up its end", Filled(), filled - 800, {NETWSI_LIMITS::IN_PLACE_START, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NwDisk disk(BuildDisk(c.spec));
        ASSERT_EQ(disk.Open(), KW_OK);
        auto limits = LimitsOf(disk.Part(kHotStart));
        ASSERT_NE(limits, nullptr);
        limits->SetSize(c.size, false);
        ASSERT_EQ(limits->GetResult(), KW_OK);
        EXPECT_EQ(limits->Validate(), KW_OK);
        for (int32_t i = 0; i < int32_t(c.spec.volumes.size()); ++i) {
            const NETWSI_LIMITS* plan = limits->GetSegmentLimits(i);
            EXPECT_EQ(plan != nullptr ? plan->disposition : 0u, c.disposition[i]) << i;
            if (plan == nullptr)
                continue;
            // Inside the new data area, on the block grid of the new origin.
            EXPECT_LE(plan->newStart + plan->newSize, limits->getLDASize()) << i;
            EXPECT_EQ(plan->newSize % 8, 0u) << i;
            const int64_t shift =
                int64_t{limits->GetOldRedirectionSize()} - limits->GetRedirectionSize();
            EXPECT_EQ((plan->newStart - shift - plan->oldStart) % 8, 0) << i;
        }
    }
}

// One random size within the limits of the partition at `start` (its end
// kept or its start), as the limits take it (with the end kept they put the
// start on their grid), resized to: every such size is made.
void ResizeRandomly(NwDisk& disk, uint32_t start, bool endKept, std::mt19937& rng) {
    auto limits = LimitsOf(disk.Part(start));
    ASSERT_NE(limits, nullptr);
    if (endKept)
        limits->AnchorEnd();
    uint32_t size =
        std::uniform_int_distribution<uint32_t>(limits->GetMinSize(), limits->GetMaxSize())(rng);
    limits->SetSize(size, false);
    ASSERT_EQ(limits->GetResult(), KW_OK) << size;
    size = limits->GetSize();
    limits.reset();
    EXPECT_EQ(ResizeTo(disk, start, size, endKept), KW_OK) << size;
}

// Rounds of three resizes of one partition, each within the limits the
// partition as it is has: twice with the start kept, then with the end
// kept (the start moves either way). Nothing is lost; the partition-table
// entry, the record and the volumes agree.
TEST(NwPartResize, RandomSizesWithinTheLimitsKeepEveryFile) {
    // Hot-fix form (also with nine blocks of SYS hot-fixed around the table
    // block 28, which an area change frees) and signature form.
    for (uint32_t fixed : {0u, 9u, 0xFFu}) {
        SCOPED_TRACE(fixed);
        DiskSpec spec = Spread(fixed != 0xFF);
        spec.sectors = 5 * kCyl;
        spec.partitions[0].start = 2 * kCyl;
        for (uint32_t k = 0; fixed != 0xFF && k < fixed; ++k)
            spec.partitions[0].redirects.push_back(
                {k < 7 ? 21 + k : 22 + k, 160 + 8 * (10 + 7 * k)});
        const std::string image = BuildDisk(spec);
        const FileMap files = FilesOf(image);
        const int rounds = kwtest::SizedForBuild(8, 3);
        for (int seed = 1; seed <= rounds; ++seed) {
            SCOPED_TRACE(seed);
            std::mt19937 rng(seed);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            PARTITION_INFO* record = disk.Part(2 * kCyl);
            record->ulRoom = 3 * kCyl;
            ResizeRandomly(disk, 2 * kCyl, false, rng);
            ResizeRandomly(disk, 2 * kCyl, false, rng);
            ResizeRandomly(disk, 2 * kCyl, true, rng);
            const uint32_t start = record->ulStartSect, last = record->NumSects;
            disk.Close();
            EXPECT_EQ(EntryStart(disk.Bytes()), start);
            EXPECT_EQ(EntrySectors(disk.Bytes()), last);
            ExpectIntact(disk.Bytes(), files);
            ExpectEngineCheckPasses(disk.Bytes(), start);
        }
    }
}

// One two-cylinder partition holding VOL in four segments with gaps: its
// 600 blocks need two FAT blocks, the second placed in the last segment.
DiskSpec Quartered() {
    DiskSpec d = Spread();
    VolumeSpec vol;
    vol.name = "VOL";
    vol.segments = {
        {0, 160, 150}, {0, 160 + 200 * 8, 150}, {0, 160 + 400 * 8, 150}, {0, 160 + 600 * 8, 150}};
    vol.files = {{"a", 100}, {"b", 200}, {"dir", 0, true}, {"c", 150}};
    vol.dirBlocks = 2;
    d.volumes = {vol};
    return d;
}

// A segment's minimum counts the FAT blocks placed in it, never those of
// later segments: it is never above the segment's size, and every segment
// shrinks to it.
TEST(NwPartResize, EverySegmentShrinksToItsMinimumWhichIsNeverAboveItsSize) {
    const std::string image = BuildDisk(Quartered());
    const FileMap files = FilesOf(image);
    for (uint32_t position = 0; position < 4; ++position) {
        SCOPED_TRACE(position);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        NetW_Segment* s = SegmentsOf(disk.Part(kHotStart));
        while (s->getMySegmentPosition() != position)
            s = s->nextInPartition;
        uint32_t minimum = 0;
        ASSERT_EQ(GetSegmentMinimumSize(s, &minimum), KW_OK);
        EXPECT_LE(minimum, s->getSectorsInSegment());
        EXPECT_GE(minimum, GetSegmentUsedSectors(s));
        ASSERT_EQ(
            ResizeSegment(s, s->getStartingDiskSector(), minimum, kSegmentStartStays, 0, false),
            KW_OK);
        EXPECT_EQ(s->getSectorsInSegment(), minimum);
        disk.Close();
        ExpectIntact(disk.Bytes(), files);
        ExpectEngineCheckPasses(disk.Bytes(), kHotStart);
    }
}

// Start kept, every size from the limits' minimum to the partition's own
// succeeds, the redirection area shrinking with the partition. The limits
// may take a size up: to whole blocks of a planned segment (a few blocks),
// or, where the plan would slide a full segment within its own sectors
// (the four-segment layout), until no slide lacks room.
TEST(NwPartResize, EveryStartKeptShrinkTheLimitsOfferSucceeds) {
    DiskSpec packed = Spread(); // DATA right behind SYS, a larger area
    packed.volumes[1].segments = {{0, 160 + 300 * 8, 100}};
    packed.partitions[0].areaBlocks = 64;
    struct Layout {
        const char* what;
        DiskSpec spec;
        uint32_t raise; // the most the limits may add to a size
    };
    DiskSpec signature = Spread(false); // a hot-fix area fits before SYS
    signature.volumes[0].segments = {{0, 160 + 400, 300}};
    const Layout layouts[] = {{"spread", Spread(), 8 * 16},
                              {"packed", packed, 8 * 16},
                              {"quartered", Quartered(), 2000},
                              {"signature form", signature, 8 * 16}};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const std::string image = BuildDisk(layout.spec);
        const FileMap files = FilesOf(image);
        uint32_t lowest = 0;
        {
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            lowest = LimitsOf(disk.Part(kHotStart))->GetMinSize();
        }
        const uint32_t steps = kwtest::SizedForBuild(12, 3);
        for (uint32_t k = 0; k < steps; ++k) {
            const uint32_t size = lowest + uint32_t(uint64_t{2 * kCyl - lowest} * k / steps);
            SCOPED_TRACE(size);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(ResizeTo(disk, kHotStart, size), KW_OK);
            disk.Close();
            EXPECT_GE(EntrySectors(disk.Bytes()), size);
            EXPECT_LT(EntrySectors(disk.Bytes()), size + layout.raise);
            ExpectIntact(disk.Bytes(), files);
            ExpectEngineCheckPasses(disk.Bytes(), kHotStart);
        }
    }
}

// A size asked after a deeper shrink keeps none of that shrink's segment
// plans: a user who drags the size down and back up to one the segments
// fit leaves every segment where it is.
TEST(NwPartResize, ASizeAskedAfterADeeperOneKeepsNoPlanOfIt) {
    NwDisk disk(BuildDisk(Quartered()));
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(kHotStart);
    auto limits = LimitsOf(pi);
    ASSERT_NE(limits, nullptr);
    limits->AnchorStart();
    const uint32_t old = limits->GetSize();
    limits->SetSize(limits->GetMinSize(), false);
    ASSERT_EQ(limits->GetResult(), KW_OK);
    bool planned = false;
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i)
        planned = planned || limits->GetSegmentLimits(i) != nullptr;
    ASSERT_TRUE(planned);
    limits->SetSize(old, false);
    ASSERT_EQ(limits->GetResult(), KW_OK);
    for (int32_t i = 0; i < NW_MAX_VOL_SEGMENTS; ++i)
        EXPECT_EQ(limits->GetSegmentLimits(i), nullptr) << i;
    auto places = [pi] {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (NetW_Segment* s = SegmentsOf(pi); s != nullptr; s = s->nextInPartition)
            out.emplace_back(s->getStartingDiskSector(), s->getSectorsInSegment());
        return out;
    };
    const auto before = places();
    {
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        ASSERT_EQ(volume->ResizeWithLimits(limits.get(), false, nullptr), KW_OK);
    }
    EXPECT_EQ(places(), before);
}

// The plan's new starts count from the origin behind the new area; a
// neighbour the plan leaves alone keeps its sectors. Validate compares the
// two in that one numbering: a segment shrunk by a block right before an
// unplanned neighbour is valid while the area shrinks by more than a block.
TEST(NwPartResize, PlansAreValidatedInTheNewOriginsNumbering) {
    DiskSpec packed = Spread();
    packed.volumes[1].segments = {{0, 160 + 300 * 8, 100}};
    packed.partitions[0].areaBlocks = 64;
    NwDisk disk(BuildDisk(packed));
    ASSERT_EQ(disk.Open(), KW_OK);
    auto limits = LimitsOf(disk.Part(kHotStart));
    ASSERT_NE(limits, nullptr);
    limits->AnchorStart();
    limits->SetSize(20000, false);
    ASSERT_EQ(limits->GetResult(), KW_OK);
    const uint32_t move = limits->GetOldRedirectionSize() - limits->GetRedirectionSize();
    ASSERT_GT(move, 8u); // the area shrinks by more than a block
    NetW_Segment* sys = SegmentsOf(disk.Part(kHotStart));
    struct Case {
        uint32_t size;
        kwRet rc;
    };
    for (const Case& c : {Case{300 * 8 - 8, KW_OK}, Case{300 * 8, KW_OK},
                          Case{300 * 8 + 8, ERR_NW_SEGMENT_LIMITS}}) {
        SCOPED_TRACE(c.size);
        limits->DeleteSegmentLimits();
        auto* plan = new NETWSI_LIMITS(sys);
        plan->newStart = sys->getStartingDiskSector() + move; // its sectors kept
        plan->newSize = c.size;
        plan->disposition = NETWSI_LIMITS::IN_PLACE_START;
        limits->SetSegmentLimits(sys->EntryIndex(), plan);
        EXPECT_EQ(limits->Validate(), c.rc);
    }
}

// The k-th write of a log (1 = the first).
const kwtest::DiskEvent& WriteNumber(const std::vector<kwtest::DiskEvent>& log, size_t k) {
    for (const kwtest::DiskEvent& e : log)
        if (!e.flush && --k == 0)
            return e;
    static const kwtest::DiskEvent none;
    return none;
}

// A hot-fix or mirror header copy of an area being made (counter 1).
bool IsNewAreaHeader(const std::string& sector) {
    return sector.size() >= kSector &&
           (sector.compare(0, 8, "HOTFIX00") == 0 || sector.compare(0, 8, "MIRROR00") == 0) &&
           Le32(sector, 14) % 0x10000 == 1;
}

// Resizes the partition at `start` while recording the writes, then checks
// every state a cut after any write leaves (and the writes between two
// flushes reordered), and runs the resize again with each write failing in
// turn: the failure is answered, the partition record follows what the disk
// says, and nothing is lost in any of them.
// What a cut state must be: sound to the walker and to the engine's check;
// or (where a step had to put a FAT block in another segment than its own
// until it is settled) sound to the walker with the engine's check refusing
// nothing but FAT blocks off their places (1465), and sound to both once the
// user asks the same resize again (in every state, and under a sanitizer in
// those the check refuses).
enum class Cut { kSound, kSoundOnceAskedAgain };

using Resizer = std::function<kwRet(NwDisk&)>;

void CheckEveryCutOf(const std::string& image, uint32_t start, const Resizer& resize,
                     Cut rule = Cut::kSound) {
    const FileMap files = FilesOf(image);
    std::vector<kwtest::DiskEvent> log;
    uint32_t newStart = 0;
    {
        NwDisk disk(image);
        disk.Record(&log);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* record = disk.Part(start);
        ASSERT_EQ(resize(disk), KW_OK);
        newStart = record->ulStartSect;
    }
    size_t writes = 0;
    kwtest::ForEachCutState(image, log, [&](const std::string& state, size_t k) {
        SCOPED_TRACE(k);
        writes = k;
        ExpectIntact(state, files);
        if (rule == Cut::kSound) {
            ExpectEngineCheckPassesEverywhere(state);
        } else {
            bool refused = false;
            ExpectEngineCheckPassesEverywhere(state, ERR_NW_FAT_BLOCKS, &refused);
            if (kwtest::kSanitized && !refused)
                return;
            NwDisk again(state);
            ASSERT_EQ(again.Open(), KW_OK);
            EXPECT_EQ(resize(again), KW_OK);
            again.Close();
            ExpectIntact(again.Bytes(), files);
            ExpectEngineCheckPassesEverywhere(again.Bytes());
        }
    });
    ASSERT_GT(writes, 5u);
    kwtest::ForEachReorderedCutState(image, log, [&](const std::string& state) {
        ExpectIntact(state, files);
        if (rule == Cut::kSound)
            ExpectEngineCheckPassesEverywhere(state);
        else
            ExpectEngineCheckPassesEverywhere(state, ERR_NW_FAT_BLOCKS);
    });
    // A failed write or flush, whichever it is, ends the resize with its
    // code, the record following what the disk says. The one write a resize
    // may lose and go on is a header copy of an area it makes: the copies
    // after it note it as failed, and the area works from the others.
    const size_t flushes = size_t(
        std::count_if(log.begin(), log.end(), [](const kwtest::DiskEvent& e) { return e.flush; }));
    NwDisk disk(image);
    for (bool flush : {false, true}) {
        for (size_t k : kwtest::StepsForBuild(1, flush ? flushes : writes)) {
            SCOPED_TRACE((flush ? "flush " : "write ") + std::to_string(k));
            disk.Rewind(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            PARTITION_INFO* record = disk.Part(start);
            kw::plat::FaultySectorSource* faults = disk.Faults();
            flush ? faults->FailFlushNumber(faults->FlushesSeen() + k)
                  : faults->FailWriteNumber(faults->WritesSeen() + k);
            const kwRet rc = resize(disk);
            faults->FailWriteNumber(0);
            faults->FailFlushNumber(0);
            const uint32_t at = record->ulStartSect;
            const uint32_t size = record->NumSects;
            if (rc == KW_OK) {
                EXPECT_TRUE(!flush && IsNewAreaHeader(WriteNumber(log, k).bytes))
                    << "a failure answered 0";
                EXPECT_EQ(at, newStart);
            } else {
                EXPECT_EQ(rc, ERR_WRITE_FAULT);
            }
            disk.Close();
            EXPECT_EQ(EntryStart(disk.Bytes()), at);
            EXPECT_EQ(EntrySectors(disk.Bytes()), size);
            ExpectIntact(disk.Bytes(), files);
            ASSERT_EQ(disk.Open(), KW_OK);
            ExpectEngineCheckPassesOn(disk, rule == Cut::kSound ? KW_OK : ERR_NW_FAT_BLOCKS);
        }
    }
}

void CheckEveryCut(const std::string& image, uint32_t start, uint32_t size, bool endKept,
                   Cut rule = Cut::kSound) {
    CheckEveryCutOf(
        image, start, [=](NwDisk& disk) { return ResizeTo(disk, start, size, endKept); }, rule);
}

// Shrinks that move the area, a segment and the partition's end.
// A shrink of the four-segment layout slides segments that have room
// within their own sectors.
TEST(NwPartResize, ACutAfterAnyWriteLosesNothing) {
    CheckEveryCut(BuildDisk(Spread()), kHotStart, kCyl, false);
    CheckEveryCut(BuildDisk(Filled()), kHotStart, Filled().partitions[0].sectors - 800, false);
    CheckEveryCut(BuildDisk(Quartered()), kHotStart, 8000, false);
}

// Through the partition's own resize, on the cylinder grid: a shrink to one
// cylinder, cut and failed at every write and flush.
TEST(NwPartResize, AShrinkOnTheCylinderGridLosesNothingAtAnyCutOrFailure) {
    CheckEveryCutOf(BuildDisk(Spread()), kHotStart, [](NwDisk& disk) {
        OpenPartitionVolume volume(disk.Part(kHotStart));
        return volume.Result() != KW_OK ? volume.Result()
                                        : volume->Resize(0, kCyl, nullptr, nullptr);
    });
}

// The smallest start-kept shrink the limits offer for the four-segment
// layout, as a user would pick it. The last segment slides down, which
// rewrites the first FAT block while the first segment has no free block: a
// cut after the step's commit leaves that FAT block in the last segment
// until the next resize puts it home before it changes anything.
TEST(NwPartResize, ACutInTheSmallestFourSegmentShrinkIsFinishedByAskingAgain) {
    const std::string image = BuildDisk(Quartered());
    uint32_t lowest = 0;
    ASSERT_NO_FATAL_FAILURE(LowestSizeOf(image, kHotStart, false, &lowest));
    CheckEveryCut(image, kHotStart, lowest, false, Cut::kSoundOnceAskedAgain);
}

// The four-segment layout with blocks of VOL redirected into the last area
// blocks, which a shrink of the area gives up: they move to free blocks
// below while the tables and their copies stay equal in every cut state.
TEST(NwPartResize, ACutWhileTheAreaGivesUpReplacementBlocksLeavesEqualTableCopies) {
    DiskSpec spec = Quartered();
    const VolumeSpec& vol = spec.volumes[0];
    for (uint32_t k = 0; k < 3; ++k)
        spec.partitions[0].redirects.push_back(
            {45 + k, PartitionSectorOf(spec, vol, 20 + 10 * k, kHotStart) - 48 * 8});
    // A bad block in the free tail the shrink cuts off: its entry goes.
    spec.partitions[0].redirects.push_back({43, 24000});
    const std::string image = BuildDisk(spec);
    {
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        ASSERT_EQ(ResizeTo(disk, kHotStart, 16002), KW_OK);
        RedirectionArea area(disk.Part(kHotStart));
        ASSERT_EQ(area.Initialise(), KW_OK);
        ASSERT_LE(area.GetSectorCount(), 45u * 8); // the blocks were given up
        ASSERT_EQ(area.LoadTables(), KW_OK);
        EXPECT_EQ(area.Redirects()->RedirectedBlocks(), 3u);
    }
    CheckEveryCut(image, kHotStart, 16002, false);
}

// The four-segment layout at the disk's first track with a 161-block area:
// shrunk with its start kept, the new volume tables land on blocks that
// hold the area's error-table copy until the new header takes over.
TEST(NwPartResize, ACutWhereTheNewVolumeTablesMeetTheOldTablesLeavesEqualCopies) {
    DiskSpec spec = Quartered();
    spec.partitions[0].start = 63;
    spec.partitions[0].sectors = 2 * kCyl - 63;
    spec.partitions[0].areaBlocks = 161;
    CheckEveryCut(BuildDisk(spec), 63, 16002, false);
}

// A signature-form partition shrunk with its start kept takes the default
// hot-fix area of its new size, made over its old system sectors while its
// segments keep theirs; where the new volume-table zone would reach the
// first segment, the largest smaller area whose zone does not. Every file
// stays, in every cut state.
TEST(NwPartResize, ASignaturePartitionShrunkWithItsStartKeptTakesAHotFixArea) {
    DiskSpec spec = Spread(false);
    spec.volumes[0].segments = {{0, 160 + 400, 300}}; // SYS at partition sector 592
    const std::string image = BuildDisk(spec);
    const FileMap files = FilesOf(image);
    struct Case {
        uint32_t size;
        uint32_t area; // 0: the signature form stays
    };
    // 1,500 blocks: 31 of the area; 2,500: 50; 3,000: 60, whose zone
    // (480 + 160 sectors) would reach SYS: 432 sectors end where SYS starts.
    for (const Case& c : {Case{12000, 248}, Case{20000, 400}, Case{24000, 432}}) {
        SCOPED_TRACE(c.size);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        ASSERT_EQ(ResizeTo(disk, kHotStart, c.size), KW_OK);
        disk.Close();
        const std::string after = disk.Bytes();
        const uint64_t header = uint64_t{kHotStart + 0x20} * kSector;
        if (c.area != 0) {
            EXPECT_EQ(after.compare(header, 8, "HOTFIX00"), 0);
            EXPECT_EQ(Le32(after, header + 24), c.area);
        } else {
            EXPECT_NE(after.compare(header, 8, "HOTFIX00"), 0);
        }
        ExpectIntact(after, files);
        ExpectEngineCheckPasses(after, kHotStart);
    }
    CheckEveryCut(image, kHotStart, 12000, false);
    CheckEveryCut(image, kHotStart, 24000, false);
}

// The partition at `start` has a hot-fix area of at least `least` sectors
// whose current header names it, and the four volume-table copies behind
// it are equal.
void ExpectHotfixForm(const std::string& disk, uint32_t start, uint32_t least) {
    const uint64_t base = uint64_t{start} * kSector;
    uint32_t best = 0, area = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t h = base + (0x20 + 0x20 * k) * kSector;
        const uint32_t counter = Le32(disk, h + 14) & 0xFFFF;
        if (disk.compare(h, 8, "HOTFIX00") == 0 && counter > best) {
            best = counter;
            area = Le32(disk, h + 24);
        }
    }
    ASSERT_GE(area, least);
    const uint64_t first = base + uint64_t{area + 32} * kSector;
    for (uint32_t k = 1; k < 4; ++k)
        EXPECT_EQ(disk.compare(first + 32 * k * kSector, kSector, disk, first, kSector), 0)
            << "volume table copy " << k;
}

DiskSpec SmallSignature();

// A signature-form partition whose first segment lies right behind its
// volume tables (partition sector 192), shrunk with its start kept: the
// default hot-fix area of the new size is made once the segments in the
// way of its volume-table zone have moved behind it (SYS's start moves up
// within its own sectors, each step committed on its own). Sizes across
// the limits' range, off the grid and from the lowest, are made and
// walked; a cut after any write (writes reordered between flushes) loses
// nothing and leaves every table equal to its copy.
TEST(NwPartResize, ASignaturePartitionWithASegmentBehindItsTablesTakesTheDefaultArea) {
    struct Case {
        const char* what;
        DiskSpec spec;
        uint32_t cutAt; // 0: the lowest size
    };
    DiskSpec packed = Spread(false); // DATA right behind SYS
    packed.volumes[1].segments = {{0, 160 + 300 * 8, 100}};
    const Case cases[] = {
        {"SYS and DATA", Spread(false), 12000},
        {"SYS and DATA right behind it", packed, 12000},
        {"SYS alone, 16,384 sectors", SmallSignature(), 14017},
        {"SYS alone, the lowest size", SmallSignature(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(c.spec);
        const FileMap files = FilesOf(image);
        const uint32_t start = c.spec.partitions[0].start;
        const uint32_t old = c.spec.partitions[0].sectors;
        uint32_t low = 0;
        ASSERT_NO_FATAL_FAILURE(LowestSizeOf(image, start, false, &low));
        ASSERT_LT(low, old);
        const uint32_t steps = kwtest::SizedForBuild(8, 3);
        for (uint32_t k = 0; c.cutAt != 0 && k < steps; ++k) {
            const uint32_t size = low + uint32_t(uint64_t{old - low} * k / steps) + (k % 2);
            SCOPED_TRACE(size);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(ResizeTo(disk, start, size), KW_OK);
            disk.Close();
            EXPECT_GE(EntrySectors(disk.Bytes()), size);
            EXPECT_LT(EntrySectors(disk.Bytes()), size + 8 * 16);
            ExpectHotfixForm(disk.Bytes(), start, 200);
            ExpectIntact(disk.Bytes(), files);
            ExpectEngineCheckPasses(disk.Bytes(), start);
        }
        const uint32_t size = c.cutAt != 0 ? c.cutAt : low;
        {
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(ResizeTo(disk, start, size), KW_OK);
            disk.Close();
            ExpectHotfixForm(disk.Bytes(), start,
                             c.cutAt == 14017 ? DefaultAreaSectors(14017) : 200);
        }
        CheckEveryCut(image, start, size, false);
    }
}

// The same shrink with SYS at partition sector 352 and a plan handed in (or
// none) that leaves it in the way of the new area's volume tables (sectors
// 320-416 behind the area of 288): it is refused before anything is
// written, where those tables would be written over SYS. The plan the
// limits make moves SYS out of the zone first: made, and cut at every write.
TEST(NwPartResize, ASegmentInTheNewZoneIsMovedOutFirstOrTheShrinkRefused) {
    struct Case {
        const char* what;
        uint32_t disposition;
        uint32_t newStart; // from the new area's origin
        bool planned;
    };
    const Case cases[] = {
        {"no plan", 0, 0, false},
        {"kept where it lies, its plan's numbers past the zone", NETWSI_LIMITS::KEEP, 200, true},
        {"moved whole onto the last volume table", NETWSI_LIMITS::MOVE, 159, true},
    };
    DiskSpec spec = SmallSignature();
    spec.volumes[0].segments = {{0, 320, 300}}; // partition sector 352
    const std::string image = BuildDisk(spec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* pi = disk.Part(2048);
        auto limits = LimitsOf(pi);
        limits->AnchorStart();
        limits->SetSize(14017, false);
        ASSERT_EQ(limits->GetResult(), KW_OK);
        ASSERT_EQ(limits->GetRedirectionSize(), DefaultAreaSectors(14017));
        NetW_Segment* sys = SegmentsOf(pi);
        NETWSI_LIMITS* handed = nullptr;
        if (c.planned) {
            handed = new NETWSI_LIMITS(sys);
            handed->disposition = c.disposition;
            handed->newStart = c.newStart;
            handed->newSize = sys->getSectorsInSegment();
        }
        limits->SetSegmentLimits(sys->EntryIndex(), handed);
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        EXPECT_EQ(volume->ResizeWithLimits(limits.get(), false, nullptr), ERR_NW_SEGMENT_LIMITS);
        EXPECT_TRUE(disk.Bytes() == image);
    }
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    ASSERT_EQ(ResizeTo(disk, 2048, 14017), KW_OK);
    disk.Close();
    ExpectHotfixForm(disk.Bytes(), 2048, DefaultAreaSectors(14017));
    ExpectIntact(disk.Bytes(), FilesOf(image));
    ExpectEngineCheckPasses(disk.Bytes(), 2048);
    CheckEveryCut(image, 2048, 14017, false);
}

// A shrink deep enough that DATA changes in place with a new start (grown
// at its front, then cut at its end): the relocation passes that empty its
// end and the move of its FAT block from its stand-in to its planned place
// are each whole in every cut state (both FAT copies equal, every chain
// sound).
TEST(NwPartResize, ACutWhileASegmentChangesInPlaceWithANewStartLosesNothing) {
    CheckEveryCut(BuildDisk(Spread()), kHotStart, 2289, false);
}

// Two one-cylinder hot-fix partitions of one mirror group, each with a
// free cylinder before it, areas of `primaryArea` and 48 blocks.
constexpr uint32_t kMirrorA = 2 * kCyl;
constexpr uint32_t kMirrorB = 4 * kCyl;

DiskSpec MirrorPair(uint32_t primaryArea) {
    DiskSpec d;
    d.sectors = 6 * kCyl;
    PartitionSpec a;
    a.start = kMirrorA;
    a.sectors = kCyl;
    a.id = 0x6000A;
    a.areaBlocks = primaryArea;
    PartitionSpec b = a;
    b.start = kMirrorB;
    b.id = 0x6000B;
    b.areaBlocks = 48;
    a.mirrorMembers = b.mirrorMembers = {a.id, b.id};
    d.partitions = {a, b};
    VolumeSpec sys;
    sys.name = "SYS";
    sys.segments = {{0, 160, 100}};
    sys.files = {{"a", 4}, {"b", 9}};
    VolumeSpec mir = sys;
    mir.name = "MIR";
    mir.segments = {{1, 160, 100}};
    d.volumes = {sys, mir};
    return d;
}

TEST(NwPartResize, MirrorMembersFollowTheirPrimary) {
    const std::string image = BuildDisk(MirrorPair(48));
    const FileMap files = FilesOf(image);
    struct Case {
        uint32_t size;
        bool endKept;
    };
    // With the end kept: a growth, a cut, and (in two steps each) a short
    // cut and a short growth whose new system zone would meet the live one.
    for (const Case& c :
         {Case{2 * kCyl - 3, false}, Case{kCyl - 4000, false}, Case{kCyl + 4000, true},
          Case{kCyl - 2000, true}, Case{kCyl - 3, true}, Case{kCyl + 301, true}}) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.endKept);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        disk.Part(kMirrorA)->ulRoom = 2 * kCyl;
        disk.Part(kMirrorB)->ulRoom = 2 * kCyl;
        ASSERT_EQ(ResizeTo(disk, kMirrorA, c.size, c.endKept), KW_OK);
        disk.Close();
        const std::string after = disk.Bytes();
        // Each member moved the same way.
        const uint32_t a = c.endKept ? kMirrorA + kCyl - c.size : kMirrorA;
        const uint32_t b = c.endKept ? kMirrorB + kCyl - c.size : kMirrorB;
        EXPECT_EQ(Le32(after, 446 + 8), a);
        EXPECT_EQ(Le32(after, 446 + 16 + 8), b);
        EXPECT_EQ(EntrySectors(after, 0), c.size);
        EXPECT_EQ(EntrySectors(after, 1), c.size);
        // Both data areas alike.
        const uint64_t ha = uint64_t{a + 0x20} * kSector;
        const uint64_t hb = uint64_t{b + 0x20} * kSector;
        EXPECT_EQ(Le32(after, ha + 20), Le32(after, hb + 20));
        EXPECT_EQ(Le32(after, ha + 24), Le32(after, hb + 24));
        ExpectIntact(after, files);
        // Still one group: the flags come from the mirror headers.
        NwDisk again(after);
        ASSERT_EQ(again.Open(), KW_OK);
        ASSERT_NE(again.Part(a), nullptr);
        ASSERT_NE(again.Part(b), nullptr);
        EXPECT_EQ(again.Part(a)->ulFlags2 & (PI2_PART_MIRROR | PI2_HAS_MIRROR), PI2_HAS_MIRROR);
        EXPECT_EQ(again.Part(b)->ulFlags2 & (PI2_PART_MIRROR | PI2_HAS_MIRROR), PI2_PART_MIRROR);
    }
    // A cut anywhere in the group's resize loses nothing in either member
    // (the primary's record follows its disk when a member fails after it).
    CheckEveryCut(image, kMirrorA, kCyl - 2000, true);
    CheckEveryCut(image, kMirrorA, kCyl - 300, true);
}

// Every size the limits offer the pair at kMirrorA and `second`, both
// anchors: made alike on both members.
void CheckMirrorSizes(const DiskSpec& spec, uint32_t second) {
    const std::string image = BuildDisk(spec);
    const FileMap files = FilesOf(image);
    auto open = [&](NwDisk& disk, bool endKept) {
        EXPECT_EQ(disk.Open(), KW_OK);
        disk.Part(kMirrorA)->ulRoom = disk.Part(second)->ulRoom = 3 * kCyl;
        auto limits = LimitsOf(disk.Part(kMirrorA));
        EXPECT_NE(limits, nullptr);
        endKept ? limits->AnchorEnd() : limits->AnchorStart();
        return limits;
    };
    for (const bool endKept : {false, true}) {
        SCOPED_TRACE(endKept);
        uint32_t low = 0, high = 0;
        {
            NwDisk disk(image);
            auto limits = open(disk, endKept);
            ASSERT_NE(limits, nullptr);
            low = limits->GetMinSize();
            high = limits->GetMaxSize();
        }
        std::vector<uint32_t> sizes = {low, low + 1, high - 1, high};
        const uint32_t steps = kwtest::SizedForBuild(3, 2);
        for (uint32_t k = 1; k < steps; ++k)
            sizes.push_back(low + uint32_t(uint64_t{high - low} * k / steps));
        for (const uint32_t size : sizes) {
            SCOPED_TRACE(size);
            NwDisk disk(image);
            auto limits = open(disk, endKept);
            ASSERT_NE(limits, nullptr);
            limits->SetSize(size, false);
            ASSERT_EQ(limits->GetResult(), KW_OK);
            const uint32_t made = limits->GetSize();
            kwRet rc = KW_OK;
            {
                OpenPartitionVolume volume(disk.Part(kMirrorA));
                ASSERT_EQ(volume.Result(), KW_OK);
                rc = volume->ResizeWithLimits(limits.get(), false, nullptr);
            }
            disk.Close();
            const std::string after = disk.Bytes();
            ASSERT_EQ(rc, KW_OK) << (after == image ? "nothing written" : "after writes");
            const uint32_t a = Le32(after, 446 + 8), b = Le32(after, 446 + 16 + 8);
            EXPECT_EQ(int64_t{a} - kMirrorA, int64_t{b} - second);
            EXPECT_EQ(EntrySectors(after, 0), made);
            EXPECT_EQ(EntrySectors(after, 1), made);
            NwDisk again(after);
            ASSERT_EQ(again.Open(), KW_OK);
            RedirectionArea ra(again.Part(a)), rb(again.Part(b));
            ASSERT_EQ(ra.Initialise(), KW_OK);
            ASSERT_EQ(rb.Initialise(), KW_OK);
            EXPECT_EQ(ra.DataAreaSectors(), rb.DataAreaSectors());
            ExpectIntact(after, files);
        }
    }
}

// Every size the limits offer a sound mirror pair of two-cylinder members
// (off the cylinder grid, both anchors, the primary's area larger than the
// member's) is made on both members alike (same start change, size and data
// area, every file kept).
TEST(NwPartResize, EverySizeAMirrorPrimaryOffersIsMadeOnBothMembers) {
    constexpr uint32_t kB = 5 * kCyl;
    DiskSpec spec = MirrorPair(81);
    spec.sectors = 8 * kCyl;
    spec.partitions[0].sectors = spec.partitions[1].sectors = 2 * kCyl - 2;
    spec.partitions[1].start = kB;
    // 8 KB blocks: the areas (648 and 384 sectors) lie off each other's
    // block grid; each changes by the primary's change, so a shrink plan
    // that slides a segment suits both.
    DiskSpec wide = spec;
    for (VolumeSpec& v : wide.volumes) {
        v.shift = 4;
        v.segments[0].blocks = 1500;
    }
    for (const DiskSpec& layout : {spec, wide})
        CheckMirrorSizes(layout, kB);
}

// Checks that refuse a resize before anything is written.
TEST(NwPartResize, RefusedResizesWriteNothing) {
    struct Case {
        const char* what;
        uint32_t primaryArea;
        int heldHandles;    // partition handles taken before the resize
        bool memberShrinks; // the member's room falls below the size chosen
        uint32_t hostUses;  // 1: the primary, 2: the member has a host drive letter
        kwRet code;
    };
    const Case cases[] = {
        {"no handle left for a member", 48, 4, false, 0, ERR_BAD_HANDLE},
        {"a member cannot take the data area", 48, 0, true, 0, ERR_NO_ROOM_TO_RESIZE},
        // A partition the host uses is never written, nor its group.
        {"the primary in use by the host", 48, 0, false, 1, ERR_WRITE_PROTECTED},
        {"a member in use by the host", 48, 0, false, 2, ERR_WRITE_PROTECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(MirrorPair(c.primaryArea));
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* primary = disk.Part(kMirrorA);
        PARTITION_INFO* member = disk.Part(kMirrorB);
        primary->ulRoom = member->ulRoom = 2 * kCyl;
        auto limits = LimitsOf(primary);
        ASSERT_NE(limits, nullptr);
        limits->SetSize(2 * kCyl, false);
        if (limits->GetResult() != KW_OK) {
            EXPECT_EQ(limits->GetResult(), c.code);
            EXPECT_TRUE(disk.Bytes() == image);
            continue;
        }
        if (c.memberShrinks)
            member->ulRoom = member->NumSects;
        if (c.hostUses != 0)
            (c.hostUses == 1 ? primary : member)->ulFlags |= PI_HOST_LETTER;
        OpenPartitionVolume volume(primary);
        ASSERT_EQ(volume.Result(), KW_OK);
        // The handles held leave too few below a table of eight.
        if (c.heldHandles != 0)
            kwLogSetHandleLimit(8);
        std::vector<kwhandle> held(c.heldHandles);
        for (kwhandle& h : held)
            ASSERT_EQ(kwLogOpen(primary, &h), KW_OK);
        EXPECT_EQ(volume->ResizeWithLimits(limits.get(), false, nullptr), c.code);
        for (kwhandle h : held)
            kwLogClose(h);
        kwLogSetHandleLimit(0);
        EXPECT_TRUE(disk.Bytes() == image);
        EXPECT_EQ(primary->NumSects, kCyl);
    }
}

TEST(NwPartResize, ASegmentMovesOnlyToAFreeRunApartFromItself) {
    const std::string image = BuildDisk(Spread());
    const FileMap files = FilesOf(image);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    {
        PARTITION_INFO* pi = disk.Part(kHotStart);
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        NetW_Segment* sys = SegmentsOf(pi);
        NetW_Segment* data = sys->nextInPartition;
        const uint32_t at = data->GetStartSector();
        const uint32_t size = data->getSectorsInSegment();
        const uint32_t sysEnd = sys->GetStartSector() + sys->getSectorsInSegment();
        struct Case {
            const char* what;
            uint32_t start;
            uint32_t count;
        };
        const Case refused[] = {
            {"onto its own run", at - 8, size},
            {"too short", at - 4 * size, size - 8},
            {"onto SYS", sysEnd - 8, size},
            {"before the data area", 100, size},
            {"past the data area", pi->NumSects - size + 8, size},
        };
        for (const Case& c : refused) {
            SCOPED_TRACE(c.what);
            FreeSpace target(pi, c.start, c.count);
            EXPECT_EQ(volume->MoveSegment(data, &target, false, false), ERR_NW_REGION_INVALID);
            EXPECT_TRUE(disk.Bytes() == image);
        }
        // Right behind SYS, with the bad-sector test of the new run.
        FreeSpace target(pi, sysEnd, size);
        ASSERT_EQ(volume->MoveSegment(data, &target, true, false), KW_OK);
        EXPECT_EQ(data->GetStartSector(), sysEnd);
        // No start goes below the origin: nothing shifts.
        EXPECT_EQ(volume->ShiftSegmentStarts(-161), ERR_NW_SEGMENT_LIMITS);
        EXPECT_EQ(sys->getStartingDiskSector(), 160u);
    }
    disk.Close();
    ExpectIntact(disk.Bytes(), files);
    ExpectEngineCheckPasses(disk.Bytes(), kHotStart);
}

// A segment moved into free space of another NetWare partition: its data
// and its entry go there, the volume is whole.
TEST(NwPartResize, ASegmentMovesIntoAnotherPartition) {
    DiskSpec spec = Spread();
    PartitionSpec other;
    other.start = 3 * kCyl;
    other.sectors = kCyl;
    other.id = kSigId;
    other.hotfix = false;
    spec.partitions.push_back(other);
    const std::string image = BuildDisk(spec);
    const FileMap files = FilesOf(image);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    {
        PARTITION_INFO* pi = disk.Part(kHotStart);
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        NetW_Segment* data = SegmentsOf(pi)->nextInPartition;
        FreeSpace target(disk.Part(3 * kCyl), 32 + 160 + 800, data->getSectorsInSegment());
        // Not into a partition the host uses: nothing is written.
        disk.Part(3 * kCyl)->ulFlags |= PI_HOST_LETTER;
        EXPECT_EQ(volume->MoveSegment(data, &target, false, false), ERR_WRITE_PROTECTED);
        EXPECT_TRUE(disk.Bytes() == image);
        disk.Part(3 * kCyl)->ulFlags &= ~PI_HOST_LETTER;
        ASSERT_EQ(volume->MoveSegment(data, &target, false, false), KW_OK);
        EXPECT_EQ(data->GetPartition(), disk.Part(3 * kCyl));
        EXPECT_EQ(SegmentsOf(pi)->nextInPartition, nullptr);
    }
    disk.Close();
    ExpectIntact(disk.Bytes(), files);
    const NwWalker walker(disk.Bytes());
    EXPECT_EQ(walker.Volumes(), (std::vector<std::string>{"SYS", "DATA"}));
    ExpectEngineCheckPasses(disk.Bytes(), 3 * kCyl);
    // The same move cut after every write: the segment is always named by
    // one of the two partitions.
    std::vector<kwtest::DiskEvent> log;
    {
        NwDisk again(image);
        again.Record(&log);
        ASSERT_EQ(again.Open(), KW_OK);
        PARTITION_INFO* pi = again.Part(kHotStart);
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        NetW_Segment* data = SegmentsOf(pi)->nextInPartition;
        FreeSpace target(again.Part(3 * kCyl), 32 + 160 + 800, data->getSectorsInSegment());
        ASSERT_EQ(volume->MoveSegment(data, &target, false, false), KW_OK);
    }
    kwtest::ForEachCutState(image, log, [&](const std::string& state, size_t k) {
        SCOPED_TRACE(k);
        ExpectIntact(state, files);
        ExpectEngineCheckPassesEverywhere(state);
    });
    // And with each write, then each flush, failing: answered, nothing lost.
    ForEachFailedWrite(
        image,
        [](NwDisk& d) {
            OpenPartitionVolume volume(d.Part(kHotStart));
            if (volume.Result() != KW_OK)
                return volume.Result();
            NetW_Segment* data = SegmentsOf(d.Part(kHotStart))->nextInPartition;
            FreeSpace target(d.Part(3 * kCyl), 32 + 160 + 800, data->getSectorsInSegment());
            return volume->MoveSegment(data, &target, false, false);
        },
        [&](kwRet rc, size_t, const std::string& state) {
            EXPECT_EQ(rc, ERR_WRITE_FAULT);
            ExpectIntact(state, files);
            ExpectEngineCheckPassesEverywhere(state);
        });
}

// A partition whose volume table is full takes no further segment.
TEST(NwPartResize, ASegmentMovesIntoNoFullPartition) {
    DiskSpec spec = Spread();
    PartitionSpec other;
    other.start = 3 * kCyl;
    other.sectors = kCyl;
    other.id = kSigId;
    other.hotfix = false;
    spec.partitions.push_back(other);
    for (uint32_t i = 0; i < 8; ++i) {
        VolumeSpec v;
        v.name = "V" + std::to_string(i);
        v.segments = {{1, 160 + 600 * i, 70}};
        v.files = {{"f", 2}};
        spec.volumes.push_back(v);
    }
    const std::string image = BuildDisk(spec);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(kHotStart);
    OpenPartitionVolume volume(pi);
    ASSERT_EQ(volume.Result(), KW_OK);
    NetW_Segment* data = SegmentsOf(pi)->nextInPartition;
    FreeSpace target(disk.Part(3 * kCyl), 32 + 160 + 4800, data->getSectorsInSegment());
    EXPECT_EQ(volume->MoveSegment(data, &target, false, false), ERR_NW_TOO_MANY_SEGMENTS);
    EXPECT_TRUE(disk.Bytes() == image);
}

// A segment never moves into a partition that lists its volume's place
// already (a mirror member, or a table naming the same volume and
// position), nor between partitions of a mirror group: only one table would
// change. Each refusal comes before any write.
TEST(NwPartResize, ASegmentMovesIntoNoPartitionHoldingItsPlace) {
    // DATA(0) of Spread, and a third partition whose one volume is renamed
    // DATA at position 0 as well.
    DiskSpec spread = Spread();
    PartitionSpec other;
    other.start = 3 * kCyl;
    other.sectors = kCyl;
    other.id = kSigId;
    other.hotfix = false;
    spread.partitions.push_back(other);
    VolumeSpec twin;
    twin.name = "XXXX";
    twin.segments = {{1, 160, 70}};
    twin.files = {{"f", 2}};
    spread.volumes.push_back(twin);
    std::string twinImage = BuildDisk(spread);
    for (uint32_t k = 0; k < 4; ++k)
        twinImage.replace(VolumeTableOffset(other, k) + 32 + 1, 4, "DATA");
    struct Case {
        const char* what;
        std::string image;
        uint32_t from;
        int segment; // in the source's list
        uint32_t to;
        uint32_t at; // from the target's volume-table origin
        kwRet code;
    };
    const Case cases[] = {
        {"the same volume and position", twinImage, kHotStart, 1, 3 * kCyl, 160 + 800,
         ERR_NW_REGION_INVALID},
        {"a primary's segment into its mirror", BuildDisk(MirrorPair(48)), kMirrorA, 0, kMirrorB,
         160 + 2000, ERR_NW_MIRROR_OUT_OF_SYNC},
        {"a member's segment into its primary", BuildDisk(MirrorPair(48)), kMirrorB, 0, kMirrorA,
         160 + 2000, ERR_NW_MIRROR_OUT_OF_SYNC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NwDisk disk(c.image);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* pi = disk.Part(c.from);
        PARTITION_INFO* tpi = disk.Part(c.to);
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        NetW_Segment* s = SegmentsOf(pi);
        for (int i = 0; i < c.segment; ++i)
            s = s->nextInPartition;
        FreeSpace target(tpi, tpi->ulLDABeginSector + c.at, s->getSectorsInSegment());
        EXPECT_EQ(volume->MoveSegment(s, &target, false, false), c.code);
        EXPECT_TRUE(disk.Bytes() == c.image);
    }
}

// A secondary member of a mirror group changes only with its primary:
// resized, a segment resized or moved on its own, it is refused before any
// write (the primary's own resize, which the members follow, is tested
// above).
TEST(NwPartResize, AMirrorSecondaryIsNeverChangedAlone) {
    const std::string image = BuildDisk(MirrorPair(48));
    const std::vector<std::pair<const char*, std::function<kwRet(NwDisk&)>>> changes = {
        {"a partition resize", [](NwDisk& disk) { return ResizeTo(disk, kMirrorB, kCyl - 4000); }},
        {"a partition resize, end kept",
         [](NwDisk& disk) { return ResizeTo(disk, kMirrorB, kCyl - 2000, true); }},
        {"a segment shrink",
         [](NwDisk& disk) {
             NetW_Segment* s = SegmentsOf(disk.Part(kMirrorB));
             return ResizeSegment(s, s->getStartingDiskSector(), 60 * 8, 0, 0, false);
         }},
        {"a segment growth step",
         [](NwDisk& disk) {
             NetW_Segment* s = SegmentsOf(disk.Part(kMirrorB));
             return GrowSegment(s, s->getSectorsInSegment() + 8, s->getStartingDiskSector());
         }},
        {"a segment move in its partition",
         [](NwDisk& disk) {
             PARTITION_INFO* pi = disk.Part(kMirrorB);
             OpenPartitionVolume volume(pi);
             NetW_Segment* s = SegmentsOf(pi);
             FreeSpace target(pi, pi->ulLDABeginSector + 160 + 4000, s->getSectorsInSegment());
             return volume.Result() != KW_OK ? volume.Result()
                                             : volume->MoveSegment(s, &target, false, false);
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        disk.Part(kMirrorA)->ulRoom = disk.Part(kMirrorB)->ulRoom = 2 * kCyl;
        EXPECT_EQ(change(disk), ERR_NW_MIRROR_OUT_OF_SYNC);
        EXPECT_TRUE(disk.Bytes() == image);
    }
}

// The partition of Spread two cylinders in, with free space before it and
// `redirects` blocks of SYS redirected.
DiskSpec Behind(bool hotfix, uint32_t redirects) {
    DiskSpec d = Spread(hotfix);
    PartitionSpec& p = d.partitions[0];
    p.start = 2 * kCyl;
    for (uint32_t k = 0; k < redirects; ++k)
        p.redirects.push_back({30 + k, 160 + 8 * (10 + 7 * k)});
    return d;
}

// The start moves, the end stays: growth to the front, or a front given up
// (SYS, in the way of the new system zone, moves behind it whole).
TEST(NwPartResize, TheStartMovesWithTheSystemAreaBuiltWhereNothingLives) {
    struct Case {
        const char* what;
        bool hotfix;
        uint32_t redirects;
        int32_t growth;
        uint32_t area; // after; 0: signature form
    };
    // The split keeps the data area in whole 8-sector units: a signature
    // partition whose new size is not a multiple of 8 gets a hot-fix area.
    const int32_t cyl = int32_t(kCyl);
    const Case cases[] = {
        {"hot-fix", true, 0, cyl, 384},
        {"hot-fix with redirected blocks", true, 3, cyl + 5, 384},
        {"signature, whole units", false, 0, cyl + 5, 0},          // 48,200 sectors
        {"signature, a new hot-fix area", false, 0, cyl + 2, 200}, // 48,197
        {"hot-fix, front given up", true, 0, -4000, 384},
        {"hot-fix with redirected blocks, front given up", true, 3, -4003, 384},
        {"signature, front given up", false, 0, -4002, 0},                          // 28,128
        {"signature, front given up for a new hot-fix area", false, 0, -4000, 200}, // 28,130
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(Behind(c.hotfix, c.redirects));
        const FileMap files = FilesOf(image);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        const uint32_t size = uint32_t(2 * cyl + c.growth);
        const uint32_t start = uint32_t(2 * cyl - c.growth);
        ASSERT_EQ(ResizeTo(disk, 2 * kCyl, size, true), KW_OK);
        disk.Close();
        const std::string after = disk.Bytes();
        EXPECT_EQ(EntryStart(after), start);
        EXPECT_EQ(EntrySectors(after), size);
        ExpectIntact(after, files);
        const uint64_t header = uint64_t{start + 0x20} * kSector;
        if (c.area != 0)
            EXPECT_EQ(Le32(after, header + 24), c.area);
        else
            EXPECT_EQ(Le32(after, uint64_t{start} * kSector + 20), size);
        ExpectEngineCheckPasses(after, start);
    }
}

// A growth to the front changes no segment: a segment plan the limits carry
// (as a caller may set one) is left unused, and the partition grows.
TEST(NwPartResize, AFrontGrowthLeavesASegmentPlanUnused) {
    const std::string image = BuildDisk(Behind(true, 0));
    const FileMap files = FilesOf(image);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(2 * kCyl);
    auto limits = LimitsOf(pi);
    ASSERT_NE(limits, nullptr);
    limits->AnchorEnd();
    limits->SetSize(3 * kCyl, false);
    ASSERT_EQ(limits->GetResult(), KW_OK);
    ASSERT_EQ(limits->GetNewStart(), kCyl);
    NetW_Segment* sys = SegmentsOf(pi);
    auto* plan = new NETWSI_LIMITS(sys);
    plan->disposition = NETWSI_LIMITS::IN_PLACE_END;
    limits->SetSegmentLimits(sys->EntryIndex(), plan);
    {
        OpenPartitionVolume volume(pi);
        ASSERT_EQ(volume.Result(), KW_OK);
        ASSERT_EQ(volume->ResizeWithLimits(limits.get(), false, nullptr), KW_OK);
    }
    disk.Close();
    EXPECT_EQ(EntryStart(disk.Bytes()), kCyl);
    EXPECT_EQ(EntrySectors(disk.Bytes()), 3 * kCyl);
    ExpectIntact(disk.Bytes(), files);
    ExpectEngineCheckPasses(disk.Bytes(), kCyl);
}

// Grows the partition at 2 * kCyl to the front by `growth` sectors, end
// kept, with the hot-fix area dropped (the split asks for none).
kwRet GrowDroppingTheArea(NwDisk& disk, int32_t growth) {
    PARTITION_INFO* pi = disk.Part(2 * kCyl);
    auto limits = LimitsOf(pi);
    if (limits == nullptr)
        return ERR_NO_MEMORY;
    limits->AnchorEnd();
    limits->SetSize(uint32_t(int32_t(2 * kCyl) + growth), false);
    if (limits->GetResult() != KW_OK)
        return limits->GetResult();
    limits->SetRedirectionSize(0);
    OpenPartitionVolume volume(pi);
    return volume.Result() != KW_OK ? volume.Result()
                                    : volume->ResizeWithLimits(limits.get(), false, nullptr);
}

// A growth to the front that drops the hot-fix area: the replacement blocks
// go home, the partition takes the signature form, and a cut after any
// write (writes reordered between flushes) leaves the old partition or the
// new one, every file whole.
TEST(NwPartResize, AFrontGrowthDropsTheHotfixAreaWithItsBlocksHome) {
    for (uint32_t redirects : {0u, 3u}) {
        SCOPED_TRACE(redirects);
        const std::string image = BuildDisk(Behind(true, redirects));
        const FileMap files = FilesOf(image);
        std::vector<kwtest::DiskEvent> log;
        {
            NwDisk disk(image);
            disk.Record(&log);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(GrowDroppingTheArea(disk, int32_t(kCyl)), KW_OK);
            disk.Close();
            const std::string after = disk.Bytes();
            EXPECT_EQ(EntryStart(after), kCyl);
            EXPECT_EQ(EntrySectors(after), 3 * kCyl);
            EXPECT_EQ(after.compare(uint64_t{kCyl} * kSector + 1, 12, "Nw_PaRtItIoN"), 0);
            EXPECT_EQ(Le32(after, uint64_t{kCyl} * kSector + 20), 3 * kCyl);
            ExpectIntact(after, files);
            ExpectEngineCheckPasses(after, kCyl);
        }
        const size_t states = kwtest::ForEveryCutState(image, log, [&](const std::string& state) {
            const uint32_t start = EntryStart(state);
            EXPECT_TRUE(start == kCyl || start == 2 * kCyl) << start;
            ExpectIntact(state, files);
            ExpectEngineCheckPassesEverywhere(state);
        });
        EXPECT_GT(states, 3u);
    }
    // A mirror group's primary, whose group lives in the area, cannot drop
    // it, growing or shrinking, and writes nothing.
    for (int32_t growth : {4000, -4000}) {
        SCOPED_TRACE(growth);
        const std::string image = BuildDisk(MirrorPair(48));
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        disk.Part(kMirrorA)->ulRoom = disk.Part(kMirrorB)->ulRoom = 2 * kCyl;
        EXPECT_EQ(GrowDroppingTheArea(disk, growth), ERR_NW_MIRROR_KEEPS_AREA);
        EXPECT_TRUE(disk.Bytes() == image);
    }
}

// Behind with two blocks of DATA redirected (DATA stays where it is when
// the front is given up: its replacement blocks' data must go home).
DiskSpec BehindDataRedirected() {
    DiskSpec d = Behind(true, 0);
    d.partitions[0].redirects = {{30, 18560 + 8 * 5}, {31, 18560 + 8 * 40}};
    return d;
}

// A shrink with the end kept that drops the hot-fix area: the segments in
// the way move behind the new zone (reading redirected blocks through the
// area), the replacement blocks of what stays go home, and the partition
// takes the signature form; a cut after any write (writes reordered between
// flushes) leaves the old partition or the new one, every file whole. A
// short cut is made in two steps, the second dropping the area.
TEST(NwPartResize, AnEndKeptShrinkDropsTheHotfixAreaWithItsBlocksHome) {
    struct Case {
        const char* what;
        DiskSpec spec;
        int32_t growth;
        bool cut; // swept at every write
    };
    const Case cases[] = {
        {"SYS in the way, its blocks redirected", Behind(true, 2), -4000, true},
        {"DATA's blocks redirected, staying", BehindDataRedirected(), -4000, true},
        {"a short cut, in two steps", BehindDataRedirected(), -300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(c.spec);
        const FileMap files = FilesOf(image);
        const uint32_t start = uint32_t(int32_t(2 * kCyl) - c.growth);
        const uint32_t size = uint32_t(int32_t(2 * kCyl) + c.growth);
        std::vector<kwtest::DiskEvent> log;
        {
            NwDisk disk(image);
            disk.Record(&log);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(GrowDroppingTheArea(disk, c.growth), KW_OK);
            disk.Close();
            const std::string after = disk.Bytes();
            EXPECT_EQ(EntryStart(after), start);
            EXPECT_EQ(EntrySectors(after), size);
            EXPECT_EQ(after.compare(uint64_t{start} * kSector + 1, 12, "Nw_PaRtItIoN"), 0);
            EXPECT_EQ(Le32(after, uint64_t{start} * kSector + 20), size);
            ExpectIntact(after, files);
            ExpectEngineCheckPasses(after, start);
        }
        if (!c.cut)
            continue;
        const size_t states = kwtest::ForEveryCutState(image, log, [&](const std::string& state) {
            const uint32_t at = EntryStart(state);
            EXPECT_TRUE(at == start || at == 2 * kCyl) << at;
            ExpectIntact(state, files);
            ExpectEngineCheckPassesEverywhere(state);
        });
        EXPECT_GT(states, 3u);
    }
}

// Resizes the partition at `start` to `size` sectors, start kept (or end
// kept at the same size), dropping its hot-fix area. The limits may take a
// size up when `made` is given (it gets the size made), else not.
kwRet DropInPlace(NwDisk& disk, uint32_t start, uint32_t size, bool endKept = false,
                  uint32_t* made = nullptr) {
    PARTITION_INFO* pi = disk.Part(start);
    auto limits = LimitsOf(pi);
    if (limits == nullptr)
        return ERR_NO_MEMORY;
    endKept ? limits->AnchorEnd() : limits->AnchorStart();
    limits->SetSize(size, false);
    if (limits->GetResult() != KW_OK)
        return limits->GetResult();
    if (made != nullptr)
        *made = limits->GetSize();
    else if (limits->GetSize() != size)
        return ERR_BAD_ARGUMENT;
    limits->SetRedirectionSize(0);
    OpenPartitionVolume volume(pi);
    return volume.Result() != KW_OK ? volume.Result()
                                    : volume->ResizeWithLimits(limits.get(), false, nullptr);
}

// The partition at `start` is in the signature form, `size` sectors long:
// no hot-fix header copy left, the signature sector naming the size, and
// the four volume-table copies equal.
void ExpectSignatureForm(const std::string& disk, uint32_t start, uint32_t size) {
    const uint64_t base = uint64_t{start} * kSector;
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_NE(disk.compare(base + (0x20 + 0x20 * k) * kSector, 8, "HOTFIX00"), 0) << k;
    EXPECT_EQ(disk.compare(base + 1, 12, "Nw_PaRtItIoN"), 0);
    EXPECT_EQ(Le32(disk, base + 20), size);
    EXPECT_EQ(EntrySectors(disk), size);
    for (uint32_t k = 1; k < 4; ++k)
        EXPECT_EQ(disk.compare(base + (64 + 32 * k) * kSector, kSector, disk, base + 64 * kSector,
                               kSector),
                  0)
            << "volume table copy " << k;
}

// The image with the area's tables moved off the blocks the signature
// form's volume tables take, as a drop cut after that step leaves it.
std::string TablesMovedOff(const std::string& image, uint32_t start) {
    NwDisk disk(image);
    EXPECT_EQ(disk.Open(), KW_OK);
    RedirectionArea area(disk.Part(start));
    EXPECT_EQ(area.Initialise(), KW_OK);
    EXPECT_EQ(area.MoveTablesOff(kSignatureOrigin), KW_OK);
    disk.Close();
    return disk.Bytes();
}

// The hot-fix area dropped with the start where it is (kept, or the end
// kept at the same size): every replacement block's data goes home, the
// area's tables leave the sectors the signature form's volume tables take
// (its header copies there are not needed: copy 0 still names the area),
// the volume tables and the signature are written, and clearing header
// copy 0 commits. A cut after any write (writes reordered between flushes)
// leaves the area or the signature form, every file whole and every table
// equal to its copy. Sizes of the limits' range are walked too, off the
// cylinder grid; a mirror primary keeps its area (1), writing nothing.
TEST(NwPartResize, AHotFixAreaIsDroppedWithTheStartWhereItIs) {
    struct Case {
        const char* what;
        DiskSpec spec;
        int32_t change;
        bool endKept;
    };
    DiskSpec early = Quartered(); // its area's tables around the new volume tables
    early.partitions[0].start = 63;
    early.partitions[0].sectors = 2 * kCyl - 63;
    early.partitions[0].areaBlocks = 161;
    const Case cases[] = {
        {"SYS's blocks redirected, same size", Behind(true, 2), 0, false},
        {"DATA's blocks redirected, a shrink", BehindDataRedirected(), -4000, false},
        {"the end kept at the same size", BehindDataRedirected(), 0, true},
        {"four segments, a large area, a shrink", early, -1500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(c.spec);
        const uint32_t start = c.spec.partitions[0].start;
        const uint32_t size = uint32_t(int32_t(c.spec.partitions[0].sectors) + c.change);
        {
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(DropInPlace(disk, start, size, c.endKept), KW_OK);
            disk.Close();
            EXPECT_EQ(EntryStart(disk.Bytes()), start);
            ExpectSignatureForm(disk.Bytes(), start, size);
            ExpectIntact(disk.Bytes(), FilesOf(image));
            ExpectEngineCheckPasses(disk.Bytes(), start);
        }
        CheckEveryCutOf(image, start,
                        [&](NwDisk& disk) { return DropInPlace(disk, start, size, c.endKept); });
    }
    // Sizes across the start-kept range, off the grid, from the lowest.
    for (const Case& c : cases) {
        if (c.endKept)
            continue;
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(c.spec);
        const FileMap files = FilesOf(image);
        const uint32_t start = c.spec.partitions[0].start;
        uint32_t low = 0;
        ASSERT_NO_FATAL_FAILURE(LowestSizeOf(image, start, false, &low));
        const uint32_t high = c.spec.partitions[0].sectors;
        const uint32_t steps = kwtest::SizedForBuild(8, 3);
        for (uint32_t k = 0; k <= steps; ++k) {
            const uint32_t size = low + uint32_t(uint64_t{high - low} * k / steps) - (k % 2);
            SCOPED_TRACE(size);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            uint32_t made = 0;
            ASSERT_EQ(DropInPlace(disk, start, std::max(low, size), false, &made), KW_OK);
            EXPECT_LT(made, std::max(low, size) + 2000);
            disk.Close();
            ExpectSignatureForm(disk.Bytes(), start, made);
            ExpectIntact(disk.Bytes(), files);
            ExpectEngineCheckPasses(disk.Bytes(), start);
        }
    }
    // Header copy 0 older than the others (it names an area 8 sectors
    // larger), the tables already off the volume tables' blocks: it is
    // written again before the volume tables take the others' sectors, so
    // that no cut leaves it the only one.
    {
        std::string image = TablesMovedOff(BuildDisk(Behind(true, 0)), 2 * kCyl);
        const uint64_t base = uint64_t{2 * kCyl} * kSector;
        for (uint32_t k = 1; k < 4; ++k)
            ++image[base + (0x20 + 0x20 * k) * kSector + 14];
        const uint64_t first = base + 0x20 * kSector;
        kwbytes::StoreLe32(reinterpret_cast<uint8_t*>(&image[first + 24]),
                           Le32(image, first + 24) + 8);
        ExpectIntact(image, FilesOf(BuildDisk(Behind(true, 0))));
        CheckEveryCutOf(image, 2 * kCyl,
                        [&](NwDisk& disk) { return DropInPlace(disk, 2 * kCyl, 2 * kCyl); });
    }
    for (bool endKept : {false, true}) {
        const std::string pair = BuildDisk(MirrorPair(48));
        NwDisk disk(pair);
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(DropInPlace(disk, kMirrorA, kCyl, endKept), ERR_NW_MIRROR_KEEPS_AREA);
        EXPECT_TRUE(disk.Bytes() == pair);
    }
}

// A drop in place whose replacement block names a home past the data area
// (a damaged entry) is refused before anything is written: copied back, it
// would be written there, or left redirected after the other writes.
TEST(NwPartResize, ADropInPlaceWithAHomePastTheDataAreaWritesNothing) {
    std::string image = BuildDisk(Behind(true, 2));
    {
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        RedirectionArea area(disk.Part(2 * kCyl));
        ASSERT_EQ(area.Initialise(), KW_OK);
        ASSERT_EQ(area.LoadTables(), KW_OK);
        const RedirectTable* table = area.Redirects();
        uint32_t i = 0;
        while (i < table->Entries() && !IsRedirected(table->Get(i)))
            ++i;
        ASSERT_LT(i, table->Entries());
        // Both copies of the table (the fixture's at 160 and 288).
        for (uint64_t at : {160u, 288u})
            kwbytes::StoreLe32(
                reinterpret_cast<uint8_t*>(&image[(uint64_t{2 * kCyl} + at) * kSector + 4 * i]),
                static_cast<uint32_t>(area.DataAreaSectors()));
    }
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    EXPECT_EQ(DropInPlace(disk, 2 * kCyl, 2 * kCyl), ERR_NW_SEGMENT_LIMITS);
    disk.Close();
    EXPECT_TRUE(disk.Bytes() == image);
}

// A partition small enough for the smallest default areas: 31 blocks
// (below 12,808 sectors) or 33 (from there), the one table descriptor at
// sectors 160, 224, 168 and 176 (blocks 20, 28, 21, 22). SYS lies behind the
// volume tables, DATA behind a gap; `hotFixed` of SYS's blocks (its FAT
// block first, then file blocks) stand in the lowest free area blocks, 23 up.
DiskSpec SmallArea(uint32_t areaBlocks, uint32_t sectors, uint32_t hotFixed) {
    DiskSpec d;
    d.sectors = 2 * kCyl;
    PartitionSpec p;
    p.start = kHotStart;
    p.sectors = sectors;
    p.id = kHotId;
    p.areaBlocks = areaBlocks;
    VolumeSpec sys;
    sys.name = "SYS";
    sys.segments = {{0, 160, 200}};
    sys.files = {{"a.dat", 30}, {"b.dat", 60}, {"dir", 0, true}};
    VolumeSpec data;
    data.name = "DATA";
    data.segments = {{0, 160 + 200 * 8 + 800, 150}};
    data.files = {{"big", 100}};
    d.volumes = {sys, data};
    d.partitions = {p};
    const uint32_t blocks[] = {0, 10, 40, 70}; // SYS's FAT, a.dat, b.dat twice
    for (uint32_t k = 0, at = 23; k < hotFixed; ++k, ++at) {
        at += at == 28; // a table block
        d.partitions[0].redirects.push_back(
            {at, PartitionSectorOf(d, sys, blocks[k % 4] + k / 4, kHotStart) - areaBlocks * 8});
    }
    return d;
}

// The smallest areas dropped in place: the room asked is what the drop
// writes (the tables, 4 blocks a descriptor, once when replacement blocks go
// home and once more only when the tables then lie on a block the volume
// tables take), so each is made, at its size or shrunk, start kept or end
// kept; a cut after any write (writes reordered between flushes) leaves the
// area or the signature form with every file whole. Where the tables find no
// such room the drop is refused (1466) before anything is written.
TEST(NwPartResize, TheSmallestAreasAreDroppedInPlace) {
    struct Case {
        const char* what;
        uint32_t areaBlocks, sectors, hotFixed;
        int32_t change;
        bool endKept;
        bool tablesOff = false; // moved off block 20 before (blocks 24-27)
    };
    const Case made[] = {
        {"31 blocks, same size", 31, 6000, 0, 0, false},
        {"31 blocks, SYS's FAT hot-fixed, a shrink", 31, 6000, 1, -1000, false},
        {"31 blocks, three hot-fixed, end kept", 31, 6000, 3, 0, true},
        {"33 blocks, two hot-fixed, a shrink", 33, 13000, 2, -6000, false},
        {"33 blocks, four hot-fixed, end kept", 33, 13000, 4, 0, true},
        // The copy-back's tables go to block 20 and the move off it to the
        // block SYS's FAT was hot-fixed in.
        {"31 blocks, the tables moved off before", 31, 6000, 1, 0, false, true},
    };
    for (const Case& c : made) {
        SCOPED_TRACE(c.what);
        const DiskSpec spec = SmallArea(c.areaBlocks, c.sectors, c.hotFixed);
        const std::string image =
            c.tablesOff ? TablesMovedOff(BuildDisk(spec), kHotStart) : BuildDisk(spec);
        const uint32_t size = uint32_t(int32_t(c.sectors) + c.change);
        {
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            ASSERT_EQ(DropInPlace(disk, kHotStart, size, c.endKept), KW_OK);
            // Read on the disk still open, the volumes go by the new form.
            ExpectEngineCheckPasses(disk.Part(kHotStart));
            disk.Close();
            ExpectSignatureForm(disk.Bytes(), kHotStart, size);
            ExpectIntact(disk.Bytes(), FilesOf(image));
            ExpectEngineCheckPasses(disk.Bytes(), kHotStart);
        }
        CheckEveryCutOf(image, kHotStart, [&](NwDisk& disk) {
            return DropInPlace(disk, kHotStart, size, c.endKept);
        });
    }
    // Every count of hot-fixed blocks the free blocks hold (7 of 31, 9 of
    // 33): made while 4 stay free for the tables, else refused, since they
    // could only be rewritten in place.
    for (const uint32_t areaBlocks : {31u, 33u}) {
        const uint32_t sectors = areaBlocks == 31 ? 6000 : 13000;
        const uint32_t free = areaBlocks - 24; // blocks 0-22 and 28 are the area's own
        for (uint32_t hotFixed = 0; hotFixed <= free; ++hotFixed) {
            SCOPED_TRACE(std::to_string(areaBlocks) + " blocks, hot-fixed " +
                         std::to_string(hotFixed));
            const std::string image = BuildDisk(SmallArea(areaBlocks, sectors, hotFixed));
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            const kwRet rc = DropInPlace(disk, kHotStart, sectors);
            disk.Close();
            if (hotFixed + 4 > free) {
                EXPECT_EQ(rc, ERR_NW_NO_TABLE_ROOM);
                EXPECT_TRUE(disk.Bytes() == image);
                continue;
            }
            ASSERT_EQ(rc, KW_OK);
            ExpectSignatureForm(disk.Bytes(), kHotStart, sectors);
            ExpectIntact(disk.Bytes(), FilesOf(image));
        }
    }
}

// Growth to the front, a front given up, and the deepest cut the limits
// offer (SYS moved whole behind the new system zone).
TEST(NwPartResize, ACutWhileTheStartMovesLosesNothing) {
    const std::string image = BuildDisk(Behind(true, 2));
    uint32_t deepest = 0;
    ASSERT_NO_FATAL_FAILURE(LowestSizeOf(image, 2 * kCyl, true, &deepest));
    for (uint32_t size : {3 * kCyl, 2 * kCyl - 4000, deepest}) {
        SCOPED_TRACE(size);
        CheckEveryCut(image, 2 * kCyl, size, true);
    }
}

// A start move whose new system zone would lie on a redirected (bad) home
// block is not made, in one step or in two: the limits take such a size as
// no change, and the resize writes nothing. (The homes of Behind's two
// redirected blocks are partition sectors 624 and 680.)
TEST(NwPartResize, AStartMoveOntoABadBlockIsNotOffered) {
    const std::string image = BuildDisk(Behind(true, 2));
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    auto limits = LimitsOf(disk.Part(2 * kCyl));
    ASSERT_NE(limits, nullptr);
    limits->AnchorEnd();
    for (uint32_t size : {2 * kCyl - 300, 2 * kCyl - 600}) {
        SCOPED_TRACE(size);
        limits->SetSize(size, false);
        ASSERT_EQ(limits->GetResult(), KW_OK);
        EXPECT_EQ(limits->GetSize(), 2 * kCyl);
        OpenPartitionVolume volume(disk.Part(2 * kCyl));
        ASSERT_EQ(volume.Result(), KW_OK);
        EXPECT_EQ(volume->ResizeWithLimits(limits.get(), false, nullptr), KW_OK);
        EXPECT_TRUE(disk.Bytes() == image);
        EXPECT_EQ(disk.Part(2 * kCyl)->NumSects, 2 * kCyl);
    }
    // Past the second home the zone is clear: the start moves.
    limits->SetSize(2 * kCyl - 800, false);
    EXPECT_EQ(limits->GetSize(), 2 * kCyl - 800);
}

// A growth to the front too short to hold the new system zone (made in two
// moves) whose zone reaches back over a bad block at the front of the data
// area as it is: not offered, nothing written. A longer growth whose zone
// ends before the block is.
TEST(NwPartResize, AShortFrontGrowthOntoABadBlockIsNotOffered) {
    DiskSpec spec = Behind(true, 0);
    spec.partitions[0].redirects.push_back({30, 8}); // the origin's second block
    const std::string image = BuildDisk(spec);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    auto limits = LimitsOf(disk.Part(2 * kCyl));
    ASSERT_NE(limits, nullptr);
    limits->AnchorEnd();
    for (uint32_t growth : {8u, 96u}) {
        SCOPED_TRACE(growth);
        limits->SetSize(2 * kCyl + growth, false);
        ASSERT_EQ(limits->GetResult(), KW_OK);
        EXPECT_EQ(limits->GetSize(), 2 * kCyl);
        OpenPartitionVolume volume(disk.Part(2 * kCyl));
        ASSERT_EQ(volume.Result(), KW_OK);
        EXPECT_EQ(volume->ResizeWithLimits(limits.get(), false, nullptr), KW_OK);
        EXPECT_TRUE(disk.Bytes() == image);
    }
    limits->SetSize(2 * kCyl + 600, false);
    EXPECT_EQ(limits->GetSize(), 2 * kCyl + 600);
}

// The sizes an end-kept sweep of a partition of `old` sectors within
// [low, high] takes: every size near the lowest and near the size as it is
// (where the new system zone meets the old one, a start move is made in two
// steps), a stride of 7 (every residue of 8) around it, and a spread
// between; under a sanitizer a sample of those.
std::vector<uint32_t> EndKeptSizes(uint32_t low, uint32_t high, uint32_t old) {
    std::vector<uint32_t> all;
    for (uint32_t k = 0; k < 24; ++k)
        all.push_back(low + k);
    for (int64_t d = -800; d <= 800; d += 7)
        all.push_back(uint32_t(int64_t{old} + d));
    for (uint32_t k = 0; k <= 40; ++k)
        all.push_back(low + uint32_t(uint64_t{high - low} * k / 40) - k % 8);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](uint32_t s) { return s < low || s > high || s == old; }),
              all.end());
    std::vector<uint32_t> taken;
    for (size_t k : kwtest::StepsForBuild(0, all.empty() ? 0 : all.size() - 1))
        taken.push_back(all[k]);
    return taken;
}

// Every end-kept size the limits offer is made as asked: the start moves
// by the difference, every file is whole to the walker and the engine's
// check passes. The deepest cuts shrink the segments in the way before
// they move behind the new zone; sizes near the present one move the start
// in two steps. A size the limits cannot make (the new zone would lie on a
// redirected, bad block) they take as no change, and nothing is written.
TEST(NwPartResize, EveryEndKeptSizeTheLimitsOfferIsMade) {
    struct Layout {
        const char* what;
        DiskSpec spec;
        uint32_t start;
        bool holes;     // sizes the limits take as no change
        uint32_t every; // the limits' sizes taken: every this many
    };
    const Layout layouts[] = {
        {"hot-fix", Behind(true, 0), 2 * kCyl, false, 1},
        {"signature form", Behind(false, 0), 2 * kCyl, false, 1},
        {"four segments", Quartered(), kHotStart, false, 1},
        {"bad blocks near the front", Behind(true, 2), 2 * kCyl, true, 1},
        // (each size asks the member's limits too: every 7th, all residues)
        {"a mirror group's primary", MirrorPair(48), kMirrorA, false, 7},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const std::string image = BuildDisk(layout.spec);
        const FileMap files = FilesOf(image);
        uint32_t low = 0, high = 0, old = 0;
        {
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            auto limits = LimitsOf(disk.Part(layout.start));
            const uint32_t startKept = limits->GetMinSize();
            limits->AnchorEnd();
            low = limits->GetMinSize();
            high = limits->GetMaxSize();
            old = disk.Part(layout.start)->NumSects;
            // The deepest end-kept cut reaches the start-kept one (the
            // segments at their smallest) or comes within a unit of it.
            EXPECT_LT(low, startKept + 8 * 8 * 4);
            // The limits keep every size of their range as asked; with bad
            // blocks near the front, all but cuts short of the second home
            // (partition sector 680) plus the new zone.
            const uint32_t stride = layout.every * kwtest::SizedForBuild(1, 89);
            for (uint32_t size = low; size <= high; size += stride) {
                limits->SetSize(size, false);
                ASSERT_EQ(limits->GetResult(), KW_OK);
                if (limits->GetSize() == size)
                    continue;
                EXPECT_TRUE(layout.holes) << size;
                EXPECT_EQ(limits->GetSize(), old) << size;
                EXPECT_TRUE(size < old && size + 688 > old) << size;
            }
        }
        uint32_t refused = 0;
        for (uint32_t size : EndKeptSizes(low, high, old)) {
            SCOPED_TRACE(size);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            const kwRet rc = ResizeTo(disk, layout.start, size, true);
            disk.Close();
            if (rc == ERR_BAD_ARGUMENT && layout.holes) {
                ++refused;
                EXPECT_TRUE(disk.Bytes() == image);
                continue;
            }
            ASSERT_EQ(rc, KW_OK);
            const uint32_t start = layout.start + old - size;
            EXPECT_EQ(EntryStart(disk.Bytes()), start);
            EXPECT_EQ(EntrySectors(disk.Bytes()), size);
            ExpectIntact(disk.Bytes(), files);
            ExpectEngineCheckPasses(disk.Bytes(), start);
        }
        if (layout.holes) {
            EXPECT_GT(refused, 0u);
        }
    }
}

// The end-kept moves the limits used to leave out, each cut after every
// write (and with the writes between two flushes reordered): the deepest
// cut of the four-segment layout (segments shrunk where they lie, then
// moved whole behind the new zone); a cut and a growth that meet the old
// system zone (two steps: up past it, then back to the front); and a
// signature-form growth too short for the new 200-sector area of a size
// off the 8-sector grid (two steps as well).
TEST(NwPartResize, ACutInAnEndKeptMoveOnceLeftOutLosesNothing) {
    const std::string quartered = BuildDisk(Quartered());
    uint32_t deepest = 0;
    ASSERT_NO_FATAL_FAILURE(LowestSizeOf(quartered, kHotStart, true, &deepest));
    struct Case {
        const char* what;
        std::string image;
        uint32_t start, size;
    };
    const Case cases[] = {
        {"deepest, four segments", quartered, kHotStart, deepest},
        {"a short cut", BuildDisk(Behind(true, 0)), 2 * kCyl, 2 * kCyl - 300},
        {"a short growth", BuildDisk(Behind(true, 0)), 2 * kCyl, 2 * kCyl + 300},
        {"a short growth taking a hot-fix area", BuildDisk(Behind(false, 0)), 2 * kCyl,
         2 * kCyl + 301},
        {"a short cut of a signature partition", BuildDisk(Behind(false, 0)), 2 * kCyl,
         2 * kCyl - 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckEveryCut(c.image, c.start, c.size, true);
    }
}

// A signature-form partition at 2048 of 16,384 sectors on a 20 MiB disk,
// SYS right behind the volume tables.
DiskSpec SmallSignature() {
    DiskSpec d;
    d.sectors = 40960;
    PartitionSpec p;
    p.start = 2048;
    p.sectors = 16384;
    p.hotfix = false;
    p.id = kSigId;
    d.partitions = {p};
    VolumeSpec sys;
    sys.name = "SYS";
    sys.segments = {{0, 160, 300}};
    sys.files = {{"a.dat", 20}, {"b.dat", 45}, {"dir", 0, true}};
    d.volumes = {sys};
    return d;
}

// A plan handed in for the first segment of the partition at `start`.
struct HandedPlan {
    uint32_t disposition;
    uint32_t newStart;  // from the volume-table origin as it is now
    int32_t sizeChange; // sectors added to the segment's size
};

// Resizes the partition at `start` to `size` sectors with its end kept,
// carrying out `plan` instead of the limits' own; the limits' checks of
// the plan come first (their code when they refuse it).
kwRet ResizeWithPlan(NwDisk& disk, uint32_t start, uint32_t size, const HandedPlan& plan) {
    PARTITION_INFO* pi = disk.Part(start);
    auto limits = LimitsOf(pi);
    if (limits == nullptr)
        return ERR_NO_MEMORY;
    limits->AnchorEnd();
    limits->SetSize(size, false);
    if (limits->GetResult() != KW_OK || limits->GetSize() != size)
        return ERR_BAD_ARGUMENT;
    NetW_Segment* s = SegmentsOf(pi);
    auto* handed = new NETWSI_LIMITS(s);
    handed->disposition = plan.disposition;
    handed->newStart = plan.newStart;
    handed->newSize = uint32_t(int64_t{s->getSectorsInSegment()} + plan.sizeChange);
    limits->SetSegmentLimits(s->EntryIndex(), handed);
    if (kwRet rc = limits->Validate(); rc != KW_OK)
        return rc;
    OpenPartitionVolume volume(pi);
    if (volume.Result() != KW_OK)
        return volume.Result();
    return volume->ResizeWithLimits(limits.get(), false, nullptr);
}

// The disk sector of the first segment of the partition at `start`.
uint32_t FirstSegmentAt(const std::string& image, uint32_t start) {
    NwDisk disk(image);
    EXPECT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(start);
    if (pi == nullptr || SegmentsOf(pi) == nullptr)
        return 0;
    return pi->ulStartSect + SegmentsOf(pi)->GetStartSector();
}

// A shrink with the end kept plans the segments in the way of the new
// system zone (moved whole behind it, disposition 3), and carries out a
// plan a caller hands in instead: a move to a run of the caller's choosing,
// or a change in place with the end kept (disposition 2). A plan that
// leaves a segment in the new zone, moves one onto another or into the
// zone, changes a moved one's size, or calls a move a change in place is
// refused before anything is written (1481).
TEST(NwPartResize, AnEndKeptShrinkCarriesOutTheSegmentPlanHandedIn) {
    const uint32_t hot = 2 * kCyl;
    struct Case {
        const char* what;
        DiskSpec spec;
        uint32_t start, size;
        HandedPlan plan;
        kwRet code;
        uint32_t segmentAt; // disk sector of the segment after; 0: not checked
    };
    using S = NETWSI_LIMITS;
    const Case cases[] = {
        // The new zone ends at partition sector 2,727: SYS goes to 2,728.
        {"signature form, SYS moved whole",
         SmallSignature(),
         2048,
         14017,
         {S::MOVE, 2696, 0},
         KW_OK,
         2048 + 32 + 2696},
        {"signature form, front given up",
         Behind(false, 0),
         hot,
         2 * kCyl - 4002,
         {S::MOVE, 6000, 0},
         KW_OK,
         hot + 32 + 6000},
        {"hot-fix, SYS moved whole",
         Behind(true, 0),
         hot,
         2 * kCyl - 4000,
         {S::MOVE, 6000, 0},
         KW_OK,
         hot + 384 + 6000},
        {"hot-fix, SYS cut at its front",
         Behind(true, 0),
         hot,
         2 * kCyl - 1000,
         {S::IN_PLACE_END, 1160, -1000},
         KW_OK,
         hot + 384 + 1160},
        {"SYS left in the new zone",
         Behind(true, 0),
         hot,
         2 * kCyl - 4000,
         {S::KEEP, 160, 0},
         ERR_NW_SEGMENT_LIMITS,
         0},
        {"moved into the new zone",
         Behind(true, 0),
         hot,
         2 * kCyl - 4000,
         {S::MOVE, 3000, 0},
         ERR_NW_SEGMENT_LIMITS,
         0},
        {"moved onto DATA",
         Behind(true, 0),
         hot,
         2 * kCyl - 4000,
         {S::MOVE, 18000, 0},
         ERR_NW_SEGMENT_LIMITS,
         0},
        {"moved with another size",
         Behind(true, 0),
         hot,
         2 * kCyl - 4000,
         {S::MOVE, 6000, -800},
         ERR_NW_SEGMENT_LIMITS,
         0},
        {"a move called a change in place",
         Behind(true, 0),
         hot,
         2 * kCyl - 4000,
         {S::IN_PLACE_END, 6000, 0},
         ERR_NW_SEGMENT_LIMITS,
         0},
        // The zone would meet the live one: the move is made in two steps,
        // each planning for itself.
        {"a plan on a move made in two steps",
         Behind(true, 0),
         hot,
         2 * kCyl - 300,
         {S::MOVE, 6000, 0},
         ERR_NW_SEGMENT_LIMITS,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = BuildDisk(c.spec);
        const FileMap files = FilesOf(image);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(ResizeWithPlan(disk, c.start, c.size, c.plan), c.code);
        disk.Close();
        if (c.code != KW_OK) {
            EXPECT_TRUE(disk.Bytes() == image);
            continue;
        }
        const uint32_t start = c.start + c.spec.partitions[0].sectors - c.size;
        EXPECT_EQ(EntryStart(disk.Bytes()), start);
        EXPECT_EQ(FirstSegmentAt(disk.Bytes(), start), c.segmentAt);
        ExpectIntact(disk.Bytes(), files);
        ExpectEngineCheckPasses(disk.Bytes(), start);
    }
}

// The limits' own plan of that shrink (SmallSignature to 14,017 sectors,
// the end kept) moves SYS whole behind the new zone; the plan handed in and
// a change in place are each cut after every write, and with the writes
// between two flushes reordered.
TEST(NwPartResize, ACutWhileAnEndKeptShrinkCarriesOutAPlanLosesNothing) {
    const std::string small = BuildDisk(SmallSignature());
    {
        NwDisk disk(small);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* pi = disk.Part(2048);
        auto limits = LimitsOf(pi);
        limits->AnchorEnd();
        limits->SetSize(14017, false);
        ASSERT_EQ(limits->GetResult(), KW_OK);
        EXPECT_EQ(limits->GetNewStart(), 4415u);
        EXPECT_EQ(limits->GetRedirectionSize(), 201u);
        const NETWSI_LIMITS* own = limits->GetSegmentLimits(SegmentsOf(pi)->EntryIndex());
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->disposition, NETWSI_LIMITS::MOVE);
        EXPECT_GE(own->newStart + 32, 2727u);
        EXPECT_EQ(own->newSize, SegmentsOf(pi)->getSectorsInSegment());
    }
    CheckEveryCutOf(small, 2048, [](NwDisk& disk) {
        return ResizeWithPlan(disk, 2048, 14017, {NETWSI_LIMITS::MOVE, 2696, 0});
    });
    CheckEveryCutOf(BuildDisk(Behind(true, 0)), 2 * kCyl, [](NwDisk& disk) {
        return ResizeWithPlan(disk, 2 * kCyl, 2 * kCyl - 1000,
                              {NETWSI_LIMITS::IN_PLACE_END, 1160, -1000});
    });
}

// A mirror primary hands the plan it was given to its member: both move
// their first segment to the same run, or neither changes.
TEST(NwPartResize, AMirrorPrimaryHandsItsEndKeptPlanToItsMember) {
    const std::string image = BuildDisk(MirrorPair(48));
    const FileMap files = FilesOf(image);
    struct Case {
        HandedPlan plan;
        kwRet code;
    };
    const Case cases[] = {
        {{NETWSI_LIMITS::MOVE, 3000, 0}, KW_OK},
        {{NETWSI_LIMITS::MOVE, 1500, 0}, ERR_NW_SEGMENT_LIMITS}, // into the new zone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan.newStart);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        EXPECT_EQ(ResizeWithPlan(disk, kMirrorA, kCyl - 2000, c.plan), c.code);
        disk.Close();
        const std::string after = disk.Bytes();
        if (c.code != KW_OK) {
            EXPECT_TRUE(after == image);
            continue;
        }
        EXPECT_EQ(EntryStart(after), kMirrorA + 2000);
        EXPECT_EQ(Le32(after, 446 + 16 + 8), kMirrorB + 2000);
        EXPECT_EQ(FirstSegmentAt(after, kMirrorA + 2000), kMirrorA + 384 + 3000);
        EXPECT_EQ(FirstSegmentAt(after, kMirrorB + 2000), kMirrorB + 384 + 3000);
        ExpectIntact(after, files);
        ExpectEngineCheckPasses(after, kMirrorA + 2000);
        ExpectEngineCheckPasses(after, kMirrorB + 2000);
    }
}

// A partition at the disk's first track, 63 of 32,067 sectors (neither end
// on a cylinder boundary), the default 81-block area or the signature form,
// SYS of 750 blocks less than half used: its two FAT blocks are more than its
// data needs, so the least it can shrink to is what a segment resize keeps
// (its used blocks and one block more), not the FAT's need alone.
DiskSpec FirstTrack(bool hotfix) {
    DiskSpec d;
    d.sectors = 3 * kCyl;
    PartitionSpec p;
    p.start = 63;
    p.sectors = 2 * kCyl - 63;
    p.id = kHotId;
    p.hotfix = hotfix;
    p.areaBlocks = 81;
    d.partitions = {p};
    VolumeSpec sys;
    sys.name = "SYS";
    sys.segments = {{0, 160, 750}};
    sys.files = {{"a.dat", 100}, {"b.dat", 150}, {"dir", 0, true}, {"c", 55}};
    sys.dirBlocks = 2;
    d.volumes = {sys};
    return d;
}

// FirstTrack with SYS in two segments and three of its blocks hot-fixed.
DiskSpec FirstTrackHotFixed() {
    DiskSpec d = FirstTrack(true);
    d.volumes[0].segments = {{0, 160, 400}, {0, 160 + 500 * 8, 350}};
    for (uint32_t k = 0; k < 3; ++k)
        d.partitions[0].redirects.push_back(
            {70 + k, PartitionSectorOf(d, d.volumes[0], 20 + 100 * k, 63) - 81 * 8});
    return d;
}

// FirstTrack in the signature form, SYS right behind the volume tables and
// DATA packed behind SYS.
DiskSpec FirstTrackPacked() {
    DiskSpec d = FirstTrack(false);
    d.volumes[0].segments = {{0, 160, 400}};
    VolumeSpec data = d.volumes[0];
    data.name = "DATA";
    data.segments = {{0, 160 + 400 * 8, 300}};
    data.files = {{"x", 80}, {"y", 20}};
    d.volumes.push_back(data);
    return d;
}

constexpr uint32_t kPairA = kCyl;
constexpr uint32_t kPairB = 4 * kCyl;

// A mirror pair of two-cylinder members at kPairA and kPairB (areas of
// `areaA` and `areaB` blocks), each with a volume like FirstTrack's.
DiskSpec BigMirrorPair(uint32_t areaA, uint32_t areaB) {
    DiskSpec d = MirrorPair(areaA);
    d.sectors = 6 * kCyl;
    d.partitions[0].start = kPairA;
    d.partitions[1].start = kPairB;
    d.partitions[0].sectors = d.partitions[1].sectors = 2 * kCyl;
    d.partitions[1].areaBlocks = areaB;
    for (VolumeSpec& v : d.volumes) {
        v.segments[0].blocks = 750;
        v.files = FirstTrack(true).volumes[0].files;
        v.dirBlocks = 2;
    }
    return d;
}

// One layout of the sweep over offered sizes.
struct OfferLayout {
    const char* what;
    DiskSpec spec;
    uint32_t start;
    uint32_t member = 0; // a mirror member's start, 0: none
    bool drop = false;   // the caller asks for no hot-fix area
    uint32_t raise = 0;  // sectors the limits may take a size up
    bool holes = false;  // the limits may take an end-kept size as no change
};

// The limits of the partition at `start`, on the cylinder grid or off it as
// a disk without one gives every record (cylinder size 0, no sectors to the
// next cylinder), anchored at one end.
std::unique_ptr<NETWPART_LIMITS> AnchoredLimits(uint32_t start, bool grid, bool endKept) {
    DISK_RECORD* d = nullptr;
    kwGetDiskList(&d);
    PARTITION_INFO* pi = nullptr;
    for (PARTITION_INFO* p = d != nullptr ? d->firstPi : nullptr; p != nullptr; p = p->next) {
        if (!grid)
            p->ulCylSize = p->ulSectsToNextCyl = 0;
        if (p->ulStartSect == start && p->ucFsKind == FS_KIND_NETWARE)
            pi = p;
    }
    PARTITION_LIMITS* base = nullptr;
    EXPECT_EQ(enGetResizeLimits(pi, &base, 0), KW_OK);
    std::unique_ptr<NETWPART_LIMITS> limits(dynamic_cast<NETWPART_LIMITS*>(base));
    if (limits != nullptr)
        endKept ? limits->AnchorEnd() : limits->AnchorStart();
    return limits;
}

// The sizes asked of [low, high]: off the grid every size of the lowest 24,
// of those around the present size and of the highest, a spread between,
// with the start kept a shrink to every 397th size (the default area of
// the new size, which a shrink takes, changes by a block every 400), and
// every 37th size within `band` of the present size (a mirror pair's
// start moves of two steps, and their ends); on the grid every cylinder
// boundary with both ends. Under a sanitizer a sample of those.
std::vector<uint32_t> SizesToAsk(const PARTITION_INFO* pi, uint32_t low, uint32_t high, bool grid,
                                 bool endKept, uint32_t band = 0) {
    if (low == high)
        return {};
    std::vector<uint32_t> all = {low, high};
    const uint32_t ends = 24;
    for (uint32_t k = 0; k < ends && !grid; ++k) {
        all.push_back(low + k);
        all.push_back(high - k);
        all.push_back(pi->NumSects - ends / 2 + k);
    }
    for (uint32_t k = 1; k < 24 && !grid; ++k)
        all.push_back(low + uint32_t(uint64_t{high - low} * k / 24) - k % 8);
    for (uint32_t v = low; !grid && !endKept && v < pi->NumSects; v += 397)
        all.push_back(v);
    for (uint32_t d = 1; !grid && d <= band; d += 37) {
        all.push_back(pi->NumSects - std::min(pi->NumSects, d));
        all.push_back(pi->NumSects + d);
    }
    for (uint32_t b = enGetCylinderBoundary(pi, low, EN_ALIGN_UP); grid && b <= high;
         b += pi->ulCylSize)
        all.push_back(b);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](uint32_t v) { return v < low || v > high || v == pi->NumSects; }),
              all.end());
    std::vector<uint32_t> taken;
    for (size_t k : kwtest::StepsForBuild(0, all.empty() ? 0 : all.size() - 1))
        taken.push_back(all[k]);
    return taken;
}

// The newest hot-fix header of the partition at `start` (absolute bytes;
// 0 when it has none).
uint64_t NewestHotfixHeader(const std::string& disk, uint32_t start) {
    uint64_t at = 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t h = (uint64_t{start} + 0x20 + 0x20 * i) * kSector;
        const uint32_t counter = Le32(disk, h + 14) & 0xFFFF;
        if (disk.compare(h, 8, "HOTFIX00") == 0 && counter > best) {
            best = counter;
            at = h;
        }
    }
    return at;
}

// Both members of a mirror pair ended alike, read from the bytes: the same
// start change, size and data area, their hot-fix areas as far apart as
// before (`apart`: the second's less the first's), and the same segment
// entries (each start, counted from its own data area, and size) in the
// first copy of their volume tables.
void ExpectMembersAlike(const std::string& after, uint32_t a, uint32_t b, int64_t apart) {
    const uint32_t newA = Le32(after, 446 + 8), newB = Le32(after, 446 + 16 + 8);
    EXPECT_EQ(int64_t{newA} - a, int64_t{newB} - b);
    EXPECT_EQ(EntrySectors(after, 0), EntrySectors(after, 1));
    const uint64_t ha = NewestHotfixHeader(after, newA), hb = NewestHotfixHeader(after, newB);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    EXPECT_EQ(int64_t{Le32(after, hb + 24)} - Le32(after, ha + 24), apart);
    EXPECT_EQ(Le32(after, ha + 20), Le32(after, hb + 20));
    const uint64_t ta = (uint64_t{newA} + Le32(after, ha + 24) + 32) * kSector;
    const uint64_t tb = (uint64_t{newB} + Le32(after, hb + 24) + 32) * kSector;
    const uint32_t count = Le32(after, ta + 16);
    ASSERT_EQ(Le32(after, tb + 16), count);
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        EXPECT_EQ(Le32(after, ta + 32 + 60 * i + 24), Le32(after, tb + 32 + 60 * i + 24)) << i;
        EXPECT_EQ(Le32(after, ta + 32 + 60 * i + 28), Le32(after, tb + 32 + 60 * i + 28)) << i;
    }
}

// Every size the limits offer the layout, its start kept or its end kept, on
// the grid or off it: taken by the limits and made as they chose it (the
// start moved by the change when the end is kept, every file whole to the
// walker and the engine's check, a mirror member ended alike), never larger
// than the partition when it was asked smaller. The resize never fails once
// the limits took the size.
void CheckEveryOfferedSize(const OfferLayout& layout, bool endKept, bool grid) {
    const std::string image = BuildDisk(layout.spec);
    const FileMap files = FilesOf(image);
    uint32_t low = 0, high = 0, old = 0;
    int64_t apart = 0; // a mirror member's area less the partition's
    std::vector<uint32_t> sizes;
    {
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        if (layout.member != 0) {
            RedirectionArea ra(disk.Part(layout.start)), rb(disk.Part(layout.member));
            ASSERT_EQ(ra.Initialise(), KW_OK);
            ASSERT_EQ(rb.Initialise(), KW_OK);
            apart = int64_t{rb.GetSectorCount()} - ra.GetSectorCount();
        }
        auto limits = AnchoredLimits(layout.start, grid, endKept);
        ASSERT_NE(limits, nullptr);
        low = limits->GetMinSize();
        high = limits->GetMaxSize();
        old = disk.Part(layout.start)->NumSects;
        ASSERT_LE(low, old);
        // A mirror pair: around the present size, the zone of either area.
        sizes = SizesToAsk(disk.Part(layout.start), low, high, grid, endKept,
                           layout.member != 0 ? 1100 : 0);
    }
    uint32_t made = 0;
    // One disk, rewound to the image after each size.
    NwDisk disk(image);
    for (const uint32_t size : sizes) {
        SCOPED_TRACE(size);
        disk.Rewind(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        auto limits = AnchoredLimits(layout.start, grid, endKept);
        ASSERT_NE(limits, nullptr);
        PARTITION_INFO* pi = disk.Part(layout.start);
        limits->SetSize(size, false);
        const uint32_t chosen = limits->GetSize();
        ASSERT_EQ(limits->GetResult(), KW_OK);
        if (layout.drop)
            limits->SetRedirectionSize(0);
        kwRet rc = KW_OK;
        {
            OpenPartitionVolume volume(pi);
            ASSERT_EQ(volume.Result(), KW_OK);
            rc = volume->ResizeWithLimits(limits.get(), false, nullptr);
        }
        disk.Close();
        const std::string& after = disk.Bytes();
        ASSERT_EQ(rc, KW_OK) << (after == image ? "nothing written" : "after writes");
        if (endKept && chosen == old) {
            EXPECT_TRUE(layout.holes); // taken as no change
            EXPECT_TRUE(after == image);
            continue;
        }
        EXPECT_GE(chosen, size);
        EXPECT_LE(chosen, size + layout.raise);
        if (size < old) {
            EXPECT_LT(chosen, old);
        }
        EXPECT_EQ(EntrySectors(after), chosen);
        EXPECT_EQ(EntryStart(after), endKept ? layout.start + old - chosen : layout.start);
        ExpectIntact(after, files);
        if (layout.member != 0)
            ExpectMembersAlike(after, layout.start, layout.member, apart);
        // The engine's own check on a spread of the sizes made (the disk
        // reopened over the bytes the resize left).
        if (made++ % 8 == 0) {
            ASSERT_EQ(disk.Open(), KW_OK);
            ExpectEngineCheckPassesOn(disk);
        }
    }
    if (!sizes.empty()) {
        EXPECT_GT(made, 0u);
    }
}

std::vector<OfferLayout> OfferLayouts() {
    return {
        {"hot-fix at the first track", FirstTrack(true), 63},
        {"the area dropped", FirstTrack(true), 63, 0, true},
        {"signature form, SYS at 160", FirstTrack(false), 63},
        {"signature form, packed segments", FirstTrackPacked(), 63, 0, false, 8},
        {"hot-fixed blocks", FirstTrackHotFixed(), 63, 0, false, 96, true},
        {"a small signature partition", SmallSignature(), 2048},
        {"spread", Spread(), kHotStart, 0, false, 8 * 16},
        {"filled", Filled(), kHotStart},
    };
}

// Every size the limits offer is made (as CheckEveryOfferedSize says),
// start kept and end kept, off the grid and on it. Off the grid the lowest
// sizes once failed after the area and the segments were written (the
// segment resize kept a block more than the plan), and a shrink whose data
// area grew while its end came nearer planned nothing and failed the same
// way.
TEST(NwPartResize, EverySizeTheLimitsOfferIsMadeOnAndOffTheGrid) {
    for (const OfferLayout& layout : OfferLayouts())
        for (const bool endKept : {false, true})
            for (const bool grid : {false, true}) {
                if (layout.drop && endKept)
                    continue; // (a drop with the end kept: its own tests)
                SCOPED_TRACE(layout.what);
                SCOPED_TRACE(endKept ? "end kept" : "start kept");
                SCOPED_TRACE(grid ? "on the grid" : "off the grid");
                CheckEveryOfferedSize(layout, endKept, grid);
            }
}

// A mirror pair, both members off the grid (and on it), their hot-fix areas
// of equal and of different sizes: every size offered is made on both alike.
// Each member's area changes by what the primary's does, so that their data
// areas start alike and the primary's segment plan fits each; a start move
// one of them makes in two steps both make so, the member's first step
// following the primary's. With the members' areas of different sizes the
// limits once refused about half the sizes they offered (the member took
// the primary's area, which it could not grow into its first segment nor
// shrink to where its volume tables met its old ones, and a plan made of
// the primary's starts put the member's segments in its new system zone).
TEST(NwPartResize, EverySizeAMirrorPairOffersIsMadeOnBothOrNotOffered) {
    const OfferLayout layouts[] = {
        {"equal areas", BigMirrorPair(81, 81), kPairA, kPairB},
        {"a member's smaller area", BigMirrorPair(81, 48), kPairA, kPairB},
        {"a member's larger area", BigMirrorPair(48, 81), kPairA, kPairB},
    };
    for (const OfferLayout& layout : layouts)
        for (const bool endKept : {false, true})
            for (const bool grid : {false, true}) {
                SCOPED_TRACE(layout.what);
                SCOPED_TRACE(endKept ? "end kept" : "start kept");
                SCOPED_TRACE(grid ? "on the grid" : "off the grid");
                CheckEveryOfferedSize(layout, endKept, grid);
            }
}

// The slot's Resize asks a size on the cylinder grid: a shrink is rounded
// down to it and never leaves the partition larger than asked, a growth is
// rounded up and never leaves it smaller than it was; a size it cannot make
// (below the limits' minimum, or one the limits would take up or keep) is
// refused with nothing written (511; 719 past their maximum). Every
// boundary of the offered range and beyond it is asked, and a sector to
// either side. A signature-form partition with SYS at 160 (2048 of 16,384
// sectors) was once offered no shrink on the grid, and grew to 30,082
// sectors when asked to shrink to 14,017.
TEST(NwPartResize, TheSlotNeverMakesAShrinkLargerThanAskedNorAGrowthSmaller) {
    struct Layout {
        const char* what;
        DiskSpec spec;
        uint32_t start;
        uint32_t low; // the limits' minimum on the grid
    };
    const Layout layouts[] = {
        {"a small signature partition", SmallSignature(), 2048, 14017},
        {"signature form at the first track", FirstTrack(false), 63, 16002},
        {"hot-fix at the first track", FirstTrack(true), 63, 16002},
        {"spread", Spread(), kHotStart, kCyl},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const std::string image = BuildDisk(layout.spec);
        const FileMap files = FilesOf(image);
        uint32_t old = 0, high = 0, first = 0, unit = 0;
        {
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            PARTITION_INFO* pi = disk.Part(layout.start);
            PARTITION_LIMITS* base = nullptr;
            ASSERT_EQ(enGetResizeLimits(pi, &base, 0), KW_OK);
            std::unique_ptr<PARTITION_LIMITS> limits(base);
            EXPECT_EQ(limits->GetMinSize(), layout.low);
            old = pi->NumSects;
            high = limits->GetMaxSize();
            first = pi->ulSectsToNextCyl;
            unit = pi->ulCylSize;
        }
        std::vector<uint32_t> asked = {1000, layout.low - 1};
        uint32_t made = 0;
        for (uint32_t b = first; b <= high + unit; b += unit)
            for (uint32_t v : {b - 1, b, b + 1})
                asked.push_back(v);
        for (const uint32_t size : asked) {
            if (size == old)
                continue;
            SCOPED_TRACE(size);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            kwRet rc = KW_OK;
            {
                OpenPartitionVolume volume(disk.Part(layout.start));
                ASSERT_EQ(volume.Result(), KW_OK);
                rc = volume->Resize(0, size, nullptr, nullptr);
            }
            disk.Close();
            const std::string& after = disk.Bytes();
            if (rc != KW_OK) {
                EXPECT_TRUE(after == image) << rc;
                EXPECT_EQ(rc, size > high ? ERR_RESIZE_TOO_LARGE : ERR_NO_ROOM_TO_RESIZE);
                // Only sizes outside the offered range are refused.
                EXPECT_TRUE(size < layout.low || size > high);
                continue;
            }
            ++made;
            const uint32_t entry = EntrySectors(after);
            if (size < old) {
                EXPECT_LE(entry, size);
                EXPECT_LT(entry, old);
            } else {
                EXPECT_GE(entry, size);
                EXPECT_LE(entry, high);
            }
            EXPECT_EQ((entry - first) % unit, 0u);
            ExpectIntact(after, files);
        }
        EXPECT_GT(made, 2u);
    }
}

} // namespace
