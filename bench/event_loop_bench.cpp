// Worker-pool shards against a mutex + condition-variable queue, and timer heap costs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "io/kiv_thread_pool.h"
#include "io/kiv_timer.h"
#include "support/VirtualClock.h"

namespace {

constexpr int kBatch = 10000;

struct Counter {
    // Aligning the member to 64 bytes also rounds the size of Counter up to 64, so neighbours in
    // the counters vectors never share a 64-byte line and shards do not slow each other down by
    // counting.
    alignas(64) std::atomic<int64_t> done{0};
};

struct BenchJob {
    Counter* c;
};

// The release increment pairs with the acquire load in WaitCount. The job is only read, so one
// BenchJob can be posted many times over, even while earlier posts of it are still queued.
void RunBenchJob(void*, void* j) { static_cast<BenchJob*>(j)->c->done.fetch_add(1, std::memory_order_release); }
// Empty because the benchmarks own their jobs, on the stack or in a vector, and post them again
// and again.
void FreeBenchJob(void*) {}
const kiv_thread_shard_ops kOps = {nullptr, nullptr, nullptr, RunBenchJob, FreeBenchJob, nullptr};

// A plain queue with one consumer thread, the usual alternative.
class CvQueue {
public:
    CvQueue() : m_thread([this] { Loop(); }) {}
    ~CvQueue() {
        {
            // The flag is set under the mutex so that the consumer cannot test it, find it false,
            // and then go to sleep after the notification has passed.
            std::lock_guard<std::mutex> l(m_mu);
            m_stop = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    void Post(BenchJob* j) {
        {
            std::lock_guard<std::mutex> l(m_mu);
            m_q.push_back(j);
        }
        // Notifying after the unlock keeps the woken consumer from running straight into a mutex
        // that is still held.
        m_cv.notify_one();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> l(m_mu);
        for (;;) {
            m_cv.wait(l, [this] { return m_stop || !m_q.empty(); });
            // Stopping needs an empty queue as well, so jobs posted before the destructor ran are
            // still executed.
            if (m_q.empty() && m_stop)
                return;
            BenchJob* j = m_q.front();
            m_q.pop_front();
            // The job runs unlocked so that producers can post meanwhile. The lock is taken again
            // before the wait predicate reads the queue.
            l.unlock();
            RunBenchJob(nullptr, j);
            l.lock();
        }
    }
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<BenchJob*> m_q;
    bool m_stop = false;
    // Declared last so that the mutex, condition variable, queue and flag are all constructed
    // before Loop starts using them.
    std::thread m_thread;
};

// Counters are not reset between iterations, so target is a running total since the counter was
// created, not a count for one round.
void WaitCount(Counter& c, int64_t target) {
    while (c.done.load(std::memory_order_acquire) < target)
        std::this_thread::yield();
}

// One job posted, then waited for: post-to-run latency including the wake-up.
void BM_ShardLatency(benchmark::State& state) {
    kiv_thread_pool_set_wait_ms(KIV_ROLE_FILE, -1);
    Counter c;
    BenchJob job{&c};
    kiv_thread_pool_shard_register(KIV_ROLE_FILE, 0, &kOps, &c, nullptr);
    int64_t n = 0;
    for (auto _ : state) {
        kiv_thread_pool_shard_post(KIV_ROLE_FILE, 0, &c, &job);
        // The first iteration waits for a total of 1, the second for 2, and so on, so at most one
        // job is in flight.
        WaitCount(c, ++n);
    }
    kiv_thread_pool_shard_unregister(KIV_ROLE_FILE, 0, &c);
    kiv_thread_pool_shutdown();
}
BENCHMARK(BM_ShardLatency)->UseRealTime();

void BM_CvLatency(benchmark::State& state) {
    Counter c;
    BenchJob job{&c};
    // Declared after c and job, so it is destroyed first and its thread is joined while both still
    // exist.
    CvQueue q;
    int64_t n = 0;
    for (auto _ : state) {
        q.Post(&job);
        WaitCount(c, ++n);
    }
}
BENCHMARK(BM_CvLatency)->UseRealTime();

// Throughput: each of `shards` producers posts a batch to its own shard, each
// shard on its own thread; the iteration ends when every job ran.
void BM_ShardThroughput(benchmark::State& state) {
    int shards = static_cast<int>(state.range(0));
    kiv_thread_pool_set_size(KIV_ROLE_EVT, shards);
    // Sized once and never grown: the jobs and the shard registrations keep pointers to the
    // elements.
    std::vector<Counter> counters(shards);
    std::vector<BenchJob> jobs(shards);
    for (int i = 0; i < shards; ++i) {
        jobs[i].c = &counters[i];
        kiv_thread_pool_shard_register(KIV_ROLE_EVT, i, &kOps, &counters[i], nullptr);
    }
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        std::vector<std::thread> producers;
        for (int i = 0; i < shards; ++i)
            producers.emplace_back([&, i] {
                // Posting repeats at once while the call returns nonzero, so every one of the
                // kBatch turns ends with a post that returned 0.
                for (int k = 0; k < kBatch; ++k)
                    while (kiv_thread_pool_shard_post(KIV_ROLE_EVT, i, &counters[i], &jobs[i]) != 0) {
                    }
                // With kBatch at 10000, round 3 waits for a total of 30000 on this shard's
                // counter.
                WaitCount(counters[i], round * kBatch);
            });
        // Starting and joining the producer threads is part of the measured time, here and in
        // BM_CvThroughput alike.
        for (auto& t : producers)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch * shards);
    for (int i = 0; i < shards; ++i)
        kiv_thread_pool_shard_unregister(KIV_ROLE_EVT, i, &counters[i]);
    kiv_thread_pool_shutdown();
    kiv_thread_pool_set_size(KIV_ROLE_EVT, 0);
}
BENCHMARK(BM_ShardThroughput)->Arg(1)->Arg(8)->UseRealTime();

void BM_CvThroughput(benchmark::State& state) {
    int shards = static_cast<int>(state.range(0));
    std::vector<Counter> counters(shards);
    std::vector<BenchJob> jobs(shards);
    // CvQueue holds a mutex and a thread that captured this, so it cannot be moved; the vector
    // stores pointers instead. Being declared after counters and jobs, the queues are joined and
    // destroyed before them.
    std::vector<std::unique_ptr<CvQueue>> queues;
    for (int i = 0; i < shards; ++i) {
        jobs[i].c = &counters[i];
        queues.emplace_back(new CvQueue());
    }
    int64_t round = 0;
    for (auto _ : state) {
        ++round;
        std::vector<std::thread> producers;
        for (int i = 0; i < shards; ++i)
            producers.emplace_back([&, i] {
                for (int k = 0; k < kBatch; ++k)
                    queues[i]->Post(&jobs[i]);
                WaitCount(counters[i], round * kBatch);
            });
        for (auto& t : producers)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch * shards);
}
BENCHMARK(BM_CvThroughput)->Arg(1)->Arg(8)->UseRealTime();

void Nop(void*) {}

// Adding a timer: the command push plus the heap insertion at the next dispatch.
void BM_TimerAdd(benchmark::State& state) {
    VirtualClock clock;
    kiv_timer* t = kiv_timer_create();
    for (auto _ : state) {
        // 7919 shares no factor with 5000, so the 1000 delays are all different and arrive in
        // scattered order within 1 to 5000: i = 0, 1, 2 give 1, 2920, 839.
        for (int i = 0; i < 1000; ++i)
            kiv_timer_add(t, 1 + (i * 7919) % 5000, 0, Nop, nullptr);
        kiv_timer_dispatch(t);
        // The filled timer is swapped for a new one off the clock, so each iteration adds to an
        // empty heap.
        state.PauseTiming();
        kiv_timer_destroy(t);
        t = kiv_timer_create();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    kiv_timer_destroy(t);
}
BENCHMARK(BM_TimerAdd);

// Firing: 1000 due timers run by one dispatch.
void BM_TimerFire(benchmark::State& state) {
    VirtualClock clock;
    kiv_timer* t = kiv_timer_create();
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i)
            kiv_timer_add(t, 1 + (i * 7919) % 5000, 0, Nop, nullptr);
        // This untimed dispatch takes in the added timers before the clock moves, which leaves
        // only the firing for the timed one.
        kiv_timer_dispatch(t);
        // The longest delay is 5000, so a step of 5001 makes all 1000 timers due.
        clock.Advance(5001);
        state.ResumeTiming();
        kiv_timer_dispatch(t);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    kiv_timer_destroy(t);
}
BENCHMARK(BM_TimerFire);

}  // namespace

BENCHMARK_MAIN();
