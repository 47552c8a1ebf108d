#pragma once
// CTembrixImp: the engine behind ITembrix. It owns one socket set, the four
// sharded stream tables, its worker shards on the process-wide pool, the
// stream-id allocator and the admission filters; it routes the jobs its
// streams post and delivers their events to the application's sink.
//
// Lifetime: made by CreateTembrix, ended by Destroy or ThreadDestroy. The
// object itself stays until the last stream that knew it has reset (a
// stream the application still holds when the engine closes resets later,
// and its reset gives its id back here), so its memory goes with whichever
// comes last.
//
// Operations whose behaviour comes with later work (relayed and multipath
// connects, P2P, relay, files) refuse with a log line when the application
// calls them; the internal calls the machine and the streams make on every
// tick are silent no-ops.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/TembrixP2pName.h"
#include "engine/FilterIP.h"
#include "engine/P2pPolicy.h"
#include "engine/RefJob.h"
#include "engine/StreamID.h"
#include "engine/Tembrix.h"
#include "io/Udp.h"
#include "io/UdpEngine.h"
#include "io/kiv_thread_pool.h"
#include "link/KivCfg.h"
#include "link/KivSocketSeams.h"
#include "p2p/A2s2bList.h"
#include "p2p/KivP2pClient.h"
#include "p2p/KivP2pHost.h"
#include "p2p/KivP2pServer.h"
#include "p2p/KivTransSessionM.h"
#include "stream/KivTcp.h"
#include "tembrix/ITembrix.h"

class IKivCrypto;

// Limits and periods of the engine's shards and passes.
constexpr int kKivMaxBlockSize = 64;
constexpr int kKivDefaultBlockSize = 4;
constexpr int kKivMaxTimerShards = 4;
constexpr int kKivDefaultTimerShards = 2;
constexpr int kKivFileShards = 2;
constexpr int kKivShardWaitMs = 50;
constexpr int kKivFileWaitMs = 25;
constexpr int kKivLowCostWaitMs = 10;
constexpr uint64_t kKivTickMs = 50;
constexpr uint64_t kKivSecondMs = 1000;
constexpr uint64_t kKivPoolCheckMs = 2000;
constexpr uint64_t kKivP2pSweepMs = 2000;
constexpr uint64_t kKivRelayRateMs = 5000;
constexpr int kKivStatusSlowMs = 60000;
constexpr int kKivStatusFastMs = 1000;
constexpr uint64_t kKivCloseDrainMs = 2000;
constexpr int kKivCloseDrainStepMs = 5;
constexpr int kKivCloseEpochAdvances = 16;
constexpr int kKivCallbackLimitMs = 2000;
constexpr int kKivMaintWatchMs = 5;
constexpr int kKivDefaultConnectTimeOutS = 10;
constexpr int kKivDefaultSameSrcMax = 65535;
constexpr int kKivThreadDestroyStack = 102400;
// First job of the machine's own steps (40 to 42, run by CKivSocket::RunJob).
constexpr int kKivMachineJobFirst = 40;
constexpr int kKivMachineJobLast = 42;
// A new stream is admitted only while at most this many ids are held, so an
// engine holds at most 0xffff.
constexpr int32_t kKivMaxHeldIDsToAdmit = 0xfffe;
// Kinds CheckStreamCountIsOverLoad logs.
constexpr int kKivOverLoadConnect = 1;
constexpr int kKivOverLoadAccept = 2;

class CTembrixImp;

