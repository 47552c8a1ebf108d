#pragma once
// The packet buffer: a byte buffer whose data start with the 24-byte
// datagram header, plus the per-packet state of the sender and the protocol.
// Buffers come from the process-wide pool (GetEmptyKivBuff) and are reference
// counted; the last release resets the buffer and parks it in its pool.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/SendAccount.h"
#include "base/SmartBuff.h"
#include "base/UdpHead.h"

class CKivBuff;

// What a packet buffer needs of the stream that owns it. The stream holds
// the send-side accounting; a buffer without owner skips all of it.
// BuffOwnerMarked and BuffOwnerSent run on the sender threads, several at
// once for different buffers of one owner: implementations change their
// figures only by atomic read-modify-writes (CKivSendAccount), never by a
// plain load-add-store.
class IKivBuffOwner {
public:
    // The counted part of the owner; the buffer holds one reference on it.
    virtual IRef* BuffOwnerRef() = 0;
    // Payload bytes the owner has received; stamped into header bytes 12-15.
    virtual uint32_t BuffOwnerRecvBytes() = 0;
    // One transmission of a data, notify or repair packet of payloadLen bytes;
    // the buffer's send count is still that of the previous transmissions.
    virtual void BuffOwnerMarked(CKivBuff* buff, int payloadLen) = 0;
    // Time of the owner's latest activity.
    virtual void BuffOwnerSent(uint64_t tick) = 0;

protected:
    ~IKivBuffOwner() = default;
};

// Size of the address blocks: large enough for IPv4 and IPv6.
constexpr int kKivAddrSize = 28;
static_assert(sizeof(sockaddr_in6) == kKivAddrSize, "address block is a sockaddr_in6");

// Send flags (m_bSendFlags).
constexpr uint8_t kBuffFlagMsgEnd = 0x01;
constexpr uint8_t kBuffFlagResend = 0x02;
constexpr uint8_t kBuffFlagRaw = 0x04;
constexpr uint8_t kBuffFlagProbe = 0x08;
constexpr uint8_t kBuffFlagClone = 0x10;
// The send count saturates here.
constexpr uint8_t kBuffMaxSendCount = 254;

class CKivBuff : public CSmartBuff {
public:
    CKivBuff();
    ~CKivBuff() override;

    void Reset() override;
    sockaddr* GetFrom() override;
    IKivBuff* CloneNewOne() override;
    void RefFinalRelease() override;

    // Header plus n payload bytes.
    unsigned char* ChangeDataPoint(int n);
    // The header lives in the buffer object: the window scans read it with
    // the packet's other state, without a second allocation to chase.
    UdpHead* EnsureHead() {
        // Set once, before the packet is shared: the sender's thread and the
        // stream's read it at the same time afterwards, and nobody writes.
        if (!m_bHasHead)
            m_bHasHead = 1;
        return &m_SendHead;
    }
    UdpHead* GetSendHead() { return EnsureHead(); }
    // Null when the buffer has no send head yet; once it has one it keeps
    // it (zeroed) across reuse.
    UdpHead* PeekSendHead() { return m_bHasHead ? &m_SendHead : nullptr; }
    const UdpHead* PeekSendHead() const { return m_bHasHead ? &m_SendHead : nullptr; }
    uint32_t* GetSendTailHead() { return &m_nTail; }

    static sockaddr_in6* KivNewAddr();
    void EnsureAddrs();
    sockaddr_in6* GetFromAddr() {
        EnsureAddrs();
        return m_pFromAddr;
    }
    sockaddr_in6* GetToAddr() {
        EnsureAddrs();
        return m_pToAddr;
    }
    // Copies a 28-byte address block.
    void SetFromAddr(const sockaddr* sa);
    void SetToAddr(const sockaddr* sa);

    // Sockets are counted objects of the socket layer; a set field is never replaced.
    void SetFrom(IRef* sock);
    void SetTo(IRef* sock);
    IRef* GetFromSocket() const { return m_pFromSock; }
    IRef* GetToSocket() const { return m_pToSock; }
    void SetOwnerTcp(IKivBuffOwner* owner);
    IKivBuffOwner* GetOwnerTcp() const { return m_pOwner.load(std::memory_order_acquire); }

    // The sending channel's counters; several sender threads stamp one channel's packets.
    void SetSendIndexSlot(std::atomic<uint32_t>* slot) { m_pSendIndexSlot = slot; }
    void SetSendTimeSlot(std::atomic<uint64_t>* slot) { m_pSendTimeSlot = slot; }
    void SetAckTimeSlot(int channel, std::atomic<uint64_t>* slot) { m_pAckTimeSlot[channel ? 1 : 0] = slot; }
    std::atomic<uint32_t>* GetSendIndexSlot() const { return m_pSendIndexSlot; }
    std::atomic<uint64_t>* GetSendTimeSlot() const { return m_pSendTimeSlot; }
    std::atomic<uint64_t>* GetAckTimeSlot(int channel) const { return m_pAckTimeSlot[channel ? 1 : 0]; }

