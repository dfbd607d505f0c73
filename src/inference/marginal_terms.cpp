// The small-sample terms of the fixed effects, block by block (see marginal_terms.h).
#include "inference/marginal_terms.h"
#include "inference/dense_blocks.h"

#include <algorithm>
#include <cmath>

#include "host/host.h"
#include "host/threads.h"

namespace quor {
namespace {

// Blocks summed together, and chunks held at once: fixed, so that the sums do not depend on
// the number of threads, and the partial sums stay within a bounded memory.
constexpr int blocks_per_chunk = 64;
constexpr int chunks_per_wave = 64;

// The position of the pair a <= b of n parameters in the order (0,0), (0,1), ..., (1,1), ...
int pair_index(int a, int b, int n) { return a * n - a * (a - 1) / 2 + (b - a); }

// Where each term lies in one chunk's sums.
struct TermLayout {
    size_t xvx, P, Q, R, T, width;
    TermLayout(int p, int k) {
        const size_t pp = static_cast<size_t>(p) * p, kk = static_cast<size_t>(k) * k;
        xvx = 0;
        P = pp;
        Q = P + pp * k;
        R = Q + pp * kk;
        T = R + pp * kk;
        width = T + kk;
    }
};

// One thread's matrices of a block of order n.
struct BlockScratch {
    std::vector<double> V, inverse, first, second, A, B, M, W, x;
    std::vector<double> d_sigma, d_c, d_si, d_sj;
};

// The parameters' positions: the levels' first, then sigma^2, the correlation's, the variance's;
// and the pairs x <= y of residual parameters (0 for sigma^2) whose second derivative of V is
// not zero everywhere: none with the levels' parameters (V is linear in them), nor
// (sigma^2, sigma^2), nor two correlation parameters where C is linear in them (no d2C).
struct ParameterLayout {
    int random = 0;     // the levels' parameters
    int residual = 0;   // sigma^2, the correlation's and the variance's
    std::vector<int> level_first;
    std::vector<int> pair_x, pair_y;
    explicit ParameterLayout(const MarginalModel& model) {
        for (const MarginalLevel& level : model.levels) {
            level_first.push_back(random);
            random += level.count;
        }
        const int ncor = model.residual.ncor;
        residual = 1 + ncor + model.residual.nvar;
        for (int x = 0; x < residual; ++x)
            for (int y = x; y < residual; ++y) {
                const bool correlations = x >= 1 && y <= ncor;
                if (y == 0 || (correlations && !model.residual.d2C)) continue;
                pair_x.push_back(x);
                pair_y.push_back(y);
            }
    }
    int count() const { return random + residual; }
    int pairs() const { return static_cast<int>(pair_x.size()); }
};

// The derivatives of the block's errors' part, sigma^2 s_i c_ij s_j, in the residual parameters
// (first: the block's dV in every parameter, second: its d2V for the residual pairs).
void residual_derivatives(const MarginalModel& model, const ParameterLayout& layout, const std::vector<size_t>& c_offset,
                   int r0, int n, BlockScratch& s) {
    const MarginalResidual& e = model.residual;
    const int m = layout.residual, ncor = e.ncor, nvar = e.nvar;
    const size_t nn = static_cast<size_t>(n) * n, total = c_offset.empty() ? 0 : c_offset.back();
    s.d_sigma.assign(m, 0.0);
    s.d_sigma[0] = 1.0;
    s.d_c.assign(m, 0.0);
    s.d_si.assign(m, 0.0);
    s.d_sj.assign(m, 0.0);
    auto entry = [&](int gi, int gj, int i, int j, size_t at) {
        const double c = e.C ? e.C[at] : 1.0, si = e.s[gi], sj = e.s[gj];
        const size_t ij = i + static_cast<size_t>(j) * n;
        for (int u = 0; u < ncor; ++u) s.d_c[1 + u] = e.dC[at + u * total];
        for (int v = 0; v < nvar; ++v) {
            s.d_si[1 + ncor + v] = e.ds[gi + static_cast<size_t>(v) * model.N];
            s.d_sj[1 + ncor + v] = e.ds[gj + static_cast<size_t>(v) * model.N];
        }
        for (int x = 0; x < m; ++x)
            s.first[(layout.random + x) * nn + ij] =
                s.d_sigma[x] * si * c * sj +
                e.sigma2 * (s.d_si[x] * c * sj + si * s.d_c[x] * sj + si * c * s.d_sj[x]);
        for (int pair = 0; pair < layout.pairs(); ++pair) {
                const int x = layout.pair_x[pair], y = layout.pair_y[pair];
                double second = s.d_sigma[x] * (s.d_si[y] * c * sj + si * s.d_c[y] * sj + si * c * s.d_sj[y]) +
                                s.d_sigma[y] * (s.d_si[x] * c * sj + si * s.d_c[x] * sj + si * c * s.d_sj[x]);
                double rest = s.d_si[x] * s.d_c[y] * sj + s.d_si[y] * s.d_c[x] * sj + s.d_si[x] * c * s.d_sj[y] +
                              s.d_si[y] * c * s.d_sj[x] + si * s.d_c[x] * s.d_sj[y] + si * s.d_c[y] * s.d_sj[x];
                if (x > 0 && y > 0 && x <= ncor && y <= ncor && e.d2C)
                    rest += si * e.d2C[at + pair_index(x - 1, y - 1, ncor) * total] * sj;
                if (x > ncor && y > ncor && e.d2s) {
                    const size_t pair = pair_index(x - 1 - ncor, y - 1 - ncor, nvar) * static_cast<size_t>(model.N);
                    rest += e.d2s[gi + pair] * c * sj + si * c * e.d2s[gj + pair];
                }
                s.second[pair * nn + ij] = second + e.sigma2 * rest;
        }
    };
    if (!e.C) {
        for (int i = 0; i < n; ++i) entry(r0 + i, r0 + i, i, i, 0);
        return;
    }
    int g = static_cast<int>(std::upper_bound(e.starts, e.starts + e.groups, r0) - e.starts) - 1;
    for (; g < e.groups && e.starts[g] < r0 + n; ++g) {
        const int g0 = e.starts[g], size = e.starts[g + 1] - g0;
        for (int b = 0; b < size; ++b)
            for (int a = 0; a < size; ++a)
                entry(g0 + a, g0 + b, g0 - r0 + a, g0 - r0 + b, c_offset[g] + a + static_cast<size_t>(b) * size);
    }
}

// The derivatives of each level's groups' Z D Z' in the level's parameters: Z E_m Z'.
void random_derivatives(const MarginalModel& model, const ParameterLayout& layout, int r0, int n, BlockScratch& s) {
    const size_t nn = static_cast<size_t>(n) * n;
    for (size_t l = 0; l < model.levels.size(); ++l) {
        const MarginalLevel& level = model.levels[l];
        for (int u = 0; u < level.count; ++u)
            add_level_quadratic(model, level, level.basis + static_cast<size_t>(u) * level.q * level.q, r0, n,
                                s.first.data() + (layout.level_first[l] + u) * nn);
    }
}

// Adds block b's terms to sums (laid out as `terms`).
void block_terms(const MarginalModel& model, const ParameterLayout& layout, const TermLayout& terms,
                 const std::vector<size_t>& c_offset, int b, BlockScratch& s, double* sums) {
    const int r0 = model.block_starts[b], n = model.block_starts[b + 1] - r0, p = model.p, k = layout.count();
    const int pairs = layout.pairs();
    const size_t nn = static_cast<size_t>(n) * n, np = static_cast<size_t>(n) * p, pp = static_cast<size_t>(p) * p;
    s.V.assign(nn, 0.0);
    s.first.assign(nn * k, 0.0);
    s.second.assign(nn * pairs, 0.0);
    add_block_covariance(model, c_offset, r0, n, s.V.data());
    residual_derivatives(model, layout, c_offset, r0, n, s);
    random_derivatives(model, layout, r0, n, s);
    if (!cholesky(s.V.data(), n))
        raise_error("the covariance of the rows of block %d is not positive definite at the estimates", b + 1);
    s.inverse.resize(nn);
    cholesky_inverse(s.V.data(), n, s.inverse.data());
    s.x.resize(np);
    for (int c = 0; c < p; ++c)
        for (int i = 0; i < n; ++i) s.x[i + static_cast<size_t>(c) * n] = model.X[r0 + i + static_cast<size_t>(c) * model.N];
    s.B.resize(np);
    multiply(s.inverse.data(), s.x.data(), n, n, p, s.B.data());
    add_crossproduct(s.x.data(), s.B.data(), n, p, p, sums + terms.xvx);
    s.A.resize(nn * k);
    s.M.resize(np * k);
    s.W.resize(np * k);
    for (int r = 0; r < k; ++r) {
        const double* dV = s.first.data() + r * nn;
        multiply(s.inverse.data(), dV, n, n, n, s.A.data() + r * nn);
        multiply(dV, s.B.data(), n, n, p, s.M.data() + r * np);
        multiply(s.inverse.data(), s.M.data() + r * np, n, n, p, s.W.data() + r * np);
        add_crossproduct(s.B.data(), s.M.data() + r * np, n, p, p, sums + terms.P + r * pp);
    }
    for (int r = 0; r < k; ++r)
        for (int t = r; t < k; ++t) {
            add_crossproduct(s.M.data() + r * np, s.W.data() + t * np, n, p, p, sums + terms.Q + (r + t * k) * pp);
            const double* Ar = s.A.data() + r * nn;
            const double* At = s.A.data() + t * nn;
            double trace = 0.0;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) trace += Ar[i + static_cast<size_t>(j) * n] * At[j + static_cast<size_t>(i) * n];
            sums[terms.T + r + static_cast<size_t>(t) * k] += trace;
        }
    std::vector<double>& product = s.x;  // X is no longer needed: it holds d2V B
    for (int pair = 0; pair < pairs; ++pair) {
        multiply(s.second.data() + pair * nn, s.B.data(), n, n, p, product.data());
        const int r = layout.random + layout.pair_x[pair], t = layout.random + layout.pair_y[pair];
        add_crossproduct(s.B.data(), product.data(), n, p, p, sums + terms.R + (r + t * k) * pp);
    }
}

}  // namespace

