#include "base/KivBuffPool.h"

#include <atomic>
#include <mutex>

namespace {
// Lower bounds of classes 1-9.
constexpr int kClassFloors[kKivBuffClasses - 1] = {128, 512, 1024, 2048, 3072, 5120, 10240, 51200, 102400};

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
    if (!c || c->n[cls] == 0)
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
    if (c->n[m_nClass] == kKivBuffCacheSize)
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
    KivBuffReqHistCount(n);
    int cls = KivBuffClassOf(n);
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
    for (auto& c : m_small)
        c.CheckPool();
    for (auto& c : m_large)
        c.CheckPool();
}

void CKivBuffPool::Destroy() {
    KivBuffCacheFlushOwn();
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
    return cls < kKivBuffSmallClasses ? m_small[cls].GetCount() + KivBuffCacheHeld(cls)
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