    // Host-order header written at the data front: keep a copy in the send head.
    int CpyPtrHead();
    void IncSendIndex();
    // Rebuilds the wire header from the send head; 0 when the data are shorter than a header.
    int PatchTimeCode();
    // Converts a header composed in place; 0 when the data are shorter than a header.
    int SelfPatchTimeCode();
    // Checks and converts a received datagram to host order; 0 when it is not
    // a well-formed protocol packet (nothing is changed then).
    int Attatch(int unused);
    void OnSended(unsigned long t);
    void Marked();

    // The FIN flag a close gives an unacknowledged packet, in its bytes and
    // its head copy. While a sender thread holds the packet (state 1) those
    // are the sender's: the mark waits for whichever comes first, the
    // sender's framing of it or the next hand-off once it has gone out.
    void MarkFin();
    // Applies a waiting mark; by the sender before it frames the packet and
    // by the protocol thread before it hands the packet over again.
    void TakeFinMark() {
        if (m_bFinWaits.load(std::memory_order_relaxed) && m_bFinWaits.exchange(0, std::memory_order_acq_rel))
            SetFinFlag();
    }

    CKivBuff* Clone();

    void AddRepairBuff(CKivBuff* b);
    CKivBuff* GetRepairBuff();
    void ClearRepairBuffs();
    size_t GetRepairCount() const { return m_RepairList.size() - m_nRepairFirst; }

    static CSafeLong m_buffcount;

    // 0 idle, 1 handed to a sender thread, 2 sent. The sender's store of 2
    // is its last write: what the protocol thread reads after seeing 2 (time
    // stamp, counts, head) is complete.
    std::atomic<uint8_t> m_bSendState{0};
    // Set by the protocol thread while the sender may be looking at a queued copy.
    std::atomic<uint8_t> m_bAcked{0};
    // A FIN mark given while the packet was queued at a sender (MarkFin).
    std::atomic<uint8_t> m_bFinWaits{0};
    uint8_t m_bDelivered = 0;
    uint8_t m_bSendCount = 0;
    uint8_t m_bCopied = 0;
    uint8_t m_bSendFlags = 0;
    uint32_t m_nTail = 0;
    uint64_t m_nTimeStamp = 0;

private:
    UdpHead m_SendHead{};
    uint8_t m_bHasHead = 0;
    IRef* m_pFromSock = nullptr;
    IRef* m_pToSock = nullptr;
    std::atomic<IKivBuffOwner*> m_pOwner{nullptr};
    std::atomic<uint32_t>* m_pSendIndexSlot = nullptr;
    std::atomic<uint64_t>* m_pSendTimeSlot = nullptr;
    std::atomic<uint64_t>* m_pAckTimeSlot[2] = {nullptr, nullptr};
    // Point at the blocks below once first asked for; kept (zeroed) across
    // reuse. In the object: a fresh buffer costs no allocations for them.
    sockaddr_in6* m_pFromAddr = nullptr;
    sockaddr_in6* m_pToAddr = nullptr;
    sockaddr_in6 m_FromAddr;
    sockaddr_in6 m_ToAddr;
    // Repair packets in order from m_nRepairFirst; the vector keeps its capacity across reuse.
    std::vector<CKivBuff*> m_RepairList;
    size_t m_nRepairFirst = 0;

    void ReleaseOwner();
    void SetFinFlag();
};

// Releases one packet-buffer reference when it goes out of scope.
class CKivBuffPTRAutoFree {
public:
    explicit CKivBuffPTRAutoFree(CKivBuff* b = nullptr) : m_p(b) {}
    ~CKivBuffPTRAutoFree() {
        if (m_p)
            m_p->Release();
    }
    CKivBuffPTRAutoFree(const CKivBuffPTRAutoFree&) = delete;
    CKivBuffPTRAutoFree& operator=(const CKivBuffPTRAutoFree&) = delete;
    CKivBuff* Get() const { return m_p; }
    CKivBuff* operator->() const { return m_p; }
    // Releases the held buffer and holds b instead.
    void Reset(CKivBuff* b = nullptr) {
        if (m_p)
            m_p->Release();
        m_p = b;
    }
    CKivBuff* Detach() {
        CKivBuff* b = m_p;
        m_p = nullptr;
        return b;
    }

private:
    CKivBuff* m_p;
};

// A buffer holding one reference for the caller; never null. Its length is
// whatever its previous use left: size it before use.
CKivBuff* GetEmptyKivBuff(int n);
