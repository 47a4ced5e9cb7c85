// Boot records, long-name pieces and FAT entries from bytes built here.
#include "engine/fat/fat_blocks.h"
#include "engine/fat/fat_boot.h"
#include "engine/fat/fat_dir.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_names.h"
#include "include/kwbytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

using kwbytes::StoreLe16;
using kwbytes::StoreLe32;

// A FAT16 boot sector: 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs
// of 32 sectors, 512 root entries, 40,000 sectors.
std::vector<uint8_t> Fat16Sector() {
    // Only the fields the cases touch are set and the rest stay zero. Data starts at 1 + 2 × 40 +
    // 32 = 113, since 512 root entries of 32 bytes fill 32 sectors. That leaves (40,000 − 113) / 4
    // = 9,971 clusters, a FAT16.
    std::vector<uint8_t> s(512, 0);
    s[0] = 0xEB;
    StoreLe16(&s[FBO_BYTES_PER_SECTOR], 512);
    s[FBO_SECTORS_PER_CLUSTER] = 4;
    StoreLe16(&s[FBO_RESERVED_SECTORS], 1);
    s[FBO_FAT_COUNT] = 2;
    StoreLe16(&s[FBO_ROOT_ENTRIES], 512);
    StoreLe16(&s[FBO_TOTAL_SECTORS_16], 40000);
    s[FBO_MEDIA] = 0xF8;
    StoreLe16(&s[FBO_SECTORS_PER_FAT_16], 40);
    StoreLe32(&s[FBO_SERIAL_16], 0x12345678);
    // The 55 AA signature at bytes 510 and 511; the "no 55 AA" case clears byte 510.
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// The FAT16 serial is zeroed first because the FAT32 layout reads those bytes as its own fields,
// and the version the cases edit at byte 42 must read 0.
std::vector<uint8_t> Fat32Sector() {
    std::vector<uint8_t> s = Fat16Sector();
    StoreLe32(&s[FBO_SERIAL_16], 0);
    StoreLe16(&s[FBO_ROOT_ENTRIES], 0);
    StoreLe16(&s[FBO_TOTAL_SECTORS_16], 0);
    StoreLe16(&s[FBO_SECTORS_PER_FAT_16], 0);
    // One sector per cluster, 32 reserved sectors and two 1,600-sector FATs put data at 3,232.
    // That leaves 196,768 clusters, far above the FAT16 limit.
    s[FBO_SECTORS_PER_CLUSTER] = 1;
    StoreLe16(&s[FBO_RESERVED_SECTORS], 32);
    StoreLe32(&s[FBO_TOTAL_SECTORS_32], 200000);
    StoreLe32(&s[FBO_SECTORS_PER_FAT_32], 1600);
    // The root lies in cluster 2, the first data cluster; the cases show that 1, or a cluster past
    // the end, is refused.
    StoreLe32(&s[FBO_ROOT_CLUSTER], 2);
    StoreLe32(&s[FBO_SERIAL_32], 0xCAFEF00D);
    return s;
}

struct BootCase {
    const char* what;
    // Applied to a fresh base sector before parsing; an empty lambda leaves the sector sound.
    std::function<void(std::vector<uint8_t>&)> edit;
    bool fat32;
    kwRet want;
};

TEST(FatBootRecord, RefusesSectorsThatDescribeNoSoundVolume) {
    // The edits use the standard BPB offsets: 11 bytes per sector, 13 sectors per cluster, 14
    // reserved, 16 FAT count, 17 root entries, 19 the 16-bit total, 42 the FAT32 version and 44
    // the root cluster. For example, 520 root entries are 16,640 bytes, 32.5 sectors, and a total
    // of 100 ends before data sector 113.
    const BootCase cases[] = {
        {"sound FAT16", [](auto&) {}, false, KW_OK},
        {"sound FAT32", [](auto&) {}, true, KW_OK},
        {"1024-byte sectors", [](auto& s) { StoreLe16(&s[11], 1024); }, false, ERR_BAD_BOOT_SECTOR},
        {"3 sectors per cluster", [](auto& s) { s[13] = 3; }, false, ERR_BAD_BOOT_SECTOR},
        {"no sectors per cluster", [](auto& s) { s[13] = 0; }, false, ERR_BAD_BOOT_SECTOR},
        {"no FAT", [](auto& s) { s[16] = 0; }, false, ERR_BAD_BOOT_SECTOR},
        {"four FATs", [](auto& s) { s[16] = 4; }, false, KW_OK},
        {"five FATs", [](auto& s) { s[16] = 5; }, false, ERR_BAD_BOOT_SECTOR},
        {"255 FATs", [](auto& s) { s[16] = 255; }, true, ERR_BAD_BOOT_SECTOR},
        {"root of 0xFFFF entries", [](auto& s) { StoreLe16(&s[17], 0xFFFF); }, false,
         ERR_BAD_BOOT_SECTOR},
        {"root of a part sector", [](auto& s) { StoreLe16(&s[17], 520); }, false,
         ERR_BAD_BOOT_SECTOR},
        {"no root entries", [](auto& s) { StoreLe16(&s[17], 0); }, false, ERR_BAD_BOOT_SECTOR},
        {"no reserved sector", [](auto& s) { StoreLe16(&s[14], 0); }, false, ERR_BAD_BOOT_SECTOR},
        {"total inside the FATs", [](auto& s) { StoreLe16(&s[19], 100); }, false,
         ERR_BAD_BOOT_SECTOR},
        {"no 55 AA", [](auto& s) { s[510] = 0; }, false, ERR_BAD_BOOT_SECTOR},
        {"FAT32 bytes 508-509 set", [](auto& s) { s[508] = 1; }, true, ERR_BAD_BOOT_SECTOR},
        {"FAT32 version 1", [](auto& s) { StoreLe16(&s[42], 1); }, true, ERR_FS_VERSION},
        {"FAT32 root cluster 1", [](auto& s) { StoreLe32(&s[44], 1); }, true, ERR_BAD_BOOT_SECTOR},
        {"FAT32 root past the end", [](auto& s) { StoreLe32(&s[44], 0x0FFFFFF0); }, true,
         ERR_BAD_BOOT_SECTOR},
    };
    for (const BootCase& c : cases) {
        std::vector<uint8_t> s = c.fat32 ? Fat32Sector() : Fat16Sector();
        c.edit(s);
        FAT_BOOT_RECORD b;
        // Each case starts from a fresh sector, so edits never pile up. A partition of 1,000,000
        // sectors exceeds both totals, so nothing is cut.
        EXPECT_EQ(b.Parse(s, 1000000), c.want) << c.what;
    }
}

TEST(FatBootRecord, KindFollowsTheClusterCount) {
    // 4,084 clusters is FAT12, 4,085 FAT16, whatever the FAT size says.
    for (uint32_t clusters : {4084u, 4085u, 65524u}) {
        std::vector<uint8_t> s = Fat16Sector();
        // One sector per cluster makes the cluster count equal the sectors past data. The
        // 256-sector FATs (131,072 bytes, room for 65,536 16-bit entries) never limit the count.
        s[13] = 1;
        StoreLe16(&s[22], 256);
        uint32_t firstData = 1 + 2 * 256 + 32;
        // The 16-bit total is cleared so the 32-bit total at offset 32 gives exactly firstData +
        // clusters.
        StoreLe16(&s[19], 0);
        StoreLe32(&s[32], firstData + clusters);
        FAT_BOOT_RECORD b;
        ASSERT_EQ(b.Parse(s, 1000000), KW_OK) << clusters;
        EXPECT_EQ(b.clusterCount, clusters);
        EXPECT_EQ(b.fatKind, clusters <= 4084 ? FAT_KIND_12 : FAT_KIND_16) << clusters;
    }
}

TEST(FatBootRecord, TotalsAreCutToThePartitionAndFieldsMustAgree) {
    std::vector<uint8_t> s = Fat16Sector();
    FAT_BOOT_RECORD b;
    ASSERT_EQ(b.Parse(s, 30000), KW_OK);
    EXPECT_EQ(b.totalSectors, 30000u);
    // Data still starts at 113, so the cut total gives (30,000 − 113) / 4 = 7,471 clusters.
    EXPECT_EQ(b.clusterCount, (30000u - b.FirstDataSector()) / 4);
    // A FAT that cannot address the clusters of the sector's own total: one
    // of the fields is damaged, whichever way the partition cuts it.
    StoreLe16(&s[22], 38); // 9,972 clusters need 39 sectors
    EXPECT_EQ(b.Parse(s, 1000000), ERR_BAD_BOOT_SECTOR);
    // Cut to 30,000 the volume would hold only 7,472 clusters, which need 30 FAT sectors. It is
    // still refused, so the check uses the sector's own total.
    EXPECT_EQ(b.Parse(s, 30000), ERR_BAD_BOOT_SECTOR);
    StoreLe16(&s[22], 39);
    // Data now starts at 111, leaving 9,972 clusters whose 19,948 bytes fit in 19,968.
    EXPECT_EQ(b.Parse(s, 1000000), KW_OK);
    // FAT12 (its 1.5-byte entries), FAT32 alike.
    s[13] = 8; // 4,990 clusters: FAT16 still
    StoreLe16(&s[22], 20);
    // 4,992 16-bit entries are 9,984 bytes, within 20 sectors (10,240).
    EXPECT_EQ(b.Parse(s, 1000000), KW_OK);
    s[13] = 16; // 2,497 clusters: FAT12, 3,749 bytes
    StoreLe16(&s[22], 7);
    // Seven sectors hold 3,584 bytes, fewer than the 3,749 needed; eight hold 4,096.
    EXPECT_EQ(b.Parse(s, 1000000), ERR_BAD_BOOT_SECTOR);
    StoreLe16(&s[22], 8);
    EXPECT_EQ(b.Parse(s, 1000000), KW_OK);
    std::vector<uint8_t> t = Fat32Sector(); // about 196,900 clusters
    StoreLe32(&t[FBO_SECTORS_PER_FAT_32], 1538);
    // 1,538-sector FATs put data at 3,108, leaving 196,892 clusters. Their 787,576 bytes just
    // exceed 1,538 sectors (787,456), so the sector is refused; 1,550 leaves room.
    EXPECT_EQ(b.Parse(t, 1000000), ERR_BAD_BOOT_SECTOR);
    StoreLe32(&t[FBO_SECTORS_PER_FAT_32], 1550);
    EXPECT_EQ(b.Parse(t, 1000000), KW_OK);
}

// A long-name piece for the name's characters from `from`.
std::vector<uint8_t> Piece(uint8_t sequence, const std::u16string& name, size_t from, uint8_t sum) {
    // The byte positions of the 13 UTF-16 characters in a long-name entry: five from 1, six from
    // 14, two from 28.
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<uint8_t> e(32, 0);
    // The low bits give the piece number and 0x40 marks the last, highest piece, as in 0x42
    // followed by 0x01.
    e[0] = sequence;
    e[11] = FAT_ATTR_LFN;
    // The short-name checksum, which every piece must repeat.
    e[13] = sum;
    for (int k = 0; k < 13; ++k) {
        size_t i = from + k;
        // Past the name comes one 0 terminator, then 0xFFFF. For 24 characters read from 13, slot
        // 11 gets 0 and slot 12 gets 0xFFFF.
        uint16_t c = i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF;
        StoreLe16(&e[offsets[k]], c);
    }
    return e;
}

std::vector<uint8_t> Short(const char* name11) {
    std::vector<uint8_t> e(32, 0);
    // The name is the padded 8 + 3 form without a dot; the times and the first cluster stay zero.
    std::memcpy(e.data(), name11, 11);
    e[11] = FAT_ATTR_ARCHIVE;
    return e;
}

struct DirBuilder {
    FAT_DIRECTORY dir;
    std::vector<uint8_t> bytes;
    void Add(const std::vector<uint8_t>& e) { bytes.insert(bytes.end(), e.begin(), e.end()); }
    // Walks the directory and returns the names as listed (long or short).
    std::vector<std::string> Names() {
        // Rounds up and always leaves a zero entry after the last added one: 160 bytes become 512,
        // and exactly 512 become 1,024. That zero entry ends the walk.
        bytes.resize((bytes.size() / 512 + 1) * 512, 0);
        dir.Reserve(static_cast<uint32_t>(bytes.size() / 512));
        std::memcpy(dir.SectorData(0), bytes.data(), bytes.size());
        dir.SetCount(static_cast<uint32_t>(bytes.size() / 512), 5);
        FAT_DIR_WALK walk(dir, false);
        FAT_DIR_ITEM item;
        std::vector<std::string> names;
        // Each item is a live short entry, carrying any long name gathered before it.
        while (walk.Next(&item)) {
            char out[FAT_NAME_BYTES];
            if (item.hasLongName)
                Utf16ToUtf8(item.longName, out, sizeof out);
            else
                ShortNameDisplay(item.entry.name, item.entry.caseFlags, out, sizeof out);
            names.push_back(out);
        }
        return names;
    }
};

TEST(FatLongNames, PiecesMustBeCompleteInOrderAndMatchTheirEntry) {
    const char* shortName = "LONGNA~1TXT";
    // Computed over the 11 short-name bytes, so pieces can match it, or with sum + 1 miss it.
    uint8_t sum = LfnChecksum(reinterpret_cast<const uint8_t*>(shortName));
    std::u16string name = u"Long name that spans.txt"; // 24 characters: two pieces
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> pieces;
        const char* want;
    } cases[] = {
        {"sound",
         {Piece(0x42, name, 13, sum), Piece(0x01, name, 0, sum)},
         "Long name that spans.txt"},
        {"wrong checksum",
         {Piece(0x42, name, 13, sum + 1), Piece(0x01, name, 0, sum + 1)},
         "LONGNA~1.TXT"},
        {"out of sequence",
         {Piece(0x42, name, 13, sum), Piece(0x02, name, 0, sum)},
         "LONGNA~1.TXT"},
        {"a piece missing",
         {Piece(0x43, name, 13, sum), Piece(0x01, name, 0, sum)},
         "LONGNA~1.TXT"},
        {"number above 20",
         {Piece(0x55, name, 13, sum), Piece(0x01, name, 0, sum)},
         "LONGNA~1.TXT"},
        {"number 0", {Piece(0x40, name, 0, sum)}, "LONGNA~1.TXT"},
        {"no last-piece flag",
         {Piece(0x02, name, 13, sum), Piece(0x01, name, 0, sum)},
         "LONGNA~1.TXT"},
    };
    // Every broken case falls back to the short name shown with a dot. 0x43 claims three pieces
    // where two stand, 0x55 numbers piece 21, beyond 20, and 0x40 numbers piece 0.
    for (const Case& c : cases) {
        DirBuilder d;
        for (const auto& p : c.pieces)
            d.Add(p);
        d.Add(Short(shortName));
        // Exactly one name per case: rejected pieces add no entry of their own.
        EXPECT_EQ(d.Names(), std::vector<std::string>{c.want}) << c.what;
    }
}

