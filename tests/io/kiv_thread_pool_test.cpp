// Worker pool: roles, shard registration, the posting protocol and loop timing.

#include "io/kiv_thread_pool.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/FrameTimer.h"
#include "support/VirtualClock.h"
#include "support/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded machine only makes the events come later.
constexpr int kWaitLimitMs = 10000;

std::string ThreadName() {
    char buf[17] = {};
    prctl(PR_GET_NAME, buf, 0, 0, 0);
    return buf;
}

// A job: who posted it, its number, and the owner it was posted to.
struct Job {
    void* owner;
    int producer;
    int seq;
};

// A shard owner that records what reaches it.
struct Owner {
    std::atomic<int> ran{0};
    std::atomic<int> freed{0};
    std::atomic<int> ticks{0};
    std::atomic<int> wrong_owner{0};
    std::atomic<int> out_of_order{0};
    std::vector<int> last_seq = std::vector<int>(16, -1);  // run_job only: one thread
    std::string thread_name;
    std::atomic<int> gate{0};  // a job with seq -1 blocks until this is set
    std::atomic<int> blocked{0};
    std::function<void(Owner*, Job*)> on_job;
    std::function<void(Owner*)> on_tick;
    std::atomic<uint64_t> due{0};
    std::atomic<int> due_calls{0};
};

void RunJob(void* o, void* j) {
    Owner* owner = static_cast<Owner*>(o);
    Job* job = static_cast<Job*>(j);
    if (job->owner != owner)
        owner->wrong_owner.fetch_add(1);
    if (owner->thread_name.empty())
        owner->thread_name = ThreadName();
    if (job->seq == -1) {
        owner->blocked.store(1);
        while (!owner->gate.load())
            std::this_thread::yield();
    } else if (job->producer >= 0 && job->producer < 16) {
        if (job->seq <= owner->last_seq[job->producer])
            owner->out_of_order.fetch_add(1);
        owner->last_seq[job->producer] = job->seq;
    }
    if (owner->on_job)
        owner->on_job(owner, job);
    owner->ran.fetch_add(1);
    delete job;
}

// free_job gets no owner: the job carries it.
void FreeJob(void* j) {
    Job* job = static_cast<Job*>(j);
    static_cast<Owner*>(job->owner)->freed.fetch_add(1);
    delete job;
}

void Tick(void* o) {
    Owner* owner = static_cast<Owner*>(o);
    owner->ticks.fetch_add(1);
    if (owner->on_tick)
        owner->on_tick(owner);
}

uint64_t NextDue(void* o) {
    Owner* owner = static_cast<Owner*>(o);
    owner->due_calls.fetch_add(1);
    return owner->due.load();
}

const kiv_thread_shard_ops kJobOps = {nullptr, nullptr, nullptr, RunJob, FreeJob, nullptr};
const kiv_thread_shard_ops kTickOps = {nullptr, nullptr, Tick, RunJob, FreeJob, NextDue};

int Post(int role, uint64_t key, Owner* o, int producer = 0, int seq = 0) {
    Job* j = new Job{o, producer, seq};
    int r = kiv_thread_pool_shard_post(role, key, o, j);
    if (r != 0)
        delete j;
    return r;
}

// The time-outs thread 0 of each role is about to sleep for, in order. A
// sleep recorded after a change shows that a whole pass ran after it.
class SleepLog {
public:
    SleepLog() {
        s_log.store(this);
        kiv_thread_pool_set_sleep_observer(&Observe);
    }
    // Only once the pool threads are joined.
    ~SleepLog() {
        kiv_thread_pool_set_sleep_observer(nullptr);
        s_log.store(nullptr);
    }
    size_t Count(int role) {
        std::lock_guard<std::mutex> l(mu);
        return log[role].size();
    }
    // Waits until more than n sleeps of the role were recorded.
    bool WaitCount(int role, size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, std::chrono::milliseconds(kWaitLimitMs), [&] { return log[role].size() > n; });
    }
    // Waits for a sleep of timeout_ms at index from or later; its index, or -1.
    long WaitTimeout(int role, size_t from, int timeout_ms) {
        std::unique_lock<std::mutex> l(mu);
        long found = -1;
        cv.wait_for(l, std::chrono::milliseconds(kWaitLimitMs), [&] {
            for (size_t i = from; i < log[role].size() && found < 0; ++i)
                if (log[role][i] == timeout_ms)
                    found = static_cast<long>(i);
            return found >= 0;
        });
        return found;
    }
    std::vector<int> Timeouts(int role) {
        std::lock_guard<std::mutex> l(mu);
        return log[role];
    }

