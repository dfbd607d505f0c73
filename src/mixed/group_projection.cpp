// Columns less their projection onto a level's random-effects design, group by group.
#include "mixed/group_projection.h"

#include <algorithm>
#include <vector>

#include "host/threads.h"
#include "linalg/linalg.h"

namespace quor {

namespace {

struct ProjectionScratch {
    std::vector<double> design, response, beta, rhs;
    QRScratch qr;
};

}  // namespace

void remove_group_projection(const double* x, std::ptrdiff_t n, int p, const double* z, int q, const int* group, int m,
                             double* out) {
    ensure_sqrt_eps();
    // The rows of each group, in their order: a counting sort of the codes.
    std::vector<std::ptrdiff_t> start(static_cast<size_t>(m) + 1, 0), rows(static_cast<size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) ++start[static_cast<size_t>(group[i]) + 1];
    for (int g = 0; g < m; ++g) start[g + 1] += start[g];
    std::vector<std::ptrdiff_t> next(start.begin(), start.end() - 1);
    for (std::ptrdiff_t i = 0; i < n; ++i) rows[static_cast<size_t>(next[group[i]]++)] = i;
    parallel_for<ProjectionScratch>(m, [&](int g, ProjectionScratch& s) {
        const std::ptrdiff_t first = start[g];
        const int size = static_cast<int>(start[g + 1] - first);
        if (size == 0) return;
        s.design.resize(static_cast<size_t>(size) * q);
        for (int c = 0; c < q; ++c)
            for (int r = 0; r < size; ++r) s.design[r + static_cast<size_t>(c) * size] = z[rows[first + r] + c * n];
        QRDecomp decomposition;
        qr_decompose(decomposition, s.design.data(), size, size, q, s.qr);
        s.response.resize(static_cast<size_t>(size));
        s.beta.resize(static_cast<size_t>(q));
        for (int j = 0; j < p; ++j) {
            for (int r = 0; r < size; ++r) s.response[r] = x[rows[first + r] + j * n];
            qr_coefficients(decomposition, s.response.data(), s.beta.data(), s.rhs);
            for (int r = 0; r < size; ++r) {
                const std::ptrdiff_t row = rows[first + r];
                double fitted = 0.0;
                for (int c = 0; c < q; ++c) fitted += z[row + c * n] * s.beta[c];
                out[row + j * n] = s.response[r] - fitted;
            }
        }
    });
}

}  // namespace quor
