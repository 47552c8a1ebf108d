/*
 * Drives the rate controller through a fake owner and checks its decisions against hand-worked
 * numbers. An acknowledgement enters through OnChangeWnd; the controller reads round-trip figures,
 * loss and settings from the owner and keeps the new rate itself. A latest sample that reaches T1
 * moves it from quick mode to S mode, and EnterQuickMode takes it back at half the rate. Bucket
 * and bandwidth-delay figures come out through the owner's setters, where the tests read them.
 * Some tests write mode and estimate directly, so that one acknowledgement exercises one formula.
 */
#include "link/WindowControl.h"

#include <gtest/gtest.h>

#include "base/KivBuff.h"
#include "link/KivCfg.h"
#include "link/Rtt.h"
#include "support/LogCapture.h"
#include "support/VirtualClock.h"

namespace {
// The protocol machine as the controller sees it.
struct FakeMachine : IWindowControlOwner {
    CRtt rtt;
    CBewCounter counter;
    // Zero leaves a setting off: no fixed rate, no cap and no lower bound, as the rows of
    // BoundsAndFloor rely on.
    int32_t cfg[KivCfg::kWords] = {};
    int32_t lastLoss = CWindowControl::kNoLossReport;
    int32_t peerMinLoss = 0;
    int32_t fecPercent = 5;
    bool frozen = false;
    bool fec = false;
    bool multipath = false;
    int32_t probes = 0;
    int64_t window = 51200;
    int64_t bucket = 0;
    // -1 means RateSetBdp has not been called yet; the estimator test uses it to see that no pair
    // of samples was formed.
    int64_t bdpBytes = -1;
    int32_t bdpPackets = -1;
    int quickEntered = 0;

    FakeMachine() { cfg[KivCfg::kExpectLoss] = 100; }
    CRtt* RateRtt() override { return &rtt; }
    CBewCounter* RateCounter() override { return &counter; }
    int32_t RateCfgWord(int w) override { return cfg[w]; }
    int32_t RateLastLoss() override { return lastLoss; }
    int32_t RatePeerMinLoss() override { return peerMinLoss; }
    int32_t RateFecPercent() override { return fecPercent; }
    bool RateFrozen() override { return frozen; }
    bool RateFecEnabled() override { return fec; }
    bool RateMultipathMember() override { return multipath; }
    int32_t RateProbesSent() override { return probes; }
    int64_t RateExpectWindow() override { return window; }
    void RateSetBucket(int64_t b) override { bucket = b; }
    void RateSetBdp(int64_t bytes, int32_t packets) override {
        bdpBytes = bytes;
        bdpPackets = packets;
    }
    void RateQuickModeEntered() override { ++quickEntered; }
};

// Members are built in this order and destroyed in reverse, so the clock is there before the
// machine and the controller, and the machine outlives the controller that points to it. The
// controller keeps the address of m, so a Link has to stay where it was built.
struct Link {
    VirtualClock clock;
    FakeMachine m;
    CWindowControl wc;
    Link() {
        wc.SetKivPoint(&m);
        wc.Reset();
    }
    // S = latest = T1 - 100 = rtt.
    void Rtt(int rtt) { m.rtt.SetRtt(rtt, 1); }
};
}  // namespace

// The rate starts at kRateMin, so what lies above it after one acknowledgement is the increment.
// FEC adds its percentage on top: 14848 * 5 / 100 = 742, 15590 in all. The increment follows S
// squared over L cubed, so halving both round-trip figures doubles it, and twice the bytes double
// it again: the last row gives 59392.
TEST(WindowControl, QuickModeAddsTheIncrementPerAck) {
    struct Case {
        int rtt;
        int64_t acked;
        bool fec;
        int64_t inc;
    };
    const Case cases[] = {
        {100, 1024, false, 14848},  // 145 * 100^2 * 1000 * 1024 / (100 * 100^3)
        {100, 100, false, 14848},   // counted as at least 1024 bytes
        {100, 1024, true, 14848 + 14848 * 5 / 100},
        {50, 2048, false, 145LL * 2500 * 1000 * 2048 / (100LL * 125000)},
    };
    for (const Case& c : cases) {
        Link l;
        l.Rtt(c.rtt);
        l.m.fec = c.fec;
        l.wc.OnChangeWnd(c.acked);
        EXPECT_EQ(l.wc.GetMode(), CWindowControl::kModeQuick);
        EXPECT_EQ(l.wc.GetRate(), kRateMin + c.inc) << c.rtt << " " << c.acked;
    }
}

