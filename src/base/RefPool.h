#pragma once
// Object pools: the final release of a pooled object hands it back to its
// creator, which parks it on a lock-free free list and hands it out again.
// A pool is split into sub-pools picked by per-thread rotating counters; the
// free-list limits follow the measured activity (CheckPool).
//
// Built with KIV_POOL_DEBUG the pools park nothing: every release destroys
// the object and every take constructs one, so AddressSanitizer sees each
// use after release. Tests of the parking itself switch this off.

#include <atomic>
#include <cstdint>

#include "base/Ref.h"
#include "base/TempArray.h"
#include "base/ebr.h"

constexpr int64_t kKivMiB = 1 << 20;
// Limits of a fresh free list.
constexpr int64_t kPoolInitialMaxCount = 100;
constexpr int64_t kPoolInitialMaxBytes = 10 * kKivMiB;
// Objects taken off a list per reclamation section while trimming.
constexpr int kPoolTrimBatch = 256;

struct KivPoolLimits {
    int64_t maxCount;
    int64_t maxBytes;
};

// The limits a pool aims at for an activity rate (operations per second).
KivPoolLimits KivPoolTargetForRate(int64_t rate);
// One check's move from the current limits towards the rate's target:
// up at once, down by a step of a third (at least 10) per check.
KivPoolLimits KivPoolNextLimits(KivPoolLimits cur, int64_t rate);
// How many of c pooled objects holding b bytes a check removes.
int64_t KivPoolTrimCount(KivPoolLimits lim, int64_t rate, int64_t c, int64_t b);

// Whether pools bypass their free lists; starts as KIV_POOL_DEBUG says.
bool KivPoolBypass();
void KivPoolSetBypass(bool on);

class CRefPool {
public:
    CRefPool();
    virtual ~CRefPool();
    CRefPool(const CRefPool&) = delete;
    CRefPool& operator=(const CRefPool&) = delete;

    void SetCreator(ICreator* c) { m_pCreator = c; }
    // Never null: an empty list makes a new object.
    IRef* GetNewRef();
    // Takes back an object whose last reference went (count 0, already reset).
    void ReleaseRef(IRef* obj);
    // Destroys every parked object; the list stays usable.
    void Clear();
    // As Clear, then the list refuses every object for good.
    void Clean();
    // Adapts the limits to the activity since the last check; returns the
    // number of objects removed.
    int32_t CheckPool();

    int64_t GetCount() { return m_List.GetCount(); }
    int64_t GetTotalLen() { return m_List.GetTotalBytes(); }
    // The free list keeps the control fields; relaxed: they are limits and
    // statistics, and every reader acts on approximate values.
    KivPoolLimits GetLimits() const {
        return {m_List.m_nMaxCount.load(std::memory_order_relaxed), m_List.m_nMaxBytes.load(std::memory_order_relaxed)};
    }
    int64_t GetRate() const { return m_List.m_nRate.load(std::memory_order_relaxed); }
    void SetLimits(KivPoolLimits l) {
        m_List.m_nMaxCount.store(l.maxCount, std::memory_order_relaxed);
        m_List.m_nMaxBytes.store(l.maxBytes, std::memory_order_relaxed);
    }

private:
    ICreator* m_pCreator = nullptr;
    CTempArray<IRef> m_List;
};

template <class T, int N>
class CTemplRefPool : public ICreator {
public:
    CTemplRefPool() { Build(N); }
    virtual ~CTemplRefPool() { Free(); }
    CTemplRefPool(const CTemplRefPool&) = delete;
    CTemplRefPool& operator=(const CTemplRefPool&) = delete;

    IRef* GetNewRef() override {
        uint8_t i = s_idxnew++;
        return m_pPools[i % m_nCount]->GetNewRef();
    }
    IRef* CreateInstance() override { return static_cast<CRef*>(new T()); }
    void ReleaseRef(IRef* obj) override {
        uint8_t i = s_idxrel++;
        m_pPools[i % m_nCount]->ReleaseRef(obj);
    }
    virtual void InitSize(int n) {
        Free();
        if (n != 0)
            Build(n);
    }

