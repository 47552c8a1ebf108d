/*
 * Protects groups of k data packets with n - k repair packets and rebuilds lost packets from them.
 * On the send side CKivFecEnGroup::Push copies each packet into a symbol (payload length, message
 * index, payload, zero padding) and hangs the encoded repairs on the packet that fills the group.
 * On the receive side CKivFecDecRecvGroupMgr files arrivals by group id; once data and repairs
 * together reach k, DoFecProcess passes the record to the channel. CKivFecDecGroup::ProcessGroup
 * replays a record into the decoder, whose symbols must match the encoder's byte for byte.
 */
#include "link/FecGroup.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/DebugStr.h"

// Checks only that the fixed head is there; AddGroup bounds k, n and the symbol length before it
// files the packet. On 0 out is left untouched.
int KivFecReadRepair(const unsigned char* p, int len, KivFecRepairInfo* out) {
    if (!p || !out || len < kFecRepairHeadLen)
        return 0;
    out->firstSeq = KivLoadBe32(p + kFecRepairFirstSeqOff);
    out->symLen = KivLoadBe16(p + kFecRepairSymLenOff);
    out->k = p[kFecRepairKOff];
    out->n = p[kFecRepairNOff];
    return 1;
}

void KivFecWriteRepair(unsigned char* p, const KivFecRepairInfo& info) {
    KivStoreBe32(p + kFecRepairFirstSeqOff, info.firstSeq);
    KivStoreBe16(p + kFecRepairSymLenOff, info.symLen);
    p[kFecRepairKOff] = info.k;
    p[kFecRepairNOff] = info.n;
}

// ---- CKivFecEnGroup ----

CKivFecEnGroup::~CKivFecEnGroup() {
    if (m_pCode)
        ufec_free(m_pCode);
}

// k equal to n is accepted and gives groups without repairs. An invalid pair leaves the previous
// code and buffers in place; the same pair again keeps the code object and only clears the group.
void CKivFecEnGroup::Init(int k, int n) {
    if (k < 1 || n < k || n > static_cast<int>(kFecMaxSymbols)) {
        DebugStr("fec en init invalid %d - %d\n", k, n);
        return;
    }
    if (m_pCode && k == m_k && n == m_n) {
        Reset();
        return;
    }
    if (m_pCode)
        ufec_free(m_pCode);
    m_pCode = ufec_new(static_cast<uint32_t>(k), static_cast<uint32_t>(n));
    m_k = static_cast<uint8_t>(k);
    m_n = static_cast<uint8_t>(n);
    m_nSymLen = 0;
    m_nFirstSeq = 0;
    m_nPushed = 0;
    m_Data.assign(static_cast<size_t>(k) * kFecSlotSize, 0);
    m_Repair.assign(static_cast<size_t>(n) * kFecSlotSize, 0);
    for (int i = 0; i < static_cast<int>(kFecMaxSymbols); ++i)
        m_pSym[i] = i < k ? m_Data.data() + static_cast<size_t>(i) * kFecSlotSize : nullptr;
    if (!m_pCode)
        DebugStr("fec en init: no code for %d - %d\n", k, n);
}

void CKivFecEnGroup::Reset() {
    m_nSymLen = 0;
    m_nPushed = 0;
    std::fill(m_Data.begin(), m_Data.end(), 0);
    std::fill(m_Repair.begin(), m_Repair.end(), 0);
}

