// In-place inverse of an upper-triangular block.
#include "host/r_api.h"
#include "linalg/linalg.h"

namespace quor {

int tri_inverse(double* x, int ldx, int m, std::vector<double>& work) {
    if (m < 1) return 0;
    work.resize(m);
    int job = 1;  // LINPACK dtrsl: solve T b = e with T upper triangular
    // Column c-1 of the inverse depends only on the leading c x c block, which the columns
    // solved before it (c' > c) did not change: going right to left, the block can be
    // overwritten as we go.
    for (int c = m; c >= 2; --c) {
        std::fill(work.begin(), work.begin() + c, 0.0);
        work[c - 1] = 1.0;
        int order = c, info = 0;
        F77_CALL(dtrsl)(x, &ldx, &order, work.data(), &job, &info);
        if (info != 0) return info;
        std::copy(work.begin(), work.begin() + c, x + static_cast<size_t>(c - 1) * ldx);
    }
    if (x[0] == 0.0) return 1;
    x[0] = 1.0 / x[0];
    return 0;
}

}  // namespace quor

QUOR_API int tri_inverse(double* x, int ldx, int m) {
    std::vector<double> work;
    return quor::tri_inverse(x, ldx, m, work);
}
