// Dense linear algebra on column-major double matrices with explicit leading dimensions.
//
// The extern "C" functions form the library-level interface; the quor:: functions are the
// same operations on scratch storage that the caller owns and reuses, for the hot paths.
// Nothing here raises an R error: rank deficiency and zero pivots come back as status values.
// Scratch allocation failure is reported by throwing std::bad_alloc.
#pragma once

#include <vector>

#include "host/host.h"

// Relative tolerance for the numerical rank of LINPACK's dqrdc2. Zero at load; the first user
// stores 2^-26 in it, and a non-zero value set by other native code is kept.
QUOR_API double sqrt_eps;

// A pivoted QR decomposition of a caller's matrix, made in place.
struct QRDecomp {
    double* x;      // the decomposed matrix: R in its upper triangle, Householder data below; not owned
    double* qraux;  // p auxiliary Householder values
    int* jpvt;      // jpvt[k]: 0-based original index of the column now in position k
    int rank;       // numerical rank found by dqrdc2
    int ldx;        // leading dimension of x
    int n;          // rows decomposed
    int p;          // columns decomposed
};

// y[i] += a * x[i] for i < n.
QUOR_API void d_axpy(double* y, double a, const double* x, int n);
// Sum of x[i]^2 for i < n, accumulated from i = 0 upward.
QUOR_API double d_sum_sqr(const double* x, int n);
// Sum of x[k*incx] * y[k*incy] for k < n, accumulated from k = 0 upward.
QUOR_API double d_dot_prod(const double* x, int incx, const double* y, int incy, int n);
// Copies the nrow x ncol block x into y; the two must not overlap. Returns y.
QUOR_API double* copy_mat(double* y, int ldy, const double* x, int ldx, int nrow, int ncol);
// Writes the transpose of the nrow x ncol block x into y (ncol x nrow). Returns y.
QUOR_API double* copy_trans(double* y, int ldy, const double* x, int ldx, int nrow, int ncol);
// z = x * y, x of xrows x xcols, y of xcols x ycols; z may share storage with x or y. Returns z.
QUOR_API double* mult_mat(double* z, int ldz, const double* x, int ldx, int xrows, int xcols,
                          const double* y, int ldy, int ycols);
// Upper Cholesky factor of the n x n matrix a (upper triangle read) into v (leading dimension
// n, strict lower triangle zeroed); info is LINPACK dpofa's status. a and v may coincide
// when *lda == *n.
QUOR_API void chol_(double* a, int* lda, int* n, double* v, int* info);

// Decomposes the n x p matrix x in place; the record must be released with QRfree.
QUOR_API QRDecomp* QR(double* x, int ldx, int n, int p);
// Releases the record and its auxiliary arrays, never the matrix.
QUOR_API void QRfree(QRDecomp* q);
// Replaces each of the ycol columns of y (q->n rows) by Q' y. Returns dqrsl's last status.
QUOR_API int QRqty(QRDecomp* q, double* y, int ldy, int ycol);
// Least-squares coefficients (pivoted order) of each column of y into beta. Returns dqrsl's
// last status.
QUOR_API int QRsolve(QRDecomp* q, const double* y, int ldy, int ycol, double* beta, int ldbeta);
// Sum of log|R[i,i]| over the first rank diagonal entries.
QUOR_API double QRlogAbsDet(const QRDecomp* q);
// Copies R, unpivoted and cut at rank rows, into dest; entries below are not touched.
QUOR_API void QRstoreR(const QRDecomp* q, double* dest, int ldDest);
// Inverts the upper triangle of the leading m x m block of x in place. Returns 0, or the
// 1-based index of a zero diagonal element (then the block is left as far as it got).
QUOR_API int tri_inverse(double* x, int ldx, int m);
// One block step of the mixed-effects engine: appends the qi x qi factor under the nrow x ncol
// block, decomposes the first ndecomp columns, rotates the rest, optionally stores R and the
// rotated top rows in store (ldstr > 0), and writes the residual rows back into the block.
// Adds log|det R| to *logdet when logdet is not null. Returns the rank found.
QUOR_API int QR_and_rotate(double* mat, int ldmat, int nrow, int ncol, const double* factor, int qi,
                           int ndecomp, double* logdet, double* store, int ldstr);

