// GrowWithJournal: the plan of a grow whose FATs take the first clusters,
// built in memory, and its writes in the journal's order.
#include "engine/fat/fat_grow.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/statemap.h"
#include "engine/disk/fat_recovery.h"
#include "engine/disk/fat_recovery_journal.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/disk/pt_write.h"
#include "engine/disk/volume_probe.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_rewrite.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace kw::fat {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBatch = 64;
constexpr uint8_t kLongNameAttr = 0x0F;

uint32_t KindHigh(uint8_t kind) {
    return kind == FAT_KIND_12   ? FAT12_MAX_CLUSTERS
           : kind == FAT_KIND_16 ? FAT16_MAX_CLUSTERS
                                 : kFat32MaxClusters;
}

uint8_t KindBits(uint8_t kind) {
    return kind == FAT_KIND_12 ? 12 : kind == FAT_KIND_16 ? 16 : 32;
}

// The clusters a FAT of `sectors` sectors of a kind describes.
uint64_t Capacity(uint8_t kind, uint64_t sectors) {
    uint64_t bytes = sectors * kSector;
    uint64_t entries = kind == FAT_KIND_12 ? bytes * 2 / 3 : bytes / (KindBits(kind) / 8);
    return entries > 2 ? entries - 2 : 0;
}

kwRet Flush(DISK_RECORD* disk) {
    return phyFlush(disk);
}

// Everything a grow writes, planned from the volume as it is.
class GrowPlan {
public:
    GrowPlan(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& nw)
        : fs_(fs), old_(*fs->GetBootRecord()), new_(nw), pi_(fs->GetPI()) {}

    kwRet Build();
    kwRet Write(bool* switched);

private:
    void RollBack(bool headed, bool marked, uint8_t type, uint8_t kind, const uint8_t* clean);
    kwRet checkLayout();
    kwRet mapClusters();
    kwRet buildFat();
    void encodeFat();
    kwRet loadTree();
    kwRet placeDirectory(uint32_t cluster, FAT_DIRECTORY& dir);
    uint32_t remap(uint32_t c) const { return c >= 2 && c <= old_.LastCluster() ? map_[c] : 0; }
    kwRet bootAndInfo();
    kwRet placeJournal();
    void stampSectors(uint32_t first, uint32_t count);
    kwRet takeStamp();
    kwRet copyMovedData();
    kwRet writeSectors(uint32_t first, const uint8_t* bytes, uint32_t count);

    FAT_FILESYSTEM* fs_;
    const FAT_BOOT_RECORD old_;
    FAT_BOOT_RECORD new_;
    PARTITION_INFO* pi_;
    uint32_t shift_ = 0;
    std::vector<uint32_t> map_;                      // old cluster -> new cluster (0: none)
    std::vector<uint32_t> moved_;                    // used old clusters the FATs cover
    std::vector<uint32_t> entries_;                  // the new FAT, engine form
    std::vector<bool> dirClusters_;                  // old clusters that hold folders
    std::map<uint32_t, std::vector<uint8_t>> early_; // written before the commit
    std::map<uint32_t, std::vector<uint8_t>> late_;  // through the journal
    std::vector<uint32_t> stamped_;                  // old sectors the plan was taken from
    FAT_GROW_JOURNAL journal_;
    uint32_t freeClusters_ = 0;
};

kwRet GrowPlan::checkLayout() {
    FAT_BOOT_RECORD check;
    if (!LayoutGrown(old_, new_.totalSectors, &check) ||
        check.sectorsPerFat != new_.sectorsPerFat || check.clusterCount != new_.clusterCount)
        return ERR_FAT_INVALID_PARAMETERS;
    if (pi_ == nullptr || pi_->disk == nullptr || pi_->ucEntryIndex == PI_NO_ENTRY ||
        new_.totalSectors <= pi_->NumSects || old_.bytesPerSector != kSector)
        return ERR_FAT_INVALID_PARAMETERS;
    shift_ = (new_.FirstDataSector() - old_.FirstDataSector()) / old_.sectorsPerCluster;
    return KW_OK;
}

