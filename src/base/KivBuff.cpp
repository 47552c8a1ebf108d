/*
 * Carries a packet's header, addresses and bookkeeping through sending and receiving. On the way
 * out, IncSendIndex numbers the packet in the send head, PatchTimeCode writes that head into the
 * data in wire order, and OnSended records the transmission and publishes state 2; the number
 * reaches the wire only if it is set before the patch. On the way in, Attatch checks the bytes,
 * converts them in place and copies the header to the send head. The buffer holds references on
 * its owner, two sockets and queued repair packets, which Reset and the destructor give back.
 */
#include "base/KivBuff.h"

#include <sys/socket.h>

#include <cstring>

#include "base/DebugStr.h"
#include "base/FrameTimer.h"

CSafeLong CKivBuff::m_buffcount;

namespace {
// These types take a number from the channel's send index and are reported to the owner by Marked;
// acknowledgements do neither.
bool IsCountedType(uint8_t type) { return type == kUdpTypeNotify || type == kUdpTypeData || type == kUdpTypeFecRepair; }
}  // namespace

CKivBuff::CKivBuff() {
    m_buffcount.Increase();
    Reset();
}

CKivBuff::~CKivBuff() {
    m_buffcount.Decrease();
    ReleaseOwner();
    if (m_pFromSock)
        m_pFromSock->Release();
    if (m_pToSock)
        m_pToSock->Release();
    ClearRepairBuffs();
}

void CKivBuff::ReleaseOwner() {
    // Only the last holder gets here (reset, final release, destruction):
    // no other thread sets or reads the owner meanwhile, so no exchange.
    IKivBuffOwner* o = m_pOwner.load(std::memory_order_acquire);
    if (o) {
        // Cleared before the release, which may destroy the owner, so the field does not point at
        // a dead object.
        m_pOwner.store(nullptr, std::memory_order_relaxed);
        o->BuffOwnerRef()->Release();
    }
}

void CKivBuff::Reset() {
    m_bSendFlags = 0;
    m_bSendState.store(0, std::memory_order_relaxed);
    m_nTimeStamp = KivOpTick();
    // Relaxed: a buffer being reset has no other user.
    m_bAcked.store(0, std::memory_order_relaxed);
    m_bFinWaits.store(0, std::memory_order_relaxed);
    m_bSendCount = 0;
    m_bDelivered = 0;
    if (m_pFromAddr)
        memset(m_pFromAddr, 0, kKivAddrSize);
    if (m_pToAddr)
        memset(m_pToAddr, 0, kKivAddrSize);
    ReleaseOwner();
    if (m_pFromSock)
        m_pFromSock->Release();
    if (m_pToSock)
        m_pToSock->Release();
    if (m_bHasHead)
        memset(&m_SendHead, 0, sizeof(UdpHead));
    m_nTail = 0;
    m_pFromSock = m_pToSock = nullptr;
    m_pSendIndexSlot = nullptr;
    m_pSendTimeSlot = nullptr;
    m_pAckTimeSlot[0] = m_pAckTimeSlot[1] = nullptr;
    m_bCopied = 0;
    ClearRepairBuffs();
    CSmartBuff::Reset();
}

// Drops only the owner's reference here; sockets and repair packets are released by Reset or the
// destructor.
void CKivBuff::RefFinalRelease() { ReleaseOwner(); }

sockaddr* CKivBuff::GetFrom() {
    EnsureAddrs();
    return reinterpret_cast<sockaddr*>(m_pFromAddr);
}

unsigned char* CKivBuff::ChangeDataPoint(int n) {
    // The upper bound keeps n + kUdpHeadSize from overflowing an int. With the 24-byte header, n =
    // 100 asks for 124 bytes.
    if (n < 0 || n > INT32_MAX - kUdpHeadSize) {
        DebugStr("ChangeDataPoint refused len %d\n", n);
        return nullptr;
    }
    return ChangePoint(n + kUdpHeadSize, 1);
}

sockaddr_in6* CKivBuff::KivNewAddr() { return new sockaddr_in6(); }

void CKivBuff::EnsureAddrs() {
    if (!m_pFromAddr) {
        memset(&m_FromAddr, 0, sizeof(m_FromAddr));
        m_pFromAddr = &m_FromAddr;
    }
    if (!m_pToAddr) {
        memset(&m_ToAddr, 0, sizeof(m_ToAddr));
        m_pToAddr = &m_ToAddr;
    }
}

