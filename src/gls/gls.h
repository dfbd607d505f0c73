// Generalized least squares on a model matrix that the caller has already whitened.
#pragma once

namespace quor {

// Profiled log-likelihood terms of the least-squares problem in xy (N x (p+1), the response
// last), dims = {N, p, REML flag}. Decomposes xy in place. Subtracts this model's terms from
// *loglik and writes log of the residual norm to *lRSS; a rank below p + 1 sets *loglik to
// -DBL_MAX and leaves *lRSS alone.
void gls_loglik(double* xy, const int* dims, double* loglik, double* lRSS);

// Decomposes xy in place, writes the rank of all p + 1 columns and their 0-based pivot, the
// rank - 1 coefficient estimates (pivoted order), the residual standard error, the inverse of
// the leading (rank-1) x (rank-1) triangular factor, and subtracts the log-likelihood terms
// from *loglik.
void gls_estimate(double* xy, const int* dims, double* beta, double* sigma, double* loglik,
                  double* varBeta, int* rank, int* pivot);

// The cross-product G (w x w, w = width k) of the stacked rows s = 0 .. count - 1: row s holds
// the rows starts[s] .. starts[s] + width - 1 of the N x k matrix X one after another, each
// less `centre` (k values), so that entry a k + j is X[starts[s] + a, j] - centre[j]. The
// caller has checked that every stretch lies within X.
void stacked_crossproduct(const double* X, int N, int k, const int* starts, int count, int width,
                          const double* centre, double* G);

// The triangular factor R (k x k, column-major, zero below the diagonal) of the N rows of the
// k columns columns[0 .. k - 1] (N values each), column j divided by scales[j], so that R'R is
// their cross-product: the rows are reduced a block at a time by Householder reflections of
// the block stacked under the R so far. No pivoting: the caller decides ranks from R.
void stacked_triangle(const double* const* columns, const double* scales, int N, int k, double* R);

// The sums over the groups (rows starts[g] .. starts[g] + sizes[g] - 1 of r) of r_i r_(i-h)
// within each group, for h = 0 .. lags: products[h]. The caller has checked that the groups lie
// within r.
void neighbour_products(const double* r, const int* starts, const int* sizes, int groups, int lags, double* products);

// The weighted cross-product G (k x k) of the rows of the N x k matrix X less `centre`:
// sum_i w_i (x_i - centre)(x_i - centre)'.
void weighted_crossproduct(const double* X, int N, int k, const double* w, const double* centre, double* G);

// The cross-product G (k x k) of the N x k matrix X less `centre` whitened by a Markov chain of
// correlations within each group (rows starts[g] .. starts[g] + sizes[g] - 1): row i after its
// group's first is correlated exp(steps[i] log_phi) with the row before it, its whitened row
// (x_i - r x_(i-1)) / sqrt(1 - r^2). *logdet decreases by the log of each sqrt(1 - r^2). The
// caller has checked that the groups lie within X.
void markov_crossproduct(const double* X, int N, int k, const int* starts, const int* sizes, int groups,
                         const double* steps, double log_phi, const double* centre, double* G, double* logdet);

}  // namespace quor
