#pragma once
// Loss estimate of a link. The receiver measures the share of transmissions
// that did not arrive over 16 buckets of 50 ms (CLostCount); the sender
// smooths the reports over the three smallest (CLostReturn); the lowest
// figure a peer ever reported is kept process-wide per peer (CKivLost in the
// table CKivLostManage, owned by CKivInit).

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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

    CKivLost() = default;
    ~CKivLost() override;
    void Reset() override { m_nMin.store(kStartMin, std::memory_order_relaxed); }
    void RefFinalRelease() override;

    int32_t GetMin() const { return m_nMin.load(std::memory_order_relaxed); }
    // Lowers the minimum to p when smaller; several streams may race here.
    void LowerMin(int32_t p);

    // Relaxed: a figure of its own; the lowering CAS keeps it monotonic.
    std::atomic<int32_t> m_nMin{kStartMin};
    KivLostKey m_Key;
    CKivLostManage* m_pTable = nullptr;
};

// Creator of loss records: takes them back at their final release.
class CKivLostRetire : public ICreator {
public:
    IRef* GetNewRef() override { return nullptr; }
    IRef* CreateInstance() override { return nullptr; }
    void ReleaseRef(IRef* obj) override;
    static CKivLostRetire* Get();
};

// Peer identity to loss record. The table holds no reference: a record lives
// while some channel holds it and leaves the table at its final release.
// Touched once per stream and loss report, never per packet.
class CKivLostManage {
public:
    static constexpr int kBuckets = 1024;

    CKivLostManage() = default;
    ~CKivLostManage();
    CKivLostManage(const CKivLostManage&) = delete;
    CKivLostManage& operator=(const CKivLostManage&) = delete;

    // The record of key with a reference for the caller, made when missing.
    CKivLost* Acquire(const KivLostKey& key);
    // Unlinks rec when it is still the entry of its key.
    void Detach(CKivLost* rec);
    size_t Count();
    void Maintain() {}

private:
    struct KeyHash {
        size_t operator()(const KivLostKey& k) const { return static_cast<size_t>(k.Hash()); }
    };
    std::mutex m_mu;
    std::unordered_map<KivLostKey, CKivLost*, KeyHash> m_map;
};