private:
    static void Observe(int role, int idx, int timeout_ms) {
        SleepLog* self = s_log.load();
        if (!self || idx != 0 || role < 0 || role >= KIV_ROLE_COUNT)
            return;
        std::lock_guard<std::mutex> l(self->mu);
        self->log[role].push_back(timeout_ms);
        self->cv.notify_all();
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> log[KIV_ROLE_COUNT];
    static inline std::atomic<SleepLog*> s_log{nullptr};
};

class ThreadPoolTest : public ::testing::Test {
protected:
    void TearDown() override { kiv_thread_pool_shutdown(); }
    SleepLog sleeps;
};

TEST_F(ThreadPoolTest, RolesHaveTheirNamesAndDefaultCounts) {
    const char* prefixes[KIV_ROLE_COUNT] = {"kiv-algo-", "kiv-evt-",   "kiv-p2p-", "kiv-mem-",
                                            "kiv-file-", "kiv-timer-", "kiv-log-"};
    int cpus = kiv_thread_pool_cpu_count();
    int half = std::min(4, std::max(1, cpus / 2));
    kiv_thread_pool_set_wait_ms(KIV_ROLE_ALGO, 1);
    Owner owners[KIV_ROLE_COUNT];
    for (int role = 0; role < KIV_ROLE_COUNT; ++role) {
        ASSERT_EQ(0, kiv_thread_pool_shard_register(role, 0, &kJobOps, &owners[role], nullptr));
        EXPECT_EQ(role <= 1 ? half : 1, kiv_thread_pool_thread_count(role)) << role;
        ASSERT_EQ(0, Post(role, 0, &owners[role]));
    }
    for (int role = 0; role < KIV_ROLE_COUNT; ++role) {
        ASSERT_TRUE(WaitFor([&] { return owners[role].ran.load() == 1; }));
        EXPECT_EQ(std::string(prefixes[role]) + "0", owners[role].thread_name);
        ASSERT_EQ(0, kiv_thread_pool_shard_unregister(role, 0, &owners[role]));
    }
}

TEST_F(ThreadPoolTest, SettingsApplyOnlyBeforeTheRoleStarts) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_EVT, -7);
    EXPECT_EQ(-1, kiv_thread_pool_get_wait_ms(KIV_ROLE_EVT));
    kiv_thread_pool_set_size(KIV_ROLE_EVT, 3);
    EXPECT_EQ(1, kiv_thread_pool_is_configured(KIV_ROLE_EVT));
    EXPECT_EQ(0, kiv_thread_pool_is_configured(7));
    Owner o;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_EVT, 4, &kJobOps, &o, nullptr));
    // Only the slot a key landed on has a thread.
    EXPECT_EQ(3, kiv_thread_pool_thread_count(KIV_ROLE_EVT));
    EXPECT_EQ(0, kiv_thread_pool_thread_running(KIV_ROLE_EVT, 0));
    EXPECT_EQ(1, kiv_thread_pool_thread_running(KIV_ROLE_EVT, 1));
    EXPECT_EQ(0, kiv_thread_pool_thread_running(KIV_ROLE_EVT, 2));
    kiv_thread_pool_set_size(KIV_ROLE_EVT, 2);
    kiv_thread_pool_set_wait_ms(KIV_ROLE_EVT, 10);
    EXPECT_EQ(3, kiv_thread_pool_thread_count(KIV_ROLE_EVT));
    EXPECT_EQ(-1, kiv_thread_pool_get_wait_ms(KIV_ROLE_EVT));
    // Keys 1 and 4 share a thread: posting to key 1 reaches the owner registered by key 4.
    ASSERT_EQ(0, Post(KIV_ROLE_EVT, 1, &o));
    ASSERT_TRUE(WaitFor([&] { return o.ran.load() == 1; }));
    EXPECT_EQ("kiv-evt-1", o.thread_name);
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_EVT, 1, &o));
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_size(KIV_ROLE_EVT, 0);
}

