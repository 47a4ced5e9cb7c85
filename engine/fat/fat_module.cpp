// The rows of FAT (FAT12 and FAT16) and FAT32.
#include "engine/fat/fat_filesystem.h"
#include "engine/fat/fat_limits.h"
#include "engine/fat/kwfat_file.h"
#include "engine/fs/fs_module.h"

// Disk hooks that both modules below place in their diskHooks tables.
kwRet FatClustersFree(PARTITION_INFO* pi, uint32_t from, uint32_t to, bool* free);
kwRet FatCompleteMove(PARTITION_INFO* pi);
kwRet FatCompleteBootCode(PARTITION_INFO* pi);

namespace {

// free = total sectors - (used clusters x sectors per cluster + first data
// sector): the sectors past the last whole cluster count as free.
kwRet EstimateFatFree(PARTITION_INFO* pi, std::uint32_t* freeSects) {
    FILESYSTEM* fs = nullptr;
    kwRet rc = OpenFileSystem(pi, &fs, FS_OPEN_SHARED, FS_KIND_NONE);
    if (rc != KW_OK)
        return rc;
    auto* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    // Only a FAT volume is initialised; any other file system gives ERR_UNKNOWN_FS, and the volume
    // is still closed below.
    rc = fat != nullptr ? fat->InitFull() : ERR_UNKNOWN_FS;
    if (rc == KW_OK) {
        const FAT_BOOT_RECORD& boot = *fat->GetBootRecord();
        // Counted in 64 bits so used clusters times sectors per cluster cannot wrap. Example: 100
        // used clusters x 8 sectors + first data sector 520 = 1,320, so a 2,000-sector volume
        // reports 680 free; when used reaches the total, 0 is reported.
        std::uint64_t used =
            std::uint64_t{fat->GetFat()->CountUsedClusters()} * boot.sectorsPerCluster +
            boot.FirstDataSector();
        *freeSects =
            used < boot.totalSectors ? static_cast<std::uint32_t>(boot.totalSectors - used) : 0;
        pi->ulLimitBase = 1;
    }
    CloseFileSystem(&fs);
    return rc;
}

// Opens the partition's volume for a measurement; the caller closes it.
kwRet OpenVolume(PARTITION_INFO* pi, FILESYSTEM** fs, FAT_FILESYSTEM** fat) {
    kwRet rc = OpenFileSystem(pi, fs, FS_OPEN_SHARED, FS_KIND_NONE);
    if (rc != KW_OK)
        return rc;
    *fat = dynamic_cast<FAT_FILESYSTEM*>(*fs);
    // On failure after the open, *fs stays open, so callers close it whenever it is not null.
    return *fat != nullptr ? (*fat)->InitFull() : ERR_UNKNOWN_FS;
}

kwRet FatResizeLimits(PARTITION_INFO* pi, PARTITION_LIMITS** out, const FS_LIMITS_QUERY& query) {
    FILESYSTEM* fs = nullptr;
    FAT_FILESYSTEM* fat = nullptr;
    kwRet rc = OpenVolume(pi, &fs, &fat);
    // The limits object is created only once the volume opened and initialised.
    auto* limits = rc == KW_OK ? new kw::fat::FAT_LIMITS : nullptr;
    if (rc == KW_OK && limits == nullptr)
        rc = ERR_NO_MEMORY;
    if (rc == KW_OK) {
        kw::fat::FAT_GEOMETRY_OPTIONS opt;
        opt.exact = query.exact;
        opt.largeClusters = query.largeClusters;
        // Only exact and largeClusters come from the query; cap, align and fixedBudget keep their
        // defaults.
        rc = kw::fat::GetGeometryLimits(fat, limits, opt);
    }
    if (fs != nullptr)
        CloseFileSystem(&fs);
    // On any failure the limits are deleted and *out becomes null, so the caller owns *out only
    // after KW_OK.
    if (rc != KW_OK) {
        delete limits;
        limits = nullptr;
    }
    *out = limits;
    return rc;
}

uint32_t FatMinimum(PARTITION_INFO* pi) {
    FILESYSTEM* fs = nullptr;
    FAT_FILESYSTEM* fat = nullptr;
    // Gives 0 both when the volume cannot be opened or initialised and when FatMinimumSize cannot
    // measure it.
    uint32_t minimum = OpenVolume(pi, &fs, &fat) == KW_OK ? kw::fat::FatMinimumSize(fat) : 0;
    if (fs != nullptr)
        CloseFileSystem(&fs);
    return minimum;
}

// These rules differ from kFat32Rules only in smallClusterBit and the log name.
constexpr FS_DISK_RULES kFatRules = {
    .logName = "FAT",
    .legalGroup = FS_LEGAL_GROUP::FAT,
    .smallClusterBit = true,
    .fsMinimumSize = FatMinimum,
};

constexpr FS_DISK_RULES kFat32Rules = {
    .logName = "FAT32",
    .legalGroup = FS_LEGAL_GROUP::FAT,
    .fsMinimumSize = FatMinimum,
};

} // namespace

// The two modules share every creator, estimate, hook and limits query; only the kind and the disk
// rules differ.
extern const FS_MODULE kFatModule = {
    .kind = FS_KIND_FAT,
    .disk = kFatRules,
    .createFs = FsMake<FAT_FILESYSTEM>,
    .createFile = FsMakeFile<KWFAT_FILE>,
    .estimateFree = EstimateFatFree,
    .diskHooks = {.fatClustersFree = FatClustersFree,
                  .completeFatMove = FatCompleteMove,
                  .completeFatBootCode = FatCompleteBootCode},
    .getResizeLimits = FatResizeLimits,
};

extern const FS_MODULE kFat32Module = {
    .kind = FS_KIND_FAT32,
    .disk = kFat32Rules,
    .createFs = FsMake<FAT_FILESYSTEM>,
    .createFile = FsMakeFile<KWFAT_FILE>,
    .estimateFree = EstimateFatFree,
    .diskHooks = {.fatClustersFree = FatClustersFree,
                  .completeFatMove = FatCompleteMove,
                  .completeFatBootCode = FatCompleteBootCode},
    .getResizeLimits = FatResizeLimits,
};
