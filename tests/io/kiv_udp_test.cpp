// Batched UDP socket over real loopback sockets: address forms, the batch
// sizing of the receive loop, truncated datagrams, the ENOSYS fallbacks,
// batched sends and destruction under traffic.

#include "io/kiv_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "io/kiv_poller_epoll.h"

namespace {

constexpr int kWaitLimitMs = 10000;

// A poller driven by its own thread.
class LoopThread {
public:
    LoopThread() : m_p(kiv_poller_create("udp-test")) {}
    ~LoopThread() {
        Stop();
        kiv_poller_destroy(m_p);
    }
    void Start() {
        m_t = std::thread([this] { kiv_poller_run(m_p); });
    }
    void Stop() {
        if (m_t.joinable()) {
            kiv_poller_stop(m_p);
            m_t.join();
        }
    }
    kiv_poller* Get() { return m_p; }

private:
    kiv_poller* m_p;
    std::thread m_t;
};

// Owner of the lent buffers: plain heap blocks of a fixed capacity.
struct Owner {
    int capacity = 2048;
    std::atomic<int> lent{0};
    std::atomic<int> provider_calls{0};
    std::vector<int> asked;  // per provider call, loop thread only
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<unsigned char>> got;
    std::vector<sockaddr_in> from;
    std::atomic<bool> destroyed{false};
    std::atomic<int> late_callbacks{0};
    std::atomic<int> delivered{0};

    static int Provide(kiv_udp*, kiv_udp_buf* slots, int n, void* arg) {
        Owner* o = static_cast<Owner*>(arg);
        o->provider_calls.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(o->mu);
            o->asked.push_back(n);
        }
        for (int i = 0; i < n; ++i) {
            slots[i].data = new unsigned char[o->capacity];
            slots[i].buffer = slots[i].data;
            slots[i].capacity = o->capacity;
            o->lent.fetch_add(1);
        }
        return n;
    }
    static void Release(kiv_udp*, kiv_udp_buf* slot, void* arg) {
        Owner* o = static_cast<Owner*>(arg);
        delete[] static_cast<unsigned char*>(slot->buffer);
        o->lent.fetch_sub(1);
    }
    static void Deliver(kiv_udp*, kiv_udp_buf* slot, int32_t len, const sockaddr* from, int32_t, void* arg) {
        Owner* o = static_cast<Owner*>(arg);
        if (o->destroyed.load())
            o->late_callbacks.fetch_add(1);
        o->delivered.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(o->mu);
            o->got.emplace_back(slot->data, slot->data + len);
            sockaddr_in f;
            memcpy(&f, from, sizeof f);
            o->from.push_back(f);
        }
        o->cv.notify_all();
        delete[] static_cast<unsigned char*>(slot->buffer);
        o->lent.fetch_sub(1);
    }
    bool WaitCount(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitLimitMs), [&] { return got.size() >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(mu);
        return got.size();
    }
};

uint16_t PortOf(int fd) {
    sockaddr_in a;
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int RawSocket() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

void SendRaw(int s, uint16_t port, int len, unsigned char fill) {
    std::vector<unsigned char> d(static_cast<size_t>(len), fill);
    sockaddr_in to = Loopback(port);
    ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), len);
}

// Records the sizes asked of recvmmsg; optionally fails with ENOSYS.
std::atomic<int> g_recvCalls{0};
std::atomic<bool> g_recvEnosys{false};
std::atomic<bool> g_sendEnosys{false};
std::atomic<int> g_sendCalls{0};
// A slow batch send: the caller stays inside while a destroy begins.
std::atomic<bool> g_slowSend{false};
std::atomic<bool> g_sendInside{false};
// Set when a slow send's system call returned (still inside the socket).
std::atomic<bool> g_sendHookDone{false};
std::mutex g_recvMu;
std::vector<unsigned> g_recvSizes;

