// The QR record, the triangular inverse and the engine's block rotation. Results are checked
// through invariants that do not depend on signs or pivot order: R'R equals X'X, orthogonal
// rotations keep crossproducts, residual norms equal those of the normal equations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/threads.h"
#include "linalg/householder.h"
#include "linalg/linalg.h"

namespace {

using Matrix = std::vector<double>;  // column-major

// A'A of the rows x cols block a with leading dimension ld.
Matrix crossprod(const double* a, int ld, int rows, int cols) {
    Matrix c(cols * cols, 0.0);
    for (int i = 0; i < cols; ++i)
        for (int j = 0; j < cols; ++j)
            for (int k = 0; k < rows; ++k) c[i + j * cols] += a[k + i * ld] * a[k + j * ld];
    return c;
}

void expect_near(const Matrix& actual, const Matrix& expected, double tol) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "entry " << i;
}

// Solves the 2 x 2 system [a b; b d] x = r.
std::vector<double> solve2(double a, double b, double d, double r0, double r1) {
    const double det = a * d - b * b;
    return {(d * r0 - b * r1) / det, (a * r1 - b * r0) / det};
}

class SqrtEpsGuard : public ::testing::Test {
protected:
    void SetUp() override { saved_ = sqrt_eps; }
    void TearDown() override { sqrt_eps = saved_; }
    double saved_ = 0.0;
};

using QRRecord = SqrtEpsGuard;

TEST_F(QRRecord, ZeroColumnMovesToTheEndWithZeroBasedPivots) {
    Matrix x{1, 2, 3, 4, 0, 0, 0, 0, 1, -1, 2, 5};  // 4 x 3, column 1 zero
    const Matrix original = x;
    QRDecomp* q = QR(x.data(), 4, 4, 3);
    EXPECT_EQ(q->rank, 2);
    EXPECT_EQ(q->jpvt[0], 0);
    EXPECT_EQ(q->jpvt[1], 2);
    EXPECT_EQ(q->jpvt[2], 1);
    // Only the two leading diagonal entries count: log|R00 R11| = log det(X1'X1) / 2 for the
    // two non-zero columns.
    const Matrix c = crossprod(original.data(), 4, 4, 3);
    const double det = c[0] * c[8] - c[6] * c[6];
    EXPECT_NEAR(QRlogAbsDet(q), 0.5 * std::log(det), 1e-12);
    QRfree(q);
}

TEST_F(QRRecord, StoreRUndoesThePivotAndCutsAtTheRank) {
    // Column 2 = column 0 + column 1: rank 2, no pivoting needed.
    Matrix x{1, 0, 2, 1, 0, 1, 1, 3, 1, 1, 3, 4};
    const Matrix original = x;
    QRDecomp* q = QR(x.data(), 4, 4, 3);
    ASSERT_EQ(q->rank, 2);
    Matrix r(3 * 3, 0.0);
    r[2 + 2 * 3] = 42.0;  // below the cut: must stay untouched
    QRstoreR(q, r.data(), 3);
    EXPECT_EQ(r[2 + 2 * 3], 42.0);
    r[2 + 2 * 3] = 0.0;
    expect_near(crossprod(r.data(), 3, 3, 3), crossprod(original.data(), 4, 4, 3), 1e-12);
    QRfree(q);
}

TEST_F(QRRecord, StoreRPlacesPivotedColumnsBack) {
    Matrix x{0, 0, 0, 1, 2, 3, 1, 0, 1};  // 3 x 3, column 0 zero: moved to the end
    const Matrix original = x;
    QRDecomp* q = QR(x.data(), 3, 3, 3);
    ASSERT_EQ(q->rank, 2);
    Matrix r(9, 0.0);
    QRstoreR(q, r.data(), 3);
    EXPECT_EQ(r[0] + r[1] + r[2], 0.0);
    expect_near(crossprod(r.data(), 3, 3, 3), crossprod(original.data(), 3, 3, 3), 1e-12);
    QRfree(q);
}

