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

// The long-name pieces just before the short entry at `index` of a cached
// sector, and the entry itself, marked deleted.
void DeleteInSector(uint8_t* sector, uint32_t index) {
    sector[index * FAT_DIR_ENTRY_SIZE] = 0xE5;
    for (uint32_t i = index; i-- > 0;) {
        uint8_t* piece = sector + i * FAT_DIR_ENTRY_SIZE;
        if (piece[FDE_ATTR] != FAT_ATTR_LFN || piece[0] == 0xE5)
            break;
        piece[0] = 0xE5;
    }
}

// Before the volume's chains are checked: what a cut of a grow or a rename
// can leave that the check would refuse is undone in memory (the caller
// writes it). A chain that links into a free cluster past its file's size
// ends before it; two entries that start the same chain (a rename cut
// between writing the new name and taking off the old) keep one name, the
// first one listed.
kwRet UndoCutChanges(FAT_FILESYSTEM* volume, uint32_t* undone) {
    *undone = 0;
    kwRet rc = volume->InitFull();
    FAT_DIR_BLOCKS* dirs = nullptr;
    if (rc == KW_OK)
        rc = volume->LoadDirBlocks(nullptr, &dirs);
    if (rc != KW_OK)
        return rc;
    const FAT_BOOT_RECORD& b = *volume->GetBootRecord();
    FAT_BLOCKS& fat = *volume->GetFat();
    uint32_t last = 0;
    FAT_DIR_SLOT slot;
    for (bool more = dirs->FirstEntry(&slot); more; more = dirs->NextEntry(&slot, false)) {
        uint32_t start = kwbytes::LoadLe16(slot.entry + FDE_CLUSTER_LOW);
        if (b.IsFat32())
            start |= uint32_t{kwbytes::LoadLe16(slot.entry + FDE_CLUSTER_HIGH)} << 16;
        if (!b.IsDataCluster(start) || slot.entry[0] == '.' || slot.entry[0] == 0xE5)
            continue;
        if (start == last) {
            DeleteInSector(slot.entry - slot.index * FAT_DIR_ENTRY_SIZE, slot.index);
            if ((rc = dirs->MarkChanged(slot.sector)) != KW_OK)
                return rc;
            ++*undone;
            continue;
        }
        last = start;
        *undone += EndBeforeFree(b, fat, start, slot.entry);
    }
    return KW_OK;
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

// The recovery's hooks: the volume of a partition record made for it.
kwRet FatCompleteMove(PARTITION_INFO* pi) {
    FILESYSTEM* fs = nullptr;
    kwRet rc = OpenFileSystem(pi, &fs, FS_OPEN_SHARED, FS_KIND_NONE);
    if (rc != KW_OK)
        return rc;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    uint32_t freed = 0;
    rc = fat != nullptr ? fat->Init() : ERR_UNKNOWN_FS;
    if (rc == KW_OK)
        rc = kw::fat::CompleteInterruptedMove(fat, &freed);
    CloseFileSystem(&fs);
    return rc;
}

kwRet FatCompleteBootCode(PARTITION_INFO* pi) {
    FILESYSTEM* fs = nullptr;
    kwRet rc = OpenFileSystem(pi, &fs, FS_OPEN_SHARED, FS_KIND_NONE);
    if (rc != KW_OK)
        return rc;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    rc = fat != nullptr ? fat->Init() : ERR_UNKNOWN_FS;
    if (rc == KW_OK)
        rc = CompleteBootCode(fat);
    CloseFileSystem(&fs);
    return rc;
}
