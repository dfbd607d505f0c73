// Vector and matrix helpers, checked against products and sums written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg/linalg.h"

namespace {

using Matrix = std::vector<double>;  // column-major

// z = x * y computed entry by entry, the reference for mult_mat.
Matrix naive_product(const Matrix& x, int xrows, int xcols, const Matrix& y, int ycols) {
    // The zero fill matters, as the loop accumulates into z. It writes to separate storage, so the
    // reference has no aliasing of its own.
    Matrix z(xrows * ycols, 0.0);
    for (int i = 0; i < xrows; ++i)
        for (int j = 0; j < ycols; ++j)
            for (int k = 0; k < xcols; ++k) z[i + j * xrows] += x[i + k * xrows] * y[k + j * xcols];
    return z;
}

TEST(VectorHelpers, AxpySumOfSquaresAndStridedDotProduct) {
    std::vector<double> y{1, 2, 3}, x{1, -1, 2};
    d_axpy(y.data(), 2.0, x.data(), 3);
    // y becomes y + 2x: 1 + 2, 2 - 2 and 3 + 4. The sum of squares below then is 9 + 0 + 49 = 58.
    EXPECT_EQ(y, (std::vector<double>{3, 0, 7}));
    EXPECT_DOUBLE_EQ(d_sum_sqr(y.data(), 3), 58.0);
    EXPECT_EQ(d_sum_sqr(y.data(), 0), 0.0);
    // Stride 2 over {1, _, 2, _, 3} against stride 1 over {4, 5, 6}.
    std::vector<double> a{1, 9, 2, 9, 3}, b{4, 5, 6};
    // The stride skips the 9s, leaving 1 * 4 + 2 * 5 + 3 * 6 = 32.
    EXPECT_DOUBLE_EQ(d_dot_prod(a.data(), 2, b.data(), 1, 3), 32.0);
}

TEST(MatrixHelpers, CopiesHonourLeadingDimensions) {
    // A 2 x 3 block inside a matrix with leading dimension 4.
    Matrix x{1, 2, -1, -1, 3, 4, -1, -1, 5, 6, -1, -1};
    Matrix y(2 * 3, 0.0), t(3 * 2, 0.0);
    // The source steps 4 elements per column and the target 2, so a mixed-up leading dimension
    // would copy the -1 padding.
    copy_mat(y.data(), 2, x.data(), 4, 2, 3);
    EXPECT_EQ(y, (Matrix{1, 2, 3, 4, 5, 6}));
    // Each row of the block becomes a column of t, which therefore needs leading dimension 3.
    copy_trans(t.data(), 3, x.data(), 4, 2, 3);
    EXPECT_EQ(t, (Matrix{1, 3, 5, 2, 4, 6}));
}

TEST(MatrixHelpers, ProductIsSafeWhenTheResultAliasesAnOperand) {
    const Matrix x{1, 2, 3, 4, 5, 6, 7, 8, 9}, y{2, -1, 0, 1, 3, 1, 0, 2, -2};
    const Matrix expected = naive_product(x, 3, 3, y, 3);

    Matrix separate(9);
    mult_mat(separate.data(), 3, x.data(), 3, 3, 3, y.data(), 3, 3);
    Matrix into_y = y;
    // The result overwrites its own operand. Storing entries as they are computed would destroy
    // values that later entries still need, so the product must be complete before it is written
    // back.
    mult_mat(into_y.data(), 3, x.data(), 3, 3, 3, into_y.data(), 3, 3);
    Matrix into_x = x;
    mult_mat(into_x.data(), 3, into_x.data(), 3, 3, 3, y.data(), 3, 3);
    for (int i = 0; i < 9; ++i) {
        EXPECT_DOUBLE_EQ(separate[i], expected[i]);
        EXPECT_DOUBLE_EQ(into_y[i], expected[i]);
        EXPECT_DOUBLE_EQ(into_x[i], expected[i]);
    }
}

TEST(MatrixHelpers, RectangularProduct) {
    const Matrix x{1, 2, 3, 4, 5, 6};  // 2 x 3
    const Matrix y{1, 0, 2, -1, 1, 1, 0, 3, 1, 2, 2, 2};  // 3 x 4
    Matrix z(8);
    // The sizes 2, 3 and 4 all differ, so swapped dimensions cannot pass unnoticed as they could
    // with square operands.
    mult_mat(z.data(), 2, x.data(), 2, 2, 3, y.data(), 3, 4);
    EXPECT_EQ(z, naive_product(x, 2, 3, y, 4));
}

TEST(Cholesky, FactorReproducesTheMatrixAndReadsOnlyTheUpperTriangle) {
    // Lower triangle filled with garbage that must not be read.
    Matrix a{4, 99, 99, 2, 5, 99, -2, 3, 14};
    // The -7 fill shows that the zeros below the diagonal are written by the routine and not left
    // over from initialization.
    Matrix v(9, -7.0);
    int lda = 3, n = 3, info = -1;
    chol_(a.data(), &lda, &n, v.data(), &info);
    ASSERT_EQ(info, 0);
    const Matrix full{4, 2, -2, 2, 5, 3, -2, 3, 14};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double rtr = 0;
            // Entry (i, j) of R'R is the dot product of columns i and j of the factor. Here R has
            // rows (2, 1, -1), (0, 2, 2) and (0, 0, 3), so the last diagonal entry is 1 + 4 + 9 =
            // 14.
            for (int k = 0; k < 3; ++k) rtr += v[k + i * 3] * v[k + j * 3];
            EXPECT_NEAR(rtr, full[i + j * 3], 1e-12);
            if (i > j) {
                EXPECT_EQ(v[i + j * 3], 0.0);
            }
        }
}

TEST(Cholesky, InPlaceAndNotPositiveDefinite) {
    Matrix a{1, 0, 2, 1};  // upper triangle [1 2; . 1]: not positive definite
    int n = 2, info = 0;
    // Input and output are the same array, so the factor replaces the matrix.
    chol_(a.data(), &n, &n, a.data(), &info);
    // The second pivot would be 1 - 2 * 2 = -3, and info gives the position of that failure
    // counted from 1.
    EXPECT_EQ(info, 2);
    EXPECT_EQ(a[1], 0.0);
}

}  // namespace
