#include "p2p/CpyRoutInfo.h"

#include "base/KivBuff.h"

CKivBuff* KivNewP2pLinkBuff(CpyRoutInfo** tracker) {
    CKivBuff* b = GetEmptyKivBuff(0);
    if (!b)
        return nullptr;
    if (!b->InitPtSize(1)) {
        b->Release();
        return nullptr;
    }
    CpyRoutInfo* t = new CpyRoutInfo();
    b->SetPoint(0, t);
    if (tracker)
        *tracker = t;
    return b;
}

CpyRoutInfo* KivP2pTracker(CKivBuff* link) { return link ? static_cast<CpyRoutInfo*>(link->GetPoint(0)) : nullptr; }

void KivReleaseP2pLinkBuff(CKivBuff* link) {
    if (!link)
        return;
    // Read before the release: the last one resets the buffer's points.
    CpyRoutInfo* t = KivP2pTracker(link);
    if (link->Release() == 0)
        delete t;
}
