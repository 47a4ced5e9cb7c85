// FAT layout arithmetic: the FAT size of a cluster count, the refinement of
// FAT size against data area, and the distribution of the sectors left over.
#include "engine/fat/fat_layout.h"

#include "engine/disk/legal_ops.h"

#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>

namespace kw::fat {

namespace {

// Rounds a / b up, so 33 / 32 gives 2; b must not be zero.
uint32_t CeilDiv(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>((a + b - 1) / b);
}

// Clusters of a data area that starts at firstData, capped outside FAT32
// at what FAT16 holds.
uint32_t ClustersAfter(const FAT_LAYOUT_PLAN& plan, uint32_t firstData) {
    // A data start at or past the end leaves no clusters, and returning here keeps the subtraction
    // below from wrapping.
    if (firstData >= plan.totalSectors)
        return 0;
    // A partial cluster at the end is dropped: 1000 sectors, data at 100 and 8-sector clusters
    // give 900 / 8 = 112 clusters, with 4 sectors unused.
    uint32_t clusters = (plan.totalSectors - firstData) / plan.sectorsPerCluster;
    return plan.fat32 ? clusters : std::min(clusters, FAT16_MAX_CLUSTERS);
}

uint32_t FirstDataOf(const FAT_LAYOUT_PLAN& plan, const FAT_LAYOUT& l, uint32_t sectorsPerFat) {
    uint64_t first = uint64_t{plan.fatCount} * sectorsPerFat + l.reservedSectors + l.rootSectors;
    // Clamped so that adding an alignment gap, which is always smaller than a cluster, cannot pass
    // 32 bits.
    first = std::min<uint64_t>(first, 0xFFFFFFFFu - plan.sectorsPerCluster);
    auto at = static_cast<uint32_t>(first);
    // Moves the data start up until its distance from the alignment target is a whole number of
    // clusters.
    if (plan.alignTarget != 0)
        at += AlignGap(plan.alignTarget, at, plan.sectorsPerCluster);
    return at;
}

// Step one: reserved area and root area.
void StartAreas(const FAT_LAYOUT_PLAN& plan, FAT_LAYOUT* l) {
    // Directory entries per sector, at 32 bytes each: 16 for 512-byte sectors.
    uint32_t perSector = plan.bytesPerSector / 32;
    l->sectorsPerCluster = plan.sectorsPerCluster;
    if (plan.fat32) {
        l->rootSectors = l->rootEntries = 0;
        // FAT32 has no fixed root area and reserves at least 32 sectors.
        l->reservedSectors = std::max<uint32_t>(plan.reservedSectors, 32);
        return;
    }
    l->rootSectors = CeilDiv(uint64_t{plan.rootEntries} * 32, plan.bytesPerSector);
    l->reservedSectors = std::max<uint32_t>(plan.reservedSectors, 1);
    // Entries are rounded up to fill the root sectors: 500 entries take 16000 bytes, which is 32
    // sectors of 512 bytes, so 512 entries.
    l->rootEntries = l->rootSectors * perSector;
}

// FAT size against data area: the FAT shrinks the data area, which shrinks
// the FAT; four rounds, and the smaller of the last two sizes (the larger
// would waste a sector where the two alternate).
uint32_t RefineFatSize(const FAT_LAYOUT_PLAN& plan, const FAT_LAYOUT& l) {
    uint32_t base = l.reservedSectors + l.rootSectors;
    // The first guess counts clusters as if there were no FATs, so the first FAT size is an upper
    // bound that the rounds bring down.
    uint32_t clusters = base < plan.totalSectors ? ClustersAfter(plan, base) : 0;
    uint32_t spf = SectorsPerFat(clusters, plan.bytesPerSector, plan.fat32);
    uint32_t third = spf;
    // Each round places the data after FATs of the last size and recounts the clusters that are
    // left.
    for (int round = 0; round < 4; ++round) {
        clusters = ClustersAfter(plan, FirstDataOf(plan, l, spf));
        spf = SectorsPerFat(clusters, plan.bytesPerSector, plan.fat32);
        if (round == 2)
            third = spf;
    }
    // Keeps the smaller of the third and fourth rounds' sizes.
    return std::min(third, spf);
}

// FAT12/16: sectors between the FATs' end and the data area go to the FATs
// (whole sectors per copy, no copy past 255 sectors) and the rest to the
// root area.
void SpreadGap(const FAT_LAYOUT_PLAN& plan, FAT_LAYOUT* l) {
    uint32_t used = plan.fatCount * l->sectorsPerFat + l->reservedSectors + l->rootSectors;
    // The gap is what alignment and cut clusters pushed in front of the data.
    uint32_t gap = l->firstDataSector - used;
    if (l->sectorsPerFat < 255) {
        // Every copy gets the same whole share: a gap of 7 with two FATs of 250 sectors gives
        // min(3, 5) = 3 each, and the last sector goes to the root.
        uint32_t perFat = std::min(gap / plan.fatCount, 255 - l->sectorsPerFat);
        l->sectorsPerFat += perFat;
        gap -= perFat * plan.fatCount;
    }
    l->rootSectors += gap;
}

// FAT12/16 root areas past 64 sectors give whole clusters back to the data
// start while they keep 32 sectors and the requested entries; with
// 128-sector clusters the area is cut to 96 sectors and the cut goes to the
// FATs.
void TrimRoot(const FAT_LAYOUT_PLAN& plan, FAT_LAYOUT* l) {
    uint32_t perSector = plan.bytesPerSector / 32;
    uint32_t spc = plan.sectorsPerCluster;
    // Root sectors the requested entries need, rounded up.
    uint32_t needed = CeilDiv(plan.rootEntries, perSector);
    if (spc != 128) {
        // A root of 80 sectors with 16-sector clusters and 32 needed drops to 64 and stops, since
        // 64 is not past 64.
        while (l->rootSectors > 64 && l->rootSectors - 32 >= spc &&
               l->rootSectors - spc >= needed) {
            l->rootSectors -= spc;
            // ComputeLayout later recomputes the data start from the area sizes, so this move has
            // to match the root cut.
            l->firstDataSector -= spc;
        }
        return;
    }
    uint32_t keep = 96;
    if (l->rootSectors <= keep)
        return;
    uint32_t excess = l->rootSectors - keep;
    // The cut must split evenly over the FAT copies, so the root shrinks further: 101 sectors with
    // two FATs gives an excess of 5, so keep 95 and an excess of 6, which is 3 sectors per FAT.
    if (uint32_t rest = excess % plan.fatCount; rest != 0) {
        keep -= plan.fatCount - rest;
        excess += plan.fatCount - rest;
    }
    // When the smaller root would not hold the requested entries, nothing changes.
    if (keep < needed)
        return;
    l->rootSectors = keep;
    l->sectorsPerFat += excess / plan.fatCount;
}

} // namespace

// Returns 0 for a zero sector size. FAT32 counts 4 bytes per entry, including the two reserved
// entries, plus one sector: 1000 clusters at 512 bytes give 4008 / 512, rounded up to 8, plus 1 =
// 9.
uint32_t SectorsPerFat(uint32_t clusters, uint32_t bytesPerSector, bool fat32) {
    if (bytesPerSector == 0)
        return 0;
    if (fat32)
        return CeilDiv((uint64_t{clusters} + 2) * 4, bytesPerSector) + 1;
    // 12-bit entries take a byte and a half each; 4000 clusters give 4000 + 3 + 2002 = 6005 bytes,
    // which is 12 sectors.
    uint64_t bytes = clusters <= FAT12_MAX_CLUSTERS
                         ? uint64_t{clusters} + 3 + (uint64_t{clusters} + 4) / 2
                         : (uint64_t{clusters} + 2) * 2;
    return CeilDiv(bytes, bytesPerSector);
}

// The inverse of SectorsPerFat: the entries the bytes hold, less the two reserved ones, capped at
// the kind's limit.
uint32_t MaxClustersOfFat(uint32_t sectorsPerFat, uint32_t bytesPerSector, bool fat32) {
    uint64_t bytes = uint64_t{sectorsPerFat} * bytesPerSector;
    if (fat32) {
        uint64_t n = bytes / 4 > 2 ? bytes / 4 - 2 : 0;
        return static_cast<uint32_t>(std::min<uint64_t>(n, kFat32MaxClusters));
    }
    uint64_t as16 = bytes / 2 > 2 ? bytes / 2 - 2 : 0;
    // Outside FAT32 it tries 16-bit entries first, and only a count in FAT12 range is recounted as
    // 12-bit: one 512-byte sector gives 254, so 341 - 2 = 339.
    if (as16 > FAT12_MAX_CLUSTERS)
        return static_cast<uint32_t>(std::min<uint64_t>(as16, FAT16_MAX_CLUSTERS));
    uint64_t as12 = bytes * 2 / 3 > 2 ? bytes * 2 / 3 - 2 : 0;
    return static_cast<uint32_t>(std::min<uint64_t>(as12, FAT12_MAX_CLUSTERS));
}

namespace {

// The cluster counts a kind holds: [*low, *high].
void KindRange(uint8_t kind, uint32_t* low, uint32_t* high) {
    *low = kind == FAT_KIND_12   ? 1
           : kind == FAT_KIND_16 ? FAT12_MAX_CLUSTERS + 1
                                 : FAT16_MAX_CLUSTERS + 1;
    *high = kind == FAT_KIND_12   ? FAT12_MAX_CLUSTERS
            : kind == FAT_KIND_16 ? FAT16_MAX_CLUSTERS
                                  : kFat32MaxClusters;
}

// The clusters the FATs of `b` describe, within its kind.
uint32_t InPlaceCapacity(const FAT_BOOT_RECORD& b) {
    // Uses the record's own sector size and FAT size; the result is 0 when the FATs hold no more
    // than the two reserved entries.
    uint64_t bytes = uint64_t{b.sectorsPerFat} * b.bytesPerSector;
    uint64_t entries = b.fatKind == FAT_KIND_12   ? bytes * 2 / 3
                       : b.fatKind == FAT_KIND_16 ? bytes / 2
                                                  : bytes / 4;
    uint32_t low = 0, high = 0;
    KindRange(b.fatKind, &low, &high);
    return entries > 2 ? static_cast<uint32_t>(std::min<uint64_t>(entries - 2, high)) : 0;
}

} // namespace

bool LayoutInPlace(const FAT_BOOT_RECORD& b, uint32_t totalSectors, FAT_BOOT_RECORD* out) {
    // Everything but the total and the cluster count is kept, so the data start and the cluster
    // numbers stay put. Data at 600 with 4-sector clusters and 10000 sectors gives 2350 clusters.
    if (b.sectorsPerCluster == 0 || totalSectors <= b.FirstDataSector())
        return false;
    uint32_t clusters = (totalSectors - b.FirstDataSector()) / b.sectorsPerCluster;
    uint32_t low = 0, high = 0;
    KindRange(b.fatKind, &low, &high);
    // Refused when the count leaves the kind's range or passes what the FATs can describe.
    if (clusters < low || clusters > std::min(high, InPlaceCapacity(b)))
        return false;
    *out = b;
    out->totalSectors = totalSectors;
    out->clusterCount = clusters;
    return true;
}

uint32_t LargestInPlace(const FAT_BOOT_RECORD& b) {
    // Adds spc - 1 trailing sectors that make no whole cluster; the result is checked through
    // LayoutInPlace and is 0 when that refuses.
    uint64_t most = b.FirstDataSector() + uint64_t{InPlaceCapacity(b)} * b.sectorsPerCluster +
                    (b.sectorsPerCluster - 1u);
    FAT_BOOT_RECORD probe;
    uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(most, 0xFFFFFFFFu));
    return LayoutInPlace(b, size, &probe) ? size : 0;
}

