// Registered routines of the within-group correlation structures.
#include "corstruct/corstruct.h"
#include "host/boundary.h"
#include "routines/routines.h"

QUOR_API void corStruct_factList(double* mat, int* pdims, double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::corStruct_factList(mat, pdims, FactorL, logdet); });
}

QUOR_API void corStruct_recalc(double* Xy, int* pdims, int* ZXcol, double* Factor) {
    quor::host::guarded([&] { quor::corStruct_recalc(Xy, pdims, ZXcol, Factor); });
}

QUOR_API void symm_factList(double* pars, int* time, int* maxC, int* pdims, double* FactorL,
                            double* logdet) {
    quor::host::guarded([&] { quor::symm_factList(pars, time, maxC, pdims, FactorL, logdet); });
}

QUOR_API void symm_matList(double* pars, int* time, int* maxC, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::symm_matList(pars, time, maxC, pdims, mat); });
}

QUOR_API void symm_fullCorr(double* pars, int* maxC, double* crr) {
    quor::host::guarded([&] { quor::symm_fullCorr(pars, maxC, crr); });
}

QUOR_API void symm_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                          double* logdet) {
    quor::host::guarded([&] { quor::symm_recalc(Xy, pdims, ZXcol, pars, time, maxC, logdet); });
}

QUOR_API void nat_factList(double* pars, int* time, int* maxC, int* pdims, double* FactorL,
                           double* logdet) {
    quor::host::guarded([&] { quor::nat_factList(pars, time, maxC, pdims, FactorL, logdet); });
}

QUOR_API void nat_matList(double* pars, int* time, int* maxC, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::nat_matList(pars, time, maxC, pdims, mat); });
}

QUOR_API void nat_fullCorr(double* pars, int* maxC, double* crr) {
    quor::host::guarded([&] { quor::nat_fullCorr(pars, maxC, crr); });
}

QUOR_API void nat_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                         double* logdet) {
    quor::host::guarded([&] { quor::nat_recalc(Xy, pdims, ZXcol, pars, time, maxC, logdet); });
}

QUOR_API void AR1_factList(double* par, int* pdims, double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::AR1_factList(par, pdims, FactorL, logdet); });
}

QUOR_API void AR1_matList(double* par, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::AR1_matList(par, pdims, mat); });
}

QUOR_API void AR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* logdet) {
    quor::host::guarded([&] { quor::AR1_recalc(Xy, pdims, ZXcol, par, logdet); });
}

QUOR_API void CAR1_factList(double* par, double* time, int* pdims, double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::CAR1_factList(par, time, pdims, FactorL, logdet); });
}

QUOR_API void CAR1_matList(double* par, double* time, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::CAR1_matList(par, time, pdims, mat); });
}

QUOR_API void CAR1_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* time,
                          double* logdet) {
    quor::host::guarded([&] { quor::CAR1_recalc(Xy, pdims, ZXcol, par, time, logdet); });
}

QUOR_API void ARMA_constCoef(int* p, int* q, double* pars) {
    quor::host::guarded([&] { quor::ARMA_constCoef(p, q, pars); });
}

QUOR_API void ARMA_unconstCoef(int* p, int* q, double* pars) {
    quor::host::guarded([&] { quor::ARMA_unconstCoef(p, q, pars); });
}

QUOR_API void ARMA_factList(double* pars, int* p, int* q, int* time, int* maxlag, int* pdims,
                            double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::ARMA_factList(pars, p, q, time, maxlag, pdims, FactorL, logdet); });
}

QUOR_API void ARMA_matList(double* pars, int* p, int* q, int* time, int* maxlag, int* pdims,
                           double* mat) {
    quor::host::guarded([&] { quor::ARMA_matList(pars, p, q, time, maxlag, pdims, mat); });
}

QUOR_API void ARMA_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* p, int* q,
                          int* time, int* maxlag, double* logdet) {
    quor::host::guarded([&] { quor::ARMA_recalc(Xy, pdims, ZXcol, pars, p, q, time, maxlag, logdet); });
}

QUOR_API void compSymm_factList(double* par, double* inf, int* pdims, double* FactorL,
                                double* logdet) {
    quor::host::guarded([&] { quor::compSymm_factList(par, inf, pdims, FactorL, logdet); });
}

QUOR_API void compSymm_matList(double* par, double* inf, int* pdims, double* mat) {
    quor::host::guarded([&] { quor::compSymm_matList(par, inf, pdims, mat); });
}

QUOR_API void compSymm_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* inf,
                              double* logdet) {
    quor::host::guarded([&] { quor::compSymm_recalc(Xy, pdims, ZXcol, par, inf, logdet); });
}

QUOR_API void spatial_factList(double* par, int* nug, double* dist, int* pdims, double* minD,
                               double* FactorL, double* logdet) {
    quor::host::guarded([&] { quor::spatial_factList(par, nug, dist, pdims, minD, FactorL, logdet); });
}

QUOR_API void spatial_matList(double* par, int* nug, double* dist, int* pdims, double* minD,
                              double* mat) {
    quor::host::guarded([&] { quor::spatial_matList(par, nug, dist, pdims, minD, mat); });
}

QUOR_API void spatial_recalc(double* Xy, int* pdims, int* ZXcol, double* par, double* dist,
                             double* minD, int* nug, double* logdet) {
    quor::host::guarded([&] { quor::spatial_recalc(Xy, pdims, ZXcol, par, dist, minD, nug, logdet); });
}