TEST_F(QRRecord, SolveAndQtyAgreeWithTheNormalEquations) {
    const Matrix xy{1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 1, 3, 2, 5, 4};  // 5 x 2 design, then y
    Matrix x(xy.begin(), xy.begin() + 10);
    const Matrix y(xy.begin() + 10, xy.end());
    const Matrix c = crossprod(xy.data(), 5, 5, 3);
    const auto beta = solve2(c[0], c[3], c[4], c[6], c[7]);
    const double rss = c[8] - beta[0] * c[6] - beta[1] * c[7];

    QRDecomp* q = QR(x.data(), 5, 5, 2);
    Matrix b(2, 0.0);
    QRsolve(q, y.data(), 5, 1, b.data(), 2);
    EXPECT_NEAR(b[0], beta[0], 1e-12);
    EXPECT_NEAR(b[1], beta[1], 1e-12);

    Matrix qty = y;
    QRqty(q, qty.data(), 5, 1);
    EXPECT_NEAR(d_sum_sqr(qty.data(), 5), d_sum_sqr(y.data(), 5), 1e-12);
    EXPECT_NEAR(d_sum_sqr(qty.data() + 2, 3), rss, 1e-12);
    QRfree(q);
}

TEST_F(QRRecord, SqrtEpsIsSetOnlyWhenZero) {
    // Column 1 differs from column 0 by 1e-5 relative: dependent at tolerance 1e-3 only.
    const Matrix nearly{1, 1, 1, 1, 1 + 1e-5, 1, 1};
    sqrt_eps = 0.0;
    Matrix x = nearly;
    QRDecomp* q = QR(x.data(), 3, 3, 2);
    EXPECT_EQ(sqrt_eps, std::ldexp(1.0, -26));
    EXPECT_EQ(q->rank, 2);
    QRfree(q);

    sqrt_eps = 1e-3;
    x = nearly;
    q = QR(x.data(), 3, 3, 2);
    EXPECT_EQ(sqrt_eps, 1e-3);
    EXPECT_EQ(q->rank, 1);
    QRfree(q);
}

TEST(TriangularInverse, InvertsTheUpperTriangleAndLeavesTheLowerAlone) {
    const int m = 4, ld = 5;
    Matrix t(ld * m, 0.0);
    const double upper[4][4] = {{2, 1, -1, 3}, {0, -3, 2, 1}, {0, 0, 0.5, 4}, {0, 0, 0, 1.5}};
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) t[i + j * ld] = (i > j) ? 77.0 : upper[i][j];
    Matrix inv = t;
    ASSERT_EQ(tri_inverse(inv.data(), ld, m), 0);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            if (i > j) {
                EXPECT_EQ(inv[i + j * ld], 77.0);
                continue;
            }
            double product = 0;  // (T T^-1)[i, j] over the upper triangles
            for (int k = i; k <= j; ++k) product += upper[i][k] * inv[k + j * ld];
            EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-13);
        }
}

TEST(TriangularInverse, ReportsZeroPivots) {
    Matrix t{1, 0, 0, 0, 2, 3, 0, 0, 1, 1, 0, 0, 4, 5, 6, 7};  // zero at diagonal position 3
    const Matrix before = t;
    EXPECT_EQ(tri_inverse(t.data(), 4, 4), 3);
    EXPECT_EQ(t, before);

    Matrix zero{0.0};
    EXPECT_EQ(tri_inverse(zero.data(), 1, 1), 1);
    Matrix nan{std::nan("")};
    EXPECT_EQ(tri_inverse(nan.data(), 1, 1), 0);
    EXPECT_EQ(tri_inverse(nullptr, 1, 0), 0);
}

