// Message framing through CFifoArray: a message is cut into framed packets
// (merged into the tail packet where it has room) and the packets are taken
// out again, as a stream's send path and its send scheduling do. Sizes:
// 64 B, 1 KiB and 64 KiB messages at the default 2028-byte payload.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ReclaimTick.h"
#include "base/KivBuff.h"
#include "link/FifoArray.h"

namespace {
// The tick brings FIFO nodes back from their rest period instead of every
// append allocating.
ReclaimTick g_tick;

// Frames a batch of messages, then drains the FIFO.
void BM_FifoFraming(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    const int batch = len >= 65536 ? 4 : 64;
    std::vector<unsigned char> data(static_cast<size_t>(len), 0x5a);
    CFifoArray f;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            f.BuildSendBuff(data.data(), len, 1, 0, 0);
        while (CKivBuff* b = f.GetBuff())
            b->Release();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch) * len);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_FifoFraming)->Arg(64)->Arg(1024)->Arg(65536);

// The same with a consumer on another thread taking packets as they come.
void BM_FifoFramingConcurrentConsumer(benchmark::State& state) {
    const int len = static_cast<int>(state.range(0));
    const int batch = len >= 65536 ? 4 : 64;
    std::vector<unsigned char> data(static_cast<size_t>(len), 0x5a);
    CFifoArray f;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (CKivBuff* b = f.GetBuff())
                b->Release();
            else
                std::this_thread::yield();
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            f.BuildSendBuff(data.data(), len, 1, 0, 0);
        // Keep the queue short, as the send window does.
        while (f.GetCount() > 256)
            std::this_thread::yield();
    }
    stop.store(true, std::memory_order_relaxed);
    consumer.join();
    f.Clear();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch) * len);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_FifoFramingConcurrentConsumer)->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
