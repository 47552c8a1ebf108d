/*
 * Builds, shares and frees the job records that carry work to the worker shards, and works out
 * which shard a job belongs to. A record is placed inside a pooled buffer, filled by one of the
 * init functions and handed to kiv_job_post. It ends in kiv_job_free, which settles a type 23
 * job's life release before dropping the job's own count. Routing takes a stream id modulo the
 * counts published by Start, and after Stop every lookup yields kNoShard.
 */
#include "engine/RefJob.h"

#include <string.h>

#include <new>

#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/PacketRef.h"
#include "io/kiv_thread_pool.h"

namespace {
constexpr uintptr_t kJobAlign = alignof(CRefJob);
// Room for the record plus the worst padding. With an alignment of 8, data ending in address digit
// 5 is rounded up to the next multiple of 8, which skips 3 bytes; at most 7 are ever skipped.
constexpr int kJobRoom = static_cast<int>(sizeof(CRefJob) + kJobAlign - 1);

// Relaxed is enough for the hook: the stream unit installs it once, before
// any stream exists that a job could name.
std::atomic<KivJobLifeReleaseFn> g_lifeRelease{nullptr};

// Each pointer is nulled before its release, so a second pass, such as kiv_job_release after
// kiv_job_reset, finds null and gives nothing back twice.
void DropRefs(CRefJob* j) {
    if (CKivBuff* b = j->buff) {
        j->buff = nullptr;
        b->Release();
    }
    if (CPacketRef* p = j->pkt) {
        j->pkt = nullptr;
        kiv_packetref_release(p);
    }
    if (CRef* s = j->stream) {
        j->stream = nullptr;
        s->Release();
    }
    if (CRef* s = j->destcp) {
        j->destcp = nullptr;
        s->Release();
    }
}

void ClearFields(CRefJob* j) {
    j->type = 0;
    j->code = 0;
    j->imp = nullptr;
    j->index = 0;
}

// Overwrites the stream pointer without releasing an earlier one, so the record must be fresh from
// kiv_job_construct or emptied by kiv_job_reset. The same holds for the buffer and packet in the
// two callers.
void InitCommon(CRefJob* j, CRef* stream, int type, int32_t code) {
    j->imp = nullptr;
    j->index = 0;
    if (stream)
        stream->AddRef();
    j->stream = stream;
    j->type = static_cast<uint8_t>(type);
    j->code = code;
}
}  // namespace

CRefJob* kiv_job_construct() {
    CKivBuff* b = GetEmptyKivBuff(kJobRoom);
    if (!b)
        return nullptr;
    unsigned char* d = b->ChangePoint(kJobRoom, 1);
    if (!d) {
        b->Release();
        DebugStr("kiv_job_construct: no storage\n");
        return nullptr;
    }
    memset(d, 0, kJobRoom);
    uintptr_t a = (reinterpret_cast<uintptr_t>(d) + kJobAlign - 1) & ~(kJobAlign - 1);
    CRefJob* j = new (reinterpret_cast<void*>(a)) CRefJob();
    j->owner = b;
    j->ref.store(1, std::memory_order_relaxed);
    return j;
}

void kiv_job_init_ref(CRefJob* job, CRef* stream, int type, CKivBuff* buff, int32_t code) {
    if (!job)
        return;
    InitCommon(job, stream, type, code);
    if (buff)
        buff->AddRef();
    job->buff = buff;
}

void kiv_job_initv_ref(CRefJob* job, CRef* stream, int type, CPacketRef* pkt, int32_t code) {
    if (!job)
        return;
    InitCommon(job, stream, type, code);
    if (pkt)
        kiv_packetref_addref(pkt);
    job->pkt = pkt;
}

void kiv_job_setparam_ref(CRefJob* job, CRef* second, uint64_t user) {
    if (!job)
        return;
    job->user = user;
    // The new reference is taken before the old one is dropped, so passing the stream already held
    // cannot bring its count to zero in between. A null second changes only the user value and
    // keeps the stream held so far.
    if (second) {
        second->AddRef();
        if (CRef* old = job->destcp)
            old->Release();
        job->destcp = second;
    }
}

void kiv_job_set_impindex(CRefJob* job, CTembrixImp* imp, int32_t index) {
    if (!job)
        return;
    job->imp = imp;
    job->index = index;
}

// The pointers these getters return are borrowed: no reference is added, so they hold only as long
// as the job does. A caller that keeps one longer adds its own.
CRef* kiv_job_getstreamref(const CRefJob* job) { return job ? job->stream : nullptr; }
CRef* kiv_job_getdestref(const CRefJob* job) { return job ? job->destcp : nullptr; }
CKivBuff* kiv_job_getbuff(const CRefJob* job) { return job ? job->buff : nullptr; }
CPacketRef* kiv_job_getpkt(const CRefJob* job) { return job ? job->pkt : nullptr; }
uint64_t kiv_job_getuserdata(const CRefJob* job) { return job ? job->user : 0; }
int kiv_job_gettype(const CRefJob* job) { return job ? job->type : 0; }
int32_t kiv_job_getcode(const CRefJob* job) { return job ? job->code : 0; }
CTembrixImp* kiv_job_getimp(const CRefJob* job) { return job ? job->imp : nullptr; }
int32_t kiv_job_getindex(const CRefJob* job) { return job ? job->index : 0; }

