// Parameters from a factor block: the inverse of pd_generate_block, through the block's
// crossproduct (a factor is determined only up to an orthogonal transformation).
#include <cmath>
#include <vector>

#include "linalg/linalg.h"
#include "pdmat/pdmat.h"

namespace quor {

// Recovers the unconstrained parameters of a positive-definite block from its q x q factor D,
// stored by columns. pd_block_theta picks the parameterization, writes the values at theta and
// returns the position after the last one, so that blocks can be handled in sequence. The two
// dense kinds with q > 1 form D'D with gram_matrix, which fills both triangles, and take its
// Cholesky factor or eigenvalues; the diagonal and identity kinds take logs of D directly. The
// log-Cholesky kind then overwrites D.
double* gram_matrix(double* G, int ldG, const double* X, int ldX, int nrow, int p) {
    if (p <= 0) return G;
    G[0] = d_dot_prod(X, 1, X, 1, nrow);
    for (int i = 1; i < p; ++i) {
        const double* xi = X + static_cast<size_t>(i) * ldX;
        G[i + static_cast<size_t>(i) * ldG] = d_dot_prod(xi, 1, xi, 1, nrow);
        for (int j = 0; j < i; ++j)
            G[i + static_cast<size_t>(j) * ldG] = G[j + static_cast<size_t>(i) * ldG] =
                d_dot_prod(xi, 1, X + static_cast<size_t>(j) * ldX, 1, nrow);
    }
    return G;
}

namespace {

// Log-Cholesky parameters of the block D, which is replaced by the Cholesky factor R of D'D.
double* log_cholesky_theta(double* theta, double* D, int q) {
    // Squaring first gives log|D|, so the sign of D does not matter: D = -2 gives 0.5 * log(4) =
    // log(2).
    if (q == 1) {
        *theta = 0.5 * std::log(D[0] * D[0]);
        return theta + 1;
    }
    std::vector<double> G(static_cast<size_t>(q) * q, 0.0);
    gram_matrix(G.data(), q, D, q, q, q);
    int order = q, info = 0;
    chol_(G.data(), &order, &order, D, &info);
    if (info != 0) raise_error("Unable to form Cholesky decomposition");
    // The logs of the diagonal come first, then the entries above it column by column: for q = 3,
    // log R00, log R11, log R22, R01, R02, R12.
    for (int k = 0; k < q; ++k) *theta++ = std::log(D[k + k * q]);
    for (int k = 1; k < q; ++k)
        for (int r = 0; r < k; ++r) *theta++ = D[r + k * q];
    return theta;
}

// Matrix-logarithm parameters: the packed upper triangle of A = log(D'D) / 2.
double* matrix_log_theta(double* theta, const double* D, int q) {
    if (q == 1) {
        *theta = 0.5 * std::log(D[0] * D[0]);
        return theta + 1;
    }
    const size_t square = static_cast<size_t>(q) * q;
    std::vector<double> vectors(square), crossprod(square, 0.0), work(square), values(q), scratch(q);
    gram_matrix(crossprod.data(), q, D, q, q, q);
    int order = q, matz = 1, ierr = 0;
    rs_(&order, &order, crossprod.data(), values.data(), &matz, vectors.data(), work.data(), scratch.data(), &ierr);
    if (ierr != 0) raise_error("Unable to form eigenvalue-eigenvector decomposition");
    // A = Z diag(log(lambda) / 2) Z'.
    work = vectors;
    for (int j = 0; j < q; ++j) {
        // The eigenvalues of D'D are the squared singular values of D, hence the half: 4 becomes
        // log(2).
        values[j] = 0.5 * std::log(values[j]);
        for (int r = 0; r < q; ++r) work[r + static_cast<size_t>(j) * q] *= values[j];
    }
    // The transpose must be taken before mult_mat overwrites work; crossprod is free by now and
    // serves as the right operand.
    copy_trans(crossprod.data(), q, work.data(), q, q, q);
    ::mult_mat(work.data(), q, vectors.data(), q, q, q, crossprod.data(), q, q);
    for (int k = 0; k < q; ++k)
        for (int r = 0; r <= k; ++r) *theta++ = work[r + static_cast<size_t>(k) * q];
    return theta;
}

}  // namespace

double* pd_block_theta(int code, double* theta, double* D, int q) {
    if (!is_pd_kind(code)) return theta;
    switch (static_cast<PdKind>(code)) {
    case PdKind::matrix_log: return matrix_log_theta(theta, D, q);
    case PdKind::diagonal:
        // No squaring here: the diagonal entries themselves must be positive.
        for (int k = 0; k < q; ++k) *theta++ = std::log(D[k + k * q]);
        return theta;
    case PdKind::identity: *theta++ = std::log(D[0]); return theta;
    case PdKind::compound_symmetry: raise_error("Haven't written the compound symmetry case for this yet");
    case PdKind::log_cholesky: return log_cholesky_theta(theta, D, q);
    }
    return theta;
}

}  // namespace quor
