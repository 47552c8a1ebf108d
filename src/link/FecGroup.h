#pragma once
// FEC groups of a channel. The sender's encoder group collects k data packets
// (type 7), then computes n - k repair packets (type 12) and hangs them on the
// group's last data packet. The receiver files data and repair packets per
// group id and rebuilds missing data packets once any k of a group's n
// packets are there. Every repair packet names its group's first sequence,
// k, n and symbol length, so the receiver needs no other sender state.
//
// Symbol of one data packet, L bytes (L = 6 + the group's largest payload):
// u16 BE payload length, u32 BE message index, the payload, zero padding.

#include <cstdint>
#include <map>
#include <vector>

#include "base/KivBuff.h"
#include "base/Ref.h"
#include "base/RefPool.h"
#include "base/UdpHead.h"
#include "link/fec.h"

// ---- Repair packet (type 12): the 24-byte header, then this body, then the repair symbol ----
struct KivFecRepairWire {
    unsigned char head[kUdpHeadSize];
    unsigned char firstSeq[4];  // BE: sequence of the group's first data packet
    unsigned char symLen[2];    // BE: symbol length L
    uint8_t k;                  // data packets per group
    uint8_t n;                  // packets per group, repair packets included
};
constexpr int kFecRepairFirstSeqOff = 24;
constexpr int kFecRepairSymLenOff = 28;
constexpr int kFecRepairKOff = 30;
constexpr int kFecRepairNOff = 31;
// Header and body; the symbol follows.
constexpr int kFecRepairHeadLen = 32;
static_assert(sizeof(KivFecRepairWire) == kFecRepairHeadLen, "repair head is 32 bytes");
static_assert(offsetof(KivFecRepairWire, firstSeq) == kFecRepairFirstSeqOff, "repair layout");
static_assert(offsetof(KivFecRepairWire, symLen) == kFecRepairSymLenOff, "repair layout");
static_assert(offsetof(KivFecRepairWire, k) == kFecRepairKOff, "repair layout");
static_assert(offsetof(KivFecRepairWire, n) == kFecRepairNOff, "repair layout");

struct KivFecRepairInfo {
    uint32_t firstSeq;
    uint16_t symLen;
    uint8_t k;
    uint8_t n;
};
// Reads the body of a repair packet of len bytes; 0 when it is too short to hold one.
int KivFecReadRepair(const unsigned char* p, int len, KivFecRepairInfo* out);
// Writes the body; the caller provides at least kFecRepairHeadLen bytes.
void KivFecWriteRepair(unsigned char* p, const KivFecRepairInfo& info);

// Room for one symbol.
constexpr int kFecSlotSize = 1520;
static_assert(kFecSlotSize >= static_cast<int>(kFecMaxSymbolLen), "a slot holds the largest symbol");
// Payload offset of a symbol.
constexpr int kFecSymHead = static_cast<int>(kFecSymbolHeadLen);

// Group ids compare modulo 2^16: a is before b when a - b is negative as int16.
inline bool FecGroupSort(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0; }

// ---- Sender ----

// What the encoder needs of its send channel.
class IFecSendChannel {
public:
    // Stamped into every data packet of a group; advanced per completed group.
    virtual uint16_t& FecGroupCounter() = 0;

protected:
    ~IFecSendChannel() = default;
};

class CKivFecEnGroup {
public:
    CKivFecEnGroup() = default;
    virtual ~CKivFecEnGroup();
    CKivFecEnGroup(const CKivFecEnGroup&) = delete;
    CKivFecEnGroup& operator=(const CKivFecEnGroup&) = delete;

    void SetOwner(IFecSendChannel* owner) { m_pOwner = owner; }
    // Takes effect for the next group; the same (k, n) only resets.
    void Init(int k, int n);
    void Reset();
    // -1 refused, 1 taken, 2 taken and the group completed (repair packets
    // attached to p).
    int Push(CKivBuff* p);

    int GetK() const { return m_k; }
    int GetN() const { return m_n; }
    int GetPushed() const { return m_nPushed; }
    uint16_t GetSymLen() const { return m_nSymLen; }

private:
    uint32_t m_nFirstSeq = 0;
    uint16_t m_nSymLen = 0;
    uint8_t m_k = 0;
    uint8_t m_n = 0;
    IFecSendChannel* m_pOwner = nullptr;
    fec_s* m_pCode = nullptr;
    std::vector<uint8_t> m_Data;    // k slots of kFecSlotSize
    std::vector<uint8_t> m_Repair;  // n slots; repair symbol i at i x L
    const uint8_t* m_pSym[kFecMaxSymbols] = {};
    uint8_t m_nPushed = 0;
};

