#pragma once
// The process-wide pool of packet buffers: ten size classes by requested
// length, each a pool of sub-pools. A class does not bound the storage of
// its buffers; callers size what they get.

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

class CKivBuffPool : public IKivBuffPool {
public:
    typedef CTemplRefPool<CKivBuff, kKivBuffSmallSubPools> SmallClass;
    typedef CTemplRefPool<CKivBuff, kKivBuffLargeSubPools> LargeClass;

    CKivBuffPool() = default;
    virtual ~CKivBuffPool() = default;

    CKivBuff* GetNewBuff(int n) override;
    void CheckPool() override;
    // Destroys the parked buffers of every class.
    void Destroy() override;

    // The class's sub-pools, for checks and tests.
    int GetSubPoolCount(int cls);
    CRefPool* GetSubPool(int cls, int i);
    int64_t GetParkedCount(int cls);

private:
    SmallClass m_small[kKivBuffSmallClasses];
    LargeClass m_large[kKivBuffClasses - kKivBuffSmallClasses];
};

// Built on first use; it lives until the process ends.
CKivBuffPool* GetKivBuffPool();
// The final teardown empties every class once no other thread runs.
void KivBuffPoolFinalClear();
