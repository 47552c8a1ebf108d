#pragma once
// CKivSocket: the protocol machine of one stream. It holds the link state,
// the four addresses of the link, the two send and two receive channels, the
// rate controller, the round-trip estimator, the statistics, the per-stream
// configuration, the two user send FIFOs, the four message reassemblers and
// three packet queues; it runs the four-step handshake, keepalive, time-outs
// and close, the receive dispatch and message delivery, the pacer and the
// FEC code-rate choice (CFecChoice).
//
// Members are defined by concern: KivSocket.cpp (life, jobs),
// KivSocketHandshake.cpp, KivSocketClose.cpp (keepalive and close),
// KivSocketRecv.cpp, KivSocketSend.cpp (send and pacing) and
// KivSocketChecks.cpp (the timer steps, time-outs and statistics).
//
// Threads: every state change runs on the stream's algorithm thread. The
// timer thread's 50 ms and 1 s steps and the application's check-alive probe
// are posted there as jobs (PostTimer50, PostTimer1s, CheckAlive). Other
// threads only read the few fields kept in relaxed atomics, push into the
// lock-free queues and FIFOs, or add to the byte counters.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/KivBuff.h"
#include "base/TempArray.h"
#include "link/Channel.h"
#include "link/ChannelOwner.h"
#include "link/FecChoice.h"
#include "link/FifoArray.h"
#include "link/KivCfg.h"
#include "link/KivInfo.h"
#include "link/KivSocketSeams.h"
#include "link/Relaxed.h"
#include "link/Rtt.h"
#include "link/WindowControl.h"

struct CPacketReassembler;
struct CPacketRef;

// Link states.
enum KivLinkState : int32_t {
    kLinkIdle = 0,
    kLinkHalfOpen = 1,
    kLinkConnected = 2,
    kLinkClosed = 4,
};

// Codes of OnConnected.
constexpr int kConnectOk = 0;
constexpr int kConnectTimeOut = 3;
constexpr int kConnectClosed = 4;

class CKivSocket : public IChannelOwner, public IWindowControlOwner, public IKivInfoOwner, public IKivBuffOwner {
public:
    // Time-outs and limits.
    static constexpr int32_t kDefaultConnectTimeOutMs = 10000;
    static constexpr int32_t kDefaultLinkTimeOutMs = 10000;
    static constexpr int32_t kDefaultTickTimeOutMs = 3200;
    static constexpr int kConnectModulo = 65535;  // header word 0 of connect packets
    static constexpr int kMaxPayload = 1276;      // data datagrams stay within 1300 bytes
    // Pacer: the bucket counts thousandths of a byte (rate in bytes/s times
    // ms) and holds at most kBucketRateMs of rate. A peer's lowest loss above
    // kBoostMinPeerLoss and above the expected loss adds that excess plus
    // kBoostExtraPercent to the credit, at most doubling it.
    static constexpr int64_t kBucketUnit = 1000;
    static constexpr int64_t kBucketRateMs = 1500;
    static constexpr int32_t kBoostMinPeerLoss = 5;
    static constexpr int64_t kBoostExtraPercent = 8;
    static constexpr int64_t kBucketReset = 65536000;
    static constexpr int64_t kFinBurstBucket = 1024000;
    static constexpr int64_t kBucketCapMax = 12884901880LL;
    static constexpr int64_t kBudgetCapBucket = 12884900999LL;
    static constexpr int kBudgetCap = 12884900;
    static constexpr int kTurnWindowRate = 512000;  // IsSendTickDue: i = 512000 / W
    static constexpr int kTurnMaxGapMs = 5;
    static constexpr int kKeepaliveSize = 28;
    static constexpr int kFinSize = 25;
    static constexpr uint64_t kTickMinGapMs = 2000;  // SendTick after the last sign of life
    static constexpr int32_t kTickFloorMs = 1500;
    static constexpr int32_t kTickUnansweredMax = 10;
    static constexpr uint64_t kAliveFreshMs = 7999;  // CheckAlive answers 1 at once
    static constexpr uint64_t kAliveProbeMs = 3499;  // probing lasts this long
    static constexpr uint64_t kStatLogGapMs = 4999;
    static constexpr uint64_t kFollowAddrRelayMs = 10000;
    static constexpr uint64_t kFreezeRefreshMs = 999;
    static constexpr uint64_t kFreezeFillMs = 199;
    static constexpr int kFullFifoPackets = 250;
    static constexpr int kInternalHeadSize = 11;
    static constexpr int kTimerWorkAck0 = 0x01;
    static constexpr int kTimerWorkAck1 = 0x02;
    static constexpr int kTimerWorkWindow = 0x04;
    static constexpr int kFecResetPercent = 5;

