// Penalized least squares on the decomposed rows: the profiled log-likelihood in the relative
// covariance factors, its gradient, and the estimates.
#include "mixed/penalized.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "host/threads.h"
#include "linalg/householder.h"
#include "linalg/linalg.h"

namespace quor {
namespace {

// Groups summed together: the chunks of every level's loops, fixed so that the sums do not
// depend on the number of threads.
constexpr int groups_per_chunk = 256;

// Rows summed together in the passes over every stored row, fixed for the same reason.
constexpr int rows_per_stretch = 16384;

int chunk_count(int groups) { return (groups + groups_per_chunk - 1) / groups_per_chunk; }

// The sum of f(j) (width values, added into f's `into`) over j of [0, n), on the call's
// threads: each chunk of per_chunk items summed in order, then the chunks in order, into
// total. f must write nothing shared.
template <class Scratch, class F>
void chunked_sum(int n, int per_chunk, int width, double* total, F&& f) {
    const int chunks = (n + per_chunk - 1) / per_chunk;
    std::vector<double> partial(static_cast<size_t>(chunks) * width, 0.0);
    parallel_for<Scratch>(chunks, [&](int c, Scratch& scratch) {
        double* into = partial.data() + static_cast<size_t>(c) * width;
        const int last = std::min(n, (c + 1) * per_chunk);
        for (int j = c * per_chunk; j < last; ++j) f(j, scratch, into);
    });
    std::fill(total, total + width, 0.0);
    for (int c = 0; c < chunks; ++c)
        for (int k = 0; k < width; ++k) total[k] += partial[static_cast<size_t>(c) * width + k];
}

// The sum of f(j) over the groups j of [0, m), in the fixed chunks of groups.
template <class Scratch, class F>
void sum_over_groups(int m, int width, double* total, F&& f) {
    chunked_sum<Scratch>(m, groups_per_chunk, width, total, std::forward<F>(f));
}

// Solves T x = b in place for T upper triangular (order n, leading dimension ld).
void upper_solve(const double* T, int ld, int n, double* x) {
    for (int r = n - 1; r >= 0; --r) {
        double s = x[r];
        for (int c = r + 1; c < n; ++c) s -= T[r + static_cast<size_t>(c) * ld] * x[c];
        x[r] = s / T[r + static_cast<size_t>(r) * ld];
    }
}

// The inverse of the upper-triangular T (order n, leading dimension ld) into inv (n x n,
// zero below the diagonal).
void upper_inverse(const double* T, int ld, int n, double* inv) {
    std::fill(inv, inv + static_cast<size_t>(n) * n, 0.0);
    for (int c = 0; c < n; ++c) {
        double* x = inv + static_cast<size_t>(c) * n;
        x[c] = 1.0;
        upper_solve(T, ld, c + 1, x);
    }
}

// A group's spherical effects u = L^-1 (c - C beta) (q values) from its factor rows [L C c]
// (q rows, leading dimension ld; p fixed effects beta).
void spherical_effects(const double* factor, int ld, int q, int p, const double* beta, double* u) {
    for (int r = 0; r < q; ++r) {
        double v = factor[r + static_cast<size_t>(q + p) * ld];
        for (int k = 0; k < p; ++k) v -= factor[r + static_cast<size_t>(q + k) * ld] * beta[k];
        u[r] = v;
    }
    upper_solve(factor, ld, q, u);
}

// out (n x q, leading dimension ldout) = rows (n x q, leading dimension ld) times the factor
// lambda (q x q); out must not overlap rows. Q > 0 fixes q at compile time.
template <int Q = 0>
void times_factor(const double* rows, size_t ld, int n, int q_runtime, const double* lambda, double* out,
                  size_t ldout) {
    const int q = Q > 0 ? Q : q_runtime;
    for (int c = 0; c < q; ++c)
        for (int r = 0; r < n; ++r) {
            double v = 0.0;
            for (int k = 0; k < q; ++k) v += rows[r + k * ld] * lambda[k + c * q];
            out[r + c * ldout] = v;
        }
}

// The fixed-effects factor and what the gradient needs of it.
struct FixedPart {
    std::vector<double> beta;       // p
    std::vector<double> inverse;    // R_X^-1, p x p
    double scale = 0.0;             // 1 / sigma^2 = (N - RML p) / r_y^2
};

// A thread's own copy of the fixed part, made at its first group. Every group reads the fixed
// part; shared, its few values would sit on cache lines next to what the calling thread
// allocates for its own scratch after them, and each of that thread's writes there would take
// the lines from the others.
struct ThreadFixedPart {
    FixedPart copy;
    bool made = false;

