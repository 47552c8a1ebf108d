// Two protocol machines on real threads: each has an algorithm thread that
// runs its jobs, a receive thread that hands datagrams over the way the
// engine's dispatch does, a timer thread that posts the 50 ms and 1 s steps,
// a 1 ms pass that asks IsSendTickDue, and an application thread that sends
// and asks CheckAlive. Run under ThreadSanitizer, it shows that only the
// algorithm thread touches the machine's plain state. Bounded in bytes and
// wall time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/PacketRef.h"
#include "link/KivSocket.h"
#include "support/EndpointParts.h"
#include "support/EnginePass.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

using sim::NoFreeRef;

// A queue of closures served by one thread.
class Shard {
public:
    void Start() {
        m_thread = std::thread([this] { Loop(); });
    }
    // Ends the loop after the closure in progress; closures still queued are discarded, not run.
    // The flag is set under the mutex so that Loop cannot test it, miss the notification and then
    // sleep for good. The joinable test lets Stop run on a shard that was never started or is
    // already stopped.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    void Post(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(m_mu);
            // A late post is dropped silently. An end that has stopped relies on this, because its
            // peer may go on delivering datagrams to it.
            if (m_stop)
                return;
            m_q.push_back(std::move(fn));
        }
        m_cv.notify_one();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> g(m_mu);
        while (!m_stop) {
            // The wait has no predicate, so each wakeup, spurious or not, goes back to test both
            // the stop flag and the queue.
            if (m_q.empty()) {
                m_cv.wait(g);
                continue;
            }
            // The closure is moved out and run with the mutex released. Closures post to their own
            // shard, for example a job that leads to PostFillBuff, and would deadlock on this
            // non-recursive mutex if it were still held.
            std::function<void()> fn = std::move(m_q.front());
            m_q.pop_front();
            g.unlock();
            fn();
            g.lock();
        }
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_q;
    std::thread m_thread;
    bool m_stop = false;
};