    CKivSocket();
    virtual ~CKivSocket();
    CKivSocket(const CKivSocket&) = delete;
    CKivSocket& operator=(const CKivSocket&) = delete;

    // The stream, the engine and the bound socket (one reference of the
    // machine's own is kept on the socket).
    void Bind(IKivSocketStream* stream, IKivSocketEngine* engine, IRef* subUdp, int sendShard);
    IKivSocketStream* Stream() const { return m_pTcp; }
    IRef* SubUdp() const { return m_pSubUdp; }

    // ---- lifecycle ----
    void InitPoint();
    void Reset();
    void ClearBuffs();
    void ResetChannel();
    void ClearFrames();
    // The queue of pushed media frames, made by the first caller.
    CTempArray<CKivBuff>* FrameQueue();
    CTempArray<CKivBuff>* PeekFrameQueue() const { return m_pFrameQueue.load(std::memory_order_acquire); }
    void ShutdownReassemblers();
    const sockaddr* GetRemoteAddr() const;
    const sockaddr* GetTransServerAddr() const { return reinterpret_cast<const sockaddr*>(&m_pTransServerAddr); }
    const sockaddr* GetMappedAddr() const { return reinterpret_cast<const sockaddr*>(&m_pMappedAddr); }
    const sockaddr* GetTargetAddr() const { return reinterpret_cast<const sockaddr*>(&m_pTargetAddr); }
    int IsNetStateConnected() const { return m_nState.Get() == kLinkConnected ? 1 : 0; }
    int IsConnected() const { return m_nState.Get() == kLinkConnected && !m_bPostFin.Get() ? 1 : 0; }
    int32_t GetState() const { return m_nState.Get(); }

    // ---- handshake ----
    int Connect(const char* host, uint16_t port);
    // Connect to an address already resolved (tests, relay targets).
    int ConnectAddr(const sockaddr* addr);
    void StarConnect();
    int TryConnect();
    void OnKivConnect(CKivBuff* packet);
    void OnConnected(const sockaddr* addr, int code, unsigned char* data, int length);

    // ---- keepalive, time-outs, close ----
    void SendTick();
    // The keepalive interval SendTick waits for, from the time-outs, the
    // smoothed RTT and the unanswered keepalives.
    int32_t KeepaliveIntervalMs() const;
    void OnRecvTick1(CKivBuff* packet);
    void OnRecvTick2(CKivBuff* packet);
    // Answers a keepalive where it came from, and nothing else.
    void ReplyKeepalive(CKivBuff* packet);
    // The packet comes from the peer's current address (or the relay's).
    bool FromCurrentPeer(CKivBuff* packet) const;
    // Any thread: 1 when the link is known alive; else the answer comes through
    // the sink's OnCheckAlive, the probe being sent from the algorithm thread.
    int CheckAlive(uint64_t cookie);
    void SendCheckAlive();
    void OnTimer();
    void Close();
    void PostFinBuff();
    void DoDelayClose();
    void PostCloseNotifyNow(int discard);
    void PostDelayCloseEvent(int discard);
    void OnFinBuff(CKivBuff* packet, long sender) override;
    // Reasons OnRemoteBroken reports: the peer's FIN, the link time-out, a
    // message head the reassembler refused (the byte stream is no longer framed).
    static constexpr int kBrokenFin = 0;
    static constexpr int kBrokenTimeOut = 1;
    static constexpr int kBrokenProtocol = 2;
    void OnRemoteBroken(int reason);
    void SetTimerTimeout(int connect, int link, int tick);

    // ---- threads ----
    // Timer thread: post the 50 ms and 1 s steps to the algorithm thread.
    void PostTimer50();
    void PostTimer1s();
    // Algorithm thread: the jobs that end in the machine.
    void RunJob(int job, CKivBuff* buff, int code);
    // Engine receive path (any thread): payload bytes of a connected link.
    void AddRecvBytes(uint32_t n) { m_nRecvBytes += n; }

