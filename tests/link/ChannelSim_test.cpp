// The channels end to end: two endpoints over the simulated link, in
// virtual time, through the real packet buffers, header stamping and ACKs.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/ChannelEndpoint.h"

namespace {

#if defined(KIV_TSAN) || defined(KIV_ASAN)
constexpr uint64_t kBulkBytes = 6ull << 20;
#else
constexpr uint64_t kBulkBytes = 100ull << 20;
#endif

struct Pair {
    sim::SimScheduler sched;
    std::unique_ptr<sim::SimLink> link;
    std::unique_ptr<sim::ChannelEndpoint> a, b;

    Pair(const sim::SimPathConfig& path, uint64_t seed, uint64_t bytes0, uint64_t bytes1, bool fin = false) {
        link = std::make_unique<sim::SimLink>(sched, sim::SimLinkConfig::Symmetric(path, seed));
        sim::ChannelEndpointConfig ca, cb;
        ca.seed = cb.peerSeed = seed * 10 + 1;
        cb.seed = ca.peerSeed = seed * 10 + 2;
        ca.bytes[0] = cb.expect[0] = bytes0;
        ca.bytes[1] = cb.expect[1] = bytes1;
        // B talks back on both channels too: ACKs then share the path with data.
        cb.bytes[0] = ca.expect[0] = bytes0 / 4;
        cb.bytes[1] = ca.expect[1] = bytes1 / 4;
        ca.fin = fin;
        a = std::make_unique<sim::ChannelEndpoint>(sched, *link, sim::SimSide::kA, ca);
        b = std::make_unique<sim::ChannelEndpoint>(sched, *link, sim::SimSide::kB, cb);
        if (fin)
            b->ExpectFin();
        a->Start();
        b->Start();
    }
    bool Done() { return a->AllReceived() && b->AllReceived() && a->AllAcked() && b->AllAcked(); }
    bool Run(sim::SimTime limit) {
        return sched.RunUntil([&] { return Done(); }, limit);
    }
};

sim::SimPathConfig Path(int64_t mbit, int64_t rttMs) {
    sim::SimPathConfig p;
    p.bandwidth = mbit * 1000 * 1000 / 8;
    p.queue_bytes = static_cast<size_t>(std::max<int64_t>(p.bandwidth * rttMs / 1000, 64 * 1024));
    p.overhead_bytes = 28;
    p.impair.delay = sim::Ms(rttMs / 2);
    return p;
}

struct LossCase {
    const char* name;
    // Test output shows the case by its name, not its bytes.
    friend void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }
    double loss;
    bool burst;
    double reorder;
    double dup;
    int64_t limitSec;
};

class ChannelSimLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(ChannelSimLoss, BulkArrivesIntactOnBothChannels) {
    const LossCase& c = GetParam();
    sim::SimPathConfig p = Path(100, 20);
    p.impair.loss = c.loss;
    if (c.burst) {
        p.impair.burst.enabled = true;
        p.impair.burst.p_good_to_bad = 0.002;
        p.impair.burst.p_bad_to_good = 0.3;
    }
    p.impair.reorder = c.reorder;
    p.impair.reorder_delay = sim::Ms(3);
    p.impair.duplicate = c.dup;
    Pair s(p, 7, kBulkBytes / 8, kBulkBytes);
    ASSERT_TRUE(s.Run(sim::Sec(c.limitSec)))
        << c.name << ": b got " << s.b->Recv(0).bytes << "+" << s.b->Recv(1).bytes << " a got " << s.a->Recv(0).bytes
        << "+" << s.a->Recv(1).bytes << " at " << s.sched.Now() / sim::kNsPerMs << " ms";
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_TRUE(s.b->ReceivedIntact(ch)) << c.name << " channel " << ch;
        EXPECT_TRUE(s.a->ReceivedIntact(ch)) << c.name << " channel " << ch;
    }
    for (auto* e : {s.a.get(), s.b.get()}) {
        EXPECT_GE(e->MinRate(), kRateMin);
        EXPECT_LE(e->MaxRate(), kRateMax);
        EXPECT_EQ(e->Refused(), 0u);
    }
    std::printf("[%s] %.1f s virtual, resent %.3f of payload, probes %llu\n", c.name,
                static_cast<double>(s.sched.Now()) / sim::kNsPerSec,
                static_cast<double>(s.a->Info().m_nResendBytes) / static_cast<double>(kBulkBytes + kBulkBytes / 8),
                static_cast<unsigned long long>(s.a->ProbesSent()));
}

INSTANTIATE_TEST_SUITE_P(Loss, ChannelSimLoss,
                         ::testing::Values(LossCase{"clean", 0.0, false, 0.0, 0.0, 60},
                                           LossCase{"loss1", 0.01, false, 0.0, 0.0, 90},
                                           LossCase{"loss5_burst_reorder_dup", 0.05, true, 0.02, 0.01, 180},
                                           LossCase{"loss20_burst_reorder_dup", 0.20, true, 0.02, 0.01, 600}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

}  // namespace
