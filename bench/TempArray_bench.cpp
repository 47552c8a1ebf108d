// Queue push+pop throughput against a mutex-guarded std::deque, and the cost
// of one reclamation section.

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "ReclaimTick.h"
#include "base/Ref.h"
#include "base/TempArray.h"
#include "base/ebr.h"

namespace {
class BItem : public CRef {
public:
    BItem() : CRef(1) {}
};

// Keeps the node free lists recycling while the queue benchmarks run.
ReclaimTick* g_ticker = nullptr;
CTempArray<BItem>* g_queue = nullptr;
std::deque<BItem*>* g_deque = nullptr;
std::mutex g_dequeMu;
constexpr int kItemsPerThread = 64;

// Each thread pushes one item and pops one, over and over: producers and
// consumers at once.
void BM_TempArrayPushPop(benchmark::State& state) {
    if (state.thread_index() == 0 && !g_queue) {
        g_ticker = new ReclaimTick(std::chrono::milliseconds(10));
        g_queue = new CTempArray<BItem>;
    }
    BItem* items[kItemsPerThread];
    for (auto& i : items)
        i = new BItem;
    int k = 0;
    for (auto _ : state) {
        g_queue->AddBuff(items[k]);
        BItem* out = nullptr;
        while (!g_queue->Dequeue(out, 8)) {
        }
        out->Release();
        k = (k + 1) % kItemsPerThread;
    }
    state.SetItemsProcessed(state.iterations());
    for (auto& i : items)
        i->Release();
}

void BM_TempArrayPushPopTeardown(benchmark::State& state) {
    for (auto _ : state) {
    }
    delete g_queue;
    g_queue = nullptr;
    delete g_ticker;
    g_ticker = nullptr;
}

void BM_MutexDequePushPop(benchmark::State& state) {
    if (state.thread_index() == 0 && !g_deque)
        g_deque = new std::deque<BItem*>;
    BItem* items[kItemsPerThread];
    for (auto& i : items)
        i = new BItem;
    int k = 0;
    for (auto _ : state) {
        items[k]->AddRef();
        {
            std::lock_guard<std::mutex> lk(g_dequeMu);
            g_deque->push_back(items[k]);
        }
        BItem* out = nullptr;
        for (;;) {
            std::lock_guard<std::mutex> lk(g_dequeMu);
            if (!g_deque->empty()) {
                out = g_deque->front();
                g_deque->pop_front();
                break;
            }
        }
        out->Release();
        k = (k + 1) % kItemsPerThread;
    }
    state.SetItemsProcessed(state.iterations());
    for (auto& i : items)
        i->Release();
}

void BM_SectionEnterLeave(benchmark::State& state) {
    ebar_enter();  // builds the record outside the timing
    ebar_leave();
    for (auto _ : state) {
        ebar_enter();
        benchmark::ClobberMemory();
        ebar_leave();
    }
}

void BM_NestedSectionEnterLeave(benchmark::State& state) {
    ebar_enter();
    for (auto _ : state) {
        ebar_enter();
        benchmark::ClobberMemory();
        ebar_leave();
    }
    ebar_leave();
}
}  // namespace

BENCHMARK(BM_TempArrayPushPop)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_TempArrayPushPopTeardown)->Iterations(1);
BENCHMARK(BM_MutexDequePushPop)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_SectionEnterLeave);
BENCHMARK(BM_NestedSectionEnterLeave);

BENCHMARK_MAIN();
