// Jobs that streams build themselves (user events, jobs for another stream)
// and the one-second event job of their second timers.

#include "engine/TembrixImp.h"
#include "io/kiv_thread_pool.h"

int CTembrixImp::PostRunEvent(CRefJob* job) {
    if (!job)
        return -1;
    CKivTcp* tcp = kiv_job_gettcp(job);
    const int32_t shard = IsClosed() || !tcp ? kNoShard : m_Route.AlgoShard(tcp->GetStreamID());
    if (shard == kNoShard) {
        kiv_job_release(job);
        return -1;
    }
    return kiv_job_post(KIV_ROLE_ALGO, static_cast<uint64_t>(shard), &m_AlgoShards[shard], job);
}

int CTembrixImp::PostSecondTimerJob(CKivTcp* tcp) {
    // Every stream's second timers run on event shard 0.
    if (IsClosed() || !tcp || m_Route.Get().eventShards < 1)
        return -1;
    CRefJob* job = kiv_job_construct();
    if (!job)
        return -1;
    kiv_job_init(job, tcp, DOSECONDTIMER, nullptr, 0);
    return kiv_job_post(KIV_ROLE_EVT, 0, &m_EventShards[0], job);
}
