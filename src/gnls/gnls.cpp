// The Gauss-Newton fit with step halving.
//
// The model returns the N x (p+1) matrix [df/dtheta | y - f]. Both parts are whitened;
// the least-squares increment of the residual column on the derivative columns is the
// Gauss-Newton step, taken with a factor halved until the objective decreases.
#include <cmath>
#include <vector>

#include "corstruct/corstruct.h"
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
    SEXP model;
    std::vector<double> buffer;  // the model's last result, whitened in place
};

// Whitens the evaluation buffer (weights first, then the correlation factors) and returns the
// residual sum of squares.
double gnls_whitened_rss(GnlsState& s) {
    double* x = s.buffer.data();
    if (s.apply_weights)
        for (int j = 0; j < s.columns; ++j)
            for (int i = 0; i < s.N; ++i) x[i + static_cast<size_t>(j) * s.N] *= s.varWeights[i];
    if (s.apply_correlation) corStruct_recalc(x, s.corGroups, &s.columns, s.corFactor);
    return d_sum_sqr(x + static_cast<size_t>(s.N) * s.p, s.N);
}

double evaluate_whitened(GnlsState& s, const double* pars) {
    evaluate_model(pars, s.p, s.model, s.buffer.data(), static_cast<long>(s.buffer.size()));
    return gnls_whitened_rss(s);
}

enum Status { converged = 0, step_too_small = 1, iteration_limit = 2 };

}  // namespace

void fit_gnls(double* pars, const int* dims, const double* corFactor, const double* varWeights,
              const int* corGroups, double* settings, double* additional, const int* corOpt,
              const int* varOpt, SEXP model) {
    ensure_sqrt_eps();
    GnlsState s{corFactor, varWeights, corGroups, *corOpt != 0, *varOpt != 0, dims[0], dims[0] + 1, dims[1], model, {}};
    const int max_iterations = static_cast<int>(settings[0]);
    const double min_factor = settings[1], tolerance = settings[2];
    if (s.p < 0 || s.N < 0) raise_error("invalid dimensions: %d parameters, %d observations", s.p, s.N);
    // With a factor of zero or less the halving could never end.
    if (!(min_factor > 0.0)) raise_error("the minimum step factor must be positive");

    const long expected = static_cast<long>(s.N) * s.columns;
    const long length = evaluate_model(pars, s.p, model, nullptr, 0);
    if (length != expected)
        raise_error("the model function returned %ld values where %ld (N x (p + 1)) were expected", length, expected);
    s.buffer.assign(length, 0.0);
    double objective = evaluate_whitened(s, pars);

    std::vector<double> trial(s.p), increment(s.p), qty(s.N);
    Status status = converged;
    int iteration = 0;
    if (max_iterations < 1) {
        status = iteration_limit;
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
            QRsolve(&qr, residuals, s.N, 1, increment.data(), s.p);
            QRqty(&qr, qty.data(), s.N, 1);
            const double regSS = d_sum_sqr(qty.data(), s.p);
            // The relative offset: the part of the residual sum of squares that the step would
            // remove, per parameter, against the residual variance. It does not depend on the
            // units of the response.
            const double conv = std::sqrt((regSS / s.p) / ((objective - regSS) / (s.N - s.p)));
            if (conv < tolerance) break;

            bool accepted = false;
            double trial_objective = objective;
            while (!accepted) {
                if (min_factor > factor) {
                    status = step_too_small;
                    break;
                }
                std::copy(pars, pars + s.p, trial.begin());
                d_axpy(trial.data(), factor, increment.data(), s.p);
                trial_objective = evaluate_whitened(s, trial.data());
                factor *= 0.5;
                // A trial where the objective is not a number failed: the model is undefined there.
                accepted = trial_objective < objective;
            }
            if (status == step_too_small) break;
            objective = trial_objective;
            factor = std::min(4.0 * factor, 1.0);
            std::copy(trial.begin(), trial.end(), pars);
            if (iteration + 1 > max_iterations) {
                status = iteration_limit;
                break;
            }
        }
    }

    settings[4] = iteration;
    evaluate_model(pars, s.p, model, s.buffer.data(), length);
    std::copy(s.buffer.begin() + static_cast<long>(s.N) * s.p, s.buffer.begin() + expected, additional);
    settings[5] = gnls_whitened_rss(s);
    settings[3] = status;
}

}  // namespace quor