// Owner records of the shards; each starts with the engine.
struct KivAlgoShardRec {
    CTembrixImp* imp = nullptr;
    int32_t index = 0;
    int32_t waitMs = 1;
    std::atomic<int*> evt{nullptr};
    // 0 -> 1 by PostReadEvent (which then signals), 1 -> 0 by the poll.
    std::atomic<int64_t> readPending{0};
    std::atomic<int32_t> passes{0};  // CKivShardPass
};
struct KivEventShardRec {
    CTembrixImp* imp = nullptr;
    int32_t index = 0;
    std::atomic<int*> evt{nullptr};
    uint64_t lastTick = 0;
    uint64_t lastMaint = 0;
    std::atomic<int32_t> passes{0};  // CKivShardPass
};
struct KivP2pShardRec {
    CTembrixImp* imp = nullptr;
    int32_t statusMs = kKivStatusSlowMs;
    std::atomic<int*> evt{nullptr};
    uint64_t lastRun = 0;
    uint64_t last2s = 0;
    uint64_t last5s = 0;
    uint64_t lastStatus = 0;
};
struct KivFileShardRec {
    CTembrixImp* imp = nullptr;
    int32_t index = 0;
    std::atomic<int*> evt{nullptr};
    std::atomic<int32_t> passes{0};  // CKivShardPass
};
struct KivTimerShardRec {
    CTembrixImp* imp = nullptr;
    int32_t index = 0;
    std::atomic<int*> evt{nullptr};
    uint64_t last50 = 0;
    uint64_t last1s = 0;
    uint64_t lastSweep = 0;
    uint64_t lastPool = 0;
    std::atomic<int32_t> passes{0};  // CKivShardPass
};

// One callback of an algorithm, event or timer shard, counted in its record
// while it runs. Close waits until no pass that found the engine open is
// still running: from then on no worker touches a stream's send or receive
// state, and the closing thread may free what the streams left.
class CKivShardPass {
public:
    CKivShardPass(std::atomic<int32_t>* passes, const CTembrixImp* e);
    ~CKivShardPass();
    CKivShardPass(const CKivShardPass&) = delete;
    CKivShardPass& operator=(const CKivShardPass&) = delete;
    // False: the engine was closed (or the record incomplete); do nothing.
    explicit operator bool() const { return m_bOpen; }
    // The counter of the pass the calling thread is inside, or null.
    static const std::atomic<int32_t>* Current();

private:
    std::atomic<int32_t>* m_pPasses;
    const std::atomic<int32_t>* m_pOuter;
    bool m_bOpen = false;
};

class CTembrixImp : public ITembrix, public IThreadCall {
public:
    CTembrixImp();

