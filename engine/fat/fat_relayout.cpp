// RelayoutWithJournal: a rewrite of the critical area planned as any other
// (PlanRewrite, in place), written through a journal the header commits.
#include "engine/fat/fat_relayout.h"

#include "engine/core/dbgmgr.h"
#include "engine/core/progress.h"
#include "engine/disk/fat_recovery.h"
#include "engine/disk/fat_recovery_journal.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/disk/pt_write.h"
#include "engine/fat/fat_dir_blocks.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_grow.h"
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
constexpr uint32_t kMsgChangingStructures = 413;

uint8_t KindBits(uint8_t kind) {
    return kind == FAT_KIND_12 ? 12 : kind == FAT_KIND_16 ? 16 : 32;
}

// A relayout's journal, built from its plan, and its writes.
class Relayout {
public:
    Relayout(FAT_FILESYSTEM* fs, const REWRITE_PLAN& plan)
        : fs_(fs), old_(*fs->GetBootRecord()), plan_(plan), new_(plan.layout), pi_(fs->GetPI()) {}

    kwRet Build(uint32_t journalFrom);
    kwRet Write(bool* switched);

private:
    kwRet roomIsFree(uint32_t from) const;
    kwRet runs();
    void encodeFat();
    kwRet takeStamp();
    void rollBack(bool marked, uint8_t type, uint8_t kind, const uint8_t* clean);

    FAT_FILESYSTEM* fs_;
    const FAT_BOOT_RECORD old_;
    const REWRITE_PLAN& plan_;
    FAT_BOOT_RECORD new_;
    PARTITION_INFO* pi_;
    std::map<uint32_t, std::vector<uint8_t>> sectors_;
    FAT_GROW_JOURNAL journal_;
};

// The old volume keeps nothing in [from, the partition's end): no system
// area, no cluster in use (nor bad).
kwRet Relayout::roomIsFree(uint32_t from) const {
    if (from < old_.FirstDataSector() || from < new_.FirstDataSector() || from >= pi_->NumSects)
        return ERR_FAT_NO_SPACE;
    const FAT_BLOCKS& fat = *fs_->GetFat();
    for (uint32_t c = old_.SectorToCluster(from); c <= old_.LastCluster(); ++c)
        if (fat.GetNextCluster(c) != 0)
            return ERR_FAT_NO_SPACE;
    return KW_OK;
}

// The boot sector first (the recovery checks the layout it describes),
// FSInfo and the backup boot sectors, and the plan's sectors.
kwRet Relayout::runs() {
    std::vector<uint8_t> boot(kSector);
    kwRet rc = fs_->ReadSectors(0, boot.data(), 1);
    if (rc != KW_OK)
        return rc;
    journal_.oldBootSum = FatJournalSum(boot);
    std::map<uint32_t, std::vector<uint8_t>> code; // a new kind's code
    if ((rc = SwitchBootSectors(fs_, new_, &boot, &code)) != KW_OK)
        return rc;
    journal_.newBootSum = FatJournalSum(boot);
    sectors_ = plan_.sectors;
    sectors_.insert(code.begin(), code.end());
    sectors_[0] = boot;
    if (new_.IsFat32()) {
        std::vector<uint8_t> info(kSector, 0);
        uint32_t free = 0;
        for (uint32_t c = 2; c <= new_.LastCluster(); ++c)
            free += plan_.chains->Entries()[c] == 0 ? 1 : 0;
        kwbytes::StoreLe32(info.data() + FSI_LEAD_SIGNATURE, FSI_LEAD_VALUE);
        kwbytes::StoreLe32(info.data() + FSI_STRUCT_SIGNATURE, FSI_STRUCT_VALUE);
        kwbytes::StoreLe32(info.data() + FSI_FREE_COUNT, free);
        kwbytes::StoreLe32(info.data() + FSI_NEXT_FREE, 0xFFFFFFFF);
        kwbytes::StoreLe32(info.data() + FSI_TRAIL_SIGNATURE, 0xAA550000);
        sectors_[new_.fsInfoSector] = info;
        sectors_[new_.backupBootSector] = boot;
        sectors_[new_.backupBootSector + 1u] = info;
    }
    FAT_GROW_JOURNAL& j = journal_;
    // Sectors of zeros (the unused tail of each folder and root) take no
    // data; the boot sector is no such sector.
    for (auto& [target, bytes] : sectors_) {
        if (bytes.size() != kSector)
            return ERR_FAT_INVALID_PARAMETERS;
        bool zeros = target != 0 &&
                     std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
        if (j.runs.empty() || j.runs.back().target + j.runs.back().count != target ||
            j.runs.back().zeros != zeros)
            j.runs.push_back({target, 0, zeros});
        ++j.runs.back().count;
        if (!zeros)
            j.runData.insert(j.runData.end(), bytes.begin(), bytes.end());
    }
    return KW_OK;
}

