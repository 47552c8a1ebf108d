#pragma once
// The stream registry: streams findable by their 16-bit id, and sets of
// streams handed to the worker shards without locks.
//
// CKivTcpList is one shard list in one of two modes, fixed when it is sized:
//  - direct: slots indexed by stream id modulo the slot count, filled by
//    compare-and-swap; optionally a lock-free read stack that records which
//    streams have pending work (its node free list needs the 16-byte
//    compare-and-swap);
//  - chained: a hash of per-stream chain nodes (one per stream and list kind,
//    owned by the stream) plus a registration chain the owner thread walks.
// CMultMapKivTcpList is an array of lists (a stream's list is its id modulo
// the list count) plus a stack of streams with pending interface events.
//
// Every registration takes one reference on the stream that the list owns
// until the stream leaves (or a walk hands it to its caller). Lookups and
// walks run inside reclamation sections, and lookups take their reference
// only while the stream still holds one, so a stream in its final release is
// never revived.
//
// The stream type provides: AddRef, TryAddRef, Release, GetStreamID,
// ListFields, IsValued, IsDroped, Close(long), IsRemoteIP(unsigned long),
// CheckPool, NotifyLocalClose, CloseAllBuffs, IsNetStateConnected,
// IsSendIdle, IsSendTickDue, GetRegisterSN, IsConnected,
// GetLinkInternalType, SameReconnectTarget(host, port) and
// GetKivLinkConnectInfo.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/DebugStr.h"
#include "base/KivHash.h"
#include "base/ebr.h"
#include "tembrix/KivConnectInfo.h"

// Work bits of a stream in the read table.
enum Tcp_S : uint64_t {
    kTcpSAck = 0x01,
    kTcpSRead = 0x02,
    kTcpSFillMsg = 0x08,
    kTcpSFillData = 0x10,
    kTcpSMediaPush = 0x20,
    kTcpSMpRead = 0x40,
    kTcpSMpWrite = 0x80,
};
// Interface event bits of a stream in the API event table; only zero or
// non-zero matters here.
enum TcpApi_S : uint64_t {
    kTcpApiEvent = 0x01,
    kTcpApiRequeued = 0x02,
    kTcpApiTaken = 0x04,
};

// Chain kinds.
constexpr int kKivChainNone = -1;
constexpr int kKivChainSend = 0;  // the 1 ms send list
constexpr int kKivChainTimer = 1;

// Chain node states.
enum : uint64_t {
    kChainFree = 0,
    kChainRegistering = 1,
    kChainRegistered = 2,
    kChainLeaving = 3,
};

// Whether this processor has the 16-byte compare-and-swap the read stack needs.
bool KivCpuHasCas16();

// A node of the versioned free list: its first word is the link.
struct KivLFNode {
    std::atomic<KivLFNode*> next{nullptr};
};

// A free list whose head and version change together by one 16-byte
// compare-and-swap, so a node popped and pushed again between a reader's load
// and its swap is never mistaken for an unchanged head.
class alignas(16) CLFVersionedFreeList {
public:
    void Reset();
    void Push(KivLFNode* n);
    KivLFNode* Pop();
    bool IsAligned() const { return (reinterpret_cast<uintptr_t>(this) & 15) == 0; }
    uint64_t Version();

private:
    KivLFNode* m_head = nullptr;
    uint64_t m_version = 0;
};

template <class T>
struct TcpReadNodeT : KivLFNode {
    // Relaxed: written by the producer before the release push of the node.
    std::atomic<T*> pTcp{nullptr};
};

template <class T>
struct UnitChainNodeT {
    std::atomic<T*> pTcp{nullptr};
    std::atomic<UnitChainNodeT*> bucketNext{nullptr};
    std::atomic<UnitChainNodeT*> chainNext{nullptr};
    std::atomic<uint64_t> state{kChainFree};
};

