// The routines registered with R's .C interface. Each one is a thin wrapper: it runs the core
// operation of the same name under quor::host::guarded and has no logic of its own.
#pragma once

#include "host/host.h"
#include "host/r_api.h"

QUOR_API void corStruct_factList(double* mat, int* pdims, double* FactorL, double* logdet);
QUOR_API void corStruct_recalc(double* Xy, int* pdims, int* ZXcol, double* Factor);
QUOR_API void symm_factList(double* pars, int* time, int* maxC, int* pdims, double* FactorL,
                            double* logdet);
QUOR_API void symm_matList(double* pars, int* time, int* maxC, int* pdims, double* mat);
QUOR_API void symm_fullCorr(double* pars, int* maxC, double* crr);
QUOR_API void symm_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                          double* logdet);
QUOR_API void nat_factList(double* pars, int* time, int* maxC, int* pdims, double* FactorL,
                           double* logdet);
QUOR_API void nat_matList(double* pars, int* time, int* maxC, int* pdims, double* mat);
QUOR_API void nat_fullCorr(double* pars, int* maxC, double* crr);
QUOR_API void nat_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                         double* logdet);
QUOR_API void AR1_factList(double* par, int* pdims, double* FactorL, double* logdet);
QUOR_API void AR1_matList(double* par, int* pdims, double* mat);
QUOR_API void AR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* logdet);
QUOR_API void CAR1_factList(double* par, double* time, int* pdims, double* FactorL, double* logdet);
QUOR_API void CAR1_matList(double* par, double* time, int* pdims, double* mat);
QUOR_API void CAR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* time,
                          double* logdet);
QUOR_API void ARMA_constCoef(int* p, int* q, double* pars);
QUOR_API void ARMA_unconstCoef(int* p, int* q, double* pars);
QUOR_API void ARMA_factList(double* pars, int* p, int* q, int* time, int* maxlag, int* pdims,
                            double* FactorL, double* logdet);
QUOR_API void ARMA_matList(double* pars, int* p, int* q, int* time, int* maxlag, int* pdims,
                           double* mat);
QUOR_API void ARMA_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* p, int* q,
                          int* time, int* maxlag, double* logdet);
QUOR_API void compSymm_factList(double* par, double* inf, int* pdims, double* FactorL,
                                double* logdet);
QUOR_API void compSymm_matList(double* par, double* inf, int* pdims, double* mat);
QUOR_API void compSymm_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* inf,
                              double* logdet);
QUOR_API void spatial_factList(double* par, int* nug, double* dist, int* pdims, double* minD,
                               double* FactorL, double* logdet);
QUOR_API void spatial_matList(double* par, int* nug, double* dist, int* pdims, double* minD,
                              double* mat);
QUOR_API void spatial_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* dist,
                             double* minD, int* nug, double* logdet);

QUOR_API void fit_gnls(double* pars, int* dims, double* corFactor, double* varWeights, int* corGroups,
                       double* settings, double* additional, int* corOpt, int* varOpt, SEXP model);
// The nonlinear mixed-effects fit. pars: the K parameters, every group's random effects
// (level by level, finest first, group by group) then the fixed effects; read and written.
// DmHalf: the starting factors, written with the fitted ones. groups: N x Q group labels,
// rewritten into run indices. pdims: the dims vector of the evaluated matrix (its ZXoff and
// ZXlen runs are rewritten). pdClass: Q pdKind codes (0 to 4). corFactor, varWeights,
// corGroups: the correlation factor list, the N weights and the correlation groups, applied
// when *corOpt and *varOpt are non-zero. settings (6): maximum outer iterations, minimum step
// factor, tolerance | termination code (0 converged, 1 step factor below the minimum,
// 2 iteration limit, 3 the factors' optimizer refused its problem), outer iterations,
// penalized residual sum of squares. evalOut: N x ZXcols, the model's matrix at the final
// parameters. model: an R function of the K parameters returning the N x ZXcols matrix (per
// level the derivatives with respect to the random effects, then those with respect to the
// fixed effects, then the residuals).
QUOR_API void fit_quor(double* pars, double* DmHalf, int* groups, int* pdims, int* pdClass,
                       double* corFactor, double* varWeights, int* corGroups, double* settings,
                       double* evalOut, int* corOpt, int* varOpt, SEXP model);