    // ---- ITembrix, in slot order ----
    // 0 when the socket set cannot bind or any of the engine's shards cannot
    // be registered; the engine is then closed again. A pool thread carries
    // kKivShardsPerThread shards: the one file thread takes two per engine
    // with file transfer on, so at most 32 such engines are open at once in
    // a process (64 without file transfer, the one P2P thread's limit); an
    // algorithm or event thread takes block size / thread count per engine.
    long Create(const char* address, unsigned short port) override;
    long AddBinding(const char* address, unsigned short port, const char* name) override;
    IKivTcp* Connect(const char* host, unsigned short port, long sync, uint64_t user, uint64_t sendRate, int cfgValue,
                     const char* channel, KivConnectInfo* info, IKivBuff* initData, long noLife) override;
    long Dettach() override;
    void Destroy() override;
    void SetUnkownPackSink(IKivUnkownPackSink* sink) override;
    void SetSink(IKivTcpSink* sink) override;
    void SetServerBlockSize(int size) override;
    sockaddr* GetLocalAddr() override;
    IKivP2pClient* GetP2pClient() override;
    int __DSendKivBuff(sockaddr* to, const unsigned char* data, int len) override;
    IKivTrans* GetKivTrans() override;
    void SetUdpSendThreadCount(int) override {}
    void SetConnectTimeOut(int seconds) override { m_nConnectTimeOut.store(seconds, std::memory_order_relaxed); }
    void Enable_DONTFRAGMENT(long on) override;
    long GetClientsCount() override;
    int32_t* GetPreCreateKivTcpCfg() override { return m_PreCreateCfg.w; }
    void SetUserData(uint64_t value) override { m_nUserData.store(value, std::memory_order_relaxed); }
    uint64_t GetUserData() override { return m_nUserData.load(std::memory_order_relaxed); }
    CKivP2pPolicyStore& Policy() { return m_Policy; }
    void LowCost() override;
    long GetTransFromLinkCount() override { return m_Relay.GetTransFromCount(); }
    void EnableTimer(long on) override { m_bTimer.store(on, std::memory_order_relaxed); }
    long SendUdpBrocast(const unsigned char* data, int len) override;
    void EnableUdpBrocast() override { m_bBroadcast.store(1, std::memory_order_relaxed); }
    void SetDeviceID(const char* id) override;
    void ThreadDestroy() override;
    long SetSocketWindowSize(int flag, int size) override;
    void SetSameSrcMaxCount(int n) override { m_nSameSrcMax.store(n, std::memory_order_relaxed); }
    void EnableWriteEvent(long on) override { m_bWriteEvent.store(on, std::memory_order_relaxed); }
    long IsIPv6() override;
    long LinkCpyRoute(unsigned short src, unsigned short dst, long flag) override;
    void P2PMsgConnectRegister(const char* host, unsigned short port, Kiv_P2p_TS_Info* info,
                               const char* password) override;
    void PostP2pRequest(Kiv_P2p_TS_Info* info) override;
    void SetKivUdpBase(IKivUdpIOBase* io) override { m_pUdpBase.store(io, std::memory_order_release); }
    void PostLoopClientsEvent(int code, IKivBuff* buff) override;
    void EnableFileTransmit(long on) override;
    void EnableP2pFuction(long on) override { m_bP2p.store(on, std::memory_order_relaxed); }
    IKivTcp* GetClientByStreamID(unsigned short id) override;
    void GetTransFromLinkInputAndOutLastSecond(long long& in, long long& out) override;
    long CheckAllClientContext(int code, IKivBuff* buff) override;
    void PostMPConnects(IKivConnectSession* paths, uint64_t user) override;
    long ReCreate(const char* address, unsigned short port) override;
    long RemoveReconnectTargetTcp(const char* host, unsigned short port) override;
    void CloseTcpByStreamID(unsigned short id, long trigger, long delayMs) override;
    void CancelAllConnecting() override { m_bRefuseConnect.store(1, std::memory_order_seq_cst); }
    long AddTransmitInfo(const char* cfg) override;
    long AddTransmitInfo(const char* cfg, int flag) override;
    long GetTransmitInfos(IKivFifoList* out) override;
    long AddBlackIP(const char* ip) override;
    long RemoveBlackIP(const char* ip) override;
    long IsBlackIP(const char* ip) override;
    void ClearBlackIP() override;
    long SetKivCrypto(IKivCrypto* cipher, void* user) override;
    IKivCrypto* GetKivCrypto() override { return m_Crypto.Load().cipher; }
    void* GetKivCryptoUser() override { return m_Crypto.Load().user; }

    // ---- after ITembrix ----
    virtual ~CTembrixImp();

    // IThreadCall: the "UD" thread of ThreadDestroy.
    void DoThreadWork2() override;
    void FreeSelf() override;

    // Non-zero delivers sink events on the event threads, 0 inline.
    void EnableCallbackThread(int on) { m_bCallbackThread.store(on, std::memory_order_relaxed); }
    void CheckPool();
    void CleanPool() {}
    void Close();
    int Attach(int fd);

    // ---- stream side ----
    // A stream for a new link: taken from the stream pool, bound to this
    // engine and its master socket, with a fresh stream id, entered in the
    // client table. The caller owns the one reference returned. Null when
    // the engine is closed or no id is free. Accept and connect build on it.
    CKivTcp* NewStream();
    // Queues a job for the stream on the shard its id routes to (type 25 its
    // timer shard, any other its algorithm shard); the job holds its own
    // references. 0 queued; -1 refused (the job and what it held released,
    // job 23 performing its life release).
    int PostRunEvent(CKivTcp* tcp, int type, CKivBuff* buff, int code);
    // A stream event (100 to 107) to the application (Part of event delivery).
    void FireEventV(int event, CKivTcp* tcp, CPacketRef* pkt, int code, CKivTcp* second);
    // Delivers one event on the calling thread.
    void DoFireEventV(int event, CKivTcp* tcp, CPacketRef* pkt, int code, CKivTcp* second);
    // Wakes an algorithm shard's read pass.
    void PostReadEvent(int shard);
    // A job a stream built: to the algorithm shard of its stream. The job is
    // the engine's from here; released when the engine is closed, the job
    // names no stream or the shard refuses it. 0 queued.
    int PostRunEvent(CRefJob* job);
    // Job 29 (the stream's second timers) to event shard 0; 0 queued.
    int PostSecondTimerJob(CKivTcp* tcp);

