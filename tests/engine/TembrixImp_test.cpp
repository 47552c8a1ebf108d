// The engine object on real threads and loopback sockets: create, close and
// destroy cycles, its shards and ticks, the routing of stream jobs and the
// delivery of stream events, and the lifetime of streams that outlive it.

#include "engine/TembrixImp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivTools.h"
#include "base/PacketRef.h"
#include "engine/KivInit.h"
#include "io/kiv_thread_pool.h"
#include "support/EngineBaseline.h"
#include "support/EnginePair.h"
#include "support/LogCapture.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

constexpr int kWaitMs = 20000;

std::string ThreadName() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Waits until n "UD" teardown threads logged their exit: after it they touch
// nothing, not even the log configuration.
bool WaitUdExits(LogCapture& log, int n) {
    return log.WaitLines(
        [n](const std::vector<std::string>& lines) {
            int k = 0;
            for (const std::string& l : lines)
                k += l.find("lthread UD-") != std::string::npos && l.find(" exit") != std::string::npos;
            return k >= n;
        },
        kWaitMs);
}

// Records every callback with the thread it ran on.
class RecordingSink : public IKivTcpSink {
public:
    struct Call {
        std::string name;
        std::string thread;
        int code;
        uint16_t id;
        int len;
    };

    void OnStreamConnect(IKivTcp* t, int code) override {
        // Events of one stream never overlap: a second entry would see the flag.
        if (m_inConnect.fetch_add(1) != 0)
            m_overlaps.fetch_add(1);
        Record("OnStreamConnect", t, code);
        m_inConnect.fetch_sub(1);
    }
    void OnStreamBroken(IKivTcp* t) override { Record("OnStreamBroken", t, 0); }
    void OnStreamRead(IKivTcp* t, const unsigned char* d, int n) override { RecordData("OnStreamRead", t, d, n); }
    void OnStreamWrite(IKivTcp* t, const unsigned char* d, int n) override { RecordData("OnStreamWrite", t, d, n); }
    void OnStreamMsgRead(IKivTcp* t, const unsigned char* d, int n) override { RecordData("OnStreamMsgRead", t, d, n); }
    void OnStreamMsgWrite(IKivTcp* t, const unsigned char* d, int n) override {
        RecordData("OnStreamMsgWrite", t, d, n);
    }
    void OnStreamReadFrame(IKivTcp* t, const unsigned char* d, int n) override {
        RecordData("OnStreamReadFrame", t, d, n);
    }
    void OnInteranlThreadExit() override { Record("OnInteranlThreadExit", nullptr, 0); }
    void OnStreamChancetoFillBuff(IKivTcp* t) override { Record("OnStreamChancetoFillBuff", t, 0); }
    void OnStreamFinalRelease(IKivTcp* t) override { Record("OnStreamFinalRelease", t, 0); }
    void OnLocalTembrixDestroy(IKivTcp* t) override { Record("OnLocalTembrixDestroy", t, 0); }
    void OnTembrixTimer() override { Record("OnTembrixTimer", nullptr, 0); }
    void OnTembrixFinalRelease() override { Record("OnTembrixFinalRelease", nullptr, 0); }
    void OnLoopClientsEvent(int code, IKivBuff*, IKivTcp* t) override { Record("OnLoopClientsEvent", t, code); }
    void OnMPathConnect(IKivTcp* master, IKivTcp* path, int code) override {
        Record("OnMPathConnect", path, code);
        m_lastMaster = master ? master->GetStreamID() : 0;
    }
    void OnMPathBroken(IKivTcp* master, IKivTcp* path) override {
        Record("OnMPathBroken", path, 0);
        m_lastMaster = master ? master->GetStreamID() : 0;
    }

