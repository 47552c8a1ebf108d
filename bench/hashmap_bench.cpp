// Hash-map find and insert on 1 and 8 threads: the lock-free map against a
// mutex-guarded std::unordered_map, same keys, same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "ReclaimTick.h"
#include "base/LockFreeHashMap.h"

namespace {
constexpr int kBuckets = 4096;
constexpr unsigned long kPrefill = 2048;
// Keys of the insert benchmarks: each thread its own range above the prefill.
constexpr unsigned long kInsertSpan = 256;

// A reclamation tick 100 times faster than the process's (epoch every 1 ms,
// release pass every 20 ms). At the process's pace a removed node waits
// about 3-4 s before it can be reused, so a benchmark of a few seconds that
// churns a million entries a second would measure nothing but carving fresh
// carriers; this measures the map with its nodes recycled.
ReclaimTick g_tick(std::chrono::milliseconds(1), 20);

typedef CLockFreeHashMap<unsigned long, void*> LfMap;

LfMap& Lf() {
    static LfMap* m = [] {
        LfMap* p = new LfMap(kBuckets);
        for (unsigned long k = 0; k < kPrefill; ++k)
            p->Insert(k, reinterpret_cast<void*>(k + 1));
        return p;
    }();
    return *m;
}

struct MutexMap {
    std::mutex mu;
    std::unordered_map<unsigned long, void*> m;
};
MutexMap& Mx() {
    static MutexMap* m = [] {
        MutexMap* p = new MutexMap;
        p->m.reserve(kBuckets);
        for (unsigned long k = 0; k < kPrefill; ++k)
            p->m.emplace(k, reinterpret_cast<void*>(k + 1));
        return p;
    }();
    return *m;
}

inline unsigned long NextKey(uint64_t& x) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return (x >> 33) % kPrefill;
}

void BM_LockFreeFind(benchmark::State& state) {
    LfMap& m = Lf();
    uint64_t x = state.thread_index() + 1;
    for (auto _ : state) {
        void* v = nullptr;
        m.Get(NextKey(x), &v);
        benchmark::DoNotOptimize(v);
    }
}

void BM_MutexFind(benchmark::State& state) {
    MutexMap& m = Mx();
    uint64_t x = state.thread_index() + 1;
    for (auto _ : state) {
        void* v = nullptr;
        {
            std::lock_guard<std::mutex> lk(m.mu);
            auto it = m.m.find(NextKey(x));
            if (it != m.m.end())
                v = it->second;
        }
        benchmark::DoNotOptimize(v);
    }
}

// One iteration: insert a new key, then remove it again (keeps the size).
void BM_LockFreeInsertRemove(benchmark::State& state) {
    LfMap& m = Lf();
    unsigned long base = kPrefill + static_cast<unsigned long>(state.thread_index()) * kInsertSpan;
    unsigned long i = 0;
    for (auto _ : state) {
        unsigned long k = base + (i++ % kInsertSpan);
        benchmark::DoNotOptimize(m.InsertIfAbsent(k, &m));
        benchmark::DoNotOptimize(m.Remove(k));
    }
}

void BM_MutexInsertRemove(benchmark::State& state) {
    MutexMap& m = Mx();
    unsigned long base = kPrefill + static_cast<unsigned long>(state.thread_index()) * kInsertSpan;
    unsigned long i = 0;
    for (auto _ : state) {
        unsigned long k = base + (i++ % kInsertSpan);
        {
            std::lock_guard<std::mutex> lk(m.mu);
            benchmark::DoNotOptimize(m.m.emplace(k, &m).second);
        }
        {
            std::lock_guard<std::mutex> lk(m.mu);
            benchmark::DoNotOptimize(m.m.erase(k));
        }
    }
}
}  // namespace

BENCHMARK(BM_LockFreeFind)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexFind)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockFreeInsertRemove)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexInsertRemove)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
