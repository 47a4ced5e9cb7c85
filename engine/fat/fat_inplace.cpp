// SwitchInPlace: a volume takes a new size with its system area and its
// cluster numbering kept (see LayoutInPlace), in a crash-safe order.
#include "engine/core/dbgmgr.h"
#include "engine/disk/kwlib.h"
#include "engine/disk/partition_info.h"
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_layout.h"
#include "engine/fat/fat_rewrite.h"
#include "include/kwbytes.h"

#include <algorithm>
#include <vector>

namespace kw::fat {

namespace {

kwRet Flush(FAT_FILESYSTEM* fs) {
    PARTITION_INFO* pi = fs->GetPI();
    return pi != nullptr && pi->disk != nullptr ? phyFlush(pi->disk) : KW_OK;
}

// Byte offset of entry n inside a FAT, and its value there.
uint64_t EntryOffset(uint8_t kind, uint32_t n) {
    return kind == FAT_KIND_12 ? uint64_t{n} * 3 / 2 : uint64_t{n} * (kind == FAT_KIND_16 ? 2 : 4);
}

// Entries [from, to) of a FAT held from byte `base` in `bytes` made free,
// bad marks kept (sectors found bad while the volume was larger stay so).
// True when a byte changed.
bool FreeEntries(uint8_t kind, uint32_t from, uint32_t to, uint64_t base,
                 std::vector<uint8_t>* bytes) {
    bool changed = false;
    for (uint32_t n = from; n < to; ++n) {
        uint8_t* at = bytes->data() + (EntryOffset(kind, n) - base);
        if (kind == FAT_KIND_12) {
            uint16_t word = kwbytes::LoadLe16(at);
            uint16_t value = n % 2 != 0 ? word >> 4 : word & 0x0FFF;
            if (value == 0 || value == 0xFF7)
                continue;
            word = n % 2 != 0 ? word & 0x000F : word & 0xF000;
            kwbytes::StoreLe16(at, word);
        } else if (kind == FAT_KIND_16) {
            uint16_t value = kwbytes::LoadLe16(at);
            if (value == 0 || value == 0xFFF7)
                continue;
            kwbytes::StoreLe16(at, 0);
        } else {
            uint32_t value = kwbytes::LoadLe32(at) & 0x0FFFFFFF;
            if (value == 0 || value == 0x0FFFFFF7)
                continue;
            kwbytes::StoreLe32(at, kwbytes::LoadLe32(at) & 0xF0000000);
        }
        changed = true;
    }
    return changed;
}

// The entries a grown volume gains, in every FAT copy, free before the
// volume counts them (the old volume reads none of them).
kwRet FreeGainedEntries(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& old, const FAT_BOOT_RECORD& nw) {
    uint32_t from = old.LastCluster() + 1, to = nw.LastCluster() + 1;
    if (to <= from)
        return KW_OK;
    uint64_t first = EntryOffset(old.fatKind, from) / FAT_SECTOR_SIZE;
    uint64_t last = (EntryOffset(old.fatKind, to) + 1) / FAT_SECTOR_SIZE;
    last = std::min<uint64_t>(last, old.sectorsPerFat - 1u);
    auto count = static_cast<uint32_t>(last - first + 1);
    std::vector<uint8_t> bytes(size_t{count} * FAT_SECTOR_SIZE + 2, 0);
    for (uint32_t copy = 0; copy < old.fatCount; ++copy) {
        uint32_t at =
            old.FirstFatSector() + copy * old.sectorsPerFat + static_cast<uint32_t>(first);
        if (kwRet rc = fs->ReadSectors(at, bytes.data(), count); rc != KW_OK)
            return rc;
        if (!FreeEntries(old.fatKind, from, to, first * FAT_SECTOR_SIZE, &bytes))
            continue;
        if (kwRet rc = fs->WriteSectors(at, bytes.data(), count); rc != KW_OK)
            return rc;
    }
    return Flush(fs);
}

// A FAT32 volume's FSInfo (and its backup) with a free count, or "unknown".
kwRet WriteFsInfo(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& b, uint32_t freeCount) {
    uint8_t info[FAT_SECTOR_SIZE];
    kwRet rc = fs->ReadSectors(b.fsInfoSector, info, 1);
    if (rc != KW_OK)
        return rc;
    if (kwbytes::LoadLe32(info + FSI_LEAD_SIGNATURE) != FSI_LEAD_VALUE ||
        kwbytes::LoadLe32(info + FSI_STRUCT_SIGNATURE) != FSI_STRUCT_VALUE)
        return KW_OK; // no FSInfo to keep right
    kwbytes::StoreLe32(info + FSI_FREE_COUNT, freeCount);
    kwbytes::StoreLe32(info + FSI_NEXT_FREE, 0xFFFFFFFF);
    rc = fs->WriteSectors(b.fsInfoSector, info, 1);
    if (rc == KW_OK && b.backupBootSector != 0 && b.backupBootSector + 1u != b.fsInfoSector)
        rc = fs->WriteSectors(b.backupBootSector + 1u, info, 1);
    return rc == KW_OK ? Flush(fs) : rc;
}

} // namespace

kwRet SwitchInPlace(FAT_FILESYSTEM* fs, const FAT_BOOT_RECORD& newLayout, bool* switched) {
    if (switched != nullptr)
        *switched = false;
    if (fs == nullptr || fs->GetBootRecord() == nullptr)
        return ERR_BAD_ARGUMENT;
    const FAT_BOOT_RECORD old = *fs->GetBootRecord();
    FAT_BOOT_RECORD check;
    if (!LayoutInPlace(old, newLayout.totalSectors, &check) ||
        check.clusterCount != newLayout.clusterCount)
        return ERR_FAT_INVALID_PARAMETERS;
    uint8_t boot[FAT_SECTOR_SIZE];
    kwRet rc = fs->ReadSectors(0, boot, 1);
    if (rc == KW_OK)
        rc = FreeGainedEntries(fs, old, newLayout);
    // FAT32: the free count unknown while the size changes, the backup
    // boot sector first, then the switch, then the count.
    if (rc == KW_OK && old.IsFat32())
        rc = WriteFsInfo(fs, old, 0xFFFFFFFF);
    StoreBootRecord(newLayout, boot);
    if (rc == KW_OK && old.IsFat32() && old.backupBootSector != 0)
        rc = fs->WriteSectors(old.backupBootSector, boot, 1);
    if (rc == KW_OK && switched != nullptr)
        *switched = true;
    if (rc == KW_OK)
        rc = fs->WriteSectors(0, boot, 1);
    if (rc == KW_OK)
        rc = Flush(fs);
    if (rc == KW_OK)
        rc = fs->ReReadState();
    if (rc == KW_OK && old.IsFat32())
        rc = WriteFsInfo(fs, newLayout, fs->GetFat()->CountFreeClusters());
    if (rc != KW_OK)
        DbgPrintf("SwitchInPlace - ends with %lu\r\n", static_cast<unsigned long>(rc));
    return rc;
}

} // namespace kw::fat
