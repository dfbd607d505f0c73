// Parameters from factors, the analytic gradient and the back-substitution errors: the
// parts of the fit that R cannot reach on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"
#include "mixed/mixed.h"

namespace {

using Matrix = std::vector<double>;

// Q = 3 levels of order 3, 1 and 2 with no groups: DmOff = (0, 9, 10, 14, 14).
std::vector<int> three_levels() {
    // Each offset adds the square of the level's order to the one before: 0, 0 + 9 = 9, 9 + 1 =
    // 10, 10 + 4 = 14. The three factor blocks therefore need 14 elements.
    return {0, 0, 7, 3, 0, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 9, 10, 14, 14,
            3, 1, 2, 1, 1, 4, 3, 1, 1, 0};
}

// Computes A'A for a column-major q x q block. Two factors that differ only in the signs of their
// rows give the same result.
Matrix crossprod(const double* a, int q) {
    Matrix c(q * q, 0.0);
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j)
            for (int k = 0; k < q; ++k) c[i + j * q] += a[k + i * q] * a[k + j * q];
    return c;
}

TEST(ParametersFromFactors, InvertTheFactorMapForEveryKind) {
    std::vector<int> v = three_levels();
    quor::DimsHandle dd(dims(v.data()));
    struct Case {
        std::vector<int> kinds;
        std::vector<double> theta;
    };
    // The number of parameters depends on kind and order q: kinds 0 and 4 take q(q + 1)/2, kind 1
    // takes q and kind 2 takes one. For orders 3, 1 and 2 the first case needs 6 + 1 + 3 = 10, the
    // last 3 + 1 + 2 = 6.
    const std::vector<Case> cases{
        {{0, 2, 4}, {0.3, -0.2, 0.5, 0.1, 0.05, -0.4, 0.7, 0.2, -0.1, 0.4}},
        {{4, 1, 0}, {0.1, -0.3, 0.2, 0.5, -0.6, 0.25, -0.5, 0.2, -0.1, 0.3}},
        {{1, 2, 1}, {0.1, 0.2, -0.3, 0.4, 0.5, -0.6}},
    };
    for (const Case& c : cases) {
        std::vector<int> kinds = c.kinds;
        std::vector<double> theta = c.theta;
        Matrix factors(14, 0.0);
        generate_DmHalf(factors.data(), dd.get(), kinds.data(), theta.data());
        // The extra element is a guard: it must still be 99 afterwards, which shows that nothing
        // was written past the last parameter.
        std::vector<double> back(theta.size() + 1, 99.0);
        double* end = generate_theta(back.data(), dd.get(), kinds.data(), factors.data());
        // The returned pointer is one past the last parameter written, so the levels together
        // consumed the expected count.
        EXPECT_EQ(end, back.data() + theta.size());
        EXPECT_EQ(back.back(), 99.0);
        for (size_t k = 0; k < theta.size(); ++k) EXPECT_NEAR(back[k], theta[k], 1e-12) << "parameter " << k;
    }
}