    const FixedPart& of(const FixedPart& shared) {
        if (!made) {
            copy = shared;
            made = true;
        }
        return copy;
    }
};

// Scratch of one thread's gradient terms.
struct GradientScratch {
    std::vector<double> u, e, G, Linv, S, F, CR, T, H;
    std::vector<double> factor, remainder, block, work;  // a group's factor rows reduced again
    ThreadFixedPart fixed;
};

// Group j's term of d loglik / d Lambda (q x q, added into `into`) from its decomposed rows
// `own` (d rows, leading dimension ldown: R_Z, R_ZX, r), its penalized factor `factor` (q
// rows, leading dimension ld: L, C, c) and the fixed part:
//   R_Z' (-G S - R_ZX T + e u' / sigma^2),  G = R_Z Lambda, u = L^-1 (c - C beta),
//   e = r - R_ZX beta - G u,
// with S = L^-1 L^-T and T = 0 (ML), S = L^-1 L^-T + F F' and T = -R_X^-1 F',
// F = L^-1 C R_X^-1 (REML): the blocks of the inverse of the penalized system matrix.
// Q > 0: the number of random effects, known to the compiler; Q = 0: q_runtime.
template <int Q>
void group_gradient(const double* own, int d, int ldown, const double* factor, int ld, const double* lambda,
                    int q_runtime, int p, bool reml, const FixedPart& fixed, GradientScratch& s, double* into) {
    const int q = Q > 0 ? Q : q_runtime;
    auto at = [ld](const double* M, int r, int c) { return M[r + static_cast<size_t>(c) * ld]; };
    auto row = [ldown, own](int r, int c) { return own[r + static_cast<size_t>(c) * ldown]; };
    const double* L = factor;
    s.u.resize(q);
    spherical_effects(factor, ld, q, p, fixed.beta.data(), s.u.data());
    s.G.resize(static_cast<size_t>(d) * q);
    times_factor<Q>(own, ldown, d, q, lambda, s.G.data(), d);
    s.e.resize(d);
    for (int r = 0; r < d; ++r) {
        double v = row(r, q + p);
        for (int k = 0; k < p; ++k) v -= row(r, q + k) * fixed.beta[k];
        for (int k = 0; k < q; ++k) v -= s.G[r + static_cast<size_t>(k) * d] * s.u[k];
        s.e[r] = v;
    }
    s.Linv.resize(static_cast<size_t>(q) * q);
    upper_inverse(L, ld, q, s.Linv.data());
    s.S.resize(static_cast<size_t>(q) * q);
    for (int c = 0; c < q; ++c)
        for (int r = 0; r < q; ++r) {
            double v = 0.0;
            for (int k = std::max(r, c); k < q; ++k) v += s.Linv[r + k * q] * s.Linv[c + k * q];
            s.S[r + c * q] = v;
        }
    if (reml) {
        // CR = C R_X^-1 (q x p), F = L^-1 CR.
        s.CR.resize(static_cast<size_t>(q) * p);
        for (int c = 0; c < p; ++c)
            for (int r = 0; r < q; ++r) {
                double v = 0.0;
                for (int k = 0; k <= c; ++k) v += at(factor, r, q + k) * fixed.inverse[k + static_cast<size_t>(c) * p];
                s.CR[r + static_cast<size_t>(c) * q] = v;
            }
        s.F.resize(static_cast<size_t>(q) * p);
        for (int c = 0; c < p; ++c)
            for (int r = 0; r < q; ++r) {
                double v = 0.0;
                for (int k = r; k < q; ++k) v += s.Linv[r + k * q] * s.CR[k + static_cast<size_t>(c) * q];
                s.F[r + static_cast<size_t>(c) * q] = v;
            }
        for (int c = 0; c < q; ++c)
            for (int r = 0; r < q; ++r) {
                double v = 0.0;
                for (int k = 0; k < p; ++k) v += s.F[r + static_cast<size_t>(k) * q] * s.F[c + static_cast<size_t>(k) * q];
                s.S[r + c * q] += v;
            }
        s.T.resize(static_cast<size_t>(p) * q);
        for (int c = 0; c < q; ++c)
            for (int r = 0; r < p; ++r) {
                double v = 0.0;
                for (int k = r; k < p; ++k) v += fixed.inverse[r + static_cast<size_t>(k) * p] * s.F[c + static_cast<size_t>(k) * q];
                s.T[r + static_cast<size_t>(c) * p] = -v;
            }
    }
    s.H.resize(static_cast<size_t>(d) * q);
    for (int c = 0; c < q; ++c)
        for (int r = 0; r < d; ++r) {
            double v = fixed.scale * s.e[r] * s.u[c];
            for (int k = 0; k < q; ++k) v -= s.G[r + static_cast<size_t>(k) * d] * s.S[k + c * q];
            if (reml)
                for (int k = 0; k < p; ++k) v -= row(r, q + k) * s.T[k + static_cast<size_t>(c) * p];
            s.H[r + static_cast<size_t>(c) * d] = v;
        }
    for (int c = 0; c < q; ++c)
        for (int r = 0; r < q; ++r) {
            double v = 0.0;
            for (int k = 0; k < d; ++k) v += row(k, r) * s.H[k + static_cast<size_t>(c) * d];
            into[r + c * q] += v;
        }
}

// group_gradient() with the number of random effects fixed at compile time for one and two (a
// random intercept, with a slope), where the unrolled loops pay.
void gradient_term(const double* own, int d, int ldown, const double* factor, int ld, const double* lambda, int q,
                   int p, bool reml, const FixedPart& fixed, GradientScratch& s, double* into) {
    switch (q) {
        case 1: return group_gradient<1>(own, d, ldown, factor, ld, lambda, q, p, reml, fixed, s, into);
        case 2: return group_gradient<2>(own, d, ldown, factor, ld, lambda, q, p, reml, fixed, s, into);
        default: return group_gradient<0>(own, d, ldown, factor, ld, lambda, q, p, reml, fixed, s, into);
    }
}

// Each level's columns of the working matrix Z_i times its factor Lambda_i, on every row (the
// finer groups' rows hold the coarser levels' columns too, and their stored rows then give
// the spherical effects u of the coarser groups in the back substitution).
void scale_random_columns(const DimsInfo& dd, const double* lambda, double* work) {
    const size_t n = dd.ZXrows;
    std::vector<double> original;
    for (int i = 0; i < dd.Q; ++i) {
        const int q = dd.q[i];
        const double* factor = lambda + dd.DmOff[i];
        double* Z = work + static_cast<size_t>(first_column(dd, i)) * n;
        original.assign(Z, Z + n * q);
        times_factor(original.data(), n, dd.ZXrows, q, factor, Z, n);
    }
}

// The penalized reduction of one group of at most Q rows of a model of one level with Q
// random effects (penalized_group() on its rows scaled by lambda, padded with zero rows to Q,
// which changes neither its factor nor the crossproduct of what remains), in fixed-size
// scratch: its factor rows into `factor` (Q x columns, where given) and the Q rows that
// remain of the trailing columns into `remainder` (leading dimension ldrem). Returns
// log|det L|.
template <int Q>
double reduce_group(const double* rows, int ld, int n, int columns, const double* lambda, double* factor,
                    double* remainder, int ldrem, std::vector<double>& scratch) {
    constexpr int R = 2 * Q;
    scratch.resize(static_cast<size_t>(R) * columns);
    double* w = scratch.data();
    times_factor<Q>(rows, ld, n, Q, lambda, w, R);
    for (int c = 0; c < Q; ++c)
        for (int r = 0; r < Q; ++r) {
            if (r >= n) w[r + c * R] = 0.0;
            w[Q + r + c * R] = r == c ? 1.0 : 0.0;
        }
    for (int c = Q; c < columns; ++c)
        for (int r = 0; r < Q; ++r) {
            w[r + static_cast<size_t>(c) * R] = r < n ? rows[r + static_cast<size_t>(c) * ld] : 0.0;
            w[Q + r + static_cast<size_t>(c) * R] = 0.0;
        }
    const double logdet = reflect_columns<R>(w, R, columns, Q);
    if (factor)
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < Q; ++r) factor[r + static_cast<size_t>(c) * Q] = w[r + static_cast<size_t>(c) * R];
    for (int c = Q; c < columns; ++c)
        for (int r = 0; r < Q; ++r) remainder[r + static_cast<size_t>(c - Q) * ldrem] = w[Q + r + static_cast<size_t>(c) * R];
    return logdet;
}

// One group's reduction by reduce_group<q> where q is small and the group has at most q rows,
// otherwise by penalized_group (its rows copied into `block` and scaled there); the rows that
// remain (q, or the group's n) go to `remainder`. Returns log|det L| and sets *rows_left.
double reduce_any_group(const double* rows, int ld, int n, int columns, int q, const double* lambda, double* factor,
                        double* remainder, int ldrem, int* rows_left, std::vector<double>& block,
                        std::vector<double>& work) {
    if (n <= q) {
        *rows_left = q;
        switch (q) {
            case 1: return reduce_group<1>(rows, ld, n, columns, lambda, factor, remainder, ldrem, work);
            case 2: return reduce_group<2>(rows, ld, n, columns, lambda, factor, remainder, ldrem, work);
            case 3: return reduce_group<3>(rows, ld, n, columns, lambda, factor, remainder, ldrem, work);
            case 4: return reduce_group<4>(rows, ld, n, columns, lambda, factor, remainder, ldrem, work);
            default: break;
        }
    }
    *rows_left = n;
    block.resize(static_cast<size_t>(n) * columns);
    times_factor(rows, ld, n, q, lambda, block.data(), n);
    for (int c = q; c < columns; ++c)
        for (int r = 0; r < n; ++r) block[r + static_cast<size_t>(c) * n] = rows[r + static_cast<size_t>(c) * ld];
    work.resize(static_cast<size_t>(n + q) * columns);
    const double logdet = penalized_group(block.data(), n, n, columns, q, factor, q, work.data());
    for (int c = q; c < columns; ++c)
        for (int r = 0; r < n; ++r) remainder[r + static_cast<size_t>(c - q) * ldrem] = block[r + static_cast<size_t>(c) * n];
    return logdet;
}

// Group j's factor rows [L C c] (q x columns, leading dimension q) of a model of one level at
// lambda: kept by the evaluation's first pass, or reduced again into `factor`.
const double* group_factor(const PenalizedModel& model, const double* lambda, int j, bool kept,
                           std::vector<double>& factor, std::vector<double>& remainder, std::vector<double>& block,
                           std::vector<double>& work) {
    const DimsInfo& dd = *model.dd;
    const int q = dd.q[0], columns = dd.ZXcols;
    if (kept) return model.factors.get() + static_cast<size_t>(j) * q * columns;
    const int n = dd.ZXlen[0][j], ldrem = std::max(n, q);
    factor.resize(static_cast<size_t>(q) * columns);
    remainder.resize(static_cast<size_t>(ldrem) * (columns - q));
    int left = 0;
    reduce_any_group(model.rows + dd.ZXoff[0][j], dd.ZXrows, n, columns, q, lambda, factor.data(), remainder.data(),
                     ldrem, &left, block, work);
    return factor.data();
}

// One chunk's work on a model of one level: each of its groups reduced (its factor rows into
// `factors`, q x (q + p + 1) per group, where given), the remainders of the [X y] columns
// stacked and reduced to at most p + 1 rows, which go to `fixed` (p + 1 rows of p + 1
// columns, leading dimension ldfixed; rows past the remainder's zero). Returns the chunk's
// sum of log|det L|.
struct ChunkScratch {
    std::vector<double> block, work, stack;
};

double reduce_chunk(const PenalizedModel& model, const double* lambda, int first, int last, double* factors,
                    double* fixed, int ldfixed, ChunkScratch& s) {
    const DimsInfo& dd = *model.dd;
    const int q = dd.q[0], columns = dd.ZXcols, trailing = columns - q;
    int stacked = 0;
    for (int j = first; j < last; ++j) stacked += std::max(dd.ZXlen[0][j], q);
    const int ldstack = std::max(stacked, trailing);
    s.stack.assign(static_cast<size_t>(ldstack) * trailing, 0.0);
    double logdet = 0.0;
    int at = 0;
    for (int j = first; j < last; ++j) {
        int left = 0;
        logdet += reduce_any_group(model.rows + dd.ZXoff[0][j], dd.ZXrows, dd.ZXlen[0][j], columns, q, lambda,
                                   factors ? factors + static_cast<size_t>(j) * q * columns : nullptr,
                                   s.stack.data() + at, ldstack, &left, s.block, s.work);
        at += left;
    }
    reflect_columns(s.stack.data(), ldstack, trailing, std::min(trailing, ldstack));
    for (int c = 0; c < trailing; ++c)
        for (int r = 0; r < trailing; ++r)
            fixed[r + static_cast<size_t>(c) * ldfixed] = r <= c && r < ldstack ? s.stack[r + static_cast<size_t>(c) * ldstack] : 0.0;
    return logdet;
}

}  // namespace

