#include "base/LockBase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/KivInterEvent.h"
#include "support/LogCapture.h"
#include "support/VirtualClock.h"

TEST(LockBase, SwitchedOffNeverBlocks) {
    CLockBase off;
    EXPECT_FALSE(off.IsEnabled());
    EXPECT_EQ(off.Lock(), 0);
    std::thread t([&] {
        EXPECT_EQ(off.Lock(), 0);  // would deadlock if it were a real lock
        EXPECT_EQ(off.Unlock(), 0);
    });
    t.join();
    EXPECT_EQ(off.Unlock(), 0);
    EXPECT_EQ(off.Unlock(), 0);  // unbalanced unlocks are harmless while off

    CLockBase zero(0);
    EXPECT_FALSE(zero.IsEnabled());
    EXPECT_EQ(zero.Lock(), 0);
}

TEST(LockBase, EnabledIsRecursiveAndExcludesOthers) {
    CLockBase lock;
    lock.Enable(1);
    ASSERT_TRUE(lock.IsEnabled());
    EXPECT_EQ(lock.Lock(), 0);
    EXPECT_EQ(lock.Lock(), 0);  // the owner may take it again
    CKivInterEvent tried, got;
    std::thread t([&] {
        tried.SetEvent();
        lock.Lock();
        got.SetEvent();
        lock.Unlock();
    });
    ASSERT_EQ(tried.Wait(), 1);
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(got.Wait(0), 0);  // still held once
    EXPECT_EQ(lock.Unlock(), 0);
    EXPECT_EQ(got.Wait(), 1);
    t.join();
}

TEST(LockBase, SwitchingOffAndOnAgain) {
    CLockBase lock(1);
    EXPECT_TRUE(lock.IsEnabled());
    lock.Enable(0);
    EXPECT_FALSE(lock.IsEnabled());
    EXPECT_EQ(lock.Lock(), 0);
    lock.Enable(1);
    lock.Enable(1);  // keeps the existing mutex
    EXPECT_EQ(lock.Lock(), 0);
    EXPECT_EQ(lock.Unlock(), 0);
}

TEST(LockBase, GuardsSharedCounter) {
    constexpr int kThreads = 4;
    constexpr int kIters = 20000;
    CLockBase lock(1);
    long counter = 0;  // plain on purpose: TSan checks the lock orders it
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i)
        ts.emplace_back([&] {
            for (int j = 0; j < kIters; ++j) {
                CSubLock s(lock, nullptr);
                ++counter;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kIters);
}

TEST(SubLock, ReleasesOnScopeEndAndEarlyUnlock) {
    VirtualClock clock;
    LogCapture log;
    CLockBase lock(1);
    {
        CSubLock s(lock, "scope");
        CSubLock nested(lock, "nested");  // recursive
        nested.Unlock();
        nested.Unlock();  // once only
    }
    // Free again: another thread can take it.
    std::thread t([&] {
        EXPECT_EQ(lock.Lock(), 0);
        lock.Unlock();
    });
    t.join();
    EXPECT_TRUE(log.Lines().empty());
    {
        CSubLock s(lock, "long");
        clock.Advance(CSubLock::kSubLockWarnMs);
    }
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "warning! long call back timeout 2000 ms\n");
}

namespace {
CKivInterEvent* g_clockRead = nullptr;
uint64_t SignallingClock() {
    uint64_t now = VirtualClock::Now();  // read before the waiter may advance the clock
    if (g_clockRead)
        g_clockRead->SetEvent();
    return now;
}
}  // namespace

// The wait for the lock counts: 1500 ms waiting plus 600 ms holding warns
// once, with the total, after the lock is given back.
TEST(SubLock, WaitingCountsTowardsTheWarning) {
    VirtualClock clock(5000000);
    CKivInterEvent clock_read, acquired, go, unlocked;
    g_clockRead = &clock_read;
    CFrameTimer::SetClockOverride(&SignallingClock);
    LogCapture log;
    CLockBase lock(1);
    lock.Lock();
    std::thread t([&] {
        {
            CSubLock s(lock, "slow");
            acquired.SetEvent();
            go.Wait();
        }
        unlocked.SetEvent();
    });
    ASSERT_EQ(clock_read.Wait(), 1);  // the scope's start tick is taken
    clock.Advance(1500);
    EXPECT_EQ(acquired.Wait(0), 0);
    lock.Unlock();
    ASSERT_EQ(acquired.Wait(), 1);
    clock.Advance(600);
    EXPECT_TRUE(log.Lines().empty());
    go.SetEvent();
    ASSERT_EQ(unlocked.Wait(), 1);
    t.join();
    g_clockRead = nullptr;
    std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning! slow call back timeout 2100 ms\n");
}
