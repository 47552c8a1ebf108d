#pragma once
// CKivTcp: the stream the application holds through IKivTcp. It embeds the
// protocol machine (CKivSocket) with the link figures its channels read,
// and keeps around it what the upper layers need per stream. Streams come
// from the process-wide pool (GetKivTcpPool) and are reference counted; the
// application's references are counted again as lives (AddLife,
// ReleaseLife, Destroy). The last reference resets the object, runs its
// final-release step and returns it to the pool after reclamation.
//
// Members are defined by concern: KivTcp.cpp (life, plain operations),
// KivTcpSend.cpp (send paths, flow control), KivTcpWork.cpp (worker pass,
// acknowledgement intake, delivery, jobs), KivTcpClose.cpp (connect outcome,
// close, broken link, reconnect, drop test), KivTcpCmd.cpp (internal
// commands, second timers), KivTcpCrypt.cpp (the encryption link's stream
// side), src/media/KivTcpMedia.cpp (media push). Multipath, P2P and files
// are seams for now: the
// application's calls refuse with a log line; the machine's and the
// engine's calls do nothing.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/KivBuff.h"
#include "base/KivInterEvent.h"
#include "base/LockBase.h"
#include "base/Ref.h"
#include "base/RefPool.h"
#include "base/SafeBool.h"
#include "base/TempArray.h"
#include "file/FileBase.h"
#include "link/ChannelOwner.h"
#include "link/KivSocket.h"
#include "link/KivSocketSeams.h"
#include "media/KivTcpMedia.h"
#include "stream/InterCmd.h"
#include "stream/KivCryptLink.h"
#include "stream/KivTcpP2p.h"
#include "stream/KivTcpList.h"
#include "stream/MpTcp.h"
#include "tembrix/IKivTcp.h"
#include "tembrix/IKivTcpSink.h"
#include "tembrix/ITembrix.h"

class CKivTcp;
class IKivReadEvent;
struct CPacketRef;
struct CRefJob;

// The newest acknowledgement of each slot, as the worker takes them.
struct KivAckBuff {
    // Slot order: final channel 1, final channel 0, continued channel 1,
    // continued channel 0.
    static constexpr int kSlots = 4;
    CKivBuff* slot[kSlots] = {nullptr, nullptr, nullptr, nullptr};
};

// One latest acknowledgement: receive threads replace it, the stream's
// worker takes it. A single exchanged pointer keeps only the newest, the
// replaced one losing the slot's reference, without a queue per slot.
class CKivAckSlot {
public:
    CKivAckSlot() = default;
    ~CKivAckSlot() {
        if (CKivBuff* b = Take())
            b->Release();
    }
    CKivAckSlot(const CKivAckSlot&) = delete;
    CKivAckSlot& operator=(const CKivAckSlot&) = delete;

    void Update(CKivBuff* b) {
        if (!b)
            return;
        b->AddRef();
        if (CKivBuff* old = m_p.exchange(b, std::memory_order_acq_rel))
            old->Release();
    }
    // The newest with the slot's reference, or null; the slot is empty then.
    CKivBuff* Take() { return m_p.exchange(nullptr, std::memory_order_acq_rel); }

private:
    std::atomic<CKivBuff*> m_p{nullptr};
};

// What a stream needs of its engine; the engine object implements it.
class IKivTcpEngine {
public:
    virtual ITembrix* GetTembrixItf() = 0;
    // The engine's sink (m_pKivTcpSink); null when none.
    virtual IKivTcpSink* GetEngineSink() = 0;
    virtual bool IsEngineClosing() = 0;
    // What the protocol machine calls of the engine.
    virtual IKivSocketEngine* GetSocketEngine() = 0;
    virtual const int32_t* GetPreCreateKivTcpCfg() = 0;
    // Queues a job for the stream; the job holds its own references. 0
    // queued, -1 refused.
    virtual int PostRunEvent(CKivTcp* tcp, int job, CKivBuff* buff, int code) = 0;
    // Work for the stream's worker: the bits merge into its pending work bits
    // and the stream enters its algorithm shard's read table (1 entered, 0
    // already there or refused). The caller then wakes the shard.
    virtual int AddToReadTable(CKivTcp* tcp, uint64_t bits) = 0;
    // The stream enters its shard's 1 ms send list (1 entered).
    virtual int AddToSendList(CKivTcp* tcp) = 0;
    // Algorithm shards the engine runs (0 before its shards start).
    virtual int32_t GetAlgoShardCount() = 0;
    // Wakes an algorithm shard's read pass.
    virtual void PostReadEvent(int shard) = 0;
    // A file job (0 write, 1 read and send) for the stream on its file
    // shard; 0 queued.
    virtual int PostFileEvent(CKivTcp* /*tcp*/, int /*job*/) { return -1; }
    // The engine's file-transfer switch (EnableFileTransmit).
    virtual bool IsFileTransmitOn() { return true; }
    // A stream event (100 to 107) for the application (the engine's FireEventV).
    virtual void FireEventV(int event, CKivTcp* tcp, CPacketRef* pkt, int code, CKivTcp* second) = 0;
    // The local address of a bound socket; the master socket's for null.
    virtual sockaddr* GetLocalAddr(IRef* socket) = 0;
    virtual int __DSendKivBuff(sockaddr* to, const unsigned char* data, int len) = 0;
    // Reset: the stream id goes back to the engine's allocator, and a stream
    // opened by the peer leaves the repeat-connect filter.
    virtual void ReleaseStreamID(uint16_t id) = 0;
    virtual void FilterRemove(const sockaddr* peer, uint16_t peerStreamId, uint32_t connectId) = 0;
    // Reset: the engine's part of letting the stream's socket go (close a
    // socket that is not shared, drop a socket made for this stream alone).
    // The machine's own reference is released by the stream afterwards.
    virtual void ReleaseStreamSocket(IRef* socket, bool ownSocket) = 0;
    // Final release: the per-source count of an accepted stream.
    virtual void ReleaseSourceCount(const sockaddr* peer) = 0;
    // The stream's last use of its engine: after this call it no longer
    // reaches it (the engine may free itself once its last stream detached).
    virtual void DetachStream(CKivTcp* tcp) = 0;
    // ---- commands and user events ----
    // Queues a job built by the stream on the algorithm shard of its stream;
    // the job is the engine's from here (released when refused). 0 queued.
    virtual int PostRunEvent(CRefJob* job) = 0;
    // The stream of this engine with the id, with a reference; null when none.
    virtual CKivTcp* GetClientTcpByStreamID(uint16_t id) = 0;
    // P2P by name: the engine's message-server role and request entry.
    virtual CKivP2pNameHost* GetP2pNameHost() { return nullptr; }
    // The engine's registry of the multipath sessions it opened.
    virtual CMpSessionManager* GetMpSessions() { return nullptr; }
    // A join-mode multipath connect of the paths for master; 1 posted.
    virtual long PostMpJoin(IKivConnectSession* paths, uint64_t user, CKivTcp* master) { return 0; }
    // The engine's cipher and its user value, read as one unit.
    virtual KivCryptPair GetEngineCrypto() {
        ITembrix* t = GetTembrixItf();
        KivCryptPair p;
        if (t) {
            p.cipher = t->GetKivCrypto();
            p.user = p.cipher ? t->GetKivCryptoUser() : nullptr;
        }
        return p;
    }

protected:
    ~IKivTcpEngine() = default;
};

