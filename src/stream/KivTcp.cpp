/*
 * Carries a stream object through its life: built for the pool, prepared by InitPoint, used, let
 * go by RefFinalRelease and cleared by Reset for the next use. Work for the engine goes through
 * m_pTembrix, which may be null, so methods check it before use. The socket machine m_Sock calls
 * back through MachineSeam, which keeps the peer's connect data and passes events to the sink that
 * GetTcpSink picks. Each life added by AddLife holds one reference, and DoReleaseLife gives both
 * back, normally as an engine job. The pool is created on first request, which also registers the
 * life release and final clear hooks.
 */
#include "stream/KivTcp.h"

#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivTools.h"
#include "engine/KivInit.h"
#include "engine/RefJob.h"
#include "io/KivAddr.h"
#include "p2p/CpyRoutInfo.h"

// Counts constructed objects, not streams in use: one parked in the pool is still included, since
// just the constructor and destructor change it.
CSafeLong CKivTcp::m_tcpcount;

namespace {
uint64_t NowMs() { return static_cast<uint64_t>(GetTimer()->GetTickCount()); }
}  // namespace

CKivTcp::CKivTcp() {
    // No engine is known yet. InitPoint binds the machine again once m_pTembrix may be set.
    m_Sock.Bind(&m_Seam, nullptr, nullptr, 0);
    m_MediaPush.SetKivTcp(&m_MediaSeam);
    DebugStr("tcp construction ** =>> Count: %d\n", static_cast<int>(m_tcpcount.Increase()));
}

CKivTcp::~CKivTcp() {
    m_ListFields.FreeNodes();
    const long n = m_tcpcount.Decrease();
    DebugStr("tcp %u ~destroy ==> Count:%d KivBuffCount: %d - %s\n", static_cast<unsigned>(GetStreamID()),
             static_cast<int>(n), static_cast<int>(CKivBuff::m_buffcount.GetT()), KivGetKivTools()->GetBuffSizeInfo());
    // Buffers already released by Reset or RefFinalRelease are null by now, so releasing them
    // again here does nothing.
    ReleaseBuff(m_pLocalInitData);
    ReleaseBuff(m_pRemoteInitData);
    ReleaseLinkBuff();
    ReleaseBuff(m_pBindUserData);
}

// ---------------------------------------------------------------- helpers

void CKivTcp::Refuse(const char* op) { DebugStr("IKivTcp::%s is not supported yet\n", op); }

// Returns a buffer the caller owns, or null when none could be had. A length of 0 gives an empty
// buffer rather than null, so callers can tell no data from a failure.
CKivBuff* CKivTcp::CopyToBuff(const unsigned char* data, int len) {
    CKivBuff* b = GetEmptyKivBuff(len);
    if (!b)
        return nullptr;
    if (len > 0)
        b->Bind(data, len);
    else
        b->ChangePoint(0, 0);
    return b;
}

// Takes the pointer by reference and nulls it, which makes a repeated call on the same field
// harmless.
void CKivTcp::ReleaseBuff(CKivBuff*& b) {
    if (b)
        b->Release();
    b = nullptr;
}

void CKivTcp::SetLinkBuff(CKivBuff* link) {
    // The new reference is taken before the old one is dropped. If link is the buffer already
    // held, the other order could free it in between.
    if (link)
        link->AddRef();
    ReleaseLinkBuff();
    m_pLinkBuff = link;
}

void CKivTcp::ReleaseLinkBuff() {
    // The last holder of a P2P request's link buffer deletes its tracker.
    KivReleaseP2pLinkBuff(m_pLinkBuff);
    m_pLinkBuff = nullptr;
}

