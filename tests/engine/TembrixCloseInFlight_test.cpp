// A close without delay while a bulk send is in flight: the close marks the
// unacknowledged packets of the send ring with the FIN flag while the
// process-wide sender is still framing and sending some of them. Two real
// engines on loopback, so the marking and the sender's threads meet as they
// do in use; the close still completes on both ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stream/KivTcp.h"
#include "support/EnginePair.h"
#include "tembrix/ITembrix.h"

namespace {

using kivtest::EnginePair;
using kivtest::Scaled;

constexpr int kChunk = 16384;
// A bound on what one stream queues, should its window never fill.
constexpr uint64_t kFillCap = 32ull << 20;
// How long a refused send waits for room (the stream's wait event) before it
// looks again.
constexpr unsigned long kRoomWaitMs = 50;

// Sends until the stream refuses a chunk while packets are in its send rings,
// so the close finds packets queued at the sender; returns the bytes accepted.
uint64_t SendUntilRefused(IKivTcp* t) {
    const std::vector<unsigned char> chunk(kChunk, 0xa5);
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

TEST(TembrixCloseInFlight, CloseWithoutDelayMarksPacketsTheSenderIsSending) {
    const int rounds = Scaled(12, 4);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open({}, &err)) << err;
        IKivTcp* tb = p.b;
        const uint64_t sent = SendUntilRefused(p.a);
        ASSERT_GT(sent, 0u);
        p.a->Close(0);
        // The FIN, or a data packet marked ahead of it, ends the peer's link.
        ASSERT_TRUE(p.sinkB.Wait([&] { return p.sinkB.FindLocked(tb)->broken > 0; }, kivtest::kStepLimitMs,
                                 "OnStreamBroken after Close(0)", &err))
            << err;
        uint64_t got = 0;
        p.sinkB.Wait([&] { return got = p.sinkB.FindLocked(tb)->bytes, true; }, 0, "");
        EXPECT_LE(got, sent);
    }
}

}  // namespace