// Job of the application's ReleaseLife (run on the stream's algorithm shard).
constexpr int kJobReleaseLife = 23;

class CKivTcp : public IKivTcp, public IWaitEvent, public CRef {
public:
    static constexpr int32_t kDefaultWindow = CKivStreamLinkState::kDefaultRecvWindow;
    static constexpr int32_t kFloatDataSize = 1024;
    static constexpr int32_t kCloseDelayMs = 2000;
    static constexpr uint16_t kNoP2pIndex = 0xFFFF;
    static constexpr int kTrackSlots = 30;
    static constexpr int kMaxInitData = 1024;
    static constexpr int kCallBackMs = 2000;

    // Stream objects that exist, pooled or in use.
    static CSafeLong m_tcpcount;

    CKivTcp();

    // ---- IKivFileTransmitor ----
    float GetPercent(long send) override;
    int SendFile(const char* path) override;
    long IsDone(long send) override;
    void SetSaveFileDir(const char* dir) override;
    void SetSaveFileName(const char* path) override;
    void SetFSink(IKivFSink* sink) override;
    void Cancel(long send) override;
    uint64_t GetTotalSendfileLen() override;
    uint64_t GetTotalReadfileLen() override;
    void SetBPLength(long len) override;
    long GetBPLength() override;
    const char* GetSendFileName() override;
    const char* GetReadFileName() override;
    int SendFileW(const wchar_t* path) override;
    void ResetState(long) override {}
    int SendDir(const char* path, long recursive, long continueOnFailure, long async) override;
    void EnableThreadPopAlert() override { m_bPopAlert.store(1, std::memory_order_relaxed); }