// One end of the connection, acting as both the stream and the engine of its machine. A packet
// goes from SendKivBuff into m_tx, from Flush to the peer's receive shard, through Receive into
// the machine, and a Worker step on the algorithm shard follows. No sockets are opened; the
// addresses serve as identities.
class ThreadedEnd : public IKivSocketStream, public IKivSocketEngine {
public:
    ThreadedEnd(uint16_t id, bool active) : m_id(id), m_active(active) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(active ? 4000 : 5000);
        a.sin_addr.s_addr = htonl(active ? 0x0a000001 : 0x0a000002);
        memcpy(&m_self, &a, sizeof(a));
        m_state.Reset();
        m_sock.Bind(this, this, &m_sockRef, 0);
        m_sock.InitPoint();
        m_sock.Reset();
        for (int i = 0; i < 2; ++i) {
            m_sock.m_SendChannel[i].SetWindowSize(i ? 1024 : 256);
            m_sock.m_RecvChannel[i].SetWindowSize(i ? 1024 : 256);
        }
    }
    // Drops the references still held by packets that no Flush sent and by a parked buffer that no
    // Worker took. Stop must have run first, since m_tx is read here without a lock.
    ~ThreadedEnd() {
        for (CKivBuff* b : m_tx)
            b->Release();
        std::lock_guard<std::mutex> g(m_ackMu);
        if (m_ack)
            m_ack->Release();
    }

    void Start(ThreadedEnd* peer) {
        // Set before this end's threads exist, so they can read the pointer without
        // synchronisation.
        m_peer = peer;
        m_algo.Start();
        m_rx.Start();
        m_threads.emplace_back([this] { TimerLoop(); });
        m_threads.emplace_back([this] { PassLoop(); });
    }
    // Shuts down from producers to consumers: the timer and pass threads post jobs, and the
    // receive shard posts Worker steps, so the algorithm shard goes last. Only then may the
    // calling thread reset the machine directly. The application thread must have finished with
    // this end by now.
    void Stop() {
        m_stop = true;
        for (std::thread& t : m_threads)
            t.join();
        m_threads.clear();
        m_rx.Stop();
        m_algo.Stop();
        m_sock.Reset();
    }
    void Connect() {
        // Connecting changes machine state, so it is posted to the algorithm thread. The closure
        // does not flush; packets it queues leave with the Flush of a later step.
        m_algo.Post([this] {
            m_sock.ConnectAddr(reinterpret_cast<const sockaddr*>(&m_peer->m_self));
            m_sock.StarConnect();
        });
    }
    // Application thread: a message under the stream's send lock.
    bool AppSend(const uint8_t* d, int n) {
        std::lock_guard<std::mutex> g(m_sendLock);
        // A zero result means the message was not taken: no fill is posted, and the caller may
        // offer the same bytes again.
        if (!m_sock.SendBuff(1, d, n, 0))
            return false;
        PostFillBuff(1);
        return true;
    }
    CKivSocket& Sock() { return m_sock; }
    std::atomic<bool> m_connected{false};
    std::atomic<uint64_t> m_received{0};
    std::atomic<int> m_alive{0};

    // Datagram from the peer (peer's algorithm thread): to the receive thread.
    void Deliver(std::vector<uint8_t> bytes) {
        // The datagram travels as its own byte vector, so the two machines share no packet buffer,
        // and the sender can release its buffer as soon as this returns.
        m_rx.Post([this, bytes = std::move(bytes)] { Receive(bytes); });
    }

    // ---- IKivSocketStream ----
    IRef* StreamRef() override { return &m_ref; }
    CKivStreamLinkState* StreamLinkState() override { return &m_state; }
    uint16_t GetStreamID() override { return m_id; }
    // Atomic because Receive may store the peer's id on the receive thread while another thread
    // reads it. Relaxed order is enough, as no other data is published through it.
    uint16_t GetDesStreamID() override { return m_desId.load(std::memory_order_relaxed); }
    void SetDesStreamID(uint16_t id) override { m_desId.store(id, std::memory_order_relaxed); }
    KivConnectInfo* GetConnectInfo() override { return &m_info; }
    const unsigned char* GetLocalConnectData(int* len) override {
        *len = 0;
        return nullptr;
    }
    void SetRemoteConnectData(const unsigned char*, int) override {}
    const char* GetPathName() override { return "thr"; }
    int GetLinkType() override { return 0; }
    int GetLinkDirect() override { return 1; }
    bool IsTransLink() override { return false; }
    int32_t GetRecvRemainingWindow() override { return CKivStreamLinkState::kDefaultRecvWindow; }
    void SetRemoteRecvWindow(int32_t w, int) override { m_state.SetRemoteRecvWindow(w); }
    void SetMaxPayload(int) override {}
    bool IsCloseRequested() override { return false; }
    bool IsDropped() override { return false; }
    bool IsLocalClose() override { return false; }
    bool IsBrokenReported() override { return false; }
    bool IsSendAllThenClose() override { return false; }
    int32_t GetDelayedCloseLimit() override { return 2000; }
    uint64_t GetCloseRequestTick() override { return 0; }
    void SetCloseRequestTick(uint64_t) override {}
    void SetWaitEvent() override {}
    bool HasSink() override { return true; }
    void OnStreamPreConnect(const sockaddr*) override {}
    void OnChangeWndSize() override {}
    void OnCheckAlive(int, uint64_t) override { m_alive.fetch_add(1, std::memory_order_relaxed); }
    void OnStreamLinkIdle() override {}
    void OnStreamChancetoFillBuff() override {}
    void OnPreConnected() override {}
    void OnConnected(const sockaddr*, int code) override {
        // A nonzero code leaves the flag clear, so a failed connect shows up as the test's
        // deadline running out.
        if (code == 0)
            m_connected.store(true, std::memory_order_release);
    }
    void OnConnectFailed(int) override {}
    void OnRemoteBroken(int) override {}
    // May be called from any thread, since the job runs later on the algorithm shard. The machine
    // gets null in place of the buffer. A local close job is not run, but its turn still flushes.
    void PostRunEvent(int job, CKivBuff*, int code) override {
        m_algo.Post([this, job, code] {
            if (job != kJobLocalClose)
                m_sock.RunJob(job, nullptr, code);
            Flush();
        });
    }
    void PostFillBuff(int) override {
        m_algo.Post([this] { Worker(); });
    }
    bool IsFecEnabled() override { return false; }
    void EnableFec(bool) override {}
    bool IsFileMode() override { return false; }
    void OnKivWriteEvent(int) override {}
    void CountDelivered(int) override {}
    void CountAcked(int) override {}
    void OnEventBuffsV(CPacketRef* m, int, int) override {
        // Counts payload bytes, which the test compares with the total it sent; the count is
        // atomic because the test thread polls it.
        m_received.fetch_add(static_cast<uint64_t>(kiv_packetref_getpayloadlen(m)), std::memory_order_relaxed);
    }
    void OnInteralReadEventBuff(int, CKivBuff*, const PACKHEAD&) override {}
    void OnInteralWriteEventBuff(int, CKivBuff*, const PACKHEAD&) override {}
    void OnUnSafeBuffRec(CKivBuff*) override {}
    void SendInternalKivCmd(int, const unsigned char*, int) override {}
    void LoopSeconsTimerCall() override {}
    void NotifyPeerEncrypted() override {}
    bool IsCryptActive(int) override { return false; }
    int CryptDecryptPacket(int, CPacketRef*) override { return 0; }
    void NotifyCryptFail(int) override {}
    void NotifyCryptRefused(int) override {}
    bool IsMpMaster() override { return false; }
    CKivSocket* AcquireMpMaster(IRef**) override { return nullptr; }
    void OnMpReadPacket(CKivBuff*) override {}
    void OnMpWritePacket(CKivBuff*) override {}
    void CpyResendBuffToMaster(int) override {}

    // ---- IKivSocketEngine ----
    void SendKivBuff(CKivBuff* b, KivSendLane) override {
        // The packet outlives this call, so it takes a reference that Flush gives back. The queue
        // has no lock, which requires this call to come from the algorithm thread.
        b->AddRef();
        m_tx.push_back(b);
    }
    void PostSendEvent(int) override {}
    uint64_t InstanceKey(IRef*) override { return m_active ? 1 : 2; }
    bool RefusesConnect() override { return false; }
    const char* SocketName(IRef*) override { return "thr"; }
    int SocketFamily(IRef*) override { return AF_INET; }
    int CloseTransChannel(uint32_t) override { return 0; }
    void FireEventV(int, IKivSocketStream*, CPacketRef*, int) override {}
    bool WriteEventEnabled() override { return false; }
    void FilterRemove(const sockaddr*, uint16_t, uint32_t) override {}
    void SwitchSocket(IRef*, IRef*) override {}

