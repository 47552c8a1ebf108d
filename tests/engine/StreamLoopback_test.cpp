// Two engines on loopback over real UDP sockets, through the real engine,
// stream, sockets and sender: the main job end to end (StreamScenario.h),
// flow control of the byte channel when the receiving application stops
// reading, and automatic reconnect after the peer engine restarts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "link/KivInfo.h"
#include "stream/KivTcp.h"
#include "support/LogCapture.h"
#include "support/StreamScenario.h"
#include "support/WaitFor.h"

namespace {

using kivtest::EnginePair;
using kivtest::Scaled;
using kivtest::StreamRecord;

TEST(StreamLoopback, BytesMessagesAndDatagramsBothWaysThenOrderlyClose) {
    kivtest::Scenario sc;
    sc.ab.bytes = Scaled<uint64_t>(1ull << 30, 8ull << 20);
    sc.ab.msgs = Scaled<uint32_t>(100000, 2000);
    sc.ab.seed = 1;
    sc.ba = sc.ab;
    sc.ba.seed = 2;
    kivtest::RunStreamScenario(sc);
}

// Orderly end of a pair whose transfers are over: Close(0), the peer's
// broken event, both final releases.
void CloseAndRelease(EnginePair& p) {
    std::string err;
    IKivTcp* ta = p.a;
    IKivTcp* tb = p.b;
    ta->Close(0);
    EXPECT_TRUE(p.sinkB.Wait(
        [&] {
            StreamRecord* r = p.sinkB.FindLocked(tb);
            return r && r->broken > 0;
        },
        kivtest::kStepLimitMs, "OnStreamBroken after Close(0)", &err))
        << err;
    p.ReleaseStreams();
    EXPECT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->finalReleased; }, kivtest::kStepLimitMs,
                             "final release of the connecting side", &err))
        << err;
    EXPECT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->finalReleased; }, kivtest::kStepLimitMs,
                             "final release of the accepting side", &err))
        << err;
}

// "[R-INT] cmd=2 subcmd=111 sid=<receiver>-<its peer>": the window updates a
// stream took in.
std::string WindowUpdateLine(IKivTcp* t) {
    return "[R-INT] cmd=2 subcmd=111 sid=" + std::to_string(t->GetStreamID()) + "-" +
           std::to_string(t->GetDesStreamID()) + "\n";
}
int WindowUpdatesTo(LogCapture& log, IKivTcp* t) {
    const std::vector<std::string> lines = log.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), WindowUpdateLine(t)));
}

// A receiver that stops reading (its read callback holds the event thread)
// keeps what the sender takes in bounded by its receive window: the bytes
// queued for its application count against the window when their read event
// is posted, the window closes with one update of 0 (and no further one
// while it stays closed), the sender waits, and an update with room reopens
// it once the application reads again. Every byte still arrives, byte-exact.
TEST(StreamLoopback, ReceiverThatStopsReadingHoldsTheSender) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        LogCapture log;
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open({}, &err)) << err;
        CKivTcp* a = static_cast<CKivTcp*>(p.a);
        CKivTcp* b = static_cast<CKivTcp*>(p.b);
        const int64_t window = b->GetFlowControlWindow();
        ASSERT_GT(window, 0);
        const int updatesBefore = WindowUpdatesTo(log, a);

        // However the test ends, the held read callback lets go first.
        struct OpenGate {
            kivtest::StreamSink& s;
            ~OpenGate() { s.GateReads(false); }
        } openGate{p.sinkB};
        p.sinkB.GateReads(true);
        kivtest::Traffic tr;
        tr.bytes = 64 * static_cast<uint64_t>(window);  // far more than the window: only stopping ends it
        tr.seed = 7;
        kivtest::TrafficSender s;
        s.Start(a, &p.sinkA, tr);

        ASSERT_TRUE(WaitFor([&] { return a->LinkState().GetRemoteRecvWindow() == 0; }, kivtest::kStepLimitMs))
            << "the sender never saw the receiver's window close; it took " << s.SentBytes() << " bytes";
        ASSERT_TRUE(log.WaitFor(WindowUpdateLine(a))) << "no window update reached the sender";
        // Twenty 50 ms ticks of the sender later it is still held.
        const uint64_t chances = p.sinkA.With(a, [](StreamRecord* r) { return r->chances; });
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(a)->chances >= chances + 20; }, kivtest::kStepLimitMs,
                                 "twenty fill chances of the held sender", &err))
            << err;
        const uint64_t taken = s.SentBytes();
        const uint64_t arrived = b->Machine().m_Info.m_nRecvBytes.Get();
        EXPECT_EQ(a->LinkState().GetRemoteRecvWindow(), 0);
        EXPECT_LE(taken, 2 * static_cast<uint64_t>(window)) << "the sender kept taking data";
        EXPECT_LE(arrived, 2 * static_cast<uint64_t>(window)) << "the receiver kept taking data";
        EXPECT_LE(a->GetAppBuffAndKivWndBuffSize(), 2 * window) << "queued on the sender";
        EXPECT_EQ(WindowUpdatesTo(log, a) - updatesBefore, 1) << "one update of 0 when the window closed";
        EXPECT_EQ(p.sinkB.HeldReads(), 1);

        s.Stop();
        const kivtest::SendOutcome sent = s.Join();
        p.sinkB.GateReads(false);
        ASSERT_TRUE(kivtest::AwaitDelivered(p.sinkB, b, sent, 300000, &err)) << err;
        ASSERT_TRUE(WaitFor([&] { return a->LinkState().GetRemoteRecvWindow() > 0; }, kivtest::kStepLimitMs))
            << "the window never reopened";
        // Updates alternate (0, room, ...): bytes that were in flight when
        // the window closed may close it once more while the reader catches
        // up, but it always ends open again: an even count.
        const std::string update = WindowUpdateLine(a);
        EXPECT_TRUE(log.WaitLines([&](const std::vector<std::string>& lines) {
            const auto n = std::count(lines.begin(), lines.end(), update) - updatesBefore;
            return n >= 2 && n % 2 == 0;
        })) << WindowUpdatesTo(log, a) - updatesBefore
            << " updates: the last one did not reopen the window";
        CloseAndRelease(p);
        p.DestroyEngines();
        kivtest::ExpectThreads(p.sinkA, "sending side");
        kivtest::ExpectThreads(p.sinkB, "receiving side");
    }
    baseline.Expect();
}