// The first row's numerator is 145 * 10000^2 * 1000 * 2^40, about 1.6e25, while a signed 64-bit
// integer ends near 9.2e18. A wrapped product could come out negative or small, so the rate must
// stay within the global range after each of three acknowledgements and end at the top of it in
// quick mode.
TEST(WindowControl, RateFormulasDoNotOverflow) {
    // Long round trips and large acknowledgements push the products past 64 bits.
    struct Case {
        int srttSample;
        int latestSample;
        int64_t acked;
    };
    const Case cases[] = {
        {0, 0, int64_t{1} << 40},  // S = L = 10000 (no sample yet)
        {0, 1, int64_t{1} << 31},  // S = 9000, L = 1: L^3 tiny
        {2000000000, 0, 1 << 30},  // the estimator's initial 10000 stays: sample not below S
    };
    for (const Case& c : cases) {
        Link l;
        if (c.srttSample)
            l.m.rtt.SetRtt(c.srttSample, 0);
        if (c.latestSample)
            l.m.rtt.SetRtt(c.latestSample, 0);
        for (int i = 0; i < 3; ++i) {
            l.wc.OnChangeWnd(c.acked);
            EXPECT_GE(l.wc.GetRate(), kRateMin);
            EXPECT_LE(l.wc.GetRate(), kRateMax);
        }
        // The third row does not get here in quick mode: its latest sample of 2000000000 is far
        // above T1 = 10100, which switches the controller to S mode.
        if (l.wc.GetMode() == CWindowControl::kModeQuick) {
            EXPECT_EQ(l.wc.GetRate(), kRateMax);
        }
    }
}

// A sample equal to T1 is already enough to switch. The estimate B is still kRateMin, 10240, so k
// B / 100 is 1024 and 1024000 / S = 10240 is the larger step, giving the 20480 in the log line.
// The safe floor becomes 80 % of kRateMin, 8192.
TEST(WindowControl, LatestSampleAtT1SwitchesToS) {
    Link l;
    l.Rtt(100);              // S = 100, T1 = 200
    l.m.rtt.SetRtt(200, 0);  // latest 200 = T1
    LogCapture log;
    l.wc.OnChangeWnd(1024);
    EXPECT_EQ(l.wc.GetMode(), CWindowControl::kModeS);
    EXPECT_EQ(l.m.bucket, kRateBucketReset);
    // Brake with no probes: B + max(k B / 100, 1024000 / S), k = 10.
    EXPECT_EQ(l.wc.GetRate(), kRateMin + 10240);
    EXPECT_EQ(l.wc.GetSafeFloor(), kRateMin * 80 / 100);
    EXPECT_EQ(log.Count(" S BRAKE rate=20480"), 1);
}

// The divisions are integer ones, so 1/2 counts as 0 and 5/2 as 2. With B = 1000000 the rows come
// to 1100000, 1240000, 1100000, 1130000 and 1110000.
TEST(WindowControl, SModeGrowAndBrake) {
    struct Case {
        bool fec;
        int32_t lastLoss;
        int32_t probes;
        int64_t rate;
    };
    const int64_t B = 1000000;
    const Case cases[] = {
        {false, CWindowControl::kNoLossReport, 0, B + (0 + 10) * B / 100},     // grow 1: (1/2 + k) %
        {false, CWindowControl::kNoLossReport, 7, B + (10 + 2) * B / 50},      // with probes: (k + 2 g) / 50
        {false, 30, 0, B + 10 * B / 100},                                      // loss above E + P: brake
        {true, CWindowControl::kNoLossReport, 0, B + (5 / 2 + 11) * B / 100},  // FEC grow
        {true, 30, 0, B + 11 * B / 100},                                       // FEC brake: 11 %
    };
    for (const Case& c : cases) {
        Link l;
        l.Rtt(100);
        l.m.fec = c.fec;
        l.m.lastLoss = c.lastLoss;
        l.wc.m_nMode = CWindowControl::kModeS;
        l.wc.m_BewFlag.m_nBew = B;
        l.wc.m_BewFlag.m_nProbesLast = c.probes;
        l.wc.OnChangeWnd(1024);
        EXPECT_EQ(l.wc.GetRate(), c.rate) << c.fec << " " << c.lastLoss << " " << c.probes;
    }
}

