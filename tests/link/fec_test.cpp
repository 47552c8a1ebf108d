/*
 * Checks the erasure code from its matrix to the rebuilt bytes. A code (k, n) turns k data symbols
 * into n: the first k rows of its matrix are the identity, so data travels unchanged, and the
 * remaining rows produce repair symbols. All symbols of a group lie in one area at symbol number
 * times symbol length, and decoding restores the data in place from k distinct symbols.
 * EncodeGroup builds such an area and ExpectRebuilds wipes, decodes and compares it. Other tests
 * pin the matrix bytes and the refusal of bad input.
 */
#include "link/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "link/galois.h"

namespace {
// Owns the code and frees it at scope end. A refused shape leaves code null, which the destructor
// allows for. Do not copy a holder: both copies would free the same code.
struct CodeHolder {
    CodeHolder(uint32_t k, uint32_t n) : code(ufec_new(k, n)) {}
    ~CodeHolder() {
        if (code)
            ufec_free(code);
    }
    fec_s* code;
};

// The matrix is stored row after row, k bytes each: for (3, 4), row 3 is bytes 9 to 11. Rows below
// k are the identity part.
std::vector<uint8_t> RepairRow(const fec_s* c, uint32_t row) {
    return std::vector<uint8_t>(c->enc_matrix + row * c->k, c->enc_matrix + (row + 1) * c->k);
}

// Encodes k random data symbols into an area of n symbols of symLen bytes.
std::vector<uint8_t> EncodeGroup(const fec_s* c, uint32_t symLen, std::mt19937& rng) {
    // For (5, 7) with 37-byte symbols the data fills bytes 0 to 184 and the two repair symbols
    // bytes 185 to 258. The source pointers refer into this same area, so the data has to be
    // filled in before encoding.
    std::vector<uint8_t> area(static_cast<size_t>(c->n) * symLen);
    for (size_t i = 0; i < static_cast<size_t>(c->k) * symLen; ++i)
        area[i] = static_cast<uint8_t>(rng());
    std::vector<const uint8_t*> src(c->k);
    for (uint32_t j = 0; j < c->k; ++j)
        src[j] = area.data() + j * symLen;
    for (uint32_t i = c->k; i < c->n; ++i)
        EXPECT_EQ(ufec_encode(c, src.data(), area.data() + i * symLen, i, symLen), 1);
    return area;
}

// Keeps the symbols named in present (in that arrival order), wipes the
// others, decodes and checks the data symbols.
void ExpectRebuilds(fec_s* c, const std::vector<uint8_t>& full, uint32_t symLen, std::vector<uint32_t> present) {
    // The filler makes a missing symbol that was not rebuilt differ from the original. The list
    // comes in by value, so the caller's order survives whatever decoding does with the array.
    std::vector<uint8_t> area(full.size(), 0xEE);
    for (uint32_t s : present)
        memcpy(area.data() + s * symLen, full.data() + s * symLen, symLen);
    ASSERT_EQ(ufec_decode(c, area.data(), area.size(), present.data(), symLen), 1);
    ASSERT_EQ(0, memcmp(area.data(), full.data(), static_cast<size_t>(c->k) * symLen))
        << "(" << c->k << ", " << c->n << ")";
}
}  // namespace

// Two ends that disagree on one coefficient would rebuild wrong bytes, so the rows are fixed as
// literal numbers. With k = 1 each repair row is {1}: every repair symbol is a copy of the single
// data symbol.
TEST(Fec, RepairRowsAreTheWireCode) {
    struct Case {
        uint32_t k, n;
        std::vector<std::vector<uint8_t>> rows;
    };
    const Case cases[] = {
        {2, 3, {{3, 2}}},
        {3, 4, {{15, 8, 6}}},
        {5, 6, {{84, 116, 231, 216, 30}}},
        {5, 7, {{84, 116, 231, 216, 30}, {2, 177, 161, 130, 145}}},
        {1, 4, {{1}, {1}, {1}}},
    };
    for (const Case& tc : cases) {
        CodeHolder h(tc.k, tc.n);
        ASSERT_NE(h.code, nullptr);
        for (uint32_t i = 0; i < tc.k; ++i) {
            std::vector<uint8_t> unit(tc.k, 0);
            unit[i] = 1;
            EXPECT_EQ(RepairRow(h.code, i), unit);
        }
        for (size_t j = 0; j < tc.rows.size(); ++j)
            EXPECT_EQ(RepairRow(h.code, tc.k + j), tc.rows[j]) << "(" << tc.k << ", " << tc.n << ") row " << j;
    }
}

