#pragma once
// The process-wide pool of packet buffers: ten size classes by requested
// length, each a pool of sub-pools. A class does not bound the storage of
// its buffers; callers size what they get.
//
// In front of the small classes each thread keeps a cache of released
// buffers, taken again last-in first-out without touching the shared lists;
// threads hand each other whole halves of their caches through a depot.
// A thread's cache goes back to the lists when the thread exits; the final
// teardown empties the caches of every thread still registered. While the
// pools are bypassed (KIV_POOL_DEBUG) the caches are too.

#include "base/KivBuff.h"
#include "base/RefPool.h"

class IKivBuffPool {
public:
    virtual CKivBuff* GetNewBuff(int n) = 0;
    virtual void CheckPool() = 0;
    virtual void Destroy() = 0;
};

constexpr int kKivBuffClasses = 10;
// Classes below this take 32 sub-pools, the larger ones 8.
constexpr int kKivBuffSmallClasses = 6;
constexpr int kKivBuffSmallSubPools = 32;
constexpr int kKivBuffLargeSubPools = 8;

// The class of a requested length (negative lengths fall in class 0).
int KivBuffClassOf(int n);

// Buffers one thread's cache holds per class; a full cache moves half of
// them, as one magazine, to the class's depot, or to the lists when the
// depot holds kKivBuffDepotMax magazines. An empty cache takes a magazine
// from the depot before it goes to the lists. Magazines nobody moved between
// two pool checks go to the lists.
constexpr int kKivBuffCacheSize = 256;
constexpr int kKivBuffMagazine = kKivBuffCacheSize / 2;
constexpr int kKivBuffDepotMax = 4;

// A small class: its final releases enter the releasing thread's cache.
class CKivBuffSmallClass : public CTemplRefPool<CKivBuff, kKivBuffSmallSubPools> {
public:
    typedef CTemplRefPool<CKivBuff, kKivBuffSmallSubPools> Base;
    void SetClass(int cls) { m_nClass = cls; }
    void ReleaseRef(IRef* obj) override;
    // To the lists, past the cache.
    void ParkRef(IRef* obj) { Base::ReleaseRef(obj); }

private:
    int m_nClass = 0;
};

// Buffers held in the thread caches of class cls (approximate while threads run).
int64_t KivBuffCacheHeld(int cls);
// Buffers waiting in the full magazines of class cls.
int64_t KivBuffDepotHeld(int cls);
// Moves the calling thread's cached buffers to the lists.
void KivBuffCacheFlushOwn();

class CKivBuffPool : public IKivBuffPool {
public:
    typedef CKivBuffSmallClass SmallClass;
    typedef CTemplRefPool<CKivBuff, kKivBuffLargeSubPools> LargeClass;

    CKivBuffPool();
    virtual ~CKivBuffPool() = default;

    CKivBuff* GetNewBuff(int n) override;
    void CheckPool() override;
    // Destroys the parked buffers of every class, the calling thread's
    // cached ones included.
    void Destroy() override;

    // The class's sub-pools, for checks and tests.
    int GetSubPoolCount(int cls);
    CRefPool* GetSubPool(int cls, int i);
    // Parked in the lists and in the thread caches.
    int64_t GetParkedCount(int cls);
    SmallClass* Small(int cls) { return &m_small[cls]; }

private:
    SmallClass m_small[kKivBuffSmallClasses];
    LargeClass m_large[kKivBuffClasses - kKivBuffSmallClasses];
};

// Built on first use; it lives until the process ends.
CKivBuffPool* GetKivBuffPool();
// The final teardown empties every class and every thread's cache once no
// other thread runs.
void KivBuffPoolFinalClear();
