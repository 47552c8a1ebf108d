#include "link/matrix.h"

#include <cstring>

#include "link/galois.h"

void matrix_mul(const uint8_t* a, const uint8_t* b, uint8_t* c, int rows, int inner, int cols) {
    for (int r = 0; r < rows; ++r) {
        for (int col = 0; col < cols; ++col) {
            uint8_t acc = 0;
            for (int i = 0; i < inner; ++i)
                acc ^= ugf_mult(a[r * inner + i], b[i * cols + col]);
            c[r * cols + col] = acc;
        }
    }
}

int matrix_inv(uint8_t* m, int k) {
    if (k < 1 || k > kMatrixMaxDim)
        return 0;
    int indxc[kMatrixMaxDim];
    int indxr[kMatrixMaxDim];
    int ipiv[kMatrixMaxDim] = {};
    uint8_t idRow[kMatrixMaxDim] = {};

    for (int col = 0; col < k; ++col) {
        int irow = -1;
        int icol = -1;
        // The diagonal element first: most decoding matrices are nearly the identity.
        if (ipiv[col] != 1 && m[col * k + col] != 0) {
            irow = col;
            icol = col;
        } else {
            for (int row = 0; row < k && icol < 0; ++row) {
                if (ipiv[row] == 1)
                    continue;
                for (int ix = 0; ix < k; ++ix) {
                    if (ipiv[ix] == 0) {
                        if (m[row * k + ix] != 0) {
                            irow = row;
                            icol = ix;
                            break;
                        }
                    } else if (ipiv[ix] > 1) {
                        return 0;
                    }
                }
            }
        }
        if (icol < 0)
            return 0;
        ++ipiv[icol];
        if (irow != icol) {
            for (int ix = 0; ix < k; ++ix) {
                uint8_t t = m[irow * k + ix];
                m[irow * k + ix] = m[icol * k + ix];
                m[icol * k + ix] = t;
            }
        }
        indxr[col] = irow;
        indxc[col] = icol;

        uint8_t* pivotRow = m + icol * k;
        uint8_t c = pivotRow[icol];
        if (c == 0)
            return 0;
        if (c != 1) {
            c = ugf_inv[c];
            pivotRow[icol] = 1;
            for (int ix = 0; ix < k; ++ix)
                pivotRow[ix] = ugf_mult(c, pivotRow[ix]);
        }
        // A pivot row that is already the unit row leaves the others unchanged.
        idRow[icol] = 1;
        if (memcmp(pivotRow, idRow, static_cast<size_t>(k)) != 0) {
            for (int ix = 0; ix < k; ++ix) {
                if (ix == icol)
                    continue;
                uint8_t* p = m + ix * k;
                uint8_t f = p[icol];
                p[icol] = 0;
                ugf_add_mul(p, pivotRow, f, static_cast<size_t>(k));
            }
        }
        idRow[icol] = 0;
    }

    for (int col = k - 1; col >= 0; --col) {
        if (indxr[col] == indxc[col])
            continue;
        for (int row = 0; row < k; ++row) {
            uint8_t t = m[row * k + indxr[col]];
            m[row * k + indxr[col]] = m[row * k + indxc[col]];
            m[row * k + indxc[col]] = t;
        }
    }
    return 1;
}

int matrix_inv_vandermonde(uint8_t* m, int k) {
    if (k == 1)
        return 0;
    if (k < 1 || k > kMatrixMaxDim)
        return 0;
    uint8_t p[kMatrixMaxDim];
    uint8_t c[kMatrixMaxDim] = {};
    uint8_t b[kMatrixMaxDim];

    for (int i = 0; i < k; ++i)
        p[i] = m[i * k + 1];

    // Coefficients of P(x) = prod (x + p_i); the x^k coefficient is 1 implicitly.
    c[k - 1] = p[0];
    for (int i = 1; i < k; ++i) {
        for (int j = k - 1 - i; j < k - 1; ++j)
            c[j] ^= ugf_mult(p[i], c[j + 1]);
        c[k - 1] ^= p[i];
    }

    for (int row = 0; row < k; ++row) {
        // Synthetic division of P by (x + p_row); t is the quotient at p_row.
        uint8_t xx = p[row];
        uint8_t t = 1;
        b[k - 1] = 1;
        for (int i = k - 2; i >= 0; --i) {
            b[i] = c[i + 1] ^ ugf_mult(xx, b[i + 1]);
            t = ugf_mult(xx, t) ^ b[i];
        }
        uint8_t tInv = ugf_inv[t];
        for (int col = 0; col < k; ++col)
            m[col * k + row] = ugf_mult(tInv, b[col]);
    }
    return 1;
}
