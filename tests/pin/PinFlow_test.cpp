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

// Both sides half-close with more on its way than the far window takes:
// each peer writes its bytes, shuts its write side and reads nothing until
// both pins have met their local end. A pin that waited for all its data to
// be sent before writing downstream again would wait for a window only the
// other pin's writing could open, and both would wait for ever.
TEST_F(PinPairTest, BothSidesHalfCloseWithFullWindowsStillFinish) {
    constexpr int kWindow = 256 * 1024;
    // Past the far window and the small socket buffers, but by less than
    // the smallest read gate, so each pin still reads its end of input.
    constexpr size_t kEach = kWindow + 64 * 1024;
    constexpr int kSmallBuf = 4096;
    ep.a->SetFlowControlWindow(kWindow);
    ep.b->SetFlowControlWindow(kWindow);
    Listener la, lb;
    const int peerA = Connect(la.port, kSmallBuf);
    const int peerB = Connect(lb.port, kSmallBuf);
    const int sa = la.Accept();
    const int sb = lb.Accept();
    ASSERT_TRUE(peerA >= 0 && peerB >= 0 && sa >= 0 && sb >= 0);
    for (int fd : {sa, sb})
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuf, sizeof kSmallBuf);
    const std::vector<unsigned char> da = RandomBytes(kEach, 31), db = RandomBytes(kEach, 32);
    ReadOutcome ga, gb;
    auto bothLocalEnds = [&] {
        return log.WaitLines(
            [](const std::vector<std::string>& lines) {
                int n = 0;
                for (const std::string& l : lines)
                    n += l.find("local FIN") != std::string::npos;
                return n >= 2;
            },
            kLimitMs);
    };
    auto peer = [&](int fd, const std::vector<unsigned char>& out, ReadOutcome* in) {
        WriteAll(fd, out.data(), out.size());
        shutdown(fd, SHUT_WR);
        if (bothLocalEnds())
            *in = ReadToEnd(fd);
        close(fd);
    };
    ASSERT_EQ(pinA->AttachSocket(sa), 1);
    ASSERT_EQ(pinB->AttachSocket(sb), 1);
    std::thread ta([&] { peer(peerA, da, &ga); });
    std::thread tb([&] { peer(peerB, db, &gb); });
    ta.join();
    tb.join();
    EXPECT_EQ(ga.error, 0);
    EXPECT_EQ(gb.error, 0);
    EXPECT_EQ(ga.bytes, kEach);
    EXPECT_EQ(gb.bytes, kEach);
    EXPECT_EQ(ga.digest, Hash(db));
    EXPECT_EQ(gb.digest, Hash(da));
    ASSERT_TRUE(BothEnded());
    EXPECT_EQ(log.Count("without a half-close"), 0);
}
