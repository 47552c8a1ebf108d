#pragma once
// CLockFreeHashMap: the one hash map of the library, a chained table with a
// power-of-two number of buckets. Bucket heads are tagged words; entries are
// added at the head by compare-and-swap and removed in two steps, logical
// then physical. Every operation that follows links runs inside a
// reclamation section; unlinked nodes are retired through epoch-based
// reclamation and end up in the map-node free list.
//
// Two properties beyond a plain "deleted word beside the link":
//  - The deleted mark is bit 0 of the node's own next link (Harris). Once a
//    node is marked its link never changes again, so an unlink
//    compare-and-swap through a node that is itself being removed fails.
//    Otherwise a node and its predecessor unlinked at the same moment could
//    leave the node reachable from the list after it was retired.
//  - Values are never written in place once a node is published. Insert
//    over an existing key and UpdateIfFound build a new node with the new
//    value and swap it in with one compare-and-swap on the old node's link,
//    which marks the old node and links the new one behind it at once.
//    Readers therefore never see a half-written value, whatever its width,
//    and a value that owns memory is destroyed only with its node, after the
//    grace period.
//
// Limits: Clear and the destructor must not run while another thread adds
// entries to the same map (Insert, InsertIfAbsent, UpdateIfFound), or an
// entry added meanwhile may be lost without being retired. K and V must be
// copy-constructible; their destructors run when the node is released.

#include <atomic>
#include <cstdint>
#include <new>

#include "base/DebugStr.h"
#include "base/KivKeyPolicy.h"
#include "base/MapNodeSlot.h"
#include "base/SmartYield.h"
#include "base/TaggedWord.h"
#include "base/ebr.h"

constexpr int kKivMapDefaultBuckets = 64;
constexpr int kKivMapMaxBuckets = 1 << 30;
// Deleted mark in a node's next link (nodes are 16-byte aligned).
constexpr uint64_t kMapNodeMark = 1;

// Retire state of a node.
enum : uint32_t { kMapNodeLive = 0, kMapNodeRetired = 1, kMapNodeReleased = 2 };

// Counters of the release side, shared by all instances (tests, status).
extern std::atomic<int64_t> g_kiv_mapnode_release_count;
// Releases of a node that was not in the retired state: always a fault.
extern std::atomic<int64_t> g_kiv_mapnode_bad_release_count;
// Fails a retire was refused because the node was already retired.
extern std::atomic<int64_t> g_kiv_mapnode_retire_refused;

// Bucket count for a requested count: n <= 0 gives 64, 1 gives 1, otherwise
// the smallest power of two >= n (capped).
int KivMapBucketCount(int n);

template <typename K, typename V>
struct alignas(16) CKivMapNode {
    // First word: while parked in the free list it is that list's link, so
    // it is only ever accessed atomically. Bit 0 is the deleted mark.
    std::atomic<uint64_t> next;
    std::atomic<uint32_t> retired;
    uint32_t hash;
    K key;
    V value;

    CKivMapNode(uint32_t h, const K& k, const V& v) : hash(h), key(k), value(v) {
        // Not a member initialiser: a stale free-list pop may still read
        // the first word, so it is written atomically.
        next.store(0, std::memory_order_relaxed);
        retired.store(kMapNodeLive, std::memory_order_relaxed);
    }
    bool Deleted() const { return next.load(std::memory_order_acquire) & kMapNodeMark; }
};

template <typename K, typename V, typename Policy = CKivKeyPolicy<K>>
class CLockFreeHashMap {
public:
    typedef CKivMapNode<K, V> MapNode;
    typedef bool (*UpdateFn)(V& value, void* user);
    typedef void (*ForEachFn)(const K& key, const V& value, void* user);

    // Per-instance counters, for tests and owners' diagnostics.
    struct Stats {
        int64_t published;   // nodes made visible
        int64_t retired;     // nodes handed to reclamation
        int64_t predMarked;  // unlinks that met a predecessor being removed
    };

