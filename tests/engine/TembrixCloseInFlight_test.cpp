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
#include "support/FillSendWindow.h"
#include "tembrix/ITembrix.h"

namespace {

using kivtest::EnginePair;
using kivtest::Scaled;

constexpr int kChunk = 16384;
// A bound on what one stream queues, should its window never fill.
constexpr uint64_t kFillCap = 32ull << 20;

TEST(TembrixCloseInFlight, CloseWithoutDelayMarksPacketsTheSenderIsSending) {
    const int rounds = Scaled(12, 4);
    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        EnginePair p;
        std::string err;
        ASSERT_TRUE(p.Open({}, &err)) << err;
        IKivTcp* tb = p.b;
        const uint64_t sent = kivtest::FillSendWindow(p.a, kChunk, kFillCap);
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