    std::vector<Call> Calls(const std::string& name) {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<Call> out;
        for (const Call& c : m_calls)
            if (c.name == name)
                out.push_back(c);
        return out;
    }
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> g(m_mu);
        std::vector<std::string> out;
        for (const Call& c : m_calls)
            out.push_back(c.name);
        return out;
    }
    bool WaitFor(const std::string& name, size_t n) {
        std::unique_lock<std::mutex> g(m_mu);
        return m_cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] {
            size_t k = 0;
            for (const Call& c : m_calls)
                k += c.name == name;
            return k >= n;
        });
    }
    int Overlaps() const { return m_overlaps.load(); }
    uint16_t LastMaster() const { return m_lastMaster.load(); }
    // Set to hold the next OnStreamRead until Open.
    void HoldReads() { m_hold = true; }
    void Open() {
        std::lock_guard<std::mutex> g(m_mu);
        m_hold = false;
        m_cv.notify_all();
    }

private:
    void Record(const char* name, IKivTcp* t, int code, int len = 0) {
        std::lock_guard<std::mutex> g(m_mu);
        m_calls.push_back(Call{name, ThreadName(), code, t ? t->GetStreamID() : static_cast<uint16_t>(0), len});
        m_cv.notify_all();
    }
    void RecordData(const char* name, IKivTcp* t, const unsigned char* d, int n) {
        Record(name, t, d ? d[0] : -1, n);
        std::unique_lock<std::mutex> g(m_mu);
        m_cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return !m_hold; });
    }

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<Call> m_calls;
    std::atomic<int> m_inConnect{0}, m_overlaps{0};
    std::atomic<uint16_t> m_lastMaster{0};
    bool m_hold = false;
};

CTembrixImp* NewEngine() { return static_cast<CTembrixImp*>(CreateTembrix()); }

// The first engine of a process starts the pollers and the sender, which
// keep their receive slots and batches: counted before a baseline is taken.
void WarmUp() {
    CTembrixImp* e = NewEngine();
    EXPECT_EQ(e->Create("127.0.0.1", 0), 1);
    e->Destroy();
}

uint16_t PortOf(const sockaddr* a) {
    return a ? ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port) : static_cast<uint16_t>(0);
}

// One packet carrying a whole message of n bytes, the first byte first, its
// datagram header already skipped, as the receive and acknowledge paths see it.
CKivBuff* MessagePacket(int n, unsigned char first) {
    std::vector<unsigned char> wire(5 + static_cast<size_t>(n), 0x5a);
    wire[0] = 0;
    wire[1] = static_cast<unsigned char>(n >> 24);
    wire[2] = static_cast<unsigned char>(n >> 16);
    wire[3] = static_cast<unsigned char>(n >> 8);
    wire[4] = static_cast<unsigned char>(n);
    wire[5] = first;
    // A received packet: the datagram header in front, already skipped.
    const int len = kUdpHeadSize + static_cast<int>(wire.size());
    CKivBuff* b = GetEmptyKivBuff(len);
    unsigned char* d = b->ChangePoint(len, 1);
    memset(d, 0, kUdpHeadSize);
    memcpy(d + kUdpHeadSize, wire.data(), wire.size());
    b->Offsize(kUdpHeadSize);
    return b;
}

// The message of such a packet, as the receive path hands it on.
CPacketRef* Message(int n, unsigned char first) {
    CPacketReassembler* r = kiv_packetreasm_construct();
    CKivBuff* b = MessagePacket(n, first);
    kiv_packetreasm_feed(r, b, 1);
    b->Release();
    CPacketRef* m = kiv_packetreasm_getready(r, 0);
    kiv_packetref_addref(m);
    kiv_packetreasm_clearready(r);
    kiv_packetreasm_destroy(r);
    return m;
}

}  // namespace

// ---- create, close, destroy ----

