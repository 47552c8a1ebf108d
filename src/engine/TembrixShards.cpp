// The engine's worker shards: their start and stop, their ticks, the passes
// over a shard's streams and the job handlers of each role.

#include <chrono>
#include <thread>

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/KivBuffPool.h"
#include "base/KivTools.h"
#include "engine/TembrixImp.h"
#include "io/kiv_thread_pool.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

uint64_t NowMs() { return GetTimer()->GetTickCount(); }

// More than ms passed from t to now (a clock that went back counts as none).
bool Elapsed(uint64_t now, uint64_t t, uint64_t ms) { return now > t && now - t >= ms; }

// The job types the algorithm role hands to the protocol machine.
bool IsMachineJob(int type) {
    switch (type) {
        case kJobClearNoSendData:
        case kJobTryConnect:
        case kJobSendAcks:
        case kJobClearKivLost:
        case kJobTimer50:
        case kJobTimer1s:
        case kJobCheckAlive:
            return true;
        default:
            return false;
    }
}

// Types the algorithm role knows but whose step belongs to the stream's own
// close, command, file and multipath work: run as no-ops until it exists.
bool IsStreamJob(int type) {
    switch (type) {
        case DOLOCALCLOSE:
        case DOREMOTECLOSE:
        case DODELAYCLOSE:
        case DOPOSTDELAYCLOSE:
        case DOSTOPFILE:
        case DOPOSTEVENT:
        case DOFILEREADDONE:
        case DOCHECKALIVE:
        case DOLINKCPY:
        case DOTRIGBROKENEVENT:
        case DOMPBROKEN:
        case DOMPRESEND:
        case DOPROCESSFILECMD:
        case DOWNDUPDATE:
        case DOMPRECOVEREXPIRE:
            return true;
        default:
            return false;
    }
}

// Unregisters every shard of the role that was registered; key = index.
template <class Rec>
void UnregisterShards(int role, Rec* recs, int n) {
    for (int i = 0; i < n; ++i) {
        if (!recs[i].evt.load(std::memory_order_acquire))
            continue;
        kiv_thread_pool_shard_unregister(role, static_cast<uint64_t>(i), &recs[i]);
        recs[i].evt.store(nullptr, std::memory_order_release);
    }
}

// The engine a shard's job runs for; null, with the job freed, once the
// engine closed.
template <class Rec>
CTembrixImp* OpenEngineOf(Rec* r, CRefJob* j) {
    if (!j)
        return nullptr;
    if (!r || !r->imp || r->imp->IsClosed()) {
        kiv_job_free(j);
        return nullptr;
    }
    return r->imp;
}

// The innermost shard pass of this thread (a sink called from a pass may
// close the engine: its own pass is then not waited for).
thread_local const std::atomic<int32_t>* t_pShardPass = nullptr;

// Spins this often before waiting a millisecond between looks: a pass is a
// tick or a job, but a sink callback inside it may take long.
constexpr int kPassSpins = 64;

}  // namespace

// ============================================================ shard passes

CKivShardPass::CKivShardPass(std::atomic<int32_t>* passes, const CTembrixImp* e)
    : m_pPasses(passes), m_pOuter(t_pShardPass) {
    if (!passes || !e)
        return;
    // seq_cst with Close's store of the closed flag and its loads of the
    // counters: either Close sees this pass and waits, or the pass sees the
    // flag and does nothing.
    passes->fetch_add(1, std::memory_order_seq_cst);
    t_pShardPass = passes;
    m_bOpen = !e->IsClosed();
}

CKivShardPass::~CKivShardPass() {
    if (!m_pPasses || t_pShardPass != m_pPasses)
        return;
    t_pShardPass = m_pOuter;
    // Release: what the pass did to its streams is seen by the closer that
    // reads the counter back at 0.
    m_pPasses->fetch_sub(1, std::memory_order_release);
}

const std::atomic<int32_t>* CKivShardPass::Current() { return t_pShardPass; }

