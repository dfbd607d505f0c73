// The Gauss-Newton fit with step halving.
//
// The model returns the N x (p+1) matrix [df/dtheta | y - f]. Both parts are whitened;
// the least-squares increment of the residual column on the derivative columns is the
// Gauss-Newton step, taken with a factor halved until the objective decreases.
#include <cmath>
#include <vector>

#include "corstruct/corstruct.h"
#include "gnls/gauss_newton.h"
#include "gnls/gnls.h"
#include "linalg/linalg.h"

namespace quor {
namespace {

struct GnlsState {
    const double* corFactor;   // correlation factor list
    const double* varWeights;  // one weight per observation
    const int* corGroups;
    bool apply_correlation;
    bool apply_weights;
    int p;        // parameters
    int columns;  // p + 1
    int N;        // observations
    const ModelFunction* model;
    std::vector<double> buffer;    // the model's last result, whitened in place
    std::vector<double> evaluated;  // the model's last result as it gave it
};

// Whitens the evaluation buffer (weights first, then the correlation factors) and returns the
// residual sum of squares.
double gnls_whitened_rss(GnlsState& s) {
    double* x = s.buffer.data();
    if (s.apply_weights) weight_rows(x, s.N, s.columns, s.varWeights);
    if (s.apply_correlation) corStruct_recalc(x, s.corGroups, &s.columns, s.corFactor);
    return d_sum_sqr(x + static_cast<size_t>(s.N) * s.p, s.N);
}

// Evaluates the model at pars into the buffer, keeps its values, and returns the whitened
// residual sum of squares; not a number where any value or derivative is not finite (the
// model is undefined there: a failed trial).
double evaluate_whitened(GnlsState& s, const double* pars) {
    (*s.model)(pars, s.p, s.buffer.data(), static_cast<long>(s.buffer.size()));
    if (!all_finite(s.buffer)) return std::nan("");
    s.evaluated = s.buffer;
    return gnls_whitened_rss(s);
}

}  // namespace

void fit_gnls(double* pars, const int* dims, const double* corFactor, const double* varWeights,
              const int* corGroups, double* settings, double* additional, const int* corOpt,
              const int* varOpt, const ModelFunction& model) {
    ensure_sqrt_eps();
    GnlsState s{corFactor, varWeights, corGroups, *corOpt != 0, *varOpt != 0, dims[0], dims[0] + 1, dims[1], &model, {},
                {}};
    const int max_iterations = static_cast<int>(settings[0]);
    const double min_factor = settings[1], tolerance = settings[2];
    if (s.p < 0 || s.N < 0) raise_error("invalid dimensions: %d parameters, %d observations", s.p, s.N);
    // With a factor of zero or less the halving could never end.
    if (!(min_factor > 0.0)) raise_error("the minimum step factor must be positive");

    const long expected = static_cast<long>(s.N) * s.columns;
    const long length = model(pars, s.p, nullptr, 0);
    if (length != expected)
        raise_error("the model function returned %ld values where %ld (N x (p + 1)) were expected", length, expected);
    s.buffer.assign(length, 0.0);
    double objective = evaluate_whitened(s, pars);
    if (std::isnan(objective)) raise_error("the model or its derivatives are not finite at the starting values");
    // The model's values at the accepted parameters: those of the last trial accepted.
    std::vector<double> accepted = s.evaluated;

    std::vector<double> trial(s.p), increment(s.p), qty(s.N), rhs;
    FitStatus status = FitStatus::converged;
    int iteration = 0;
    if (max_iterations < 1) {
        status = FitStatus::iteration_limit;
    } else {
        double factor = 1.0;
        QRScratch scratch;
        for (iteration = 1;; ++iteration) {
            check_interrupt();
            ensure_sqrt_eps();
            double* derivatives = s.buffer.data();
            double* residuals = derivatives + static_cast<size_t>(s.N) * s.p;
            qty.assign(residuals, residuals + s.N);
            QRDecomp qr;
            qr_decompose(qr, derivatives, s.N, s.N, s.p, scratch);
            // The increment in the parameters' own order; directions the derivatives do not
            // span (beyond the rank) are not moved.
            qr_coefficients(qr, residuals, increment.data(), rhs);
            QRqty(&qr, qty.data(), s.N, 1);
            const double regSS = d_sum_sqr(qty.data(), qr.rank);
            // The relative offset: the part of the residual sum of squares that the step would
            // remove, per parameter, against the residual variance. It does not depend on the
            // units of the response.
            const double conv = std::sqrt((regSS / s.p) / ((objective - regSS) / (s.N - s.p)));
            if (conv < tolerance) break;

            const auto stop = take_step(pars, increment.data(), s.p, trial.data(), min_factor, &factor, &objective,
                                        iteration, max_iterations, [&](const double* t) { return evaluate_whitened(s, t); });
            // A step taken was the last trial evaluated.
            if (!stop || *stop == FitStatus::iteration_limit) accepted.swap(s.evaluated);
            if (stop) {
                status = *stop;
                break;
            }
        }
    }

    settings[4] = iteration;
    s.buffer = accepted;
    std::copy(s.buffer.begin() + static_cast<long>(s.N) * s.p, s.buffer.begin() + expected, additional);
    settings[5] = gnls_whitened_rss(s);
    settings[3] = static_cast<int>(status);
}

}  // namespace quor
