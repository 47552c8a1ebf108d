#include "base/LockFreeHashMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/KivBuff.h"
#include "base/NodeFreelist.h"
#include "base/RefPool.h"

namespace {
typedef CLockFreeHashMap<unsigned int, int> IntMap;
typedef CLockFreeHashMap<std::string, void*> TextMap;

// Enough advances and passes for everything retired so far to be released,
// and for parked nodes to age into the poppable slots.
void Quiesce() {
    for (int i = 0; i < 40; ++i) {
        ebar_advance_epoch();
        EpochRingFreelistAdvance();
        if (i % 8 == 7)
            ebr_global_reclaim_nodes();
    }
}

bool Inc(int& v, void*) {
    ++v;
    return false;
}
bool Kill(int&, void*) { return true; }

template <typename M>
int ChainLength(M& m, int bucket, bool* anyMarked, bool* anyRetired) {
    CEbrSection s;
    int n = 0;
    uint64_t w = m.Head(bucket);
    for (auto* node = kiv_tag::Ptr<typename M::MapNode>(w); node; node = kiv_tag::Ptr<typename M::MapNode>(w)) {
        w = node->next.load();
        if (w & kMapNodeMark)
            *anyMarked = true;
        if (node->retired.load() != kMapNodeLive)
            *anyRetired = true;
        ++n;
    }
    return n;
}
}  // namespace

TEST(LockFreeHashMap, BucketCounts) {
    struct {
        int asked, got;
    } cases[] = {{0, 64}, {-7, 64}, {1, 1}, {2, 2}, {3, 4}, {100, 128}, {1024, 1024}, {1025, 2048}};
    for (const auto& c : cases) {
        IntMap m(c.asked);
        EXPECT_EQ(m.BucketCount(), c.got) << c.asked;
        EXPECT_EQ(m.Mask(), c.got - 1) << c.asked;
    }
}

TEST(LockFreeHashMap, KeyPolicies) {
    EXPECT_EQ(CKivKeyPolicy<int>::Hash(0), 0u);  // key 0 lands in bucket 0
    EXPECT_EQ(CKivKeyPolicy<unsigned short>::Hash(1), KivFmix32(1));
    EXPECT_EQ(CKivKeyPolicy<unsigned long>::Hash(0x100000002ul), KivFmix32(2u ^ KivFmix32(1u)));
    EXPECT_EQ(CKivKeyPolicy<std::string>::Hash(std::string("a")), 0xE40C292Cu);
    EXPECT_EQ(CKivKeyPolicy<std::string>::Hash(KivBytes{"a", 1}), 0xE40C292Cu);
    EXPECT_TRUE(CKivKeyPolicy<std::string>::Equal(std::string("ab"), KivBytes{"abc", 2}));
    EXPECT_FALSE(CKivKeyPolicy<std::string>::Equal(std::string("ab"), KivBytes{"abc", 3}));
    _acceptmaplimit l{};
    l.addr = 0x0A000001;
    l.port = 8777;
    EXPECT_EQ(CKivKeyPolicy<_acceptmaplimit>::Hash(l), KivFmix32(0x0A000001u ^ KivFmix32(8777)));
    _acceptmapinfo a{};
    a.addr = 0x0A000001;
    a.port = 8777;
    a.peerStreamId = 5;
    a.connId = 99;
    _acceptmapinfo b = a;
    uint32_t h = KivFmix32(KivFmix32(KivFmix32(KivFmix32(0x0A000001u) ^ 8777u) ^ (5u << 16)) ^ 99u);
    EXPECT_EQ(CKivKeyPolicy<_acceptmapinfo>::Hash(a), h);
    b.connId = 100;
    EXPECT_FALSE(CKivKeyPolicy<_acceptmapinfo>::Equal(a, b));
}

TEST(LockFreeHashMap, InsertFindRemoveUpdate) {
    IntMap m(8);
    int v = 0;
    EXPECT_EQ(m.InsertIfAbsent(7, 70), 1);
    EXPECT_EQ(m.InsertIfAbsent(7, 71), 0);  // present: old value stays
    ASSERT_EQ(m.Get(7u, &v), 1);
    EXPECT_EQ(v, 70);
    EXPECT_EQ(m.Insert(7, 72), 0);  // overwritten
    ASSERT_EQ(m.Get(7u, &v), 1);
    EXPECT_EQ(v, 72);
    EXPECT_EQ(m.Insert(8, 80), 1);
    EXPECT_EQ(m.Size(), 2);

    EXPECT_EQ(m.UpdateIfFound(7u, &Inc, nullptr), 1);
    ASSERT_EQ(m.Get(7u, &v), 1);
    EXPECT_EQ(v, 73);
    EXPECT_EQ(m.UpdateIfFound(7u, nullptr, nullptr), 0);
    EXPECT_EQ(m.UpdateIfFound(9u, &Inc, nullptr), 0);
    EXPECT_EQ(m.UpdateIfFound(8u, &Kill, nullptr), 1);
    EXPECT_EQ(m.Contains(8u), 0);
    EXPECT_EQ(m.Size(), 1);

    EXPECT_EQ(m.Remove(7u), 1);
    EXPECT_EQ(m.Remove(7u), 0);
    EXPECT_EQ(m.Get(7u, &v), 0);
    EXPECT_EQ(m.Size(), 0);
    bool marked = false, retired = false;
    for (int b = 0; b < m.BucketCount(); ++b)
        EXPECT_EQ(ChainLength(m, b, &marked, &retired), 0);
    // Every published node (2 inserts, 2 replacements) was retired once.
    EXPECT_EQ(m.GetStats().published, 4);
    EXPECT_EQ(m.GetStats().retired, 4);
}

