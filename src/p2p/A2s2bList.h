#pragma once
// The relay pairing server: two endpoints that cannot reach each other both
// send to this engine, marking their datagrams with one relay channel id in
// the trailer. The table pairs the two senders of an id and forwards each
// marked datagram to the other end, on the poller thread that received it.
//
// 16 shards (CA2s2bList) by the low four bits of the id, each a lock-free
// map of pair records (TransInfo) and one of pending speed caps. A record's
// ends are an immutable TransEnds replaced by compare-and-swap, so the
// forwarding path reads a consistent pair without a lock; records and ends
// that leave a map are retired through epoch-based reclamation, once. Each
// end holds a reference on the socket it was heard on.
//
// Beyond a plain pairing table, the server guards itself: ends are told
// apart by their full address, not the 32-bit address hash; an end heard
// within the hold time is not replaced by a newcomer; the number of pairs
// and the rate of new pairs per source address are capped. Every operation
// takes the time as an argument, so the table runs in virtual time in tests.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "base/LockFreeHashMap.h"
#include "engine/P2pPolicy.h"

class CKivBuff;
class CSubUdp;
class CUdp;
class IKivFifoList;

constexpr int kRelayShards = 16;
constexpr int kRelayShardMask = kRelayShards - 1;
constexpr int kRelayMapBuckets = 128;
// Pairs and pending caps idle for longer than this are removed by the sweep.
constexpr int64_t kRelayIdleMs = 30000;
// A speed-cap window.
constexpr int64_t kRelayCapWindowMs = 999;
constexpr int kRelayNameMax = 127;
constexpr int kRelayAcquireAttempts = 16;
// Refusals and drops are logged at most this often.
constexpr int64_t kRelayLogEveryMs = 10000;
// Slots of the new-pairs-per-second budget, by source address hash.
constexpr int kRelaySourceSlots = 4096;

// One end of a pair.
struct TransEnd {
    CSubUdp* sock = nullptr;  // one reference held
    sockaddr_in6 addr{};      // 28-byte address block
    uint64_t id = 0;          // Addr2Int64(addr, channel id); 0: empty
};

// The two ends of a pair, never changed once published (but for the times
// they were last heard).
struct TransEnds {
    TransEnd a, b;
    std::atomic<int64_t> heardA{0}, heardB{0};
};

// A pair record, or a pending cap entry (key, last, cap and names only).
struct TransInfo {
    uint32_t key = 0;
    std::atomic<TransEnds*> ends{nullptr};
    std::atomic<int64_t> last{0};  // last registration or relayed datagram; creation for a pending cap
    std::atomic<uint32_t> cap{0};  // bytes per second, 0: none
    std::atomic<uint32_t> rate{0};
    std::atomic<int64_t> windowStart{0};
    std::atomic<uint32_t> windowBytes{0};
    std::atomic<uint32_t> reportBytes{0};
    // The names, written and read whole under their own small lock.
    std::atomic_flag nameLock = ATOMIC_FLAG_INIT;
    char src[kRelayNameMax + 1] = {};
    char des[kRelayNameMax + 1] = {};

    TransInfo();
    ~TransInfo();
    void SetNames(const char* s, const char* d);
    void CopyNames(char* s, char* d);
};

// What the shards share: the engine-wide pair count and the per-source
// budget of new pairs, with their limits.
class CRelayLimits {
public:
    int32_t maxPairs = 0;            // 0: no limit
    int32_t perSourcePerSecond = 0;  // 0: no limit
    // The end hold time comes from the engine's policy when there is one.
    const CKivP2pPolicyStore* policy = nullptr;
    std::atomic<int32_t> holdMs{0};
    std::atomic<int32_t> pairs{0};
    std::atomic<int64_t> refusedPairs{0};
    std::atomic<int64_t> refusedEnds{0};