double penalized_group(double* block, int ld, int n, int columns, int q, double* store, int ldstore,
                       double* work) {
    const int rows = n + q;
    auto w = [&](int r, int c) -> double& { return work[r + static_cast<size_t>(c) * rows]; };
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < n; ++r) w(r, c) = block[r + static_cast<size_t>(c) * ld];
        for (int r = 0; r < q; ++r) w(n + r, c) = r == c ? 1.0 : 0.0;
    }
    // The identity rows keep every pivot away from zero.
    const double logdet = reflect_columns(work, rows, columns, q);
    if (store)
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < q; ++r) store[r + static_cast<size_t>(c) * ldstore] = w(r, c);
    for (int c = q; c < columns; ++c)
        for (int r = 0; r < n; ++r) block[r + static_cast<size_t>(c) * ld] = w(q + r, c);
    return logdet;
}

void build_penalized_model(PenalizedModel& model, const int* layout, int ndims, const double* rows, size_t nrows,
                           int reml, bool keep_factors) {
    dims_group_count(layout, ndims);
    const int Q = layout[3];
    model.dims_vector.assign(layout, layout + ndims);
    model.dd.reset(::dims(model.dims_vector.data()));
    const DimsInfo& dd = *model.dd;
    check_dims(dd);
    if (dd.ZXrows > dd.Srows) raise_error("the model's rows are not decomposed");
    if (nrows != static_cast<size_t>(dd.ZXrows) * dd.ZXcols)
        raise_error("the decomposed rows have %lu values where the dims describe %ld", static_cast<unsigned long>(nrows),
                    static_cast<long>(dd.ZXrows) * dd.ZXcols);
    for (int i = 0; i < Q; ++i)
        if (dd.q[i] != dd.ncol[i]) raise_error("invalid dims: level %d has columns without random effects", i);
    model.rows = rows;
    model.reml = reml != 0;
    // The first level's blocks start in its first column, so that their offsets are rows.
    model.groups_end = 0;
    for (int j = 0; Q > 0 && j < dd.ngrp[0]; ++j)
        model.groups_end = std::max(model.groups_end, dd.ZXoff[0][j] + dd.ZXlen[0][j]);
    model.keep_factors = keep_factors;
}

