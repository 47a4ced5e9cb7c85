// NetWare partitions whose volume table is damaged in every copy, and mirror
// groups whose secondary cannot follow its primary: what a copy takes, what
// the limits offer, and every change refused before its first write.
#include "engine/core/statemap.h"
#include "engine/disk/legal_ops.h"
#include "engine/host/estimate.h"
#include "engine/netware/nw_limits.h"
#include "engine/netware/nw_partopen.h"
#include "engine/netware/nw_region.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_segresize.h"
#include "tests/engine/netware/nw_disk.h"
#include "tests/engine/netware/nw_fixture.h"
#include "tests/engine/netware/nw_layouts.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kwtest::nw;
using namespace kw::netware;
using kwtest::kCyl;

namespace {

constexpr uint32_t kPrimary = 2 * kCyl;
constexpr uint32_t kSecondary = 4 * kCyl;

// Two one-cylinder hot-fix partitions of one mirror group, each with a
// free cylinder before it.
DiskSpec MirrorPair() {
    DiskSpec d;
    d.sectors = 6 * kCyl;
    PartitionSpec a;
    a.start = kPrimary;
    a.sectors = kCyl;
    a.id = 0x6000A;
    PartitionSpec b = a;
    b.start = kSecondary;
    b.id = 0x6000B;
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

void Put32(std::string& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

// Bit 5 of byte 2 of the text "NetWare Volumes", in all four copies.
void SpoilText(const PartitionSpec& p, std::string& b) {
    for (uint32_t k = 0; k < 4; ++k)
        b[VolumeTableOffset(p, k) + 2] ^= 0x20;
}

std::vector<bool> EngineMap(PARTITION_INFO* pi) {
    OpenPartitionVolume fs(pi);
    EXPECT_EQ(fs.Result(), KW_OK);
    STATE_MAP* map = nullptr;
    std::vector<bool> used;
    if (fs.Result() == KW_OK && fs->GenerateBitmap(&map, 3) == KW_OK)
        for (uint32_t s = 0; s < map->GetBitCount(); ++s)
            used.push_back(map->IsSet(s));
    delete map;
    return used;
}

struct Kind {
    const char* what;
    DiskSpec spec;
    int damaged;      // the partition whose tables lose their text
    uint32_t resized; // the partition a resize is asked of
};

// Of a one-segment hot-fix partition, a signature-form one, and the
// secondary of a mirror group (whose primary then offers no change either).
std::vector<Kind> Kinds() {
    return {{"hot-fix form", TwoPartitions(), 0, kHotStart},
            {"signature form", TwoPartitions(), 1, kSigStart},
            {"mirror secondary", MirrorPair(), 1, kPrimary}};
}

TEST(NwMissingTable, ThePartitionCountsAsUsedWholeAndOffersNoChange) {
    for (const Kind& k : Kinds()) {
        SCOPED_TRACE(k.what);
        std::string image = BuildDisk(k.spec);
        const PartitionSpec& p = k.spec.partitions[k.damaged];
        SpoilText(p, image);
        NwDisk disk(image);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* pi = disk.Part(p.start);
        ASSERT_NE(pi, nullptr);
        const std::vector<bool> map = EngineMap(pi);
        EXPECT_EQ(map, std::vector<bool>(p.sectors, true));
        ASSERT_EQ(EstimateUsedSectors(pi), KW_OK);
        EXPECT_EQ(pi->ulUsedSects, pi->NumSects);
        EXPECT_EQ(pi->ulFreeSects, 0u);
        for (uint32_t start : {p.start, k.resized}) {
            PARTITION_INFO* asked = disk.Part(start);
            pi->ulRoom = asked->ulRoom = 2 * kCyl;
            PARTITION_LIMITS* limits = nullptr;
            EXPECT_EQ(nwGetResizeLimits(asked, &limits), ERR_NW_NO_VOLUME_TABLE);
            EXPECT_EQ(limits, nullptr);
            ASSERT_EQ(ComputeLegalOps(asked), KW_OK);
            EXPECT_EQ(asked->ulFlags & LOP_RESIZE, 0u);
            // Asked anyway: refused, nothing written.
            for (uint32_t size : {kCyl - 4000, kCyl + 4000}) {
                OpenPartitionVolume fs(asked);
                ASSERT_EQ(fs.Result(), KW_OK);
                EXPECT_EQ(fs->Resize(0, size, nullptr, nullptr), ERR_NW_NO_VOLUME_TABLE);
            }
            EXPECT_TRUE(disk.Bytes() == image);
        }
    }
}

// A segment moved into a partition whose table no copy carries would land
// on its unnamed volumes: refused before any write.
TEST(NwMissingTable, NoSegmentMovesIntoIt) {
    const DiskSpec spec = TwoPartitions();
    std::string image = BuildDisk(spec);
    SpoilText(spec.partitions[1], image);
    NwDisk disk(image);
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(kHotStart);
    PARTITION_INFO* tpi = disk.Part(kSigStart);
    OpenPartitionVolume volume(pi);
    ASSERT_EQ(volume.Result(), KW_OK);
    NetW_Segment* sys = SegmentsOf(pi);
    FreeSpace target(tpi, tpi->ulLDABeginSector + 160, sys->getSectorsInSegment());
    EXPECT_EQ(volume->MoveSegment(sys, &target, false, false), ERR_NW_NO_VOLUME_TABLE);
    EXPECT_TRUE(disk.Bytes() == image);
}

// A mirror primary whose secondary cannot follow it: every change of the
// primary, partition or segment, is refused alike before any write.
TEST(NwMirrorDamage, APrimaryWhoseSecondaryCannotFollowIsNotChanged) {
    const DiskSpec spec = MirrorPair();
    const PartitionSpec& b = spec.partitions[1];
    const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
        {"a table naming nine entries",
         [&](std::string& bytes) {
             for (uint32_t k = 0; k < 4; ++k)
                 Put32(bytes, VolumeTableOffset(b, k) + 16, 9);
         }},
        {"a volume block count past the partitions",
         [&](std::string& bytes) {
             for (uint32_t k = 0; k < 4; ++k)
                 Put32(bytes, VolumeTableOffset(b, k) + 32 + 32, 0x7FFFFFFF);
         }},
        {"no copy of the table", [&](std::string& bytes) { SpoilText(b, bytes); }},
    };
    const std::vector<std::pair<const char*, std::function<kwRet(NwDisk&)>>> changes = {
        {"a partition resize",
         [](NwDisk& disk) {
             OpenPartitionVolume fs(disk.Part(kPrimary));
             return fs.Result() != KW_OK ? fs.Result() : fs->Resize(0, 2 * kCyl, nullptr, nullptr);
         }},
        {"a segment shrink",
         [](NwDisk& disk) {
             NetW_Segment* s = SegmentsOf(disk.Part(kPrimary));
             return ResizeSegment(s, s->getStartingDiskSector(), 90 * 8, 0, 0, false);
         }},
        {"a segment growth step",
         [](NwDisk& disk) {
             NetW_Segment* s = SegmentsOf(disk.Part(kPrimary));
             return GrowSegment(s, s->getSectorsInSegment() + 8, s->getStartingDiskSector());
         }},
        {"a segment shrink step",
         [](NwDisk& disk) {
             NetW_Segment* s = SegmentsOf(disk.Part(kPrimary));
             return ShrinkSegment(s, s->getSectorsInSegment() - 8, s->getStartingDiskSector());
         }},
        {"a segment move in its partition",
         [](NwDisk& disk) {
             PARTITION_INFO* pi = disk.Part(kPrimary);
             OpenPartitionVolume volume(pi);
             NetW_Segment* s = SegmentsOf(pi);
             FreeSpace target(pi, pi->ulLDABeginSector + 160 + 4000, s->getSectorsInSegment());
             return volume.Result() != KW_OK ? volume.Result()
                                             : volume->MoveSegment(s, &target, false, false);
         }},
    };
    for (const auto& [damage, poke] : damages) {
        SCOPED_TRACE(damage);
        std::string image = BuildDisk(spec);
        poke(image);
        for (const auto& [what, change] : changes) {
            SCOPED_TRACE(what);
            NwDisk disk(image);
            ASSERT_EQ(disk.Open(), KW_OK);
            disk.Part(kPrimary)->ulRoom = disk.Part(kSecondary)->ulRoom = 2 * kCyl;
            EXPECT_NE(change(disk), KW_OK);
            EXPECT_TRUE(disk.Bytes() == image);
        }
    }
    // A sound pair still changes.
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        NwDisk disk(BuildDisk(spec));
        ASSERT_EQ(disk.Open(), KW_OK);
        disk.Part(kPrimary)->ulRoom = disk.Part(kSecondary)->ulRoom = 2 * kCyl;
        EXPECT_EQ(change(disk), KW_OK);
    }
}

} // namespace
