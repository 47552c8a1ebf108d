// The engine object: settings, create and bind, close and destroy, its
// worker shards and ticks, job routing and event delivery.

#include "engine/TembrixImp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/select.h>

#include <mutex>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivBuffPool.h"
#include "base/KivTools.h"
#include "base/PacketRef.h"
#include "base/ebr.h"
#include "engine/KivInit.h"
#include "io/KivAddr.h"
#include "io/SendEngine.h"
#include "io/SubUdp.h"
#include "io/kiv_thread_pool.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

uint64_t NowMs() { return GetTimer()->GetTickCount(); }

int64_t SpanMs(uint64_t now, uint64_t t) {
    const int64_t d = static_cast<int64_t>(now - t);
    return d < 0 ? -d : d;
}

int BuffCount() { return static_cast<int>(KivGetKivTools()->GetKivBuffCount()); }
const char* BuffInfo() { return KivGetKivTools()->GetBuffSizeInfo(); }

// Engines constructed so far; the first is 1. Written only during
// construction (CreateTembrix), read for the status line.
std::atomic<int32_t> gTembrixIndex{0};
// The banner went out.
std::atomic<int32_t> gPrintLog{0};
// Spreads the seeds of engines constructed together.
std::mutex g_random_lock;
uint32_t g_random_startindex = 0;

uint32_t TakeRandomIndex() {
    std::lock_guard<std::mutex> l(g_random_lock);
    return g_random_startindex++;
}

void SleepMs(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &tv);
}

CSubUdp* SubUdpOf(IRef* r) { return r ? static_cast<CSubUdp*>(static_cast<CRef*>(r)) : nullptr; }

CKivTcp* TcpOf(CRef* r) { return static_cast<CKivTcp*>(r); }

void PrintBanner() {
    KivGlobalCfg* cfg = GetKivGlobalCfg();
    const char* stars =
        "************************************************************************************************\n";
    DebugStr("%s", stars);
    DebugStr("*                                                                                              *\n");
    DebugStr("*                             Power BY ** Tembrix **                                           *\n");
    DebugStr("*                             Ver: %d.%03d                                                          *\n",
             cfg->verMajor, cfg->verMinor);
    DebugStr("*                             %s  %s                                            *\n", __DATE__, __TIME__);
    DebugStr("%s", stars);
}

}  // namespace

int32_t CTembrixImp::InstanceCount() { return gTembrixIndex.load(std::memory_order_relaxed); }

// ============================================================ construction

CTembrixImp::CTembrixImp() {
    m_Udp.SetEngine(&m_UdpSeam);
    m_Udp.SetSender(KivProcessUdpSender());
    m_FilterIP.SetStreamID(&m_StreamID);
    for (int i = 0; i < kKivMaxBlockSize; ++i) {
        m_AlgoShards[i].imp = this;
        m_AlgoShards[i].index = i;
        m_EventShards[i].imp = this;
        m_EventShards[i].index = i;
    }
    for (int i = 0; i < kKivMaxTimerShards; ++i) {
        m_TimerShards[i].imp = this;
        m_TimerShards[i].index = i;
    }
    for (int i = 0; i < kKivFileShards; ++i) {
        m_FileShards[i].imp = this;
        m_FileShards[i].index = i;
    }
    m_P2pShard.imp = this;
    m_TransM.SetEngine(this);
    m_TransM.SetUdp(&m_Udp);
    m_Relay.Limits().policy = &m_Policy;
    m_Relay.Limits().maxPairs = relayMaxPairs;
    m_Relay.Limits().perSourcePerSecond = relayNewPairsPerSecond;

    int32_t expected = 0;
    if (gPrintLog.compare_exchange_strong(expected, 1, std::memory_order_relaxed))
        PrintBanner();

    // Seed of the connection ids: the time and a counter shared by engines
    // constructed at the same moment.
    const uint64_t t1 = NowMs();
    const uint32_t s1 = TakeRandomIndex();
    unsigned seed = static_cast<unsigned>(t1 / 3 + 1001);
    if (s1 % 2 == 0)
        seed -= 900;
    srand(seed);
    const uint64_t t2 = NowMs();
    const uint32_t r = static_cast<uint32_t>(rand());
    const uint32_t s2 = TakeRandomIndex();
    m_nConnectId.store(static_cast<uint32_t>((s2 + t2 + r) % 65535), std::memory_order_relaxed);

    m_nInstance = gTembrixIndex.fetch_add(1, std::memory_order_relaxed) + 1;
}