QUOR_API void quor_one_comp_first(int* n, double* resp, double* input);
QUOR_API void quor_one_comp_open(int* n, double* resp, double* input);

QUOR_API void gls_loglik(double* xy, int* dims, double* loglik, double* lRSS);
QUOR_API void gls_estimate(double* xy, int* dims, double* beta, double* sigma, double* loglik,
                           double* varBeta, int* rank, int* pivot);
// The profiled log-likelihood at pars. settings: REML flag, then 1 when pars are the factors
// themselves (else theta), then 1 to ask for the finite-difference gradient and Hessian, then
// the Q pdKind codes. logLik receives the value, or with derivatives 1 + n + n^2 doubles
// (value, gradient, Hessian); lRSS the log residual norm (value path only).
QUOR_API void mixed_loglik(double* ZXy, int* pdims, double* pars, int* settings, double* logLik,
                           double* lRSS);
QUOR_API void mixed_decomp(double* ZXy, int* pdims);
QUOR_API void mixed_estimate(double* ZXy, int* pdims, double* DmHalf, int* RML, double* logLik,
                             double* stored, int* invert);
QUOR_API void mixed_EM(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass, int* RML,
                       double* logLik, double* Ra, double* lRSS);
QUOR_API void mixed_combined(double* ZXy, int* pdims, double* DmHalf, int* nIter, int* pdClass,
                             int* RML, double* logLik, double* R0, double* lRSS, int* info);
QUOR_API void inner_perc_table(double* X, int* grps, int* p, int* Q, int* n, double* pTable);

QUOR_API void matrixLog_pd(double* L, int* q, double* theta);
QUOR_API void logChol_pd(double* L, int* q, double* theta);
// The upper Cholesky factor L (q x q) of the covariance matrix with natural parameters theta:
// q log standard deviations, then the Fisher transforms of the correlations of the pairs
// (i, j), i < j, row by row. theta is overwritten with the standard deviations and the
// correlations themselves.
QUOR_API void natural_pd(double* L, int* q, double* theta);
QUOR_API void compSymm_pd(double* L, int* q, double* theta);

// The mixed fits' model handle (.Call): quor_mixed_model(rows, dims, reml, keep_factors) makes
// it from a decomposed model's rows and dims (keep_factors: whether gradients keep the groups'
// factors between evaluations); quor_mixed_evaluate(model, lambda, what, sigma2) evaluates it at
// the relative covariance factors lambda.
QUOR_API SEXP quor_mixed_model(SEXP rows, SEXP dims, SEXP reml, SEXP keep_factors);
QUOR_API SEXP quor_mixed_evaluate(SEXP model, SEXP lambda, SEXP what, SEXP sigma2);
// The engine's built-in start of the precision factors on a model handle's rows.
QUOR_API SEXP quor_builtin_start(SEXP model);
QUOR_API SEXP quor_mixed_em(SEXP model, SEXP factors, SEXP iterations, SEXP kinds);
// The moment estimate of a model of one level's relative covariance, or NULL.
QUOR_API SEXP quor_mixed_moments(SEXP model);
// The decomposed rows of a model of one level from its designs, row order and dims.
QUOR_API SEXP quor_mixed_decompose(SEXP designs, SEXP order, SEXP dims);
// A model handle whose rows a residual model transforms, and their transformation.
QUOR_API SEXP quor_transformed_model(SEXP rows, SEXP dims, SEXP reml, SEXP keep_factors, SEXP slots);
QUOR_API SEXP quor_transform_rows(SEXP handle, SEXP slot, SEXP multipliers, SEXP kind, SEXP groups, SEXP theta,
                                  SEXP integers, SEXP reals);
