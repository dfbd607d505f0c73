// Compound symmetry, Huynh-Feldt and spatial correlation.
#include <cmath>
#include <vector>

#include "corstruct/registry.h"
#include "corstruct/walk.h"

namespace quor {
namespace {

using namespace corr;

// Maps an unbounded parameter into the interval from *inf to 1 and overwrites *par with the
// result, so a second call on the same storage would transform it twice. With *par = 0 and *inf =
// -0.5, e is 1 and rho is 0.25.
double compSymm_rho(double* par, const double* inf) {
    const double e = std::exp(*par);
    return *par = (*inf + e) / (e + 1.0);
}

void compSymm_groupMat(double rho, int n, double* B) {
    for (int r = 0; r < n; ++r) {
        B[r + r * n] = 1.0;
        for (int s = r + 1; s < n; ++s) B[s + r * n] = B[r + s * n] = rho;
    }
}

// The closed-form factor of the compound-symmetry matrix: a Helmert basis whose first row
// is scaled by 1/sqrt(n g), g = 1 + (n-1) rho, and the others by 1/sqrt(1 - rho). Writes
// every entry of F.
void compSymm_groupFactor(double rho, int n, double* F, double* acc) {
    // An empty group has no rows to factor, so neither F nor *acc changes.
    if (n <= 0) return;
    std::fill(F, F + static_cast<size_t>(n) * n, 0.0);
    // Both logarithms need a positive argument, so rho must lie above -1/(n - 1) and below 1. For
    // n = 2 and rho = 0.5, g is 1.5 and *acc falls by 0.5 log(1.5 * 0.5), half the log-determinant
    // of the matrix.
    const double g = (n - 1) * rho + 1.0;
    *acc -= 0.5 * std::log(g);
    for (int k = 0; k < n; ++k) F[k * n] = 1.0 / std::sqrt(n * g);
    *acc -= std::log(1.0 - rho) * (n - 1) * 0.5;
    for (int i = 1; i < n; ++i) {
        // Row i holds i entries of -1/u and then i/u on the diagonal, so it sums to zero and is
        // orthogonal to the constant first row. For i = 1 and rho = 0.5, u is 1 and the row is -1,
        // 1.
        const double u = std::sqrt(i * (1.0 - rho) * (i + 1));
        for (int j = 0; j < i; ++j) F[i + j * n] = -1.0 / u;
        F[i + i * n] = (1.0 - (i + 1)) * (-1.0 / u);
    }
}

// w_k = 2 (exp(x_k) - 1/(2K)) + 1, in place.
void HF_weights(double* pars, int K) {
    // Every weight ends up above 1 - 1/K. With K = 4 and a parameter of 0, h is -0.125, the
    // shifted value 0.875 and the weight 2.75.
    const double h = -1.0 / (2.0 * K);
    for (int k = 0; k < K; ++k) {
        const double shifted = std::exp(pars[k]) + h;
        pars[k] = (shifted + shifted) + 1.0;
    }
}

void HF_groupMat(const double* w, const int* t, int n, int K, double* B) {
    // Occasions index w directly, so the whole group is checked before the first weight is read.
    for (int r = 0; r < n; ++r)
        if (t[r] < 0 || t[r] >= K) raise_error("occasion index %d outside 0 .. %d", t[r], K - 1);
    for (int r = 0; r < n; ++r) {
        B[r + r * n] = w[t[r]];
        // The covariance of two rows is the mean of their weights less 1: weights 3 and 2 give
        // 1.5.
        for (int s = r + 1; s < n; ++s) B[s + r * n] = B[r + s * n] = (w[t[r]] + w[t[s]]) * 0.5 - 1.0;
    }
}

void HF_groupFactor(const double* w, const int* t, int n, int K, double* B, double* acc, Scratch& scratch) {
    HF_groupMat(w, t, n, K, B);
    // The matrix is built in B and then replaced there by its factor, which group_factor permits
    // because its input and output may coincide.
    group_factor(B, B, n, acc, scratch);
}

using Kernel = double (*)(double);

// The argument is distance over range, and each kernel gives 1 at zero. The cut at 1 is needed
// because the cubic rises again beyond it: at u = 2 it would give 2 instead of 0.
double spherical(double u) { return u < 1.0 ? 1.0 - 1.5 * u + 0.5 * std::pow(u, 3.0) : 0.0; }
double exponential(double u) { return std::exp(-u); }
double gaussian(double u) { return std::exp(-(u * u)); }
double linear(double u) { return u < 1.0 ? 1.0 - u : 0.0; }
double rational(double u) { return 1.0 / (u * u + 1.0); }

// The transformed range (and nugget multiplier) written back, and the class's kernel.
Kernel spatial_setup(double* par, int nugget, int spatial_class, double minD) {
    par[0] = std::exp(par[0]);
    // This is one minus the inverse logit, the share of correlation left after the nugget. A
    // nugget of 0.2 has logit log(0.25), which gives 1 / 1.25 = 0.8.
    if (nugget == 1) par[1] = 1.0 / (std::exp(par[1]) + 1.0);
    switch (spatial_class) {
    // Adding the smallest distance keeps the range above it, so the closest pair has u below 1 and
    // a nonzero correlation. The linear kernel has the same cutoff and gets the same shift.
    case 1: par[0] += minD; return spherical;
    case 2: return exponential;
    case 3: return gaussian;
    case 4: par[0] += minD; return linear;
    case 5: return rational;
    default: raise_error("Unknown spatial correlation class");
    }
}

void spatial_groupMat(const double* par, const double* d, int n, int nugget, Kernel k, double* B) {
    const double multiplier = nugget != 0 ? par[1] : 1.0;
    for (int r = 0; r < n; ++r) {
        B[r + r * n] = 1.0;
        // Distances are consumed in the order of the pairs (0,1), (0,2), ..., (1,2), so a group of
        // 3 uses three of them. The multiplier touches only these off-diagonal entries; the
        // diagonal stays 1.
        for (int s = r + 1; s < n; ++s) B[s + r * n] = B[r + s * n] = k(*d++ / par[0]) * multiplier;
    }
}

void spatial_groupFactor(const double* par, const double* d, int n, int nugget, Kernel k, double* B,
                         double* acc, Scratch& scratch) {
    spatial_groupMat(par, d, n, nugget, k, B);
    group_factor(B, B, n, acc, scratch);
}

}  // namespace

void compSymm_matList(double* par, const double* inf, const int* pdims, double* mat) {
    const double rho = compSymm_rho(par, inf);
    for_each_block(read_groups(pdims), Addressing::observations, mat,
                   [&](int, int n, double* block) { compSymm_groupMat(rho, n, block); });
}

void compSymm_factList(double* par, const double* inf, const int* pdims, double* FactorL, double* logdet) {
    // The parameter is transformed once, before the walk, and every group shares the resulting
    // rho. *logdet is only ever added to, so the caller sets its starting value.
    const double rho = compSymm_rho(par, inf);
    for_each_block(read_groups(pdims), Addressing::observations, FactorL,
                   [&](int, int n, double* block) { compSymm_groupFactor(rho, n, block, logdet); });
}

void compSymm_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, const double* inf,
                     double* logdet) {
    const double rho = compSymm_rho(par, inf);
    whiten_groups(Xy, read_groups(pdims), *ZXcol, Addressing::observations,
                  [&](int, int n, double* block, Scratch&) { compSymm_groupFactor(rho, n, block, logdet); });
}