    explicit CLockFreeHashMap(int n = kKivMapDefaultBuckets) {
        m_count = KivMapBucketCount(n);
        m_mask = m_count - 1;
        m_buckets = new (std::nothrow) std::atomic<uint64_t>[m_count];
        if (!m_buckets) {
            DebugStr("CLockFreeHashMap: no memory for %d buckets\n", m_count);
            m_count = 0;
            m_mask = -1;
            return;
        }
        for (int i = 0; i < m_count; ++i)
            m_buckets[i].store(0, std::memory_order_relaxed);
    }
    ~CLockFreeHashMap() {
        Clear();
        delete[] m_buckets;
        m_buckets = nullptr;
        m_size.store(0, std::memory_order_relaxed);
    }
    CLockFreeHashMap(const CLockFreeHashMap&) = delete;
    CLockFreeHashMap& operator=(const CLockFreeHashMap&) = delete;

    int BucketCount() const { return m_count; }
    int Mask() const { return m_mask; }
    int64_t Size() const { return m_size.load(std::memory_order_acquire); }
    Stats GetStats() const {
        return Stats{m_published.load(std::memory_order_relaxed), m_retired.load(std::memory_order_relaxed),
                     m_predMarked.load(std::memory_order_relaxed)};
    }

    // The matching live node, or null. Call inside the caller's section and
    // copy what is needed before leaving it; the node's key and value never
    // change while it is reachable.
    template <typename Q>
    const MapNode* Find(const Q& key) const {
        if (!m_buckets)
            return nullptr;
        uint32_t h = Policy::Hash(key);
        uint64_t w = m_buckets[h & m_mask].load(std::memory_order_acquire);
        for (MapNode* n = kiv_tag::Ptr<MapNode>(w); n; n = kiv_tag::Ptr<MapNode>(w)) {
            w = n->next.load(std::memory_order_acquire);
            if (!(w & kMapNodeMark) && n->hash == h && Policy::Equal(n->key, key))
                return n;
        }
        return nullptr;
    }

    // Copies the value of the matching entry; 1 found, 0 not (out untouched).
    template <typename Q>
    int Get(const Q& key, V* out) const {
        CEbrSection s;
        const MapNode* n = Find(key);
        if (!n)
            return 0;
        if (out)
            *out = n->value;
        return 1;
    }
    template <typename Q>
    int Contains(const Q& key) const {
        CEbrSection s;
        return Find(key) ? 1 : 0;
    }

    // 1 added; 0 when a live entry matches (also one added concurrently) or
    // no node could be had.
    int InsertIfAbsent(const K& key, const V& value) { return Add(key, value, false); }
    // 1 added; 0 when the value of the matching entry was replaced, or no
    // node could be had.
    int Insert(const K& key, const V& value) { return Add(key, value, true); }