// Covers all 528 shapes with k <= n <= 32. The sender's matrix is compared after the shutdown, so
// a code must not depend on the shared tables to keep its own matrix.
TEST(Fec, BothEndsBuildTheSameMatrix) {
    for (uint32_t n = 1; n <= 32; ++n) {
        for (uint32_t k = 1; k <= n; ++k) {
            CodeHolder sender(k, n);
            ugf_shutdown();  // the peer's process builds its tables on its own
            CodeHolder receiver(k, n);
            ASSERT_NE(sender.code, nullptr);
            ASSERT_NE(receiver.code, nullptr);
            ASSERT_EQ(0, memcmp(sender.code->enc_matrix, receiver.code->enc_matrix, n * k)) << k << ", " << n;
        }
    }
}

// Refused are k = 0, k above n, and n above 32. Equal k and n are accepted here, although the wire
// check below refuses them.
TEST(Fec, NewRefusesImpossibleShapes) {
    const uint32_t bad[][2] = {{0, 4}, {5, 4}, {33, 33}, {5, 33}, {0, 0}};
    for (auto& kn : bad)
        EXPECT_EQ(ufec_new(kn[0], kn[1]), nullptr) << kn[0] << ", " << kn[1];
    for (uint32_t k : {1u, 32u}) {
        CodeHolder h(k, k);  // no repair rows, still a code
        ASSERT_NE(h.code, nullptr);
        EXPECT_EQ(h.code->n, k);
    }
}

// Stricter than ufec_new: at least one repair symbol is required, so (4, 4) fails. The rows sit on
// both edges of the length range, with 6 and 1506 accepted and 5 and 1507 refused.
TEST(Fec, WireParametersAreChecked) {
    struct Case {
        uint32_t k, n, len;
        bool ok;
    };
    const Case cases[] = {
        {5, 6, 1306, true},  {1, 2, 6, true},    {31, 32, 1506, true}, {0, 4, 100, false},
        {4, 4, 100, false},  {5, 4, 100, false}, {5, 33, 100, false},  {32, 33, 100, false},
        {5, 6, 1507, false}, {5, 6, 5, false},   {5, 6, 0, false},     {5, 6, 0xffff, false},
    };
    for (const Case& tc : cases)
        EXPECT_EQ(ufec_wire_params_ok(tc.k, tc.n, tc.len), tc.ok) << tc.k << ", " << tc.n << ", " << tc.len;
}