// A stream with the auto-reconnect flag replaces itself once its peer
// engine is gone and back on the same port: its link times out, it reports
// broken, and a new stream to the same target connects and carries data.
TEST(StreamLoopback, AutoReconnectAfterThePeerEngineRestarts) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        EnginePair p;
        kivtest::PairConfig c;
        c.useInfo = true;
        c.info.flags = kKivConnectAutoReconnect;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        IKivTcp* old = p.a;
        // Seconds: connect, keepalive and link time-outs, so the lost peer shows soon.
        old->SetTimeOut(3, 3, 3);

        // The peer engine goes with its stream and comes back on its port.
        const uint16_t port = p.portB;
        p.b->ReleaseLife();
        p.b = nullptr;
        p.engineB->Destroy();
        p.engineB = nullptr;
        kivtest::StreamSink sinkB2;
        ITembrix* e2 = CreateTembrix();
        e2->SetSink(&sinkB2);
        ASSERT_EQ(e2->Create("127.0.0.1", port), 1) << "port " << port << " could not be bound again";

        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(old)->broken > 0; }, 60000,
                                 "OnStreamBroken of the stream whose peer went away", &err))
            << err;
        uint16_t newId = 0;
        ASSERT_TRUE(p.sinkA.Wait(
            [&] {
                for (auto& r : p.sinkA.RecordsLocked())
                    if (r->tcp != old && r->connects > 0 && r->connectCode == 0 && !r->finalReleased)
                        newId = r->id;
                return newId != 0;
            },
            60000, "OnStreamConnect(0) of the stream that replaced it", &err))
            << err;
        uint16_t idB2 = 0;
        ASSERT_TRUE(sinkB2.Wait(
            [&] {
                StreamRecord* r = sinkB2.FirstConnectedLocked();
                if (r)
                    idB2 = r->id;
                return r != nullptr;
            },
            kivtest::kStepLimitMs, "the restarted engine's accept", &err))
            << err;
        IKivTcp* n = p.engineA->GetClientByStreamID(newId);
        IKivTcp* b2 = e2->GetClientByStreamID(idB2);
        ASSERT_NE(n, nullptr);
        ASSERT_NE(b2, nullptr);
        EXPECT_NE(n, old);
        EXPECT_EQ(n->IsConnected(), 1);
        EXPECT_EQ(n->GetKivLinkConnectInfo()->flags & kKivConnectAutoReconnect, kKivConnectAutoReconnect)
            << "the new stream keeps the flag";
        EXPECT_EQ(old->IsConnected(), 0);

        kivtest::Traffic tr;
        tr.bytes = Scaled<uint64_t>(8ull << 20, 1ull << 20);
        tr.msgs = Scaled<uint32_t>(2000, 200);
        tr.seed = 31;
        kivtest::TrafficSender sa, sb;
        sa.Start(n, &p.sinkA, tr);
        tr.seed = 32;
        sb.Start(b2, &sinkB2, tr);
        const kivtest::SendOutcome oa = sa.Join(), ob = sb.Join();
        EXPECT_TRUE(kivtest::AwaitDelivered(sinkB2, b2, oa, 300000, &err)) << err;
        EXPECT_TRUE(kivtest::AwaitDelivered(p.sinkA, n, ob, 300000, &err)) << err;

        n->Close(0);
        EXPECT_TRUE(sinkB2.Wait([&] { return sinkB2.FindLocked(b2)->broken > 0; }, kivtest::kStepLimitMs,
                                "the restarted engine's OnStreamBroken", &err))
            << err;
        n->ReleaseLife();
        b2->ReleaseLife();
        p.ReleaseStreams();
        for (IKivTcp* t : {old, n})
            EXPECT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(t)->finalReleased; }, kivtest::kStepLimitMs,
                                     "final release on the reconnecting side", &err))
                << err;
        EXPECT_TRUE(sinkB2.Wait([&] { return sinkB2.FindLocked(b2)->finalReleased; }, kivtest::kStepLimitMs,
                                "final release on the restarted engine", &err))
            << err;
        e2->Destroy();
        p.DestroyEngines();
        kivtest::ExpectThreads(p.sinkA, "reconnecting side");
        kivtest::ExpectThreads(p.sinkB, "first peer");
        kivtest::ExpectThreads(sinkB2, "restarted peer");
    }
    baseline.Expect();
}

}  // namespace