void CTembrixImp::WaitShardPasses() {
    const std::atomic<int32_t>* own = CKivShardPass::Current();
    auto wait = [own](const std::atomic<int32_t>& n) {
        const int32_t left = &n == own ? 1 : 0;
        for (int spin = 0; n.load(std::memory_order_seq_cst) > left; ++spin) {
            if (spin < kPassSpins)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (KivAlgoShardRec& r : m_AlgoShards)
        wait(r.passes);
    for (KivEventShardRec& r : m_EventShards)
        wait(r.passes);
    for (KivTimerShardRec& r : m_TimerShards)
        wait(r.passes);
    for (KivFileShardRec& r : m_FileShards)
        wait(r.passes);
}

// ============================================================ start and stop

int CTembrixImp::RegisterShard(int role, uint64_t key, const kiv_thread_shard_ops& ops, void* rec,
                               std::atomic<int*>& evt) {
    int* e = nullptr;
    if (kiv_thread_pool_shard_register(role, key, &ops, rec, &e) != 0)
        return 0;
    evt.store(e, std::memory_order_release);
    return 1;
}

int CTembrixImp::AlgoStart() {
    int wait = GetKivGlobalCfg()->algoWaitMs;
    if (wait < 1)
        wait = 1;
    kiv_thread_pool_set_wait_ms(KIV_ROLE_ALGO, wait);
    int32_t n = m_nBlockSize.load(std::memory_order_relaxed);
    if (n > kKivMaxBlockSize)
        n = kKivMaxBlockSize;
    m_nAlgoShards = n < 1 ? 0 : n;
    kiv_thread_shard_ops ops = {};
    ops.poll = &CTembrixImp::AlgoReadCb;
    ops.interval_tick = &CTembrixImp::AlgoTick1msCb;
    ops.run_job = &CTembrixImp::AlgoJobCb;
    ops.free_job = &CTembrixImp::AlgoJobFreeCb;
    int ok = 1;
    for (int32_t i = 0; i < m_nAlgoShards; ++i) {
        KivAlgoShardRec& r = m_AlgoShards[i];
        if (r.evt.load(std::memory_order_acquire))
            continue;
        r.waitMs = wait;
        r.readPending.store(0, std::memory_order_seq_cst);
        if (!RegisterShard(KIV_ROLE_ALGO, static_cast<uint64_t>(i), ops, &r, r.evt)) {
            DebugStr("WARN Algo shard %d register FAILED\n", i);
            ok = 0;
        }
    }
    return ok;
}

int CTembrixImp::EventStart() {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_EVT, kKivShardWaitMs);
    int32_t n = m_nBlockSize.load(std::memory_order_relaxed);
    if (n > kKivMaxBlockSize)
        n = kKivMaxBlockSize;
    m_nEventShards = n < 1 ? 0 : n;
    kiv_thread_shard_ops ops = {};
    ops.tick = &CTembrixImp::EventTick50msCb;
    ops.run_job = &CTembrixImp::EventJobCb;
    ops.free_job = &CTembrixImp::EventJobFreeCb;
    int ok = 1;
    const uint64_t now = NowMs();
    for (int32_t i = 0; i < m_nEventShards; ++i) {
        KivEventShardRec& r = m_EventShards[i];
        if (r.evt.load(std::memory_order_acquire))
            continue;
        r.lastTick = 0;
        r.lastMaint = now;
        if (!RegisterShard(KIV_ROLE_EVT, static_cast<uint64_t>(i), ops, &r, r.evt)) {
            DebugStr("WARN Event shard %d register FAILED\n", i);
            ok = 0;
        }
    }
    return ok;
}

int CTembrixImp::TimerStart() {
    if (m_TimerShards[0].evt.load(std::memory_order_acquire))
        return 1;
    kiv_thread_pool_set_size(KIV_ROLE_TIMER, m_nTimerShards);
    kiv_thread_pool_set_wait_ms(KIV_ROLE_TIMER, kKivShardWaitMs);
    kiv_thread_shard_ops ops = {};
    ops.tick = &CTembrixImp::TimerTick50msCb;
    ops.run_job = &CTembrixImp::TimerJobCb;
    ops.free_job = &CTembrixImp::AlgoJobFreeCb;
    int ok = 1;
    const uint64_t now = NowMs();
    for (int32_t i = 0; i < m_nTimerShards; ++i) {
        KivTimerShardRec& r = m_TimerShards[i];
        r.last50 = 0;
        r.last1s = now;
        r.lastSweep = now;
        r.lastPool = now;
        if (!RegisterShard(KIV_ROLE_TIMER, static_cast<uint64_t>(i), ops, &r, r.evt)) {
            DebugStr("WARN Timer shard %d register FAILED\n", i);
            ok = 0;
        }
    }
    return ok;
}

int CTembrixImp::FileStart() {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_FILE, kKivFileWaitMs);
    kiv_thread_shard_ops ops = {};
    ops.run_job = &CTembrixImp::FileJobCb;
    ops.free_job = &CTembrixImp::FileJobFreeCb;
    int ok = 1;
    for (int i = 0; i < kKivFileShards; ++i) {
        KivFileShardRec& r = m_FileShards[i];
        if (r.evt.load(std::memory_order_acquire))
            continue;
        if (!RegisterShard(KIV_ROLE_FILE, static_cast<uint64_t>(i), ops, &r, r.evt)) {
            DebugStr("WARN File shard %d register FAILED\n", i);
            ok = 0;
        }
    }
    return ok;
}

