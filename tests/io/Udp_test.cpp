// Named socket set over real loopback sockets: names and references,
// bindings, attach, close, the peer-to-peer variants and the queue each
// send entry point picks.

#include "io/Udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "support/LogCapture.h"

namespace {

class FakeEngine : public IKivUdpEngine {
public:
    explicit FakeEngine(CUdp* set) : m_set(set) {}
    void _OnRead(CKivBuff*) override {}
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return nullptr; }
    int Create(const char* addr, uint16_t port) override {
        ++creates;
        return m_set->Create(addr, port, kKivMasterSocketName, 0);
    }
    int creates = 0;

private:
    CUdp* m_set;
};

class FakeSender : public IKivUdpSender {
public:
    struct Post {
        CKivBuff* b;
        int queue;
        int prio;
    };
    void PostBuff(CKivBuff* b, int q, int p) override {
        b->AddRef();
        posts.push_back({b, q, p});
    }
    void PostSendEvent() override { ++wakes; }
    ~FakeSender() {
        for (Post& p : posts)
            p.b->Release();
    }
    std::vector<Post> posts;
    int wakes = 0;
};

class UdpSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        __atomic_store_n(&GetKivInitInstance()->m_nIPMode, 1, __ATOMIC_RELAXED);
        set.SetEngine(&engine);
        set.SetSender(&sender);
    }
    void TearDown() override { set.Close(); }
    CUdp set;
    FakeEngine engine{&set};
    FakeSender sender;
};

TEST_F(UdpSetTest, CreateNamesMasterAndCloseEmpties) {
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    EXPECT_EQ(set.IsClosed(), 0);
    CSubUdp* m = set.GetSubUdp(kKivMasterSocketName);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->IsPersistent(), 1);
    EXPECT_EQ(set.GetLocalAddr(), m->GetLocalAddr());
    long refs = m->GetRef();
    EXPECT_EQ(refs, 3) << "map, master pointer, lookup";
    set.Close();
    EXPECT_EQ(set.GetSubUdp(kKivMasterSocketName), nullptr);
    EXPECT_EQ(set.Size(), 0);
    EXPECT_EQ(m->IsClosed(), 1);
    EXPECT_EQ(m->GetRef(), 1) << "only the lookup's reference is left";
    m->Release();
    CKivBuff* b = GetEmptyKivBuff(24);
    b->ChangePoint(24, 1);
    EXPECT_EQ(set.__DSendKivBuff(nullptr, b), -1);
    EXPECT_EQ(set.__DSendP2PBuff(b), -1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    EXPECT_EQ(set.__DSendKivBuff(nullptr, reinterpret_cast<sockaddr*>(&to), b->GetBuff(), 4), -1);
    EXPECT_TRUE(sender.posts.empty());
    b->Release();
}

TEST_F(UdpSetTest, FailedBindReportsZero) {
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(set.GetLocalAddr())->sin_port);
    CUdp other;
    other.SetEngine(&engine);
    EXPECT_EQ(other.Create("127.0.0.1", port, kKivMasterSocketName, 0), 0);
    EXPECT_EQ(other.IsClosed(), 1);
    EXPECT_EQ(set.AddBinding("127.0.0.1", port, "extra"), 0);
    EXPECT_EQ(set.GetSubUdp("extra"), nullptr);
}

// Adopting a descriptor that cannot be used is reported, not passed off as
// a working master.
TEST_F(UdpSetTest, AttachReportsFailure) {
    EXPECT_EQ(set.Attach(-1), 0);
    EXPECT_EQ(set.IsClosed(), 1);
    EXPECT_EQ(set.GetSubUdp(kKivMasterSocketName), nullptr);
    int gone = socket(AF_INET, SOCK_DGRAM, 0);
    close(gone);
    EXPECT_EQ(set.Attach(gone), 0) << "closed descriptor";
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(set.Attach(fd), 1);
    CSubUdp* m = set.GetSubUdp(kKivMasterSocketName);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetFd(), fd);
    m->Release();
    EXPECT_EQ(set.Dettach(), -1);
    EXPECT_EQ(set.IsClosed(), 1);
}