int HookRecvmmsg(int fd, mmsghdr* m, unsigned n, int flags, timespec* t) {
    g_recvCalls.fetch_add(1);
    if (g_recvEnosys.load()) {
        errno = ENOSYS;
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_recvMu);
        g_recvSizes.push_back(n);
    }
    return recvmmsg(fd, m, n, flags, t);
}
int HookSendmmsg(int fd, mmsghdr* m, unsigned n, int flags) {
    g_sendCalls.fetch_add(1);
    if (g_slowSend.load()) {
        g_sendInside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (g_sendEnosys.load()) {
        errno = ENOSYS;
        return -1;
    }
    int r = sendmmsg(fd, m, n, flags);
    if (g_slowSend.load())
        g_sendHookDone = true;
    return r;
}

class KivUdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_recvCalls = 0;
        g_sendCalls = 0;
        g_recvEnosys = false;
        g_sendEnosys = false;
        g_slowSend = false;
        g_sendInside = false;
        g_sendHookDone = false;
        g_recvSizes.clear();
        kiv_udp_set_syscalls_for_test(HookRecvmmsg, HookSendmmsg);
    }
    void TearDown() override { kiv_udp_set_syscalls_for_test(nullptr, nullptr); }

    kiv_udp* Make(LoopThread& loop, Owner& o, const char* addr = "127.0.0.1") {
        kiv_poller* p = loop.Get();
        kiv_udp* u = kiv_udp_create_multi(&p, 1);
        EXPECT_NE(u, nullptr);
        kiv_udp_set_buf_provider_multi(u, Owner::Provide, Owner::Release, Owner::Deliver, &o);
        EXPECT_EQ(kiv_udp_bind(u, addr, 0), 0);
        return u;
    }
};

TEST_F(KivUdpTest, CreateRefusesBadPollerArrays) {
    LoopThread loop;
    kiv_poller* ps[2] = {loop.Get(), nullptr};
    EXPECT_EQ(kiv_udp_create_multi(nullptr, 1), nullptr);
    EXPECT_EQ(kiv_udp_create_multi(ps, 0), nullptr);
    EXPECT_EQ(kiv_udp_create_multi(ps, 2), nullptr);
    EXPECT_EQ(kiv_udp_set_buf_provider_multi(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(kiv_udp_fd(nullptr), -1);
    EXPECT_EQ(kiv_udp_send_multi(nullptr, nullptr, nullptr, 1), -1);
}

TEST_F(KivUdpTest, AddressTextForms) {
    struct Case {
        const char* text;
        int ok;
        int family;
        const char* addr;  // expected bound address text
    } cases[] = {
        {nullptr, 1, AF_INET, "0.0.0.0"},   {"localhost", 1, AF_INET, "0.0.0.0"},
        {"1.2.3", 1, AF_INET, "0.0.0.0"},   {"127.0.0.1", 1, AF_INET, "127.0.0.1"},
        {"1.2.3.256", 0, AF_INET, nullptr}, {"::", 1, AF_INET6, "::"},
        {"::1", 1, AF_INET6, "::1"},        {"::zz", 0, AF_INET6, nullptr},
    };
    LoopThread loop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        kiv_poller* p = loop.Get();
        kiv_udp* u = kiv_udp_create_multi(&p, 1);
        ASSERT_NE(u, nullptr);
        int r = kiv_udp_bind(u, c.text, 0);
        if (!c.ok) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(kiv_udp_fd(u), -1);
            kiv_udp_destroy(u);
            continue;
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(kiv_udp_family(u), c.family);
        EXPECT_EQ(kiv_udp_bind(u, c.text, 0), -1) << "bound twice";
        sockaddr_in6 sa;
        socklen_t l = sizeof sa;
        ASSERT_EQ(getsockname(kiv_udp_fd(u), reinterpret_cast<sockaddr*>(&sa), &l), 0);
        char text[64];
        if (c.family == AF_INET6)
            inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof text);
        else
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.addr);
        kiv_udp_destroy(u);
    }
}

// Five datagrams waiting and a batch of 1: probes of 1 and 1, then a full
// batch takes the other 3; the next event starts with as many as were
// delivered, one of them the kept spare.
TEST_F(KivUdpTest, BatchSizingFollowsTraffic) {
    LoopThread loop;
    Owner o;
    kiv_udp* u = Make(loop, o);
    int s = RawSocket();
    uint16_t port = PortOf(kiv_udp_fd(u));
    for (int i = 0; i < 5; ++i)
        SendRaw(s, port, 100 + i, static_cast<unsigned char>(i));
    loop.Start();  // the registration is applied and the event seen only now
    ASSERT_TRUE(o.WaitCount(5));
    loop.Stop();
    {
        std::lock_guard<std::mutex> g(g_recvMu);
        ASSERT_GE(g_recvSizes.size(), 3u);
        EXPECT_EQ(g_recvSizes[0], 1u);
        EXPECT_EQ(g_recvSizes[1], 1u);
        EXPECT_EQ(g_recvSizes[2], 64u);
        std::lock_guard<std::mutex> g2(o.mu);
        ASSERT_GE(o.asked.size(), 3u);
        EXPECT_EQ(o.asked[2], 64);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(o.got[static_cast<size_t>(i)].size(), static_cast<size_t>(100 + i));
    }
    EXPECT_EQ(o.lent.load(), 1) << "one spare kept between events";
    size_t asks = o.asked.size();
    for (int i = 0; i < 5; ++i)
        SendRaw(s, port, 50, 9);
    loop.Start();
    ASSERT_TRUE(o.WaitCount(10));
    loop.Stop();
    {
        std::lock_guard<std::mutex> g(o.mu);
        ASSERT_GT(o.asked.size(), asks);
        EXPECT_EQ(o.asked[asks], 4) << "batch of 5 with the spare in slot 0";
    }
    close(s);
    loop.Start();  // the destroy waits for the poller's sentinel
    kiv_udp_destroy_sync(u, -1);
    EXPECT_EQ(o.lent.load(), 0);
}

