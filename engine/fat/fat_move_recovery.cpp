// Completing a cluster move that was cut off, for the recovery of the next
// disk scan.
#include "engine/core/dbgmgr.h"
#include "engine/fat/fat_bootcode.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_move.h"
#include "engine/fat/fat_names.h"
#include "engine/fs/filesystem.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kw::fat {

namespace {

// Marks every cluster of the chain from `first` (bounded by the clusters).
void Reach(const FAT_BOOT_RECORD& b, const FAT_BLOCKS& fat, uint32_t first, STATE_MAP* reached) {
    uint32_t c = first;
    for (uint32_t steps = 0; b.IsDataCluster(c) && !reached->IsSet(c) && steps <= b.clusterCount;
         ++steps, c = fat.GetNextCluster(c))
        reached->SetBit(c);
}

// A file's chain longer than its size (clusters taken for a growth whose
// entry a cut kept at the old size) ends after the clusters the size needs
// (at least one); the rest is left for the sweep of unreached clusters.
kwRet EndAtSize(const FAT_BOOT_RECORD& b, FAT_BLOCKS& fat, uint32_t first, uint32_t size) {
    const uint64_t bpc = b.BytesPerCluster();
    const uint64_t keep = std::max<uint64_t>(1, (uint64_t{size} + bpc - 1) / bpc);
    uint32_t c = first;
    for (uint64_t n = 1; n < keep && n <= b.clusterCount; ++n) {
        uint32_t next = fat.GetNextCluster(c);
        if (!b.IsDataCluster(next))
            return KW_OK;
        c = next;
    }
    uint32_t next = fat.GetNextCluster(c);
    return b.IsDataCluster(next) ? fat.SetNextCluster(c, FAT_EOC_MARK) : KW_OK;
}

// A chain that runs into a free cluster (a cut let the link reach the disk
// before the entry of the cluster it names) ends before it, when what is
// left still holds the file's size: the allocation is rolled back, as the
// entry, which still holds the old size, wants. A folder's chain ends there
// too (the folder had not taken the cluster yet). A link inside the size is
// left for the check to refuse. 1 when the chain was ended, else 0.
uint32_t EndBeforeFree(const FAT_BOOT_RECORD& b, FAT_BLOCKS& fat, uint32_t first,
                       const uint8_t* e) {
    const bool file = (e[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) == 0;
    const uint64_t bpc = b.BytesPerCluster();
    const uint64_t need = file ? (uint64_t{kwbytes::LoadLe32(e + FDE_SIZE)} + bpc - 1) / bpc : 0;
    uint32_t c = first;
    for (uint64_t n = 1; b.IsDataCluster(c) && n <= b.clusterCount; ++n) {
        uint32_t next = fat.GetNextCluster(c);
        if (!b.IsDataCluster(next))
            return 0;
        if (fat.GetNextCluster(next) == 0) {
            if (n < need)
                return 0;
            DbgPrintf("CompleteInterruptedMove - the chain from %lu links to free cluster %lu: "
                      "ended at %lu\n",
                      static_cast<unsigned long>(first), static_cast<unsigned long>(next),
                      static_cast<unsigned long>(c));
            return fat.SetNextCluster(c, FAT_EOC_MARK) == KW_OK ? 1 : 0;
        }
        c = next;
    }
    return 0;
}

// The folder sector before `sector` (the fixed root's, or the last of the
// cluster before it in the folder's chain); 0 at the folder's start.
uint32_t PreviousDirSector(const FAT_BOOT_RECORD& b, FAT_BLOCKS& fat, uint32_t sector) {
    if (sector < b.FirstDataSector())
        return sector > b.FirstRootSector() ? sector - 1 : 0;
    if ((sector - b.FirstDataSector()) % b.sectorsPerCluster != 0)
        return sector - 1;
    uint32_t before = fat.FindPreviousCluster(b.SectorToCluster(sector));
    return b.IsDataCluster(before) ? b.ClusterToSector(before) + b.sectorsPerCluster - 1 : 0;
}

// The short entry of `slot` marked deleted, and its long-name pieces before
// it, back into the folder's earlier sectors (a name of 20 pieces spans
// three), up to the piece that begins the name.
kwRet DeleteWithPieces(FAT_DIR_BLOCKS* dirs, const FAT_BOOT_RECORD& b, FAT_BLOCKS& fat,
                       const FAT_DIR_SLOT& slot) {
    slot.entry[0] = FAT_DELETED;
    uint32_t sector = slot.sector, index = slot.index;
    uint8_t* data = slot.entry - slot.index * FAT_DIR_ENTRY_SIZE;
    for (uint32_t pieces = 0; pieces < 20; ++pieces) {
        if (index == 0) {
            kwRet rc = dirs->MarkChanged(sector);
            BLOCK_ENTRY* block = nullptr;
            sector = rc == KW_OK ? PreviousDirSector(b, fat, sector) : 0;
            if (sector == 0 || dirs->FindBlock(sector, &block) != KW_OK || block->data == nullptr)
                return rc;
            data = block->data;
            index = dirs->GetBlockSize() / FAT_DIR_ENTRY_SIZE;
        }
        uint8_t* piece = data + --index * FAT_DIR_ENTRY_SIZE;
        if (piece[FDE_ATTR] != FAT_ATTR_LFN || piece[0] == FAT_DELETED || piece[0] == 0)
            break;
        const bool first = (piece[0] & 0x40) != 0;
        piece[0] = FAT_DELETED;
        if (first)
            break;
    }
    return dirs->MarkChanged(sector);
}

// Marks entries [first, end) of a folder read from the disk deleted in the
// cached copies of their sectors.
kwRet DeleteInCache(FAT_DIR_BLOCKS* dirs, const FAT_DIRECTORY& dir, uint32_t first, uint32_t end) {
    for (uint32_t k = first; k < end; ++k) {
        BLOCK_ENTRY* block = nullptr;
        kwRet rc = dirs->FindBlock(dir.SectorOf(k), &block);
        if (rc != KW_OK || block->data == nullptr)
            return rc;
        block->data[(k % 16) * FAT_DIR_ENTRY_SIZE] = FAT_DELETED;
        if ((rc = dirs->MarkChanged(dir.SectorOf(k))) != KW_OK)
            return rc;
    }
    return KW_OK;
}

// One folder's long-name pieces that no short entry of theirs follows.
kwRet DropOrphansIn(FAT_DIR_BLOCKS* dirs, const FAT_DIRECTORY& dir, bool fat32,
                    std::vector<uint32_t>* folders, uint32_t* undone) {
    uint32_t run = 0;
    for (uint32_t i = 0; i <= dir.EntryCount(); ++i) {
        const uint8_t* e = i < dir.EntryCount() ? dir.Entry(i) : nullptr;
        const bool used = e != nullptr && e[0] != 0 && e[0] != FAT_DELETED;
        if (used && e[FDE_ATTR] == FAT_ATTR_LFN) {
            ++run;
            continue;
        }
        const bool named = used && run > 0 && dir.Entry(i - 1)[13] == LfnChecksum(e);
        if (run > 0 && !named) {
            *undone += run;
            if (kwRet rc = DeleteInCache(dirs, dir, i - run, i); rc != KW_OK)
                return rc;
        }
        run = 0;
        if (e == nullptr || e[0] == 0)
            break;
        if (used && e[0] != '.' &&
            (e[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) == FAT_ATTR_DIRECTORY)
            folders->push_back(DirEntryStart(e, fat32));
    }
    return KW_OK;
}

// Long-name pieces that no short entry of theirs follows, in every folder
// (an entry whose name took two sectors, cut between their writes), are
// marked deleted: fsck.fat would report them as orphaned.
kwRet DropOrphanPieces(FAT_FILESYSTEM* volume, FAT_DIR_BLOCKS* dirs, uint32_t* undone) {
    const bool fat32 = volume->GetBootRecord()->IsFat32();
    // A broken folder is the check's.
    return FatForEachFolder(volume, true,
                            [&](const FAT_DIRECTORY& dir, std::vector<uint32_t>* sub) {
                                return DropOrphansIn(dirs, dir, fat32, sub, undone);
                            });
}

// Of two entries that start the same chain (a rename or a move cut between
// writing the new name and taking off the old), the one to delete: one
// marked leaving, else the later listed. A leaving mark left alone on its
// chain (a replace cut before the name it moved to took the chain) comes
// off.
kwRet KeepOneName(FAT_DIR_BLOCKS* dirs, const FAT_BOOT_RECORD& b, FAT_BLOCKS& fat,
                  FAT_DIR_SLOT& kept, const FAT_DIR_SLOT& slot, uint32_t* undone) {
    ++*undone;
    if ((kept.entry[FDE_CASE] & FAT_CASE_LEAVING) == 0 ||
        (slot.entry[FDE_CASE] & FAT_CASE_LEAVING) != 0)
        return DeleteWithPieces(dirs, b, fat, slot);
    kwRet rc = DeleteWithPieces(dirs, b, fat, kept);
    kept = slot;
    return rc;
}

kwRet DropLeavingMark(FAT_DIR_BLOCKS* dirs, const FAT_DIR_SLOT& slot, uint32_t* undone) {
    if ((slot.entry[FDE_CASE] & FAT_CASE_LEAVING) == 0)
        return KW_OK;
    slot.entry[FDE_CASE] &= static_cast<uint8_t>(~FAT_CASE_LEAVING);
    ++*undone;
    return dirs->MarkChanged(slot.sector);
}

// Before the volume's chains are checked: what a cut of a grow, a rename or
// a move can leave that the check would refuse is undone in memory (the
// caller writes it). Long-name pieces without their entry go; a chain that
// links into a free cluster past its file's size ends before it; two
// entries that start the same chain keep one name (KeepOneName).
kwRet UndoCutChanges(FAT_FILESYSTEM* volume, uint32_t* undone) {
    *undone = 0;
    kwRet rc = volume->InitFull();
    FAT_DIR_BLOCKS* dirs = nullptr;
    if (rc == KW_OK)
        rc = volume->LoadDirBlocks(nullptr, &dirs);
    if (rc == KW_OK)
        rc = DropOrphanPieces(volume, dirs, undone);
    if (rc != KW_OK)
        return rc;
    const FAT_BOOT_RECORD& b = *volume->GetBootRecord();
    FAT_BLOCKS& fat = *volume->GetFat();
    uint32_t last = 0;
    FAT_DIR_SLOT slot, kept;
    for (bool more = dirs->FirstEntry(&slot); more && rc == KW_OK;
         more = dirs->NextEntry(&slot, false)) {
        uint32_t start = kwbytes::LoadLe16(slot.entry + FDE_CLUSTER_LOW);
        if (b.IsFat32())
            start |= uint32_t{kwbytes::LoadLe16(slot.entry + FDE_CLUSTER_HIGH)} << 16;
        if (!b.IsDataCluster(start) || slot.entry[0] == '.' || slot.entry[0] == 0xE5)
            continue;
        if (start == last) {
            rc = KeepOneName(dirs, b, fat, kept, slot, undone);
            continue;
        }
        if (last != 0)
            rc = DropLeavingMark(dirs, kept, undone);
        last = start;
        kept = slot;
        *undone += EndBeforeFree(b, fat, start, slot.entry);
    }
    if (rc == KW_OK && last != 0)
        rc = DropLeavingMark(dirs, kept, undone);
    return rc;
}

bool IsFolder(const uint8_t* e) {
    return (e[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) == FAT_ATTR_DIRECTORY &&
           e[0] != '.';
}

} // namespace

kwRet CompleteInterruptedMove(FAT_FILESYSTEM* volume, uint32_t* freed) {
    *freed = 0;
    uint32_t undone = 0;
    kwRet rc = UndoCutChanges(volume, &undone);
    if (rc == KW_OK)
        rc = volume->PrepareChange();
    if (rc != KW_OK)
        return rc;
    const FAT_BOOT_RECORD& b = *volume->GetBootRecord();
    FAT_BLOCKS& fat = *volume->GetFat();
    FAT_DIR_BLOCKS* dirs = volume->GetDirBlocks();
    STATE_MAP reached;
    if (reached.Create(b.LastCluster() + 1, false) != KW_OK)
        return ERR_NO_MEMORY;
    if (b.IsFat32())
        Reach(b, fat, b.rootCluster, &reached);
    std::vector<uint32_t> folders;
    FAT_DIR_SLOT slot;
    for (bool more = dirs->FirstEntry(&slot); more; more = dirs->NextEntry(&slot, false)) {
        uint32_t start = kwbytes::LoadLe16(slot.entry + FDE_CLUSTER_LOW);
        if (b.IsFat32())
            start |= uint32_t{kwbytes::LoadLe16(slot.entry + FDE_CLUSTER_HIGH)} << 16;
        const bool file = (slot.entry[FDE_ATTR] & (FAT_ATTR_DIRECTORY | FAT_ATTR_VOLUME)) == 0;
        if (file && b.IsDataCluster(start) &&
            (rc = EndAtSize(b, fat, start, kwbytes::LoadLe32(slot.entry + FDE_SIZE))) != KW_OK)
            return rc;
        Reach(b, fat, start, &reached);
        if (IsFolder(slot.entry) && b.IsDataCluster(start))
            folders.push_back(start);
    }
    for (uint32_t c = 2; c <= b.LastCluster(); ++c) {
        uint32_t v = fat.GetNextCluster(c);
        if (v == 0 || v == FAT_BAD || reached.IsSet(c))
            continue;
        if ((rc = fat.SetNextCluster(c, 0)) != KW_OK)
            return rc;
        ++*freed;
    }
    for (uint32_t folder : folders)
        if ((rc = FixFolderDots(volume, folder)) != KW_OK)
            return rc;
    DbgPrintf("CompleteInterruptedMove - %lu clusters no entry reached freed\n",
              static_cast<unsigned long>(*freed));
    rc = dirs->WriteDirectory(false);
    return rc == KW_OK ? volume->WriteAllFats() : rc;
}

} // namespace kw::fat

namespace {

// The FAT volume of a partition record the recovery made, opened, read and
// handed to `complete`, then closed.
kwRet WithRecoveryVolume(PARTITION_INFO* pi, kwRet (*complete)(FAT_FILESYSTEM*)) {
    FILESYSTEM* fs = nullptr;
    kwRet rc = OpenFileSystem(pi, &fs, FS_OPEN_SHARED, FS_KIND_NONE);
    if (rc != KW_OK)
        return rc;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    rc = fat != nullptr ? fat->Init() : ERR_UNKNOWN_FS;
    if (rc == KW_OK)
        rc = complete(fat);
    CloseFileSystem(&fs);
    return rc;
}

} // namespace

// The recovery's hooks.
kwRet FatCompleteMove(PARTITION_INFO* pi) {
    return WithRecoveryVolume(pi, [](FAT_FILESYSTEM* fat) {
        uint32_t freed = 0;
        return kw::fat::CompleteInterruptedMove(fat, &freed);
    });
}

kwRet FatCompleteBootCode(PARTITION_INFO* pi) {
    return WithRecoveryVolume(pi, CompleteBootCode);
}
