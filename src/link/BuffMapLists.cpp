/*
 * Moves a window's packets from storage to the owner's send calls and keeps the byte totals that
 * go with them. Add stores a packet. SendBuffs and the two probes pick what goes out, and SendNew,
 * Resend and SendRepair hand it over. A handed sequence waits in m_Handed until its send state
 * reads 2. CollectSent then files it by transmit counter, and SendBuffsBehindCursor turns the due
 * ones into window order. OnCheckedBuff and Remove settle the totals afterwards. InitPTSize must
 * give a size before Add accepts anything, and the owner must be set before any send.
 */
#include "link/BuffMapLists.h"

#include <algorithm>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"
#include "base/KivBuff.h"
#include "base/SmartYield.h"
#include "link/ChannelOwner.h"
#include "link/FifoArray.h"
#include "link/KivInfo.h"
#include "link/Rtt.h"

CBuffMapLists::~CBuffMapLists() { DropAll(); }

// m_Acked keeps its old bits here. That is harmless because Add rewrites the bit of each slot it
// fills, and the walks mask it with m_Held.
void CBuffMapLists::DropAll() {
    for (CKivBuff*& b : m_Slots) {
        if (b) {
            b->ClearRepairBuffs();
            b->Release();
            b = nullptr;
        }
    }
    m_Held.ClearAll();
    m_nCount = 0;
    m_nHeldBytes = 0;
    m_nInFlight = 0;
    m_nAckedBytes = 0;
    ForgetScanState();
}

void CBuffMapLists::ForgetScanState() {
    m_Handed.clear();
    m_Resend.clear();
    m_Repair.clear();
    m_Due.clear();
    m_bCursor = false;
}

// Keeps m_Repair ascending and free of duplicates, so a packet may be noted on every visit. The
// signed difference carries the order across the wrap: 2 follows 0xfffffffe because the difference
// is 4.
void CBuffMapLists::NoteRepairs(uint32_t seq, CKivBuff* b) {
    if (b->GetRepairCount() == 0)
        return;
    if (m_Repair.empty() || static_cast<int32_t>(seq - m_Repair.back()) > 0) {
        m_Repair.push_back(seq);
        return;
    }
    auto it = std::lower_bound(m_Repair.begin(), m_Repair.end(), seq,
                               [](uint32_t a, uint32_t v) { return static_cast<int32_t>(a - v) < 0; });
    if (it == m_Repair.end() || *it != seq)
        m_Repair.insert(it, seq);
}

void CBuffMapLists::AddSent(const SentMark& m) {
    // The sender stamps in hand-off order, so this is nearly always the back.
    if (m_Resend.empty() || static_cast<int32_t>(m.idx - m_Resend.back().idx) >= 0)
        m_Resend.push_back(m);
    else
        m_Resend.insert(std::upper_bound(m_Resend.begin(), m_Resend.end(), m, IdxBefore()), m);
}

bool CBuffMapLists::StillSentAs(const SentMark& m, uint32_t start) const {
    // The unsigned difference rejects both ends at once: with start 100 and 5 packets held, 105
    // gives 5, and 99 wraps to 0xffffffff.
    CKivBuff* b = m.seq - start < static_cast<uint32_t>(m_nCount) ? Find(m.seq) : nullptr;
    return b && !b->m_bAcked && b->m_bSendState == 2 && b->EnsureHead()->nSendIndex == m.idx;
}

// Sorts out the handed packets: state 2 has a final transmit counter and becomes a mark, state 1
// is still at the sender and stays listed. Removed or acknowledged packets drop out. The list is
// compacted in place, which is fine because keep never passes the read position.
void CBuffMapLists::CollectSent(uint32_t start) {
    size_t keep = 0;
    for (uint32_t seq : m_Handed) {
        CKivBuff* b = seq - start < static_cast<uint32_t>(m_nCount) ? Find(seq) : nullptr;
        if (!b || b->m_bAcked)
            continue;
        if (b->m_bSendState == 2) {
            AddSent({b->EnsureHead()->nSendIndex, seq});
        } else if (b->m_bSendState == 1) {
            m_Handed[keep++] = seq;
        }
    }
    m_Handed.resize(keep);
}

void CBuffMapLists::InitPTSize(uint32_t n) {
    // The ring is emptied under the old size first, since every slot index is a sequence modulo
    // m_nSize.
    FreeSlots();
    m_nSize = n;
}

