#include "base/NodeFreelist.h"

#include "base/SmartYield.h"

int64_t ebr_refresh_reuse_bound();

std::atomic<uint64_t> s_pop_seed_issue{0};
thread_local uint64_t s_pop_rnd = 0;

namespace {
std::atomic<int> s_stripe_issue{0};
thread_local int tls_stripe = -1;
}  // namespace

int KivFreelistStripe() {
    if (tls_stripe < 0)
        tls_stripe = s_stripe_issue.fetch_add(1, std::memory_order_relaxed) % KivNodeRing::kStripes;
    return tls_stripe;
}

// Constant-initialised: usable before any dynamic initialiser runs.
KivNodeRing g_tnode_epoch_ring(nullptr, true);
KivNodeRing g_retired_node_epoch_ring(nullptr, false);
KivNodeRing g_fifo_node_epoch_ring(nullptr, true);
KivNodeRing g_mapnode_epoch_ring(&MapNodeSlotRelease, true);


void TNodeFreelistPush(void* node) { g_tnode_epoch_ring.Push(node); }
void TNodeFreelistPushBatch(void* first, long n) { g_tnode_epoch_ring.PushBatch(first, n); }
void* TNodeFreelistPop() { return g_tnode_epoch_ring.Pop(); }
long TNodeFreelistShrink() { return g_tnode_epoch_ring.Shrink(); }
int64_t TNodeFreelistRecalcCount() { return g_tnode_epoch_ring.RecalcCount(); }
void TNodeFreelistDrain() { g_tnode_epoch_ring.Drain(); }

void RetiredNodeFreelistPush(void* node) { g_retired_node_epoch_ring.Push(node); }
void* RetiredNodeFreelistPop() { return g_retired_node_epoch_ring.Pop(); }
long RetiredNodeFreelistShrink() { return g_retired_node_epoch_ring.Shrink(); }
int64_t RetiredNodeFreelistRecalcCount() { return g_retired_node_epoch_ring.RecalcCount(); }
void RetiredNodeFreelistDrain() { g_retired_node_epoch_ring.Drain(); }

void CFifoNodeFreelistPush(void* node) { g_fifo_node_epoch_ring.Push(node); }
void* CFifoNodeFreelistPop() { return g_fifo_node_epoch_ring.Pop(); }
long CFifoNodeFreelistShrink() { return g_fifo_node_epoch_ring.Shrink(); }
int64_t CFifoNodeFreelistRecalcCount() { return g_fifo_node_epoch_ring.RecalcCount(); }
void CFifoNodeFreelistDrain() { g_fifo_node_epoch_ring.Drain(); }

void MapNodeFreelistPush(void* node) { g_mapnode_epoch_ring.Push(node); }
void* MapNodeFreelistPop() { return g_mapnode_epoch_ring.Pop(); }
long MapNodeFreelistShrink() { return g_mapnode_epoch_ring.Shrink(); }
int64_t MapNodeFreelistRecalcCount() { return g_mapnode_epoch_ring.RecalcCount(); }
void MapNodeFreelistDrain() { g_mapnode_epoch_ring.Drain(); }

void EpochRingFreelistAdvance() {
    ebr_refresh_reuse_bound();
    g_tnode_epoch_ring.Advance();
    g_retired_node_epoch_ring.Advance();
    g_mapnode_epoch_ring.Advance();
    g_fifo_node_epoch_ring.Advance();
}

TNode* KivAllocTNode() {
    void* p = calloc(1, sizeof(TNode));
    // glibc (and the sanitizers' allocators) return 16-byte aligned blocks.
    return static_cast<TNode*>(p);
}
