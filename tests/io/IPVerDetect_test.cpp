/*
 * Tests the pinger against small UDP servers on loopback that answer well, badly or not at all.
 * Each Responder binds its socket, then runs a thread that receives datagrams, counts the probes
 * among them and replies as its mode says, while the test thread calls Ping and reads the results
 * from the pinger. The threads share only atomic counters and a stop flag once the server runs. A
 * Responder has to exist before Ping is called, since most tests ask it for the port the system
 * chose. Further tests use a real library socket as the server, compare reported addresses for the
 * NAT check and push the sockets past descriptor 1023.
 */
#include "io/IPVerDetect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/UdpHead.h"
#include "io/SubUdp.h"
#include "io/UdpEngine.h"

namespace {

// kEcho reports the address the probe came from and kFixedWan a preset one. kShortEcho is a valid
// head without an address, kReflect the probe sent back unchanged, and kRogue a proper echo from
// another socket. kSilent counts probes but sends nothing.
enum class Mode { kEcho, kFixedWan, kShortEcho, kGarbage, kBadChecksum, kReflect, kRogue, kSilent };

// A server on loopback that answers probes the way the mode says.
class Responder {
public:
    // wanPort: the port kFixedWan reports (with the address 198.51.100.7).
    Responder(Mode mode, const char* ip = "127.0.0.1", uint16_t port = 0, int family = AF_INET, uint16_t wanPort = 0)
        : m_mode(mode) {
        // Set before the thread starts, because the thread reads the address without a lock.
        SetWan("198.51.100.7", wanPort);
        m_fd = socket(family, SOCK_DGRAM, 0);
        // This socket is never bound, so the system gives it a port of its own at its first send,
        // and that port is not the probed one.
        m_rogue = socket(family, SOCK_DGRAM, 0);
        sockaddr_storage a{};
        socklen_t len;
        if (family == AF_INET6) {
            sockaddr_in6* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(port);
            inet_pton(AF_INET6, ip, &a6->sin6_addr);
            len = sizeof *a6;
        } else {
            sockaddr_in* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(port);
            inet_pton(AF_INET, ip, &a4->sin_addr);
            len = sizeof *a4;
        }
        // If the bind fails, no thread is started and the port stays 0, so a test must check Ok()
        // before it uses the server.
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
        if (m_ok) {
            socklen_t l = sizeof a;
            // With port 0 the system picks a free one, which can only be learned from the bound
            // socket.
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
            m_self = a;
            m_selfLen = l;
            m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
            m_thread = std::thread([this] { Loop(); });
        }
    }
    // The thread is joined before the sockets are closed. Otherwise it could go on polling a
    // descriptor number that has been given to something else.
    ~Responder() {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
        close(m_rogue);
    }
    bool Ok() const { return m_ok; }
    uint16_t Port() const { return m_port; }
    int Probes() const { return m_probes.load(); }
    // The probes that reached the socket before the call, all counted: a
    // marker sent now queues behind them on loopback.
    int ProbesSoFar() {
        // Read before the marker is sent. Read afterwards, the count could already include the
        // marker, and the loop below would wait its full ten seconds for another.
        const int marks = m_marks.load();
        int fd = socket(m_self.ss_family, SOCK_DGRAM, 0);
        const unsigned char mark = kMarker;
        sendto(fd, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&m_self), m_selfLen);
        close(fd);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_marks.load() == marks && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        EXPECT_NE(m_marks.load(), marks) << "the marker did not arrive";
        return m_probes.load();
    }

private:
    void SetWan(const char* ip, uint16_t port) {
        // The field has the size of an IPv6 address, and an IPv4 address fills only its first 16
        // bytes.
        memset(&m_wan, 0, sizeof m_wan);
        sockaddr_in* w = reinterpret_cast<sockaddr_in*>(&m_wan);
        w->sin_family = AF_INET;
        w->sin_port = htons(port);
        inet_pton(AF_INET, ip, &w->sin_addr);
    }

