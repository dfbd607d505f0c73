// The symmetric eigensolver against known spectra and the defining relations A Z = Z diag(w),
// Z'Z = I.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "linalg/linalg.h"

namespace {

using Matrix = std::vector<double>;

// Results of one call to the solver; vectors holds one eigenvector per column.
struct Eigen {
    std::vector<double> values;
    Matrix vectors;
    int ierr;
};

// The matrix is taken by value, so whatever the solver does to its input stays out of the caller's
// copy. nm is the leading dimension of both a and the vectors.
Eigen solve(Matrix a, int n, int nm, bool vectors) {
    // The -99 fill shows which outputs were written, and ierr starts at -1 so that a 0 must come
    // from the solver.
    Eigen out{std::vector<double>(n, -99.0), Matrix(nm * n, -99.0), -1};
    std::vector<double> fv1(n), fv2(n);
    int matz = vectors ? 1 : 0;
    rs_(&nm, &n, a.data(), out.values.data(), &matz, out.vectors.data(), fv1.data(), fv2.data(), &out.ierr);
    return out;
}

// Checks A z_k = w_k z_k and orthonormality for the n x n symmetric a.
void expect_eigen_decomposition(const Matrix& a, int n, const Eigen& e, double tol) {
    for (int k = 0; k < n; ++k) {
        for (int i = 0; i < n; ++i) {
            // Row i of A z_k, compared with the same entry of w_k z_k.
            double az = 0;
            for (int j = 0; j < n; ++j) az += a[i + j * n] * e.vectors[j + k * n];
            EXPECT_NEAR(az, e.values[k] * e.vectors[i + k * n], tol);
        }
        // Running l over each column covers both unit length (k = l) and orthogonality (k != l).
        for (int l = 0; l < n; ++l) {
            double zz = 0;
            for (int i = 0; i < n; ++i) zz += e.vectors[i + k * n] * e.vectors[i + l * n];
            EXPECT_NEAR(zz, k == l ? 1.0 : 0.0, tol);
        }
    }
}

TEST(Eigensolver, DiagonalMatrixGivesSortedValuesAndAPermutation) {
    const Matrix a{3, 0, 0, 0, -1, 0, 0, 0, 2};
    const Eigen e = solve(a, 3, 3, true);
    ASSERT_EQ(e.ierr, 0);
    // Exact comparison is possible because a diagonal matrix needs no rotation that would round.
    EXPECT_EQ(e.values, (std::vector<double>{-1, 2, 3}));
    // Column k is +-e_j for the j holding the k-th smallest diagonal entry.
    const int where[3] = {1, 2, 0};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(std::fabs(e.vectors[i + k * 3]), i == where[k] ? 1.0 : 0.0);
}

TEST(Eigensolver, KnownSpectrumOfATridiagonalToeplitzMatrix) {
    // 2 on the diagonal, -1 beside it: eigenvalues 2 - 2 cos(k pi / (n + 1)).
    const int n = 6;
    Matrix a(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        a[i + i * n] = 2;
        if (i + 1 < n) a[i + 1 + i * n] = a[i + (i + 1) * n] = -1;
    }
    // The two settings of matz are both checked, since asking for values alone must give the same
    // spectrum.
    for (bool vectors : {true, false}) {
        const Eigen e = solve(a, n, n, vectors);
        ASSERT_EQ(e.ierr, 0);
        // The formula counts from 1, hence k + 1. Its cosine falls as k grows, so the values come
        // out ascending, starting at 2 - 2 cos(pi / 7), about 0.198.
        for (int k = 0; k < n; ++k)
            EXPECT_NEAR(e.values[k], 2 - 2 * std::cos((k + 1) * M_PI / (n + 1)), 1e-13);
        if (vectors) expect_eigen_decomposition(a, n, e, 1e-13);
    }
}

TEST(Eigensolver, DenseMatrixReadsOnlyItsLowerTriangle) {
    const int n = 4;
    const Matrix full{4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1};
    Matrix lower = full;
    // In column-major storage i < j is the strict upper triangle; a read of it would bring 1e6
    // into the results.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < j; ++i) lower[i + j * n] = 1e6;  // must not be read
    const Eigen e = solve(lower, n, n, true);
    ASSERT_EQ(e.ierr, 0);
    // The check uses the full matrix, so it passes only if the lower triangle alone determined the
    // result.
    expect_eigen_decomposition(full, n, e, 1e-12);
    for (int k = 1; k < n; ++k) EXPECT_LE(e.values[k - 1], e.values[k]);
    // The eigenvalues must add up to the trace, here 4 + 2 + 3 - 1 = 8.
    double trace = 0, sum = 0;
    for (int k = 0; k < n; ++k) trace += full[k + k * n], sum += e.values[k];
    EXPECT_NEAR(sum, trace, 1e-12);

    const Eigen values_only = solve(lower, n, n, false);
    ASSERT_EQ(values_only.ierr, 0);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(values_only.values[k], e.values[k], 1e-12);
}

TEST(Eigensolver, RepeatedEigenvalueKeepsOrthonormalVectors) {
    // J - I for the 3 x 3 all-ones J: eigenvalues -1, -1, 2.
    const Matrix a{0, 1, 1, 1, 0, 1, 1, 1, 0};
    const Eigen e = solve(a, 3, 3, true);
    ASSERT_EQ(e.ierr, 0);
    // The vectors for -1 may be any orthonormal basis of a plane, so the test checks the defining
    // relations rather than particular entries.
    EXPECT_NEAR(e.values[0], -1, 1e-14);
    EXPECT_NEAR(e.values[1], -1, 1e-14);
    EXPECT_NEAR(e.values[2], 2, 1e-14);
    expect_eigen_decomposition(a, 3, e, 1e-14);
}

TEST(Eigensolver, LargerLeadingDimensionAndOrderOne) {
    // A 2 x 2 problem stored with leading dimension 3.
    const Matrix a{2, 1, 77, 1, 2, 77};
    // With nm = 3 the second column starts at element 3, and the 77s are padding that would change
    // the spectrum if read.
    Eigen e = solve(a, 2, 3, true);
    ASSERT_EQ(e.ierr, 0);
    EXPECT_NEAR(e.values[0], 1, 1e-15);
    EXPECT_NEAR(e.values[1], 3, 1e-15);
    // An eigenvector is fixed only up to its sign, so the magnitude is compared.
    EXPECT_NEAR(std::fabs(e.vectors[0]), std::sqrt(0.5), 1e-15);

    e = solve(Matrix{5}, 1, 1, true);
    EXPECT_EQ(e.ierr, 0);
    EXPECT_EQ(e.values[0], 5);
    EXPECT_EQ(e.vectors[0], 1);
}

TEST(Eigensolver, OrderAboveLeadingDimensionIsRefusedUntouched) {
    const Eigen e = solve(Matrix{1, 2, 3, 4}, 2, 1, true);
    // The order 2 exceeds the leading dimension 1, and the code reported is ten times the order.
    // The fills of -99 must survive.
    EXPECT_EQ(e.ierr, 20);
    EXPECT_EQ(e.values, (std::vector<double>{-99, -99}));
    EXPECT_EQ(e.vectors, (Matrix{-99, -99}));
}

TEST(Eigensolver, NotANumberIsReportedAsNoConvergence) {
    const double nan = std::nan("");
    for (bool vectors : {true, false}) {
        const Eigen e = solve(Matrix{1, nan, nan, 2}, 2, 2, vectors);
        // Comparisons with NaN are false, so the solver has to give up with a code; it names the
        // first eigenvalue here.
        EXPECT_EQ(e.ierr, 1);
    }
}

TEST(Eigensolver, PythagAndEpslon) {
    struct Case {
        double a, b, expected;
    };
    // Squaring 1e-300 underflows to zero, so a plain sqrt(a * a + b * b) would lose that case. The
    // tolerance is relative, which makes the 0, 0 case an exact comparison.
    for (const Case& c : {Case{3, 4, 5}, Case{0, 0, 0}, Case{-5, 12, 13}, Case{1e-300, 1e-300, std::sqrt(2.0) * 1e-300}}) {
        double a = c.a, b = c.b;
        EXPECT_NEAR(pythag_(&a, &b), c.expected, 1e-15 * std::fabs(c.expected));
    }
    // Squaring either argument would overflow, yet the result, about 0.71 * DBL_MAX, is
    // representable.
    double big = DBL_MAX / 2;
    const double h = pythag_(&big, &big);
    EXPECT_TRUE(std::isfinite(h));
    EXPECT_NEAR(h / big, std::sqrt(2.0), 1e-15);
    // Arguments on which the iteration would never end.
    double nan = std::nan(""), inf = INFINITY, three = 3;
    EXPECT_TRUE(std::isnan(pythag_(&nan, &three)));
    EXPECT_TRUE(std::isnan(pythag_(&three, &nan)));
    EXPECT_EQ(pythag_(&inf, &inf), inf);
    EXPECT_EQ(pythag_(&three, &inf), inf);
    double minus_eight = -8;
    // The spacing 2^-52 is scaled by the magnitude of the argument, and the sign is dropped.
    EXPECT_EQ(epslon_(&minus_eight), 8 * std::ldexp(1.0, -52));
}

}  // namespace
