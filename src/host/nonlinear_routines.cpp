// Registered routines of the nonlinear fits and the pharmacokinetic models.
#include "gnls/gnls.h"
#include "host/boundary.h"
#include "host/routines.h"
#include "nonlinear/nonlinear.h"

// The model handle stays protected for the whole fit. On an error R's own unwinding resets
// the protection stack, so the protection is released only on a normal return.

QUOR_API void fit_gnls(double* pars, int* dims, double* corFactor, double* varWeights, int* corGroups,
                       double* settings, double* additional, int* corOpt, int* varOpt, SEXP model) {
    quor::host::guarded([&] {
        Rf_protect(model);
        quor::fit_gnls(pars, dims, corFactor, varWeights, corGroups, settings, additional, corOpt, varOpt, model);
        Rf_unprotect(1);
    });
}

QUOR_API void fit_quor(double* pars, double* DmHalf, int* groups, int* pdims, int* pdClass,
                       double* corFactor, double* varWeights, int* corGroups, double* settings,
                       double* evalOut, int* corOpt, int* varOpt, SEXP model) {
    quor::host::guarded([&] {
        Rf_protect(model);
        quor::fit_quor(pars, DmHalf, groups, pdims, pdClass, corFactor, varWeights, corGroups, settings,
                       evalOut, corOpt, varOpt, model);
        Rf_unprotect(1);
    });
}

QUOR_API void quor_one_comp_first(int* n, double* resp, double* input) {
    quor::host::guarded([&] { quor::quor_one_comp_first(n, resp, input); });
}

QUOR_API void quor_one_comp_open(int* n, double* resp, double* input) {
    quor::host::guarded([&] { quor::quor_one_comp_open(n, resp, input); });
}