    void Loop() {
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 ms limit lets the loop notice the stop flag when no datagram comes.
            if (poll(&p, 1, 20) <= 0)
                continue;
            unsigned char in[2048];
            // The IPv6 form is the larger of the two, so it takes a sender of either family. The
            // length comes back as 16 or 28, and the reply uses it.
            sockaddr_in6 from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(m_fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n == 1 && in[0] == kMarker) {
                m_marks.fetch_add(1);
                continue;
            }
            // Anything shorter than a head, or without the probe marker at offset 16, is dropped
            // and not counted.
            if (n < kUdpHeadSize || KivLoadBe16(in + 16) != kPingProbeMarker)
                continue;
            // Counted before the reply goes out, so once Ping has returned with an answer the
            // count is at least 1.
            m_probes.fetch_add(1);
            Answer(in, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }
    void Answer(const unsigned char* probe, const sockaddr* from, socklen_t fl) {
        // The 28 bytes after the head have room for a sockaddr_in6.
        unsigned char out[kUdpHeadSize + 28];
        memset(out, 0, sizeof out);
        // The echo keeps the probe's own head, apart from the marker and the checksum.
        memcpy(out, probe, kUdpHeadSize);
        KivStoreBe16(out + 16, kPingEchoMarker);
        // Has to follow the change of the marker, which the checksum would otherwise not match.
        KivUdpHeadSetChecksum(out);
        // For IPv4 only 16 bytes are copied, and the other 12 stay zero from the memset. The test
        // of a plain echo relies on that.
        memcpy(out + kUdpHeadSize, m_mode == Mode::kFixedWan ? reinterpret_cast<const sockaddr*>(&m_wan) : from, fl);
        size_t len = sizeof out;
        int fd = m_fd;
        switch (m_mode) {
            case Mode::kEcho:
            case Mode::kFixedWan:
                break;
            case Mode::kShortEcho:
                len = kUdpHeadSize;
                break;
            case Mode::kGarbage:
                memcpy(out, "hello", 5);
                len = 5;
                break;
            case Mode::kBadChecksum:
                // The byte is changed after the checksum was set, so the two no longer agree.
                out[23] ^= 0x5a;
                break;
            case Mode::kReflect:
                // The head still carries the probe marker, which is how the pinger can tell a
                // reflected probe from an echo.
                memcpy(out, probe, kUdpHeadSize);
                len = kUdpHeadSize;
                break;
            case Mode::kRogue:
                fd = m_rogue;
                break;
            case Mode::kSilent:
                return;
        }
        sendto(fd, out, len, 0, from, fl);
    }

    Mode m_mode;
    int m_fd, m_rogue;
    bool m_ok = false;
    uint16_t m_port = 0;
    sockaddr_in6 m_wan{};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_probes{0};
    // A one-byte datagram no probe can be: marks what came before it.
    static constexpr unsigned char kMarker = 0x5a;
    sockaddr_storage m_self{};
    socklen_t m_selfLen = 0;
    std::atomic<int> m_marks{0};
    std::thread m_thread;
};

// Probers that expect an answer wait this long: an answer ends the wait at
// once, and a loaded machine may be slow to give one.
constexpr int kAnswerWaitMs = 20000;

// Owns one pinger for the length of a test. The member is initialised before the constructor's
// body runs, although it is declared below it. A copy would destroy the same pinger twice, so
// holders must not be copied.
struct PingHolder {
    PingHolder() { p->SetTimeOut(kAnswerWaitMs); }
    IKivPing* p = CreateKivPing();
    ~PingHolder() { p->Destroy(); }
    IKivPing* operator->() { return p; }
};

TEST(IPVerDetect, StringSpliteString) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}}, {";", {""}}, {"a;;b;", {"a", "", "b"}}, {"one", {"one"}}, {"x;y", {"x", "y"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> v{"keep"};
        // The vector starts with one entry and the pieces are appended to it. For "a;;b;" that
        // makes 3 + 1 = 4: the empty piece between two separators counts, but nothing is added
        // after a closing one.
        EXPECT_EQ(StringSpliteString(c.text, ';', v), c.pieces.size() + 1) << c.text;
        std::vector<std::string> want{"keep"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(v, want) << c.text;
    }
}

TEST(IPVerDetect, EmptyListAndUnresolvedHostReturnAtOnce) {
    PingHolder p;
    EXPECT_STREQ(p->GetFastHostIP(), "0.0.0.0");
    EXPECT_EQ(p->Ping("", 9), 0);
    EXPECT_EQ(p->GetPingValue(), -1);
    // Names under .invalid are reserved and never resolve, so this fails the same way on any
    // properly set up machine.
    EXPECT_EQ(p->Ping("no-such-host.invalid", 9), 0);
    EXPECT_EQ(p->IsIPV6(), 0);
    EXPECT_EQ(p->GetWanAddr(), nullptr);
}

TEST(IPVerDetect, EchoGivesAnswerPingValueAndWanAddress) {
    Responder r(Mode::kEcho);
    ASSERT_TRUE(r.Ok());
    PingHolder p;
    ASSERT_EQ(p->Ping("127.0.0.1", r.Port()), 1);
    // On loopback the answer may come within the same millisecond, so 0 is a valid time. Only -1
    // stands for no answer.
    EXPECT_GE(p->GetPingValue(), 0);
    EXPECT_LT(p->GetPingValue(), kAnswerWaitMs);
    EXPECT_EQ(p->IsIPV6(), 0);
    EXPECT_STREQ(p->GetFastHostIP(), "127.0.0.1");
    const sockaddr* wan = p->GetWanAddr();
    ASSERT_NE(wan, nullptr);
    const sockaddr_in* w = reinterpret_cast<const sockaddr_in*>(wan);
    EXPECT_EQ(w->sin_family, AF_INET);
    EXPECT_EQ(ntohl(w->sin_addr.s_addr), INADDR_LOOPBACK);
    // The system chose the prober's port, so all that is known about it is that it is not zero.
    EXPECT_NE(w->sin_port, 0);
    // Only the IPv4 part of the block is set.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(wan);
    for (int i = 16; i < 28; ++i)
        EXPECT_EQ(raw[i], 0) << i;
}

// Does nothing with what it is given, so the echo in the test below must come from the socket
// class itself and not from an engine.
struct NullEngine : IKivUdpEngine {
    void _OnRead(CKivBuff*) override {}
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return nullptr; }
    int Create(const char*, uint16_t) override { return 1; }
};