// Returns -1 when the packet is refused, 1 when it is stored and 2 when it completes the group.
// The sequence and message index must already be in the header, since both are read here.
int CKivFecEnGroup::Push(CKivBuff* p) {
    if (!p || !m_pCode || !m_pOwner)
        return -1;
    // Kept as int: a u16 would wrap an oversized packet into an acceptable length.
    const int payload = p->GetLen() - kUdpHeadSize;
    if (payload < 0 || payload > static_cast<int>(kFecMaxPayload)) {
        DebugStr("orglen %d erro\n", payload);
        return -1;
    }
    if (payload + kFecSymHead > kFecSlotSize) {
        DebugStr("fec size %d beyond maxsize %d\n", payload, kFecSlotSize);
        return -1;
    }
    // All symbols of a group share the longest one's length: payloads of 100 and 40 bytes give L =
    // 100 + kFecSymHead, and the shorter symbol ends in 60 zero bytes.
    m_nSymLen = std::max<uint16_t>(m_nSymLen, static_cast<uint16_t>(payload + kFecSymHead));
    uint16_t& counter = m_pOwner->FecGroupCounter();
    UdpHead* h = p->EnsureHead();
    h->nFecGroup = counter;
    h->bFlags |= kUdpFlagFec;
    if (m_nPushed == 0)
        m_nFirstSeq = h->nSeq;
    uint8_t* sym = m_Data.data() + static_cast<size_t>(m_nPushed) * kFecSlotSize;
    // Length and message index are encoded with the payload because a lost packet's header is lost
    // too; Rebuild takes both from the recovered symbol.
    KivStoreBe16(sym, static_cast<uint16_t>(payload));
    KivStoreBe32(sym + 2, h->nMsgIndex);
    memcpy(sym + kFecSymHead, p->GetBuff() + kUdpHeadSize, static_cast<size_t>(payload));
    if (++m_nPushed < m_k)
        return 1;

    const uint16_t L = m_nSymLen;
    if (m_n > m_k) {
        for (uint32_t i = m_k; i < m_n; ++i)
            ufec_encode(m_pCode, m_pSym, m_Repair.data() + static_cast<size_t>(i) * L, i, L);
        const KivFecRepairInfo info{m_nFirstSeq, L, m_k, m_n};
        for (uint32_t j = m_k; j < m_n; ++j) {
            CKivBuff* r = GetEmptyKivBuff(L + kFecRepairHeadLen - kUdpHeadSize);
            unsigned char* d = r->ChangeDataPoint(L + kFecRepairHeadLen - kUdpHeadSize);
            // The group then goes out with the repairs made so far, and the counter below still
            // moves on.
            if (!d) {
                r->Release();
                break;
            }
            UdpHead rh = *h;
            rh.bType = static_cast<uint8_t>((h->bType & (kUdpTypeTrailer | kUdpTypeChannel)) | kUdpTypeFecRepair);
            // A repair's nSeq is its index among the repairs, not a stream sequence: with (5, 7),
            // symbols 5 and 6 travel as 0 and 1, and the decoder adds k again.
            rh.nSeq = j - m_k;
            rh.nFecGroup = counter;
            rh.bFlags = static_cast<uint8_t>(h->bFlags & ~kUdpFlagFin);
            memcpy(d, &rh, kUdpHeadSize);
            KivFecWriteRepair(d, info);
            memcpy(d + kFecRepairHeadLen, m_Repair.data() + static_cast<size_t>(j) * L, L);
            r->CpyPtrHead();
            r->SetFromAddr(reinterpret_cast<const sockaddr*>(p->GetFromAddr()));
            r->SetToAddr(reinterpret_cast<const sockaddr*>(p->GetToAddr()));
            r->SetFrom(p->GetFromSocket());
            r->SetTo(p->GetToSocket());
            r->SetSendIndexSlot(p->GetSendIndexSlot());
            r->SetSendTimeSlot(p->GetSendTimeSlot());
            r->SetAckTimeSlot(0, p->GetAckTimeSlot(0));
            r->SetAckTimeSlot(1, p->GetAckTimeSlot(1));
            r->SetOwnerTcp(p->GetOwnerTcp());
            p->AddRepairBuff(r);
            r->Release();
        }
    }
    ++counter;
    m_nSymLen = 0;
    m_nPushed = 0;
    // The next group relies on zeros behind its shorter payloads, since Push copies them without
    // padding.
    std::fill(m_Data.begin(), m_Data.end(), 0);
    return 2;
}

// ---- CFecDecodeGropInfo ----

