// The main job end to end through the engines' replacement transport
// (SetKivUdpBase): both directions lose, reorder and duplicate datagrams on
// a seeded schedule, and every byte and message still arrives exactly once,
// in order.

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/StreamScenario.h"
#include "support/UdpIOPair.h"

namespace {

using kivtest::Scaled;

struct LossCase {
    int percent;
    uint64_t bytes;
    uint32_t msgs;
};

class StreamLossShim : public ::testing::TestWithParam<LossCase> {};

constexpr uint32_t kLoopbackIp = 0x7f000001;
constexpr uint16_t kPortA = 41001;
constexpr uint16_t kPortB = 41002;

TEST_P(StreamLossShim, DISABLED_EveryByteAndMessageArrivesOnceInOrder) {
    const LossCase& c = GetParam();
    sim::ImpairmentConfig imp;
    imp.delay = sim::Ms(1);
    imp.loss = c.percent / 100.0;
    imp.reorder = 0.02;
    imp.reorder_delay = sim::Ms(4);
    imp.duplicate = 0.01;
    UdpIOPair io(kLoopbackIp, kPortA, kLoopbackIp, kPortB, imp, imp, 1000 + static_cast<uint64_t>(c.percent));

    kivtest::Scenario sc;
    sc.pair.a.port = kPortA;
    sc.pair.a.io = &io.A();
    sc.pair.b.port = kPortB;
    sc.pair.b.io = &io.B();
    sc.ab.bytes = c.bytes;
    sc.ab.msgs = c.msgs;
    sc.ab.seed = 11;
    sc.ba = sc.ab;
    sc.ba.seed = 12;
    // A datagram is lost on its way with the path's loss: 30 tries leave
    // 0.2^30 for the worst case.
    sc.unsafeAttempts = 30;
    sc.unsafeWaitMs = 300;
    kivtest::RunStreamScenario(sc);

    for (UdpIOPair::End* e : {&io.A(), &io.B()}) {
        const sim::ImpairmentCounts n = e->OutCounts();
        EXPECT_GT(n.Dropped(), 0u) << "the schedule dropped nothing";
        EXPECT_GT(n.reordered, 0u);
        EXPECT_GT(n.duplicated, 0u);
        EXPECT_EQ(e->Misrouted(), 0u) << "datagrams addressed elsewhere than the peer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loss, StreamLossShim,
    ::testing::Values(LossCase{1, Scaled<uint64_t>(32ull << 20, 2ull << 20), Scaled<uint32_t>(10000, 500)},
                      LossCase{5, Scaled<uint64_t>(16ull << 20, 1ull << 20), Scaled<uint32_t>(5000, 300)},
                      LossCase{20, Scaled<uint64_t>(4ull << 20, 256ull << 10), Scaled<uint32_t>(2000, 200)}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::to_string(i.param.percent) + "Percent"; });

}  // namespace