// The augmented matrix [block; factor, 0] of a QR_and_rotate call, as a dense arows x ncol matrix.
Matrix augmented(const Matrix& block, int nrow, int ncol, const Matrix& factor, int qi) {
    Matrix a((nrow + qi) * ncol, 0.0);
    for (int j = 0; j < ncol; ++j)
        for (int i = 0; i < nrow; ++i) a[i + j * (nrow + qi)] = block[i + j * nrow];
    for (int j = 0; j < qi; ++j)
        for (int i = 0; i < qi; ++i) a[nrow + i + j * (nrow + qi)] = factor[i + j * qi];
    return a;
}

// The trailing crossproduct left after projecting out the first nd columns (the Schur
// complement of A1'A1 in A'A), for nd = 2.
Matrix schur_complement(const Matrix& c, int ncol) {
    const int nd = 2, nt = ncol - nd;
    Matrix s(nt * nt);
    for (int i = 0; i < nt; ++i)
        for (int j = 0; j < nt; ++j) {
            const auto w = solve2(c[0], c[ncol], c[1 + ncol], c[(nd + j) * ncol], c[1 + (nd + j) * ncol]);
            s[i + j * nt] = c[(nd + i) + (nd + j) * ncol] - w[0] * c[(nd + i)] - w[1] * c[(nd + i) + ncol];
        }
    return s;
}

TEST(QRAndRotate, AppendedFactorFillsTheBlockWithResidualRows) {
    const int nrow = 4, ncol = 4, qi = 2;
    Matrix block{1, 2, 0, 1, 0, 1, 1, 3, 2, -1, 4, 0, 1, 1, 1, 2};
    const Matrix factor{0.5, 0, 0.25, 0.75};  // upper triangular, as the engine's factors are
    const Matrix a = augmented(block, nrow, ncol, factor, qi);
    const Matrix c = crossprod(a.data(), nrow + qi, nrow + qi, ncol);
    const Matrix before = block;

    double logdet = 1.0;
    const int rank = QR_and_rotate(block.data(), nrow, nrow, ncol, factor.data(), qi, 2, &logdet, nullptr, 0);
    EXPECT_EQ(rank, 2);
    EXPECT_NEAR(logdet, 1.0 + 0.5 * std::log(c[0] * c[5] - c[4] * c[4]), 1e-12);
    for (int i = 0; i < 2 * nrow; ++i) EXPECT_EQ(block[i], before[i]);  // leading columns kept
    expect_near(crossprod(block.data() + 2 * nrow, nrow, nrow, 2), schur_complement(c, ncol), 1e-12);
}

TEST(QRAndRotate, WithoutFactorLeavesResidualRowsOnTopAndZerosElsewhere) {
    const int nrow = 5, ncol = 3;
    Matrix block{1, 1, 1, 1, 1, 0, 1, 2, 3, 4, 1, 3, 2, 5, 4};
    const Matrix c = crossprod(block.data(), nrow, nrow, ncol);
    QR_and_rotate(block.data(), nrow, nrow, ncol, nullptr, 0, 2, nullptr, nullptr, 0);
    for (int i = 0; i < 2 * nrow; ++i) EXPECT_EQ(block[i], 0.0);
    EXPECT_EQ(block[2 * nrow + 3], 0.0);
    EXPECT_EQ(block[2 * nrow + 4], 0.0);
    EXPECT_NEAR(d_sum_sqr(block.data() + 2 * nrow, 3), schur_complement(c, ncol)[0], 1e-12);
}

