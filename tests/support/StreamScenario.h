#pragma once
// The main job of the library, end to end over two real engines: connect
// (accepting side pre-connect first, then both connect with 0), unreliable
// datagrams both ways, bytes and messages both ways at once with
// back-pressure, byte-exact and in order, then Close(0) on the connecting
// side gives the peer OnStreamBroken, both streams reach their final release,
// every callback ran on its thread and no two events of one stream
// overlapped, and the stream and buffer counters are back at their baseline
// once the engines are gone. The transport (loopback, replacement transport,
// namespaces) is the caller's choice.

#include <gtest/gtest.h>

#include <string>

#include "support/EngineBaseline.h"
#include "support/EnginePair.h"

namespace kivtest {

constexpr uint64_t kSurePressureBytes = 1ull << 20;

struct Scenario {
    PairConfig pair;
    Traffic ab;  // from the connecting side
    Traffic ba;  // from the accepting side
    uint32_t unsafeCount = 16;
    uint32_t unsafeLen = 300;
    int unsafeAttempts = 5;
    int unsafeWaitMs = 2000;
    // Gives up on delivery after this long even while data still moves.
    int deliverCapMs = 500000;
};

inline bool ExpectOrder(StreamSink& s, uint16_t id, const std::vector<std::string>& want, const char* side) {
    std::vector<std::string> got;
    for (const std::string& n : s.Order(id))
        if (std::find(want.begin(), want.end(), n) != want.end() && std::find(got.begin(), got.end(), n) == got.end())
            got.push_back(n);
    EXPECT_EQ(got, want) << side << " stream " << id << ": first calls in that order";
    return got == want;
}

inline void ExpectThreads(StreamSink& s, const char* side) {
    for (const std::string& f : s.ThreadFaults())
        ADD_FAILURE() << side << ": " << f;
    EXPECT_EQ(s.Overlaps(), 0) << side << ": stream events of one stream overlapped";
}

inline void RunStreamScenario(const Scenario& sc) {
    WarmUpEngines();
    EngineBaseline baseline;
    {
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(sc.pair, &err)) << err;
        IKivTcp* ta = p.a;
        IKivTcp* tb = p.b;
        const uint16_t idA = ta->GetStreamID(), idB = tb->GetStreamID();
        p.sinkA.With(ta, [&](StreamRecord* r) {
            EXPECT_EQ(r->connectCode, 0);
            EXPECT_EQ(r->connects, 1);
            EXPECT_FALSE(r->preConnect) << "pre-connect is the accepting side's";
        });
        p.sinkB.With(tb, [&](StreamRecord* r) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->connectCode, 0);
            EXPECT_EQ(r->connects, 1);
        });
        ExpectOrder(p.sinkB, idB, {"OnStreamPreConnect", "OnStreamConnect"}, "accepting");
        EXPECT_EQ(ta->IsConnected(), 1);
        EXPECT_EQ(tb->IsConnected(), 1);
        EXPECT_EQ(ta->GetDesStreamID(), idB);
        EXPECT_EQ(tb->GetDesStreamID(), idA);

        ASSERT_TRUE(SendUnsafe(ta, p.sinkB, tb, sc.unsafeCount, sc.unsafeLen, sc.unsafeAttempts, sc.unsafeWaitMs, &err))
            << "to the accepting side: " << err;
        ASSERT_TRUE(SendUnsafe(tb, p.sinkA, ta, sc.unsafeCount, sc.unsafeLen, sc.unsafeAttempts, sc.unsafeWaitMs, &err))
            << "to the connecting side: " << err;

        TrafficSender sa, sb;
        sa.Start(ta, &p.sinkA, sc.ab);
        sb.Start(tb, &p.sinkB, sc.ba);
        const SendOutcome oa = sa.Join();
        const SendOutcome ob = sb.Join();
        ASSERT_TRUE(AwaitDelivered(p.sinkB, tb, oa, sc.deliverCapMs, &err)) << "to the accepting side: " << err;
        ASSERT_TRUE(AwaitDelivered(p.sinkA, ta, ob, sc.deliverCapMs, &err)) << "to the connecting side: " << err;
        // Far more than the 250 packets a send queue takes before it refuses.
        if (sc.ab.bytes >= kSurePressureBytes && sc.ba.bytes >= kSurePressureBytes) {
            EXPECT_GT(oa.refusals + ob.refusals, 0u) << "the byte senders never met back-pressure";
        }

        ta->Close(0);
        ASSERT_TRUE(p.sinkB.Wait(
            [&] {
                StreamRecord* r = p.sinkB.FindLocked(tb);
                return r && r->broken > 0;
            },
            kStepLimitMs, "OnStreamBroken on the accepting side after Close(0)", &err))
            << err;
        EXPECT_EQ(tb->IsConnected(), 0);
        p.ReleaseStreams();
        ASSERT_TRUE(p.sinkA.Wait([&] { return p.sinkA.FindLocked(ta)->finalReleased; }, kStepLimitMs,
                                 "OnStreamFinalRelease of the connecting side", &err))
            << err;
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->finalReleased; }, kStepLimitMs,
                                 "OnStreamFinalRelease of the accepting side", &err))
            << err;
        p.sinkB.With(tb, [&](StreamRecord* r) { EXPECT_EQ(r->broken, 1); });
        ExpectOrder(p.sinkB, idB, {"OnStreamPreConnect", "OnStreamConnect", "OnStreamBroken", "OnStreamFinalRelease"},
                    "accepting");
        ExpectOrder(p.sinkA, idA, {"OnStreamConnect", "OnStreamFinalRelease"}, "connecting");
        p.DestroyEngines();
        ExpectThreads(p.sinkA, "connecting side");
        ExpectThreads(p.sinkB, "accepting side");
    }
    baseline.ExpectSettled();
}

}  // namespace kivtest