TEST_F(ThreadPoolTest, RefusesBadArgumentsAndUnknownOwners) {
    Owner o, stranger;
    EXPECT_EQ(-1, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, nullptr, &o, nullptr));
    EXPECT_EQ(-1, kiv_thread_pool_shard_register(7, 0, &kJobOps, &o, nullptr));
    EXPECT_EQ(-1, kiv_thread_pool_shard_register(-1, 0, &kJobOps, &o, nullptr));
    EXPECT_EQ(-1, Post(KIV_ROLE_FILE, 0, &o));  // pool not started
    int* evt = nullptr;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &o, &evt));
    ASSERT_NE(nullptr, evt);
    EXPECT_GE(*evt, 0);
    kiv_thread_pool_evt_signal(evt);
    kiv_thread_pool_evt_signal(nullptr);
    EXPECT_EQ(-1, kiv_thread_pool_shard_post(KIV_ROLE_FILE, 0, &o, nullptr));
    EXPECT_EQ(-1, Post(KIV_ROLE_FILE, 0, &stranger));
    EXPECT_EQ(-1, Post(KIV_ROLE_P2P, 0, &o));  // role without threads
    EXPECT_EQ(-1, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &stranger));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
    EXPECT_EQ(-1, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
    EXPECT_EQ(-1, Post(KIV_ROLE_FILE, 0, &o));
}

TEST_F(ThreadPoolTest, SixtyFourShardsPerThreadAndReuse) {
    std::vector<Owner> owners(kKivShardsPerThread + 1);
    for (int i = 0; i < kKivShardsPerThread; ++i)
        ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &owners[i], nullptr));
    Owner& extra = owners[kKivShardsPerThread];
    EXPECT_EQ(-1, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &extra, nullptr));
    ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &owners[17]));
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &extra, nullptr));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &extra));
    ASSERT_TRUE(WaitFor([&] { return extra.ran.load() == 1; }));
    for (int i = 0; i <= kKivShardsPerThread; ++i) {
        if (i != 17) {
            EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &owners[i]));
        }
    }
}

TEST_F(ThreadPoolTest, QueuedJobsGoToFreeJobInOrderAtUnregistration) {
    Owner blocker, o;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &blocker, nullptr));
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &o, nullptr));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &blocker, 0, -1));
    ASSERT_TRUE(WaitFor([&] { return blocker.blocked.load() == 1; }));
    std::vector<int> freed_order;
    static std::vector<int>* s_order;
    s_order = &freed_order;
    kiv_thread_shard_ops ops = kJobOps;
    ops.free_job = [](void* j) {
        Job* job = static_cast<Job*>(j);
        s_order->push_back(job->seq);
        FreeJob(j);
    };
    Owner o2;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &ops, &o2, nullptr));
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &o2, 0, i));
    ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o2));
    EXPECT_EQ(0, o2.ran.load());
    EXPECT_EQ(50, o2.freed.load());
    ASSERT_EQ(50u, freed_order.size());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(i, freed_order[i]);
    blocker.gate.store(1);
    ASSERT_TRUE(WaitFor([&] { return blocker.ran.load() == 1; }));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &blocker));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
}