TEST(QRAndRotate, StoresTheFactorAndTheRotatedTopRows) {
    const int nrow = 4, ncol = 4, qi = 2, ld = 3;
    Matrix block{1, 2, 0, 1, 0, 1, 1, 3, 2, -1, 4, 0, 1, 1, 1, 2};
    const Matrix factor{0.5, 0, 0.25, 0.75};
    const Matrix a = augmented(block, nrow, ncol, factor, qi);
    Matrix store(ld * ncol, 0.0);
    store[2] = store[2 + ld] = 9.0;  // row 2 is below R's rows: untouched
    QR_and_rotate(block.data(), nrow, nrow, ncol, factor.data(), qi, 2, nullptr, store.data(), ld);
    EXPECT_EQ(store[2], 9.0);
    EXPECT_EQ(store[2 + ld], 9.0);
    // The two stored rows and the residual rows together are Q'A: same crossproduct as A.
    Matrix rotated(6 * ncol, 0.0);
    for (int j = 0; j < ncol; ++j) {
        for (int i = 0; i < 2; ++i) rotated[i + j * 6] = store[i + j * ld];
        if (j >= 2)
            for (int i = 0; i < nrow; ++i) rotated[2 + i + j * 6] = block[i + j * nrow];
    }
    expect_near(crossprod(rotated.data(), 6, 6, ncol), crossprod(a.data(), 6, 6, ncol), 1e-12);
    EXPECT_EQ(store[1], 0.0);  // R is upper triangular
}

TEST(QRAndRotate, FewerRowsThanDecomposedColumnsZeroesTheBlock) {
    Matrix block{3, 1, 2};  // 1 x 3
    const int rank = QR_and_rotate(block.data(), 1, 1, 3, nullptr, 0, 2, nullptr, nullptr, 0);
    EXPECT_LE(rank, 1);
    EXPECT_EQ(block, (Matrix{0, 0, 0}));
}

TEST(QRAndRotate, ScratchReuseGivesIdenticalResults) {
    const Matrix start{1, 2, 0, 1, 0, 1, 1, 3, 2, -1, 4, 0, 1, 1, 1, 2};
    const Matrix factor{0.5, 0, 0.25, 0.75};
    Matrix fresh = start, reused = start, other{5, 4, 3, 2, 1, 0};
    QR_and_rotate(fresh.data(), 4, 4, 4, factor.data(), 2, 2, nullptr, nullptr, 0);
    quor::RotateScratch scratch;
    quor::qr_and_rotate(other.data(), 3, 3, 2, nullptr, 0, 1, nullptr, nullptr, 0, scratch);
    quor::qr_and_rotate(reused.data(), 4, 4, 4, factor.data(), 2, 2, nullptr, nullptr, 0, scratch);
    EXPECT_EQ(fresh, reused);
}

// A tall n x 4 block: an intercept, two covariates, and a column that is zero in the first
// half of the rows (zero in whole blocks of the blocked decomposition), then the response.
Matrix tall_block(int n) {
    Matrix a(n * 5);
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / n;
        a[i] = 1.0;
        a[i + n] = std::sin(7.0 * i);
        a[i + 2 * n] = t * t;
        a[i + 3 * n] = i < n / 2 ? 0.0 : std::cos(3.0 * i);
        a[i + 4 * n] = 2.0 + std::sin(11.0 * i) + t;
    }
    return a;
}

// Runs qr_and_rotate or tall_qr_and_rotate on the block: the stored rows (4 x 5), the
// log-determinant, the rank and the block afterwards.
struct Rotated {
    Matrix store, block;
    double logdet = 0.0;
    int rank = 0;
};
Rotated rotate(Matrix block, int n, bool tall) {
    Rotated r;
    r.store.assign(4 * 5, 0.0);
    quor::RotateScratch scratch;
    r.rank = tall ? quor::tall_qr_and_rotate(block.data(), n, n, 5, 4, &r.logdet, r.store.data(), 4, scratch)
                  : quor::qr_and_rotate(block.data(), n, n, 5, nullptr, 0, 4, &r.logdet, r.store.data(), 4, scratch);
    r.block = std::move(block);
    return r;
}