TEST_F(UdpSetTest, AddBindingDuplicateAndFirstCreate) {
    LogCapture log;
    ASSERT_EQ(set.AddBinding("127.0.0.1", 0, "b1"), 1);
    EXPECT_EQ(engine.creates, 1) << "an empty set creates the engine first";
    CSubUdp* m = set.GetSubUdp(kKivMasterSocketName);
    ASSERT_NE(m, nullptr);
    m->Release();
    CSubUdp* b1 = set.GetSubUdp("b1");
    ASSERT_NE(b1, nullptr);
    int fd = b1->GetFd();
    EXPECT_EQ(set.AddBinding("127.0.0.1", 0, "b1"), 1);
    EXPECT_EQ(log.Count("AddBinding: duplicate name 'b1' already exists, rejected\n"), 1);
    EXPECT_EQ(b1->GetFd(), fd) << "the existing socket stays as it was";
    EXPECT_EQ(engine.creates, 1);
    b1->Release();
}

TEST_F(UdpSetTest, P2pVariants) {
    LogCapture log;
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    int created = -1;
    CSubUdp* p = set.AddP2pSocketWithExist("p", &created);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(created, 1);
    CSubUdp* again = set.AddP2pSocketWithExist("p", &created);
    EXPECT_EQ(again, p);
    EXPECT_EQ(created, 0);
    again->Release();
    set.CloseP2pSockets("p");
    CSubUdp* fresh = set.AddP2pSocketWithExist("p", &created);
    EXPECT_NE(fresh, p);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(log.Count("AddP2pSocketWithExist: p was closed, recreate\n"), 1);
    p->Release();
    fresh->Release();

    CSubUdp* q = set.AddP2pSocketWithExistByIPPort("q", "127.0.0.1", 0, &created);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(created, 1);
    q->Close();
    CSubUdp* q2 = set.AddP2pSocketWithExistByIPPort("q", "127.0.0.1", 0, &created);
    EXPECT_EQ(q2, q) << "an existing name is returned even when closed";
    EXPECT_EQ(created, 0);
    q->Release();
    q2->Release();

    CSubUdp* r = set.AddP2pSocketWithExistByName("r", kKivMasterSocketName);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetLocalIP(), "127.0.0.1") << "bound to the other socket's IPv4 address";
    r->Release();

    log.Clear();
    set.RemoveP2pSocket("absent");
    EXPECT_TRUE(log.Lines().empty());
    CSubUdp* held = set.GetSubUdp("r");
    set.RemoveP2pSocket("r");
    EXPECT_EQ(log.Count("remove p2p socket r\n"), 1);
    EXPECT_EQ(set.GetSubUdp("r"), nullptr);
    EXPECT_EQ(held->GetRef(), 1) << "removal dropped only the map's reference";
    EXPECT_EQ(held->IsClosed(), 0) << "not closed until its last release";
    held->Release();
}

TEST_F(UdpSetTest, SendEntryPointsPickQueues) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    struct {
        uint8_t type;
        int queue;
        int prio;
    } cases[] = {{kUdpTypeData, kKivSendQueueNormal, 0},
                 {kUdpTypeAck, kKivSendQueueUrgent, 0},
                 {kUdpTypeNotify, kKivSendQueueUrgent, 0},
                 {kUdpTypeKeepalive, kKivSendQueueTwoStack, 1},
                 {kUdpTypeKeepaliveReply, kKivSendQueueTwoStack, 1},
                 {kUdpTypeConnect, kKivSendQueueNormal, 0}};
    for (auto& c : cases) {
        CKivBuff* b = GetEmptyKivBuff(24);
        b->ChangePoint(24, 1);
        b->GetSendHead()->bType = c.type;
        ASSERT_EQ(set.__DSendKivBuff(nullptr, b), 0);
        ASSERT_FALSE(sender.posts.empty());
        EXPECT_EQ(sender.posts.back().queue, c.queue) << int(c.type);
        EXPECT_EQ(sender.posts.back().prio, c.prio) << int(c.type);
        b->Release();
    }
    size_t n = sender.posts.size();
    const unsigned char raw[3] = {1, 2, 3};
    ASSERT_EQ(set.__DSendKivBuff(nullptr, reinterpret_cast<sockaddr*>(&to), raw, 3), 0);
    ASSERT_EQ(sender.posts.size(), n + 1);
    CKivBuff* rb = sender.posts.back().b;
    EXPECT_EQ(sender.posts.back().queue, kKivSendQueueTwoStack);
    EXPECT_EQ(sender.posts.back().prio, 0);
    EXPECT_EQ(rb->GetLen(), 3);
    EXPECT_TRUE(rb->m_bSendFlags & kBuffFlagRaw);
    EXPECT_NE(rb->GetToSocket(), nullptr);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(rb->GetToAddr())->sin_port, htons(9));
    set.PostSendEvent(0);
    EXPECT_EQ(sender.wakes, 1);
}

