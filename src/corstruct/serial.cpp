// Serial correlation within groups: AR(1) over the positions of the observations,
// continuous-time AR(1) over real times, and ARMA(p, q) over integer times.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "host/r_api.h"
#include "corstruct/registry.h"
#include "corstruct/walk.h"
#include "linalg/numbers.h"

namespace quor {
namespace {

using namespace corr;

// The closed-form factor of the AR(1) matrix phi^|r-s|: rows (-phi, 1) / sqrt(1 - phi^2)
// after the first; writes only the diagonal and the first subdiagonal.
void AR1_groupFactor(double phi, int n, double* F, double* acc) {
    if (n <= 0) return;
    const double h = std::sqrt(1.0 - phi * phi);
    *acc -= (n - 1) * std::log(h);
    F[0] = 1.0;
    for (int i = 1; i < n; ++i) {
        F[i + i * n] = 1.0 / h;
        F[i + (i - 1) * n] = -phi / h;
    }
}

void AR1_groupMat(double phi, int n, double* B) {
    for (int r = 0; r < n; ++r) {
        B[r + r * n] = 1.0;
        for (int s = r + 1; s < n; ++s) B[s + r * n] = B[r + s * n] = std::pow(phi, static_cast<double>(s - r));
    }
}

void CAR1_groupMat(double phi, const double* t, int n, double* B) {
    for (int r = 0; r < n; ++r) {
        B[r + r * n] = 1.0;
        for (int s = r + 1; s < n; ++s) B[s + r * n] = B[r + s * n] = std::pow(phi, std::fabs(t[s] - t[r]));
    }
}

void CAR1_groupFactor(double phi, const double* t, int n, double* B, double* acc, Scratch& scratch) {
    CAR1_groupMat(phi, t, n, B);
    group_factor(B, B, n, acc, scratch);
}

// Whitens each group's rows of the N x ncol matrix Xy in place for a Markov chain of
// correlations: rho(at, i) between the group's observations i - 1 and i (i >= 1). The
// inverse Cholesky factor of such a matrix is bidiagonal, with unit first row and rows
// (-rho_i, 1) / h_i after it, h_i = sqrt(1 - rho_i^2), so the whitening is linear in the
// group's length. Each row is replaced from the last up, so that its predecessor is still
// the original when it is used. *logdet decreases by log h_i for each i. (A correlation that
// repeats, as every step of an AR(1) does, takes its h and log h from the step before.)
template <class Rho>
void whiten_markov(double* Xy, const Groups& g, int ncol, double* logdet, Rho&& rho) {
    double last = std::numeric_limits<double>::quiet_NaN(), h = 1.0, log_h = 0.0;
    for (int k = 0; k < g.M; ++k) {
        const int n = g.len[k], row = g.start[k];
        check_rows(g, row, n, k);
        for (int i = n - 1; i >= 1; --i) {
            const double r = rho(row, i);
            if (!(r == last)) {
                last = r;
                h = std::sqrt(1.0 - r * r);
                log_h = std::log(h);
            }
            *logdet -= log_h;
            for (int j = 0; j < ncol; ++j) {
                double* column = Xy + static_cast<size_t>(j) * g.N + row;
                column[i] = (column[i] - r * column[i - 1]) / h;
            }
        }
    }
}

// Whether every group's times are strictly monotone: then CAR(1) correlations form a Markov
// chain along the rows (times in another order, or repeated, take the general factor).
bool times_monotone(const Groups& g, const double* time) {
    for (int k = 0; k < g.M; ++k) {
        check_rows(g, g.start[k], g.len[k], k);
        // Every step has the sign of the first (which, against itself, must not be zero).
        const double* t = time + g.start[k];
        for (int i = 1; i < g.len[k]; ++i)
            if (!((t[i] - t[i - 1]) * (t[1] - t[0]) > 0)) return false;
    }
    return true;
}

double CAR1_phi(double* par) { return *par = logistic(*par); }

double AR1_phi(double* par) { return *par = tanh_half(*par); }

// Partial correlations to polynomial coefficients by Durbin-Levinson steps; sign -1 for the
// autoregressive part, +1 for the moving-average part.
void ARMA_polyConstrain(int k, double* v, int sign) {
    if (k <= 0) return;
    std::vector<double> w(k);
    w[0] = v[0] = tanh_half(v[0]);
    for (int i = 1; i < k; ++i) {
        w[i] = v[i] = tanh_half(v[i]);
        for (int j = 0; j < i; ++j) v[j] = w[j] + sign * v[i] * w[i - 1 - j];
        std::copy(v, v + i, w.begin());
    }
}

// The inverse of ARMA_polyConstrain, from the highest order down (opposite sign).
void ARMA_polyUnconstrain(int k, double* v, int sign) {
    for (int i = k - 1; i >= 0; --i) {
        const double a = v[i];
        if (a * a >= 1.0) raise_error("All parameters must be less than 1 in absolute value");
        for (int j = 0; j <= (i - 1) / 2 && i >= 1; ++j) {
            const int mirror = i - 1 - j;
            if (j < mirror) {
                const double vj = v[j], vm = v[mirror];
                v[j] = (vj + sign * a * vm) / (1.0 - a * a);
                v[mirror] = (vm + sign * a * vj) / (1.0 - a * a);
            } else if (j == mirror) {
                v[j] /= 1.0 - sign * a;
            }
        }
        v[i] = std::log((1.0 + a) / (1.0 - a));
    }
}

// Lag correlations rho(0 .. L) of the ARMA process with coefficients v (phi_1..p, theta_1..q),
// L = max(lagBound, p, q); rho must hold L + 1 zeros.
void ARMA_lagCorr(int p, int q, int lagBound, const double* v, double* rho) {
    ensure_sqrt_eps();
    const int L = std::max({lagBound, p, q});
    const double* phi = v - 1;      // phi[1 .. p]
    const double* theta = v + p - 1;  // theta[1 .. q]
    std::vector<double> psi(q + 1, 0.0);
    psi[0] = 1.0;
    for (int i = 1; i <= q; ++i) {
        psi[i] = theta[i];
        for (int j = 1; j <= std::min(i, p); ++j) psi[i] += phi[j] * psi[i - j];
    }
    if (p == 0 && q == 0) {
        rho[0] = 1.0;
        return;
    }
    double* gamma = rho;  // autocovariances, turned into correlations at the end
    std::fill(gamma, gamma + L + 1, 0.0);
    gamma[0] = 1.0;
    for (int j = 1; j <= q; ++j) gamma[0] += theta[j] * psi[j];
    if (p >= 1) {
        for (int k = 1; k <= std::min(p, q); ++k)
            for (int m = 0; m <= q - k; ++m) gamma[k] += theta[k + m] * psi[m];
        // The Yule-Walker-type system for gamma(0 .. p).
        int order = p + 1, rank = 0, job = 100, info = 0;
        std::vector<double> A(static_cast<size_t>(order) * order, 0.0), qraux(order), work(2 * order),
            x(order), qty(order);
        std::vector<int> pivot(order);
        for (int r = 0; r <= p; ++r) {
            A[r + r * order] = 1.0;
            pivot[r] = r + 1;
        }
        for (int r = 0; r <= p; ++r)
            for (int j = 1; j <= p; ++j) A[r + std::abs(r - j) * order] -= phi[j];
        F77_CALL(dqrdc2)(A.data(), &order, &order, &order, &sqrt_eps, &rank, qraux.data(), pivot.data(),
                         work.data());
        if (rank < order) raise_error("Coefficient matrix not invertible");
        double unused = 0.0;
        F77_CALL(dqrsl)(A.data(), &order, &order, &order, qraux.data(), gamma, &unused, qty.data(),
                        x.data(), &unused, &unused, &job, &info);
        std::copy(x.begin(), x.end(), gamma);
    }
    for (int k = p + 1; k <= q; ++k) {
        for (int j = 1; j <= p; ++j) gamma[k] += phi[j] * gamma[k - j];
        for (int m = 0; m <= q - k; ++m) gamma[k] += theta[k + m] * psi[m];
    }
    for (int k = std::max(p, q) + 1; k <= L; ++k)
        for (int j = 1; j <= p; ++j) gamma[k] += phi[j] * gamma[k - j];
    for (int k = 1; k <= L; ++k) rho[k] = gamma[k] / gamma[0];
    rho[0] = 1.0;
}

void ARMA_groupMat(const std::vector<double>& rho, const int* t, int n, double* B) {
    const int L = static_cast<int>(rho.size()) - 1;
    for (int r = 0; r < n; ++r)
        for (int s = r; s < n; ++s) {
            const int lag = std::abs(t[s] - t[r]);
            if (lag > L) raise_error("time difference %d within a group exceeds the largest lag %d", lag, L);
            B[s + r * n] = B[r + s * n] = rho[lag];
        }
}

void ARMA_groupFactor(const std::vector<double>& rho, const int* t, int n, double* B, double* acc,
                      Scratch& scratch) {
    ARMA_groupMat(rho, t, n, B);
    group_factor(B, B, n, acc, scratch);
}

// The coefficients written back over the parameters, and the lag correlations they imply.
std::vector<double> ARMA_correlations(double* pars, int p, int q, int lagBound) {
    if (p < 0 || q < 0) raise_error("ARMA orders must not be negative");
    std::vector<double> rho(std::max({lagBound, p, q}) + 1, 0.0);
    ARMA_constCoef(&p, &q, pars);
    ARMA_lagCorr(p, q, lagBound, pars, rho.data());
    return rho;
}

}  // namespace


void AR1_matList(double* par, const int* pdims, double* mat) {
    const double phi = AR1_phi(par);
    for_each_block(read_groups(pdims), Addressing::observations, mat,
                   [&](int, int n, double* block) { AR1_groupMat(phi, n, block); });
}

void AR1_factList(double* par, const int* pdims, double* FactorL, double* logdet) {
    const double phi = AR1_phi(par);
    for_each_block(read_groups(pdims), Addressing::observations, FactorL,
                   [&](int, int n, double* block) { AR1_groupFactor(phi, n, block, logdet); });
}

void AR1_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, double* logdet) {
    const double phi = AR1_phi(par);
    whiten_markov(Xy, read_groups(pdims), *ZXcol, logdet, [phi](int, int) { return phi; });
}