void CBuffMapLists::FreeSlots() {
    DropAll();
    // Swapping with an empty vector gives the memory back, which clear() would not. Add takes an
    // empty m_Slots as the sign to allocate again.
    std::vector<CKivBuff*>().swap(m_Slots);
    std::vector<uint32_t>().swap(m_SlotSeq);
    m_Held.Free();
    m_Acked.Free();
}

void CBuffMapLists::Allocate() {
    m_Slots.assign(m_nSize, nullptr);
    m_SlotSeq.assign(m_nSize, 0);
    m_Held.Assign(m_nSize);
    m_Acked.Assign(m_nSize);
}

// A stream reset before the object is pooled: its window does not stay
// with the pooled object.
void CBuffMapLists::ClearElems() { FreeSlots(); }

// Compares up to 64 slots per step, stopping each span at the word's end, the ring's end or max.
// With 100 slots, idx 98 and max 10, the first span is 2 slots, then idx wraps to 0 for the other
// 8. idx must be below m_nSize.
uint32_t CBuffMapLists::RunLength(uint32_t idx, bool held, uint32_t max) const {
    uint32_t len = 0;
    if (m_Slots.empty())
        return held ? 0 : max;  // every slot empty
    while (len < max) {
        const uint32_t w = idx >> 6, bit = idx & 63;
        const uint32_t span = std::min({64 - bit, m_nSize - idx, max - len});
        // A shift by 64 is undefined, so a full word gets its mask separately.
        const uint64_t mask = (span == 64 ? ~0ull : (1ull << span) - 1) << bit;
        const uint64_t other = (held ? ~m_Held.Word(w) : m_Held.Word(w)) & mask;
        // The lowest differing bit ends the run. Starting at bit 5 with the first difference at
        // bit 9, this span adds 4.
        if (other)
            return len + static_cast<uint32_t>(__builtin_ctzll(other)) - bit;
        len += span;
        idx += span;
        if (idx == m_nSize)
            idx = 0;
    }
    return len;
}

int CBuffMapLists::Payload(CKivBuff* b) {
    const int n = b->GetLen() - kUdpHeadSize;
    return n > 0 ? n : 0;
}

int CBuffMapLists::Add(CKivBuff* buff) {
    if (!buff || m_nSize == 0)
        return 0;
    const uint32_t seq = buff->EnsureHead()->nSeq;
    if (m_Slots.empty())
        Allocate();
    // A slot taken by any sequence refuses the packet, even when the two sequences differ by a
    // multiple of the ring size.
    CKivBuff*& slot = m_Slots[seq % m_nSize];
    if (slot)
        return 0;
    buff->AddRef();
    slot = buff;
    m_SlotSeq[seq % m_nSize] = seq;
    m_Held.Set(seq % m_nSize);
    m_Acked.Put(seq % m_nSize, buff->m_bAcked.load(std::memory_order_relaxed) != 0);
    m_nCount = m_nCount + 1;
    m_nHeldBytes = m_nHeldBytes + Payload(buff);
    // Behind the cursor nothing may be unsent. A new packet landing there voids the cursor, so the
    // next SendBuffs walks from the window base and finds it. A packet already handed over only
    // needs its transmit counter collected.
    if (buff->m_bSendState != 0)
        m_Handed.push_back(seq);
    else if (m_bCursor && static_cast<int32_t>(seq - m_nCursor) < 0)
        m_bCursor = false;
    NoteRepairs(seq, buff);
    return 1;
}

// Takes out whatever the slot holds, without comparing sequences. bytes must equal the payload Add
// counted, or the held total drifts. Entries in the scan lists stay behind and are weeded out when
// next used.
int CBuffMapLists::Remove(uint32_t seq, int bytes) {
    // The slot arrays may not exist yet; the count is zero then, so this test also guards the
    // indexing below.
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    CKivBuff*& slot = m_Slots[seq % m_nSize];
    if (!slot)
        return 0;
    CKivBuff* b = slot;
    slot = nullptr;
    m_Held.Reset(seq % m_nSize);
    m_nCount = m_nCount - 1;
    m_nHeldBytes = m_nHeldBytes - bytes;
    // Received packets are never acknowledged ones: their bytes only leave the held total.
    if (b->m_bAcked)
        m_nAckedBytes = m_nAckedBytes - bytes;
    b->Release();
    return 1;
}

// Moves bytes from in flight to acknowledged. The held total stays as it is until Remove.
void CBuffMapLists::OnCheckedBuff(int, int bytes) {
    m_nAckedBytes = m_nAckedBytes + bytes;
    m_nInFlight -= bytes;
}

