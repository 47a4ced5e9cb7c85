// BackgroundFlush: the flushing thread, started at the first request.
#include "platform/files/background_flush.h"

#include <exception>

namespace kw::sys {

BackgroundFlush::BackgroundFlush(std::function<bool()> flush) : flush_(std::move(flush)) {}

// Setting stop_ under the lock means Run cannot miss the wake-up. The join then waits for a flush
// that is already running.
BackgroundFlush::~BackgroundFlush() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool BackgroundFlush::Request() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
        try {
            // Started while mutex_ is held, so Run's first lock waits until this call has set
            // wanted_.
            thread_ = std::thread([this] { Run(); });
        } catch (const std::exception&) {
            return false;
        }
    }
    wanted_ = true;
    wake_.notify_one();
    return true;
}

bool BackgroundFlush::Settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = false;
    // Clearing wanted_ first stops Run from starting another flush, so this waits only for one
    // already running.
    idle_.wait(lock, [this] { return !busy_; });
    const bool ok = !failed_;
    failed_ = false;
    return ok;
}

void BackgroundFlush::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // stop_ is checked before wanted_, so a flush that was asked for but not yet begun is
        // dropped at destruction.
        wake_.wait(lock, [this] { return stop_ || wanted_; });
        if (stop_) {
            return;
        }
        wanted_ = false;
        busy_ = true;
        // Unlocked during flush_ so Request and Settle do not wait on the disk.
        lock.unlock();
        const bool ok = flush_();
        lock.lock();
        busy_ = false;
        // failed_ stays set through later successful flushes until Settle reads and clears it.
        failed_ = failed_ || !ok;
        idle_.notify_all();
    }
}

} // namespace kw::sys