uint32_t SmallestInPlace(const FAT_BOOT_RECORD& b, uint32_t clusters) {
    uint32_t low = 0, high = 0;
    KindRange(b.fatKind, &low, &high);
    // Never below the kind's smallest count, so a FAT16 volume is not sized into FAT12 range.
    uint64_t least = b.FirstDataSector() + uint64_t{std::max(clusters, low)} * b.sectorsPerCluster;
    FAT_BOOT_RECORD probe;
    uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(least, 0xFFFFFFFFu));
    return LayoutInPlace(b, size, &probe) ? size : 0;
}

// Sectors to add to position so its distance from target is a multiple of unit. Target 2048,
// position 100, unit 8: the distance 1948 leaves 4, giving 104. Target 63, position 70: the
// distance 7 leaves 7, so it returns 1, giving 71.
uint32_t AlignGap(uint32_t target, uint32_t position, uint32_t unit) {
    if (unit == 0)
        return 0;
    uint32_t distance = position >= target ? position - target : target - position;
    uint32_t rest = distance % unit;
    if (rest == 0)
        return 0;
    return position >= target ? unit - rest : rest;
}

void ComputeLayout(const FAT_LAYOUT_PLAN& plan, FAT_LAYOUT* out) {
    FAT_LAYOUT l;
    // A plan with too small a sector, no cluster size or no FATs yields a default-constructed
    // layout.
    if (plan.bytesPerSector < 32 || plan.sectorsPerCluster == 0 || plan.fatCount == 0) {
        *out = l;
        return;
    }
    StartAreas(plan, &l);
    l.sectorsPerFat = RefineFatSize(plan, l);
    l.firstDataSector = FirstDataOf(plan, l, l.sectorsPerFat);
    l.clusters = ClustersAfter(plan, l.firstDataSector);
    // A FAT that cannot describe every cluster: the clusters past it are
    // cut and their sectors join the area before the data.
    uint32_t most = MaxClustersOfFat(l.sectorsPerFat, plan.bytesPerSector, plan.fat32);
    // Each cut cluster moves the data start up by a whole cluster.
    if (l.clusters > most) {
        l.firstDataSector += (l.clusters - most) * plan.sectorsPerCluster;
        l.clusters = most;
    }
    l.dataSectors = l.clusters * plan.sectorsPerCluster;
    if (plan.fat32) {
        // FAT32 splits all sectors between the reserved area and the data over the FATs; the
        // remainder goes to the reserved area. A gap of 2001 with two FATs gives 1000 each and one
        // more reserved sector.
        uint32_t gap = l.firstDataSector - l.reservedSectors;
        l.sectorsPerFat = gap / plan.fatCount;
        l.reservedSectors += gap % plan.fatCount;
    } else {
        SpreadGap(plan, &l);
        TrimRoot(plan, &l);
        l.rootEntries = l.rootSectors * (plan.bytesPerSector / 32);
    }
    // Recomputed because SpreadGap and TrimRoot changed the area sizes; the total ends on whole
    // clusters.
    l.firstDataSector = l.reservedSectors + plan.fatCount * l.sectorsPerFat + l.rootSectors;
    l.totalSectors = l.firstDataSector + l.dataSectors;
    *out = l;
}

