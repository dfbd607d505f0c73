// What the two Gauss-Newton fits (generalized nonlinear least squares and the nonlinear
// mixed-effects fit) share: their termination codes, the test of an evaluation, the weighting
// of the evaluated rows and the step-halving search along an increment.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "linalg/linalg.h"

namespace quor {

// Termination codes, written to element 3 of a fit's settings vector.
enum class FitStatus : int {
    converged = 0,
    step_too_small = 1,    // the step factor fell below the minimum
    iteration_limit = 2,
    factor_step_failed = 3,  // the optimizer refused the random-effects factors' step
};

// Whether every value is a finite number: a model's result that the fits can step to.
inline bool all_finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Multiplies row r of the N x ncol matrix x (leading dimension N) by weights[r].
inline void weight_rows(double* x, int N, int ncol, const double* weights) {
    for (int j = 0; j < ncol; ++j)
        for (int i = 0; i < N; ++i) x[i + static_cast<size_t>(j) * N] *= weights[i];
}

// Step halving along `step` from the n parameters `pars`, whose objective is *current: tries
// trial = pars + f step for f = *factor, *factor / 2, ... while f is at least min_factor,
// each evaluated by objective(trial). A trial is accepted when its value is below *current (a
// value that is not a number never is): then pars and *current take the trial's, *factor
// becomes twice the accepted f (at most 1), and the search returns true. Returns false,
// leaving pars and *current, once f would fall below min_factor.
template <class Objective>
bool halve_step(double* pars, const double* step, int n, double* trial, double min_factor, double* factor,
                double* current, Objective&& objective) {
    while (!(min_factor > *factor)) {
        std::copy(pars, pars + n, trial);
        d_axpy(trial, *factor, step, n);
        const double value = objective(trial);
        *factor *= 0.5;
        if (value < *current) {
            *factor = std::min(4.0 * *factor, 1.0);
            *current = value;
            std::copy(trial, trial + n, pars);
            return true;
        }
    }
    return false;
}

// One step of a Gauss-Newton fit once its convergence test has failed: the step search of
// halve_step, then the iteration limit. Returns the status that ends the fit, or nothing when
// iteration `iteration` + 1 may follow.
template <class Objective>
std::optional<FitStatus> take_step(double* pars, const double* step, int n, double* trial, double min_factor,
                                   double* factor, double* current, int iteration, int max_iterations,
                                   Objective&& objective) {
    if (!halve_step(pars, step, n, trial, min_factor, factor, current, objective)) return FitStatus::step_too_small;
    if (iteration + 1 > max_iterations) return FitStatus::iteration_limit;
    return std::nullopt;
}

}  // namespace quor
