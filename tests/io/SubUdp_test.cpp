// Bound socket over real loopback datagrams: receive dispatch, the probe
// echo, slot sizing, socket options and their log lines, the application
// transport, close under traffic and the descriptor waits.

#include "io/SubUdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "io/kiv_poller_epoll.h"
#include "io/kiv_poller_pool.h"
#include "support/LogCapture.h"
#include "support/UdpIOPair.h"
#include "tembrix/IKivUnkownPackSink.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

constexpr int kWaitLimitMs = 10000;

// Waits out two pull periods on the socket's pull poller with a one-shot
// timer there: a pull timer still armed would have fired before it, and the
// pull under way when it was added has returned.
void WaitPullPeriods(CSubUdp* s) {
    kiv_poller* p = kiv_poller_pool_get_by_id(0, static_cast<uint64_t>(s->GetSubIndex()));
    ASSERT_NE(p, nullptr);
    // On the heap: if the wait gives up, the timer may still fire later.
    auto* fired = new std::atomic<bool>(false);
    ASSERT_NE(
        0u, kiv_poller_add_timer(
                p, 2 * kKivExtPullMs + 1, 0, [](void* a) { static_cast<std::atomic<bool>*>(a)->store(true); }, fired));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (!fired->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(fired->load()) << "the pull poller did not run its timers";
    delete fired;
}

struct Seen {
    std::string who;  // "engine" or "sink"
    std::vector<unsigned char> bytes;
    sockaddr_in6 from;
};

// The packet handler and state of an engine, and a sink, recording all.
class FakeEngine : public IKivUdpEngine, public IKivUnkownPackSink {
public:
    void _OnRead(CKivBuff* b) override {
        if (after_close.load())
            late.fetch_add(1);
        Record("engine", b->GetBuff(), b->GetLen(), reinterpret_cast<sockaddr*>(b->GetFromAddr()));
        EXPECT_NE(b->GetFromSocket(), nullptr);
    }
    int64_t IsUdpClosing() override { return closing.load(); }
    IKivUdpIOBase* GetKivUdpBase() override { return io; }
    int Create(const char*, uint16_t) override { return 1; }
    int32_t OnUnkownPack(const sockaddr* from, const unsigned char* d, int32_t len) override {
        Record("sink", d, len, from);
        return 0;
    }

    void Record(const char* who, const unsigned char* d, int len, const sockaddr* from) {
        Seen s;
        s.who = who;
        s.bytes.assign(d, d + len);
        memcpy(&s.from, from, sizeof s.from);
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(s);
        cv.notify_all();
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitLimitMs), [&] { return seen.size() >= n; });
    }
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Seen> v;
        v.swap(seen);
        return v;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }

    std::atomic<int64_t> closing{0};
    std::atomic<bool> after_close{false};
    std::atomic<int> late{0};
    IKivUdpIOBase* io = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> seen;
};

std::vector<unsigned char> Header(uint8_t type, uint16_t stream, int len) {
    std::vector<unsigned char> d(static_cast<size_t>(len), 0);
    KivStoreBe32(d.data() + 4, 77);
    KivStoreBe16(d.data() + 16, stream);
    d[20] = type;
    KivUdpHeadSetChecksum(d.data());
    return d;
}

