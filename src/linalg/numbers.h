// Numeric constants and elementary maps shared by the subsystems: each has its one definition
// here.
#pragma once

#include <cfloat>
#include <cmath>

namespace quor {

// The rounding unit of double precision, 2^-52.
constexpr double machine_eps = DBL_EPSILON;
// Its square root, 2^-26: the rank tolerance of the QR decompositions and the quasi-Newton
// optimizer's step tolerance.
constexpr double sqrt_machine_eps = 0x1p-26;
// Its cube root as pow(eps, 1/3) rounds it: the optimizer's gradient tolerance in the
// factor step of the nonlinear mixed-effects fit.
constexpr double cbrt_machine_eps = 6.055454452393343e-6;
// The relative step of the finite-difference design. It is a few ulps above cbrt_machine_eps,
// and it is this value that fixes the design's points.
constexpr double fd_step_factor = 6.055454452393348e-6;
// The combined fit's relative gradient tolerance, 2^-13.
constexpr double combined_gradient_tolerance = 0x1p-13;

// tanh(x / 2) = (e^x - 1) / (e^x + 1), with the exponential taken of -|x| so that it never
// overflows: exact limits +-1 far out.
inline double tanh_half(double x) {
    const double e = std::exp(-std::fabs(x));
    const double t = (1.0 - e) / (1.0 + e);
    return x < 0 ? -t : t;
}

// The logistic function e^x / (1 + e^x), without overflow: limits 0 and 1 far out.
inline double logistic(double x) {
    if (x < 0) {
        const double e = std::exp(x);
        return e / (1.0 + e);
    }
    return 1.0 / (1.0 + std::exp(-x));
}

}  // namespace quor