    // ---- multipath connects (TembrixMpConnect.cpp) ----
    // Opens every path of the list: a new session (master null, the first
    // path to connect is elected) or paths joining master. 1 posted.
    long InternalPostMPConnects(IKivConnectSession* paths, uint64_t user, CKivTcp* master);
    // One path: its socket, its stream and the start of its handshake.
    void PostConnect(const Mp_Info& path, uint64_t user, uint16_t id, const std::vector<unsigned char>& data,
                     CMpConnectCount* counter, const std::string& key);
    CMpSessionManager& MpSessions() { return m_MpSessions; }

    // ---- receive dispatch, accept, lookups (TembrixRead.cpp) ----
    // Every verified datagram of the engine's sockets, on the receiving
    // thread; the caller keeps its reference on the buffer.
    void _OnRead(CKivBuff* buff);
    // The stream of that id with one reference for the caller, or null.
    CKivTcp* GetClientTcpByStreamID(uint16_t id);
    // 1 (logged with kind) when no further stream may be admitted: more than
    // kKivMaxHeldIDsToAdmit ids are held.
    int CheckStreamCountIsOverLoad(int kind);
    // 1 and stamp = now when at least spanMs passed since stamp, else 0.
    static int KivCheckSpanTimeAndUpdate(uint64_t& stamp, int spanMs);
    CFilterLimite& FilterLimite() { return m_FilterLimite; }
    CFilterBlackIP& FilterBlackIP() { return m_FilterBlackIP; }
    // Datagrams the dispatch dropped because their kind (P2P control, relay
    // registration, relayed) is not served.
    int64_t UnservedDatagrams() const { return m_nUnserved.load(std::memory_order_relaxed); }

    // ---- P2P control packets and the punched link (TembrixP2p.cpp) ----
    // Entry of a received P2P control packet (poller thread): job 17 to the
    // rendezvous client, job 19 to the serving side.
    void _OnP2pRead(CKivBuff* buff);
    // The stream of a successful punching attempt on sock; 1 started, 0 refused.
    long OnP2pConnectOK(CSubUdp* sock, const sockaddr* remote, uint64_t user, int64_t caller, KivConnectInfo* info,
                        CKivBuff* initData, CKivBuff* linkBuff);
    void OnP2pFaild(const char* own, const char* peer, uint64_t user, KivConnectInfo* info, IKivBuff* initData);
    void ReleaseP2pLinkBuff(CKivBuff* linkBuff, KivConnectInfo* info);
    // Jobs 16, 17 and 19 on the P2P shard.
    void RunP2pJob(CRefJob* job);
    CKivP2pClient& P2pClient() { return m_P2pClient; }
    CKivP2pServer& P2pServer() { return m_P2pServer; }
    std::shared_ptr<const std::string> GetDeviceID() const { return std::atomic_load(&m_pDeviceID); }
    // Tells this engine's LAN queries from those of other engines of the
    // process: the instance number's low 8 bits (addresses of aligned
    // objects share their low bits).
    uint8_t EngineTag() const { return static_cast<uint8_t>(m_nInstance & 0xff); }
    // ---- relay (TembrixRelay.cpp) ----
    CKivTransSessionM& TransSessions() { return m_TransM; }
    CA2s2bListEX& Relay() { return m_Relay; }
    // Registrations (reg) and relayed datagrams: paired and forwarded when
    // the relay role is on, else dropped and counted.
    void OnRelayRead(CKivBuff* buff, bool reg);
    int64_t RelayOffDrops() const { return m_nRelayOff.load(std::memory_order_relaxed); }
    // A stream's reset: the use count its binding took on a socket that
    // closes without users.
    void ReleaseStreamSocket(IRef* sock);