// Any bound socket of the library answers the probe; its echo carries the
// prober's address as the socket saw it.
TEST(IPVerDetect, BoundSocketOfTheLibraryAnswers) {
    // Declared before the server, which keeps a pointer to it and is closed and released before
    // the end of the test.
    NullEngine engine;
    CSubUdp* server = new CSubUdp();
    server->SetEngine(&engine);
    ASSERT_NE(server->Bind("127.0.0.1", 0), 0);
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(server->GetLocalAddr())->sin_port);
    PingHolder p;
    p->SetLocalIP("127.0.0.9");
    EXPECT_EQ(p->Ping("127.0.0.1", port), 1);
    const sockaddr_in* w = reinterpret_cast<const sockaddr_in*>(p->GetWanAddr());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->sin_family, AF_INET);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &w->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.9");
    EXPECT_NE(w->sin_port, 0);
    // The socket is closed first and then given up with Release, not with delete.
    server->Close();
    server->Release();
}

// Any datagram on the probe socket used to count as the answer.
TEST(IPVerDetect, OnlyAValidEchoFromAProbedAddressAnswers) {
    struct Case {
        Mode mode;
        int answered;
        bool wan;
    } cases[] = {
        {Mode::kShortEcho, 1, false}, {Mode::kGarbage, 0, false}, {Mode::kBadChecksum, 0, false},
        {Mode::kReflect, 0, false},   {Mode::kRogue, 0, false},
    };
    for (const Case& c : cases) {
        Responder r(c.mode);
        ASSERT_TRUE(r.Ok());
        PingHolder p;
        // A case without a valid answer runs through its whole time-out, so it gets a short one.
        // The answered case ends early anyway and gets the long one for slow machines.
        p->SetTimeOut(c.answered ? kAnswerWaitMs : 200);
        EXPECT_EQ(p->Ping("127.0.0.1", r.Port()), c.answered) << static_cast<int>(c.mode);
        // A head without an address still counts as an answer, but leaves no WAN address.
        EXPECT_EQ(p->GetWanAddr() != nullptr, c.wan) << static_cast<int>(c.mode);
        // Shows that the probe did arrive, so a failed ping is due to the reply and not to a lost
        // probe.
        EXPECT_GE(r.Probes(), 1);
        if (!c.answered) {
            EXPECT_EQ(p->GetPingValue(), -1);
        }
    }
}

TEST(IPVerDetect, SilentServerTimesOutAfterProbingEvery50ms) {
    constexpr int kTimeOut = 300;
    Responder r(Mode::kSilent);
    ASSERT_TRUE(r.Ok());
    PingHolder p;
    p->SetTimeOut(kTimeOut);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p->Ping("127.0.0.1", r.Port()), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Leaves 5 ms for rounding between the two clocks' readings.
    EXPECT_GE(ms, kTimeOut - 5);
    // Probes go out no closer than 50 ms apart within the time-out.
    const int probes = r.ProbesSoFar();
    EXPECT_GE(probes, 1);
    // With 50 ms between probes that is 300 / 50 + 1 = 7, the first at 0 ms and the last at 300
    // ms. The lower bound is just 1, since a loaded machine may send far fewer.
    EXPECT_LE(probes, kTimeOut / kPingResendMs + 1);
}

