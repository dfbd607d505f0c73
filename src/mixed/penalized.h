// The profiled log-likelihood of a linear mixed model as penalized least squares on its
// decomposed rows, in the relative covariance factors Lambda_i of the levels
// (Var(b) = sigma^2 Lambda_i Lambda_i' per group of level i).
//
// Each group's rows [Z_ij X y] (already reduced to their triangular factor, so that only a
// few rows remain) become [Z Lambda, X, y] (every level's columns scaled by its factor) with
// [I 0 0] appended below the group's own columns; a Householder
// reduction of the first q_i columns leaves the group's factor L_ij, the rows of the coarser
// columns that it passes on to its enclosing group, and log|det L_ij| =
// log det(Lambda_i' Z_ij' Z_ij Lambda_i + I) / 2. A singular Lambda_i is an ordinary point:
// L_ij stays regular. Then
//   loglik = - sum_ij log|det L_ij| - RML log|det R_X| - (N - RML p) log|r_y|,
// the engine's profiled log-likelihood without its constants.
#pragma once

#include <memory>
#include <vector>

#include "mixed/mixed.h"

namespace quor {

// A decomposed model: its dims vector (whose per-group sections the record points into; owned)
// and a view of its rows, ZXrows x ZXcols (ZXrows <= Srows: a model too small to reduce keeps
// its rows), which the caller keeps for the record's lifetime and no evaluation writes.
struct PenalizedModel {
    std::vector<int> dims_vector;
    DimsHandle dd;
    const double* rows = nullptr;
    int reml = 0;
    // Where the first level's groups' stored rows end; the model's own rows of [X y] follow.
    int groups_end = 0;
    // Whether a gradient's evaluation keeps the groups' factor rows (a model of one level): its
    // second pass reads them, and they stay from one evaluation to the next, so that each does
    // not allocate (and fault in) its own. Without them the second pass reduces each group
    // again: the memory of a reduction saved for the time of one pass.
    // The buffer is left unset until the first pass writes every group's rows: zeroing it would
    // be a serial pass over as many values as the model has groups' factor rows.
    bool keep_factors = true;
    mutable std::unique_ptr<double[]> factors;
    mutable size_t factor_values = 0;
};

// What an evaluation writes. gradient: d loglik / d Lambda_i, level by level as Lambda (models
// of one level only).
struct PenalizedResult {
    double loglik = 0.0;
    double log_rss = 0.0;  // log|r_y|
    int fixed_rank = 0;
    std::vector<double> gradient;
};

// Where the estimates go, in the caller's arrays: the fixed effects beta (p), their triangular
// factor R_X (p x p, zero below the diagonal) and each level's spherical effects u (b = Lambda u;
// level i's q_i x m_i values at u[i], finest first).
struct PenalizedEstimates {
    double* beta = nullptr;
    double* fixed_factor = nullptr;
    std::vector<double*> u;
};

// Builds the model from a dims vector of a decomposed model (ZXrows <= Srows) and a view of
// its rows; raises an error where they do not describe one another.
void build_penalized_model(PenalizedModel& model, const int* layout, int ndims, const double* rows, size_t nrows,
                           int reml, bool keep_factors = true);

// The log-likelihood at the factors lambda (each level's q_i x q_i block, column-major,
// finest first, at DmOff), with its gradient when asked (one level only) and the estimates
// into `estimates` where given. Every group's terms are summed in fixed chunks of groups, so
// that the result is the same for every number of threads. A model of one level is evaluated
// a chunk of groups at a time, its estimates by a second pass over the groups: no working copy
// of its rows. The gradient is that of the log-likelihood with sigma^2 profiled out, or where
// sigma2 > 0 that of the log-likelihood at sigma^2 = sigma2 (in Lambda at fixed sigma).
void penalized_loglik(const PenalizedModel& model, const double* lambda, bool gradient,
                      const PenalizedEstimates* estimates, PenalizedResult& result, double sigma2 = 0.0);

// Moment estimates of the relative covariance D / sigma^2 (q x q, column-major, into
// `relative`) of a decomposed model of one level, the start of its search. With beta the
// least-squares coefficients of all the rows, the least-squares random effects of a group
// whose R_Z is of full rank, b_j = R_Zj^-1 (r_j - R_ZXj beta), have the covariance
// D + sigma^2 (R_Zj' R_Zj)^-1, so that
//   D = mean_j b_j b_j' - sigma^2 mean_j R_Zj^-1 R_Zj^-T
// over those groups, sigma^2 the residual variance within the groups. The estimate need not
// be positive definite. Returns false where the rows do not determine it: no such group, no
// residual degrees of freedom, a zero residual or singular fixed effects.
bool moment_relative_covariance(const PenalizedModel& model, double* relative);

// The Householder reduction of one group: block (n rows of `columns` columns, leading
// dimension ld) holds the group's rows, their random-effects columns already scaled by the
// factors; with the identity appended below its first q columns, those are reduced. Writes
// the q rows of the factor [L C] into store (leading dimension ldstore; null: not kept) and
// the n rows that remain of the trailing columns back into the block's first n rows; returns
// log|det L|. work holds (n + q) * columns doubles.
double penalized_group(double* block, int ld, int n, int columns, int q, double* store, int ldstore, double* work);

// The decomposition of a model of one level (layout dd, not yet decomposed) straight from its
// design columns (ZXcols pointers to N values each, in the data's order), the model's row r
// being the data's row order[r] (0-based; null: the same): each group's rows gathered and
// reduced by LINPACK into the stored matrix (Srows x ZXcols, zeroed) at the group's place,
// the remainders of [X y] reduced chunk by chunk and then together into the fixed effects' and
// the response's stored rows. The stored rows are those of mixed_decomp up to rounding in the
// last two levels; the model matrix is never formed.
void decompose_one_level(const DimsInfo& dd, const double* const* columns, const int* order, double* stored);

}  // namespace quor