    // ---- receive ----
    void _OnRead(CKivBuff* packet);
    void InternalArrivedKivBuff(CKivBuff* packet) override;
    void InternalSendedKivBuff(CKivBuff* packet) override;
    void OnReadPack(int channel, CKivBuff* packet);
    // quiet: the message's completion is not reported (file data, whose
    // progress the stream counts itself); the reassembly still follows it.
    void OnWritePack(int channel, CKivBuff* packet, bool quiet = false);
    // Address following: moves m_pRemoteAddr to the packet's source when the
    // packet proved to belong to this link (right stream id, inside a
    // channel window or a keepalive of the connected link). accepted is what
    // the dispatch or the acknowledgement path decided. 1 when it moved.
    int FollowPeerAddr(CKivBuff* packet, bool accepted);
    // Whether a received packet is valid for this link (stream id, type,
    // sequence inside the receive window, acknowledgement within the send
    // window). Algorithm thread.
    bool IsValidLinkPacket(CKivBuff* packet);
    // Applies an acknowledgement of the latest-acknowledgement slot; also
    // follows the peer's address when it was valid.
    int OnAck(CKivBuff* ack);

    // ---- send ----
    int FillChannelBuffs(int channel);
    int SpFillChannelBuffs(int channel);
    int MpFillChannelBuffs(int channel);
    void SendArray(CFifoArray* src, int channel, long post, long frame, long sub);
    // Any thread holding the stream's send lock: one message into FIFO channel.
    int SendBuff(int channel, const unsigned char* data, int len, int frame);
    void SendBuffs();
    int IsSendTickDue();
    void RowSendBuff(CKivBuff* packet) override;
    void RowSendRTPBuff(CKivBuff* packet);
    void SendMsgBuff(CKivBuff* packet) override;
    void InternalSendKivBuff(const int& channel, CKivBuff* packet) override;
    void OnSendNewBuff(int channel, CKivBuff* packet) override;
    void SendKivInternalMsg(const unsigned char* data, int length, int command);
    void DoLinkCpy(CKivSocket* donor);
    void FreeFrozenState();

    // ---- queries ----
    int32_t GetMaxUnOrderDis(int channel) override;
    void ResetReadBuffsCount();
    void SendChannelAcks(int n);
    void ClearNoSendData(int channel);
    int64_t GetExpectWindowSize();
    int IsFullBuffs(int channel);
    int IsNoSendBuffs();
    int IsAllSendDone(int channel);
    int64_t GetAppBuffAndKivWndBuffSize();
    int64_t GetBuffWindow(int channel);
    void OnTimer1sCallbacks();
    void NotifyChangeMinRtt(long) {}

    // ---- one-second timer, FEC ----
    void OnTimer1sAlgo();
    // The next encode group's (k, n) from the expected and the peer's loss.
    void UpdateFecParmas(int channel);

    // ---- IChannelOwner ----
    CKivStreamLinkState* LinkState() override { return m_pTcp->StreamLinkState(); }
    CRtt* ChanRtt() override { return &m_Rtt; }
    CWindowControl* ChanRate() override { return &m_WindowControl; }
    CBewCounter* ChanBewCounter() override { return &m_BewCounter; }
    CKivInfo* ChanInfo() override { return &m_Info; }
    int32_t ChanCfgWord(int word) override { return m_Cfg.w[word]; }
    int64_t ChanAvgDeliveryRate() override { return m_BewCounter.m_nAvgRate; }
    uint16_t ChanDesStreamID() override { return m_pTcp->GetDesStreamID(); }
    uint64_t ChanPeerKey() override { return m_nPeerKey; }
    const sockaddr* ChanRemoteAddr() override { return reinterpret_cast<const sockaddr*>(&m_pRemoteAddr); }
    int32_t ChanRecvRemainingWindow() override { return m_pTcp->GetRecvRemainingWindow(); }
    bool ChanPostFin() override { return m_bPostFin.Get() != 0; }
    bool ChanFinRecv() override { return m_bFinRecv != 0; }
    bool ChanFrozen() override { return m_bFrozen != 0; }
    bool ChanSilence() override { return m_bSilence.Get() != 0; }
    bool ChanHoldDelivery() override { return m_bActive && m_nState.Get() == kLinkHalfOpen; }
    bool ChanRecvQueuePending() override { return m_RecvQueue.GetCount() > 0; }
    void SetUnOrderDis(int32_t d) override { m_nUnOrderDis = d; }
    void SetLastLoss(int32_t p) override { m_nLastLoss = p; }
    void SetPeerMinLoss(int32_t p) override { m_nPeerMinLoss = p; }
    int32_t GetLastLoss() override { return m_nLastLoss; }
    bool ChanRateModeS() override { return m_WindowControl.GetMode() == CWindowControl::kModeS; }
    void ChanProgress(int channel) override;
    void ChanAddressBuff(CKivBuff* buff) override;
    void PostSendEvent() override;
    void OnMpReadPacket(CKivBuff* buff) override { m_pTcp->OnMpReadPacket(buff); }

