// Reed-Solomon encode and decode throughput, counted in data bytes per group.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "link/fec.h"

namespace {
// A full datagram's payload plus the symbol head.
constexpr uint32_t kSymLen = 1306;

struct Group {
    // One block holds all n symbols: data in the first k slots, repair symbols behind them. The
    // fixed seed gives the same data on every run. The src pointers lead into area, which
    // therefore must not be resized.
    Group(uint32_t k, uint32_t n) : code(ufec_new(k, n)), area(static_cast<size_t>(n) * kSymLen), src(k) {
        std::mt19937 rng(42);
        for (size_t i = 0; i < static_cast<size_t>(k) * kSymLen; ++i)
            area[i] = static_cast<uint8_t>(rng());
        for (uint32_t j = 0; j < k; ++j)
            src[j] = area.data() + j * kSymLen;
    }
    ~Group() { ufec_free(code); }
    void EncodeAll() {
        // For k = 10 and n = 12 this writes symbols 10 and 11, at byte offsets 13060 and 14366.
        for (uint32_t i = code->k; i < code->n; ++i)
            ufec_encode(code, src.data(), area.data() + i * kSymLen, i, kSymLen);
    }
    fec_s* code;
    std::vector<uint8_t> area;
    std::vector<const uint8_t*> src;
};

void BM_RsEncode(benchmark::State& state) {
    Group g(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    for (auto _ : state) {
        g.EncodeAll();
        benchmark::ClobberMemory();
    }
    // Repair symbols are not counted: a 10/12 group adds 10 * 1306 = 13060 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g.code->k * kSymLen);
}

// Worst case: as many data symbols lost as there are repair symbols.
void BM_RsDecode(benchmark::State& state) {
    const uint32_t k = static_cast<uint32_t>(state.range(0));
    const uint32_t n = static_cast<uint32_t>(state.range(1));
    Group g(k, n);
    g.EncodeAll();
    std::vector<uint32_t> present;
    // The first n - k data symbols are treated as lost. With 10/12 the list is 2 to 11, that is
    // data symbols 2 to 9 and both repair symbols, which makes exactly k entries.
    for (uint32_t s = n - k; s < n; ++s)
        present.push_back(s);
    std::vector<uint32_t> index(k);
    for (auto _ : state) {
        // The decoder gets a writable index array, so each iteration starts from a new copy of the
        // list.
        memcpy(index.data(), present.data(), k * sizeof(uint32_t));
        if (!ufec_decode(g.code, g.area.data(), g.area.size(), index.data(), kSymLen))
            state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * kSymLen);
}
}  // namespace

BENCHMARK(BM_RsEncode)->Args({5, 6})->Args({10, 12})->Args({20, 24});
BENCHMARK(BM_RsDecode)->Args({5, 6})->Args({10, 12})->Args({20, 24});

BENCHMARK_MAIN();