// Gives the distance, in transmit counters, by which the echo must pass a packet before it is
// resent. It is 1 when no held bytes are left unsent, when the channel is frozen or when the
// bandwidth-delay estimate is small. With 200 packets and a larger reorder limit, r is 21, widened
// to 24, or to 28 when m_bReorder is set.
int CBuffMapLists::GetMaxResendSpace(int channel) {
    CKivStreamLinkState* st = m_pOwner->LinkState();
    const int64_t bb = st->m_nBdpBytes;
    int64_t r = std::min<int64_t>(st->m_nBdpPackets / 10 + 1, m_pOwner->GetMaxUnOrderDis(channel));
    if (r <= 1 || m_pOwner->ChanFrozen() || m_nHeldBytes - m_nInFlight == m_nAckedBytes || bb <= kSmallBdpBytes)
        return 1;
    r = m_bReorder ? r + r / 5 + 3 : r + r / 20 + 2;
    // The cap grows from the small-estimate threshold: 15360 bytes allow a distance of 1, 20480
    // bytes allow 6.
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(r, (bb >> 10) - 14)));
}

bool CBuffMapLists::Due(CKivBuff* b, uint32_t echoed, int r) const {
    // The signed difference survives counter wrap. With r 5, a packet sent as 100 is due at echo
    // 105, not at 104. The counter means something only once the send state is 2.
    return static_cast<int32_t>(echoed - b->EnsureHead()->nSendIndex) >= r;
}

// The only place that raises the in-flight total, so a packet must pass through here once; later
// transmissions use Resend.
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
    m_Handed.push_back(b->EnsureHead()->nSeq);
    return p;
}

// Leaves m_nInFlight and newBytes alone, as the first transmission already counted this payload.
// The packet joins m_Handed again to have its new transmit counter collected.
int CBuffMapLists::Resend(CKivBuff* b, int channel) {
    const int p = Payload(b);
    if (CKivInfo* info = m_pOwner->ChanInfo()) {
        info->m_nSendBytes += static_cast<uint64_t>(p);
        info->m_nResendBytes += static_cast<uint64_t>(p);
        info->m_nPeriodSendBytes += static_cast<uint64_t>(p);
        info->m_nPeriodResendBytes += static_cast<uint64_t>(p);
    }
    m_pOwner->InternalSendKivBuff(channel, b);
    m_Handed.push_back(b->EnsureHead()->nSeq);
    return p;
}

// Counts the repair packet's whole length, whereas data packets count payload only. Returns 0 when
// there is none.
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

// The walk from start acts on a packet only when it is new, due for a
// resend, or holds repair packets; all others are passed over. Behind the
// cursor nothing is new, so only the due ones (by transmit counter) and the
// ones holding repairs are visited, in window order, each deciding as the
// walk would; from the cursor on the walk goes packet by packet.
int CBuffMapLists::SendBuffs(int& newBytes, uint32_t start, int& budget, const uint32_t& echoed, int channel) {
    newBytes = 0;
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    const int r = GetMaxResendSpace(channel);
    CollectSent(start);
    uint32_t i = 0;
    if (m_bCursor) {
        // The base may have moved since the last call. With the cursor at 120 and start at 110 the
        // walk resumes at offset 10; with start at 125 the offset is negative and the walk begins
        // at 0.
        const uint32_t off = m_nCursor - start;
        if (static_cast<int32_t>(off) > 0 && off <= static_cast<uint32_t>(m_nCount) && off <= m_nSize)
            i = off;
    }
    int sent = 0;
    // On an early end the cursor stays where it was, and newBytes stays 0 because nothing behind
    // it is new.
    if (i > 0 && !SendBuffsBehindCursor(sent, start, budget, echoed, channel, r, i)) {
        Wake(sent);
        return sent;
    }
    uint32_t cursor = i;
    bool frozen = false;
    // The budget is tested before each packet, so the last one may overshoot: a budget of 3000
    // with 1400-byte payloads sends 4200.
    for (; sent < budget && static_cast<int32_t>(i) < m_nCount && i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        if (!b->m_bAcked) {
            if (b->m_bSendState == 0)
                sent += SendNew(b, channel, newBytes);
            else if (b->m_bSendState == 2 && Due(b, echoed, r))
                sent += Resend(b, channel);
        }
        // Repair packets go out for acknowledged packets too.
        while (sent < budget && b->GetRepairCount() > 0)
            sent += SendRepair(b);
        NoteRepairs(start + i, b);
        // The cursor passes only the unbroken run of handed packets. If the states after the walk
        // are 2, 1, 0, 1, it stops at offset 2, even though a later packet has gone out.
        if (!frozen) {
            if (b->m_bSendState != 0)
                cursor = i + 1;
            else
                frozen = true;
        }
    }
    m_nCursor = start + cursor;
    m_bCursor = true;
    Wake(sent);
    return sent;
}