sockaddr_in Loop4(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class SubUdpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One poller keeps arrival order observable: a marker datagram sent
        // last is handled last.
        kiv_poller_pool_set_size(0, 1);
    }
    void SetUp() override {
        __atomic_store_n(&GetKivInitInstance()->m_nIPMode, 1, __ATOMIC_RELAXED);
        GetKivGlobalCfg()->datagramSize = 1300;
        client = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loop4(0);
        bind(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{0, 300000};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        close(client);
        GetKivGlobalCfg()->datagramSize = 1300;
    }
    CSubUdp* Open(FakeEngine& e, const char* addr = "127.0.0.1") {
        CSubUdp* s = new CSubUdp();
        s->SetEngine(&e);
        s->SetUnkownPackSink(&e);
        EXPECT_EQ(s->Bind(addr, 0), 1);
        return s;
    }
    void SendTo(CSubUdp* s, const std::vector<unsigned char>& d) {
        sockaddr_in to = Loop4(ntohs(reinterpret_cast<sockaddr_in*>(s->GetLocalAddr())->sin_port));
        ASSERT_EQ(sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }
    int client = -1;
};

TEST(SubUdpSizes, ReceiveSlotFollowsDatagramSize) {
    struct {
        int32_t cfg;
        int want;
    } cases[] = {{0, 32768},   {1023, 32768},  {-5, 32768},    {1024, 2048},     {1300, 2048},       {2047, 2048},
                 {2048, 3072}, {65535, 65536}, {65536, 66560}, {1 << 20, 66560}, {0x7fffffff, 66560}};
    for (auto& c : cases)
        EXPECT_EQ(KivUdpRecvSize(c.cfg), c.want) << c.cfg;
}

// Every datagram shape goes to exactly one place, or nowhere; a marker sent
// last shows that nothing is still on its way.
TEST_F(SubUdpTest, DispatchTable) {
    FakeEngine e;
    CSubUdp* s = Open(e);
    std::vector<unsigned char> bad = Header(kUdpTypeData, 5, 40);
    bad[3] ^= 0x55;  // checksum no longer matches
    std::vector<unsigned char> wrongMarker = Header(kUdpTypeWanProbe, 3, 24);
    std::vector<unsigned char> zeroMarker = Header(kUdpTypeWanProbe, 0, 24);
    std::vector<unsigned char> longProbe = Header(kUdpTypeWanProbe, 14, 60);
    struct Case {
        const char* name;
        std::vector<unsigned char> d;
        const char* who;  // null: consumed
    } cases[] = {
        {"23 bytes go to the sink unchecked", std::vector<unsigned char>(23, 0xab), "sink"},
        {"24-byte header goes to the engine", Header(kUdpTypeData, 5, 24), "engine"},
        {"data packet goes to the engine", Header(kUdpTypeData, 5, 1300), "engine"},
        {"bad checksum goes to the sink whole", bad, "sink"},
        {"lone '1' on an open socket goes to the sink", {'1'}, "sink"},
        {"probe with another marker is consumed", wrongMarker, nullptr},
        {"probe with the reply marker is consumed", zeroMarker, nullptr},
        {"probe longer than 24 bytes is not answered", longProbe, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendTo(s, c.d);
        std::vector<unsigned char> marker(5, 0xee);
        SendTo(s, marker);
        ASSERT_TRUE(e.WaitCount(c.who ? 2 : 1));
        std::vector<Seen> v = e.Take();
        if (c.who) {
            ASSERT_EQ(v.size(), 2u);
            EXPECT_EQ(v[0].who, c.who);
            EXPECT_EQ(v[0].bytes.size(), c.d.size());
            if (std::string(c.who) == "sink")
                EXPECT_EQ(v[0].bytes, c.d);
            else
                EXPECT_EQ(KivLoadHost32(v[0].bytes.data() + 4), 77u) << "host order";
        }
        EXPECT_EQ(v.back().bytes, marker);
        EXPECT_EQ(v.back().who, "sink");
        unsigned char echo[128];
        EXPECT_LT(recv(client, echo, sizeof echo, MSG_DONTWAIT), 0) << "nothing answered";
    }
    s->Close();
    // A lone '1' reaching a closed socket is dropped, any other byte is not.
    CKivBuff* b = GetEmptyKivBuff(8);
    b->ChangePoint(1, 0)[0] = '1';
    s->HandleRecvPacket(&e, b);
    b->GetBuff()[0] = '2';
    s->HandleRecvPacket(&e, b);
    b->Release();
    std::vector<Seen> v = e.Take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bytes[0], '2');
    s->Release();
}

TEST_F(SubUdpTest, ProbeEchoCarriesRequesterAddress) {
    FakeEngine e;
    CSubUdp* s = Open(e);
    SendTo(s, Header(kUdpTypeWanProbe, kKivProbeRequestMarker, kKivProbeLen));
    unsigned char echo[128];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(client, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_EQ(n, kKivProbeEchoLen);
    EXPECT_EQ(from.sin_port, reinterpret_cast<sockaddr_in*>(s->GetLocalAddr())->sin_port);
    EXPECT_EQ(KivUdpHeadChecksumOk(echo, static_cast<int>(n)), 1);
    EXPECT_EQ(KivLoadBe16(echo + 16), kKivProbeReplyMarker);
    EXPECT_EQ(echo[20], kUdpTypeWanProbe);
    EXPECT_EQ(KivLoadBe32(echo + 4), 77u);
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(client, reinterpret_cast<sockaddr*>(&me), &ml);
    sockaddr_in seen;
    memcpy(&seen, echo + kKivProbeAddrOff, sizeof seen);
    EXPECT_EQ(seen.sin_family, AF_INET);
    EXPECT_EQ(seen.sin_port, me.sin_port);
    EXPECT_EQ(seen.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    for (int i = kKivProbeAddrOff + 16; i < kKivProbeEchoLen; ++i)
        EXPECT_EQ(echo[i], 0) << i;
    EXPECT_EQ(e.Count(), 0u) << "the probe reaches neither engine nor sink";
    s->Release();
}

// A datagram longer than the receive slot would be cut and could still pass
// the header check: it is dropped instead.
TEST_F(SubUdpTest, OversizedDatagramIsDropped) {
    GetKivGlobalCfg()->datagramSize = 1024;
    FakeEngine e;
    CSubUdp* s = Open(e);
    ASSERT_EQ(s->GetRecvSize(), 2048);
    SendTo(s, Header(kUdpTypeData, 1, 3000));
    SendTo(s, Header(kUdpTypeData, 2, 2048));
    ASSERT_TRUE(e.WaitCount(1));
    std::vector<Seen> v = e.Take();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].bytes.size(), 2048u);
    EXPECT_EQ(KivLoadHost16(v[0].bytes.data() + 16), 2);
    EXPECT_EQ(kiv_udp_truncated(s->GetKivUdp()), 1);
    s->Release();
}

TEST_F(SubUdpTest, ClosingEngineDropsDatagrams) {
    FakeEngine e;
    CSubUdp* s = Open(e);
    CKivBuff* b = GetEmptyKivBuff(64);
    std::vector<unsigned char> d = Header(kUdpTypeData, 1, 64);
    b->Bind(d.data(), 64);
    b->SetFrom(s);
    e.closing = 1;
    s->OnRecvPacket(b);
    EXPECT_EQ(e.Count(), 0u);
    e.closing = 0;
    s->OnRecvPacket(b);
    EXPECT_EQ(e.Count(), 1u);
    b->Release();
    CSubUdp* orphan = new CSubUdp();
    b = GetEmptyKivBuff(8);
    b->Bind(reinterpret_cast<const unsigned char*>("abc"), 3);
    orphan->SetUnkownPackSink(&e);
    orphan->OnRecvPacket(b);  // no engine: dropped
    EXPECT_EQ(e.Count(), 1u);
    b->Release();
    orphan->Release();
    s->Release();
}

TEST_F(SubUdpTest, OptionsAndLogLines) {
    LogCapture log;
    FakeEngine e;
    CSubUdp* s = Open(e);
    int fd = s->GetFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(log.Count("CSubUdp::Bind 127.0.0.1 - 0\n"), 1);
    EXPECT_EQ(log.Count("BindIPV4 127.0.0.1 - 0\n"), 1);
    EXPECT_EQ(log.Count("bind4 real addr ...\n"), 1);
    // Each buffer side logs at most one line, in one of its two forms.
    for (const char* side : {"SO_SNDBUF", "SO_RCVBUF"}) {
        int forced = 0, stuck = 0;
        for (const std::string& l : log.Lines()) {
            std::string f = std::string("[kiv] ") + side + " ";
            if (l.rfind(f, 0) != 0)
                continue;
            int v = 0, want = 0;
            char sys[64];
            if (sscanf(l.c_str() + f.size(), "%d applied via FORCE", &v) == 1 && l.find("FORCE\n") != std::string::npos)
                ++forced;
            else if (sscanf(l.c_str() + f.size(), "stuck at %d (want %d): raise %63s", &v, &want, sys) == 3) {
                ++stuck;
                EXPECT_EQ(want, kKivSockBufWant);
                EXPECT_NE(l.find(" or grant CAP_NET_ADMIN\n"), std::string::npos);
            } else
                ADD_FAILURE() << l;
        }
        EXPECT_LE(forced + stuck, 1) << side;
    }
    int v = 0;
    socklen_t l = sizeof v;
    getsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, &l);
    EXPECT_EQ(v, 0);
    timeval tv{};
    l = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &l);
    EXPECT_EQ(tv.tv_sec, 0);
    // 5 ms, as the kernel rounds it to its tick.
    EXPECT_GT(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 10000);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(s->Enable_DONTFRAGMENT(1), 0);
    l = sizeof v;
    getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &l);
    EXPECT_EQ(v, IP_PMTUDISC_DO);
    s->SetSocketWindowSize(1, 4096);
    l = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &l);
    EXPECT_LE(v, 2 * kKivSockWindowMin) << "asked for the 1 MiB floor, not 8 MiB";
    s->Release();
}