    // ---- IKivTcp ----
    long AddLife() override;
    long Destroy() override;
    long IsConnected() override;
    long IsFullBuffs(int channel) override;
    void SetBuffWindow(int, unsigned long) override {}
    void SetMaxDataWindowSize(int channel, unsigned long packets) override;
    long SendBuff(const unsigned char* data, int len) override;
    long SendMsg(const unsigned char* data, int len) override;
    IKivInfo* GetKivInfo() override { return &m_Sock.m_Info; }
    int32_t* GetKivCfg() override { return m_Sock.m_Cfg.w; }
    uint16_t GetStreamID() override { return m_nStreamID.load(std::memory_order_relaxed); }
    uint16_t GetDesStreamID() override { return m_nDesStreamID.load(std::memory_order_relaxed); }
    uint64_t GetUserData() override { return m_nUserData.load(std::memory_order_relaxed); }
    void SetUserData(uint64_t v) override { m_nUserData.store(v, std::memory_order_relaxed); }
    IWaitEvent* GetWaitEvent() override { return this; }
    sockaddr* GetRemoteAddr() override { return const_cast<sockaddr*>(m_Sock.GetRemoteAddr()); }
    sockaddr* GetLocalAddr() override;
    int __DSendKivBuff(sockaddr* to, const unsigned char* data, int len) override;
    int __DSendKivBuff2(sockaddr* to, const unsigned char* data, int len) override;
    int64_t GetAppBuffAndKivWndBuffSize() override { return m_Sock.GetAppBuffAndKivWndBuffSize(); }
    int64_t GetBuffWindow(int channel) override { return m_Sock.GetBuffWindow(channel); }
    void SetTimeOut(int a, int b, int c) override { m_Sock.SetTimerTimeout(a, c, b); }
    uint64_t* GetKivTrackData() override { return m_TrackData; }
    void SetFloatDataSize(int) override {}
    long GetFloatDataSize() override { return m_nFloatDataSize; }
    long Close(long delayMs) override;
    long ReleaseLife() override;
    void DetectReadedBuffSize(long& queued, long& other) override;
    IMediaPush* GetMediaPush() override;
    ITembrix* GetTembrix() override { return m_pTembrix ? m_pTembrix->GetTembrixItf() : nullptr; }
    long IsTransLink() override { return m_Sock.m_nTransID != 0 ? 1 : 0; }
    sockaddr* GetTransServerAddr() override { return const_cast<sockaddr*>(m_Sock.GetTransServerAddr()); }
    uint16_t GetLinkType() override { return m_ConnectInfo.linkType; }
    uint16_t GetLinkIndex() override { return m_ConnectInfo.linkIndex; }
    void EnableAutoAjustBuffs(long) override {}
    long GetLinkDirect() override { return m_Sock.m_bActive ? 1 : 0; }
    int64_t GetUncheckedUserBuffSize(int channel) override;
    long PutLocalConnectInitData(const unsigned char* data, int len) override;
    IKivBuff* GetRemoteConnectInitData() override { return m_pRemoteInitData; }
    IKivBuff* GetLocalConnectInitData() override { return m_pLocalInitData; }
    long IsAllSendDone(int channel) override { return m_Sock.IsAllSendDone(channel); }
    void ClearNoSendData() override;
    long PostEvent(IKivTcp* to, int code, uint64_t value) override;
    long SendBuffList(IKivFifoList* list) override;
    long SendMsgList(IKivFifoList* list) override;
    long WaitForClose() override;
    void EnableFec(long on) override { m_bFec.store(static_cast<uint64_t>(on), std::memory_order_relaxed); }
    long BlockSendBuff(int channel, const unsigned char* data, int len, int timeoutMs) override;
    uint64_t GetSpendTime(long send) override;
    long LinkCpyRoute(IKivTcp* other, long flag) override;
    long P2pConnectTo(const char* peer, KivConnectInfo* info) override;
    sockaddr* Get3wAddr() override { return const_cast<sockaddr*>(m_Sock.GetMappedAddr()); }
    long DownloadP2pUserLists() override;
    uint8_t GetLinkSubType() override { return m_ConnectInfo.subType; }
    uint8_t GetLinkInternalType() override { return m_ConnectInfo.flags & kKivConnectInternalTypeMask; }
    int32_t GetLinkLost() override { return m_Sock.m_nLastLoss; }
    const char* GetRegisterPass() override { return m_strRegisterPass.empty() ? nullptr : m_strRegisterPass.c_str(); }
    uint16_t GetP2pIndex() override { return m_nP2pIndex; }
    void SetTcpSink(IKivTcpSink* sink) override;
    long CheckAlive(uint64_t value) override;
    long SendBuffEx(const unsigned char* data, int len) override;
    long SendAndClose(const unsigned char* data, int len, int closeDelayMs) override;
    long SendBuffEx2(const unsigned char* data, int len) override;
    long PostSecondTimerEvent(int eventId, int seconds, int oneShot, uint64_t value) override;
    int64_t GetFifoBuffSize(int channel) override { return GetBuffWindow(channel); }
    long SendAllDoneAndClose() override;
    KivConnectInfo* GetKivLinkConnectInfo() override { return &m_ConnectInfo; }
    long SendBuffFrame(const unsigned char* data, int len, long force) override;
    long SendMsgFrame(const unsigned char* data, int len, long force) override;
    long SendBuffListFrame(IKivFifoList* list, long force) override;
    long SendMsgListFrame(IKivFifoList* list, long force) override;
    long TrigBroken(long withSubs) override;
    void SetMaxSendBuffDelayAndSize(int delayMs, int bytes, int breakLink) override;
    int64_t GetSendBuffDelay() override;
    long BindUserData(const unsigned char* data, int len) override;
    IKivBuff* GetBindUserData() override { return m_pBindUserData; }
    long BlockWaitForAllSendDone() override;
    long AddMultPath(IKivConnectSession* paths, void* user) override;
    const char* GetRegisterSN() override { return m_strRegisterSN.c_str(); }
    // The register tunnel adopts the caller's reference on a pooled
    // Kiv_P2p_TS_Info; the reset releases it with its initial data's life.
    void TakeP2pRecord(CKivBuff* record) { m_P2pName.TakeRecord(record); }
    // A copy of the record; false when the stream has none.
    bool GetP2pRecord(Kiv_P2p_TS_Info* out) { return m_P2pName.CopyRecord(out); }
    // Both ends of a register tunnel: reads the register init data (the
    // local one on the initiating end); false when the tunnel is to close.
    bool OnRegisterConnected(int code);
    void ClearIndexBuffs() { m_P2pName.ClearIndexBuffs(); }
    CKivP2pNameState& P2pName() { return m_P2pName; }
    static constexpr uint8_t kRegisterTunnelType = 1;
    // The register tunnel's connect outcome before its event: the register
    // data is read, then the sink may refuse; false when the tunnel closed.
    bool OnRegisterOutcome(int code);
    void OnP2pAttemptFailed();
    // Subcommands 104, 105, 106 and 108.
    void OnP2pNameCmd(const InterCmdBase& c);
    void ServeUserList(CKivP2pNameHost* host);
    long AddIndexBuff(uint16_t index, IKivBuff* buff, int flag) override;
    long RemoveIndexBuff(uint16_t index) override;
    IKivBuff* GetIndexBuff(uint16_t index) override;
    long AddMultPath(IKivTcp* path) override;
    int64_t GetSuggesBitrate() override;
    const char* GetPathName() override { return m_ConnectInfo.pathName; }
    void SetFlowControlWindow(int bytes) override;
    int GetFlowControlWindow() override { return m_nFlowControlWindow.load(std::memory_order_relaxed); }
    void SetCrypto(IKivCrypto* cipher, void* user) override;
    IKivCrypto* GetCrypto() override { return m_CryptLink.GetCrypto(); }
    void SetCryptoChannel(int channel, long on) override { m_CryptLink.SetChannel(channel, on); }
    long IsPeerEncrypted() override { return m_CryptLink.IsPeerEncrypted(); }

    // ---- after IKivTcp ----
    ~CKivTcp() override;
    void Reset() override;
    void RefFinalRelease() override;
    long Wait(unsigned long ms) override { return m_WaitEvent.Wait(ms); }
    void SetEvent() override { m_WaitEvent.SetEvent(); }

