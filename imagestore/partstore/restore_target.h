// The file a whole-part restore writes (PartStoreRestorePart): made under a
// side name beside the target, written at positions from the workers, then
// flushed and renamed over the target, so that a restore that fails or is
// cut leaves the target as it was.
//
// Its room is reserved when it is made, so that a full disk fails there
// where the file system can reserve. In a file that grows with zeros (a new
// host file) the pages that hold only zeros are not written at all.
//
// A file that a program's provider serves is used on the calling thread
// only: made with `callerOnly`, the target takes its writes on that thread
// and starts no thread of its own.
#pragma once

#include "imagestore/container/volume_files.h"
#include "platform/vfs/vfs_types.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kw::partstore {

class RegionWriteback;

// Owns the open side file (and, until Keep, the side file itself) and the
// write-out of its finished regions.
class RestoreTarget {
public:
    // The regions RegionBytes counts in.
    static constexpr uint64_t kRegionBytes = 32u << 20;

    explicit RestoreTarget(std::string path, bool callerOnly = false);
    ~RestoreTarget();
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;

    // Makes the side file of `size` bytes. `regions`: the bytes the restore
    // writes in each kRegionBytes of the file, to start a region's write-out
    // once it is whole.
    int32_t Create(uint64_t size, const std::vector<uint64_t>& regions);
    // From any thread (with `callerOnly`, from the calling thread only), for
    // ranges no other write overlaps; every range is written once.
    int WriteAt(uint64_t at, const uint8_t* data, uint32_t length);
    // Flushes the whole file and renames it over the target.
    int32_t Keep();

private:
    int WriteNonZero(uint64_t at, const uint8_t* data, uint32_t length);
    int Put(uint64_t at, const uint8_t* data, uint32_t length);
    void Close();

    std::string path_, side_;
    // The side file's removal, prepared before the file is made: it runs
    // without memory, so that the file goes however the restore ends.
    kwv::volfiles::Removal removal_;
    kw::vfs::FILEHANDLE* handle_ = nullptr;
    bool callerOnly_;        // the file is used on the calling thread only
    bool skipZeros_ = false; // the file grows with zeros: zero pages are left out
    std::mutex mutex_;       // the handle's position, when it offers no positioned writes
    std::unique_ptr<RegionWriteback> writeback_;
};

} // namespace kw::partstore
