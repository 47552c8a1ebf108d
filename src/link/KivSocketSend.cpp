// Filling the channels from the FIFOs, the pacer, the row sends and the
// send-side queries.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "link/KivSocket.h"
#include "link/KivSocketDetail.h"

using namespace kiv_socket;

bool CKivSocket::IsMpSession() { return LinkState()->m_bMultipathMember || m_pTcp->IsMpMaster(); }

bool CKivSocket::IsMpPath() { return LinkState()->m_bMultipathMember && !m_pTcp->IsMpMaster(); }

int CKivSocket::FillChannelBuffs(int channel) {
    const int ch = channel ? 1 : 0;
    if (ch == 1 && m_bFrozen && Span(Now(), m_tFreeze) > static_cast<int64_t>(kFreezeFillMs))
        return 0;
    return IsMpPath() ? MpFillChannelBuffs(ch) : SpFillChannelBuffs(ch);
}

int CKivSocket::SpFillChannelBuffs(int channel) {
    if (m_nState.Get() != kLinkConnected || m_SendFifo[channel].GetCount() == 0)
        return 1;
    return MoveIntoChannel(m_SendFifo[channel], channel);
}

int CKivSocket::MpFillChannelBuffs(int channel) {
    if (m_nState.Get() != kLinkConnected)
        return 1;
    IRef* ref = nullptr;
    CKivSocket* master = m_pTcp->AcquireMpMaster(&ref);
    if (!master) {
        if (ref)
            ref->Release();
        return 0;
    }
    CFifoArray& src = master->m_SendFifo[channel];
    int h = 1;
    if (src.GetCount() > 0 && MpGatePassed(master, channel))
        h = MoveIntoChannel(src, channel);
    if (ref)
        ref->Release();
    return h;
}

bool CKivSocket::MpGatePassed(CKivSocket* master, int channel) {
    CKivStreamLinkState* st = master->LinkState();
    if (st->m_bMpGatePassed[channel].load(std::memory_order_acquire))
        return true;
    CKivBuff* front = master->m_SendFifo[channel].TryGetBuff();
    if (!front)
        return false;
    const uint32_t from = st->m_nMpMarkFrom[channel].load(std::memory_order_acquire);
    const UdpHead* h = front->EnsureHead();
    // Copies sent again may go any way; queued packets are in index order.
    const bool passed = front->m_bCopied || static_cast<int32_t>(h->nMsgIndex - from) >= 0;
    front->Release();
    if (passed)
        st->m_bMpGatePassed[channel].store(true, std::memory_order_release);
    return passed;
}

int CKivSocket::MoveIntoChannel(CFifoArray& src, int channel) {
    CChannel& sc = m_SendChannel[channel];
    CChannel::FillLimits limits = sc.GetFillLimits();
    const bool path = IsMpPath();
    const bool session = path || IsMpSession();
    // A path obeys the window its master's far end announces: its own far
    // end delivers nothing and would never close.
    if (path)
        limits.peerWnd = std::min<int64_t>(limits.peerWnd, m_pTcp->GetMpMasterRecvWindow());
    const uint32_t markFrom = LinkState()->m_nMpMarkFrom[channel].load(std::memory_order_relaxed);
    int h = sc.IsHungry(limits);
    bool moved = false;
    while (h) {
        CKivBuff* b = src.GetBuff();
        if (!b)
            break;
        // Every packet a path takes, every copy sent again and what its
        // master queued after joining carries the mark: the far end orders
        // it by its multipath sequence, not as its own.
        if (session) {
            UdpHead* hd = b->EnsureHead();
            if (path || b->m_bCopied || static_cast<int32_t>(hd->nMsgIndex - markFrom) >= 0) {
                hd->bFlags |= kUdpFlagChainNode;
                if (b->GetLen() >= kUdpHeadSize)
                    b->GetBuff()[offsetof(UdpHead, bFlags)] |= kUdpFlagChainNode;
            }
        }
        b->SetTo(m_pSubUdp);
        b->SetToAddr(SA(m_pRemoteAddr));
        sc.AddSendBuff(b, 0);
        b->Release();
        moved = true;
        h = sc.IsHungry(limits);
    }
    if (moved)
        m_bIdle = 0;
    return h;
}