TEST_F(KivUdpTest, LargeBurstUsesFullBatches) {
    LoopThread loop;
    Owner o;
    kiv_udp* u = Make(loop, o);
    int s = RawSocket();
    int big = 1 << 22;
    setsockopt(kiv_udp_fd(u), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    uint16_t port = PortOf(kiv_udp_fd(u));
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; ++i)
        SendRaw(s, port, 64, static_cast<unsigned char>(i));
    loop.Start();
    ASSERT_TRUE(o.WaitCount(kBurst));
    loop.Stop();
    std::lock_guard<std::mutex> g(g_recvMu);
    unsigned maxn = 0;
    for (unsigned n : g_recvSizes) {
        EXPECT_LE(n, 64u);
        maxn = n > maxn ? n : maxn;
    }
    EXPECT_EQ(maxn, 64u);
    for (int i = 0; i < kBurst; ++i)
        EXPECT_EQ(o.got[static_cast<size_t>(i)][0], static_cast<unsigned char>(i)) << "order kept";
    close(s);
    loop.Start();
    kiv_udp_destroy_sync(u, -1);
}

// A datagram larger than its slot is dropped, not delivered cut; on both
// receive paths.
TEST_F(KivUdpTest, OversizedDatagramIsDropped) {
    for (bool enosys : {false, true}) {
        SCOPED_TRACE(enosys ? "recvfrom path" : "recvmmsg path");
        g_recvEnosys = enosys;
        LoopThread loop;
        Owner o;
        o.capacity = 256;
        kiv_udp* u = Make(loop, o);
        loop.Start();
        int s = RawSocket();
        uint16_t port = PortOf(kiv_udp_fd(u));
        SendRaw(s, port, 257, 1);
        SendRaw(s, port, 256, 2);
        ASSERT_TRUE(o.WaitCount(1));
        {
            std::lock_guard<std::mutex> g(o.mu);
            EXPECT_EQ(o.got[0].size(), 256u);
            EXPECT_EQ(o.got[0][0], 2);
        }
        EXPECT_EQ(kiv_udp_truncated(u), 1);
        EXPECT_EQ(kiv_udp_recvmmsg_enabled(u), enosys ? 0 : 1);
        close(s);
        kiv_udp_destroy_sync(u, -1);
        EXPECT_EQ(o.lent.load(), 0);
    }
}

TEST_F(KivUdpTest, RecvFallbackOnEnosysKeepsReceiving) {
    g_recvEnosys = true;
    LoopThread loop;
    Owner o;
    kiv_udp* u = Make(loop, o);
    loop.Start();
    int s = RawSocket();
    uint16_t port = PortOf(kiv_udp_fd(u));
    for (int i = 0; i < 20; ++i)
        SendRaw(s, port, 30, static_cast<unsigned char>(i));
    ASSERT_TRUE(o.WaitCount(20));
    EXPECT_EQ(kiv_udp_recvmmsg_enabled(u), 0);
    EXPECT_EQ(g_recvCalls.load(), 1) << "detected once, then single calls for good";
    std::lock_guard<std::mutex> g(o.mu);
    sockaddr_in me;
    socklen_t l = sizeof me;
    getsockname(s, reinterpret_cast<sockaddr*>(&me), &l);
    EXPECT_EQ(o.from[0].sin_port, me.sin_port);
    close(s);
    kiv_udp_destroy_sync(u, -1);
}

CKivBuff* MakeBuff(uint16_t port, int len, unsigned char fill) {
    CKivBuff* b = GetEmptyKivBuff(len);
    unsigned char* d = b->ChangePoint(len, 0);
    memset(d, fill, static_cast<size_t>(len));
    sockaddr_in to = Loopback(port);
    b->SetToAddr(reinterpret_cast<sockaddr*>(&to));
    return b;
}