TEST_F(ThreadPoolTest, ManyPostsBeforeAPassWriteTheEventOnceAndKeepOrder) {
    Owner blocker, o;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &blocker, nullptr));
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &o, nullptr));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &blocker, 0, -1));
    ASSERT_TRUE(WaitFor([&] { return blocker.blocked.load() == 1; }));
    int64_t writes_before = kiv_thread_pool_event_writes(KIV_ROLE_FILE, 0);
    constexpr int kProducers = 4, kPerProducer = 250;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                EXPECT_EQ(0, Post(KIV_ROLE_FILE, 0, &o, p, i));
        });
    for (auto& t : producers)
        t.join();
    // The blocked pass cleared the latch before it started; one poster set it.
    EXPECT_EQ(writes_before + 1, kiv_thread_pool_event_writes(KIV_ROLE_FILE, 0));
    blocker.gate.store(1);
    ASSERT_TRUE(WaitFor([&] { return o.ran.load() == kProducers * kPerProducer; }));
    EXPECT_EQ(0, o.out_of_order.load());
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &blocker));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
}

// Producers post numbered jobs while shards come and go on the same threads.
// Every successful post reaches run_job or free_job exactly once, of its own
// owner, in per-producer order.
TEST_F(ThreadPoolTest, PostsRaceRegistrationChurn) {
    kiv_thread_pool_set_size(KIV_ROLE_EVT, 2);
    constexpr int kOwners = 6, kProducers = 4;
    constexpr int kMaxPosts = 40000;
    // However late a producer runs, it posts this many; the churn stops at the deadline.
    constexpr int kMinPosts = 100;
    Owner owners[kOwners];
    for (int i = 0; i < kOwners; ++i) {
        ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_EVT, i, &kJobOps, &owners[i], nullptr));
    }
    std::atomic<bool> done{false};
    std::atomic<int> posted[kOwners];
    for (auto& p : posted)
        p.store(0);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            int seq[kOwners] = {};
            int mine = 0;
            for (int n = 0; (n < kMaxPosts && Clock::now() < deadline) || mine < kMinPosts; ++n) {
                int i = (n * 7 + p) % kOwners;
                if (Post(KIV_ROLE_EVT, i, &owners[i], p, seq[i]) == 0) {
                    posted[i].fetch_add(1);
                    ++seq[i];
                    ++mine;
                }
            }
        });
    // Churn: unregister and re-register owners; a fresh registration must not
    // inherit a job meant for the owner that just left the entry.
    threads.emplace_back([&] {
        // Keys i and i + 2 share a thread; re-registering in swapped order hands each
        // owner the entry the other one just left.
        for (int n = 0; !done.load() && Clock::now() < deadline; ++n) {
            int i = n % kOwners, j = (i + 2) % kOwners;
            ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_EVT, i, &owners[i]));
            ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_EVT, j, &owners[j]));
            ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_EVT, j, &kJobOps, &owners[j], nullptr));
            ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_EVT, i, &kJobOps, &owners[i], nullptr));
        }
    });
    for (int p = 0; p < kProducers; ++p)
        threads[p].join();
    done.store(true);
    threads.back().join();
    for (int i = 0; i < kOwners; ++i)
        ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_EVT, i, &owners[i]));
    int total = 0;
    for (int i = 0; i < kOwners; ++i) {
        EXPECT_EQ(posted[i].load(), owners[i].ran.load() + owners[i].freed.load()) << i;
        EXPECT_EQ(0, owners[i].wrong_owner.load());
        EXPECT_EQ(0, owners[i].out_of_order.load());
        total += posted[i].load();
    }
    EXPECT_GE(total, kProducers * kMinPosts);
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_size(KIV_ROLE_EVT, 0);
}

TEST_F(ThreadPoolTest, RegistrationWhoseThreadCannotStartLeavesNothing) {
    Owner o;
    kiv_thread_pool_fail_thread_start(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kTickOps, &o, nullptr));
    EXPECT_EQ("[thread_pool] FAILED start thread 0\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(-1, Post(KIV_ROLE_FILE, 0, &o));
    EXPECT_EQ(-1, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
    EXPECT_EQ(0, kiv_thread_pool_thread_running(KIV_ROLE_FILE, 0));
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kTickOps, &o, nullptr));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &o));
    ASSERT_TRUE(WaitFor([&] { return o.ran.load() == 1; }));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
}

