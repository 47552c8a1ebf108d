// The FEC code-rate choice: the fixed-mode table and the adaptive mode.

#include "link/FecChoice.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/LogCapture.h"

namespace {

// Any tick far from zero: the choice only looks at differences.
constexpr uint64_t kStartMs = 1000000;

TEST(FecChoice, FixedModesFollowTheTable) {
    struct Case {
        int mode, L, k, n, pct;
    };
    const Case cases[] = {
        {1, 14, 3, 4, 25}, {1, 15, 2, 4, 50}, {1, 34, 2, 4, 50}, {1, 35, 1, 4, 75},   {2, 0, 1, 3, 67},
        {2, 90, 1, 3, 67}, {3, 5, 1, 4, 75},  {4, 5, 9, 10, 10}, {-1, 50, 9, 10, 10},
    };
    for (const Case& c : cases) {
        int k = 0, n = 0;
        CFecChoice::ByMode(c.mode, c.L, &k, &n);
        EXPECT_EQ(k, c.k) << c.mode << "/" << c.L;
        EXPECT_EQ(n, c.n) << c.mode << "/" << c.L;
        EXPECT_EQ(CFecChoice::PercentOf(k, n), c.pct) << c.mode << "/" << c.L;
    }
}

struct AdaptiveStep {
    int seconds;       // how long
    int groupsPerSec;  // completed groups per second
    int L;
    int k, n;  // choice at the end
};

void RunAdaptive(const std::vector<AdaptiveStep>& steps, const char* name) {
    CFecChoice fec;
    uint64_t now = kStartMs;
    int k = 0, n = 0;
    int i = 0;
    for (const AdaptiveStep& st : steps) {
        const int calls = st.seconds * st.groupsPerSec;
        for (int c = 0; c < calls; ++c) {
            now += 1000 / st.groupsPerSec;
            k = 9;
            n = 10;
            fec.Adaptive(now, st.L, CFecChoice::LinkFigures(), &k, &n);
        }
        EXPECT_EQ(k, st.k) << name << " step " << i;
        EXPECT_EQ(n, st.n) << name << " step " << i;
        ++i;
    }
}

TEST(FecChoice, AdaptiveChoiceByLossWarmUpHoldAndRate) {
    RunAdaptive({{5, 10, 10, 2, 4}, {10, 10, 10, 2, 4}}, "slow link keeps 2/4");
    RunAdaptive({{2, 40, 10, 2, 4}, {2, 40, 10, 9, 10}}, "busy windows end warm-up");
    RunAdaptive({{12, 5, 12, 7, 8}}, "L12");
    RunAdaptive({{1, 5, 23, 6, 7}}, "L23");
    RunAdaptive({{1, 5, 24, 3, 4}}, "L24");
    RunAdaptive({{1, 5, 30, 2, 4}}, "L30");
    // Two high-loss windows hold the strong code for low loss; three busy
    // windows end the hold.
    RunAdaptive({{3, 40, 25, 3, 4}, {2, 40, 5, 2, 4}, {2, 40, 5, 9, 10}}, "hold then busy");
    RunAdaptive({{3, 5, 25, 3, 4}, {30, 5, 5, 2, 4}}, "hold on a slow link");
}

TEST(FecChoice, FecLineAtMostOnceASecond) {
    CFecChoice fec;
    uint64_t now = kStartMs;
    LogCapture log;
    for (int i = 0; i < 300; ++i) {
        now += 10;
        int k = 9, n = 10;
        fec.Adaptive(now, 10, CFecChoice::LinkFigures(), &k, &n);
    }
    EXPECT_GE(log.Count("FECLNK felost:10"), 2);
    EXPECT_LE(log.Count("FECLNK felost:10"), 3);
}

}  // namespace
