#pragma once
// Loss estimate of a link. The receiver measures the share of transmissions
// that did not arrive over 16 buckets of 50 ms (CLostCount); the sender
// smooths the reports over the three smallest (CLostReturn); the lowest
// figure a peer ever reported is kept process-wide per peer (CKivLost in the
// table CKivLostManage, owned by CKivInit).

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "base/LockFreeHashMap.h"
#include "base/Ref.h"

struct UdpHead;

class CLostCount {
public:
    static constexpr int kBuckets = 16;
    static constexpr int64_t kBucketMs = 50;
    // Packets in the window before a figure is computed.
    static constexpr int32_t kMinSamples = 100;
    static constexpr uint8_t kNone = 250;
    // ACKs after a reset whose figure is reported 3 higher.
    static constexpr uint8_t kBiasAcks = 8;
    static constexpr uint8_t kBias = 3;

    CLostCount() { Reset(); }
    void Reset();
    void AddSendSample(const UdpHead* head);

    int64_t m_tStart = 0;
    int32_t m_nCount[kBuckets] = {};
    uint32_t m_nLow[kBuckets] = {};
    uint32_t m_nHigh[kBuckets] = {};
    uint8_t m_bUsed[kBuckets] = {};
    uint8_t m_nIndex = 0;
    uint8_t m_bWrapped = 0;
    uint8_t m_nLossPercent = kNone;
    uint8_t m_nBias = kBiasAcks;
    int32_t m_nTotal = 0;
};

class CLostReturn {
public:
    void Reset() {
        m_nValues[0] = m_nValues[1] = m_nValues[2] = 0;
        m_nHeld = 0;
        m_nEstimate = 0;
    }
    // A report of the peer; returns the smoothed estimate.
    int32_t Add(int32_t p);

    int32_t m_nValues[3] = {};
    int32_t m_nHeld = 0;
    int32_t m_nEstimate = 0;
};

class CKivLostManage;

// The peer's identity: the instance key it chose and the address it speaks
// from. The address is ours to observe, so a peer cannot pose as another.
struct KivLostKey {
    uint64_t nInstance = 0;
    unsigned char addr[18] = {};  // family, then the IPv4 or IPv6 address (no port: NATs move it)

    static KivLostKey Of(uint64_t instance, const sockaddr* sa);
    bool operator==(const KivLostKey& o) const;
    uint64_t Hash() const;
};

class CKivLost : public CRef {
public:
    static constexpr int32_t kStartMin = 100;

    CKivLost() { m_nLive.fetch_add(1, std::memory_order_relaxed); }
    ~CKivLost() override;
    // Keeps the count at zero: a dying record must stay dead for lookups.
    void Reset() override { m_nMin.store(kStartMin, std::memory_order_relaxed); }
    void RefFinalRelease() override;

    // A reference for the caller unless the record's count already reached
    // zero (it is then on its way out); true when taken.

    int32_t GetMin() const { return m_nMin.load(std::memory_order_relaxed); }
    // Lowers the minimum to p when smaller; several streams may race here.
    void LowerMin(int32_t p);
    // False for a record that is not in the table (see Acquire).
    bool InTable() const { return m_pTable.load(std::memory_order_acquire) != nullptr; }

    // Relaxed: a figure of its own; the lowering CAS keeps it monotonic.
    std::atomic<int32_t> m_nMin{kStartMin};
    // Written before the record is published, never changed afterwards.
    KivLostKey m_Key;
    uint64_t m_nHash = 0;
    // Acquire/release: cleared by the table's destructor at shutdown.
    std::atomic<CKivLostManage*> m_pTable{nullptr};

    // Records in existence, freed ones excluded (diagnostics; relaxed).
    static std::atomic<int64_t> m_nLive;
};

// Creator of loss records: takes them back at their final release and frees
// them after the reclamation grace period, since lookups may still read them.
class CKivLostRetire : public ICreator {
public:
    IRef* GetNewRef() override { return nullptr; }
    IRef* CreateInstance() override { return nullptr; }
    void ReleaseRef(IRef* obj) override;
    static CKivLostRetire* Get();
};

// Peer identity to loss record, lock-free. The map key is the identity's
// 64-bit hash; the record carries the full identity, which every lookup
// compares. The table holds no reference: a record lives while some channel
// holds it and leaves the table at its final release. Touched once per
// stream and loss report, never per packet.
class CKivLostManage {
public:
    static constexpr int kBuckets = 1024;
    typedef CLockFreeHashMap<unsigned long, CKivLost*> Map;

    CKivLostManage() : m_map(kBuckets) {}
    // Only when no other thread uses the table any more (library shutdown).
    ~CKivLostManage();
    CKivLostManage(const CKivLostManage&) = delete;
    CKivLostManage& operator=(const CKivLostManage&) = delete;

    // The record of key with a reference for the caller, made when missing;
    // never null.
    CKivLost* Acquire(const KivLostKey& key);
    // Marks and unlinks the node that maps rec's hash to rec, helping to
    // unlink other deleted nodes of the bucket; returns once no node of the
    // bucket leads to rec. Call inside a section or while holding rec.
    void Detach(CKivLost* rec);
    int64_t Count() const { return m_map.Size(); }
    // Unlinks and retires the nodes left marked deleted in the chains.
    void Maintain() { m_map.UnlinkDeleted(); }
    const Map& GetMap() const { return m_map; }

    // Attempts of Acquire before it settles for a private record; only a
    // map without nodes to give runs out of them.
    static constexpr int kMaxAttempts = 1024;

private:
    CKivLost* NewRecord(const KivLostKey& key, uint64_t h, CKivLostManage* table);

    Map m_map;
};
