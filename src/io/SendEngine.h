#pragma once
// The process-wide sender: producers on any thread queue packet buffers; one
// to four "KIV_Send" threads drain them in strict priority (acknowledgements
// and notifies, then other protocol packets, then keepalives, then raw
// datagrams), stamp protocol headers at the moment of sending, and hand
// consecutive buffers of one socket to the wire as one batch.

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "base/KivBuff.h"
#include "base/KivInterEvent.h"
#include "base/LockBase.h"
#include "base/TempArray.h"
#include "base/Thread.h"

// Queues of PostBuff.
constexpr int kSendQueueDual = 0;    // two-stack queue: keepalives (priority) and raw datagrams
constexpr int kSendQueueNormal = 1;  // other protocol and peer-to-peer packets
constexpr int kSendQueueUrgent = 2;  // acknowledgements and notifies

// Datagrams taken per drain and per batch handed to the wire.
constexpr int kSendBatchMax = 16;
// Longest sleep of an idle sender thread.
constexpr int kSendIdleWaitMs = 25;
// Wait for room of a single send that follows a short batch.
constexpr int kSendRetryWaitMs = 25;
// The fork check runs on every this-many counted calls.
constexpr uint64_t kSendForkCheckEvery = 64;
constexpr int kSendThreadsDefault = 2;
constexpr int kSendThreadsMax = 4;
// Idle passes in a row after which a drain of the two-stack queue gives up.
constexpr int kSendDualIdlePassesMax = 8;
constexpr const char* kSendThreadName = "KIV_Send";

// Where a sender batch goes. All buffers of a batch have the same target
// socket (their GetToSocket), headers already stamped; the wire transmits
// them (or as many as it can) and reports nothing: loss recovery belongs to
// the protocol. Called on the sender threads, concurrently.
class IKivSendWire {
public:
    virtual void SendBatch(IRef* sock, CKivBuff** bufs, const int* lens, int n) = 0;

protected:
    ~IKivSendWire() = default;
};

// The process's socket layer: batched sockets, or the engine's external
// transport. Installed by the socket layer; null sends nothing.
IKivSendWire* KivDefaultSendWire();

// Totals since construction. Relaxed counters: figures for tests and
// benchmarks, nothing is ordered by them.
struct KivSendStats {
    uint64_t sent;     // buffers handed to the wire
    uint64_t dropped;  // buffers without target or acknowledged while queued
    uint64_t batches;  // wire calls
    uint64_t sleeps;   // waits of a sender thread on the wake-up event
};

class CSendEngine : public IThreadCall {
public:
    explicit CSendEngine(IKivSendWire* wire = nullptr);
    virtual ~CSendEngine();
    CSendEngine(const CSendEngine&) = delete;
    CSendEngine& operator=(const CSendEngine&) = delete;

    // Any thread. Takes the sender's own reference on buff; always 0.
    int PostBuff(CKivBuff* buff, int queue, int priority);
    // Starts the threads unless they run; 0. Control paths only.
    int Start();
    // Stops the threads and releases every queued buffer. Control paths only.
    void Stop();
    // Restarts the threads in a forked child.
    void AfterFork();
    // Wakes the threads without a buffer (with the fork check).
    void PostSendEvent();

    void DoThreadWork0() override;

    int IsRunning() const { return m_bStop.load(std::memory_order_seq_cst) ? 0 : 1; }
    int GetThreadCount() const { return m_nThreadCount.load(std::memory_order_relaxed); }
    KivSendStats GetStats() const;
    // Tests: the wire of later batches (null: the default).
    void SetWire(IKivSendWire* wire) { m_pWire.store(wire, std::memory_order_release); }

    // The sender thread count the configuration asks for.
    static int ThreadCountFor(int configured);

private:
    struct Group;

    int DrainBuffers(CKivBuff** bufs);
    int DrainDual(CKivBuff** bufs);
    int SendLinuxList(int n, CKivBuff** bufs);
    // The length to send, or -1 when the buffer was dropped (and released).
    int PrepareSendBuff(CKivBuff* buff, uint8_t* raw);
    void FlushSendBatch(IRef* sock, CKivBuff** bufs, int* lens, uint8_t* raw, int n, uint64_t now);
    void Wake();
    // Counts a call; true when the fork check says this is a forked child.
    bool ForkCheck();
    void StartLocked();

    CTempArray<CKivBuff> m_UrgentArray;
    CTempArray<CKivBuff> m_NormalArray;
    CDualStackMPMCQueue<CKivBuff> m_DualQueue;
    CKivInterEvent m_Event;
    std::atomic<int64_t> m_nPending{0};
    // Relaxed: a lost or late count only shifts the fork check.
    std::atomic<uint64_t> m_nPostCount{0};
    CCustCallThread<CSendEngine> m_Threads;
    std::atomic<int64_t> m_bStop{1};
    // Relaxed: read for reports; written under m_CtrlLock.
    std::atomic<int32_t> m_nThreadCount{kSendThreadsDefault};
    std::atomic<int32_t> m_nPid;
    // Serialises Start, Stop and the fork restart (factories may race).
    CLockBase m_CtrlLock{1};
    std::atomic<IKivSendWire*> m_pWire;
    std::atomic<uint64_t> m_nSent{0};
    std::atomic<uint64_t> m_nDropped{0};
    std::atomic<uint64_t> m_nBatches{0};
    std::atomic<uint64_t> m_nSleeps{0};
};

// The process's sender (a member of the initialisation object).
CSendEngine* GetKivSendEngine();
// The process's sender as the named socket sets post to it (CUdp::SetSender).
class IKivUdpSender;
IKivUdpSender* KivProcessUdpSender();