int CTembrixImp::P2pStart() {
    if (m_bP2pRegistered.load(std::memory_order_seq_cst))
        return 1;
    KivP2pShardRec& r = m_P2pShard;
    r.statusMs = GetKivGlobalCfg()->p2pStatusFast ? kKivStatusFastMs : kKivStatusSlowMs;
    const uint64_t now = NowMs();
    r.lastRun = 0;
    r.last2s = now;
    r.last5s = now;
    r.lastStatus = now;
    kiv_thread_pool_set_wait_ms(KIV_ROLE_P2P, kKivShardWaitMs);
    kiv_thread_shard_ops ops = {};
    ops.tick = &CTembrixImp::P2pTick50msCb;
    ops.run_job = &CTembrixImp::P2pJobCb;
    ops.free_job = &CTembrixImp::P2pJobFreeCb;
    ops.next_due = &CTembrixImp::P2pNextDue;
    if (!RegisterShard(KIV_ROLE_P2P, static_cast<uint64_t>(m_nInstance), ops, &r, r.evt)) {
        DebugStr("WARN P2P shard %u register FAILED\n", static_cast<unsigned>(m_nInstance));
        return 0;
    }
    m_bP2pRegistered.store(1, std::memory_order_seq_cst);
    return 1;
}

void CTembrixImp::P2pStop() {
    if (!m_bP2pRegistered.load(std::memory_order_seq_cst))
        return;
    kiv_thread_pool_shard_unregister(KIV_ROLE_P2P, static_cast<uint64_t>(m_nInstance), &m_P2pShard);
    m_P2pShard.evt.store(nullptr, std::memory_order_release);
    m_bP2pRegistered.store(0, std::memory_order_seq_cst);
}

void CTembrixImp::FileStop() { UnregisterShards(KIV_ROLE_FILE, m_FileShards, kKivFileShards); }

void CTembrixImp::TimerStop() { UnregisterShards(KIV_ROLE_TIMER, m_TimerShards, kKivMaxTimerShards); }

void CTembrixImp::AlgoStop() {
    UnregisterShards(KIV_ROLE_ALGO, m_AlgoShards, kKivMaxBlockSize);
    for (int32_t i = 0; i < m_nAlgoShards; ++i) {
        DoAllLinkReadLoop(i, m_AlgoLists[i]);
        if (CKivTcpList* l = m_SendTable.GetList(i))
            l->Clear();
        if (CKivTcpList* l = m_ReadTable.GetList(i))
            l->Clear();
    }
    for (int32_t i = 0; i < m_TimerTable.GetListCount(); ++i) {
        CKivTcpList* l = m_TimerTable.GetList(i);
        l->Close();
        l->CleanTcpBuffs();
        l->Clear();
    }
}

