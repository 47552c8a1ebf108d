// The stream's connect outcome, close, broken link and the drop test, on
// pool-taken streams: alone with a test engine, or two joined in virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/RefJob.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "support/StreamPair.h"
#include "support/StreamScenario.h"

namespace {

using kivtest::StreamPair;
using kivtest::TestEngine;

struct Baseline : kivtest::EngineBaseline {
    Baseline() : EngineBaseline(true) {}
};

struct BrokenSink : IKivTcpSink {
    std::atomic<int> broken{0}, finalReleases{0}, localDestroys{0};
    void OnStreamBroken(IKivTcp*) override { broken.fetch_add(1); }
    void OnStreamFinalRelease(IKivTcp*) override { finalReleases.fetch_add(1); }
    void OnLocalTembrixDestroy(IKivTcp*) override { localDestroys.fetch_add(1); }
};

std::vector<int> JobTypes(TestEngine& e) {
    std::vector<int> v;
    for (const TestEngine::Job& j : e.PendingJobs())
        v.push_back(j.type);
    return v;
}

IKivSocketStream* SeamOf(CKivTcp* t) { return t->Machine().Stream(); }

// A connected pair, both ends with the given sink.
void ConnectPair(StreamPair& p, IKivTcpSink* sink = nullptr) {
    for (int i = 0; i < 2; ++i)
        p.Engine(i).sink = sink;
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.Connected(); }));
}

// ---- connect outcome ----

TEST(KivTcpConnect, BothEndsReportCodeZeroAndSizeTheirWindowsFromTheEngine) {
    Baseline base;
    {
        StreamPair p;
        ConnectPair(p);
        for (int i = 0; i < 2; ++i) {
            CKivSocket& s = p.Tcp(i)->Machine();
            EXPECT_EQ(s.m_SendChannel[1].SendRing().GetSize(), 131072u) << i;
            EXPECT_EQ(s.m_RecvChannel[1].RecvRing().GetSize(), 131072u) << i;
            EXPECT_EQ(s.m_SendChannel[0].SendRing().GetSize(), 256u) << i;
            EXPECT_EQ(p.Tcp(i)->GetKivCfg()[KivCfg::kByteWindow], 131072) << i;
        }
        EXPECT_EQ(p.Tcp(0)->WaitConnectEvent(0), 1) << "the opening side's synchronous Connect returns";
        EXPECT_EQ(p.Tcp(1)->WaitConnectEvent(0), 0) << "an accepted stream has no connect waiter";
    }
    base.Expect();
}

TEST(KivTcpConnect, TheWindowIndexOfTheConnectOptionsPicksFromTheTable) {
    struct Case {
        uint8_t index;
        uint32_t window;
    } cases[] = {{1, 64}, {13, 16384}, {12, 131072}, {5, 1024}};
    for (const Case& c : cases) {
        StreamPair p;
        p.Tcp(0)->GetKivLinkConnectInfo()->wndIndex = c.index;
        LogCapture log;
        ConnectPair(p);
        EXPECT_EQ(p.Tcp(0)->Machine().m_SendChannel[1].SendRing().GetSize(), c.window) << int(c.index);
        EXPECT_EQ(log.Count("1 set set wndsize " + std::to_string(c.window)), 1) << int(c.index);
    }
}

TEST(KivTcpConnect, ATimedOutConnectReportsItsCodeOnce) {
    StreamPair p;
    p.Hold(1, true);
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.ConnectCode(0) != -1; }));
    EXPECT_EQ(p.ConnectCode(0), kConnectTimeOut);
    EXPECT_EQ(p.Tcp(0)->Machine().GetState(), kLinkClosed);
    EXPECT_EQ(p.Tcp(0)->WaitConnectEvent(0), 1);
    p.Run(3000);
    int n = 0;
    for (const TestEngine::Event& e : p.Engine(0).Events())
        n += e.event == kivtest::kPairEventConnect;
    EXPECT_EQ(n, 1);
}

// ---- close ----

