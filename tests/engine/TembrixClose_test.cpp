// Teardown right behind a bulk send. A stream destroyed in the middle of it
// still has packets in its send rings, and its worker pass may still be
// sending them when the engine closes: the close frees them without racing
// that pass and leaves no stream or buffer behind. An orderly close gets
// what the receiving link acknowledged to the receiving application.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/PackHead.h"
#include "link/KivInfo.h"
#include "stream/KivTcp.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/FillSendWindow.h"
#include "tembrix/ITembrix.h"

namespace {

using kivtest::EnginePair;
using kivtest::Scaled;
using kivtest::StreamRecord;

constexpr int kChunk = 51200;
// A bound on what one stream queues, should its window never fill.
constexpr uint64_t kFillCap = 64ull << 20;
// The FIN's one payload byte.
constexpr uint64_t kFinPayload = 1;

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
// while the engine's worker shard is still busy sending the packets they
// left. Each round is its own pair, so every round starts with busy sends.
TEST(TembrixClose, EngineDestroyedRightAfterStreamsWithQueuedPacketsLeavesNothing) {
    kivtest::WarmEngines warm;
    kivtest::EngineBaseline base;
    const int rounds = Scaled(40, 16);
    constexpr int kExtraStreams = 3;
    kivtest::PairConfig cfg;
    // One shard of each kind, as the throughput probe has: every stream's
    // send loop runs on the same worker, busy up to the close.
    cfg.settings = [](ITembrix* e) { e->SetServerBlockSize(1); };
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
            EXPECT_GT(kivtest::FillSendWindow(t, kChunk, kFillCap), 0u);
        for (IKivTcp* t : streams)
            t->Destroy();
        p.engineA->Destroy();
        p.engineA = nullptr;
        // The peer's side ends as the destructor ends it: life, then engine.
    }
    base.ExpectSettled();
}

// An orderly close right behind the last send. A close without delay drops
// what the sender had not yet framed into packets, so the message it cut
// short never completes; everything else the receiving link acknowledged
// reaches the receiving application, whole messages only, by the time its
// stream is finally released (the broken event may come before the last
// reads, which the event threads still deliver).
TEST(TembrixClose, OrderlyCloseRightAfterABulkSendDeliversWhatWasAcknowledged) {
    // Each round waits out the closed stream's idle time before it leaves.
    const int rounds = Scaled(4, 3);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open({}, &err)) << err;
        IKivTcp* ta = p.a;
        IKivTcp* tb = p.b;
        const uint64_t sent = kivtest::FillSendWindow(ta, kChunk, kFillCap);
        ASSERT_GT(sent, 0u);
        ta->Close(0);
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken after Close(0)", &err))
            << err;
        // The read events of a stream hold it: its final release comes after
        // the last of them.
        p.b->ReleaseLife();
        p.b = nullptr;
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->finalReleased; }, kivtest::kStepLimitMs,
                                 "final release of the accepting side", &err))
            << err;
        uint64_t got = 0;
        p.sinkB.Wait([&] { return got = p.sinkB.FindLocked(tb)->bytes, true; }, 0, "");
        // The sender still holds its stream, so its figures stay readable.
        const uint64_t acked = static_cast<CKivInfo*>(ta->GetKivInfo())->m_nAckBytes.Get();
        EXPECT_LE(got, sent);
        EXPECT_EQ(got % kChunk, 0u) << "a message arrived in part";
        // Acknowledged payload counts each message's head and the FIN's byte.
        const uint64_t framed = got + (got / kChunk) * kPackHeadSize + kFinPayload;
        EXPECT_LE(acked, framed + kPackHeadSize + kChunk) << "acknowledged beyond one cut message: " << acked - framed;
    }
}

// Holds the first read callback (a pass of an event shard) until the engine
// tells its streams it is closing, or for kHoldMs; notes whether the two met.
class HoldingSink : public kivtest::StreamSink {
public:
    static constexpr int kHoldMs = 300;
    void OnStreamRead(IKivTcp* t, const unsigned char* d, int n) override {
        StreamSink::OnStreamRead(t, d, n);
        std::unique_lock<std::mutex> l(m_holdMu);
        if (m_held)
            return;
        m_held = m_inPass = true;
        m_holdCv.notify_all();
        // Bounded: a close that waits for this pass must get it back.
        m_holdCv.wait_for(l, std::chrono::milliseconds(kHoldMs), [&] { return m_closeSeen; });
        m_inPass = false;
    }
    void OnLocalTembrixDestroy(IKivTcp* t) override {
        {
            std::lock_guard<std::mutex> l(m_holdMu);
            m_closeSeen = true;
            if (m_inPass)
                m_overlapped = true;
            m_holdCv.notify_all();
        }
        StreamSink::OnLocalTembrixDestroy(t);
    }
    void WaitHeld() {
        std::unique_lock<std::mutex> l(m_holdMu);
        m_holdCv.wait(l, [&] { return m_held; });
    }
    bool Overlapped() {
        std::lock_guard<std::mutex> l(m_holdMu);
        return m_overlapped;
    }

private:
    std::mutex m_holdMu;
    std::condition_variable m_holdCv;
    bool m_held = false, m_inPass = false, m_closeSeen = false, m_overlapped = false;
};

// The close's stream work (the closing notice, then the drain that frees
// what streams left) starts only once no worker pass that found the engine
// open is still running: here a read callback that is still in its pass.
TEST(TembrixClose, CloseWaitsForAWorkerPassStillRunning) {
    EnginePair p;
    std::string err;
    ASSERT_TRUE(p.Open({}, &err)) << err;
    HoldingSink holder;
    p.engineB->SetSink(&holder);
    const std::vector<unsigned char> chunk(kChunk, 0x5a);
    ASSERT_EQ(p.a->SendBuff(chunk.data(), kChunk), 1);
    holder.WaitHeld();
    p.b->ReleaseLife();
    p.b = nullptr;
    p.engineB->Destroy();
    p.engineB = nullptr;
    EXPECT_FALSE(holder.Overlapped()) << "streams were told of the close while a pass still ran";
}

}  // namespace