// Gives the algorithm shard that serves this stream, the stream id modulo the shard count. The
// cache word holds the count it was computed for in the high half and the index in the low half.
// Stream 10 with 4 shards gives index 2 and the word 0x0000000400000002.
int CKivTcp::AlgoShardIndex() {
    const int32_t n = m_pTembrix ? m_pTembrix->GetAlgoShardCount() : 0;
    // Relaxed: the word is only a cache of a value any thread can recompute.
    const uint64_t c = m_nAlgoShard.load(std::memory_order_relaxed);
    // A changed shard count no longer matches the high half, so the index is computed again. One
    // word holds both halves, so a reader cannot pair an index with the wrong count.
    if (static_cast<int32_t>(c >> 32) == n)
        return static_cast<int>(static_cast<uint32_t>(c));
    // Without shards the index is 0, which also avoids a division by zero.
    const int32_t index = n < 1 ? 0 : GetStreamID() % n;
    m_nAlgoShard.store((static_cast<uint64_t>(static_cast<uint32_t>(n)) << 32) | static_cast<uint32_t>(index),
                       std::memory_order_relaxed);
    return index;
}

void CKivTcp::RegisterToReadLinks(uint64_t bits) {
    if (IsLocalClose() || !m_pTembrix)
        return;
    // The table entry goes in before the event, so the thread that the event wakes finds the bits
    // waiting.
    m_pTembrix->AddToReadTable(this, bits);
    m_pTembrix->PostReadEvent(AlgoShardIndex());
}

void CKivTcp::RegisterToSendList() {
    if (IsLocalClose() || !m_pTembrix)
        return;
    if (m_ListFields.inSendList.load(std::memory_order_seq_cst) != 0)
        return;
    // The mark is set only when the list took the stream. After a failed add it stays 0 and a
    // later call tries again.
    if (m_pTembrix->AddToSendList(this))
        m_ListFields.inSendList.store(1, std::memory_order_seq_cst);
}

// Channel 1 asks for a data fill; any other value asks for a message fill.
void CKivTcp::PostFillBuff(int channel) { RegisterToReadLinks(channel == 1 ? kTcpSFillData : kTcpSFillMsg); }

void CKivTcp::PostRunEvent(int job, CKivBuff* buff, int code) {
    if (IsLocalClose())
        return;
    if (!m_pTembrix) {
        DebugStr("Tembrix pt wrong\n");
        return;
    }
    m_pTembrix->PostRunEvent(this, job, buff, code);
}

// The stream's own sink wins over the engine's. The result is null when there is neither, so
// callers must test it.
IKivTcpSink* CKivTcp::GetTcpSink() {
    if (IKivTcpSink* s = m_pTcpSink.load(std::memory_order_relaxed))
        return s;
    return m_pTembrix ? m_pTembrix->GetEngineSink() : nullptr;
}

// ---------------------------------------------------------------- life cycle

void CKivTcp::InitPoint() {
    SetUserData(0);
    m_nStreamID.store(0, std::memory_order_relaxed);
    m_bHasStreamID = 0;
    SetDesStreamID(0);
    // The cached index came from the previous stream id, so it must not outlive it.
    m_nAlgoShard.store(kNoAlgoShard, std::memory_order_relaxed);
    m_bSourceCounted = 0;
    // Arms the final release for this use. Left at 1, RefFinalRelease would return at once and the
    // stream would never detach from its engine.
    m_bFinalReleased.store(0, std::memory_order_seq_cst);
    ReleaseLinkBuff();
    m_pTcpSink.store(nullptr, std::memory_order_relaxed);
    // Attaches the engine but keeps the socket that is already bound, with send shard 0.
    m_Sock.Bind(&m_Seam, m_pTembrix ? m_pTembrix->GetSocketEngine() : nullptr, m_Sock.SubUdp(), 0);
    m_Sock.m_WindowControl.Reset();
    memset(m_TrackData, 0, sizeof(m_TrackData));
    m_ConnectInfo = KivConnectInfo();
    if (m_pTembrix) {
        const int32_t* cfg = m_pTembrix->GetPreCreateKivTcpCfg();
        // The engine's preset counts only when its first word is 1; otherwise the current settings
        // stay. The copy comes before the machine's own InitPoint.
        if (cfg && cfg[0] == 1)
            memcpy(m_Sock.m_Cfg.w, cfg, sizeof(m_Sock.m_Cfg.w));
    }
    m_Sock.InitPoint();
}

void CKivTcp::BindSocket(IRef* socket, int sendShard) {
    m_Sock.Bind(&m_Seam, m_pTembrix ? m_pTembrix->GetSocketEngine() : nullptr, socket, sendShard);
}

