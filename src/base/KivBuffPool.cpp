#include "base/KivBuffPool.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {
// Lower bounds of classes 1-9.
constexpr int kClassFloors[kKivBuffClasses - 1] = {128, 512, 1024, 2048, 3072, 5120, 10240, 51200, 102400};

// Where the histogram splits class 0.
constexpr int kKivBuffHistSplit = 64;
static_assert(kKivBuffHistBuckets == kKivBuffClasses + 1, "one histogram bucket per class, class 0 split in two");

enum : int { kCacheUnregistered = 0, kCacheLive = 1, kCacheExited = 2 };

// One thread's cached buffers. Owner-only, except for the final drain (which
// runs when no other thread uses the pool) and the counts.
struct BuffCache {
    IRef* b[kKivBuffSmallClasses][kKivBuffCacheSize];
    int n[kKivBuffSmallClasses];
    // n for GetParkedCount on other threads; relaxed: a statistic.
    std::atomic<int32_t> held[kKivBuffSmallClasses];
    int state;
    BuffCache* next;  // registry link, guarded by g_buff_cache_mu
};

// Trivially constructed and destroyed: usable in every thread-exit
// destructor, also after the exit hook below has emptied it.
thread_local BuffCache t_buff_cache;

std::mutex g_buff_cache_mu;
BuffCache* g_buff_cache_list = nullptr;  // guarded by g_buff_cache_mu

// Half a thread cache's worth of buffers of one class, handed between
// threads whole: a thread that releases more than it takes (a sender thread,
// the protocol thread finishing acknowledged packets) feeds one that takes
// more than it releases (the application or receive thread) at one lock per
// kKivBuffMagazine buffers instead of a list operation per buffer.
struct BuffMagazine {
    IRef* b[kKivBuffMagazine];
    BuffMagazine* next;
};

// Full magazines of one class, and spare empty ones.
struct BuffDepot {
    std::mutex mu;
    BuffMagazine* full = nullptr;   // guarded by mu
    BuffMagazine* spare = nullptr;  // guarded by mu
    int nFull = 0;                  // guarded by mu
    int nSpare = 0;                 // guarded by mu
    // A magazine went in or out since the last pool check; relaxed: a hint.
    std::atomic<bool> used{false};
    // nFull * kKivBuffMagazine for the parked counts; relaxed: a statistic.
    std::atomic<int32_t> held{0};
};
BuffDepot g_depot[kKivBuffSmallClasses];

// The depot's lock is only ever tried: a holder stalled in another thread
// (or left behind by fork in a child) sends the buffers to the lists
// instead of blocking anyone.
typedef std::unique_lock<std::mutex> DepotLock;

// Moves the newest kKivBuffMagazine buffers of class cls into a full
// magazine; false when the depot has enough or is busy.
bool DepotPut(BuffCache& c, int cls) {
    BuffDepot& d = g_depot[cls];
    BuffMagazine* fresh = nullptr;
    for (;;) {
        DepotLock lk(d.mu, std::try_to_lock);
        if (!lk.owns_lock() || d.nFull >= kKivBuffDepotMax) {
            if (lk.owns_lock())
                lk.unlock();
            delete fresh;
            return false;
        }
        BuffMagazine* m = d.spare;
        if (m) {
            d.spare = m->next;
            --d.nSpare;
        } else if (fresh) {
            m = fresh;
            fresh = nullptr;
        } else {
            lk.unlock();
            fresh = new BuffMagazine;
            continue;
        }
        c.n[cls] -= kKivBuffMagazine;
        memcpy(m->b, &c.b[cls][c.n[cls]], sizeof m->b);
        c.held[cls].store(c.n[cls], std::memory_order_relaxed);
        m->next = d.full;
        d.full = m;
        ++d.nFull;
        d.held.store(d.nFull * kKivBuffMagazine, std::memory_order_relaxed);
        d.used.store(true, std::memory_order_relaxed);
        lk.unlock();
        delete fresh;  // a spare turned up meanwhile
        return true;
    }
}

// Fills the empty cache of class cls from a full magazine; false when none.
bool DepotTake(BuffCache& c, int cls) {
    BuffDepot& d = g_depot[cls];
    BuffMagazine* gone = nullptr;
    {
        DepotLock lk(d.mu, std::try_to_lock);
        if (!lk.owns_lock())
            return false;
        BuffMagazine* m = d.full;
        if (!m)
            return false;
        d.full = m->next;
        --d.nFull;
        d.held.store(d.nFull * kKivBuffMagazine, std::memory_order_relaxed);
        d.used.store(true, std::memory_order_relaxed);
        memcpy(&c.b[cls][c.n[cls]], m->b, sizeof m->b);
        c.n[cls] += kKivBuffMagazine;
        if (d.nSpare < kKivBuffDepotMax) {
            m->next = d.spare;
            d.spare = m;
            ++d.nSpare;
        } else {
            gone = m;
        }
    }
    delete gone;
    return true;
}

