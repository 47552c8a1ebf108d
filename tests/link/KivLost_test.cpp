// The per-peer loss table: identity rules, hash collisions, records that die
// while being looked up, the sweep, and a concurrent stress with identity
// checks while the epoch advances fast enough to free dead records.

#include "link/KivLost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/NodeFreelist.h"
#include "engine/KivInit.h"
#include "tembrix/KivGlobalCfg.h"

namespace {

void Quiesce() {
    for (int i = 0; i < 40; ++i) {
        ebar_advance_epoch();
        EpochRingFreelistAdvance();
        if (i % 8 == 7)
            ebr_global_reclaim_nodes();
    }
}

// Record destructors log a line each; the stress makes thousands.
struct QuietLog {
    int32_t old;
    QuietLog() : old(GetKivGlobalCfg()->logOff) { GetKivGlobalCfg()->logOff = 1; }
    ~QuietLog() { GetKivGlobalCfg()->logOff = old; }
};

KivLostKey KeyV4(uint64_t instance, uint32_t ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    return KivLostKey::Of(instance, reinterpret_cast<const sockaddr*>(&a));
}

uint64_t Inverse(uint64_t a) {
    uint64_t x = a;  // right to 3 bits for odd a; each step doubles that
    for (int i = 0; i < 6; ++i)
        x *= 2 - a * x;
    return x;
}

// Another identity, speaking from ip, whose hash equals that of k.
KivLostKey CollidingKey(const KivLostKey& k, uint32_t ip) {
    const uint64_t kMul = 0x9E3779B97F4A7C15ull, kPrime = 0x100000001B3ull;
    uint64_t h = k.nInstance * kMul;
    for (unsigned char c : k.addr)
        h = (h ^ c) * kPrime;
    KivLostKey o = KeyV4(0, ip);
    const uint64_t inv = Inverse(kPrime);
    for (int i = static_cast<int>(sizeof(o.addr)) - 1; i >= 0; --i)
        h = (h * inv) ^ o.addr[i];
    o.nInstance = h * Inverse(kMul);
    return o;
}

// Marked nodes still linked in bucket b.
int MarkedInBucket(const CKivLostManage& t, int b) {
    CEbrSection s;
    int n = 0;
    for (uint64_t w = t.GetMap().Head(b); auto* node = kiv_tag::Ptr<CKivLostManage::Map::MapNode>(w);) {
        w = node->next.load(std::memory_order_acquire);
        n += (w & kMapNodeMark) ? 1 : 0;
    }
    return n;
}

int BucketOf(const CKivLostManage& t, const KivLostKey& k) {
    return static_cast<int>(CKivKeyPolicy<unsigned long>::Hash(k.Hash()) & static_cast<uint32_t>(t.GetMap().Mask()));
}

TEST(KivLostTable, UsesTheLockFreeMapWith1024Buckets) {
    CKivLostManage t;
    EXPECT_EQ(t.GetMap().BucketCount(), 1024);
}

TEST(KivLostTable, HashCollisionNeverHandsOutAnotherPeersRecord) {
    QuietLog quiet;
    CKivLostManage t;
    const KivLostKey a = KeyV4(7, 0x0a000001);
    const KivLostKey b = CollidingKey(a, 0x0a000002);
    ASSERT_EQ(a.Hash(), b.Hash());
    ASSERT_FALSE(a == b);

    CKivLost* ra = t.Acquire(a);
    CKivLost* rb = t.Acquire(b);
    ASSERT_NE(ra, rb);
    EXPECT_TRUE(ra->InTable());
    EXPECT_FALSE(rb->InTable()) << "the colliding peer gets a private record";
    EXPECT_TRUE(rb->m_Key == b);
    EXPECT_EQ(t.Count(), 1);
    rb->LowerMin(1);
    EXPECT_EQ(ra->GetMin(), CKivLost::kStartMin);
    CKivLost* rb2 = t.Acquire(b);
    EXPECT_NE(rb2, ra);
    EXPECT_NE(rb2, rb) << "private records are not shared";
    rb->Release();
    rb2->Release();
    EXPECT_EQ(t.Count(), 1) << "a private record's release touches no entry";
    EXPECT_EQ(t.Acquire(a), ra);
    ra->Release();
    ra->Release();
    EXPECT_EQ(t.Count(), 0);
    CKivLost* rb3 = t.Acquire(b);
    EXPECT_TRUE(rb3->InTable()) << "the key is free again";
    rb3->Release();
    EXPECT_EQ(t.Count(), 0);
}

TEST(KivLostTable, DyingRecordIsNotRevivedAndItsLateReleaseKeepsTheSuccessor) {
    QuietLog quiet;
    CKivLostManage t;
    const KivLostKey k = KeyV4(9, 0x0a000003);
    CKivLost* old = t.Acquire(k);
    old->LowerMin(5);
    // The count reached zero; the final release has not run yet.
    old->Add(-1);
    CKivLost* next = t.Acquire(k);
    ASSERT_NE(next, old);
    EXPECT_EQ(old->GetRef(), 0) << "not revived";
    EXPECT_EQ(next->GetMin(), CKivLost::kStartMin);
    EXPECT_TRUE(next->InTable());
    EXPECT_EQ(t.Count(), 1);
    // Now the old record's final release runs: it must not take the entry
    // of its successor with it.
    old->Add(1);
    old->Release();
    EXPECT_EQ(t.Count(), 1);
    EXPECT_EQ(t.Acquire(k), next);
    next->Release();
    next->Release();
    EXPECT_EQ(t.Count(), 0);
}

TEST(KivLostTable, SweepUnlinksMarkedNodes) {
    QuietLog quiet;
    CKivLostManage t;
    const KivLostKey k = KeyV4(11, 0x0a000004);
    CKivLost* r = t.Acquire(k);
    const int b = BucketOf(t, k);
    const int64_t retired = t.GetMap().GetStats().retired;
    {
        // A remover that marked the node and stalled before unlinking it.
        CEbrSection s;
        auto* n = const_cast<CKivLostManage::Map::MapNode*>(t.GetMap().Find(k.Hash()));
        ASSERT_NE(n, nullptr);
        n->next.fetch_or(kMapNodeMark, std::memory_order_acq_rel);
    }
    EXPECT_EQ(MarkedInBucket(t, b), 1);
    t.Maintain();
    EXPECT_EQ(MarkedInBucket(t, b), 0);
    EXPECT_EQ(t.GetMap().GetStats().retired, retired + 1);
    CKivLost* other = t.Acquire(k);
    EXPECT_NE(other, r) << "an unlinked node is not found";
    r->Release();
    other->Release();
    EXPECT_EQ(t.GetMap().GetStats().retired, retired + 2);
    CKivInit::MaintainLostM();  // the process-wide sweep runs without a table too
}

// Several threads acquire and release records of a few peers (two of which
// share a hash) while a driver sweeps the table and advances the epoch fast
// enough that dead records are freed during the run. Each peer lowers the
// minimum only within its own decade, so a record handed to the wrong peer
// shows as a minimum outside that decade; a live held record must be found
// again; at the end no entry and no record is left.
TEST(KivLostTable, ConcurrentAcquireReleaseKeepsIdentities) {
    QuietLog quiet;
    Quiesce();
    const int64_t liveBefore = CKivLost::m_nLive.load();
    constexpr int kThreads = 4;
    constexpr long kMaxIters = 30000;
    constexpr auto kMaxRun = std::chrono::milliseconds(1500);
    std::vector<KivLostKey> keys;
    for (uint64_t inst = 1; inst <= 3; ++inst)
        for (uint32_t ip : {0x0a000001u, 0x0a000002u})
            keys.push_back(KeyV4(inst, ip));
    keys.push_back(CollidingKey(keys[0], 0x0a0000ffu));
    keys.push_back(CollidingKey(keys[3], 0x0a0000feu));
    const int kPeers = static_cast<int>(keys.size());
    ASSERT_LT(10 * kPeers, CKivLost::kStartMin);

    {
        CKivLostManage t;
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::atomic<long> wrongKey{0}, wrongMin{0}, lost{0}, deadHeld{0}, iters{0};
        const auto deadline = std::chrono::steady_clock::now() + kMaxRun;
        auto worker = [&](int seed) {
            std::mt19937 rng(seed);
            struct Held {
                CKivLost* rec;
                int peer;
            } held[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
            ready.fetch_add(1);
            while (ready.load() < kThreads + 1) {
            }
            for (long i = 0; i < kMaxIters; ++i) {
                if ((i & 63) == 0 && std::chrono::steady_clock::now() > deadline)
                    break;
                const int p = static_cast<int>(rng() % kPeers);
                CKivLost* r = t.Acquire(keys[p]);
                if (!(r->m_Key == keys[p]))
                    wrongKey.fetch_add(1);
                if (r->GetRef() < 1)
                    deadHeld.fetch_add(1);
                r->LowerMin(10 * p + static_cast<int>(rng() % 10));
                const int32_t m = r->GetMin();
                if (m < 10 * p || m > 10 * p + 9)
                    wrongMin.fetch_add(1);
                Held& slot = held[rng() % 3];
                if (slot.rec) {
                    // A held record that is in the table cannot be replaced.
                    if (slot.rec->InTable()) {
                        CKivLost* again = t.Acquire(keys[slot.peer]);
                        if (again != slot.rec)
                            lost.fetch_add(1);
                        again->Release();
                    }
                    slot.rec->Release();
                }
                slot = {r, p};
                iters.fetch_add(1, std::memory_order_relaxed);
            }
            for (Held& h : held)
                if (h.rec)
                    h.rec->Release();
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(worker, 100 + i);
        std::thread driver([&] {
            ready.fetch_add(1);
            while (!stop.load()) {
                t.Maintain();
                ebar_advance_epoch();
                ebr_global_reclaim_nodes();
                std::this_thread::yield();
            }
        });
        for (auto& th : threads)
            th.join();
        stop.store(true);
        driver.join();

        EXPECT_GT(iters.load(), 0);
        EXPECT_EQ(wrongKey.load(), 0);
        EXPECT_EQ(wrongMin.load(), 0) << "a peer wrote another peer's record";
        EXPECT_EQ(deadHeld.load(), 0) << "a dying record was handed out";
        EXPECT_EQ(lost.load(), 0) << "a live record left the table";
        EXPECT_EQ(t.Count(), 0);
        t.Maintain();
        for (int b = 0; b < t.GetMap().BucketCount(); ++b)
            ASSERT_EQ(MarkedInBucket(t, b), 0);
    }
    Quiesce();
    EXPECT_EQ(CKivLost::m_nLive.load(), liveBefore) << "records leaked";
}

}  // namespace