TEST(IPVerDetect, FirstAnsweringServerOfTheListWins) {
    Responder silent(Mode::kSilent, "127.0.0.2");
    ASSERT_TRUE(silent.Ok());
    // Ping takes a single port for the whole list, so both servers need the same one on different
    // addresses. It may be taken on the second address, and then the test is skipped.
    Responder echo(Mode::kEcho, "127.0.0.3", silent.Port());
    if (!echo.Ok())
        GTEST_SKIP() << "port " << silent.Port() << " taken on 127.0.0.3";
    PingHolder p;
    // The silent server comes first in the list, so the result must follow the answer and not the
    // order.
    ASSERT_EQ(p->Ping("127.0.0.2;127.0.0.3", silent.Port()), 1);
    EXPECT_STREQ(p->GetFastHostIP(), "127.0.0.3");
    // Both were probed; the silent one's thread may count its probe late.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (silent.Probes() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(silent.Probes(), 1);
}

TEST(IPVerDetect, AnswerOverIPv6) {
    Responder r(Mode::kEcho, "::1", 0, AF_INET6);
    if (!r.Ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    PingHolder p;
    ASSERT_EQ(p->Ping("::1", r.Port()), 1);
    // The flag follows the address family that answered; it stays 0 in the IPv4 tests above.
    EXPECT_EQ(p->IsIPV6(), 1);
    const sockaddr* wan = p->GetWanAddr();
    ASSERT_NE(wan, nullptr);
    EXPECT_EQ(wan->sa_family, AF_INET6);
}

TEST(IPVerDetect, LocalIPBindsTheProbeSockets) {
    Responder r(Mode::kEcho);
    ASSERT_TRUE(r.Ok());
    PingHolder p;
    // Null must neither crash nor keep the next call from setting the address.
    p->SetLocalIP(nullptr);  // ignored
    p->SetLocalIP("127.0.0.5");
    ASSERT_EQ(p->Ping("127.0.0.1", r.Port()), 1);
    const sockaddr_in* w = reinterpret_cast<const sockaddr_in*>(p->GetWanAddr());
    ASSERT_NE(w, nullptr);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &w->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.5");
}

TEST(IPVerDetect, TestNatComparesReportedAddresses) {
    Responder a(Mode::kFixedWan, "127.0.0.1", 0, AF_INET, 4000);
    Responder same(Mode::kFixedWan, "127.0.0.1", 0, AF_INET, 4000);
    Responder b(Mode::kFixedWan, "127.0.0.1", 0, AF_INET, 4001);
    Responder silent(Mode::kSilent);
    ASSERT_TRUE(a.Ok() && b.Ok() && same.Ok() && silent.Ok());
    // The reported addresses decide, not the servers' own ports. Equal ones (port 4000 twice) give
    // 1, and different ones (4000 and 4001) give 2. A silent second server gives 2 as well, while
    // a silent first one gives -1, as there is nothing to compare with.
    struct Case {
        uint16_t p1, p2;
        int want;
    } cases[] = {
        {a.Port(), same.Port(), 1},
        {a.Port(), b.Port(), 2},
        {a.Port(), silent.Port(), 2},
        {silent.Port(), a.Port(), -1},
    };
    PingHolder p;
    for (const Case& c : cases)
        EXPECT_EQ(p->TestNat("127.0.0.1", c.p1, "127.0.0.1", c.p2), c.want) << c.p1 << " " << c.p2;
    // The object's own results are untouched by a NAT test.
    EXPECT_EQ(p->GetPingValue(), -1);
}

// select() on a descriptor of 1024 or more writes past its fd_set.
TEST(IPVerDetect, ProbeSocketsAboveFdSetSize) {
    rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The filler stops at 1030, which leaves room for the sockets of the server and the pinger
    // above it.
    constexpr rlim_t kNeed = 1100;
    rlimit old = rl;
    if (rl.rlim_cur < kNeed) {
        if (rl.rlim_max < kNeed)
            GTEST_SKIP() << "descriptor limit " << rl.rlim_max << " below " << kNeed;
        // A process may raise its soft limit up to the hard one without privileges.
        rl.rlim_cur = kNeed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    std::vector<int> filler;
    for (;;) {
        // open returns the lowest free number, so once the filler has reached 1030 every
        // descriptor below is taken and the sockets created next lie above 1023.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        if (fd >= 1030)
            break;
    }
    {
        // The inner block ends the server and the pinger before the filler is closed and the old
        // limit comes back.
        Responder r(Mode::kEcho);
        ASSERT_TRUE(r.Ok());
        PingHolder p;
        EXPECT_EQ(p->Ping("127.0.0.1", r.Port()), 1);
    }
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