TEST(KivTcpClose, DelayRulesAndOnlyTheFirstCloseCounts) {
    struct Case {
        long delay;
        int32_t limit;
        bool delayCloseJob;
    } cases[] = {
        {0, 2000, true}, {500, 2000, false}, {1000, 2000, false}, {5000, 5000, false}, {900000, 600000, false}};
    for (const Case& c : cases) {
        StreamPair p;
        ConnectPair(p);
        CKivTcp* t = p.Tcp(0);
        EXPECT_EQ(t->Close(c.delay), 1) << c.delay;
        EXPECT_TRUE(SeamOf(t)->IsCloseRequested());
        EXPECT_EQ(SeamOf(t)->GetDelayedCloseLimit(), c.limit) << c.delay;
        EXPECT_EQ(t->LinkState().m_bDelayedClose.load(), c.delay != 0) << c.delay;
        const std::vector<int> jobs = JobTypes(p.Engine(0));
        EXPECT_EQ(jobs, c.delayCloseJob ? std::vector<int>{DODELAYCLOSE} : std::vector<int>{}) << c.delay;
        for (long again : {0L, 7000L}) {
            EXPECT_EQ(t->Close(again), 0) << c.delay;
            EXPECT_EQ(SeamOf(t)->GetDelayedCloseLimit(), c.limit) << c.delay;
            EXPECT_EQ(JobTypes(p.Engine(0)).size(), jobs.size()) << c.delay;
        }
    }
}

TEST(KivTcpClose, ANeverConnectedStreamLogsAndClosesLocally) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 21);
    {
        LogCapture log;
        EXPECT_EQ(t->Close(3000), 1);
        EXPECT_EQ(log.Count("kivtcp 21 not connected,so local destroy"), 1);
    }
    EXPECT_EQ(JobTypes(e), std::vector<int>{DOLOCALCLOSE});
    e.RunJobs();
    EXPECT_EQ(t->Close(0), 0);
    EXPECT_EQ(e.Pending(), 0u);
    t->Release();
    base.Expect();
}

TEST(KivTcpClose, CloseZeroSendsTheFinAndThePeerReportsItsBrokenLinkOnce) {
    Baseline base;
    BrokenSink sink;
    {
        StreamPair p;
        ConnectPair(p, &sink);
        LogCapture log;
        ASSERT_EQ(p.Tcp(0)->Close(0), 1);
        ASSERT_TRUE(p.RunUntil([&] {
            return p.Tcp(0)->Machine().GetState() == kLinkClosed && p.Tcp(1)->Machine().GetState() == kLinkClosed;
        }));
        p.Run(3000);
        EXPECT_EQ(sink.broken.load(), 1) << "only the peer hears of a broken link";
        EXPECT_EQ(log.Count("OnStreamBroken Direct:0 - Mode:0 - 2 - 1 mp:0 - master:0"), 1);
        EXPECT_EQ(log.Count("begin to reconnect"), 0) << "an accepted stream never reconnects";
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(p.Tcp(i)->Wait(0), 1) << i;
            EXPECT_FALSE(p.Tcp(i)->HasResidualBuffs()) << i;
        }
    }
    EXPECT_EQ(sink.finalReleases.load(), 2);
    base.Expect();
}

TEST(KivTcpClose, ADelayedCloseSendsWhatWasQueuedAndClosesAtTheNextSecondStep) {
    Baseline base;
    BrokenSink sink;
    {
        StreamPair p;
        ConnectPair(p, &sink);
        std::vector<unsigned char> data(200000, 0x33);
        ASSERT_TRUE(p.Write(0, 1, data.data(), static_cast<int>(data.size())));
        ASSERT_EQ(p.Tcp(0)->Close(1), 1);
        const uint64_t start = p.Clock().Now();
        ASSERT_TRUE(p.RunUntil([&] { return p.Tcp(1)->Machine().GetState() == kLinkClosed; }));
        EXPECT_LE(p.Clock().Now() - start, 2100u);
        uint64_t got = 0;
        for (const TestEngine::Event& e : p.Engine(1).Events())
            if (e.event == 102)
                got += e.data.size();
        EXPECT_EQ(got, data.size()) << "nothing queued before the close is dropped";
        EXPECT_EQ(sink.broken.load(), 1);
    }
    base.Expect();
}

TEST(KivTcpClose, WaitForCloseReportsTheRealClose) {
    Baseline base;
    StreamPair p;
    ConnectPair(p);
    CKivTcp* t = p.Tcp(0);
    t->AddLife();
    std::atomic<bool> closed{false};
    std::thread algo([&] {
        // The streams' threads: idle until the close was asked for.
        while (!SeamOf(t)->IsCloseRequested())
            std::this_thread::yield();
        closed = p.RunUntil([&] { return t->Machine().GetState() == kLinkClosed; }, 10000);
    });
    LogCapture log;
    EXPECT_EQ(t->WaitForClose(), 1);
    algo.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(log.Count("Wait for stream 1 close ok"), 1);
    p.Settle();
    EXPECT_EQ(t->GetLifeCount(), 0) << "the life goes either way";
}

TEST(KivTcpClose, WaitForCloseOnAStreamThatNeverConnectedDestroysIt) {
    Baseline base;
    TestEngine e;
    CKivTcp* t = kivtest::TakeStream(e, 22);
    t->AddLife();
    EXPECT_EQ(t->WaitForClose(), 1);
    e.RunJobs();
    EXPECT_EQ(t->GetLifeCount(), 0);
    t->Release();
    base.Expect();
}