kwRet BuildBootRecord(FAT_BOOT_RECORD* boot, const FAT_LAYOUT_PLAN& asked, FAT_LAYOUT* layout) {
    if (boot == nullptr)
        return ERR_BAD_ARGUMENT;
    // Outside FAT32 the root always gets at least kMinRootEntries.
    FAT_LAYOUT_PLAN plan = asked;
    if (!plan.fat32)
        plan.rootEntries = std::max(plan.rootEntries, kMinRootEntries);
    FAT_LAYOUT l;
    ComputeLayout(plan, &l);
    if (layout != nullptr)
        *layout = l;
    // Fields the layout does not set are kept from *boot, which is written back even when a check
    // below fails.
    FAT_BOOT_RECORD b = *boot;
    b.rootCluster = 0;
    b.sectorsPerFat = l.sectorsPerFat;
    // The entry count is clamped to 16 bits here, while the check below uses the unclamped count.
    b.rootEntries = static_cast<uint16_t>(std::min<uint32_t>(l.rootEntries, 0xFFFF));
    b.reservedSectors = static_cast<uint16_t>(l.reservedSectors);
    b.bytesPerSector = static_cast<uint16_t>(plan.bytesPerSector);
    b.sectorsPerCluster = static_cast<uint16_t>(plan.sectorsPerCluster);
    b.totalSectors = l.totalSectors;
    b.fatCount = static_cast<uint8_t>(plan.fatCount);
    b.mirroring = true;
    b.activeFat = 0;
    b.version = 0;
    b.extFlags = 0;
    b.fsInfoSector = 1;
    b.backupBootSector = 6;
    b.clusterCount = l.clusters;
    // Outside FAT32 the kind follows the cluster count, so a small plan becomes FAT12.
    b.fatKind = plan.fat32                         ? FAT_KIND_32
                : l.clusters <= FAT12_MAX_CLUSTERS ? FAT_KIND_12
                                                   : FAT_KIND_16;
    *boot = b;
    if (!plan.fat32 && l.clusters > FAT16_MAX_CLUSTERS)
        return ERR_FAT_TOO_MANY_CLUSTERS;
    if (!plan.fat32 && l.rootEntries > kMaxRootEntries)
        return ERR_FAT_TOO_MANY_ROOT_ENTRIES;
    uint32_t low = b.fatKind == FAT_KIND_12   ? 1
                   : b.fatKind == FAT_KIND_16 ? FAT12_MAX_CLUSTERS + 1
                                              : FAT16_MAX_CLUSTERS + 1;
    uint32_t high = b.fatKind == FAT_KIND_12   ? FAT12_MAX_CLUSTERS
                    : b.fatKind == FAT_KIND_16 ? FAT16_MAX_CLUSTERS
                                               : kFat32MaxClusters;
    if (l.clusters < low || l.clusters > high)
        return ERR_FAT_INVALID_PARAMETERS;
    return KW_OK;
}

