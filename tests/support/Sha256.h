#pragma once
// SHA-256 (FIPS 180-4) for byte-exact checks of large transfers: feed the
// bytes in any pieces, compare digests.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

class Sha256 {
public:
    static constexpr size_t kDigestSize = 32;
    static constexpr size_t kBlockSize = 64;

    struct Digest {
        uint8_t bytes[kDigestSize];
        bool operator==(const Digest& o) const { return std::memcmp(bytes, o.bytes, kDigestSize) == 0; }
        bool operator!=(const Digest& o) const { return !(*this == o); }
        std::string Hex() const {
            static const char kHex[] = "0123456789abcdef";
            std::string s;
            s.reserve(2 * kDigestSize);
            for (uint8_t b : bytes) {
                s.push_back(kHex[b >> 4]);
                s.push_back(kHex[b & 15]);
            }
            return s;
        }
    };

    Sha256() { Reset(); }

    void Reset() {
        static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
        std::memcpy(m_h, kInit, sizeof(m_h));
        m_total = 0;
        m_fill = 0;
    }

    void Update(const void* data, size_t len) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        m_total += len;
        if (m_fill > 0) {
            const size_t take = len < kBlockSize - m_fill ? len : kBlockSize - m_fill;
            std::memcpy(m_buf + m_fill, p, take);
            m_fill += take;
            p += take;
            len -= take;
            if (m_fill < kBlockSize)
                return;
            Compress(m_buf);
            m_fill = 0;
        }
        for (; len >= kBlockSize; p += kBlockSize, len -= kBlockSize)
            Compress(p);
        if (len > 0) {
            std::memcpy(m_buf, p, len);
            m_fill = len;
        }
    }

    // Ends the message; the object starts over afterwards.
    Digest Final() {
        const uint64_t bits = m_total * 8;
        static const uint8_t kPad[kBlockSize] = {0x80};
        const size_t pad = m_fill < 56 ? 56 - m_fill : 120 - m_fill;
        Update(kPad, pad);
        uint8_t len_be[8];
        for (int i = 0; i < 8; ++i)
            len_be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        Update(len_be, 8);
        Digest d;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j)
                d.bytes[4 * i + j] = static_cast<uint8_t>(m_h[i] >> (24 - 8 * j));
        Reset();
        return d;
    }

    static Digest Of(const void* data, size_t len) {
        Sha256 h;
        h.Update(data, len);
        return h.Final();
    }

    uint64_t BytesHashed() const { return m_total; }

private:
    static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void Compress(const uint8_t* block) {
        static const uint32_t kK[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
                   (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        m_h[0] += a;
        m_h[1] += b;
        m_h[2] += c;
        m_h[3] += d;
        m_h[4] += e;
        m_h[5] += f;
        m_h[6] += g;
        m_h[7] += h;
    }

    uint32_t m_h[8];
    uint64_t m_total;
    size_t m_fill;
    uint8_t m_buf[kBlockSize];
};