// The new FAT in records: entries 0 and 1 (the media byte and the end
// mark), then runs of entries counting up by one or repeating a value.
void Relayout::encodeFat() {
    uint8_t bits = KindBits(new_.fatKind);
    uint32_t mask = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    uint8_t media = old_.media >= 0xF0 ? old_.media : 0xF8;
    journal_.fat = {{0, 1, (mask & ~0xFFu) | media, 0}, {1, 1, mask, 0}};
    AppendFatRecords(plan_.chains->Entries(), new_.clusterCount + 2, bits, &journal_.fat);
}

// The stamp: every sector of the old volume the plan was taken from (boot
// sector, FSInfo, the first FAT, the fixed root, every folder), the marks'
// bytes of the first FAT sector left out.
kwRet Relayout::takeStamp() {
    FAT_GROW_JOURNAL& j = journal_;
    FAT_DIR_BLOCKS* dirs = nullptr;
    kwRet rc = fs_->LoadDirBlocks(nullptr, &dirs);
    if (rc != KW_OK)
        return rc;
    auto add = [&](uint32_t first, uint32_t count) {
        for (uint32_t s = first; s < first + count;) {
            if (j.stamped.empty() || j.stamped.back().target + j.stamped.back().count != s ||
                j.stamped.back().count >= kBatch)
                j.stamped.push_back({s, 0});
            uint32_t n = std::min(first + count - s, kBatch - j.stamped.back().count);
            j.stamped.back().count += n;
            s += n;
        }
    };
    add(0, 1);
    if (old_.IsFat32() && old_.fsInfoSector != 0 && old_.fsInfoSector < old_.reservedSectors)
        add(old_.fsInfoSector, 1);
    add(old_.FirstFatSector(), old_.sectorsPerFat);
    add(old_.FirstRootSector(), old_.RootDirSectors());
    for (uint32_t c = 2; c <= old_.LastCluster(); ++c)
        if (dirs->DirClusters().IsSet(c))
            add(old_.ClusterToSector(c), old_.sectorsPerCluster);
    j.oldFatFirst = old_.FirstFatSector();
    return TakeJournalStamp(fs_, KindBits(old_.fatKind), &j);
}

kwRet Relayout::Build(uint32_t journalFrom) {
    kwRet rc = roomIsFree(journalFrom);
    if (rc == KW_OK)
        rc = runs();
    if (rc != KW_OK)
        return rc;
    encodeFat();
    if ((rc = takeStamp()) != KW_OK)
        return rc;
    FAT_GROW_JOURNAL& j = journal_;
    j.partStart = pi_->ulStartSect;
    j.newSectors = j.oldSectors = pi_->NumSects;
    j.fatFirst = new_.FirstFatSector();
    j.sectorsPerFat = new_.sectorsPerFat;
    j.fatEntries = new_.clusterCount + 2;
    j.fatBits = KindBits(new_.fatKind);
    j.fatCount = new_.fatCount;
    j.newType = FatPartitionType(new_, pi_->ucPartType, PastBiosLimit(pi_));
    j.dataSectors = static_cast<uint32_t>(j.runData.size() / kSector);
    uint64_t body = j.BodySectors();
    if (uint64_t{journalFrom} + body + 1 > pi_->NumSects) {
        DbgPrintf("Relayout - no room for its journal (%lu sectors)\r\n",
                  static_cast<unsigned long>(body));
        return ERR_FAT_NO_SPACE;
    }
    j.bodyStart = static_cast<uint32_t>(pi_->NumSects - 1 - body);
    if (const char* why = j.Fault(); why != nullptr) {
        DbgPrintf("Relayout - journal refused: %s\r\n", why);
        return ERR_FAT_INVALID_PARAMETERS;
    }
    return KW_OK;
}