// ---- broken link ----

TEST(KivTcpBroken, TriggeredBreakReportsOnBothEndsAndClosesThem) {
    Baseline base;
    BrokenSink sink;
    {
        StreamPair p;
        ConnectPair(p, &sink);
        LogCapture log;
        EXPECT_EQ(p.Tcp(0)->TrigBroken(0), 1);
        const std::vector<TestEngine::Job> jobs = p.Engine(0).PendingJobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].type, DOTRIGBROKENEVENT);
        EXPECT_EQ(jobs[0].code, 4);
        ASSERT_TRUE(p.RunUntil([&] { return sink.broken.load() == 2; }));
        EXPECT_EQ(log.Count("Trig OnStreamBroken Direct:1 - Mode:0 - 1 - 2"), 1);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(p.Tcp(i)->Machine().GetState(), kLinkClosed) << i;
        // A second trigger finds the link closed.
        EXPECT_EQ(p.Tcp(0)->TrigBroken(0), 1);
        p.Run(100);
        EXPECT_EQ(sink.broken.load(), 2);
    }
    base.Expect();
}

TEST(KivTcpBroken, NothingAfterTheEnginesCloseNotice) {
    Baseline base;
    BrokenSink sink;
    TestEngine e;
    e.sink = &sink;
    CKivTcp* t = kivtest::TakeStream(e, 23);
    t->NotifyLocalClose();
    EXPECT_EQ(t->TrigBroken(1), 0);
    EXPECT_EQ(t->Close(0), 1);
    EXPECT_EQ(e.Pending(), 0u) << "no job after the notice";
    EXPECT_EQ(sink.localDestroys.load(), 1);
    t->Release();
    base.Expect();
}

TEST(KivTcpBroken, ALinkTimeOutBreaksBothEnds) {
    BrokenSink sink;
    StreamPair p;
    ConnectPair(p, &sink);
    // The peer goes silent.
    p.Hold(0, true);
    p.Hold(1, true);
    ASSERT_TRUE(p.RunUntil([&] { return sink.broken.load() == 2; }, 60000));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(p.Tcp(i)->Machine().GetState(), kLinkClosed) << i;
}

// ---- leaving the tables ----

TEST(KivTcpDrop, AClosedStreamWithoutLivesGoesOnlyAfterItsQuietTimes) {
    StreamPair p;
    p.Hold(1, true);
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return p.ConnectCode(0) == kConnectTimeOut; }));
    CKivTcp* t = p.Tcp(0);
    ASSERT_EQ(t->Machine().GetState(), kLinkClosed);
    t->SetLastActivity(p.Clock().Now());
    t->AddLife();
    p.Clock().Advance(5000);
    EXPECT_FALSE(t->IsDroped()) << "the application still holds it";
    t->ReleaseLife();
    p.Settle();
    t->SetLastActivity(p.Clock().Now());
    p.Clock().Advance(3000);
    EXPECT_FALSE(t->IsDroped()) << "active 3000 ms ago";
    p.Clock().Advance(1);
    EXPECT_TRUE(t->IsDroped());
    EXPECT_TRUE(t->IsDroped());
    EXPECT_FALSE(t->IsValued()) << "a closed stream needs no timers";
}

TEST(KivTcpDrop, ALiveLinkStaysUntilTheEnginesNotice) {
    StreamPair p;
    ConnectPair(p);
    CKivTcp* t = p.Tcp(0);
    p.Clock().Advance(10000);
    EXPECT_FALSE(t->IsDroped());
    EXPECT_TRUE(t->IsValued());
    t->NotifyLocalClose();
    EXPECT_TRUE(t->IsDroped()) << "after the notice only lives hold it";
}

// ---- over two real engines ----

using kivtest::EnginePair;
using kivtest::StreamRecord;

// The accepting side's stream whose peer is t, other than skip.
uint16_t AcceptedFor(kivtest::StreamSink& sink, IKivTcp* t, std::string* err) {
    uint16_t id = 0;
    sink.Wait(
        [&] {
            for (auto& r : sink.RecordsLocked())
                if (r->connects > 0 && r->connectCode == 0 && r->tcp && !r->finalReleased &&
                    r->tcp->GetDesStreamID() == t->GetStreamID())
                    id = r->id;
            return id != 0;
        },
        kivtest::kStepLimitMs, "the accepted stream", err);
    return id;
}