void CTembrixImp::EventStop() { UnregisterShards(KIV_ROLE_EVT, m_EventShards, kKivMaxBlockSize); }

// ============================================================ algorithm role

int32_t CTembrixImp::AlgoReadCb(void* rec) {
    KivAlgoShardRec* r = static_cast<KivAlgoShardRec*>(rec);
    if (!r)
        return 0;
    CKivShardPass pass(&r->passes, r->imp);
    if (!pass)
        return 0;
    int64_t pending = 1;
    if (!r->readPending.compare_exchange_strong(pending, 0, std::memory_order_seq_cst))
        return 0;
    return static_cast<int32_t>(r->imp->DoAllLinkReadLoop(r->index, r->imp->m_AlgoLists[r->index]));
}

size_t CTembrixImp::DoAllLinkReadLoop(int shard, std::vector<CKivTcp*>& list) {
    list.clear();
    CKivTcpList* l = m_ReadTable.GetList(shard);
    if (!l || l->CpyReadClientsToList(list) == 0)
        return 0;
    // Bits given from here on re-register the stream, and their producer's
    // wake-up finds the read-pending flag already cleared by the poll: the
    // next pass takes them.
    for (CKivTcp* t : list) {
        if (t->Machine().GetState() != kLinkClosed || t->IsMpMaster())
            t->OnArrayReadLoop();
        t->Release();
    }
    return list.size();
}

int32_t CTembrixImp::AlgoTick1msCb(void* rec) {
    KivAlgoShardRec* r = static_cast<KivAlgoShardRec*>(rec);
    if (!r)
        return 0;
    CKivShardPass pass(&r->passes, r->imp);
    if (!pass)
        return 0;
    return static_cast<int32_t>(r->imp->DoAllLink1MSLoop(r->index, r->imp->m_AlgoLists[r->index]));
}

size_t CTembrixImp::DoAllLink1MSLoop(int shard, std::vector<CKivTcp*>& list) {
    list.clear();
    CKivTcpList* l = m_SendTable.GetList(shard);
    if (!l)
        return 0;
    // The walk already dropped the idle and unconnected streams. The list
    // keeps its references: only this thread unlinks from it.
    const size_t live = l->Cpy1MSEventsClientToList(list);
    for (CKivTcp* t : list)
        t->OnArray1MSLoop();
    return live;
}

void CTembrixImp::AlgoJobCb(void* rec, void* job) {
    KivAlgoShardRec* r = static_cast<KivAlgoShardRec*>(rec);
    CRefJob* j = static_cast<CRefJob*>(job);
    if (!j)
        return;
    if (!r || !r->imp) {
        kiv_job_free(j);
        return;
    }
    // A closed engine's jobs only release lives: counted or not, they stay
    // away from the streams' state.
    CKivShardPass pass(&r->passes, r->imp);
    r->imp->AlgoTickJob(r->index, j);
}

void CTembrixImp::AlgoTickJob(int, CRefJob* job) {
    const int type = kiv_job_gettype(job);
    CKivTcp* tcp = kiv_job_gettcp(job);
    if (IsClosed()) {
        // Only the life release still happens after the close.
        kiv_job_run_release_life(job);
        kiv_job_release(job);
        return;
    }
    if (type == DORELEASELIFE) {
        kiv_job_run_release_life(job);
    } else if (IsMachineJob(type)) {
        if (tcp) {
            tcp->Machine().RunJob(type, kiv_job_getbuff(job), kiv_job_getcode(job));
            if (type == kJobTimer1s)
                tcp->CheckMpRecoverWindow();
            // The window bit of job 28 is the stream's part.
            if (type == DOSENDACKS && (kiv_job_getcode(job) & CKivSocket::kTimerWorkWindow))
                tcp->OnTimerWindowUpdate();
        }
    } else if (IsStreamJob(type)) {
        if (tcp)
            tcp->OnAlgoJob(job);
    } else {
        DebugStr("Unknow Job %d\n", type);
    }
    if (tcp)
        tcp->SetLastActivity(NowMs());
    kiv_job_release(job);
}