void CKivSocket::SendArray(CFifoArray* src, int channel, long post, long frame, long sub) {
    if (!src || src->GetTotalBuffLength() == 0)
        return;
    const int ch = channel ? 1 : 0;
    m_bIdle = 0;
    if (frame)
        m_SendFifo[ch].BuildSendBuff2Frame(src, static_cast<int>(frame), static_cast<int>(sub));
    else
        m_SendFifo[ch].BuildSendBuff(src, static_cast<int>(sub));
    if (post)
        m_pTcp->PostFillBuff(ch);
}

int CKivSocket::SendBuff(int channel, const unsigned char* data, int len, int frame) {
    const int ch = channel ? 1 : 0;
    if (!IsConnected() || !data || len <= 0)
        return 0;
    const int ok = frame ? m_SendFifo[ch].BuildSendBuff2Frame(data, len, frame, 0, 0)
                         : m_SendFifo[ch].BuildSendBuff(data, len, 1, 0, 0);
    if (ok)
        m_bIdle = 0;
    return ok;
}

void CKivSocket::SendBuffs() {
    // The channels' resend and probe checks read the cached tick, which only
    // received datagrams refresh otherwise: a link that hears nothing would
    // probe against a time that stands still.
    GetTimer()->UpdateCachedTickCount();
    // That reading serves the whole turn.
    const uint64_t now = static_cast<uint64_t>(GetTimer()->GetCachedTickCount());
    CKivPassTick pass(now);
    const int64_t W = m_WindowControl.GetRate();
    const int64_t R = m_Cfg.w[KivCfg::kFixedRate] ? m_Cfg.w[KivCfg::kFixedRate] : W;
    const int32_t d = std::abs(static_cast<int32_t>(now - m_tLastPace.Get()));
    m_tLastPace = now;
    int64_t b;
    if (d <= 0) {
        b = m_nBucket;
        if (b <= 0)
            return;
    } else {
        int64_t c = static_cast<int64_t>(std::min<__int128>(static_cast<__int128>(R) * d, INT64_MAX / 4));
        if (m_nPeerMinLoss > kBoostMinPeerLoss && m_Cfg.w[KivCfg::kFixedRate] == 0) {
            const int64_t x = m_nPeerMinLoss - m_WindowControl.GetExpectLost();
            if (x > 0)
                c = std::min(c + c * (x + kBoostExtraPercent) / 100, 2 * c);
        }
        const int64_t K = std::min(std::max<int64_t>(W * kBucketRateMs, kBucketReset), kBucketCapMax);
        if (m_nBucket < K)
            m_nBucket = std::min(m_nBucket + c, K);
        else
            m_nBucket = K;
        b = m_nBucket;
        if (b <= 0)
            return;
    }
    const int n = b > kBudgetCapBucket ? kBudgetCap : static_cast<int>(b / kBucketUnit);
    if (n == 0)
        return;
    // The controller learns its rate from the byte channel only. While that
    // channel holds nothing, its rate is the floor, not a measurement:
    // charging messages to it would hold a message-only stream at 10 KB/s
    // once the first bucket is spent. Messages then go at their window.
    const bool bytesIdle = m_SendChannel[1].SendRing().GetCount() == 0 && m_SendFifo[1].GetCount() == 0;
    int b0 = n, b1 = n;
    const int64_t s0 = m_SendChannel[0].SendMultBuffs(b0);
    const int64_t s1 = m_SendChannel[1].SendMultBuffs(b1);
    const int64_t s = bytesIdle ? s1 : s0 + s1;
    if (s == 0)
        return;
    if (m_nBucket > 0)
        m_nBucket -= kBucketUnit * s;
}

int CKivSocket::IsSendTickDue() {
    if (m_WindowControl.GetMode() == CWindowControl::kModeQuick)
        return 1;
    const int64_t W = m_WindowControl.GetRate();
    if (W <= 0)
        return 1;
    const int64_t i = std::min<int64_t>(kTurnWindowRate / W, kTurnMaxGapMs);
    if (i == 0)
        return 1;
    const int64_t gap = std::llabs(static_cast<int64_t>(Now() - m_tLastPace.Get()));
    return gap >= i ? 1 : 0;
}

void CKivSocket::RowSendBuff(CKivBuff* packet) { RowSendOn(packet, KivSendLane::kNormal); }

void CKivSocket::RowSendRTPBuff(CKivBuff* packet) { RowSendOn(packet, KivSendLane::kRtp); }