// The reference is taken first, so a life is never counted without one behind it. Returns the new
// number of lives.
long CKivTcp::AddLife() {
    AddRef();
    return m_nLife.fetch_add(1, std::memory_order_seq_cst) + 1;
}

// Asks for one life to be given up and returns the count read beforehand, so 1 means it was the
// last one at that moment. The count itself drops in DoReleaseLife, which may run later on the
// engine.
long CKivTcp::ReleaseLife() {
    const long life = m_nLife.load(std::memory_order_seq_cst);
    if (life <= 0) {
        DebugStr("tcp %u ReleaseLife without a life, ignored\n", static_cast<unsigned>(GetStreamID()));
        return life;
    }
    if (!m_pTembrix) {
        DebugStr("Tembrix pt wrong\n");
        return life;
    }
    // Once the engine has said goodbye nothing runs the job: release here.
    if (IsLocalClose() || m_pTembrix->PostRunEvent(this, kJobReleaseLife, nullptr, 0) != 0)
        DoReleaseLife();
    return life;
}

void CKivTcp::DoReleaseLife() {
    long life = m_nLife.load(std::memory_order_seq_cst);
    // A failed exchange reloads life and the check runs again. When two callers meet at life 1,
    // one moves it to 0 and the other sees 0 and leaves, so the reference is dropped once.
    do {
        if (life <= 0) {
            DebugStr("tcp %u life release at life %ld, ignored\n", static_cast<unsigned>(GetStreamID()), life);
            return;
        }
    } while (!m_nLife.compare_exchange_weak(life, life - 1, std::memory_order_seq_cst));
    // Comes last because it may drop the final reference; no member may be touched after it.
    Release();
}

long CKivTcp::Destroy() {
    BindReadPin(nullptr);
    Close(1);
    return ReleaseLife();
}

long CKivTcp::IsConnected() {
    if (m_pTembrix && m_pTembrix->IsEngineClosing())
        return 0;
    // A master is connected while any path of its session is.
    if (m_bMpMaster.load() && !m_Sock.IsConnected())
        return MpSessionConnected() && !m_Mp.terminal.load() && !m_CloseRequested.IsTagged() ? 1 : 0;
    return m_Sock.IsConnected();
}