void CAR1_matList(double* par, const double* time, const int* pdims, double* mat) {
    const double phi = CAR1_phi(par);
    for_each_block(read_groups(pdims), Addressing::observations, mat,
                   [&](int at, int n, double* block) { CAR1_groupMat(phi, time + at, n, block); });
}

void CAR1_factList(double* par, const double* time, const int* pdims, double* FactorL, double* logdet) {
    const double phi = CAR1_phi(par);
    Scratch scratch;
    for_each_block(read_groups(pdims), Addressing::observations, FactorL, [&](int at, int n, double* block) {
        CAR1_groupFactor(phi, time + at, n, block, logdet, scratch);
    });
}

void CAR1_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, const double* time,
                 double* logdet) {
    const double phi = CAR1_phi(par);
    const Groups g = read_groups(pdims);
    if (times_monotone(g, time)) {
        whiten_markov(Xy, g, *ZXcol, logdet,
                      [&](int row, int i) { return std::pow(phi, std::fabs(time[row + i] - time[row + i - 1])); });
        return;
    }
    whiten_groups(Xy, g, *ZXcol, Addressing::observations, [&](int at, int n, double* block, Scratch& s) {
        CAR1_groupFactor(phi, time + at, n, block, logdet, s);
    });
}

void ARMA_constCoef(const int* p, const int* q, double* pars) {
    if (*p != 0) ARMA_polyConstrain(*p, pars, -1);
    if (*q != 0) ARMA_polyConstrain(*q, pars + *p, 1);
}