// What the registry keeps in each stream.
template <class T>
struct KivTcpListFields {
    std::atomic<uint64_t> pendingBits{0};
    std::atomic<uint64_t> takenBits{0};
    std::atomic<uint64_t> apiBits{0};
    std::atomic<T*> apiLink{nullptr};
    std::atomic<uint64_t> apiQueued{0};
    // Made by the first registration of each kind, freed by the stream.
    std::atomic<UnitChainNodeT<T>*> sendNode{nullptr};
    std::atomic<UnitChainNodeT<T>*> timerNode{nullptr};
    std::atomic<uint64_t> inSendList{0};

    void Reset() {
        pendingBits.store(0, std::memory_order_seq_cst);
        takenBits.store(0, std::memory_order_seq_cst);
        apiBits.store(0, std::memory_order_seq_cst);
        apiLink.store(nullptr, std::memory_order_seq_cst);
        apiQueued.store(0, std::memory_order_seq_cst);
        inSendList.store(0, std::memory_order_seq_cst);
    }
    void FreeNodes() {
        delete sendNode.exchange(nullptr, std::memory_order_seq_cst);
        delete timerNode.exchange(nullptr, std::memory_order_seq_cst);
    }
};

// Sizing helpers of the engine's tables.
// The least m >= 0x10000 / n + 1 with gcd(m, n) = 1.
int32_t KivTcpListCoprimeSize(int32_t n);
// The largest power of two <= v (1 for v < 1).
int32_t KivTcpListPow2Floor(int32_t v);

template <class T>
class CKivTcpListT {
public:
    typedef TcpReadNodeT<T> TcpReadNode;
    typedef UnitChainNodeT<T> UnitChainNode;

    CKivTcpListT() = default;
    virtual ~CKivTcpListT() { Clear(); }
    CKivTcpListT(const CKivTcpListT&) = delete;
    CKivTcpListT& operator=(const CKivTcpListT&) = delete;

    void InitPtSize(int32_t slots, int64_t readStack, int32_t buckets, int32_t kind);

    int AddKivTcp(T* tcp);
    int AddKivTcp(T* tcp, Tcp_S bits);
    int AddKivTcp(T* tcp, TcpApi_S bits) { return AddKivTcp(tcp); }
    T* GetKivTcp(uint16_t id);
    T* GetKivTcp(const char* sn);
    T* ChainFindById(uint16_t id);
    T* ChainFindSn(const char* sn);
    int ChainRegister(T* tcp);
    void ChainBucketUnlink(UnitChainNode* node, uint16_t id);
    int DetachKivTcpIfIdle(T* tcp, uint64_t* bits);

    size_t CpyReadClientsToList(std::vector<T*>& out);
    size_t CpyMSEventsClientToList(std::vector<T*>& out);
    size_t Cpy1000MSEventsClientToList(std::vector<T*>& out) { return CpyMSEventsClientToList(out); }
    size_t Cpy50MSEventsClientToList(std::vector<T*>& out) { return CpyMSEventsClientToList(out); }
    size_t Cpy1MSEventsClientToList(std::vector<T*>& out);
    void DropBrokenClients();
    size_t CpyAllClientsToList(std::vector<T*>& out);
    size_t CpySNClientToList(std::vector<std::string>& out);
    int RemoveReconnectTargetTcp(const char* host, uint16_t port);
    void CopyLiveList(std::vector<T*>& out);
    // Calls f on each stream registered now, a reference held during the call.
    template <class F>
    void ForEachLive(F f);
    void Close();
    int CloseTcpByPeerIP(unsigned long ip);
    void CheckPool();
    void NotifyLocalClose();
    void CleanTcpBuffs();
    void Clear();
    void ChainClearAll();

    int64_t GetCount() const { return m_nCount.load(std::memory_order_seq_cst); }
    int32_t GetSlotCount() const { return m_nSlotCount; }
    int32_t GetReadNodeCount() const { return m_nReadNodes; }
    int32_t GetBucketCount() const { return m_nBuckets; }
    int32_t GetChainKind() const { return m_nChainKind; }
    bool IsChained() const { return m_bChained != 0; }

