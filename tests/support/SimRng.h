#pragma once
// Seeded pseudo-random numbers for the network simulator. The algorithm is
// fixed (xoshiro256** seeded through splitmix64) so a seed names the same
// sequence on every machine, compiler and standard library; std::mt19937 with
// std::uniform_*_distribution does not promise that.

#include <cstdint>

namespace sim {

// One splitmix64 step: also a good 64-bit mixer for deriving seeds.
inline uint64_t SplitMix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Stateless mix of (seed, key): the same pair always gives the same word.
inline uint64_t MixSeed(uint64_t seed, uint64_t key) {
    uint64_t s = seed ^ (key * 0xd1b54a32d192ed03ull);
    return SplitMix64(s);
}

class SimRng {
public:
    explicit SimRng(uint64_t seed = 0) { Seed(seed); }

    void Seed(uint64_t seed) {
        m_seed = seed;
        uint64_t sm = seed;
        for (uint64_t& w : m_s)
            w = SplitMix64(sm);
    }
    uint64_t GetSeed() const { return m_seed; }

    // An independent generator for a named sub-stream, so one component's
    // draws never shift another's.
    SimRng Fork(uint64_t stream) const { return SimRng(MixSeed(m_seed, stream + 1)); }

    uint64_t Next() {
        const uint64_t result = Rotl(m_s[1] * 5, 7) * 9;
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = Rotl(m_s[3], 45);
        return result;
    }

    // Uniform in [0, 1) with 53 random bits.
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

    // Uniform in [0, n); 0 when n is 0. Rejection keeps it unbiased.
    uint64_t Below(uint64_t n) {
        if (n == 0)
            return 0;
        const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        uint64_t v;
        do {
            v = Next();
        } while (v >= limit);
        return v % n;
    }

    // Uniform in [lo, hi], both inclusive; lo when hi < lo.
    int64_t Range(int64_t lo, int64_t hi) {
        if (hi <= lo)
            return lo;
        const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        const uint64_t off = span == UINT64_MAX ? Next() : Below(span + 1);
        return static_cast<int64_t>(static_cast<uint64_t>(lo) + off);
    }

    // True with probability p. Always draws once, so the stream position does
    // not depend on p.
    bool Bernoulli(double p) { return Uniform() < p; }

private:
    static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    uint64_t m_seed = 0;
    uint64_t m_s[4] = {};
};

}  // namespace sim