void ARMA_unconstCoef(const int* p, const int* q, double* pars) {
    ARMA_polyUnconstrain(*p, pars, 1);
    ARMA_polyUnconstrain(*q, pars + *p, -1);
}

void ARMA_matList(double* pars, const int* p, const int* q, const int* time, const int* maxlag,
                  const int* pdims, double* mat) {
    const Groups g = read_groups(pdims);
    const std::vector<double> rho = ARMA_correlations(pars, *p, *q, *maxlag);
    for_each_block(g, Addressing::observations, mat,
                   [&](int at, int n, double* block) { ARMA_groupMat(rho, time + at, n, block); });
}

void ARMA_factList(double* pars, const int* p, const int* q, const int* time, const int* maxlag,
                   const int* pdims, double* FactorL, double* logdet) {
    const Groups g = read_groups(pdims);
    const std::vector<double> rho = ARMA_correlations(pars, *p, *q, *maxlag);
    Scratch scratch;
    for_each_block(g, Addressing::observations, FactorL, [&](int at, int n, double* block) {
        ARMA_groupFactor(rho, time + at, n, block, logdet, scratch);
    });
}

void ARMA_recalc(double* Xy, const int* pdims, const int* ZXcol, double* pars, const int* p,
                 const int* q, const int* time, const int* maxlag, double* logdet) {
    const Groups g = read_groups(pdims);
    const std::vector<double> rho = ARMA_correlations(pars, *p, *q, *maxlag);
    whiten_groups(Xy, g, *ZXcol, Addressing::observations, [&](int at, int n, double* block, Scratch& s) {
        ARMA_groupFactor(rho, time + at, n, block, logdet, s);
    });
}

