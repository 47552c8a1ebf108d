#include "link/Channel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "link/KivInfo.h"
#include "link/Rtt.h"
#include "link/WindowControl.h"

namespace {
int PayloadOf(CKivBuff* b) {
    const int n = b->GetLen() - kUdpHeadSize;
    return n > 0 ? n : 0;
}
// a is before b, modulo 2^32.
bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

CChannel::CChannel() {
    m_tLastAckSend[0].store(0, std::memory_order_relaxed);
    m_tLastAckSend[1].store(0, std::memory_order_relaxed);
    m_SendRing.SetChannel(this);
    m_RecvRing.SetChannel(this);
}

CChannel::~CChannel() {
    ClearKivLost();
    m_SendRing.ClearElems();
    m_RecvRing.ClearElems();
    ClearFecThings();
}

uint64_t CChannel::CachedNow() { return static_cast<uint64_t>(GetTimer()->GetCachedTickCount()); }

void CChannel::InitPoint() {
    m_SendRing.InitPt(m_pOwner);
    m_RecvRing.InitPt(m_pOwner);
    m_SendRing.SetChannel(this);
    m_RecvRing.SetChannel(this);
}

void CChannel::SetWindowSize(uint32_t n) {
    m_SendRing.InitPTSize(n);
    m_RecvRing.InitPTSize(n);
    m_nWndEnd = m_nWndBase + n;
}

void CChannel::Reset() {
    m_SendRing.ClearElems();
    m_RecvRing.ClearElems();
    ClearFecThings();
    ClearKivLost();
    const uint64_t now = CachedNow();
    m_nWndBase = 0;
    m_nNextSeq = 0;
    m_nWndEnd = m_SendRing.GetSize() ? m_SendRing.GetSize() : m_RecvRing.GetSize();
    m_nLastReported = -1;
    m_nHighEcho = 0xffffffffu;
    m_nHighRecvIndex = 0;
    m_nHighDataIndex = 0;
    m_nAckDesStreamID = 0;
    m_bAckType = kUdpTypeAck;
    m_nInFlight = m_nProbes = m_nAckedNow = 0;
    m_nRttSample = kNoRttSample;
    m_bProbeStreak = m_tProbeStreak = 0;
    m_nProbeStreak = 0;
    m_tLastProbe = 0;
    // Relaxed: counters and stamps of the sender threads; nothing else rides on them.
    m_nSendIndex.store(0, std::memory_order_relaxed);
    m_bMultipath = 0;
    m_nSinceAckReq = 0;
    m_nAckRepeat = 0;
    m_nLastCumAck = 0;
    m_bDupAck = m_bAckPending = m_bImmediateAck = 0;
    m_nAckReqPending = 0;
    m_bAckReqEcho = 0;
    m_nNotifyAlt = 0;
    m_nFecGroup = 0;
    m_bFinQueued = 0;
    m_nFinSeq = 0;
    m_SendRing.m_bReorder = 0;
    m_tLastSend.store(now - kAckSendGapMs, std::memory_order_relaxed);
    m_tLastAckSend[0].store(now - kAckSendGapMs, std::memory_order_relaxed);
    m_tLastAckSend[1].store(now - kAckSendGapMs, std::memory_order_relaxed);
    m_tReorderDecay = static_cast<int64_t>(now);
    m_nReorder = kReorderReset;
    m_LostCount.Reset();
    m_LostReturn.Reset();
}

// ---------------------------------------------------------------- send side

bool CChannel::IsFinPacket(CKivBuff* buff) {
    const UdpHead* h = buff->EnsureHead();
    // A close marks every unacknowledged data packet with the FIN flag, so a
    // one-byte packet may look like the FIN. The FIN is built with message
    // index 0, which a one-byte framed packet never has: the first packet
    // of a FIFO holds the whole message head.
    return (h->bFlags & kUdpFlagFin) && buff->GetLen() == kUdpHeadSize + 1 && h->nMsgIndex == 0 &&
           (buff->GetBuff()[kUdpHeadSize] & 0x0f) == (kFinMarker & 0x0f);
}

bool CChannel::IsFinOnThisChannel(CKivBuff* buff) const { return m_nIndex == 1 && IsFinPacket(buff); }

void CChannel::AddSendBuff(CKivBuff* buff, int) {
    if (!buff)
        return;
    UdpHead* h = buff->EnsureHead();
    // The FIN arrives flagged already; data gets the flag below, after the close.
    const bool fin = m_nIndex == 1 && m_pOwner->ChanPostFin() && IsFinPacket(buff);
    h->nSeq = m_nNextSeq;
    h->bType = static_cast<uint8_t>((h->bType & ~(kUdpTypeMask | kUdpTypeChannel)) | kUdpTypeData |
                                    (m_nIndex ? kUdpTypeChannel : 0));
    h->nDesStreamID = m_pOwner->ChanDesStreamID();
    if (m_pOwner->ChanPostFin() && !m_pOwner->LinkState()->m_bDelayedClose) {
        h->bFlags |= kUdpFlagFin;
        buff->m_bSendFlags |= kBuffFlagResend;
    }
    buff->SetSendIndexSlot(&m_nSendIndex);
    buff->SetSendTimeSlot(&m_tLastSend);
    if (m_SendRing.Add(buff)) {
        if (fin) {
            m_bFinQueued = 1;
            m_nFinSeq = m_nNextSeq;
        }
        m_nNextSeq = m_nNextSeq + 1;
    } else {
        DebugStr("AddSendBuff slot of seq %u taken\n", h->nSeq);
    }
}

void CChannel::OnSendBuffBefore(CKivBuff* buff) {
    UdpHead* h = buff->EnsureHead();
    const int32_t bdpPackets = m_pOwner->LinkState()->m_nBdpPackets;
    bool req;
    if (m_nIndex == 0) {
        req =
            (buff->m_bSendFlags & (kBuffFlagMsgEnd | kBuffFlagResend | kBuffFlagProbe)) || m_nSinceAckReq >= bdpPackets;
    } else {
        if (m_nSinceAckReq < 0xffff)
            ++m_nSinceAckReq;
        req = (buff->m_bSendFlags & (kBuffFlagResend | kBuffFlagProbe)) ||
              (buff->m_bSendCount == 0 && (buff->m_bSendFlags & kBuffFlagMsgEnd)) || m_nSinceAckReq >= bdpPackets;
    }
    if (req) {
        h->bType |= kUdpTypeAckReq;
        m_nSinceAckReq = 0;
    }
}

int64_t CChannel::GetExpectWindowSize() {
    return std::max<int64_t>(m_pOwner->LinkState()->m_nBdpBytes, kMinExpectWindow);
}

CChannel::FillLimits CChannel::GetFillLimits() {
    FillLimits f;
    const int64_t w = GetExpectWindowSize();
    f.size = m_SendRing.GetSize();
    if (m_nIndex == 0) {
        f.unacked = w;
        f.acked = 2 * w;
        return f;
    }
    int64_t l1 = 3 * w, l2 = 4 * w;
    const bool modeS = m_pOwner->ChanRateModeS();
    if (!m_pOwner->LinkState()->m_bMultipathMember) {
        if (m_pOwner->ChanFrozen()) {
            l1 = w;
            l2 = 2 * w;
        } else if (modeS && m_pOwner->GetLastLoss() > 10 && m_pOwner->GetLastLoss() != kAckLossNone) {
            l1 = 6 * w;
            l2 = 8 * w;
        }
    }
    CRtt* rtt = m_pOwner->ChanRtt();
    const int64_t r = std::max<int64_t>(rtt->m_nSRtt, std::min<int64_t>(rtt->m_nLatest, rtt->m_nT1));
    const __int128 dd = static_cast<__int128>(r + 10) * m_pOwner->ChanAvgDeliveryRate() / 1000;
    const int64_t d = dd > INT64_MAX / 4 ? INT64_MAX / 4 : static_cast<int64_t>(dd);
    const int64_t t = std::max<int64_t>(modeS ? 2 * d : 3 * d, l1);
    f.unacked = l1;
    f.acked = l2;
    f.held = 2 * t;
    // A window of 0 is the peer saying stop, not "no limit".
    f.peerWnd = m_pOwner->LinkState()->GetRemoteRecvWindow();
    return f;
}

int CChannel::IsHungry(const FillLimits& f) const {
    const int64_t queued = static_cast<uint32_t>(m_nNextSeq - m_nWndBase);
    const int64_t held = m_SendRing.m_nHeldBytes;
    const int64_t acked = m_SendRing.m_nAckedBytes;
    const int64_t unacked = held - acked;
    if (m_nIndex == 0)
        return queued < f.size && unacked < f.unacked && acked < f.acked ? 1 : 0;
    return queued < f.size && unacked < f.unacked && acked < f.acked && held < f.held && f.peerWnd > unacked ? 1 : 0;
}

int CChannel::IsMaxBufferHungry() { return IsHungry(GetFillLimits()); }

int CChannel::SendMultBuffs(int& budget) {
    if (m_pOwner->ChanSilence() && m_nIndex == 1) {
        if (m_nInFlight > 0)
            SendRemoteNotify();
        return 0;
    }
    int newBytes = 0;
    const int sent = m_SendRing.SendBuffs(newBytes, m_nWndBase, budget, m_nHighEcho, m_nIndex);
    if (sent > 0) {
        m_nNotifyAlt = 0;
        m_nInFlight += newBytes;
        m_bProbeStreak = 0;
        return sent;
    }
    if (m_nInFlight > 0)
        SendRemoteNotify();
    return 0;
}

void CChannel::SendRemoteNotify() {
    if (!m_bSendChannel)
        return;
    CRtt* rtt = m_pOwner->ChanRtt();
    const int64_t s = rtt->m_nSRtt;
    const int64_t d = std::max<int64_t>(static_cast<int64_t>(rtt->m_nLatest) + 100, rtt->m_nT2);
    int64_t interval;
    if (s / 4 + 4 < d / 5)
        interval = d > 1004 ? kProbeMaxIntervalMs : d / 5;
    else
        interval = s > 783 ? kProbeMaxIntervalMs : s / 4 + 5;
    const bool game = GameMode();
    if (game)
        interval = std::min<int64_t>(interval, 5);
    const int64_t now = static_cast<int64_t>(CachedNow());
    if (now - static_cast<int64_t>(m_tLastSend.load(std::memory_order_relaxed)) < interval)
        return;
    if (m_bDupAck) {
        m_bDupAck = 0;
        int newBytes = 0;
        if (m_SendRing.SendThreeByte(newBytes, m_nWndBase, m_nHighEcho, m_nIndex, &m_tLastSend) > 0) {
            m_nInFlight += newBytes;
            return;
        }
    }
    if (m_pOwner->ChanRecvQueuePending())
        return;
    if (m_bProbeStreak) {
        ++m_nProbeStreak;
        if (m_nProbeStreak > kProbeStreakFree &&
            now - m_tLastProbe < std::max<int64_t>(rtt->m_nT1, kProbeMaxIntervalMs))
            return;
    } else {
        m_bProbeStreak = 1;
        m_nProbeStreak = 1;
        m_tProbeStreak = now;
    }
    m_tLastProbe = now;
    CKivStreamLinkState* st = m_pOwner->LinkState();
    const bool alternate = (m_nNotifyAlt++ & 1) != 0;
    if (!game && st->m_nBdpPackets > 2 && st->m_nBdpBytes > CBuffMapLists::kSmallBdpBytes && alternate) {
        SendNotify();
    } else {
        int newBytes = 0;
        if (m_SendRing.SendOneByte(newBytes, m_nWndBase, m_nHighEcho, m_nIndex, &m_tLastSend) > 0)
            m_nInFlight += newBytes;
        else
            SendNotify();
    }
    ++m_nProbes;
}

void CChannel::SendNotify() {
    CKivBuff* b = GetEmptyKivBuff(kUdpHeadSize);
    unsigned char* d = b->ChangeDataPoint(0);
    if (!d) {
        b->Release();
        return;
    }
    memset(d, 0, kUdpHeadSize);
    d[20] = static_cast<uint8_t>(kUdpTypeNotify | kUdpTypeAckReq | (m_nIndex ? kUdpTypeChannel : 0));
    KivStoreHost16(d + 16, m_pOwner->ChanDesStreamID());
    b->CpyPtrHead();
    b->SetSendIndexSlot(&m_nSendIndex);
    b->SetSendTimeSlot(&m_tLastSend);
    m_pOwner->ChanAddressBuff(b);
    m_pOwner->SendMsgBuff(b);
    b->Release();
}

void CChannel::CheckSendBuffs() {
    bool moved = false;
    while (CKivBuff* b = m_SendRing.Find(m_nWndBase)) {
        if (!b->m_bAcked)
            break;
        // Taken first: the owner's completion may move the buffer's start.
        const int payload = PayloadOf(b);
        // Only the FIN packet itself completes the close: data packets marked
        // at close time are ordinary data that the peer has now received.
        if (m_bFinQueued && m_nWndBase == m_nFinSeq) {
            m_pOwner->OnFinBuff(b, 1);
        } else if (!b->m_bDelivered) {
            b->m_bDelivered = 1;
            m_pOwner->InternalSendedKivBuff(b);
        }
        m_SendRing.Remove(m_nWndBase, payload);
        m_nWndBase = m_nWndBase + 1;
        ++m_nWndEnd;
        moved = true;
    }
    if (moved)
        m_pOwner->ChanProgress(m_nIndex);
}

void CChannel::MarkNoSendBuffsToFinBuff() { m_SendRing.MarkNoSendBuffsToFinBuff(m_nWndBase); }

void CChannel::MarkAcked(CKivBuff* b, uint64_t now) {
    // Until a sender thread has finished the transmission (state 2, stored
    // with release) it still writes the count, stamp and head, and reads the
    // buffer that delivery would strip: the peer's repeated or later
    // cumulative ACK covers the packet then.
    if (b->m_bAcked || b->m_bSendState.load(std::memory_order_acquire) != 2 || b->m_bSendCount == 0)
        return;
    // Relaxed: the sender only reads it to skip a queued copy; nothing is
    // published through it.
    b->m_bAcked.store(1, std::memory_order_relaxed);
    m_SendRing.NoteAcked(b->EnsureHead()->nSeq);
    const int p = PayloadOf(b);
    m_nAckedNow += p;
    m_SendRing.OnCheckedBuff(m_nIndex, p);
    if (m_nIndex == 1)
        if (CBewCounter* c = m_pOwner->ChanBewCounter())
            c->OnCheckedBuff(1, p);
    // The sample is the elapsed time of the transmission the peer echoed.
    if (b->EnsureHead()->nSendIndex == m_nHighEcho) {
        const uint64_t ts = b->m_nTimeStamp;
        const uint64_t el = now > ts ? now - ts : ts - now;
        m_nRttSample = static_cast<int32_t>(std::min<uint64_t>(el, kNoRttSample - 1));
    }
}

void CChannel::CheckLessIndexSendBuff(uint32_t cumAck, int) {
    const uint64_t now = CachedNow();
    for (uint32_t seq = m_nWndBase; SeqBefore(seq, cumAck) && seq != m_nWndEnd; ++seq) {
        CKivBuff* b = m_SendRing.Find(seq);
        if (!b)
            break;
        if (!m_SendRing.KnownAcked(seq))
            MarkAcked(b, now);
    }
}

int CChannel::CheckAcks(CKivBuff* ack) {
    if (!ack)
        return 0;
    KivAckFields a;
    if (!KivAckParse(ack->GetBuff(), ack->GetLen(), &a)) {
        DebugStr("ack refused: %d bytes do not hold its head and map\n", ack->GetLen());
        return 0;
    }
    m_nAckedNow = 0;
    CBewCounter* bew = m_pOwner->ChanBewCounter();
    if (bew) {
        // The peer cannot have received more than was sent; a larger figure
        // would inflate the bandwidth estimate.
        int32_t peer = static_cast<int32_t>(a.nPeerRecv);
        const int32_t sent = bew->m_nSentBytes;
        if (static_cast<int32_t>(static_cast<uint32_t>(peer) - static_cast<uint32_t>(sent)) > 0)
            peer = sent;
        bew->m_nPeerRecvBytes = peer;
    }
    if (m_nIndex == 1 && a.nLoss != kAckLossNone) {
        const int32_t est = m_LostReturn.Add(a.nLoss);
        m_pOwner->SetLastLoss(a.nLoss);
        if (CKivLost* lost = GetKivLost()) {
            lost->LowerMin(est);
            m_pOwner->SetPeerMinLoss(lost->GetMin());
        }
    }
    if (static_cast<int32_t>(a.nEcho - m_nHighEcho) > 0)
        m_nHighEcho = a.nEcho;
    uint32_t r = a.nReorder;
    if (r > kPeerReorderMax) {
        r = kPeerReorderMax;
        m_SendRing.m_bReorder = 1;
    } else {
        r = std::max<uint32_t>(r, 3);
        if (r > 32)
            m_SendRing.m_bReorder = 1;
        else if (r < 16)
            m_SendRing.m_bReorder = 0;
    }
    const int32_t bdpPackets = m_pOwner->LinkState()->m_nBdpPackets;
    m_pOwner->SetUnOrderDis(bdpPackets >= 0 && static_cast<uint32_t>(bdpPackets) < r ? bdpPackets + 1
                                                                                     : static_cast<int32_t>(r));
    CWindowControl* rate = m_nIndex == 1 ? m_pOwner->ChanRate() : nullptr;
    if (m_SendRing.GetCount() > 0 && static_cast<int32_t>(a.nCumAck - m_nWndEnd) <= 0) {
        m_nRttSample = kNoRttSample;
        CheckLessIndexSendBuff(a.nCumAck);
        if (!(a.bFlags & kUdpFlagNoMap) && a.nMapLen > 0) {
            const uint64_t now = CachedNow();
            const int64_t wnd = static_cast<uint32_t>(m_nWndEnd - m_nWndBase);
            int found = 0;
            const int limit = m_SendRing.GetCount();
            KivAckMapWalk(a.pMap, a.nMapLen, [&](uint64_t off, uint32_t n) {
                // Only sequences inside [base, end): the slot of any other
                // sequence belongs to a different packet.
                const int64_t rel = static_cast<int32_t>(a.nMapBase + static_cast<uint32_t>(off) - m_nWndBase);
                const int64_t lo = std::max<int64_t>(rel, 0);
                const int64_t hi = std::min<int64_t>(rel + n, wnd);
                if (lo >= hi)
                    return true;
                const uint32_t idx = m_SendRing.SlotIndex(m_nWndBase + static_cast<uint32_t>(lo));
                found += static_cast<int>(
                    m_SendRing.ForEachUnacked(idx, static_cast<uint32_t>(hi - lo), static_cast<uint32_t>(limit - found),
                                              [&](uint32_t at) { MarkAcked(m_SendRing.AtIndex(at), now); }));
                return found < limit;
            });
        }
        m_bDupAck = (m_nAckedNow == 0 && a.nCumAck == m_nLastCumAck) ? 1 : 0;
        m_nLastCumAck = a.nCumAck;
        if (m_nRttSample != kNoRttSample && !a.bContinuation)
            m_pOwner->ChanRtt()->SetRtt(m_nRttSample, 0);
        if (m_nAckedNow == 0)
            return 0;
        m_nInFlight -= m_nAckedNow;
        if (rate) {
            if (bew)
                rate->m_BewFlag.Mark(bew, m_nHighEcho);
            rate->OnChangeWnd(std::max<int64_t>(m_nAckedNow, 1024));
        }
        if (m_nIndex == 1)
            if (CKivInfo* info = m_pOwner->ChanInfo()) {
                info->m_nAckBytes += static_cast<uint64_t>(m_nAckedNow);
                info->m_nAcks += 1;
            }
        const int acked = m_nAckedNow;
        CheckSendBuffs();
        return acked;
    }
    if (rate && bew)
        rate->m_BewFlag.Mark(bew, m_nHighEcho);
    return 0;
}

CKivLost* CChannel::GetKivLost() {
    if (m_pLost)
        return m_pLost;
    if (!m_pOwner)
        return nullptr;
    CKivLostManage* table = CKivInit::GetKivLostM();
    if (!table)
        return nullptr;
    m_pLost = table->Acquire(KivLostKey::Of(m_pOwner->ChanPeerKey(), m_pOwner->ChanRemoteAddr()));
    return m_pLost;
}

void CChannel::ClearKivLost() {
    if (m_pLost) {
        CKivLost* l = m_pLost;
        m_pLost = nullptr;
        l->Release();
    }
}

CKivFecEnGroup* CChannel::GetFecEnGroup() {
    if (!m_pFecEn) {
        m_pFecEn = new CKivFecEnGroup();
        m_pFecEn->SetOwner(this);
    }
    return m_pFecEn;
}

CKivFecDecRecvGroupMgr* CChannel::GetFecDecRecvGroupMgr() {
    if (!m_pFecRecv)
        m_pFecRecv = new CKivFecDecRecvGroupMgr();
    return m_pFecRecv;
}

void CChannel::ClearFecThings() {
    delete m_pFecEn;
    m_pFecEn = nullptr;
    delete m_pFecDec;
    m_pFecDec = nullptr;
    delete m_pFecRecv;
    m_pFecRecv = nullptr;
    if (m_pGroupInfoPool)
        for (int i = 0; i < m_pGroupInfoPool->GetPoolCount(); ++i)
            if (CRefPool* p = m_pGroupInfoPool->GetPool(i))
                p->Clean();
}

// ------------------------------------------------------------- receive side

void CChannel::AddReadBuff(CKivBuff* buff) {
    if (!buff)
        return;
    const UdpHead* h = buff->EnsureHead();
    CKivStreamLinkState* st = m_pOwner->LinkState();
    const bool fin = (h->bFlags & kUdpFlagFin) != 0;
    if (m_nIndex == 1) {
        if (!fin && !st->m_bDataAccept) {
            if (static_cast<int32_t>(h->nSendIndex - static_cast<uint32_t>(m_nHighDataIndex)) > 0)
                m_nHighDataIndex = static_cast<int32_t>(h->nSendIndex);
            return;
        }
        m_LostCount.AddSendSample(h);
    }
    // Reorder estimate in tenths of a packet.
    const int32_t late = static_cast<int32_t>(static_cast<uint32_t>(m_nHighDataIndex) - h->nSendIndex);
    const int64_t now = static_cast<int64_t>(CachedNow());
    uint32_t& R = m_nReorder;
    if (late <= 0) {
        if (now - m_tReorderDecay >= 2 * static_cast<int64_t>(m_pOwner->ChanRtt()->m_nT1)) {
            m_tReorderDecay = now;
            if (R > 20)
                R = R - R / 5;
        }
    } else {
        if (late > 4)
            m_tReorderDecay = now;
        const uint64_t L = static_cast<uint32_t>(late);
        const uint64_t S = L * 10;
        uint64_t nv;
        if (S > R)
            nv = (L * 980 + 2ull * R) / 100;
        else if (S <= (R < 1202 ? R / 2 : 600))
            nv = (98ull * R + 20 * L) / 100;
        else
            nv = (80ull * R + 200 * L) / 100;
        nv = std::max<uint64_t>(nv, GameMode() ? 10 : 30);
        R = static_cast<uint32_t>(std::min<uint64_t>(nv, kReorderMax));
    }
    if (late < 0)
        m_nHighDataIndex = static_cast<int32_t>(h->nSendIndex);

    CKivInfo* info = m_pOwner->ChanInfo();
    if (static_cast<int32_t>(h->nSeq - m_nWndEnd) >= 0 || static_cast<int32_t>(m_nWndBase - h->nSeq) > 0) {
        if (info)
            info->m_nOutWndPackets += 1;
        AddAck(buff, 1);
        return;
    }
    // A FIN is stored like data and released in order: whatever it overtook
    // is still delivered before the close.
    if (!m_pOwner->ChanPostFin() && (h->bFlags & kUdpFlagFec)) {
        GetFecDecRecvGroupMgr()->AddGroup(this, buff);
        st->m_bFecRecving = true;
    }
    if (!m_RecvRing.Add(buff)) {
        if (info)
            info->m_nDupPackets += 1;
        AddAck(buff, 1);
        return;
    }
    if (info)
        info->m_nRecvBytes += static_cast<uint64_t>(PayloadOf(buff));
    if (!m_pOwner->ChanHoldDelivery())
        CheckResBuffs(buff);
    AddAck(buff, 0);
}

void CChannel::CheckResBuffs(CKivBuff* buff) {
    CKivStreamLinkState* st = m_pOwner->LinkState();
    if (!m_bMultipath && st->m_bMultipathMember)
        m_bMultipath = 1;
    if (m_bMultipath) {
        if (buff) {
            const UdpHead* h = buff->EnsureHead();
            if ((h->bFlags & kUdpFlagChainNode) && (h->bType & kUdpTypeMask) == kUdpTypeData &&
                !IsFinOnThisChannel(buff)) {
                buff->m_bDelivered = 1;
                if (m_pOwner->ChanPostFin())
                    m_pOwner->OnMpReadPacket(buff);
                else
                    m_pOwner->InternalArrivedKivBuff(buff);
            } else {
                buff->m_bDelivered = 0;
            }
        }
        MpCheckResBuff();
        return;
    }
    const bool fecTrack = !m_pOwner->ChanPostFin() && st->m_bFecRecving;
    AfterRelease(ReleaseInOrder(kReleaseFinCloses, fecTrack ? GetFecDecRecvGroupMgr() : nullptr));
}

void CChannel::MpCheckResBuff() { AfterRelease(ReleaseInOrder(kReleaseSkipDelivered | kReleaseFinCloses, nullptr)); }

void CChannel::CheckResBuffs2() { ReleaseInOrder(kReleaseSkipDelivered, nullptr); }

bool CChannel::ReleaseInOrder(unsigned flags, CKivFecDecRecvGroupMgr* mgr) {
    bool moved = false;
    while (CKivBuff* b = m_RecvRing.Find(m_nWndBase)) {
        // Taken first: delivery moves the buffer's start past the header.
        const int payload = PayloadOf(b);
        bool deliver = !((flags & kReleaseSkipDelivered) && b->m_bDelivered);
        if (IsFinOnThisChannel(b)) {
            // Never data, also when it comes again after the close completed.
            deliver = false;
            if ((flags & kReleaseFinCloses) && !m_pOwner->ChanFinRecv())
                m_pOwner->OnFinBuff(b, 0);
        }
        if (mgr) {
            const UdpHead* h = b->EnsureHead();
            if (h->bFlags & kUdpFlagFec)
                mgr->RaiseDeliveredGroup(h->nFecGroup);
        }
        if (deliver) {
            b->m_bDelivered = 1;
            m_pOwner->InternalArrivedKivBuff(b);
        }
        m_RecvRing.Remove(m_nWndBase, payload);
        m_nWndBase = m_nWndBase + 1;
        ++m_nWndEnd;
        moved = true;
    }
    return moved;
}

void CChannel::AfterRelease(bool moved) {
    if (moved)
        m_pOwner->ChanProgress(m_nIndex);
    if (!m_pOwner->ChanPostFin() && m_pOwner->LinkState()->m_bFecRecving)
        GetFecDecRecvGroupMgr()->RemoveLessGroupFromSegment(m_nWndBase);
}

void CChannel::AddNotifyBuff(CKivBuff* buff) {
    if (!buff)
        return;
    m_bAckReqEcho = 1;
    AddAck(buff, 1);
    if (m_nIndex == 1)
        m_LostCount.AddSendSample(buff->EnsureHead());
}

void CChannel::AddFecRePairBuff(CKivBuff* buff) {
    if (!buff || m_pOwner->ChanPostFin())
        return;
    CKivStreamLinkState* st = m_pOwner->LinkState();
    if (!st->m_bFecRecving) {
        DebugStr("Remote Enable Fec %u - %u\n", 0u, static_cast<unsigned>(m_pOwner->ChanDesStreamID()));
        st->m_bFecRecving = true;
    }
    if (m_nIndex == 1)
        m_LostCount.AddSendSample(buff->EnsureHead());
    ++m_nLastReported;
    KivFecRepairInfo ri;
    if (!KivFecReadRepair(buff->GetBuff(), buff->GetLen(), &ri))
        return;
    if (buff->GetLen() != ri.symLen + kFecRepairHeadLen)
        return;
    if (static_cast<int32_t>(ri.firstSeq + ri.k - m_nWndBase) <= 0 || ri.k > kFecMaxSymbols || ri.n > kFecMaxSymbols)
        return;
    GetFecDecRecvGroupMgr()->AddGroup(this, buff);
}

int CChannel::AddFecDecodePaireBuff(CKivBuff* buff) {
    if (!buff)
        return 0;
    const uint32_t seq = buff->EnsureHead()->nSeq;
    CKivInfo* info = m_pOwner->ChanInfo();
    if (SeqBefore(seq, m_nWndEnd) && !SeqBefore(seq, m_nWndBase) && m_RecvRing.Add(buff)) {
        buff->m_bDelivered = 0;
        if (info)
            info->m_nRecvBytes += static_cast<uint64_t>(PayloadOf(buff));
        return 1;
    }
    if (info)
        info->m_nOutWndPackets += 1;
    return 0;
}

void CChannel::OnFecRebuilt(int n) {
    if (CKivInfo* info = m_pOwner->ChanInfo())
        info->m_nFecRebuilt += static_cast<uint64_t>(n);
}

int CChannel::ProcessFecBuffs2(CFecDecodeGropInfo* info) {
    if (!m_pFecDec) {
        m_pFecDec = new CKivFecDecGroup();
        m_pFecDec->SetOwner(this);
    }
    return m_pFecDec->ProcessGroup(info);
}

// ------------------------------------------------------------- acknowledgements

void CChannel::AddAck(CKivBuff* buff, int force) {
    const UdpHead* h = buff->EnsureHead();
    m_bAckType = static_cast<uint8_t>(kUdpTypeAck | (h->bType & (kUdpTypeChannel | kUdpTypeAckReq)));
    m_nAckDesStreamID = m_pOwner->ChanDesStreamID();
    if (static_cast<int32_t>(h->nSendIndex - m_nHighRecvIndex) > 0)
        m_nHighRecvIndex = h->nSendIndex;
    if ((force || (h->bType & kUdpTypeAckReq)) && m_nAckReqPending < 0xffff)
        ++m_nAckReqPending;
    const int32_t d = static_cast<int32_t>(m_nHighRecvIndex - static_cast<uint32_t>(m_nLastReported));
    if (m_RecvRing.GetCount() == 0) {
        m_bImmediateAck = 0;
    } else {
        const bool fecGame = m_pOwner->LinkState()->m_bFecRecving && GameMode();
        if (fecGame ? d > 1 : m_nReorder / 10 < static_cast<uint32_t>(d))
            m_bImmediateAck = 1;
    }
    m_nLastReported = static_cast<int32_t>(m_nHighRecvIndex);
    m_bAckPending = 1;
    m_nAckRepeat = 0;
}

int CChannel::OnTimer() {
    const int32_t s = m_pOwner->ChanRtt()->m_nSRtt;
    int64_t d;
    if (!GameMode())
        d = std::max<int32_t>(s > 11 ? s / 2 : 5, kAckIntervalFloorMs);
    else
        d = s <= 8 ? 3 : s / 3;
    if (!m_bAckPending)
        return 0;
    if (m_nAckRepeat == 0) {
        m_nAckRepeat = 1;
        return 1;
    }
    const int64_t now = static_cast<int64_t>(CachedNow());
    if (now - static_cast<int64_t>(m_tLastAckSend[m_nIndex].load(std::memory_order_relaxed)) < d)
        return 0;
    const int limit = m_RecvRing.GetCount() == 0 ? kAckRepeatIdle : kAckRepeatHeld;
    if (m_nAckRepeat <= limit) {
        if (m_nAckRepeat < 0xff)
            ++m_nAckRepeat;
        return 1;
    }
    m_bAckPending = 0;
    m_nAckRepeat = 0;
    return 0;
}

void CChannel::SendOneAck(const KivAckFields& f, const uint8_t* map, int mapLen) {
    CKivBuff* b = GetEmptyKivBuff(kUdpHeadAckSize + mapLen);
    unsigned char* d = b->ChangeDataPoint(kUdpHeadAckSize - kUdpHeadSize + mapLen);
    if (!d) {
        b->Release();
        return;
    }
    KivAckFields g = f;
    if (m_LostCount.m_nLossPercent != kAckLossNone && m_LostCount.m_nBias > 0) {
        g.nLoss = static_cast<uint8_t>(m_LostCount.m_nLossPercent + CLostCount::kBias);
        --m_LostCount.m_nBias;
    }
    KivAckWriteHead(d, g);
    if (mapLen > 0)
        memcpy(d + kUdpHeadAckSize, map, static_cast<size_t>(mapLen));
    b->CpyPtrHead();
    b->SetAckTimeSlot(m_nIndex, &m_tLastAckSend[m_nIndex]);
    m_pOwner->ChanAddressBuff(b);
    m_pOwner->SendMsgBuff(b);
    b->Release();
}

void CChannel::SendAcks() {
    const int32_t s = m_pOwner->ChanRtt()->m_nSRtt;
    const int64_t now = static_cast<int64_t>(CachedNow());
    if (m_nAckReqPending == 0) {
        const int64_t d2 = s <= 2 ? 1 : std::min<int32_t>(s / 3, 10);
        if (now - static_cast<int64_t>(m_tLastAckSend[m_nIndex].load(std::memory_order_relaxed)) < d2 &&
            !m_bImmediateAck)
            return;
    }
    if (m_pOwner->LinkState()->m_bFecRecving)
        GetFecDecRecvGroupMgr()->DoFecProcess(this);

    KivAckFields f;
    f.nEcho = m_nHighRecvIndex;
    f.nCumAck = m_nWndBase;
    f.nDesStreamID = m_nAckDesStreamID;
    f.bType = static_cast<uint8_t>(kUdpTypeAck | (m_nIndex ? kUdpTypeChannel : 0) | (m_bAckType & kUdpTypeAckReq));
    f.nReorder = static_cast<uint16_t>(std::min<uint32_t>(m_nReorder / 10, 0xffff));
    f.nLoss = m_LostCount.m_nLossPercent;
    const int32_t wnd = m_pOwner->ChanRecvRemainingWindow();
    f.nWindow = static_cast<uint32_t>(wnd > 0 ? wnd : 0);

    const int held = m_RecvRing.GetCount();
    if (held == 0) {
        f.bFlags = kUdpFlagNoMap;
        f.nMapBase = m_nWndBase;
        SendOneAck(f, nullptr, 0);
    } else {
        m_MapBuilder.Clear();
        const uint32_t size = m_RecvRing.GetSize();
        // Runs of held and missing packets from the first held one up to
        // the last, in window order.
        uint32_t idx = m_RecvRing.SlotIndex(m_nWndBase);
        uint32_t i = m_RecvRing.RunLength(idx, false, size);
        f.nMapBase = m_nWndBase + i;
        int passed = 0;
        for (bool h = true; passed < held && i < size; h = !h) {
            idx = m_RecvRing.SlotIndex(m_nWndBase + i);
            const uint32_t run = m_RecvRing.RunLength(idx, h, size - i);
            m_MapBuilder.AddRun(h, run);
            if (h)
                passed += static_cast<int>(run);
            i += run;
        }
        m_MapBuilder.Finish();
        const uint32_t base = f.nMapBase;
        int bytes = 0;
        for (const CKivAckMapBuilder::Piece& p : m_MapBuilder.Pieces()) {
            if (bytes >= kAckBytesPerCall)
                break;
            f.nMapBase = base + p.nBefore;
            f.nMapLen = static_cast<uint16_t>(p.nLen);
            f.bContinuation = p.nBefore != 0 || &p != &m_MapBuilder.Pieces().front();
            SendOneAck(f, m_MapBuilder.Bytes().data() + p.nOffset, p.nLen);
            bytes += kUdpHeadAckSize + p.nLen;
        }
    }
    m_bAckType &= static_cast<uint8_t>(~kUdpTypeAckReq);
    m_bAckReqEcho = 0;
    m_nAckReqPending = 0;
    m_bImmediateAck = 0;
    m_nLastReported = static_cast<int32_t>(m_nHighRecvIndex);
}