// ---- Receiver ----

// One received group. Pooled; its final release drops every packet it holds.
class CFecDecodeGropInfo : public CRef {
public:
    CFecDecodeGropInfo() = default;
    ~CFecDecodeGropInfo() override { ClearFields(); }
    void Reset() override;

    uint16_t m_nGroupId = 0;
    uint32_t m_nFirstSeq = 0;
    uint32_t m_nEndSeq = 0;
    uint16_t m_k = 0;
    uint16_t m_n = 0;
    uint16_t m_nData = 0;
    uint16_t m_nRepair = 0;
    uint16_t m_nSymLen = 0;
    uint8_t m_DataSeen[kFecMaxSymbols] = {};
    uint8_t m_RepairSeen[kFecMaxSymbols] = {};
    uint8_t m_bProcessed = 0;
    std::vector<CKivBuff*> m_Repairs;  // one reference each, in arrival order
    std::vector<CKivBuff*> m_Datas;
    int64_t m_nRepairBytes = 0;  // bytes of m_Repairs

    // Releases the repair packets; the bytes and count they held.
    int64_t ReleaseRepairs(int* count = nullptr);

private:
    void ClearFields();
};

// The receive channel's pool of group records (two sub-pools).
typedef CTemplRefPool<CFecDecodeGropInfo, 2> CFecGroupInfoPool;

// What the receive side needs of its receive channel.
class IFecRecvChannel {
public:
    virtual int FecChannelIndex() = 0;
    // The receive window [base, end): repair packets must name a group inside it.
    virtual uint32_t FecWindowBase() = 0;
    virtual uint32_t FecWindowEnd() = 0;
    // The channel's group-record pool; null makes records one by one.
    virtual ICreator* FecGroupInfoPool() = 0;
    // A rebuilt data packet: 1 stored in the receive window, 0 not.
    virtual int AddFecDecodePaireBuff(CKivBuff* b) = 0;
    // n rebuilt packets were stored: counted on the multipath master's statistics.
    virtual void OnFecRebuilt(int n) = 0;
    // Runs the channel's decoder group over one group (CKivFecDecGroup::ProcessGroup).
    virtual int ProcessFecBuffs2(CFecDecodeGropInfo* info) = 0;
    // In-order delivery after recovery.
    virtual void CheckResBuffs2() = 0;

protected:
    ~IFecRecvChannel() = default;
};

class CKivFecDecGroup {
public:
    CKivFecDecGroup() = default;
    virtual ~CKivFecDecGroup();
    CKivFecDecGroup(const CKivFecDecGroup&) = delete;
    CKivFecDecGroup& operator=(const CKivFecDecGroup&) = delete;

    void SetOwner(IFecRecvChannel* owner) { m_pOwner = owner; }
    void Init(int k, int n);
    void Reset();
    void SetGroup(uint16_t symLen, uint32_t firstSeq, uint16_t groupId) {
        m_nSymLen = symLen;
        m_nFirstSeq = firstSeq;
        m_nGroupId = groupId;
    }
    // repair: 0 data packet, 1 repair packet. -1 refused or closed, 0 more
    // symbols needed, 1 decoding tried and nothing stored, 2 rebuilt packets stored.
    int Push(CKivBuff* p, int repair);
    // Decodes one filed group: Init, SetGroup, then its data and repair packets.
    int ProcessGroup(CFecDecodeGropInfo* info);

    bool IsClosed() const { return m_bClosed != 0; }

private:
    void Close() { m_bClosed = 1; }
    int Rebuild();

    uint32_t m_nFirstSeq = 0;
    uint16_t m_nSymLen = 0;
    uint8_t m_k = 0;
    uint8_t m_n = 0;
    IFecRecvChannel* m_pOwner = nullptr;
    fec_s* m_pCode = nullptr;
    std::vector<uint8_t> m_Area;  // n slots; symbol i at i x L
    uint16_t m_DataPresent[kFecMaxSymbols] = {};
    uint16_t m_RepairPresent[kFecMaxSymbols] = {};
    uint32_t m_Index[kFecMaxSymbols] = {};
    UdpHead m_Template{};
    uint8_t m_bTemplate = 0;  // 1 from a repair header, 2 from a data header
    uint16_t m_nGroupId = 0;
    uint8_t m_nSymbols = 0;
    uint8_t m_nData = 0;
    uint8_t m_nRepair = 0;
    uint8_t m_bClosed = 0;
};