void CKivSocket::RowSendOn(CKivBuff* packet, KivSendLane lane) {
    packet->SetOwnerTcp(this);
    if (m_nTransID) {
        UdpHead* h = packet->GetSendHead();
        h->bFlags |= kUdpFlagRelay;
        if (packet->m_nTail != m_nTransID) {
            h->bType |= kUdpTypeTrailer;
            packet->m_nTail = m_nTransID;
            packet->SetToAddr(SA(m_pTransServerAddr));
        }
    }
    m_pEngine->SendKivBuff(packet, lane);
}

void CKivSocket::SendMsgBuff(CKivBuff* packet) { RowSendRTPBuff(packet); }

void CKivSocket::InternalSendKivBuff(const int& channel, CKivBuff* packet) {
    // A close's FIN mark that came while the previous transmission was queued.
    packet->TakeFinMark();
    // Relaxed: handing the packet to the sender publishes it.
    packet->m_bSendState.store(1, std::memory_order_relaxed);
    // A packet addressed before the peer's address moved would be resent to
    // the old one for ever. Rewritten only on a change, so a copy still
    // queued at the sender is not written under it; a relayed link keeps
    // its relay server.
    if (!m_nTransID && !SameAddr(*packet->GetToAddr(), m_pRemoteAddr))
        packet->SetToAddr(SA(m_pRemoteAddr));
    m_SendChannel[channel ? 1 : 0].OnSendBuffBefore(packet);
    RowSendBuff(packet);
}

void CKivSocket::OnSendNewBuff(int channel, CKivBuff* packet) {
    if ((packet->m_bSendFlags & kBuffFlagClone) || m_bPostFin.Get() || !m_pTcp->IsFecEnabled())
        return;
    const int ch = channel ? 1 : 0;
    CKivFecEnGroup* g = m_SendChannel[ch].GetFecEnGroup();
    if (g->GetK() == 0) {
        const CFecChoice::Code c = CFecChoice::kFirstCode[ch];
        g->Init(c.k, c.n);
    }
    if (g->Push(packet) == 2)
        UpdateFecParmas(ch);
}

void CKivSocket::SendKivInternalMsg(const unsigned char* data, int length, int command) {
    if (m_nState.Get() != kLinkConnected || m_bPostFin.Get()) {
        DebugStr("[SendInt] DROP cmd=%d len=%d state=%d bPostFin=%d sid=%u\n", command, length, m_nState.Get(),
                 static_cast<int>(m_bPostFin.Get()), m_pTcp ? static_cast<unsigned>(m_pTcp->GetStreamID()) : 0u);
        return;
    }
    const int n = (length > 0 ? length : 0) + kInternalHeadSize;
    CKivBuff* b = GetEmptyKivBuff(n);
    unsigned char* d = b->ChangePoint(n, 1);
    if (!d) {
        b->Release();
        return;
    }
    memset(d, 0, static_cast<size_t>(n));
    d[0] = 2;
    d[1] = static_cast<uint8_t>(command);
    KivStoreBe32(d + 3, static_cast<uint32_t>(n));
    if (length > 0 && data)
        memcpy(d + kInternalHeadSize, data, static_cast<size_t>(length));
    m_pTcp->SendInternalKivCmd(0, d, n);
    b->Release();
}

void CKivSocket::FreeFrozenState() {
    if (!m_bFrozen)
        return;
    CChannel& c = m_SendChannel[1];
    // The freeze ends when an acknowledgement echoes a transmission sent after
    // it began, or when the peer acknowledged everything sent: a freeze that
    // began with only the last packets in flight is then never followed by
    // another transmission (their acknowledgement came before any probe), and
    // a single link, whose frozen byte channel takes nothing new, would hold
    // its next data for ever.
    const bool echoedPast = static_cast<int32_t>(m_nFreezeMark - c.m_nHighEcho) < 0;
    const bool allAcked = c.m_nWndBase == c.m_nNextSeq;
    if (echoedPast || allAcked) {
        m_bFrozen = 0;
        m_tFreeze = 0;
        if (IsMpSession() || m_SendFifo[1].GetCount() > 0)
            m_pTcp->PostFillBuff(1);
    }
}

void CKivSocket::ClearNoSendData(int channel) { m_SendFifo[channel ? 1 : 0].Clear(); }