// Parks the buffers of every full magazine of class cls in its lists (all
// of them, or only when no magazine moved since the last call) and frees
// the magazines.
void DepotDrain(int cls, bool onlyIdle) {
    BuffDepot& d = g_depot[cls];
    if (onlyIdle && d.used.exchange(false, std::memory_order_relaxed))
        return;
    BuffMagazine* full;
    BuffMagazine* spare;
    {
        DepotLock lk(d.mu, std::try_to_lock);
        if (!lk.owns_lock())
            return;
        full = d.full;
        spare = d.spare;
        d.full = d.spare = nullptr;
        d.nFull = d.nSpare = 0;
        d.held.store(0, std::memory_order_relaxed);
    }
    CKivBuffSmallClass* pool = GetKivBuffPool()->Small(cls);
    while (full) {
        BuffMagazine* nx = full->next;
        for (IRef* b : full->b)
            pool->ParkRef(b);
        delete full;
        full = nx;
    }
    while (spare) {
        BuffMagazine* nx = spare->next;
        delete spare;
        spare = nx;
    }
}

// Moves the newest `count` buffers of class cls to its lists.
void Spill(BuffCache& c, int cls, int count) {
    CKivBuffSmallClass* pool = GetKivBuffPool()->Small(cls);
    while (count-- > 0 && c.n[cls] > 0) {
        pool->ParkRef(c.b[cls][--c.n[cls]]);
    }
    c.held[cls].store(c.n[cls], std::memory_order_relaxed);
}

void SpillAll(BuffCache& c) {
    for (int cls = 0; cls < kKivBuffSmallClasses; ++cls)
        Spill(c, cls, c.n[cls]);
}

struct BuffCacheExitHook {
    int armed = 0;
    ~BuffCacheExitHook() {
        BuffCache& c = t_buff_cache;
        if (c.state != kCacheLive)
            return;
        std::lock_guard<std::mutex> lk(g_buff_cache_mu);
        SpillAll(c);
        for (BuffCache** pp = &g_buff_cache_list; *pp; pp = &(*pp)->next)
            if (*pp == &c) {
                *pp = c.next;
                break;
            }
        c.next = nullptr;
        // Later releases of this thread (other exit destructors) go straight
        // to the lists.
        c.state = kCacheExited;
    }
};
thread_local BuffCacheExitHook t_buff_cache_exit_hook;

BuffCache* OwnCache() {
    BuffCache& c = t_buff_cache;
    if (__builtin_expect(c.state != kCacheLive, 0)) {
        if (c.state == kCacheExited)
            return nullptr;
        t_buff_cache_exit_hook.armed = 1;  // registers the exit hook of this thread
        std::lock_guard<std::mutex> lk(g_buff_cache_mu);
        c.next = g_buff_cache_list;
        g_buff_cache_list = &c;
        c.state = kCacheLive;
    }
    return &c;
}

// A buffer of class cls from the calling thread's cache, or null.
CKivBuff* CachePop(int cls, ICreator* creator) {
    if (KivPoolBypass())
        return nullptr;
    BuffCache* c = OwnCache();
    if (!c || (c->n[cls] == 0 && !DepotTake(*c, cls)))
        return nullptr;
    IRef* obj = c->b[cls][--c->n[cls]];
    c->held[cls].store(c->n[cls], std::memory_order_relaxed);
    obj->SetCreator(creator);
    CKivBuff* b = static_cast<CKivBuff*>(static_cast<CRef*>(obj));
    b->FirstRefOwned();
    return b;
}
}  // namespace

void CKivBuffSmallClass::ReleaseRef(IRef* obj) {
    if (!obj)
        return;
    BuffCache* c = KivPoolBypass() ? nullptr : OwnCache();
    if (!c) {
        Base::ReleaseRef(obj);
        return;
    }
    if (c->n[m_nClass] == kKivBuffCacheSize && !DepotPut(*c, m_nClass))
        Spill(*c, m_nClass, kKivBuffCacheSize / 2);
    // Parked without creator, as in the lists: a stray final release
    // destroys it instead of parking it twice. The count stays 0 until taken.
    obj->SetCreator(nullptr);
    c->b[m_nClass][c->n[m_nClass]++] = obj;
    c->held[m_nClass].store(c->n[m_nClass], std::memory_order_relaxed);
}