// The order of the limits matters: the safe floor lifts the proposal first and the configured cap
// is applied after it, so a floor of 3000000 under a cap of 500000 ends at 500000. The global
// minimum still wins over a cap of 5000.
TEST(WindowControl, BoundsAndFloor) {
    struct Case {
        int32_t fixed, hi, lo;
        bool multipath;
        int64_t floor;
        int64_t want;
    };
    // S mode at B = 1000000 proposes 1100000.
    const Case cases[] = {
        {0, 500000, 0, false, 0, 500000},
        {0, 5000, 0, false, 0, kRateMin},  // a cap below the global floor does not win
        {0, 0, 2000000, false, 0, 2000000},
        {0, 500000, 0, false, 3000000, 500000},  // the floor hits, the cap still applies
        {0, 0, 0, false, 3000000, 3000000},
        {0, 0, 0, true, 3000000, 1100000},             // multipath members ignore the floor
        {900000, 500000, 2000000, false, 0, 1100000},  // fixed rate: bounds off
    };
    for (const Case& c : cases) {
        Link l;
        l.Rtt(100);
        l.m.cfg[KivCfg::kFixedRate] = c.fixed;
        l.m.cfg[KivCfg::kRateMax] = c.hi;
        l.m.cfg[KivCfg::kRateMin] = c.lo;
        l.m.multipath = c.multipath;
        l.wc.m_nMode = CWindowControl::kModeS;
        l.wc.m_BewFlag.m_nBew = 1000000;
        l.wc.m_nSafeFloor = c.floor;
        l.wc.OnChangeWnd(1024);
        EXPECT_EQ(l.wc.GetRate(), c.want) << c.hi << " " << c.lo << " " << c.floor;
    }
}

// A call in quick mode returns 0 and changes nothing that is halved later. The real switch halves
// the rate, makes the halved rate the safe floor, clears the sent-byte count and tells the owner
// once. The bucket is sized from the rate before halving.
TEST(WindowControl, EnterQuickModeHalvesTheRate) {
    Link l;
    l.Rtt(100);
    EXPECT_EQ(l.wc.EnterQuickMode(10), 0);  // already QUICK
    l.wc.m_nMode = CWindowControl::kModeS;
    l.wc.m_nRate = 1000000;
    l.m.counter.m_nSentBytes = 5000;
    LogCapture log;
    EXPECT_EQ(l.wc.EnterQuickMode(300), 1);
    EXPECT_EQ(l.wc.GetMode(), CWindowControl::kModeQuick);
    EXPECT_EQ(l.wc.GetRate(), 500000);
    EXPECT_EQ(l.wc.GetSafeFloor(), 500000);
    EXPECT_EQ(l.m.quickEntered, 1);
    EXPECT_EQ(l.m.counter.m_nSentBytes, 0);
    // max(L + 100, T2 after SetMinRtt (300)) x rate before halving.
    EXPECT_EQ(l.m.bucket, 300LL * 1000000);
    EXPECT_EQ(log.Count("STATE ->QUICK d=300 rate=1000000"), 1);

    // Halving never leaves the global range.
    l.wc.m_nMode = CWindowControl::kModeS;
    // Half of 15000 is 7500, below kRateMin = 10240, so the rate stops at the minimum.
    l.wc.m_nRate = 15000;
    l.wc.EnterQuickMode(1);
    EXPECT_EQ(l.wc.GetRate(), kRateMin);
    EXPECT_EQ(l.m.bucket, kRateBucketReset);
}