    // ---- state other parts read ----
    int64_t IsClosed() const { return m_bClosed.load(std::memory_order_seq_cst); }
    int64_t IsClosing() const { return m_bClosing.load(std::memory_order_seq_cst); }
    int64_t RefusesConnect() const { return m_bRefuseConnect.load(std::memory_order_seq_cst); }
    int32_t GetInstanceIndex() const { return m_nInstance; }
    int32_t GetBlockSize() const { return m_nBlockSize.load(std::memory_order_relaxed); }
    int32_t GetTimerShardCount() const { return m_nTimerShards; }
    KivShardCounts GetShardCounts() const { return m_Route.Get(); }
    IKivTcpSink* GetSink() const { return m_pKivTcpSink.load(std::memory_order_acquire); }
    CStreamID& StreamIDs() { return m_StreamID; }
    CFilterIP& FilterIP() { return m_FilterIP; }
    CUdp& Udp() { return m_Udp; }
    CMultMapKivTcpList& ClientTable() { return m_ClientTable; }
    CMultMapKivTcpList& TimerTable() { return m_TimerTable; }
    CMultMapKivTcpList& SendTable() { return m_SendTable; }
    CMultMapKivTcpList& ReadTable() { return m_ReadTable; }
    IKivSocketEngine* SocketEngine() { return &m_SocketSeam; }
    IKivUdpEngine* UdpEngine() { return &m_UdpSeam; }
    IKivTcpEngine* TcpEngine() { return &m_TcpSeam; }
    // P2P by name (TembrixP2pName.cpp).
    CKivP2pNameHost* P2pNameHost();
    void OnP2pRequest(Kiv_P2p_TS_Info* info, uint32_t role, uint16_t index, const char* sn, const char* text);
    uint32_t NextConnectId() { return m_nConnectId.fetch_add(1, std::memory_order_relaxed); }
    // Streams bound to this engine that have not reset yet.
    int64_t AttachedStreams() const { return m_nHolds.load(std::memory_order_seq_cst) - 1; }

    // Process-wide: engines constructed so far.
    static int32_t InstanceCount();

    // ---- shard callbacks ----
    static int32_t AlgoReadCb(void* rec);
    static int32_t AlgoTick1msCb(void* rec);
    static void AlgoJobCb(void* rec, void* job);
    static void AlgoJobFreeCb(void* job);
    static void EventTick50msCb(void* rec);
    static void EventJobCb(void* rec, void* job);
    static void EventJobFreeCb(void* job);
    static void TimerTick50msCb(void* rec);
    static void TimerJobCb(void* rec, void* job);
    static void P2pTick50msCb(void* rec);
    static void P2pJobCb(void* rec, void* job);
    static uint64_t P2pNextDue(void* rec);
    static void P2pJobFreeCb(void* job);
    static void FileJobCb(void* rec, void* job);
    // A file job (0 write, 1 read and send) on the stream's file shard; 0 queued.
    int PostFileEvent(CKivTcp* tcp, int job);
    static void FileJobFreeCb(void* job);

private:
    // The P2P parts' view of their engine.
    class P2pSeam : public IKivP2pHost {
    public:
        explicit P2pSeam(CTembrixImp* e) : m_e(e) {}
        CSubUdp* P2pGetSocket(const char* name) override;
        CSubUdp* P2pAddSocket(const char* name, const char* bindLike) override;
        void P2pRemoveSocket(const char* name) override;
        int P2pSend(CSubUdp* sock, const sockaddr* to, const unsigned char* data, int len) override;
        bool P2pClosed() override;
        int P2pPostClientLoop() override;
        bool P2pMasterIPv6() override { return m_e->IsIPv6() != 0; }
        bool P2pIsMaster(CSubUdp* sock) override;
        long OnP2pConnectOK(CSubUdp* sock, const sockaddr* remote, uint64_t user, int64_t caller, KivConnectInfo* info,
                            CKivBuff* initData, CKivBuff* linkBuff) override {
            return m_e->OnP2pConnectOK(sock, remote, user, caller, info, initData, linkBuff);
        }
        void OnP2pFaild(const char* own, const char* peer, uint64_t user, KivConnectInfo* info,
                        IKivBuff* initData) override {
            m_e->OnP2pFaild(own, peer, user, info, initData);
        }
        void ReleaseP2pLinkBuff(CKivBuff* linkBuff, KivConnectInfo* info) override {
            m_e->ReleaseP2pLinkBuff(linkBuff, info);
        }
        void P2pBroadcast(const unsigned char* data, int len) override { m_e->SendUdpBrocast(data, len); }
        std::shared_ptr<const std::string> P2pDeviceID() override { return m_e->GetDeviceID(); }
        uint8_t P2pEngineTag() override { return m_e->EngineTag(); }
        bool P2pLocalAddr(sockaddr_in6* out) override;
        bool P2pStrictSource() override { return m_e->m_Policy.PunchStrictSource(); }
        bool P2pRendezvousServer() override { return m_e->m_Policy.RendezvousServer(); }
        int32_t P2pLegHoldMs() override { return m_e->m_Policy.RendezvousLegHoldMs(); }

