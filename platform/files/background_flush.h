// BackgroundFlush: makes a file's written data durable on a thread of its
// own when asked, so that the writer does not wait for the disk and the
// flush at the end of a job finds little left. Owns that thread; its owner
// destroys it (which joins the thread) before the descriptor is closed.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kw::sys {

class BackgroundFlush {
public:
    // `flush` makes the file durable (fdatasync); it runs on the thread only.
    explicit BackgroundFlush(std::function<bool()> flush);
    ~BackgroundFlush();
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Asks for a flush and returns at once; asks made while one runs are
    // served by one more. False when the thread cannot be started (nothing
    // is flushed then: the flush at the end does it all).
    bool Request();
    // Waits for the flush under way and drops the one asked for, which the
    // caller's own flush next replaces. False when a flush of the thread
    // failed since the last call: the kernel reports a failed write-out to
    // one flush only, so the caller's own flush must fail too.
    bool Settle();

private:
    void Run();

    std::function<bool()> flush_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool wanted_ = false;
    bool busy_ = false;
    bool stop_ = false;
    bool failed_ = false;
    std::thread thread_;
};

} // namespace kw::sys
