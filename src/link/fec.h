#pragma once
// Systematic (n, k) Reed-Solomon erasure code over GF(2^8) for FEC repair
// packets. Symbols 0 .. k-1 are the data, symbol k + j is repair symbol j; any
// k of the n symbols give the data back. The matrix construction is part of
// the wire protocol: sender and receiver build the same one from (k, n).

#include <cstddef>
#include <cstdint>

#include "link/matrix.h"

// Largest n (and k) a code may have.
constexpr uint32_t kFecMaxSymbols = kMatrixMaxDim;
// A symbol holds a u16 payload length and a u32 message index, then the payload.
constexpr uint32_t kFecSymbolHeadLen = 6;
// Largest payload of a data packet, hence the largest symbol L = 6 + 1500.
constexpr uint32_t kFecMaxPayload = 1500;
constexpr uint32_t kFecMaxSymbolLen = kFecSymbolHeadLen + kFecMaxPayload;

struct fec_s {
    uint32_t k;
    uint32_t n;
    uint8_t enc_matrix[kFecMaxSymbols * kFecMaxSymbols];  // n x k, row-major
    uint8_t dec_matrix[kFecMaxSymbols * kFecMaxSymbols];  // k x k work space of ufec_decode
};

// (k, n, L) as named by a repair packet, checked before any of them is used:
// 1 <= k < n <= 32 and 6 <= L <= 1506.
bool ufec_wire_params_ok(uint32_t k, uint32_t n, uint32_t symLen);

// Null when k = 0, n < k or n > 32 (or out of memory). Builds the field tables if needed.
fec_s* ufec_new(uint32_t k, uint32_t n);
void ufec_free(fec_s* code);

// Writes symbol i (< n) of length symLen into dst from the k data symbols src[0..k-1].
// 1 done; 0 refused (bad arguments), dst untouched.
int ufec_encode(const fec_s* code, const uint8_t* const* src, uint8_t* dst, uint32_t i, uint32_t symLen);

// Rebuilds the missing data symbols in place. area holds symbol s at offset
// s * symLen for every s that index[0..k-1] names (distinct symbol numbers
// below n, the symbols present); area_len is the area's size in bytes.
// Rebuilt data symbol r lands at offset r * symLen. index is reordered.
// 1 done; 0 failed (duplicate or out-of-range symbol number, singular matrix,
// area too small), and then no byte of the area was written.
int ufec_decode(fec_s* code, uint8_t* area, size_t area_len, uint32_t* index, uint32_t symLen);
