// The flush thread of a file: a flush that failed on it is reported by the
// next Settle (the kernel tells only one flush), asks made while one runs
// are served by one more, and a handle closed with a flush under way waits
// for it before its descriptor closes.
#include "platform/files/background_flush.h"
#include "platform/vfs/vfs.h"
#include "tests/platform/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

TEST(BackgroundFlush, AFailureIsReportedOnceAndAsksWhileOneRunsAreServedByOneMore) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> calls{0};
    kw::sys::BackgroundFlush flush([&] {
        if (++calls == 1) {
            entered.set_value();
            go.wait();
            return false; // the first flush fails
        }
        return true;
    });
    EXPECT_TRUE(flush.Settle()) << "nothing asked, nothing failed";
    ASSERT_TRUE(flush.Request());
    entered.get_future().wait();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(flush.Request());
    }
    release.set_value();
    // The asks made during the first flush are served by a second one, which
    // starts as soon as the thread is scheduled: wait for it however long
    // that takes on a busy machine (a Settle now would drop it).
    while (calls < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(flush.Settle()) << "the failed flush must fail the caller's";
    EXPECT_TRUE(flush.Settle()) << "and only once";
    EXPECT_EQ(calls, 2);
}

TEST(BackgroundFlush, AHostFileFlushesEarlyAndClosesWithAFlushUnderWay) {
    kw::test::TempDir dir;
    for (const bool flushAtEnd : {true, false}) {
        kw::vfs::FILEHANDLE* f = kw::vfs::vfsCreateFile(dir / (flushAtEnd ? "a" : "b"));
        ASSERT_NE(f, nullptr);
        const std::vector<uint8_t> bytes(1 << 20, 0x5A);
        size_t done = 0;
        ASSERT_TRUE(f->Write(bytes.data(), bytes.size(), &done));
        f->StartFlush();
        f->StartFlush();
        if (flushAtEnd) {
            EXPECT_TRUE(f->Flush());
            EXPECT_TRUE(f->Sync());
        }
        f->Release(); // joins the flush thread before closing the descriptor
    }
}

} // namespace
