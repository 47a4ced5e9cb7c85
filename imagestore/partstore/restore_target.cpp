// RestoreTarget: the side file of a whole-part restore, its positioned
// writes, the zero pages it leaves out and the early write-out of its
// finished regions.
#include "imagestore/partstore/restore_target.h"

#include "imagestore/container/volume_files.h"
#include "imagestore/store_error.h"
#include "platform/vfs/vfs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <thread>

namespace kw::partstore {

namespace {

// Side names tried beside the target before giving up.
constexpr uint32_t kSideNames = 100;
// The pages checked for zeros, in file positions.
constexpr uint32_t kZeroPage = 4096;

bool AllZero(const uint8_t* p, uint32_t n) {
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

} // namespace

// Starts the write-out of the parts of the file that are whole while the
// rest is still decoded, so that the flush at the end has little left to
// wait for: the file in regions of kRegionBytes, each handed to the disk once
// every byte the restore writes in it is written. A thread of its own does
// it, so that no worker waits for the disk; and each finished region starts
// a flush of the file on the file's own thread, so that the flush at the end
// does not wait for the journal of the whole file. Only hints: the flush at
// the end is what makes the file durable, and without a thread nothing is
// started. A file used on the calling thread only gets both hints there, as
// each region is written whole, and no thread.
class RegionWriteback {
public:
    static constexpr uint64_t kRegionBytes = RestoreTarget::kRegionBytes;

    // `bytes`: what the restore writes in each region.
    RegionWriteback(kw::vfs::FILEHANDLE* handle, const std::vector<uint64_t>& bytes,
                    bool callerOnly)
        : handle_(handle), left_(bytes.size()), inline_(callerOnly) {
        for (size_t r = 0; r < bytes.size(); ++r) {
            left_[r].store(bytes[r], std::memory_order_relaxed);
        }
        if (inline_) {
            active_ = true;
            return;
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
                Finished(r);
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
    // Region r is written whole.
    void Finished(uint64_t r) {
        if (inline_) {
            handle_->StartWriteback(r * kRegionBytes, kRegionBytes); // does not wait
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.push_back(r); // reserved for every region: cannot throw
            wake_.notify_one();
        }
        handle_->StartFlush(); // on the file's own thread: does not wait
    }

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
    bool inline_; // the hints are given on the writer's thread, by no thread of its own
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<uint64_t> ready_;
    bool stop_ = false;
    bool active_ = false; // the thread runs
    std::thread thread_;
};

RestoreTarget::RestoreTarget(std::string path, bool callerOnly)
    : path_(std::move(path)), callerOnly_(callerOnly) {}

RestoreTarget::~RestoreTarget() {
    writeback_.reset();
    Close();
    if (!side_.empty()) {
        removal_.Run(); // needs no memory: a destructor must not throw
    }
}

int32_t RestoreTarget::Create(uint64_t size, const std::vector<uint64_t>& regions) {
    for (uint32_t i = 0; i < kSideNames && handle_ == nullptr; ++i) {
        std::string side = path_ + ".kwr" + std::to_string(i);
        if (kw::vfs::vfsFileExists(side)) {
            continue;
        }
        kwv::volfiles::Removal removal = kwv::volfiles::Removal::Of(side);
        if ((handle_ = kw::vfs::vfsCreateFile(side)) != nullptr) {
            side_ = std::move(side); // moves allocate nothing: the file is known at once
            removal_ = std::move(removal);
        }
    }
    if (handle_ == nullptr) {
        return kwv::kStoreMediaFailure;
    }
    if (!handle_->SetSizeReserved(size)) {
        return kwv::kStoreNoRoom;
    }
    skipZeros_ = handle_->GrowsWithZeros();
    try {
        writeback_ = std::make_unique<RegionWriteback>(handle_, regions, callerOnly_);
    } catch (const std::exception&) {
        // written out by the flush at the end
    }
    return kwv::kStoreOk;
}

int RestoreTarget::WriteAt(uint64_t at, const uint8_t* data, uint32_t length) {
    const int err = skipZeros_ ? WriteNonZero(at, data, length) : Put(at, data, length);
    if (err == kwv::kStoreOk && writeback_) {
        writeback_->Wrote(at, length);
    }
    return err;
}

// The pages of the range that hold a byte other than zero, in runs; the
// rest of the file reads as zeros already.
int RestoreTarget::WriteNonZero(uint64_t at, const uint8_t* data, uint32_t length) {
    uint32_t run = 0; // where the run of pages to write begins
    for (uint32_t i = 0; i < length;) {
        const auto n = uint32_t(std::min<uint64_t>(length - i, kZeroPage - (at + i) % kZeroPage));
        if (AllZero(data + i, n)) {
            if (const int err = i > run ? Put(at + run, data + run, i - run) : kwv::kStoreOk;
                err != kwv::kStoreOk) {
                return err;
            }
            run = i + n;
        }
        i += n;
    }
    return run < length ? Put(at + run, data + run, length - run) : kwv::kStoreOk;
}

int RestoreTarget::Put(uint64_t at, const uint8_t* data, uint32_t length) {
    if (length == 0) {
        return kwv::kStoreOk;
    }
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
    return kwv::kStoreOk;
}

int32_t RestoreTarget::Keep() {
    writeback_.reset();
    const bool synced = handle_->Sync();
    Close();
    if (!synced || !kw::vfs::vfsInstance().ReplaceFile(side_, path_)) {
        return kwv::kStoreMediaFailure;
    }
    side_.clear();
    return kwv::volfiles::SyncFolderOf(path_) ? kwv::kStoreOk : kwv::kStoreMediaFailure;
}

void RestoreTarget::Close() {
    if (handle_ != nullptr) {
        handle_->Release();
        handle_ = nullptr;
    }
}

} // namespace kw::partstore
