// The log-likelihood entry: a value at a parameter vector, or with its finite-difference
// gradient and Hessian.
#include <algorithm>
#include <vector>

#include "host/threads.h"
#include "linalg/linalg.h"
#include "linalg/numbers.h"
#include "mixed/loglik_state.h"

extern "C" {
QUOR_VISIBLE int64_t zxdim = 0;
}

namespace quor {
namespace loglik_state {

DimsInfo* cur_dims = nullptr;
int* cur_codes = nullptr;
int* cur_pdKind = nullptr;
double* cur_DmHalf = nullptr;
double* zx_saved = nullptr;
double* zx_work = nullptr;

}  // namespace loglik_state

namespace {

using namespace loglik_state;

// Step factor of the finite-difference design: zero at load, fd_step_factor from the first use.
double fd_step = 0.0;

double loglik_at(const double* theta) {
    quor::parallel_copy(zx_saved, static_cast<size_t>(zxdim), zx_work);
    generate_DmHalf(cur_DmHalf, cur_dims, cur_pdKind, const_cast<double*>(theta));
    return internal_loglik(cur_dims, zx_work, cur_DmHalf, cur_codes, nullptr, nullptr);
}

double neg_loglik_at(const double* theta) { return -loglik_at(theta); }

// Keeps the module-level variables as they were at the start of a call and puts them back
// when the call ends, however it ends. A call made while another is inside them (a calling
// handler of the singular-precision warning that evaluates another model) then leaves the
// outer call's model in place.
class SavedState {
public:
    SavedState()
        : dims_(cur_dims), codes_(cur_codes), pdKind_(cur_pdKind), DmHalf_(cur_DmHalf), saved_(zx_saved),
          work_(zx_work), zxdim_(zxdim) {}
    ~SavedState() {
        cur_dims = dims_;
        cur_codes = codes_;
        cur_pdKind = pdKind_;
        cur_DmHalf = DmHalf_;
        zx_saved = saved_;
        zx_work = work_;
        zxdim = zxdim_;
    }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    DimsInfo* dims_;
    int* codes_;
    int* pdKind_;
    double* DmHalf_;
    double* saved_;
    double* work_;
    int64_t zxdim_;
};

}  // namespace

void fd_grad_hess(double (*f)(const double*), const double* theta, int n, double* result) {
    const int m = (n + 1) * (n + 2) / 2;
    if (fd_step == 0.0) fd_step = fd_step_factor;
    const double h = fd_step;

    // Steps (relative, signed like theta; absolute at zero) and the scale of each term.
    std::vector<double> s(n), c(m, 0.0);
    c[0] = 1.0;
    for (int i = 0; i < n; ++i) {
        s[i] = theta[i] != 0.0 ? theta[i] * h : h;
        c[1 + i] = 1.0 / s[i];
        c[n + 1 + i] = 2.0 / (s[i] * s[i]);
    }
    // Design points in units of the steps: the centre, +e_i, -e_i, then e_i + e_k, i < k.
    std::vector<double> design(static_cast<size_t>(n) * m, 0.0);
    auto point = [&](int k) { return design.data() + static_cast<size_t>(k) * n; };
    for (int i = 0; i < n; ++i) {
        point(1 + i)[i] = 1.0;
        point(n + 1 + i)[i] = -1.0;
    }
    for (int i = 0, k = 2 * n + 1; i < n; ++i)
        for (int l = i + 1; l < n; ++l, ++k) point(k)[i] = point(k)[l] = 1.0;

    // Quadratic terms at every design point: 1, u_i, u_i^2, then u_i u_l for l < i.
    std::vector<double> model(static_cast<size_t>(m) * m, 0.0);
    for (int k = 0; k < m; ++k) {
        const double* u = point(k);
        auto term = [&](int t) -> double& { return model[k + static_cast<size_t>(t) * m]; };
        term(0) = 1.0;
        for (int i = 0; i < n; ++i) {
            term(1 + i) = u[i];
            term(n + 1 + i) = u[i] * u[i];
        }
        for (int i = 1, t = 2 * n + 1; i < n; ++i)
            for (int l = 0; l < i; ++l, ++t) term(t) = u[i] * u[l];
    }
    for (int i = 1, t = 2 * n + 1; i < n; ++i)
        for (int l = 0; l < i; ++l, ++t) c[t] = 1.0 / (s[i] * s[l]);

    std::vector<double> x(n);
    result[0] = f(theta);
    for (int k = 1; k < m; ++k) {
        for (int i = 0; i < n; ++i) x[i] = theta[i] + s[i] * point(k)[i];
        result[k] = f(x.data());
    }

    // The design is square: solving for the coefficients interpolates exactly.
    QRScratch scratch;
    QRDecomp qr;
    qr_decompose(qr, model.data(), m, m, m, scratch);
    QRsolve(&qr, result, m, 1, result, m);
    for (int k = 0; k < m; ++k) result[k] *= c[k];

    const std::vector<double> second(result + n + 1, result + m);
    double* hessian = result + n + 1;
    for (int i = 0; i < n; ++i) hessian[i + i * n] = second[i];
    for (int i = 1, t = n; i < n; ++i)
        for (int l = 0; l < i; ++l, ++t) hessian[i + l * n] = hessian[l + i * n] = second[t];
}

void mixed_loglik(double* ZXy, int* pdims, double* pars, int* settings, double* logLik, double* lRSS) {
    SavedState outer;  // declared first: restored after the record below is released
    DimsHandle dd(dims(pdims));
    check_dims(*dd);
    cur_dims = dd.get();
    if (settings[1]) {  // the parameters are the factors themselves
        *logLik = internal_loglik(dd.get(), ZXy, pars, settings, nullptr, lRSS);
        return;
    }
    check_pd_kinds(settings + 3, dd->Q);
    cur_codes = settings;
    cur_pdKind = settings + 3;
    std::vector<double> factors(dd->DmOff[dd->Q], 0.0);
    cur_DmHalf = factors.data();
    if (settings[2]) {
        const int n = count_DmHalf_pars(dd.get(), cur_pdKind);
        zxdim = static_cast<int64_t>(dd->ZXrows) * dd->ZXcols;
        std::vector<double> saved(ZXy, ZXy + zxdim);
        zx_saved = saved.data();
        zx_work = ZXy;
        fd_grad_hess(loglik_at, pars, n, logLik);
    } else {
        generate_DmHalf(cur_DmHalf, dd.get(), cur_pdKind, pars);
        *logLik = internal_loglik(dd.get(), ZXy, cur_DmHalf, settings, nullptr, lRSS);
    }
}

}  // namespace quor

QUOR_API void mixed_calcf(int* /*n*/, double* theta, int* /*nf*/, double* f) {
    f[0] = quor::neg_loglik_at(theta);
}

QUOR_API void mixed_calcgh(int* n, double* theta, int* /*nf*/, double* g, double* h) {
    const int k = *n;
    std::vector<double> result(1 + k + static_cast<size_t>(k) * k);
    quor::fd_grad_hess(quor::neg_loglik_at, theta, k, result.data());
    std::copy(result.begin() + 1, result.begin() + 1 + k, g);
    const double* hessian = result.data() + 1 + k;
    for (int i = 1; i <= k; ++i) h = std::copy(hessian + (i - 1) * k, hessian + (i - 1) * k + i, h);
}