    // ---- IWindowControlOwner ----
    CRtt* RateRtt() override { return &m_Rtt; }
    CBewCounter* RateCounter() override { return &m_BewCounter; }
    int32_t RateCfgWord(int word) override { return m_Cfg.w[word]; }
    int32_t RateLastLoss() override { return m_nLastLoss; }
    int32_t RatePeerMinLoss() override { return m_nPeerMinLoss; }
    int32_t RateFecPercent() override { return m_nFecPercent; }
    bool RateFrozen() override { return m_bFrozen != 0; }
    bool RateFecEnabled() override { return m_pTcp->IsFecEnabled(); }
    bool RateMultipathMember() override { return LinkState()->m_bMultipathMember; }
    int32_t RateProbesSent() override { return m_SendChannel[1].m_nProbes; }
    int64_t RateExpectWindow() override { return m_SendChannel[1].GetExpectWindowSize(); }
    void RateSetBucket(int64_t v) override { m_nBucket = v; }
    void RateSetBdp(int64_t bytes, int32_t packets) override;
    void RateQuickModeEntered() override;

    // ---- IKivInfoOwner ----
    int64_t GetAvgDeliveryRate() override { return m_BewCounter.m_nAvgRate; }

    // ---- IKivBuffOwner (sender threads) ----
    IRef* BuffOwnerRef() override { return m_pTcp->StreamRef(); }
    uint32_t BuffOwnerRecvBytes() override { return m_nRecvBytes.Get(); }
    void BuffOwnerMarked(CKivBuff* buff, int payloadLen) override;
    void BuffOwnerSent(uint64_t tick) override { m_pTcp->OnBuffSent(tick); }