int64_t kiv_job_addref(CRefJob* job) { return job ? job->ref.fetch_add(1, std::memory_order_relaxed) + 1 : 0; }

void kiv_job_release(CRefJob* job) {
    if (!job)
        return;
    // acq_rel: the last holder sees every write the others made to the record.
    if (job->ref.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0)
        return;
    DropRefs(job);
    ClearFields(job);
    // The record lies inside this buffer, so the pointer is copied out and the destructor run
    // before the buffer goes back; nothing may touch the job after that release.
    CKivBuff* owner = job->owner;
    job->owner = nullptr;
    job->~CRefJob();
    if (owner)
        owner->Release();
}

void kiv_job_reset(CRefJob* job) {
    if (!job)
        return;
    DropRefs(job);
    ClearFields(job);
}

void kiv_job_set_life_release(KivJobLifeReleaseFn fn) { g_lifeRelease.store(fn, std::memory_order_relaxed); }

KivJobLifeReleaseFn kiv_job_get_life_release() { return g_lifeRelease.load(std::memory_order_relaxed); }

void kiv_job_run_release_life(CRefJob* job) {
    if (!job || job->type != DORELEASELIFE || !job->stream)
        return;
    KivJobLifeReleaseFn fn = g_lifeRelease.load(std::memory_order_relaxed);
    if (!fn) {
        DebugStr("kiv_job: no life release installed, job 23 keeps its stream\n");
        return;
    }
    // The job's own stream reference stays until the job is released; the
    // life release takes the stream's own life and plain reference.
    CRef* s = job->stream;
    // Cleared before the call, so the kiv_job_free that follows a job already run sees type 0,
    // skips the life release and drops only the job's own reference.
    job->type = 0;
    fn(s);
}

void kiv_job_free(void* job) {
    CRefJob* j = static_cast<CRefJob*>(job);
    // Must come first: kiv_job_release nulls the stream that the life release needs.
    kiv_job_run_release_life(j);
    kiv_job_release(j);
}

// ---- routing ------------------------------------------------------------------

void CKivShardRoute::Start(const KivShardCounts& c) {
    m_blockSize.store(c.blockSize, std::memory_order_relaxed);
    m_algo.store(c.algoShards, std::memory_order_relaxed);
    m_event.store(c.eventShards, std::memory_order_relaxed);
    m_timer.store(c.timerShards, std::memory_order_relaxed);
    m_p2p.store(c.p2pShard, std::memory_order_relaxed);
}

// A block size and timer count of 0 make ModuloBelow refuse every id, and the P2P index becomes
// kNoShard.
void CKivShardRoute::Stop() { Start(KivShardCounts{0, 0, 0, 0, kNoShard}); }

KivShardCounts CKivShardRoute::Get() const {
    return KivShardCounts{m_blockSize.load(std::memory_order_relaxed), m_algo.load(std::memory_order_relaxed),
                          m_event.load(std::memory_order_relaxed), m_timer.load(std::memory_order_relaxed),
                          m_p2p.load(std::memory_order_relaxed)};
}

namespace {
// With modulus 32 and count 4, id 66 gives shard 2, while id 70 gives 6, which no registered shard
// has, so kNoShard. The modulus test also keeps a stopped route from dividing by zero.
int32_t ModuloBelow(uint16_t id, int32_t modulus, int32_t count) {
    if (modulus <= 0)
        return kNoShard;
    int32_t s = id % modulus;
    return s < count ? s : kNoShard;
}
}  // namespace

int32_t CKivShardRoute::AlgoShard(uint16_t streamId) const {
    return ModuloBelow(streamId, m_blockSize.load(std::memory_order_relaxed), m_algo.load(std::memory_order_relaxed));
}

int32_t CKivShardRoute::EventShard(uint16_t streamId) const {
    return ModuloBelow(streamId, m_blockSize.load(std::memory_order_relaxed), m_event.load(std::memory_order_relaxed));
}

int32_t CKivShardRoute::TimerShard(uint16_t streamId) const {
    // Loaded once, so modulus and count agree even if Start runs meanwhile.
    int32_t n = m_timer.load(std::memory_order_relaxed);
    return ModuloBelow(streamId, n, n);
}

int32_t CKivShardRoute::P2pShard() const { return m_p2p.load(std::memory_order_relaxed); }

int32_t CKivShardRoute::RunEventShard(int type, bool hasStream, uint16_t streamId, int* role) const {
    int r;
    int32_t s;
    // Tested before the type: a type 25 job without a stream also goes to the P2P shard.
    if (!hasStream) {
        r = KIV_ROLE_P2P;
        s = P2pShard();
    } else if (type == DOADDTIMERLINK) {
        r = KIV_ROLE_TIMER;
        s = TimerShard(streamId);
    } else {
        r = KIV_ROLE_ALGO;
        s = AlgoShard(streamId);
    }
    if (role)
        *role = r;
    return s;
}

// Uses up the caller's count on both outcomes, so a caller that needs the job afterwards takes
// another with kiv_job_addref first.
int kiv_job_post(int role, uint64_t key, void* owner, CRefJob* job) {
    if (!job)
        return -1;
    if (kiv_thread_pool_shard_post(role, key, owner, job) == 0)
        return 0;
    kiv_job_free(job);
    return -1;
}
