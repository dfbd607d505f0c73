// Registered routines of the nonlinear fits and the pharmacokinetic models.
#include "gnls/gnls.h"
#include "host/boundary.h"
#include "routines/routines.h"
#include "nonlinear/nonlinear.h"

// The model handle is kept from the collector for the whole fit, and released however the fit
// ends; the fits call it through the host.

namespace {

quor::ModelFunction model_function(SEXP model) {
    return [model](const double* param, int n, double* buffer, long length) {
        return quor::evaluate_model(param, n, model, buffer, length);
    };
}

}  // namespace

QUOR_API void fit_gnls(double* pars, int* dims, double* corFactor, double* varWeights, int* corGroups,
                       double* settings, double* additional, int* corOpt, int* varOpt, SEXP model) {
    quor::host::guarded([&] {
        const quor::host::Preserved keep(model);
        quor::fit_gnls(pars, dims, corFactor, varWeights, corGroups, settings, additional, corOpt, varOpt,
                       model_function(model));
    });
}

QUOR_API void fit_quor(double* pars, double* DmHalf, int* groups, int* pdims, int* pdClass,
                       double* corFactor, double* varWeights, int* corGroups, double* settings,
                       double* evalOut, int* corOpt, int* varOpt, SEXP model) {
    quor::host::guarded([&] {
        const quor::host::Preserved keep(model);
        quor::fit_quor(pars, DmHalf, groups, pdims, pdClass, corFactor, varWeights, corGroups, settings,
                       evalOut, corOpt, varOpt, model_function(model));
    });
}

QUOR_API void quor_one_comp_first(int* n, double* resp, double* input) {
    quor::host::guarded([&] { quor::quor_one_comp_first(n, resp, input); });
}

QUOR_API void quor_one_comp_open(int* n, double* resp, double* input) {
    quor::host::guarded([&] { quor::quor_one_comp_open(n, resp, input); });
}