void CKivTcp::Reset() {
    // First: the stream still knows its id, its engine and its master.
    MpOnReset();
    m_nRecvPending.store(0, std::memory_order_seq_cst);
    m_bWindowClosed = 0;
    m_bSendEnabled = 1;
    m_bAckJobPending = 0;
    m_bLossSampling = 1;
    m_bSecondJobPending = 0;
    m_bSendAllDone = 0;
    m_bWindowJobPending = 0;
    m_bWindowUpdateForced = 0;
    m_nAppRecvWindow = 0;
    m_nFlowControlWindow.store(kDefaultWindow, std::memory_order_relaxed);
    m_LinkState.Reset();
    m_ListFields.Reset();
    m_nP2pIndex = kNoP2pIndex;
    m_bFileMode = 0;
    m_nFloatDataSize = kFloatDataSize;
    m_nBdpFactor = 1;
    m_bLocalClose.store(0, std::memory_order_seq_cst);
    const uint64_t now = NowMs();
    m_tLastActivity.store(now, std::memory_order_relaxed);
    m_tCloseRequest = now;
    m_nCloseDelay = kCloseDelayMs;
    if (m_pTembrix) {
        // The flag guards the id, so it goes back once and only if this stream really held one.
        if (m_bHasStreamID)
            m_pTembrix->ReleaseStreamID(GetStreamID());
        m_bHasStreamID = 0;
        // Applies when GetLinkDirect is 0. The peer address and connect id live in m_Sock, so the
        // filter entry must be removed before the machine is reset.
        if (!GetLinkDirect())
            m_pTembrix->FilterRemove(PeerAddr(), GetDesStreamID(), m_Sock.m_nConnectID);
    }
    m_Sock.Reset();
    m_File.Close();
    m_File.Reset();
    m_nLife.store(0, std::memory_order_seq_cst);
    m_CloseRequested.Tag(0);
    m_DropTagged.Tag(0);
    m_ResidualCleanup.Tag(0);
    m_strRegisterSN.clear();
    m_strRegisterPass.clear();
    m_P2pName.Reset();
    m_bP2pWon = 0;
    ReleaseBuff(m_pRemoteInitData);
    ReleaseBuff(m_pLocalInitData);
    if (IRef* sock = m_Sock.SubUdp()) {
        // The engine is told whether the stream owned the socket, so this must run before
        // m_bOwnSocket is cleared below. The rebind then leaves the machine without a socket.
        if (m_pTembrix)
            m_pTembrix->ReleaseStreamSocket(sock, m_bOwnSocket != 0);
        m_Sock.Bind(&m_Seam, m_Sock.m_pEngine, nullptr, 0);
    }
    m_bOwnSocket = 0;
    m_bFec.store(0, std::memory_order_relaxed);
    // Of the machine's settings, this word alone is cleared here; InitPoint may load a preset over
    // the whole block later.
    m_Sock.m_Cfg.w[KivCfg::kFixedRate] = 0;
    m_bRemoteBroken = 0;
    m_pReadPin.store(nullptr, std::memory_order_relaxed);
    m_nMaxSendDelay = -1;
    m_nMaxSendSize = 0;
    m_bBreakOnSendLimit = 0;
    m_nLastQueued[0] = m_nLastQueued[1] = 0;
    m_bMpMaster = 0;
    m_bMpBroken = 0;
    m_bRemovedByApp = 0;
    m_nMasterStreamID = 0;
    m_bBrokenReported = 0;
    // May write one last log line about refused messages before the counters are cleared.
    m_CryptLink.Reset();
    m_bCryptFailed.store(0, std::memory_order_relaxed);
    m_bPopAlert.store(0, std::memory_order_relaxed);
    ReleaseBuff(m_pBindUserData);
    ClearAckSlots();
    m_nExpectRead[0] = m_nExpectRead[1] = 0;
    m_nExpectWrite[0] = m_nExpectWrite[1] = 0;
    ResetCmdState();
    m_MediaPush.SetKivTcp(&m_MediaSeam);
    m_MediaPush.Clear();
    // The count goes to 0 last: the pool hands the object out again only
    // after it (and after reclamation).
    CRef::Reset();
}

void CKivTcp::RefFinalRelease() {
    uint64_t first = 0;
    // The first caller does the work and later ones leave, until InitPoint sets the mark back to
    // 0.
    if (!m_bFinalReleased.compare_exchange_strong(first, 1, std::memory_order_seq_cst))
        return;
    if (!m_pTembrix) {
        DebugStr("Tembrix something wrong \n");
        return;
    }
    if (m_bSourceCounted) {
        m_bSourceCounted = 0;
        // Uses the address saved by SetSourceCounted, so the source released is the one counted
        // even if the peer address has changed since.
        m_pTembrix->ReleaseSourceCount(reinterpret_cast<const sockaddr*>(&m_CountedAddr));
    }
    // A multipath master is the stream the application holds: it hears of
    // its final release; paths and P2P links do not.
    const uint8_t type = GetLinkInternalType();
    // For types other than 2 and 3 the test is true at once and wasMaster stays untouched. For
    // type 2 or 3 the exchange reads and clears it, so a former master is reported and a plain
    // path is not.
    if ((type != 2 && type != 3) || m_Mp.wasMaster.exchange(0)) {
        // The sink is asked for while m_pTcpSink and m_pTembrix are still set; both are cleared
        // further down and GetTcpSink would then return null.
        if (IKivTcpSink* sink = GetTcpSink()) {
            CCallBackTimeOut w("OnStreamFinalRelease", kCallBackMs);
            sink->OnStreamFinalRelease(this);
        }
    }
    m_Sock.ClearFrames();
    m_MediaPush.Clear();
    m_FramePool.Clear();
    m_Sock.m_nTransID = 0;
    ReleaseLinkBuff();
    ReleaseBuff(m_pBindUserData);
    m_pTcpSink.store(nullptr, std::memory_order_relaxed);
    m_pReadPin.store(nullptr, std::memory_order_relaxed);
    memset(m_TrackData, 0, sizeof(m_TrackData));
    m_ConnectInfo = KivConnectInfo();
    // A parked object must not reach an engine that may be gone by the time
    // the pool is cleared (its reset would give ids back to it).
    IKivTcpEngine* engine = m_pTembrix;
    m_pTembrix = nullptr;
    m_Sock.Bind(&m_Seam, nullptr, nullptr, 0);
    // Goes through the saved pointer because the member is already null. It comes last, when the
    // stream no longer holds its buffers, sink or engine.
    engine->DetachStream(this);
}