int64_t KivBuffCacheHeld(int cls) {
    if (cls < 0 || cls >= kKivBuffSmallClasses)
        return 0;
    std::lock_guard<std::mutex> lk(g_buff_cache_mu);
    int64_t n = 0;
    for (BuffCache* c = g_buff_cache_list; c; c = c->next)
        n += c->held[cls].load(std::memory_order_relaxed);
    return n;
}

int64_t KivBuffDepotHeld(int cls) {
    if (cls < 0 || cls >= kKivBuffSmallClasses)
        return 0;
    return g_depot[cls].held.load(std::memory_order_relaxed);
}

void KivBuffCacheFlushOwn() {
    BuffCache& c = t_buff_cache;
    if (c.state == kCacheLive)
        SpillAll(c);
}

CKivBuffPool::CKivBuffPool() {
    for (int i = 0; i < kKivBuffSmallClasses; ++i)
        m_small[i].SetClass(i);
}

int KivBuffClassOf(int n) {
    int c = 0;
    while (c < kKivBuffClasses - 1 && n >= kClassFloors[c])
        ++c;
    return c;
}

CKivBuff* CKivBuffPool::GetNewBuff(int n) {
    int cls = KivBuffClassOf(n);
    // The histogram's buckets are the classes, the first split at 64 bytes.
    KivBuffReqHistCountBucket(cls + (n >= kKivBuffHistSplit ? 1 : 0));
    CKivBuff* b = cls < kKivBuffSmallClasses ? CachePop(cls, &m_small[cls]) : nullptr;
    if (!b) {
        IRef* r =
            cls < kKivBuffSmallClasses ? m_small[cls].GetNewRef() : m_large[cls - kKivBuffSmallClasses].GetNewRef();
        b = static_cast<CKivBuff*>(static_cast<CRef*>(r));
    }
    b->ResetCreateTickCount();
    return b;
}

void CKivBuffPool::CheckPool() {
    // Magazines nobody moved since the last check go to the lists, whose
    // own trimming then applies to them.
    for (int cls = 0; cls < kKivBuffSmallClasses; ++cls)
        DepotDrain(cls, true);
    for (auto& c : m_small)
        c.CheckPool();
    for (auto& c : m_large)
        c.CheckPool();
}

void CKivBuffPool::Destroy() {
    KivBuffCacheFlushOwn();
    for (int cls = 0; cls < kKivBuffSmallClasses; ++cls)
        DepotDrain(cls, false);
    for (auto& c : m_small)
        c.Clear();
    for (auto& c : m_large)
        c.Clear();
}

int CKivBuffPool::GetSubPoolCount(int cls) {
    if (cls < 0 || cls >= kKivBuffClasses)
        return 0;
    return cls < kKivBuffSmallClasses ? m_small[cls].GetPoolCount()
                                      : m_large[cls - kKivBuffSmallClasses].GetPoolCount();
}

CRefPool* CKivBuffPool::GetSubPool(int cls, int i) {
    if (cls < 0 || cls >= kKivBuffClasses)
        return nullptr;
    return cls < kKivBuffSmallClasses ? m_small[cls].GetPool(i) : m_large[cls - kKivBuffSmallClasses].GetPool(i);
}

int64_t CKivBuffPool::GetParkedCount(int cls) {
    if (cls < 0 || cls >= kKivBuffClasses)
        return 0;
    return cls < kKivBuffSmallClasses
               ? m_small[cls].GetCount() + KivBuffCacheHeld(cls) + g_depot[cls].held.load(std::memory_order_relaxed)
               : m_large[cls - kKivBuffSmallClasses].GetCount();
}

CKivBuffPool* GetKivBuffPool() {
    // Never destroyed: buffers released by threads still running at exit must
    // find their pool. The final teardown empties it (KivBuffPoolFinalClear).
    static CKivBuffPool* s_pool = new CKivBuffPool();
    return s_pool;
}

void KivBuffPoolFinalClear() {
    {
        std::lock_guard<std::mutex> lk(g_buff_cache_mu);
        for (BuffCache* c = g_buff_cache_list; c; c = c->next)
            SpillAll(*c);
    }
    GetKivBuffPool()->Destroy();
}

CKivBuff* GetEmptyKivBuff(int n) { return GetKivBuffPool()->GetNewBuff(n); }