private:
    // The engine's receive dispatch, on the receive thread.
    void Receive(const std::vector<uint8_t>& bytes) {
        CKivBuff* b = GetEmptyKivBuff(static_cast<int>(bytes.size()));
        b->Bind(bytes.data(), static_cast<int>(bytes.size()));
        // Gives up this function's reference on every return path, including the early one for a
        // bad head. Whoever keeps the buffer longer must add a reference, as the callback below
        // does.
        CKivBuffPTRAutoFree hold(b);
        if (!b->Attatch(0))
            return;
        b->SetFromAddr(reinterpret_cast<const sockaddr*>(&m_peer->m_self));
        const UdpHead* h = b->EnsureHead();
        const uint8_t t = h->bType & kUdpTypeMask;
        // The first request carries destination id 0 because the active side does not know its
        // peer's id yet. The passive side takes that id from the request body before dispatch, so
        // the machine can already address its answer.
        if (t == kUdpTypeConnect && h->nSeq == kConnectStepRequest && !m_active && h->nDesStreamID == 0) {
            KivConnectFields f;
            if (KivConnectRead(b->GetBuff(), b->GetLen(), &f))
                SetDesStreamID(f.streamIdBe);
        }
        // The slot holds one buffer, and a newer one replaces it. If three arrive before the next
        // Worker step, the first two are released here and the third is processed.
        sim::DispatchToMachine(m_sock, b, [this](CKivBuff* a) {
            std::lock_guard<std::mutex> g(m_ackMu);
            a->AddRef();
            if (m_ack)
                m_ack->Release();
            m_ack = a;
        });
        m_algo.Post([this] { Worker(); });
    }

    // The stream's worker step, on the algorithm thread.
    void Worker() {
        CKivBuff* a = nullptr;
        {
            // Taking the pointer and clearing the slot under the lock hands the reference over
            // exactly once. The pass then runs unlocked, so protocol work does not hold up the
            // receive thread. The pointer may be null, since steps are also posted when nothing
            // was parked.
            std::lock_guard<std::mutex> g(m_ackMu);
            a = m_ack;
            m_ack = nullptr;
        }
        sim::RunWorkerPass(
            m_sock, &a, 1, [] { return GetTimer()->GetTickCount(); }, [] {});
        Flush();
    }

    // The sender, here on the algorithm thread after each step.
    void Flush() {
        for (CKivBuff* b : m_tx) {
            uint8_t type;
            // Stamping comes before the copy so that the peer receives the stamped bytes. A packet
            // that fails it is not delivered or reported as sent, yet its reference is still
            // released below.
            if (sim::StampForSend(b, type)) {
                m_peer->Deliver(std::vector<uint8_t>(b->GetBuff(), b->GetBuff() + b->GetLen()));
                b->OnSended(GetTimer()->GetTickCount());
            }
            b->Release();
        }
        m_tx.clear();
    }

    void TimerLoop() {
        int n = 0;
        while (!m_stop) {
            // Time is compressed: the 50 ms step is posted about every 5 ms and the 1 s step about
            // every 200 ms (40 x 5), which gives the threads more chances to interleave.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_sock.PostTimer50();
            if (++n % 40 == 0)
                m_sock.PostTimer1s();
        }
    }
    void PassLoop() {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The question is asked on this thread, but the sending itself is posted, because
            // SendBuffs and m_tx belong to the algorithm thread.
            if (sim::PacerTurnDue(m_sock))
                m_algo.Post([this] {
                    m_sock.SendBuffs();
                    Flush();
                });
        }
    }

    uint16_t m_id;
    bool m_active;
    sockaddr_in6 m_self{};
    ThreadedEnd* m_peer = nullptr;
    NoFreeRef m_ref, m_sockRef;
    CKivStreamLinkState m_state;
    KivConnectInfo m_info;
    std::atomic<uint16_t> m_desId{0};
    CKivSocket m_sock;
    // Packets waiting for Flush, each holding one reference; unlocked, for the algorithm thread
    // alone while the threads run.
    std::vector<CKivBuff*> m_tx;
    // m_ackMu guards m_ack between the receive and algorithm threads; m_sendLock serialises
    // AppSend callers.
    std::mutex m_ackMu, m_sendLock;
    CKivBuff* m_ack = nullptr;
    Shard m_algo, m_rx;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_stop{false};
};