TEST(KivTcpEngines, CloseZeroBreaksThePeerOnItsAlgorithmThreadAndBothStreamsGo) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(kivtest::PairConfig(), &err)) << err;
        IKivTcp* ta = p.a;
        IKivTcp* tb = p.b;
        kivtest::Traffic tr;
        tr.bytes = 4 << 20;
        tr.seed = 7;
        kivtest::TrafficSender s;
        s.Start(ta, &p.sinkA, tr);
        ASSERT_TRUE(kivtest::AwaitDelivered(p.sinkB, tb, s.Join(), 60000, &err)) << err;
        // The accepting side closes this time.
        LogCapture log;
        EXPECT_EQ(tb->Close(0), 1);
        EXPECT_EQ(tb->Close(0), 0);
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken of the connecting side", &err))
            << err;
        EXPECT_EQ(ta->IsConnected(), 0);
        EXPECT_EQ(log.Count("begin to reconnect"), 0) << "no auto-reconnect flag";
        p.ReleaseStreams();
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->finalReleased; }, kivtest::kStepLimitMs,
                                 "final release of the connecting side", &err))
            << err;
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->finalReleased; }, kivtest::kStepLimitMs,
                                 "final release of the accepting side", &err))
            << err;
        p.sinkB.With(tb, [](StreamRecord* r) { EXPECT_EQ(r->broken, 0) << "the closing side hears nothing"; });
        p.DestroyEngines();
        kivtest::ExpectThreads(p.sinkA, "connecting side");
        kivtest::ExpectThreads(p.sinkB, "accepting side");
    }
    baseline.Expect();
}

TEST(KivTcpEngines, WaitForCloseSendsWhatWasQueuedAndReportsTheClose) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(kivtest::PairConfig(), &err)) << err;
        IKivTcp* ta = p.a;
        IKivTcp* tb = p.b;
        kivtest::Traffic tr;
        tr.bytes = 2 << 20;
        tr.seed = 8;
        kivtest::TrafficSender s;
        s.Start(ta, &p.sinkA, tr);
        const kivtest::SendOutcome sent = s.Join();
        LogCapture log;
        // Whatever is still queued goes out before the FIN.
        EXPECT_EQ(ta->WaitForClose(), 1);
        p.a = nullptr;  // WaitForClose released the application's life
        EXPECT_EQ(log.Count("close ok"), 1);
        ASSERT_TRUE(kivtest::AwaitDelivered(p.sinkB, tb, sent, 60000, &err)) << err;
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken of the accepting side", &err))
            << err;
        p.ReleaseStreams();
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->finalReleased; }, kivtest::kStepLimitMs,
                                 "final release of the closed side", &err))
            << err;
        p.DestroyEngines();
    }
    baseline.Expect();
}

TEST(KivTcpEngines, ATriggeredBreakReconnectsAStreamWithTheFlag) {
    kivtest::WarmUpEngines();
    kivtest::EngineBaseline baseline;
    {
        EnginePair p;
        kivtest::PairConfig c;
        c.useInfo = true;
        c.info.flags = kKivConnectAutoReconnect;
        c.info.wndIndex = 1;
        std::string err;
        ASSERT_TRUE(p.Open(c, &err)) << err;
        IKivTcp* ta = p.a;
        IKivTcp* tb = p.b;
        LogCapture log;
        EXPECT_EQ(ta->TrigBroken(0), 1);
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken of the triggering side", &err))
            << err;
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken of its peer", &err))
            << err;
        // The replacement: same target, same options, its own connect.
        IKivTcp* fresh = nullptr;
        ASSERT_TRUE(p.sinkA.Wait(
            [&] {
                for (auto& r : p.sinkA.RecordsLocked())
                    if (r->tcp != ta && r->connects > 0 && r->connectCode == 0)
                        fresh = r->tcp;
                return fresh != nullptr;
            },
            kivtest::kStepLimitMs, "OnStreamConnect(0) of the replacement", &err))
            << err;
        EXPECT_EQ(log.Count("begin to reconnect 127.0.0.1-" + std::to_string(p.portB)), 1);
        EXPECT_EQ(fresh->GetKivLinkConnectInfo()->flags & kKivConnectAutoReconnect, kKivConnectAutoReconnect);
        EXPECT_EQ(fresh->GetKivLinkConnectInfo()->wndIndex, 1);
        EXPECT_NE(AcceptedFor(p.sinkB, fresh, &err), 0) << err;
        // The replacement has no application life; a close by the peer ends it
        // without a further reconnect from the accepting side.
        p.ReleaseStreams();
        p.DestroyEngines();
        kivtest::ExpectThreads(p.sinkA, "connecting side");
        kivtest::ExpectThreads(p.sinkB, "accepting side");
    }
    baseline.Expect();
}

}  // namespace