TEST(LockFreeHashMap, TextKeysAreOwnCopies) {
    TextMap m(0);
    char buf[16];
    strcpy(buf, "alpha");
    int x = 1, y = 2;
    EXPECT_EQ(m.Insert(std::string(buf), &x), 1);
    strcpy(buf, "beta");
    EXPECT_EQ(m.Insert(std::string(buf), &y), 1);
    EXPECT_EQ(m.Insert(std::string("alpha"), &y), 0);
    void* out = nullptr;
    ASSERT_EQ(m.Get(KivBytes{"alpha", 5}, &out), 1);
    EXPECT_EQ(out, &y);
    EXPECT_EQ(m.Size(), 2);
    EXPECT_EQ(m.Remove(KivBytes{"beta", 4}), 1);
    EXPECT_EQ(m.Contains(std::string("beta")), 0);
}

TEST(LockFreeHashMap, ForEachAndClear) {
    IntMap m(4);
    int calls = 0;
    m.ForEach([](const unsigned int&, const int&, void* u) { ++*static_cast<int*>(u); }, &calls);
    EXPECT_EQ(calls, 0);
    m.ForEach(nullptr, &calls);
    for (unsigned k = 0; k < 20; ++k)
        m.Insert(k, static_cast<int>(k * 10));
    m.Remove(3u);
    int64_t sum = 0;
    m.ForEach([](const unsigned int& k, const int& v, void* u) { *static_cast<int64_t*>(u) += v - 10 * k + 1; }, &sum);
    EXPECT_EQ(sum, 19);

    Quiesce();
    int64_t rel0 = g_kiv_mapnode_release_count.load();
    m.Clear();
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Contains(5u), 0);
    // Released only after the grace period.
    EXPECT_EQ(g_kiv_mapnode_release_count.load(), rel0);
    Quiesce();
    EXPECT_EQ(g_kiv_mapnode_release_count.load(), rel0 + 19);
    EXPECT_EQ(m.Insert(5, 1), 1);  // usable after Clear
}

// Two removals meet: B and its successor C are removed at the same moment,
// each remover having read its predecessor's link before either acted. The
// second unlink goes through B, which is already unlinked; it must not
// succeed there, or C stays reachable from A after being retired.
TEST(LockFreeHashMap, NodeAndPredecessorUnlinkedTogether) {
    IntMap m(1);
    m.Insert(3, 30);  // chain: head -> 1 -> 2 -> 3
    m.Insert(2, 20);
    m.Insert(1, 10);
    int64_t refused0 = g_kiv_mapnode_retire_refused.load();
    {
        CEbrSection s;
        IntMap::MapNode* a = const_cast<IntMap::MapNode*>(m.Find(1u));
        IntMap::MapNode* b = const_cast<IntMap::MapNode*>(m.Find(2u));
        IntMap::MapNode* c = const_cast<IntMap::MapNode*>(m.Find(3u));
        ASSERT_TRUE(a && b && c);
        uint64_t seenB = a->next.load();
        uint64_t seenC = b->next.load();
        ASSERT_EQ(kiv_tag::Ptr<IntMap::MapNode>(seenB), b);
        ASSERT_EQ(kiv_tag::Ptr<IntMap::MapNode>(seenC), c);
        EXPECT_EQ(m.KillAndUnlink(0, a, seenB, b), 1);
        EXPECT_EQ(m.KillAndUnlink(0, b, seenC, c), 1);
        EXPECT_EQ(m.KillAndUnlink(0, b, seenC, c), 0);  // already deleted
        EXPECT_EQ(kiv_tag::Addr(a->next.load()), 0u);   // A is last now
    }
    bool marked = false, retired = false;
    EXPECT_EQ(ChainLength(m, 0, &marked, &retired), 1);
    EXPECT_FALSE(marked);
    EXPECT_FALSE(retired);
    EXPECT_EQ(m.Size(), 1);
    EXPECT_EQ(m.GetStats().retired, 2);
    EXPECT_GE(m.GetStats().predMarked, 1);
    EXPECT_EQ(g_kiv_mapnode_retire_refused.load(), refused0);
}

