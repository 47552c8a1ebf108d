// Packet-buffer get and release from the pool against plain malloc/free of
// the same payload, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "ReclaimTick.h"
#include "base/KivBuffPool.h"

namespace {
constexpr int kPacket = 1400;

// Without the tick queue nodes never come back from their rest period and
// every free-list append allocates.
ReclaimTick g_tick;

void BM_PoolGetRelease(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CKivBuff* b = GetEmptyKivBuff(n);
        unsigned char* d = b->ChangePoint(n, 0);
        d[0] = 1;
        d[n - 1] = 2;
        benchmark::DoNotOptimize(d);
        b->Release();
    }
}

void BM_MallocFree(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        unsigned char* d = static_cast<unsigned char*>(malloc(n + 5));
        d[0] = 1;
        d[n - 1] = 2;
        benchmark::DoNotOptimize(d);
        free(d);
    }
}

// A burst of 32 buffers held at once, as a receive batch does.
void BM_PoolBurst32(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CKivBuff* held[32];
    for (auto _ : state) {
        for (auto& b : held) {
            b = GetEmptyKivBuff(n);
            b->ChangePoint(n, 0)[0] = 1;
        }
        for (auto& b : held)
            b->Release();
    }
    state.SetItemsProcessed(state.iterations() * 32);
}

void BM_MallocBurst32(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    unsigned char* held[32];
    for (auto _ : state) {
        for (auto& d : held) {
            d = static_cast<unsigned char*>(malloc(n + 5));
            d[0] = 1;
            benchmark::DoNotOptimize(d);
        }
        for (auto& d : held)
            free(d);
    }
    state.SetItemsProcessed(state.iterations() * 32);
}
}  // namespace

BENCHMARK(BM_PoolGetRelease)->Arg(kPacket)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->Arg(kPacket)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolBurst32)->Arg(kPacket)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocBurst32)->Arg(kPacket)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