void spatial_matList(double* par, const int* nug, const double* dist, const int* pdims,
                     const double* minD, double* mat) {
    const Groups g = read_groups(pdims);
    // The groups are read first because they carry the kernel's code. From here on par holds the
    // range itself, not its logarithm.
    const Kernel k = spatial_setup(par, *nug, g.spatial_class, *minD);
    for_each_block(g, Addressing::distances, mat, [&](int at, int n, double* block) {
        spatial_groupMat(par, dist + at, n, *nug, k, block);
    });
}

void spatial_factList(double* par, const int* nug, const double* dist, const int* pdims,
                      const double* minD, double* FactorL, double* logdet) {
    const Groups g = read_groups(pdims);
    const Kernel k = spatial_setup(par, *nug, g.spatial_class, *minD);
    Scratch scratch;
    for_each_block(g, Addressing::distances, FactorL, [&](int at, int n, double* block) {
        spatial_groupFactor(par, dist + at, n, *nug, k, block, logdet, scratch);
    });
}

void spatial_recalc(double* Xy, const int* pdims, const int* ZXcol, double* par, const double* dist,
                    const double* minD, const int* nug, double* logdet) {
    const Groups g = read_groups(pdims);
    const Kernel k = spatial_setup(par, *nug, g.spatial_class, *minD);
    // Here `at` is a position among the distances, not a row; whiten_groups finds the rows by
    // counting through consecutive groups.
    whiten_groups(Xy, g, *ZXcol, Addressing::distances, [&](int at, int n, double* block, Scratch& s) {
        spatial_groupFactor(par, dist + at, n, *nug, k, block, logdet, s);
    });
}