TEST_F(SubUdpTest, PortZeroReportsChosenPortAndIpv6ModeSticks) {
    FakeEngine e;
    CSubUdp* a = Open(e, "127.0.0.1");
    EXPECT_NE(reinterpret_cast<sockaddr_in*>(a->GetLocalAddr())->sin_port, 0);
    EXPECT_EQ(a->GetLocalIP(), "127.0.0.1");
    CSubUdp* b = Open(e, "::1");
    EXPECT_EQ(b->IsIPV6(), 1);
    EXPECT_EQ(b->GetLocalAddr()->sa_family, AF_INET6);
    CSubUdp* c = new CSubUdp();
    c->SetEngine(&e);
    ASSERT_EQ(c->Bind("", 0), 1) << "an IPv4 text after an IPv6 bind takes the IPv6 path";
    EXPECT_EQ(c->IsIPV6(), 1);
    EXPECT_EQ(kiv_udp_family(c->GetKivUdp()), AF_INET6);
    a->Release();
    b->Release();
    c->Release();
}

TEST_F(SubUdpTest, BindFailureLeavesSocketClosed) {
    FakeEngine e;
    CSubUdp* a = Open(e);
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(a->GetLocalAddr())->sin_port);
    CSubUdp* b = new CSubUdp();
    b->SetEngine(&e);
    EXPECT_EQ(b->Bind("127.0.0.1", port), 0);
    EXPECT_EQ(b->IsClosed(), 1);
    EXPECT_EQ(b->GetFd(), -1);
    EXPECT_EQ(b->SendBuff(a->GetLocalAddr(), reinterpret_cast<const unsigned char*>("x"), 1), -1);
    EXPECT_EQ(b->Bind("1.2.3.999", 0), 0);
    b->Release();
    a->Release();
}