TEST(TembrixLife, RepeatedCyclesKeepTheOrderThreadsLinesAndCounters) {
    LogCapture log;
    WarmUp();
    kivtest::EngineBaseline base;
    EXPECT_EQ(GetKivRefInstance()->GetRef(), 1);
    const int64_t buffs = KivGetKivTools()->GetKivBuffCount();
    const std::string self = ThreadName();
    for (int cycle = 0; cycle < 4; ++cycle) {
        RecordingSink sink;
        CTembrixImp* e = NewEngine();
        EXPECT_EQ(GetKivRefInstance()->GetRef(), 2);
        e->SetSink(&sink);
        ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
        EXPECT_NE(PortOf(e->GetLocalAddr()), 0);
        EXPECT_EQ(e->IsClosed(), 0);
        EXPECT_EQ(e->IsClosing(), 0);
        const KivShardCounts c = e->GetShardCounts();
        EXPECT_EQ(c.blockSize, 4);
        EXPECT_EQ(c.algoShards, 4);
        EXPECT_EQ(c.eventShards, 4);
        EXPECT_EQ(c.timerShards, 2);
        EXPECT_EQ(c.p2pShard, e->GetInstanceIndex());
        CKivTcp* t = e->NewStream();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(e->GetClientsCount(), 1);
        t->Release();  // unheld: the close drops it at once
        if (cycle % 2 == 0) {
            e->Destroy();
            ASSERT_TRUE(sink.WaitFor("OnTembrixFinalRelease", 1));
            EXPECT_EQ(sink.Calls("OnTembrixFinalRelease")[0].thread, self);
            EXPECT_EQ(sink.Calls("OnInteranlThreadExit")[0].thread, self);
        } else {
            e->ThreadDestroy();
            ASSERT_TRUE(sink.WaitFor("OnTembrixFinalRelease", 1));
            EXPECT_TRUE(StartsWith(sink.Calls("OnTembrixFinalRelease")[0].thread, "UD"));
            EXPECT_TRUE(StartsWith(sink.Calls("OnInteranlThreadExit")[0].thread, "UD"));
            ASSERT_TRUE(log.WaitFor("ThreadDestroy Done"));
        }
        const std::vector<std::string> order = sink.Order();
        std::vector<std::string> engineCalls;
        for (const std::string& n : order)
            if (n == "OnInteranlThreadExit" || n == "OnTembrixFinalRelease" || n == "OnLocalTembrixDestroy")
                engineCalls.push_back(n);
        EXPECT_EQ(engineCalls,
                  (std::vector<std::string>{"OnLocalTembrixDestroy", "OnInteranlThreadExit", "OnTembrixFinalRelease"}));
        EXPECT_EQ(sink.Calls("OnTembrixFinalRelease").size(), 1u);
        EXPECT_EQ(GetKivRefInstance()->GetRef(), 1);
    }
    EXPECT_TRUE(WaitUdExits(log, 2));
    EXPECT_EQ(log.Count("Power BY ** Tembrix **"), 1);
    EXPECT_EQ(log.Count("CLOSE BEGIN"), 1);
    EXPECT_EQ(log.Count("Tembrix Close Done"), 5);
    EXPECT_EQ(log.Count("About to delete this (CTembrixImp)"), 3);
    base.Expect();
    // The live count also holds parked buffers, which the pool checks trim.
    EXPECT_LE(KivGetKivTools()->GetKivBuffCount(), buffs);
}

TEST(TembrixLife, TheInstanceCounterNamesTheLastEngine) {
    LogCapture log;
    CTembrixImp* a = NewEngine();
    CTembrixImp* b = NewEngine();
    EXPECT_EQ(b->GetInstanceIndex(), a->GetInstanceIndex() + 1);
    EXPECT_EQ(GetKivRefInstance()->GetRef(), 3);
    a->Destroy();
    EXPECT_EQ(log.Count("Kiv1 Internal KIVBUFF COUNT"), 1);
    EXPECT_EQ(log.Count("About to delete this (CTembrixImp)"), 0);
    b->Destroy();
    EXPECT_EQ(log.Count("About to delete this (CTembrixImp)"), 1);
    EXPECT_EQ(GetKivRefInstance()->GetRef(), 1);
    // Neither engine was opened: no close work ran.
    EXPECT_EQ(log.Count("Tembrix Close Start"), 0);
}