void check_marginal_model(const MarginalModel& model) {
    const int N = model.N;
    if (N < 0 || model.p < 0 || model.blocks < 0) raise_error("the model's sizes must not be negative");
    // Starts from 0 to N, increasing, each group within one block.
    auto check_starts = [&](const int* starts, int groups, const char* what) {
        if (starts[0] != 0 || starts[groups] != N)
            raise_error("the %s must start at row 0 and end at row %d", what, N);
        for (int g = 0; g < groups; ++g)
            if (starts[g + 1] <= starts[g]) raise_error("the %s' first rows must increase", what);
        for (int g = 0, b = 0; g < groups; ++g) {
            while (model.block_starts[b + 1] <= starts[g]) ++b;
            if (starts[g + 1] > model.block_starts[b + 1]) raise_error("group %d of the %s spans two blocks", g + 1, what);
        }
    };
    if (model.blocks == 0 && N > 0) raise_error("the model has rows but no blocks");
    if (model.blocks > 0) check_starts(model.block_starts, model.blocks, "blocks");
    const MarginalResidual& e = model.residual;
    if (e.ncor < 0 || e.nvar < 0) raise_error("the residual parameter counts must not be negative");
    if (e.C && N > 0) check_starts(e.starts, e.groups, "correlation groups");
    if (!e.C && e.ncor > 0) raise_error("correlation parameters need correlations");
    for (const MarginalLevel& level : model.levels) {
        if (level.q < 1 || level.count < 0) raise_error("a level needs at least one column");
        if (N > 0) check_starts(level.starts, level.groups, "level's groups");
    }
}

