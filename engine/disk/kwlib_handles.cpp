#include "engine/disk/disk_log.h"
#include "engine/disk/kwlib_state.h"
#include "engine/disk/sector_buffer.h"

#include <new>

kwRet KW_HANDLE_TABLE::Open(PARTITION_INFO* pi, kwhandle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inUse_ >= limit_)
        return ERR_BAD_HANDLE;
    kwhandle h = 0;
    while (h < slots_.size() && slots_[h].state != 0)
        ++h;
    if (h == slots_.size()) {
        try {
            slots_.emplace_back();
        } catch (const std::bad_alloc&) {
            return ERR_NO_MEMORY;
        }
    }
    slots_[h].state = KW_HANDLE_OPEN;
    slots_[h].pi = pi;
    ++inUse_;
    *handle = h;
    return KW_OK;
}

kwRet KW_HANDLE_TABLE::Close(kwhandle handle) {
    std::unique_ptr<kw::plat::DiskClaim> claim; // given back after the table is free
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle >= slots_.size() || slots_[handle].state != KW_HANDLE_OPEN)
        return ERR_BAD_ARGUMENT;
    claim = std::move(slots_[handle].claim);
    slots_[handle] = KW_HANDLE_SLOT{};
    --inUse_;
    return KW_OK;
}

KW_HANDLE_SLOT* KW_HANDLE_TABLE::Find(kwhandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle >= slots_.size() || slots_[handle].state != KW_HANDLE_OPEN)
        return nullptr;
    return &slots_[handle];
}

void KW_HANDLE_TABLE::Forget(const PARTITION_INFO* pi) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (KW_HANDLE_SLOT& slot : slots_) {
        if (slot.state == KW_HANDLE_OPEN && slot.pi == pi) {
            slot = KW_HANDLE_SLOT{};
            --inUse_;
        }
    }
}

void KW_HANDLE_TABLE::CloseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (KW_HANDLE_SLOT& slot : slots_)
        slot = KW_HANDLE_SLOT{};
    inUse_ = 0;
}

uint32_t KW_HANDLE_TABLE::InUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_;
}

uint32_t KW_HANDLE_TABLE::Limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void KW_HANDLE_TABLE::SetLimit(uint32_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit != 0 ? limit : KW_HANDLE_LIMIT;
}

namespace {

KW_HANDLE_SLOT* OpenSlot(kwhandle handle) {
    return DiskLib().handles.Find(handle);
}

} // namespace

void kwForgetPi(const PARTITION_INFO* pi) {
    DiskLib().handles.Forget(pi);
}

kwRet kwLogOpen(PARTITION_INFO* pi, kwhandle* handle) {
    if (pi == nullptr || (pi->ulFlags & PI_OPENABLE) == 0)
        return ERR_BAD_ARGUMENT;
    return DiskLib().handles.Open(pi, handle);
}

uint32_t kwLogFreeHandles() {
    KW_HANDLE_TABLE& table = DiskLib().handles;
    const uint32_t limit = table.Limit(), used = table.InUse();
    return used < limit ? limit - used : 0;
}

uint32_t kwLogHandlesInUse() {
    return DiskLib().handles.InUse();
}

void kwLogSetHandleLimit(uint32_t limit) {
    DiskLib().handles.SetLimit(limit);
}

kwRet kwLogClose(kwhandle handle) {
    return DiskLib().handles.Close(handle);
}

kwRet kwLogGetPi(kwhandle handle, PARTITION_INFO** pi) {
    KW_HANDLE_SLOT* slot = OpenSlot(handle);
    if (slot == nullptr)
        return ERR_BAD_HANDLE;
    *pi = slot->pi;
    return KW_OK;
}

namespace {

// The partition behind an open handle when [sector, sector + count) lies
// inside it; else the code to return.
kwRet CheckRange(kwhandle handle, uint32_t sector, uint32_t count, const char* what,
                 PARTITION_INFO** pi) {
    KW_HANDLE_SLOT* slot = OpenSlot(handle);
    if (slot == nullptr)
        return ERR_BAD_HANDLE;
    if (uint64_t{sector} + count > slot->pi->NumSects) {
        DiskLog(DBG_LEVEL_TRACE,
                "%s - Sector out of range: Sector=%lu, NumSects=%lu, PartNumSects=%lu.\n", what,
                static_cast<unsigned long>(sector), static_cast<unsigned long>(count),
                static_cast<unsigned long>(slot->pi->NumSects));
        return ERR_OUT_OF_RANGE;
    }
    *pi = slot->pi;
    return KW_OK;
}

} // namespace

kwRet kwLogRead(kwhandle handle, uint32_t sector, void* buffer, uint32_t count) {
    PARTITION_INFO* pi = nullptr;
    kwRet rc = CheckRange(handle, sector, count, "kwLogRead", &pi);
    return rc != KW_OK ? rc : phyRead(pi->disk, pi->ulStartSect + sector, buffer, count);
}

kwRet kwLogWrite(kwhandle handle, uint32_t sector, const void* buffer, uint32_t count) {
    PARTITION_INFO* pi = nullptr;
    kwRet rc = CheckRange(handle, sector, count, "kwLogWrite", &pi);
    return rc != KW_OK ? rc : phyWrite(pi->disk, pi->ulStartSect + sector, buffer, count);
}

