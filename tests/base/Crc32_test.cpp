/*
 * Compares the library's CRC-32 with a slow bitwise reference and with fixed vectors. The
 * reference takes a running value just as KivCrc32Update does, so one-shot and chained calls can
 * both be held against it.
 */
#include "base/Crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {
// Bit-at-a-time reference, independent of the tables.
uint32_t ReferenceCrc(uint32_t crc, const uint8_t* p, size_t n) {
    // The inversion on entry cancels the one on return, so a finished CRC can be passed back in as
    // the running value.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// A fixed seed gives the same bytes in every run, so a failing length or cut can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}
}  // namespace

TEST(Crc32, KnownVectors) {
    struct {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KivCrc32(c.text, static_cast<int32_t>(strlen(c.text))), c.crc) << c.text;
}

TEST(Crc32, SlicingMatchesBytewiseForEveryLengthAndAlignment) {
    constexpr size_t kMaxLen = 256;
    constexpr size_t kAlignments = 16;
    // 256 + 16 bytes, so the longest run still fits at the last offset: 15 + 256 = 271.
    std::vector<uint8_t> buf = RandomBytes(kMaxLen + kAlignments, 1);
    for (size_t align = 0; align < kAlignments; ++align) {
        for (size_t len = 0; len <= kMaxLen; ++len) {
            const uint8_t* p = buf.data() + align;
            ASSERT_EQ(KivCrc32(p, static_cast<int32_t>(len)), ReferenceCrc(0, p, len))
                << "len " << len << " align " << align;
            // A non-zero running value goes through the same paths.
            ASSERT_EQ(KivCrc32Update(0x12345678u, p, static_cast<int32_t>(len)), ReferenceCrc(0x12345678u, p, len))
                << "len " << len << " align " << align;
        }
    }
}

TEST(Crc32, UpdateChainsLikeOneBlock) {
    std::vector<uint8_t> data = RandomBytes(300, 2);
    const int32_t n = static_cast<int32_t>(data.size());
    const uint32_t whole = KivCrc32(data.data(), n);
    EXPECT_EQ(KivCrc32Update(0, data.data(), n), whole);
    // Cuts at 0 and at n are included, which makes one of the two pieces empty.
    for (int32_t cut = 0; cut <= n; ++cut) {
        uint32_t c = KivCrc32(data.data(), cut);
        ASSERT_EQ(KivCrc32Update(c, data.data() + cut, n - cut), whole) << "cut " << cut;
    }
    // Three pieces, the middle one empty.
    uint32_t c = KivCrc32Update(0, data.data(), 100);
    c = KivCrc32Update(c, data.data() + 100, 0);
    EXPECT_EQ(KivCrc32Update(c, data.data() + 100, n - 100), whole);
}

TEST(Crc32, EmptyNegativeAndNullLeaveTheValueUnchanged) {
    const uint8_t b = 0x55;
    EXPECT_EQ(KivCrc32Update(0xDEADBEEFu, &b, 0), 0xDEADBEEFu);
    EXPECT_EQ(KivCrc32Update(0xDEADBEEFu, &b, -1), 0xDEADBEEFu);
    // A null pointer counts as no data even with a positive length.
    EXPECT_EQ(KivCrc32Update(0xDEADBEEFu, nullptr, 16), 0xDEADBEEFu);
    // A one-shot call starts from 0, so "unchanged" means 0 here.
    EXPECT_EQ(KivCrc32(&b, -5), 0u);
}

TEST(Crc32, LargeBufferMatchesReference) {
    std::vector<uint8_t> data = RandomBytes(1 << 20, 3);
    EXPECT_EQ(KivCrc32(data.data(), static_cast<int32_t>(data.size())), ReferenceCrc(0, data.data(), data.size()));
}