TEST_F(ThreadPoolTest, UnregisterFromOwnJobReturnsAndDropsTheRest) {
    Owner o;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &o, nullptr));
    std::atomic<int> unreg_result{1}, repost{1}, rereg{1};
    Owner again;
    o.on_job = [&](Owner* self, Job* job) {
        if (job->seq == 5) {
            unreg_result.store(kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, self));
            repost.store(Post(KIV_ROLE_FILE, 0, self, 1, 0));
            // A registration from the same callback takes another entry.
            rereg.store(kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &again, nullptr));
        }
    };
    Owner blocker;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &blocker, nullptr));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &blocker, 0, -1));
    ASSERT_TRUE(WaitFor([&] { return blocker.blocked.load() == 1; }));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &o, 0, i));
    blocker.gate.store(1);
    ASSERT_TRUE(WaitFor([&] { return o.ran.load() + o.freed.load() == 20; }));
    EXPECT_EQ(0, unreg_result.load());
    EXPECT_EQ(-1, repost.load());
    EXPECT_EQ(0, rereg.load());
    EXPECT_EQ(6, o.ran.load());  // jobs 0..5
    EXPECT_EQ(14, o.freed.load());
    EXPECT_EQ(-1, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &o));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &again));
    ASSERT_TRUE(WaitFor([&] { return again.ran.load() == 1; }));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &again));
    EXPECT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &blocker));
}

TEST_F(ThreadPoolTest, UnregisterFromOwnTickReturns) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 50);
    Owner o;
    std::atomic<int> result{1};
    // Counted on the pool thread before the unregistration: the sleep that
    // follows it may be recorded before the test thread sees the result.
    std::atomic<size_t> from{0};
    o.on_tick = [&](Owner* self) {
        if (self->ticks.load() == 2) {
            from.store(sleeps.Count(KIV_ROLE_LOG));
            result.store(kiv_thread_pool_shard_unregister(KIV_ROLE_LOG, 0, self));
        }
    };
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_LOG, 0, &kTickOps, &o, nullptr));
    ASSERT_TRUE(WaitFor([&] { return result.load() == 0; }));
    int ticks = o.ticks.load();
    // Gone: a post is refused and no further tick arrives. With no tick shard
    // left, a pass finds nothing to tick and the thread sleeps until woken.
    EXPECT_EQ(-1, Post(KIV_ROLE_LOG, 0, &o));
    EXPECT_GE(sleeps.WaitTimeout(KIV_ROLE_LOG, from.load(), -1), 0);
    EXPECT_EQ(ticks, o.ticks.load());
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 0);
}

TEST_F(ThreadPoolTest, ShutdownFreesJobsOfShardsStillRegistered) {
    Owner blocker, o;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &blocker, nullptr));
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kJobOps, &o, nullptr));
    ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &blocker, 0, -1));
    ASSERT_TRUE(WaitFor([&] { return blocker.blocked.load() == 1; }));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, Post(KIV_ROLE_FILE, 0, &o, 0, i));
    // The job blocks until the shutdown has told the threads to stop.
    std::thread release([&] {
        EXPECT_TRUE(WaitFor([] { return kiv_thread_pool_shutting_down() == 1; }));
        blocker.gate.store(1);
    });
    kiv_thread_pool_shutdown();
    release.join();
    EXPECT_EQ(10, o.ran.load() + o.freed.load());
    EXPECT_EQ(0, kiv_thread_pool_thread_count(KIV_ROLE_FILE));
    EXPECT_EQ(-1, Post(KIV_ROLE_FILE, 0, &o));
}

// ---- loop timing, in virtual time ----