namespace {

// The fixed part from the gradient's stored factor rows [R_X c_X] (p x (p + 1), leading
// dimension ld) and the log residual norm.
FixedPart fixed_part(const double* RX, int ld, int p, bool reml, int N, double log_rss) {
    FixedPart fixed;
    fixed.beta.assign(p, 0.0);
    for (int r = 0; r < p; ++r) fixed.beta[r] = RX[r + static_cast<size_t>(p) * ld];
    upper_solve(RX, ld, p, fixed.beta.data());
    fixed.inverse.resize(static_cast<size_t>(p) * p);
    if (reml) upper_inverse(RX, ld, p, fixed.inverse.data());
    fixed.scale = (N - reml * p) / std::exp(2.0 * log_rss);
    return fixed;
}

// The estimates of a model of one level at lambda: the fixed effects and their factor from
// [R_X c_X] (p x (p + 1), leading dimension ld) and each group's spherical effects
// u_j = L_j^-1 (c_j - C_j beta) from its factor rows [L C c], kept by this evaluation's gradient
// pass (factors_kept) or reduced again.
void one_level_estimates(const PenalizedModel& model, const double* lambda, const double* RX, int ld,
                         const FixedPart& part, bool factors_kept, const PenalizedEstimates& out) {
    const DimsInfo& dd = *model.dd;
    const int q = dd.q[0], p = dd.ncol[1];
    std::copy(part.beta.begin(), part.beta.end(), out.beta);
    for (int c = 0; c < p; ++c)
        for (int r = 0; r < p; ++r) out.fixed_factor[r + c * p] = r <= c ? RX[r + static_cast<size_t>(c) * ld] : 0.0;
    struct Scratch {
        std::vector<double> factor, remainder, block, work;
        ThreadFixedPart fixed;
    };
    parallel_for<Scratch>(dd.ngrp[0], [&](int j, Scratch& s) {
        const double* factor = group_factor(model, lambda, j, factors_kept, s.factor, s.remainder, s.block, s.work);
        spherical_effects(factor, q, q, p, s.fixed.of(part).beta.data(), out.u[0] + static_cast<size_t>(j) * q);
    });
}

// The evaluation of a model of one level: no working copy of the rows,
// each chunk of groups reduces its own remainders of [X y], and LINPACK decides the rank of
// the chunks' stacked triangles with the model's own fixed-effects rows.
void one_level_loglik(const PenalizedModel& model, const double* lambda, bool gradient,
                      const PenalizedEstimates* estimates, PenalizedResult& result, double sigma2) {
    const DimsInfo& dd = *model.dd;
    const int q = dd.q[0], p = dd.ncol[1], columns = dd.ZXcols, trailing = columns - q;
    const int m = dd.ngrp[0], chunks = chunk_count(m), RML = model.reml;
    const int covered = model.groups_end, own = dd.ZXrows - covered;
    const int ldfixed = std::max(chunks * trailing + own, trailing);
    std::vector<double> fixed(static_cast<size_t>(ldfixed) * trailing, 0.0);
    const bool keep = gradient && model.keep_factors;
    const size_t factor_values = static_cast<size_t>(m) * q * columns;
    if (keep && model.factor_values != factor_values) {
        model.factors.reset(new double[factor_values]);
        model.factor_values = factor_values;
    }
    double* factors = keep ? model.factors.get() : nullptr;
    std::vector<double> partial(chunks, 0.0);
    parallel_for<ChunkScratch>(chunks, [&](int c, ChunkScratch& scratch) {
        partial[c] = reduce_chunk(model, lambda, c * groups_per_chunk, std::min(m, (c + 1) * groups_per_chunk),
                                  factors, fixed.data() + static_cast<size_t>(c) * trailing,
                                  ldfixed, scratch);
    });
    double logdet = 0.0;
    for (int c = 0; c < chunks; ++c) logdet += partial[c];
    for (int c = 0; c < trailing; ++c)
        for (int r = 0; r < own; ++r)
            fixed[chunks * trailing + r + static_cast<size_t>(c) * ldfixed] =
                model.rows[covered + r + static_cast<size_t>(q + c) * dd.ZXrows];
    check_interrupt();

    RotateScratch scratch;
    std::vector<double> RX(static_cast<size_t>(p) * trailing, 0.0);
    double fixed_logdet = 0.0;
    const int rank = qr_and_rotate(fixed.data(), ldfixed, ldfixed, trailing, nullptr, 0, p, &fixed_logdet, RX.data(),
                                   std::max(p, 1), scratch);
    const double log_rss = std::log(scaled_norm(fixed.data() + static_cast<size_t>(p) * ldfixed, ldfixed - std::min(p, ldfixed)));
    result.loglik = -logdet - RML * fixed_logdet - (dd.N - RML * p) * log_rss;
    result.log_rss = log_rss;
    result.fixed_rank = rank;
    result.gradient.clear();
    if (!gradient && !estimates) return;
    if (rank < p) raise_error("the fixed effects are not identified at these covariance factors");
    FixedPart part = fixed_part(RX.data(), std::max(p, 1), p, RML, dd.N, log_rss);
    if (gradient) {
        // The residual terms e u' / sigma^2 at the sigma asked for (its estimate by default).
        if (sigma2 > 0.0) part.scale = 1.0 / sigma2;
        result.gradient.assign(static_cast<size_t>(q) * q, 0.0);
        sum_over_groups<GradientScratch>(m, q * q, result.gradient.data(), [&](int j, GradientScratch& s, double* into) {
            const double* factor = group_factor(model, lambda, j, keep, s.factor, s.remainder, s.block, s.work);
            gradient_term(model.rows + dd.ZXoff[0][j], dd.ZXlen[0][j], dd.ZXrows, factor, q, lambda, q, p, RML,
                          s.fixed.of(part), s, into);
        });
    }
    if (estimates) one_level_estimates(model, lambda, RX.data(), std::max(p, 1), part, keep, *estimates);
}

}  // namespace