void CKivBuff::SetFromAddr(const sockaddr* sa) {
    EnsureAddrs();
    // Copies the full block whatever the family, so sa must have 28 readable bytes even for an
    // IPv4 address. SetToAddr reads just the fields of the family instead.
    if (sa)
        memcpy(m_pFromAddr, sa, kKivAddrSize);
}

void CKivBuff::SetToAddr(const sockaddr* sa) {
    EnsureAddrs();
    if (!sa)
        return;
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        m_pToAddr->sin6_family = AF_INET6;
        m_pToAddr->sin6_port = s6->sin6_port;
        memcpy(&m_pToAddr->sin6_addr, &s6->sin6_addr, 16);
    } else {
        // Any family other than AF_INET6 is read as IPv4.
        const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        sockaddr_in* t4 = reinterpret_cast<sockaddr_in*>(m_pToAddr);
        t4->sin_family = AF_INET;
        t4->sin_port = s4->sin_port;
        memcpy(&t4->sin_addr, &s4->sin_addr, 4);
    }
}

void CKivBuff::SetFrom(IRef* sock) {
    if (!m_pFromSock && sock) {
        sock->AddRef();
        m_pFromSock = sock;
    }
}

void CKivBuff::SetTo(IRef* sock) {
    if (!m_pToSock && sock) {
        sock->AddRef();
        m_pToSock = sock;
    }
}

void CKivBuff::SetOwnerTcp(IKivBuffOwner* owner) {
    if (!owner || m_pOwner.load(std::memory_order_acquire))
        return;
    // The reference is taken before the pointer is published, so a thread that sees the owner
    // finds it already held. If another thread's exchange wins, the extra reference is given back
    // and the first owner stays.
    owner->BuffOwnerRef()->AddRef();
    IKivBuffOwner* expected = nullptr;
    if (!m_pOwner.compare_exchange_strong(expected, owner, std::memory_order_acq_rel))
        owner->BuffOwnerRef()->Release();
}

int CKivBuff::CpyPtrHead() {
    if (GetLen() < kUdpHeadSize)
        return 0;
    memcpy(EnsureHead(), GetBuff(), kUdpHeadSize);
    // The spare bytes behind the data always belong to the storage.
    memcpy(&m_nTail, GetOrgBuff() + GetOrgLen(), kUdpTailSize);
    return 1;
}

void CKivBuff::IncSendIndex() {
    UdpHead* h = EnsureHead();
    // A packet flagged final keeps the index already in its head.
    if (h->bFlags & kUdpFlagFinal)
        return;
    if (IsCountedType(h->bType & kUdpTypeMask) && m_pSendIndexSlot) {
        // Relaxed: the counter only labels transmissions; the RMW keeps every increment.
        h->nSendIndex = m_pSendIndexSlot->fetch_add(1, std::memory_order_relaxed) + 1;
    }
}

int CKivBuff::PatchTimeCode() {
    UdpHead* h = EnsureHead();
    int len = GetLen();
    if (len < kUdpHeadSize) {
        DebugStr("PatchTimeCode refused short packet %d\n", len);
        return 0;
    }
    unsigned char* d = GetBuff();
    uint32_t recv = h->nRecvBytes;
    IKivBuffOwner* owner = GetOwnerTcp();
    // The owner's count is read at framing time, so a retransmission carries the current figure.
    // Final packets and those without an owner keep the value from the head.
    if (!(h->bFlags & kUdpFlagFinal) && owner)
        recv = owner->BuffOwnerRecvBytes();
    KivStoreBe32(d + 0, h->nSendIndex);
    KivStoreBe32(d + 4, h->nSeq);
    KivStoreBe32(d + 8, h->nMsgIndex);
    KivStoreBe32(d + 12, recv);
    KivStoreBe16(d + 16, h->nDesStreamID);
    KivStoreBe16(d + 18, h->nFecGroup);
    d[20] = h->bType;
    d[21] = h->bFlags;
    // Must follow the field stores, and the receiver mirrors the order: Attatch verifies the
    // checksum while the header is still in wire order.
    KivUdpHeadSetChecksum(d);
    // The trailer goes into the spare bytes behind the data and the length is not raised: with len
    // 124 it starts at d[124].
    if (d[20] & kUdpTypeTrailer)
        KivStoreBe32(d + len, m_nTail);
    if ((d[20] & kUdpTypeMask) == kUdpTypeAck && len >= kUdpHeadAckSize)
        KivUdpAckExtConvert(d, d[21], true);
    return 1;
}