void CTembrixImp::AlgoJobFreeCb(void* job) { kiv_job_free(job); }

// ============================================================ event role

void CTembrixImp::EventTick50msCb(void* rec) {
    KivEventShardRec* r = static_cast<KivEventShardRec*>(rec);
    if (!r)
        return;
    CKivShardPass pass(&r->passes, r->imp);
    if (!pass)
        return;
    const uint64_t now = NowMs();
    if (r->lastTick == 0) {
        r->lastTick = now;
        return;
    }
    if (!Elapsed(now, r->lastTick, kKivTickMs))
        return;
    r->lastTick = now;
    if (!Elapsed(now, r->lastMaint, kKivSecondMs))
        return;
    r->lastMaint = now;
    CTembrixImp* e = r->imp;
    CCallBackTimeOut w("CTembrixImp::EventMaint1000ms", kKivMaintWatchMs);
    const int32_t step = e->m_nEventShards > 0 ? e->m_nEventShards : 1;
    for (int32_t i = r->index; i < e->m_ClientTable.GetListCount(); i += step) {
        CKivTcpList* l = e->m_ClientTable.GetList(i);
        l->DropBrokenClients();
        l->CheckPool();
    }
}

void CTembrixImp::EventJobCb(void* rec, void* job) {
    CRefJob* j = static_cast<CRefJob*>(job);
    KivEventShardRec* r = static_cast<KivEventShardRec*>(rec);
    CKivShardPass pass(r ? &r->passes : nullptr, r ? r->imp : nullptr);
    CTembrixImp* e = OpenEngineOf(r, j);
    if (!e)
        return;
    const int type = kiv_job_gettype(j);
    CKivTcp* tcp = kiv_job_gettcp(j);
    if (type == DOSECONDTIMER) {
        if (tcp) {
            tcp->OnArray1000MSLoopEvent();
            tcp->EndSecondTimerTurn();
        }
    } else if (type == DOLOOPCLIENTS) {
        if (tcp) {
            if (IKivTcpSink* sink = tcp->GetTcpSink()) {
                CCallBackTimeOut w("OnLoopClientsEvent", kKivCallbackLimitMs);
                sink->OnLoopClientsEvent(kiv_job_getcode(j), kiv_job_getbuff(j), tcp);
            }
        }
    } else if (tcp) {
        e->DoFireEventV(type, tcp, kiv_job_getpkt(j), kiv_job_getcode(j), kiv_job_getdestcp(j));
    }
    kiv_job_release(j);
}

void CTembrixImp::EventJobFreeCb(void* job) { kiv_job_free(job); }

// ============================================================ timer role

void CTembrixImp::TimerTick50msCb(void* rec) {
    KivTimerShardRec* r = static_cast<KivTimerShardRec*>(rec);
    if (!r)
        return;
    CKivShardPass pass(&r->passes, r->imp);
    if (!pass)
        return;
    CTembrixImp* e = r->imp;
    const uint64_t now = NowMs();
    if (r->last50 == 0) {
        r->last50 = now;
        return;
    }
    if (!Elapsed(now, r->last50, kKivTickMs))
        return;
    r->last50 = now;
    e->Timer50Pass(*r, now);
    KivFilterSweepIfDue(r->index, now, &r->lastSweep, e->m_FilterIP, e->m_FilterLimite, e->m_FilterBlackIP);
    if (r->index == e->m_nTimerShards - 1 && Elapsed(now, r->lastPool, kKivPoolCheckMs)) {
        r->lastPool = now;
        GetKivTcpPool(0)->CheckPool();
        GetKivBuffPool()->CheckPool();
    }
    e->Timer1sPass(*r, now);
}

