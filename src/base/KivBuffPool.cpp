#include "base/KivBuffPool.h"

namespace {
// Lower bounds of classes 1-9.
constexpr int kClassFloors[kKivBuffClasses - 1] = {128, 512, 1024, 2048, 3072, 5120, 10240, 51200, 102400};
}  // namespace

int KivBuffClassOf(int n) {
    int c = 0;
    while (c < kKivBuffClasses - 1 && n >= kClassFloors[c])
        ++c;
    return c;
}

CKivBuff* CKivBuffPool::GetNewBuff(int n) {
    KivBuffReqHistCount(n);
    int cls = KivBuffClassOf(n);
    IRef* r = cls < kKivBuffSmallClasses ? m_small[cls].GetNewRef() : m_large[cls - kKivBuffSmallClasses].GetNewRef();
    CKivBuff* b = static_cast<CKivBuff*>(static_cast<CRef*>(r));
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
    return cls < kKivBuffSmallClasses ? m_small[cls].GetCount() : m_large[cls - kKivBuffSmallClasses].GetCount();
}

CKivBuffPool* GetKivBuffPool() {
    // Never destroyed: buffers released by threads still running at exit must
    // find their pool. The final teardown empties it (KivBuffPoolFinalClear).
    static CKivBuffPool* s_pool = new CKivBuffPool();
    return s_pool;
}

void KivBuffPoolFinalClear() { GetKivBuffPool()->Destroy(); }

CKivBuff* GetEmptyKivBuff(int n) { return GetKivBuffPool()->GetNewBuff(n); }
