// Engine teardown right behind its streams: a stream destroyed in the middle
// of a bulk send still has packets in its send rings, and its worker pass may
// still be sending them when the engine closes. The close must free them
// without racing that pass, and leave no stream or buffer behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "tembrix/ITembrix.h"

namespace {

using kivtest::EnginePair;
using kivtest::Scaled;
using kivtest::StreamRecord;

constexpr int kChunk = 51200;
// A bound on what one stream queues, should its window never fill.
constexpr uint64_t kFillCap = 64ull << 20;
// How long a refused send waits for room (the stream's wait event) before it
// looks again.
constexpr unsigned long kRoomWaitMs = 50;

// Sends as the probe does until the window refused a chunk while packets
// were in flight in the stream's send rings (what its close then leaves);
// returns the bytes accepted.
uint64_t FillSendWindow(IKivTcp* t) {
    const std::vector<unsigned char> chunk(kChunk, 0x5a);
    CKivTcp* tcp = static_cast<CKivTcp*>(t);
    uint64_t sent = 0;
    while (sent < kFillCap && t->IsConnected()) {
        if (t->SendBuff(chunk.data(), kChunk) == 1) {
            sent += kChunk;
            continue;
        }
        if (tcp->HasResidualBuffs())
            break;
        t->GetWaitEvent()->Wait(kRoomWaitMs);
    }
    return sent;
}

// Opens `n` more streams from the pair's connecting engine to its peer and
// waits for their connect events.
bool ConnectMore(EnginePair& p, int n, std::vector<IKivTcp*>& out, std::string* err) {
    for (int i = 0; i < n; ++i) {
        IKivTcp* t = p.engineA->Connect(p.cfg.b.addr.c_str(), p.portB, 0, 0, 0, kivtest::kConnectCfgValue, nullptr,
                                        nullptr, nullptr, 0);
        if (!t) {
            *err = "Connect returned null";
            return false;
        }
        out.push_back(t);
    }
    return p.sinkA.Wait(
        [&] {
            for (IKivTcp* t : out) {
                StreamRecord* r = p.sinkA.FindLocked(t);
                if (!r || r->connects == 0)
                    return false;
            }
            return true;
        },
        kivtest::kStepLimitMs, "OnStreamConnect of every extra stream", err);
}

// The probe's teardown, repeated: the streams go, then at once their engine,
// while the engine's worker shards are still busy sending the packets they
// left. Each round is its own pair, so every round starts with busy sends.
TEST(TembrixClose, EngineDestroyedRightAfterStreamsWithQueuedPacketsLeavesNothing) {
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    const int rounds = Scaled(40, 16);
    constexpr int kExtraStreams = 3;
    const kivtest::PairConfig cfg;
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open(cfg, &err)) << err;
        std::vector<IKivTcp*> streams;
        ASSERT_TRUE(ConnectMore(p, kExtraStreams, streams, &err)) << err;
        streams.push_back(p.a);
        p.a = nullptr;
        for (IKivTcp* t : streams)
            EXPECT_GT(FillSendWindow(t), 0u);
        for (IKivTcp* t : streams)
            t->Destroy();
        p.engineA->Destroy();
        p.engineA = nullptr;
        // The peer's side ends as the destructor ends it: life, then engine.
    }
    base.ExpectSettled();
}

}  // namespace