TEST(TembrixLife, AFailingSocketSetClosesAndALaterCreateSucceeds) {
    LogCapture log;
    CTembrixImp* e = NewEngine();
    // An address no interface of this machine holds.
    EXPECT_EQ(e->Create("203.0.113.7", 0), 0);
    EXPECT_GE(log.Count("CTembrixImp::Create faild 0"), 1);
    EXPECT_EQ(log.Count("Tembrix Close Start"), 1);
    EXPECT_EQ(e->IsClosed(), 1);
    EXPECT_EQ(e->IsClosing(), 1);
    EXPECT_EQ(e->GetShardCounts().algoShards, 0);
    EXPECT_EQ(e->Create("127.0.0.1", 0), 1);
    EXPECT_EQ(e->IsClosing(), 0);
    // A second Create closes the open engine first.
    EXPECT_EQ(e->Create("127.0.0.1", 0), 1);
    EXPECT_EQ(log.Count("Tembrix Close Start"), 2);
    e->Destroy();
}

TEST(TembrixLife, AFreshEngineStaysClosingUntilItsShardsRun) {
    CTembrixImp* e = NewEngine();
    EXPECT_EQ(e->IsClosing(), 1);
    EXPECT_EQ(e->UdpEngine()->IsUdpClosing(), 1);
    EXPECT_EQ(e->IsIPv6(), 0);
    EXPECT_EQ(e->GetClientsCount(), 0);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    EXPECT_EQ(e->UdpEngine()->IsUdpClosing(), 0);
    e->Destroy();
}

// One file thread carries 64 shards and every engine with file transfer on
// registers two: the 33rd such engine cannot open, and says so.
TEST(TembrixLife, ShardRegistrationFailureFailsCreate) {
    LogCapture log;
    constexpr int kFit = kKivShardsPerThread / kKivFileShards;
    std::vector<CTembrixImp*> open;
    for (int i = 0; i < kFit; ++i) {
        CTembrixImp* e = NewEngine();
        e->SetServerBlockSize(1);
        ASSERT_EQ(e->Create("127.0.0.1", 0), 1) << i;
        open.push_back(e);
    }
    CTembrixImp* extra = NewEngine();
    extra->SetServerBlockSize(1);
    EXPECT_EQ(extra->Create("127.0.0.1", 0), 0);
    EXPECT_GE(log.Count("WARN File shard"), 1);
    EXPECT_GE(log.Count("CTembrixImp::Create faild"), 1);
    EXPECT_EQ(extra->IsClosed(), 1);
    EXPECT_EQ(extra->IsClosing(), 1);
    // Without file transfer it needs no file shard.
    extra->EnableFileTransmit(0);
    EXPECT_EQ(extra->Create("127.0.0.1", 0), 1);
    extra->Destroy();
    for (CTembrixImp* e : open)
        e->Destroy();
}

TEST(TembrixLife, AttachAdoptsAnOpenDescriptor) {
    CTembrixImp* e = NewEngine();
    EXPECT_EQ(e->Attach(-1), 0);
    EXPECT_EQ(e->IsClosed(), 1);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    ASSERT_EQ(e->Attach(fd), 1);
    EXPECT_EQ(e->IsClosing(), 0);
    EXPECT_EQ(e->GetShardCounts().algoShards, 4);
    EXPECT_EQ(PortOf(e->GetLocalAddr()), ntohs(a.sin_port));
    e->Destroy();
}