TEST_F(SubUdpTest, BindSocketAdoptsDescriptor) {
    FakeEngine e;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loop4(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    CSubUdp* s = new CSubUdp();
    s->SetEngine(&e);
    s->SetUnkownPackSink(&e);
    s->BindSocket(fd);
    EXPECT_EQ(s->GetFd(), fd);
    EXPECT_EQ(s->IsClosed(), 0);
    SendTo(s, std::vector<unsigned char>(7, 1));
    ASSERT_TRUE(e.WaitCount(1));
    EXPECT_EQ(s->Dettach(), -1);
    s->Release();
    CSubUdp* bad = new CSubUdp();
    bad->BindSocket(-1);
    EXPECT_EQ(bad->GetFd(), -1);
    EXPECT_EQ(bad->IsClosed(), 0) << "open without a descriptor";
    bad->Release();
}

// Close while a client floods the socket: no packet reaches the engine
// after Close returns.
TEST_F(SubUdpTest, CloseUnderTraffic) {
    kiv_poller_pool_get_by_id(0, 0);
    for (int round = 0; round < 3; ++round) {
        FakeEngine e;
        CSubUdp* s = Open(e);
        uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(s->GetLocalAddr())->sin_port);
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::thread flood([&] {
            int c = socket(AF_INET, SOCK_DGRAM, 0);
            std::vector<unsigned char> d = Header(kUdpTypeData, 1, 200);
            sockaddr_in to = Loop4(port);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!stop.load() && std::chrono::steady_clock::now() < end) {
                sendto(c, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                sent.fetch_add(1);
            }
            close(c);
        });
        ASSERT_TRUE(e.WaitCount(20));
        s->Close();
        e.after_close = true;
        // Traffic goes on after the close for a while.
        const long at_close = sent.load();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
        while (sent.load() < at_close + 200 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        stop = true;
        flood.join();
        EXPECT_EQ(e.late.load(), 0);
        s->Release();
    }
}

// The last release without a Close, while deliveries take and drop
// references on the socket: reception stops once and the object goes once.
TEST_F(SubUdpTest, LastReleaseUnderTraffic) {
    // The release may return while a poller thread finishes the teardown, so
    // the engines are never destroyed: the pollers run until the process-exit
    // teardown, after the statics of this file are gone.
    static FakeEngine* const engines = new FakeEngine[5];
    for (int round = 0; round < 5; ++round) {
        FakeEngine& e = engines[round];
        CSubUdp* s = Open(e);
        uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(s->GetLocalAddr())->sin_port);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            int c = socket(AF_INET, SOCK_DGRAM, 0);
            std::vector<unsigned char> d(100, 3);
            sockaddr_in to = Loop4(port);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!stop.load() && std::chrono::steady_clock::now() < end)
                sendto(c, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            close(c);
        });
        ASSERT_TRUE(e.WaitCount(10));
        s->Release();
        stop = true;
        flood.join();
    }
}

