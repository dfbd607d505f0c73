// Exchangeable (compound-symmetry) whitening in time linear in the rows: an observation's
// prediction from the i before it in its group is rho / (1 + (i - 1) rho) times their sum,
// with error variance (1 - rho)(1 + i rho) / (1 + (i - 1) rho). The standardized errors are
// the rows of the inverse lower Cholesky factor of the group's matrix applied to its rows.
#include <cmath>

#include "corstruct/walk.h"
#include "host/r_api.h"

namespace quor {

void compSymm_filter_recalc(double* Xy, const int* pdims, int ncol, double rho, double* logdet) {
    const corr::Groups g = corr::read_groups(pdims);
    for (int k = 0; k < g.M; ++k) {
        const int n = g.len[k], row = g.start[k];
        corr::check_rows(g, row, n, k);
        if (n > 1 && !(1.0 + (n - 1) * rho > 0.0 && rho < 1.0))
            raise_error("the exchangeable correlation %g is not positive definite for a group of %d", rho, n);
        for (int i = 1; i < n; ++i) *logdet -= 0.5 * std::log((1.0 - rho) * (1.0 + i * rho) / (1.0 + (i - 1) * rho));
        for (int j = 0; j < ncol; ++j) {
            double* x = Xy + static_cast<size_t>(j) * g.N + row;
            double sum = 0.0;
            for (int i = 0; i < n; ++i) {
                const double before = 1.0 + (i - 1) * rho;
                const double weight = i == 0 ? 0.0 : rho / before;
                const double variance = i == 0 ? 1.0 : (1.0 - rho) * (1.0 + i * rho) / before;
                const double value = x[i];
                x[i] = (value - weight * sum) / std::sqrt(variance);
                sum += value;
            }
        }
    }
}

}  // namespace quor