// Merges two ordered lists, due packets and repair holders, by window offset. With start 100, due
// 105 and 112, and a repair holder at 108, it visits offsets 5, 8 and 12.
bool CBuffMapLists::SendBuffsBehindCursor(int& sent, uint32_t start, int& budget, const uint32_t& echoed, int channel,
                                          int r, uint32_t limit) {
    // Due candidates stay in window order across calls: those the budget did
    // not reach wait for the next call without being sorted again.
    const size_t old = m_Due.size();
    // Marks ascend by transmit counter, so the first one not yet due ends the search.
    while (!m_Resend.empty() && static_cast<int32_t>(echoed - m_Resend.front().idx) >= r) {
        const SentMark m = m_Resend.front();
        m_Resend.pop_front();
        // Only a packet still waiting on this transmission can be resent for it.
        if (StillSentAs(m, start))
            m_Due.push_back(m);
    }
    if (m_Due.size() > old) {
        const auto mid = m_Due.begin() + static_cast<std::ptrdiff_t>(old);
        std::sort(mid, m_Due.end(), SeqBefore());
        std::inplace_merge(m_Due.begin(), mid, m_Due.end(), SeqBefore());
    }
    size_t d = 0;
    // Entries behind start belong to packets already removed.
    while (d < m_Due.size() && static_cast<int32_t>(m_Due[d].seq - start) < 0)
        ++d;
    size_t rp = 0, keptRepair = 0;
    bool walkOn = true;
    for (;;) {
        const uint32_t dueOff = d < m_Due.size() ? m_Due[d].seq - start : UINT32_MAX;
        // Entries behind start belong to packets already removed.
        while (rp < m_Repair.size() && static_cast<int32_t>(m_Repair[rp] - start) < 0)
            ++rp;
        const uint32_t repOff = rp < m_Repair.size() ? m_Repair[rp] - start : UINT32_MAX;
        const uint32_t off = std::min(dueOff, repOff);
        // UINT32_MAX stands for an exhausted list, so this also ends the loop when both are done.
        // Entries at or past the cursor are left to the forward walk.
        if (off >= limit)
            break;
        if (sent >= budget) {
            walkOn = false;
            break;
        }
        CKivBuff* b = Find(start + off);
        if (!b) {
            walkOn = false;
            break;
        }
        // Tested afresh, since a packet may be visited for its repairs alone, or its due mark may
        // have gone stale.
        if (!b->m_bAcked && b->m_bSendState == 2 && Due(b, echoed, r))
            sent += Resend(b, channel);
        while (sent < budget && b->GetRepairCount() > 0)
            sent += SendRepair(b);
        // Consumes every mark for this packet, duplicates included. One just resent no longer
        // matches its mark and comes back through m_Handed.
        for (; d < m_Due.size() && m_Due[d].seq - start == off; ++d) {
            // Not resent now (the distance grew meanwhile): a candidate again.
            if (StillSentAs(m_Due[d], start))
                AddSent(m_Due[d]);
        }
        if (repOff == off) {
            // Stays listed only if the budget ran out before its repairs did. keptRepair never
            // exceeds rp, so no unread entry is overwritten.
            if (b->GetRepairCount() > 0)
                m_Repair[keptRepair++] = m_Repair[rp];
            ++rp;
        }
    }
    // What was not reached keeps its place for the next call.
    m_Due.erase(m_Due.begin(), m_Due.begin() + static_cast<std::ptrdiff_t>(d));
    for (; rp < m_Repair.size(); ++rp)
        if (static_cast<int32_t>(m_Repair[rp] - start) >= 0)
            m_Repair[keptRepair++] = m_Repair[rp];
    m_Repair.resize(keptRepair);
    return walkOn;
}

// Probes with the base packet alone and sends at most one packet, with no byte budget. When the
// data itself is acknowledged or not due, a repair packet goes instead, if there is one.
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
        // Slot and flags are set before the hand-off, because a sender thread may hold the packet
        // afterwards.
        b->SetSendTimeSlot(sendTime);
        b->m_bSendFlags |= kBuffFlagResend | kBuffFlagProbe;
        sent += SendNew(b, channel, newBytes);
    } else if (b->m_bSendState == 2 && Due(b, echoed, GetMaxResendSpace(channel))) {
        b->m_bSendFlags |= kBuffFlagResend;
        sent += Resend(b, channel);
    } else {
        sent += SendRepair(b);
    }
    NoteRepairs(start, b);
    Wake(sent);
    return sent;
}