    // ---- members other parts use ----
    // The engine sets it right after taking the object from the pool.
    void SetTembrix(IKivTcpEngine* engine) { m_pTembrix = engine; }
    IKivTcpEngine* GetEngine() const { return m_pTembrix; }
    void InitPoint();
    void SetStreamID(uint16_t id) {
        m_nStreamID.store(id, std::memory_order_relaxed);
        m_bHasStreamID = 1;
    }
    void SetDesStreamID(uint16_t id) { m_nDesStreamID.store(id, std::memory_order_relaxed); }
    IKivTcpSink* GetTcpSink();
    long IsRemoteIP(unsigned long ip);
    long IsNetStateConnected() { return m_Sock.IsNetStateConnected(); }
    void CheckPool() { m_FramePool.CheckPool(); }
    void BindReadPin(IKivReadEvent* pin) { m_pReadPin.store(pin, std::memory_order_seq_cst); }
    IKivReadEvent* GetReadPin() const { return m_pReadPin.load(std::memory_order_seq_cst); }
    // Unhooks pin when it is the read pin and waits until no delivery is
    // still inside it, so its owner may free it. Not from inside the hook.
    void UnbindReadPin(IKivReadEvent* pin);
    // The descriptor of the wait event (send room, outcomes); -1 when none.
    int GetWaitEventFd() const { return m_WaitEvent.GetFd(); }
    // Work bits (Tcp_S) for the worker and a wake-up of its shard; nothing
    // after the local-close mark.
    void RegisterToReadLinks(uint64_t bits);
    // The stream's turn in the 1 ms send walk, once until the walk drops it.
    void RegisterToSendList();
    // Wakes the worker to fill channel 1 (data) or 0 (messages).
    void PostFillBuff(int channel);
    // The algorithm shard of this stream: its id modulo the engine's shard
    // count, cached until that count changes.
    int AlgoShardIndex();
    // ---- what the engine's shards run (KivTcpWork.cpp) ----
    // One worker pass over the work bits the read walk took.
    void OnArrayReadLoop();
    // The paced send step of the 1 ms send walk.
    void OnArray1MSLoop();
    // The 50 ms timer pass, on the timer thread: the machine's step (posted
    // to the algorithm thread), the application's chance to fill a connected
    // stream, the receive-window watch.
    void OnArray50MSLoop();
    // An acknowledgement datagram, on the receiving thread; 1 when stored
    // (the caller then registers work bit kTcpSAck).
    int OnRecvAckBuff(CKivBuff* ack);
    // A stream job of the algorithm role (close, broken, events, window
    // update, commands); the caller releases the job.
    void OnAlgoJob(CRefJob* job);
    // ---- worker pass parts (KivTcpWork.cpp) ----
    // Takes in the machine's queued datagrams: at most kReadPassMax a pass.
    void DoReadBuffs();
    // Takes the newest buffer of each acknowledgement slot (the caller owns
    // the references).
    void GetAckBuff(KivAckBuff& out);
    // A reassembled message from the machine: channel 0 messages, 1 data.
    void OnEventBuffsV(CPacketRef* msg, long frame, int channel);
    // An unreliable datagram (type 9), header included.
    void OnUnSafeBuffRec(CKivBuff* buff);
    // Forwarded to the sink under the callback watchdog.
    void OnStreamChancetoFillBuff();
    void OnStreamLinkIdle();
    void OnKivReadMsgEvent(const unsigned char* data, long len);
    void OnKivWriteMsgEvent(const unsigned char* data, long len);
    static constexpr int kReadBatch = 64;
    static constexpr int kReadPassMax = 1024;
    static constexpr int kAckBatchThreshold = 4;
    // ---- connect outcome, close, broken link (KivTcpClose.cpp) ----
    void OnPreConnected();
    void OnConnected(const sockaddr* addr, int code);
    void OnConnectFailed(int code);
    void OnRemoteBroken(int code);
    // A new stream to the same target, for a stream this side opened with
    // the auto-reconnect flag.
    void Reconnect();
    void DoDelayClose();
    // Jobs 8 and 27: local close, the sink's OnStreamBroken, reconnect.
    void DoRemoteClose();
    void DoTrigBroken();
    void CloseAndReportBroken(IKivTcpSink* sink);
    // Synchronous Connect: the connect event, signalled when the handshake
    // ended either way.
    void ResetConnectEvent() { m_ConnectEvent.TakeSignal(); }
    int WaitConnectEvent(unsigned long ms) { return m_ConnectEvent.Wait(ms); }
    // The windows of the connect options' window index.
    static constexpr int kWndSizeCount = 13;
    static const uint32_t st_wndsize[kWndSizeCount];
    static constexpr uint32_t kMsgWindowPackets = 256;
    static constexpr int32_t kMaxCloseDelayMs = 600000;
    static constexpr int32_t kShortCloseDelayMs = 1000;
    static constexpr int kBrokenByTrigger = 4;
    // The machine's socket (one reference held by the machine).
    void BindSocket(IRef* socket, int sendShard);
    // The P2P request's link buffer this stream is an attempt of (a reference of its own).
    void SetLinkBuff(CKivBuff* link);
    CKivBuff* GetLinkBuff() const { return m_pLinkBuff; }
    // Job 23: one life and one reference go. A release at life 0 does nothing
    // but log.
    void DoReleaseLife();
    long GetLifeCount() const { return m_nLife.load(std::memory_order_seq_cst); }
    // The engine is closing: the stream posts nothing from now on.
    void NotifyLocalClose();
    bool IsLocalClose() const { return m_bLocalClose.load(std::memory_order_seq_cst) != 0; }
    // Whether the stream can leave the client table / still needs its timers.
    bool IsDroped();
    bool IsValued();
    bool HasResidualBuffs();
    void InternalClose();
    void CloseAllBuffs() { InternalClose(); }
    bool SameReconnectTarget(const char* host, uint16_t port);
    // The sender's note of a completed datagram send.
    void SetLastActivity(uint64_t tick) { m_tLastActivity.store(tick, std::memory_order_relaxed); }
    uint64_t GetLastActivity() const { return m_tLastActivity.load(std::memory_order_relaxed); }
    bool IsSendIdle() { return m_Sock.m_bIdle.Get() != 0; }
    bool IsSendTickDue() { return m_Sock.IsSendTickDue() != 0; }
    // Registry fields.
    KivTcpListFields<CKivTcp>& ListFields() { return m_ListFields; }
    CKivSocket& Machine() { return m_Sock; }
    CKivStreamLinkState& LinkState() { return m_LinkState; }
    void SetRemovedByApp(bool on) { m_bRemovedByApp = on ? 1 : 0; }
    // ---- what the engine's accept and connect set ----
    void SetConnectID(uint32_t id) { m_Sock.m_nConnectID = id; }
    // The source of the connect request that opened this stream: the peer
    // address before and after the link is up.
    void SetAcceptedPeer(const sockaddr* from);
    // The stream counts in its engine's per-source filter until its final
    // release.
    void SetSourceCounted(const sockaddr* from);
    // A closed master of a multipath session still runs its worker pass.
    bool IsMpMaster() const { return m_bMpMaster != 0; }