namespace {

// Solves A x = b in place for A symmetric positive definite (n x n, overwritten by its
// Cholesky factor U, A = U'U, by LINPACK); false where A is not positive definite.
bool cholesky_solve(double* A, int n, double* b) {
    int info = 0;
    chol_(A, &n, &n, A, &info);
    if (info != 0) return false;
    // U' z = b, then U x = z.
    for (int r = 0; r < n; ++r) {
        const double* column = A + static_cast<size_t>(r) * n;
        b[r] = (b[r] - d_dot_prod(column, 1, b, 1, r)) / column[r];
    }
    upper_solve(A, n, n, b);
    return true;
}

// Whether the q x q upper triangle T (leading dimension ld) is of full rank: each pivot above
// a millionth of a millionth of its row's largest entry.
bool full_rank_triangle(const double* T, int ld, int q) {
    for (int r = 0; r < q; ++r) {
        double largest = 0.0;
        for (int c = r; c < q; ++c) largest = std::max(largest, std::fabs(T[r + static_cast<size_t>(c) * ld]));
        if (!(std::fabs(T[r + static_cast<size_t>(r) * ld]) > 1e-12 * largest) || largest == 0.0) return false;
    }
    return true;
}

}  // namespace

bool moment_relative_covariance(const PenalizedModel& model, double* relative) {
    const DimsInfo& dd = *model.dd;
    if (dd.Q != 1) return false;
    const int q = dd.q[0], p = dd.ncol[1], m = dd.ngrp[0], qq = q * q;
    const size_t ld = dd.ZXrows;
    const double* rows = model.rows;
    const double* X = rows + q * ld;  // X's columns, then y's
    const int covered = model.groups_end, own = static_cast<int>(ld) - covered;

    // One workspace: X'X (then its factor), beta, a copy of X'X's diagonal; the own rows of [X y].
    std::vector<double> work(static_cast<size_t>(p) * p + 2 * p + static_cast<size_t>(own) * (p + 1));
    double* XX = work.data();
    double* beta = XX + p * p;
    double* squares = beta + p;
    double* W = squares + p;

    // X'X and X'y over every row: the groups' rows and the model's own rows after them (the
    // stored rows have no others), in fixed stretches of rows on the call's threads. XX and
    // beta lie next to each other in the workspace.
    chunked_sum<NoScratch>(static_cast<int>(ld), rows_per_stretch, p * p + p, XX, [&](int r, NoScratch&, double* into) {
        for (int a = 0; a < p; ++a) {
            const double x = X[r + a * ld];
            for (int c = 0; c < p; ++c) into[a + c * p] += x * X[r + c * ld];
            into[p * p + a] += x * X[r + p * ld];
        }
    });
    for (int c = 0; c < p; ++c) squares[c] = XX[c + c * p];
    if (p > 0 && !cholesky_solve(XX, p, beta)) return false;

    // Over the groups, in fixed chunks on the call's threads: the sums of b b' and of
    // R_Z^-1 R_Z^-T, then the groups used and the ranks of their R_Z.
    struct MomentScratch {
        std::vector<double> b, inverse;
    };
    std::vector<double> sums(2 * qq + 2, 0.0);
    sum_over_groups<MomentScratch>(m, 2 * qq + 2, sums.data(), [&](int j, MomentScratch& s, double* into) {
        const int n = dd.ZXlen[0][j], first = dd.ZXoff[0][j];
        const double* T = rows + first;
        for (int r = 0; r < std::min(n, q); ++r) into[2 * qq + 1] += T[r + r * ld] != 0.0;
        if (n < q || !full_rank_triangle(T, static_cast<int>(ld), q)) return;
        s.b.resize(q);
        s.inverse.assign(qq, 0.0);
        spherical_effects(T, static_cast<int>(ld), q, p, beta, s.b.data());
        for (int c = 0; c < q; ++c) {
            s.inverse[c + c * q] = 1.0;
            upper_solve(T, static_cast<int>(ld), q, s.inverse.data() + c * q);
        }
        for (int c = 0; c < q; ++c)
            for (int r = 0; r < q; ++r) {
                into[r + c * q] += s.b[r] * s.b[c];
                for (int k = 0; k < q; ++k) into[qq + r + c * q] += s.inverse[r + k * q] * s.inverse[c + k * q];
            }
        into[2 * qq] += 1.0;
    });
    const long used = static_cast<long>(sums[2 * qq]), group_rank = static_cast<long>(sums[2 * qq + 1]);
    if (used == 0) return false;
    check_interrupt();

    // The residual within the groups: of y on X in the model's own rows (each group's rows
    // are reduced on its own design already), by Gram-Schmidt with pivoting on X's columns
    // scaled by their norms over all the rows, so that a column in the span of the groups'
    // designs, which leaves only rounding in these rows, adds nothing to the rank.
    for (int c = 0; c <= p; ++c) {
        const double norm = c < p ? std::sqrt(squares[c]) : 1.0;
        for (int r = 0; r < own; ++r) W[r + c * own] = norm > 0.0 ? X[covered + r + c * ld] / norm : 0.0;
    }
    int fixed_rank = 0;
    for (int step = 0; step < p; ++step) {
        // The longest remaining column (those taken are zero) becomes the next direction.
        int pivot = -1;
        double largest = 1e-7;
        for (int c = 0; c < p; ++c) {
            const double norm = std::sqrt(d_dot_prod(W + c * own, 1, W + c * own, 1, own));
            if (norm > largest) {
                largest = norm;
                pivot = c;
            }
        }
        if (pivot < 0) break;
        double* u = W + pivot * own;
        for (int r = 0; r < own; ++r) u[r] /= largest;
        ++fixed_rank;
        for (int c = 0; c <= p; ++c) {
            if (c == pivot) continue;
            const double projection = d_dot_prod(u, 1, W + c * own, 1, own);
            for (int r = 0; r < own; ++r) W[r + c * own] -= projection * u[r];
        }
        std::fill(u, u + own, 0.0);
    }
    const double rss = d_dot_prod(W + p * own, 1, W + p * own, 1, own);
    const double df = dd.N - group_rank - fixed_rank;
    if (!(df > 0.0) || !(rss > 0.0) || !std::isfinite(rss)) return false;
    const double sigma2 = rss / df;
    for (int k = 0; k < qq; ++k) {
        relative[k] = (sums[k] / used - sigma2 * sums[qq + k] / used) / sigma2;
        if (!std::isfinite(relative[k])) return false;
    }
    return true;
}

