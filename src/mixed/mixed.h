// The linear mixed-effects engine: the dimensions record, the group-by-group decomposition
// and the profiled log-likelihood with its finite-difference derivatives.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/host.h"

// The model's levels and groups, built from the integer dims vector (or an R list). Levels
// 0 .. Q-1 are the random-effects levels from the finest grouping to the coarsest, level Q the
// fixed effects, level Q+1 the response. The per-level arrays have Q+2 entries; the per-group
// tables hold, per level, a pointer to that level's run of ngrp[i] entries. Everything the
// pointers point at belongs to the caller; only the five tables belong to the record.
struct DimsInfo {
    int N;       // observations
    int ZXrows;  // rows (leading dimension) of the working matrix
    int ZXcols;  // columns of the working matrix
    int Q;       // random-effects levels
    int Srows;   // rows of the stored (decomposed) matrix
    int* q;      // order of each level's factor block (0 for levels Q and Q+1)
    int* ngrp;   // groups per level
    int* DmOff;  // offset of each level's factor block in the DmHalf array; DmOff[Q] is its length
    int* ncol;   // the level's own columns
    int* nrot;   // columns to the right of them, rotated with them
    int** ZXoff;   // element offset of each group's block in the working matrix
    int** ZXlen;   // rows of that block
    int** SToff;   // element offset where the group's decomposition is stored
    int** DecOff;  // element offset of the group's block in the stored matrix
    int** DecLen;  // rows of that block
};

// Builds the record from the integer dims vector, whose per-group sections it points into.
QUOR_API DimsInfo* dims(int* pdims);
// Releases the record (never the vectors it points into).
QUOR_API void dimFree(DimsInfo* dd);

namespace quor {

// Decomposes each group of level i of ZXy by qr_and_rotate, with the level's factor from
// DmHalf (null: no factor), on the call's threads, storing into store (leading dimension
// ldstore; null: nothing stored); a level of one tall group goes through tall_qr_and_rotate.
// Writes each group's log|det R| into (*logdet)[j] and its rank into (*rank)[j] where these
// are given (sized to the level's groups).
void decompose_level(const DimsInfo& dd, int i, double* ZXy, const double* DmHalf, double* store, int ldstore,
                     std::vector<double>* logdet, std::vector<int>* rank);

}  // namespace quor

// Reduces the working matrix once, without factors, to the stored matrix of Srows rows, and
// rewrites the caller's ZXoff/ZXlen with DecOff/DecLen and the record's ZXrows with Srows.
// Nothing happens when Srows >= ZXrows.
QUOR_API void internal_decomp(DimsInfo* dd, double* ZXy);
// Profiled log-likelihood (without the constants that depend on N only) for the factors in
// DmHalf; RML = *pRML. Overwrites ZXy. Stores each group's decomposition in store (zeroed,
// Srows x ZXcols) when not null; writes the sum of log residual norms to *lRSS when not null.
// Returns -DBL_MAX, with a warning, when a level is singular.
QUOR_API double internal_loglik(DimsInfo* dd, double* ZXy, double* DmHalf, int* pRML,
                                double* store, double* lRSS);

// Back substitution on the stored matrix that internal_loglik left: the response column
// then holds the fixed-effects estimates and each group's random-effects predictions.
// Raises an error on a zero pivot.
QUOR_API void internal_estimate(DimsInfo* dd, double* stored);
// nIter EM updates of the factors in DmHalf; writes the log-likelihood at the final factors,
// each level's moment factor R into Ra (upper triangles) and the log residual norm.
QUOR_API void internal_EM(DimsInfo* dd, const double* ZXy, double* DmHalf, int nIter, int* pdClass,
                          int* RML, double* logLik, double* Ra, double* lRSS);

// What the optimizer hands back to the objective and the gradient.
struct MixedOptState {
    DimsInfo* dimsInfo;   // the model's dimensions
    double* modelMatrix;  // the (reduced) model matrix; read only
    int* pdKinds;         // one pdKind per level
    int* remlFlag;        // element 0: REML
};
// *f = -loglik at theta.
QUOR_API void mixed_fcn(int n, double* theta, double* f, MixedOptState* state);
// The gradient of mixed_fcn for diagonal, identity and log-Cholesky levels.
QUOR_API void mixed_grad(int n, double* theta, double* g, MixedOptState* state);

// Callbacks for an external minimizer, on the model that the module-level variables of the
// log-likelihood entry describe (loglik_state.h); nothing in the library sets those up
// outside mixed_loglik's derivative path, so a caller must establish them first. n and nf
// are not read.
// mixed_calcf: f[0] = -loglik at theta.
QUOR_API void mixed_calcf(int* n, double* theta, int* nf, double* f);
// mixed_calcgh: the finite-difference gradient of -loglik at theta into g (*n entries) and
// its Hessian into h, packed by rows of the lower triangle (n(n+1)/2 entries).
QUOR_API void mixed_calcgh(int* n, double* theta, int* nf, double* g, double* h);