    // ---- send paths and flow control (KivTcpSend.cpp) ----
    // Queues one buffer as a message on channel 1 (data) or 0 (messages):
    // frame makes it one frame, end closes the message. The caller's length
    // when queued; -1 when encryption failed, -2 when the FIFO refused the
    // message (nothing of it is queued then).
    int InternalSendBuff(int channel, const unsigned char* data, int len, int frame, int end);
    // One buffer queued whole: 1 and counted as sent, else 0; an encryption
    // failure logs "Faild to <op>" unless op is null.
    long QueueOne(int channel, const unsigned char* data, int len, int frame, int end, const char* op);
    // The file engine's send: channel 1 under back-pressure, frame as given.
    long _SendBuff(const unsigned char* data, int len, long frame);
    // Every packet of queue as one message (or frame) on a channel; post
    // wakes the worker, force skips the back-pressure test. 1 queued.
    long SendArray(CFifoArray* queue, int channel, long post, long frame, long force);
    // Free receive window: what the peer may still send, at least 0.
    int32_t GetRecvRemainingWindow();
    // Bytes delivered to (or queued for) the application and not yet
    // consumed change by change; a window that closed or reopened is
    // announced, at once with sendNow, else through job 36.
    void UpdateRecvPendingSize(int change, long sendNow);
    int64_t GetRecvPendingSize() const { return m_nRecvPending.load(std::memory_order_seq_cst); }
    // An update announced 0 and no update with room followed yet.
    bool IsRecvWindowClosed() const { return m_bWindowClosed.load(std::memory_order_relaxed) != 0; }
    // Command 111 with the free window; 0 closes it for the peer.
    void SendWindowUpdateInternalMsg();
    // Job 36, at most one pending: 1 posted, 0 already pending, -1 refused.
    int TryPostWndUpdNow();
    // Job 36 (window update) and job 28's window bit, on the algorithm thread:
    // each sends the update still due (a new flow-control window always is).
    void OnWindowUpdateJob();
    void OnTimerWindowUpdate();
    // The 50 ms timer pass: a closed window whose room came back asks job 28
    // for an update (the machine's window bit).
    void WatchRecvWindow();
    // The peer's free window: from command 111 and keepalives on the
    // algorithm thread (fromRecvThread 0), from acknowledgements on the
    // receiving thread (1). A window that opens again restarts sending.
    void SetRemoteRecvWindow(int window, long fromRecvThread);
    int32_t GetRemoteRecvWindow() const { return m_LinkState.GetRemoteRecvWindow(); }
    void OnRemoteWindowResumed(long fromRecvThread);
    // A closed window has room, or an open one has none: the peer's figure is stale.
    bool WindowUpdateDue();

    // ---- media push (src/media/KivTcpMedia.cpp) ----
    // A frame of the stream's frame pool (one reference), its packet size
    // the stream's maximum payload.
    CKivFrame* GetNewFrame();
    unsigned MediaPayload();
    // A drop event: the sink's OnMediaPushFrameEvent, then OnTcpCongestionNotify.
    void OnMediaPushLostFrame(uint32_t tag, uint16_t subStreamId, int code, int count);
    // The worker's media step (work bit 0x20, or acknowledgements that freed
    // room): the send pass's result (CMediaPush::SendFrames).
    int DoMediaPass(bool drain);
    // Every queued media frame and command goes (a multipath session's end).
    void ClearAVFrames();
    // A queued frame waits: the worker gets another turn at sending it.
    void WakeMediaIfQueued();
    CMediaPush& MediaPush() { return m_MediaPush; }

    // ---- the encryption link (KivTcpCrypt.cpp) ----
    long IsCryptActive(int channel) { return m_CryptLink.IsActive(channel) ? 1 : 0; }
    // The engine's cipher and user value; none without engine and for
    // register tunnels and multipath paths (internal types 1 and 3).
    IKivCrypto* GetInheritCrypto() { return GetInheritPair().cipher; }
    void* GetInheritCryptoUser() { return GetInheritPair().user; }
    KivCryptPair GetInheritPair();
    // A received message decrypted in place: its length, 0 when nothing was
    // to be done, -1 after the failure was reported.
    int CryptDecryptPacket(int channel, CPacketRef* msg);
    // Event 4, the first time only.
    void NotifyPeerEncrypted();
    // The crypto event, then the stream breaks.
    void NotifyCryptFail(int code);
    void NotifyCryptRefused(int channel);
    CKivCryptLink& CryptLink() { return m_CryptLink; }

    // ---- internal commands, second timers, user events (KivTcpCmd.cpp) ----
    // Queues a finished command (head and payload) on a channel's message
    // queue and wakes the worker; any thread.
    void SendInternalKivCmd(int channel, const unsigned char* cmd, int len);
    // A received command / the completion of a sent one, from the machine.
    void OnInteralReadEventBuff(int channel, CKivBuff* buff, const PACKHEAD& head);
    void OnInteralWriteEventBuff(int channel, CKivBuff* buff, const PACKHEAD& head);
    void OnCmdKivInternalReadMsgEvent(const InterCmdBase& cmd);
    void OnCmdKivInternalWriteMsgEvent(const InterCmdBase& cmd);
    // Packets with the multipath mark, from the machine.
    void OnMpReadPacket(CKivBuff* buff);
    void OnMpWritePacket(CKivBuff* buff);
    // The master a marked packet goes on to (one reference), or null after
    // the line that says why it is dropped here.
    CKivTcp* MpForwardTarget(const char* tag, const char* what);

    // ---- multipath sessions (MpTcp.cpp, MpTcpData.cpp) ----
    bool IsMpMember() const;
    CMpTcpState& Mp() { return m_Mp; }
    uint16_t GetMpMasterStreamID() const { return m_nMasterStreamID.load(); }
    // The connect outcome of a stream of internal type 3.
    void OnMpConnected(int code);
    void HandleMpConnectFailed(int code);
    void HandleActiveMpConnected(int code);
    void ActiveType1_MasterElection(int code);
    void ActiveType2_JoinMaster(const MpHeadInfo& head);
    // A master that is connected or has subs takes id as a sub path (1).
    long AddSubStream(uint16_t id, bool elected = false);
    // Commands 112 and 113: receipt, and delivery of a 113 this side sent.
    void OnSetMpMasterRead(const KivSetMpMasterCmd& f);
    void OnSubPathMaster(const KivSubPathMasterCmd& f, bool receiver);
    // Jobs 30, 31, 37 and the multipath branches of 7, 8 and 27.
    void OnMpBroken();
    void AddMpReSendBuffs(int code);
    void DoMpRecoverExpire();
    void DoMpTrigBroken();
    long TrigBrokenSubs();
    void CpyResendBuffToMaster(int reason);
    void CheckMpRecoverWindow();
    void OpenMpRecoverWindow();
    void ClearMpRecoverWindow();
    bool IsMpInRecoverWindow();
    int FireMpSessionBrokenEvent();
    void FinalizeMpSession();
    int CloseMpDiscoCoordinator();
    // The worker's multipath steps (work bits 0x40 and 0x80).
    void DoMpReadBuffs();
    bool DoMpWriteBuffs();
    // The master (or this stream when it is no path) with a reference; null
    // when the master is gone or no longer holds this path.
    CKivTcp* GetMpMasterTcp();
    CKivSocket* AcquireMpMasterSock(IRef** ref);
    int32_t GetMpMasterRecvWindow();
    // Master queries over its sub paths.
    long AllSubStreamIsConnected();
    long AllSubStreamIsValued();
    bool MpMasterValued();
    bool MpSessionConnected();
    long MpIsFullBuffs();
    // Queuing on a master wakes its connected paths.
    void MpWakeSubs(int channel);
    // The machine counted one of its own link's packets in order.
    void OnMpCounted(bool write);
    // Runs fn(sub) for each sub bound to this master, ascending; fn true stops.
    template <typename F>
    void ForEachSub(F fn);
    // A job of the type for another stream, this one attached; 1 queued.
    long PostKivInteralEvent(IKivTcp* to, int type, int code, uint64_t value);
    // The second timers that are due, with the sink's OnPostTimerDelayEvent.
    void LoopSeconsTimerCall();
    // Job 29 on the event shard.
    void OnArray1000MSLoopEvent();
    // The 1000 ms timer pass: true (and the job marked pending) when the next
    // second timer is due at now and no job 29 is queued yet.
    bool TakeSecondTimerTurn(uint64_t now);
    void EndSecondTimerTurn() { m_bSecondJobPending.store(0, std::memory_order_relaxed); }
    int64_t GetNextSecondTimerDue() const { return m_nNextSecondTimer.load(std::memory_order_relaxed); }
    uint32_t GetLastFileCmdSeq() const { return m_nLastFileCmdSeq; }

