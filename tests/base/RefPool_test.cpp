#include "base/RefPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/VirtualClock.h"

namespace {
std::atomic<int> g_alive{0};
std::atomic<int> g_created{0};

class Pooled : public CRef {
public:
    Pooled() {
        g_alive.fetch_add(1);
        g_created.fetch_add(1);
    }
    ~Pooled() override { g_alive.fetch_sub(1); }
    int32_t GetLen() override { return len; }
    void Reset() override {
        ++resets;
        CRef::Reset();
    }
    int32_t len = 0;
    int resets = 0;
};

// A creator for one sub-pool: the template's sub-pools are tested through it.
class PooledCreator : public ICreator {
public:
    explicit PooledCreator(CRefPool* p) : pool(p) { pool->SetCreator(this); }
    IRef* GetNewRef() override { return pool->GetNewRef(); }
    IRef* CreateInstance() override {
        ++instances;
        return new Pooled();
    }
    void ReleaseRef(IRef* obj) override { pool->ReleaseRef(obj); }
    CRefPool* pool;
    int instances = 0;
};

Pooled* Take(CRefPool& p) { return static_cast<Pooled*>(static_cast<CRef*>(p.GetNewRef())); }

// Parks n fresh objects of len bytes each in p, whatever its limits say.
void Park(CRefPool& p, int n, int len = 0) {
    KivPoolLimits keep = p.GetLimits();
    p.SetLimits({1 << 20, 0});
    std::vector<Pooled*> v;
    for (int i = 0; i < n; ++i) {
        v.push_back(new Pooled());
        v.back()->len = len;
        v.back()->AddRef();
        v.back()->SetCreator(nullptr);
    }
    for (Pooled* o : v) {
        o->Reset();
        p.ReleaseRef(o);
    }
    p.SetLimits(keep);
}

// The pools' own parking is what these tests check: the debug bypass is off.
class RefPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = KivPoolBypass();
        KivPoolSetBypass(false);
    }
    void TearDown() override { KivPoolSetBypass(saved); }
    bool saved = false;
};
}  // namespace

TEST(RefPoolLimits, TargetFollowsTheRateTable) {
    struct Case {
        int64_t rate, count, bytes;
    } cases[] = {
        {100000, 150, 15 * kKivMiB},
        {2001, 150, 15 * kKivMiB},
        {2000, 100, 10 * kKivMiB},
        {1001, 100, 10 * kKivMiB},
        {1000, 75, 7 * kKivMiB},
        {501, 75, 7 * kKivMiB},
        {500, 50, 5 * kKivMiB},
        {101, 50, 5 * kKivMiB},
        {100, 25, 2 * kKivMiB},
        {11, 25, 2 * kKivMiB},
        {10, 10, 1 * kKivMiB},
        {2, 10, 1 * kKivMiB},
        {1, 0, 0},
        {0, 0, 0},
        {-5, 0, 0},
    };
    for (const Case& c : cases) {
        KivPoolLimits l = KivPoolTargetForRate(c.rate);
        EXPECT_EQ(l.maxCount, c.count) << c.rate;
        EXPECT_EQ(l.maxBytes, c.bytes) << c.rate;
    }
}

