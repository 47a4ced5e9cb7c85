// A part written out as the partition it was taken from
// (PartStoreRestorePart): every used block at its place in a file of the
// partition's size, written by the worker that decoded it. The file is built
// under a side name and renamed over the target only once it is whole and
// flushed, so that a restore that fails or is cut leaves the target as it was.
#include "imagestore/container/store_container.h"
#include "imagestore/container/stream_objects.h"
#include "imagestore/container/volume_files.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/shield.h"
#include "imagestore/store_error.h"
#include "imagestore/store_log.h"
#include "platform/vfs/vfs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::partstore {

namespace {

constexpr uint32_t kBitmapPiece = 65536;
// Side names tried beside the target before giving up.
constexpr uint32_t kSideNames = 100;

// Where the used blocks of a part lie: the runs of consecutive used blocks in
// block order, each with the number of used blocks before it (its first
// block's place in the data stream, in blocks).
class BlockRuns {
public:
    struct Run {
        uint64_t firstUsed;
        uint64_t firstBlock;
        uint64_t count;
    };

    // Adds the blocks of `n` bitmap bytes, the first holding block `first`,
    // up to block `blocks` (bits past it are not blocks).
    void Add(const uint8_t* bytes, uint32_t n, uint64_t first, uint64_t blocks) {
        for (uint64_t b = first; b < std::min(first + 8 * uint64_t(n), blocks); ++b) {
            if ((bytes[(b - first) / 8] >> (b % 8) & 1) == 0) {
                continue;
            }
            if (!runs_.empty() && runs_.back().firstBlock + runs_.back().count == b) {
                ++runs_.back().count;
            } else {
                runs_.push_back({used_, b, 1});
            }
            ++used_;
        }
    }
    uint64_t Used() const { return used_; }
    const std::vector<Run>& Runs() const { return runs_; }
    // The run holding used block `u` (below Used()).
    const Run& Holding(uint64_t u) const {
        const auto after =
            std::upper_bound(runs_.begin(), runs_.end(), u,
                             [](uint64_t v, const Run& r) { return v < r.firstUsed; });
        return *std::prev(after);
    }

private:
    std::vector<Run> runs_;
    uint64_t used_ = 0;
};

// Starts the write-out of the parts of the file that are whole while the
// rest is still decoded, so that the flush at the end has little left to
// wait for: the file in regions of kRegionBytes, each handed to the disk once
// every byte the restore writes in it is written. A thread of its own does
// it, so that no worker waits for the disk. Only a hint: the flush at the
// end is what makes the file durable, and without a thread nothing is started.
class RegionWriteback {
public:
    static constexpr uint64_t kRegionBytes = 32u << 20;

    // `bytes`: what the restore writes in each region.
    RegionWriteback(kw::vfs::FILEHANDLE* handle, const std::vector<uint64_t>& bytes)
        : handle_(handle), left_(bytes.size()) {
        for (size_t r = 0; r < bytes.size(); ++r) {
            left_[r].store(bytes[r], std::memory_order_relaxed);
        }
        try {
            ready_.reserve(bytes.size());
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            return; // the flush at the end writes it all
        }
        active_ = true;
    }
    ~RegionWriteback() { Stop(); }
    RegionWriteback(const RegionWriteback&) = delete;
    RegionWriteback& operator=(const RegionWriteback&) = delete;

    // From any thread: `length` bytes were written at `at`.
    void Wrote(uint64_t at, uint64_t length) {
        while (active_ && length > 0) {
            const uint64_t r = at / kRegionBytes;
            const uint64_t n = std::min(length, (r + 1) * kRegionBytes - at);
            if (r < left_.size() && left_[r].fetch_sub(n, std::memory_order_acq_rel) == n) {
                std::lock_guard<std::mutex> lock(mutex_);
                ready_.push_back(r); // reserved for every region: cannot throw
                wake_.notify_one();
            }
            at += n;
            length -= n;
        }
    }
    // Waits for the write-out under way; the regions not started stay so.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (size_t next = 0;;) {
            wake_.wait(lock, [&] { return stop_ || next < ready_.size(); });
            if (stop_) {
                return;
            }
            const uint64_t r = ready_[next++];
            lock.unlock();
            handle_->StartWriteback(r * kRegionBytes, kRegionBytes);
            lock.lock();
        }
    }

    kw::vfs::FILEHANDLE* handle_;
    std::vector<std::atomic<uint64_t>> left_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<uint64_t> ready_;
    bool stop_ = false;
    bool active_ = false; // the thread runs
    std::thread thread_;
};

