// Timer heap: argument checks, ids, growth, cancellation, periods, and a random
// workload against a reference model, all in virtual time.

#include "io/kiv_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "io/KivLoopAlloc.h"
#include "support/LiveBuffers.h"
#include "support/VirtualClock.h"

namespace {

struct Fired {
    std::vector<std::pair<uint64_t, uint64_t>> log;  // (tag, virtual time)
};

struct Tagged {
    Fired* fired;
    uint64_t tag;
};

void Record(void* arg) {
    Tagged* t = static_cast<Tagged*>(arg);
    t->fired->log.push_back({t->tag, VirtualClock::Now()});
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override { t = kiv_timer_create(); }
    void TearDown() override {
        kiv_loop_alloc_fail_next(0);
        kiv_timer_destroy(t);
    }
    // Advances virtual time one ms at a time up to ms, dispatching at every step.
    void RunFor(uint64_t ms) {
        for (uint64_t i = 0; i < ms; ++i) {
            clock.Advance(1);
            kiv_timer_dispatch(t);
        }
    }
    VirtualClock clock;
    kiv_timer* t = nullptr;
    Fired fired;
};

TEST_F(TimerTest, RefusesBadArguments) {
    Tagged a{&fired, 1};
    EXPECT_EQ(0u, kiv_timer_add(t, 0, 0, Record, &a));
    EXPECT_EQ(0u, kiv_timer_add(t, 10, 0, nullptr, &a));
    EXPECT_EQ(0u, kiv_timer_add(nullptr, 10, 0, Record, &a));
    EXPECT_EQ(-1, kiv_timer_del(t, 0));
    EXPECT_EQ(-1, kiv_timer_del(nullptr, 5));
    EXPECT_EQ(0, kiv_timer_del(t, 12345));  // unknown ids are accepted and ignored
    EXPECT_EQ(kKivTimerNone, kiv_timer_next(t));
    EXPECT_EQ(kKivTimerNone, kiv_timer_next(nullptr));
}

TEST_F(TimerTest, AddReportsZeroWhenItCouldNotQueue) {
    Tagged a{&fired, 1};
    struct Case {
        int skip;  // allocations that succeed first: entry, command, queue node
        const char* what;
    } cases[] = {{0, "entry"}, {1, "command"}, {2, "queue node"}};
    for (const Case& c : cases) {
        kiv_loop_alloc_fail_next(1, c.skip);
        EXPECT_EQ(0u, kiv_timer_add(t, 5, 0, Record, &a)) << c.what;
        kiv_loop_alloc_fail_next(0);
    }
    kiv_timer_dispatch(t);
    EXPECT_EQ(kKivTimerNone, kiv_timer_next(t));
    // And the heap still works afterwards.
    EXPECT_NE(0u, kiv_timer_add(t, 5, 0, Record, &a));
    RunFor(5);
    EXPECT_EQ(1u, fired.log.size());
}

TEST_F(TimerTest, IdsCountUpAcrossThreads) {
    Tagged a{&fired, 1};
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; ++k)
                ids[i].push_back(kiv_timer_add(t, 1000, 0, Record, &a));
        });
    for (auto& th : threads)
        th.join();
    std::set<uint64_t> all;
    for (auto& v : ids) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
    EXPECT_EQ(1u, *all.begin());
    EXPECT_EQ(static_cast<uint64_t>(kThreads * kEach), *all.rbegin());
}

TEST_F(TimerTest, HeapGrowsFromEightToSixteen) {
    Tagged a{&fired, 1};
    for (int i = 0; i < 8; ++i)
        kiv_timer_add(t, 10 + i, 0, Record, &a);
    kiv_timer_dispatch(t);
    EXPECT_EQ(8u, kiv_timer_heap_capacity(t));
    kiv_timer_add(t, 5, 0, Record, &a);
    kiv_timer_dispatch(t);
    EXPECT_EQ(16u, kiv_timer_heap_capacity(t));
    EXPECT_EQ(9u, kiv_timer_heap_count(t));
    EXPECT_EQ(VirtualClock::Now() + 5, kiv_timer_next(t));
}