int64_t CFecDecodeGropInfo::ReleaseRepairs(int* count) {
    // The byte count goes back to the caller so that the manager can lower its own total.
    // m_nRepair and the seen marks stay as they are.
    for (CKivBuff* b : m_Repairs)
        b->Release();
    if (count)
        *count = static_cast<int>(m_Repairs.size());
    m_Repairs.clear();
    const int64_t bytes = m_nRepairBytes;
    m_nRepairBytes = 0;
    return bytes;
}

void CFecDecodeGropInfo::ClearFields() {
    ReleaseRepairs();
    for (CKivBuff* b : m_Datas)
        b->Release();
    m_Datas.clear();
    m_nGroupId = 0;
    m_nFirstSeq = m_nEndSeq = 0;
    m_k = m_n = 0;
    m_nData = m_nRepair = 0;
    m_nSymLen = 0;
    memset(m_DataSeen, 0, sizeof(m_DataSeen));
    memset(m_RepairSeen, 0, sizeof(m_RepairSeen));
    m_bProcessed = 0;
}

void CFecDecodeGropInfo::Reset() {
    ClearFields();
    CRef::Reset();
}

// ---- CKivFecDecGroup ----

CKivFecDecGroup::~CKivFecDecGroup() {
    if (m_pCode)
        ufec_free(m_pCode);
}

// Unlike in the encoder, k must be below n. The old code is freed and its pointer cleared before
// that check, so a refused pair leaves a decoder that takes nothing instead of one still using the
// previous code.
void CKivFecDecGroup::Init(int k, int n) {
    if (m_pCode && k == m_k && n == m_n) {
        Reset();
        return;
    }
    if (m_pCode)
        ufec_free(m_pCode);
    m_pCode = nullptr;
    m_Template = UdpHead{};
    m_bTemplate = 0;
    m_k = m_n = 0;
    if (k < 1 || k >= n || n > static_cast<int>(kFecMaxSymbols))
        return;  // without a code every push is refused
    m_pCode = ufec_new(static_cast<uint32_t>(k), static_cast<uint32_t>(n));
    if (!m_pCode)
        return;
    m_k = static_cast<uint8_t>(k);
    m_n = static_cast<uint8_t>(n);
    m_nSymLen = 0;
    m_nFirstSeq = 0;
    m_Area.assign(static_cast<size_t>(n) * kFecSlotSize, 0);
    Reset();
}

void CKivFecDecGroup::Reset() {
    std::fill(m_Area.begin(), m_Area.end(), 0);
    memset(m_DataPresent, 0, sizeof(m_DataPresent));
    memset(m_RepairPresent, 0, sizeof(m_RepairPresent));
    memset(m_Index, 0, sizeof(m_Index));
    m_nSymbols = m_nData = m_nRepair = 0;
    m_bClosed = 0;
    // A template left by another group would give rebuilt packets its flags.
    m_bTemplate = 0;
}