TEST(TembrixLife, SettingsAndRefusals) {
    LogCapture log;
    CTembrixImp* e = NewEngine();
    e->SetServerBlockSize(100);
    EXPECT_EQ(e->GetBlockSize(), 64);
    e->SetServerBlockSize(-3);
    EXPECT_EQ(e->GetBlockSize(), 64);
    e->SetServerBlockSize(0);
    EXPECT_EQ(e->GetBlockSize(), 1);
    int32_t* cfg = e->GetPreCreateKivTcpCfg();
    const int32_t want[KivCfg::kWords] = {0, 256, 131072, 1300, 100, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 50, 50};
    EXPECT_EQ(memcmp(cfg, want, sizeof want), 0);
    EXPECT_EQ(e->SetKivCrypto(nullptr, &log), 0);
    EXPECT_EQ(e->GetKivCryptoUser(), &log);
    e->SetUserData(77);
    EXPECT_EQ(e->GetUserData(), 77u);
    EXPECT_NE(e->GetP2pClient(), nullptr);
    // An engine not created takes no request, not even to refuse it.
    e->PostP2pRequest(nullptr);
    EXPECT_EQ(log.Count("pP2pInfo Is NULL"), 0);
    e->Destroy();
}

TEST(TembrixLife, TheBlackListTakesDottedIPv4Text) {
    CTembrixImp* e = NewEngine();
    struct Case {
        const char* text;
        long added;
    } cases[] = {{"10.1.2.3", 1}, {"10.1.2.3", 1}, {nullptr, 0}, {"", 0}, {"::1", 0}, {"localhost", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(e->AddBlackIP(c.text), c.added) << (c.text ? c.text : "null");
    EXPECT_EQ(e->IsBlackIP("10.1.2.3"), 1);
    EXPECT_EQ(e->IsBlackIP("10.1.2.4"), 0);
    EXPECT_EQ(e->RemoveBlackIP("10.1.2.3"), 1);
    EXPECT_EQ(e->RemoveBlackIP("10.1.2.3"), 0);
    EXPECT_EQ(e->AddBlackIP("10.9.9.9"), 1);
    e->ClearBlackIP();
    EXPECT_EQ(e->IsBlackIP("10.9.9.9"), 0);
    e->Destroy();
}

// ---- streams, jobs and events ----

TEST(TembrixStreams, EveryReachableCallbackRunsOnItsThread) {
    WarmUp();
    kivtest::EngineBaseline base;
    RecordingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* a = e->NewStream();
    CKivTcp* b = e->NewStream();
    ASSERT_TRUE(a && b);

    e->FireEventV(100, a, nullptr, 0, nullptr);
    e->FireEventV(101, a, nullptr, 5, b);
    CPacketRef* m = Message(100, 0x11);
    e->FireEventV(102, a, m, 0, nullptr);
    e->FireEventV(102, a, m, 1, nullptr);
    e->FireEventV(103, a, m, 0, nullptr);
    e->FireEventV(104, a, m, 0, nullptr);
    e->FireEventV(105, a, m, 0, nullptr);
    e->FireEventV(106, a, nullptr, 0, nullptr);
    e->FireEventV(107, a, nullptr, 0, b);
    kiv_packetref_release(m);
    // A path's reports run on its master's event thread, the others on a's.
    ASSERT_TRUE(sink.WaitFor("OnMPathBroken", 1));
    ASSERT_TRUE(sink.WaitFor("OnStreamBroken", 1));
    EXPECT_EQ(sink.LastMaster(), b->GetStreamID());
    for (const char* n : {"OnStreamConnect", "OnMPathConnect", "OnStreamRead", "OnStreamReadFrame", "OnStreamWrite",
                          "OnStreamMsgRead", "OnStreamMsgWrite", "OnStreamBroken", "OnMPathBroken"}) {
        std::vector<RecordingSink::Call> calls = sink.Calls(n);
        ASSERT_EQ(calls.size(), 1u) << n;
        EXPECT_TRUE(StartsWith(calls[0].thread, "kiv-evt-")) << n << " on " << calls[0].thread;
        EXPECT_EQ(calls[0].id, a->GetStreamID()) << n;
    }
    EXPECT_EQ(sink.Calls("OnStreamRead")[0].len, 100);
    EXPECT_EQ(sink.Calls("OnStreamRead")[0].code, 0x11);
    EXPECT_EQ(sink.Calls("OnMPathConnect")[0].code, 5);

    // The timer list through job 25, then the loop-clients fan-out.
    ASSERT_EQ(e->PostRunEvent(a, DOADDTIMERLINK, nullptr, 0), 0);
    // A connected stream's 50 ms step offers it a chance to fill, on the
    // timer thread.
    a->Machine().m_nState = kLinkConnected;
    ASSERT_TRUE(sink.WaitFor("OnStreamChancetoFillBuff", 1));
    EXPECT_TRUE(StartsWith(sink.Calls("OnStreamChancetoFillBuff")[0].thread, "kiv-timer-"));
    e->PostLoopClientsEvent(9, nullptr);
    ASSERT_TRUE(sink.WaitFor("OnLoopClientsEvent", 1));
    EXPECT_TRUE(StartsWith(sink.Calls("OnLoopClientsEvent")[0].thread, "kiv-evt-"));
    EXPECT_EQ(sink.Calls("OnLoopClientsEvent")[0].code, 9);
    ASSERT_TRUE(sink.WaitFor("OnTembrixTimer", 1));
    EXPECT_TRUE(StartsWith(sink.Calls("OnTembrixTimer")[0].thread, "kiv-p2p-"));

    const std::string self = ThreadName();
    a->Release();
    b->Release();
    e->Destroy();
    for (const char* n : {"OnLocalTembrixDestroy", "OnInteranlThreadExit", "OnTembrixFinalRelease"}) {
        ASSERT_FALSE(sink.Calls(n).empty()) << n;
        EXPECT_EQ(sink.Calls(n)[0].thread, self) << n;
    }
    EXPECT_EQ(sink.Calls("OnStreamFinalRelease").size(), 2u);
    base.Expect();
}

// An acknowledged message reaches its own stream's event thread, on the
// event of its channel, only while write events are on.
TEST(TembrixStreams, WriteEventsReachTheirStreamsEventThread) {
    WarmUp();
    kivtest::EngineBaseline base;
    RecordingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* a = e->NewStream();
    CKivTcp* b = e->NewStream();
    ASSERT_TRUE(a && b);
    auto acknowledge = [](CKivTcp* t, int ch, int n, unsigned char first) {
        CKivBuff* p = MessagePacket(n, first);
        t->Machine().OnWritePack(ch, p);
        p->Release();
    };

    acknowledge(a, 0, 40, 0x01);
    // Events of one stream keep their order: nothing came before this one.
    e->FireEventV(100, a, nullptr, 0, nullptr);
    ASSERT_TRUE(sink.WaitFor("OnStreamConnect", 1));
    EXPECT_TRUE(sink.Calls("OnStreamMsgWrite").empty());

    e->EnableWriteEvent(1);
    acknowledge(a, 0, 40, 0x02);
    acknowledge(b, 1, 30, 0x03);
    ASSERT_TRUE(sink.WaitFor("OnStreamMsgWrite", 1));
    ASSERT_TRUE(sink.WaitFor("OnStreamWrite", 1));
    const RecordingSink::Call msg = sink.Calls("OnStreamMsgWrite")[0];
    const RecordingSink::Call bytes = sink.Calls("OnStreamWrite")[0];
    EXPECT_EQ(msg.id, a->GetStreamID());
    EXPECT_EQ(msg.code, 0x02);
    EXPECT_EQ(msg.len, 40);
    EXPECT_EQ(bytes.id, b->GetStreamID());
    EXPECT_EQ(bytes.code, 0x03);
    EXPECT_EQ(bytes.len, 30);
    for (const RecordingSink::Call& c : {msg, bytes})
        EXPECT_TRUE(StartsWith(c.thread, "kiv-evt-")) << c.name << " on " << c.thread;
    EXPECT_EQ(sink.Calls("OnStreamConnect")[0].thread, msg.thread) << "one stream, one event thread";
    a->Release();
    b->Release();
    e->Destroy();
    base.Expect();
}

// Two engines on loopback: with write events on, the messages and bytes a
// stream sends come back to it as OnStreamMsgWrite and OnStreamWrite on its
// event thread once the peer acknowledged them, each payload once; the peer,
// whose switch is off, reports none.
TEST(TembrixStreams, WriteEventsOfARealStreamFollowItsAcknowledgements) {
    kivtest::WarmUpEngines();
    kivtest::EnginePair p;
    std::string err;
    ASSERT_TRUE(p.Open({}, &err)) << err;
    p.engineA->EnableWriteEvent(1);
    constexpr int kMsgs = 3, kMsgLen = 3000, kBytes = 20000;
    std::vector<unsigned char> data(kBytes, 0x6b);
    for (int i = 0; i < kMsgs; ++i)
        ASSERT_GT(p.a->SendMsg(data.data(), kMsgLen), 0);
    ASSERT_GT(p.a->SendBuff(data.data(), kBytes), 0);
    IKivTcp* a = p.a;
    IKivTcp* b = p.b;
    ASSERT_TRUE(p.sinkA.Wait(
        [&] {
            kivtest::StreamRecord* r = p.sinkA.FindLocked(a);
            return r && r->msgWrites >= kMsgs && r->writeBytes >= kBytes;
        },
        kivtest::kStepLimitMs, "the write events of what a sent", &err))
        << err;
    ASSERT_TRUE(p.sinkB.Wait(
        [&] {
            kivtest::StreamRecord* r = p.sinkB.FindLocked(b);
            return r && r->msgs >= kMsgs && r->bytes >= kBytes;
        },
        kivtest::kStepLimitMs, "what a sent at b", &err))
        << err;
    p.sinkA.With(a, [&](kivtest::StreamRecord* r) {
        EXPECT_EQ(r->msgWrites, static_cast<uint64_t>(kMsgs));
        EXPECT_EQ(r->msgWriteBytes, static_cast<uint64_t>(kMsgs * kMsgLen));
        EXPECT_EQ(r->writeBytes, static_cast<uint64_t>(kBytes));
    });
    p.sinkB.With(b, [&](kivtest::StreamRecord* r) { EXPECT_EQ(r->msgWrites + r->writes, 0u); });
    for (const kivtest::StreamSink::Call& c : p.sinkA.Calls("OnStreamMsgWrite"))
        EXPECT_EQ(c.id, a->GetStreamID());
    EXPECT_TRUE(p.sinkA.ThreadFaults().empty()) << p.sinkA.ThreadFaults()[0];
    EXPECT_EQ(p.sinkA.Overlaps(), 0);
}

TEST(TembrixStreams, OneStreamsEventsArriveInOrderAndNeverOverlap) {
    WarmUp();
    kivtest::EngineBaseline base;
    RecordingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    constexpr int kEvents = 500;
    std::vector<std::thread> posters;
    // Several threads fire, each in its own order; one thread's sequence stays ordered.
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEvents; ++i)
                e->FireEventV(100, t, nullptr, p * kEvents + i, nullptr);
        });
    for (std::thread& th : posters)
        th.join();
    ASSERT_TRUE(sink.WaitFor("OnStreamConnect", 4 * kEvents));
    EXPECT_EQ(sink.Overlaps(), 0);
    std::vector<int> last(4, -1);
    std::string thread;
    for (const RecordingSink::Call& c : sink.Calls("OnStreamConnect")) {
        const int p = c.code / kEvents;
        EXPECT_GT(c.code % kEvents, last[p]);
        last[p] = c.code % kEvents;
        if (thread.empty())
            thread = c.thread;
        EXPECT_EQ(c.thread, thread);
    }
    t->Release();
    e->Destroy();
    base.Expect();
}