    // ---- file transfer (src/file/FileStream.cpp) ----
    CFileBase& FileBase() { return m_File; }
    bool IsFileModeOn() const { return m_bFileMode.load(std::memory_order_seq_cst) != 0; }
    void EnterFileMode() { m_bFileMode.store(1, std::memory_order_seq_cst); }
    void LeaveFileMode() { m_bFileMode.store(0, std::memory_order_seq_cst); }
    // Leaves file mode with its log line.
    void EndFileTransfer();
    bool IsFileTransmitOn();
    uint32_t NextFileCmdSeq() { return m_nFileCmdSeq.fetch_add(1, std::memory_order_relaxed) + 1; }
    // File jobs 0 and 1, at most one of each pending.
    void SetFileWriteNotify();
    void SetFileSendNotify();
    void ThreadWriteFileBuffs();
    void ThreadReadFileBuffsForSend();
    // Job 14 for the stream.
    void PostFileReadDone();
    void FileReadDone() { m_File.FileReadDone(); }
    int _SendFile(const char* path, int64_t dirMode, int64_t writable);

private:
    // The machine's view of its stream.
    class MachineSeam : public IKivSocketStream {
    public:
        explicit MachineSeam(CKivTcp* t) : m_t(t) {}
        IRef* StreamRef() override { return m_t; }
        CKivStreamLinkState* StreamLinkState() override { return &m_t->m_LinkState; }
        uint16_t GetStreamID() override { return m_t->GetStreamID(); }
        uint16_t GetDesStreamID() override { return m_t->GetDesStreamID(); }
        void SetDesStreamID(uint16_t id) override { m_t->SetDesStreamID(id); }
        KivConnectInfo* GetConnectInfo() override { return &m_t->m_ConnectInfo; }
        const unsigned char* GetLocalConnectData(int* len) override;
        void SetRemoteConnectData(const unsigned char* data, int len) override;
        const char* GetPathName() override { return m_t->GetPathName(); }
        int GetLinkType() override { return m_t->GetLinkType(); }
        int GetLinkDirect() override { return static_cast<int>(m_t->GetLinkDirect()); }
        bool IsTransLink() override { return m_t->IsTransLink() != 0; }
        int32_t GetRecvRemainingWindow() override { return m_t->GetRecvRemainingWindow(); }
        void SetRemoteRecvWindow(int32_t window, int flag) override { m_t->SetRemoteRecvWindow(window, flag); }
        void SetMaxPayload(int n) override { m_t->m_nMaxPayload = n; }
        bool IsCloseRequested() override { return m_t->m_CloseRequested.IsTagged() != 0; }
        bool IsDropped() override { return m_t->m_DropTagged.IsTagged() != 0; }
        bool IsLocalClose() override { return m_t->IsLocalClose(); }
        bool IsBrokenReported() override { return m_t->m_bBrokenReported != 0; }
        bool IsSendAllThenClose() override { return m_t->m_bSendAllDone != 0; }
        int32_t GetDelayedCloseLimit() override { return m_t->m_nCloseDelay; }
        uint64_t GetCloseRequestTick() override { return m_t->m_tCloseRequest; }
        void SetCloseRequestTick(uint64_t t) override { m_t->m_tCloseRequest = t; }
        void SetWaitEvent() override { m_t->SetEvent(); }
        bool HasSink() override { return m_t->GetTcpSink() != nullptr; }
        void OnStreamPreConnect(const sockaddr* from) override;
        void OnChangeWndSize() override;
        void OnCheckAlive(int alive, uint64_t cookie) override;
        void OnStreamLinkIdle() override { m_t->OnStreamLinkIdle(); }
        // The stream gives that chance from its own 50 ms step, on the timer
        // thread; the machine's step runs on the algorithm thread.
        void OnStreamChancetoFillBuff() override {}
        void OnPreConnected() override { m_t->OnPreConnected(); }
        void OnConnected(const sockaddr* addr, int code) override { m_t->OnConnected(addr, code); }
        void OnConnectFailed(int code) override { m_t->OnConnectFailed(code); }
        void OnRemoteBroken(int code) override { m_t->OnRemoteBroken(code); }
        void PostRunEvent(int job, CKivBuff* buff, int code) override { m_t->PostRunEvent(job, buff, code); }
        void PostFillBuff(int channel) override { m_t->PostFillBuff(channel); }
        bool IsFecEnabled() override { return m_t->m_bFec.load(std::memory_order_relaxed) != 0; }
        void EnableFec(bool on) override { m_t->EnableFec(on ? 1 : 0); }
        bool IsFileMode() override { return m_t->m_bFileMode != 0; }
        void OnKivWriteEvent(int n) override { m_t->m_File.OnKivFileWriteEvent(n); }
        void CountDelivered(int channel) override {
            m_t->m_nExpectRead[channel & 1].fetch_add(1, std::memory_order_relaxed);
            m_t->OnMpCounted(false);
        }
        void CountAcked(int channel) override {
            m_t->m_nExpectWrite[channel & 1].fetch_add(1, std::memory_order_relaxed);
            m_t->OnMpCounted(true);
        }
        void OnEventBuffsV(CPacketRef* msg, int frame, int channel) override {
            m_t->OnEventBuffsV(msg, frame, channel);
        }
        void OnInteralReadEventBuff(int ch, CKivBuff* b, const PACKHEAD& h) override {
            m_t->OnInteralReadEventBuff(ch, b, h);
        }
        void OnInteralWriteEventBuff(int ch, CKivBuff* b, const PACKHEAD& h) override {
            m_t->OnInteralWriteEventBuff(ch, b, h);
        }
        void OnUnSafeBuffRec(CKivBuff* buff) override { m_t->OnUnSafeBuffRec(buff); }
        void SendInternalKivCmd(int ch, const unsigned char* d, int len) override {
            m_t->SendInternalKivCmd(ch, d, len);
        }
        void LoopSeconsTimerCall() override { m_t->LoopSeconsTimerCall(); }
        void NotifyPeerEncrypted() override { m_t->NotifyPeerEncrypted(); }
        bool IsCryptActive(int e) override { return m_t->IsCryptActive(e) != 0; }
        int CryptDecryptPacket(int e, CPacketRef* m) override { return m_t->CryptDecryptPacket(e, m); }
        void NotifyCryptFail(int code) override { m_t->NotifyCryptFail(code); }
        void NotifyCryptRefused(int e) override { m_t->NotifyCryptRefused(e); }
        bool IsMpMaster() override { return m_t->m_bMpMaster != 0; }
        CKivSocket* AcquireMpMaster(IRef** ref) override { return m_t->AcquireMpMasterSock(ref); }
        void OnMpReadPacket(CKivBuff* b) override { m_t->OnMpReadPacket(b); }
        void OnMpWritePacket(CKivBuff* b) override { m_t->OnMpWritePacket(b); }
        void CpyResendBuffToMaster(int reason) override { m_t->CpyResendBuffToMaster(reason); }
        int32_t GetMpMasterRecvWindow() override { return m_t->GetMpMasterRecvWindow(); }
        void OnBuffSent(uint64_t tick) override { m_t->SetLastActivity(tick); }

