// Flow control through a pin: a slow reader behind a target pin (64 KiB
// every 10 ms) loses no byte, the pin's pending downstream bytes stay within
// about the stream's receive window, and in attach mode that window follows
// the receive speed within its clamps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pin/PinCommon.h"
#include "pin/PinHarness.h"
#include "pin/TCPInOutPin.h"
#include "stream/KivTcp.h"

using namespace pintest;

namespace {

const size_t kBytes = kivtest::Scaled<size_t>(24u << 20, 6u << 20);
constexpr size_t kSlowChunk = 65536;
constexpr int kSlowPauseMs = 10;

uint16_t FreePort() {
    Listener l;
    return l.port;
}

}  // namespace

TEST_F(PinPairTest, SlowReaderLosesNothingAndBoundsThePinsQueue) {
    Listener server;
    ReadOutcome got;
    std::atomic<int> maxWindow{0}, lastWindow{0};
    std::thread s([&] {
        const int c = server.Accept();
        if (c < 0)
            return;
        got = ReadToEnd(c, false, kSlowChunk, kSlowPauseMs);
        close(c);
    });
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", server.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    const std::vector<unsigned char> data = RandomBytes(kBytes, 21);
    // The window of the slow side's stream, sampled whenever the writer
    // finished a chunk (no timer of its own).
    std::thread w([&] {
        for (size_t at = 0; at < data.size(); at += kSlowChunk) {
            WriteAll(c, data.data() + at, std::min(kSlowChunk, data.size() - at));
            const int wnd = ep.b->GetFlowControlWindow();
            lastWindow = wnd;
            maxWindow = std::max(maxWindow.load(), wnd);
        }
        shutdown(c, SHUT_WR);
    });
    w.join();
    s.join();
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.digest, Hash(data));
    const int64_t peak = static_cast<CTCPInOutPin*>(pinB)->PeakPendingDown();
    // Within the largest window the stream offered, plus the messages in
    // flight when it closed (one read gate).
    EXPECT_LE(peak, static_cast<int64_t>(maxWindow.load()) + kPinGateMax) << "peak pending " << peak;
    // Steered by the receive speed: inside the clamps, off the default.
    const int wnd = ep.b->GetFlowControlWindow();
    EXPECT_GE(wnd, kPinWndMin);
    EXPECT_LE(wnd, kPinWndMax);
    printf(
        "slow reader: peak pending downstream %lld bytes, largest window %d, window while writing %d, at the end %d\n",
        static_cast<long long>(peak), maxWindow.load(), lastWindow.load(), wnd);
    RecordProperty("peak_pending_down", std::to_string(peak));
    close(c);
    ASSERT_TRUE(BothEnded());
}
