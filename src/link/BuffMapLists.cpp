#include "link/BuffMapLists.h"

#include <algorithm>

#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "link/ChannelOwner.h"
#include "link/FifoArray.h"
#include "link/KivInfo.h"
#include "link/Rtt.h"

CBuffMapLists::~CBuffMapLists() { DropAll(); }

void CBuffMapLists::DropAll() {
    for (CKivBuff*& b : m_Slots) {
        if (b) {
            b->ClearRepairBuffs();
            b->Release();
            b = nullptr;
        }
    }
    m_nCount = 0;
    m_nHeldBytes = 0;
    m_nInFlight = 0;
    m_nAckedBytes = 0;
}

void CBuffMapLists::InitPTSize(uint32_t n) {
    DropAll();
    m_Slots.assign(n, nullptr);
    m_Slots.shrink_to_fit();
    m_nSize = n;
}

void CBuffMapLists::ClearElems() { DropAll(); }

int CBuffMapLists::Payload(CKivBuff* b) {
    const int n = b->GetLen() - kUdpHeadSize;
    return n > 0 ? n : 0;
}

CKivBuff* CBuffMapLists::Find(uint32_t seq) const {
    CKivBuff* b = Slot(seq);
    if (b && b->EnsureHead()->nSeq != seq)
        return nullptr;
    return b;
}

int CBuffMapLists::Add(CKivBuff* buff) {
    if (!buff || m_nSize == 0)
        return 0;
    CKivBuff*& slot = m_Slots[buff->EnsureHead()->nSeq % m_nSize];
    if (slot)
        return 0;
    buff->AddRef();
    slot = buff;
    ++m_nCount;
    m_nHeldBytes += Payload(buff);
    return 1;
}

int CBuffMapLists::Remove(uint32_t seq, int bytes) {
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    CKivBuff*& slot = m_Slots[seq % m_nSize];
    if (!slot)
        return 0;
    CKivBuff* b = slot;
    slot = nullptr;
    --m_nCount;
    m_nHeldBytes -= bytes;
    // Received packets are never acknowledged ones: their bytes only leave the held total.
    if (b->m_bAcked)
        m_nAckedBytes -= bytes;
    b->Release();
    return 1;
}

void CBuffMapLists::OnCheckedBuff(int, int bytes) {
    m_nAckedBytes += bytes;
    m_nInFlight -= bytes;
}

int CBuffMapLists::GetMaxResendSpace(int channel) {
    CKivStreamLinkState* st = m_pOwner->LinkState();
    const int64_t bb = st->m_nBdpBytes;
    int64_t r = std::min<int64_t>(st->m_nBdpPackets / 10 + 1, m_pOwner->GetMaxUnOrderDis(channel));
    if (r <= 1 || m_pOwner->ChanFrozen() || m_nHeldBytes - m_nInFlight == m_nAckedBytes || bb <= kSmallBdpBytes)
        return 1;
    r = m_bReorder ? r + r / 5 + 3 : r + r / 20 + 2;
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(r, (bb >> 10) - 14)));
}

bool CBuffMapLists::Due(CKivBuff* b, uint32_t echoed, int r) const {
    return static_cast<int32_t>(echoed - b->EnsureHead()->nSendIndex) >= r;
}

int CBuffMapLists::SendNew(CKivBuff* b, int channel, int& newBytes) {
    const int p = Payload(b);
    newBytes += p;
    m_nInFlight += p;
    if (CKivInfo* info = m_pOwner->ChanInfo()) {
        info->m_nSendBytes += static_cast<uint64_t>(p);
        info->m_nPeriodSendBytes += static_cast<uint64_t>(p);
    }
    m_pOwner->OnSendNewBuff(channel, b);
    m_pOwner->InternalSendKivBuff(channel, b);
    return p;
}

int CBuffMapLists::Resend(CKivBuff* b, int channel) {
    const int p = Payload(b);
    if (CKivInfo* info = m_pOwner->ChanInfo()) {
        info->m_nSendBytes += static_cast<uint64_t>(p);
        info->m_nResendBytes += static_cast<uint64_t>(p);
        info->m_nPeriodSendBytes += static_cast<uint64_t>(p);
        info->m_nPeriodResendBytes += static_cast<uint64_t>(p);
    }
    m_pOwner->InternalSendKivBuff(channel, b);
    return p;
}

int CBuffMapLists::SendRepair(CKivBuff* b) {
    CKivBuff* r = b->GetRepairBuff();
    if (!r)
        return 0;
    const int len = r->GetLen();
    if (CKivInfo* info = m_pOwner->ChanInfo()) {
        info->m_nSendBytes += static_cast<uint64_t>(len);
        info->m_nPeriodSendBytes += static_cast<uint64_t>(len);
    }
    m_pOwner->RowSendBuff(r);
    r->Release();
    return len;
}

void CBuffMapLists::Wake(int sent) {
    if (sent > 0)
        m_pOwner->PostSendEvent();
}

int CBuffMapLists::SendBuffs(int& newBytes, uint32_t start, int& budget, const uint32_t& echoed, int channel) {
    newBytes = 0;
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    const int r = GetMaxResendSpace(channel);
    int sent = 0;
    for (uint32_t i = 0; sent < budget && static_cast<int32_t>(i) < m_nCount && i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        if (!b->m_bAcked) {
            if (b->m_bSendState == 0)
                sent += SendNew(b, channel, newBytes);
            else if (b->m_bSendState == 2 && Due(b, echoed, r))
                sent += Resend(b, channel);
        }
        while (sent < budget && b->GetRepairCount() > 0)
            sent += SendRepair(b);
    }
    Wake(sent);
    return sent;
}