// The kinds of the serial structures.
//   ar1:  parameter 2 atanh(phi); no integers or reals.
//   car1: parameter logit(phi); reals: each row's time.
//   arma: the p + q unconstrained coefficients; integers: p, q, the largest lag within a group
//         and each row's whole-number time (increasing within each group for the whitening).
namespace {

std::vector<double> parameters(const CorrelationInput& in) { return std::vector<double>(in.theta, in.theta + in.npar); }

void ar1_check(const CorrelationInput& in, int N) {
    check_counts(in, 1, 0, 0);
    check_contiguous_groups(in, N);
}

double ar1_whiten(const CorrelationInput& in, double* X, int, int ncol) {
    std::vector<double> par = parameters(in);
    double logdet = 0.0;
    AR1_recalc(X, in.groups, &ncol, par.data(), &logdet);
    return logdet;
}

void ar1_matrices(const CorrelationInput& in, double* values) {
    std::vector<double> par = parameters(in);
    AR1_matList(par.data(), in.groups, values);
}

void car1_check(const CorrelationInput& in, int N) {
    check_counts(in, 1, 0, N);
    check_contiguous_groups(in, N);
}

double car1_whiten(const CorrelationInput& in, double* X, int, int ncol) {
    std::vector<double> par = parameters(in);
    double logdet = 0.0;
    CAR1_recalc(X, in.groups, &ncol, par.data(), in.reals, &logdet);
    return logdet;
}

void car1_matrices(const CorrelationInput& in, double* values) {
    std::vector<double> par = parameters(in);
    CAR1_matList(par.data(), in.reals, in.groups, values);
}

void arma_check(const CorrelationInput& in, int N) {
    if (in.integer_count < 3) raise_error("the structure takes p, q, the largest lag and the rows' times");
    const int p = in.integers[0], q = in.integers[1], lag = in.integers[2];
    if (p < 0 || q < 0 || p + q == 0) raise_error("ARMA orders must not be negative, nor both zero");
    if (lag < 0) raise_error("the largest lag must not be negative");
    check_counts(in, p + q, 3L + N, 0);
    check_contiguous_groups(in, N);
}

double arma_whiten(const CorrelationInput& in, double* X, int, int ncol) {
    std::vector<double> par = parameters(in);
    double logdet = 0.0;
    ARMA_filter_recalc(X, in.groups, ncol, par.data(), in.integers[0], in.integers[1], in.integers + 3, &logdet);
    return logdet;
}

void arma_matrices(const CorrelationInput& in, double* values) {
    std::vector<double> par = parameters(in);
    ARMA_matList(par.data(), in.integers, in.integers + 1, in.integers + 3, in.integers + 2, in.groups, values);
}

const CorrelationKind ar1_kind{"ar1", ar1_check, ar1_whiten, ar1_matrices};
const CorrelationRegistration ar1_registered(ar1_kind);
const CorrelationKind car1_kind{"car1", car1_check, car1_whiten, car1_matrices};
const CorrelationRegistration car1_registered(car1_kind);
const CorrelationKind arma_kind{"arma", arma_check, arma_whiten, arma_matrices};
const CorrelationRegistration arma_registered(arma_kind);

}  // namespace

}  // namespace quor