int Drain(int s, int limit_ms) {
    int n = 0;
    timeval tv{0, limit_ms * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char buf[2048];
    while (recv(s, buf, sizeof buf, 0) > 0)
        ++n;
    return n;
}

// Every exit of the send functions leaves the in-flight count at zero, or a
// destroy would wait for ever.
TEST_F(KivUdpTest, SendMultiBatchesAndFallsBack) {
    LoopThread loop;
    Owner o;
    kiv_udp* u = Make(loop, o);
    loop.Start();
    int r = RawSocket();
    uint16_t port = PortOf(r);
    std::vector<CKivBuff*> bufs;
    std::vector<int32_t> lens;
    for (int i = 0; i < 20; ++i) {
        bufs.push_back(MakeBuff(port, 100, static_cast<unsigned char>(i)));
        lens.push_back(100);
    }
    struct Case {
        const char* name;
        bool enosys;
        int count;
        int want;
        int datagrams;
    } cases[] = {
        {"20 buffers send 16", false, 20, 16, 16},
        {"one", false, 1, 1, 1},
        {"enosys falls back to single sends", true, 20, 16, 16},
        {"after enosys stays single", false, 3, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sendEnosys = c.enosys;
        int calls = g_sendCalls.load();
        EXPECT_EQ(kiv_udp_send_multi(u, bufs.data(), lens.data(), c.count), c.want);
        EXPECT_EQ(kiv_udp_in_flight(u), 0);
        EXPECT_EQ(Drain(r, 200), c.datagrams);
        if (!kiv_udp_sendmmsg_enabled(u) && !c.enosys) {
            EXPECT_EQ(g_sendCalls.load(), calls);
        }
    }
    EXPECT_EQ(kiv_udp_sendmmsg_enabled(u), 0);
    // Refusals.
    int32_t bad = 200;
    EXPECT_EQ(kiv_udp_send_multi(u, bufs.data(), &bad, 1), -1) << "length beyond the buffer";
    EXPECT_EQ(kiv_udp_send_multi(u, bufs.data(), lens.data(), 0), -1);
    EXPECT_EQ(kiv_udp_send_wait_buf(u, bufs[0], -1, 0, 25), -1);
    EXPECT_EQ(kiv_udp_in_flight(u), 0);
    EXPECT_EQ(kiv_udp_send_wait_buf(u, bufs[0], 100, 0, 25), 100);
    sockaddr_in to = Loopback(port);
    EXPECT_EQ(kiv_udp_send_wait(u, "abc", 3, reinterpret_cast<sockaddr*>(&to), sizeof to, 25), 3);
    EXPECT_EQ(kiv_udp_in_flight(u), 0);
    EXPECT_EQ(Drain(r, 200), 2);
    // A failing send (unroutable family) also leaves nothing in flight.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    bufs[0]->SetToAddr(reinterpret_cast<sockaddr*>(&v6));
    EXPECT_EQ(kiv_udp_send_multi(u, bufs.data(), lens.data(), 1), -1);
    EXPECT_EQ(kiv_udp_in_flight(u), 0);
    kiv_udp_destroy_sync(u, -1);
    for (CKivBuff* b : bufs)
        b->Release();
    close(r);
}

// Destroy while a sender floods the socket and another thread sends
// through it: no delivery after it returns, nothing leaks.
void DestroyUnderTraffic(int npollers, int mode) {
    LoopThread loops[2];
    kiv_poller* ps[2] = {loops[0].Get(), loops[1].Get()};
    Owner o;
    kiv_udp* u = kiv_udp_create_multi(ps, npollers);
    ASSERT_NE(u, nullptr);
    kiv_udp_set_buf_provider_multi(u, Owner::Provide, Owner::Release, Owner::Deliver, &o);
    ASSERT_EQ(kiv_udp_bind(u, "127.0.0.1", 0), 0);
    for (int i = 0; i < npollers; ++i)
        loops[i].Start();
    uint16_t port = PortOf(kiv_udp_fd(u));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        int s = RawSocket();
        std::vector<unsigned char> d(200, 7);
        sockaddr_in to = Loopback(port);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop.load() && std::chrono::steady_clock::now() < end)
            sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(s);
    });
    // One sender inside the socket when the destroy begins: it must wait for
    // it. The flags are per run: a stale one from the run before would let
    // the destroy start before this sender entered.
    g_sendInside = false;
    g_sendHookDone = false;
    int sink = RawSocket();
    uint16_t sinkPort = PortOf(sink);
    std::atomic<int> sendResult{0};
    g_slowSend = true;
    std::thread sender([&] {
        CKivBuff* b = MakeBuff(sinkPort, 64, 1);
        int32_t len = 64;
        // The kernel may refuse the datagram under load (full buffers): the
        // call then fails, but it still ran to its end inside the socket.
        sendResult = kiv_udp_send_multi(u, &b, &len, 1);
        b->Release();
    });
    while (!g_sendInside.load())
        std::this_thread::yield();
    while (o.delivered.load() < 50)
        std::this_thread::yield();
    if (mode == 0) {
        kiv_udp_destroy_sync(u, -1);
        o.destroyed = true;
        EXPECT_TRUE(g_sendHookDone.load()) << "destroy waited for the sender inside";
    } else {
        // From the first poller's own thread.
        struct Arg {
            kiv_udp* u;
            Owner* o;
            std::atomic<bool> sendDoneAtDestroy{false};
            std::atomic<bool> done{false};
        } arg{u, &o};
        kiv_poller_async(
            loops[0].Get(),
            [](void* a) {
                Arg* x = static_cast<Arg*>(a);
                kiv_udp_destroy_sync(x->u, -1);
                x->o->destroyed = true;
                x->sendDoneAtDestroy = g_sendHookDone.load();
                x->done = true;
            },
            &arg);
        while (!arg.done.load())
            std::this_thread::yield();
        EXPECT_TRUE(arg.sendDoneAtDestroy.load()) << "destroy waited for the sender inside";
    }
    stop = true;
    sender.join();
    flood.join();
    EXPECT_TRUE(sendResult.load() == 1 || sendResult.load() == -1) << sendResult.load();
    for (int i = 0; i < npollers; ++i)
        loops[i].Stop();
    EXPECT_EQ(o.late_callbacks.load(), 0);
    EXPECT_EQ(o.lent.load(), 0);
    close(sink);
}

