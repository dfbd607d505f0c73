// ARMA(p, q) whitening in time linear in the series: the Kalman filter of the process's
// state-space form gives each observation's innovation (its error of prediction from the
// observations before it) and the innovation's variance, which are the rows and the diagonal
// of the lower Cholesky factor of the group's correlation matrix. Whole-number times with gaps
// are steps of the state without an observation.
//
// The state of x_t = sum_i phi_i x_{t-i} + a_t + sum_j theta_j a_{t-j} has r = max(p, q + 1)
// entries: alpha_{t+1} = T alpha_t + R a_{t+1}, x_t = alpha_t[0], with T's first column the
// phi_i (zero beyond p) and ones above its diagonal, and R = (1, theta_1, ..., theta_{r-1}).
// The filter runs on the correlation scale, the innovations' variance 1 / gamma(0).
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "corstruct/walk.h"
#include "host/r_api.h"

namespace quor {
namespace {

using namespace corr;

// The state-space form of one ARMA process: T's first column, the innovations' state
// covariance Q = R R' / gamma(0) and the stationary state covariance P0 (P0 = T P0 T' + Q),
// both r x r column-major.
struct ArmaState {
    int r = 0;
    std::vector<double> phi;  // T's first column, r values
    std::vector<double> Q;
    std::vector<double> P0;
};

// a = T a, in place: one step of the state without an innovation.
void step_state(const double* phi, int r, double* a) {
    const double first = a[0];
    for (int k = 0; k + 1 < r; ++k) a[k] = phi[k] * first + a[k + 1];
    a[r - 1] = phi[r - 1] * first;
}

// The r x r matrix product C = A B (column-major).
std::vector<double> product(const std::vector<double>& A, const std::vector<double>& B, int r) {
    std::vector<double> C(static_cast<size_t>(r) * r, 0.0);
    for (int j = 0; j < r; ++j)
        for (int l = 0; l < r; ++l) {
            const double b = B[l + static_cast<size_t>(j) * r];
            if (b == 0.0) continue;
            for (int i = 0; i < r; ++i) C[i + static_cast<size_t>(j) * r] += A[i + static_cast<size_t>(l) * r] * b;
        }
    return C;
}

// The transpose of the r x r matrix A.
std::vector<double> transpose(const std::vector<double>& A, int r) {
    std::vector<double> At(static_cast<size_t>(r) * r);
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < r; ++i) At[j + static_cast<size_t>(i) * r] = A[i + static_cast<size_t>(j) * r];
    return At;
}

// The state-space form of the coefficients v (phi_1..p, theta_1..q). P0 solves the linear
// system (I - T (x) T) vec(P0) = vec(R R') for unit innovations, by Gaussian elimination with
// partial pivoting; the stationarity of the coefficients makes it regular.
ArmaState arma_state(const double* v, int p, int q) {
    ArmaState s;
    const int r = std::max(p, q + 1);
    s.r = r;
    s.phi.assign(r, 0.0);
    for (int i = 0; i < p; ++i) s.phi[i] = v[i];
    std::vector<double> R(r, 0.0);
    R[0] = 1.0;
    for (int j = 0; j < q; ++j) R[j + 1] = v[p + j];
    std::vector<double> T(static_cast<size_t>(r) * r, 0.0);
    for (int k = 0; k < r; ++k) {
        T[k] = s.phi[k];
        if (k + 1 < r) T[k + static_cast<size_t>(k + 1) * r] = 1.0;
    }
    const int m = r * r;
    std::vector<double> A(static_cast<size_t>(m) * m, 0.0), b(m);
    auto a = [&](int i, int j) -> double& { return A[i + static_cast<size_t>(j) * m]; };
    auto t = [&](int i, int j) { return T[i + static_cast<size_t>(j) * r]; };
    // Row (i, j) of the system: P(i, j) - sum_{k, l} T(i, k) T(j, l) P(k, l) = R_i R_j.
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < r; ++i) {
            const int row = i + j * r;
            b[row] = R[i] * R[j];
            a(row, row) += 1.0;
            for (int l = 0; l < r; ++l)
                for (int k = 0; k < r; ++k) a(row, k + l * r) -= t(i, k) * t(j, l);
        }
    for (int c = 0; c < m; ++c) {
        int pivot = c;
        for (int i = c + 1; i < m; ++i)
            if (std::fabs(a(i, c)) > std::fabs(a(pivot, c))) pivot = i;
        if (a(pivot, c) == 0.0) raise_error("Coefficient matrix not invertible");
        if (pivot != c) {
            for (int j = 0; j < m; ++j) std::swap(a(c, j), a(pivot, j));
            std::swap(b[c], b[pivot]);
        }
        for (int i = c + 1; i < m; ++i) {
            const double f = a(i, c) / a(c, c);
            if (f == 0.0) continue;
            for (int j = c; j < m; ++j) a(i, j) -= f * a(c, j);
            b[i] -= f * b[c];
        }
    }
    std::vector<double> x(m);
    for (int i = m - 1; i >= 0; --i) {
        double sum = b[i];
        for (int j = i + 1; j < m; ++j) sum -= a(i, j) * x[j];
        x[i] = sum / a(i, i);
    }
    const double gamma0 = x[0];
    if (!(gamma0 > 0.0) || !std::isfinite(gamma0)) raise_error("Coefficient matrix not invertible");
    s.P0.resize(m);
    s.Q.resize(m);
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < r; ++i) {
            // The solution is symmetric up to rounding; its mean keeps it exactly so.
            s.P0[i + j * r] = 0.5 * (x[i + j * r] + x[j + i * r]) / gamma0;
            s.Q[i + j * r] = R[i] * R[j] / gamma0;
        }
    return s;
}