// Number of parameters of all levels together under their pdKind codes (a code that names no
// kind counts none).
QUOR_API int count_DmHalf_pars(DimsInfo* dd, int* pdClass);
// Writes every level's factor block, generated from the level's parameters in theta, into
// the DmHalf array and returns it. Entries a kind does not write must already be zero; a
// level whose code names no kind is left untouched and takes no parameters.
QUOR_API double* generate_DmHalf(double* DmHalf, DimsInfo* dd, int* pdClass, double* theta);
// Writes, level by level from the start of theta, the parameters that reproduce each level's
// factor block under its kind (up to an orthogonal transformation from the left); returns the
// position after the last one. Log-Cholesky blocks are replaced by the upper-triangular
// Cholesky factor of their crossproduct.
QUOR_API double* generate_theta(double* theta, DimsInfo* dd, int* pdClass, double* DmHalf);

// Number of doubles of the model-matrix copy that the log-likelihood callbacks work on
// while derivatives are computed.
QUOR_API int64_t zxdim;

namespace quor {

struct DimsDeleter {
    void operator()(DimsInfo* dd) const { dimFree(dd); }
};
// A record released when it goes out of scope.
using DimsHandle = std::unique_ptr<DimsInfo, DimsDeleter>;

// The five per-group tables of a record being built (ZXoff, ZXlen, SToff, DecOff, DecLen),
// owned until they are handed to the record.
using GroupTables = std::unique_ptr<int*[]>[5];
void attach_group_tables(DimsInfo& dd, GroupTables& tables);

// Raises an error unless each of the Q codes names a parametrization (0 to 4): the
// registered routines refuse what the level walks would silently skip.
void check_pd_kinds(const int* pdClass, int Q);

// Index of the first column of a level in the model matrix: the columns of the finer levels.
int first_column(const DimsInfo& dd, int level);

// Raises an error when the record describes blocks outside the working or the stored
// matrix, or factor blocks that the engine cannot append (q above ncol).
void check_dims(const DimsInfo& dd);

// The groups of every level of the dims vector `layout` (ndims entries), after checking that
// its header can be read and that its length is that of the header and the groups' sections.
long dims_group_count(const int* layout, long ndims);

// The dims vector (ndims values, into decomposed) of the decomposed model of the rows the dims
// vector `layout` describes: the same where they do not reduce (Srows >= ZXrows), otherwise
// ZXrows = Srows and the groups' blocks in the stored matrix in place of the working one's.
void decomposed_dims(const int* layout, long ndims, int* decomposed);

// What differs between the quasi-Newton fits of the factors.
struct OptimizerSettings {
    int itnlim;     // iteration limit
    double dlt;     // initial trust region (-1: the optimizer chooses)
    double gradtl;  // relative gradient tolerance
};

// Minimizes mixed_fcn with R's optif9 from the parameters of the factors in DmHalf and, when
// it terminates normally (code 0), rebuilds DmHalf from its solution. Returns the optimizer's
// message code and leaves its final objective in *objective_value. A failure inside an
// objective evaluation is raised once the optimizer has returned. Log-Cholesky blocks are
// left in the upper-triangular form of the parameters either way.
// The built-in start of the factors: each level's diagonal entries 0.375 sqrt(S / m), S the
// sum of squares of the level's column (of the ZXrows rows of ZXy) and m its number of groups.
// Writes the diagonals alone: DmHalf holds zeros elsewhere.
void builtin_start(const DimsInfo& dd, const double* ZXy, double* DmHalf);

int optimize_factors(MixedOptState model, double* DmHalf, const OptimizerSettings& settings,
                     double* objective_value);

// Replaces the stored factor (all but the response column) by its inverse in place; a group
// with a singular diagonal block is left as it was.
void internal_invert_factor(DimsInfo* dd, double* stored);

// The registered routines' work.
void mixed_decomp(double* ZXy, int* pdims);
void mixed_loglik(double* ZXy, int* pdims, double* pars, int* settings, double* logLik, double* lRSS);
void mixed_estimate(double* ZXy, int* pdims, double* DmHalf, int* RML, double* logLik,
                    double* stored, int* invert);
void mixed_EM(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass, int* RML,
              double* logLik, double* Ra, double* lRSS);
void mixed_combined(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass, int* RML,
                    double* logLik, double* R0, double* lRSS, int* info);
void inner_perc_table(const double* X, const int* grps, const int* p, const int* Q, const int* n,
                      double* pTable);

// Value, gradient and Hessian of f at theta by exact quadratic interpolation on a
// (n+1)(n+2)/2-point design; result holds 1 + n + n^2 doubles.
void fd_grad_hess(double (*f)(const double*), const double* theta, int n, double* result);

}  // namespace quor