// Adds one symbol and decodes at the k-th. Returns 0 while more are needed, 2 when rebuilt packets
// were accepted, 1 when decoding failed or none was accepted, and -1 when the packet was refused
// or all data is present. A malformed packet closes the group until the next Reset; a duplicate is
// just refused.
int CKivFecDecGroup::Push(CKivBuff* p, int repair) {
    if (!p || !m_pCode || !m_pOwner || m_bClosed || m_nSymbols >= m_k || m_nData >= m_k)
        return -1;
    const int L = m_nSymLen;
    if (!ufec_wire_params_ok(m_k, m_n, static_cast<uint32_t>(L))) {
        Close();
        return -1;
    }
    const UdpHead* h = p->PeekSendHead();
    if (!h || p->GetLen() < kUdpHeadSize) {
        Close();
        return -1;
    }
    const int len = p->GetLen();
    int d;
    if (!repair) {
        const int payload = len - kUdpHeadSize;
        if (payload > L - kFecSymHead) {
            DebugStr("data erro ,len %d - %d - %d\n", payload, len, L);
            Close();
            return -1;
        }
        // The signed difference works across the wrap: first 0xfffffffe and sequence 1 give 3. A
        // sequence before the group comes out negative and is caught below, before d is used as an
        // index.
        d = static_cast<int32_t>(h->nSeq - m_nFirstSeq);
        if (d >= m_k) {
            Close();
            DebugStr("number large k %d - %d - %d - %d\n", 0, d, m_k, m_n);
            return -1;
        }
    } else {
        if (len != L + kFecRepairHeadLen) {
            Close();
            return -1;
        }
        d = static_cast<int32_t>(h->nSeq);
        if (d >= m_n - m_k) {
            Close();
            DebugStr("number large k %d - %d - %d - %d\n", 1, d, m_k, m_n);
            return -1;
        }
    }
    if (d < 0) {
        Close();
        DebugStr("number erro less %d - %d\n", d, repair);
        return -1;
    }

    const unsigned char* src = p->GetBuff();
    if (!repair) {
        if (m_DataPresent[d])
            return -1;
        const int payload = len - kUdpHeadSize;
        uint8_t* sym = m_Area.data() + static_cast<size_t>(d) * L;
        KivStoreBe16(sym, static_cast<uint16_t>(payload));
        KivStoreBe32(sym + 2, h->nMsgIndex);
        memcpy(sym + kFecSymHead, src + kUdpHeadSize, static_cast<size_t>(payload));
        memset(sym + kFecSymHead + payload, 0, static_cast<size_t>(L - kFecSymHead - payload));
        // m_Index names the symbols held, in order of arrival: for (3, 5), data 0 and 2 followed
        // by repair 1 give 0, 2, 4.
        m_Index[m_nSymbols++] = static_cast<uint32_t>(d);
        if (m_bTemplate != 2) {
            m_Template = *h;
            m_bTemplate = 2;
        }
        m_DataPresent[d] = 1;
        ++m_nData;
    } else {
        if (m_RepairPresent[d] || m_nRepair >= m_n - m_k)
            return -1;
        memcpy(m_Area.data() + static_cast<size_t>(m_k + d) * L, src + kFecRepairHeadLen, static_cast<size_t>(L));
        m_Index[m_nSymbols++] = static_cast<uint32_t>(m_k + d);
        // A repair header is a copy of the group's last data header.
        if (m_bTemplate == 0) {
            m_Template = *h;
            m_bTemplate = 1;
        }
        m_RepairPresent[d] = 1;
        ++m_nRepair;
    }
    if (m_nData >= m_k) {
        Close();
        return -1;
    }
    if (m_nSymbols < m_k)
        return 0;
    if (!ufec_decode(m_pCode, m_Area.data(), m_Area.size(), m_Index, static_cast<uint32_t>(L))) {
        DebugStr("fec decode faild %d\n", L);
        return 1;
    }
    // The decoded symbols now lie in m_Area at their data index, where Rebuild reads the missing
    // ones.
    return Rebuild();
}

// Builds the missing packets before handing over any, so a symbol with an impossible length
// discards the whole group while nothing has been delivered yet.
int CKivFecDecGroup::Rebuild() {
    const int L = m_nSymLen;
    CKivBuff* built[kFecMaxSymbols];
    int count = 0;
    for (int i = 0; i < m_k; ++i) {
        if (m_DataPresent[i])
            continue;
        const uint8_t* sym = m_Area.data() + static_cast<size_t>(i) * L;
        const int m = KivLoadBe16(sym);
        if (m == 0 || m > L - kFecSymHead) {
            DebugStr("fec decode erro %d - %d- %d\n", i, m, L - 2);
            for (int j = 0; j < count; ++j)
                built[j]->Release();
            return 1;
        }
        CKivBuff* b = GetEmptyKivBuff(m);
        unsigned char* d = b->ChangeDataPoint(m);
        if (!d) {
            b->Release();
            continue;
        }
        UdpHead t = m_Template;
        t.nSeq = m_nFirstSeq + static_cast<uint32_t>(i);
        // The template may be a repair header, so the type is set anew and the channel bit comes
        // from the owner; just the trailer bit is kept.
        t.bType = static_cast<uint8_t>((t.bType & kUdpTypeTrailer) | kUdpTypeData |
                                       (m_pOwner->FecChannelIndex() ? kUdpTypeChannel : 0));
        t.nMsgIndex = KivLoadBe32(sym + 2);
        memcpy(d, &t, kUdpHeadSize);
        memcpy(d + kUdpHeadSize, sym + kFecSymHead, static_cast<size_t>(m));
        b->CpyPtrHead();
        built[count++] = b;
    }
    int taken = 0;
    for (int j = 0; j < count; ++j) {
        if (m_pOwner->AddFecDecodePaireBuff(built[j]) == 1)
            ++taken;
        built[j]->Release();
    }
    if (taken > 0) {
        m_pOwner->OnFecRebuilt(taken);
        return 2;
    }
    return 1;
}