// The file a restore writes: made under a side name that names no existing
// file, written at positions from several threads, then flushed and renamed
// over the target. Owns the open handle and, until Keep, the side file.
class RestoreTarget {
public:
    explicit RestoreTarget(std::string path) : path_(std::move(path)) {}
    ~RestoreTarget() {
        writeback_.reset();
        Close();
        if (!side_.empty()) {
            kwv::volfiles::Delete(side_);
        }
    }
    RestoreTarget(const RestoreTarget&) = delete;
    RestoreTarget& operator=(const RestoreTarget&) = delete;

    // `regions`: the bytes the restore writes in each region of the file
    // (RegionWriteback).
    int32_t Create(uint64_t size, const std::vector<uint64_t>& regions) {
        for (uint32_t i = 0; i < kSideNames && handle_ == nullptr; ++i) {
            const std::string side = path_ + ".kwr" + std::to_string(i);
            if (!kw::vfs::vfsFileExists(side) &&
                (handle_ = kw::vfs::vfsCreateFile(side)) != nullptr) {
                side_ = side;
            }
        }
        if (handle_ == nullptr) {
            return kwv::kStoreMediaFailure;
        }
        if (!handle_->SetSize(size)) {
            return kwv::kStoreNoRoom;
        }
        try {
            writeback_ = std::make_unique<RegionWriteback>(handle_, regions);
        } catch (const std::exception&) {
            // written out by the flush at the end
        }
        return kwv::kStoreOk;
    }
    // From any thread, for ranges no other write overlaps.
    int WriteAt(uint64_t at, const uint8_t* data, uint32_t length) {
        size_t done = 0;
        bool ok = false;
        if (handle_->WritesAtPosition()) {
            ok = handle_->WriteAt(at, data, length, &done);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            ok = handle_->SetPosition(at) && handle_->Write(data, length, &done);
        }
        if (!ok || done != length) {
            return !ok ? kwv::kStoreMediaFailure : kwv::kStoreNoRoom;
        }
        if (writeback_) {
            writeback_->Wrote(at, length);
        }
        return kwv::kStoreOk;
    }
    // Flushes the whole file and renames it over the target.
    int32_t Keep() {
        writeback_.reset();
        const bool synced = handle_->Sync();
        Close();
        if (!synced || !kw::vfs::vfsInstance().ReplaceFile(side_, path_)) {
            return kwv::kStoreMediaFailure;
        }
        side_.clear();
        return kwv::volfiles::SyncFolderOf(path_) ? kwv::kStoreOk : kwv::kStoreMediaFailure;
    }

private:
    void Close() {
        if (handle_ != nullptr) {
            handle_->Release();
            handle_ = nullptr;
        }
    }

    std::string path_, side_;
    kw::vfs::FILEHANDLE* handle_ = nullptr;
    std::mutex mutex_; // the handle's position, when it offers no positioned writes
    std::unique_ptr<RegionWriteback> writeback_;
};

// The current part's used-block runs from its bitmap, which must have one
// bit per block with exactly the used count set.
int32_t ReadBlockRuns(PART_STORE& store, BlockRuns& runs) {
    const uint64_t blocks = store.GetBlockCount();
    uint64_t length = 0;
    int32_t error = store.OpenUbmap(&length);
    if (error != kwv::kStoreOk) {
        return error == kwv::kStoreNoSuchStream ? int32_t(kwv::kStoreInvalid) : error;
    }
    if (length != (blocks + 7) / 8) {
        return kwv::kStoreInvalid;
    }
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(length, kBitmapPiece)));
    for (uint64_t done = 0; done < length; done += piece.size()) {
        const auto n = uint32_t(std::min<uint64_t>(piece.size(), length - done));
        uint32_t got = 0;
        if ((error = store.Read(piece.data(), n, &got)) != kwv::kStoreOk) {
            return error;
        }
        if (got != n) {
            return kwv::kStoreShortRead;
        }
        runs.Add(piece.data(), n, 8 * done, blocks);
    }
    return runs.Used() == store.GetUsedBlockCount() ? kwv::kStoreOk : kwv::kStoreInvalid;
}

