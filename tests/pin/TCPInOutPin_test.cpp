// TCP pins between two real engines on loopback: the three ways a local
// connection comes in, half-close across the stream, resets, refused
// targets, the marker, client replacement, and the figures of the read gate
// and receive window.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pin/PinCommon.h"
#include "pin/PinHarness.h"

using namespace pintest;

namespace {

// A free port for a listening pin (taken from the kernel, then let go).
uint16_t FreePort() {
    Listener l;
    return l.port;
}

const size_t kEchoBytes = kivtest::Scaled<size_t>(8 << 20, 1 << 20);

}  // namespace

// ---------------------------------------------------------------- figures

TEST(PinFigures, ReadGateIsHalfTheSlowerSendSpeedWithinItsBounds) {
    struct Case {
        uint64_t spd, cur;
        int gate;
    } cases[] = {
        {0, 0, 128 * 1024},          // nothing measured yet
        {10000000, 0, 1024 * 1024},  // 5 MB/s half, capped at 1 MiB
        {1000000, 400000, 200000},   // the current speed is slower
        {1000000, 3000000, 500000},  // a faster current speed is not taken
        {100000, 0, 128 * 1024},     // below the floor
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivPinGate(c.spd, c.cur), c.gate) << c.spd << "/" << c.cur;
    EXPECT_EQ(GetTcpCacheGateSize(nullptr), 0x20000);
}

TEST(PinFigures, ReceiveWindowFollowsTheReceiveSpeedWithinItsClamps) {
    EXPECT_EQ(KivPinWindowFor(0), 0);
    EXPECT_EQ(KivPinWindowFor(1000), 0x20000);
    EXPECT_EQ(KivPinWindowFor(1000000), 1000000);
    EXPECT_EQ(KivPinWindowFor(100000000), 0x400000);
}

TEST(PinFigures, UdpBackPressureThresholdIsTwiceTheSendSpeedOrTwoMiB) {
    EXPECT_EQ(KivUdpPinInflightLimit(3000000), 6000000);
    EXPECT_EQ(KivUdpPinInflightLimit(500000), 0x200000);
    EXPECT_EQ(KivUdpPinInflightLimit(0), 0x200000);
}