// A record gets one attempt: m_bProcessed is set whatever the outcome. Init must run before
// SetGroup because it can clear the symbol length and first sequence. Data goes in before repairs,
// so the template comes from a data header if there is one.
int CKivFecDecGroup::ProcessGroup(CFecDecodeGropInfo* info) {
    if (!info)
        return 0;
    if (info->m_k > kFecMaxSymbols || info->m_n > kFecMaxSymbols) {
        info->m_bProcessed = 1;
        return 0;
    }
    if (info->m_bProcessed)
        return 0;
    Init(info->m_k, info->m_n);
    SetGroup(info->m_nSymLen, info->m_nFirstSeq, info->m_nGroupId);
    int best = 0;
    for (CKivBuff* b : info->m_Datas)
        best = std::max(best, Push(b, 0));
    if (best > 0) {
        info->m_bProcessed = 1;
        return best;
    }
    for (CKivBuff* b : info->m_Repairs)
        best = std::max(best, Push(b, 1));
    info->m_bProcessed = 1;
    return best;
}

// ---- CKivFecDecRecvGroupMgr ----

CFecDecodeGropInfo* CKivFecDecRecvGroupMgr::GetGroupFromGid(IFecRecvChannel* ch, uint16_t gid, int& created) {
    created = 0;
    auto it = m_Groups.find(gid);
    if (it != m_Groups.end())
        return it->second;
    if (m_Groups.size() >= static_cast<size_t>(kFecMaxGroupRecords)) {
        if (!m_bFullLogged) {
            DebugStr("fec group table full %d, group %u refused\n", kFecMaxGroupRecords, gid);
            m_bFullLogged = true;
        }
        return nullptr;
    }
    m_bFullLogged = false;
    ICreator* pool = ch ? ch->FecGroupInfoPool() : nullptr;
    IRef* r = pool ? pool->GetNewRef() : nullptr;
    CFecDecodeGropInfo* rec = r ? static_cast<CFecDecodeGropInfo*>(static_cast<CRef*>(r)) : nullptr;
    if (!rec) {
        rec = new CFecDecodeGropInfo();
        // The table holds one reference to each record, which Clean releases; a record not made by
        // the pool gets it here.
        rec->AddRef();
    }
    rec->m_nGroupId = gid;
    m_Groups.emplace(gid, rec);
    created = 1;
    return rec;
}