namespace {

// The extended fields as a FAT12/16 or FAT32 sector holds them.
struct ExtendedFields {
    uint8_t drive = 0x80;
    uint32_t serial = 0;
    uint8_t label[11];
};

bool SectorIsFat32(const uint8_t* s) {
    return kwbytes::LoadLe16(s + FBO_SECTORS_PER_FAT_16) == 0 &&
           kwbytes::LoadLe32(s + FBO_SECTORS_PER_FAT_32) != 0;
}

ExtendedFields TakeExtended(const uint8_t* s) {
    ExtendedFields e;
    bool fat32 = SectorIsFat32(s);
    uint32_t base = fat32 ? 64 : 36;
    std::memcpy(e.label, "NO NAME    ", 11);
    // Only a 0x29 mark at base + 2 makes the drive, serial and label valid; otherwise the drive is
    // 0x80, the serial is 0 and the label is "NO NAME".
    if (s[base + 2] == 0x29) {
        e.drive = s[base] != 0 ? s[base] : 0x80;
        e.serial = kwbytes::LoadLe32(s + base + 3);
        std::memcpy(e.label, s + base + 7, 11);
    }
    return e;
}

void PutExtended(const ExtendedFields& e, const FAT_BOOT_RECORD& boot, uint8_t* s) {
    uint32_t base = boot.IsFat32() ? 64 : 36;
    s[base] = e.drive;
    s[base + 1] = 0;
    s[base + 2] = 0x29;
    // A nonzero serial in the record replaces the one on disk.
    kwbytes::StoreLe32(s + base + 3, boot.serial != 0 ? boot.serial : e.serial);
    std::memcpy(s + base + 7, e.label, 11);
    const char* name = boot.IsFat32()                ? "FAT32   "
                       : boot.fatKind == FAT_KIND_12 ? "FAT12   "
                                                     : "FAT16   ";
    std::memcpy(s + base + 18, name, 8);
}

} // namespace

