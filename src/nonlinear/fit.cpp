// The nonlinear mixed-effects fit.
//
// The model returns, at all random effects and fixed effects, N x ZXcols doubles: per
// grouping level its derivatives with respect to the level's random effects (each row with
// respect to its own group's values), the fixed-effects derivatives, and the residuals.
// Each outer iteration fits the factors of the linearized model by maximum likelihood, then
// takes the penalized Gauss-Newton step for all parameters with step halving on the
// penalized residual sum of squares.
#include <cmath>
#include <vector>

#include "corstruct/corstruct.h"
#include "gnls/gauss_newton.h"
#include "linalg/linalg.h"
#include "linalg/numbers.h"
#include "mixed/mixed.h"
#include "nonlinear/nonlinear.h"

namespace quor {
namespace {

struct NonlinearFitState {
    DimsHandle dims;
    double* DmHalf;
    const double* corFactorList;
    const double* obsWeights;
    const int* corGroups;
    bool applyCorr;
    bool applyWeights;
    int nParams;      // K: all random effects, then the fixed effects
    int residualDf;   // N - K
    const ModelFunction* model;
    std::vector<double> evalBuffer;
    std::vector<double> evaluated;  // the model's last finite result as it gave it
    std::vector<double> trialParams;
    double lastRss = 0.0;  // whitened residual sum of squares of the last evaluation
    std::vector<int> savedZXoff, savedZXlen;  // the dims vector's runs as passed in
    int* runZXoff;                           // those runs in the dims vector
    int* runZXlen;
};

double* response_column(NonlinearFitState& s) {
    return s.evalBuffer.data() + static_cast<size_t>(s.dims->N) * (s.dims->ZXcols - 1);
}

void residual_ss(NonlinearFitState& s) { s.lastRss = d_sum_sqr(response_column(s), s.dims->N); }

// The residual sum of squares plus the penalty sum_i |Delta_i B_i|^2, B_i the level's random
// effects (one column per group) at the trial parameters.
double penalized_rss(NonlinearFitState& s) {
    const DimsInfo& dd = *s.dims;
    double total = s.lastRss;
    std::vector<double> product;
    const double* b = s.trialParams.data();
    for (int i = 0; i < dd.Q; ++i) {
        const int q = dd.ncol[i], m = dd.ngrp[i];
        std::vector<double> penalty(static_cast<size_t>(q) * m);
        mult_mat(penalty.data(), q, s.DmHalf + dd.DmOff[i], q, q, q, b, q, m, product);
        total += d_sum_sqr(penalty.data(), q * m);
        b += static_cast<size_t>(q) * m;
    }
    return total;
}

void weight_and_decorrelate(NonlinearFitState& s) {
    const DimsInfo& dd = *s.dims;
    double* x = s.evalBuffer.data();
    if (s.applyWeights) weight_rows(x, dd.N, dd.ZXcols, s.obsWeights);
    if (s.applyCorr) corStruct_recalc(x, s.corGroups, &dd.ZXcols, s.corFactorList);
}

// Evaluates the model at pars into the buffer; false, leaving the last finite result kept,
// where any value or derivative is not finite (the model is undefined there).
bool evaluate_at(NonlinearFitState& s, const double* pars) {
    (*s.model)(pars, s.nParams, s.evalBuffer.data(), static_cast<long>(s.evalBuffer.size()));
    if (!all_finite(s.evalBuffer)) return false;
    s.evaluated = s.evalBuffer;
    return true;
}

// The evaluated matrix again has N rows and the offsets of the full matrix.
void restore_dims(NonlinearFitState& s) {
    s.dims->ZXrows = s.dims->N;
    std::copy(s.savedZXoff.begin(), s.savedZXoff.end(), s.runZXoff);
    std::copy(s.savedZXlen.begin(), s.savedZXlen.end(), s.runZXlen);
}

// Group labels become run indices: 0 for the first row, then the number of label changes so far.
void relabel(int* groups, int N, int Q) {
    for (int i = 0; i < Q; ++i) {
        int* label = groups + static_cast<size_t>(i) * N;
        int previous = N > 0 ? label[0] : 0, run = 0;
        for (int r = 0; r < N; ++r) {
            if (label[r] != previous) ++run;
            previous = label[r];
            label[r] = run;
        }
    }
}

// Adds the random-effects part Z b of the linearized model at the accepted parameters to
// the residual column of the (reduced) evaluated matrix, group block by group block.
void add_random_part(const DimsInfo& dd, double* evalMat, const double* accepted) {
    double* response = evalMat + static_cast<size_t>(dd.ZXrows) * (dd.ZXcols - 1);
    const double* b = accepted;
    for (int i = 0; i < dd.Q; ++i) {
        const int first_col = first_column(dd, i);
        for (int j = 0; j < dd.ngrp[i]; ++j, b += dd.ncol[i]) {
            const double* block = evalMat + dd.ZXoff[i][j];
            const long first_row = dd.ZXoff[i][j] - static_cast<long>(dd.ZXrows) * first_col;
            for (int r = 0; r < dd.ZXlen[i][j]; ++r)
                response[first_row + r] += d_dot_prod(block + r, dd.ZXrows, b, 1, dd.ncol[i]);
        }
    }
}

}  // namespace

void fit_quor(double* pars, double* DmHalf, int* groups, int* pdims, const int* pdClass,
              const double* corFactor, const double* varWeights, const int* corGroups,
              double* settings, double* evalOut, const int* corOpt, const int* varOpt,
              const ModelFunction& model) {
    NonlinearFitState s{DimsHandle(dims(pdims)), DmHalf, corFactor, varWeights, corGroups, *corOpt != 0,
                        *varOpt != 0, 0, 0, &model, {}, {}, {}, 0.0, {}, {}, nullptr, nullptr};
    DimsInfo& dd = *s.dims;
    check_dims(dd);
    check_pd_kinds(pdClass, dd.Q);
    if (dd.ZXrows != dd.N) raise_error("the evaluated matrix must have one row per observation");
    const int iterLimit = static_cast<int>(settings[0]);
    const double minStep = settings[1], tol = settings[2];
    // With a factor of zero or less the halving could never end.
    if (!(minStep > 0.0)) raise_error("the minimum step factor must be positive");

    std::vector<int> levelCounts(dd.Q + 1);
    for (int i = 0; i <= dd.Q; ++i) s.nParams += levelCounts[i] = dd.ncol[i] * dd.ngrp[i];
    const int K = s.nParams, randomCount = K - levelCounts[dd.Q];
    s.residualDf = dd.N - K;
    relabel(groups, dd.N, dd.Q);

    int nGroupsTotal = 0;
    for (int i = 0; i < dd.Q + 2; ++i) nGroupsTotal += dd.ngrp[i];
    s.runZXoff = dd.ZXoff[0];
    s.runZXlen = dd.ZXlen[0];
    s.savedZXoff.assign(s.runZXoff, s.runZXoff + nGroupsTotal);
    s.savedZXlen.assign(s.runZXlen, s.runZXlen + nGroupsTotal);
    s.trialParams.assign(K, 0.0);
    std::vector<double> gnStep(K, 0.0);

    const long expected = static_cast<long>(dd.N) * dd.ZXcols;
    const long length = model(pars, K, nullptr, 0);
    if (length != expected)
        raise_error("the model function returned %ld values where %ld (N x columns) were expected", length, expected);
    s.evalBuffer.assign(length, 0.0);
    ensure_sqrt_eps();

    std::copy(pars, pars + K, s.trialParams.begin());
    if (!evaluate_at(s, pars)) raise_error("the model or its derivatives are not finite at the starting values");
    // The model's values at the accepted parameters: those of the last trial accepted.
    std::vector<double> accepted = s.evaluated;
    weight_and_decorrelate(s);
    residual_ss(s);

    FitStatus status = FitStatus::converged;
    int it = 0;
    double acceptedPrss = 0.0;
    if (iterLimit <= 0) {
        status = FitStatus::iteration_limit;
    } else {
        double f = 1.0;
        int reml = 0;  // maximum likelihood throughout
        const OptimizerSettings optimizer{20, -1.0, cbrt_machine_eps};
        for (it = 1;; ++it) {
            check_interrupt();
            std::vector<double> Ra(dd.DmOff[dd.Q], 0.0), stored(static_cast<size_t>(dd.Srows) * dd.ZXcols, 0.0);
            ensure_sqrt_eps();
            double* evalMat = s.evalBuffer.data();
            internal_decomp(&dd, evalMat);
            add_random_part(dd, evalMat, pars);
            double loglik = 0.0, lRSS = 0.0, objective = 0.0;
            internal_EM(&dd, evalMat, DmHalf, 20, const_cast<int*>(pdClass), &reml, &loglik, Ra.data(), &lRSS);
            if (optimize_factors({&dd, evalMat, const_cast<int*>(pdClass), &reml}, DmHalf, optimizer, &objective) != 0) {
                status = FitStatus::factor_step_failed;
                break;
            }
            acceptedPrss = penalized_rss(s);

            internal_loglik(&dd, evalMat, DmHalf, &reml, stored.data(), nullptr);
            internal_estimate(&dd, stored.data());
            // The new random effects (predictions) and the fixed-effects increment.
            double* step = gnStep.data();
            const size_t response = static_cast<size_t>(dd.ZXcols - 1) * dd.Srows;
            for (int i = 0; i <= dd.Q; ++i) {
                const long first_col = first_column(dd, i);
                for (int j = 0; j < dd.ngrp[i]; ++j) {
                    const double* solution = stored.data() + response + (dd.SToff[i][j] - dd.Srows * first_col);
                    step = std::copy(solution, solution + dd.ncol[i], step);
                }
            }
            d_axpy(gnStep.data(), -1.0, pars, randomCount);
            const double r = stored.back();
            const double crit = std::sqrt(s.residualDf * (acceptedPrss - r * r) / (K * r * r));
            if (tol > crit) break;

            // A trial where the model's values or derivatives are not finite failed: the model
            // is undefined there. The buffer then holds whatever the trial gave; the rounds
            // start from the accepted values.
            const auto stop = take_step(pars, gnStep.data(), K, s.trialParams.data(), minStep, &f, &acceptedPrss, it,
                                        iterLimit, [&](const double* trial) {
                                            restore_dims(s);
                                            if (!evaluate_at(s, trial)) return std::nan("");
                                            weight_and_decorrelate(s);
                                            residual_ss(s);
                                            return penalized_rss(s);
                                        });
            // A step taken was the last trial evaluated.
            if (!stop || *stop == FitStatus::iteration_limit) accepted.swap(s.evaluated);
            if (stop) {
                status = *stop;
                break;
            }
        }
    }

    settings[4] = it;
    restore_dims(s);
    s.evalBuffer = accepted;
    std::copy(s.evalBuffer.begin(), s.evalBuffer.begin() + expected, evalOut);
    std::copy(pars, pars + K, s.trialParams.begin());
    weight_and_decorrelate(s);
    residual_ss(s);
    settings[5] = penalized_rss(s);
    settings[3] = static_cast<int>(status);
}

}  // namespace quor
