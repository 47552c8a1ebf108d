#include "base/Crc32.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {
constexpr uint32_t kCrcPoly = 0xEDB88320u;
constexpr int kSlices = 16;

using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

// Table 0 is the standard bytewise table; table k advances a byte k more
// positions, which lets one step fold 16 input bytes independently.
constexpr CrcTables MakeTables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b)
            c = (c & 1u) ? (c >> 1) ^ kCrcPoly : (c >> 1);
        t[0][i] = c;
    }
    for (int k = 1; k < kSlices; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}

constexpr CrcTables kTables = MakeTables();

// Little-endian load; memcpy keeps unaligned input well-defined.
inline uint32_t Load32LE(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Runs the raw (non-inverted) register over the bytes.
uint32_t CrcRun(uint32_t c, const uint8_t* p, size_t n) {
    const auto& t = kTables;
    while (n >= 16) {
        uint32_t a = c ^ Load32LE(p);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][p[4]] ^
            t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
            t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += 16;
        n -= 16;
    }
    while (n >= 8) {
        uint32_t a = c ^ Load32LE(p);
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^
            t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--)
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}
}  // namespace

uint32_t KivCrc32Update(uint32_t crc, const void* data, int32_t n) {
    if (n <= 0 || data == nullptr)
        return crc;
    return ~CrcRun(~crc, static_cast<const uint8_t*>(data), static_cast<size_t>(n));
}

uint32_t KivCrc32(const void* data, int32_t n) { return KivCrc32Update(0, data, n); }
