// The dimensions record, the parameter maps and the finite-difference design: what R
// cannot reach directly.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mixed/loglik_state.h"
#include "fixtures.h"
#include "mixed/mixed.h"
#include "routines/dims_list.h"
#include "r_session.h"

namespace {

using quor_test::slope_dims;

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
    // A scalar that no int can hold is refused without R's coercion (which would warn).
    ASSERT_TRUE(quor_test::run_r("options(warn = 2)"));
    for (const char* code : {"list(N = 1e10)", "list(N = NA_integer_)", "list(N = 2.5)", "list(N = 'six')"}) {
        SEXP bad = Rf_protect(quor_test::evaluate_text(const_cast<char*>(code)));
        try {
            dimS(bad);
            ADD_FAILURE() << "no error for " << code;
        } catch (const quor::Error& e) {
            EXPECT_EQ(std::string(e.what()), "dims component \"N\" must be a whole number") << code;
        }
        Rf_unprotect(1);
    }
    ASSERT_TRUE(quor_test::run_r("options(warn = 0)"));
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

// The restricted log-likelihood of the slope model, without the terms that depend on N and
// p only, computed densely: each group's V = Z Psi Z' + I with Psi = (D'D)^-1 for the
// log-Cholesky factor D of theta, the generalized least-squares intercept, then
// -log|V| / 2 - log(1'V^-1 1) / 2 - (N - p) / 2 log(r'V^-1 r).
double dense_reml(const quor_test::SlopeModel& m, const double* theta) {
    const double d00 = std::exp(theta[0]), d11 = std::exp(theta[1]), d01 = theta[2];
    // Psi = D^-1 D^-T for the upper-triangular D.
    const double i00 = 1 / d00, i11 = 1 / d11, i01 = -d01 / (d00 * d11);
    const double psi[2][2] = {{i00 * i00 + i01 * i01, i01 * i11}, {i01 * i11, i11 * i11}};
    double logdet = 0, a = 0, b = 0;
    std::vector<std::vector<double>> inverses;
    for (int g = 0; g < 2; ++g) {
        // V and its inverse by Gauss-Jordan elimination on [V | I].
        double w[3][6] = {};
        for (int r = 0; r < 3; ++r) {
            const double zr[2] = {1, m.x[3 * g + r]};
            for (int c = 0; c < 3; ++c) {
                const double zc[2] = {1, m.x[3 * g + c]};
                double v = r == c ? 1.0 : 0.0;
                for (int k = 0; k < 2; ++k)
                    for (int l = 0; l < 2; ++l) v += zr[k] * psi[k][l] * zc[l];
                w[r][c] = v;
            }
            w[r][3 + r] = 1.0;
        }
        for (int k = 0; k < 3; ++k) {
            const double pivot = w[k][k];
            logdet += std::log(pivot);
            for (int c = 0; c < 6; ++c) w[k][c] /= pivot;
            for (int r = 0; r < 3; ++r)
                if (r != k) {
                    const double f = w[r][k];
                    for (int c = 0; c < 6; ++c) w[r][c] -= f * w[k][c];
                }
        }
        std::vector<double> inverse(9);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                inverse[r + 3 * c] = w[r][3 + c];
                a += w[r][3 + c];
                b += w[r][3 + c] * m.y[3 * g + c];
            }
        inverses.push_back(inverse);
    }
    const double beta = b / a;
    double rss = 0;
    for (int g = 0; g < 2; ++g)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                rss += (m.y[3 * g + r] - beta) * inverses[g][r + 3 * c] * (m.y[3 * g + c] - beta);
    return -0.5 * logdet - 0.5 * std::log(a) - (6 - 1) / 2.0 * std::log(rss);
}

TEST(FiniteDifferences, MinimizerCallbacksAgreeWithADenseLikelihood) {
    quor_test::SlopeModel model;
    quor::DimsHandle dd(dims(model.v.data()));
    std::vector<double> work(model.zx.size()), factors(4, 0.0);
    int codes[1] = {1}, kinds[1] = {4};  // REML, log-Cholesky

    using namespace quor::loglik_state;
    cur_dims = dd.get();
    cur_codes = codes;
    cur_pdKind = kinds;
    cur_DmHalf = factors.data();
    zx_saved = model.zx.data();
    zx_work = work.data();
    zxdim = static_cast<int64_t>(model.zx.size());

    std::vector<double> theta{0.3, -0.2, 0.1};
    int n = 3, nf = 0;
    double f = 0;
    mixed_calcf(&n, theta.data(), &nf, &f);
    std::vector<double> g(3), packed(6);
    mixed_calcgh(&n, theta.data(), &nf, g.data(), packed.data());
    cur_DmHalf = zx_saved = zx_work = nullptr;
    cur_dims = nullptr;

    auto minus_dense = [&](std::vector<double> t) { return -dense_reml(model, t.data()); };
    EXPECT_NEAR(f, minus_dense(theta), 1e-12);
    // Central differences of the dense function: the gradient, then the Hessian's rows of
    // the lower triangle.
    auto shifted = [&](int i, double hi, int l, double hl) {
        std::vector<double> t = theta;
        t[i] += hi;
        t[l] += hl;
        return minus_dense(t);
    };
    const double h = 1e-5, k = 1e-4;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(g[i], (shifted(i, h, i, 0) - shifted(i, -h, i, 0)) / (2 * h), 1e-7) << "gradient " << i;
    for (int i = 0, at = 0; i < 3; ++i)
        for (int l = 0; l <= i; ++l, ++at) {
            const double second = (shifted(i, k, l, k) - shifted(i, k, l, -k) - shifted(i, -k, l, k) +
                                   shifted(i, -k, l, -k)) / (4 * k * k);
            // The engine's design steps by s = 6.06e-6 theta: its second differences carry a
            // rounding error of a few eps |f| / (s_i s_l).
            const double s_i = 6.055454452393348e-6 * theta[i], s_l = 6.055454452393348e-6 * theta[l];
            const double rounding = 20 * 2.220446049250313e-16 * std::fabs(f) / std::fabs(s_i * s_l);
            EXPECT_NEAR(packed[at], second, rounding + 1e-4) << "Hessian (" << i << ", " << l << ")";
        }
}

}  // namespace
