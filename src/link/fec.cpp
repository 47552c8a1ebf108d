/*
 * Builds and applies one coding matrix per (k, n): ufec_new derives it, ufec_encode multiplies
 * data by one of its rows, and ufec_decode inverts the rows of the symbols that arrived. Encoding
 * only reads the code object, while decoding uses its dec_matrix as scratch, so two decodes on one
 * object must not overlap.
 */
#include "link/fec.h"

#include <cstring>
#include <new>

#include "base/DebugStr.h"
#include "link/galois.h"

// Stricter than ufec_new, which also accepts n = k, a code without repair symbols.
bool ufec_wire_params_ok(uint32_t k, uint32_t n, uint32_t symLen) {
    return k >= 1 && k < n && n <= kFecMaxSymbols && symLen >= kFecSymbolHeadLen && symLen <= kFecMaxSymbolLen;
}

fec_s* ufec_new(uint32_t k, uint32_t n) {
    if (k == 0 || n < k || k > kFecMaxSymbols || n > kFecMaxSymbols)
        return nullptr;
    ugf_init();
    if (!ugf_ready())
        return nullptr;
    fec_s* code = new (std::nothrow) fec_s;
    if (!code) {
        DebugStr("ufec new: out of memory (%u, %u)\n", k, n);
        return nullptr;
    }
    code->k = k;
    code->n = n;
    memset(code->dec_matrix, 0, sizeof code->dec_matrix);

    // Vandermonde rows (x_r^0 .. x_r^(k-1)) with x_0 = 0 and x_r = alpha^(r-1).
    uint8_t vm[kFecMaxSymbols * kFecMaxSymbols] = {};
    vm[0] = 1;
    // Exponents wrap at 255 because alpha^255 = 1: r = 31, c = 30 gives 900 % 255 = 135.
    for (uint32_t r = 1; r < n; ++r)
        for (uint32_t c = 0; c < k; ++c)
            vm[r * k + c] = ugf_polys[((r - 1) * c) % 255];

    // G = M * V^-1 makes the code systematic: the top k rows become the identity.
    matrix_inv_vandermonde(vm, static_cast<int>(k));
    uint8_t* enc = code->enc_matrix;
    memset(enc, 0, sizeof code->enc_matrix);
    if (n > k)
        matrix_mul(vm + k * k, vm, enc + k * k, static_cast<int>(n - k), static_cast<int>(k), static_cast<int>(k));
    for (uint32_t i = 0; i < k; ++i)
        enc[i * k + i] = 1;
    return code;
}

void ufec_free(fec_s* code) { delete code; }

int ufec_encode(const fec_s* code, const uint8_t* const* src, uint8_t* dst, uint32_t i, uint32_t symLen) {
    if (!code || !src || !dst || i >= code->n || !ugf_ready()) {
        DebugStr("ufec encode refused: symbol %u\n", i);
        return 0;
    }
    if (i < code->k) {
        memcpy(dst, src[i], symLen);
        return 1;
    }
    const uint8_t* row = code->enc_matrix + i * code->k;
    // dst is cleared before the sources are read, so it must not overlap any of them.
    memset(dst, 0, symLen);
    for (uint32_t j = 0; j < code->k; ++j)
        ugf_add_mul(dst, src[j], row[j], symLen);
    return 1;
}

int ufec_decode(fec_s* code, uint8_t* area, size_t area_len, uint32_t* index, uint32_t symLen) {
    if (!code || !area || !index || !ugf_ready())
        return 0;
    const uint32_t k = code->k;
    const uint32_t n = code->n;

    // Every symbol read or written must lie inside the area: data positions
    // 0 .. k-1 and every symbol number the list names.
    uint32_t highest = k - 1;
    for (uint32_t i = 0; i < k; ++i) {
        if (index[i] >= n) {
            DebugStr("ufec decode: symbol %u out of range (n %u)\n", index[i], n);
            return 0;
        }
        if (index[i] > highest)
            highest = index[i];
    }
    if (static_cast<uint64_t>(highest + 1) * symLen > area_len) {
        DebugStr("ufec decode: area of %zu bytes too small for %u symbols of %u\n", area_len, highest + 1, symLen);
        return 0;
    }

    // A present data symbol d moves to position d, so only gaps need rebuilding.
    for (uint32_t i = 0; i < k; ++i) {
        // Each swap puts one data symbol in its final slot, so the loop ends. With k = 4,
        // {2,0,5,3} becomes {5,0,2,3}, then {0,5,2,3}: slot 1 holds repair symbol 5, so data
        // symbol 1 is the gap.
        while (index[i] < k && index[i] != i) {
            uint32_t c = index[i];
            // Slots i and c name the same symbol; swapping them would loop forever.
            if (index[c] == c)
                return 0;
            index[i] = index[c];
            index[c] = c;
        }
    }

    uint8_t* dec = code->dec_matrix;
    for (uint32_t i = 0; i < k; ++i)
        memcpy(dec + i * k, code->enc_matrix + index[i] * k, k);
    if (!matrix_inv(dec, static_cast<int>(k)))
        return 0;

    // A gap's own number is no longer in index, so writing it never disturbs a symbol that later
    // rows still read.
    for (uint32_t r = 0; r < k; ++r) {
        if (index[r] < k)
            continue;
        uint8_t* out = area + static_cast<size_t>(r) * symLen;
        memset(out, 0, symLen);
        for (uint32_t c = 0; c < k; ++c)
            ugf_add_mul(out, area + static_cast<size_t>(index[c]) * symLen, dec[r * k + c], symLen);
    }
    return 1;
}