void StoreBootRecord(const FAT_BOOT_RECORD& boot, uint8_t* s) {
    using kwbytes::StoreLe16;
    using kwbytes::StoreLe32;
    // The extended fields and the old kind are read before the sector is overwritten.
    ExtendedFields ext = TakeExtended(s);
    bool wasFat32 = SectorIsFat32(s);
    // The jump is rewritten for an empty first byte, for 0xF6, or for an 0xEB jump when the kind
    // changes, since the two layouts jump past boot parameter blocks of different lengths.
    if (s[0] == 0xF6 || s[0] == 0 || (wasFat32 != boot.IsFat32() && s[0] == 0xEB)) {
        s[0] = 0xEB;
        s[1] = boot.IsFat32() ? 0x58 : 0x3C;
        s[2] = 0x90;
    }
    if (wasFat32 != boot.IsFat32()) // the old extended fields would lie in the new BPB
        std::memset(s + 36, 0, 90 - 36);
    StoreLe16(s + FBO_BYTES_PER_SECTOR, boot.bytesPerSector);
    s[FBO_SECTORS_PER_CLUSTER] = static_cast<uint8_t>(boot.sectorsPerCluster);
    StoreLe16(s + FBO_RESERVED_SECTORS, boot.reservedSectors);
    s[FBO_FAT_COUNT] = boot.fatCount;
    StoreLe16(s + FBO_ROOT_ENTRIES, boot.IsFat32() ? 0 : boot.rootEntries);
    // The 16-bit total is used only outside FAT32 and below 65536; the other field then holds 0.
    bool small = !boot.IsFat32() && boot.totalSectors < 0x10000;
    StoreLe16(s + FBO_TOTAL_SECTORS_16, small ? static_cast<uint16_t>(boot.totalSectors) : 0);
    StoreLe32(s + FBO_TOTAL_SECTORS_32, small ? 0 : boot.totalSectors);
    // A media byte below 0xF0 becomes 0xF8.
    if (s[FBO_MEDIA] < 0xF0)
        s[FBO_MEDIA] = 0xF8;
    if (boot.IsFat32()) {
        StoreLe16(s + FBO_SECTORS_PER_FAT_16, 0);
        StoreLe32(s + FBO_SECTORS_PER_FAT_32, boot.sectorsPerFat);
        // Keeps the flag bits outside 0x8F; with mirroring off it sets bit 7 and the active FAT in
        // the low four bits.
        uint16_t flags = boot.extFlags & 0xFF70;
        if (!boot.mirroring)
            flags |= 0x80 | (boot.activeFat & 0x0F);
        StoreLe16(s + FBO_EXT_FLAGS, flags);
        StoreLe16(s + FBO_VERSION, boot.version);
        StoreLe32(s + FBO_ROOT_CLUSTER, boot.rootCluster);
        StoreLe16(s + FBO_FSINFO_SECTOR, boot.fsInfoSector);
        StoreLe16(s + FBO_BACKUP_BOOT, boot.backupBootSector);
        StoreLe32(s + FBO_SIGNATURE_32, 0xAA550000);
    } else {
        StoreLe16(s + FBO_SECTORS_PER_FAT_16, static_cast<uint16_t>(boot.sectorsPerFat));
        StoreLe16(s + FBO_SIGNATURE, 0xAA55);
    }
    PutExtended(ext, boot, s);
}

uint8_t FatPartitionType(const FAT_BOOT_RECORD& b, uint8_t current, bool pastBiosLimit) {
    // These two types are returned unchanged.
    if (current == 0x12 || current == 0xDE)
        return current;
    bool hidden = IsHiddenType(current);
    uint8_t plain = static_cast<uint8_t>(hidden ? current & ~0x10 : current);
    // An LBA type is kept once present, or chosen when the partition passes the BIOS limit.
    bool lba = pastBiosLimit || plain == 0x0C || plain == 0x0E;
    uint8_t type = 0;
    if (b.IsFat32())
        type = lba ? 0x0C : 0x0B;
    else if (b.clusterCount <= FAT12_MAX_CLUSTERS)
        type = 0x01;
    else if (b.totalSectors < 0x10000)
        type = 0x04;
    else
        type = lba ? 0x0E : 0x06;
    // The hidden flag that was stripped above is put back on the chosen type.
    return HideType(type, hidden);
}

} // namespace kw::fat