    private:
        CTembrixImp* m_e;
    };

    // The machine's view of its engine.
    class SocketSeam : public IKivSocketEngine {
    public:
        explicit SocketSeam(CTembrixImp* e) : m_e(e) {}
        void SendKivBuff(CKivBuff* buff, KivSendLane lane) override;
        void PostSendEvent(int shard) override;
        uint64_t InstanceKey(IRef* socket) override;
        bool RefusesConnect() override { return m_e->RefusesConnect() != 0; }
        const char* SocketName(IRef* socket) override;
        int SocketFamily(IRef* socket) override;
        int CloseTransChannel(uint32_t id) override { return m_e->m_TransM.CloseChannel(id); }
        void FireEventV(int event, IKivSocketStream* stream, CPacketRef* msg, int frame) override;
        bool WriteEventEnabled() override { return m_e->m_bWriteEvent.load(std::memory_order_relaxed) != 0; }
        void FilterRemove(const sockaddr* addr, uint16_t peerStreamId, uint32_t connectId) override;
        void SwitchSocket(IRef*, IRef*) override {}

    private:
        CTembrixImp* m_e;
    };
    // The sockets' view of their engine.
    class UdpSeam : public IKivUdpEngine {
    public:
        explicit UdpSeam(CTembrixImp* e) : m_e(e) {}
        void _OnRead(CKivBuff* buff) override { m_e->_OnRead(buff); }
        int64_t IsUdpClosing() override { return m_e->IsClosing(); }
        IKivUdpIOBase* GetKivUdpBase() override { return m_e->m_pUdpBase.load(std::memory_order_acquire); }
        int Create(const char* addr, uint16_t port) override { return static_cast<int>(m_e->Create(addr, port)); }