// Jobs queued behind a held event callback when the engine goes: each holds
// its stream and message, and gives them back unrun.
TEST(TembrixStreams, QueuedJobsHoldWhatTheyNameThroughTheClose) {
    LogCapture log;
    WarmUp();
    kivtest::EngineBaseline base;
    RecordingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    sink.HoldReads();
    CPacketRef* m = Message(64, 0x22);
    for (int i = 0; i < 50; ++i)
        e->FireEventV(102, t, m, 0, nullptr);
    kiv_packetref_release(m);
    ASSERT_TRUE(sink.WaitFor("OnStreamRead", 1));
    // The application's last hold goes while the jobs still name the stream.
    t->Release();
    // Lives taken and released around the close go through job 23 or at once.
    std::thread closer([&] { e->Destroy(); });
    ASSERT_TRUE(log.WaitFor("Close exit-drain"));
    sink.Open();
    closer.join();
    EXPECT_EQ(sink.Calls("OnTembrixFinalRelease").size(), 1u);
    base.Expect();
}

TEST(TembrixStreams, LifeReleasesRaceTheClose) {
    WarmUp();
    kivtest::EngineBaseline base;
    CTembrixImp* e = NewEngine();
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    std::vector<CKivTcp*> streams;
    for (int i = 0; i < 16; ++i) {
        CKivTcp* t = e->NewStream();
        ASSERT_NE(t, nullptr);
        for (int k = 0; k < 20; ++k)
            t->AddLife();
        t->Release();  // each stream now held only by the table and its lives
        streams.push_back(t);
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u)
        users.emplace_back([&, u] {
            while (!go.load())
                std::this_thread::yield();
            for (int k = 0; k < 5; ++k)
                for (size_t i = u; i < streams.size(); i += 4)
                    for (int r = 0; r < 4; ++r)
                        streams[i]->ReleaseLife();
        });
    go.store(true);
    e->Destroy();
    for (std::thread& th : users)
        th.join();
    base.Expect();
}