// The filter's gains along one pattern of times: per observation the gap from the one before
// (0 for the first), 1 / sqrt(F) of the innovation's variance F, and the gain K = P[, 0] / F
// (r values); and the group's log-determinant term, minus half the sum of log F.
struct Pattern {
    std::vector<int> gaps;
    std::vector<double> scale;
    std::vector<double> K;
    double logdet = 0.0;
};

// T^g, r x r, by repeated squaring, kept per gap.
class TransitionPowers {
public:
    explicit TransitionPowers(const ArmaState& s) : s_(s) {}

    const std::vector<double>& of(int g) {
        auto found = powers_.find(g);
        if (found != powers_.end()) return found->second;
        const int r = s_.r;
        std::vector<double> result(static_cast<size_t>(r) * r, 0.0), base(static_cast<size_t>(r) * r, 0.0);
        for (int k = 0; k < r; ++k) result[k + static_cast<size_t>(k) * r] = 1.0;
        for (int k = 0; k < r; ++k) {
            base[k] = s_.phi[k];
            if (k + 1 < r) base[k + static_cast<size_t>(k + 1) * r] = 1.0;
        }
        for (int e = g; e > 0; e >>= 1) {
            if (e & 1) result = product(base, result, r);
            if (e > 1) base = product(base, base, r);
        }
        return powers_.emplace(g, std::move(result)).first->second;
    }

private:
    const ArmaState& s_;
    std::map<int, std::vector<double>> powers_;
};

// The gains along the times t[0..n-1] (increasing). Between observations g steps apart the
// state covariance moves to P0 - T^g (P0 - P) T^g', the sum of g steps of P -> T P T' + Q.
Pattern filter_pattern(const ArmaState& s, TransitionPowers& powers, const int* t, int n) {
    const int r = s.r;
    Pattern pattern;
    pattern.gaps.resize(n);
    pattern.scale.resize(n);
    pattern.K.resize(static_cast<size_t>(n) * r);
    std::vector<double> P = s.P0, D(static_cast<size_t>(r) * r);
    for (int i = 0; i < n; ++i) {
        const int gap = i == 0 ? 0 : t[i] - t[i - 1];
        if (i > 0 && gap <= 0) raise_error("ARMA times must increase within each group");
        pattern.gaps[i] = gap;
        if (gap > 0) {
            const std::vector<double>& Tg = powers.of(gap);
            for (size_t k = 0; k < D.size(); ++k) D[k] = s.P0[k] - P[k];
            const std::vector<double> moved = product(product(Tg, D, r), transpose(Tg, r), r);
            for (size_t k = 0; k < P.size(); ++k) P[k] = s.P0[k] - moved[k];
        }
        const double F = P[0];
        if (!(F > 0.0)) raise_error("ARMA innovation variance is not positive");
        pattern.scale[i] = 1.0 / std::sqrt(F);
        pattern.logdet -= 0.5 * std::log(F);
        double* K = pattern.K.data() + static_cast<size_t>(i) * r;
        for (int k = 0; k < r; ++k) K[k] = P[k] / F;
        // P - F K K', kept symmetric.
        for (int b = 0; b < r; ++b)
            for (int a = 0; a < r; ++a) P[a + static_cast<size_t>(b) * r] -= F * K[a] * K[b];
    }
    return pattern;
}

}  // namespace

void ARMA_filter_recalc(double* Xy, const int* pdims, int ncol, double* pars, int p, int q, const int* time,
                        double* logdet) {
    if (p < 0 || q < 0 || p + q == 0) raise_error("ARMA orders must not be negative, nor both zero");
    ARMA_constCoef(&p, &q, pars);
    const ArmaState state = arma_state(pars, p, q);
    const int r = state.r;
    const Groups g = read_groups(pdims);
    TransitionPowers powers(state);
    // Groups whose times step alike share their gains.
    std::map<std::vector<int>, Pattern> patterns;
    std::vector<int> gaps;
    std::vector<double> a(r), moved(r);
    const double* phi = state.phi.data();
    for (int k = 0; k < g.M; ++k) {
        const int n = g.len[k], row = g.start[k];
        check_rows(g, row, n, k);
        if (n == 0) continue;
        const int* t = time + row;
        gaps.assign(n, 0);
        for (int i = 1; i < n; ++i) gaps[i] = t[i] - t[i - 1];
        auto found = patterns.find(gaps);
        if (found == patterns.end()) found = patterns.emplace(gaps, filter_pattern(state, powers, t, n)).first;
        const Pattern& pattern = found->second;
        *logdet += pattern.logdet;
        for (int j = 0; j < ncol; ++j) {
            double* x = Xy + static_cast<size_t>(j) * g.N + row;
            std::fill(a.begin(), a.end(), 0.0);
            for (int i = 0; i < n; ++i) {
                const int gap = pattern.gaps[i];
                if (gap == 1) {
                    step_state(phi, r, a.data());
                } else if (gap > 1) {
                    const std::vector<double>& Tg = powers.of(gap);
                    for (int u = 0; u < r; ++u) {
                        double sum = 0.0;
                        for (int w = 0; w < r; ++w) sum += Tg[u + static_cast<size_t>(w) * r] * a[w];
                        moved[u] = sum;
                    }
                    a.swap(moved);
                }
                const double v = x[i] - a[0];
                const double* K = pattern.K.data() + static_cast<size_t>(i) * r;
                for (int u = 0; u < r; ++u) a[u] += K[u] * v;
                x[i] = v * pattern.scale[i];
            }
        }
    }
}

}  // namespace quor
