/*
 * Checks the seeded random generator that the simulation relies on for repeatable runs. Raw output
 * is compared with fixed reference values, and reseeding and forking are checked for replay.
 * Derived draws are then tested for bounds, coverage and rate, with fixed seeds so that results do
 * not vary between runs.
 */
#include "support/SimRng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using sim::SimRng;

namespace {
// Reference outputs of xoshiro256** with its state filled by splitmix64 from
// the seed, computed independently of this implementation.
TEST(SimRng, FixedSeedGivesTheReferenceSequence) {
    struct Case {
        uint64_t seed;
        uint64_t first[4];
    };
    const Case cases[] = {
        {0, {0x99ec5f36cb75f2b4ull, 0xbf6e1f784956452aull, 0x1a5f849d4933e6e0ull, 0x6aa594f1262d2d2cull}},
        {42, {0x15780b2e0c2ec716ull, 0x6104d9866d113a7eull, 0xae17533239e499a1ull, 0xecb8ad4703b360a1ull}},
    };
    for (const Case& c : cases) {
        SimRng r(c.seed);
        for (uint64_t want : c.first)
            EXPECT_EQ(r.Next(), want) << "seed " << c.seed;
    }
    uint64_t s = 0;
    EXPECT_EQ(sim::SplitMix64(s), 0xe220a8397b1dcdafull);
}

TEST(SimRng, ReseedReplaysAndForksAreIndependent) {
    SimRng a(7), b(8);
    std::vector<uint64_t> first;
    for (int i = 0; i < 100; ++i)
        first.push_back(a.Next());
    a.Seed(7);
    int same_as_other_seed = 0;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(a.Next(), first[i]);
        same_as_other_seed += b.Next() == first[i];
    }
    // A chance match between 64-bit outputs in 100 tries is practically impossible, so even one
    // would point to related sequences.
    EXPECT_EQ(same_as_other_seed, 0);

    // A fork depends on the parent's seed and its stream number only.
    SimRng f1 = SimRng(7).Fork(3), f2 = a.Fork(3), g = a.Fork(4);
    for (int i = 0; i < 10; ++i) {
        const uint64_t v = f1.Next();
        EXPECT_EQ(v, f2.Next());
        EXPECT_NE(v, g.Next());
    }
}

TEST(SimRng, RangesStayInBoundsAndCoverThem) {
    SimRng r(1);
    struct Case {
        int64_t lo, hi;
    };
    for (const Case c : {Case{0, 0}, Case{-3, 3}, Case{10, 17}, Case{INT64_MIN, INT64_MAX}}) {
        // Small ranges are checked for coverage too; the full range only for bounds.
        const uint64_t span = static_cast<uint64_t>(c.hi) - static_cast<uint64_t>(c.lo);
        // The size test comes first because span + 1 would wrap to 0 for the full range. An empty
        // vector switches the coverage check off.
        std::vector<int> hits(span <= 64 ? static_cast<size_t>(span + 1) : 0);
        for (int i = 0; i < 2000; ++i) {
            const int64_t v = r.Range(c.lo, c.hi);
            ASSERT_GE(v, c.lo);
            ASSERT_LE(v, c.hi);
            if (!hits.empty())
                ++hits[static_cast<size_t>(v - c.lo)];
        }
        for (size_t i = 0; i < hits.size(); ++i)
            EXPECT_GT(hits[i], 0) << "value " << c.lo + static_cast<int64_t>(i) << " never drawn";
    }
    // Degenerate requests have defined results: an inverted range gives its lower bound, and a
    // limit of 0 gives 0.
    EXPECT_EQ(r.Range(5, 2), 5);
    EXPECT_EQ(r.Below(0), 0u);
    for (int i = 0; i < 1000; ++i) {
        const double u = r.Uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(SimRng, BernoulliRateWithinBounds) {
    constexpr int kDraws = 100000;
    for (double p : {0.0, 0.01, 0.25, 0.5, 1.0}) {
        // A fresh generator for each probability keeps one result from depending on the others in
        // the list.
        SimRng r(99);
        int hits = 0;
        for (int i = 0; i < kDraws; ++i)
            hits += r.Bernoulli(p);
        const double mean = p * kDraws;
        // For p = 0.25 this allows 25000 give or take about 686. At 0 and 1 the variance is zero
        // and the bound shrinks to 1.
        const double bound = 5 * std::sqrt(kDraws * p * (1 - p)) + 1;
        EXPECT_NEAR(hits, mean, bound) << "p=" << p;
    }
}
}  // namespace
