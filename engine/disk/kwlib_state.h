// The disk library's module state, shared by its source files.
#pragma once

#include "engine/disk/kwlib.h"
#include "platform/disk/disk_source.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct KW_HANDLE_SLOT {
    uint32_t state = 0; // KW_HANDLE_OPEN when in use
    PARTITION_INFO* pi = nullptr;
    // While the partition is locked on a machine disk: keeps Linux from
    // mounting it.
    std::unique_ptr<kw::plat::DiskClaim> claim;
};
inline constexpr uint32_t KW_HANDLE_OPEN = 5;

// The partition-handle table. A slot is made when every slot made so far is
// in use (up to the limit) and keeps its place for the life of the program,
// so a handle is its slot's index and a slot found stays where it is. Its
// shape and the slots' states are guarded: a partition copy runs on a
// worker thread while the window lists folders.
class KW_HANDLE_TABLE {
public:
    // Takes the lowest free slot for pi: 0, 21 at the limit, 3 when no
    // slot can be made.
    kwRet Open(PARTITION_INFO* pi, kwhandle* handle);
    // Frees an open slot: 0, 4 when the handle names none.
    kwRet Close(kwhandle handle);
    // The open slot of handle, null when there is none.
    KW_HANDLE_SLOT* Find(kwhandle handle);
    // Frees every slot that names pi.
    void Forget(const PARTITION_INFO* pi);
    // Frees every open slot.
    void CloseAll();
    uint32_t InUse();
    uint32_t Limit();
    void SetLimit(uint32_t limit);

private:
    std::mutex mutex_;
    std::deque<KW_HANDLE_SLOT> slots_;
    uint32_t inUse_ = 0;
    uint32_t limit_ = KW_HANDLE_LIMIT;
};

// Owns the open disk sources (one per driver unit) and the disk list.
struct KW_DISK_LIB {
    bool open = false;
    DISK_RECORD* diskList = nullptr;
    std::vector<std::unique_ptr<kw::plat::SectorSource>> units;
    std::vector<std::string> skipped; // the disks the last open could not open
    bool hookEnabled = false;
    KWI_PHY_READ hook = nullptr;
    KW_HANDLE_TABLE handles;
    KW_RESTART_HOOKS restart;
    KW_FS_HOOKS fs;
    void* preallocated = nullptr;
};

KW_DISK_LIB& DiskLib();

// The source of a real disk record; null for the image disk or a stale unit.
kw::plat::SectorSource* UnitSource(const DISK_RECORD* disk);
