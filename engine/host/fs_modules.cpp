// The list of file-system kinds: one row each, defined in the kind's own
// folder. A new kind adds its row here.
#include "engine/host/fs_modules.h"

#include "engine/fs/file_base.h"
#include "engine/fs/fs_module.h"

#include <iterator>

extern const FS_MODULE kFatModule;
extern const FS_MODULE kFat32Module;
extern const FS_MODULE kHpfsModule;
extern const FS_MODULE kNtfsModule;
extern const FS_MODULE kExt2Module;
extern const FS_MODULE kSwapModule;
extern const FS_MODULE kNetWareModule;

namespace {

// The index that enFsModuleAt uses follows this order. Hooks are merged in the same order, so when
// two rows supply the same hook, the later row's wins.
const FS_MODULE* const kModules[] = {
    &kFatModule,  &kFat32Module, &kHpfsModule,    &kNtfsModule,
    &kExt2Module, &kSwapModule,  &kNetWareModule,
};

// Each non-null slot of the row's hooks over the merged table.
void MergeHooks(const KW_FS_HOOKS& from, KW_FS_HOOKS* into) {
    if (from.ntfsVolumeLabel != nullptr)
        into->ntfsVolumeLabel = from.ntfsVolumeLabel;
    if (from.ext2VolumeLabel != nullptr)
        into->ext2VolumeLabel = from.ext2VolumeLabel;
    if (from.registerNetWareVolumes != nullptr)
        into->registerNetWareVolumes = from.registerNetWareVolumes;
    if (from.createSegmentList != nullptr)
        into->createSegmentList = from.createSegmentList;
    if (from.deleteSegmentList != nullptr)
        into->deleteSegmentList = from.deleteSegmentList;
    if (from.readMirrorHeader != nullptr)
        into->readMirrorHeader = from.readMirrorHeader;
    if (from.readHotfixHeader != nullptr)
        into->readHotfixHeader = from.readHotfixHeader;
    if (from.getPartitionSector != nullptr)
        into->getPartitionSector = from.getPartitionSector;
    if (from.netWareVolumeState != nullptr)
        into->netWareVolumeState = from.netWareVolumeState;
    if (from.fatClustersFree != nullptr)
        into->fatClustersFree = from.fatClustersFree;
    if (from.completeFatMove != nullptr)
        into->completeFatMove = from.completeFatMove;
    if (from.completeFatBootCode != nullptr)
        into->completeFatBootCode = from.completeFatBootCode;
}
// Every hook a module can carry is merged above (readPartitionFile is the
// engine's own): a hook added to KW_FS_HOOKS is added there too.
static_assert(sizeof(KW_FS_HOOKS) == 13 * sizeof(void (*)()),
              "a hook of KW_FS_HOOKS that MergeHooks does not merge");

} // namespace

// An index past the end gives null, so callers can count up from 0 until null.
const FS_MODULE* enFsModuleAt(std::size_t index) {
    return index < std::size(kModules) ? kModules[index] : nullptr;
}

void enInstallFsModules() {
    fsInstallModules(kModules, std::size(kModules));
    // Merging starts from an all-null table, so a hook that no row supplies stays null in the
    // installed table.
    KW_FS_HOOKS hooks{};
    for (const FS_MODULE* row : kModules) {
        kwSetKindRules(row->kind, &row->disk);
        MergeHooks(row->diskHooks, &hooks);
    }
    // Set after the merge because no module row carries this hook; it is always the engine's own
    // reader.
    hooks.readPartitionFile = enReadPartitionFile;
    kwSetFsHooks(hooks);
}

// Reads at most maxBytes from the start of a file on the partition, and bytes must not be null.
// For example, a 10000-byte file with maxBytes 4096 reads 4096 bytes. On any failure bytes ends up
// empty.
kwRet enReadPartitionFile(PARTITION_INFO* pi, const char* path, std::uint32_t maxBytes,
                          std::string* bytes) {
    bytes->clear();
    FILE_BASE* file = nullptr;
    kwRet rc = kwFileOpen(&file, path, FILE_MODE_READ | FILE_MODE_BINARY | FILE_MODE_NO_HOST_IO, pi,
                          nullptr, 0);
    if (rc != KW_OK)
        return rc;
    std::uint64_t size = 0;
    rc = kwFileGetSize(file, &size);
    if (rc == KW_OK) {
        // The size is compared in 64 bits before it is narrowed, so a file larger than 4 GiB is
        // capped at maxBytes.
        bytes->resize(size < maxBytes ? static_cast<std::size_t>(size) : maxBytes);
        std::uint32_t done = 0;
        rc = kwFileRead(file, bytes->data(), static_cast<std::uint32_t>(bytes->size()), &done);
        // After a short read only the bytes actually read are kept; after a failed read none are
        // kept.
        bytes->resize(rc == KW_OK ? done : 0);
    }
    // Once the open has succeeded, the file is closed on every path, whether getting the size or
    // reading failed.
    kwFileClose(file, 0, nullptr);
    return rc;
}