TEST(PinFigures, TargetTextNeedsAPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:80", true, "127.0.0.1", 80},
        {"localhost:65535", true, "localhost", 65535},
        {"[::1]:8080", true, "::1", 8080},
        {"localhost", false, "", 0},
        {"::1", false, "", 0},
        {"[::1]", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:8x", false, "", 0},
        {":80", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        char host[64] = {};
        uint16_t port = 0;
        EXPECT_EQ(KivPinSplitHostPort(c.text, host, sizeof host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// ---------------------------------------------------------------- half-close

// The client writes N bytes and shuts its write side; the server echoes
// until end of input and closes; the client gets every byte and then end of
// input, and both pins end with a normal close.
TEST_F(PinPairTest, HalfCloseEchoThroughListenAndTargetPins) {
    EchoServer echo;
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", echo.l.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    const std::vector<unsigned char> data = RandomBytes(kEchoBytes, 7);
    std::thread w([&] {
        WriteAll(c, data.data(), data.size());
        shutdown(c, SHUT_WR);
    });
    const ReadOutcome got = ReadToEnd(c);
    w.join();
    EXPECT_EQ(got.error, 0) << strerror(got.error);
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.digest, Hash(data));
    close(c);
    ASSERT_TRUE(BothEnded());
    echo.Join();
    EXPECT_EQ(echo.echoed, data.size());
    EXPECT_EQ(log.Count("recv err"), 0);
    EXPECT_EQ(log.Count("send fail"), 0);
    EXPECT_NE(pinA->IsFinished(), 0);
    EXPECT_NE(pinB->IsFinished(), 0);
}

// The far side sends and closes at once, before the client read anything:
// the client's pin writes everything queued, then the client sees end of
// input. For a listening pin and for a handed-over socket.
class FarSideClosesFirst : public PinPairTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FarSideClosesFirst, QueuedDataIsWrittenBeforeTheEndOfInput) {
    const bool attach = GetParam();
    const std::vector<unsigned char> data = RandomBytes(kivtest::Scaled<size_t>(4 << 20, 512 << 10), 11);
    Listener server;
    std::thread s([&] {
        const int c = server.Accept();
        if (c < 0)
            return;
        WriteAll(c, data.data(), data.size());
        close(c);
    });
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", server.port), 1);
    int c = -1;
    if (attach) {
        Listener front;
        const int client = Connect(front.port);
        const int handed = front.Accept();
        ASSERT_GE(handed, 0);
        ASSERT_EQ(pinA->AttachSocket(handed), 1);
        c = client;
    } else {
        const uint16_t port = FreePort();
        ASSERT_EQ(pinA->InitListen(nullptr, port), 1);
        c = Connect(port);
    }
    ASSERT_GE(c, 0);
    s.join();
    // The server is gone before the client reads a byte.
    ASSERT_TRUE(log.WaitFor("local FIN"));
    const ReadOutcome got = ReadToEnd(c, false, 16384);
    EXPECT_EQ(got.error, 0) << strerror(got.error);
    EXPECT_EQ(got.bytes, data.size());
    EXPECT_EQ(got.digest, Hash(data));
    close(c);
    ASSERT_TRUE(BothEnded());
    EXPECT_EQ(log.Count("recv err"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FarSideClosesFirst, ::testing::Values(false, true));

// ---------------------------------------------------------------- resets and refusals

// The server resets mid-transfer: the client sees ECONNRESET and the stream
// is closed at once.
TEST_F(PinPairTest, ServerResetReachesTheClientAsAReset) {
    Listener server;
    std::atomic<bool> reset{false};
    std::thread s([&] {
        const int c = server.Accept();
        if (c < 0)
            return;
        std::vector<unsigned char> buf(65536);
        uint64_t got = 0;
        while (got < (1u << 20)) {
            const ssize_t r = recv(c, buf.data(), buf.size(), 0);
            if (r <= 0)
                break;
            got += static_cast<uint64_t>(r);
        }
        linger l{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(c);
        reset = true;
    });
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", server.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    std::atomic<bool> stopWriting{false};
    std::atomic<int> writeErr{0};
    std::thread w([&] {
        const std::vector<unsigned char> chunk = RandomBytes(65536, 3);
        while (!stopWriting && WriteAll(c, chunk.data(), chunk.size())) {
        }
        writeErr = errno;
    });
    const ReadOutcome got = ReadToEnd(c);
    stopWriting = true;
    shutdown(c, SHUT_RDWR);
    w.join();
    s.join();
    EXPECT_TRUE(reset.load());
    // The socket reports the reset once, to whichever of the two calls asks first.
    EXPECT_TRUE(got.error == ECONNRESET || writeErr == ECONNRESET)
        << "read: " << strerror(got.error) << ", write: " << strerror(writeErr);
    // The target pin meets the reset on its read or its write.
    ASSERT_TRUE(log.WaitLines(
        [](const std::vector<std::string>& lines) {
            for (const std::string& l : lines)
                if (l.find("(peer reset)") != std::string::npos || l.find("local TCP broken") != std::string::npos)
                    return true;
            return false;
        },
        kLimitMs));
    std::string err;
    EXPECT_TRUE(ep.sinkA.Wait(
        [&] {
            kivtest::StreamRecord* r = ep.sinkA.FindLocked(ep.a);
            return r && r->broken > 0;
        },
        kLimitMs, "the far stream breaks", &err))
        << err;
    close(c);
    ASSERT_TRUE(BothEnded());
}

// A refused target: SetDesTarget returns 0 and the far client sees end of input.
TEST_F(PinPairTest, RefusedTargetEndsTheFarClient) {
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(log.WaitFor("Incom new client"));
    DeadPort dead;
    EXPECT_EQ(pinB->SetDesTarget("127.0.0.1", dead.port), 0);
    EXPECT_EQ(log.Count("SetDesTarget 127.0.0.1-" + std::to_string(dead.port) + " failed"), 1);
    const ReadOutcome got = ReadToEnd(c);
    EXPECT_EQ(got.error, 0) << strerror(got.error);
    EXPECT_EQ(got.bytes, 0u);
    close(c);
}

TEST_F(PinPairTest, HostTextTargetConnectsAndTextWithoutAPortIsRefused) {
    // Refused on a pin of its own: a refusal tells the far side to end.
    ITCPInOutPin* lone = CreateTCPInOutPin();
    EXPECT_EQ(lone->SetDesTarget("localhost"), 0);
    EXPECT_EQ(log.Count("SetDesTarget localhost refused"), 1);
    lone->Destroy();
    EchoServer echo;
    const std::string text = "127.0.0.1:" + std::to_string(echo.l.port);
    ASSERT_EQ(pinB->SetDesTarget(text.c_str()), 1);
    EXPECT_EQ(log.Count("Target domain " + text + " connect ok"), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    const unsigned char hello[] = "hello";
    ASSERT_TRUE(WriteAll(c, hello, 5));
    shutdown(c, SHUT_WR);
    const ReadOutcome got = ReadToEnd(c, true);
    EXPECT_EQ(got.data, "hello");
    close(c);
    ASSERT_TRUE(BothEnded());
}

// ---------------------------------------------------------------- the marker

// Application bytes that happen to equal the marker are forwarded as data
// both ways; the connection goes on after them.
TEST_F(PinPairTest, ApplicationBytesEqualToTheMarkerPassAsData) {
    EchoServer echo;
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", echo.l.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    ASSERT_GE(c, 0);
    for (const char* part : {"byebye!", "after", "byebye!"}) {
        const size_t n = strlen(part);
        ASSERT_TRUE(WriteAll(c, reinterpret_cast<const unsigned char*>(part), n));
        std::vector<unsigned char> back(n);
        ASSERT_TRUE(ReadExactly(c, back.data(), n)) << part;
        EXPECT_EQ(std::string(back.begin(), back.end()), part);
    }
    shutdown(c, SHUT_WR);
    const ReadOutcome rest = ReadToEnd(c);
    EXPECT_EQ(rest.error, 0);
    EXPECT_EQ(rest.bytes, 0u);
    close(c);
    ASSERT_TRUE(BothEnded());
}

// A stream message of exactly the marker is the far side's end: the pin
// shuts down the write side of its socket.
TEST_F(PinPairTest, AMessageOfExactlyTheMarkerEndsTheLocalOutput) {
    Listener front;
    const int client = Connect(front.port);
    const int handed = front.Accept();
    ASSERT_GE(handed, 0);
    ASSERT_EQ(pinB->AttachSocket(handed), 1);
    const unsigned char data[] = "some data";
    ASSERT_EQ(ep.a->SendBuffEx(data, 9), 1);
    ASSERT_EQ(ep.a->SendBuffEx(reinterpret_cast<const unsigned char*>(kPinMarker), kPinMarkerLen), 1);
    const ReadOutcome got = ReadToEnd(client, true);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.data, "some data");
    EXPECT_TRUE(log.WaitFor("[GRACE] recv byebye from remote"));
    close(client);
}

// ---------------------------------------------------------------- listening pins

TEST_F(PinPairTest, ASecondClientReplacesTheFirst) {
    EchoServer echo;
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", echo.l.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen(nullptr, port), 1);
    EXPECT_EQ(log.Count("no address given, listening on 127.0.0.1 only"), 1);
    const int first = Connect(port);
    ASSERT_TRUE(log.WaitFor("Incom new client"));
    const int second = Connect(port);
    ASSERT_TRUE(log.WaitLines(
        [](const std::vector<std::string>& lines) {
            int n = 0;
            for (const std::string& l : lines)
                n += l.find("Incom new client") != std::string::npos;
            return n >= 2;
        },
        kLimitMs));
    // The first client's connection is closed by the pin.
    const ReadOutcome old = ReadToEnd(first);
    EXPECT_EQ(old.bytes, 0u);
    // The second one is served.
    const unsigned char ping[] = "ping";
    ASSERT_TRUE(WriteAll(second, ping, 4));
    unsigned char back[4];
    ASSERT_TRUE(ReadExactly(second, back, 4));
    EXPECT_EQ(memcmp(back, ping, 4), 0);
    close(first);
    close(second);
}

TEST_F(PinPairTest, WaitForRemoteReadyAndFinishedFlagOfARestart) {
    ITCPInOutPin* lone = CreateTCPInOutPin();
    // Unbound: not ready, at once.
    EXPECT_EQ(lone->WaitForRemoteReady(0), 0);
    // A listening pin without a stream ends at once.
    const uint16_t port = FreePort();
    ASSERT_EQ(lone->InitListen("127.0.0.1", port), 1);
    ASSERT_TRUE(log.WaitFor("CTCPInOutPin Recv Listen Thread Exit"));
    EXPECT_NE(lone->IsFinished(), 0);
    lone->Destroy();
    EXPECT_EQ(pinA->WaitForRemoteReady(0), 1);
    EXPECT_EQ(pinA->WaitForRemoteReady(0), 1);
    // A run on a connected stream keeps going: the finished flag of the
    // earlier run is not reported for it.
    ASSERT_EQ(pinA->InitListen("127.0.0.1", FreePort()), 1);
    EXPECT_EQ(pinA->IsFinished(), 0);
}

// ---------------------------------------------------------------- statistics

class PinStatSwitch : public PinPairTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PinStatSwitch, OnlyASetNonZeroValueGivesStatisticsLines) {
    const char* value = GetParam();
    setenv("TTCPG_PINSTAT", value, 1);
    KivPinStatResetForTest();
    const bool on = value[0] != '\0' && value[0] != '0';
    EXPECT_EQ(KivPinStatOn(), on);
    EchoServer echo;
    ASSERT_EQ(pinB->SetDesTarget("127.0.0.1", echo.l.port), 1);
    const uint16_t port = FreePort();
    ASSERT_EQ(pinA->InitListen("127.0.0.1", port), 1);
    const int c = Connect(port);
    const std::vector<unsigned char> data = RandomBytes(100000, 5);
    ASSERT_TRUE(WriteAll(c, data.data(), data.size()));
    shutdown(c, SHUT_WR);
    const ReadOutcome got = ReadToEnd(c);
    EXPECT_EQ(got.bytes, data.size());
    close(c);
    ASSERT_TRUE(BothEnded());
    EXPECT_EQ(log.Count("[PATTACH]") > 0, on);
    EXPECT_EQ(log.Count("[PTAIL]") > 0, on);
    EXPECT_EQ(log.Count("[PINFIN]") > 0, on);
    unsetenv("TTCPG_PINSTAT");
    KivPinStatResetForTest();
}

INSTANTIATE_TEST_SUITE_P(Values, PinStatSwitch, ::testing::Values("0", "", "1"));
