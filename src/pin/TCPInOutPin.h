#pragma once
// CTCPInOutPin: one local TCP connection joined to one stream, on a thread
// of its own. Listen mode accepts one client at a time on an IPv4 port;
// attach mode forwards a handed-over socket or a connection the pin made to
// a target. Upstream reads pause while the stream's in-flight bytes reach
// the read gate; downstream buffers wait in a lock-free queue and stay
// counted as unconsumed by the stream until written, which narrows its
// receive window. A half-close travels as the message "byebye!".

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "base/KivBuff.h"
#include "base/KivInterEvent.h"
#include "base/TempArray.h"
#include "base/Thread.h"
#include "stream/KivReadEvent.h"
#include "tembrix/ITCPInOutPin.h"

class CKivTcp;
class ITembrix;

class CTCPInOutPin : public ITCPInOutPin, public IThreadCall, public IKivReadEvent {
public:
    static constexpr int kThreadStack = 409600;
    static constexpr int kAttachReadSize = 51200;
    static constexpr int kListenReadSize = 10240;
    static constexpr int kListenReadsPerPass = 8;
    static constexpr int kLocalRcvBuf = 262144;
    static constexpr int kTargetSockBuf = 524288;
    static constexpr int kListenBacklog = 5;
    static constexpr int kTransparentConnectMs = 30000;
    static constexpr int kWaitMs = 10;
    static constexpr int kWriteWaitMs = 5;
    static constexpr int kGateWaitMs = 2;
    static constexpr int kStatEveryMs = 1000;
    static constexpr int kWindowEveryMs = 1000;
    static constexpr int kMaxHostText = 256;

    CTCPInOutPin();

    // ---- ITCPInOutPin ----
    uint16_t GetID() override { return m_nPinID; }
    long InitListen(const char* addr, uint16_t port) override;
    long AttachSocket(int fd) override;
    long SetDesTarget(const char* host, uint16_t port) override;
    long SetDesTarget(sockaddr* target, sockaddr* source) override;
    long SetDesTarget(const char* hostAndPort) override;
    void BindSink(IKivTcp* tcp, IUDPSink* sink, long option) override;
    long WaitForRemoteReady(int ms) override;
    void Destroy() override;
    long IsFinished() override { return m_bFinished.load(std::memory_order_acquire); }

    // ---- IThreadCall, IKivReadEvent ----
    void DoThreadWork0() override;
    long OnKivTcpReadBuff(CKivBuff* buff) override;

    // Figures for tests and statistics.
    int64_t PendingDown() const { return m_nPendDn.load(std::memory_order_relaxed); }
    int64_t PeakPendingDown() const { return m_nPeakPendAll.load(std::memory_order_relaxed); }

private:
    virtual ~CTCPInOutPin();

    // The bound stream with one life count, or null; give it back with ReleaseLife.
    CKivTcp* LookupStream();
    void StartThread();
    long TargetConnected(int fd);
    long TargetFailed();

    // ---- attach mode ----
    void AttachLoop();
    // One pass on socket s: 1 ends the loop.
    int AttachPass(int& s, CKivTcp* tcp);
    // Writes what is queued downstream to s; -1 on a broken socket, 1 when a
    // write blocked, 0 otherwise.
    int WriteDown(int s, bool attach, CKivTcp* tcp);
    // Sends what was read and not yet taken by the stream, then a pending
    // marker; true when nothing is left over.
    bool FlushUp(CKivTcp* tcp);
    void UpdateKivRecvWindow(CKivTcp* tcp);
    void StatTick(CKivTcp* tcp, int s);
    void TailLine(CKivTcp* tcp);

    // ---- listen mode ----
    void ListenLoop();
    void AcceptClient();

    // Drops every buffer still queued downstream, reporting them consumed to
    // the stream so its receive window does not stay narrowed.
    void DropQueued(CKivTcp* tcp);
    void Consumed(CKivTcp* tcp, int n);
    // The head of the downstream queue, taken from the queue into m_pHead.
    CKivBuff* Head();
    bool QueueEmpty() const { return !m_pHead && m_DnQueue.GetCount() == 0; }

    uint64_t Now() const;
    int SockRef(const std::atomic<int>& fd) const { return fd.load(std::memory_order_acquire); }
    static void CloseFd(std::atomic<int>& fd, bool reset);

    CCustCallThread<CTCPInOutPin> m_Thread;
    std::atomic<int> m_nListen{-1};
    std::atomic<int> m_nLocal{-1};
    std::atomic<int> m_nTarget{-1};
    CTempArray<CKivBuff> m_DnQueue;
    // The thread's partly written head buffer, outside the queue.
    CKivBuff* m_pHead = nullptr;
    int m_nHeadOff = 0;
    std::atomic<int64_t> m_nPendDn{0};

    // Upstream bytes read and not yet accepted by the stream.
    unsigned char* m_pUpBuf = nullptr;
    int m_nUpBufSize = 0;
    int m_nUpOff = 0;
    int m_nUpLen = 0;
    bool m_bMarkerDue = false;
    // After local end: the pin still drains downstream until the stream has
    // sent everything it queued.
    bool m_bSendDrain = false;

    // Totals since start.
    std::atomic<int64_t> m_nUp{0}, m_nUps{0}, m_nDn{0}, m_nDns{0};
    std::atomic<int64_t> m_nUpDropped{0};
    int64_t m_nGw = 0, m_nSb = 0;
    uint64_t m_tGwStart = 0, m_tSbStart = 0;
    bool m_bGwRun = false, m_bSbRun = false;
    uint64_t m_tFirstUp = 0, m_tFirstDn = 0;
    uint64_t m_tFin = 0;
    int64_t m_nFinPend = 0, m_nFinInfl = 0;
    int64_t m_nPeakPend = 0, m_nPeakInfl = 0;
    std::atomic<int64_t> m_nPeakPendAll{0};
    uint64_t m_tStat = 0;
    int64_t m_nStatUp = 0, m_nStatUps = 0, m_nStatDn = 0, m_nStatDns = 0, m_nStatGw = 0, m_nStatSb = 0;
    uint64_t m_tWindow = 0;

    CKivInterEvent m_Wake;
    std::atomic<int> m_bStop{0};
    std::atomic<int> m_bFinished{0};
    std::atomic<int> m_bPeerEnd{0};
    std::atomic<int> m_bLocalEnd{0};
    bool m_bWrShut = false;
    std::atomic<int> m_bAbortClose{0};
    std::atomic<int> m_bAttach{0};
    std::atomic<int> m_bRemoteReady{0};
    std::atomic<int> m_bRunning{0};

    IUDPSink* m_pSink = nullptr;
    long m_nOption = 0;
    std::atomic<ITembrix*> m_pTembrix{nullptr};
    std::atomic<int32_t> m_nStreamID{-1};
    int32_t m_nPinIDHeld = -1;
    uint16_t m_nPinID = 0xffff;
};
