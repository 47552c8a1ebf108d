// CRC-32 and MD5 throughput; zlib's crc32 runs in the same binary for comparison.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/Crc32.h"
#include "base/MD5Checksum.h"

#if defined(KIV_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace {
std::vector<uint8_t> Data(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678u;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// One byte per step over the standard table: what the slicing replaces.
uint32_t BytewiseCrc(uint32_t crc, const uint8_t* p, size_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    while (n--)
        crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void BM_KivCrc32(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(KivCrc32(data.data(), static_cast<int32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KivCrc32)->Arg(64)->Arg(1400)->Arg(64 << 10)->Arg(1 << 20);

void BM_BytewiseCrc32(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(BytewiseCrc(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BytewiseCrc32)->Arg(1400)->Arg(1 << 20);

#if defined(KIV_HAVE_ZLIB)
void BM_ZlibCrc32(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(1400)->Arg(64 << 10)->Arg(1 << 20);
#endif

void BM_MD5(benchmark::State& state) {
    auto data = Data(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CMD5Checksum::GetMD5(data.data(), static_cast<uint32_t>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MD5)->Arg(64)->Arg(1400)->Arg(64 << 10)->Arg(1 << 20);
}  // namespace

BENCHMARK_MAIN();