    // 1 when this call marked the matching entry deleted.
    template <typename Q>
    int Remove(const Q& key) {
        if (!m_buckets)
            return 0;
        uint32_t h = Policy::Hash(key);
        int b = static_cast<int>(h & m_mask);
        CEbrSection s;
        Pos p;
        int spins = 0;
        for (;;) {
            if (!Search(b, h, &key, p))
                return 0;
            uint64_t nx = p.curNext;
            if (p.cur->next.compare_exchange_strong(nx, nx | kMapNodeMark, std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
                m_size.fetch_sub(1, std::memory_order_acq_rel);
                FinishUnlink(b, p.link, p.seen, p.atHead, p.cur, nx);
                return 1;
            }
            // Its successor changed, or another thread removed or replaced
            // it: look again.
            SmartYield(spins);
        }
    }

    // Runs fn on a copy of the matching entry's value. fn true removes the
    // entry; otherwise the changed copy replaces the value. 1 found (and
    // applied), 0 not found, null fn, or no node for the new value. When
    // another thread changes the same entry meanwhile, fn runs again on the
    // newer value; only its last run takes effect.
    template <typename Q>
    int UpdateIfFound(const Q& key, UpdateFn fn, void* user) {
        if (!fn || !m_buckets)
            return 0;
        uint32_t h = Policy::Hash(key);
        int b = static_cast<int>(h & m_mask);
        CEbrSection s;
        Pos p;
        MapNode* spare = nullptr;
        int spins = 0;
        for (;;) {
            if (!Search(b, h, &key, p)) {
                FreeUnpublished(spare);
                return 0;
            }
            V tmp(p.cur->value);
            bool kill = fn(tmp, user);
            if (kill) {
                if (MarkKnown(p.cur, p.curNext, nullptr)) {
                    m_size.fetch_sub(1, std::memory_order_acq_rel);
                    FinishUnlink(b, p.link, p.seen, p.atHead, p.cur, p.curNext);
                    FreeUnpublished(spare);
                    return 1;
                }
            } else {
                if (!spare) {
                    spare = NewNode(h, p.cur->key, tmp);
                    if (!spare) {
                        DebugStr("CLockFreeHashMap: no node for an update\n");
                        return 0;
                    }
                } else {
                    spare->value = tmp;
                }
                if (MarkKnown(p.cur, p.curNext, spare)) {
                    m_published.fetch_add(1, std::memory_order_relaxed);
                    FinishUnlink(b, p.link, p.seen, p.atHead, p.cur, kiv_tag::Plain(spare));
                    return 1;
                }
            }
            SmartYield(spins);
        }
    }

    // For owners that walk a chain themselves. bucket: hash & Mask();
    // pred: the node before, or null at the head; seen: the exact link value
    // read (pred's next, or the tagged head); node: the node it leads to.
    // Marks node deleted and unlinks it (helping the chain along when the
    // quick unlink fails). 0 when it was already deleted.
    int KillAndUnlink(int bucket, MapNode* pred, uint64_t seen, MapNode* node) {
        if (!node || bucket < 0 || bucket > m_mask)
            return 0;
        CEbrSection s;
        uint64_t nx = node->next.load(std::memory_order_acquire);
        for (;;) {
            if (nx & kMapNodeMark)
                return 0;
            if (node->next.compare_exchange_weak(nx, nx | kMapNodeMark, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
                break;
        }
        m_size.fetch_sub(1, std::memory_order_acq_rel);
        std::atomic<uint64_t>* link = pred ? &pred->next : &m_buckets[bucket];
        FinishUnlink(bucket, link, seen, pred == nullptr, node, nx);
        return 1;
    }

    // One attempt to unlink a node that is already marked; 1 unlinked.
    int UnlinkKnownLink(int bucket, MapNode* pred, uint64_t seen, MapNode* node) {
        if (!node || bucket < 0 || bucket > m_mask)
            return 0;
        CEbrSection s;
        uint64_t nx = node->next.load(std::memory_order_acquire);
        if (!(nx & kMapNodeMark))
            return 0;
        std::atomic<uint64_t>* link = pred ? &pred->next : &m_buckets[bucket];
        if (!TryUnlink(link, seen, pred == nullptr, nx))
            return 0;
        RetireMapNode(node);
        return 1;
    }

    // Physically unlinks every marked node still linked (owners' sweeps).
    void UnlinkDeleted() {
        if (!m_buckets)
            return;
        for (int b = 0; b < m_count; ++b) {
            CEbrSection s;
            Pos p;
            Search<K>(b, 0, nullptr, p);
        }
    }

    // The tagged head of a bucket, for owners' walks (inside a section).
    uint64_t Head(int bucket) const {
        return bucket >= 0 && bucket <= m_mask ? m_buckets[bucket].load(std::memory_order_acquire) : 0;
    }

    // fn(key, value, user) for every live entry, inside one section.
    void ForEach(ForEachFn fn, void* user) const {
        if (!fn || !m_buckets)
            return;
        CEbrSection s;
        for (int b = 0; b < m_count; ++b) {
            uint64_t w = m_buckets[b].load(std::memory_order_acquire);
            for (MapNode* n = kiv_tag::Ptr<MapNode>(w); n; n = kiv_tag::Ptr<MapNode>(w)) {
                w = n->next.load(std::memory_order_acquire);
                if (!(w & kMapNodeMark))
                    fn(n->key, n->value, user);
            }
        }
    }

    // Retires every node and empties the map (see the limits above).
    void Clear() {
        if (!m_buckets)
            return;
        int64_t removed = 0;
        for (int b = 0; b < m_count; ++b) {
            CEbrSection s;
            // Detach the chain: later walks start from an empty head.
            uint64_t h = m_buckets[b].load(std::memory_order_acquire);
            while (!m_buckets[b].compare_exchange_weak(h, kiv_tag::NextAddr(h, 0), std::memory_order_acq_rel,
                                                       std::memory_order_acquire))
                ;
            // Mark every node on the way, which freezes the detached chain:
            // a concurrent remover can neither mark these nodes nor unlink
            // through them, so each node is retired here exactly once.
            MapNode* n = kiv_tag::Ptr<MapNode>(h);
            while (n) {
                uint64_t w = n->next.load(std::memory_order_acquire);
                while (!(w & kMapNodeMark) &&
                       !n->next.compare_exchange_weak(w, w | kMapNodeMark, std::memory_order_acq_rel,
                                                      std::memory_order_acquire))
                    ;
                if (!(w & kMapNodeMark))
                    ++removed;
                RetireOnce(n);
                n = kiv_tag::Ptr<MapNode>(w);
            }
        }
        // Removers racing with Clear subtract their own entries.
        m_size.fetch_sub(removed, std::memory_order_acq_rel);
    }

    // Hands a node to reclamation, once.
    void RetireMapNode(MapNode* node) {
        if (!node)
            return;
        if (!RetireOnce(node)) {
            // Only the thread whose unlink succeeded retires: a second
            // attempt means a node was unlinked twice.
            g_kiv_mapnode_retire_refused.fetch_add(1, std::memory_order_relaxed);
            DebugStr("CLockFreeHashMap: node %p retired twice\n", static_cast<void*>(node));
        }
    }

    // The deleter: destroys key and value and parks the node.
    static void DestroyMapNodeHelper(void* p) {
        MapNode* node = static_cast<MapNode*>(p);
        if (!node)
            return;
        uint32_t st = kMapNodeRetired;
        if (!node->retired.compare_exchange_strong(st, kMapNodeReleased, std::memory_order_acq_rel)) {
            g_kiv_mapnode_bad_release_count.fetch_add(1, std::memory_order_relaxed);
            DebugStr("CLockFreeHashMap: release of node %p in state %u refused\n", p, st);
            return;
        }
        g_kiv_mapnode_release_count.fetch_add(1, std::memory_order_relaxed);
        node->~MapNode();
        MapNodeGiveBack(node);
    }

private:
    // Where a walk stands: link is the head or the predecessor's next, seen
    // the value read from it, cur the node it leads to and curNext cur's
    // link (unmarked) as read.
    struct Pos {
        std::atomic<uint64_t>* link;
        uint64_t seen;
        bool atHead;
        MapNode* cur;
        uint64_t curNext;
        uint64_t head;  // the head value the last complete walk started from
    };

    // Inside a section. Walks bucket b, unlinking marked nodes on the way
    // (restarting when an unlink fails), up to the first live match of key
    // (null key: to the end). false: no live match in the chain that hung
    // from p.head.
    template <typename Q>
    bool Search(int b, uint32_t h, const Q* key, Pos& p) {
        int spins = 0;
    restart:
        p.link = &m_buckets[b];
        p.atHead = true;
        p.seen = p.link->load(std::memory_order_acquire);
        p.head = p.seen;
        MapNode* cur = kiv_tag::Ptr<MapNode>(p.seen);
        while (cur) {
            uint64_t nx = cur->next.load(std::memory_order_acquire);
            if (nx & kMapNodeMark) {
                uint64_t repl = p.atHead ? kiv_tag::NextAddr(p.seen, nx) : kiv_tag::Addr(nx);
                if (!p.link->compare_exchange_strong(p.seen, repl, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
                    if (!p.atHead && (p.seen & kMapNodeMark))
                        m_predMarked.fetch_add(1, std::memory_order_relaxed);
                    SmartYield(spins);
                    goto restart;
                }
                RetireMapNode(cur);
                if (p.atHead)
                    p.head = repl;
                p.seen = repl;
                cur = kiv_tag::Ptr<MapNode>(repl);
                continue;
            }
            if (key && cur->hash == h && Policy::Equal(cur->key, *key)) {
                p.cur = cur;
                p.curNext = nx;
                return true;
            }
            p.link = &cur->next;
            p.atHead = false;
            p.seen = nx;
            cur = kiv_tag::Ptr<MapNode>(nx);
        }
        p.cur = nullptr;
        return false;
    }

    int Add(const K& key, const V& value, bool overwrite) {
        if (!m_buckets)
            return 0;
        uint32_t h = Policy::Hash(key);
        int b = static_cast<int>(h & m_mask);
        CEbrSection s;
        Pos p;
        MapNode* node = nullptr;
        int spins = 0;
        for (;;) {
            if (Search(b, h, &key, p)) {
                if (!overwrite) {
                    FreeUnpublished(node);
                    return 0;
                }
                if (!node && !(node = NewNode(h, key, value)))
                    return 0;
                if (MarkKnown(p.cur, p.curNext, node)) {
                    m_published.fetch_add(1, std::memory_order_relaxed);
                    FinishUnlink(b, p.link, p.seen, p.atHead, p.cur, kiv_tag::Plain(node));
                    return 0;
                }
            } else {
                if (!node && !(node = NewNode(h, key, value)))
                    return 0;
                // Unchanged head since the walk began means no entry was
                // added since: inserts only go in at the head, and a
                // replaced node keeps its key.
                node->next.store(kiv_tag::Addr(p.head), std::memory_order_relaxed);
                uint64_t expect = p.head;
                if (m_buckets[b].compare_exchange_strong(expect, kiv_tag::Next(p.head, node), std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
                    m_size.fetch_add(1, std::memory_order_acq_rel);
                    m_published.fetch_add(1, std::memory_order_relaxed);
                    return 1;
                }
            }
            SmartYield(spins);
        }
    }

    // Marks cur deleted, from its link value nx (unmarked). With a
    // replacement the mark and the link to it go in with one
    // compare-and-swap. Retries while only cur's successor changes; false
    // when cur got marked by someone else (the caller looks again).
    bool MarkKnown(MapNode* cur, uint64_t& nx, MapNode* replacement) {
        for (;;) {
            if (nx & kMapNodeMark)
                return false;
            uint64_t to = kMapNodeMark;
            if (replacement) {
                replacement->next.store(kiv_tag::Addr(nx), std::memory_order_relaxed);
                to |= kiv_tag::Plain(replacement);
            } else {
                to |= kiv_tag::Addr(nx);
            }
            if (cur->next.compare_exchange_strong(nx, to, std::memory_order_acq_rel, std::memory_order_acquire))
                return true;
        }
    }

    bool TryUnlink(std::atomic<uint64_t>* link, uint64_t seen, bool atHead, uint64_t succ) {
        uint64_t repl = atHead ? kiv_tag::NextAddr(seen, succ) : kiv_tag::Addr(succ);
        if (link->compare_exchange_strong(seen, repl, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
        if (!atHead && (seen & kMapNodeMark))
            m_predMarked.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // One quick unlink of a node this thread marked; when it fails, a
    // helping walk of the bucket unlinks it (and any other marked node), so
    // no marked node outlives its remover's call.
    void FinishUnlink(int b, std::atomic<uint64_t>* link, uint64_t seen, bool atHead, MapNode* node, uint64_t succ) {
        if (TryUnlink(link, seen, atHead, succ)) {
            RetireMapNode(node);
            return;
        }
        Pos p;
        Search<K>(b, 0, nullptr, p);
    }

    bool RetireOnce(MapNode* node) {
        uint32_t st = kMapNodeLive;
        if (!node->retired.compare_exchange_strong(st, kMapNodeRetired, std::memory_order_acq_rel))
            return false;
        m_retired.fetch_add(1, std::memory_order_relaxed);
        ebr_retire(node, &DestroyMapNodeHelper);
        return true;
    }

    MapNode* NewNode(uint32_t h, const K& key, const V& value) {
        void* mem = MapNodeTake(static_cast<int>(sizeof(MapNode)));
        if (!mem)
            return nullptr;
        return new (mem) MapNode(h, key, value);
    }

    // A node that was never visible to another thread needs no grace period.
    static void FreeUnpublished(MapNode* node) {
        if (!node)
            return;
        node->~MapNode();
        MapNodeGiveBack(node);
    }

    std::atomic<uint64_t>* m_buckets = nullptr;
    int32_t m_count = 0;
    int32_t m_mask = -1;
    std::atomic<int64_t> m_size{0};
    // Statistics only: relaxed is enough.
    std::atomic<int64_t> m_published{0};
    std::atomic<int64_t> m_retired{0};
    std::atomic<int64_t> m_predMarked{0};
};