class VirtualTimeLoopTest : public ThreadPoolTest {
protected:
    // Registration ticks at once, and its wake-up may tick once more; three
    // sleeps later only the clock can make the thread tick.
    void WaitSettled(int role, Owner& o) {
        ASSERT_TRUE(WaitFor([&] { return o.ticks.load() >= 1; }));
        ASSERT_TRUE(sleeps.WaitCount(role, sleeps.Count(role) + 2));
    }
    // A whole pass ran after this call began: the first sleep recorded later
    // may end a pass begun before, the second cannot.
    void WaitWholePass(int role) { ASSERT_TRUE(sleeps.WaitCount(role, sleeps.Count(role) + 1)); }
    VirtualClock clock;
};

TEST_F(VirtualTimeLoopTest, TickAndJobLoopTicksEvery50MsOfItsClock) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 5);  // short waits: passes come often
    Owner o;
    static std::vector<uint64_t>* s_stamps;
    std::vector<uint64_t> stamps;  // the tick callback's thread only, until the unregistration
    s_stamps = &stamps;
    o.on_tick = [](Owner*) { s_stamps->push_back(VirtualClock::Now()); };
    const uint64_t start = VirtualClock::Now();
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_LOG, 0, &kTickOps, &o, nullptr));
    WaitSettled(KIV_ROLE_LOG, o);
    for (int step = 0; step < 40; ++step) {
        clock.Advance(10);
        WaitWholePass(KIV_ROLE_LOG);
    }
    ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_LOG, 0, &o));
    // The registration's ticks came before the clock moved; then one tick per
    // 50 ms, never closer and none missed, whatever the waits.
    std::vector<uint64_t> clocked;
    for (uint64_t t : stamps)
        if (t != start)
            clocked.push_back(t - start);
    EXPECT_EQ(clocked, (std::vector<uint64_t>{50, 100, 150, 200, 250, 300, 350, 400}));
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 0);
}

TEST_F(VirtualTimeLoopTest, ClockDrivesTicksAndAPostTicksAtOnce) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 50);
    Owner o;
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_LOG, 0, &kTickOps, &o, nullptr));
    WaitSettled(KIV_ROLE_LOG, o);
    int base = o.ticks.load();
    // Time stands still: whole passes go by without a tick.
    WaitWholePass(KIV_ROLE_LOG);
    EXPECT_EQ(base, o.ticks.load());
    // 30 ms is not enough for a tick on its own...
    clock.Advance(30);
    WaitWholePass(KIV_ROLE_LOG);
    EXPECT_EQ(base, o.ticks.load());
    // ...but a post wakes the thread, and a wake-up ticks in the next pass.
    ASSERT_EQ(0, Post(KIV_ROLE_LOG, 0, &o));
    ASSERT_TRUE(WaitFor([&] { return o.ticks.load() > base && o.ran.load() == 1; }));
    int after_post = o.ticks.load();
    // 50 ms of virtual time ticks without any wake-up.
    clock.Advance(50);
    ASSERT_TRUE(WaitFor([&] { return o.ticks.load() > after_post; }));
    ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_LOG, 0, &o));
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 0);
}

TEST_F(VirtualTimeLoopTest, NextDueShortensTheSleepAndTicksWhenDue) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 50);
    Owner o;
    o.due.store(VirtualClock::Now() + 100000);  // far away: sleeps are the 50 ms wait
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_LOG, 0, &kTickOps, &o, nullptr));
    WaitSettled(KIV_ROLE_LOG, o);
    int base = o.ticks.load();
    size_t from = sleeps.Count(KIV_ROLE_LOG);
    WaitWholePass(KIV_ROLE_LOG);
    EXPECT_EQ(50, sleeps.Timeouts(KIV_ROLE_LOG)[from]);
    // 5 ms ahead: the thread sleeps 5 ms at a time, and time stands still.
    o.due.store(VirtualClock::Now() + 5);
    long first = sleeps.WaitTimeout(KIV_ROLE_LOG, from, 5);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(sleeps.WaitCount(KIV_ROLE_LOG, first + 2));
    std::vector<int> t = sleeps.Timeouts(KIV_ROLE_LOG);
    EXPECT_EQ(5, t[first + 1]);
    EXPECT_EQ(5, t[first + 2]);
    EXPECT_EQ(base, o.ticks.load());
    // Once the due time has come the thread ticks without any wake-up.
    clock.Advance(5);
    ASSERT_TRUE(WaitFor([&] { return o.ticks.load() > base; }));
    o.due.store(0);
    ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_LOG, 0, &o));
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_wait_ms(KIV_ROLE_LOG, 0);
}