// Old cluster c becomes c - shift; the used ones the FATs cover take the
// lowest clusters free in both layouts.
kwRet GrowPlan::mapClusters() {
    const FAT_BLOCKS& fat = *fs_->GetFat();
    map_.assign(size_t{old_.LastCluster()} + 1, 0);
    for (uint32_t c = 2; c <= old_.LastCluster(); ++c) {
        uint32_t v = fat.GetNextCluster(c);
        if (c >= 2 + shift_)
            map_[c] = c - shift_;
        else if (v == FAT_BAD)
            return ERR_BAD_SECTOR_IN_FS;
        else if (v != 0)
            moved_.push_back(c);
    }
    uint32_t t = 2;
    for (uint32_t c : moved_) {
        // The first sector past the partition's old end keeps the
        // header's copy until the grow is done.
        auto freeInBoth = [&](uint32_t n) {
            uint64_t o = uint64_t{n} + shift_, first = new_.ClusterToSector(n);
            if (first <= pi_->NumSects && first + new_.sectorsPerCluster > pi_->NumSects)
                return false;
            return o > old_.LastCluster() || fat.GetNextCluster(static_cast<uint32_t>(o)) == 0;
        };
        while (t <= new_.LastCluster() && !freeInBoth(t))
            ++t;
        if (t > new_.LastCluster())
            return ERR_FAT_NO_SPACE;
        map_[c] = t++;
    }
    return KW_OK;
}

kwRet GrowPlan::buildFat() {
    const FAT_BLOCKS& fat = *fs_->GetFat();
    entries_.assign(size_t{new_.clusterCount} + 2, 0);
    for (uint32_t c = 2; c <= old_.LastCluster(); ++c) {
        uint32_t v = fat.GetNextCluster(c), n = map_[c];
        if (v == 0)
            continue;
        if (n == 0 || n > new_.LastCluster())
            return ERR_FAT_INVALID_ENTRIES;
        if (v >= FAT_BAD)
            entries_[n] = v;
        else if (remap(v) != 0)
            entries_[n] = remap(v);
        else
            return ERR_FAT_INVALID_ENTRIES; // a link to nowhere
    }
    for (uint32_t c = 2; c <= new_.LastCluster(); ++c)
        freeClusters_ += entries_[c] == 0 ? 1 : 0;
    return KW_OK;
}

// Runs of the new FAT in the disk's form: entries 0 and 1 as the first FAT
// holds them, then the records of every other entry.
void GrowPlan::encodeFat() {
    uint8_t bits = KindBits(new_.fatKind);
    uint32_t raw[2] = {0, 0};
    uint8_t head[kSector];
    if (fs_->ReadSectors(old_.FirstFatSector(), head, 1) == KW_OK) {
        if (bits == 12) {
            uint32_t w = head[0] | head[1] << 8 | head[2] << 16;
            raw[0] = w & 0xFFF;
            raw[1] = w >> 12;
        } else {
            raw[0] = bits == 16 ? kwbytes::LoadLe16(head) : kwbytes::LoadLe32(head);
            raw[1] = bits == 16 ? kwbytes::LoadLe16(head + 2) : kwbytes::LoadLe32(head + 4);
        }
    }
    journal_.fat = {{0, 1, raw[0], 0}, {1, 1, raw[1], 0}};
    AppendFatRecords(entries_.data(), new_.clusterCount + 2, bits, &journal_.fat);
}

