#include "base/KivInterEvent.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

TEST(KivInterEvent, SignalsCoalesceAndResetOnWait) {
    CKivInterEvent ev;
    ASSERT_TRUE(ev.IsValid());
    EXPECT_EQ(ev.Wait(0), 0);
    ev.SetEvent();
    ev.SetEvent();
    ev.SetEvent();
    EXPECT_EQ(ev.Wait(100), 1);
    EXPECT_EQ(ev.Wait(0), 0);  // three signals wake once
    ev.ResetEvent();
    ev.SetEvent();
    ev.ResetEvent();  // does not clear a pending signal
    EXPECT_EQ(ev.Wait(0), 1);
}

TEST(KivInterEvent, WakesAWaiterOnAnotherThread) {
    CKivInterEvent ping, pong;
    constexpr int kRounds = 1000;
    std::thread t([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(ping.Wait(), 1);
            pong.SetEvent();
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ping.SetEvent();
        ASSERT_EQ(pong.Wait(), 1);
    }
    t.join();
}

TEST(KivInterEvent, HugeLimitDoesNotMeanForever) {
    CKivInterEvent ev;
    ev.SetEvent();
    EXPECT_EQ(ev.Wait(~0ul), 1);
}

TEST(KivInterEvent, WithoutDescriptorNeverSignals) {
#if defined(KIV_ASAN)
    // UBSan probes memory through a pipe, which the exhausted descriptor table refuses.
    GTEST_SKIP() << "needs a descriptor limit the sanitizer cannot live with";
#endif
    // Make the next descriptor exceed the limit so eventfd fails.
    int probe = dup(0);
    if (probe < 0)
        GTEST_SKIP() << "cannot probe the lowest free descriptor";
    close(probe);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    CKivInterEvent* ev = new CKivInterEvent;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(ev->IsValid());
    ev->SetEvent();
    EXPECT_EQ(ev->Wait(0), 0);
    EXPECT_EQ(ev->Wait(), 0);  // returns at once rather than hanging
    delete ev;
}