TEST(RefPoolLimits, WorkedExamples) {
    // A busy pool cooling to 300/s: 150 -> 100 -> 67 -> 50 (steps 50, 33, 22).
    KivPoolLimits l{150, 15 * kKivMiB};
    l = KivPoolNextLimits(l, 300);
    EXPECT_EQ(l.maxCount, 100);
    EXPECT_EQ(l.maxBytes, 10 * kKivMiB);
    l = KivPoolNextLimits(l, 300);
    EXPECT_EQ(l.maxCount, 67);
    EXPECT_EQ(l.maxBytes, 10 * kKivMiB * 67 / 100);
    int64_t before = l.maxBytes;
    l = KivPoolNextLimits(l, 300);
    EXPECT_EQ(l.maxCount, 50);
    EXPECT_EQ(l.maxBytes, before * 50 / 72);
    EXPECT_EQ(KivPoolNextLimits(l, 300).maxCount, 50);  // at the target: unchanged

    // Rising above 2000/s jumps at once.
    l = KivPoolNextLimits({10, 1 * kKivMiB}, 2500);
    EXPECT_EQ(l.maxCount, 150);
    EXPECT_EQ(l.maxBytes, 15 * kKivMiB);
    // Idle: both limits drop to 0 at once.
    l = KivPoolNextLimits({150, 15 * kKivMiB}, 1);
    EXPECT_EQ(l.maxCount, 0);
    EXPECT_EQ(l.maxBytes, 0);
    // The shrink step is at least 10.
    EXPECT_EQ(KivPoolNextLimits({25, 2 * kKivMiB}, 5).maxCount, 15);

    struct Trim {
        const char* what;
        KivPoolLimits lim;
        int64_t rate, c, b, expect;
    } trims[] = {
        {"idle, few: all", {0, 0}, 0, 20, 0, 20},
        {"idle, 21: capped at 20", {0, 0}, 0, 21, 0, 20},
        {"idle, 59: capped at 20", {0, 0}, 0, 59, 0, 20},
        {"idle, 60: a third", {0, 0}, 0, 60, 0, 20},
        {"idle, 90: a third", {0, 0}, 0, 90, 0, 30},
        {"130 over 100", {100, 10 * kKivMiB}, 1500, 130, 0, 14},
        {"over bytes", {100, 1000}, 1500, 50, 5000, 14},
        {"nearly idle drains", {50, 5 * kKivMiB}, 5, 30, 0, 4},
        {"nearly idle, few", {10, 1 * kKivMiB}, 5, 10, 0, 0},
        {"within limits", {100, 10 * kKivMiB}, 1500, 50, 1000, 0},
    };
    for (const Trim& t : trims)
        EXPECT_EQ(KivPoolTrimCount(t.lim, t.rate, t.c, t.b), t.expect) << t.what;
}

TEST_F(RefPoolTest, EmptyPoolCreatesOnceWithOneReference) {
    CRefPool pool;
    PooledCreator cr(&pool);
    Pooled* o = Take(pool);
    EXPECT_EQ(cr.instances, 1);
    EXPECT_EQ(o->resets, 1);
    EXPECT_EQ(o->GetRef(), 1);
    EXPECT_EQ(o->GetCreator(), &cr);
    // The final release parks it; the next take hands the same object out.
    EXPECT_EQ(o->Release(), 0);
    EXPECT_EQ(pool.GetCount(), 1);
    Pooled* again = Take(pool);
    EXPECT_EQ(again, o);
    EXPECT_EQ(cr.instances, 1);
    EXPECT_EQ(again->GetRef(), 1);
    EXPECT_EQ(again->resets, 2);  // reset at its final release only
    again->Release();
}

TEST_F(RefPoolTest, FullOrOverweightListDestroysOnce) {
    CRefPool pool;
    PooledCreator cr(&pool);
    pool.SetLimits({1, 0});
    Pooled* a = Take(pool);
    Pooled* b = Take(pool);
    int alive = g_alive.load();
    a->Release();
    b->Release();  // the list is full: destroyed
    EXPECT_EQ(g_alive.load(), alive - 1);
    EXPECT_EQ(pool.GetCount(), 1);

    CRefPool bytes;
    PooledCreator cr2(&bytes);
    bytes.SetLimits({100, 100});
    Pooled* big = Take(bytes);
    big->len = 100;
    Pooled* next = Take(bytes);
    big->Release();
    EXPECT_EQ(bytes.GetTotalLen(), 100);
    alive = g_alive.load();
    next->Release();
    EXPECT_EQ(g_alive.load(), alive - 1);
    EXPECT_EQ(bytes.GetCount(), 1);
}

