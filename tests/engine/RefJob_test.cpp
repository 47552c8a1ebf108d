// Job records: fields and the references they hold, routing with the shard
// counts the shards started with, and reference balance when jobs run, when
// the pool refuses them and when queued jobs are freed at unregistration.

#include "engine/RefJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/KivBuff.h"
#include "engine/KivInit.h"
#include "io/kiv_thread_pool.h"
#include "support/WaitFor.h"

namespace {

// A stream as the job sees it: a reference count and a life count.
struct FakeTcp : CRef {
    FakeTcp() : CRef(1) {}
    std::atomic<int> life{0};
    void RefFinalRelease() override { finals.fetch_add(1); }
    static inline std::atomic<int> finals{0};
};

void LifeRelease(CRef* s) {
    FakeTcp* t = static_cast<FakeTcp*>(s);
    t->life.fetch_sub(1);
    t->Release();
}

class RefJobTest : public ::testing::Test {
protected:
    void SetUp() override { kiv_job_set_life_release(&LifeRelease); }
    // A stream held by the application: one life and its plain reference,
    // plus the test's own reference.
    static FakeTcp* HeldStream() {
        FakeTcp* t = new FakeTcp();
        t->AddRef();
        t->life = 1;
        return t;
    }
};
}  // namespace

TEST_F(RefJobTest, RecordHoldsReferencesOnWhatItNames) {
    FakeTcp* a = new FakeTcp();
    FakeTcp* b = new FakeTcp();
    CKivBuff* buf = GetEmptyKivBuff(100);
    ASSERT_NE(buf, nullptr);
    CRefJob* j = kiv_job_construct();
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(j) % alignof(CRefJob), 0u);
    EXPECT_EQ(kiv_job_gettype(j), 0);
    kiv_job_init(j, a, DOSENDACKS, buf, 6);
    kiv_job_setparam(j, b, 0x1122334455667788ull);
    kiv_job_set_impindex(j, nullptr, 3);
    EXPECT_EQ(a->GetRef(), 2);
    EXPECT_EQ(b->GetRef(), 2);
    EXPECT_EQ(buf->GetRef(), 2);
    EXPECT_EQ(kiv_job_gettcp<FakeTcp>(j), a);
    EXPECT_EQ(kiv_job_getdestcp<FakeTcp>(j), b);
    EXPECT_EQ(kiv_job_getbuff(j), buf);
    EXPECT_EQ(kiv_job_getpkt(j), nullptr);
    EXPECT_EQ(kiv_job_getuserdata(j), 0x1122334455667788ull);
    EXPECT_EQ(kiv_job_gettype(j), DOSENDACKS);
    EXPECT_EQ(kiv_job_getcode(j), 6);
    EXPECT_EQ(kiv_job_getindex(j), 3);
    // A second holder keeps everything until it lets go too.
    EXPECT_EQ(kiv_job_addref(j), 2);
    kiv_job_release(j);
    EXPECT_EQ(a->GetRef(), 2);
    kiv_job_release(j);
    EXPECT_EQ(a->GetRef(), 1);
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(buf->GetRef(), 1);
    // Reset drops the references and keeps the record.
    CRefJob* k = kiv_job_construct();
    kiv_job_init(k, a, DOLOCALCLOSE, buf, 1);
    kiv_job_reset(k);
    EXPECT_EQ(a->GetRef(), 1);
    EXPECT_EQ(buf->GetRef(), 1);
    EXPECT_EQ(kiv_job_gettype(k), 0);
    kiv_job_release(k);
    // Null jobs read as zero.
    EXPECT_EQ(kiv_job_gettcp<FakeTcp>(nullptr), nullptr);
    EXPECT_EQ(kiv_job_getcode(nullptr), 0);
    kiv_job_release(nullptr);
    buf->Release();
    a->Release();
    b->Release();
}

// Routing follows the counts the shards started with: a block size changed
// afterwards changes nothing until the next start.
TEST(RefJobRoute, ShardsFromTheStartedCounts) {
    CKivShardRoute r;
    EXPECT_EQ(r.AlgoShard(6), kNoShard) << "no shards before the first start";
    r.Start(KivShardCounts{4, 4, 4, 2, 9});
    struct Case {
        int type;
        bool stream;
        uint16_t id;
        int role;
        int32_t shard;
    } cases[] = {
        {DOSENDACKS, true, 6, KIV_ROLE_ALGO, 2},      {DOLOCALCLOSE, true, 0xffff, KIV_ROLE_ALGO, 3},
        {DOADDTIMERLINK, true, 7, KIV_ROLE_TIMER, 1}, {DOADDTIMERLINK, true, 8, KIV_ROLE_TIMER, 0},
        {DOP2PCLIENTLOOP, false, 0, KIV_ROLE_P2P, 9},
    };
    for (const Case& c : cases) {
        int role = -1;
        EXPECT_EQ(r.RunEventShard(c.type, c.stream, c.id, &role), c.shard) << c.type << "/" << c.id;
        EXPECT_EQ(role, c.role) << c.type << "/" << c.id;
    }
    EXPECT_EQ(r.EventShard(6), 2);
    EXPECT_EQ(KivFileShard(true, 6), 0);
    EXPECT_EQ(KivFileShard(true, 7), 1);
    EXPECT_EQ(KivFileShard(false, 0), 1);
    // Block size 4 with only three algorithm shards running: ids landing on
    // shard 3 have nowhere to go.
    r.Start(KivShardCounts{4, 3, 4, 2, 0});
    EXPECT_EQ(r.AlgoShard(7), kNoShard);
    EXPECT_EQ(r.EventShard(7), 3);
    EXPECT_EQ(r.AlgoShard(6), 2);
    r.Stop();
    EXPECT_EQ(r.AlgoShard(6), kNoShard);
    EXPECT_EQ(r.TimerShard(6), kNoShard);
    EXPECT_EQ(r.P2pShard(), kNoShard);
}