// The body, the first FAT marked with the entry's type, the entry 3Ch,
// then the header: the commit. The journal replayed, the entry's new type.
kwRet Relayout::Write(bool* switched) {
    DISK_RECORD* disk = pi_->disk;
    std::vector<uint8_t> body = journal_.EncodeBody();
    uint8_t header[kSector];
    journal_.EncodeHeader(header);
    kwRet rc =
        phyWrite(disk, pi_->ulStartSect + journal_.bodyStart, body.data(), journal_.BodySectors());
    if (rc == KW_OK)
        rc = phyFlush(disk);
    uint8_t oldType = pi_->ucPartType, oldKind = pi_->ucFsKind;
    uint8_t clean[kSector], marks[kSector];
    bool marked = false;
    if (rc == KW_OK)
        rc = fs_->ReadSectors(old_.FirstFatSector(), clean, 1);
    if (rc == KW_OK) {
        marked = true;
        MarkFirstFatSector(clean, KindBits(old_.fatKind), oldType, marks);
        rc = fs_->WriteSectors(old_.FirstFatSector(), marks, 1);
    }
    if (rc == KW_OK)
        rc = phyFlush(disk);
    if (rc == KW_OK)
        rc = SetPartitionType(pi_, 0x3C, FS_KIND_TYPE_3C);
    if (rc == KW_OK)
        rc = phyFlush(disk);
    if (rc != KW_OK) {
        rollBack(marked, oldType, oldKind, clean);
        return rc;
    }
    *switched = true;
    rc = phyWrite(disk, pi_->ulStartSect + pi_->NumSects - 1, header, 1);
    if (rc == KW_OK)
        rc = phyFlush(disk);
    if (rc == KW_OK)
        rc = kwReplayFatGrowJournal(disk, journal_);
    if (rc == KW_OK)
        rc = SetPartitionType(pi_, journal_.newType, new_.IsFat32() ? FS_KIND_FAT32 : FS_KIND_FAT);
    if (rc == KW_OK)
        rc = phyFlush(disk);
    return rc;
}

// The old volume under its own type again: the type first, then the marks.
void Relayout::rollBack(bool marked, uint8_t type, uint8_t kind, const uint8_t* clean) {
    DISK_RECORD* disk = pi_->disk;
    if (marked && SetPartitionType(pi_, type, kind) == KW_OK && phyFlush(disk) == KW_OK &&
        fs_->WriteSectors(old_.FirstFatSector(), clean, 1) == KW_OK)
        phyFlush(disk);
}

} // namespace

bool CanRelayoutWithJournal(FAT_FILESYSTEM* fs) {
    const PARTITION_INFO* pi = fs != nullptr ? fs->GetPI() : nullptr;
    const FAT_BOOT_RECORD* b = fs != nullptr ? fs->GetBootRecord() : nullptr;
    return pi != nullptr && pi->disk != nullptr && pi->ucEntryIndex != PI_NO_ENTRY &&
           b != nullptr && b->bytesPerSector == kSector && !fs->IsFixedBudget();
}

