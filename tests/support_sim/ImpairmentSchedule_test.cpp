/*
 * Drives the impairment model directly, without a link, and checks the fate it gives to a numbered
 * sequence of datagrams. Statistical tests make many decisions with a fixed seed and compare the
 * counts with the configured probability. Others check exact properties: which indices a hook
 * drops, the arrival window, and that a loss pattern stays put when other settings change. A
 * schedule numbers datagrams in the order of its Decide calls, so tests that compare two patterns
 * start from fresh schedules.
 */
#include "support/ImpairmentSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace sim;

namespace {
constexpr int kSample = 20000;
const uint8_t kByte[1] = {0};

// Binomial bounds at five standard deviations: a fixed seed either passes
// for ever or fails for ever, and a correct model lands well inside.
void ExpectRate(uint64_t hits, int n, double p, const char* what) {
    // With n = 20000 and p = 0.01 the mean is 200 and the deviation about 14, so hits may lie some
    // 71 either way. The added 1 keeps the bound above zero when the variance vanishes.
    const double mean = n * p;
    const double bound = 5 * std::sqrt(n * p * (1 - p)) + 1;
    EXPECT_NEAR(static_cast<double>(hits), mean, bound) << what << " p=" << p;
}

std::vector<bool> LossPattern(const ImpairmentConfig& cfg, uint64_t seed, int n) {
    ImpairmentSchedule s(cfg, seed);
    std::vector<bool> lost;
    for (int i = 0; i < n; ++i)
        lost.push_back(s.Decide(0, kByte, 1).drop != SimDropCause::kNone);
    return lost;
}

TEST(ImpairmentSchedule, RandomLossAtConfiguredRate) {
    for (double p : {0.001, 0.01, 0.1, 0.5}) {
        ImpairmentConfig cfg;
        cfg.loss = p;
        ImpairmentSchedule s(cfg, 11);
        for (int i = 0; i < kSample; ++i)
            s.Decide(0, kByte, 1);
        ExpectRate(s.Counts().Dropped(SimDropCause::kRandom), kSample, p, "loss");
        // Loss is the sole impairment configured, so a drop under another cause would show as a
        // difference between the two totals.
        EXPECT_EQ(s.Counts().Dropped(), s.Counts().Dropped(SimDropCause::kRandom));
        EXPECT_EQ(s.Counts().sent, static_cast<uint64_t>(kSample));
    }
}

struct Runs {
    uint64_t lost = 0, runs = 0;
    double MeanRun() const { return runs ? static_cast<double>(lost) / runs : 0; }
};

Runs CountRuns(const std::vector<bool>& lost) {
    Runs r;
    for (size_t i = 0; i < lost.size(); ++i) {
        r.lost += lost[i];
        // A run is counted at its first lost datagram. Lost, lost, kept, lost gives 3 losses in 2
        // runs, a mean of 1.5. Testing i == 0 first keeps lost[i - 1] in range.
        r.runs += lost[i] && (i == 0 || !lost[i - 1]);
    }
    return r;
}

TEST(ImpairmentSchedule, BurstLossComesInRuns) {
    // Bad state lasts 1 / 0.2 = 5 datagrams on average and loses them all;
    // the stationary share of the bad state is 0.01 / (0.01 + 0.2).
    ImpairmentConfig ge;
    ge.burst.enabled = true;
    ge.burst.p_good_to_bad = 0.01;
    ge.burst.p_bad_to_good = 0.2;
    const Runs burst = CountRuns(LossPattern(ge, 3, kSample));
    // About 952 losses are expected, give or take 200. The tolerance is wide because losses come
    // in clumps and vary far more than independent ones.
    EXPECT_NEAR(burst.lost, kSample * 0.01 / 0.21, kSample * 0.01);
    EXPECT_NEAR(burst.MeanRun(), 5.0, 1.0);

    // Independent loss at the same rate almost never loses two in a row.
    ImpairmentConfig bern;
    // This is the burst model's long-run loss rate, about 0.048, so the two patterns differ in
    // clustering and not in amount. Independent loss at that rate has a mean run of 1 / (1 -
    // 0.048), about 1.05.
    bern.loss = 0.01 / 0.21;
    const Runs random = CountRuns(LossPattern(bern, 3, kSample));
    EXPECT_LT(random.MeanRun(), 1.2);

    // Loss inside each state is its own probability.
    ImpairmentConfig soft = ge;
    soft.burst.loss_in_bad = 0.5;
    soft.burst.loss_in_good = 0.001;
    ImpairmentSchedule s(soft, 3);
    uint64_t lost_bad = 0, in_bad = 0;
    for (int i = 0; i < kSample; ++i) {
        const bool lost = s.Decide(0, kByte, 1).drop == SimDropCause::kBurst;
        // The state is read after Decide and must still be the one the loss was drawn in. If the
        // state moved on after the draw, only about 0.8 of these datagrams would have been drawn
        // in the bad state, and the rate would come out near 0.4 instead of 0.5.
        if (s.InBadState()) {
            ++in_bad;
            lost_bad += lost;
        }
    }
    ExpectRate(lost_bad, static_cast<int>(in_bad), 0.5, "loss in bad state");
}

TEST(ImpairmentSchedule, TargetedDropsHitExactlyTheChosen) {
    ImpairmentConfig cfg;
    ImpairmentSchedule s(cfg, 1, SimSide::kB);
    std::vector<uint64_t> seen;
    s.SetDropHook([&](SimSide from, uint64_t index, const uint8_t* data, size_t len) {
        EXPECT_EQ(from, SimSide::kB);
        seen.push_back(index);
        // Index 10 meets both conditions and is dropped once; index 11 goes by its content alone.
        // The length test must come before the read of data[0].
        return index % 7 == 3 || (len > 0 && data[0] == 4);
    });
    std::vector<uint64_t> dropped;
    for (uint8_t i = 0; i < 50; ++i) {
        const uint8_t type = i == 10 || i == 11 ? 4 : 7;
        if (s.Decide(0, &type, 1).drop == SimDropCause::kTargeted)
            dropped.push_back(i);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(dropped, (std::vector<uint64_t>{3, 10, 11, 17, 24, 31, 38, 45}));
    EXPECT_EQ(s.Counts().Dropped(SimDropCause::kTargeted), dropped.size());
}

TEST(ImpairmentSchedule, DelayAndJitter) {
    ImpairmentConfig cfg;
    cfg.delay = Ms(20);
    cfg.jitter = Ms(10);
    for (bool may_reorder : {false, true}) {
        cfg.jitter_reorders = may_reorder;
        ImpairmentSchedule s(cfg, 5);
        SimTime prev = 0;
        int overtaken = 0;
        for (int i = 0; i < 2000; ++i) {
            const SimTime sent = Us(100) * i;  // 0.1 ms apart, well inside the jitter
            const ImpairmentDecision d = s.Decide(sent, kByte, 1);
            ASSERT_GE(d.deliver_at, sent + Ms(20));
            if (!may_reorder) {
                ASSERT_LE(d.deliver_at, std::max(prev, sent + Ms(30)));
            } else {
                ASSERT_LE(d.deliver_at, sent + Ms(30));
            }
            // prev is the latest arrival so far, so this counts datagrams that get ahead of at
            // least one sent earlier. With 10 ms of jitter and 0.1 ms spacing, about a hundred
            // predecessors compete, so most datagrams fall behind that maximum when reordering is
            // allowed.
            overtaken += d.deliver_at < prev;
            prev = std::max(prev, d.deliver_at);
        }
        if (may_reorder)
            EXPECT_GT(overtaken, 1000);
        else
            EXPECT_EQ(overtaken, 0);
    }
}

TEST(ImpairmentSchedule, ReorderAndDuplicateAtConfiguredRates) {
    ImpairmentConfig cfg;
    cfg.delay = Ms(10);
    cfg.reorder = 0.05;
    cfg.reorder_delay = Ms(3);
    cfg.duplicate = 0.02;
    cfg.duplicate_delay = Us(40);
    ImpairmentSchedule s(cfg, 8);
    for (int i = 0; i < kSample; ++i) {
        const ImpairmentDecision d = s.Decide(Ms(1) * i, kByte, 1);
        ASSERT_EQ(d.deliver_at, Ms(1) * i + Ms(10) + (d.reordered ? Ms(3) : 0));
        if (d.duplicated) {
            // The copy is timed from the original's final arrival, including the reorder hold.
            // Datagram 4, if reordered, arrives at 4 + 10 + 3 = 17 ms and its copy at 17.04 ms.
            ASSERT_EQ(d.duplicate_at, d.deliver_at + Us(40));
        }
    }
    ExpectRate(s.Counts().reordered, kSample, 0.05, "reorder");
    ExpectRate(s.Counts().duplicated, kSample, 0.02, "duplicate");
}

TEST(ImpairmentSchedule, FatesDependOnSeedAndIndexOnly) {
    ImpairmentConfig loss;
    loss.loss = 0.1;
    const std::vector<bool> base = LossPattern(loss, 21, 5000);
    EXPECT_EQ(base, LossPattern(loss, 21, 5000));
    EXPECT_NE(base, LossPattern(loss, 22, 5000));

    // Other impairments switched on do not move the loss pattern...
    ImpairmentConfig busy = loss;
    busy.duplicate = 0.3;
    busy.reorder = 0.3;
    busy.jitter = Ms(4);
    // Switching on duplication, reordering and jitter must not shift the random values that decide
    // loss, or runs with different settings could not be compared datagram by datagram.
    EXPECT_EQ(base, LossPattern(busy, 21, 5000));

    // ...nor does a drop decided upstream of the schedule.
    ImpairmentSchedule s(loss, 21);
    for (int i = 0; i < 5000; ++i) {
        const SimDropCause up = i % 3 == 0 ? SimDropCause::kQueue : SimDropCause::kNone;
        // A datagram already dropped upstream still takes its index and its place in the random
        // sequence. Otherwise the drop at i = 0 would shift every later fate away from base. The
        // upstream cause is also the one reported.
        const ImpairmentDecision d = s.Decide(0, kByte, 1, up);
        ASSERT_EQ(d.index, static_cast<uint64_t>(i));
        if (up != SimDropCause::kNone) {
            ASSERT_EQ(d.drop, SimDropCause::kQueue);
        } else {
            ASSERT_EQ(d.drop != SimDropCause::kNone, base[i]) << i;
        }
    }
}
}  // namespace
