#include "io/SendEngine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/Ref.h"
#include "base/SendAccount.h"
#include "base/ebr.h"
#include "io/SubUdp.h"
#include "io/Udp.h"
#include "io/UdpEngine.h"
#include "tembrix/IKivUdpIOBase.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

constexpr int kWaitMs = 20000;  // upper bound on any wait for datagrams: generous, a loaded machine is slow

// A plain UDP socket on loopback that records what arrives.
class RawReceiver {
public:
    RawReceiver() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof m_addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_addr), &l);
    }
    ~RawReceiver() { close(m_fd); }
    const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    int Fd() const { return m_fd; }

    // Collects until n datagrams arrived or the bound passed.
    std::vector<std::vector<unsigned char>> Recv(size_t n, int bound_ms = kWaitMs) {
        std::vector<std::vector<unsigned char>> out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
        while (out.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            unsigned char buf[2048];
            ssize_t r;
            while ((r = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
                out.emplace_back(buf, buf + r);
        }
        return out;
    }
    // Nothing more arrives within ms.
    bool Quiet(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

private:
    int m_fd;
    sockaddr_in m_addr{};
};

// A bound socket on loopback: the buffers' target.
CSubUdp* NewSock() {
    CSubUdp* s = new CSubUdp();
    EXPECT_NE(s->Bind("127.0.0.1", 0), 0);
    return s;
}

// The process's wire, with a record of every batch.
class RecordingWire : public IKivSendWire {
public:
    void SendBatch(IRef* sock, CKivBuff** bufs, const int* lens, int n) override {
        KivDefaultSendWire()->SendBatch(sock, bufs, lens, n);
        std::lock_guard<std::mutex> g(mu);
        batches.push_back({sock, n});
    }
    std::mutex mu;
    std::vector<std::pair<IRef*, int>> batches;
};

struct CfgThreads {
    explicit CfgThreads(int n) : old(GetKivGlobalCfg()->sendThreads) { GetKivGlobalCfg()->sendThreads = n; }
    ~CfgThreads() { GetKivGlobalCfg()->sendThreads = old; }
    int old;
};

// A protocol packet of the given type with payload bytes, addressed to rx
// through sock. tag goes into the message-index field.
CKivBuff* Packet(uint8_t type, int payload, uint32_t tag, CSubUdp* sock, const RawReceiver& rx) {
    CKivBuff* b = GetEmptyKivBuff(kUdpHeadSize + payload);
    b->ChangeDataPoint(payload);
    memset(b->GetBuff(), 0xAB, static_cast<size_t>(b->GetLen()));
    UdpHead* h = b->GetSendHead();
    memset(h, 0, sizeof *h);
    h->bType = type;
    h->nMsgIndex = tag;
    b->SetTo(sock);
    b->SetToAddr(rx.Addr());
    return b;
}

void Post(CSendEngine& se, CKivBuff* b, int queue, int prio = 0) {
    se.PostBuff(b, queue, prio);
    b->Release();
}

uint8_t TypeOf(const std::vector<unsigned char>& d) { return d.size() >= 24 ? d[20] & kUdpTypeMask : 0xff; }
uint32_t TagOf(const std::vector<unsigned char>& d) { return KivLoadBe32(d.data() + 8); }

TEST(SendEngine, ThreadCountFromConfiguration) {
    struct Case {
        int configured, threads;
    } cases[] = {{0, 2}, {1, 1}, {3, 3}, {4, 4}, {7, 4}, {-1, 2}, {-100, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(CSendEngine::ThreadCountFor(c.configured), c.threads) << c.configured;
}

// A negative count used to start nothing while the sender counted as running.
TEST(SendEngine, NegativeThreadCountStartsTheDefaultAndSends) {
    CfgThreads cfg(-3);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    EXPECT_EQ(se.IsRunning(), 0);
    EXPECT_EQ(se.Start(), 0);
    EXPECT_EQ(se.IsRunning(), 1);
    EXPECT_EQ(se.GetThreadCount(), 2);
    Post(se, Packet(kUdpTypeKeepalive, 4, 1, sock, rx), kSendQueueDual, 1);
    EXPECT_EQ(rx.Recv(1).size(), 1u);
    se.Stop();
    sock->Release();
}

TEST(SendEngine, StrictPriorityAndGroupingAtTheReceiver) {
    CfgThreads cfg(1);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    // Queued before the thread starts, so one thread sees them all at once.
    uint32_t tag = 0;
    for (int i = 0; i < 5; ++i)
        Post(se, Packet(kUdpTypeData, 10, ++tag, sock, rx), kSendQueueNormal);
    for (int i = 0; i < 3; ++i) {
        CKivBuff* raw = Packet(0, 10, ++tag, sock, rx);
        raw->m_bSendFlags |= kBuffFlagRaw;
        Post(se, raw, kSendQueueDual, 0);
    }
    for (int i = 0; i < 2; ++i)
        Post(se, Packet(kUdpTypeKeepalive, 10, ++tag, sock, rx), kSendQueueDual, 1);
    for (int i = 0; i < 19; ++i)
        Post(se, Packet(kUdpTypeAck, 20, ++tag, sock, rx), kSendQueueUrgent);
    Post(se, Packet(kUdpTypeNotify, 10, ++tag, sock, rx), kSendQueueUrgent);
    se.Start();
    auto got = rx.Recv(30);
    ASSERT_EQ(got.size(), 30u);
    std::vector<uint32_t> tags;
    for (auto& d : got)
        tags.push_back(TagOf(d));
    // Acknowledgements and the notify in posting order, then data, then the
    // keepalives, then the raw datagrams (raw bytes are sent as queued).
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(TypeOf(got[i]), i < 19 ? kUdpTypeAck : kUdpTypeNotify) << i;
        EXPECT_EQ(tags[i], 11u + i) << i;
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(TypeOf(got[20 + i]), kUdpTypeData);
        EXPECT_EQ(tags[20 + i], 1u + i);
    }
    EXPECT_EQ(TypeOf(got[25]), kUdpTypeKeepalive);
    EXPECT_EQ(TypeOf(got[26]), kUdpTypeKeepalive);
    for (int i = 27; i < 30; ++i)
        EXPECT_EQ(got[i], std::vector<unsigned char>(34, 0xAB)) << "raw datagram changed";
    se.Stop();
    // 16 + 4 urgent, 5 normal, 2 + 3 from the two-stack queue in one drain.
    std::vector<int> sizes;
    for (auto& b : wire.batches)
        sizes.push_back(b.second);
    EXPECT_EQ(sizes, (std::vector<int>{16, 4, 5, 5}));
    sock->Release();
}

TEST(SendEngine, ConsecutiveBuffersOfOneSocketShareABatch) {
    CfgThreads cfg(1);
    RawReceiver rx;
    CSubUdp* a = NewSock();
    CSubUdp* b = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    CSubUdp* order[] = {a, a, a, b, a, a};
    for (CSubUdp* s : order)
        Post(se, Packet(kUdpTypeConnect, 8, 0, s, rx), kSendQueueNormal);
    se.Start();
    EXPECT_EQ(rx.Recv(6).size(), 6u);
    se.Stop();
    ASSERT_EQ(wire.batches.size(), 3u);
    EXPECT_EQ(wire.batches[0], std::make_pair(static_cast<IRef*>(a), 3));
    EXPECT_EQ(wire.batches[1], std::make_pair(static_cast<IRef*>(b), 1));
    EXPECT_EQ(wire.batches[2], std::make_pair(static_cast<IRef*>(a), 2));
    a->Release();
    b->Release();
}

TEST(SendEngine, DropsAcknowledgedDataAndBuffersWithoutTarget) {
    CfgThreads cfg(1);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    struct Case {
        uint8_t type;
        uint8_t flags;
        int acked;
        bool sent;
    } cases[] = {
        {kUdpTypeData, 0, 1, false},             // acknowledged while queued
        {kUdpTypeData, kUdpFlagFinal, 1, true},  // header final goes out anyway
        {kUdpTypeData, 0, 0, true},
        {kUdpTypeNotify, 0, 1, true},  // only data packets are dropped
    };
    std::vector<CKivBuff*> held;
    uint32_t tag = 0;
    for (const Case& c : cases) {
        CKivBuff* p = Packet(c.type, 16, ++tag, sock, rx);
        p->GetSendHead()->bFlags = c.flags;
        p->m_bAcked = static_cast<uint8_t>(c.acked);
        p->AddRef();
        held.push_back(p);
        Post(se, p, kSendQueueNormal);
    }
    CKivBuff* lost = GetEmptyKivBuff(30);  // no target socket
    lost->ChangeDataPoint(6);
    lost->AddRef();
    held.push_back(lost);
    Post(se, lost, kSendQueueNormal);
    se.Start();
    auto got = rx.Recv(3);
    EXPECT_TRUE(rx.Quiet(50));
    se.Stop();
    std::set<uint32_t> tags;
    for (auto& d : got)
        tags.insert(TagOf(d));
    EXPECT_EQ(tags, (std::set<uint32_t>{2, 3, 4}));
    EXPECT_EQ(se.GetStats().dropped, 2u);
    // The sender gave back every reference it took, sent or dropped.
    for (CKivBuff* p : held) {
        EXPECT_EQ(p->GetRef(), 1);
        p->Release();
    }
    sock->Release();
}

TEST(SendEngine, TrailerGoesOutAndRawIsNotStamped) {
    CfgThreads cfg(1);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    std::atomic<uint32_t> slot{41};
    CKivBuff* t = Packet(kUdpTypeData | kUdpTypeTrailer, 12, 7, sock, rx);
    *t->GetSendTailHead() = 0x01020304;
    t->SetSendIndexSlot(&slot);
    Post(se, t, kSendQueueNormal);
    CKivBuff* raw = Packet(kUdpTypeData, 12, 8, sock, rx);
    raw->SetSendIndexSlot(&slot);
    raw->m_bSendFlags |= kBuffFlagRaw;
    raw->AddRef();
    Post(se, raw, kSendQueueDual, 0);
    se.Start();
    auto got = rx.Recv(2);
    se.Stop();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].size(), 24u + 12 + 4);
    EXPECT_EQ(KivUdpHeadChecksumOk(got[0].data(), 40), 1);
    EXPECT_EQ(KivLoadBe32(got[0].data()), 42u);
    EXPECT_EQ(KivLoadBe32(got[0].data() + 36), 0x01020304u);
    EXPECT_EQ(got[1], std::vector<unsigned char>(36, 0xAB));
    EXPECT_EQ(slot.load(), 42u);
    EXPECT_EQ(raw->m_bSendState, 0) << "no send bookkeeping on a raw datagram";
    raw->Release();
    sock->Release();
}

// The application's transport in place of the sockets: records what it gets.
struct ExtIO : IKivUdpIOBase {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<unsigned char>> sent;
    std::vector<sockaddr_in> to;
    int32_t RecvFrom(sockaddr*, unsigned char*, int32_t) override { return 0; }
    int32_t SendTo(const sockaddr* t, const unsigned char* d, int32_t len) override {
        std::lock_guard<std::mutex> g(mu);
        sent.emplace_back(d, d + len);
        to.push_back(*reinterpret_cast<const sockaddr_in*>(t));
        cv.notify_all();
        return len;
    }
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return sent.size() >= n; });
    }
};
struct ExtEngine : IKivUdpEngine {
    IKivUdpIOBase* io = nullptr;
    void _OnRead(CKivBuff*) override {}
    int64_t IsUdpClosing() override { return 0; }
    IKivUdpIOBase* GetKivUdpBase() override { return io; }
    int Create(const char*, uint16_t) override { return 1; }
};