void penalized_loglik(const PenalizedModel& model, const double* lambda, bool gradient,
                      const PenalizedEstimates* estimates, PenalizedResult& result, double sigma2) {
    DimsInfo& dd = *model.dd;
    if (dd.Q == 1) return one_level_loglik(model, lambda, gradient, estimates, result, sigma2);
    if (gradient) raise_error("the gradient is available for models of one level only");
    const int Q = dd.Q, p = dd.ncol[Q];
    const bool keep = estimates != nullptr;
    std::vector<double> work(model.rows, model.rows + static_cast<size_t>(dd.ZXrows) * dd.ZXcols);
    scale_random_columns(dd, lambda, work.data());
    std::vector<double> factor(keep ? static_cast<size_t>(dd.Srows) * dd.ZXcols : 0, 0.0);
    double* store = keep ? factor.data() : nullptr;
    ensure_sqrt_eps();

    double loglik = 0.0;
    for (int i = 0; i < Q; ++i) {
        const int q = dd.q[i], columns = dd.ncol[i] + dd.nrot[i];
        double logdet = 0.0;
        sum_over_groups<std::vector<double>>(dd.ngrp[i], 1, &logdet, [&](int j, std::vector<double>& scratch, double* into) {
            const int n = dd.ZXlen[i][j];
            scratch.resize(static_cast<size_t>(n + q) * columns);
            *into += penalized_group(work.data() + dd.ZXoff[i][j], dd.ZXrows, n, columns, q,
                                     store ? store + dd.SToff[i][j] : nullptr, dd.Srows, scratch.data());
        });
        loglik -= logdet;
        check_interrupt();
    }
    // The fixed effects and the response, by LINPACK: its pivoting decides their rank.
    std::vector<double> logdet(1), fixed_logdet(1);
    std::vector<int> rank(1), fixed_rank(1);
    const int ldstore = store ? dd.Srows : 0;
    decompose_level(dd, Q, work.data(), nullptr, store, ldstore, &fixed_logdet, &fixed_rank);
    decompose_level(dd, Q + 1, work.data(), nullptr, store, ldstore, &logdet, &rank);
    const int RML = model.reml;
    loglik -= RML * fixed_logdet[0] + (dd.N - RML * p) * logdet[0];
    result.loglik = loglik;
    result.log_rss = logdet[0];
    result.fixed_rank = fixed_rank[0];
    result.gradient.clear();
    if (!keep) return;
    if (fixed_rank[0] < p) raise_error("the fixed effects are not identified at these covariance factors");
    internal_estimate(&dd, store);
    // After the back substitution the response column holds beta and each group's u.
    const size_t ld = dd.Srows;
    const double* fixed = store + dd.SToff[Q][0];
    for (int r = 0; r < p; ++r) estimates->beta[r] = fixed[r + p * ld];
    for (int c = 0; c < p; ++c)
        for (int r = 0; r < p; ++r) estimates->fixed_factor[r + c * p] = r <= c ? fixed[r + c * ld] : 0.0;
    for (int i = 0; i < Q; ++i) {
        const size_t response = static_cast<size_t>(dd.ncol[i] + dd.nrot[i] - 1) * ld;
        for (int j = 0; j < dd.ngrp[i]; ++j)
            for (int r = 0; r < dd.q[i]; ++r)
                estimates->u[i][r + static_cast<size_t>(j) * dd.q[i]] = store[dd.SToff[i][j] + response + r];
    }
}

}  // namespace quor