    // ---- members ----
    IRef* m_pUdp = nullptr;  // unused: the engine seam carries every datagram
    IRef* m_pSubUdp = nullptr;
    IKivSocketStream* m_pTcp = nullptr;
    IKivSocketEngine* m_pEngine = nullptr;
    sockaddr_in6 m_pMappedAddr{};
    sockaddr_in6 m_pRemoteAddr{};
    sockaddr_in6 m_pTargetAddr{};
    sockaddr_in6 m_pTransServerAddr{};
    // Only streams that push media frames have one.
    std::atomic<CTempArray<CKivBuff>*> m_pFrameQueue{nullptr};
    CWindowControl m_WindowControl;
    CBewCounter m_BewCounter;
    CKivInfo m_Info;
    KivCfg m_Cfg;
    CRtt m_Rtt;
    CFifoArray m_SendFifo[2];
    CTempArray<CKivBuff> m_RecvQueue;
    CTempArray<CKivBuff> m_AliveQueue;
    CChannel m_SendChannel[2];
    CChannel m_RecvChannel[2];
    CPacketReassembler* m_RecvReasm[2] = {nullptr, nullptr};
    CPacketReassembler* m_SendReasm[2] = {nullptr, nullptr};
    std::string m_strHost;
    uint32_t m_nPort = 0;
    uint32_t m_nRecvPackets[2] = {0, 0};
    // Read by application threads (IsConnected) and the engine's passes.
    KivRelaxed<int32_t> m_nState{kLinkIdle};
    int64_t m_nBucket = kBucketReset;
    uint64_t m_nPeerKey = 0;
    uint64_t m_tHalfOpen = 0;
    uint64_t m_tLastRecv = 0;
    uint64_t m_tConnectStart = 0;
    uint64_t m_tConnectBegin = 0;
    uint64_t m_tClose = 0;
    // Read by CheckAlive on the application's thread.
    KivRelaxed<uint64_t> m_tLastAlive{0};
    uint64_t m_tLastTickSend = 0;
    // Read by the 1 ms pass (IsSendTickDue).
    KivRelaxed<uint64_t> m_tLastPace{0};
    uint64_t m_tProgress[2] = {0, 0};
    uint64_t m_tLastStatLog = 0;
    uint64_t m_tAliveStart = 0;
    // Added on the receive threads, stamped by the sender threads.
    KivRelaxed<uint32_t> m_nRecvBytes{0};
    KivRelaxed<uint32_t> m_nSendBytes{0};
    uint32_t m_nConnectID = 0;
    uint32_t m_nTransID = 0;
    uint16_t m_nAliveState = 0;
    uint64_t m_bConnecting = 0;
    uint64_t m_bActive = 0;
    // Read by the 1 ms pass, cleared by SendArray on application threads.
    KivRelaxed<uint64_t> m_bIdle{1};
    KivRelaxed<uint64_t> m_bPostFin{0};
    uint64_t m_bCloseJobPosted = 0;
    // Cleared by the stream's read and acknowledgement paths.
    KivRelaxed<uint64_t> m_bSilence{0};
    // Frozen and the last loss feed the application's back-pressure checks.
    KivRelaxed<uint64_t> m_bFrozen{0};
    uint64_t m_bFollowAddr = 1;
    uint32_t m_nFreezeMark = 0;
    uint64_t m_tFreeze = 0;
    KivRelaxed<int32_t> m_nLastLoss{0};
    int32_t m_nPeerMinLoss = 0;
    int32_t m_nConnectTimeOut = kDefaultConnectTimeOutMs;
    int32_t m_nLinkTimeOut = kDefaultLinkTimeOutMs;
    int32_t m_nTickTimeOut = kDefaultTickTimeOutMs;
    int32_t m_nTickUnanswered = 0;
    int32_t m_nFecPercent = kFecResetPercent;
    CFecChoice m_FecChoice;
    uint32_t m_nFecDecoded = 0;
    int32_t m_nUnOrderDis = 2;
    uint16_t m_nTickSeq = 0;
    uint8_t m_bFinRecv = 0;
    // Set on the algorithm thread, taken by the engine's 50 ms callback.
    std::atomic<uint32_t> m_nTimerWork{0};
    int m_nSendShard = 0;
    // Addresses adopted through FollowPeerAddr.
    uint32_t m_nAddrFollowed = 0;

private:
    // Both row sends: owner, relay mark and trailer, then the engine's lane.
    void RowSendOn(CKivBuff* packet, KivSendLane lane);
    // Moves buffers of src into send channel `channel` while it is hungry;
    // gives the hunger left.
    // Whether a path may take from master's queue of the channel yet.
    static bool MpGatePassed(CKivSocket* master, int channel);
    int MoveIntoChannel(CFifoArray& src, int channel);
    // The handshake steps OnKivConnect dispatches to.
    void OnConnectRequest(CKivBuff* packet, const KivConnectFields& f);
    void OnConnectReply(CKivBuff* packet, const KivConnectFields& f);
    void OnConnectConfirm(CKivBuff* packet, const KivConnectFields& f);
    void OnConnectFinal(CKivBuff* packet, const KivConnectFields& f);
    void WriteLocalLink(unsigned char* d);
    CKivBuff* NewConnectPacket(uint32_t step, int dataLen, const unsigned char* data);
    void SendConnectPacket(CKivBuff* b, const sockaddr* to);
    void CloseTransIfOwn(CKivBuff* packet, uint32_t ownTrans);
    void AnswerAlive(int alive, const char* line);
    void FillLinkInto(const KivConnectFields& f);
    // To the peer address, or to `to` when given.
    void SendKeepalive(uint8_t type, bool withWindow, const sockaddr* to = nullptr);
    bool IsMpPath();
    bool IsMpSession();
    bool EverythingSent();
    bool ClosingChecks();
    bool LinkChecks();
    void LogStats();
    void CopyInfo();
    void ReasmCreate();
    void ResetChannelIndexes();
    uint64_t Now() const;
};
