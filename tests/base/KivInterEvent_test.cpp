#include "base/KivInterEvent.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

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
    const bool valid = ev->IsValid();  // the eventfd is made here, under the low limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(valid);
    ev->SetEvent();
    EXPECT_EQ(ev->Wait(0), 0);
    EXPECT_EQ(ev->Wait(), 0);  // returns at once rather than hanging
    delete ev;
}

// Events only signalled hold no descriptor; the first wait makes it and
// finds a signal given before.
TEST(KivInterEvent, DescriptorComesWithTheFirstWaitAndKeepsEarlierSignals) {
    auto lowestFree = [] {
        const int fd = dup(0);
        if (fd >= 0)
            close(fd);
        return fd;
    };
    const int before = lowestFree();
    if (before < 0)
        GTEST_SKIP() << "cannot probe the lowest free descriptor";
    constexpr int kEvents = 64;
    std::vector<CKivInterEvent> evs(kEvents);
    for (int i = 0; i < kEvents; ++i)
        if (i % 2 == 0)
            evs[i].SetEvent();
    evs[0].SetEvent();  // merges with the first
    EXPECT_EQ(lowestFree(), before);
    // Taking a signal without waiting makes no descriptor either.
    EXPECT_EQ(evs[2].TakeSignal(), 1);
    EXPECT_EQ(evs[2].TakeSignal(), 0);
    evs[2].SetEvent();
    EXPECT_EQ(lowestFree(), before);
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(evs[i].Wait(0), i % 2 == 0 ? 1 : 0) << i;
    evs[4].SetEvent();
    EXPECT_EQ(evs[4].TakeSignal(), 1) << "with a descriptor, as Wait(0)";
    EXPECT_EQ(evs[4].TakeSignal(), 0);
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(evs[i].Wait(0), 0) << i;
    for (int i = 0; i < kEvents; ++i)
        EXPECT_GE(evs[i].GetFd(), 0);
}

// A signal racing with the wait that makes the descriptor is never lost.
TEST(KivInterEvent, SignalRacingTheFirstWaitWakesIt) {
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
        CKivInterEvent ev;
        std::thread t([&] { ev.SetEvent(); });
        ASSERT_EQ(ev.Wait(10000), 1) << "round " << i;
        t.join();
        ASSERT_EQ(ev.Wait(0), 0) << "round " << i;
    }
}