namespace {
struct RunShard {
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
    // While set, the first job waits for it to clear and then unregisters
    // its own shard.
    std::atomic<bool> hold_first{false};
    std::atomic<bool> release_first{false};
    int role = KIV_ROLE_ALGO;
    uint64_t key = 0;

    static void Run(void* owner, void* job) {
        RunShard* s = static_cast<RunShard*>(owner);
        CRefJob* j = static_cast<CRefJob*>(job);
        if (s->hold_first.exchange(false)) {
            while (!s->release_first.load())
                std::this_thread::yield();
            EXPECT_EQ(kiv_thread_pool_shard_unregister(s->role, s->key, s), 0);
        }
        if (kiv_job_gettype(j) == DORELEASELIFE)
            kiv_job_run_release_life(j);
        kiv_job_release(j);
        std::lock_guard<std::mutex> g(s->mu);
        ++s->ran;
        s->cv.notify_all();
    }
    bool WaitRan(int n) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(kTestWaitLimitMs), [&] { return ran >= n; });
    }
    int Register() {
        kiv_thread_shard_ops ops = {};
        ops.run_job = &RunShard::Run;
        ops.free_job = &kiv_job_free;
        return kiv_thread_pool_shard_register(role, key, &ops, this, nullptr);
    }
};

CRefJob* Job(FakeTcp* t, int type, CKivBuff* b) {
    CRefJob* j = kiv_job_construct();
    kiv_job_init(j, t, type, b, 0);
    return j;
}
}  // namespace

TEST_F(RefJobTest, ReferencesBalanceWhenJobsRun) {
    RunShard shard;
    ASSERT_EQ(shard.Register(), 0);
    FakeTcp* t = HeldStream();
    CKivBuff* b = GetEmptyKivBuff(64);
    constexpr int kJobs = 200;
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(kiv_job_post(shard.role, shard.key, &shard, Job(t, DOSENDACKS, b)), 0);
    ASSERT_EQ(kiv_job_post(shard.role, shard.key, &shard, Job(t, DORELEASELIFE, nullptr)), 0);
    ASSERT_TRUE(shard.WaitRan(kJobs + 1));
    EXPECT_EQ(t->life.load(), 0);
    EXPECT_EQ(t->GetRef(), 1) << "only the test's own reference is left";
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(kiv_thread_pool_shard_unregister(shard.role, shard.key, &shard), 0);
    b->Release();
    t->Release();
}

// The pool refuses a job for a shard that is not registered: the job goes
// with every reference it held, and job 23 still releases its life.
TEST_F(RefJobTest, RefusedPostReleasesEverything) {
    RunShard shard;  // never registered
    FakeTcp* t = HeldStream();
    CKivBuff* b = GetEmptyKivBuff(64);
    EXPECT_EQ(kiv_job_post(KIV_ROLE_ALGO, 0, &shard, Job(t, DOSENDACKS, b)), -1);
    EXPECT_EQ(t->GetRef(), 2);
    EXPECT_EQ(b->GetRef(), 1);
    EXPECT_EQ(kiv_job_post(KIV_ROLE_ALGO, 0, &shard, Job(t, DORELEASELIFE, nullptr)), -1);
    EXPECT_EQ(t->life.load(), 0);
    EXPECT_EQ(t->GetRef(), 1);
    EXPECT_EQ(kiv_job_post(KIV_ROLE_ALGO, 0, &shard, nullptr), -1);
    b->Release();
    t->Release();
}

// Jobs still queued when their shard goes are freed unrun: their
// references come back, and a queued job 23 performs its life release.
TEST_F(RefJobTest, QueuedJobsFreedAtUnregistrationBalance) {
    RunShard shard;
    shard.key = 1;
    ASSERT_EQ(shard.Register(), 0);
    int finals = FakeTcp::finals.load();
    FakeTcp* t = HeldStream();
    FakeTcp* other = HeldStream();
    CKivBuff* b = GetEmptyKivBuff(64);
    shard.hold_first = true;
    ASSERT_EQ(kiv_job_post(shard.role, shard.key, &shard, Job(t, DOSENDACKS, b)), 0);
    ASSERT_TRUE(WaitFor([&] { return !shard.hold_first.load(); })) << "the first job did not start";
    constexpr int kQueued = 50;
    for (int i = 0; i < kQueued; ++i) {
        CRefJob* j = Job(t, DOLOCALCLOSE, b);
        kiv_job_setparam(j, other, i);
        ASSERT_EQ(kiv_job_post(shard.role, shard.key, &shard, j), 0);
    }
    ASSERT_EQ(kiv_job_post(shard.role, shard.key, &shard, Job(t, DORELEASELIFE, nullptr)), 0);
    ASSERT_EQ(kiv_job_post(shard.role, shard.key, &shard, Job(other, DORELEASELIFE, nullptr)), 0);
    shard.release_first = true;
    ASSERT_TRUE(WaitFor([&] { return t->GetRef() == 1 && other->GetRef() == 1 && b->GetRef() == 1; }))
        << "stream refs " << t->GetRef() << ", other " << other->GetRef() << ", buffer " << b->GetRef();
    {
        std::lock_guard<std::mutex> g(shard.mu);
        EXPECT_EQ(shard.ran, 1) << "the queued jobs were not run";
    }
    EXPECT_EQ(t->life.load(), 0);
    EXPECT_EQ(other->life.load(), 0);
    EXPECT_EQ(FakeTcp::finals.load(), finals) << "nothing was freed early";
    b->Release();
    t->Release();
    other->Release();
    EXPECT_EQ(FakeTcp::finals.load(), finals + 2);
}
