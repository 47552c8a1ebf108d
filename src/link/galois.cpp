#include "link/galois.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/DebugStr.h"

const uint8_t* ugf_polys = nullptr;
const uint8_t* ugf_logs = nullptr;
const uint8_t* ugf_mul = nullptr;
const uint8_t* ugf_inv = nullptr;

namespace {
// x^8 + x^4 + x^3 + x^2 + 1, coefficients of x^0 .. x^8.
const char kPrimPoly[] = "101110001";
constexpr int kFieldSize = 256;
constexpr int kGroupOrder = 255;

std::mutex s_tableMutex;
// Publishes the four table pointers, which are written before it.
std::atomic<bool> s_ready{false};

uint8_t* s_polys = nullptr;
uint8_t* s_logs = nullptr;
uint8_t* s_mul = nullptr;
uint8_t* s_inv = nullptr;

void FreeTables() {
    delete[] s_polys;
    delete[] s_logs;
    delete[] s_mul;
    delete[] s_inv;
    s_polys = s_logs = s_mul = s_inv = nullptr;
    ugf_polys = ugf_logs = ugf_mul = ugf_inv = nullptr;
}

void BuildTables() {
    uint8_t mask = 1;
    s_polys[8] = 0;
    for (int i = 0; i < 8; ++i, mask <<= 1) {
        s_polys[i] = mask;
        if (kPrimPoly[i] == '1')
            s_polys[8] ^= mask;
    }
    for (int i = 8; i < kGroupOrder - 1; ++i) {
        uint8_t prev = s_polys[i];
        s_polys[i + 1] = static_cast<uint8_t>((prev << 1) ^ ((prev & 0x80) ? s_polys[8] : 0));
    }
    s_polys[kGroupOrder] = 0;

    for (int i = 0; i < kGroupOrder; ++i)
        s_logs[s_polys[i]] = static_cast<uint8_t>(i);
    s_logs[0] = kGroupOrder;

    for (int a = 0; a < kFieldSize; ++a) {
        for (int b = 0; b < kFieldSize; ++b) {
            uint8_t v = 0;
            if (a != 0 && b != 0)
                v = s_polys[(s_logs[a] + s_logs[b]) % kGroupOrder];
            s_mul[(a << 8) | b] = v;
        }
    }

    s_inv[0] = 0;
    s_inv[1] = 1;
    for (int a = 2; a < kFieldSize; ++a)
        s_inv[a] = s_polys[kGroupOrder - s_logs[a]];
}
}  // namespace

bool ugf_ready() { return s_ready.load(std::memory_order_acquire); }

void ugf_init() {
    if (ugf_ready())
        return;
    std::lock_guard<std::mutex> lock(s_tableMutex);
    if (s_ready.load(std::memory_order_relaxed))
        return;
    s_polys = new (std::nothrow) uint8_t[kFieldSize];
    s_logs = new (std::nothrow) uint8_t[kFieldSize];
    s_mul = new (std::nothrow) uint8_t[kFieldSize * kFieldSize];
    s_inv = new (std::nothrow) uint8_t[kFieldSize];
    if (!s_polys || !s_logs || !s_mul || !s_inv) {
        DebugStr("ugf init: out of memory for the field tables\n");
        FreeTables();
        return;
    }
    BuildTables();
    ugf_polys = s_polys;
    ugf_logs = s_logs;
    ugf_mul = s_mul;
    ugf_inv = s_inv;
    s_ready.store(true, std::memory_order_release);
}

void ugf_shutdown() {
    std::lock_guard<std::mutex> lock(s_tableMutex);
    s_ready.store(false, std::memory_order_relaxed);
    FreeTables();
}

void ugf_add_mul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len) {
    if (c == 0 || len == 0)
        return;
    const uint8_t* row = ugf_mul + (static_cast<size_t>(c) << 8);
    size_t i = 0;
    // Unrolled by eight: one lookup and one xor per byte, fewer loop branches.
    for (; i + 8 <= len; i += 8) {
        dst[i + 0] ^= row[src[i + 0]];
        dst[i + 1] ^= row[src[i + 1]];
        dst[i + 2] ^= row[src[i + 2]];
        dst[i + 3] ^= row[src[i + 3]];
        dst[i + 4] ^= row[src[i + 4]];
        dst[i + 5] ^= row[src[i + 5]];
        dst[i + 6] ^= row[src[i + 6]];
        dst[i + 7] ^= row[src[i + 7]];
    }
    for (; i < len; ++i)
        dst[i] ^= row[src[i]];
}