CTembrixImp::~CTembrixImp() {
    // The tables free their lists; every stream has left them (Close cleared
    // the client table, the shard stop the others) and has reset.
}

void CTembrixImp::DropHold() {
    if (m_nHolds.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void CTembrixImp::Refuse(const char* op) { DebugStr("ITembrix::%s is not supported yet\n", op); }

// ============================================================ settings

void CTembrixImp::SetUnkownPackSink(IKivUnkownPackSink* sink) { m_pUnkownSink.store(sink, std::memory_order_release); }

void CTembrixImp::SetSink(IKivTcpSink* sink) { m_pKivTcpSink.store(sink, std::memory_order_release); }

void CTembrixImp::SetServerBlockSize(int size) {
    // 0 would divide the routing by zero: raised to 1.
    if (size < 0)
        return;
    if (size > kKivMaxBlockSize)
        size = kKivMaxBlockSize;
    if (size < 1)
        size = 1;
    m_nBlockSize.store(size, std::memory_order_relaxed);
}

void CTembrixImp::LowCost() {
    DebugStr("Kiv Into Lowcost mode\n");
    GetKivGlobalCfg()->algoWaitMs = kKivLowCostWaitMs;
    SetServerBlockSize(1);
    SetUdpSendThreadCount(1);
}

long CTembrixImp::SetKivCrypto(IKivCrypto* cipher, void* user) {
    m_Crypto.Store(cipher, user);
    return 0;
}

void CTembrixImp::EnableFileTransmit(long on) {
    m_bFileTransmit.store(on, std::memory_order_relaxed);
    if (on)
        FileStart();
}

// ============================================================ sockets

sockaddr* CTembrixImp::GetLocalAddr() { return m_Udp.GetLocalAddr(); }

long CTembrixImp::AddBinding(const char* address, unsigned short port, const char* name) {
    return m_Udp.AddBinding(address, port, name);
}

int CTembrixImp::__DSendKivBuff(sockaddr* to, const unsigned char* data, int len) {
    return m_Udp.__DSendKivBuff(nullptr, to, data, len);
}

void CTembrixImp::Enable_DONTFRAGMENT(long on) { m_Udp.Enable_DONTFRAGMENT(on ? 1 : 0); }

long CTembrixImp::SetSocketWindowSize(int flag, int size) {
    m_Udp.SetSocketWindowSize(flag, size);
    return 1;
}

long CTembrixImp::IsIPv6() {
    CSubUdpHelper h(m_Udp.GetSubUdp(kKivMasterSocketName));
    return h.Get() && h.Get()->IsIPV6() ? 1 : 0;
}

long CTembrixImp::GetClientsCount() { return static_cast<long>(m_ClientTable.GetCount()); }

void CTembrixImp::GetTransFromLinkInputAndOutLastSecond(long long& in, long long& out) {
    in = m_nRelayInRate.load(std::memory_order_relaxed);
    out = m_nRelayOutRate.load(std::memory_order_relaxed);
}

IKivTcp* CTembrixImp::GetClientByStreamID(unsigned short id) {
    CKivTcp* t = m_ClientTable.GetKivTcp(id);
    if (!t)
        return nullptr;
    // The caller owns a life; the lookup's reference goes.
    t->AddLife();
    t->Release();
    return t;
}

// ============================================================ create

void CTembrixImp::BuildTables() {
    const int32_t bs = m_nBlockSize.load(std::memory_order_relaxed);
    int32_t ts = GetKivGlobalCfg()->timerShards;
    if (ts < 1)
        ts = kKivDefaultTimerShards;
    if (ts > kKivMaxTimerShards)
        ts = kKivMaxTimerShards;
    m_nTimerShards = ts;

    const int32_t clients = bs * bs;
    m_ClientTable.InitListCount(clients);
    for (int32_t i = 0; i < clients; ++i)
        m_ClientTable.GetList(i)->InitPtSize(KivTcpListCoprimeSize(clients), 0, 0, kKivChainNone);
    const int32_t timerBuckets = KivTcpListPow2Floor(16384 / ts);
    m_TimerTable.InitListCount(ts);
    for (int32_t i = 0; i < ts; ++i)
        m_TimerTable.GetList(i)->InitPtSize(KivTcpListCoprimeSize(ts), 0, timerBuckets, kKivChainTimer);
    const int32_t sendBuckets = KivTcpListPow2Floor(8192 / bs > 256 ? 8192 / bs : 256);
    m_SendTable.InitListCount(bs);
    for (int32_t i = 0; i < bs; ++i)
        m_SendTable.GetList(i)->InitPtSize(KivTcpListCoprimeSize(bs), 0, sendBuckets, kKivChainSend);
    m_ReadTable.InitListCount(bs);
    for (int32_t i = 0; i < bs; ++i)
        m_ReadTable.GetList(i)->InitPtSize(KivTcpListCoprimeSize(bs), 1, 0, kKivChainNone);
}

long CTembrixImp::Create(const char* address, unsigned short port) {
    Close();
    m_bClosed.store(0, std::memory_order_seq_cst);
    m_bRefuseConnect.store(0, std::memory_order_seq_cst);
    DebugStr("Create a New Tembrix ..%s - %u\n", address ? address : "NULL", static_cast<unsigned>(port));
    GetKivTcpPool(m_nBlockSize.load(std::memory_order_relaxed));
    BuildTables();
    const int p2pOk = P2pStart();
    m_Udp.SetEngine(&m_UdpSeam);
    if (!m_Udp.Create(address, port, kKivMasterSocketName, m_bBroadcast.load(std::memory_order_relaxed) ? 1 : 0)) {
        DebugStr("CTembrixImp::Create faild %d\n", static_cast<int>(port));
        Close();
        return 0;
    }
    const uint64_t tick = NowMs();
    m_nCreateTick.store(tick, std::memory_order_relaxed);
    DebugStr("kiv create tick %u\n", static_cast<unsigned>(tick));
    m_Udp.SetUnkownPackSink(m_pUnkownSink.load(std::memory_order_acquire));
    if (!p2pOk || !StartShards(m_bFileTransmit.load(std::memory_order_relaxed) != 0)) {
        // An engine without one of its shards would look open and leave
        // streams unserved: refuse the whole Create.
        DebugStr("CTembrixImp::Create faild %d\n", static_cast<int>(port));
        Close();
        return 0;
    }
    return 1;
}

int CTembrixImp::Attach(int fd) {
    Close();
    if (!m_Udp.Attach(fd)) {
        Close();
        return 0;
    }
    m_nCreateTick.store(NowMs(), std::memory_order_relaxed);
    m_bClosed.store(0, std::memory_order_seq_cst);
    m_bRefuseConnect.store(0, std::memory_order_seq_cst);
    GetKivTcpPool(m_nBlockSize.load(std::memory_order_relaxed));
    // Tables before anything can reach them.
    BuildTables();
    if (!P2pStart() || !StartShards(true)) {
        Close();
        return 0;
    }
    m_Udp.SetUnkownPackSink(m_pUnkownSink.load(std::memory_order_acquire));
    return 1;
}

int CTembrixImp::StartShards(bool withFiles) {
    int ok = 1;
    if (withFiles && !FileStart())
        ok = 0;
    if (!AlgoStart())
        ok = 0;
    if (!TimerStart())
        ok = 0;
    if (!EventStart())
        ok = 0;
    if (!ok)
        return 0;
    const int32_t bs = m_nBlockSize.load(std::memory_order_relaxed);
    m_Route.Start(KivShardCounts{bs, m_nAlgoShards, m_nEventShards, m_nTimerShards, m_nInstance});
    // Only now does anything arriving have shards to go to.
    m_bClosing.store(0, std::memory_order_seq_cst);
    return 1;
}

long CTembrixImp::ReCreate(const char* address, unsigned short port) {
    if (IsClosed())
        return Create(address, port);
    int r = m_Udp.ReCreate(address, port, kKivMasterSocketName, m_bBroadcast.load(std::memory_order_relaxed) ? 1 : 0);
    if (!r) {
        DebugStr("CTembrixImp::Create faild %d\n", static_cast<int>(port));
        Close();
    }
    return r;
}

long CTembrixImp::Dettach() {
    int r = m_Udp.Dettach();
    Close();
    return r;
}

// ============================================================ close and destroy

void CTembrixImp::Close() {
    if (m_bClosed.load(std::memory_order_seq_cst))
        return;
    GetKivInitInstance()->MarkFirstClose();
    DebugStr("Tembrix Close Start ...\n");
    const uint64_t created = m_nCreateTick.load(std::memory_order_relaxed);
    if (created)
        DebugStr("*** CTembrixImp RUN TIME: %d ms (create tick -> close begin) ***\n",
                 static_cast<int>(SpanMs(NowMs(), created)));
    else
        DebugStr("*** CTembrixImp RUN TIME: n/a (no create tick) ***\n");
    const uint64_t start = NowMs();
    m_bRefuseConnect.store(1, std::memory_order_seq_cst);
    m_bClosed.store(1, std::memory_order_seq_cst);
    m_bClosing.store(1, std::memory_order_seq_cst);
    // The drain below frees the packets streams left in their send rings
    // from this thread: no worker pass may still be sending or acknowledging
    // them.
    WaitShardPasses();
    m_Route.Stop();
    P2pStop();
    m_Udp.Close();
    for (int32_t i = 0; i < m_ClientTable.GetListCount(); ++i)
        m_ClientTable.GetList(i)->NotifyLocalClose();

    const uint64_t drain = NowMs();
    while (GetClientsCount() > 0) {
        CheckPool();
        if (GetClientsCount() == 0 || SpanMs(NowMs(), drain) > static_cast<int64_t>(kKivCloseDrainMs - 1))
            break;
        SleepMs(kKivCloseDrainStepMs);
    }
    DebugStr("Close exit-drain: clients left=%d tcp alive=%d spent=%d ms\n", static_cast<int>(GetClientsCount()),
             static_cast<int>(CKivTcp::m_tcpcount.GetT()), static_cast<int>(SpanMs(NowMs(), drain)));
    // The P2P shard is gone: no attempt runs while the table empties.
    m_P2pClient.Clear();
    m_TransM.CloseAllChannels();
    m_Relay.ClearAllNodes();
    FileStop();
    TimerStop();
    AlgoStop();
    EventStop();
    IKivTcpSink* sink = GetSink();
    if (m_bCallbackThread.load(std::memory_order_relaxed) && sink) {
        CCallBackTimeOut w("CTembrixImp::OnInteranlThreadExit", kKivCallbackLimitMs);
        sink->OnInteranlThreadExit();
    }
    CheckPool();
    DebugStr("Close exit-drain: clients left=%d tcp alive=%d\n", static_cast<int>(GetClientsCount()),
             static_cast<int>(CKivTcp::m_tcpcount.GetT()));
    m_ClientTable.Clear();
    m_FilterIP.Clear();
    m_P2pServer.ClearJobs();
    CheckPool();
    DebugStr("*** Kiv Internal KIVBUFF COUNT: %d - %d ***Clients: %d - %d - %s\n", BuffCount(),
             static_cast<int>(m_FilterIP.GetCount()), static_cast<int>(m_StreamID.GetCount()),
             static_cast<int>(GetClientsCount()), BuffInfo());
    for (int i = 0; i < kKivCloseEpochAdvances; ++i)
        ebar_advance_epoch();
    ebr_print_node_memory_status();
    DebugStr("*** CTembrixImp CLOSE SPENT: %d ms (Close Start -> Close Done) ***\n",
             static_cast<int>(SpanMs(NowMs(), start)));
    DebugStr("Tembrix Close Done\n");
}

void CTembrixImp::ReleaseInstance(bool threadLines) {
    if (GetKivRefInstance()->Release() == 1) {
        GetKivBuffPool()->CheckPool();
        if (threadLines)
            DebugStr("*** Kiv Internal KIVBUFF COUNT: %d *** %s\n", BuffCount(), BuffInfo());
        DebugStr("*** Kiv Internal KIVBUFF COUNT: %d ***%s\n", BuffCount(), BuffInfo());
        ebr_print_node_memory_status();
        if (!threadLines)
            DebugStr("About to delete this (CTembrixImp)\n");
    } else {
        DebugStr("*** Kiv1 Internal KIVBUFF COUNT: %d ***%s\n", BuffCount(), BuffInfo());
    }
}

void CTembrixImp::Destroy() {
    GetKivInitInstance()->MarkFirstClose();
    DebugStr("*** CTembrixImp::Destroy start Internal KIVBUFF COUNT: %d %s***\n", BuffCount(), BuffInfo());
    Close();
    IKivTcpSink* sink = GetSink();
    // Streams the application still holds reset later: they must not call
    // into a sink the application may free after the final release.
    m_pKivTcpSink.store(nullptr, std::memory_order_release);
    ReleaseInstance(false);
    DropHold();
    if (sink)
        sink->OnTembrixFinalRelease();
}

void CTembrixImp::ThreadDestroy() {
    auto* t = new CCustCallThread<CTembrixImp>();
    t->SetDetached(1);
    t->SetAutoDelete(1);
    if (t->StartEx(this, 2, 1, kKivThreadDestroyStack, "UD") != 1) {
        // No thread: tear down here rather than never.
        delete t;
        DoThreadWork2();
        FreeSelf();
    }
}

void CTembrixImp::DoThreadWork2() {
    DebugStr("*** CTembrixImp::ThreadDestroy start Internal KIVBUFF COUNT: %d %s***\n", BuffCount(), BuffInfo());
    Close();
    IKivTcpSink* sink = GetSink();
    m_pKivTcpSink.store(nullptr, std::memory_order_release);
    ReleaseInstance(true);
    if (sink)
        sink->OnTembrixFinalRelease();
    DebugStr("ThreadDestroy Done\n");
}

void CTembrixImp::FreeSelf() { DropHold(); }

// ============================================================ black list

namespace {
// The IPv4 address of dotted text in network order, or false.
bool BlackKey(const char* text, uint64_t* key) {
    in_addr a{};
    if (!text || !*text || kiv_inet_pton(AF_INET, text, &a) != 1)
        return false;
    *key = a.s_addr;
    return true;
}
}  // namespace

long CTembrixImp::AddBlackIP(const char* ip) {
    uint64_t key = 0;
    if (!BlackKey(ip, &key))
        return 0;
    m_FilterBlackIP.Add(key);
    m_bBlackListActive.store(1, std::memory_order_seq_cst);
    int closed = 0;
    for (int32_t i = 0; i < m_ClientTable.GetListCount(); ++i)
        closed += m_ClientTable.GetList(i)->CloseTcpByPeerIP(static_cast<unsigned long>(key));
    if (closed > 0)
        DebugStr("AddBlackIP: closed %d connection(s) of blacklisted peer\n", closed);
    return 1;
}

long CTembrixImp::RemoveBlackIP(const char* ip) {
    uint64_t key = 0;
    return BlackKey(ip, &key) && m_FilterBlackIP.Remove(key) ? 1 : 0;
}

long CTembrixImp::IsBlackIP(const char* ip) {
    uint64_t key = 0;
    return BlackKey(ip, &key) && m_FilterBlackIP.IsIn(key) ? 1 : 0;
}

void CTembrixImp::ClearBlackIP() { m_FilterBlackIP.Clear(); }

// ============================================================ streams

CKivTcp* CTembrixImp::NewStream() {
    if (IsClosed())
        return nullptr;
    const int32_t id = m_StreamID.GetNewStreamID();
    if (id == CStreamID::kNoID)
        return nullptr;
    CKivTcp* t = TakeStreamObject(static_cast<uint16_t>(id));
    if (!t) {
        m_StreamID.RemoveID(static_cast<uint16_t>(id));
        return nullptr;
    }
    // The machine takes its own reference on the socket.
    CSubUdpHelper master(m_Udp.GetSubUdp(kKivMasterSocketName));
    if (master.Get())
        t->BindSocket(static_cast<CRef*>(master.Get()), id);
    m_ClientTable.AddKivTcp(t);
    return t;
}

CKivTcp* CTembrixImp::TakeStreamObject(uint16_t id) {
    IRef* r = GetKivTcpPool(0)->GetNewRef();
    if (!r)
        return nullptr;
    CKivTcp* t = TcpOf(static_cast<CRef*>(r));
    // The stream's reset reaches back here: the object stays until it detaches.
    m_nHolds.fetch_add(1, std::memory_order_acq_rel);
    t->SetTembrix(&m_TcpSeam);
    t->InitPoint();
    // From here the id is the stream's: its reset gives it back.
    t->SetStreamID(id);
    return t;
}

int CTembrixImp::PostRunEvent(CKivTcp* tcp, int type, CKivBuff* buff, int code) {
    if (IsClosed())
        return -1;
    int role = KIV_ROLE_ALGO;
    const int32_t shard = m_Route.RunEventShard(type, tcp != nullptr, tcp ? tcp->GetStreamID() : 0, &role);
    if (shard == kNoShard)
        return -1;
    CRefJob* job = kiv_job_construct();
    if (!job)
        return -1;
    kiv_job_init(job, tcp, type, buff, code);
    if (!tcp)
        kiv_job_set_impindex(job, this, shard);
    void* owner = role == KIV_ROLE_TIMER ? static_cast<void*>(&m_TimerShards[shard])
                  : role == KIV_ROLE_P2P ? static_cast<void*>(&m_P2pShard)
                                         : static_cast<void*>(&m_AlgoShards[shard]);
    if (kiv_thread_pool_shard_post(role, static_cast<uint64_t>(shard), owner, job) == 0)
        return 0;
    // Refused: what the job would have done stays the caller's (a stream's
    // ReleaseLife then releases the life itself), so only its references go.
    kiv_job_release(job);
    return -1;
}

void CTembrixImp::PostReadEvent(int shard) {
    if (IsClosed() || shard < 0 || shard >= m_nAlgoShards)
        return;
    KivAlgoShardRec& rec = m_AlgoShards[shard];
    int64_t idle = 0;
    if (!rec.readPending.compare_exchange_strong(idle, 1, std::memory_order_seq_cst))
        return;
    if (int* evt = rec.evt.load(std::memory_order_acquire))
        kiv_thread_pool_evt_signal(evt);
}

void CTembrixImp::PostLoopClientsEvent(int code, IKivBuff* buff) {
    if (IsClosed())
        return;
    CKivBuff* b = static_cast<CKivBuff*>(buff);
    for (int32_t i = 0; i < m_nTimerShards; ++i) {
        if (!m_TimerShards[i].evt.load(std::memory_order_acquire))
            continue;
        CRefJob* job = kiv_job_construct();
        if (!job)
            return;
        kiv_job_init<CKivTcp>(job, nullptr, DOLOOPCLIENTS, b, code);
        kiv_job_set_impindex(job, this, i);
        kiv_job_post(KIV_ROLE_TIMER, static_cast<uint64_t>(i), &m_TimerShards[i], job);
    }
}

void CTembrixImp::CheckPool() {
    for (int32_t i = 0; i < m_ClientTable.GetListCount(); ++i)
        m_ClientTable.GetList(i)->DropBrokenClients();
    for (int32_t i = 0; i < m_ClientTable.GetListCount(); ++i)
        m_ClientTable.GetList(i)->CheckPool();
    GetKivTcpPool(0)->CheckPool();
    GetKivBuffPool()->CheckPool();
}

// ============================================================ seams

void CTembrixImp::SocketSeam::SendKivBuff(CKivBuff* buff, KivSendLane) {
    // The socket set picks the sender queue by the packet's type.
    m_e->m_Udp.__DSendKivBuff(nullptr, buff);
}

void CTembrixImp::SocketSeam::PostSendEvent(int shard) { m_e->m_Udp.PostSendEvent(static_cast<uint16_t>(shard)); }

void CTembrixImp::SocketSeam::FireEventV(int event, IKivSocketStream* stream, CPacketRef* msg, int frame) {
    if (!stream || !WriteEventEnabled())
        return;
    // Every machine this engine drives is embedded in a CKivTcp, whose
    // counted part is the one the seam names.
    CKivTcp* tcp = TcpOf(static_cast<CRef*>(stream->StreamRef()));
    m_e->FireEventV(event, tcp, msg, frame, nullptr);
}

uint64_t CTembrixImp::SocketSeam::InstanceKey(IRef* socket) {
    CSubUdp* s = SubUdpOf(socket);
    return m_e->m_nCreateTick.load(std::memory_order_relaxed) + static_cast<uint64_t>(s ? s->GetSubIndex() : 0);
}

const char* CTembrixImp::SocketSeam::SocketName(IRef* socket) {
    CSubUdp* s = SubUdpOf(socket);
    return s ? s->GetP2pName().c_str() : "";
}

int CTembrixImp::SocketSeam::SocketFamily(IRef* socket) {
    CSubUdp* s = SubUdpOf(socket);
    return s && s->IsIPV6() ? AF_INET6 : AF_INET;
}

void CTembrixImp::SocketSeam::FilterRemove(const sockaddr* addr, uint16_t peerStreamId, uint32_t connectId) {
    m_e->m_FilterIP.Remove(addr, peerStreamId, connectId);
}

void CTembrixImp::TcpSeam::FilterRemove(const sockaddr* peer, uint16_t peerStreamId, uint32_t connectId) {
    m_e->m_FilterIP.Remove(peer, peerStreamId, connectId);
}

sockaddr* CTembrixImp::TcpSeam::GetLocalAddr(IRef* socket) {
    CSubUdp* s = SubUdpOf(socket);
    return s ? s->GetLocalAddr() : m_e->GetLocalAddr();
}

void CTembrixImp::TcpSeam::ReleaseSourceCount(const sockaddr* peer) { m_e->m_FilterLimite.Decrease(peer); }

// ============================================================ refused for now

long CTembrixImp::LinkCpyRoute(unsigned short, unsigned short, long) {
    Refuse("LinkCpyRoute");
    return 0;
}