struct AlgoOwner {
    std::atomic<int> polls{0};
    std::atomic<int> intervals{0};
    std::atomic<int> busy_passes{0};  // poll reports work this many more times
    // Taken in the last busy pass: the thread may have slept before the shard went live.
    SleepLog* log = nullptr;
    std::atomic<long> idle_from{-1};  // sleeps recorded before the idle passes
    std::atomic<int> idle_polls{0};   // polls before the idle passes
};

int32_t AlgoPoll(void* o) {
    AlgoOwner* a = static_cast<AlgoOwner*>(o);
    int polls = a->polls.fetch_add(1) + 1;
    if (a->busy_passes.load() > 0) {
        if (a->busy_passes.fetch_sub(1) == 1 && a->log) {
            a->idle_polls.store(polls);
            a->idle_from.store(static_cast<long>(a->log->Count(KIV_ROLE_ALGO)));
        }
        return 1;
    }
    return 0;
}
int32_t AlgoInterval(void* o) {
    static_cast<AlgoOwner*>(o)->intervals.fetch_add(1);
    return 1;
}

TEST_F(VirtualTimeLoopTest, AlgorithmLoopSpinsWhileBusyAndTicksOnItsWait) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_ALGO, 1);
    kiv_thread_pool_set_size(KIV_ROLE_ALGO, 1);
    AlgoOwner a;
    a.log = &sleeps;
    a.busy_passes.store(5000);
    const kiv_thread_shard_ops ops = {AlgoPoll, AlgoInterval, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, kiv_thread_pool_shard_register(KIV_ROLE_ALGO, 0, &ops, &a, nullptr));
    // Busy: one pass after another without sleeping; with time frozen no interval tick.
    ASSERT_TRUE(WaitFor([&] { return a.idle_from.load() >= 0; }));
    const size_t s0 = static_cast<size_t>(a.idle_from.load());
    EXPECT_EQ(0, a.intervals.load());
    // Idle, time frozen: a sleep of 1 ms, then sleeps of 50 ms, one per pass.
    ASSERT_TRUE(sleeps.WaitCount(KIV_ROLE_ALGO, s0 + 3));
    const int passes = a.polls.load() - a.idle_polls.load();
    const size_t slept = sleeps.Count(KIV_ROLE_ALGO) - s0;
    EXPECT_LE(passes, static_cast<int>(slept) + 1) << "passes without a sleep: spinning";
    std::vector<int> t = sleeps.Timeouts(KIV_ROLE_ALGO);
    EXPECT_EQ((std::vector<int>{1, 50, 50, 50}), std::vector<int>(t.begin() + s0, t.begin() + s0 + 4));
    EXPECT_EQ(0, a.intervals.load());
    // One ms of virtual time lets the interval tick run once in the next pass.
    clock.Advance(1);
    ASSERT_TRUE(WaitFor([&] { return a.intervals.load() == 1; }));
    ASSERT_TRUE(sleeps.WaitCount(KIV_ROLE_ALGO, sleeps.Count(KIV_ROLE_ALGO) + 1));
    EXPECT_EQ(1, a.intervals.load());
    ASSERT_EQ(0, kiv_thread_pool_shard_unregister(KIV_ROLE_ALGO, 0, &a));
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_wait_ms(KIV_ROLE_ALGO, 0);
    kiv_thread_pool_set_size(KIV_ROLE_ALGO, 0);
}

}  // namespace