    int GetPoolCount() const { return m_nCount; }
    CRefPool* GetPool(int i) { return (i >= 0 && i < m_nCount) ? m_pPools[i] : nullptr; }
    int64_t GetCount() {
        int64_t c = 0;
        for (int i = 0; i < m_nCount; ++i)
            c += m_pPools[i]->GetCount();
        return c;
    }
    int32_t CheckPool() {
        int32_t n = 0;
        for (int i = 0; i < m_nCount; ++i)
            n += m_pPools[i]->CheckPool();
        return n;
    }
    void Clear() {
        for (int i = 0; i < m_nCount; ++i)
            m_pPools[i]->Clear();
    }

protected:
    // Per-thread rotations over the sub-pools; they wrap at 256.
    static thread_local uint8_t s_idxnew;
    static thread_local uint8_t s_idxrel;

private:
    void Build(int n) {
        m_nCount = n;
        m_pPools = new CRefPool*[n];
        for (int i = 0; i < n; ++i) {
            m_pPools[i] = new CRefPool();
            m_pPools[i]->SetCreator(this);
        }
    }
    void Free() {
        for (int i = 0; i < m_nCount; ++i) {
            m_pPools[i]->Clean();
            delete m_pPools[i];
        }
        delete[] m_pPools;
        m_pPools = nullptr;
        m_nCount = 0;
    }

    CRefPool** m_pPools = nullptr;
    int32_t m_nCount = 0;
};

template <class T, int N>
thread_local uint8_t CTemplRefPool<T, N>::s_idxnew = 0;
template <class T, int N>
thread_local uint8_t CTemplRefPool<T, N>::s_idxrel = 0;

// Reaches the count of a CRef for the reclamation pool's revival test.
struct KivRefCountAccess : CRef {
    static int TryReclaim(CRef* r) { return (r->*(&KivRefCountAccess::m_count)).TryReclaim(); }
};

// Takes objects back only after a reclamation grace period: readers that
// found the object in a lock-free table before its final release may still
// take a new reference on it meanwhile.
template <class T, int N>
class CTemplEbrRefPool : public CTemplRefPool<T, N> {
public:
    void ReleaseRef(IRef* obj) override {
        if (!obj)
            return;
        if (ThreadEBR* e = ebr_get_thread_ebr()) {
            e->retire(obj, &EbrDealloc);
            return;
        }
        CTemplRefPool<T, N>::ReleaseRef(obj);
    }

    static void EbrDealloc(void* p) {
        IRef* obj = static_cast<IRef*>(p);
        CRef* r = static_cast<CRef*>(obj);
        if (!KivRefCountAccess::TryReclaim(r))
            return;  // revived: its next final release retires it again
        ICreator* c = r->GetCreator();
        if (c)
            static_cast<CTemplEbrRefPool*>(c)->CTemplRefPool<T, N>::ReleaseRef(obj);
        else
            obj->Delete();
    }
};

// Buffer request histogram, by requested length.
constexpr int kKivBuffHistBuckets = 11;
// Per-thread counts go to the process-wide ones every this many requests.
constexpr uint64_t kKivBuffHistFlushEvery = 1024;
int KivBuffReqHistBucket(int n);
void KivBuffReqHistCount(int n);
// The same for a bucket already known (0 to kKivBuffHistBuckets - 1).
void KivBuffReqHistCountBucket(int bucket);
void KivBuffReqHistFlush();
void KivBuffReqHistDump(const char* tag);
extern thread_local uint64_t t_kiv_buff_req_hist[kKivBuffHistBuckets];
extern thread_local uint64_t t_kiv_buff_req_hist_total;
extern std::atomic<int64_t> g_kiv_buff_req_hist[kKivBuffHistBuckets];
extern std::atomic<int64_t> g_kiv_buff_req_hist_total;
// The hash map's count of carved node blocks, printed by the dump; the map
// installs a pointer to it.
extern std::atomic<const std::atomic<int64_t>*> g_kiv_mapnode_carve_source;