TEST_F(TimerTest, DeletedTimerNeverRunsAndNextForgetsIt) {
    Tagged a{&fired, 1};
    uint64_t id = kiv_timer_add(t, 10, 0, Record, &a);
    kiv_timer_dispatch(t);
    EXPECT_EQ(VirtualClock::Now() + 10, kiv_timer_next(t));
    std::thread([&] { EXPECT_EQ(0, kiv_timer_del(t, id)); }).join();
    kiv_timer_dispatch(t);
    EXPECT_EQ(kKivTimerNone, kiv_timer_next(t));
    EXPECT_EQ(0u, kiv_timer_heap_count(t));
    RunFor(20);
    EXPECT_TRUE(fired.log.empty());
}

TEST_F(TimerTest, DeletionAppliedBeforeDueTimersOfTheSameDispatch) {
    Tagged a{&fired, 1};
    uint64_t id = kiv_timer_add(t, 3, 0, Record, &a);
    kiv_timer_dispatch(t);
    clock.Advance(5);
    kiv_timer_del(t, id);
    kiv_timer_dispatch(t);
    EXPECT_TRUE(fired.log.empty());
}

// A periodic timer's period counts from the end of its callback, and an overrun
// fires once, not once per missed period.
TEST_F(TimerTest, PeriodRestartsAfterASlowCallback) {
    struct Slow {
        VirtualClock* clock;
        std::vector<uint64_t> starts;
    } slow{&clock, {}};
    kiv_timer_add(
        t, 10, 1,
        [](void* arg) {
            Slow* s = static_cast<Slow*>(arg);
            s->starts.push_back(VirtualClock::Now());
            s->clock->Advance(25);
        },
        &slow);
    uint64_t t0 = VirtualClock::Now();
    RunFor(60);
    ASSERT_GE(slow.starts.size(), 2u);
    EXPECT_EQ(t0 + 10, slow.starts[0]);
    EXPECT_EQ(slow.starts[0] + 25 + 10, slow.starts[1]);
}

struct SelfDel {
    kiv_timer* t;
    uint64_t id;
    int runs;
    bool nested;  // apply the deletion inside the callback
};

void DeleteSelf(void* arg) {
    SelfDel* s = static_cast<SelfDel*>(arg);
    ++s->runs;
    kiv_timer_del(s->t, s->id);
    if (s->nested)
        kiv_timer_dispatch(s->t);
}

TEST_F(TimerTest, PeriodicTimerDeletedFromItsOwnCallbackRunsOnce) {
    for (bool nested : {false, true}) {
        SelfDel s{t, 0, 0, nested};
        s.id = kiv_timer_add(t, 5, 1, DeleteSelf, &s);
        RunFor(40);
        EXPECT_EQ(1, s.runs) << nested;
        EXPECT_EQ(kKivTimerNone, kiv_timer_next(t)) << nested;
    }
}

TEST_F(TimerTest, DestroyFreesQueuedAndPendingTimers) {
    LiveBuffers records;
    kiv_timer* own = kiv_timer_create();
    ASSERT_NE(nullptr, own);
    Tagged a{&fired, 1};
    uint64_t id = kiv_timer_add(own, 10, 1, Record, &a);
    kiv_timer_dispatch(own);
    kiv_timer_add(own, 10, 0, Record, &a);  // still a queued command
    kiv_timer_del(own, id);
    EXPECT_GT(records.Added(), 0);
    kiv_timer_destroy(own);
    EXPECT_EQ(0, records.Added()) << "records left behind by the destroy";
    EXPECT_TRUE(fired.log.empty());
}

