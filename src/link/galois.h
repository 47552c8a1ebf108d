#pragma once
// GF(2^8) arithmetic for the erasure code: field polynomial 0x11D, generator 2.
// The tables are part of the wire protocol: both ends must build the same ones.

#include <cstddef>
#include <cstdint>

// Process-wide tables, built once by ugf_init and read-only until ugf_shutdown.
// Null while not built.
extern const uint8_t* ugf_polys;  // 256: entry i = alpha^i for i < 255; entry 255 = 0
extern const uint8_t* ugf_logs;   // 256: entry alpha^i = i; entry 0 = 255
extern const uint8_t* ugf_mul;    // 256 x 256: entry [a][b] = a * b
extern const uint8_t* ugf_inv;    // 256: entry a = 1 / a; entry 0 = 0

// Builds the tables unless they exist; safe to call from several threads.
void ugf_init();
// Releases the tables. Only at process exit: no code object may be in use.
void ugf_shutdown();
// True once the tables are built (acquire: the table bytes are visible after it).
bool ugf_ready();

inline uint8_t ugf_mult(uint8_t a, uint8_t b) { return ugf_mul[(static_cast<size_t>(a) << 8) | b]; }

// dst[i] ^= c * src[i] for i < len.
void ugf_add_mul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t len);
