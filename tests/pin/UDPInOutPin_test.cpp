// UDP pins between two real engines on loopback: an echo through two pins
// with every datagram size up to the largest, replies that follow the
// latest sender, the fixed target and its refusal, empty datagrams, the
// unhook at Destroy, and the pin's own receive thread.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pin/PinHarness.h"
#include "tembrix/IUDPSink.h"

using namespace pintest;

namespace {

int UdpSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    return fd;
}

uint16_t FreeUdpPort() {
    const int fd = UdpSocket();
    const uint16_t p = LocalPort(fd);
    close(fd);
    return p;
}

void SendTo(int fd, uint16_t port, const std::vector<unsigned char>& d) {
    sockaddr_in to = Loopback(port);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// One datagram within the limit; -2 on time-out.
long RecvOne(int fd, std::vector<unsigned char>& out, int limitMs = kLimitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0)
        return -2;
    out.resize(65536);
    const ssize_t r = recv(fd, out.data(), out.size(), 0);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return r;
}

// Echoes every datagram to its sender until closed.
class UdpEcho {
public:
    UdpEcho() : fd(UdpSocket()), port(LocalPort(fd)) {
        m_t = std::thread([this] {
            std::vector<unsigned char> buf(65536);
            for (;;) {
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                const ssize_t r = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (r < 0)
                    break;
                if (r == 1 && buf[0] == 0xff)
                    break;  // the stop datagram
                sendto(fd, buf.data(), static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~UdpEcho() {
        const int s = UdpSocket();
        SendTo(s, port, {0xff});
        close(s);
        m_t.join();
        close(fd);
    }
    int fd;
    uint16_t port;

private:
    std::thread m_t;
};

class UdpPinTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(ep.Open(kivtest::PairConfig{}, &err)) << err;
        pinA = CreateUDPInOutPin();
        pinB = CreateUDPInOutPin();
        ASSERT_NE(pinA, nullptr);
        ASSERT_NE(pinB, nullptr);
        pinA->BindSink(ep.a, nullptr);
        pinB->BindSink(ep.b, nullptr);
        portA = FreeUdpPort();
        ASSERT_NE(pinA->InitListen("127.0.0.1", portA), 0);
        ASSERT_NE(pinB->InitListen(nullptr, 0), 0);
        pinB->SetDesTarget("127.0.0.1", echo.port);
    }
    void TearDown() override {
        if (pinA)
            pinA->Destroy();
        if (pinB)
            pinB->Destroy();
        ep.ReleaseStreams();
        ep.DestroyEngines();
    }
    LogCapture log;
    UdpEcho echo;
    kivtest::EnginePair ep;
    IUDPInOutPin* pinA = nullptr;
    IUDPInOutPin* pinB = nullptr;
    uint16_t portA = 0;
};

}  // namespace

TEST_F(UdpPinTest, EchoKeepsEveryDatagramWholeUpToTheLargest) {
    const int c = UdpSocket();
    for (int size : {1, 512, 1200, 2048, 2049, 8000, 65507}) {
        const std::vector<unsigned char> d = RandomBytes(static_cast<size_t>(size), static_cast<uint64_t>(size));
        SendTo(c, portA, d);
        std::vector<unsigned char> back;
        ASSERT_EQ(RecvOne(c, back), size) << "datagram of " << size;
        EXPECT_EQ(back, d) << "datagram of " << size;
    }
    close(c);
}

TEST_F(UdpPinTest, RepliesFollowTheLatestSenderAndIgnoreEmptyDatagrams) {
    const int c1 = UdpSocket();
    const int c2 = UdpSocket();
    for (int round = 0; round < 4; ++round) {
        const int c = round % 2 ? c2 : c1;
        const std::vector<unsigned char> d = RandomBytes(100, static_cast<uint64_t>(round + 1));
        SendTo(c, portA, d);
        std::vector<unsigned char> back;
        ASSERT_EQ(RecvOne(c, back), 100) << "round " << round;
        EXPECT_EQ(back, d);
    }
    // c2 sent last. An empty datagram from c1 does not make it the latest:
    // a message from the far stream still goes to c2.
    SendTo(c1, portA, {});
    const unsigned char note[] = "note";
    ASSERT_EQ(ep.b->SendBuffEx(note, 4), 1);
    std::vector<unsigned char> back;
    ASSERT_EQ(RecvOne(c2, back), 4);
    EXPECT_EQ(std::string(back.begin(), back.end()), "note");
    pollfd p{c1, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    close(c1);
    close(c2);
}

TEST_F(UdpPinTest, PortZeroIsRefusedAndTheFixedTargetStays) {
    pinB->SetDesTarget("127.0.0.1", 0);
    pinB->SetDesTarget(nullptr, 9);
    EXPECT_EQ(log.Count("des target can not null ip or 0 port"), 2);
    const int c = UdpSocket();
    const std::vector<unsigned char> d = RandomBytes(300, 9);
    SendTo(c, portA, d);
    std::vector<unsigned char> back;
    ASSERT_EQ(RecvOne(c, back), 300);
    EXPECT_EQ(back, d);
    close(c);
}

TEST_F(UdpPinTest, AfterDestroyTheStreamHandsThePinNothing) {
    pinA->Destroy();
    pinA = nullptr;
    const unsigned char note[] = "to the sink";
    ASSERT_EQ(ep.b->SendBuffEx(note, 11), 1);
    std::string err;
    // The stream delivers to the application's sink again.
    EXPECT_TRUE(ep.sinkA.Wait(
        [&] {
            kivtest::StreamRecord* r = ep.sinkA.FindLocked(ep.a);
            return r && r->bytes >= 11;
        },
        kLimitMs, "delivery to the sink", &err))
        << err;
}

namespace {

struct NotReadySink : IUDPSink {
    void OnStreamNotReady(IKivTcp* tcp, uint16_t pinId, long code) override {
        std::lock_guard<std::mutex> g(mu);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread = name;
        seenTcp = tcp;
        seenId = pinId;
        seenCode = code;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::string thread;
    IKivTcp* seenTcp = nullptr;
    uint16_t seenId = 0;
    long seenCode = -1;
};

}  // namespace

// A datagram for a stream that is not connected is dropped after the sink
// was told, on the pin's own receive thread (not a poller engines use).
TEST(UdpPin, NotReadyStreamIsReportedOnThePinsOwnThread) {
    kivtest::StreamSink sink;
    ITembrix* e = CreateTembrix();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    DeadPort dead;
    // An asynchronous connect to nobody: the stream stays unconnected.
    IKivTcp* t = e->Connect("127.0.0.1", dead.port, 0, 0, 0, kivtest::kConnectCfgValue, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(t, nullptr);
    IUDPInOutPin* pin = CreateUDPInOutPin();
    NotReadySink ns;
    pin->BindSink(t, &ns);
    const uint16_t port = FreeUdpPort();
    ASSERT_NE(pin->InitListen("127.0.0.1", port), 0);
    const int c = UdpSocket();
    SendTo(c, port, {1, 2, 3});
    {
        std::unique_lock<std::mutex> g(ns.mu);
        ASSERT_TRUE(ns.cv.wait_for(g, std::chrono::milliseconds(kLimitMs), [&] { return ns.seenTcp != nullptr; }));
        EXPECT_EQ(ns.seenTcp, t);
        EXPECT_EQ(ns.seenId, pin->GetID());
        EXPECT_EQ(ns.seenCode, 0);
        EXPECT_EQ(ns.thread.rfind("UDPInOutPin", 0), 0u) << ns.thread;
    }
    close(c);
    pin->Destroy();
    t->Destroy();
    e->Destroy();
}