// Random adds and deletes from several threads against a model: every timer
// not deleted fires at its due time (one-shots once, periodic ones every period),
// in due order; deleted ones never fire.
TEST_F(TimerTest, RandomWorkloadMatchesModel) {
    constexpr int kThreads = 4, kOpsPerThread = 300;
    constexpr uint64_t kHorizon = 400;
    struct Planned {
        uint64_t due;
        uint64_t period;
        bool deleted;
    };
    std::mutex mu;
    std::map<uint64_t, Planned> model;  // by id
    std::vector<Tagged> tags(kThreads * kOpsPerThread);
    std::atomic<bool> adding{true};
    uint64_t start = VirtualClock::Now();
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th)
        threads.emplace_back([&, th] {
            std::mt19937 rng(1234 + th);
            std::vector<uint64_t> mine;
            for (int k = 0; k < kOpsPerThread; ++k) {
                if (!mine.empty() && rng() % 4 == 0) {
                    size_t pick = rng() % mine.size();
                    uint64_t id = mine[pick];
                    mine.erase(mine.begin() + pick);
                    ASSERT_EQ(0, kiv_timer_del(t, id));
                    std::lock_guard<std::mutex> l(mu);
                    model[id].deleted = true;
                    continue;
                }
                uint64_t delay = 1 + rng() % 300;
                bool periodic = rng() % 5 == 0;
                Tagged* tag = &tags[th * kOpsPerThread + k];
                tag->fired = &fired;
                std::lock_guard<std::mutex> l(mu);  // keeps the id and the model entry together
                uint64_t id = kiv_timer_add(t, delay, periodic, Record, tag);
                ASSERT_NE(0u, id);
                tag->tag = id;
                model[id] = Planned{start + delay, periodic ? delay : 0, false};
                mine.push_back(id);
            }
        });
    // The loop thread keeps applying commands while the others add and delete;
    // time stands still, so nothing is due yet.
    std::thread loop_guard([&] {
        for (auto& th : threads)
            th.join();
        adding.store(false);
    });
    while (adding.load())
        kiv_timer_dispatch(t);
    loop_guard.join();
    kiv_timer_dispatch(t);
    EXPECT_TRUE(fired.log.empty());
    RunFor(kHorizon);

    std::vector<std::pair<uint64_t, uint64_t>> expected;  // (time, id)
    for (auto& [id, p] : model) {
        if (p.deleted)
            continue;
        for (uint64_t due = p.due; due <= start + kHorizon; due += p.period) {
            expected.push_back({due, id});
            if (!p.period)
                break;
        }
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (auto& [id, when] : fired.log)
        got.push_back({when, id});
    // Firing order follows due times; ties may come in any order.
    for (size_t i = 1; i < got.size(); ++i)
        EXPECT_LE(got[i - 1].first, got[i].first);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got);
}

}  // namespace

// A callback that deletes another timer due in the same pass, and frees
// what that timer's argument points to: the other timer must not fire in
// that pass (under ASan a late call reads freed memory). A timer added and
// deleted within one callback never fires either.
TEST_F(TimerTest, DeletionFromACallbackTakesEffectInTheSamePass) {
    struct Owner {
        kiv_timer* t;
        uint64_t victim = 0;
        Tagged* victimArg = nullptr;
        uint64_t added = 0;
        Tagged addedArg{nullptr, 9};
    };
    Owner o{t};
    o.addedArg.fired = &fired;
    o.victimArg = new Tagged{&fired, 2};
    kiv_timer_add(
        t, 5, 0,
        [](void* arg) {
            Owner* o = static_cast<Owner*>(arg);
            EXPECT_EQ(kiv_timer_del(o->t, o->victim), 0);
            delete o->victimArg;
            o->victimArg = nullptr;
            o->added = kiv_timer_add(o->t, 1, 1, Record, &o->addedArg);
            EXPECT_EQ(kiv_timer_del(o->t, o->added), 0);
        },
        &o);
    kiv_timer_dispatch(t);  // the first timer is in the heap before the victim
    o.victim = kiv_timer_add(t, 5, 1, Record, o.victimArg);
    clock.Advance(10);
    kiv_timer_dispatch(t);
    RunFor(20);
    EXPECT_TRUE(fired.log.empty()) << "a timer fired after its deletion";
    EXPECT_EQ(kKivTimerNone, kiv_timer_next(t));
}
