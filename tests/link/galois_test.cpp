/*
 * Checks the GF(256) tables and the bulk multiply-and-add against SlowMul, which works bit by bit
 * and reads no table. The tables are global and shared by the tests, so each test calls ugf_init
 * itself and relies on repeat calls being harmless. Two tests also call ugf_shutdown, one to show
 * that a rebuild gives the same contents and one to make several threads race on a first build.
 */
#include "link/galois.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
// Carry-less multiply reduced by x^8 + x^4 + x^3 + x^2 + 1, independent of the tables.
uint8_t SlowMul(uint8_t a, uint8_t b) {
    // The product of two degree 7 polynomials reaches degree 14, so the sum needs more than eight
    // bits until it is reduced.
    unsigned r = 0;
    unsigned x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i))
            r ^= x << i;
    }
    // Working from the top down matters, as each XOR clears its own bit and changes only lower
    // ones. For 0x80 times 2, r is 0x100 and the step at bit 8 leaves 0x1D.
    for (int bit = 14; bit >= 8; --bit) {
        if (r & (1u << bit))
            r ^= 0x11Du << (bit - 8);
    }
    return static_cast<uint8_t>(r);
}
}  // namespace

TEST(Galois, TablesMatchTheFieldDefinition) {
    ugf_init();
    ASSERT_TRUE(ugf_ready());
    uint8_t x = 1;
    // The powers of 2 visit each of the 255 nonzero values once, so this walk covers every nonzero
    // log entry.
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(ugf_polys[i], x) << i;
        ASSERT_EQ(ugf_logs[x], i) << i;
        x = SlowMul(x, 2);
    }
    EXPECT_EQ(ugf_polys[8], 0x1D);
    // Zero is not a power of 2, so index 255 and value 0 are paired with each other.
    EXPECT_EQ(ugf_polys[255], 0);
    EXPECT_EQ(ugf_logs[0], 255);
    EXPECT_EQ(ugf_inv[0], 0);
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(ugf_mult(a, b), SlowMul(a, b)) << a << " * " << b;
        }
        if (a != 0) {
            ASSERT_EQ(SlowMul(a, ugf_inv[a]), 1) << a;
        }
    }
}

TEST(Galois, AddMulMatchesBytewiseReference) {
    ugf_init();
    // Lengths around the unrolled block size.
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1506u}) {
        // 0x8e is the inverse of 2.
        for (int c : {0, 1, 2, 0x8e, 255}) {
            std::vector<uint8_t> src(len + 1), dst(len + 1), want(len + 1);
            for (size_t i = 0; i <= len; ++i) {
                src[i] = static_cast<uint8_t>(i * 37 + 11);
                dst[i] = want[i] = static_cast<uint8_t>(i * 91 + 3);
            }
            for (size_t i = 0; i < len; ++i)
                want[i] ^= SlowMul(static_cast<uint8_t>(c), src[i]);
            ugf_add_mul(dst.data(), src.data(), static_cast<uint8_t>(c), len);
            ASSERT_EQ(dst, want) << "len " << len << " c " << c;  // the guard byte stays too
        }
    }
}

TEST(Galois, InitIsIdempotentAndRebuildsAfterShutdown) {
    ugf_init();
    // A copy is needed because the shutdown resets ugf_mul to null.
    std::vector<uint8_t> before(ugf_mul, ugf_mul + 65536);
    ugf_init();
    ugf_shutdown();
    EXPECT_FALSE(ugf_ready());
    EXPECT_EQ(ugf_mul, nullptr);
    ugf_init();
    ASSERT_TRUE(ugf_ready());
    EXPECT_EQ(std::vector<uint8_t>(ugf_mul, ugf_mul + 65536), before);
}

TEST(Galois, ConcurrentInitBuildsOnce) {
    ugf_shutdown();
    std::vector<std::thread> threads;
    // Sized up front, so each thread writes its own element and nothing reallocates.
    std::vector<const uint8_t*> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &seen] {
            ugf_init();
            seen[t] = ugf_mul;
            // Read through the tables to let the race detector see the accesses.
            volatile uint8_t v = ugf_mult(3, 7);
            (void)v;
        });
    }
    for (auto& th : threads)
        th.join();
    for (const uint8_t* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(ugf_mult(3, 7), SlowMul(3, 7));
}