namespace quor {

void decompose_one_level(const DimsInfo& dd, const double* const* columns, const int* order, double* stored) {
    const int q = dd.ncol[0], ncol = dd.ZXcols, trailing = ncol - q, m = dd.ngrp[0];
    const int chunks = chunk_count(m);
    const int ldfixed = std::max(chunks * trailing, trailing);
    std::vector<double> fixed(static_cast<size_t>(ldfixed) * trailing, 0.0);
    struct Scratch {
        std::vector<double> block, stack;
        RotateScratch rotate;
    };
    parallel_for<Scratch>(chunks, [&](int c, Scratch& s) {
        const int first = c * groups_per_chunk, last = std::min(m, (c + 1) * groups_per_chunk);
        int left = 0;
        for (int j = first; j < last; ++j) left += std::max(dd.ZXlen[0][j] - q, 0);
        const int ldstack = std::max(left, trailing);
        s.stack.assign(static_cast<size_t>(ldstack) * trailing, 0.0);
        int at = 0;
        for (int j = first; j < last; ++j) {
            // The group's rows, gathered in the model's order.
            const int n = dd.ZXlen[0][j], start = dd.ZXoff[0][j];
            s.block.resize(static_cast<size_t>(n) * ncol);
            auto gather = [&] {
                for (int k = 0; k < ncol; ++k)
                    for (int r = 0; r < n; ++r) {
                        const int row = order ? order[start + r] : start + r;
                        s.block[r + static_cast<size_t>(k) * n] = columns[k][row];
                    }
            };
            gather();
            double* store = stored + dd.SToff[0][j];
            // Z_j of full rank, as LINPACK would find it: the plain reflections, which leave
            // the remainder of [X y] below the factor rows. Otherwise LINPACK decides, and
            // leaves the remainder on top.
            int remainder_at = q;
            if (n >= q && reflect_columns_in_order(s.block.data(), n, ncol, q, in_order_margin)) {
                for (int k = 0; k < ncol; ++k)
                    for (int r = 0; r < q; ++r) store[r + static_cast<size_t>(k) * dd.Srows] = s.block[r + static_cast<size_t>(k) * n];
            } else {
                gather();
                qr_and_rotate(s.block.data(), n, n, ncol, nullptr, 0, q, nullptr, store, dd.Srows, s.rotate);
                remainder_at = 0;
            }
            const int rest = std::max(n - q, 0);
            for (int k = 0; k < trailing; ++k)
                for (int r = 0; r < rest; ++r)
                    s.stack[at + r + static_cast<size_t>(k) * ldstack] =
                        s.block[remainder_at + r + static_cast<size_t>(q + k) * n];
            at += rest;
        }
        reflect_columns(s.stack.data(), ldstack, trailing, std::min(trailing, ldstack));
        for (int k = 0; k < trailing; ++k)
            for (int r = 0; r <= k && r < ldstack; ++r)
                fixed[c * trailing + r + static_cast<size_t>(k) * ldfixed] = s.stack[r + static_cast<size_t>(k) * ldstack];
    });
    // The chunks' triangles of [X y] together: LINPACK decides the fixed effects' rank and
    // leaves the response's remainder, whose norm is the response's stored row.
    RotateScratch rotate;
    const int p = trailing - 1;
    const int Q = dd.Q;
    qr_and_rotate(fixed.data(), ldfixed, ldfixed, trailing, nullptr, 0, p, nullptr, stored + dd.SToff[Q][0], dd.Srows,
                  rotate);
    const int rest = ldfixed - std::min(ldfixed, p);
    qr_and_rotate(fixed.data() + static_cast<size_t>(p) * ldfixed, ldfixed, rest, 1, nullptr, 0, 1, nullptr,
                  stored + dd.SToff[Q + 1][0], dd.Srows, rotate);
}

}  // namespace quor