int64_t CKivSocket::GetExpectWindowSize() { return m_SendChannel[1].GetExpectWindowSize(); }

int CKivSocket::IsFullBuffs(int channel) {
    if (m_nState.Get() != kLinkConnected)
        return 1;
    if (channel != 1)
        return 0;
    if (IsMpPath())
        return m_SendChannel[1].IsMaxBufferHungry() ? 0 : 1;
    return !m_SendChannel[1].IsMaxBufferHungry() || m_SendFifo[1].GetCount() > kFullFifoPackets ? 1 : 0;
}

int CKivSocket::IsNoSendBuffs() {
    return m_SendChannel[0].m_SendRing.GetCount() == 0 && m_SendChannel[1].m_SendRing.GetCount() == 0 &&
                   m_SendFifo[0].GetCount() == 0 && m_SendFifo[1].GetCount() == 0
               ? 1
               : 0;
}

int CKivSocket::IsAllSendDone(int channel) {
    const int ch = channel ? 1 : 0;
    return m_SendChannel[ch].m_SendRing.GetCount() == 0 && m_SendFifo[ch].GetCount() == 0 ? 1 : 0;
}

int64_t CKivSocket::GetAppBuffAndKivWndBuffSize() {
    int64_t n = m_SendFifo[0].GetTotalBuffLength() + m_SendFifo[1].GetTotalBuffLength();
    for (int i = 0; i < 2; ++i)
        n += m_SendChannel[i].m_SendRing.m_nHeldBytes - m_SendChannel[i].m_SendRing.m_nAckedBytes;
    return n;
}

int64_t CKivSocket::GetBuffWindow(int channel) {
    if (channel < 0 || channel > 1)
        return 0;
    return m_SendFifo[channel].GetTotalBuffLength();
}

void CKivSocket::ChanAddressBuff(CKivBuff* buff) {
    buff->SetTo(m_pSubUdp);
    buff->SetToAddr(SA(m_pRemoteAddr));
    buff->SetOwnerTcp(this);
}

void CKivSocket::PostSendEvent() { m_pEngine->PostSendEvent(m_nSendShard); }

void CKivSocket::RateSetBdp(int64_t bytes, int32_t packets) {
    CKivStreamLinkState* s = LinkState();
    s->m_nBdpBytes = bytes;
    s->m_nBdpPackets = packets;
}

void CKivSocket::RateQuickModeEntered() {
    m_nUnOrderDis = 2;
    m_nLastLoss = 0;
    m_nPeerMinLoss = 0;
    m_SendChannel[1].m_LostReturn.Reset();
    m_RecvChannel[1].m_LostCount.Reset();
    m_pTcp->PostRunEvent(kJobClearKivLost, nullptr, 0);
}

void CKivSocket::BuffOwnerMarked(CKivBuff* buff, int payloadLen) {
    if (payloadLen > 0)
        m_nSendBytes += static_cast<uint32_t>(payloadLen);
    m_BewCounter.m_nSentBytes = static_cast<int32_t>(m_nSendBytes.Get());
    // The freeze mark and the estimator pair transmit counters of the byte
    // channel; channel 0 counts its own.
    if (buff->EnsureHead()->bType & kUdpTypeChannel)
        m_BewCounter.MarkBuff(buff);
}

void CKivSocket::UpdateFecParmas(int channel) {
    const int mode = m_Cfg.w[KivCfg::kGameMode];
    const int L = m_WindowControl.GetExpectLost() + m_nPeerMinLoss;
    int k = 9, n = 10;
    if (mode == 0) {
        CFecChoice::LinkFigures fig;
        fig.peerMinLoss = m_nPeerMinLoss;
        fig.lastLoss = m_nLastLoss;
        fig.rttLatest = m_Rtt.m_nLatest.Get();
        fig.rttT1 = m_Rtt.m_nT1.Get();
        fig.rate = m_WindowControl.GetRate();
        fig.rateMode = m_WindowControl.GetMode();
        m_FecChoice.Adaptive(Now(), L, fig, &k, &n);
    } else {
        CFecChoice::ByMode(mode, L, &k, &n);
    }
    m_nFecPercent = CFecChoice::PercentOf(k, n);
    m_SendChannel[channel ? 1 : 0].GetFecEnGroup()->Init(k, n);
}