// Returns 1 when the packet was filed, with a reference taken for the record, and 0 otherwise. A
// repair is checked before a record is opened, so a malformed one takes up no place in the table.
int CKivFecDecRecvGroupMgr::AddGroup(IFecRecvChannel* ch, CKivBuff* p) {
    if (!ch || !p)
        return 0;
    const UdpHead* h = p->PeekSendHead();
    if (!h)
        return 0;
    const uint8_t type = h->bType & kUdpTypeMask;
    if (type != kUdpTypeData && type != kUdpTypeFecRepair)
        return 0;
    const uint16_t gid = h->nFecGroup;
    if (FecGroupSort(gid, m_nDelivered))
        return 0;
    // Ids are only meaningful within half the id space; a peer cannot make
    // us open records far beyond what is being delivered.
    if (static_cast<uint16_t>(gid - m_nDelivered) > kFecMaxGroupAhead)
        return 0;
    int created = 0;
    if (type == kUdpTypeFecRepair) {
        KivFecRepairInfo ri;
        if (!KivFecReadRepair(p->GetBuff(), p->GetLen(), &ri))
            return 0;
        if (ri.k >= ri.n)
            return 0;
        if (ri.n > kFecMaxSymbols) {
            DebugStr("fec erro %d - %d - %d\n", ri.n, ri.k, ri.symLen);
            return 0;
        }
        // L indexes the decoder's fixed slots and k sizes the group: both are checked here.
        if (!ufec_wire_params_ok(ri.k, ri.n, ri.symLen) || p->GetLen() != ri.symLen + kFecRepairHeadLen) {
            DebugStr("fec repair refused k %d n %d L %d len %d\n", ri.k, ri.n, ri.symLen, p->GetLen());
            return 0;
        }
        const uint32_t base = ch->FecWindowBase();
        const uint32_t end = ch->FecWindowEnd();
        // With first sequence 100 and k 5, a base of 105 gives 0 and the repair is refused; at
        // base 104 the group's last packet may still be missing.
        if (static_cast<int32_t>(ri.firstSeq + ri.k - base) <= 0)
            return 0;  // the window has passed the whole group
        if (static_cast<int32_t>(ri.firstSeq - end) >= 0)
            return 0;  // the group starts beyond the window
        CFecDecodeGropInfo* rec = GetGroupFromGid(ch, gid, created);
        if (!rec || rec->m_bProcessed)
            return 0;
        rec->m_nFirstSeq = ri.firstSeq;
        rec->m_nEndSeq = ri.firstSeq + ri.k;
        rec->m_k = ri.k;
        rec->m_n = ri.n;
        rec->m_nSymLen = ri.symLen;
        int filed = 0;
        const uint32_t idx = h->nSeq % kFecMaxSymbols;
        // Further repairs are wanted only while data and repairs together stay below k, because k
        // symbols are enough to decode.
        if ((rec->m_nRepair == 0 || rec->m_nRepair + rec->m_nData < rec->m_k) && !rec->m_RepairSeen[idx]) {
            const int64_t len = p->GetLen();
            // The bound follows the receive window: one repair of the largest size for each
            // sequence in it, plus kFecMaxSymbols more.
            const int64_t limit =
                (static_cast<int64_t>(static_cast<uint32_t>(end - base)) + kFecMaxSymbols) * kFecMaxRepairLen;
            if (!MakeRepairRoom(rec, len, limit)) {
                ++m_nRepairDropped;
                return 0;
            }
            rec->m_RepairSeen[idx] = 1;
            ++rec->m_nRepair;
            p->AddRef();
            rec->m_Repairs.push_back(p);
            rec->m_nRepairBytes += len;
            m_nRepairBytes += len;
            filed = 1;
        }
        if (rec->m_nData >= rec->m_k) {
            rec->m_bProcessed = 1;
            DropRepairsOf(rec, false);
        }
        return filed;
    }
    CFecDecodeGropInfo* rec = GetGroupFromGid(ch, gid, created);
    if (!rec || rec->m_bProcessed)
        return 0;
    if (rec->m_nRepair > 0 && rec->m_nRepair + rec->m_nData >= rec->m_k)
        return 0;
    // A group spans at most kFecMaxSymbols consecutive sequences, so each has its own remainder
    // and a repeat is recognised.
    const uint32_t idx = h->nSeq % kFecMaxSymbols;
    if (rec->m_DataSeen[idx])
        return 0;
    rec->m_DataSeen[idx] = 1;
    ++rec->m_nData;
    p->AddRef();
    rec->m_Datas.push_back(p);
    return 1;
}

