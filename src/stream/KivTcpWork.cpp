// The stream's worker: its passes on the algorithm shard, acknowledgement
// intake on the receiving thread, and the stream jobs of the algorithm role.

#include "engine/RefJob.h"
#include "stream/KivTcp.h"

void CKivTcp::OnArrayReadLoop() { m_ListFields.takenBits.store(0, std::memory_order_seq_cst); }

void CKivTcp::OnArray1MSLoop() {}

int CKivTcp::OnRecvAckBuff(CKivBuff*) { return 0; }

void CKivTcp::OnAlgoJob(CRefJob* job) {
    switch (kiv_job_gettype(job)) {
        case DOPOSTEVENT:
            DoPostEventJob(job);
            break;
        case DOPROCESSFILECMD:
            DoProcessFileCmdJob(job);
            break;
        case DOWNDUPDATE:
            OnWindowUpdateJob();
            break;
        default:
            break;
    }
}
