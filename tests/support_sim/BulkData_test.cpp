/*
 * Checks a byte stream generated from a seed and the sink that verifies it on arrival. Source and
 * sink share no buffer, only the seed, so the two must be built with the same one. The tests cut
 * ranges out of the source, feed them to a sink in order, twice or with a hole, and then compare
 * its counters and digest with the source's own hash of the same range.
 */
#include "support/BulkData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {
std::vector<uint8_t> Bytes(const BulkSource& src, uint64_t offset, size_t len) {
    std::vector<uint8_t> v(len);
    src.Fill(offset, v.data(), len);
    return v;
}

TEST(BulkData, SourceIsAFunctionOfSeedAndOffset) {
    const BulkSource src(9);
    const std::vector<uint8_t> whole = Bytes(src, 0, 1000);
    // The longest case ends at 500 + 300 = 800, inside the 1000 reference bytes. The small offsets
    // and lengths start and end on both sides of 8-byte boundaries.
    for (uint64_t off : {0u, 1u, 7u, 8u, 13u, 500u})
        for (size_t len : {0u, 1u, 5u, 8u, 9u, 300u}) {
            const std::vector<uint8_t> part = Bytes(src, off, len);
            ASSERT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + off)) << off << "+" << len;
        }
    for (uint64_t i = 0; i < 1000; ++i)
        ASSERT_EQ(src.ByteAt(i), whole[i]);
    EXPECT_NE(Bytes(BulkSource(10), 0, 1000), whole);
    // Offsets far into a large transfer work the same way.
    const uint64_t far = (1ull << 40) + 3;
    EXPECT_EQ(Bytes(src, far, 16)[5], src.ByteAt(far + 5));
}

TEST(BulkData, SinkVerifiesAndHashesAnOrderedStream) {
    const BulkSource src(4);
    BulkSink sink(4);
    constexpr uint64_t kTotal = 300000;
    uint64_t off = 0;
    // Chunk sizes run 1, 8, 57, 400, 1302 and so on, never above 1499. The last one is cut to what
    // is left.
    for (size_t step = 1; off < kTotal; step = step * 7 % 1499 + 1) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(step, kTotal - off));
        const std::vector<uint8_t> chunk = Bytes(src, off, n);
        sink.Append(chunk.data(), chunk.size());
        off += n;
    }
    EXPECT_TRUE(sink.Complete(kTotal));
    EXPECT_FALSE(sink.Complete(kTotal + 1));
    EXPECT_EQ(sink.Digest(), src.Hash(0, kTotal));
    EXPECT_EQ(sink.Digest(), sink.Digest());  // reading the digest does not end the stream
}

TEST(BulkData, SinkTellsDuplicatesGapsAndCorruption) {
    const BulkSource src(4);
    BulkSink sink(4);
    auto at = [&](uint64_t off, size_t len) {
        const std::vector<uint8_t> c = Bytes(src, off, len);
        sink.AcceptAt(off, c.data(), c.size());
    };
    at(0, 100);
    at(50, 50);   // wholly old
    at(80, 40);   // 20 old, 20 new
    at(200, 10);  // gap: not taken
    EXPECT_EQ(sink.Received(), 120u);
    EXPECT_EQ(sink.DuplicateChunks(), 2u);
    EXPECT_EQ(sink.DuplicateBytes(), 70u);
    EXPECT_EQ(sink.Gaps(), 1u);
    EXPECT_EQ(sink.FirstGap(), 120u);
    EXPECT_EQ(sink.FirstCorrupt(), BulkSink::kNone);
    // No byte differs here, yet the stream does not count as intact.
    EXPECT_FALSE(sink.Intact());
    EXPECT_EQ(sink.Digest(), src.Hash(0, 120));

    BulkSink bad(4);
    std::vector<uint8_t> c = Bytes(src, 0, 64);
    c[37] ^= 1;
    bad.Append(c.data(), c.size());
    EXPECT_EQ(bad.FirstCorrupt(), 37u);
    EXPECT_FALSE(bad.Complete(64));
    // A stale duplicate that differs is corruption too.
    BulkSink stale(4);
    c = Bytes(src, 0, 64);
    stale.Append(c.data(), c.size());
    c[3] ^= 0x80;
    // The sink already holds all 64 bytes, so these ten are wholly old. The changed byte 3 must
    // still be compared.
    stale.AcceptAt(0, c.data(), 10);
    EXPECT_EQ(stale.FirstCorrupt(), 3u);
}
}  // namespace