TEST(LockFreeHashMap, UnlinkKnownLinkNeedsAMarkedNode) {
    IntMap m(1);
    m.Insert(2, 20);
    m.Insert(1, 10);
    CEbrSection s;
    IntMap::MapNode* a = const_cast<IntMap::MapNode*>(m.Find(1u));
    IntMap::MapNode* b = const_cast<IntMap::MapNode*>(m.Find(2u));
    uint64_t seenB = a->next.load();
    EXPECT_EQ(m.UnlinkKnownLink(0, a, seenB, b), 0);  // live: not unlinked
    // Mark B without unlinking it, as a remover interrupted after its mark.
    uint64_t nx = b->next.load();
    ASSERT_TRUE(b->next.compare_exchange_strong(nx, nx | kMapNodeMark));
    EXPECT_EQ(m.Contains(2u), 0);
    EXPECT_EQ(m.UnlinkKnownLink(0, a, seenB + 1, b), 0);  // stale link value
    EXPECT_EQ(m.UnlinkKnownLink(0, a, seenB, b), 1);
    EXPECT_EQ(m.GetStats().retired, 1);
}

// A replaced value is a new node; a reader holding the old node keeps a
// whole, unchanged old value for the rest of its section.
TEST(LockFreeHashMap, OverwriteSwapsInANewNode) {
    struct Wide {
        uint64_t w[4];
    };
    CLockFreeHashMap<unsigned int, Wide> m(1);
    m.Insert(1, Wide{{1, 1, 1, 1}});
    m.Insert(2, Wide{{2, 2, 2, 2}});
    CEbrSection s;
    const auto* old = m.Find(1u);
    ASSERT_TRUE(old);
    EXPECT_EQ(m.Insert(1, Wide{{9, 9, 9, 9}}), 0);
    EXPECT_TRUE(old->Deleted());
    for (uint64_t w : old->value.w)
        EXPECT_EQ(w, 1u);
    const auto* now = m.Find(1u);
    ASSERT_TRUE(now && now != old);
    for (uint64_t w : now->value.w)
        EXPECT_EQ(w, 9u);
    EXPECT_EQ(m.Size(), 2);
}

TEST(MapNodeSlot, CarveAndVerify) {
    EXPECT_EQ(MapNodeSlotAlloc(0), nullptr);
    EXPECT_EQ(MapNodeSlotAlloc(-3), nullptr);
    EXPECT_EQ(MapNodeSlotVerify(nullptr, 32), nullptr);
    int64_t c0 = g_kiv_mapnode_carve_count.load();
    void* n = MapNodeSlotAlloc(32);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(g_kiv_mapnode_carve_count.load(), c0 + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(n) % kMapNodeAlign, 0u);
    CKivBuff* carrier = *reinterpret_cast<CKivBuff**>(static_cast<unsigned char*>(n) - kMapNodeHeader);
    ASSERT_NE(carrier, nullptr);
    int64_t room = carrier->GetOrgBuff() + carrier->GetMaxLen() - static_cast<unsigned char*>(n);
    EXPECT_GE(room, 32);
    EXPECT_EQ(MapNodeSlotVerify(n, 32), n);
    EXPECT_EQ(MapNodeSlotVerify(n, static_cast<int>(room)), n);
    // Too small for the asker: the carrier goes back to the pool.
    EXPECT_EQ(MapNodeSlotVerify(n, static_cast<int>(room) + 1), nullptr);
}

// In steady state an insert takes a recycled node and carves nothing.
TEST(MapNodeSlot, NodesComeBackThroughTheFreeList) {
    bool bypass = KivPoolBypass();
    KivPoolSetBypass(false);
    {
        IntMap m(1);
        for (unsigned k = 0; k < 8; ++k)
            m.Insert(k, 1);
        int64_t rel0 = g_kiv_mapnode_release_count.load();
        for (unsigned k = 0; k < 8; ++k)
            m.Remove(k);
        // Release, then age the parked nodes into the poppable slots (16 to
        // 63 behind the ring epoch; the ring wraps after 64).
        for (int i = 0; i < 200 && g_kiv_mapnode_release_count.load() < rel0 + 8; ++i) {
            ebar_advance_epoch();
            EpochRingFreelistAdvance();
            ebr_global_reclaim_nodes();
        }
        ASSERT_GE(g_kiv_mapnode_release_count.load(), rel0 + 8);
        for (int i = 0; i < 20; ++i) {
            ebar_advance_epoch();
            EpochRingFreelistAdvance();
        }
        int64_t c0 = g_kiv_mapnode_carve_count.load();
        for (unsigned k = 0; k < 8; ++k)
            EXPECT_EQ(m.Insert(k, 2), 1);
        EXPECT_EQ(g_kiv_mapnode_carve_count.load(), c0);
        // A larger node type refuses the small recycled ones.
        Quiesce();
        struct Big {
            char b[4000];
        };
        CLockFreeHashMap<unsigned int, Big> big(1);
        EXPECT_EQ(big.Insert(1, Big{}), 1);
        EXPECT_GT(g_kiv_mapnode_carve_count.load(), c0);
    }
    Quiesce();
    KivPoolSetBypass(bypass);
}
