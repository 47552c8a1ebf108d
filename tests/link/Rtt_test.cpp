#include "link/Rtt.h"

#include <gtest/gtest.h>

namespace {
struct Figures {
    int32_t latest, s, minimum, t1, t2;
};

Figures Of(const CRtt& r) { return {r.m_nLatest, r.m_nSRtt, r.m_nMinRtt, r.m_nT1, r.m_nT2}; }

void ExpectFigures(const CRtt& r, Figures want, const char* step) {
    Figures got = Of(r);
    EXPECT_EQ(got.latest, want.latest) << step;
    EXPECT_EQ(got.s, want.s) << step;
    EXPECT_EQ(got.minimum, want.minimum) << step;
    EXPECT_EQ(got.t1, want.t1) << step;
    EXPECT_EQ(got.t2, want.t2) << step;
}

// Brings an estimator to S = 200, minimum 50, latest sample 300 through its
// public operations only.
void PrimeTo200(CRtt& r) {
    r.SetRtt(50, 1);   // S = minimum = 50
    r.SetRtt(300, 0);  // above S: only the latest sample moves (and S snaps to 50)
    r.SetMinRtt(200);  // 50 + 69 < 200 <= 50 + 280: S = 200
    ExpectFigures(r, {300, 200, 50, 300, 500}, "primed");
}
}  // namespace

TEST(Rtt, StartsLong) {
    CRtt r;
    ExpectFigures(r, {10000, 10000, 10000, 10100, 10100}, "constructed");
    r.SetRtt(40, 1);
    r.Reset();
    ExpectFigures(r, {10000, 10000, 10000, 10100, 10100}, "reset");
}

TEST(Rtt, HandshakeSampleThenAckSample) {
    CRtt r;
    r.SetRtt(40, 1);
    // 10000 > 40 + 69: no snap.
    ExpectFigures(r, {40, 40, 40, 140, 240}, "handshake 40");
    r.SetRtt(100, 0);
    // Not below S; the previous sample 40 is near the minimum, so S = 40.
    ExpectFigures(r, {100, 40, 40, 140, 240}, "ack 100");
}

TEST(Rtt, SmoothsDownAndSnapsToTheMinimum) {
    CRtt r;
    PrimeTo200(r);
    r.SetRtt(100, 0);
    // (100 + 1800) / 10 = 190; 50 + 69 < 300: no snap.
    ExpectFigures(r, {100, 190, 50, 290, 390}, "sample 100");
    r.SetRtt(150, 0);
    // (150 + 1710) / 10 = 186, then the previous sample 100 <= 119 snaps S to 50;
    // T1 and T2 keep the values of 186.
    ExpectFigures(r, {150, 50, 50, 286, 386}, "sample 150");
}

TEST(Rtt, NeverRisesWithSamples) {
    CRtt r;
    r.SetRtt(80, 1);
    for (int sample : {500, 1000, 9000, 200000}) {
        r.SetRtt(sample, 0);
        EXPECT_EQ(r.m_nSRtt, 80) << sample;
        EXPECT_EQ(r.m_nT1, 180) << sample;
        EXPECT_EQ(r.m_nT2, 280) << sample;
    }
}

TEST(Rtt, ResetFlagAboveSmoothedIsIgnored) {
    CRtt r;
    r.SetRtt(40, 1);
    r.SetRtt(500, 1);
    ExpectFigures(r, {500, 40, 40, 140, 240}, "reset sample above S");
}

TEST(Rtt, NonPositiveSampleCountsAsOne) {
    for (int sample : {0, -5}) {
        CRtt r;
        r.SetRtt(sample, 1);
        ExpectFigures(r, {1, 1, 1, 101, 201}, "non-positive");
    }
}

TEST(Rtt, SetMinRttFloors) {
    struct Case {
        int m;
        int32_t s, t1, t2;
    };
    // Minimum 50 throughout.
    const Case cases[] = {
        {400, 120, 220, 340},                        // beyond minimum + 280: minimum + 70
        {331, 120, 220, 340}, {330, 330, 430, 760},  // within (minimum + 69, minimum + 280]: m itself
        {200, 200, 300, 500}, {120, 120, 220, 340}, {119, 50, 150, 300},  // near the minimum: the minimum
        {90, 50, 150, 300},
    };
    for (const Case& tc : cases) {
        CRtt r;
        r.SetRtt(50, 1);
        r.SetRtt(60, 0);
        r.SetMinRtt(tc.m);
        EXPECT_EQ(r.m_nSRtt, tc.s) << tc.m;
        EXPECT_EQ(r.m_nT1, tc.t1) << tc.m;
        EXPECT_EQ(r.m_nT2, tc.t2) << tc.m;
        EXPECT_EQ(r.m_nMinRtt, 50) << tc.m;
        EXPECT_EQ(r.m_nLatest, 60) << tc.m;
    }
}
