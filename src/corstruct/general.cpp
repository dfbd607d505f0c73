// Unstructured correlation among K positions shared by all groups: the general symmetric
// class (spherical parametrization of the Cholesky factor, always positive definite) and the
// natural class (each correlation its own tanh-mapped parameter). A group's matrix is the
// submatrix at its positions. Neither class writes its parameters back.
#include <cmath>
#include <vector>

#include "corstruct/registry.h"
#include "corstruct/walk.h"
#include "linalg/numbers.h"

namespace quor {
namespace {

using namespace corr;
constexpr double pi = 3.141592653589793;

// Index of the correlation of positions a < b in the packed strict upper triangle.
int pair_index(int a, int b, int K) { return a * K - a * (a + 1) / 2 + (b - a - 1); }

// Fills both triangles of the n x n block B, so the result does not depend on which triangle a
// later step reads. The rows' positions may come in any order within the group.
void symm_groupMat(const double* crr, const int* t, int n, int K, double* B) {
    // Every position is checked before the first lookup, because an index outside 0 .. K - 1 would
    // make pair_index point at another pair's entry or outside crr.
    for (int r = 0; r < n; ++r)
        if (t[r] < 0 || t[r] >= K) raise_error("position index %d outside 0 .. %d", t[r], K - 1);
    for (int r = 0; r < n; ++r) {
        B[r + r * n] = 1.0;
        for (int s = r + 1; s < n; ++s) {
            // pair_index holds only for a < b, so the two positions are put in order first.
            const int a = std::min(t[r], t[s]), b = std::max(t[r], t[s]);
            // Two rows at one position would have correlation 1 and make the matrix singular, and
            // the packed triangle has no entry for a pair (a, a).
            if (a == b) raise_error("position index %d repeated within a group", a);
            // With K = 4 the packed order is (0,1), (0,2), (0,3), (1,2), (1,3), (2,3); positions 3
            // and 1 give a = 1, b = 3 and index 4 - 1 + 1 = 4.
            B[s + r * n] = B[r + s * n] = crr[pair_index(a, b, K)];
        }
    }
}

void symm_groupFactor(const double* crr, const int* t, int n, int K, double* B, double* acc,
                      Scratch& scratch) {
    symm_groupMat(crr, t, n, K, B);
    // B is both input and output: the correlation matrix just built is replaced by its factor, so
    // no second block is needed.
    group_factor(B, B, n, acc, scratch);
}

using FullCorr = void (*)(const double*, const int*, double*);

// Computes the K (K - 1) / 2 correlations once per call, for all groups to share. With K = 1 the
// vector is empty and `full` writes nothing.
std::vector<double> full_correlations(FullCorr full, const double* pars, const int* maxC) {
    std::vector<double> crr(static_cast<size_t>(*maxC) * (*maxC - 1) / 2);
    full(pars, maxC, crr.data());
    return crr;
}

void unstructured_matList(FullCorr full, const double* pars, const int* time, const int* maxC,
                          const int* pdims, double* mat) {
    const Groups g = read_groups(pdims);
    const std::vector<double> crr = full_correlations(full, pars, maxC);
    for_each_block(g, Addressing::observations, mat, [&](int at, int n, double* block) {
        // `at` offsets the time array to the group's own positions, while the block holds only
        // that group's matrix.
        symm_groupMat(crr.data(), time + at, n, *maxC, block);
    });
}

void unstructured_factList(FullCorr full, const double* pars, const int* time, const int* maxC,
                           const int* pdims, double* FactorL, double* logdet) {
    const Groups g = read_groups(pdims);
    const std::vector<double> crr = full_correlations(full, pars, maxC);
    Scratch scratch;
    for_each_block(g, Addressing::observations, FactorL, [&](int at, int n, double* block) {
        symm_groupFactor(crr.data(), time + at, n, *maxC, block, logdet, scratch);
    });
}

void unstructured_recalc(FullCorr full, double* Xy, const int* pdims, const int* ZXcol,
                         const double* pars, const int* time, const int* maxC, double* logdet) {
    const Groups g = read_groups(pdims);
    const std::vector<double> crr = full_correlations(full, pars, maxC);
    whiten_groups(Xy, g, *ZXcol, Addressing::observations, [&](int at, int n, double* block, Scratch& s) {
        symm_groupFactor(crr.data(), time + at, n, *maxC, block, logdet, s);
    });
}

}  // namespace

void symm_fullCorr(const double* pars, const int* maxC, double* crr) {
    const int K = *maxC;
    // L lower triangular with unit rows, packed by rows: row i holds L(i, 0 .. i).
    std::vector<double> L(static_cast<size_t>(K) * (K + 1) / 2, 0.0);
    auto row = [&](int i) { return L.data() + static_cast<size_t>(i) * (i + 1) / 2; };
    if (K >= 1) L[0] = 1.0;
    for (int i = 1; i < K; ++i) {
        double product = 1.0;  // of the sines of the angles so far
        for (int j = 0; j < i; ++j) {
            // Row i owns i angles starting at parameter i (i - 1) / 2, so row 2 reads parameters 1
            // and 2. Angles between 0 and pi have positive sines, which keeps the diagonal of L
            // positive.
            const double theta = pi * logistic(pars[i * (i - 1) / 2 + j]);
            row(i)[j] = std::cos(theta) * product;
            product *= std::sin(theta);
        }
        // The remaining product of sines closes the row to unit length: for i = 2, cos^2 t0 +
        // sin^2 t0 cos^2 t1 + sin^2 t0 sin^2 t1 = 1. This is why L L' has a unit diagonal.
        row(i)[i] = product;
    }
    // Row a is zero beyond its diagonal, so a + 1 terms suffice. The loops must run in the order
    // pair_index assumes.
    for (int a = 0; a < K - 1; ++a)
        for (int b = a + 1; b < K; ++b) *crr++ = d_dot_prod(row(a), 1, row(b), 1, a + 1);
}

void nat_fullCorr(const double* pars, const int* maxC, double* crr) {
    const int count = *maxC * (*maxC - 1) / 2;
    // Each parameter maps to its own correlation, in pair_index order; a parameter of log 3 gives
    // (3 - 1) / (3 + 1) = 0.5.
    for (int k = 0; k < count; ++k) crr[k] = tanh_half(pars[k]);
}

void symm_matList(const double* pars, const int* time, const int* maxC, const int* pdims, double* mat) {
    unstructured_matList(symm_fullCorr, pars, time, maxC, pdims, mat);
}

void symm_factList(const double* pars, const int* time, const int* maxC, const int* pdims,
                   double* FactorL, double* logdet) {
    unstructured_factList(symm_fullCorr, pars, time, maxC, pdims, FactorL, logdet);
}

void symm_recalc(double* Xy, const int* pdims, const int* ZXcol, const double* pars,
                 const int* time, const int* maxC, double* logdet) {
    unstructured_recalc(symm_fullCorr, Xy, pdims, ZXcol, pars, time, maxC, logdet);
}

void nat_matList(const double* pars, const int* time, const int* maxC, const int* pdims, double* mat) {
    unstructured_matList(nat_fullCorr, pars, time, maxC, pdims, mat);
}

void nat_factList(const double* pars, const int* time, const int* maxC, const int* pdims,
                  double* FactorL, double* logdet) {
    unstructured_factList(nat_fullCorr, pars, time, maxC, pdims, FactorL, logdet);
}

void nat_recalc(double* Xy, const int* pdims, const int* ZXcol, const double* pars,
                const int* time, const int* maxC, double* logdet) {
    unstructured_recalc(nat_fullCorr, Xy, pdims, ZXcol, pars, time, maxC, logdet);
}

// The kind of the unstructured correlation.
//   unstructured: the K (K - 1) / 2 parameters of either parametrisation; integers: K, 1 for
//                 the natural parametrisation (0 the spherical), and each row's position
//                 0 .. K - 1.
namespace {

void unstructured_check(const CorrelationInput& in, int N) {
    // The count comes first, since K and the parametrisation flag are read from the first two
    // integers.
    if (in.integer_count < 2) raise_error("the structure takes K, the parametrisation and the rows' positions");
    const long K = in.integers[0];
    // 46340 is the largest K whose square fits a 32-bit int, which keeps the int products of K in
    // this file from overflowing.
    if (K < 1 || K > 46340 || (in.integers[1] != 0 && in.integers[1] != 1))
        raise_error("the structure takes a count of positions and 0 or 1 for its parametrisation");
    // For K = 4 this asks for 6 parameters.
    check_counts(in, static_cast<int>(K * (K - 1) / 2), 2L + N, 0);
    check_contiguous_groups(in, N);
}

double unstructured_whiten(const CorrelationInput& in, double* X, int, int ncol) {
    double logdet = 0.0;
    (in.integers[1] ? nat_recalc : symm_recalc)(X, in.groups, &ncol, in.theta, in.integers + 2, in.integers, &logdet);
    return logdet;
}

void unstructured_matrices(const CorrelationInput& in, double* values) {
    (in.integers[1] ? nat_matList : symm_matList)(in.theta, in.integers + 2, in.integers, in.groups, values);
}

const CorrelationKind unstructured_kind{"unstructured", unstructured_check, unstructured_whiten, unstructured_matrices};
const CorrelationRegistration unstructured_registered(unstructured_kind);

}  // namespace

}  // namespace quor