TEST(SendEngine, ExternalTransportTakesEveryDatagramStamped) {
    CfgThreads cfg(2);
    RawReceiver rx;
    ExtIO io;
    ExtEngine eng;
    eng.io = &io;
    CSubUdp* sock = new CSubUdp();  // no descriptor: the transport replaces it
    sock->SetEngine(&eng);
    CSendEngine se;
    std::atomic<uint32_t> slot{0};
    for (uint32_t i = 0; i < 3; ++i) {
        CKivBuff* b = Packet(kUdpTypeData, 20, i, sock, rx);
        b->SetSendIndexSlot(&slot);
        Post(se, b, kSendQueueNormal);
    }
    se.Start();
    ASSERT_TRUE(io.WaitFor(3));
    se.Stop();
    std::set<uint32_t> counters;
    for (size_t i = 0; i < io.sent.size(); ++i) {
        EXPECT_EQ(io.sent[i].size(), 44u);
        EXPECT_EQ(KivUdpHeadChecksumOk(io.sent[i].data(), 44), 1);
        counters.insert(KivLoadBe32(io.sent[i].data()));
        EXPECT_EQ(memcmp(&io.to[i], rx.Addr(), sizeof(sockaddr_in)), 0);
    }
    EXPECT_EQ(counters, (std::set<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(rx.Quiet(20)) << "nothing reaches a socket";
    sock->Release();
}

// The whole way out: a socket set's send entry point, the process's sender,
// the master socket's batched socket, the wire.
TEST(SendEngine, SocketSetPostsThroughTheProcessSender) {
    CfgThreads cfg(2);
    RawReceiver rx;
    CUdp set;
    ExtEngine eng;  // no transport: real sockets
    set.SetEngine(&eng);
    set.SetSender(KivProcessUdpSender());
    ASSERT_NE(set.Create("127.0.0.1", 0, kKivMasterSocketName, 0), 0);
    GetKivSendEngine()->Start();
    EXPECT_EQ(GetKivSendEngine()->IsRunning(), 1);
    const unsigned char raw[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(set.__DSendKivBuff(nullptr, rx.Addr(), raw, 5), 0);
    auto got = rx.Recv(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::vector<unsigned char>(raw, raw + 5));
    GetKivSendEngine()->Stop();
    set.Close();
}

// An owner whose accounting follows the contract: atomic steps only.
struct CountingOwner : CRef, IKivBuffOwner {
    CKivSendAccount acct;
    std::atomic<uint32_t> published{0};
    std::atomic<int> marks{0};
    IRef* BuffOwnerRef() override { return this; }
    uint32_t BuffOwnerRecvBytes() override { return 0x5151; }
    void BuffOwnerMarked(CKivBuff*, int payload) override {
        CKivSendAccount::PublishSent(published, acct.AddSent(payload));
        marks.fetch_add(1, std::memory_order_relaxed);
    }
    void BuffOwnerSent(uint64_t tick) override { acct.Touch(tick); }
};

// Four sender threads stamp two channels' packets at once: every channel's
// counters arrive unique and without gaps, and the owner's figures add up.
TEST(SendEngine, FourThreadsKeepCountersContiguousAndAccountingExact) {
    CfgThreads cfg(4);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    CountingOwner* owner = new CountingOwner;
    owner->AddRef();
    std::atomic<uint32_t> slots[2];
    slots[0].store(0);
    slots[1].store(1000);
    se.Start();
    constexpr int kRounds = 40, kPerRound = 64;
    std::map<int, std::vector<uint32_t>> seen;
    uint64_t payloadSum = 0;
    for (int r = 0; r < kRounds; ++r) {
        // Round by round: the receiver's buffer never overflows.
        for (int i = 0; i < kPerRound; ++i) {
            int ch = i & 1;
            int payload = 1 + (i * 7) % 50;
            payloadSum += static_cast<uint64_t>(payload);
            CKivBuff* b = Packet(ch ? kUdpTypeNotify : kUdpTypeData, payload, static_cast<uint32_t>(ch), sock, rx);
            b->SetSendIndexSlot(&slots[ch]);
            b->SetOwnerTcp(owner);
            Post(se, b, ch ? kSendQueueUrgent : kSendQueueNormal);
        }
        auto got = rx.Recv(kPerRound);
        ASSERT_EQ(got.size(), static_cast<size_t>(kPerRound)) << "round " << r;
        for (auto& d : got) {
            ASSERT_EQ(KivUdpHeadChecksumOk(d.data(), static_cast<int>(d.size())), 1);
            EXPECT_EQ(KivLoadBe32(d.data() + 12), 0x5151u);
            seen[static_cast<int>(TagOf(d))].push_back(KivLoadBe32(d.data()));
        }
    }
    se.Stop();
    for (int ch = 0; ch < 2; ++ch) {
        std::vector<uint32_t>& v = seen[ch];
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v.size(), static_cast<size_t>(kRounds * kPerRound / 2));
        for (size_t i = 0; i < v.size(); ++i)
            ASSERT_EQ(v[i], (ch ? 1000u : 0u) + 1 + i) << "channel " << ch;
    }
    EXPECT_EQ(owner->marks.load(), kRounds * kPerRound);
    EXPECT_EQ(owner->acct.GetSent(), static_cast<uint32_t>(payloadSum));
    EXPECT_EQ(owner->published.load(), static_cast<uint32_t>(payloadSum));
    EXPECT_GT(owner->acct.GetLastActive(), 0u);
    owner->Release();
    sock->Release();
}

TEST(SendEngine, AccountFiguresNeverMoveBack) {
    std::atomic<uint64_t> t{0};
    KivAtomicStoreMax(t, 50);
    KivAtomicStoreMax(t, 20);
    EXPECT_EQ(t.load(), 50u);
    std::atomic<uint32_t> c{0xfffffff0u};
    KivAtomicStoreAhead32(c, 0x10);  // ahead across the wrap
    KivAtomicStoreAhead32(c, 0xfffffff8u);
    EXPECT_EQ(c.load(), 0x10u);
}

TEST(SendEngine, StartStopAndRestart) {
    CfgThreads cfg(2);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    se.Stop();  // stopped already: nothing happens
    se.Start();
    GetKivGlobalCfg()->sendThreads = 3;
    se.Start();  // running: starts nothing
    EXPECT_EQ(se.GetThreadCount(), 2);
    se.Stop();
    se.Stop();
    EXPECT_EQ(se.IsRunning(), 0);
    // Queued while stopped; a restart finds the queues open and sends.
    Post(se, Packet(kUdpTypeAck, 13, 5, sock, rx), kSendQueueUrgent);
    Post(se, Packet(kUdpTypeKeepalive, 0, 6, sock, rx), kSendQueueDual, 1);
    se.Start();
    EXPECT_EQ(se.GetThreadCount(), 3);
    EXPECT_EQ(rx.Recv(2).size(), 2u);
    se.Stop();
    // Stop releases what is still queued.
    CKivBuff* b = Packet(kUdpTypeData, 10, 1, sock, rx);
    CKivBuff* k = Packet(kUdpTypeKeepalive, 10, 1, sock, rx);
    se.PostBuff(b, kSendQueueNormal, 0);
    se.PostBuff(k, kSendQueueDual, 0);
    EXPECT_EQ(b->GetRef(), 2);
    EXPECT_EQ(k->GetRef(), 2);
    se.Start();
    se.Stop();
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(k->GetRef(), 1);
    b->Release();
    k->Release();
    sock->Release();
}

// A bound socket that reports its destruction.
std::atomic<int> g_liveSocks{0};
class CountedSock : public CSubUdp {
public:
    CountedSock() { g_liveSocks.fetch_add(1); }
    ~CountedSock() override { g_liveSocks.fetch_sub(1); }
};

// Four sender threads send through sockets that other threads close and
// release while buffers for them are still queued and being sent: a close
// waits for the sends inside its batched socket, later sends find the socket
// closed, and the last buffer's release frees the socket.
TEST(SendEngine, SocketsClosedAndReleasedWhileSending) {
    CfgThreads cfg(4);
    RawReceiver rx;
    CSendEngine se;
    se.Start();
    constexpr int kSocks = 6, kPerSock = 48, kMaxRounds = 60;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    uint64_t posted = 0;
    int rounds = 0;
    for (; rounds < kMaxRounds && std::chrono::steady_clock::now() < end; ++rounds) {
        CSubUdp* socks[kSocks];
        std::atomic<int> queued[kSocks];
        for (int i = 0; i < kSocks; ++i) {
            socks[i] = new CountedSock();
            ASSERT_NE(socks[i]->Bind("127.0.0.1", 0), 0);
            socks[i]->AddRef();  // the producers' reference
            queued[i].store(0);
        }
        // Two producers interleave their posts over all sockets.
        std::vector<std::thread> threads;
        for (int p = 0; p < 2; ++p) {
            threads.emplace_back([&, p] {
                for (int k = 0; k < kPerSock / 2; ++k) {
                    for (int i = 0; i < kSocks; ++i) {
                        int type = (k + p) % 3 == 0 ? kUdpTypeAck : kUdpTypeData;
                        Post(se, Packet(static_cast<uint8_t>(type), 32, static_cast<uint32_t>(k), socks[i], rx),
                             type == kUdpTypeAck ? kSendQueueUrgent : kSendQueueNormal);
                        queued[i].fetch_add(1);
                    }
                }
            });
        }
        // Two closers: each closes and drops the creation reference of its
        // sockets once some of their buffers are queued, while the senders
        // are busy with them.
        for (int c = 0; c < 2; ++c) {
            threads.emplace_back([&, c] {
                for (int i = c; i < kSocks; i += 2) {
                    int want = (i * 7 + rounds) % kPerSock;
                    while (queued[i].load() < want)
                        std::this_thread::yield();
                    if ((i + rounds) & 1)
                        socks[i]->Close();
                    socks[i]->Release();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < kSocks; ++i)
            socks[i]->Release();
        posted += static_cast<uint64_t>(kSocks) * kPerSock;
    }
    // Every buffer is sent or dropped, and with the last one its socket goes
    // (freed by reclamation, stepped here).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        KivSendStats st = se.GetStats();
        if (st.sent + st.dropped == posted && g_liveSocks.load() == 0)
            break;
        ebar_advance_epoch();
        ebr_global_reclaim_nodes();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    KivSendStats st = se.GetStats();
    EXPECT_EQ(st.sent + st.dropped, posted);
    EXPECT_EQ(g_liveSocks.load(), 0) << "a queued buffer's reference kept a socket";
    EXPECT_GT(rounds, 0);
    se.Stop();
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif

TEST(SendEngine, ForkedChildRestartsItsSenderThreads) {
    if (kUnderTsan)
        GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded process";
    // The parent's threads may be inside the sanitizer's allocator at the
    // fork; its locks stay taken in the child, which then hangs in malloc.
    if (kUnderAsan)
        GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with threads running";
    CfgThreads cfg(2);
    RawReceiver rx;
    CSubUdp* sock = NewSock();
    RecordingWire wire;
    CSendEngine se(&wire);
    se.Start();
    Post(se, Packet(kUdpTypeConnect, 4, 0, sock, rx), kSendQueueNormal);
    ASSERT_EQ(rx.Recv(1).size(), 1u);
    // A sender thread still recording that batch at the fork would leave the
    // wire's lock taken for good in the child: fork while holding it.
    std::unique_lock<std::mutex> wireLock(wire.mu);
    pid_t child = fork();
    wireLock.unlock();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's threads do not exist here: within 64 counted calls the
        // child notices and starts its own.
        for (uint32_t i = 1; i <= kSendForkCheckEvery; ++i)
            Post(se, Packet(kUdpTypeConnect, 4, i, sock, rx), kSendQueueNormal);
        auto got = rx.Recv(kSendForkCheckEvery);
        bool ok = got.size() == kSendForkCheckEvery && se.IsRunning();
        se.Stop();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    se.Stop();
    sock->Release();
}

}  // namespace