TEST_F(UdpSetTest, RawDatagramWithoutMasterQueuesNothing) {
    ASSERT_NE(set.Create("127.0.0.1", 0, "not-master", 0), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    const unsigned char raw[1] = {1};
    EXPECT_EQ(set.__DSendKivBuff(nullptr, reinterpret_cast<sockaddr*>(&to), raw, 1), 0);
    EXPECT_TRUE(sender.posts.empty());
}

}  // namespace

// A lookup meets a socket whose count already reached zero (its last
// release is tearing it down while the map still lists it): it reports
// the socket not found instead of reviving it.
TEST_F(UdpSetTest, LookupDoesNotReviveADyingSocket) {
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    CSubUdp* s = set.AddP2pSocket("dying");  // the map's reference
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->GetRef(), 1);
    s->Add(-1);  // where a last release stands before its teardown
    EXPECT_EQ(set.GetSubUdp("dying"), nullptr);
    EXPECT_EQ(s->GetRef(), 0) << "the lookup took no reference";
    s->Add(1);
    CSubUdp* live = set.GetSubUdp("dying");
    EXPECT_EQ(live, s);
    live->Release();
}

// Lookups by name race the removal and last release of the socket they find:
// under the sanitizers a lookup never touches a freed socket, and what it
// hands out is live.
TEST_F(UdpSetTest, LookupsRaceRemovals) {
#if defined(KIV_TSAN) || defined(KIV_ASAN)
    constexpr int kRounds = 150;
#else
    constexpr int kRounds = 400;
#endif
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            if (CSubUdp* s = set.GetSubUdp("racing")) {
                EXPECT_GT(s->GetRef(), 0);
                EXPECT_EQ(s->GetP2pName(), "racing");
                found.fetch_add(1, std::memory_order_relaxed);
                s->Release();
            }
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        ASSERT_NE(set.AddP2pSocket("racing"), nullptr);
        set.RemoveP2pSocket("racing");
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(set.GetSubUdp("racing"), nullptr);
    std::printf("%d of the lookups found the socket\n", found.load());
}

namespace {
// Records, for every datagram, whether its set was open and had its master.
class AttachEngine : public IKivUdpEngine {
public:
    explicit AttachEngine(CUdp* set) : m_set(set) {}
    void _OnRead(CKivBuff*) override {
        CSubUdp* m = m_set->GetSubUdp(kKivMasterSocketName);
        bool ok = m && !m_set->IsClosed();
        if (m)
            m->Release();
        std::lock_guard<std::mutex> g(mu);
        (ok ? good : bad)++;
        cv.notify_all();
    }
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return nullptr; }
    int Create(const char*, uint16_t) override { return 0; }
    bool Wait(int n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return good + bad >= n; });
    }
    std::mutex mu;
    std::condition_variable cv;
    int good = 0, bad = 0;

private:
    CUdp* m_set;
};
}  // namespace

// Datagrams already waiting on a descriptor are delivered the moment it is
// adopted: by then the set is open and holds its master.
TEST_F(UdpSetTest, AttachBuildsTheSetBeforeTheDescriptorGoesLive) {
    constexpr int kRounds = 20, kWaiting = 4;
    for (int r = 0; r < kRounds; ++r) {
        CUdp s2;
        AttachEngine eng(&s2);
        s2.SetEngine(&eng);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t al = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
        int c = socket(AF_INET, SOCK_DGRAM, 0);
        unsigned char d[kUdpHeadSize] = {};
        d[20] = kUdpTypeData;
        KivUdpHeadSetChecksum(d);
        for (int i = 0; i < kWaiting; ++i)
            ASSERT_EQ(sendto(c, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                      static_cast<ssize_t>(sizeof d));
        close(c);
        ASSERT_EQ(s2.Attach(fd), 1);
        ASSERT_TRUE(eng.Wait(kWaiting));
        s2.Close();
        std::lock_guard<std::mutex> g(eng.mu);
        EXPECT_EQ(eng.bad, 0) << "round " << r << ": a datagram came before the set held its master";
    }
}