void CTembrixImp::Timer50Pass(KivTimerShardRec& rec, uint64_t) {
    std::vector<CKivTcp*>& list = m_TimerLists[rec.index];
    list.clear();
    CKivTcpList* l = m_TimerTable.GetList(rec.index);
    if (!l)
        return;
    l->Cpy50MSEventsClientToList(list);
    for (CKivTcp* t : list) {
        t->OnArray50MSLoop();
        const uint32_t bits = t->Machine().m_nTimerWork.exchange(0, std::memory_order_acq_rel);
        if (bits && PostRunEvent(t, DOSENDACKS, nullptr, static_cast<int>(bits)) != 0)
            t->Machine().m_nTimerWork.fetch_or(bits, std::memory_order_acq_rel);
        t->Release();
    }
}

void CTembrixImp::Timer1sPass(KivTimerShardRec& rec, uint64_t now) {
    if (!Elapsed(now, rec.last1s, kKivSecondMs))
        return;
    rec.last1s = now;
    std::vector<CKivTcp*>& list = m_TimerLists[rec.index];
    list.clear();
    CKivTcpList* l = m_TimerTable.GetList(rec.index);
    if (!l)
        return;
    l->Cpy1000MSEventsClientToList(list);
    for (CKivTcp* t : list) {
        t->Machine().PostTimer1s();
        if (t->TakeSecondTimerTurn(now) && PostSecondTimerJob(t) != 0)
            t->EndSecondTimerTurn();
        t->Release();
    }
}

void CTembrixImp::TimerJobCb(void* rec, void* job) {
    KivTimerShardRec* r = static_cast<KivTimerShardRec*>(rec);
    CRefJob* j = static_cast<CRefJob*>(job);
    CKivShardPass pass(r ? &r->passes : nullptr, r ? r->imp : nullptr);
    CTembrixImp* e = OpenEngineOf(r, j);
    if (!e)
        return;
    const int type = kiv_job_gettype(j);
    CKivTcp* tcp = kiv_job_gettcp(j);
    if (type == DOADDTIMERLINK && tcp) {
        e->m_TimerTable.AddKivTcp(tcp);
        tcp->SetLastActivity(NowMs());
    } else if (type == DOLOOPCLIENTS) {
        e->DoAllLinkLoop(r->index, kiv_job_getcode(j), kiv_job_getbuff(j), e->m_TimerLists[r->index]);
    }
    kiv_job_release(j);
}

void CTembrixImp::DoAllLinkLoop(int shard, int code, IKivBuff* buff, std::vector<CKivTcp*>& list) {
    list.clear();
    CKivTcpList* l = m_TimerTable.GetList(shard);
    if (!l)
        return;
    l->Cpy50MSEventsClientToList(list);
    for (CKivTcp* t : list) {
        if (t->GetTcpSink()) {
            const int32_t s = m_Route.EventShard(t->GetStreamID());
            if (s != kNoShard) {
                if (CRefJob* job = kiv_job_construct()) {
                    kiv_job_init(job, t, DOLOOPCLIENTS, static_cast<CKivBuff*>(buff), code);
                    if (kiv_thread_pool_shard_post(KIV_ROLE_EVT, static_cast<uint64_t>(s), &m_EventShards[s], job) != 0)
                        kiv_job_release(job);
                }
            }
        }
        t->Release();
    }
}

// ============================================================ P2P and file roles

void CTembrixImp::P2pTick50msCb(void* rec) {
    KivP2pShardRec* r = static_cast<KivP2pShardRec*>(rec);
    if (!r || !r->imp || r->imp->IsClosed())
        return;
    CTembrixImp* e = r->imp;
    const uint64_t now = NowMs();
    if (r->lastRun == 0)
        r->lastRun = now;
    const uint64_t due = e->m_P2pClient.NextDue();
    const bool early = due && static_cast<int64_t>(now - due) >= 0;
    if (!early && !Elapsed(now, r->lastRun, kKivTickMs))
        return;
    r->lastRun = now;
    e->m_TransM.DickChannels();
    e->m_P2pClient.P2pMainLoop();
    IKivTcpSink* sink = e->GetSink();
    if (e->m_bTimer.load(std::memory_order_relaxed) && sink) {
        CCallBackTimeOut w("CTembrixImp::KIVTIMER", kKivCallbackLimitMs);
        sink->OnTembrixTimer();
    }
    if (Elapsed(now, r->last2s, kKivP2pSweepMs)) {
        r->last2s = now;
        e->m_P2pServer.RemoveP2pWorksTimeOut();
        e->m_Relay.ClearTimeOutNode(static_cast<int64_t>(now));
    }
    if (Elapsed(now, r->last5s, kKivRelayRateMs)) {
        r->last5s = now;
        const int64_t total = e->m_Relay.RelayedBytes();
        e->m_nRelayInRate.store((total - e->m_nRelayInPrev) / 5, std::memory_order_relaxed);
        e->m_nRelayOutRate.store((total - e->m_nRelayOutPrev) / 5, std::memory_order_relaxed);
        e->m_nRelayInPrev = e->m_nRelayOutPrev = total;
    }
    if (Elapsed(now, r->lastStatus, static_cast<uint64_t>(r->statusMs))) {
        r->lastStatus = now;
        e->LogStatusLine();
    }
}