TEST_F(RefPoolTest, CheckPoolAppliesTheWorkedExamples) {
    VirtualClock clock(100000);
    {
        // An idle period drops the limits and removes parked objects.
        struct Case {
            int parked, removed;
        } cases[] = {{20, 20}, {21, 20}, {59, 20}, {60, 20}, {90, 30}};
        for (const Case& c : cases) {
            CRefPool pool;
            PooledCreator cr(&pool);
            Park(pool, c.parked);
            clock.Advance(1);
            pool.CheckPool();  // the parking was busy: nothing goes yet
            EXPECT_EQ(pool.GetCount(), c.parked);
            clock.Advance(2000);
            EXPECT_EQ(pool.CheckPool(), c.removed) << c.parked;
            EXPECT_EQ(pool.GetLimits().maxCount, 0);
            EXPECT_EQ(pool.GetCount(), c.parked - c.removed);
        }
    }
    {
        // Kept at 100 by a steady 1500/s with 130 still parked: 14 go.
        CRefPool pool;
        PooledCreator cr(&pool);
        Park(pool, 130);
        clock.Advance(1);
        pool.CheckPool();
        pool.SetLimits({1 << 20, 0});
        for (int i = 0; i < 1500; ++i) {
            Pooled* o = Take(pool);
            o->Release();
        }
        pool.SetLimits({100, 10 * kKivMiB});
        clock.Advance(2000);  // 3000 operations in 2 s
        EXPECT_EQ(pool.CheckPool(), 14);
        EXPECT_EQ(pool.GetRate(), 1500);
        EXPECT_EQ(pool.GetLimits().maxCount, 100);
        EXPECT_EQ(pool.GetCount(), 130 - 14);
    }
}

TEST_F(RefPoolTest, ClearAndCleanDestroyParkedObjects) {
    CRefPool pool;
    PooledCreator cr(&pool);
    int alive = g_alive.load();
    Park(pool, 5);
    EXPECT_EQ(g_alive.load(), alive + 5);
    pool.Clear();
    EXPECT_EQ(g_alive.load(), alive);
    Park(pool, 3);
    pool.Clean();
    EXPECT_EQ(g_alive.load(), alive);
    // A closed list refuses: the object is destroyed, the pool still hands out new ones.
    Pooled* o = Take(pool);
    o->Release();
    EXPECT_EQ(g_alive.load(), alive);
    EXPECT_EQ(pool.GetCount(), 0);
    pool.Clean();
}

TEST_F(RefPoolTest, TemplateSpreadsOverSubPoolsAndResizes) {
    CTemplRefPool<Pooled, 4> pool;
    std::vector<IRef*> v;
    for (int i = 0; i < 8; ++i)
        v.push_back(pool.GetNewRef());
    for (IRef* r : v)
        r->Release();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pool.GetPool(i)->GetCount(), 2) << i;
    int alive = g_alive.load();
    pool.InitSize(2);
    EXPECT_EQ(g_alive.load(), alive - 8);
    EXPECT_EQ(pool.GetPoolCount(), 2);
    IRef* r = pool.GetNewRef();
    r->Release();
    EXPECT_EQ(pool.GetCount(), 1);
}

TEST_F(RefPoolTest, ThreadsTakeReleaseAndCheckConcurrently) {
    int alive = g_alive.load();
    {
        CTemplRefPool<Pooled, 3> pool;
        std::atomic<bool> stop{false};
        std::thread checker([&] {
            while (!stop.load())
                pool.CheckPool();
        });
        std::vector<std::thread> ts;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (int t = 0; t < 4; ++t) {
            ts.emplace_back([&, t] {
                std::vector<IRef*> held;
                for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
                    held.push_back(pool.GetNewRef());
                    static_cast<Pooled*>(static_cast<CRef*>(held.back()))->len = i % 64;
                    if (held.size() > static_cast<size_t>(1 + (i + t) % 16)) {
                        for (IRef* r : held)
                            r->Release();
                        held.clear();
                    }
                }
                for (IRef* r : held)
                    r->Release();
            });
        }
        for (auto& t : ts)
            t.join();
        stop = true;
        checker.join();
        // Every object is either parked or gone.
        EXPECT_EQ(g_alive.load(), alive + pool.GetCount());
    }
    EXPECT_EQ(g_alive.load(), alive);
}

