// The Huynh-Feldt class, which R cannot reach, and the framework's empty cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corstruct/corstruct.h"
#include "linalg/numbers.h"

namespace {

using Matrix = std::vector<double>;

// The Huynh-Feldt covariance of occasions a and b: w_a on the diagonal, e^x_a + e^x_b - 1/K off it.
double hf_entry(const std::vector<double>& x, int a, int b) {
    // K is the length of the whole parameter vector, not the size of the group, so a group that
    // saw 2 of 3 occasions still uses 1/3.
    const int K = static_cast<int>(x.size());
    // This is the off-diagonal formula at a = b plus 1. With x = (0, 0) and K = 2 it gives 2 * (1
    // - 0.25) + 1 = 2.5, against 1 + 1 - 0.5 = 1.5 off the diagonal.
    if (a == b) return 2 * (std::exp(x[a]) - 1.0 / (2 * K)) + 1;
    return std::exp(x[a]) + std::exp(x[b]) - 1.0 / K;
}

double det3(const Matrix& m) {
    // Expansion along the first row, which sits at elements 0, 3 and 6 in column-major storage.
    return m[0] * (m[4] * m[8] - m[7] * m[5]) - m[3] * (m[1] * m[8] - m[7] * m[2]) +
           m[6] * (m[1] * m[5] - m[4] * m[2]);
}

TEST(HuynhFeldt, DocumentedTwoOccasionCase) {
    std::vector<double> pars{0.0, 0.0};
    int K = 2;
    std::vector<int> occasions{0, 1}, groups{2, 1, 0, 0, 2, 0};
    Matrix mat(4);
    HF_matList(pars.data(), &K, occasions.data(), groups.data(), mat.data());
    // The parameters are overwritten in place with the diagonal entries, so a caller that needs
    // the originals must keep a copy.
    EXPECT_EQ(pars, (std::vector<double>{2.5, 2.5}));
    EXPECT_EQ(mat, (Matrix{2.5, 1.5, 1.5, 2.5}));
}

TEST(HuynhFeldt, FactorsWhitenTheCovarianceAndRecalcAppliesThem) {
    const std::vector<double> x{0.2, -0.1, 0.4};
    int K = 3, ncol = 2;
    // Groups of 3 and 2 observations with occasions (2, 0, 1) and (1, 2).
    std::vector<int> occasions{2, 0, 1, 1, 2}, groups{5, 2, 0, 0, 3, 2, 0, 3};
    std::vector<double> pars = x;
    Matrix factors(9 + 4, 0.0);
    // A nonzero start shows that the log-determinant is added to the accumulator rather than
    // assigned to it.
    double acc = 1.0;
    HF_factList(pars.data(), &K, occasions.data(), groups.data(), factors.data(), &acc);

    const int sizes[2] = {3, 2}, first[2] = {0, 3};
    double half_logdet = 0;
    size_t offset = 0;
    for (int g = 0; g < 2; ++g) {
        const int n = sizes[g];
        Matrix V(n * n);
        for (int r = 0; r < n; ++r)
            for (int s = 0; s < n; ++s) V[r + s * n] = hf_entry(x, occasions[first[g] + r], occasions[first[g] + s]);
        // Both group sizes are handled in closed form, so the expected determinant does not rest
        // on the factorization under test.
        half_logdet += 0.5 * std::log(n == 3 ? det3(V) : V[0] * V[3] - V[1] * V[2]);
        const double* F = factors.data() + offset;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double fvf = 0;  // (F V F')[i, j]
                for (int k = 0; k < n; ++k)
                    for (int l = 0; l < n; ++l) fvf += F[i + k * n] * V[k + l * n] * F[j + l * n];
                EXPECT_NEAR(fvf, i == j ? 1.0 : 0.0, 1e-12);
            }
        // The factors lie back to back, each taking n * n elements: the first fills 0 to 8, the
        // second 9 to 12.
        offset += n * n;
    }
    EXPECT_NEAR(acc, 1.0 - half_logdet, 1e-12);

    Matrix X{1, 2, 3, 4, 5, -1, 0, 2, 1, 3}, expected = X;
    std::vector<int> cols{2};
    quor::corStruct_recalc(expected.data(), groups.data(), cols.data(), factors.data());
    // Restart from the untransformed parameters, because the previous call was given this vector
    // to work on.
    pars = x;
    double acc2 = 0.0;
    HF_recalc(X.data(), groups.data(), &ncol, pars.data(), occasions.data(), &K, &acc2);
    for (size_t i = 0; i < X.size(); ++i) EXPECT_NEAR(X[i], expected[i], 1e-12);
    EXPECT_NEAR(acc2, -half_logdet, 1e-12);
}

TEST(HuynhFeldt, OccasionOutsideTheRangeIsRefused) {
    std::vector<double> pars{0.0, 0.0};
    int K = 2;
    // With K = 2 the valid occasions are 0 and 1, so 2 would index past the two parameters.
    std::vector<int> occasions{0, 2}, groups{2, 1, 0, 0, 2, 0};
    Matrix mat(4);
    EXPECT_THROW(HF_matList(pars.data(), &K, occasions.data(), groups.data(), mat.data()), quor::Error);
}

TEST(Framework, EmptyGroupsReadAndWriteNothing) {
    // Groups of 0, 2 and 0 observations: the block of the second starts at element 0.
    std::vector<int> groups{2, 3, 0, 0, 0, 2, 0, 0, 0, 2};
    Matrix mat{4, 2, 2, 3}, factors(4, -1.0);
    double acc = 0;
    quor::corStruct_factList(mat.data(), groups.data(), factors.data(), &acc);
    // The leading entry of the factor is 1 / sqrt(4), and the determinant 4 * 3 - 2 * 2 = 8
    // contributes -0.5 * log(8).
    EXPECT_NEAR(factors[0], 0.5, 1e-15);
    EXPECT_NEAR(acc, -0.5 * std::log(4.0 * 3 - 4), 1e-14);

    std::vector<int> none{0, 0, 0, 0};
    double untouched = 7;
    // With no groups the null pointers must not be followed and the accumulator must keep its
    // value.
    quor::corStruct_factList(nullptr, none.data(), nullptr, &untouched);
    EXPECT_EQ(untouched, 7);
    double x = 0.3;
    quor::AR1_factList(&x, none.data(), nullptr, &untouched);
    EXPECT_EQ(untouched, 7);
    // The parameter is still transformed when there are no groups: 0.3 becomes tanh(0.3 / 2).
    EXPECT_DOUBLE_EQ(x, std::tanh(0.15));
}

TEST(Framework, ParameterMapsSaturateWithoutOverflow) {
    // exp(800) is beyond the range of a double, so a plain ratio of exponentials would become
    // infinity over infinity, a NaN, instead of the limit.
    EXPECT_EQ(quor::tanh_half(-800), -1.0);
    EXPECT_EQ(quor::tanh_half(800), 1.0);
    EXPECT_NEAR(quor::tanh_half(1.0), std::tanh(0.5), 1e-16);
    EXPECT_NEAR(quor::tanh_half(-1.0), -std::tanh(0.5), 1e-16);
    EXPECT_EQ(quor::logistic(-800), 0.0);
    EXPECT_EQ(quor::logistic(800), 1.0);
    EXPECT_NEAR(quor::logistic(0.7), 1 / (1 + std::exp(-0.7)), 1e-16);
    EXPECT_NEAR(quor::logistic(-0.7), 1 / (1 + std::exp(0.7)), 1e-16);
}

}  // namespace
