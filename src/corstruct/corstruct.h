// Within-group correlation structures: group matrices, whitening factors F with
// F V F' = I, and the premultiplication of model-matrix rows by those factors.
//
// corGroups = {N, M, spatial class, unused, len[0..M-1], start[0..M-1]}. Matrix and factor
// lists hold one n_i x n_i block per group, one after another. Factor routines decrease the
// log-determinant accumulator by half the log-determinant of every group matrix.
#pragma once

#include "host/host.h"

// Huynh-Feldt covariance (one parameter per occasion): library-level entry points only.
QUOR_API void HF_matList(double* pars, int* maxC, int* time, int* pdims, double* mat);
QUOR_API void HF_factList(double* pars, int* maxC, int* time, int* pdims, double* FactorL,
                          double* logdet);
QUOR_API void HF_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                        double* logdet);

namespace quor {

// The framework: factors of matrices the caller holds, and whitening by a factor list.
void corStruct_factList(double* mat, const int* pdims, double* FactorL, double* logdet);
void corStruct_recalc(double* Xy, const int* pdims, const int* ZXcol, const double* Factor);

// General symmetric (spherical parametrization) and natural correlation among K positions.
void symm_fullCorr(const double* pars, const int* maxC, double* crr);
void symm_matList(const double* pars, const int* time, const int* maxC, const int* pdims, double* mat);
void symm_factList(const double* pars, const int* time, const int* maxC, const int* pdims,
                   double* FactorL, double* logdet);
void symm_recalc(double* Xy, const int* pdims, const int* ZXcol, const double* pars,
                 const int* time, const int* maxC, double* logdet);
void nat_fullCorr(const double* pars, const int* maxC, double* crr);
void nat_matList(const double* pars, const int* time, const int* maxC, const int* pdims, double* mat);
void nat_factList(const double* pars, const int* time, const int* maxC, const int* pdims,
                  double* FactorL, double* logdet);
void nat_recalc(double* Xy, const int* pdims, const int* ZXcol, const double* pars,
                const int* time, const int* maxC, double* logdet);

// Serial correlation: AR(1) on positions, continuous-time AR(1), ARMA(p, q) on integer times.
void AR1_matList(double* par, const int* pdims, double* mat);
void AR1_factList(double* par, const int* pdims, double* FactorL, double* logdet);
void AR1_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, double* logdet);
void CAR1_matList(double* par, const double* time, const int* pdims, double* mat);
void CAR1_factList(double* par, const double* time, const int* pdims, double* FactorL, double* logdet);
void CAR1_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, const double* time,
                 double* logdet);
void ARMA_constCoef(const int* p, const int* q, double* pars);
void ARMA_unconstCoef(const int* p, const int* q, double* pars);
void ARMA_matList(double* pars, const int* p, const int* q, const int* time, const int* maxlag,
                  const int* pdims, double* mat);
void ARMA_factList(double* pars, const int* p, const int* q, const int* time, const int* maxlag,
                   const int* pdims, double* FactorL, double* logdet);
void ARMA_recalc(double* Xy, const int* pdims, const int* ZXcol, double* pars, const int* p,
                 const int* q, const int* time, const int* maxlag, double* logdet);
// The same whitening as ARMA_recalc by the Kalman filter of the process, in time linear in
// each group's rows (times increasing within each group); ncol columns of Xy.
void ARMA_filter_recalc(double* Xy, const int* pdims, int ncol, double* pars, int p, int q, const int* time,
                        double* logdet);

// Whitening by the compound-symmetry matrices at correlation rho in closed form, in time
// linear in each group's rows: the inverse lower Cholesky factor (compSymm_recalc's whitening
// differs, its log-determinant and whitened cross-products are the same).
void compSymm_filter_recalc(double* Xy, const int* pdims, int ncol, double rho, double* logdet);

// Compound symmetry with correlation in (lower bound, 1).
void compSymm_matList(double* par, const double* inf, const int* pdims, double* mat);
void compSymm_factList(double* par, const double* inf, const int* pdims, double* FactorL, double* logdet);
void compSymm_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, const double* inf,
                     double* logdet);

// Spatial correlation on distances, kernel chosen by corGroups[2] (1 spherical,
// 2 exponential, 3 Gaussian, 4 linear, 5 rational quadratic), with an optional nugget.
void spatial_matList(double* par, const int* nug, const double* dist, const int* pdims,
                     const double* minD, double* mat);
void spatial_factList(double* par, const int* nug, const double* dist, const int* pdims,
                      const double* minD, double* FactorL, double* logdet);
void spatial_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, const double* dist,
                    const double* minD, const int* nug, double* logdet);

}  // namespace quor