int CBuffMapLists::SendOneByte(int& newBytes, uint32_t start, const uint32_t& echoed, int channel,
                               std::atomic<uint64_t>* sendTime) {
    newBytes = 0;
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    CKivBuff* b = Find(start);
    if (!b)
        return 0;
    int sent = 0;
    if (b->m_bAcked) {
        sent += SendRepair(b);
    } else if (b->m_bSendState == 0) {
        b->SetSendTimeSlot(sendTime);
        b->m_bSendFlags |= kBuffFlagResend | kBuffFlagProbe;
        sent += SendNew(b, channel, newBytes);
    } else if (b->m_bSendState == 2 && Due(b, echoed, GetMaxResendSpace(channel))) {
        b->m_bSendFlags |= kBuffFlagResend;
        sent += Resend(b, channel);
    } else {
        sent += SendRepair(b);
    }
    Wake(sent);
    return sent;
}

int CBuffMapLists::SendThreeByte(int& newBytes, uint32_t start, const uint32_t& echoed, int channel,
                                 std::atomic<uint64_t>* sendTime) {
    newBytes = 0;
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    const int r = GetMaxResendSpace(channel);
    const uint64_t now = static_cast<uint64_t>(GetTimer()->GetCachedTickCount());
    const uint64_t srtt = static_cast<uint64_t>(std::max<int32_t>(m_pOwner->ChanRtt()->m_nSRtt, 0));
    int b3 = kThreeByteBudget;
    int sent = 0;
    for (uint32_t i = 0;; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        if (!b->m_bAcked) {
            if (b->m_bSendState == 0) {
                b->SetSendTimeSlot(sendTime);
                b->m_bSendFlags |= kBuffFlagResend | kBuffFlagProbe;
                sent += SendNew(b, channel, newBytes);
                --b3;
            } else if (b->m_bSendState == 2 && (now - b->m_nTimeStamp > srtt || Due(b, echoed, r))) {
                b->m_bSendFlags |= kBuffFlagResend;
                sent += Resend(b, channel);
                --b3;
            }
        }
        if (b3 > 0) {
            --b3;
            while (b3 >= 0 && b->GetRepairCount() > 0) {
                sent += SendRepair(b);
                --b3;
            }
        }
        if (static_cast<int32_t>(i + 1) >= m_nCount || b3 < 1 || i + 1 >= m_nSize)
            break;
    }
    Wake(sent);
    return sent;
}

void CBuffMapLists::MarkNoSendBuffsToFinBuff(uint32_t start) {
    for (uint32_t i = 0; i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        if (b->m_bAcked)
            continue;
        b->EnsureHead()->bFlags |= kUdpFlagFin;
        if (b->GetLen() >= kUdpHeadSize)
            b->GetBuff()[21] |= kUdpFlagFin;
        b->ClearRepairBuffs();
    }
}

void CBuffMapLists::CpyBuffListAndClean(uint32_t start, std::vector<CKivBuff*>& out) {
    for (uint32_t i = 0; static_cast<int32_t>(i) < m_nCount && i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        if ((b->EnsureHead()->bType & kUdpTypeMask) != kUdpTypeData)
            continue;
        if (!b->m_bAcked) {
            out.push_back(b->Clone());
        } else if (!b->m_bDelivered) {
            b->m_bDelivered = 1;
            m_pOwner->InternalSendedKivBuff(b);
        }
    }
    for (CKivBuff*& b : m_Slots) {
        if (b) {
            b->ClearRepairBuffs();
            b->Release();
            b = nullptr;
        }
    }
    m_nCount = 0;
    m_nHeldBytes = 0;
}

int CBuffMapLists::CpyBuffList(uint32_t start, CFifoArray* fifo) {
    if (!fifo)
        return 0;
    int copied = 0;
    for (uint32_t i = 0; static_cast<int32_t>(i) < m_nCount && i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        CKivBuff* c = GetEmptyKivBuff(b->GetLen());
        c->Bind(b->GetBuff(), b->GetLen());
        UdpHead* h = c->EnsureHead();
        const UdpHead* src = b->PeekSendHead();
        *h = src ? *src : UdpHead{};  // a pooled buffer may keep an old head
        // The master sends the copy as its own data: no acknowledgement
        // request and no end of stream travel with it.
        h->bType &= static_cast<uint8_t>(~kUdpTypeAckReq);
        h->bFlags &= static_cast<uint8_t>(~kUdpFlagFin);
        if (c->GetLen() >= kUdpHeadSize) {
            c->GetBuff()[20] &= static_cast<uint8_t>(~kUdpTypeAckReq);
            c->GetBuff()[21] &= static_cast<uint8_t>(~kUdpFlagFin);
        }
        c->m_bCopied = 1;
        // Relaxed: the source flag is written on this thread only, and the
        // copy becomes visible to others through the FIFO's enqueue.
        c->m_bAcked.store(b->m_bAcked.load(std::memory_order_relaxed), std::memory_order_relaxed);
        fifo->AddBuff(c);
        c->Release();
        ++copied;
    }
    return copied;
}
