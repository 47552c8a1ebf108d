// Event delivery: a stream's events go to its event shard as jobs, and the
// event thread calls the application's sink under a watchdog.

#include "base/CallBackTimeOut.h"
#include "base/DebugStr.h"
#include "base/KivBuff.h"
#include "base/PacketRef.h"
#include "engine/TembrixImp.h"
#include "io/kiv_thread_pool.h"

// Stream event codes.
enum : int {
    EVENT_CONNECT = 100,
    EVENT_MPATHCONNECT = 101,
    EVENT_READ = 102,
    EVENT_WRITE = 103,
    EVENT_MSGREAD = 104,
    EVENT_MSGWRITE = 105,
    EVENT_STREAMBROKEN = 106,
    EVENT_MPATHBROKEN = 107,
};

namespace {
// Data waiting for the application's read callback counts against the
// stream's receive window from the moment its event is posted until the
// callback returned: a slow reader closes the window instead of letting
// queued events pile up unseen. Messages do not count.
int PendingReadBytes(int event, CKivTcp* tcp, CPacketRef* pkt) {
    if (event != EVENT_READ || !tcp || !pkt)
        return 0;
    const int n = kiv_packetref_getpayloadlen(pkt);
    return n > 0 ? n : 0;
}
}  // namespace

void CTembrixImp::FireEventV(int event, CKivTcp* tcp, CPacketRef* pkt, int code, CKivTcp* second) {
    const int pending = PendingReadBytes(event, tcp, pkt);
    if (pending)
        tcp->UpdateRecvPendingSize(pending, 0);
    if (!m_bCallbackThread.load(std::memory_order_relaxed)) {
        DoFireEventV(event, tcp, pkt, code, second);
        return;
    }
    if (!tcp)
        return;
    // A path's reports go on its master's event thread, behind the master's
    // own connect report.
    const bool ofPath = (event == EVENT_MPATHCONNECT || event == EVENT_MPATHBROKEN) && second;
    const int32_t shard = m_Route.EventShard(ofPath ? second->GetStreamID() : tcp->GetStreamID());
    CRefJob* job = shard == kNoShard ? nullptr : kiv_job_construct();
    if (!job) {
        if (pending)
            tcp->UpdateRecvPendingSize(-pending, 0);
        return;
    }
    kiv_job_initv(job, tcp, event, pkt, code);
    if (second)
        kiv_job_setparam(job, second, 0);
    if (kiv_thread_pool_shard_post(KIV_ROLE_EVT, static_cast<uint64_t>(shard), &m_EventShards[shard], job) != 0) {
        if (pending)
            tcp->UpdateRecvPendingSize(-pending, 0);
        kiv_job_release(job);
    }
}

void CTembrixImp::DoFireEventV(int event, CKivTcp* tcp, CPacketRef* pkt, int code, CKivTcp* second) {
    if (!tcp)
        return;
    tcp->AddRef();
    IKivTcpSink* sink = tcp->GetTcpSink();
    CKivBuff* whole = pkt ? kiv_packetref_trygetcontiguousbuff(pkt) : nullptr;
    const unsigned char* data = whole ? whole->GetBuff() : nullptr;
    const int len = whole ? whole->GetLen() : 0;
    switch (event) {
        case EVENT_CONNECT: {
            CCallBackTimeOut w("OnStreamConnect", kKivCallbackLimitMs);
            if (sink)
                sink->OnStreamConnect(tcp, code);
            break;
        }
        case EVENT_MPATHCONNECT: {
            CCallBackTimeOut w("OnMPathConnect", kKivCallbackLimitMs);
            if (sink && second)
                sink->OnMPathConnect(second, tcp, code);
            break;
        }
        case EVENT_READ: {
            // FireEventV counted the bytes when it posted the event.
            if (code) {
                CCallBackTimeOut w("OnStreamReadFrame", kKivCallbackLimitMs);
                if (sink)
                    sink->OnStreamReadFrame(tcp, data, len);
            } else {
                CCallBackTimeOut w("OnStreamRead", kKivCallbackLimitMs);
                if (sink)
                    sink->OnStreamRead(tcp, data, len);
            }
            if (const int pending = PendingReadBytes(event, tcp, pkt))
                tcp->UpdateRecvPendingSize(-pending, 0);
            break;
        }
        case EVENT_WRITE: {
            if (code) {
                CCallBackTimeOut w("OnStreamWriteFrame", kKivCallbackLimitMs);
                if (sink)
                    sink->OnStreamWriteFrame(tcp, data, len);
            } else {
                CCallBackTimeOut w("OnStreamWrite", kKivCallbackLimitMs);
                if (sink)
                    sink->OnStreamWrite(tcp, data, len);
            }
            break;
        }
        case EVENT_MSGREAD: {
            CCallBackTimeOut w("OnStreamMsgRead", kKivCallbackLimitMs);
            // A plain message goes through the stream, which calls the sink
            // under its own watchdog.
            if (sink) {
                if (code)
                    sink->OnStreamMsgReadFrame(tcp, data, len);
                else
                    tcp->OnKivReadMsgEvent(data, len);
            }
            break;
        }
        case EVENT_MSGWRITE: {
            CCallBackTimeOut w("OnStreamMsgWrite", kKivCallbackLimitMs);
            if (sink) {
                if (code)
                    sink->OnStreamMsgWriteFrame(tcp, data, len);
                else
                    tcp->OnKivWriteMsgEvent(data, len);
            }
            break;
        }
        case EVENT_STREAMBROKEN: {
            CCallBackTimeOut w("OnStreamBroken", kKivCallbackLimitMs);
            if (sink) {
                DebugStr("[DoFireEventV] EVENT_STREAMBROKEN for Stream %u, pSink=%p\n",
                         static_cast<unsigned>(tcp->GetStreamID()), static_cast<void*>(sink));
                sink->OnStreamBroken(tcp);
            } else {
                DebugStr("[DoFireEventV] EVENT_STREAMBROKEN skipped: pSink=NULL for Stream %u\n",
                         static_cast<unsigned>(tcp->GetStreamID()));
            }
            break;
        }
        case EVENT_MPATHBROKEN: {
            DebugStr("[DoFireEventV] EVENT_MPATHBROKEN for Sub %u, Master %u, pSink=%p\n",
                     static_cast<unsigned>(tcp->GetStreamID()),
                     static_cast<unsigned>(second ? second->GetStreamID() : 0), static_cast<void*>(sink));
            CCallBackTimeOut w("OnMPathBroken", kKivCallbackLimitMs);
            if (sink && second)
                sink->OnMPathBroken(second, tcp);
            break;
        }
        default:
            break;
    }
    if (whole)
        whole->Release();
    tcp->Release();
}
