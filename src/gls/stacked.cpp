// Cross-products of stacked rows: the sufficient statistics of a least-squares problem whose
// whitening is shared by many stretches of rows.
#include <algorithm>
#include <cmath>
#include <vector>

#include "gls/gls.h"
#include "host/threads.h"
#include "linalg/householder.h"

namespace quor {

void stacked_crossproduct(const double* X, int N, int k, const int* starts, int count, int width,
                          const double* centre, double* G) {
    const int w = width * k;
    std::fill(G, G + static_cast<size_t>(w) * w, 0.0);
    // Four stacked rows at a time, so that each entry of G is read and written once per four.
    constexpr int block = 4;
    std::vector<double> rows(static_cast<size_t>(block) * w, 0.0);
    for (int s0 = 0; s0 < count; s0 += block) {
        const int in_block = std::min(block, count - s0);
        for (int b = 0; b < block; ++b) {
            double* row = rows.data() + static_cast<size_t>(b) * w;
            if (b >= in_block) {
                std::fill(row, row + w, 0.0);
                continue;
            }
            const int first = starts[s0 + b];
            for (int a = 0; a < width; ++a)
                for (int j = 0; j < k; ++j) row[a * k + j] = X[first + a + static_cast<size_t>(j) * N] - centre[j];
        }
        const double* r0 = rows.data();
        const double* r1 = r0 + w;
        const double* r2 = r1 + w;
        const double* r3 = r2 + w;
        // The upper triangle of G += sum_b row_b row_b'.
        for (int c = 0; c < w; ++c) {
            const double v0 = r0[c], v1 = r1[c], v2 = r2[c], v3 = r3[c];
            double* column = G + static_cast<size_t>(c) * w;
            for (int r = 0; r <= c; ++r) column[r] += r0[r] * v0 + r1[r] * v1 + r2[r] * v2 + r3[r] * v3;
        }
    }
    for (int c = 0; c < w; ++c)
        for (int r = c + 1; r < w; ++r) G[r + static_cast<size_t>(c) * w] = G[c + static_cast<size_t>(r) * w];
}

namespace {

// The triangular factor R (k x k) of rows [first, last) of the columns, as stacked_triangle()
// forms it of all of them, in scratch w.
void rows_triangle(const double* const* columns, const double* scales, int first, int last, int k, double* R,
                   std::vector<double>& w) {
    // Blocks of at least 256 rows and at least as many as the factor's, so that the factor's
    // rows carried from block to block stay a small part of the work.
    const int block = std::max(256, 2 * k);
    w.assign(static_cast<size_t>(k + block) * k, 0.0);
    std::fill(R, R + static_cast<size_t>(k) * k, 0.0);
    for (int start = first; start < last; start += block) {
        const int in_block = std::min(block, last - start);
        const int used = k + in_block;
        // Rows 0 .. k - 1 hold R so far, the block's rows follow; the work matrix has `used` rows.
        for (int j = 0; j < k; ++j) {
            double* column = w.data() + static_cast<size_t>(j) * used;
            for (int r = 0; r < k; ++r) column[r] = R[r + static_cast<size_t>(j) * k];
            const double* from = columns[j] + start;
            if (scales[j] == 1.0)
                std::copy(from, from + in_block, column + k);
            else
                for (int i = 0; i < in_block; ++i) column[k + i] = from[i] / scales[j];
        }
        reflect_columns(w.data(), used, k, k);
        for (int j = 0; j < k; ++j)
            for (int r = 0; r < k; ++r) R[r + static_cast<size_t>(j) * k] = r <= j ? w[r + static_cast<size_t>(j) * used] : 0.0;
    }
}

// Rows per stretch that stacked_triangle() reduces on its own, on the call's threads: enough
// stretches on a few hundred thousand rows to keep the threads busy, few enough that their
// stacked factors are a small matrix.
constexpr int stretch_rows = 16384;

}  // namespace

void stacked_triangle(const double* const* columns, const double* scales, int N, int k, double* R) {
    std::vector<double> w;
    const int stretches = (N + stretch_rows - 1) / stretch_rows;
    if (stretches <= 1) return rows_triangle(columns, scales, 0, N, k, R, w);
    // Each stretch's factor on its own, then the factors stacked in order and reduced: the
    // stretches are fixed, so the result is the same for every number of threads.
    const size_t kk = static_cast<size_t>(k) * k;
    std::vector<double> factors(stretches * kk);
    parallel_for<std::vector<double>>(stretches, [&](int s, std::vector<double>& scratch) {
        rows_triangle(columns, scales, s * stretch_rows, std::min(N, (s + 1) * stretch_rows), k,
                      factors.data() + s * kk, scratch);
    });
    const int rows = stretches * k;
    std::vector<double> stacked(static_cast<size_t>(rows) * k);
    for (int s = 0; s < stretches; ++s)
        for (int j = 0; j < k; ++j)
            for (int r = 0; r < k; ++r)
                stacked[s * k + r + static_cast<size_t>(j) * rows] = factors[s * kk + r + static_cast<size_t>(j) * k];
    std::vector<const double*> stacked_columns(k);
    for (int j = 0; j < k; ++j) stacked_columns[j] = stacked.data() + static_cast<size_t>(j) * rows;
    const std::vector<double> ones(k, 1.0);
    rows_triangle(stacked_columns.data(), ones.data(), 0, rows, k, R, w);
}

void neighbour_products(const double* r, const int* starts, const int* sizes, int groups, int lags, double* products) {
    std::fill(products, products + lags + 1, 0.0);
    for (int g = 0; g < groups; ++g) {
        const double* x = r + starts[g];
        for (int i = 0; i < sizes[g]; ++i)
            for (int h = 0; h <= std::min(lags, i); ++h) products[h] += x[i] * x[i - h];
    }
}

void weighted_crossproduct(const double* X, int N, int k, const double* w, const double* centre, double* G) {
    std::fill(G, G + static_cast<size_t>(k) * k, 0.0);
    std::vector<double> row(k);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < k; ++j) row[j] = X[i + static_cast<size_t>(j) * N] - centre[j];
        const double wi = w[i];
        for (int c = 0; c < k; ++c) {
            const double v = wi * row[c];
            double* column = G + static_cast<size_t>(c) * k;
            for (int r = 0; r <= c; ++r) column[r] += row[r] * v;
        }
    }
    for (int c = 0; c < k; ++c)
        for (int r = c + 1; r < k; ++r) G[r + static_cast<size_t>(c) * k] = G[c + static_cast<size_t>(r) * k];
}