    private:
        CKivTcp* m_t;
    };

    void PostRunEvent(int job, CKivBuff* buff, int code);
    // ---- worker and close internals ----
    void ClearAckSlots();
    void FireEvent(int event, CPacketRef* pkt, int code);
    int32_t CloseWaitLimitMs();
    // ---- KivTcpCmd.cpp ----
    void OnFileCmdReceived(const InterCmdBase& cmd);
    // The file command handler of file transfer.
    void OnFileKivInternalMsgEvent(const InterCmdBase& cmd);
    // Jobs 13 and 32.
    void DoPostEventJob(CRefJob* job);
    void DoProcessFileCmdJob(CRefJob* job);
    // The reset's part: second timers and the file-command sequence.
    void ResetCmdState();
    // The application's call of an operation that comes with later work.
    static void Refuse(const char* op);
    static CKivBuff* CopyToBuff(const unsigned char* data, int len);
    static void ReleaseBuff(CKivBuff*& b);
    void ReleaseLinkBuff();
    const sockaddr* PeerAddr() { return m_Sock.GetRemoteAddr(); }

    IKivTcpEngine* m_pTembrix = nullptr;
    std::atomic<IKivTcpSink*> m_pTcpSink{nullptr};
    CKivInterEvent m_CloseEvent;
    CKivInterEvent m_ConnectEvent;
    CKivInterEvent m_WaitEvent;
    MachineSeam m_Seam{this};
    // The link figures the channels read; before the machine, which reads them.
    CKivStreamLinkState m_LinkState;
    CKivSocket m_Sock;
    KivConnectInfo m_ConnectInfo;
    // Next multipath sequence to deliver / complete per channel: written on
    // the algorithm thread, read by the paths' threads for their early drop.
    std::atomic<int32_t> m_nExpectRead[2] = {{0}, {0}};
    std::atomic<int32_t> m_nExpectWrite[2] = {{0}, {0}};
    CKivBuff* m_pLocalInitData = nullptr;
    CKivBuff* m_pRemoteInitData = nullptr;
    CKivBuff* m_pLinkBuff = nullptr;
    CKivBuff* m_pBindUserData = nullptr;
    std::atomic<IKivReadEvent*> m_pReadPin{nullptr};
    // Deliveries between their read of m_pReadPin and the hook's return.
    std::atomic<int32_t> m_nReadPinCalls{0};
    CLockBase m_SendLock{1};
    // Set by the reset, the local close, the engine's passes and every
    // completed datagram send (sender threads).
    std::atomic<uint64_t> m_tLastActivity{0};
    // Written by Close on the application's thread, read by the machine's
    // close checks on the algorithm thread.
    std::atomic<uint64_t> m_tCloseRequest{0};
    std::atomic<uint16_t> m_nStreamID{0};
    // Only an id the engine handed out goes back to its allocator.
    uint8_t m_bHasStreamID = 0;
    std::atomic<uint16_t> m_nDesStreamID{0};
    std::atomic<uint16_t> m_nMasterStreamID{0};
    uint16_t m_nP2pIndex = kNoP2pIndex;
    std::atomic<uint64_t> m_nUserData{0};
    uint64_t m_bLossSampling = 1;
    std::atomic<uint64_t> m_bFileMode{0};
    std::atomic<uint64_t> m_bLocalClose{0};
    std::atomic<uint64_t> m_bFec{0};
    std::atomic<uint64_t> m_bSendEnabled{1};
    std::atomic<uint64_t> m_bPopAlert{0};
    uint64_t m_bSendAllDone = 0;
    // Application lives, each also one reference.
    std::atomic<long> m_nLife{0};
    CSafeBool m_CloseRequested;
    CSafeBool m_DropTagged;
    CSafeBool m_ResidualCleanup;
    uint64_t m_bAckJobPending = 0;
    // Set by the timer pass, cleared by job 29 on the event shard: relaxed, it
    // only limits duplicate jobs.
    std::atomic<uint64_t> m_bSecondJobPending{0};
    // The cached algorithm shard: the shard count it was computed for in the
    // high half, the index in the low half. Read and written by every thread
    // that registers work; one word so no reader pairs an index with the
    // wrong count.
    static constexpr uint64_t kNoAlgoShard = 0xffffffff00000000ull;
    std::atomic<uint64_t> m_nAlgoShard{kNoAlgoShard};
    // Window flags and figures: set on event, algorithm and timer threads;
    // relaxed, each is a word on its own.
    std::atomic<uint64_t> m_bWindowJobPending{0};
    std::atomic<int64_t> m_nRecvPending{0};
    std::atomic<int64_t> m_nAppRecvWindow{0};
    std::atomic<int32_t> m_nFlowControlWindow{kDefaultWindow};
    std::atomic<uint64_t> m_bWindowClosed{0};
    std::atomic<uint64_t> m_bWindowUpdateForced{0};
    int32_t m_nFloatDataSize = kFloatDataSize;
    std::atomic<int32_t> m_nCloseDelay{kCloseDelayMs};
    int32_t m_nBdpFactor = 1;
    std::atomic<int32_t> m_nMaxPayload{0};
    KivTcpListFields<CKivTcp> m_ListFields;
    uint8_t m_bP2pWon = 0;
    uint8_t m_bRemoteBroken = 0;
    std::atomic<uint8_t> m_bMpMaster{0};
    std::atomic<uint8_t> m_bMpBroken{0};
    uint8_t m_bRemovedByApp = 0;
    uint64_t m_bBrokenReported = 0;
    // The stream's cipher, crypto channels and peer-encrypted flag.
    CKivCryptLink m_CryptLink{this};
    // A crypto failure was reported in this use: later ones stay silent and
    // no further message is decrypted.
    std::atomic<uint64_t> m_bCryptFailed{0};
    uint8_t m_bOwnSocket = 0;
    // Send limits of SendBuffEx; application threads set and read them.
    std::atomic<int32_t> m_nMaxSendDelay{-1};
    std::atomic<int32_t> m_nMaxSendSize{0};
    std::atomic<uint64_t> m_bBreakOnSendLimit{0};
    // Per channel: the FIFO's message index after the last append (send lock).
    uint32_t m_nLastQueued[2] = {0, 0};
    uint64_t m_bSourceCounted = 0;
    sockaddr_in6 m_CountedAddr{};
    std::atomic<uint64_t> m_bFinalReleased{0};
    std::string m_strRegisterSN;
    std::string m_strRegisterPass;
    // P2P by name: the register tunnel's request record and the index
    // buffers, each map entry holding one life on its buffer.
    CKivP2pNameState m_P2pName;
    uint64_t m_TrackData[kTrackSlots] = {};
    // Latest acknowledgements, filled on the receive threads (KivAckBuff order).
    CKivAckSlot m_AckSlots[KivAckBuff::kSlots];
    // Per send channel: cached clock of the last acknowledgement taken in.
    std::atomic<uint64_t> m_tLastAck[2] = {{0}, {0}};
    // Second timers, in the order they were added, under their lock.
    struct SecondTimer {
        int32_t id;
        uint8_t oneShot;
        uint16_t interval;
        int64_t due;
        uint64_t value;
    };
    CLockBase m_SecondTimerLock{1};
    std::vector<SecondTimer> m_SecondTimers;
    // The earliest due time, 0 when none; written under the lock, read by the
    // timer pass: relaxed, a stale value only moves job 29 by one pass.
    std::atomic<int64_t> m_nNextSecondTimer{0};
    // The last file command job 32 ran (algorithm thread).
    uint32_t m_nLastFileCmdSeq = 0;
    // The sequence of the file commands this side sent, and the file engine.
    std::atomic<uint32_t> m_nFileCmdSeq{0};
    CFileBase m_File{this};
    // Media frames; before the media push, whose frames go back to it.
    CTemplRefPool<CKivFrame, 3> m_FramePool;
    CKivTcpMediaSeam m_MediaSeam{this};
    CMediaPush m_MediaPush;
    // ---- multipath internals (MpTcp.cpp, MpTcpData.cpp) ----
    CKivTcp* FindTcp(uint16_t id);
    void FireMpEvent(int event, int code, CKivTcp* master);
    std::string SocketPathName();
    static bool ReadMpHead(CKivBuff* b, MpHeadInfo* out, const char** why);
    void MpBecomeMember(bool master);
    void MpMarkMember(bool master);
    void UpgradeToMaster();
    void SendSetMpMaster(uint16_t masterId, bool upgrade, const std::string& name);
    // flags < 0: the plain form.
    void SendSubPathMaster(uint16_t masterId, uint16_t masterDes, uint16_t subDes, int flags, const std::string& name);
    bool MpCountDown(const char* missing);
    void FlushMpPending();
    bool MpPathBelongsTo(CKivTcp* master, const KivSubPathMasterCmd& f, bool receiver);
    void MpReconnect(CKivTcp* master);
    uint64_t MpLastRecv();
    void MpQueuePacket(CKivBuff* buff, bool write);
    void MpHold(CKivBuff* buff);
    void MpFlushHeld();
    bool MpFillWindow(CTempArray<CKivBuff>& q, std::map<int32_t, CKivBuff*>& w, int32_t expect);
    bool MpWindowProgress(int64_t& stall, bool moved, bool empty);
    void MpEndOnWindow(const char* which, int channel, const char* why);
    bool MpClaim(int channel, uint32_t seq);
    void MpUnclaim(int channel, uint32_t seq);
    int MoveToResendQueue(int channel, CKivTcp* from);
    void ClearMpQueues();
    void MpOnReset();
    CMpTcpState m_Mp;
};

template <typename F>
void CKivTcp::ForEachSub(F fn) {
    std::vector<uint16_t> ids;
    m_Mp.coord.GetAllSubIds(&ids);
    for (uint16_t id : ids) {
        CKivTcp* s = FindTcp(id);
        if (!s)
            continue;
        // Only a stream bound to this master counts: an id may have been
        // handed out again.
        const bool mine = s != this && s->IsMpMember() && s->m_nMasterStreamID.load() == GetStreamID();
        const bool stop = mine ? fn(s) : false;
        s->Release();
        if (stop)
            return;
    }
}

typedef CTemplEbrRefPool<CKivTcp, 3> CKivTcpPool;

// The process-wide stream pool, made by the first call with n sub-pools (3
// when n is 0 or less); later calls return it unchanged.
CKivTcpPool* GetKivTcpPool(int n);
// Process exit: clears every sub-pool of the stream pool, if it exists.
void KivTcpPoolFinalClear();

typedef CKivTcpListT<CKivTcp> CKivTcpList;
typedef CMultMapKivTcpListT<CKivTcp> CMultMapKivTcpList;
