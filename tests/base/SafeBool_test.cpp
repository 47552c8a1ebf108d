#include "base/SafeBool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(SafeBool, TagAndTryTagTrue) {
    CSafeBool b;
    EXPECT_TRUE(b.IsEnabled());
    EXPECT_EQ(b.IsTagged(), 0);
    EXPECT_EQ(b.TryTagTrue(), 1);
    EXPECT_EQ(b.TryTagTrue(), 0);
    EXPECT_EQ(b.IsTagged(), 1);
    b.Tag(0);
    EXPECT_EQ(b.TryTagTrue(), 1);
    b.Tag(7);  // any non-zero value counts as set
    EXPECT_EQ(b.TryTagTrue(), 0);
}

TEST(SafeBool, ExactlyOneConcurrentCallerWins) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        CSafeBool b;
        std::atomic<int> wins{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int i = 0; i < kThreads; ++i)
            ts.emplace_back([&] {
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                wins.fetch_add(static_cast<int>(b.TryTagTrue()), std::memory_order_relaxed);
            });
        go.store(true, std::memory_order_release);
        for (auto& t : ts)
            t.join();
        ASSERT_EQ(wins.load(), 1) << "round " << round;
    }
}
