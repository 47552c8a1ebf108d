#pragma once
// Matrix operations over GF(2^8) for the erasure code; matrices are row-major
// bytes, at most 32 x 32. The field tables must be built (ugf_init).

#include <cstdint>

// Largest dimension any matrix of the erasure code has.
constexpr int kMatrixMaxDim = 32;

// c (rows x cols) = a (rows x inner) * b (inner x cols). c must not alias a or b.
void matrix_mul(const uint8_t* a, const uint8_t* b, uint8_t* c, int rows, int inner, int cols);

// Inverts a k x k matrix in place (Gauss-Jordan, full pivoting).
// 1 done, 0 singular or k out of range (the matrix is then undefined).
int matrix_inv(uint8_t* m, int k);

// Inverts in place a k x k Vandermonde matrix whose row i is (x_i^0 .. x_i^(k-1)).
// 1 done; 0 for k = 1 (left unchanged) or k out of range.
int matrix_inv_vandermonde(uint8_t* m, int k);
