// One-compartment pharmacokinetic models over an event table, one prediction per row.
#include <cmath>
#include <vector>

#include "host/r_api.h"
#include "nonlinear/nonlinear.h"

namespace quor {
namespace {

// Rows of one subject are contiguous: a subject starts at the first row and wherever the
// code changes (a code that is not a number always does).
class SubjectWalk {
public:
    bool starts(double code) {
        const bool fresh = first_ || !(code == previous_);
        first_ = false;
        previous_ = code;
        return fresh;
    }

private:
    bool first_ = true;
    double previous_ = 0.0;
};

// (exp(-ke t) - exp(-ka t)) / (ka - ke), and its limit t exp(-ka t) where the rates are equal.
double absorption_kernel(double ka, double ke, double t) {
    if (ka == ke) return t * std::exp(-ka * t);
    return (std::exp(-ke * t) - std::exp(-ka * t)) / (ka - ke);
}

// (1 / (1 - exp(-ke tau)) - 1 / (1 - exp(-ka tau))) / (ka - ke), the steady state's central
// term per unit of ka D / V, and its limit tau exp(-k tau) / (1 - exp(-k tau))^2 at equal rates.
double steady_state_kernel(double ka, double ke, double tau) {
    if (ka == ke) {
        const double e = std::exp(-ka * tau);
        return tau * e / ((1.0 - e) * (1.0 - e));
    }
    return (1.0 / (1.0 - std::exp(-ke * tau)) - 1.0 / (1.0 - std::exp(-ka * tau))) / (ka - ke);
}

}  // namespace

void quor_one_comp_first(const int* n, double* resp, const double* input) {
    const int rows = *n;
    const double *subject = input, *time = input + rows, *dose = input + 2 * rows,
                 *V = input + 3 * rows, *Cl = input + 4 * rows;
    std::vector<double> dose_times, doses;
    SubjectWalk walk;
    for (int j = 0; j < rows; ++j) {
        resp[j] = 0.0;
        if (walk.starts(subject[j])) {
            if (R_IsNA(dose[j])) raise_error("First observation on an individual must have a dose");
            dose_times.assign(1, time[j]);
            doses.assign(1, dose[j]);
        } else if (!R_IsNA(dose[j])) {
            dose_times.push_back(time[j]);
            doses.push_back(dose[j]);
        } else {
            // Bolus doses with first-order elimination superpose.
            for (size_t k = 0; k < doses.size(); ++k)
                resp[j] += std::exp(((time[j] - dose_times[k]) * (-Cl[j])) / V[j]) * doses[k] / V[j];
        }
    }
}

void quor_one_comp_open(const int* n, double* resp, const double* input) {
    const int rows = *n;
    const double *subject = input, *time = input + rows, *observed = input + 2 * rows,
                 *dose = input + 3 * rows, *tau = input + 4 * rows, *V = input + 5 * rows,
                 *ka = input + 6 * rows, *ke = input + 7 * rows;
    // Depot amount over V, central concentration, and the time of the latest dose.
    double Ad = 0.0, Cp = 0.0, t0 = 0.0;
    auto dose_state = [&](int j) {
        if (R_IsNA(tau[j])) {
            Ad = dose[j] / V[j];
            Cp = 0.0;
        } else {  // steady state of doses every tau
            Ad = dose[j] / ((1.0 - std::exp(-ka[j] * tau[j])) * V[j]);
            Cp = dose[j] * ka[j] * steady_state_kernel(ka[j], ke[j], tau[j]) / V[j];
        }
    };
    // The central concentration a time delta after the latest dose.
    auto central = [&](int j, double delta) {
        return std::exp(-ke[j] * delta) * Cp + Ad * ka[j] * absorption_kernel(ka[j], ke[j], delta);
    };
    SubjectWalk walk;
    for (int j = 0; j < rows; ++j) {
        resp[j] = 0.0;
        if (walk.starts(subject[j])) {
            t0 = time[j];
            dose_state(j);
        } else if (R_IsNA(dose[j])) {
            if (!R_IsNA(observed[j])) resp[j] = central(j, time[j] - t0);
        } else {
            if (R_IsNA(tau[j])) {
                const double delta = time[j] - t0;
                Cp = central(j, delta);
                Ad = Ad * std::exp(-ka[j] * delta) + dose[j] / V[j];
            } else {
                dose_state(j);
            }
            t0 = time[j];
        }
    }
}

}  // namespace quor