// Works on a header already composed in host order at the data front, not on the send head. The
// conversion is in place, so a second call on a little-endian machine would swap the fields back.
int CKivBuff::SelfPatchTimeCode() {
    int len = GetLen();
    if (len < kUdpHeadSize) {
        DebugStr("SelfPatchTimeCode refused short packet %d\n", len);
        return 0;
    }
    unsigned char* d = GetBuff();
    IKivBuffOwner* owner = GetOwnerTcp();
    if (owner)
        KivStoreHost32(d + 12, owner->BuffOwnerRecvBytes());
    for (int off = 0; off < 16; off += 4)
        KivHostToBe32InPlace(d + off);
    KivHostToBe16InPlace(d + 16);
    KivHostToBe16InPlace(d + 18);
    KivUdpHeadSetChecksum(d);
    if ((d[20] & kUdpTypeMask) == kUdpTypeAck && len >= kUdpHeadAckSize)
        KivUdpAckExtConvert(d, d[21], true);
    return 1;
}

int CKivBuff::Attatch(int) {
    int len = GetLen();
    unsigned char* d = GetBuff();
    if (!KivUdpHeadChecksumOk(d, len))
        return 0;
    bool trailer = (d[20] & kUdpTypeTrailer) != 0;
    // The length received includes the trailer: 128 bytes with a 4-byte trailer leave 124 of
    // header and payload.
    int dataLen = trailer ? len - kUdpTailSize : len;
    // Refuse before touching anything: a trailer must leave a whole header,
    // an acknowledgement must hold its whole extension.
    if (dataLen < kUdpHeadSize)
        return 0;
    if ((d[20] & kUdpTypeMask) == kUdpTypeAck && dataLen < kUdpHeadAckSize)
        return 0;
    for (int off = 0; off < 16; off += 4)
        KivBeToHost32InPlace(d + off);
    KivBeToHost16InPlace(d + 16);
    KivBeToHost16InPlace(d + 18);
    if (trailer) {
        ChangePoint(dataLen, 0);
        m_nTail = KivLoadBe32(d + dataLen);
        // Written back in host order, as CpyPtrHead copies these bytes into m_nTail without
        // converting them.
        KivStoreHost32(d + dataLen, m_nTail);
    }
    if ((d[20] & kUdpTypeMask) == kUdpTypeAck)
        KivUdpAckExtConvert(d, d[21], false);
    // Comes after the conversions so that the send head holds host-order fields.
    memcpy(EnsureHead(), d, kUdpHeadSize);
    return 1;
}

void CKivBuff::OnSended(unsigned long t) {
    if (t == 0)
        t = GetTimer()->GetTickCount();
    m_nTimeStamp = t;
    // The slots are shared by the channel's buffers, which several sender
    // threads finish at once: a late thread must not move them back.
    if (m_pSendTimeSlot)
        KivAtomicStoreMax(*m_pSendTimeSlot, t);
    unsigned char* d = GetLen() >= kUdpHeadSize ? GetBuff() : nullptr;
    if (d && (d[20] & kUdpTypeMask) == kUdpTypeAck) {
        std::atomic<uint64_t>* slot = m_pAckTimeSlot[(d[20] & kUdpTypeChannel) ? 1 : 0];
        if (slot)
            KivAtomicStoreMax(*slot, m_nTimeStamp);
    }
    // Must precede the increment below: the owner tells a first transmission from a repeat by the
    // count of earlier ones, 0 for the first.
    Marked();
    // Saturates, since a wrapping 8-bit count would return to 0 and make a repeat look like a
    // first transmission.
    if (m_bSendCount < kBuffMaxSendCount)
        ++m_bSendCount;
    // The request bit is cleared in the bytes and in the head, so a later transmission does not
    // repeat it unless it is set again.
    if (d)
        d[20] &= static_cast<uint8_t>(~kUdpTypeAckReq);
    EnsureHead()->bType &= static_cast<uint8_t>(~kUdpTypeAckReq);
    if (IKivBuffOwner* owner = GetOwnerTcp())
        owner->BuffOwnerSent(t);
    m_bSendFlags &= static_cast<uint8_t>(~(kBuffFlagResend | kBuffFlagProbe));
    // Stays last: once state 2 is visible, the protocol thread may read and change the packet.
    m_bSendState.store(2, std::memory_order_release);
}