TEST(KivSocketThreads, TimerAppAndReceiveThreadsAroundOneAlgorithmThread) {
    GetKivGlobalCfg()->logOff = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // 2 MiB is exactly 128 messages of 16384 bytes, so the send loop ends on the total without a
    // partial message.
    constexpr uint64_t kBytes = 2 << 20;
    {
        ThreadedEnd a(0x11, true), b(0x22, false);
        a.Start(&b);
        b.Start(&a);
        a.Connect();
        while (!(a.m_connected.load(std::memory_order_acquire) && b.m_connected.load(std::memory_order_acquire)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(a.m_connected.load() && b.m_connected.load());
        std::vector<uint8_t> msg(16384, 0x42);
        uint64_t sent = 0;
        int probes = 0;
        // Until the data is through and one check-alive was answered: the
        // forced slow path races the algorithm thread's own stamps, so how
        // many tries it takes depends on the threads' timing.
        while ((b.m_received.load(std::memory_order_relaxed) < kBytes || a.m_alive.load() == 0) &&
               std::chrono::steady_clock::now() < deadline) {
            // Sending pauses while 256 KiB, the size of 16 messages, or more are waiting, which
            // bounds the queue. The total advances only when the message was accepted, so a
            // refused one is retried on the next round.
            if (sent < kBytes && a.Sock().GetBuffWindow(1) < 256 * 1024 && a.AppSend(msg.data(), 16384))
                sent += 16384;
            // The application's liveness question, from its own thread; force
            // the slow path now and then so probes and answers run too.
            if (++probes % 64 == 0)
                a.Sock().m_tLastAlive = GetTimer()->GetTickCount() - 9000;
            a.Sock().CheckAlive(static_cast<uint64_t>(probes));
            (void)a.Sock().IsConnected();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_GE(b.m_received.load(), kBytes);
        EXPECT_GT(a.m_alive.load(), 0);
        // The other end is still running and may deliver to this one, which its stopped receive
        // shard ignores. Both objects must stay alive until both have stopped, because each holds
        // a plain pointer to the other.
        a.Stop();
        b.Stop();
    }
    GetKivGlobalCfg()->logOff = 0;
}

}  // namespace
