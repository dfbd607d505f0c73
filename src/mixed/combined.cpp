// The optimizer's objective and analytic gradient, and the combined EM and quasi-Newton fit.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <vector>

#include "host/r_api.h"
#include "host/threads.h"
#include "linalg/linalg.h"
#include "linalg/numbers.h"
#include "mixed/em_moments.h"
#include "pdmat/pdmat.h"

namespace quor {
namespace {

size_t matrix_size(const DimsInfo& dd) { return static_cast<size_t>(dd.ZXrows) * dd.ZXcols; }

// The gradient entries of one level: derivatives of the negated log-likelihood with respect
// to the level's parameters, from A = R'R, the level's summed conditional second moments.
double* level_gradient(int code, const double* Delta, const std::vector<double>& A, int q, int m, double* g) {
    auto a = [&](int s, int k) { return A[s + static_cast<size_t>(k) * q]; };
    auto delta = [&](int r, int k) { return Delta[r + static_cast<size_t>(k) * q]; };
    // (Delta A)(l, k) for the upper-triangular Delta.
    auto delta_a = [&](int l, int k) {
        double sum = 0.0;
        for (int s = l; s < q; ++s) sum += delta(l, s) * a(s, k);
        return sum;
    };
    if (!is_pd_kind(code)) return g;
    switch (static_cast<PdKind>(code)) {
    case PdKind::matrix_log: raise_error("analytic gradient is not available with matrix logarithm");
    case PdKind::diagonal:
        for (int k = 0; k < q; ++k) *g++ = delta(k, k) * delta(k, k) * a(k, k) - m;
        break;
    case PdKind::identity: {
        double trace = 0.0;
        for (int k = 0; k < q; ++k) trace += a(k, k);
        *g++ = delta(0, 0) * delta(0, 0) * trace - q * m;
        break;
    }
    case PdKind::compound_symmetry: raise_error("analytic gradient is not available with compound symmetry");
    case PdKind::log_cholesky:
        for (int k = 0; k < q; ++k) *g++ = delta(k, k) * delta_a(k, k) - m;
        for (int k = 1; k < q; ++k)
            for (int l = 0; l < k; ++l) *g++ = delta_a(l, k);
        break;
    }
    return g;
}

// -loglik at theta, from a copy of the model matrix in `work` and the factors in `factors`.
// The optimizer's evaluations reuse both: a fresh vector of the model's size for each costs
// its page faults, on the calling thread alone.
double negated_loglik(const MixedOptState& model, double* theta, std::vector<double>& work,
                      std::vector<double>& factors) {
    const DimsInfo& dd = *model.dimsInfo;
    work.resize(matrix_size(dd));
    parallel_copy(model.modelMatrix, work.size(), work.data());
    factors.assign(dd.DmOff[dd.Q], 0.0);
    generate_DmHalf(factors.data(), model.dimsInfo, model.pdKinds, theta);
    return -internal_loglik(model.dimsInfo, work.data(), factors.data(), model.remlFlag, nullptr, nullptr);
}

// The optimizer is C: nothing may unwind through it. A failure in a callback (an error, an
// interrupt) is kept here and raised once the optimizer has returned. From the failure on,
// every evaluation returns the last value the optimizer saw: its differences are then zero,
// so it stops at its gradient test within a few evaluations instead of searching on.
struct OptimizerState {
    MixedOptState model;
    std::exception_ptr failure;
    double last_value;
    std::vector<double> work, factors;  // kept between evaluations
};

template <class Body>
bool capture(std::exception_ptr& failure, Body&& body) {
    if (failure) return false;
    try {
        body();
        return true;
    } catch (...) {
        failure = std::current_exception();
        return false;
    }
}

void objective(int /*n*/, double* theta, double* f, void* state) {
    auto* s = static_cast<OptimizerState*>(state);
    if (!capture(s->failure, [&] {
            check_interrupt();
            *f = negated_loglik(s->model, theta, s->work, s->factors);
        })) {
        *f = s->last_value;
        return;
    }
    // Far out (a factor's entries overflowing) the value is not a number; the optimizer's line
    // search never leaves a step whose value is not a number, so it sees a hopeless value.
    if (!std::isfinite(*f)) *f = DBL_MAX;
    s->last_value = *f;
}

void gradient(int n, double* theta, double* g, void* state) {
    auto* s = static_cast<OptimizerState*>(state);
    if (!capture(s->failure, [&] { mixed_grad(n, theta, g, &s->model); }))
        for (int i = 0; i < n; ++i) g[i] = 0.0;
}

}  // namespace

void builtin_start(const DimsInfo& dd, const double* ZXy, double* DmHalf) {
    int column = 0;
    for (int i = 0; i < dd.Q; ++i)
        for (int k = 0; k < dd.q[i]; ++k, ++column) {
            const double S = d_sum_sqr(ZXy + static_cast<size_t>(column) * dd.ZXrows, dd.ZXrows);
            DmHalf[dd.DmOff[i] + k * (dd.q[i] + 1)] = 0.375 * std::sqrt(S / dd.ngrp[i]);
        }
}

int optimize_factors(MixedOptState model, double* DmHalf, const OptimizerSettings& settings, double* objective_value) {
    DimsInfo* dd = model.dimsInfo;
    const int npar = count_DmHalf_pars(dd, model.pdKinds);
    if (npar == 0) {  // nothing to fit; the optimizer refuses an empty problem
        *objective_value = 0.0;
        mixed_fcn(0, nullptr, objective_value, &model);
        return 0;
    }
    std::vector<double> theta(npar, 0.0), typsiz(npar, 1.0), xpls(npar, 0.0), gpls(npar, 0.0),
        a(static_cast<size_t>(npar) * npar, 0.0), wrk(9 * static_cast<size_t>(npar), 0.0);
    generate_theta(theta.data(), dd, model.pdKinds, DmHalf);
    int msg = 9;  // no printed output; one parameter is acceptable
    OptimizerState state{model, nullptr, DBL_MAX, {}, {}};
    int itrmcd = 0, itncnt = 0;
    optif9(npar, npar, theta.data(), objective, gradient, nullptr, &state, typsiz.data(), 1.0,
           /*method=*/1, /*iexp=*/1, &msg, /*ndigit=*/-1, settings.itnlim, /*iagflg=*/0, /*iahflg=*/0,
           settings.dlt, settings.gradtl, /*stepmx=*/0.0, /*steptl=*/sqrt_machine_eps, xpls.data(),
           objective_value, gpls.data(), &itrmcd, a.data(), wrk.data(), &itncnt);
    if (state.failure) std::rethrow_exception(state.failure);
    if (msg == 0) generate_DmHalf(DmHalf, dd, model.pdKinds, xpls.data());
    return msg;
}

void mixed_combined(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass, int* RML,
                    double* logLik, double* R0, double* lRSS, int* info) {
    DimsHandle dd(dims(pdims));
    check_dims(*dd);
    check_pd_kinds(pdClass, dd->Q);
    std::vector<double> stored(static_cast<size_t>(dd->Srows) * dd->ZXcols, 0.0), Ra(dd->DmOff[dd->Q], 0.0);
    internal_decomp(dd.get(), ZXy);
    if (d_sum_sqr(DmHalf, dd->DmOff[dd->Q]) == 0.0) builtin_start(*dd, ZXy, DmHalf);
    internal_EM(dd.get(), ZXy, DmHalf, *nIter, pdClass, RML, logLik, Ra.data(), lRSS);

    const int p = dd->ncol[dd->Q];
    *info = optimize_factors({dd.get(), ZXy, pdClass, RML}, DmHalf, {50, 1.0, combined_gradient_tolerance}, logLik);
    if (*info != 0) return;
    *logLik = internal_loglik(dd.get(), ZXy, DmHalf, RML, stored.data(), lRSS);
    copy_mat(R0, p, stored.data() + dd->SToff[dd->Q][0], dd->Srows, p, p + 1);
}

}  // namespace quor