// ---------------------------------------------------------------- close marks

void CKivTcp::NotifyLocalClose() {
    // The mark is set before the callback, so the sink is told once per use even when several
    // threads call. Reset opens it again.
    uint64_t open = 0;
    if (!m_bLocalClose.compare_exchange_strong(open, 1, std::memory_order_seq_cst))
        return;
    if (IKivTcpSink* sink = GetTcpSink()) {
        CCallBackTimeOut w("OnLocalTembrixDestroy", kCallBackMs);
        sink->OnLocalTembrixDestroy(this);
    }
}

long CKivTcp::IsRemoteIP(unsigned long ip) {
    // An IPv4 peer reached through a dual-stack socket shows as ::ffff:a.b.c.d.
    uint32_t own = 0;
    // Compares the low 32 bits, since unsigned long can be 64 bits wide. A peer without an IPv4
    // form gives 0.
    return KivAddrPeerIPv4(PeerAddr(), &own) && own == static_cast<uint32_t>(ip) ? 1 : 0;
}

void CKivTcp::SetAcceptedPeer(const sockaddr* from) {
    memcpy(&m_Sock.m_pRemoteAddr, from, sizeof(m_Sock.m_pRemoteAddr));
    // Before the link is up the peer address reads from the target: the
    // reset's repeat-connect removal must find the request's source there.
    memcpy(&m_Sock.m_pTargetAddr, from, sizeof(m_Sock.m_pTargetAddr));
}

void CKivTcp::SetSourceCounted(const sockaddr* from) {
    // A copy, because RefFinalRelease needs it long after the caller's address is gone. Call it
    // once the engine has counted the source; the flag makes the release happen exactly once.
    memcpy(&m_CountedAddr, from, sizeof(m_CountedAddr));
    m_bSourceCounted = 1;
}

// ---------------------------------------------------------------- plain operations

sockaddr* CKivTcp::GetLocalAddr() { return m_pTembrix ? m_pTembrix->GetLocalAddr(m_Sock.SubUdp()) : nullptr; }

int CKivTcp::__DSendKivBuff(sockaddr* to, const unsigned char* data, int len) {
    if (!m_pTembrix)
        return -1;
    return m_pTembrix->__DSendKivBuff(to, data, len);
}

void CKivTcp::DetectReadedBuffSize(long& queued, long&) {
    queued = static_cast<long>(m_Sock.m_RecvQueue.GetTotalBytes());
}

long CKivTcp::PutLocalConnectInitData(const unsigned char* data, int len) {
    // Null data clears what was stored and succeeds whatever len is. Non-null data of length 0
    // stores an empty buffer instead.
    if (!data) {
        ReleaseBuff(m_pLocalInitData);
        return 1;
    }
    if (len < 0 || len > kMaxInitData)
        return 0;
    // The copy is made before the old buffer goes, so a failed allocation leaves the earlier data
    // in place.
    CKivBuff* b = CopyToBuff(data, len);
    if (!b)
        return 0;
    ReleaseBuff(m_pLocalInitData);
    m_pLocalInitData = b;
    return 1;
}

long CKivTcp::BindUserData(const unsigned char* data, int len) {
    // Null data is accepted with length 0 and stores an empty buffer; unlike
    // PutLocalConnectInitData, it does not clear the field.
    if (len < 0 || (!data && len > 0))
        return 0;
    CKivBuff* b = CopyToBuff(data, len);
    if (!b)
        return 0;
    ReleaseBuff(m_pBindUserData);
    m_pBindUserData = b;
    return 1;
}