TEST(FatLongNames, TheCollectedNameResetsAtEveryShortEntry) {
    const char* first = "FIRST   TXT";
    uint8_t sum = LfnChecksum(reinterpret_cast<const uint8_t*>(first));
    DirBuilder d;
    d.Add(Piece(0x41, u"first.txt", 0, sum));
    d.Add(Short(first));
    d.Add(Short(first)); // same checksum, no pieces of its own
    std::vector<uint8_t> deleted = Piece(0x41, u"gone.txt", 0, sum);
    // Marked deleted, the piece is skipped even though its checksum matches, so the next short
    // entry shows its short name.
    deleted[0] = FAT_DELETED;
    d.Add(deleted);
    d.Add(Short(first));
    std::vector<uint8_t> lower = Short("LOWER   TXT");
    // Both case flags make the short name show in lower case, base and extension.
    lower[FDE_CASE] = FAT_CASE_LOWER_BASE | FAT_CASE_LOWER_EXT;
    d.Add(lower);
    EXPECT_EQ(d.Names(),
              (std::vector<std::string>{"first.txt", "FIRST.TXT", "FIRST.TXT", "lower.txt"}));
}

TEST(FatLongNames, ListingStopsAtTheEndMarkAndSkipsDeleted) {
    DirBuilder d;
    d.Add(Short("A       TXT"));
    std::vector<uint8_t> gone = Short("B       TXT");
    gone[0] = FAT_DELETED;
    d.Add(gone);
    d.Add(Short("C       TXT"));
    // The all-zero entry ends the listing, so D past it is never reached.
    d.Add(std::vector<uint8_t>(32, 0));
    d.Add(Short("D       TXT"));
    EXPECT_EQ(d.Names(), (std::vector<std::string>{"A.TXT", "C.TXT"}));
}