// Two sockets joined by an in-memory transport exchange datagrams without
// a descriptor; the transport's seeded schedule decides what arrives.
TEST_F(SubUdpTest, ExternalTransportPair) {
    UdpIOPair pair(0x0a000001, 4000, 0x0a000002, 5000);
    FakeEngine ea, eb;
    ea.io = &pair.A();
    eb.io = &pair.B();
    CSubUdp* a = Open(ea, nullptr);
    CSubUdp* b = Open(eb, nullptr);
    EXPECT_EQ(a->GetFd(), -1);
    EXPECT_EQ(b->GetFd(), -1);
    EXPECT_EQ(a->GetKivUdp(), nullptr);
    std::vector<unsigned char> d = Header(kUdpTypeData, 9, 300);
    ASSERT_EQ(a->SendBuff(pair.B().Addr(), d.data(), static_cast<int>(d.size())), 300);
    ASSERT_TRUE(eb.WaitCount(1));
    std::vector<Seen> v = eb.Take();
    EXPECT_EQ(v[0].who, "engine");
    EXPECT_EQ(memcmp(&v[0].from, pair.A().Addr(), 16), 0);
    // The probe is answered through the transport as well.
    std::vector<unsigned char> probe = Header(kUdpTypeWanProbe, kKivProbeRequestMarker, kKivProbeLen);
    ASSERT_EQ(b->SendBuff(pair.A().Addr(), probe.data(), kKivProbeLen), kKivProbeLen);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (pair.A().Sent() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pair.A().Sent(), 1u) << "the echo went back through A's transport";
    // A non-protocol datagram reaches B's sink.
    a->SendBuff(pair.B().Addr(), reinterpret_cast<const unsigned char*>("hello"), 5);
    ASSERT_TRUE(eb.WaitCount(1));
    EXPECT_EQ(eb.Take()[0].who, "sink");
    a->Close();
    b->Close();
    uint64_t before = pair.B().Received();
    a->SendBuff(pair.B().Addr(), d.data(), 300);
    WaitPullPeriods(b);
    EXPECT_EQ(pair.B().Received(), before) << "no pull after Close";
    a->Release();
    b->Release();
}

// A datagram longer than the pull's slot is dropped whole, as the socket
// path does with MSG_TRUNC, not delivered cut to the slot.
TEST_F(SubUdpTest, ExternalTransportOversizedDatagramIsDropped) {
    UdpIOPair pair(0x0a000001, 4000, 0x0a000002, 5000);
    FakeEngine ea, eb;
    ea.io = &pair.A();
    eb.io = &pair.B();
    CSubUdp* a = Open(ea, nullptr);
    CSubUdp* b = Open(eb, nullptr);
    const struct {
        uint16_t stream;
        int len;
    } sent[] = {{1, kKivExtPullBufSize + 952}, {2, kKivExtPullBufSize + 1}, {3, kKivExtPullBufSize}, {4, 300}};
    for (const auto& d : sent) {
        std::vector<unsigned char> v = Header(kUdpTypeData, d.stream, d.len);
        ASSERT_EQ(a->SendBuff(pair.B().Addr(), v.data(), d.len), d.len);
    }
    // The transport is in order: once the last one is in, all were pulled.
    ASSERT_TRUE(eb.WaitCount(2));
    std::vector<Seen> v = eb.Take();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(KivLoadHost16(v[0].bytes.data() + 16), 3);
    EXPECT_EQ(v[0].bytes.size(), static_cast<size_t>(kKivExtPullBufSize));
    EXPECT_EQ(KivLoadHost16(v[1].bytes.data() + 16), 4);
    EXPECT_EQ(v[1].bytes.size(), 300u);
    EXPECT_EQ(b->GetExtTruncated(), 2);
    EXPECT_EQ(a->GetExtTruncated(), 0);
    a->Close();
    b->Close();
    a->Release();
    b->Release();
}

