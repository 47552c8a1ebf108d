#include "base/MapNodeSlot.h"

#include "base/DebugStr.h"
#include "base/KivBuffPool.h"
#include "base/NodeFreelist.h"
#include "base/RefPool.h"

std::atomic<int64_t> g_kiv_mapnode_carve_count{0};

namespace {
CKivBuff*& CarrierOf(void* node) {
    return *reinterpret_cast<CKivBuff**>(static_cast<unsigned char*>(node) - kMapNodeHeader);
}

unsigned char* AlignUp(unsigned char* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<unsigned char*>((a + kMapNodeAlign - 1) & ~(kMapNodeAlign - 1));
}

// Bytes of the carrier's storage from the node to its end.
int64_t RoomFrom(CKivBuff* c, void* node) {
    unsigned char* end = c->GetOrgBuff() + c->GetMaxLen();
    return end - static_cast<unsigned char*>(node);
}
}  // namespace

void* MapNodeSlotAlloc(int n) {
    if (n <= 0)
        return nullptr;
    CKivBuff* c = GetKivBuffPool()->GetNewBuff(n);
    if (!c)
        return nullptr;
    // Room for the header plus the worst-case alignment slack: storage that
    // is not 16-byte aligned shifts the header and node up.
    unsigned char* d = c->ChangePoint(n + kMapNodeHeader + static_cast<int>(kMapNodeAlign) - 1, 1);
    if (!d) {
        c->Release();
        DebugStr("MapNodeSlotAlloc: no storage for %d bytes\n", n);
        return nullptr;
    }
    unsigned char* node = AlignUp(d + kMapNodeHeader);
    CarrierOf(node) = c;
    g_kiv_mapnode_carve_count.fetch_add(1, std::memory_order_relaxed);
    // The buffer report prints the count through this pointer.
    if (!g_kiv_mapnode_carve_source.load(std::memory_order_relaxed))
        g_kiv_mapnode_carve_source.store(&g_kiv_mapnode_carve_count, std::memory_order_release);
    return node;
}

void* MapNodeSlotVerify(void* node, int n) {
    if (!node)
        return nullptr;
    CKivBuff* c = CarrierOf(node);
    if (!c)
        return nullptr;
    if (RoomFrom(c, node) < n) {
        c->Release();
        return nullptr;
    }
    return node;
}

void MapNodeSlotRelease(void* node) {
    if (!node)
        return;
    CKivBuff* c = CarrierOf(node);
    if (c)
        c->Release();
}

void* MapNodeTake(int n) {
    if (n <= 0)
        return nullptr;
    for (;;) {
        void* p = MapNodeFreelistPop();
        if (!p)
            return MapNodeSlotAlloc(n);
        // A refused node's carrier went back to the pool: try the next one.
        if (void* ok = MapNodeSlotVerify(p, n))
            return ok;
    }
}

void MapNodeGiveBack(void* node) {
    if (!node)
        return;
    if (KivPoolBypass())
        MapNodeSlotRelease(node);
    else
        MapNodeFreelistPush(node);
}
