// Receive-poller pool: sizing, lazy thread start, names and shutdown.

#include "io/kiv_poller_pool.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "io/kiv_poller_epoll.h"

namespace {

// The name is a plain string written before done is stored. A reader that has seen done set may
// therefore read it without a lock.
struct NameProbe {
    std::atomic<int> done{0};
    std::string name;
};

void ReadName(void* arg) {
    NameProbe* n = static_cast<NameProbe*>(arg);
    // The kernel writes at most 16 bytes including the terminator, so the last byte stays zero.
    char buf[17] = {};
    prctl(PR_GET_NAME, buf, 0, 0, 0);
    n->name = buf;
    n->done.store(1);
}

// Gives up after five seconds, so a closure that does not run fails the test instead of hanging
// it.
bool WaitDone(std::atomic<int>& flag) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(PollerPoolTest, SizedLazilyAndStartsOnlyThePollersHandedOut) {
    EXPECT_EQ(-1, kiv_poller_pool_size(1));
    EXPECT_EQ(nullptr, kiv_poller_pool_get_by_id(1, 0));
    // Sized at start-up to half the processors, within 1..4.
    int half = std::min(4, std::max(1, kiv_poller_pool_cpu_count() / 2));
    EXPECT_EQ(1, kiv_poller_pool_is_configured(0));
    // One processor halves to 0 and is raised to 1, six give 3, and sixteen give 8, which is cut
    // to 4.
    EXPECT_EQ(half, kiv_poller_pool_size(0));
    kiv_poller_pool_set_size(0, 0);
    EXPECT_EQ(2, kiv_poller_pool_size(0));  // nothing configured
    EXPECT_EQ(0, kiv_poller_pool_is_configured(0));
    kiv_poller_pool_set_size(0, 3);
    EXPECT_EQ(1, kiv_poller_pool_is_configured(0));
    EXPECT_EQ(3, kiv_poller_pool_size(0));
    // Capturing starts before the first request, because that request starts the thread that
    // writes the start line.
    testing::internal::CaptureStderr();
    kiv_poller* first = kiv_poller_pool_get_by_id(0, 0);
    ASSERT_NE(nullptr, first);
    // Indexes wrap around the size: 3 % 3 and 6 % 3 are both 0.
    EXPECT_EQ(first, kiv_poller_pool_get_by_id(0, 3));
    EXPECT_EQ(first, kiv_poller_pool_get_by_id(0, 6));
    EXPECT_EQ(1, kiv_poller_pool_thread_running(0, 0));
    EXPECT_EQ(0, kiv_poller_pool_thread_running(0, 1));
    EXPECT_EQ(0, kiv_poller_pool_thread_running(0, 2));
    kiv_poller_pool_set_size(0, 1);  // ignored once the pool exists
    EXPECT_EQ(3, kiv_poller_pool_size(0));
    NameProbe probe;
    ASSERT_EQ(0, kiv_poller_async(first, ReadName, &probe));
    ASSERT_TRUE(WaitDone(probe.done));
    EXPECT_EQ("SDK_Recv0", probe.name);
    EXPECT_STREQ("SDK_Recv0", kiv_poller_name(first));
    // Shut down before the captured text is fetched, so that the exit line is already in it.
    kiv_poller_pool_shutdown();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("[pool] thread SDK_Recv0 start\n"));
    EXPECT_NE(std::string::npos, err.find("[pool] thread SDK_Recv0 EXITED run loop\n"));
    EXPECT_EQ(0, kiv_poller_pool_thread_running(0, 0));
    // A later request builds the pool again.
    kiv_poller* again = kiv_poller_pool_get_by_id(0, 1);
    ASSERT_NE(nullptr, again);
    // The size of 1 refused earlier was not kept for the rebuild either: with it, index 1 would
    // have wrapped to SDK_Recv0.
    EXPECT_STREQ("SDK_Recv1", kiv_poller_name(again));
    kiv_poller_pool_shutdown();
}

}  // namespace
