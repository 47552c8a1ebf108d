#include "base/FrameTimer.h"

#include <gtest/gtest.h>

#include "support/VirtualClock.h"

TEST(FrameTimer, TicksNeverDecrease) {
    uint64_t prev = GetTimer()->GetTickCount();
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = GetTimer()->GetTickCount();
        ASSERT_GE(now, prev);
        prev = now;
    }
    EXPECT_EQ(GetTimer()->GetUSTickCount() / 1000, GetTimer()->GetTickCount() / 1000);
}

TEST(FrameTimer, SpanIsAbsolute) {
    VirtualClock clock(50000);
    EXPECT_EQ(KivGetSpanTime(50000 + 500), 500u);
    EXPECT_EQ(KivGetSpanTime(50000 - 500), 500u);
    EXPECT_EQ(KivGetSpanTime(50000), 0u);
}

TEST(FrameTimer, CachedTickHoldsUntilUpdated) {
    VirtualClock clock(70000);
    CFrameTimer timer;
    EXPECT_EQ(timer.GetCachedTickCount(), 70000);
    clock.Advance(25);
    EXPECT_EQ(timer.GetCachedTickCount(), 70000);
    timer.UpdateCachedTickCount();
    EXPECT_EQ(timer.GetCachedTickCount(), 70025);
}

// One reading per operation scope; nested scopes and code outside any scope
// read the clock themselves.
TEST(FrameTimer, OpTickScopeReadsTheClockOnce) {
    VirtualClock clock(5000);
    EXPECT_EQ(KivOpTick(), 5000u);
    clock.Advance(10);
    EXPECT_EQ(KivOpTick(), 5010u);  // no scope: every call reads
    {
        CKivOpTickScope outer;
        clock.Advance(1);
        EXPECT_EQ(KivOpTick(), 5011u);
        clock.Advance(7);
        EXPECT_EQ(KivOpTick(), 5011u);
        {
            CKivOpTickScope inner;
            EXPECT_EQ(KivOpTick(), 5018u);
            clock.Advance(1);
            EXPECT_EQ(KivOpTick(), 5018u);
        }
        EXPECT_EQ(KivOpTick(), 5011u);
    }
    EXPECT_EQ(KivOpTick(), 5019u);
}

// A pass fixes one reading for everything inside it, operation scopes
// included; a nested pass keeps the outer reading; after the pass every call
// reads again.
TEST(FrameTimer, PassTickHoldsOneReadingForThePass) {
    VirtualClock clock(9000);
    {
        CKivPassTick pass;
        EXPECT_EQ(pass.Now(), 9000u);
        clock.Advance(3);
        EXPECT_EQ(KivOpTick(), 9000u);
        {
            CKivOpTickScope op;
            EXPECT_EQ(KivOpTick(), 9000u);
        }
        {
            CKivPassTick inner(12345);
            EXPECT_EQ(inner.Now(), 9000u);
            EXPECT_EQ(KivOpTick(), 9000u);
        }
        EXPECT_EQ(KivOpTick(), 9000u);
    }
    EXPECT_EQ(KivOpTick(), 9003u);
    {
        CKivPassTick seeded(8990);  // a reading the caller has just taken
        clock.Advance(1);
        EXPECT_EQ(KivOpTick(), 8990u);
    }
    EXPECT_EQ(KivOpTick(), 9004u);
}