void markov_crossproduct(const double* X, int N, int k, const int* starts, const int* sizes, int groups,
                         const double* steps, double log_phi, const double* centre, double* G, double* logdet) {
    std::fill(G, G + static_cast<size_t>(k) * k, 0.0);
    std::vector<double> row(k), before(k);
    // The log-determinant as the log of products of the 1 - r^2, taken before they underflow.
    double product = 1.0, logs = 0.0;
    for (int g = 0; g < groups; ++g) {
        for (int i = starts[g]; i < starts[g] + sizes[g]; ++i) {
            for (int j = 0; j < k; ++j) row[j] = X[i + static_cast<size_t>(j) * N] - centre[j];
            if (i > starts[g]) {
                // As the rows' own whitening does: h = sqrt(1 - r^2).
                const double r = std::exp(steps[i] * log_phi), variance = 1.0 - r * r;
                const double scale = 1.0 / std::sqrt(variance);
                product *= variance;
                if (product < 1e-250) {
                    logs += std::log(product);
                    product = 1.0;
                }
                for (int j = 0; j < k; ++j) {
                    const double here = row[j];
                    row[j] = (here - r * before[j]) * scale;
                    before[j] = here;
                }
            } else {
                before = row;
            }
            for (int c = 0; c < k; ++c) {
                double* column = G + static_cast<size_t>(c) * k;
                for (int q = 0; q <= c; ++q) column[q] += row[q] * row[c];
            }
        }
    }
    *logdet -= 0.5 * (logs + std::log(product));
    for (int c = 0; c < k; ++c)
        for (int q = c + 1; q < k; ++q) G[q + static_cast<size_t>(c) * k] = G[c + static_cast<size_t>(q) * k];
}

}  // namespace quor
