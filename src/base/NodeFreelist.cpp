#include "base/NodeFreelist.h"

#include "base/SmartYield.h"

int64_t ebr_refresh_reuse_bound();

std::atomic<uint64_t> s_pop_seed_issue{0};
thread_local uint64_t s_pop_rnd = 0;

namespace {
std::atomic<int> s_stripe_issue{0};
thread_local int tls_stripe = -1;

// One thread's cache of one list. Owner-only, except for the final drain
// (which runs when no other thread uses the list) and `held`.
struct NodeCache {
    KivNodeRing* list;  // set under g_cache_mu
    void* ready[kKivNodeCacheBatch];
    int nReady;
    void* young;  // chain through first words
    int nYoung;
    // Ring epoch and reuse bound of the last refill that found no poppable
    // slot: until either moves, no slot can have become poppable (pushes
    // only reach slots 0..4 behind E), so the scan is skipped.
    int64_t missE;
    int64_t missBound;
    bool missValid;
    // nReady + nYoung for the status line; relaxed: a statistic.
    std::atomic<int64_t> held;
};

enum : int { kCacheUnregistered = 0, kCacheLive = 1, kCacheExited = 2 };

struct ThreadCaches {
    NodeCache e[kKivNodeCacheLists];
    int state;
    ThreadCaches* next;  // registry link, guarded by g_cache_mu
};

// Trivially constructed and destroyed: usable in every thread-exit
// destructor, also after the exit hook below has emptied it.
thread_local ThreadCaches t_caches;

std::mutex g_cache_mu;
ThreadCaches* g_cache_list = nullptr;  // guarded by g_cache_mu

void FlushYoung(NodeCache& c) {
    if (c.nYoung) {
        c.list->PushBatch(c.young, c.nYoung);
        c.young = nullptr;
        c.nYoung = 0;
    }
}

// Ready nodes go back to the ring as freshly parked ones: they rest again,
// which is never less safe.
void ParkAll(NodeCache& c) {
    FlushYoung(c);
    if (c.nReady) {
        for (int i = 0; i + 1 < c.nReady; ++i)
            KivNodeLink(c.ready[i]).store(kiv_tag::Plain(c.ready[i + 1]), std::memory_order_relaxed);
        KivNodeLink(c.ready[c.nReady - 1]).store(0, std::memory_order_relaxed);
        c.list->PushBatch(c.ready[0], c.nReady);
        c.nReady = 0;
    }
    c.missValid = false;
    c.held.store(0, std::memory_order_relaxed);
}

struct CacheExitHook {
    int armed = 0;
    ~CacheExitHook() {
        ThreadCaches& t = t_caches;
        if (t.state != kCacheLive)
            return;
        std::lock_guard<std::mutex> lk(g_cache_mu);
        for (NodeCache& c : t.e)
            if (c.list)
                ParkAll(c);
        for (ThreadCaches** pp = &g_cache_list; *pp; pp = &(*pp)->next)
            if (*pp == &t) {
                *pp = t.next;
                break;
            }
        t.next = nullptr;
        // Later pushes and pops of this thread (other exit destructors) go
        // straight to the rings.
        t.state = kCacheExited;
    }
};
thread_local CacheExitHook t_cache_exit_hook;

NodeCache* FindCache(KivNodeRing* list, bool claim) {
    ThreadCaches& t = t_caches;
    if (__builtin_expect(t.state != kCacheLive, 0)) {
        if (t.state == kCacheExited || !claim)
            return nullptr;
        t_cache_exit_hook.armed = 1;  // registers the exit hook of this thread
        std::lock_guard<std::mutex> lk(g_cache_mu);
        t.next = g_cache_list;
        g_cache_list = &t;
        t.state = kCacheLive;
    }
    for (NodeCache& c : t.e) {
        if (c.list == list)
            return &c;
        if (!c.list) {
            if (!claim)
                return nullptr;
            std::lock_guard<std::mutex> lk(g_cache_mu);
            c.list = list;
            return &c;
        }
    }
    return nullptr;
}
}  // namespace