QUOR_API SEXP quor_activate_slot(SEXP handle, SEXP slot);
// The stacked triangular factors of blocks of the rows of x less their group means.
QUOR_API SEXP quor_block_factors(SEXP x, SEXP groups, SEXP means, SEXP block);
// The linear predictor base plus each level's Z_k b_k of the rows' groups.
QUOR_API SEXP quor_linear_predictor(SEXP base, SEXP designs, SEXP effects, SEXP indices);
// The column means of the matrix x over its rows' groups (codes 1 to count).
QUOR_API SEXP quor_group_means(SEXP x, SEXP groups, SEXP count);
// A stack of rows with the inner products of x less, group by group, its projection onto z.
QUOR_API SEXP quor_group_remainders(SEXP x, SEXP z, SEXP groups, SEXP count);
// Each level's group starts among the rows taken in order (model.cpp).
QUOR_API SEXP quor_group_starts(SEXP codes, SEXP order, SEXP nest);
// The dims vector and the levels' group starts and sizes of a mixed model's ordered rows.
QUOR_API SEXP quor_grouped_dims(SEXP starts, SEXP q, SEXP p, SEXP N);
// Each level's group of every data row of a mixed model's ordered rows.
QUOR_API SEXP quor_group_rows(SEXP starts, SEXP N, SEXP order);
// Whether a factor's codes hold an NA, whether each of its levels occurs, and whether they never fall.
QUOR_API SEXP quor_factor_checks(SEXP x, SEXP levels);
// An integer grouping column's codes in the order of its values, and those values.
QUOR_API SEXP quor_integer_groups(SEXP x);
// The dims vector of a mixed model after its decomposition.
QUOR_API SEXP quor_decomposed_dims(SEXP dims);
QUOR_API SEXP quor_mixed_decomposed(SEXP zx, SEXP dims);
// Holds (TRUE) or releases R's interrupts at the level of the process's signals (signals.cpp).
QUOR_API SEXP quor_hold_interrupts(SEXP hold);
// Drops an interrupt held pending meanwhile (signals.cpp).
QUOR_API SEXP quor_drop_held_interrupt();
// Raises the interrupt R has taken and not yet acted on, if any, as R's own checks do (signals.cpp).
QUOR_API SEXP quor_take_interrupt();
// A checksum (16 hexadecimal digits) of a list of columns read from a source (checksum.cpp).
QUOR_API SEXP quor_rows_checksum(SEXP columns);
// The sums of squares of a matrix's columns (model.cpp).
QUOR_API SEXP quor_column_squares(SEXP x);
// The design [1 x_1 ... x_k] of numeric vectors, as doubles.
QUOR_API SEXP quor_design_columns(SEXP columns, SEXP intercept, SEXP N);
// Whether every value of a double vector is finite.
QUOR_API SEXP quor_all_finite(SEXP x);
// a - b for two double vectors of one length.
QUOR_API SEXP quor_difference(SEXP a, SEXP b);
// The blocks' terms of the fixed effects' information and its derivatives in the covariance
// parameters, for small-sample inference.
QUOR_API SEXP quor_marginal_terms(SEXP X, SEXP blocks, SEXP residual, SEXP levels);
// The prediction-error variances of new rows of a mixed fit's marginal model.
QUOR_API SEXP quor_prediction_variance(SEXP X, SEXP blocks, SEXP residual, SEXP levels, SEXP Phi, SEXP rows);

// The correlation structures of the registry: whitening and group matrices (corstruct.cpp).
QUOR_API SEXP quor_correlation_whiten(SEXP kind, SEXP X, SEXP groups, SEXP theta, SEXP integers, SEXP reals);
QUOR_API SEXP quor_correlation_matrices(SEXP kind, SEXP groups, SEXP theta, SEXP integers, SEXP reals);
// The cross-product of stacked stretches of rows (gls.cpp).
QUOR_API SEXP quor_stacked_crossproduct(SEXP X, SEXP starts, SEXP width, SEXP centre);
// The triangular factor of the rows [X y] (gls.cpp).
QUOR_API SEXP quor_stacked_triangle(SEXP X, SEXP y, SEXP y_scale);
// The triangular factor of chosen columns of a matrix held as a vector (gls.cpp).
QUOR_API SEXP quor_column_triangle(SEXP values, SEXP rows, SEXP columns);
// The sums of squares and neighbours' products within groups (gls.cpp).
QUOR_API SEXP quor_neighbour_products(SEXP r, SEXP groups, SEXP lags);
// The weighted cross-product of the rows (gls.cpp).
QUOR_API SEXP quor_weighted_crossproduct(SEXP X, SEXP w, SEXP centre);
// The cross-product of rows whitened by a Markov chain of correlations (gls.cpp).
QUOR_API SEXP quor_markov_crossproduct(SEXP X, SEXP groups, SEXP steps, SEXP log_phi, SEXP centre);

// The .C routine table: one row per routine above, then R's all-null end marker.
extern "C" QUOR_VISIBLE R_CMethodDef CEntries[];
// The .Call table, likewise.
extern "C" QUOR_VISIBLE R_CallMethodDef CallEntries[];