TEST(TallQRAndRotate, AgreesWithOneDecompositionOfTheWhole) {
    const int n = 20000;  // five blocks, the last one short
    ASSERT_TRUE(quor::is_tall(n, 4));
    ASSERT_FALSE(quor::is_tall(100, 4));
    const Matrix a = tall_block(n);
    const Rotated whole = rotate(a, n, false), blocked = rotate(a, n, true);
    EXPECT_EQ(blocked.rank, whole.rank);
    EXPECT_NEAR(blocked.logdet, whole.logdet, 1e-12 * std::fabs(whole.logdet));
    // R and Q'y agree up to the signs of the rows: the stored rows' crossproducts are equal.
    const Matrix c_whole = crossprod(whole.store.data(), 4, 4, 5), c_blocked = crossprod(blocked.store.data(), 4, 4, 5);
    for (size_t i = 0; i < c_whole.size(); ++i) EXPECT_NEAR(c_blocked[i], c_whole[i], 1e-9 * std::fabs(c_whole[0]));
    // The response's remainder: the same norm in the first n - 4 rows, zeros elsewhere.
    EXPECT_NEAR(d_sum_sqr(blocked.block.data() + 4 * n, n - 4), d_sum_sqr(whole.block.data() + 4 * n, n - 4),
                1e-9 * d_sum_sqr(whole.block.data() + 4 * n, n - 4));
    for (int k = n - 4; k < n; ++k) EXPECT_EQ(blocked.block[k + 4 * n], 0.0);
    for (int k = 0; k < 4 * n; ++k) ASSERT_EQ(blocked.block[k], 0.0);
}

TEST(TallQRAndRotate, IdenticalOnOneAndOnSeveralThreads) {
    const int n = 20000;
    const Matrix a = tall_block(n);
    quor::set_thread_count(1);
    const Rotated one = rotate(a, n, true);
    quor::set_thread_count(4);
    const Rotated four = rotate(a, n, true);
    quor::set_thread_count(1);
    EXPECT_EQ(one.store, four.store);
    EXPECT_EQ(one.block, four.block);
    EXPECT_EQ(one.logdet, four.logdet);
}

// The plain reflections of a block whose leading columns LINPACK keeps in order give LINPACK's
// factor rows (its sign convention too) and the same remainder; a column within the margin of
// the span of those before it is left to LINPACK.
TEST(ReflectInOrder, AgreesWithLinpackWhereItKeepsTheOrderAndDeclinesNearTheSpan) {
    const int n = 5, ncol = 4, q = 2;
    const Matrix start{1, 1, 1, 1, 1, -2, 0.5, 1, 3, -1, 0.3, -1, 2, 0.7, 1, 4, 1, -3, 2, 0.5};
    Matrix plain = start, linpack = start;
    ASSERT_TRUE(quor::reflect_columns_in_order(plain.data(), n, ncol, q, 1e-6));
    Matrix store(q * ncol, 0.0);
    QR_and_rotate(linpack.data(), n, n, ncol, nullptr, 0, q, nullptr, store.data(), q);
    for (int c = 0; c < ncol; ++c)
        for (int r = 0; r < q; ++r) EXPECT_NEAR(plain[r + c * n], store[r + c * q], 1e-12) << r << ", " << c;
    // LINPACK leaves the remainder of the trailing columns on top of the block.
    Matrix remainder_plain, remainder_linpack;
    for (int c = q; c < ncol; ++c)
        for (int r = 0; r < n - q; ++r) {
            remainder_plain.push_back(plain[q + r + c * n]);
            remainder_linpack.push_back(linpack[r + c * n]);
        }
    expect_near(crossprod(remainder_plain.data(), n - q, n - q, ncol - q),
                crossprod(remainder_linpack.data(), n - q, n - q, ncol - q), 1e-12);

    // The second column a multiple of the first but for 1e-8 of its norm, then a zero column.
    Matrix near = start;
    for (int r = 0; r < n; ++r) near[r + n] = 2 * near[r] + (r == 0 ? 1e-8 : 0.0);
    EXPECT_FALSE(quor::reflect_columns_in_order(near.data(), n, ncol, q, 1e-6));
    Matrix zero = start;
    for (int r = 0; r < n; ++r) zero[r] = 0.0;
    EXPECT_FALSE(quor::reflect_columns_in_order(zero.data(), n, ncol, q, 1e-6));
}

}  // namespace