void* KivNodeCachePop(KivNodeRing* list) {
    NodeCache* c = FindCache(list, true);
    if (!c)
        return list->Pop();
    if (c->nReady > 0) {
        void* n = c->ready[--c->nReady];
        c->held.store(c->nReady + c->nYoung, std::memory_order_relaxed);
        return n;
    }
    int64_t e = list->RingEpoch();
    int64_t bound = ebr_node_reuse_bound();
    if (c->missValid && c->missE == e && c->missBound == bound)
        return nullptr;
    bool none = false;
    int got = list->PopBatch(c->ready, kKivNodeCacheBatch, &none);
    if (got == 0) {
        if (none) {
            c->missValid = true;
            c->missE = e;
            c->missBound = bound;
        }
        return nullptr;
    }
    c->missValid = false;
    c->nReady = got - 1;
    c->held.store(c->nReady + c->nYoung, std::memory_order_relaxed);
    return c->ready[got - 1];
}

void KivNodeCachePush(KivNodeRing* list, void* node) {
    if (!node)
        return;
    NodeCache* c = FindCache(list, true);
    if (!c) {
        list->Push(node);
        return;
    }
    KivNodeLink(node).store(kiv_tag::Plain(c->young), std::memory_order_relaxed);
    c->young = node;
    if (++c->nYoung >= kKivNodeCacheBatch)
        FlushYoung(*c);
    c->held.store(c->nReady + c->nYoung, std::memory_order_relaxed);
}

void KivNodeCacheFlushOwn(KivNodeRing* list) {
    NodeCache* c = FindCache(list, false);
    if (c) {
        FlushYoung(*c);
        c->held.store(c->nReady, std::memory_order_relaxed);
    }
}

void KivNodeCacheDrainAll(KivNodeRing* list) {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    for (ThreadCaches* t = g_cache_list; t; t = t->next)
        for (NodeCache& c : t->e)
            if (c.list == list)
                ParkAll(c);
}

int64_t KivNodeCacheHeld(KivNodeRing* list) {
    std::lock_guard<std::mutex> lk(g_cache_mu);
    int64_t n = 0;
    for (ThreadCaches* t = g_cache_list; t; t = t->next)
        for (NodeCache& c : t->e)
            if (c.list == list)
                n += c.held.load(std::memory_order_relaxed);
    return n;
}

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

// The queue-node and FIFO-node lists go through the per-thread caches; the
// caller's own young nodes are parked before a shrink or recount, so both see
// what this thread released.
void TNodeFreelistPush(void* node) { KivNodeCachePush(&g_tnode_epoch_ring, node); }
void TNodeFreelistPushBatch(void* first, long n) { g_tnode_epoch_ring.PushBatch(first, n); }
void* TNodeFreelistPop() { return KivNodeCachePop(&g_tnode_epoch_ring); }
long TNodeFreelistShrink() {
    KivNodeCacheFlushOwn(&g_tnode_epoch_ring);
    return g_tnode_epoch_ring.Shrink();
}
int64_t TNodeFreelistRecalcCount() {
    KivNodeCacheFlushOwn(&g_tnode_epoch_ring);
    return g_tnode_epoch_ring.RecalcCount();
}
void TNodeFreelistDrain() {
    KivNodeCacheDrainAll(&g_tnode_epoch_ring);
    g_tnode_epoch_ring.Drain();
}

void RetiredNodeFreelistPush(void* node) { g_retired_node_epoch_ring.Push(node); }
void* RetiredNodeFreelistPop() { return g_retired_node_epoch_ring.Pop(); }
long RetiredNodeFreelistShrink() { return g_retired_node_epoch_ring.Shrink(); }
int64_t RetiredNodeFreelistRecalcCount() { return g_retired_node_epoch_ring.RecalcCount(); }
void RetiredNodeFreelistDrain() { g_retired_node_epoch_ring.Drain(); }

void CFifoNodeFreelistPush(void* node) { KivNodeCachePush(&g_fifo_node_epoch_ring, node); }
void* CFifoNodeFreelistPop() { return KivNodeCachePop(&g_fifo_node_epoch_ring); }
long CFifoNodeFreelistShrink() {
    KivNodeCacheFlushOwn(&g_fifo_node_epoch_ring);
    return g_fifo_node_epoch_ring.Shrink();
}
int64_t CFifoNodeFreelistRecalcCount() {
    KivNodeCacheFlushOwn(&g_fifo_node_epoch_ring);
    return g_fifo_node_epoch_ring.RecalcCount();
}
void CFifoNodeFreelistDrain() {
    KivNodeCacheDrainAll(&g_fifo_node_epoch_ring);
    g_fifo_node_epoch_ring.Drain();
}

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
