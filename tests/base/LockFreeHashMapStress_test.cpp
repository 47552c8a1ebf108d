// The hash map under fire: one bucket, a few keys, many threads inserting,
// removing, finding and updating at once while a driver advances the epoch
// and releases retired nodes fast. Values are four words that must always
// agree (a torn read shows as words that differ); readers check that no node
// they reach has been released. At quiescence the map must hold exactly the
// keys the successful calls say are live, and every node must have been
// retired exactly once and then released exactly once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "base/LockFreeHashMap.h"
#include "base/NodeFreelist.h"

namespace {
constexpr int kKeys = 6;
constexpr int kWorkers = 8;
constexpr long kMaxOpsPerWorker = 400000;
constexpr auto kMinRun = std::chrono::milliseconds(300);
constexpr auto kMaxRun = std::chrono::milliseconds(2000);
// A loaded machine may keep the readers from finding anything for a while:
// the run goes on until they did, up to this.
constexpr auto kHardCap = std::chrono::seconds(60);

struct Wide {
    uint64_t w[4];
};
Wide Make(uint64_t stamp) { return Wide{{stamp, stamp, stamp, stamp}}; }
bool Whole(const Wide& v) { return v.w[0] != 0 && v.w[0] == v.w[1] && v.w[1] == v.w[2] && v.w[2] == v.w[3]; }

typedef CLockFreeHashMap<unsigned int, Wide> Map;

struct UpdateCtx {
    uint64_t stamp;
    bool kill;
    std::atomic<long>* torn;
    std::mt19937* rng;
};

bool Update(Wide& v, void* u) {
    UpdateCtx* c = static_cast<UpdateCtx*>(u);
    if (!Whole(v))
        c->torn->fetch_add(1, std::memory_order_relaxed);
    c->kill = (*c->rng)() % 4 == 0;
    v = Make(c->stamp);
    return c->kill;
}

void Quiesce() {
    for (int i = 0; i < 40; ++i) {
        ebar_advance_epoch();
        EpochRingFreelistAdvance();
        if (i % 8 == 7)
            ebr_global_reclaim_nodes();
    }
}
}  // namespace

TEST(LockFreeHashMapStress, OneBucketFewKeys) {
    int64_t rel0 = g_kiv_mapnode_release_count.load();
    int64_t refused0 = g_kiv_mapnode_retire_refused.load();
    int64_t bad0 = g_kiv_mapnode_bad_release_count.load();
    Map* m = new Map(1);
    std::atomic<long> adds[kKeys] = {}, removes[kKeys] = {};
    std::atomic<long> torn{0}, released{0}, reads{0}, ops{0};
    std::atomic<bool> stop{false};
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<std::thread> th;
    for (int t = 0; t < kWorkers; ++t)
        th.emplace_back([&, t] {
            std::mt19937 rng(777 + t);
            uint64_t seq = 0;
            for (long n = 0; n < kMaxOpsPerWorker && !stop.load(std::memory_order_relaxed); ++n) {
                unsigned k = rng() % kKeys;
                uint64_t stamp = (static_cast<uint64_t>(t + 1) << 48) | ++seq;
                switch (rng() % 6) {
                    case 0:
                        if (m->InsertIfAbsent(k, Make(stamp)) == 1)
                            adds[k].fetch_add(1);
                        break;
                    case 1:
                        if (m->Insert(k, Make(stamp)) == 1)
                            adds[k].fetch_add(1);
                        break;
                    case 2:
                        if (m->Remove(k) == 1)
                            removes[k].fetch_add(1);
                        break;
                    case 3: {
                        UpdateCtx c{stamp, false, &torn, &rng};
                        if (m->UpdateIfFound(k, &Update, &c) == 1 && c.kill)
                            removes[k].fetch_add(1);
                        break;
                    }
                    default: {
                        CEbrSection s;
                        if (const Map::MapNode* node = m->Find(k)) {
                            Wide v = node->value;
                            if (!Whole(v))
                                torn.fetch_add(1, std::memory_order_relaxed);
                            if (node->retired.load(std::memory_order_acquire) == kMapNodeReleased)
                                released.fetch_add(1, std::memory_order_relaxed);
                            reads.fetch_add(1, std::memory_order_relaxed);
                        }
                    }
                }
                ops.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // Driver: the reclamation tick, much faster than the process's own.
    th.emplace_back([&] {
        long i = 0;
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            bool hit = m->GetStats().predMarked > 0;
            const bool read = reads.load(std::memory_order_relaxed) > 0;
            if ((read && (now - t0 > kMaxRun || (hit && now - t0 > kMinRun))) || now - t0 > kHardCap)
                break;
            ++i;
            ebar_advance_epoch();
            EpochRingFreelistAdvance();
            if (i % 4 == 0)
                ebr_global_reclaim_nodes();
            if (i % 200 == 0)
                MapNodeFreelistShrink();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stop = true;
    });
    for (auto& x : th)
        x.join();

    Map::Stats st = m->GetStats();
    printf("ops=%ld reads=%ld published=%ld retired=%ld pred-marked unlinks=%ld\n", ops.load(), reads.load(),
           static_cast<long>(st.published), static_cast<long>(st.retired), static_cast<long>(st.predMarked));
    if (st.predMarked == 0)
        printf("note: no unlink met a predecessor being removed in this run\n");
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(released.load(), 0);
    EXPECT_GT(reads.load(), 0);

    // The live keys by the calls' own results, against the map.
    int64_t live = 0;
    for (int k = 0; k < kKeys; ++k) {
        long l = adds[k].load() - removes[k].load();
        ASSERT_TRUE(l == 0 || l == 1) << "key " << k << " adds " << adds[k].load() << " removes " << removes[k].load();
        EXPECT_EQ(m->Contains(static_cast<unsigned>(k)), l) << k;
        live += l;
    }
    EXPECT_EQ(m->Size(), live);
    {
        // Nothing marked stays linked, nothing retired is reachable.
        CEbrSection s;
        int64_t n = 0;
        uint64_t w = m->Head(0);
        for (auto* node = kiv_tag::Ptr<Map::MapNode>(w); node; node = kiv_tag::Ptr<Map::MapNode>(w)) {
            w = node->next.load();
            EXPECT_FALSE(w & kMapNodeMark);
            EXPECT_EQ(node->retired.load(), kMapNodeLive);
            EXPECT_TRUE(Whole(node->value));
            ++n;
        }
        EXPECT_EQ(n, live);
    }
    // Every published node is either live or retired, each exactly once...
    EXPECT_EQ(st.published, live + st.retired);
    EXPECT_EQ(g_kiv_mapnode_retire_refused.load(), refused0);
    // ...and every retired one is released once after its grace period.
    Quiesce();
    EXPECT_EQ(g_kiv_mapnode_release_count.load() - rel0, st.retired);
    delete m;
    Quiesce();
    EXPECT_EQ(g_kiv_mapnode_release_count.load() - rel0, st.published);
    EXPECT_EQ(g_kiv_mapnode_bad_release_count.load(), bad0);
}