// Row 1 is below k, so the output is a plain copy of d1. Symbol 5 equals n and is the first number
// out of range; the output buffer must stay untouched.
TEST(Fec, EncodeCopiesDataSymbolsAndRefusesOutOfRange) {
    CodeHolder h(3, 5);
    const uint8_t d0[4] = {1, 2, 3, 4}, d1[4] = {5, 6, 7, 8}, d2[4] = {9, 10, 11, 12};
    const uint8_t* src[3] = {d0, d1, d2};
    uint8_t out[4] = {};
    ASSERT_EQ(ufec_encode(h.code, src, out, 1, 4), 1);
    EXPECT_EQ(0, memcmp(out, d1, 4));
    uint8_t guard[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(ufec_encode(h.code, src, guard, 5, 4), 0);
    EXPECT_EQ(guard[0], 0xAA);
}

// Every (k, n) the FEC tuning can choose, plus the first groups of the two channels.
TEST(Fec, AnyKOfNRebuildsForEveryTunedCode) {
    const uint32_t codes[][2] = {{5, 7}, {5, 6}, {3, 4}, {2, 4}, {1, 4}, {1, 3}, {9, 10}, {7, 8}, {6, 7}};
    const uint32_t symLen = 37;  // odd, to cover the tail of the unrolled loop
    std::mt19937 rng(1234);
    for (auto& kn : codes) {
        const uint32_t k = kn[0], n = kn[1];
        CodeHolder h(k, n);
        ASSERT_NE(h.code, nullptr);
        std::vector<uint8_t> full = EncodeGroup(h.code, symLen, rng);
        // Every k-subset of the n symbols, each in a shuffled arrival order.
        std::vector<bool> pick(n, false);
        // prev_permutation visits every arrangement once only when it starts from the largest,
        // with all the true values in front. For (5, 7) that makes 21 subsets.
        std::fill(pick.begin(), pick.begin() + k, true);
        int subsets = 0;
        do {
            std::vector<uint32_t> present;
            for (uint32_t s = 0; s < n; ++s)
                if (pick[s])
                    present.push_back(s);
            std::shuffle(present.begin(), present.end(), rng);
            ExpectRebuilds(h.code, full, symLen, present);
            ++subsets;
        } while (std::prev_permutation(pick.begin(), pick.end()));
        EXPECT_GT(subsets, 0);
    }
}

TEST(Fec, LargeCodesRebuildFromRandomSubsets) {
    const uint32_t codes[][2] = {{10, 12}, {20, 24}, {16, 32}, {31, 32}};
    const uint32_t symLen = 64;
    std::mt19937 rng(99);
    for (auto& kn : codes) {
        CodeHolder h(kn[0], kn[1]);
        std::vector<uint8_t> full = EncodeGroup(h.code, symLen, rng);
        std::vector<uint32_t> all(kn[1]);
        for (uint32_t i = 0; i < kn[1]; ++i)
            all[i] = i;
        // Too many subsets to try them all, so each round takes the first k of a fresh shuffle,
        // which randomises both the choice and the arrival order.
        for (int round = 0; round < 50; ++round) {
            std::shuffle(all.begin(), all.end(), rng);
            ExpectRebuilds(h.code, full, symLen, std::vector<uint32_t>(all.begin(), all.begin() + kn[0]));
        }
        // Repair symbols only, where there are enough of them.
        if (kn[1] - kn[0] >= kn[0]) {
            std::vector<uint32_t> repair;
            for (uint32_t i = kn[0]; i < 2 * kn[0]; ++i)
                repair.push_back(i);
            ExpectRebuilds(h.code, full, symLen, repair);
        }
    }
}

// The list gives arrival order, while the area is laid out by symbol number, so decoding must not
// move anything.
TEST(Fec, AllDataPresentChangesNothing) {
    CodeHolder h(5, 7);
    std::mt19937 rng(5);
    std::vector<uint8_t> full = EncodeGroup(h.code, 100, rng);
    std::vector<uint8_t> area = full;
    uint32_t index[5] = {4, 2, 0, 3, 1};
    ASSERT_EQ(ufec_decode(h.code, area.data(), area.size(), index, 100), 1);
    EXPECT_EQ(area, full);
}

// A full area is 5 * 16 = 80 bytes. Symbol 4 ends at byte 80, so 79 bytes are one too few; the
// three data symbols need 48, so 32 cannot hold the result. The copy taken before the call shows
// that a refusal comes before any write.
TEST(Fec, DecodeRefusesBadIndexListsWithoutWriting) {
    CodeHolder h(3, 5);
    const uint32_t symLen = 16;
    std::mt19937 rng(3);
    std::vector<uint8_t> full = EncodeGroup(h.code, symLen, rng);
    struct Case {
        const char* what;
        uint32_t index[3];
        size_t areaLen;
    };
    const Case cases[] = {
        {"data symbol twice", {1, 1, 3}, full.size()},
        {"data symbol twice, later", {0, 4, 0}, full.size()},
        {"repair symbol twice", {0, 3, 3}, full.size()},
        {"symbol number beyond n", {0, 1, 5}, full.size()},
        {"huge symbol number", {0, 1, 0xffffffffu}, full.size()},
        {"area too small for a named symbol", {0, 1, 4}, 4 * symLen + symLen - 1},
        {"area too small for the data", {3, 4, 2}, 2 * symLen},
    };
    for (const Case& tc : cases) {
        std::vector<uint8_t> area = full;
        area.resize(std::min(area.size(), tc.areaLen));
        std::vector<uint8_t> before = area;
        uint32_t index[3];
        // The table is const, so decoding gets a writable copy of the list.
        memcpy(index, tc.index, sizeof index);
        EXPECT_EQ(ufec_decode(h.code, area.data(), area.size(), index, symLen), 0) << tc.what;
        EXPECT_EQ(area, before) << tc.what;
    }
    uint32_t index[3] = {0, 1, 2};
    EXPECT_EQ(ufec_decode(nullptr, full.data(), full.size(), index, symLen), 0);
}
