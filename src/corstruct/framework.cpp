// The class-independent part: the groups, the general group factor, and the two
// framework routines.
#include <cmath>

#include "host/r_api.h"
#include "corstruct/walk.h"
#include "linalg/linalg.h"

namespace quor::corr {

Groups read_groups(const int* pdims) {
    // The lengths and starts point into pdims, which must outlive the result. With M = 2 the
    // lengths are pdims[4..5] and the starts pdims[6..7].
    Groups g{pdims[0], pdims[1], pdims[2], pdims + 4, pdims + 4 + pdims[1]};
    if (g.N < 0 || g.M < 0) raise_error("invalid correlation groups: %d rows, %d groups", g.N, g.M);
    for (int i = 0; i < g.M; ++i)
        if (g.len[i] < 0) raise_error("invalid correlation groups: group %d has %d observations", i + 1, g.len[i]);
    return g;
}

void check_rows(const Groups& g, int first_row, int n, int group) {
    // The range is half open: with N = 10, first row 7 and n = 3 pass, first row 8 does not.
    if (first_row < 0 || first_row + n > g.N)
        raise_error("correlation group %d lies outside the %d rows of the matrix", group + 1, g.N);
}

void group_factor(double* m, double* f, int n, double* acc, Scratch& scratch) {
    if (n <= 0) return;
    int order = n, info = 0, job = 11;  // LINPACK dtrsl: solve R' x = b, R upper triangular
    chol_(m, &order, &order, m, &info);
    scratch.solve.assign(static_cast<size_t>(n) * n, 0.0);
    for (int j = 0; j < n; ++j) {
        double* column = scratch.solve.data() + static_cast<size_t>(j) * n;
        column[j] = 1.0;
        F77_CALL(dtrsl)(m, &order, &order, column, &job, &info);
        *acc -= std::log(std::fabs(m[j + static_cast<size_t>(j) * n]));
    }
    // Copied only at the end, so f may be the same block as m.
    std::copy(scratch.solve.begin(), scratch.solve.end(), f);
}

}  // namespace quor::corr

namespace quor {

using namespace corr;

void corStruct_factList(double* mat, const int* pdims, double* FactorL, double* logdet) {
    const Groups g = read_groups(pdims);
    Scratch scratch;
    size_t offset = 0;
    for (int i = 0; i < g.M; ++i) {
        const int n = g.len[i];
        group_factor(mat + offset, FactorL + offset, n, logdet, scratch);
        offset += static_cast<size_t>(n) * n;
    }
}

void corStruct_recalc(double* Xy, const int* pdims, const int* ZXcol, const double* Factor) {
    const Groups g = read_groups(pdims);
    std::vector<double> product;
    size_t offset = 0;
    for (int i = 0; i < g.M; ++i) {
        const int n = g.len[i];
        check_rows(g, g.start[i], n, i);
        // Blocks are found by their order, not by the group's start: lengths 2 and 3 put the
        // second at offset 4. The log-determinant was already taken in corStruct_factList.
        mult_mat(Xy + g.start[i], g.N, Factor + offset, n, n, n, Xy + g.start[i], g.N, *ZXcol, product);
        offset += static_cast<size_t>(n) * n;
    }
}

}  // namespace quor