// Every folder once, the root first, bounded by the clusters.
kwRet GrowPlan::loadTree() {
    bool fat32 = old_.IsFat32();
    dirClusters_.assign(size_t{old_.LastCluster()} + 1, false);
    std::vector<uint32_t> queue = {0};
    if (fat32)
        dirClusters_[old_.rootCluster] = true;
    for (size_t i = 0; i < queue.size(); ++i) {
        auto dir = std::make_unique<FAT_DIRECTORY>();
        if (kwRet rc = fs_->LoadDirectory(queue[i], dir.get(), true); rc != KW_OK)
            return rc;
        for (uint32_t k = 0; k < dir->EntryCount(); ++k) {
            const uint8_t* e = dir->Entry(k);
            if (e[0] == 0)
                break;
            if (e[0] == FAT_DELETED || e[FDE_ATTR] == kLongNameAttr ||
                (e[FDE_ATTR] & FAT_ATTR_DIRECTORY) == 0 || e[0] == '.')
                continue;
            uint32_t c = DirEntryStart(e, fat32);
            if (!old_.IsDataCluster(c) || dirClusters_[c])
                return ERR_FAT_INVALID_ENTRIES;
            dirClusters_[c] = true;
            queue.push_back(c);
        }
        if (kwRet rc = placeDirectory(queue[i], *dir); rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

// A folder's entries renumbered, and its sectors where the new layout
// keeps them: in place (through the journal), the fixed root behind the
// bigger FATs (the same), a folder the FATs cover in its new clusters
// (written before the commit, where the old volume keeps nothing).
kwRet GrowPlan::placeDirectory(uint32_t cluster, FAT_DIRECTORY& dir) {
    bool fat32 = old_.IsFat32();
    for (uint32_t k = 0; k < dir.EntryCount(); ++k) {
        uint8_t* e = dir.Entry(k);
        if (e[0] == 0)
            break;
        if (e[FDE_ATTR] == kLongNameAttr || (e[FDE_ATTR] & FAT_ATTR_VOLUME) != 0)
            continue;
        uint32_t c = DirEntryStart(e, fat32);
        if (c == 0)
            continue;
        if (e[0] == FAT_DELETED) {
            if (c >= 2 + shift_ && c <= old_.LastCluster())
                SetDirEntryStart(e, c - shift_, fat32);
            continue;
        }
        if (remap(c) == 0)
            return ERR_FAT_INVALID_ENTRIES;
        SetDirEntryStart(e, remap(c), fat32);
    }
    for (uint32_t i = 0; i < dir.SectorCount(); ++i) {
        uint32_t s = dir.SectorOf(i * 16);
        stamped_.push_back(s);
        std::vector<uint8_t> bytes(dir.Entry(i * 16), dir.Entry(i * 16) + kSector);
        if (cluster == 0 && !fat32) {
            late_[s - old_.FirstRootSector() + new_.FirstRootSector()] = std::move(bytes);
            continue;
        }
        uint32_t oc = old_.SectorToCluster(s);
        if (!old_.IsDataCluster(oc) || remap(oc) == 0)
            return ERR_FAT_INVALID_ENTRIES;
        dirClusters_[oc] = true; // its data is this plan's, not the cluster's
        uint32_t target = new_.ClusterToSector(remap(oc)) + (s - old_.ClusterToSector(oc));
        (oc < 2 + shift_ ? early_ : late_)[target] = std::move(bytes);
    }
    return KW_OK;
}

// The boot sector, and a FAT32 volume's FSInfo and backup boot sector.
kwRet GrowPlan::bootAndInfo() {
    if (new_.IsFat32())
        new_.rootCluster = remap(old_.rootCluster);
    if (new_.IsFat32() && new_.rootCluster == 0)
        return ERR_FAT_INVALID_ENTRIES;
    std::vector<uint8_t> boot(kSector);
    kwRet rc = fs_->ReadSectors(0, boot.data(), 1);
    if (rc != KW_OK)
        return rc;
    journal_.oldBootSum = FatJournalSum(boot);
    StoreBootRecord(new_, boot.data());
    journal_.newBootSum = FatJournalSum(boot);
    late_[0] = boot;
    if (!new_.IsFat32())
        return KW_OK;
    std::vector<uint8_t> info(kSector);
    if ((rc = fs_->ReadSectors(new_.fsInfoSector, info.data(), 1)) != KW_OK)
        return rc;
    if (kwbytes::LoadLe32(info.data() + FSI_LEAD_SIGNATURE) == FSI_LEAD_VALUE) {
        stamped_.push_back(new_.fsInfoSector);
        kwbytes::StoreLe32(info.data() + FSI_FREE_COUNT, freeClusters_);
        kwbytes::StoreLe32(info.data() + FSI_NEXT_FREE, 0xFFFFFFFF);
        late_[new_.fsInfoSector] = info;
    }
    if (new_.backupBootSector != 0 && new_.backupBootSector + 1u < new_.reservedSectors) {
        late_[new_.backupBootSector] = boot;
        if (new_.backupBootSector + 1u != new_.fsInfoSector && late_.count(new_.fsInfoSector))
            late_[new_.backupBootSector + 1u] = info;
    }
    return KW_OK;
}

// The journal's runs, and its place: behind the highest cluster the new
// volume uses, its header in the partition's last sector and its copy in
// the first sector past the old end.
kwRet GrowPlan::placeJournal() {
    FAT_GROW_JOURNAL& j = journal_;
    for (auto it = late_.begin(); it != late_.end(); ++it) {
        if (j.runs.empty() || j.runs.back().target + j.runs.back().count != it->first)
            j.runs.push_back({it->first, 0});
        ++j.runs.back().count;
        j.runData.insert(j.runData.end(), it->second.begin(), it->second.end());
    }
    uint32_t highest = 1;
    for (uint32_t c = 2; c <= new_.LastCluster(); ++c)
        if (entries_[c] != 0)
            highest = c;
    uint64_t free = highest < 2 ? new_.FirstDataSector() : new_.ClusterToSector(highest + 1);
    j.partStart = pi_->ulStartSect;
    j.newSectors = new_.totalSectors;
    j.oldSectors = pi_->NumSects;
    j.fatFirst = new_.FirstFatSector();
    j.sectorsPerFat = new_.sectorsPerFat;
    j.fatEntries = new_.clusterCount + 2;
    j.fatBits = KindBits(new_.fatKind);
    j.fatCount = new_.fatCount;
    bool lba = pi_->disk->chsLimit != 0 &&
               uint64_t{pi_->ulStartSect} + new_.totalSectors > pi_->disk->chsLimit &&
               (pi_->ulFlags & PI_LOGICAL) == 0;
    j.newType = FatPartitionType(new_, pi_->ucPartType, lba);
    j.dataSectors = static_cast<uint32_t>(j.runData.size() / kSector);
    // The body right below the header, or else right below the header's
    // copy at the old end.
    uint64_t body = j.BodySectors();
    if (uint64_t{j.oldSectors} + 1 + body + 1 <= new_.totalSectors &&
        free <= new_.totalSectors - 1 - body)
        j.bodyStart = static_cast<uint32_t>(new_.totalSectors - 1 - body);
    else if (free + body <= j.oldSectors)
        j.bodyStart = static_cast<uint32_t>(j.oldSectors - body);
    else {
        DbgPrintf("Grow - no room for its journal (%lu sectors)\r\n",
                  static_cast<unsigned long>(body));
        return ERR_FAT_NO_SPACE;
    }
    return j.Fault() == nullptr ? KW_OK : ERR_FAT_INVALID_PARAMETERS;
}

void GrowPlan::stampSectors(uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        stamped_.push_back(first + i);
}

// The stamp: the sum of every sector of the old volume the plan was taken
// from (boot sector, FSInfo, first FAT, folders, the data that moves), in
// sector order; the reserved entries of the first FAT sector, which the
// grow marks, are left out. Any later change of the volume breaks it.
kwRet GrowPlan::takeStamp() {
    FAT_GROW_JOURNAL& j = journal_;
    j.oldFatFirst = old_.FirstFatSector();
    stampSectors(0, 1);
    stampSectors(old_.FirstFatSector(), old_.sectorsPerFat);
    stampSectors(old_.FirstRootSector(), old_.RootDirSectors());
    for (uint32_t c : moved_)
        stampSectors(old_.ClusterToSector(c), old_.sectorsPerCluster);
    std::sort(stamped_.begin(), stamped_.end());
    stamped_.erase(std::unique(stamped_.begin(), stamped_.end()), stamped_.end());
    for (uint32_t s : stamped_) {
        if (j.stamped.empty() || j.stamped.back().target + j.stamped.back().count != s ||
            j.stamped.back().count >= kBatch)
            j.stamped.push_back({s, 0});
        ++j.stamped.back().count;
    }
    return TakeJournalStamp(fs_, KindBits(old_.fatKind), &j);
}

kwRet GrowPlan::Build() {
    kwRet rc = checkLayout();
    if (rc == KW_OK)
        rc = mapClusters();
    if (rc == KW_OK)
        rc = buildFat();
    if (rc == KW_OK)
        rc = loadTree();
    if (rc == KW_OK)
        rc = bootAndInfo();
    if (rc == KW_OK) {
        encodeFat();
        rc = takeStamp();
    }
    if (rc == KW_OK)
        rc = placeJournal();
    return rc;
}

kwRet GrowPlan::writeSectors(uint32_t first, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; i += kBatch) {
        uint32_t n = std::min(kBatch, count - i);
        kwRet rc =
            phyWrite(pi_->disk, pi_->ulStartSect + first + i, bytes + size_t{i} * kSector, n);
        if (rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

// The data of the files' clusters the FATs will cover, into their new
// clusters (folders there are written afresh from the plan), in runs of
// neighbouring sectors.
kwRet GrowPlan::copyMovedData() {
    uint32_t spc = old_.sectorsPerCluster;
    for (uint32_t c : moved_) {
        if (dirClusters_[c])
            continue;
        std::vector<uint8_t> buffer(size_t{spc} * kSector);
        kwRet rc = fs_->ReadSectors(old_.ClusterToSector(c), buffer.data(), spc);
        if (rc != KW_OK)
            return rc;
        uint32_t target = new_.ClusterToSector(map_[c]);
        for (uint32_t i = 0; i < spc; ++i)
            early_[target + i].assign(buffer.begin() + size_t{i} * kSector,
                                      buffer.begin() + size_t{i + 1} * kSector);
    }
    std::vector<uint8_t> run;
    for (auto it = early_.begin(); it != early_.end();) {
        uint32_t first = it->first, n = 0;
        run.clear();
        for (; it != early_.end() && it->first == first + n && n < kBatch; ++it, ++n)
            run.insert(run.end(), it->second.begin(), it->second.end());
        if (kwRet rc = writeSectors(first, run.data(), n); rc != KW_OK)
            return rc;
    }
    return KW_OK;
}

// Moved data and the journal, then its header (its copy past the old end
// first); the first FAT marked with the entry's type, the entry 3Ch, then
// its new size (the commit); the journal replayed (the FATs, marks and all,
// written afresh), its header off, the type. A grow stopped before its
// commit takes its header off before the entry gets its type back.
kwRet GrowPlan::Write(bool* switched) {
    DISK_RECORD* disk = pi_->disk;
    std::vector<uint8_t> body = journal_.EncodeBody();
    uint8_t header[kSector];
    journal_.EncodeHeader(header);
    kwRet rc = copyMovedData();
    if (rc == KW_OK)
        rc = writeSectors(journal_.bodyStart, body.data(), journal_.BodySectors());
    if (rc == KW_OK)
        rc = Flush(disk);
    bool headed = rc == KW_OK;
    if (rc == KW_OK)
        rc = writeSectors(journal_.oldSectors, header, 1);
    if (rc == KW_OK)
        rc = writeSectors(new_.totalSectors - 1, header, 1);
    if (rc == KW_OK)
        rc = Flush(disk);
    uint8_t oldType = pi_->ucPartType, oldKind = pi_->ucFsKind;
    uint8_t clean[kSector], marks[kSector];
    bool marked = false;
    if (rc == KW_OK)
        rc = fs_->ReadSectors(old_.FirstFatSector(), clean, 1);
    if (rc == KW_OK) {
        marked = true;
        MarkFirstFatSector(clean, KindBits(old_.fatKind), oldType, marks);
        rc = writeSectors(old_.FirstFatSector(), marks, 1);
    }
    if (rc == KW_OK)
        rc = Flush(disk);
    if (rc == KW_OK)
        rc = SetPartitionType(pi_, 0x3C, FS_KIND_TYPE_3C);
    if (rc == KW_OK)
        rc = Flush(disk);
    if (rc == KW_OK) {
        *switched = true;
        rc = ResizePartition(pi_, new_.totalSectors);
    } else {
        RollBack(headed, marked, oldType, oldKind, clean);
    }
    if (rc == KW_OK)
        rc = Flush(disk);
    if (rc == KW_OK)
        rc = kwReplayFatGrowJournal(disk, journal_);
    if (rc == KW_OK)
        rc = SetPartitionType(pi_, journal_.newType, new_.IsFat32() ? FS_KIND_FAT32 : FS_KIND_FAT);
    if (rc == KW_OK)
        rc = Flush(disk);
    return rc;
}

// The old volume, whole, under its own type again: the header off first.
void GrowPlan::RollBack(bool headed, bool marked, uint8_t type, uint8_t kind,
                        const uint8_t* clean) {
    DISK_RECORD* disk = pi_->disk;
    bool dropped = false;
    if (headed &&
        kwDropUncommittedFatGrowJournal(disk, pi_->ulStartSect, pi_->NumSects, &dropped) != KW_OK)
        return;
    if (marked && SetPartitionType(pi_, type, kind) == KW_OK && Flush(disk) == KW_OK &&
        writeSectors(old_.FirstFatSector(), clean, 1) == KW_OK)
        Flush(disk);
}

} // namespace

// The first sector of FAT copy 0 as a protected update leaves it: entry 0
// the mark that the copies are apart, entry 1 the entry's type. Under 3Ch
// without a committed journal, the scan's recovery of marks finds the
// copies equal and gives the entry that type back.
void MarkFirstFatSector(const uint8_t* clean, uint8_t bits, uint8_t type, uint8_t* out) {
    std::memcpy(out, clean, kSector);
    if (bits == 12) {
        out[0] = FAT_MARK_COPIES_OUT_OF_STEP;
        out[1] = static_cast<uint8_t>((type & 0x0F) << 4);
        out[2] = static_cast<uint8_t>(type >> 4);
    } else if (bits == 16) {
        kwbytes::StoreLe16(out, FAT_MARK_COPIES_OUT_OF_STEP);
        kwbytes::StoreLe16(out + 2, type);
    } else {
        kwbytes::StoreLe32(out, FAT_MARK_COPIES_OUT_OF_STEP);
        kwbytes::StoreLe32(out + 4, type);
    }
}

bool LayoutGrown(const FAT_BOOT_RECORD& b, uint32_t totalSectors, FAT_BOOT_RECORD* out) {
    uint32_t p = b.sectorsPerCluster, f = b.fatCount;
    if (p == 0 || f == 0 || totalSectors <= b.totalSectors ||
        Capacity(b.fatKind, b.sectorsPerFat) >= (totalSectors - b.FirstDataSector()) / p)
        return false;
    uint32_t high = KindHigh(b.fatKind);
    for (uint64_t s = b.sectorsPerFat + 1u;; ++s) {
        uint64_t start = b.reservedSectors + f * s + b.RootDirSectors();
        if (start + p > totalSectors || (!b.IsFat32() && s > 0xFFFF))
            return false;
        if ((f * (s - b.sectorsPerFat)) % p != 0)
            continue;
        uint64_t clusters = (totalSectors - start) / p;
        if (clusters > high || clusters > Capacity(b.fatKind, s))
            continue;
        *out = b;
        out->totalSectors = totalSectors;
        out->sectorsPerFat = static_cast<uint32_t>(s);
        out->clusterCount = static_cast<uint32_t>(clusters);
        return true;
    }
}

uint32_t LargestGrown(const FAT_BOOT_RECORD& b, uint32_t cap) {
    uint32_t p = b.sectorsPerCluster, f = b.fatCount;
    if (p == 0 || f == 0)
        return 0;
    uint64_t high = KindHigh(b.fatKind);
    // The largest total whose clusters a FAT of some size describes.
    uint64_t s = b.sectorsPerFat;
    while (Capacity(b.fatKind, s) < high || (f * (s - b.sectorsPerFat)) % p != 0)
        ++s;
    uint64_t most = b.reservedSectors + f * s + b.RootDirSectors() + high * p + (p - 1u);
    most = std::min<uint64_t>(most, cap);
    FAT_BOOT_RECORD probe;
    for (int tries = 0; tries < 64 && most > b.totalSectors; ++tries, most -= p)
        if (LayoutGrown(b, static_cast<uint32_t>(most), &probe))
            return static_cast<uint32_t>(most);
    return 0;
}

kwRet CheckGrowWithJournal(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout) {
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    auto plan = std::make_unique<GrowPlan>(fs, newLayout);
    return plan->Build();
}

kwRet GrowWithJournal(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout, bool* switched) {
    *switched = false;
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    if (fs->IsReadOnly())
        return ERR_WRITE_PROTECTED;
    auto plan = std::make_unique<GrowPlan>(fs, newLayout);
    kwRet rc = plan->Build();
    if (rc == KW_OK)
        rc = plan->Write(switched);
    if (rc != KW_OK)
        DbgPrintf("Grow with a journal - ends with %lu\r\n", static_cast<unsigned long>(rc));
    kwRet rr = fs->ReReadState();
    return rc != KW_OK ? rc : rr;
}

void AppendFatRecords(const uint32_t* entries, uint32_t end, uint8_t bits,
                      std::vector<FAT_GROW_RECORD>* out) {
    uint32_t mask = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    auto disk = [&](uint32_t v) { return v >= FAT_BAD ? v & mask : v; };
    for (uint32_t i = 2; i < end;) {
        uint32_t v = entries[i], j = i + 1;
        if (v != 0 && v < FAT_BAD && j < end && entries[j] == v + 1) {
            while (j < end && entries[j] == v + (j - i))
                ++j;
            out->push_back({i, j - i, v, 1});
        } else {
            while (j < end && entries[j] == v)
                ++j;
            if (v != 0)
                out->push_back({i, j - i, disk(v), 0});
        }
        i = j;
    }
}

kwRet TakeJournalStamp(FAT_FILESYSTEM* fs, uint8_t bits, FAT_GROW_JOURNAL* j) {
    uint64_t h = kFatJournalSumStart;
    std::vector<uint8_t> batch(size_t{kBatch} * kSector);
    for (const FAT_GROW_RUN& r : j->stamped) {
        if (kwRet rc = fs->ReadSectors(r.target, batch.data(), r.count); rc != KW_OK)
            return rc;
        if (j->oldFatFirst >= r.target && j->oldFatFirst < r.target + r.count)
            std::memset(&batch[size_t{j->oldFatFirst - r.target} * kSector], 0,
                        bits == 12 ? 3 : bits / 4);
        h = FatJournalSum({batch.data(), size_t{r.count} * kSector}, h);
    }
    j->stamp = h;
    return KW_OK;
}

} // namespace kw::fat