// What a restore writes in each region of the file (RegionWriteback): the
// used blocks, cut at the partition's end.
std::vector<uint64_t> RegionBytes(const BlockRuns& runs, uint64_t blockBytes, uint64_t size) {
    std::vector<uint64_t> bytes((size + RegionWriteback::kRegionBytes - 1) /
                                RegionWriteback::kRegionBytes);
    for (const BlockRuns::Run& run : runs.Runs()) {
        uint64_t at = run.firstBlock * blockBytes;
        const uint64_t end = std::min(size, (run.firstBlock + run.count) * blockBytes);
        while (at < end) {
            const uint64_t r = at / RegionWriteback::kRegionBytes;
            const uint64_t n = std::min(end, (r + 1) * RegionWriteback::kRegionBytes) - at;
            bytes[r] += n;
            at += n;
        }
    }
    return bytes;
}

// Puts bytes of a part's data stream where their blocks lie in the
// partition: a block past the partition's end (the last one may be cut by
// it) gives only the bytes inside it. Safe on several threads at once.
struct BlockPlacer {
    const BlockRuns& runs;
    uint64_t blockBytes, size, start;
    RestoreTarget& target;

    int operator()(uint64_t offset, const uint8_t* data, uint32_t n) const {
        for (uint64_t u = offset - start; n > 0;) {
            const BlockRuns::Run& run = runs.Holding(u / blockBytes);
            const uint64_t inRun = u - run.firstUsed * blockBytes;
            const auto take = uint32_t(std::min<uint64_t>(n, run.count * blockBytes - inRun));
            const uint64_t at = run.firstBlock * blockBytes + inRun;
            const auto inside = uint32_t(at < size ? std::min<uint64_t>(take, size - at) : 0);
            if (const int err = inside == 0 ? kwv::kStoreOk : target.WriteAt(at, data, inside);
                err != kwv::kStoreOk) {
                return err;
            }
            u += take;
            data += take;
            n -= take;
        }
        return kwv::kStoreOk;
    }
};

} // namespace

int32_t PartStore::RestorePart(uint32_t index, const char* path) {
    if (path == nullptr || *path == 0) {
        return kwv::kStoreBadArgument;
    }
    const int32_t error = Shield([&] { return RestoreSelected(index, path); });
    CloseStream();
    if (error != kwv::kStoreOk && error != kwv::kStoreCancelled) {
        kwv::StoreLog("%s: part %u not restored to %s: error %d", path_.c_str(), index, path,
                      int(error));
    }
    return error;
}

int32_t PartStore::RestoreSelected(uint32_t index, const char* path) {
    int32_t error = SelectPart(index); // read mode only
    if (error != kwv::kStoreOk) {
        return error;
    }
    const uint64_t blockBytes = uint64_t(GetSectorsPerBlock()) * GetBytesPerSector();
    const uint64_t size = uint64_t(GetTotalSectors()) * GetBytesPerSector();
    BlockRuns runs;
    if (blockBytes == 0) {
        return kwv::kStoreInvalid;
    }
    if ((error = ReadBlockRuns(*this, runs)) != kwv::kStoreOk) {
        return error;
    }
    uint64_t length = 0;
    if ((error = OpenUdata(&length)) != kwv::kStoreOk) {
        return error == kwv::kStoreNoSuchStream ? int32_t(kwv::kStoreInvalid) : error;
    }
    if (length != runs.Used() * blockBytes) {
        return kwv::kStoreInvalid;
    }
    RestoreTarget target(path);
    if ((error = target.Create(size, RegionBytes(runs, blockBytes, size))) != kwv::kStoreOk) {
        return error;
    }
    const uint64_t start = reader_->Start();
    const BlockPlacer place{runs, blockBytes, size, start, target};
    if ((error = container_->DeliverSpace(start, start + length, place)) != kwv::kStoreOk) {
        return error;
    }
    return target.Keep();
}

} // namespace kw::partstore