TEST_F(SubUdpTest, ExternalTransportImpairments) {
    sim::ImpairmentConfig cfg;
    cfg.loss = 0.2;
    cfg.duplicate = 0.1;
    cfg.reorder = 0.1;
    cfg.reorder_delay = sim::Ms(3);
    cfg.delay = sim::Ms(1);
    UdpIOPair pair(0x0a000001, 4000, 0x0a000002, 5000, cfg, {}, 42);
    FakeEngine ea, eb;
    ea.io = &pair.A();
    eb.io = &pair.B();
    CSubUdp* a = Open(ea, nullptr);
    CSubUdp* b = Open(eb, nullptr);
    constexpr int kN = 200;
    for (int i = 0; i < kN; ++i) {
        std::vector<unsigned char> d = Header(kUdpTypeData, static_cast<uint16_t>(i), 64);
        a->SendBuff(pair.B().Addr(), d.data(), 64);
    }
    sim::ImpairmentCounts c = pair.A().OutCounts();
    size_t expect = kN - c.Dropped() + c.duplicated;
    ASSERT_GT(c.Dropped(), 0u);
    ASSERT_GT(c.duplicated, 0u);
    ASSERT_TRUE(eb.WaitCount(expect));
    // Everything arrived was due within a few ms; nothing more may come.
    WaitPullPeriods(b);
    EXPECT_EQ(eb.Count(), expect);
    EXPECT_EQ(pair.B().Received(), expect);
    // Close, not the release, stops the pull: a pull in progress holds its
    // own reference, so the release may not be the last one.
    a->Close();
    b->Close();
    a->Release();
    b->Release();
}

// A transport whose receive blocks until released.
struct BlockingIO : IKivUdpIOBase {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> go{false};
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    int32_t RecvFrom(sockaddr*, unsigned char*, int32_t) override {
        if (closed.load())
            late.fetch_add(1);
        if (calls.fetch_add(1) == 0) {
            inside = true;
            while (!go.load())
                std::this_thread::yield();
        }
        return 0;
    }
    int32_t SendTo(const sockaddr*, const unsigned char*, int32_t len) override { return len; }
};

// Close from another thread waits for the pull in progress, and no pull
// starts after it returned.
TEST_F(SubUdpTest, CloseWaitsForThePullInProgress) {
    BlockingIO io;
    FakeEngine e;
    e.io = &io;
    CSubUdp* s = Open(e, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (!io.inside.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(io.inside.load());
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        s->Close();
        io.closed = true;
        returned = true;
    });
    // The close has begun; it cannot end while the pull is inside the transport.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (!s->IsClosed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(s->IsClosed());
    EXPECT_FALSE(returned.load()) << "Close returned while the pull was still inside the transport";
    io.go = true;
    closer.join();
    WaitPullPeriods(s);
    EXPECT_EQ(io.late.load(), 0) << "a pull ran after Close returned";
    s->Release();
}

TEST_F(SubUdpTest, BroadcastLengthLimitThroughTransport) {
    UdpIOPair pair(0x0a000001, 4000, 0x0a000002, 5000);
    FakeEngine e;
    e.io = &pair.A();
    CSubUdp* s = Open(e, nullptr);
    std::vector<unsigned char> d(1400, 1);
    s->SendUpdBrocast(d.data(), 1400);
    EXPECT_EQ(pair.A().Sent(), 0u);
    s->SendUpdBrocast(d.data(), kKivBroadcastMaxLen);
    EXPECT_EQ(pair.A().Sent(), 1u);
    EXPECT_EQ(pair.A().Misrouted(), 1u) << "to the broadcast address, not the peer";
    s->Close();
    s->Release();
}

