/*
 * Test sector sources: FaultySectorSource passes calls to an inner source but fails with EIO on
 * listed bad sectors or on one numbered write or flush, and MemorySectorSource serves sectors from
 * an in-memory byte string.
 */
#include "platform/disk/fault_disk_source.h"

#include <cerrno>
#include <cstring>

namespace kw::plat {

DiskIoResult FaultySectorSource::Read(uint64_t sector, void* buffer, uint32_t count) {
    ++readsSeen_;
    // lower_bound finds the first bad sector at or after the start; it lies in the run when its
    // distance is below count (sector 10, count 4, bad 12: 2 < 4 fails). A count of 0 never fails.
    auto bad = badSectors_.lower_bound(sector);
    if (bad != badSectors_.end() && *bad - sector < count)
        return {DiskIoStatus::IoError, EIO};
    return inner_->Read(sector, buffer, count);
}

DiskIoResult FaultySectorSource::Write(uint64_t sector, const void* buffer, uint32_t count) {
    // Every write is counted, failed ones too, so only the write numbered failWriteNumber_ fails.
    if (++writesSeen_ == failWriteNumber_)
        return {DiskIoStatus::IoError, EIO};
    return inner_->Write(sector, buffer, count);
}

DiskIoResult FaultySectorSource::Flush() {
    if (++flushesSeen_ == failFlushNumber_)
        return {DiskIoStatus::IoError, EIO};
    return inner_->Flush();
}

MemorySectorSource::MemorySectorSource(std::string name, std::string bytes, bool writable)
    : name_(std::move(name)), bytes_(std::move(bytes)), writable_(writable) {}

DiskIoResult MemorySectorSource::Read(uint64_t sector, void* buffer, uint32_t count) {
    if (!RunInside(sector, count, SectorCount()))
        return {DiskIoStatus::OutOfRange, 0};
    // An empty run skips memcpy, so its buffer may be null.
    if (count != 0)
        std::memcpy(buffer, bytes_.data() + sector * kSectorBytes, size_t{count} * kSectorBytes);
    return {};
}

DiskIoResult MemorySectorSource::Write(uint64_t sector, const void* buffer, uint32_t count) {
    if (!writable_)
        return {DiskIoStatus::ReadOnly, EROFS};
    if (!RunInside(sector, count, SectorCount()))
        return {DiskIoStatus::OutOfRange, 0};
    if (count != 0)
        std::memcpy(bytes_.data() + sector * kSectorBytes, buffer, size_t{count} * kSectorBytes);
    return {};
}

} // namespace kw::plat