void CKivTcp::SetTcpSink(IKivTcpSink* sink) {
    if (!m_Sock.IsConnected()) {
        DebugStr("this function must be is connected state to use\n");
        return;
    }
    // Passing null returns the stream to the engine's sink, because GetTcpSink falls back to it.
    m_pTcpSink.store(sink, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- machine seam

const unsigned char* CKivTcp::MachineSeam::GetLocalConnectData(int* len) {
    CKivBuff* b = m_t->m_pLocalInitData;
    *len = b ? b->GetLen() : 0;
    // The pointer is borrowed: the stream keeps the buffer, and a later PutLocalConnectInitData
    // releases it. Missing and empty data both give null with length 0.
    return b && b->GetLen() > 0 ? b->GetBuff() : nullptr;
}

void CKivTcp::MachineSeam::SetRemoteConnectData(const unsigned char* data, int len) {
    if (len < 0 || (!data && len > 0))
        return;
    // One byte more than the data holds a closing zero that the length leaves out. For 3 bytes the
    // buffer is sized to 4, p[3] is set to 0 and the length goes back to 3, so the data can also
    // be read as a C string.
    CKivBuff* b = GetEmptyKivBuff(len + 1);
    if (!b)
        return;
    unsigned char* p = b->ChangePoint(len + 1, 0);
    if (len > 0)
        memcpy(p, data, static_cast<size_t>(len));
    p[len] = 0;
    b->ChangePoint(len, 0);
    ReleaseBuff(m_t->m_pRemoteInitData);
    m_t->m_pRemoteInitData = b;
}

void CKivTcp::MachineSeam::OnStreamPreConnect(const sockaddr* from) {
    if (IKivTcpSink* sink = m_t->GetTcpSink()) {
        CCallBackTimeOut w("OnStreamPreConnect", kCallBackMs);
        sink->OnStreamPreConnect(const_cast<sockaddr*>(from), m_t, &m_t->m_ConnectInfo);
    }
}

void CKivTcp::MachineSeam::OnChangeWndSize() {
    if (IKivTcpSink* sink = m_t->GetTcpSink()) {
        CCallBackTimeOut w(m_t->GetLinkDirect() ? "Client OnStreamPreConnect" : "Server OnStreamPreConnect",
                           kCallBackMs);
        sink->OnChangeWndSize(m_t, &m_t->m_ConnectInfo);
    }
}

void CKivTcp::MachineSeam::OnCheckAlive(int alive, uint64_t cookie) {
    if (IKivTcpSink* sink = m_t->GetTcpSink()) {
        CCallBackTimeOut w("OnCheckAlive", kCallBackMs);
        sink->OnCheckAlive(m_t, alive, cookie);
    }
}

// ---------------------------------------------------------------- refused for now
// P2P and registration.
long CKivTcp::LinkCpyRoute(IKivTcp*, long) {
    Refuse("LinkCpyRoute");
    return 0;
}
// Multipath.
// Media.
IMediaPush* CKivTcp::GetMediaPush() { return &m_MediaPush; }

// ---------------------------------------------------------------- the pool

namespace {
std::once_flag s_poolOnce;
// Never freed: streams parked in it are destroyed by KivTcpPoolFinalClear,
// and the object stays for any late release at process exit.
std::atomic<CKivTcpPool*> s_pool{nullptr};

// Job 23, run or freed unrun.
void JobLifeRelease(CRef* stream) { static_cast<CKivTcp*>(stream)->DoReleaseLife(); }
}  // namespace

CKivTcpPool* GetKivTcpPool(int n) {
    // The size from the first call decides; later calls get the same pool and their n is ignored.
    // Zero or a negative n gives 3.
    std::call_once(s_poolOnce, [n] {
        CKivTcpPool* p = new CKivTcpPool();
        p->InitSize(n <= 0 ? 3 : n);
        // Published before the hooks are registered, so a final clear that runs through the hook
        // finds the pool.
        s_pool.store(p, std::memory_order_seq_cst);
        // Only streams of this pool can be named by a job 23 or parked.
        kiv_job_set_life_release(&JobLifeRelease);
        KivSetTcpPoolFinalClear(&KivTcpPoolFinalClear);
    });
    return s_pool.load(std::memory_order_seq_cst);
}

void KivTcpPoolFinalClear() {
    // Reads the pointer directly instead of calling GetKivTcpPool, so a shutdown in which no pool
    // was ever made does not create one.
    if (CKivTcpPool* p = s_pool.load(std::memory_order_seq_cst))
        p->Clear();
}
