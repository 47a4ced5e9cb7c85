// The records of a NetWare partition read and written by the engine: header
// copies chosen by their counters, volume-table copies merged, the
// signature sector, the redirection and error tables, regions and ids.
#include "engine/core/statemap.h"
#include "engine/fs/filesystem.h"
#include "engine/host/estimate.h"
#include "engine/netware/nw_io.h"
#include "engine/netware/nw_partvol.h"
#include "engine/netware/nw_redir.h"
#include "engine/netware/nw_redtab.h"
#include "engine/netware/nw_region.h"
#include "engine/netware/nw_segment.h"
#include "engine/netware/nw_services.h"
#include "engine/netware/nw_vtable.h"
#include "tests/engine/netware/nw_disk.h"
#include "tests/engine/netware/nw_fixture.h"
#include "tests/support/mbr_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace kwtest::nw;
using namespace kw::netware;
using kwtest::kCyl;

namespace {

// Origin of the test partition, one cylinder in, used both to build images and to look the
// partition up by its start sector.
constexpr uint32_t kStart = kCyl;

// Stores v little-endian into four bytes of b from byte offset at; for example, 0x0102 at offset 8
// gives bytes 02 01 00 00 at offsets 8 to 11.
void Put32(std::string& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

// Writes the same little-endian form into a raw buffer, for segment entries built outside any disk
// image.
void Put32Raw(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One hot-fix partition with one small volume.
DiskSpec OnePartition(bool hotfix = true) {
    // Builds a three-cylinder image with one one-cylinder partition at kStart. The tests below
    // rely on this spec being the same each call, since TableDisk rebuilds it to find offsets.
    DiskSpec d;
    d.sectors = 3 * kCyl;
    PartitionSpec p;
    p.start = kStart;
    p.sectors = kCyl;
    // Passing false gives the signature form, whose tables and data start are checked in
    // TheSignatureFormKeepsItsTablesAt64To160.
    p.hotfix = hotfix;
    p.id = 0x11110000;
    d.partitions.push_back(p);
    VolumeSpec v;
    v.name = "SYS";
    v.segments = {{0, 160, 100}};
    v.files = {{"a.dat", 3}};
    d.volumes.push_back(v);
    return d;
}

// Gives the byte offset of hot-fix header copy i. Copies sit 0x20 sectors apart, starting 0x20
// after the partition start, so copy 0 is at sector kStart+32 and copy 3 at kStart+128.
uint64_t HotfixCopy(uint32_t i) {
    return (uint64_t{kStart} + 0x20 + 0x20 * i) * kSector;
}

// Holds one 16-bit counter per header copy and the copy whose id should be read back; with -1 the
// expected id is 0.
struct HeaderCase {
    const char* what;
    uint16_t counters[4];
    int chosen; // -1: none counts
};

class HeaderCopies : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCopies, TheNewestUsableCopyIsCurrent) {
    const HeaderCase& c = GetParam();
    std::string bytes = BuildDisk(OnePartition());
    // Each copy gets its own id at offset 8 and its counter little-endian at offsets 14-15, so the
    // id read back tells which copy was taken.
    for (uint32_t i = 0; i < 4; ++i) {
        Put32(bytes, HotfixCopy(i) + 8, 0xA0 + i); // each copy names itself
        bytes[HotfixCopy(i) + 14] = static_cast<char>(c.counters[i]);
        bytes[HotfixCopy(i) + 15] = static_cast<char>(c.counters[i] >> 8);
    }
    NwDisk disk(bytes);
    ASSERT_EQ(disk.Open(), KW_OK);
    uint8_t head[44];
    ASSERT_EQ(nwReadHotfixHeader(disk.Part(kStart), head, 44), KW_OK);
    uint32_t id = 0;
    std::memcpy(&id, head + 8, 4);
    EXPECT_EQ(id, c.chosen < 0 ? 0u : 0xA0u + uint32_t(c.chosen)) << c.what;
}

// {3,5,5,4} picks copy 1, the first of the two highest. All-zero counters pick none. In
// {65535,1,65534,0}, 1 counts as newer than 65535, so copy 1 wins. A lone nonzero counter picks
// copy 3.
INSTANTIATE_TEST_SUITE_P(
    Counters, HeaderCopies,
    ::testing::Values(HeaderCase{"highest, first of equals", {3, 5, 5, 4}, 1},
                      HeaderCase{"counter 0 is never taken", {0, 0, 0, 0}, -1},
                      HeaderCase{"1 follows 65535 after a wrap", {65535, 1, 65534, 0}, 1},
                      HeaderCase{"a lone copy", {0, 0, 0, 9}, 3}));

TEST(HeaderCopies, CopiesWithAnInconsistentBlockSizeOrAreaDoNotCount) {
    // Copy 2 has the highest counter but claims what its partition cannot hold.
    const std::pair<const char*, std::function<void(std::string&, uint64_t)>> damage[] = {
        {"no sectors per block", [](std::string& b, uint64_t at) { b[at + 16] = 0; }},
        {"three sectors per block", [](std::string& b, uint64_t at) { b[at + 16] = 3; }},
        {"complement disagrees", [](std::string& b, uint64_t at) { b[at + 17] = 0; }},
        {"area past the partition",
         [](std::string& b, uint64_t at) { Put32(b, at + 24, 2 * kCyl); }},
        {"area below the headers", [](std::string& b, uint64_t at) { Put32(b, at + 24, 64); }},
        {"no table descriptor", [](std::string& b, uint64_t at) { Put32(b, at + 28, 0); }},
        {"table outside the area", [](std::string& b, uint64_t at) { Put32(b, at + 32, 5000); }},
    };
    // Each damage starts from a freshly built image so that one poke cannot carry into the next
    // case.
    for (const auto& [what, poke] : damage) {
        SCOPED_TRACE(what);
        std::string bytes = BuildDisk(OnePartition());
        bytes[HotfixCopy(2) + 14] = 7;
        Put32(bytes, HotfixCopy(2) + 8, 0xBAD);
        poke(bytes, HotfixCopy(2));
        NwDisk disk(bytes);
        ASSERT_EQ(disk.Open(), KW_OK);
        uint8_t head[44];
        ASSERT_EQ(nwReadHotfixHeader(disk.Part(kStart), head, 44), KW_OK);
        uint32_t id = 0;
        std::memcpy(&id, head + 8, 4);
        // When the damaged copy is ignored, the id and the data start of 384 come from the
        // remaining copies.
        EXPECT_EQ(id, 0x11110000u);
        EXPECT_EQ(disk.Part(kStart)->ulLDABeginSector, 384u);
    }
}

// All four copies start at counter 0xFFFF, so the rewrite must wrap. A fresh Initialise must then
// prefer the wrapped copy over the 0xFFFF ones, which shows as the new partition id.
TEST(HeaderCopies, ARewriteAfterCounter65535IsNotLost) {
    std::string bytes = BuildDisk(OnePartition());
    for (uint32_t i = 0; i < 4; ++i) {
        bytes[HotfixCopy(i) + 14] = static_cast<char>(0xFF);
        bytes[HotfixCopy(i) + 15] = static_cast<char>(0xFF);
    }
    NwDisk disk(bytes);
    ASSERT_EQ(disk.Open(), KW_OK);
    RedirectionArea area(disk.Part(kStart));
    ASSERT_EQ(area.Initialise(), KW_OK);
    area.SetPartitionId(0x12345678);
    ASSERT_EQ(area.WriteHotfixHeader(), KW_OK);
    // The counter after 0xFFFF is 1, not 0, because copies with counter 0 are never taken.
    EXPECT_EQ(NextCounter(0xFFFF), 1);
    RedirectionArea again(disk.Part(kStart));
    ASSERT_EQ(again.Initialise(), KW_OK);
    EXPECT_EQ(again.PartitionId(), 0x12345678u);
}

// Volume tables: four copies merged entry by entry.
struct TableDisk {
    // Holds one built image. Copy(k) is the byte offset of volume-table copy k. Sync writes the
    // sync field of an entry: entries are 60 bytes from offset 32, with sync at 16 inside each, so
    // entry 2 of copy 1 is at Copy(1)+168.
    std::string bytes = BuildDisk(OnePartition());
    uint64_t Copy(uint32_t k) const { return VolumeTableOffset(OnePartition().partitions[0], k); }
    void Sync(uint32_t k, uint32_t entry, uint32_t sync) {
        Put32(bytes, Copy(k) + 32 + 60 * entry + 16, sync);
    }
};

// Opens a handle on the partition and reads the merged volume table that follows the 384-sector
// area. An Open failure is returned as is.
kwRet ReadTables(NwDisk& disk, uint8_t* out) {
    PartHandle handle;
    kwRet rc = handle.Open(disk.Part(kStart));
    return rc != KW_OK ? rc : nwReadVolumeTables(handle, 384, out);
}

// Reads an entry's sync field from a merged table, using the same layout that Sync writes.
uint32_t EntrySync(const uint8_t* table, uint32_t entry) {
    uint32_t v = 0;
    std::memcpy(&v, table + 32 + 60 * entry + 16, 4);
    return v;
}

TEST(VolumeTables, CopiesMergeByTheLargerSyncValue) {
    TableDisk t;
    const uint32_t syncs[4] = {5, 7, 7, 6};
    for (uint32_t k = 0; k < 4; ++k) {
        t.Sync(k, 0, syncs[k]);
        // Byte 33 is byte 1 of entry 0, so the merged entry shows which copy supplied it.
        t.bytes[t.Copy(k) + 32 + 1] = static_cast<char>('A' + k); // name says the copy
    }
    // Copies 0 and 1 name 2 entries; copy 2 names 3 and a newer third entry.
    Put32(t.bytes, t.Copy(2) + 16, 3);
    // Copy 2's extra entry has sync 9 and must reach the merged table even though copy 0 gives the
    // header.
    t.Sync(2, 2, 9);
    NwDisk disk(t.bytes);
    ASSERT_EQ(disk.Open(), KW_OK);
    uint8_t table[512];
    ASSERT_EQ(ReadTables(disk, table), KW_OK);
    // Copies 1 and 2 tie at sync 7, and 'B' shows that the earlier copy wins the tie.
    EXPECT_EQ(table[33], 'B');
    EXPECT_EQ(EntrySync(table, 0), 7u);
    EXPECT_EQ(EntrySync(table, 2), 9u);
    EXPECT_EQ(table[16], 1); // the count of the first valid copy
}

TEST(VolumeTables, InvalidCopiesAreSkippedAndAReadErrorEndsTheWalk) {
    TableDisk t;
    // Overwriting the first byte of the text invalidates copies 0 and 1, so copy 2 becomes the
    // first valid copy and copy 3 merges into it.
    t.bytes[t.Copy(0)] = 'X';
    t.bytes[t.Copy(1)] = 'X';
    t.Sync(3, 0, 50);
    {
        NwDisk disk(t.bytes);
        ASSERT_EQ(disk.Open(), KW_OK);
        uint8_t table[512];
        ASSERT_EQ(ReadTables(disk, table), KW_OK);
        EXPECT_EQ(EntrySync(table, 0), 50u); // copy 2 taken, copy 3 merged
    }
    t.bytes[t.Copy(2)] = 'X';
    t.bytes[t.Copy(3)] = 'X';
    NwDisk none(t.bytes);
    ASSERT_EQ(none.Open(), KW_OK);
    uint8_t table[512];
    EXPECT_EQ(ReadTables(none, table), ERR_NW_NO_VOLUME_TABLE);
    // Copies 0-2 are already invalid, so the walk reaches copy 3. A failing read there is reported
    // as ERR_READ_FAULT rather than mistaken for a missing table.
    none.Faults()->FailReadAt(t.Copy(3) / kSector);
    EXPECT_EQ(ReadTables(none, table), ERR_READ_FAULT);
}

// A copy that names more entries than a sector holds (one flipped bit of
// the count) is passed over as one without the text: the next copy gives
// the table and the partition reads as if sound. Only when every copy is
// such a copy is the table refused, and the partition then counts as used
// whole instead of empty.
TEST(VolumeTables, ACopyNamingMoreThanEightEntriesIsPassedOver) {
    // Used-sector estimate of the undamaged image; each passed-over case must reproduce it
    // exactly.
    uint32_t soundUsed = 0;
    {
        NwDisk sound(BuildDisk(OnePartition()));
        ASSERT_EQ(sound.Open(), KW_OK);
        ASSERT_EQ(EstimateUsedSectors(sound.Part(kStart)), KW_OK);
        soundUsed = sound.Part(kStart)->ulUsedSects;
    }
    struct Case {
        const char* what;
        std::vector<uint32_t> damaged;
        kwRet rc;
    };
    const Case cases[] = {
        {"the first copy", {0}, KW_OK},
        {"all but the last", {0, 1, 2}, KW_OK},
        {"a later copy", {2}, KW_OK},
        {"every copy", {0, 1, 2, 3}, ERR_NW_SEGMENT_COUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableDisk t;
        for (uint32_t k : c.damaged)
            Put32(t.bytes, t.Copy(k) + 16, 1 | 8);
        NwDisk disk(t.bytes);
        ASSERT_EQ(disk.Open(), KW_OK);
        PARTITION_INFO* pi = disk.Part(kStart);
        uint8_t table[512];
        EXPECT_EQ(ReadTables(disk, table), c.rc);
        // A refused table leaves no segments: CreateSegmentList and the estimate fail with the
        // same code, and the used count falls back to NumSects.
        EXPECT_EQ(CountSegments(SegmentsOf(pi)), c.rc == KW_OK ? 1u : 0u);
        NetW_Segment* head = nullptr;
        EXPECT_EQ(CreateSegmentList(pi, &head), c.rc);
        DeleteSegmentList(&head);
        EXPECT_EQ(EstimateUsedSectors(pi), c.rc);
        EXPECT_EQ(pi->ulUsedSects, c.rc == KW_OK ? soundUsed : pi->NumSects);
    }
}

// A record that lists no segments while its table names some (one made
// elsewhere than by enumeration) gets its list when its file system is set
// up, instead of being refused or read as empty.
TEST(VolumeTables, ARecordWithoutItsListGetsItAtSetUp) {
    NwDisk disk(BuildDisk(OnePartition()));
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(kStart);
    // Frees the segment list and clears si, leaving a record with no list while the table on disk
    // still names a segment.
    NetW_Segment* head = SegmentsOf(pi);
    DeleteSegmentList(&head);
    pi->si = nullptr;
    FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenFileSystem(pi, &fs, FS_OPEN_SHARED, 0), KW_OK);
    auto* nw = dynamic_cast<NETWPART_VOLUME*>(fs);
    ASSERT_NE(nw, nullptr);
    EXPECT_EQ(nw->Init(), KW_OK);
    EXPECT_EQ(CountSegments(SegmentsOf(pi)), 1u);
    CloseFileSystem(&fs);
}

TEST(VolumeTables, TheSignatureFormKeepsItsTablesAt64To160) {
    DiskSpec spec = OnePartition(false);
    std::string bytes = BuildDisk(spec);
    for (uint32_t k = 0; k < 4; ++k)
        EXPECT_EQ(VolumeTableOffset(spec.partitions[0], k) / kSector - kStart, 64u + 32 * k);
    NwDisk disk(bytes);
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(kStart);
    // Data begins at sector 32 and the serial comes from the signature's id.
    EXPECT_EQ(pi->ulLDABeginSector, 32u);
    EXPECT_EQ(pi->ulSerial, 0x11110000u);
    EXPECT_NE(pi->si, nullptr);
    disk.Close();
    // A signature that names no size is no partition description.
    Put32(bytes, uint64_t{kStart} * kSector + 20, 0);
    NwDisk zero(bytes);
    ASSERT_EQ(zero.Open(), KW_OK);
    NetW_Segment* head = nullptr;
    EXPECT_EQ(CreateSegmentList(zero.Part(kStart), &head), ERR_NW_BAD_REDIRECT_AREA);
}

// Redirection tables with three descriptors: primary, error and their copies.
std::string ThreeDescriptors() {
    // In every header copy, descriptors 1 and 2 (16 bytes each from offset 28, four sector fields)
    // are filled with 160 + 8d + 64f. Descriptor 1 gets 168, 232, 296, 360 and descriptor 2 gets
    // 176, 240, 304, 368; descriptor 0 keeps what BuildDisk wrote.
    std::string bytes = BuildDisk(OnePartition());
    for (uint32_t i = 0; i < 4; ++i)
        for (uint32_t d = 1; d < 3; ++d)
            for (uint32_t f = 0; f < 4; ++f)
                Put32(bytes, HotfixCopy(i) + 28 + 16 * d + 4 * f, 160 + 8 * d + 64 * f);
    return bytes;
}

TEST(RedirectionTables, ThreeDescriptorsReadThreeBlocksFallingBackToTheCopy) {
    NwDisk disk(ThreeDescriptors());
    ASSERT_EQ(disk.Open(), KW_OK);
    RedirectionArea area(disk.Part(kStart));
    ASSERT_EQ(area.Initialise(), KW_OK);
    RedirectTable table(disk.Part(kStart), area.Header());
    ASSERT_EQ(table.Initialise(true), KW_OK);
    // Three descriptors give three 4096-byte table blocks.
    EXPECT_EQ(table.TableBytes(), 3u * 4096);
    // Sector 168 is descriptor 1's first field. A default read survives its failure through the
    // copy, a primary-only read fails, and a copy-only read succeeds.
    disk.Faults()->FailReadAt(kStart + 168); // the second block's primary
    EXPECT_EQ(table.Read(0, 0), KW_OK);
    EXPECT_EQ(table.Read(kTablePrimaryOnly, 0), ERR_READ_FAULT);
    EXPECT_EQ(table.Read(kTableCopyOnly, 0), KW_OK);
    EXPECT_EQ(table.Get(0), kRedirSystem);
    EXPECT_EQ(table.Get(47), kRedirFree);
}

TEST(RedirectionTables, WritesTakePrimariesOnlyOrReportAFailedCopyAtTheEnd) {
    NwDisk disk(ThreeDescriptors());
    ASSERT_EQ(disk.Open(), KW_OK);
    RedirectionArea area(disk.Part(kStart));
    ASSERT_EQ(area.Initialise(), KW_OK);
    ErrorTable table(disk.Part(kStart), area.Header());
    ASSERT_EQ(table.Initialise(true), KW_OK);
    uint64_t before = disk.Faults()->WritesSeen();
    EXPECT_EQ(table.Write(kTablePrimaryOnly, 0), KW_OK);
    // One primary sector is written per block, three in all.
    EXPECT_EQ(disk.Faults()->WritesSeen() - before, 3u);
    disk.Faults()->FailWriteNumber(disk.Faults()->WritesSeen() + 2); // the first copy
    before = disk.Faults()->WritesSeen();
    // Write number seen+2 fails, yet all six sectors are still written and the fault is returned
    // only at the end.
    EXPECT_EQ(table.Write(0, 0), ERR_WRITE_FAULT);
    EXPECT_EQ(disk.Faults()->WritesSeen() - before, 6u);
}

TEST(RedirectionTables, CountsAddUpAndRedirectedSectorsGoToTheirAreaBlocks) {
    DiskSpec spec = OnePartition();
    spec.partitions[0].redirects = {{21, 160}, {22, 168}};
    NwDisk disk(BuildDisk(spec));
    ASSERT_EQ(disk.Open(), KW_OK);
    RedirectionArea area(disk.Part(kStart));
    ASSERT_EQ(area.Initialise(), KW_OK);
    ASSERT_EQ(area.LoadTables(), KW_OK);
    RedirectTable* t = area.Redirects();
    // Of the 48 entries, 24 are system blocks, 2 are redirected and the rest are free, and the
    // three counts sum to Entries.
    EXPECT_EQ(t->SystemBlocks(), 24u); // blocks 0-19 and four table blocks
    EXPECT_EQ(t->RedirectedBlocks(), 2u);
    EXPECT_EQ(t->SystemBlocks() + t->RedirectedBlocks() + t->FreeBlocks(), t->Entries());
    // Setting an entry to 0 frees it, so the two redirected blocks move to the free count.
    t->Set(21, 0);
    t->Set(22, 0);
    EXPECT_EQ(t->RedirectedBlocks(), 0u);
    EXPECT_EQ(t->SystemBlocks() + t->FreeBlocks(), t->Entries());
    // Sector 384 + 160 is redirected to area block 21.
    uint32_t sector = 0;
    // A fresh area reads the tables from disk, which were not changed by the in-memory Set calls
    // above.
    RedirectionArea fresh(disk.Part(kStart));
    ASSERT_EQ(fresh.Initialise(), KW_OK);
    ASSERT_EQ(fresh.RedirectedSector(384 + 163, &sector), KW_OK);
    // Data sector 163 is 3 into the block at 160, which area block 21 replaces, giving 21 × 8 + 3
    // = 171.
    EXPECT_EQ(sector, 21u * 8 + 3);
}

TEST(Regions, FreeSpaceAndTheIntegrityCheck) {
    PARTITION_INFO a;
    PARTITION_INFO b;
    // SetPartition returns the partition the region held before. MarkUsed on a free run sets no
    // bit in the map.
    FreeSpace run(&a, 100, 50);
    EXPECT_EQ(run.SetPartition(&b), &a);
    EXPECT_EQ(run.GetSectorsPerBlock(), 1u);
    STATE_MAP map;
    ASSERT_EQ(map.Create(200, false), KW_OK);
    EXPECT_EQ(run.MarkUsed(&map, 3), KW_OK);
    EXPECT_EQ(map.CountSet(0, 199, ~0u), 0u);
    FreeSpace next(&b, 150, 10);
    run.next = &next;
    next.previous = &run;
    // Run 100+50 ends at 150, where next starts. Moving next to 149 makes the two overlap, and
    // both sides report it.
    EXPECT_EQ(run.checkIntegrity(nullptr), KW_OK); // touching end to start
    EXPECT_EQ(next.checkIntegrity(nullptr), KW_OK);
    next.SetStartSector(149);
    EXPECT_EQ(run.checkIntegrity(nullptr), ERR_NW_BAD_REGION);
    EXPECT_EQ(next.checkIntegrity(nullptr), ERR_NW_BAD_REGION);
}

TEST(PartitionIds, DosDateAndTimeAndTheLargestIdOnTheMachine) {
    // Fixing TZ to UTC makes the local-time conversion give the same fields on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2026-12-11 10:20:59 UTC: seconds above 58 count as 58.
    const std::time_t when = 1796984459;
    uint16_t date = 0;
    uint16_t time = 0;
    nwMakeDosDateTime(when, &date, &time);
    // The date packs ((year − 1980) × 16 + month) × 32 + day. The time packs (hour × 64 + minute)
    // × 32 + seconds / 2, and 58 / 2 = 29.
    EXPECT_EQ(date, ((2026 - 1980) * 16 + 12) * 32 + 11);
    EXPECT_EQ(time, (10 * 64 + 20) * 32 + 29);
    EXPECT_EQ(nwNewPartitionId(when), uint32_t{date} << 16 | time);
    DiskSpec spec = OnePartition();
    spec.partitions[0].id = 0xFFFFFFF0;
    NwDisk disk(BuildDisk(spec));
    ASSERT_EQ(disk.Open(), KW_OK);
    // With a partition id of 0xFFFFFFF0 already on the opened disk, the new id follows that id and
    // not the time argument.
    EXPECT_EQ(nwNewPartitionId(0), 0xFFFFFFFAu);
}

TEST(Segments, ListsKeepTheirOrderAndRefuseBadIndexesAndOverlaps) {
    uint8_t entry[60] = {};
    // Byte 20 of every built entry is 3. Each segment sees the same buffer with new start and size
    // at offsets 24 and 28.
    entry[20] = 3;
    auto make = [&](uint32_t start, uint32_t size, int32_t index) {
        Put32Raw(entry + 24, start);
        Put32Raw(entry + 28, size);
        return new NetW_Segment(nullptr, entry, index);
    };
    NetW_Segment* head = nullptr;
    NetW_Segment* eight = make(0, 8, 8);
    // Index 8 is refused before insertion, so the list stays empty and the test still owns eight,
    // deleting it at the end.
    EXPECT_EQ(InsertPartitionSegment(eight, &head), ERR_NW_SEGMENT_COUNT);
    EXPECT_EQ(head, nullptr);
    NetW_Segment* first = make(100, 40, 0);
    NetW_Segment* same = make(100, 0, 1);
    NetW_Segment* overlap = make(60, 50, 2);
    ASSERT_EQ(InsertPartitionSegment(first, &head), KW_OK);
    ASSERT_EQ(InsertPartitionSegment(same, &head), KW_OK);
    EXPECT_EQ(head, first);
    EXPECT_EQ(first->nextInPartition, same);
    // Overlap covers 60 to 110, which crosses first at 100, so it is refused and the list keeps
    // two entries.
    EXPECT_EQ(InsertPartitionSegment(overlap, &head), ERR_NW_SEGMENT_START);
    EXPECT_EQ(CountSegments(head), 2u);
    // Names: 15 characters kept, the display form adds the position.
    SetSegmentVolumeName(first, "ABCDEFGHIJKLMNOPQRST");
    char name[32];
    GetSegmentVolumeName(first, name);
    EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(first->Byte(SE_NAME_LENGTH), 15);
    first->SetByte(SE_POSITION, 1);
    SetSegmentVolumeName(first, "VOL1");
    GetSegmentDisplayName(first, name);
    EXPECT_STREQ(name, "VOL1(1)");
    // A segment of 1,003 sectors in 8-sector blocks has 125 blocks.
    first->SetSectorCount(1003);
    // 1003 sectors in 8-sector blocks rounds down to 125 blocks, since 1003 / 8 = 125.375.
    EXPECT_EQ(first->getBlocksInSegment(), 125u);
    for (uint8_t shift : {2, 3, 7, 8}) {
        first->SetByte(SE_BLOCK_SHIFT, shift);
        // Shifts 3 and 7 are accepted; 2 and 8 are refused.
        EXPECT_EQ(CheckSegmentEntry(first, nullptr),
                  shift == 3 || shift == 7 ? KW_OK : ERR_NW_BLOCK_SHIFT);
    }
    // DeleteSegmentList frees only the two inserted segments; the two refused ones are deleted by
    // hand.
    DeleteSegmentList(&head);
    delete eight;
    delete overlap;
}

} // namespace

namespace {

TEST(NewAreas, DefaultSizesFollowThePartitionSize) {
    const std::pair<uint32_t, uint32_t> blocks[] = {
        {30, 0},      {31, 31},     {1549, 31},    {1550, 31},
        {25599, 512}, {25600, 512}, {262144, 985}, {26214400, 6175},
    };
    // Partition sizes map to area sizes in 8-sector blocks. Under 31 blocks there is no area, from
    // 31 to 1550 blocks the area is 31, at 25599 and 25600 it is 512, and larger partitions grow
    // more slowly.
    for (auto [partitionBlocks, areaBlocks] : blocks)
        EXPECT_EQ(DefaultAreaSectors(partitionBlocks * 8), areaBlocks * 8) << partitionBlocks;
}

// A blank partition of one cylinder: 2,008 blocks, so a default area of 41.
std::string Blank() {
    // Builds a zeroed three-cylinder image with one entry in the first partition slot at byte 446
    // and the 55 AA signature at 510-511, so no area exists yet.
    std::string disk(size_t{3} * kCyl * kSector, '\0');
    std::vector<uint8_t> e = kwtest::MakeEntry(0x65, kStart, kCyl, kStart);
    std::memcpy(disk.data() + 446, e.data(), e.size());
    disk[510] = 0x55;
    disk[511] = static_cast<char>(0xAA);
    return disk;
}

TEST(NewAreas, ACreatedAreaReadsBackWithItsTablesInPlace) {
    NwDisk disk(Blank());
    ASSERT_EQ(disk.Open(), KW_OK);
    PARTITION_INFO* pi = disk.Part(kStart);
    // The first two calls must be refused before Create writes anything; only the third builds the
    // area.
    EXPECT_EQ(RedirectionArea::Create(pi, 3, 0, 0), ERR_BAD_ARGUMENT);
    EXPECT_EQ(RedirectionArea::Create(pi, 8, 64, 0), ERR_NW_NO_TABLE_ROOM);
    ASSERT_EQ(RedirectionArea::Create(pi, 8, 0, 0), KW_OK);
    RedirectionArea area(pi);
    ASSERT_EQ(area.Initialise(), KW_OK);
    EXPECT_EQ(area.GetSectorCount(), 41u * 8);
    // The partition is rounded down to whole 8-sector blocks, and the 41-block area is subtracted
    // from it.
    EXPECT_EQ(area.DataAreaSectors(), (kCyl & ~7u) - 41 * 8);
    EXPECT_EQ(area.MirrorPartitionId(), area.PartitionId());
    // The fourth table sector does not fit at 352: it takes the first free
    // block from 160 up.
    uint32_t sectors[4];
    std::memcpy(sectors, area.Header() + 28, sizeof sectors);
    EXPECT_EQ(std::vector<uint32_t>(sectors, sectors + 4),
              (std::vector<uint32_t>{160, 224, 288, 168}));
    ASSERT_EQ(area.LoadTables(), KW_OK);
    // A fresh area has 41 entries, 24 of them system blocks and none redirected, and each table
    // matches its copy.
    EXPECT_EQ(area.Redirects()->Entries(), 41u);
    EXPECT_EQ(area.Redirects()->SystemBlocks(), 24u);
    EXPECT_EQ(area.Redirects()->RedirectedBlocks(), 0u);
    bool same = false;
    EXPECT_EQ(area.Redirects()->CompareWithCopy(&same), KW_OK);
    EXPECT_TRUE(same);
    disk.Close();
    // No volume table yet: no copy carries its text, which the engine
    // takes for a damaged table (a copy takes every sector). With an empty
    // table in the four places, the walker agrees on what a copy takes.
    std::string bytes = disk.Bytes();
    for (bool table : {false, true}) {
        SCOPED_TRACE(table);
        if (table)
            for (uint32_t k = 1; k <= 4; ++k)
                bytes.replace((uint64_t{kStart} + 41 * 8 + 32 * k) * kSector, 16,
                              std::string("NetWare Volumes\0", 16));
        NwDisk again(bytes);
        ASSERT_EQ(again.Open(), KW_OK);
        EXPECT_EQ(again.Part(kStart)->ulLDABeginSector, 41u * 8);
        FILESYSTEM* fs = nullptr;
        ASSERT_EQ(OpenFileSystem(again.Part(kStart), &fs, FS_OPEN_SHARED, 0), KW_OK);
        ASSERT_EQ(fs->Init(), KW_OK);
        STATE_MAP* map = nullptr;
        ASSERT_EQ(fs->GenerateBitmap(&map, 3), KW_OK);
        const std::vector<bool> want = NwWalker(bytes).UsedSectors(kStart);
        for (uint32_t s = 0; s < kCyl; ++s)
            ASSERT_EQ(map->IsSet(s), table ? bool(want[s]) : true) << s;
        delete map;
        CloseFileSystem(&fs);
    }
}

TEST(NewAreas, ACreateCutAtAnyWriteLeavesNoAreaOrAWholeOne) {
    for (uint64_t cut = 1; cut <= 12; ++cut) {
        SCOPED_TRACE(cut);
        NwDisk disk(Blank());
        // Write number cut fails during Create.
        ASSERT_EQ(disk.Open(cut), KW_OK);
        // Writes 1-4 are the mirror-header copies, 5-8 the tables, 9-12 the
        // hot-fix header copies: a failed table write is answered; a header
        // copy that fails is noted in the copies after it, and the area
        // works from the others.
        const kwRet rc = RedirectionArea::Create(disk.Part(kStart), 8, 0, 0);
        EXPECT_EQ(rc, cut >= 5 && cut <= 8 ? ERR_WRITE_FAULT : KW_OK);
        disk.Close();
        ASSERT_EQ(disk.Open(), KW_OK);
        RedirectionArea area(disk.Part(kStart));
        const kwRet read = area.Initialise();
        // A failed Create may leave no area at all. Otherwise the area must read whole, with its
        // 24 system blocks.
        if (read == ERR_NW_BAD_REDIRECT_AREA && rc != KW_OK)
            continue; // as before: no area
        ASSERT_EQ(read, KW_OK);
        ASSERT_EQ(area.LoadTables(), KW_OK);
        EXPECT_EQ(area.Redirects()->SystemBlocks(), 24u);
    }
}

} // namespace
