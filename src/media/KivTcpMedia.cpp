// The stream's media members and the seam through which its media push
// reaches it.

#include "media/KivTcpMedia.h"

#include "base/CallBackTimeOut.h"
#include "base/UdpHead.h"
#include "stream/KivTcp.h"

namespace {
constexpr int32_t kLargestPayload = 0xFFFF;
}  // namespace

// ---------------------------------------------------------------- stream members

CKivFrame* CKivTcp::GetNewFrame() {
    CKivFrame* f = static_cast<CKivFrame*>(static_cast<CRef*>(m_FramePool.GetNewRef()));
    f->SetOwner(this, MediaPayload());
    return f;
}

unsigned CKivTcp::MediaPayload() {
    int32_t n = m_nMaxPayload.load(std::memory_order_relaxed);
    if (n <= 0) {
        const int32_t packet = m_Sock.m_Cfg.w[KivCfg::kPacketSize];
        if (packet > kUdpHeadSize)
            n = packet - kUdpHeadSize;
    }
    if (n <= 0 || n > kLargestPayload)
        return kFifoDefaultMaxPayload;
    return static_cast<unsigned>(n);
}

void CKivTcp::OnMediaPushLostFrame(uint32_t tag, uint16_t subStreamId, int code, int count) {
    if (IsLocalClose())
        return;
    IKivTcpSink* sink = GetTcpSink();
    if (!sink)
        return;
    CCallBackTimeOut w("OnMediaPushFrameEvent", kCallBackMs);
    sink->OnMediaPushFrameEvent(this, tag, subStreamId, code, count);
    sink->OnTcpCongestionNotify(this, static_cast<float>(m_Sock.m_nLastLoss.Get()), m_Sock.m_Info.GetCurrentSpeed(1),
                                m_Sock.m_Rtt.m_nLatest.Get());
}

int CKivTcp::DoMediaPass(bool drain) { return m_MediaPush.RunPass(drain); }

void CKivTcp::ClearAVFrames() { m_MediaPush._ClearFrames(); }

void CKivTcp::WakeMediaIfQueued() {
    if (!m_Sock.IsNetStateConnected())
        return;
    CTempArray<CKivBuff>* q = m_Sock.PeekFrameQueue();
    if (m_MediaPush.QueuedFrames() > 0 || (q && q->GetCount() > 0))
        RegisterToReadLinks(kTcpSMediaPush);
}

// ---------------------------------------------------------------- the seam

long CKivTcpMediaSeam::IsConnected() { return m_t->IsConnected(); }

long CKivTcpMediaSeam::SendArray(CFifoArray* queue, int channel) { return m_t->SendArray(queue, channel, 0, 0, 0); }

CKivFrame* CKivTcpMediaSeam::GetNewFrame() { return m_t->GetNewFrame(); }

unsigned CKivTcpMediaSeam::GetMaxPayload() { return m_t->MediaPayload(); }

void CKivTcpMediaSeam::OnMediaPushLostFrame(uint32_t tag, uint16_t subStreamId, int code, int count) {
    m_t->OnMediaPushLostFrame(tag, subStreamId, code, count);
}

CTempArray<CKivBuff>* CKivTcpMediaSeam::GetMediaQueue() { return m_t->Machine().FrameQueue(); }

CTempArray<CKivBuff>* CKivTcpMediaSeam::PeekMediaQueue() { return m_t->Machine().PeekFrameQueue(); }

void CKivTcpMediaSeam::ClearMediaQueue() { m_t->Machine().ClearFrames(); }

void CKivTcpMediaSeam::WakeMedia() { m_t->RegisterToReadLinks(kTcpSMediaPush); }

bool CKivTcpMediaSeam::IsMediaClosed() { return m_t->IsLocalClose() || m_t->GetEngine() == nullptr; }

uint16_t CKivTcpMediaSeam::GetMediaStreamID() { return m_t->GetStreamID(); }

uint16_t CKivTcpMediaSeam::GetMediaDesStreamID() { return m_t->GetDesStreamID(); }
