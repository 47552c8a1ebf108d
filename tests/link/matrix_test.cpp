/*
 * Checks matrix inversion over GF(256) by multiplying each inverse back with its matrix, and
 * checks the Vandermonde inversion by comparing it with the general one. Matrices are row-major
 * byte vectors and both inversions work in place, so a test keeps a copy when it needs the
 * original. The fixture builds the field tables before each test, because the arithmetic reads
 * them.
 */
#include "link/matrix.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "link/galois.h"

namespace {
std::vector<uint8_t> Identity(int k) {
    std::vector<uint8_t> m(k * k, 0);
    for (int i = 0; i < k; ++i)
        m[i * k + i] = 1;
    return m;
}

// Row r holds the powers of points[r] from 0 upward. Starting v at 1 makes column 0 all ones, so
// the point 0 gives the row 1, 0, 0 and so on.
std::vector<uint8_t> Vandermonde(const std::vector<uint8_t>& points) {
    int k = static_cast<int>(points.size());
    std::vector<uint8_t> m(k * k);
    for (int r = 0; r < k; ++r) {
        uint8_t v = 1;
        for (int c = 0; c < k; ++c) {
            m[r * k + c] = v;
            v = ugf_mult(v, points[r]);
        }
    }
    return m;
}

class Matrix : public ::testing::Test {
protected:
    void SetUp() override { ugf_init(); }
};
}  // namespace

TEST_F(Matrix, InverseTimesMatrixIsIdentity) {
    // The fixed seed makes each run see the same matrices.
    std::mt19937 rng(7);
    int inverted = 0;
    for (int k : {1, 2, 3, 5, 9, 16, 32}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> a(k * k);
            for (auto& b : a)
                b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> inv = a;
            if (!matrix_inv(inv.data(), k))
                continue;  // a random matrix may be singular
            ++inverted;
            std::vector<uint8_t> prod(k * k);
            matrix_mul(a.data(), inv.data(), prod.data(), k, k, k);
            ASSERT_EQ(prod, Identity(k)) << "k " << k << " round " << round;
        }
    }
    // Seven sizes by 20 rounds make 140 attempts. The bound stops the test from passing when the
    // inversion refuses nearly everything.
    EXPECT_GT(inverted, 100);
}

TEST_F(Matrix, PivotsOffTheDiagonal) {
    // Zero diagonal: forces row and column exchanges that must be undone.
    const int k = 3;
    // The only nonzero entries are at row 0 column 1, row 1 column 2 and row 2 column 0.
    std::vector<uint8_t> a = {0, 5, 0, 0, 0, 9, 7, 0, 0};
    std::vector<uint8_t> inv = a, prod(k * k);
    ASSERT_EQ(matrix_inv(inv.data(), k), 1);
    matrix_mul(a.data(), inv.data(), prod.data(), k, k, k);
    EXPECT_EQ(prod, Identity(k));
}

TEST_F(Matrix, SingularIsRefused) {
    std::vector<uint8_t> rowsEqual = {1, 2, 3, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(matrix_inv(rowsEqual.data(), 3), 0);
    std::vector<uint8_t> zeroColumn = {1, 0, 2, 0};
    EXPECT_EQ(matrix_inv(zeroColumn.data(), 2), 0);
    std::vector<uint8_t> one = {0};
    EXPECT_EQ(matrix_inv(one.data(), 1), 0);
    // Sizes outside 1 to 32 are refused, whatever the data holds.
    EXPECT_EQ(matrix_inv(one.data(), 0), 0);
    EXPECT_EQ(matrix_inv(one.data(), 33), 0);
}

TEST_F(Matrix, VandermondeInverseMatchesGeneralInverse) {
    for (int k : {2, 3, 5, 10, 20, 32}) {
        // The points the erasure code uses: 0, alpha^0, alpha^1, ...
        std::vector<uint8_t> points(k);
        // The points must differ from each other, or two rows would be equal and the matrix
        // singular.
        points[0] = 0;
        for (int i = 1; i < k; ++i)
            points[i] = ugf_polys[i - 1];
        std::vector<uint8_t> fast = Vandermonde(points);
        std::vector<uint8_t> general = fast;
        ASSERT_EQ(matrix_inv_vandermonde(fast.data(), k), 1);
        ASSERT_EQ(matrix_inv(general.data(), k), 1);
        EXPECT_EQ(fast, general) << "k " << k;
    }
    // Size 1 is refused by this routine and the input stays as it was, although the matrix is its
    // own inverse.
    std::vector<uint8_t> single = {1};
    EXPECT_EQ(matrix_inv_vandermonde(single.data(), 1), 0);
    EXPECT_EQ(single[0], 1);
}