    private:
        CTembrixImp* m_e;
    };
    // The streams' view of their engine.
    class TcpSeam : public IKivTcpEngine {
    public:
        explicit TcpSeam(CTembrixImp* e) : m_e(e) {}
        ITembrix* GetTembrixItf() override { return m_e; }
        IKivTcpSink* GetEngineSink() override { return m_e->GetSink(); }
        bool IsEngineClosing() override { return m_e->IsClosing() != 0; }
        IKivSocketEngine* GetSocketEngine() override { return &m_e->m_SocketSeam; }
        const int32_t* GetPreCreateKivTcpCfg() override { return m_e->m_PreCreateCfg.w; }
        int PostRunEvent(CKivTcp* tcp, int job, CKivBuff* buff, int code) override {
            return m_e->PostRunEvent(tcp, job, buff, code);
        }
        int AddToReadTable(CKivTcp* tcp, uint64_t bits) override {
            return m_e->m_ReadTable.AddKivTcp(tcp, static_cast<Tcp_S>(bits));
        }
        int AddToSendList(CKivTcp* tcp) override { return m_e->m_SendTable.AddKivTcp(tcp); }
        int32_t GetAlgoShardCount() override { return m_e->m_nAlgoShards; }
        void PostReadEvent(int shard) override { m_e->PostReadEvent(shard); }
        void FireEventV(int event, CKivTcp* tcp, CPacketRef* pkt, int code, CKivTcp* second) override {
            m_e->FireEventV(event, tcp, pkt, code, second);
        }
        sockaddr* GetLocalAddr(IRef* socket) override;
        int __DSendKivBuff(sockaddr* to, const unsigned char* data, int len) override {
            return m_e->__DSendKivBuff(to, data, len);
        }
        void ReleaseStreamID(uint16_t id) override { m_e->m_StreamID.RemoveID(id); }
        void FilterRemove(const sockaddr* peer, uint16_t peerStreamId, uint32_t connectId) override;
        void ReleaseStreamSocket(IRef* sock, bool) override { m_e->ReleaseStreamSocket(sock); }
        void ReleaseSourceCount(const sockaddr* peer) override;
        void DetachStream(CKivTcp*) override { m_e->DropHold(); }
        int PostRunEvent(CRefJob* job) override { return m_e->PostRunEvent(job); }
        CKivTcp* GetClientTcpByStreamID(uint16_t id) override { return m_e->m_ClientTable.GetKivTcp(id); }
        CKivP2pNameHost* GetP2pNameHost() override { return m_e->P2pNameHost(); }
        KivCryptPair GetEngineCrypto() override { return m_e->m_Crypto.Load(); }
        CMpSessionManager* GetMpSessions() override { return &m_e->m_MpSessions; }
        long PostMpJoin(IKivConnectSession* paths, uint64_t user, CKivTcp* master) override {
            return m_e->InternalPostMPConnects(paths, user, master);
        }
        int PostFileEvent(CKivTcp* tcp, int job) override { return m_e->PostFileEvent(tcp, job); }
        bool IsFileTransmitOn() override { return m_e->m_bFileTransmit.load(std::memory_order_relaxed) != 0; }

    private:
        CTembrixImp* m_e;
    };

    // One hold of the object: the application's handle and each stream
    // bound to it. The last one deletes.
    void DropHold();
    // Logs and returns 0 (the refusals of later work).
    static void Refuse(const char* op);
    void BuildTables();
    int RegisterShard(int role, uint64_t key, const kiv_thread_shard_ops& ops, void* rec, std::atomic<int*>& evt);
    int AlgoStart();
    int EventStart();
    int TimerStart();
    int FileStart();
    int P2pStart();
    void AlgoStop();
    // Returns once every shard pass that found the engine open has ended.
    void WaitShardPasses();
    void EventStop();
    void TimerStop();
    void FileStop();
    void P2pStop();
    // Registers the shards Create and Attach start after the socket set; 1
    // when every one of them is registered.
    int StartShards(bool withFiles);
    // The instance counter's part of Destroy and ThreadDestroy.
    void ReleaseInstance(bool threadLines);
    void LogStatusLine();

    // A stream object for id from the pool, bound to this engine and
    // initialised; not in any table yet. Null when the pool has none (the
    // id stays the caller's).
    CKivTcp* TakeStreamObject(uint16_t id);
    // The accept of a connect request asking for a new stream: the id of the
    // stream that is to take it (with one reference in *tcp when the accept
    // made it), or -1 when the request is dropped.
    int32_t Accept(CKivBuff* buff, CKivTcp** tcp);
    void CountUnserved(const char* kind);
    size_t DoAllLinkReadLoop(int shard, std::vector<CKivTcp*>& list);
    size_t DoAllLink1MSLoop(int shard, std::vector<CKivTcp*>& list);
    void DoAllLinkLoop(int shard, int code, IKivBuff* buff, std::vector<CKivTcp*>& list);
    void AlgoTickJob(int shard, CRefJob* job);
    void Timer50Pass(KivTimerShardRec& rec, uint64_t now);
    void Timer1sPass(KivTimerShardRec& rec, uint64_t now);