QUOR_API void mixed_fcn(int /*n*/, double* theta, double* f, MixedOptState* state) {
    std::vector<double> work, factors;
    *f = quor::negated_loglik(*state, theta, work, factors);
}

QUOR_API void mixed_grad(int /*n*/, double* theta, double* g, MixedOptState* state) {
    DimsInfo* dd = state->dimsInfo;
    std::vector<double> work(state->modelMatrix, state->modelMatrix + quor::matrix_size(*dd));
    std::vector<double> factors(dd->DmOff[dd->Q], 0.0), stored(static_cast<size_t>(dd->Srows) * dd->ZXcols, 0.0);
    generate_DmHalf(factors.data(), dd, state->pdKinds, theta);
    internal_loglik(dd, work.data(), factors.data(), state->remlFlag, stored.data(), nullptr);
    internal_estimate(dd, stored.data());
    quor::internal_invert_factor(dd, stored.data());
    const double scale = quor::inverse_scale(*dd, stored.data(), state->remlFlag[0]);

    std::vector<double> M, R, A;
    quor::RotateScratch scratch;
    for (int i = 0; i < dd->Q; ++i) {
        const int q = dd->q[i];
        quor::level_moments(*dd, stored.data(), i, state->remlFlag[0], scale, M);
        const int H = q > 0 ? static_cast<int>(M.size() / q) : 0;
        R.assign(static_cast<size_t>(q) * q, 0.0);
        quor::decompose_moments(M.data(), H, q, R.data(), scratch);
        A.assign(static_cast<size_t>(q) * q, 0.0);
        for (int s = 0; s < q; ++s)
            for (int k = 0; k < q; ++k)
                A[s + static_cast<size_t>(k) * q] = d_dot_prod(R.data() + s * q, 1, R.data() + k * q, 1, std::min(s, k) + 1);
        g = quor::level_gradient(state->pdKinds[i], factors.data() + dd->DmOff[i], A, q, dd->ngrp[i], g);
    }
}