// A stream the application still holds outlives its engine's Destroy: its
// release takes effect at once and its reset still reaches the engine.
TEST(TembrixStreams, AHeldStreamOutlivesItsEngine) {
    LogCapture log;
    WarmUp();
    kivtest::EngineBaseline base;
    RecordingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    CKivTcp* t = e->NewStream();
    const uint16_t id = t->GetStreamID();
    IKivTcp* held = e->GetClientByStreamID(id);
    ASSERT_EQ(held, static_cast<IKivTcp*>(t));
    EXPECT_EQ(t->GetLifeCount(), 1);
    EXPECT_EQ(e->GetClientByStreamID(static_cast<uint16_t>(id + 1)), nullptr);
    t->Release();
    EXPECT_EQ(e->AttachedStreams(), 1);
    e->Destroy();
    EXPECT_GE(log.Count("Close exit-drain: clients left=1"), 1);
    EXPECT_EQ(sink.Calls("OnTembrixFinalRelease").size(), 1u);
    EXPECT_EQ(sink.Calls("OnLocalTembrixDestroy").size(), 1u);
    EXPECT_TRUE(t->IsLocalClose());
    // After the local-close mark the release is immediate; the reset gives
    // the id back to the engine, which then goes.
    EXPECT_EQ(held->ReleaseLife(), 1);
    EXPECT_EQ(t->GetLifeCount(), 0);
    base.Expect();
    // The engine's sink was gone before the stream's final release.
    EXPECT_EQ(sink.Calls("OnStreamFinalRelease").size(), 0u);
}

TEST(TembrixStreams, RoutingKeepsTheStartedShardCounts) {
    WarmUp();
    kivtest::EngineBaseline base;
    RecordingSink sink;
    CTembrixImp* e = NewEngine();
    e->SetSink(&sink);
    ASSERT_EQ(e->Create("127.0.0.1", 0), 1);
    e->SetServerBlockSize(8);
    EXPECT_EQ(e->GetShardCounts().blockSize, 4);
    std::vector<CKivTcp*> streams;
    for (int i = 0; i < 8; ++i) {
        streams.push_back(e->NewStream());
        e->FireEventV(100, streams.back(), nullptr, i, nullptr);
    }
    ASSERT_TRUE(sink.WaitFor("OnStreamConnect", 8));
    for (CKivTcp* t : streams)
        t->Release();
    e->Destroy();
    base.Expect();
}