// Probes from the window base with a budget counted in packets, not bytes. Unlike SendBuffs it
// also resends a packet older than the smoothed round trip, whatever has been echoed.
int CBuffMapLists::SendThreeByte(int& newBytes, uint32_t start, const uint32_t& echoed, int channel,
                                 std::atomic<uint64_t>* sendTime) {
    newBytes = 0;
    if (m_nCount == 0 || m_nSize == 0)
        return 0;
    const int r = GetMaxResendSpace(channel);
    const uint64_t now = static_cast<uint64_t>(GetTimer()->GetCachedTickCount());
    // A negative value would turn into a huge unsigned one, and the age test below could never
    // pass.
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
        // Each visit costs one more unit while any is left, even if nothing is sent. Without
        // repairs, new packets take the budget 3, 2, 1, 0, so two go out; packets needing nothing
        // allow three visits.
        if (b3 > 0) {
            --b3;
            while (b3 >= 0 && b->GetRepairCount() > 0) {
                sent += SendRepair(b);
                --b3;
            }
        }
        NoteRepairs(start + i, b);
        if (static_cast<int32_t>(i + 1) >= m_nCount || b3 < 1 || i + 1 >= m_nSize)
            break;
    }
    Wake(sent);
    return sent;
}

// Marks every unacknowledged packet up to the first gap, sent or not, and drops its repairs. Its
// entries in m_Repair fall out on the next visit, when the count reads zero.
void CBuffMapLists::MarkNoSendBuffsToFinBuff(uint32_t start) {
    for (uint32_t i = 0; i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        if (b->m_bAcked)
            continue;
        b->MarkFin();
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
            // Set before the owner is told, so an acknowledged packet is reported once.
            b->m_bDelivered = 1;
            m_pOwner->InternalSendedKivBuff(b);
        }
    }
    // Covers all slots, including packets beyond a gap that the walk above did not reach. The
    // arrays stay allocated, unlike in FreeSlots.
    for (CKivBuff*& b : m_Slots) {
        if (b) {
            b->ClearRepairBuffs();
            b->Release();
            b = nullptr;
        }
    }
    m_Held.ClearAll();
    m_nCount = 0;
    m_nHeldBytes = 0;
    // The cursor and marks describe packets that are gone, and would mislead the next SendBuffs.
    ForgetScanState();
}

namespace {
// Back-off steps a copy waits for a sender thread to hand its packet back.
constexpr int kCopyWaitSpins = 100000;
}  // namespace

// Copies acknowledged packets as well, carrying their flag along. A packet still at a sender after
// the bounded wait is skipped and not counted, and the walk goes on.
int CBuffMapLists::CpyBuffList(uint32_t start, CFifoArray* fifo) {
    if (!fifo)
        return 0;
    int copied = 0;
    for (uint32_t i = 0; static_cast<int32_t>(i) < m_nCount && i < m_nSize; ++i) {
        CKivBuff* b = Find(start + i);
        if (!b)
            break;
        // A packet a sender thread holds has its header rewritten there: the
        // copy waits for the hand-back, which is a matter of one batch.
        int spin = 0;
        for (int k = 0; b->m_bSendState.load(std::memory_order_acquire) == 1 && k < kCopyWaitSpins; ++k)
            SmartYield(spin);
        if (b->m_bSendState.load(std::memory_order_acquire) == 1) {
            DebugStr("CpyBuffList: packet %u still at a sender, not copied\n", static_cast<unsigned>(start + i));
            continue;
        }
        CKivBuff* c = GetEmptyKivBuff(b->GetLen());
        c->Bind(b->GetBuff(), b->GetLen());
        UdpHead* h = c->EnsureHead();
        const UdpHead* src = b->PeekSendHead();
        *h = src ? *src : UdpHead{};  // a pooled buffer may keep an old head
        // The master sends the copy as its own data: no acknowledgement
        // request and no end of stream travel with it.
        h->bType &= static_cast<uint8_t>(~kUdpTypeAckReq);
        h->bFlags &= static_cast<uint8_t>(~kUdpFlagFin);
        // The head exists twice, as host-order fields and as bytes in the buffer, so both lose the
        // bits. A buffer shorter than a head has no such bytes to touch.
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
