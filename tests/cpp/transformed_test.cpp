// The transformed model: rows scaled and whitened at a residual model's parameters,
// decomposed into slots the evaluations read. Its failure states are not reachable from R.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "corstruct/registry.h"
#include "mixed/layout.h"
#include "mixed/mixed.h"
#include "mixed/penalized.h"
#include "mixed/transformed.h"
#include "r_session.h"

namespace {

// Five groups of 5 to 8 rows: a random intercept, fixed intercept and slope in t, a response;
// each group's rows reduce. The rows' AR(1) whitening and their multipliers.
struct Fixture {
    std::vector<int> sizes{5, 6, 7, 5, 8};
    int N = 0;
    std::vector<int> dims, groups;
    std::vector<double> rows, multipliers;

    Fixture() {
        N = std::accumulate(sizes.begin(), sizes.end(), 0);
        std::vector<int> starts;
        for (int k = 0, at = 0; k < static_cast<int>(sizes.size()); at += sizes[k++]) starts.push_back(at);
        const int q[] = {1};
        dims.resize(static_cast<size_t>(quor::grouped_dims_length(1, static_cast<long>(sizes.size()))));
        std::vector<int> level_sizes(sizes.size()), fixed(1), response(1);
        quor::grouped_dims({quor::LevelStarts{starts.data(), static_cast<int>(starts.size())}}, q, 2, N, dims.data(),
                           {level_sizes.data(), fixed.data(), response.data()});
        groups = {N, static_cast<int>(sizes.size()), 0, 0};
        groups.insert(groups.end(), sizes.begin(), sizes.end());
        groups.insert(groups.end(), starts.begin(), starts.end());
        rows.resize(static_cast<size_t>(N) * 4);
        for (int r = 0; r < N; ++r) {
            const double t = r % 7, y = 1.0 + 0.4 * t + std::sin(1.7 * r) + 0.3 * std::cos(0.9 * r * r);
            const double values[] = {1.0, 1.0, t, y};
            for (int c = 0; c < 4; ++c) rows[r + static_cast<size_t>(c) * N] = values[c];
            multipliers.push_back(1.0 / (1.0 + 0.1 * t));
        }
    }

    // The registry's AR(1) whitening at phi.
    quor::Whitening ar1(double phi) {
        theta = 2.0 * std::atanh(phi);
        return [this](double* X, int n, int ncol) {
            const quor::CorrelationInput in{groups.data(), static_cast<long>(groups.size()), &theta, 1, nullptr, 0,
                                            nullptr, 0};
            return quor::correlation_kind("ar1").whiten(in, X, n, ncol);
        };
    }
    double theta = 0.0;
};

double loglik(const quor::PenalizedModel& model, double lambda) {
    quor::PenalizedResult result;
    quor::penalized_loglik(model, &lambda, false, nullptr, result);
    return result.loglik;
}

TEST(TransformedModel, IsTheDecompositionOfTheScaledWhitenedRows) {
    Fixture f;
    quor::TransformedModel t;
    quor::build_transformed_model(t, f.dims.data(), static_cast<int>(f.dims.size()), f.rows.data(), f.rows.size(), 1,
                                  true, 2);
    const double phi = 0.6;
    double squares = 0.0;
    const double logdet = quor::transform_rows(t, 0, f.multipliers.data(), f.ar1(phi), &squares);
    // Each group's whitening factor is bidiagonal with n_i - 1 rows scaled by 1 / sqrt(1 - phi^2).
    EXPECT_NEAR(logdet, -(f.N - static_cast<int>(f.sizes.size())) * std::log(std::sqrt(1 - phi * phi)), 1e-12);
    // The same rows scaled and whitened by hand, reduced by the engine's decomposition.
    std::vector<double> white(f.rows);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < f.N; ++r) white[r + static_cast<size_t>(c) * f.N] *= f.multipliers[r];
    f.ar1(phi)(white.data(), f.N, 4);
    double intercept_squares = 0.0;
    for (int r = 0; r < f.N; ++r) intercept_squares += white[r] * white[r];
    std::vector<int> working(f.dims), decomposed(f.dims.size());
    quor::decomposed_dims(f.dims.data(), static_cast<long>(f.dims.size()), decomposed.data());
    quor::mixed_decomp(white.data(), working.data());
    const size_t stored = static_cast<size_t>(decomposed[1]) * 4;
    white.resize(stored);
    quor::PenalizedModel by_hand;
    quor::build_penalized_model(by_hand, decomposed.data(), static_cast<int>(decomposed.size()), white.data(), stored,
                                1);
    // The decomposition keeps the column's sum of squares.
    EXPECT_NEAR(squares, intercept_squares, 1e-12 * intercept_squares);
    for (double lambda : {0.0, 0.3, 2.0})
        EXPECT_NEAR(loglik(quor::active_model(t), lambda), loglik(by_hand, lambda), 1e-10) << lambda;
}

TEST(TransformedModel, SlotsKeepTheirTransformationsAndAFailureLeavesNoneActive) {
    Fixture f;
    quor::TransformedModel t;
    quor::build_transformed_model(t, f.dims.data(), static_cast<int>(f.dims.size()), f.rows.data(), f.rows.size(), 0,
                                  true, 2);
    EXPECT_THROW(quor::active_model(t), std::exception);
    double squares = 0.0;
    quor::transform_rows(t, 0, nullptr, f.ar1(0.3), &squares);
    const double at_first = loglik(quor::active_model(t), 0.5);
    quor::transform_rows(t, 1, nullptr, f.ar1(-0.5), &squares);
    const double at_second = loglik(quor::active_model(t), 0.5);
    EXPECT_NE(at_first, at_second);
    quor::activate_slot(t, 0);
    EXPECT_EQ(loglik(quor::active_model(t), 0.5), at_first);
    quor::activate_slot(t, 1);
    EXPECT_EQ(loglik(quor::active_model(t), 0.5), at_second);
    // A whitening that fails part-way: its slot holds nothing, and no slot is evaluated until
    // one that holds a transformation is made active.
    const quor::Whitening failing = [](double* X, int, int) -> double {
        X[0] = NAN;
        throw std::runtime_error("not positive definite");
    };
    EXPECT_THROW(quor::transform_rows(t, 1, nullptr, failing, &squares), std::exception);
    EXPECT_THROW(quor::active_model(t), std::exception);
    EXPECT_THROW(quor::activate_slot(t, 1), std::exception);
    quor::activate_slot(t, 0);
    EXPECT_EQ(loglik(quor::active_model(t), 0.5), at_first);
    EXPECT_THROW(quor::transform_rows(t, 2, nullptr, failing, &squares), std::exception);
}

}  // namespace