// Records a peer can make us keep: past this the table takes no new group.
constexpr int kFecMaxGroupRecords = 2048;
// Largest repair packet; the repair bytes a table holds are bounded by this
// times (receive window + one group): a sender's groups cover disjoint
// sequences and an unprocessed group keeps fewer repairs than it misses data.
constexpr int64_t kFecMaxRepairLen = kFecRepairHeadLen + static_cast<int64_t>(kFecMaxSymbolLen);
// A group id this far or further past the highest delivered one is refused.
constexpr int kFecMaxGroupAhead = 2048;
constexpr uint16_t kFecNoDeliveredGroup = 0xFFFF;

class CKivFecDecRecvGroupMgr {
public:
    CKivFecDecRecvGroupMgr() = default;
    virtual ~CKivFecDecRecvGroupMgr() { Clean(); }
    CKivFecDecRecvGroupMgr(const CKivFecDecRecvGroupMgr&) = delete;
    CKivFecDecRecvGroupMgr& operator=(const CKivFecDecRecvGroupMgr&) = delete;

    // Files a data or repair packet under its group: 1 filed, 0 ignored.
    int AddGroup(IFecRecvChannel* ch, CKivBuff* p);
    // The record of gid, made when missing (created = 1); null when the table is full.
    CFecDecodeGropInfo* GetGroupFromGid(IFecRecvChannel* ch, uint16_t gid, int& created);
    void DoFecProcess(IFecRecvChannel* ch);
    // seq is the receive window base.
    void RemoveLessGroupFromSegment(uint32_t seq);
    void Clean();

    uint16_t GetDeliveredGroup() const { return m_nDelivered; }
    // Raised by the receive channel as it delivers FEC-member packets.
    void RaiseDeliveredGroup(uint16_t gid) {
        if (FecGroupSort(m_nDelivered, gid))
            m_nDelivered = gid;
    }
    size_t GetCount() const { return m_Groups.size(); }
    // Repair bytes held by unprocessed groups, and repair packets dropped
    // (refused or evicted, oldest group first) to stay within the bound.
    int64_t GetRepairBytes() const { return m_nRepairBytes; }
    uint64_t GetRepairDropped() const { return m_nRepairDropped; }
    CFecDecodeGropInfo* Find(uint16_t gid) const {
        auto it = m_Groups.find(gid);
        return it == m_Groups.end() ? nullptr : it->second;
    }

private:
    typedef std::map<uint16_t, CFecDecodeGropInfo*> GroupMap;
    enum WalkStep { kWalkNext, kWalkErase, kWalkStop };
    // Visits the records oldest first. The map is keyed by the plain id; the
    // walk starts half the id space behind the highest delivered id, which
    // gives the modular order without a comparator that a peer could make
    // inconsistent by spreading ids over more than half the id space.
    template <class F>
    void Walk(F f) {
        const uint16_t start = static_cast<uint16_t>(m_nDelivered - 0x7FFF);
        for (int pass = 0; pass < 2; ++pass) {
            auto it = pass == 0 ? m_Groups.lower_bound(start) : m_Groups.begin();
            while (it != m_Groups.end() && (pass == 0 || it->first < start)) {
                WalkStep step = f(it->second);
                if (step == kWalkStop)
                    return;
                if (step == kWalkErase) {
                    m_nRepairBytes -= it->second->m_nRepairBytes;
                    it->second->Release();
                    it = m_Groups.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // Makes room for len more repair bytes under limit by evicting the
    // repairs of other unprocessed groups, oldest first; false when even
    // that is not enough.
    bool MakeRepairRoom(CFecDecodeGropInfo* keep, int64_t len, int64_t limit);
    void DropRepairsOf(CFecDecodeGropInfo* rec, bool counted);

    GroupMap m_Groups;
    uint16_t m_nDelivered = kFecNoDeliveredGroup;
    bool m_bFullLogged = false;
    bool m_bRepairCapLogged = false;
    int64_t m_nRepairBytes = 0;
    uint64_t m_nRepairDropped = 0;
};