TEST_F(KivUdpTest, DestroyUnderTrafficFromOtherThread) {
    DestroyUnderTraffic(1, 0);
    DestroyUnderTraffic(2, 0);
}

TEST_F(KivUdpTest, DestroyUnderTrafficFromPollerThread) {
    DestroyUnderTraffic(1, 1);
    DestroyUnderTraffic(2, 1);
}

// A delivery callback that destroys its own socket: the rest of the batch
// is given back, not delivered, and the object is freed on the way out.
TEST_F(KivUdpTest, DestroyFromInsideDelivery) {
    LoopThread loop;
    struct Self : Owner {
        kiv_udp* u = nullptr;
        std::atomic<int> after{0};
        std::atomic<bool> gone{false};
    } self;
    kiv_poller* p = loop.Get();
    self.u = kiv_udp_create_multi(&p, 1);
    kiv_udp_set_buf_provider_multi(
        self.u, Owner::Provide, Owner::Release,
        [](kiv_udp* u, kiv_udp_buf* slot, int32_t len, const sockaddr* f, int32_t fl, void* arg) {
            Self* s = static_cast<Self*>(static_cast<Owner*>(arg));
            if (s->gone.load())
                s->after.fetch_add(1);
            Owner::Deliver(u, slot, len, f, fl, arg);
            if (!s->gone.exchange(true))
                kiv_udp_destroy_sync(u, -1);
        },
        static_cast<Owner*>(&self));
    ASSERT_EQ(kiv_udp_bind(self.u, "127.0.0.1", 0), 0);
    int s = RawSocket();
    uint16_t port = PortOf(kiv_udp_fd(self.u));
    for (int i = 0; i < 10; ++i)
        SendRaw(s, port, 40, 1);
    loop.Start();
    ASSERT_TRUE(self.WaitCount(1));
    loop.Stop();
    EXPECT_EQ(self.after.load(), 0);
    EXPECT_EQ(self.Count(), 1u);
    EXPECT_EQ(self.lent.load(), 0);
    close(s);
}

TEST_F(KivUdpTest, AttachAdoptsDescriptor) {
    LoopThread loop;
    Owner o;
    kiv_poller* p = loop.Get();
    kiv_udp* u = kiv_udp_create_multi(&p, 1);
    kiv_udp_set_buf_provider_multi(u, Owner::Provide, Owner::Release, Owner::Deliver, &o);
    EXPECT_EQ(kiv_udp_attach(u, -1), -1);
    int fd = RawSocket();
    ASSERT_EQ(kiv_udp_attach(u, fd), 0);
    EXPECT_EQ(kiv_udp_fd(u), fd);
    EXPECT_EQ(kiv_udp_attach(u, fd), -1);
    loop.Start();
    int s = RawSocket();
    SendRaw(s, PortOf(fd), 33, 3);
    ASSERT_TRUE(o.WaitCount(1));
    close(s);
    kiv_udp_destroy_sync(u, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket closed it";
}

}  // namespace
