// Vector reductions, block copies and products, and the Cholesky wrapper.
#include <algorithm>

#include "host/r_api.h"
#include "linalg/linalg.h"

// Computes plain column-major kernels in which entry (i, j) sits at i + j * ld, so a leading
// dimension larger than the row count addresses a block inside a bigger matrix. Products are built
// column by column in a packed buffer and go out through copy_mat. Only chol_ hands its work on,
// to LINPACK.
QUOR_API void d_axpy(double* y, double a, const double* x, int n) {
    for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

QUOR_API double d_sum_sqr(const double* x, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i] * x[i];
    return sum;
}

QUOR_API double d_dot_prod(const double* x, int incx, const double* y, int incy, int n) {
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += x[k * incx] * y[k * incy];
    return sum;
}

QUOR_API double* copy_mat(double* y, int ldy, const double* x, int ldx, int nrow, int ncol) {
    // A negative nrow is clamped to 0, since std::copy needs an end that does not precede its
    // start.
    for (int j = 0; j < ncol; ++j) std::copy(x + j * ldx, x + j * ldx + std::max(nrow, 0), y + j * ldy);
    return y;
}

QUOR_API double* copy_trans(double* y, int ldy, const double* x, int ldx, int nrow, int ncol) {
    for (int i = 0; i < nrow; ++i)
        for (int j = 0; j < ncol; ++j) y[j + i * ldy] = x[i + j * ldx];
    return y;
}

namespace quor {

double* mult_mat(double* z, int ldz, const double* x, int ldx, int xrows, int xcols,
                 const double* y, int ldy, int ycols, std::vector<double>& product) {
    // An empty result leaves z untouched, whereas xcols of 0 passes on and fills z with zeros.
    if (xrows <= 0 || ycols <= 0) return z;
    // The product is formed aside and copied at the end, so z may alias x or y.
    product.assign(static_cast<size_t>(xrows) * ycols, 0.0);
    for (int j = 0; j < ycols; ++j) {
        double* column = product.data() + static_cast<size_t>(j) * xrows;
        for (int k = 0; k < xcols; ++k) {
            const double a = y[k + static_cast<size_t>(j) * ldy];
            const double* xk = x + static_cast<size_t>(k) * ldx;
            // Zero weights are not skipped, so a NaN or infinity in x still reaches the product.
            for (int i = 0; i < xrows; ++i) column[i] += a * xk[i];  // d_axpy, inlined
        }
    }
    return copy_mat(z, ldz, product.data(), xrows, xrows, ycols);
}

}  // namespace quor

QUOR_API double* mult_mat(double* z, int ldz, const double* x, int ldx, int xrows, int xcols,
                          const double* y, int ldy, int ycols) {
    std::vector<double> product;
    return quor::mult_mat(z, ldz, x, ldx, xrows, xcols, y, ldy, ycols, product);
}

QUOR_API void chol_(double* a, int* lda, int* n, double* v, int* info) {
    const int order = *n, ld = *lda;
    for (int j = 0; j < order; ++j) {
        for (int i = 0; i <= j; ++i) v[i + j * order] = a[i + j * ld];
        for (int i = j + 1; i < order; ++i) v[i + j * order] = 0.0;
    }
    // A non-zero info k means the leading minor of order k is not positive definite, and v is then
    // only partly factored.
    F77_CALL(dpofa)(v, n, n, info);
}