kwRet LayoutHome(FAT_FILESYSTEM* fs, uint32_t totalSectors, uint32_t sectorsPerCluster, bool fat32,
                 uint32_t rootEntries, uint32_t alignShift, FAT_BOOT_RECORD* out) {
    if (fs == nullptr || out == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    const FAT_BOOT_RECORD& old = *fs->GetBootRecord();
    FAT_LAYOUT_PLAN plan =
        HomeLayoutPlan(old, totalSectors, sectorsPerCluster, fat32, rootEntries, alignShift);
    *out = old;
    kwRet rc = BuildBootRecord(out, plan);
    if (rc == KW_OK && fat32) {
        out->fsInfoSector = 1;
        out->backupBootSector = 6;
    }
    return rc;
}

RELAYOUT_ROOM MeasureRelayoutRoom(FAT_FILESYSTEM* fs) {
    RELAYOUT_ROOM room;
    const FAT_BOOT_RECORD& b = *fs->GetBootRecord();
    const FAT_BLOCKS& fat = *fs->GetFat();
    room.sectorsPerFat = b.sectorsPerFat;
    room.sectorsPerCluster = b.sectorsPerCluster;
    for (uint32_t c = fat.FindNextUsed(2); c <= b.LastCluster(); c = fat.FindNextUsed(c + 1))
        room.breaks += fat.GetNextCluster(c) != c + 1 ? 1 : 0;
    // Every folder once, from the root.
    auto visit = [&](const FAT_DIRECTORY& dir, std::vector<uint32_t>* sub) {
        uint32_t used = 0;
        while (used < dir.EntryCount() && dir.Entry(used)[0] != 0)
            ++used;
        ++room.folders;
        room.folderSectors += (uint64_t{used} * FAT_DIR_ENTRY_SIZE + kSector - 1) / kSector;
        for (uint32_t k = 0; k < used; ++k) {
            const uint8_t* e = dir.Entry(k);
            if (e[0] != FAT_DELETED && e[0] != '.' && e[FDE_ATTR] != 0x0F &&
                (e[FDE_ATTR] & FAT_ATTR_DIRECTORY) != 0)
                sub->push_back(DirEntryStart(e, b.IsFat32()));
        }
        return KW_OK;
    };
    if (FatForEachFolder(fs, false, visit) != KW_OK)
        return room;
    room.ok = true;
    return room;
}

uint64_t RelayoutJournalSectors(const RELAYOUT_ROOM& room) {
    if (!room.ok)
        return ~uint32_t{0};
    // Records of the new FAT (a run, its end and a tail each); the runs (two
    // for each folder: its entries and its zeros) and the stamped sectors
    // (the FAT, the folders' clusters, in batches); boot sector, FSInfo,
    // their backups, a new kind's later code and its copy; the header.
    uint64_t records = 3 * room.breaks + 8;
    uint64_t runs = 2 * room.folders + 8;
    uint64_t stamped = (room.sectorsPerFat + room.folderSectors) / 64 +
                       room.folders * (1 + room.sectorsPerCluster / 64) + 4;
    auto sectors = [](uint64_t bytes) { return (bytes + kSector - 1) / kSector; };
    return room.folderSectors + sectors(records * 16) + sectors(runs * 8) + sectors(stamped * 8) +
           7 + 1;
}

kwRet RelayoutWithJournal(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout,
                          const SECT_LIST* badSectors, uint32_t journalFrom, bool* switched) {
    *switched = false;
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    if (fs->IsReadOnly())
        return ERR_WRITE_PROTECTED;
    if (!CanRelayoutWithJournal(fs))
        return ERR_FAT_INVALID_PARAMETERS;
    auto progress = std::unique_ptr<Progress>(new Progress);
    auto plan = std::make_unique<REWRITE_PLAN>();
    if (progress == nullptr || plan == nullptr)
        return ERR_NO_MEMORY;
    kwRet rc = progress->DisallowCancel();
    if (rc != KW_OK)
        return rc;
    progress->SetTextId(kMsgChangingStructures);
    plan->inPlace = true;
    plan->keepFreeFrom = journalFrom;
    rc = PlanRewrite(fs, newLayout, plan.get(), badSectors);
    auto relayout = std::make_unique<Relayout>(fs, *plan);
    if (rc == KW_OK)
        rc = relayout->Build(journalFrom);
    if (rc == KW_OK)
        rc = relayout->Write(switched);
    if (rc != KW_OK)
        DbgPrintf("Relayout with a journal - ends with %lu\r\n", static_cast<unsigned long>(rc));
    kwRet rr = fs->ReReadState();
    if (rc == KW_OK)
        rc = rr;
    return rc == KW_OK ? progress->Done() : rc;
}

} // namespace kw::fat