// Symmetric eigensolver (EISPACK conventions: every argument by reference, 1-based statuses).
// All eigenvalues, ascending, of the symmetric n x n matrix a (lower triangle read) into w and,
// when *matz != 0, orthonormal eigenvectors into the columns of z. fv1, fv2: n scratch doubles.
// *ierr: 0, 10 n when n > nm, or the index l of an eigenvalue that did not converge.
QUOR_API void rs_(int* nm, int* n, double* a, double* w, int* matz, double* z, double* fv1,
                  double* fv2, int* ierr);
// Householder tridiagonalisation accumulating the transformations in z (a preserved).
QUOR_API void tred2_(int* nm, int* n, double* a, double* d, double* e, double* z);
// Householder tridiagonalisation keeping the transformations in a's strict lower triangle.
QUOR_API void tred1_(int* nm, int* n, double* a, double* d, double* e, double* e2);
// Eigenvalues and eigenvectors of a tridiagonal matrix by the implicit QL method.
QUOR_API void tql2_(int* nm, int* n, double* d, double* e, double* z, int* ierr);
// Eigenvalues of a tridiagonal matrix by the rational QL method.
QUOR_API void tqlrat_(int* n, double* d, double* e2, int* ierr);
// sqrt(a^2 + b^2) without destructive overflow or underflow.
QUOR_API double pythag_(double* a, double* b);
// The rounding unit of double precision scaled by |x|.
QUOR_API double epslon_(double* x);

namespace quor {

// Auxiliary arrays of a QR decomposition, kept by the caller across decompositions.
struct QRScratch {
    std::vector<double> qraux;
    std::vector<double> work;
    std::vector<int> jpvt;
};

// Decomposes the n x p matrix x in place into q; q's arrays live in scratch and are valid
// until scratch is used for another decomposition.
void qr_decompose(QRDecomp& q, double* x, int ldx, int n, int p, QRScratch& scratch);

// Work storage of qr_and_rotate, reusable across calls.
struct RotateScratch {
    std::vector<double> block;
    QRScratch qr;
};

// QR_and_rotate on the caller's scratch.
int qr_and_rotate(double* mat, int ldmat, int nrow, int ncol, const double* factor, int qi,
                  int ndecomp, double* logdet, double* store, int ldstr, RotateScratch& scratch);

// Whether a single group of nrow rows decomposed on ndecomp columns is tall enough for
// tall_qr_and_rotate.
bool is_tall(int nrow, int ndecomp);

// qr_and_rotate for one tall group without a factor: the rows are reduced in blocks of a fixed
// size, each on its own thread, by Householder reflections, and the stacked reduced rows are
// decomposed by qr_and_rotate. The stored R and the log-determinant are those of the whole up
// to rounding and the signs of R's rows; the trailing columns' remainder rows left in mat are
// other rows with the same inner products (what the next level reads of them: their norm).
int tall_qr_and_rotate(double* mat, int ldmat, int nrow, int ncol, int ndecomp, double* logdet, double* store,
                       int ldstr, RotateScratch& scratch);

// qr_and_rotate of a group that is decomposed alone, not within a loop over groups on
// threads: by tall_qr_and_rotate, which has threads of its own, where it is tall and has no
// factor.
int qr_and_rotate_single(double* mat, int ldmat, int nrow, int ncol, const double* factor, int qi, int ndecomp,
                         double* logdet, double* store, int ldstr, RotateScratch& scratch);

// mult_mat with the caller's scratch for the product.
double* mult_mat(double* z, int ldz, const double* x, int ldx, int xrows, int xcols,
                 const double* y, int ldy, int ycols, std::vector<double>& product);

// Least-squares coefficients of y (q.n values) on the decomposed columns, in the columns'
// original order: solved on the first q.rank pivoted columns, with zero for the columns
// beyond the rank. beta holds q.p values; rhs is scratch. Returns dqrsl's status.
int qr_coefficients(const QRDecomp& q, const double* y, double* beta, std::vector<double>& rhs);

// tri_inverse with the caller's work vector.
int tri_inverse(double* x, int ldx, int m, std::vector<double>& work);

// Sets sqrt_eps to 2^-26 when it is exactly zero.
void ensure_sqrt_eps();

}  // namespace quor
