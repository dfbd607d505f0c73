// The dimensions record, the parameter maps and the finite-difference design: what R
// cannot reach directly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mixed/loglik_state.h"
#include "pdmat/pdmat.h"
#include "r_session.h"

namespace {

// Two groups of three observations, random intercept and slope (q = 2), one fixed effect.
std::vector<int> slope_dims() {
    return {6, 6, 4, 1, 6, 2, 0, 0, 2, 1, 1, 0, 4, 4, 2, 1, 1, 2, 1, 0,
            0, 3, 12, 18, 3, 3, 6, 6, 0, 2, 16, 23, 0, 2, 12, 18, 2, 2, 5, 6};
}

TEST(DimsRecord, PointsIntoTheVectorLevelByLevel) {
    std::vector<int> v = slope_dims();
    quor::DimsHandle dd(dims(v.data()));
    EXPECT_EQ(dd->N, 6);
    EXPECT_EQ(dd->ZXcols, 4);
    EXPECT_EQ(dd->Srows, 6);
    EXPECT_EQ(dd->q, v.data() + 5);
    EXPECT_EQ(dd->nrot, v.data() + 17);
    EXPECT_EQ(dd->ZXoff[0], v.data() + 20);
    EXPECT_EQ(dd->ZXoff[1], v.data() + 22);
    EXPECT_EQ(dd->DecLen[2], v.data() + 39);
    dd->ZXlen[1][0] = 42;  // the record writes into the caller's vector
    EXPECT_EQ(v[26], 42);
}

TEST(DimsRecord, EmptyLevelSharesItsPointerWithTheNextLevel) {
    std::vector<int> v{0, 0, 2, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 2, 1, 0,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    quor::DimsHandle dd(dims(v.data()));
    for (int** table : {dd->ZXoff, dd->ZXlen, dd->SToff, dd->DecOff, dd->DecLen}) EXPECT_EQ(table[0], table[1]);
}

TEST(DimsRecord, FromANamedListIndexesTheSameOffsets) {
    std::vector<int> v = slope_dims();
    quor::DimsHandle flat(dims(v.data()));
    const char* code =
        "list(N = 6L, ZXrows = 6, ZXcols = 4L, Q = 1L, Srows = 6L, q = c(2L, 0L, 0L),"
        " ngrp = c(2L, 1L, 1L), DmOff = c(0L, 4L, 4L), ncol = c(2L, 1L, 1L), nrot = c(2L, 1L, 0L),"
        " ZXoff = list(c(0L, 3L), 12L, 18L), ZXlen = list(c(3L, 3L), 6L, 6L),"
        " SToff = list(c(0L, 2L), 16L, 23L), DecOff = list(c(0L, 2L), 12L, 18L),"
        " DecLen = list(c(2L, 2L), 5L, 6L), ZXoff = 'shadowed')";
    SEXP list = Rf_protect(quor_test::evaluate_text(const_cast<char*>(code)));
    quor::DimsHandle named(dimS(list));
    EXPECT_EQ(named->ZXrows, 6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(named->ncol[i], flat->ncol[i]);
        for (int j = 0; j < flat->ngrp[i]; ++j) {
            EXPECT_EQ(named->ZXoff[i][j], flat->ZXoff[i][j]);
            EXPECT_EQ(named->SToff[i][j], flat->SToff[i][j]);
            EXPECT_EQ(named->DecLen[i][j], flat->DecLen[i][j]);
        }
    }
    EXPECT_EQ(getListElement(list, "missing"), R_NilValue);
    EXPECT_EQ(TYPEOF(getListElement(list, "ZXoff")), VECSXP);  // the first of two
    Rf_unprotect(1);
}

TEST(DimsRecord, ListComponentsThatCannotBeIndexedAreRefused) {
    SEXP list = Rf_protect(quor_test::evaluate_text(const_cast<char*>(
        "list(N = 6L, ZXrows = 6L, ZXcols = 4L, Q = 1L, Srows = 6L, q = c(2, 0, 0))")));
    EXPECT_THROW(dimS(list), quor::Error);  // q is double, not integer
    Rf_unprotect(1);
}

TEST(Parametrizations, CountsAndSkippedLevels) {
    // Three levels of order 2, 1, 2; the middle one has an unknown code.
    // Q = 3 with no groups: q = (2, 1, 2), DmOff = (0, 4, 5, 9, 9).
    std::vector<int> v{0, 0, 7, 3, 0, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5, 9, 9,
                       2, 1, 2, 1, 1, 5, 4, 2, 1, 0};
    quor::DimsHandle dd(dims(v.data()));
    struct Case {
        std::vector<int> kinds;
        int count;
    };
    for (const Case& c : {Case{{0, 1, 4}, 3 + 1 + 3}, Case{{1, 2, 2}, 2 + 1 + 1}, Case{{3, 5, -1}, 2},
                          Case{{4, -1, 1}, 3 + 2}})
        EXPECT_EQ(count_DmHalf_pars(dd.get(), const_cast<int*>(c.kinds.data())), c.count);

    // Log-Cholesky, skipped, diagonal: the third level reads right after the first.
    std::vector<int> kinds{4, 7, 1};
    std::vector<double> theta{0.1, 0.2, 0.5, -0.3, 0.4};
    std::vector<double> factors(9, -1.0);
    factors[0 + 1] = 0.0;  // entries the kinds do not write hold zero; the skipped block -1
    factors[5 + 1] = factors[5 + 2] = 0.0;
    generate_DmHalf(factors.data(), dd.get(), kinds.data(), theta.data());
    EXPECT_DOUBLE_EQ(factors[0], std::exp(0.1));
    EXPECT_DOUBLE_EQ(factors[2], 0.5);
    EXPECT_DOUBLE_EQ(factors[3], std::exp(0.2));
    EXPECT_EQ(factors[4], -1.0);  // the skipped level is untouched
    EXPECT_DOUBLE_EQ(factors[5], std::exp(-0.3));
    EXPECT_DOUBLE_EQ(factors[8], std::exp(0.4));
    EXPECT_EQ(factors[6], 0.0);
    EXPECT_EQ(factors[7], 0.0);
}

TEST(Parametrizations, IdentityConsumesItsParameterEvenForAnEmptyLevel) {
    // Q = 2: an empty level (q = 0) below a level of order 1.
    std::vector<int> v{0, 0, 3, 2, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1,
                       3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    quor::DimsHandle dd(dims(v.data()));
    std::vector<int> kinds{2, 1};
    std::vector<double> theta{9.0, 0.25};
    std::vector<double> factors(1, 0.0);
    EXPECT_EQ(count_DmHalf_pars(dd.get(), kinds.data()), 2);
    generate_DmHalf(factors.data(), dd.get(), kinds.data(), theta.data());
    EXPECT_DOUBLE_EQ(factors[0], std::exp(0.25));
}

// Records the points at which the design evaluates a quadratic with known derivatives.
std::vector<std::vector<double>> evaluated;

double quadratic(const double* x) {
    evaluated.emplace_back(x, x + 3);
    return 1 + 2 * x[0] - x[1] + 3 * x[0] * x[0] + 0.5 * x[1] * x[1] - x[2] * x[2] +
           0.7 * x[0] * x[1] + 1.1 * x[1] * x[2] - 0.4 * x[0] * x[2];
}

TEST(FiniteDifferences, RecoverAQuadraticExactlyUpToRounding) {
    const std::vector<double> theta{0.5, -2.0, 0.0};
    std::vector<double> result(1 + 3 + 9);
    evaluated.clear();
    quor::fd_grad_hess(quadratic, theta.data(), 3, result.data());
    ASSERT_EQ(evaluated.size(), 10u);
    const double x0 = 0.5, x1 = -2.0, x2 = 0.0;
    EXPECT_NEAR(result[0], quadratic(theta.data()), 1e-12);
    EXPECT_NEAR(result[1], 2 + 6 * x0 + 0.7 * x1 - 0.4 * x2, 1e-7);
    EXPECT_NEAR(result[2], -1 + x1 + 0.7 * x0 + 1.1 * x2, 1e-7);
    EXPECT_NEAR(result[3], -2 * x2 + 1.1 * x1 - 0.4 * x0, 1e-7);
    const double hessian[9] = {6, 0.7, -0.4, 0.7, 1, 1.1, -0.4, 1.1, -2};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(result[4 + k], hessian[k], 1e-3) << "entry " << k;

    // Steps: relative and signed, absolute at zero; the cross points are e_i + e_k, i < k.
    const double h = 6.055454452393348e-6;
    EXPECT_EQ(evaluated[1][0], 0.5 + 0.5 * h);
    EXPECT_EQ(evaluated[2][1], -2.0 + -2.0 * h);  // "+e_1" lies on the decreasing side
    EXPECT_EQ(evaluated[5][1], -2.0 - -2.0 * h);
    EXPECT_EQ(evaluated[3][2], h);
    EXPECT_EQ(evaluated[7][0], 0.5 + 0.5 * h);  // (0, 1)
    EXPECT_EQ(evaluated[7][1], -2.0 + -2.0 * h);
    EXPECT_EQ(evaluated[9][0], 0.5);  // (1, 2)
    EXPECT_EQ(evaluated[9][2], h);
}

double cubic(const double* x) { return x[0] * x[0] * x[0]; }

TEST(FiniteDifferences, OneParameterUsesTheClassicalFormulas) {
    const double theta = 1.3, s = theta * 6.055454452393348e-6;
    std::vector<double> result(3);
    quor::fd_grad_hess(cubic, &theta, 1, result.data());
    const double plus = theta + s, minus = theta - s;
    const double fp = plus * plus * plus, fm = minus * minus * minus, f0 = theta * theta * theta;
    EXPECT_NEAR(result[1], (fp - fm) / (2 * s), 1e-9);
    EXPECT_NEAR(result[2], (fp - 2 * f0 + fm) / (s * s), 1e-4);
    EXPECT_NEAR(result[2], 6 * theta, 1e-3);
}

TEST(FiniteDifferences, MinimizerCallbacksShareTheDesignAndPackTheHessian) {
    std::vector<int> v = slope_dims();
    quor::DimsHandle dd(dims(v.data()));
    // Columns: intercept, x (random), intercept (fixed), response.
    const double x[6] = {0, 1, 2, 0, 1, 2}, y[6] = {1.0, 2.5, 2.9, 0.2, 1.1, 3.3};
    std::vector<double> zx;
    for (int j = 0; j < 6; ++j) zx.push_back(1.0);
    zx.insert(zx.end(), x, x + 6);
    for (int j = 0; j < 6; ++j) zx.push_back(1.0);
    zx.insert(zx.end(), y, y + 6);
    std::vector<double> work(zx.size()), factors(4, 0.0);
    int codes[1] = {1}, kinds[1] = {4};

    using namespace quor::loglik_state;
    cur_dims = dd.get();
    cur_codes = codes;
    cur_pdKind = kinds;
    cur_DmHalf = factors.data();
    zx_saved = zx.data();
    zx_work = work.data();
    zxdim = static_cast<int64_t>(zx.size());

    std::vector<double> theta{0.3, -0.2, 0.1};
    int n = 3, nf = 0;
    double f = 0;
    mixed_calcf(&n, theta.data(), &nf, &f);
    std::vector<double> g(3), packed(6), direct(13);
    mixed_calcgh(&n, theta.data(), &nf, g.data(), packed.data());
    quor::fd_grad_hess(
        [](const double* t) {
            int n3 = 3, none = 0;
            double value = 0;
            mixed_calcf(&n3, const_cast<double*>(t), &none, &value);
            return value;
        },
        theta.data(), 3, direct.data());
    cur_DmHalf = zx_saved = zx_work = nullptr;
    cur_dims = nullptr;

    EXPECT_NEAR(f, direct[0], 1e-12);  // the design's value passes through the solve
    for (int i = 0; i < 3; ++i) EXPECT_EQ(g[i], direct[1 + i]);
    const double* H = direct.data() + 4;
    const double expected[6] = {H[0], H[3], H[4], H[6], H[7], H[8]};  // rows of the lower triangle
    for (int k = 0; k < 6; ++k) EXPECT_EQ(packed[k], expected[k]);
}

}  // namespace