void marginal_terms(const MarginalModel& model, double* xvx, double* P, double* Q, double* R, double* T) {
    check_marginal_model(model);
    const ParameterLayout layout(model);
    const int k = layout.count(), p = model.p;
    const TermLayout terms(p, k);
    const std::vector<size_t> c_offset = correlation_offsets(model);
    std::vector<double> total(terms.width, 0.0);
    const int chunks = (model.blocks + blocks_per_chunk - 1) / blocks_per_chunk;
    std::vector<double> partial;
    for (int wave = 0; wave < chunks; wave += chunks_per_wave) {
        const int in_wave = std::min(chunks_per_wave, chunks - wave);
        partial.assign(terms.width * in_wave, 0.0);
        parallel_for<BlockScratch>(in_wave, [&](int c, BlockScratch& scratch) {
            double* sums = partial.data() + terms.width * c;
            const int first = (wave + c) * blocks_per_chunk, last = std::min(model.blocks, first + blocks_per_chunk);
            for (int b = first; b < last; ++b) block_terms(model, layout, terms, c_offset, b, scratch, sums);
        });
        for (int c = 0; c < in_wave; ++c)
            for (size_t w = 0; w < terms.width; ++w) total[w] += partial[terms.width * c + w];
    }
    // The pairs r > t from r < t: Q_tr = Q_rt', R and T symmetric.
    const size_t pp = static_cast<size_t>(p) * p;
    for (int r = 0; r < k; ++r)
        for (int t = r + 1; t < k; ++t) {
            for (int j = 0; j < p; ++j)
                for (int i = 0; i < p; ++i) {
                    total[terms.Q + (t + r * k) * pp + i + j * p] = total[terms.Q + (r + t * k) * pp + j + i * p];
                    total[terms.R + (t + r * k) * pp + i + j * p] = total[terms.R + (r + t * k) * pp + i + j * p];
                }
            total[terms.T + t + static_cast<size_t>(r) * k] = total[terms.T + r + static_cast<size_t>(t) * k];
        }
    std::copy(total.begin() + terms.xvx, total.begin() + terms.P, xvx);
    std::copy(total.begin() + terms.P, total.begin() + terms.Q, P);
    std::copy(total.begin() + terms.Q, total.begin() + terms.R, Q);
    std::copy(total.begin() + terms.R, total.begin() + terms.T, R);
    std::copy(total.begin() + terms.T, total.end(), T);
}

}  // namespace quor
