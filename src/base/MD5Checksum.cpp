/*
 * Computes an MD5 digest incrementally and returns it as hex text. Update counts the message
 * length in bits and feeds full 64-byte blocks to Transform, which folds each one into the four
 * chaining words; a partial block waits in m_buffer for the next call. Final pads through Update
 * itself, so the last block takes the same path, then formats the words. The static GetMD5 helpers
 * run this sequence on a local object, for memory or for a file read in pieces.
 */
#include "base/MD5Checksum.h"

#include <cstring>

#include "file/KivFile.h"

namespace {
constexpr uint32_t kInitA = 0x67452301u;
constexpr uint32_t kInitB = 0xEFCDAB89u;
constexpr uint32_t kInitC = 0x98BADCFEu;
constexpr uint32_t kInitD = 0x10325476u;
// Pieces read per call when digesting a file; only one block of state is kept.
constexpr int kFileReadPiece = 1024;

// Per-step additive constants, floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// s must stay within 1..31: a shift by 32 is undefined for a 32-bit value. The steps use 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Assembling from single bytes gives the same word on any host byte order and needs no alignment,
// so Transform can read straight from caller data.
inline uint32_t Load32LE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void Store32LE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

CMD5Checksum::CMD5Checksum() : m_buffer{}, m_count{0, 0}, m_md5{kInitA, kInitB, kInitC, kInitD} {}

// One step: a = b + rotl(a + f(b, c, d) + x + t, s).
#define KIV_MD5_STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);             \
    a = Rotl(a, s) + b

// Bitwise select: where b has a 1 the result takes c, elsewhere d. G selects the same way, with d
// choosing between b and c.
static inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
static inline uint32_t G(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
static inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
static inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

void CMD5Checksum::Transform(const uint8_t block[kBlockBytes]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = Load32LE(block + 4 * i);
    uint32_t a = m_md5[0], b = m_md5[1], c = m_md5[2], d = m_md5[3];
    // Four rounds of 16 steps, unrolled by four; the rotation of the roles
    // (a, b, c, d) -> (d, a, b, c) follows RFC 1321.
    for (int i = 0; i < 16; i += 4) {
        KIV_MD5_STEP(F, a, b, c, d, x[i], kT[i], 7);
        KIV_MD5_STEP(F, d, a, b, c, x[i + 1], kT[i + 1], 12);
        KIV_MD5_STEP(F, c, d, a, b, x[i + 2], kT[i + 2], 17);
        KIV_MD5_STEP(F, b, c, d, a, x[i + 3], kT[i + 3], 22);
    }
    // Unrolling folds the step offset into the constant: 5 * (i + 1) + 1 = 5 * i + 6. At i = 16
    // the four words are x[1], x[6], x[11], x[0].
    for (int i = 16; i < 32; i += 4) {
        KIV_MD5_STEP(G, a, b, c, d, x[(5 * i + 1) & 15], kT[i], 5);
        KIV_MD5_STEP(G, d, a, b, c, x[(5 * i + 6) & 15], kT[i + 1], 9);
        KIV_MD5_STEP(G, c, d, a, b, x[(5 * i + 11) & 15], kT[i + 2], 14);
        KIV_MD5_STEP(G, b, c, d, a, x[(5 * i + 16) & 15], kT[i + 3], 20);
    }
    for (int i = 32; i < 48; i += 4) {
        KIV_MD5_STEP(H, a, b, c, d, x[(3 * i + 5) & 15], kT[i], 4);
        KIV_MD5_STEP(H, d, a, b, c, x[(3 * i + 8) & 15], kT[i + 1], 11);
        KIV_MD5_STEP(H, c, d, a, b, x[(3 * i + 11) & 15], kT[i + 2], 16);
        KIV_MD5_STEP(H, b, c, d, a, x[(3 * i + 14) & 15], kT[i + 3], 23);
    }
    for (int i = 48; i < 64; i += 4) {
        KIV_MD5_STEP(I, a, b, c, d, x[(7 * i) & 15], kT[i], 6);
        KIV_MD5_STEP(I, d, a, b, c, x[(7 * i + 7) & 15], kT[i + 1], 10);
        KIV_MD5_STEP(I, c, d, a, b, x[(7 * i + 14) & 15], kT[i + 2], 15);
        KIV_MD5_STEP(I, b, c, d, a, x[(7 * i + 21) & 15], kT[i + 3], 21);
    }
    // Adding to the old words, rather than replacing them, chains this block to all earlier ones.
    m_md5[0] += a;
    m_md5[1] += b;
    m_md5[2] += c;
    m_md5[3] += d;
}

#undef KIV_MD5_STEP

void CMD5Checksum::Update(const uint8_t* data, uint32_t n) {
    if (n == 0 || data == nullptr)
        return;
    // Bytes already waiting in m_buffer; must be read before m_count changes below.
    uint32_t index = (m_count[0] >> 3) & 0x3F;
    uint32_t bitsLow = n << 3;
    m_count[0] += bitsLow;
    // An unsigned sum smaller than its addend has wrapped, so carry into the high word.
    if (m_count[0] < bitsLow)
        ++m_count[1];
    // The three bits that n << 3 pushed out: n = 0x20000000 gives bitsLow 0 and adds 1 here.
    m_count[1] += n >> 29;

    uint32_t room = kBlockBytes - index;
    uint32_t i = 0;
    // With index 60 and n = 100, 4 bytes complete the buffer, 64 are transformed in place and the
    // last 32 are kept.
    if (n >= room) {
        memcpy(m_buffer + index, data, room);
        Transform(m_buffer);
        for (i = room; i + kBlockBytes <= n; i += kBlockBytes)
            Transform(data + i);
        index = 0;
    }
    memcpy(m_buffer + index, data + i, n - i);
}

std::string CMD5Checksum::Final() {
    // Save the length first, because the padding passes through Update and raises m_count too.
    uint8_t bits[8];
    Store32LE(bits, m_count[0]);
    Store32LE(bits + 4, m_count[1]);

    // 0x80, then zeros up to 56 bytes modulo 64, then the bit length.
    static const uint8_t kPadding[kBlockBytes] = {0x80};
    uint32_t index = (m_count[0] >> 3) & 0x3F;
    // Always 1 to 64 bytes, so kPadding suffices: index 55 gives 1, index 56 gives 64, spilling
    // into an extra block.
    uint32_t padLen = (index < 56) ? (56 - index) : (120 - index);
    Update(kPadding, padLen);
    // These 8 bytes complete the block, so this call runs the last Transform before m_md5 is read.
    Update(bits, 8);

    static const char kHex[] = "0123456789abcdef";
    std::string text(kDigestChars, '0');
    for (int w = 0; w < 4; ++w) {
        uint8_t b[4];
        Store32LE(b, m_md5[w]);
        for (int k = 0; k < 4; ++k) {
            // High nibble first: byte 0x67 at w = 0, k = 3 fills characters 6 and 7.
            text[(w * 4 + k) * 2] = kHex[b[k] >> 4];
            text[(w * 4 + k) * 2 + 1] = kHex[b[k] & 0x0F];
        }
    }
    return text;
}

// Null data adds nothing whatever n is, so the result is then the digest of the empty message.
std::string CMD5Checksum::GetMD5(const void* data, uint32_t n) {
    CMD5Checksum md5;
    md5.Update(static_cast<const uint8_t*>(data), n);
    return md5.Final();
}

std::string CMD5Checksum::GetMD5(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return std::string();
    CKivFile file;
    if (!file.OpenFile(path, 0))
        return std::string();
    CMD5Checksum md5;
    uint8_t piece[kFileReadPiece];
    for (;;) {
        int32_t got = file.Read(piece, kFileReadPiece);
        if (got <= 0)
            break;
        md5.Update(piece, static_cast<uint32_t>(got));
    }
    file.Close();
    return md5.Final();
}