void CKivBuff::MarkFin() {
    // Only the protocol thread hands a packet over (state 1), so a packet it
    // finds in another state is its own to write.
    if (m_bSendState.load(std::memory_order_acquire) == 1) {
        m_bFinWaits.store(1, std::memory_order_release);
        return;
    }
    SetFinFlag();
}

void CKivBuff::SetFinFlag() {
    EnsureHead()->bFlags |= kUdpFlagFin;
    // Both copies need the flag: PatchTimeCode rebuilds the bytes from the head, while
    // SelfPatchTimeCode uses the bytes as they stand.
    if (GetLen() >= kUdpHeadSize)
        GetBuff()[21] |= kUdpFlagFin;
}

void CKivBuff::Marked() {
    IKivBuffOwner* owner = GetOwnerTcp();
    if (!owner)
        return;
    if (IsCountedType(EnsureHead()->bType & kUdpTypeMask))
        owner->BuffOwnerMarked(this, GetLen() - kUdpHeadSize);
}

// Copies the data, send head, counts and channel slots into a buffer with one reference for the
// caller. Owner, sockets and addresses are not carried over, so Marked does nothing for the clone
// until it is given an owner.
CKivBuff* CKivBuff::Clone() {
    CKivBuff* c = GetEmptyKivBuff(GetLen());
    c->Bind(GetBuff(), GetLen());
    if (m_bHasHead)
        memcpy(c->EnsureHead(), &m_SendHead, sizeof(UdpHead));
    c->m_nTimeStamp = m_nTimeStamp;
    c->m_bSendFlags = m_bSendFlags | kBuffFlagClone;
    c->m_bSendState.store(m_bSendState.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->m_bSendCount = m_bSendCount;
    c->m_bDelivered = m_bDelivered;
    c->m_bCopied = m_bCopied;
    c->m_pSendIndexSlot = m_pSendIndexSlot;
    c->m_pSendTimeSlot = m_pSendTimeSlot;
    c->m_pAckTimeSlot[0] = m_pAckTimeSlot[0];
    c->m_pAckTimeSlot[1] = m_pAckTimeSlot[1];
    return c;
}

// Unlike Clone, leaves out the send head, send state and channel slots; it takes the bytes, the
// index and what CpyPrivateMemTo copies.
IKivBuff* CKivBuff::CloneNewOne() {
    CKivBuff* c = GetEmptyKivBuff(GetLen());
    c->Bind(GetBuff(), GetLen());
    c->SetIndex(GetIndex());
    CpyPrivateMemTo(*c);
    return c;
}

void CKivBuff::AddRepairBuff(CKivBuff* b) {
    if (!b)
        return;
    b->AddRef();
    m_RepairList.push_back(b);
}

// Hands out repair packets in the order they were added. The list's reference passes to the
// caller, who must release it; null means none are left.
CKivBuff* CKivBuff::GetRepairBuff() {
    if (m_nRepairFirst >= m_RepairList.size())
        return nullptr;
    CKivBuff* b = m_RepairList[m_nRepairFirst++];
    if (m_nRepairFirst == m_RepairList.size()) {
        // Emptying the list after the last packet lets the next additions start at index 0 instead
        // of growing behind used entries.
        m_RepairList.clear();
        m_nRepairFirst = 0;
    }
    return b;
}

void CKivBuff::ClearRepairBuffs() {
    // Starts at m_nRepairFirst because the references of earlier entries already belong to
    // GetRepairBuff's callers.
    for (size_t i = m_nRepairFirst; i < m_RepairList.size(); ++i)
        m_RepairList[i]->Release();
    m_RepairList.clear();
    m_nRepairFirst = 0;
}

KIV_API IKivBuff* CreateKivBuff(int32_t n) { return GetEmptyKivBuff(n); }