// The second argument of Mark is the send index the peer has echoed. A stored sample can be paired
// only once that echo reaches the index it was taken at, so 9 is too early for the sample at index
// 10 and 10 is just enough.
TEST(WindowControl, EstimatorPairsEchoedSamples) {
    Link l;
    l.Rtt(100);
    CBewCounter& c = l.m.counter;
    const uint64_t t0 = VirtualClock::Now();
    c.m_nSentBytes = 1000;
    c.m_tLastSend = static_cast<int64_t>(t0);
    c.m_nLastSendIndex = 10;
    l.wc.m_BewFlag.Mark(&c, 5);  // ring holds only reset samples: nothing to pair
    EXPECT_EQ(l.m.bdpBytes, -1);

    c.m_nSentBytes = 101000;
    c.m_nAckBytes = 50000;
    c.m_nPeerRecvBytes = 1000000000;  // inflated by the peer
    c.m_tLastSend = static_cast<int64_t>(t0 + 100);
    c.m_nLastSendIndex = 100;
    l.wc.m_BewFlag.Mark(&c, 9);  // the first sample (counter 10) is not echoed yet
    EXPECT_EQ(l.m.bdpBytes, -1);
    EXPECT_EQ(l.wc.m_BewFlag.m_nBew, kRateMin);

    // The sent total stays at 101000, so the span from the first sample is 101000 - 1000 = 100000
    // bytes.
    c.m_tLastSend = static_cast<int64_t>(t0 + 200);
    l.wc.m_BewFlag.Mark(&c, 10);
    // Paired with the first sample over 200 ms: the peer's figure counts at
    // most the 100000 bytes sent, so 100000 x 1000 / 200.
    EXPECT_EQ(l.wc.m_BewFlag.m_nBew, 500000);
    EXPECT_GT(l.m.bdpBytes, 0);
    EXPECT_GE(l.m.bdpPackets, 1);
}

// The first figure is taken as it is; later ones weigh the old average twice and the new one once,
// so 100000 followed by 400000 gives 200000. An interval without acknowledged bytes must not pull
// the average towards zero.
TEST(WindowControl, AverageSpeedIsSmoothedAndBounded) {
    VirtualClock clock;
    CBewCounter c;
    clock.Advance(1000);
    c.OnCheckedBuff(0, 5000);  // channel 0 is not counted
    c.OnCheckedBuff(1, 100000);
    c.UpdateAvgSpeed();
    EXPECT_EQ(c.m_nAvgRate, 100000);
    clock.Advance(1000);
    c.OnCheckedBuff(1, 400000);
    c.UpdateAvgSpeed();
    EXPECT_EQ(c.m_nAvgRate, (400000 + 2 * 100000) / 3);
    clock.Advance(1000);
    c.UpdateAvgSpeed();  // nothing acknowledged: unchanged
    EXPECT_EQ(c.m_nAvgRate, 200000);

    CBewCounter big;
    clock.Advance(1);
    // 2^62 bytes within one millisecond: scaling that to a second passes 64 bits, so the result
    // has to be capped rather than wrapped.
    big.m_nAckBytes = int64_t{1} << 62;
    big.UpdateAvgSpeed();
    EXPECT_EQ(big.m_nAvgRate, kRateMax);
}

// Every marked packet here is the same 100-byte buffer; only its send count and type change
// between the calls.
TEST(WindowControl, MarkBuffCountsResentDataOnly) {
    VirtualClock clock;
    CBewCounter c;
    CKivBuff* b = GetEmptyKivBuff(100);
    b->ChangeDataPoint(100);
    UdpHead* h = b->EnsureHead();
    h->bType = kUdpTypeData;
    h->nSendIndex = 42;
    b->m_nTimeStamp = 777;
    c.MarkBuff(b);  // first transmission
    EXPECT_EQ(c.m_nResentBytes, 0);
    EXPECT_EQ(c.m_nLastSendIndex, 42u);
    EXPECT_EQ(c.m_tLastSend, 777);
    b->m_bSendCount = 1;
    c.MarkBuff(b);
    EXPECT_EQ(c.m_nResentBytes, 100);
    // The send count is still 1, so it is the repair type alone that keeps the total at 100.
    h->bType = kUdpTypeFecRepair;
    c.MarkBuff(b);
    EXPECT_EQ(c.m_nResentBytes, 100);
    b->Release();
}