    // Takes one pair from the caps for a pair made by addr at now; false
    // (counted, logged at most every 10 s) when a cap is reached.
    bool TakePair(const sockaddr_in6& addr, int64_t now);
    void GivePair() { pairs.fetch_sub(1, std::memory_order_relaxed); }
    int32_t HoldMs() const { return policy ? policy->RelayEndHoldMs() : holdMs.load(std::memory_order_relaxed); }
    void RefuseEnd(uint32_t id, int64_t now);

private:
    // Per slot: second (high 32 bits) and pairs made in it (low 32).
    std::atomic<uint64_t> m_slots[kRelaySourceSlots] = {};
    std::atomic<int64_t> m_lastLog{INT64_MIN / 2};
};

class CA2s2bList {
public:
    typedef CLockFreeHashMap<unsigned int, TransInfo*> Map;

    CA2s2bList();
    virtual ~CA2s2bList();
    CA2s2bList(const CA2s2bList&) = delete;
    CA2s2bList& operator=(const CA2s2bList&) = delete;

    // Caps and the end hold time (ends heard within it are not replaced by
    // a third endpoint); none: no caps, no hold.
    void SetLimits(CRelayLimits* l) { m_pLimits = l; }

    // A registration datagram: joins or makes its pair. The pair or null;
    // valid only inside the caller's epoch section.
    TransInfo* Register(CKivBuff* buff, int64_t now);
    // A relayed datagram: joins or makes its pair, applies the cap and
    // forwards it to the other end through the socket set. 1 forwarded.
    int TransBuff(CKivBuff* buff, CUdp* udp, int64_t now);
    // Finds or makes the pair of id and places the sender on an end.
    TransInfo* AcquirePairNode(uint32_t id, uint64_t e, CKivBuff* buff, bool log, int64_t now);
    void ConsumeConfigInfo(uint32_t id, TransInfo* pair);
    void AddTransmitInfo(uint32_t id, int speed, const char* src, const char* des, int64_t now);
    void GetTransmitInfos(IKivFifoList* list);
    int GetTransFromCount() const { return static_cast<int>(m_Pairs.Size()); }
    int GetPendingCount() const { return static_cast<int>(m_Pending.Size()); }
    void ClearTimeOutNode(int64_t now);
    void ClearAllNodes();
    // Full length (header included) of every relayed datagram that passed the cap.
    int64_t RelayedBytes() const { return m_nRelayedBytes.load(std::memory_order_relaxed); }
    // A copy of a pair's state, for tests and statistics.
    struct PairView {
        bool found = false;
        TransEnd a, b;
        uint32_t cap = 0, rate = 0, reportBytes = 0;
        int64_t last = 0;
    };
    PairView View(uint32_t id);

private:
    // Removes key's entry from map if it still holds p; the one caller that
    // removed it retires p.
    bool RemoveIf(Map& map, uint32_t key, TransInfo* p, bool pair);
    TransInfo* NewPair(uint32_t id, uint64_t e, CKivBuff* buff, int64_t now);

    Map m_Pairs{kRelayMapBuckets};
    Map m_Pending{kRelayMapBuckets};
    std::atomic<int64_t> m_nRelayedBytes{0};
    CRelayLimits* m_pLimits = nullptr;
};

class CA2s2bListEX {
public:
    CA2s2bListEX();
    virtual ~CA2s2bListEX() = default;
    CA2s2bList& Shard(uint32_t id) { return m_Lists[id & kRelayShardMask]; }
    CA2s2bList& List(int i) { return m_Lists[i]; }
    CRelayLimits& Limits() { return m_Limits; }
    int64_t RelayedBytes() const;
    int GetTransFromCount() const;
    void GetTransmitInfos(IKivFifoList* list);
    void ClearTimeOutNode(int64_t now);
    void ClearAllNodes();

private:
    CRelayLimits m_Limits;
    CA2s2bList m_Lists[kRelayShards];
};

// Pair and pending-cap records not yet freed, process-wide (tests, status).
int64_t KivRelayRecordsLive();

// Same end: family, port, address and, for IPv6, the scope.
bool KivRelaySameAddr(const sockaddr_in6& x, const sockaddr_in6& y);