namespace {
// Advances the epoch and runs the releasing pass until pred holds.
template <class F>
bool ReclaimUntil(F pred) {
    for (int i = 0; i < 200; ++i) {
        if (pred())
            return true;
        ebar_advance_epoch();
        ebr_global_reclaim_nodes();
    }
    return pred();
}
}  // namespace

TEST_F(RefPoolTest, ReclamationPoolParksOnlyAfterGraceAndSparesRevived) {
    CTemplEbrRefPool<Pooled, 1> pool;
    IRef* r = pool.GetNewRef();
    r->Release();  // retired, not parked yet
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_TRUE(ReclaimUntil([&] { return pool.GetCount() == 1; }));

    IRef* s = pool.GetNewRef();
    EXPECT_EQ(s, r);
    s->Release();
    // A reader that found it before the grace ended takes a new reference.
    s->AddRef();
    int alive = g_alive.load();
    for (int i = 0; i < 40; ++i) {
        ebar_advance_epoch();
        ebr_global_reclaim_nodes();
    }
    EXPECT_EQ(pool.GetCount(), 0);
    EXPECT_EQ(g_alive.load(), alive);
    EXPECT_EQ(s->GetRef(), 1);
    s->Release();  // retired again; parked after the next grace
    EXPECT_TRUE(ReclaimUntil([&] { return pool.GetCount() == 1; }));
}

TEST(RefPoolDebug, BypassFollowsTheBuildSwitch) {
#if defined(KIV_POOL_DEBUG) && KIV_POOL_DEBUG
    EXPECT_TRUE(KivPoolBypass());
#else
    EXPECT_FALSE(KivPoolBypass());
#endif
    bool saved = KivPoolBypass();
    KivPoolSetBypass(true);
    {
        CRefPool pool;
        PooledCreator cr(&pool);
        int alive = g_alive.load();
        Pooled* o = Take(pool);
        o->Release();
        EXPECT_EQ(pool.GetCount(), 0);
        EXPECT_EQ(g_alive.load(), alive);  // freed for real: ASan sees any later use
        Take(pool)->Release();
        EXPECT_EQ(cr.instances, 2);
    }
    KivPoolSetBypass(saved);
}

TEST(BuffReqHist, BucketsAndFlush) {
    struct Case {
        int n, bucket;
    } cases[] = {{-1, 0},    {0, 0},     {63, 0},    {64, 1},     {127, 1},     {128, 2},     {511, 2},
                 {512, 3},   {1024, 4},  {2048, 5},  {3071, 5},   {3072, 6},    {5119, 6},    {5120, 7},
                 {10240, 8}, {51199, 8}, {51200, 9}, {102399, 9}, {102400, 10}, {1 << 30, 10}};
    for (const Case& c : cases)
        EXPECT_EQ(KivBuffReqHistBucket(c.n), c.bucket) << c.n;

    std::thread([] {
        int64_t before = g_kiv_buff_req_hist_total.load();
        int64_t b1 = g_kiv_buff_req_hist[1].load();
        for (uint64_t i = 0; i < kKivBuffHistFlushEvery - 1; ++i)
            KivBuffReqHistCount(100);
        EXPECT_EQ(g_kiv_buff_req_hist_total.load(), before);
        KivBuffReqHistCount(100);
        EXPECT_EQ(g_kiv_buff_req_hist_total.load(), before + static_cast<int64_t>(kKivBuffHistFlushEvery));
        EXPECT_EQ(g_kiv_buff_req_hist[1].load(), b1 + static_cast<int64_t>(kKivBuffHistFlushEvery));
        EXPECT_EQ(t_kiv_buff_req_hist_total, 0u);
        KivBuffReqHistCount(5);
        KivBuffReqHistDump("TEST");
        EXPECT_EQ(t_kiv_buff_req_hist_total, 0u);
    }).join();
}
