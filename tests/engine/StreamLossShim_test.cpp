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

TEST_P(StreamLossShim, EveryByteAndMessageArrivesOnceInOrder) {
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

// Messages first..first+n-1 from one side, in order and intact at the other.
bool SendMessagesAfter(IKivTcp* from, kivtest::StreamSink& to, IKivTcp* toTcp, uint32_t first, uint32_t n,
                       std::string* err) {
    std::vector<unsigned char> m;
    for (uint32_t i = first; i < first + n; ++i) {
        kivtest::wire::Message(m, i, 64 + i % 512);
        if (from->SendMsg(m.data(), static_cast<int>(m.size())) != 1) {
            *err = "SendMsg refused message " + std::to_string(i);
            return false;
        }
    }
    if (!to.Wait([&] { return to.FindLocked(toTcp)->msgs >= first + n; }, kivtest::kStepLimitMs,
                 std::to_string(n) + " messages", err))
        return false;
    return to.With(toTcp, [&](kivtest::StreamRecord* r) {
        if (r->msgs != first + n || r->msgDisorder) {
            *err = std::to_string(r->msgs) + " messages, " + std::to_string(r->msgDisorder) + " out of order";
            return false;
        }
        return true;
    });
}

constexpr uint32_t kAfterMove = 20;

// The peer's source port changes mid-transfer (a NAT that moved its
// mapping): the connecting side adopts the new address from a valid
// datagram of its link and sends there from then on; both transfers
// complete byte-exact.
TEST(StreamLossShimPort, ConnectingSideFollowsAPeerWhosePortChanges) {
    constexpr uint16_t kMovedPort = 41003;
    UdpIOPair io(kLoopbackIp, kPortA, kLoopbackIp, kPortB);
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        LogCapture log;
        kivtest::EnginePair p;
        kivtest::PairConfig c;
        c.a.port = kPortA;
        c.a.io = &io.A();
        c.b.port = kPortB;
        c.b.io = &io.B();
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;

        kivtest::Traffic tr;
        tr.bytes = Scaled<uint64_t>(16ull << 20, 1ull << 20);
        tr.msgs = Scaled<uint32_t>(2000, 200);
        tr.seed = 41;
        kivtest::TrafficSender sa, sb;
        sa.Start(p.a, &p.sinkA, tr);
        tr.seed = 42;
        sb.Start(p.b, &p.sinkB, tr);
        // A quarter through, the accepting side's port moves.
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(p.a)->bytes >= tr.bytes / 4; }, kivtest::kStallMs,
                                 "the first quarter", &err))
            << err;
        io.B().MoveTo(kMovedPort);
        const kivtest::SendOutcome oa = sa.Join(), ob = sb.Join();
        EXPECT_TRUE(kivtest::AwaitDelivered(p.sinkB, p.b, oa, 300000, &err)) << err;
        EXPECT_TRUE(kivtest::AwaitDelivered(p.sinkA, p.a, ob, 300000, &err)) << err;
        // The transfer may have ended before anything left the new port:
        // messages from there show it, then messages back must reach it.
        ASSERT_TRUE(SendMessagesAfter(p.b, p.sinkA, p.a, tr.msgs, kAfterMove, &err)) << err;
        EXPECT_EQ(kivtest::PortOf(p.a->GetRemoteAddr()), kMovedPort);
        ASSERT_TRUE(SendMessagesAfter(p.a, p.sinkB, p.b, tr.msgs, kAfterMove, &err)) << "to the moved side: " << err;
        // Followed at least once, and last to the new port. (A datagram from
        // before the move that the worker takes in after a newer one, such
        // as data queued behind an acknowledgement, may flip it back once.)
        std::vector<std::string> changes;
        for (const std::string& l : log.Lines())
            if (l.find("change ip form") != std::string::npos)
                changes.push_back(l);
        ASSERT_FALSE(changes.empty()) << "the new source port was never adopted";
        EXPECT_NE(changes.back().find("to 127.0.0.1 - " + std::to_string(kMovedPort) + " "), std::string::npos)
            << changes.back();
        p.a->Close(0);
        IKivTcp* tb = p.b;
        EXPECT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken after Close(0)", &err))
            << err;
        p.ReleaseStreams();
        p.DestroyEngines();
        kivtest::ExpectThreads(p.sinkA, "connecting side");
        kivtest::ExpectThreads(p.sinkB, "moving side");
    }
    baseline.ExpectSettled();
}

INSTANTIATE_TEST_SUITE_P(
    Loss, StreamLossShim,
    ::testing::Values(LossCase{1, Scaled<uint64_t>(32ull << 20, 2ull << 20), Scaled<uint32_t>(10000, 500)},
                      LossCase{5, Scaled<uint64_t>(16ull << 20, 1ull << 20), Scaled<uint32_t>(5000, 300)},
                      LossCase{20, Scaled<uint64_t>(4ull << 20, 256ull << 10), Scaled<uint32_t>(2000, 200)}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::to_string(i.param.percent) + "Percent"; });

}  // namespace