void CKivFecDecRecvGroupMgr::DoFecProcess(IFecRecvChannel* ch) {
    if (!ch)
        return;
    bool any = false;
    Walk([&](CFecDecodeGropInfo* rec) {
        // A record that never had a repair still has m_k at 0 and would pass the sum test, hence
        // the separate test of m_nRepair.
        if (!FecGroupSort(rec->m_nGroupId, m_nDelivered) && !rec->m_bProcessed && rec->m_nRepair > 0 &&
            rec->m_nRepair + rec->m_nData >= rec->m_k) {
            if (ch->ProcessFecBuffs2(rec) != 0)
                any = true;
            rec->m_bProcessed = 1;
            // The decoder copied what it needed; a processed group takes no more.
            DropRepairsOf(rec, false);
        }
        return kWalkNext;
    });
    // Called once after the walk, not per group, so whatever the channel does to the table cannot
    // disturb the iteration.
    if (any)
        ch->CheckResBuffs2();
}

// With counted set, repairs were given up for room, so count and seen marks are cleared and the
// same repairs can be filed again. Otherwise the group is finished and m_nRepair stays above zero,
// which lets RemoveLessGroupFromSegment still judge it by its end sequence.
void CKivFecDecRecvGroupMgr::DropRepairsOf(CFecDecodeGropInfo* rec, bool counted) {
    int n = 0;
    m_nRepairBytes -= rec->ReleaseRepairs(&n);
    if (counted) {
        // The group may collect repairs again.
        m_nRepairDropped += static_cast<uint64_t>(n);
        rec->m_nRepair = 0;
        memset(rec->m_RepairSeen, 0, sizeof(rec->m_RepairSeen));
    }
}

// Empties other groups in walk order until len more bytes fit: with limit 100000, 99000 held and
// len 1400, it goes on until at most 98600 are left. The group being filed is never emptied, so
// this can still fail, and the caller then drops the new repair.
bool CKivFecDecRecvGroupMgr::MakeRepairRoom(CFecDecodeGropInfo* keep, int64_t len, int64_t limit) {
    if (m_nRepairBytes + len <= limit) {
        // One line per episode: a flood keeps the table near the bound.
        if (m_nRepairBytes < limit / 2)
            m_bRepairCapLogged = false;
        return true;
    }
    if (!m_bRepairCapLogged) {
        DebugStr("fec repair bytes %lld reach the bound %lld, oldest dropped\n", static_cast<long long>(m_nRepairBytes),
                 static_cast<long long>(limit));
        m_bRepairCapLogged = true;
    }
    Walk([&](CFecDecodeGropInfo* rec) {
        if (rec != keep && !rec->m_Repairs.empty())
            DropRepairsOf(rec, true);
        return m_nRepairBytes + len <= limit ? kWalkStop : kWalkNext;
    });
    return m_nRepairBytes + len <= limit;
}

void CKivFecDecRecvGroupMgr::RemoveLessGroupFromSegment(uint32_t seq) {
    // Groups without a repair have no known end and are passed over; they go once the delivered
    // mark is beyond them. For a group of sequences 100 to 104, seq 105 raises the mark and erases
    // it, 102 keeps it and walks on, and 99 ends the walk, as the groups after it are taken to
    // start later still.
    Walk([&](CFecDecodeGropInfo* rec) {
        if (FecGroupSort(rec->m_nGroupId, m_nDelivered))
            return kWalkErase;
        if (rec->m_nRepair == 0)
            return kWalkNext;
        if (static_cast<int32_t>(rec->m_nEndSeq - seq) <= 0) {
            RaiseDeliveredGroup(rec->m_nGroupId);
            return kWalkErase;
        }
        if (static_cast<int32_t>(seq - rec->m_nFirstSeq) >= 0)
            return kWalkNext;
        return kWalkStop;
    });
}

void CKivFecDecRecvGroupMgr::Clean() {
    // The byte total is zeroed by hand below because records released here do not pass through
    // DropRepairsOf.
    for (auto& kv : m_Groups)
        kv.second->Release();
    m_Groups.clear();
    m_nDelivered = kFecNoDeliveredGroup;
    m_bFullLogged = false;
    m_bRepairCapLogged = false;
    m_nRepairBytes = 0;
}