TEST(ParametersFromFactors, LogCholeskyWorksFromTheCrossproductAndRewritesTheBlock) {
    // An upper-triangular 2 x 2 block with a negative diagonal entry, and the 1 x 1 case.
    std::vector<int> v{0, 0, 3, 2, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 4, 5, 5, 2, 1, 0, 0, 1, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    quor::DimsHandle dd(dims(v.data()));
    std::vector<int> kinds{4, 4};
    // The first four values are the column-major block [1.5 0.4; 0 -2], and the last is the 1 x 1
    // block.
    Matrix factors{1.5, 0.0, 0.4, -2.0, -2.0};
    // Taken before the call, because generate_theta overwrites the block in place.
    const Matrix before = crossprod(factors.data(), 2);
    std::vector<double> theta(4);
    generate_theta(theta.data(), dd.get(), kinds.data(), factors.data());
    // The logarithms of the diagonal come first and the off-diagonal entry after them. The
    // crossproduct is [2.25 0.6; 0.6 4.16], whose factor has diagonal 1.5 and sqrt(4.16 - 0.16) =
    // 2.
    EXPECT_NEAR(theta[0], std::log(1.5), 1e-14);
    EXPECT_NEAR(theta[1], std::log(2.0), 1e-14);  // the row's sign flipped: R has a positive diagonal
    EXPECT_NEAR(theta[2], 0.4, 1e-14);
    EXPECT_NEAR(theta[3], std::log(2.0), 1e-14);
    EXPECT_EQ(factors[4], -2.0);  // order one: the block is left alone
    EXPECT_GT(factors[3], 0.0);
    // The block may change only in a way that keeps its crossproduct.
    const Matrix after = crossprod(factors.data(), 2);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(after[k], before[k], 1e-14);
}

TEST(ParametersFromFactors, IdentityReadsOnlyTheFirstDiagonalEntry) {
    std::vector<int> v{0, 0, 2, 1, 0, 2, 0, 0, 0, 0, 0, 0, 4, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The dims need five leading values and five tables of Q + 2 = 3 entries, 20 in all, so the
    // surplus zeros are cut off.
    v.resize(5 + 15, 0);
    quor::DimsHandle dd(dims(v.data()));
    std::vector<int> kinds{2};
    // The unequal diagonal, 3 and 7, tells reading the first entry apart from averaging the two.
    Matrix factors{3.0, 0.0, 0.0, 7.0};
    double theta = 0;
    generate_theta(&theta, dd.get(), kinds.data(), factors.data());
    EXPECT_NEAR(theta, std::log(3.0), 1e-15);
}

TEST(ParametersFromFactors, Errors) {
    std::vector<int> v = three_levels();
    quor::DimsHandle dd(dims(v.data()));
    struct Case {
        std::vector<int> kinds;
        Matrix factors;
        std::string message;
    };
    Matrix singular(14, 0.0);
    // Element 4, the middle of the diagonal, stays zero, so the crossproduct has a zero pivot and
    // no Cholesky factor.
    singular[0] = singular[8] = 1.0;  // order 3 block with a zero middle column
    singular[9] = 1.0;
    singular[10] = singular[13] = 1.0;
    Matrix nan_block = singular;
    // Only the first block becomes NaN, so the failure must come from the eigenvalue step of kind
    // 0 at that level.
    for (int k = 0; k < 9; ++k) nan_block[k] = std::nan("");
    const std::vector<Case> cases{
        {{1, 3, 1}, singular, "Haven't written the compound symmetry case for this yet"},
        {{4, 1, 1}, singular, "Unable to form Cholesky decomposition"},
        {{0, 1, 1}, nan_block, "Unable to form eigenvalue-eigenvector decomposition"},
    };
    for (const Case& c : cases) {
        std::vector<int> kinds = c.kinds;
        // Each case works on its own copy, since generate_theta may rewrite the factors.
        Matrix factors = c.factors;
        std::vector<double> theta(20);
        try {
            generate_theta(theta.data(), dd.get(), kinds.data(), factors.data());
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const quor::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

using quor_test::SlopeModel;

// Evaluates the objective at theta. The const_cast is needed because mixed_fcn takes a pointer to
// non-const parameters.
double objective(MixedOptState& state, const std::vector<double>& theta) {
    double f = 0;
    mixed_fcn(static_cast<int>(theta.size()), const_cast<double*>(theta.data()), &f, &state);
    return f;
}

TEST(AnalyticGradient, MatchesDifferencesOfTheObjective) {
    struct Case {
        int kind;
        std::vector<double> theta;
    };
    for (int reml : {0, 1})
        for (const Case& c : {Case{4, {0.3, -0.2, 0.1}}, Case{1, {0.3, -0.2}}, Case{2, {0.4}}}) {
            // A fresh model for each case, so data changed by one evaluation cannot carry over to
            // the next case.
            SlopeModel model;
            quor::DimsHandle dd(dims(model.v.data()));
            int kinds[1] = {c.kind}, codes[1] = {reml};
            MixedOptState state{dd.get(), model.zx.data(), kinds, codes};
            std::vector<double> g(c.theta.size());
            mixed_grad(static_cast<int>(g.size()), const_cast<double*>(c.theta.data()), g.data(), &state);
            for (size_t k = 0; k < g.size(); ++k) {
                const double h = 1e-6;
                std::vector<double> plus = c.theta, minus = c.theta;
                plus[k] += h;
                minus[k] -= h;
                // The central difference cancels the second-order term, leaving an error of order
                // h squared plus rounding.
                const double numeric = (objective(state, plus) - objective(state, minus)) / (2 * h);
                // The tolerance is relative for large derivatives and absolute below 1, where a
                // relative one would demand more than the difference can deliver.
                EXPECT_NEAR(g[k], numeric, 1e-6 * std::max(1.0, std::fabs(numeric)))
                    << "kind " << c.kind << " REML " << reml << " parameter " << k;
            }
        }
}

TEST(AnalyticGradient, RefusesMatrixLogarithmAndCompoundSymmetry) {
    for (int kind : {0, 3}) {
        SlopeModel model;
        quor::DimsHandle dd(dims(model.v.data()));
        int kinds[1] = {kind}, codes[1] = {0};
        MixedOptState state{dd.get(), model.zx.data(), kinds, codes};
        std::vector<double> theta{0.1, 0.2, 0.3}, g(3);
        try {
            // The call must throw; reaching the next line means that the kind was accepted.
            mixed_grad(3, theta.data(), g.data(), &state);
            ADD_FAILURE() << "no error for kind " << kind;
        } catch (const quor::Error& e) {
            EXPECT_EQ(std::string(e.what()), kind == 0 ? "analytic gradient is not available with matrix logarithm"
                                                       : "analytic gradient is not available with compound symmetry");
        }
    }
}

TEST(BackSubstitution, ZeroPivotsNameTheirLevelAndBlock) {
    std::vector<int> v = quor_test::intercept_dims();
    quor::DimsHandle dd(dims(v.data()));
    // Column-major with 4 rows: pivots 2 and 1.5 for the groups, then the fixed-effects column
    // with 0.5, 0.3 and pivot 1.2, then the response column 1, 2, 3, 0.7.
    const Matrix good{2, 1.5, 0, 0, 0.5, 0.3, 1.2, 0, 1, 2, 3, 0.7};
    struct Case {
        int zero;  // element set to zero
        std::string message;
    };
    // Element 1 is the second group's pivot, reported as level -1, block 2. Element 6 is the pivot
    // of the fixed effect, reported as level 0, block 1, so blocks count from 1.
    for (const Case& c : {Case{1, "Singularity in backsolve at level -1, block 2"},
                          Case{6, "Singularity in backsolve at level 0, block 1"}}) {
        Matrix stored = good;
        stored[c.zero] = 0.0;
        try {
            internal_estimate(dd.get(), stored.data());
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const quor::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // With no zero pivot: the fixed estimate, then each group's prediction.
    Matrix stored = good;
    internal_estimate(dd.get(), stored.data());
    // The fixed effect is solved first, because each group subtracts its share: beta = 2.5, then
    // (1 - 1.25) / 2 = -0.125 and (2 - 0.75) / 1.5, about 0.833. The solutions replace the
    // response column.
    const double beta = 3.0 / 1.2;
    EXPECT_NEAR(stored[10], beta, 1e-15);
    EXPECT_NEAR(stored[8], (1.0 - 0.5 * beta) / 2.0, 1e-15);
    EXPECT_NEAR(stored[9], (2.0 - 0.3 * beta) / 1.5, 1e-15);
}

}  // namespace
