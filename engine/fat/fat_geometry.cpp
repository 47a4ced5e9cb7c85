// GetGeometryLimits: measures what a FAT volume's data needs at each cluster
// size (from the FAT's chains, or exactly from every file's size) and works
// out the smallest and largest FAT12/16 and FAT32 volume for each.
#include "engine/core/dbgmgr.h"
#include "engine/core/progress.h"
#include "engine/disk/part_limits.h"
#include "engine/disk/partition_info.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_grow.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_limits.h"
#include "engine/fat/fat_relayout.h"
#include "engine/fat/fat_rewrite.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace kw::fat {

namespace {

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

uint32_t Clip(uint64_t v) {
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// What the measurement reads from the volume.
struct Volume {
    const FAT_BOOT_RECORD* boot;
    FAT_BLOCKS* fat;
    PARTITION_INFO* pi;
    uint32_t s = 1;         // sectors per cluster now
    uint32_t b = 512;       // bytes per sector
    uint32_t rootSects = 0; // FAT12/16 root area
    uint32_t firstData = 0;
    uint32_t usedClusters = 0;
    uint32_t freeClusters = 0;
    uint64_t away = 0;    // where a system area laid past the old one begins
    uint64_t folders = 0; // sectors of folders in clusters (copied by a rewrite)
    // A new layout may be laid home through a journal (RelayoutWithJournal):
    // the room its journal takes (at any cluster size).
    bool journal = false;
    uint64_t journalRoom = 0;
    // The first sector of the lowest bad cluster: a system area laid home
    // ends before it (the cluster cannot be moved away).
    uint64_t badFrom = ~uint64_t{0};
};

// Where a new layout's data area begins with `systemSectors` sectors of
// FATs and root after `homeReserved` reserved sectors: where mkfs.fat lays
// it when that fits the old reserved sectors, else past the old system
// area (see LayoutAfter), one new cluster later at most to keep the old
// clusters on the new grid; 0 when there is no such place.
uint64_t NewDataStart(const Volume& v, uint32_t homeReserved, uint64_t systemSectors, uint32_t f,
                      bool fat32) {
    uint64_t home = homeReserved + systemSectors;
    if (home <= v.boot->reservedSectors)
        return home;
    // Laid home over the old system area, one new cluster later at most to
    // keep the old clusters on the new grid; a fixed root's layout no lower
    // than the old data start.
    if (v.journal) {
        uint64_t start = std::max<uint64_t>(home, fat32 ? 0 : v.firstData) + f - 1;
        return start <= v.badFrom ? start : 0;
    }
    // 0: the reserved-sector field cannot reach past the old system area.
    if (v.away + 3 > 0xFFFF)
        return 0;
    return v.away + (fat32 ? 3 : 0) + systemSectors + f - 1;
}

// The least size of a layout laid home through a journal: until its switch
// the data stays where it is, so the clusters in use (`clusters`, the
// journal's room included) lie past the old system area whatever sectors
// the new one takes, one new cluster later at most. 0 for a layout that is
// not laid so.
uint64_t JournalFloor(const Volume& v, uint32_t homeReserved, uint64_t systemSectors, uint32_t f,
                      uint64_t clusters) {
    if (!v.journal || homeReserved + systemSectors <= v.boot->reservedSectors)
        return 0;
    return uint64_t{v.firstData} + clusters * f + f - 1;
}

// Fast measurement: every chain that starts at a cluster no other entry
// points to, counted and converted to each cluster size. Each walk is
// bounded by the cluster count; a link below 2 is damage.
kwRet CountChains(const Volume& v, FAT_LIMIT_TABLES* t, Progress* progress) {
    uint32_t last = v.boot->LastCluster();
    STATE_MAP pointed;
    if (pointed.Create(last + 1, false) != KW_OK)
        return ERR_NO_MEMORY;
    for (uint32_t c = 2; c <= last; ++c)
        if (uint32_t n = v.fat->GetNextCluster(c); n >= 2 && n <= last)
            pointed.SetBit(n);
    for (uint32_t c = v.fat->FindNextUsed(2); c <= last; c = v.fat->FindNextUsed(c + 1)) {
        uint32_t value = v.fat->GetNextCluster(c);
        if (value == FAT_BAD || pointed.IsSet(c))
            continue;
        uint64_t count = 1;
        for (uint32_t at = value; at < FAT_BAD; at = v.fat->GetNextCluster(at)) {
            if (at < 2 || at > last) {
                DbgPrintf("GetGeometryLimits: cluster %lu links to %lu\n",
                          static_cast<unsigned long>(c), static_cast<unsigned long>(at));
                return ERR_FAT_INVALID_ENTRIES;
            }
            if (++count > last)
                break; // a loop: counted once round
        }
        for (uint32_t i = 0; i < kClusterSizeSlots; ++i) {
            uint32_t f = 1u << i;
            uint64_t sectors = v.s * count;
            t->clustersNeeded[i] += Clip(v.s < f ? CeilDiv(sectors, f) : sectors / f);
        }
        if (kwRet rc = progress->Update(1 + 19 * (c - 2) / (last - 1)); rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

// Adds one stretch of `bytes` bytes to each cluster size's totals.
void AddBytes(FAT_LIMIT_TABLES* t, uint64_t bytes, uint32_t b) {
    for (uint32_t i = 0; i < kClusterSizeSlots; ++i) {
        uint64_t cluster = uint64_t{b} << i;
        t->dataBytes[i] += bytes;
        t->slackBytes[i] += CeilDiv(bytes, cluster) * cluster - bytes;
    }
}

// Exact measurement: the bytes of every file and directory in the tree,
// each rounded up to whole clusters. Folders are walked from an explicit
// list, each at most once.
kwRet MeasureTree(FAT_FILESYSTEM* fs, const Volume& v, FAT_LIMIT_TABLES* t, Progress* progress) {
    STATE_MAP seen;
    if (seen.Create(v.boot->LastCluster() + 1, false) != KW_OK)
        return ERR_NO_MEMORY;
    std::vector<uint32_t> pending{v.boot->IsFat32() ? v.boot->rootCluster : 0};
    auto dir = std::make_unique<FAT_DIRECTORY>();
    auto item = std::make_unique<FAT_DIR_ITEM>();
    uint64_t entries = 0;
    while (!pending.empty()) {
        uint32_t cluster = pending.back();
        pending.pop_back();
        if (kwRet rc =
                fs->LoadDirectory(cluster == v.boot->rootCluster ? 0 : cluster, dir.get(), true);
            rc != KW_OK)
            return rc;
        if (cluster != 0)
            AddBytes(t, uint64_t{dir->SectorCount()} * v.b, v.b);
        FAT_DIR_WALK walk(*dir, v.boot->IsFat32());
        while (walk.Next(item.get())) {
            const FAT_DIR_ENTRY& e = item->entry;
            if (e.IsVolumeLabel() || e.IsDot())
                continue;
            if (e.IsDirectory()) {
                if (v.boot->IsDataCluster(e.firstCluster) && !seen.IsSet(e.firstCluster)) {
                    seen.SetBit(e.firstCluster);
                    pending.push_back(e.firstCluster);
                }
            } else if (e.size != 0) {
                AddBytes(t, e.size, v.b);
            }
            if (++entries % 100 == 0)
                if (kwRet rc = progress->Update(std::min<uint64_t>(49, 1 + entries / 100));
                    rc != KW_OK)
                    return rc;
        }
    }
    for (uint32_t i = 0; i < kClusterSizeSlots; ++i)
        t->clustersNeeded[i] =
            Clip(CeilDiv(t->dataBytes[i] + t->slackBytes[i], uint64_t{v.b} << i));
    return KW_OK;
}

// The clusters of the OS/2 extended-attribute file, if the root has one,
// generously converted to each other cluster size.
kwRet CountEaClusters(FAT_FILESYSTEM* fs, const Volume& v, uint32_t* ea) {
    auto dir = std::make_unique<FAT_DIRECTORY>();
    if (kwRet rc = fs->LoadDirectory(0, dir.get(), false); rc != KW_OK)
        return rc;
    auto item = std::make_unique<FAT_DIR_ITEM>();
    FAT_DIR_WALK walk(*dir, v.boot->IsFat32());
    while (walk.Next(item.get())) {
        if (std::memcmp(item->entry.name, "EA DATA  SF", 11) != 0 || item->entry.IsDirectory())
            continue;
        uint32_t n = static_cast<uint32_t>(CeilDiv(item->entry.size, uint64_t{v.s} * v.b));
        for (uint32_t i = 0; i < kClusterSizeSlots; ++i) {
            uint32_t f = 1u << i;
            if (f != v.s)
                ea[i] = v.s < f ? f / v.s * n : v.s / f * n;
        }
        return KW_OK;
    }
    return KW_OK;
}

struct Budget {
    uint32_t sectors = 0;
    bool ok = false;
};

// The sectors a new layout's system area may use at cluster size f.
Budget SectorBudget(const Volume& v, uint32_t f, uint32_t needed, bool fixed) {
    if (fixed)
        return {f == 64 ? 65536u : 16384u, true};
    if (v.s < f) {
        uint32_t k = (v.boot->clusterCount - v.usedClusters) / (f / v.s);
        if (k < needed)
            return {};
        return {Clip(uint64_t{f} * (k - needed) + v.firstData), true};
    }
    // Laid home: the new system area takes the old one and the free
    // clusters, less the journal's room.
    if (v.journal) {
        uint64_t free = uint64_t{v.freeClusters} * v.s;
        uint64_t budget = (free > v.journalRoom ? free - v.journalRoom : 0) + v.firstData;
        return {Clip(std::min(budget, v.badFrom - std::min<uint64_t>(v.badFrom, f - 1))), true};
    }
    // A fresh system area goes past the old one into clusters emptied into
    // the free ones, which also take the folder copies (the old system area
    // is left behind, not reused); or home, into old reserved sectors.
    uint64_t taken = CeilDiv(v.folders, v.s) + 2;
    uint64_t room = v.freeClusters > taken ? (v.freeClusters - taken) * v.s : 0;
    room = room > f + 3u ? room - f - 3u : 0;
    uint32_t reserved = v.boot->reservedSectors;
    return {Clip(reserved + std::max<uint64_t>(room, reserved - 1u)), true};
}

void Fat1216Pair(const Volume& v, uint32_t f, uint64_t clusters, const Budget& budget, bool fixed,
                 uint32_t* minimum, uint32_t* maximum) {
    *minimum = *maximum = 0;
    uint32_t fats = v.boot->fatCount;
    uint32_t reserved = v.boot->reservedSectors;
    clusters = std::max<uint64_t>(clusters, 1);
    if (clusters > FAT16_MAX_CLUSTERS)
        return;
    uint32_t fatSects = SectorsPerFat(static_cast<uint32_t>(clusters), v.b, false);
    // A new fixed root has at least 512 entries (32 sectors), also where
    // the volume is FAT32 now.
    uint32_t root = std::max<uint32_t>(v.rootSects, 512 * 32 / v.b);
    uint64_t start = NewDataStart(v, 1, uint64_t{fats} * fatSects + root, f, false);
    if (start == 0)
        return;
    uint64_t floor = JournalFloor(v, 1, uint64_t{fats} * fatSects + root, f, clusters);
    *minimum = Clip(std::max(clusters * f + start, floor));
    uint64_t base = uint64_t{v.rootSects} + reserved;
    if (budget.sectors <= base)
        return;
    uint32_t m = fixed ? 255 : std::min<uint32_t>(Clip((budget.sectors - base) / fats), 255);
    uint32_t c = MaxClustersOfFat(m, v.b, false);
    if (c == 0)
        return;
    *maximum = Clip(uint64_t{f} * c + base + uint64_t{fats} * m);
}

void Fat32Pair(const Volume& v, uint32_t f, uint64_t clusters, const Budget& budget, bool fixed,
               uint32_t* minimum, uint32_t* maximum) {
    *minimum = *maximum = 0;
    uint32_t fats = v.boot->fatCount;
    uint64_t base = 32 + uint64_t{v.rootSects};
    uint32_t cap = f == 64 ? 65536 : 16384;
    uint32_t m = fixed ? cap : (budget.sectors > base ? Clip((budget.sectors - base) / fats) : 0);
    if (m < 514)
        return;
    uint64_t minClusters = 514ull * v.b / 4 - 2;
    uint64_t fatSects = 514;
    if (minClusters < clusters) {
        minClusters = clusters;
        fatSects = SectorsPerFat(Clip(clusters), v.b, true);
    }
    uint64_t start = NewDataStart(v, 32, uint64_t{fats} * fatSects, f, true);
    if (start == 0)
        return;
    uint64_t floor = JournalFloor(v, 32, uint64_t{fats} * fatSects, f, clusters);
    *minimum = Clip(std::max(uint64_t{f} * minClusters + start, floor));
    // The FAT as large as the clusters need (within a fixed budget's cap).
    uint32_t g = fixed ? std::min(m, cap) : m;
    uint64_t most = MaxClustersOfFat(g, v.b, true);
    // FAT32 has no root area: sectors counted for one would only become
    // clusters past what the FAT describes.
    *maximum = Clip(most * f + uint64_t{fats} * g + 32);
}

// A maximum below the partition's first cylinder end has no grid size
// under it: the pair goes (0), not up to that end.
void AlignPair(PARTITION_INFO* pi, uint32_t* minimum, uint32_t* maximum) {
    *minimum = enGetCylinderBoundary(pi, *minimum, EN_ALIGN_UP);
    uint32_t down = enGetCylinderBoundary(pi, *maximum, EN_ALIGN_DOWN);
    *maximum = down > *maximum ? 0 : down;
}

void DropBadPair(uint32_t* minimum, uint32_t* maximum) {
    if (*minimum == 0 || *maximum == 0 || *maximum < *minimum)
        *minimum = *maximum = 0;
}

// Cluster sizes below the present one: the data now, split into smaller
// clusters, needs a larger FAT; a range that cannot hold it goes.
void CheckSmaller(const Volume& v, FAT_LIMIT_TABLES* t, uint32_t idx) {
    uint64_t data = uint64_t{v.s} * t->clustersNeeded[idx];
    uint32_t fats = v.boot->fatCount;
    for (uint32_t i = 0; i < idx && i < kClusterSizeSlots; ++i) {
        uint32_t f = 1u << i;
        uint32_t clusters = Clip(data / f);
        uint64_t need16 =
            uint64_t{SectorsPerFat(clusters, v.b, false)} * fats + v.s + v.rootSects + 1;
        uint64_t need32 = uint64_t{SectorsPerFat(clusters, v.b, true)} * fats + v.s + 32;
        struct {
            uint32_t* lo;
            uint32_t* hi;
            uint64_t need;
        } pairs[] = {{&t->fatMin[i], &t->fatMax[i], need16},
                     {&t->fat32Min[i], &t->fat32Max[i], need32}};
        for (auto& p : pairs) {
            uint64_t total = std::max<uint64_t>(p.need, v.firstData) + data;
            if (*p.hi != 0 && *p.hi < total)
                *p.lo = *p.hi = 0;
            else if (*p.lo != 0 && *p.lo < total)
                *p.lo = Clip(total);
        }
    }
}

// The sizes the volume reaches with its system area kept (LayoutInPlace):
// grown as far as its FATs describe, which extends the range of fresh
// layouts where that reaches the volume's own size; else (no fresh layout
// of its cluster size and kind reaches it) the range is the one in place,
// shrunk as far as its clusters in use allow.
void AddInPlacePair(const Volume& v, FAT_LIMIT_TABLES* t, const FAT_GEOMETRY_OPTIONS& opt) {
    uint32_t idx = 0;
    while ((1u << idx) < v.s)
        ++idx;
    if (idx >= kClusterSizeSlots || (1u << idx) != v.s)
        return;
    bool fat32 = v.boot->IsFat32();
    uint32_t* low = fat32 ? &t->fat32Min[idx] : &t->fatMin[idx];
    uint32_t* high = fat32 ? &t->fat32Max[idx] : &t->fatMax[idx];
    uint32_t most = LargestInPlace(*v.boot);
    uint32_t least = SmallestInPlace(*v.boot, v.boot->clusterCount - v.freeClusters);
    if (opt.align)
        AlignPair(v.pi, &least, &most);
    if (least == 0 || most < least || most < v.boot->totalSectors)
        return;
    uint32_t own = v.boot->totalSectors;
    if (*low != 0 && *high != 0 && *low <= own && uint64_t{*high} + 1 >= own) {
        *high = std::max(*high, most);
        return;
    }
    *low = std::min(least, own);
    *high = most;
    t->shrinkInPlace = true;
}

// Grows past what the FATs describe (GrowWithJournal) extend the range of
// the volume's own cluster size and kind, up to the largest such size,
// where both the first size past the FATs' reach and the largest find room
// for their moved data and their journal (the room grows with the size).
void AddJournaledGrow(FAT_FILESYSTEM* fs, const Volume& v, FAT_LIMIT_TABLES* t,
                      const FAT_GEOMETRY_OPTIONS& opt) {
    uint32_t idx = 0;
    while ((1u << idx) < v.s)
        ++idx;
    if (idx >= kClusterSizeSlots || (1u << idx) != v.s || v.pi->ucEntryIndex == PI_NO_ENTRY ||
        v.pi->disk == nullptr)
        return;
    bool fat32 = v.boot->IsFat32();
    uint32_t* low = fat32 ? &t->fat32Min[idx] : &t->fatMin[idx];
    uint32_t* high = fat32 ? &t->fat32Max[idx] : &t->fatMax[idx];
    uint32_t own = v.boot->totalSectors;
    if (*low == 0 || *high == 0 || *low > own || uint64_t{*high} + 1 < own)
        return;
    uint64_t reach = v.pi->disk->totalSectors > v.pi->ulStartSect
                         ? uint64_t{v.pi->disk->totalSectors} - v.pi->ulStartSect
                         : 0;
    if (v.pi->ulRoom != 0)
        reach = std::min<uint64_t>(reach, v.pi->ulRoom);
    uint32_t most = LargestGrown(*v.boot, static_cast<uint32_t>(std::min<uint64_t>(reach, ~0u)));
    uint64_t first = std::max<uint64_t>({LargestInPlace(*v.boot), v.pi->NumSects, own, *high}) + 1;
    uint32_t least = static_cast<uint32_t>(std::min<uint64_t>(first, ~0u));
    if (opt.align)
        AlignPair(v.pi, &least, &most);
    if (most < least)
        return;
    FAT_BOOT_RECORD grown;
    for (uint32_t size : {least, most})
        if (!LayoutGrown(*v.boot, size, &grown) || CheckGrowWithJournal(fs, grown) != KW_OK)
            return;
    *high = std::max(*high, most);
}

bool EndsOnTheGrid(const PARTITION_INFO* pi) {
    return (pi->ulFlags & PI_CHECKED_TYPE) != 0 && pi->ulCylSize > 1 &&
           pi->ucEntryIndex != PI_NO_ENTRY;
}

uint32_t RootEntriesInUse(FAT_FILESYSTEM* fs) {
    auto dir = std::make_unique<FAT_DIRECTORY>();
    if (fs->LoadDirectory(0, dir.get(), false) != KW_OK)
        return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < dir->EntryCount(); ++i) {
        uint8_t first = dir->Entry(i)[0];
        if (first == 0)
            break;
        if (first != FAT_DELETED)
            ++n;
    }
    return n;
}

kwRet FillPairs(const Volume& v, FAT_LIMIT_TABLES* t, const uint32_t* ea,
                const FAT_GEOMETRY_OPTIONS& opt) {
    DbgPrintf("GetGeometryLimits: Analyzing cluster chains\r\n");
    bool noFat32 = v.pi->ucPartType == 0x12 || v.pi->ucPartType == 0xDE;
    for (uint32_t i = 0; i < kClusterSizeSlots; ++i) {
        uint32_t f = 1u << i;
        Budget budget = SectorBudget(v, f, t->clustersNeeded[i], opt.fixedBudget);
        if (!budget.ok)
            break;
        // The rewrite copies every folder before the old ones are let go;
        // laid home, its journal holds the copies.
        uint64_t extra = v.journal ? CeilDiv(v.journalRoom, f) : CeilDiv(v.folders, f) + 1;
        uint64_t clusters = uint64_t{t->clustersNeeded[i]} + ea[i] + extra;
        Fat1216Pair(v, f, clusters, budget, opt.fixedBudget, &t->fatMin[i], &t->fatMax[i]);
        if (!noFat32)
            Fat32Pair(v, f, clusters, budget, opt.fixedBudget, &t->fat32Min[i], &t->fat32Max[i]);
        if (opt.align) {
            AlignPair(v.pi, &t->fatMin[i], &t->fatMax[i]);
            AlignPair(v.pi, &t->fat32Min[i], &t->fat32Max[i]);
        }
        DropBadPair(&t->fatMin[i], &t->fatMax[i]);
        DropBadPair(&t->fat32Min[i], &t->fat32Max[i]);
    }
    uint32_t idx = 0;
    while ((1u << idx) < v.s)
        ++idx;
    CheckSmaller(v, t, idx);
    return KW_OK;
}

} // namespace

kwRet GetGeometryLimits(FAT_FILESYSTEM* fs, FAT_LIMITS* limits, const FAT_GEOMETRY_OPTIONS& opt) {
    if (fs == nullptr || limits == nullptr || fs->GetBootRecord() == nullptr ||
        fs->GetPI() == nullptr)
        return ERR_BAD_ARGUMENT;
    auto progress = std::unique_ptr<Progress>(new Progress);
    if (progress == nullptr)
        return ERR_NO_MEMORY;
    Volume v{fs->GetBootRecord(), fs->GetFat(), fs->GetPI()};
    v.s = v.boot->sectorsPerCluster;
    v.b = v.boot->bytesPerSector;
    v.rootSects = v.boot->RootDirSectors();
    v.firstData = v.boot->FirstDataSector();
    v.usedClusters = v.fat->CountUsedClusters();
    v.freeClusters = v.fat->CountFreeClusters();
    if (kwRet rc = AwayStart(fs, &v.away, &v.folders); rc != KW_OK)
        return rc;
    v.journal = CanRelayoutWithJournal(fs) && !opt.fixedBudget;
    if (v.journal) {
        v.journalRoom = RelayoutJournalSectors(MeasureRelayoutRoom(fs));
        v.journal = v.journalRoom != ~uint32_t{0};
        for (uint32_t c = 2; c <= v.boot->LastCluster(); ++c)
            if (v.fat->GetNextCluster(c) == FAT_BAD) {
                v.badFrom = v.boot->ClusterToSector(c);
                break;
            }
    }
    auto t = std::make_unique<FAT_LIMIT_TABLES>();
    kwRet rc = progress->Update(1);
    if (rc == KW_OK)
        rc = opt.exact ? MeasureTree(fs, v, t.get(), progress.get())
                       : CountChains(v, t.get(), progress.get());
    uint32_t ea[kClusterSizeSlots] = {};
    if (rc == KW_OK)
        rc = CountEaClusters(fs, v, ea);
    FAT_GEOMETRY_OPTIONS fill = opt;
    fill.fixedBudget = opt.fixedBudget || fs->IsFixedBudget();
    // The entry of a checked type may end only on its partition's cylinder
    // grid (the partition table refuses any other end): its sizes are
    // offered on that grid whether or not the caller asked for aligned
    // limits, so that every size offered can be reached.
    fill.align = opt.align || EndsOnTheGrid(v.pi);
    if (rc == KW_OK)
        rc = FillPairs(v, t.get(), ea, fill);
    if (rc == KW_OK && !fill.fixedBudget) {
        AddInPlacePair(v, t.get(), fill);
        AddJournaledGrow(fs, v, t.get(), fill);
    }
    if (rc == KW_OK) {
        FAT_LIMITS_VOLUME vol;
        vol.size = v.boot->totalSectors;
        vol.sectorsPerCluster = v.s;
        vol.bytesPerSector = v.b;
        vol.rootEntriesInUse = RootEntriesInUse(fs);
        vol.rootEntries = v.boot->rootEntries;
        vol.firstDataSector = v.firstData;
        vol.reservedSectors = v.boot->reservedSectors;
        vol.cap = opt.cap;
        vol.largeClusters = opt.largeClusters;
        rc = limits->Init(t.get(), vol, v.pi);
    }
    if (rc == KW_OK)
        rc = progress->Update(100);
    return rc;
}

uint32_t FatMinimumSize(FAT_FILESYSTEM* fs) {
    FAT_LIMITS limits;
    FAT_GEOMETRY_OPTIONS opt;
    if (GetGeometryLimits(fs, &limits, opt) != KW_OK)
        return 0;
    return limits.GetMinSize();
}

} // namespace kw::fat