void CTembrixImp::LogStatusLine() {
    CKivBuffPool* pool = GetKivBuffPool();
    int64_t parked = 0;
    for (int c = 0; c < kKivBuffClasses; ++c)
        parked += pool->GetParkedCount(c);
    CKivTools* tools = KivGetKivTools();
    DebugStr("*** Kiv: %u Internal KIVBUFF COUNT: %d - %d ***Clients: %d - %d - %s - idlecount:%d\n",
             static_cast<unsigned>(InstanceCount()), static_cast<int>(tools->GetKivBuffCount()),
             static_cast<int>(m_FilterIP.GetCount()), static_cast<int>(m_StreamID.GetCount()),
             static_cast<int>(GetClientsCount()), tools->GetBuffSizeInfo(), static_cast<int>(parked));
}

void CTembrixImp::P2pJobCb(void* rec, void* job) {
    CRefJob* j = static_cast<CRefJob*>(job);
    CTembrixImp* e = OpenEngineOf(static_cast<KivP2pShardRec*>(rec), j);
    if (!e)
        return;
    if (kiv_job_gettype(j) == DOPUNCHCHANNELS)
        e->m_TransM.DickChannels();
    else
        e->RunP2pJob(j);
    kiv_job_free(job);
}

uint64_t CTembrixImp::P2pNextDue(void* rec) {
    KivP2pShardRec* r = static_cast<KivP2pShardRec*>(rec);
    if (!r || !r->imp || r->imp->IsClosed())
        return 0;
    return r->imp->m_P2pClient.NextDue();
}

void CTembrixImp::P2pJobFreeCb(void* job) { kiv_job_free(job); }

void CTembrixImp::FileJobCb(void* rec, void* job) {
    KivFileShardRec* r = static_cast<KivFileShardRec*>(rec);
    CRefJob* j = static_cast<CRefJob*>(job);
    if (!j)
        return;
    if (!r || !r->imp) {
        kiv_job_free(j);
        return;
    }
    CKivShardPass pass(&r->passes, r->imp);
    CKivTcp* tcp = kiv_job_gettcp(j);
    if (!r->imp->IsClosed() && tcp) {
        if (kiv_job_gettype(j) == DOFILEWRITE)
            tcp->ThreadWriteFileBuffs();
        else if (kiv_job_gettype(j) == DOFILEREAD)
            tcp->ThreadReadFileBuffsForSend();
    }
    kiv_job_release(j);
}

int CTembrixImp::PostFileEvent(CKivTcp* tcp, int type) {
    if (IsClosed() || !tcp)
        return -1;
    const int32_t shard = KivFileShard(true, tcp->GetStreamID());
    if (!m_FileShards[shard].evt.load(std::memory_order_acquire))
        return -1;
    CRefJob* job = kiv_job_construct();
    if (!job)
        return -1;
    kiv_job_init(job, tcp, type, nullptr, 0);
    if (kiv_thread_pool_shard_post(KIV_ROLE_FILE, static_cast<uint64_t>(shard), &m_FileShards[shard], job) == 0)
        return 0;
    kiv_job_release(job);
    return -1;
}

void CTembrixImp::FileJobFreeCb(void* job) { kiv_job_free(job); }