// The kinds of compound symmetry and the spatial structures.
//   exchangeable: parameter log((rho - lower) / (1 - rho)); reals: the lower bound of rho.
//   spatial: the log range (less the smallest distance for the spherical and linear kernels)
//            and, with a nugget, its logit; groups: N, M, the kernel's code, 0, the sizes and
//            each group's first distance; integers: whether there is a nugget; reals: the
//            smallest distance, then every group's distances (the pairs of rows in order).
namespace {

void exchangeable_check(const CorrelationInput& in, int N) {
    check_counts(in, 1, 0, 1);
    check_contiguous_groups(in, N);
}

double exchangeable_whiten(const CorrelationInput& in, double* X, int, int ncol) {
    // A local copy takes the in-place transformation, leaving in.theta as the caller passed it.
    double par = in.theta[0], logdet = 0.0;
    compSymm_filter_recalc(X, in.groups, ncol, compSymm_rho(&par, in.reals), &logdet);
    return logdet;
}

void exchangeable_matrices(const CorrelationInput& in, double* values) {
    double par = in.theta[0];
    compSymm_matList(&par, in.reals, in.groups, values);
}

void spatial_check(const CorrelationInput& in, int N) {
    // The count is tested first so that integers[0] exists when it is read; its value then sets
    // the number of parameters expected, 1 or 2.
    if (in.integer_count != 1 || (in.integers[0] != 0 && in.integers[0] != 1))
        raise_error("the structure takes one integer: whether it has a nugget");
    if (in.real_count < 1) raise_error("the structure takes the smallest distance and the distances");
    check_counts(in, 1 + in.integers[0], 1, in.real_count);
    const int* g = in.groups;
    // The length test guards the read of g[1], and the long arithmetic keeps 2 M from overflowing
    // an int. Three groups need 10 values.
    if (in.groups_length < 4 || g[1] < 0 || in.groups_length != 4 + 2L * g[1])
        raise_error("'groups' must hold 4 + 2 M values for its M groups");
    if (g[0] != N) raise_error("'groups' describes %d rows, 'X' has %d", g[0], N);
    if (g[2] < 1 || g[2] > 5) raise_error("Unknown spatial correlation class");
    long rows = 0, distances = 0;
    for (int i = 0; i < g[1]; ++i) {
        const long n = g[4 + i];
        // Each group's first distance must equal the running total of pairs before it. Sizes 3, 2
        // and 4 require starts 0, 3 and 4 and 10 distances in all; a group of one row adds none.
        if (n < 0 || g[4 + g[1] + i] != distances)
            raise_error("group %d's distances do not follow the group before", i + 1);
        rows += n;
        distances += n * (n - 1) / 2;
    }
    if (rows != N) raise_error("the groups hold %ld rows, not %d", rows, N);
    // The first real is the smallest distance, so it is not counted among the pairs.
    if (distances != in.real_count - 1)
        raise_error("the groups have %ld distances, not %ld", distances, in.real_count - 1);
}

double spatial_whiten(const CorrelationInput& in, double* X, int, int ncol) {
    std::vector<double> par(in.theta, in.theta + in.npar);
    double logdet = 0.0;
    // The recalc routine takes pointers throughout and rewrites the parameters, hence the address
    // of ncol and the copied vector.
    spatial_recalc(X, in.groups, &ncol, par.data(), in.reals + 1, in.reals, in.integers, &logdet);
    return logdet;
}

void spatial_matrices(const CorrelationInput& in, double* values) {
    std::vector<double> par(in.theta, in.theta + in.npar);
    spatial_matList(par.data(), in.integers, in.reals + 1, in.groups, in.reals, values);
}

const CorrelationKind exchangeable_kind{"exchangeable", exchangeable_check, exchangeable_whiten, exchangeable_matrices};
// Objects at namespace scope in one source file are initialised in order of definition, so each
// kind must stay above the registration that receives it.
const CorrelationRegistration exchangeable_registered(exchangeable_kind);
const CorrelationKind spatial_kind{"spatial", spatial_check, spatial_whiten, spatial_matrices};
const CorrelationRegistration spatial_registered(spatial_kind);

}  // namespace

}  // namespace quor

using namespace quor::corr;

QUOR_API void HF_matList(double* pars, int* maxC, int* time, int* pdims, double* mat) {
    const Groups g = read_groups(pdims);
    // Overwrites the caller's parameters with the weights once, before the walk, since every group
    // indexes the same *maxC values.
    quor::HF_weights(pars, *maxC);
    for_each_block(g, Addressing::observations, mat,
                   [&](int at, int n, double* block) { quor::HF_groupMat(pars, time + at, n, *maxC, block); });
}

QUOR_API void HF_factList(double* pars, int* maxC, int* time, int* pdims, double* FactorL,
                          double* logdet) {
    const Groups g = read_groups(pdims);
    quor::HF_weights(pars, *maxC);
    // One scratch serves the whole walk, so its storage can be reused from group to group.
    Scratch scratch;
    for_each_block(g, Addressing::observations, FactorL, [&](int at, int n, double* block) {
        quor::HF_groupFactor(pars, time + at, n, *maxC, block, logdet, scratch);
    });
}

QUOR_API void HF_recalc(double* Xy, int* pdims, int* ZXcol, double* pars, int* time, int* maxC,
                        double* logdet) {
    const Groups g = read_groups(pdims);
    quor::HF_weights(pars, *maxC);
    whiten_groups(Xy, g, *ZXcol, Addressing::observations, [&](int at, int n, double* block, Scratch& s) {
        // In this routine `at` is the group's first row, so time is indexed by row of Xy, whereas
        // the list routines step through it by a running count of observations.
        quor::HF_groupFactor(pars, time + at, n, *maxC, block, logdet, s);
    });
}