    // Members in the order of the data model.
    std::atomic<IKivUnkownPackSink*> m_pUnkownSink{nullptr};
    KivCfg m_PreCreateCfg;
    // Closing: a fresh engine counts as closing until its shards run, so its
    // sockets drop what arrives before there is anything to hand it to.
    std::atomic<int64_t> m_bClosing{1};
    std::atomic<int64_t> m_bClosed{1};
    std::atomic<int64_t> m_bTimer{1};
    std::atomic<int64_t> m_bWriteEvent{0};
    std::atomic<int64_t> m_bFileTransmit{1};
    std::atomic<int64_t> m_bP2p{1};
    std::atomic<int64_t> m_bRefuseConnect{0};
    int64_t m_nRelayInPrev = 0;
    int64_t m_nRelayOutPrev = 0;
    std::atomic<int64_t> m_nRelayInRate{0};
    std::atomic<int64_t> m_nRelayOutRate{0};
    std::atomic<IKivTcpSink*> m_pKivTcpSink{nullptr};
    std::atomic<IKivUdpIOBase*> m_pUdpBase{nullptr};
    KivAlgoShardRec m_AlgoShards[kKivMaxBlockSize];
    std::vector<CKivTcp*> m_AlgoLists[kKivMaxBlockSize];
    int32_t m_nAlgoShards = 0;
    KivEventShardRec m_EventShards[kKivMaxBlockSize];
    KivP2pShardRec m_P2pShard;
    KivFileShardRec m_FileShards[kKivFileShards];
    KivTimerShardRec m_TimerShards[kKivMaxTimerShards];
    std::vector<CKivTcp*> m_TimerLists[kKivMaxTimerShards];
    int32_t m_nTimerShards = kKivDefaultTimerShards;
    int32_t m_nEventShards = 0;
    int32_t m_nInstance = 0;
    std::atomic<int32_t> m_bP2pRegistered{0};
    std::atomic<int64_t> m_bCallbackThread{1};
    SocketSeam m_SocketSeam{this};
    UdpSeam m_UdpSeam{this};
    TcpSeam m_TcpSeam{this};
    CTembrixP2pNameHost m_P2pNameHost{this};
    CUdp m_Udp;
    CStreamID m_StreamID;
    CMultMapKivTcpList m_ClientTable;
    CMultMapKivTcpList m_TimerTable;
    CMultMapKivTcpList m_SendTable;
    CMultMapKivTcpList m_ReadTable;
    CFilterIP m_FilterIP;
    CFilterLimite m_FilterLimite;
    CFilterBlackIP m_FilterBlackIP;
    std::atomic<int64_t> m_bBlackListActive{0};
    std::atomic<int32_t> m_nSameSrcMax{kKivDefaultSameSrcMax};
    std::atomic<uint32_t> m_nConnectId{0};
    std::atomic<int32_t> m_nBlockSize{kKivDefaultBlockSize};
    std::atomic<int32_t> m_nConnectTimeOut{kKivDefaultConnectTimeOutS};
    std::atomic<uint64_t> m_nUserData{0};
    CKivP2pPolicyStore m_Policy;
    P2pSeam m_P2pSeam{this};
    CKivP2pClient m_P2pClient{&m_P2pSeam};
    CKivP2pServer m_P2pServer{&m_P2pSeam, &m_P2pClient};
    CMpSessionManager m_MpSessions;
    // The cipher streams inherit, with its user value: one unit, since
    // streams read it while the application may replace it.
    CKivCryptSlot m_Crypto;
    std::atomic<int64_t> m_bBroadcast{0};
    // Replaced whole by SetDeviceID, read by the P2P thread.
    std::shared_ptr<const std::string> m_pDeviceID;
    std::atomic<uint64_t> m_nCreateTick{0};

    // The shard counts the running shards started with; jobs route by them.
    CKivShardRoute m_Route;
    // The application's handle plus one per bound stream.
    std::atomic<int64_t> m_nHolds{1};
    std::atomic<int64_t> m_nUnserved{0};
    CKivTransSessionM m_TransM;
    CA2s2bListEX m_Relay;
    std::atomic<int64_t> m_nRelayOff{0};
    std::atomic<int64_t> m_tRelayOffLog{INT64_MIN / 2};
};
