#include "base/Ref.h"

#include "base/FrameTimer.h"

CRef::CRef() : m_releaseTick(static_cast<int64_t>(KivOpTick())) {}

CRef::CRef(int first) : CRef() {
    if (first)
        m_count.Increase();
}

long CRef::Release() {
    long n = m_count.Decrease();
    if (n > 0)
        return n;
    // Last reference (or more releases than references): reset, then hand to
    // the pool or destroy.
    // One clock reading for the whole final release (reset time stamps and
    // the release tick).
    CKivOpTickScope tick;
    Reset();
    RefFinalRelease();
    if (m_creator) {
        m_releaseTick.store(static_cast<int64_t>(KivOpTick()), std::memory_order_relaxed);
        m_creator->ReleaseRef(this);
    } else {
        delete this;
    }
    return n;
}

void CRef::Reset() {
    // The count is only reset while no other thread holds the object.
    m_count.Reset();
}

void CRef::Delete() { delete this; }

int32_t CRef::TryDelete() {
    int64_t now = static_cast<int64_t>(GetTimer()->GetTickCount());
    int64_t d = now - m_releaseTick.load(std::memory_order_relaxed);
    if (d < 0)
        d = -d;
    if (static_cast<int32_t>(static_cast<uint32_t>(d)) > 200) {
        Delete();
        return 1;
    }
    return 0;
}