namespace {

// The lock's write test. It writes nothing: a rewrite of sector 0 of the
// disk or of the partition would put the master boot record or the boot
// sector at risk on every lock, and proves nothing for an image file. The
// source was opened for writing (the disk counts as writable only then, and
// a block device only when it is not read-only), so a read of the
// partition's first sector is all that is left to prove.
kwRet WriteTest(kwhandle handle, PARTITION_INFO* pi) {
    if (!kwDiskWritable(pi->disk))
        return ERR_WRITE_TEST_FAILED;
    SectorBuffer sector;
    uint8_t* buf = sector.get();
    if (buf == nullptr)
        return ERR_NO_MEMORY;
    return kwLogRead(handle, 0, buf, 1);
}

// Only a lock on a disk that can take writes holds the partition against the
// host and runs the write test: the image disk and read-only disks get the
// logical lock alone (a mounted partition stays browsable), and their writes
// are refused later where they are attempted.
bool NeedsWriteTest(const PARTITION_INFO* pi) {
    return kwDiskWritable(pi->disk);
}

// Takes the partition for the lock's lifetime: the volume of the program's
// own files gives 38, a partition the host has mounted (or holds otherwise)
// 27; nothing is written under a live file system.
kwRet HoldPartition(KW_HANDLE_SLOT* slot) {
    PARTITION_INFO* pi = slot->pi;
    kw::plat::SectorSource* src = UnitSource(pi->disk);
    if (src == nullptr)
        return KW_OK;
    kw::plat::DiskIoResult r = src->Claim(pi->ulStartSect, pi->NumSects, &slot->claim);
    switch (r.status) {
    case kw::plat::DiskIoStatus::Ok:
        return KW_OK;
    case kw::plat::DiskIoStatus::OwnVolume:
        return ERR_OWN_VOLUME;
    case kw::plat::DiskIoStatus::Busy:
        DiskLog(DBG_LEVEL_TRACE, "\nkwLogLock: the host has the partition at %lu mounted or in use",
                static_cast<unsigned long>(pi->ulStartSect));
        return ERR_CANNOT_LOCK;
    default:
        return kwHostError(static_cast<uint32_t>(r.hostError));
    }
}

} // namespace

kwRet kwLogLock(kwhandle handle) {
    DiskLog(DBG_LEVEL_TRACE, "\nkwLogLock (kwhandle == %lu) ...",
            static_cast<unsigned long>(handle));
    KW_HANDLE_SLOT* slot = OpenSlot(handle);
    if (slot == nullptr)
        return ERR_BAD_HANDLE;
    PARTITION_INFO* pi = slot->pi;
    if (pi->ulFlags & PI_LOCKED) {
        DiskLog(DBG_LEVEL_TRACE, "\nkwLogLock complete (kwRet == ERR_ALREADY_LOCKED)");
        return ERR_ALREADY_LOCKED;
    }
    if (pi->ulFlags & PI_QUARANTINED) {
        DiskLog(DBG_LEVEL_TRACE, "\n Partition is Quarantined.  Set logical lock only.\n"
                                 "kwLogLock complete (kwRet == KW_OK)");
        pi->ulFlags |= PI_LOCKED;
        return KW_OK;
    }
    pi->ulFlags |= PI_LOCKED;
    kwRet rc = KW_OK;
    if (NeedsWriteTest(pi)) {
        rc = HoldPartition(slot);
        if (rc == KW_OK)
            rc = WriteTest(handle, pi);
    }
    if (rc != KW_OK) {
        kwLogUnlock(handle, 0);
        return rc;
    }
    DiskLog(DBG_LEVEL_TRACE, "\nkwLogLock complete (kwRet == %lu)", 0ul);
    return KW_OK;
}

kwRet kwLogUnlock(kwhandle handle, uint8_t quarantine) {
    DiskLog(DBG_LEVEL_TRACE, "\nkwLogUnlock (kwhandle == %lu) ...",
            static_cast<unsigned long>(handle));
    KW_HANDLE_SLOT* slot = OpenSlot(handle);
    if (slot == nullptr)
        return ERR_BAD_HANDLE;
    PARTITION_INFO* pi = slot->pi;
    if ((pi->ulFlags & PI_LOCKED) == 0) {
        DiskLog(DBG_LEVEL_TRACE, "\nkwLogUnlock complete (kwRet == ERR_ALREADY_UNLOCKED)");
        return ERR_ALREADY_UNLOCKED;
    }
    if ((quarantine & 1) && IsDriveLetter(static_cast<char>(pi->ucDriveLetter))) {
        DiskLog(DBG_LEVEL_TRACE, " (QUARANTINE REQUESTED)");
        pi->ulFlags |= PI_QUARANTINED;
        const KW_RESTART_HOOKS& hooks = DiskLib().restart;
        if (hooks.recordUnsafe != nullptr)
            hooks.recordUnsafe(pi->disk->diskNumber, pi->ulStartSect);
    }
    if (pi->ulFlags & PI_QUARANTINED) {
        DiskLog(DBG_LEVEL_TRACE, "\n Partition is Quarantined.  Release logical lock only.\n"
                                 "kwLogUnlock complete (kwRet == KW_OK)");
        pi->ulFlags &= ~PI_LOCKED;
        return KW_OK;
    }
    pi->ulFlags &= ~PI_LOCKED;
    slot->claim.reset();
    DiskLog(DBG_LEVEL_TRACE, "\nkwLogUnlock complete (kwRet == %lu)", 0ul);
    return KW_OK;
}