TEST(SubUdpSelect, PollWaitsHandleHighDescriptors) {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048) {
        rl.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 1600)
        GTEST_SKIP() << "descriptor limit below 1600";
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loop4(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int hi = dup2(s, 1500);
    ASSERT_EQ(hi, 1500);
    close(s);
    EXPECT_EQ(KivSelectReadWriteAble(-1, 1, 0), -1);
    EXPECT_EQ(KivSelectReadWriteAble(hi, 1, 0), 0);
    EXPECT_EQ(KivSelectReadWriteAble(hi, 0, 0), 1);
    CKivInterEvent ev;
    EXPECT_EQ(KivSelectSockOrKivEvent(hi, &ev, 0, 0), 1) << "writable, event quiet";
    ev.SetEvent();
    EXPECT_EQ(KivSelectSockOrKivEvent(hi, &ev, 0, 0), 3);
    EXPECT_EQ(KivSelectSockOrKivEvent(hi, &ev, 1, 0), 0) << "the event was drained";
    ev.SetEvent();
    EXPECT_EQ(KivSelectSockOrKivEvent(hi, &ev, 1, 10), 2);
    socklen_t l = sizeof a;
    getsockname(hi, reinterpret_cast<sockaddr*>(&a), &l);
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(c, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(KivSelectReadWriteAble(hi, 1, 1000), 1);
    close(c);
    close(hi);
}

}  // namespace

// A transport whose pull can close another socket from inside the pull, as
// an application or a stream's last release may on the poller's thread.
struct ClosingIO : IKivUdpIOBase {
    std::atomic<int> calls{0};
    std::atomic<bool> arm{false};
    std::atomic<bool> done{false};
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    CSubUdp* victim = nullptr;
    ClosingIO* victimIO = nullptr;
    int32_t RecvFrom(sockaddr*, unsigned char*, int32_t) override {
        calls.fetch_add(1);
        if (closed.load())
            late.fetch_add(1);
        if (arm.exchange(false)) {
            // Stay until the victim's pull is due again, so it would fire in
            // this same pass of the poller's timers.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kKivExtPullMs);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            victimIO->closed = true;
            victim->Release();  // the last reference: closed and freed here
            done = true;
        }
        return 0;
    }
    int32_t SendTo(const sockaddr*, const unsigned char*, int32_t len) override { return len; }
};

// Two transport sockets on one poller; the first one's pull releases the
// second for the last time. The second's pull must never run again, in
// that pass or later (under ASan a late pull reads the freed socket).
TEST_F(SubUdpTest, SocketClosedFromAnotherPullOnItsPollerStopsAtOnce) {
    ClosingIO ioA, ioB;
    FakeEngine ea, eb;
    ea.io = &ioA;
    eb.io = &ioB;
    CSubUdp* a = Open(ea, nullptr);
    CSubUdp* b = Open(eb, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (ioB.calls.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(ioB.calls.load(), 1) << "the second socket was never pulled";
    ioA.victim = b;
    ioA.victimIO = &ioB;
    ioA.arm = true;
    while (!ioA.done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(ioA.done.load());
    // A few more pulls of the first socket: its pass and the next are over.
    int seen = ioA.calls.load();
    while (ioA.calls.load() < seen + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(ioB.late.load(), 0) << "the closed socket was pulled after its last release";
    a->Close();
    a->Release();
}

// A probe already waiting on an adopted descriptor is answered: the socket
// is open and its batched socket published before reception starts.
TEST_F(SubUdpTest, ProbeWaitingBeforeAdoptionIsAnswered) {
    for (int r = 0; r < 10; ++r) {
        FakeEngine e;
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loop4(0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t al = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
        std::vector<unsigned char> probe = Header(kUdpTypeWanProbe, kKivProbeRequestMarker, kKivProbeLen);
        ASSERT_EQ(sendto(client, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(probe.size()));
        CSubUdp* s = new CSubUdp();
        s->SetEngine(&e);
        s->BindSocket(fd);
        unsigned char echo[128];
        timeval tv{10, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = recv(client, echo, sizeof echo, 0);
        EXPECT_EQ(n, kKivProbeEchoLen) << "round " << r << ": the waiting probe got no echo";
        s->Close();  // closes the adopted descriptor too
        s->Release();
    }
}