    // Building blocks.
    void InitReadStack();
    TcpReadNode* AllocReadNode() { return static_cast<TcpReadNode*>(m_FreeList.Pop()); }
    void FreeReadNode(TcpReadNode* n);
    bool IsSlabNode(const KivLFNode* n) const;
    void ChainPush(UnitChainNode* n);
    UnitChainNode* ChainTake() { return m_pChainHead.exchange(nullptr, std::memory_order_seq_cst); }
    UnitChainNode* ChainReturn(UnitChainNode* n) { return m_pChainHead.exchange(n, std::memory_order_seq_cst); }

private:
    uint32_t BucketOf(uint16_t id) const { return KivFmix32(id) & static_cast<uint32_t>(m_nBucketMask); }
    std::atomic<T*>& SlotOf(uint16_t id) { return m_ppSlots[id % static_cast<uint32_t>(m_nSlotCount)]; }
    UnitChainNode* NodeOf(T* tcp, bool create);
    // A reference taken while the slot still holds the stream, else null.
    T* TakeIfInSlot(std::atomic<T*>& slot, T* tcp);
    // The owner's walk over a registration chain: kept nodes in their order.
    struct ChainWalk {
        UnitChainNode* keptHead = nullptr;
        UnitChainNode* keptTail = nullptr;
        std::vector<T*> leaving;
        int64_t live = 0;
    };
    void WalkChain(UnitChainNode* chain, std::vector<T*>& out, bool sendKind, ChainWalk& w);
    void Unregister(UnitChainNode* n, T* tcp, bool sendKind);
    size_t CpyMSChain(std::vector<T*>& out, bool sendKind, int64_t* live);
    template <class F>
    void ForEachSlot(F f);
    void RemoveSlotsIf(bool (*pred)(T*), bool clearSendFlag, std::vector<T*>& removed);

    std::atomic<T*>* m_ppSlots = nullptr;
    std::atomic<int64_t> m_nCount{0};
    int32_t m_nSlotCount = 0;
    std::atomic<TcpReadNode*> m_pReadHead{nullptr};
    CLFVersionedFreeList m_FreeList;
    TcpReadNode* m_pReadSlab = nullptr;
    int32_t m_nReadNodes = 0;
    std::atomic<UnitChainNode*>* m_ppBuckets = nullptr;
    int32_t m_nBuckets = 0;
    int32_t m_nBucketMask = 0;
    uint64_t m_bChained = 0;
    int32_t m_nChainKind = kKivChainNone;
    std::atomic<UnitChainNode*> m_pChainHead{nullptr};
};

template <class T>
class CMultMapKivTcpListT {
public:
    typedef CKivTcpListT<T> List;

    CMultMapKivTcpListT() = default;
    ~CMultMapKivTcpListT();
    CMultMapKivTcpListT(const CMultMapKivTcpListT&) = delete;
    CMultMapKivTcpListT& operator=(const CMultMapKivTcpListT&) = delete;

    // Builds n empty lists (replacing any earlier ones); each is then sized
    // with InitPtSize.
    void InitListCount(int32_t n);
    int32_t GetListCount() const { return m_nLists; }
    List* GetList(int32_t i) { return (i >= 0 && i < m_nLists) ? m_ppLists[i] : nullptr; }
    List* ListOf(uint16_t id) { return m_nLists > 0 ? m_ppLists[id % static_cast<uint32_t>(m_nLists)] : nullptr; }
    // The sum of the lists' counts.
    int64_t GetCount() const;

    int AddKivTcp(T* tcp);
    int AddKivTcp(T* tcp, Tcp_S bits);
    int AddKivTcp(T* tcp, TcpApi_S bits);
    T* GetKivTcp(uint16_t id);
    int RemoveKivTcpIfIdle(T* tcp);
    size_t CpyAPIEventClientsToList(std::vector<T*>& out);
    void ApiEvPush(T* tcp);
    T* ApiEvTakeAll() { return m_pApiHead.exchange(nullptr, std::memory_order_seq_cst); }
    void Clear();

private:
    List** m_ppLists = nullptr;
    int32_t m_nLists = 0;
    std::atomic<T*> m_pApiHead{nullptr};
};

#include "stream/KivTcpList_impl.h"
