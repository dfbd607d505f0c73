// Cross-products of stacked rows: the sufficient statistics of a least-squares problem whose
// whitening is shared by many stretches of rows.
#include <algorithm>
#include <vector>

#include "gls/gls.h"

namespace quor {

void stacked_crossproduct(const double* X, int N, int k, const int* starts, int count, int width,
                          const double* centre, double* G) {
    const int w = width * k;
    std::fill(G, G + static_cast<size_t>(w) * w, 0.0);
    std::vector<double> row(w);
    for (int s = 0; s < count; ++s) {
        const int first = starts[s];
        for (int a = 0; a < width; ++a)
            for (int j = 0; j < k; ++j)
                row[a * k + j] = X[first + a + static_cast<size_t>(j) * N] - centre[j];
        // The upper triangle of G += row row'.
        for (int c = 0; c < w; ++c) {
            const double v = row[c];
            if (v == 0.0) continue;
            double* column = G + static_cast<size_t>(c) * w;
            for (int r = 0; r <= c; ++r) column[r] += row[r] * v;
        }
    }
    for (int c = 0; c < w; ++c)
        for (int r = c + 1; r < w; ++r) G[r + static_cast<size_t>(c) * w] = G[c + static_cast<size_t>(r) * w];
}

}  // namespace quor