TEST(FatLongNames, ComparisonIsCaseFoldedUtf16) {
    char16_t a[32], b[32];
    // Ü/ü, ï/Ï and Ä/ä fold together, so the comparison reaches beyond ASCII.
    Utf8ToUtf16("Ünïcode NÄME.txt", a, 32);
    Utf8ToUtf16("üNÏCODE näme.TXT", b, 32);
    EXPECT_TRUE(NamesEqual(a, b));
    // A and Ä are different letters, not a case pair, so the names differ.
    Utf8ToUtf16("Ünïcode NAME.txt", b, 32);
    EXPECT_FALSE(NamesEqual(a, b));
}

// An entry's times as file times: the write to 2 s, the creation with its
// hundredths (up to 1.99 s more), the access as its day; a date word of 0 or
// one that names no day gives none.
TEST(FatEntryTimes, EachFieldAtItsOwnPrecision) {
    // UTC fixes the Unix seconds that the DOS local times convert to.
    setenv("TZ", "UTC", 1);
    tzset();
    auto at = [](int64_t unixSeconds, long ns = 0) { return kwtime::FromUnix(unixSeconds, ns); };
    // Year 21 from 1980 is 2001, month 2, day 3. 4 h and 5 min, with the seconds field 3 × 2 = 6.
    // 2001-02-03 00:00 UTC is 981,158,400, and 04:05:06 adds 14,706, giving 981,173,106.
    const uint16_t feb3 = (21 << 9) | (2 << 5) | 3, time4h5m6s = (4 << 11) | (5 << 5) | 3;
    struct Case {
        const char* what;
        uint16_t writeDate, writeTime, createDate, createTime;
        uint8_t hundredths;
        uint16_t accessDate;
        kwtime::FILE_TIMES want;
    } cases[] = {
        {"all set",
         feb3,
         time4h5m6s,
         feb3,
         time4h5m6s,
         199,
         feb3,
         {at(981173106), at(981158400), at(981173107, 990000000)}},
        {"never set", 0, 0, 0, 0, 0, 0, {0, 0, 0}},
        {"last DOS day",
         (127 << 9) | (12 << 5) | 31,
         (23 << 11) | (59 << 5) | 29,
         0,
         0,
         0,
         0,
         {at(4354819198), 0, 0}},
        {"no such day",
         (21 << 9) | (2 << 5) | 30,
         0,
         (21 << 9) | (13 << 5) | 1,
         0,
         0,
         (21 << 9) | (2 << 5) | 0,
         {0, 0, 0}},
        {"hundredths past 1.99 s", 0, 0, feb3, time4h5m6s, 200, 0, {0, 0, 0}},
    };
    // Year 127 with Dec 31 and 23:59:58 is 4,354,819,198, beyond 32 bits. Feb 30, month 13 and day
    // 0 give nothing. 200 hundredths give no creation.
    for (const Case& c : cases) {
        // Zeroed so that any field a case leaves out reads 0, i.e. never set.
        uint8_t entry[FAT_DIR_ENTRY_SIZE] = {};
        StoreLe16(entry + FDE_WDATE, c.writeDate);
        StoreLe16(entry + FDE_WTIME, c.writeTime);
        StoreLe16(entry + FDE_CDATE, c.createDate);
        StoreLe16(entry + FDE_CTIME, c.createTime);
        entry[FDE_CTIME_MS] = c.hundredths;
        StoreLe16(entry + FDE_ADATE, c.accessDate);
        const kwtime::FILE_TIMES got = FatEntryTimes(entry);
        EXPECT_EQ(got.modified, c.want.modified) << c.what;
        EXPECT_EQ(got.accessed, c.want.accessed) << c.what;
        EXPECT_EQ(got.created, c.want.created) << c.what;
    }
    // TZ is removed and tzset rerun so later tests see the default zone.
    unsetenv("TZ");
    tzset();
}

TEST(FatBlocks, NothingOutsideTheTableIsReadOrChanged) {
    FAT_BLOCKS fat(FAT_KIND_16, 100);
    // Not loaded: every lookup is free and every change refused.
    EXPECT_EQ(fat.GetNextCluster(5), 0u);
    EXPECT_EQ(fat.SetNextCluster(5, 6), ERR_BAD_ARGUMENT);
}

} // namespace
