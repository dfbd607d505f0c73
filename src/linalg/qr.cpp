// The QR record around LINPACK dqrdc2/dqrsl, and the engine's block rotation.
#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "host/r_api.h"
#include "host/threads.h"
#include "linalg/householder.h"
#include "linalg/linalg.h"
#include "linalg/numbers.h"

extern "C" {
// The tolerance decompose() hands to dqrdc2 for judging a column negligible. Zero means not yet
// set: ensure_sqrt_eps() replaces only that value, so a nonzero setting is kept.
QUOR_VISIBLE double sqrt_eps = 0.0;
}

namespace quor {
namespace {

// Fills in q for the n x p matrix x, whose qraux and jpvt arrays (p entries) are already
// set, and decomposes x; work holds 2p doubles.
void decompose(QRDecomp& q, double* x, int ldx, int n, int p, double* work) {
    ensure_sqrt_eps();
    q.x = x;
    q.ldx = ldx;
    q.n = n;
    q.p = p;
    q.rank = 0;
    // The pivot is numbered from 0. dqrdc2 only permutes these entries along with the columns, so
    // they can index C arrays directly afterwards.
    std::iota(q.jpvt, q.jpvt + std::max(p, 0), 0);
    std::fill(q.qraux, q.qraux + std::max(p, 0), 0.0);
    // An empty matrix never reaches the Fortran code; its rank stays 0, and the functions reading
    // the record then do nothing or sum to 0.
    if (n <= 0 || p <= 0) return;
    F77_CALL(dqrdc2)(x, &q.ldx, &q.n, &q.p, &sqrt_eps, &q.rank, q.qraux, q.jpvt, work);
}

}  // namespace

void ensure_sqrt_eps() {
    if (sqrt_eps == 0.0) sqrt_eps = sqrt_machine_eps;
}

// Here qraux and jpvt belong to scratch, so the record is valid only until scratch is next used or
// destroyed, and it must not be given to QRfree().
void qr_decompose(QRDecomp& q, double* x, int ldx, int n, int p, QRScratch& scratch) {
    const size_t columns = std::max(p, 0);
    scratch.qraux.resize(columns);
    scratch.jpvt.resize(columns);
    scratch.work.resize(2 * columns);
    q.qraux = scratch.qraux.data();
    q.jpvt = scratch.jpvt.data();
    decompose(q, x, ldx, n, p, scratch.work.data());
}

// Triangularizes the first ndecomp columns of mat stacked on factor and applies the same Q' to the
// other columns. With nrow 5, qi 2, ndecomp 2 and ncol 4, arows is 7 and rbound 2: two rows go to
// store, and the remaining five return to mat in columns 2 and 3. A null factor is fine when qi is
// 0, since it is then not read.
int qr_and_rotate(double* mat, int ldmat, int nrow, int ncol, const double* factor, int qi,
                  int ndecomp, double* logdet, double* store, int ldstr, RotateScratch& scratch) {
    const int arows = nrow + qi;
    const int rbound = std::min(arows, ndecomp);
    const int ntrail = ncol - ndecomp;

    // The block with the factor appended below it; the rest of the appended rows is zero.
    scratch.block.resize(static_cast<size_t>(std::max(arows, 0)) * std::max(ncol, 0));
    double* w = scratch.block.data();
    copy_mat(w, arows, mat, ldmat, nrow, ncol);
    for (int j = 0; j < ncol; ++j)
        for (int r = 0; r < qi; ++r)
            w[nrow + r + static_cast<size_t>(j) * arows] = j < qi ? factor[r + static_cast<size_t>(j) * qi] : 0.0;

    QRDecomp q;
    qr_decompose(q, w, arows, arows, ndecomp, scratch.qr);
    // Adds to the caller's total, so the contributions of successive blocks accumulate.
    if (logdet) *logdet += QRlogAbsDet(&q);
    double* trailing = w + static_cast<size_t>(std::max(ndecomp, 0)) * arows;
    // The trailing columns must be rotated before either copy below: their first rbound rows
    // belong beside R, the rest are what the decomposed columns leave over.
    QRqty(&q, trailing, arows, ntrail);

    // A positive ldstr is what asks for storage; otherwise store is not touched. QRstoreR() writes
    // only R's upper part, so whatever store held below it stays.
    if (ldstr > 0) {
        QRstoreR(&q, store, ldstr);
        copy_mat(store + static_cast<size_t>(ndecomp) * ldstr, ldstr, trailing, arows, rbound, ntrail);
    }
    // With qi < ndecomp fewer than nrow rows come back, so old rows would survive without the
    // zeroing: nrow 5, qi 0, ndecomp 2 returns three rows and leaves rows 3 and 4 zero. The input
    // is already copied into w.
    if (qi < ndecomp)
        for (int j = 0; j < ncol; ++j) std::fill(mat + j * ldmat, mat + j * ldmat + std::max(nrow, 0), 0.0);
    if (arows > rbound)
        copy_mat(mat + static_cast<size_t>(ndecomp) * ldmat, ldmat, trailing + rbound, arows, arows - rbound, ntrail);
    return q.rank;
}

namespace {

// Rows of the blocks of tall_qr_and_rotate: fixed, so that its result does not depend on the
// number of threads.
constexpr int tall_block_rows = 4096;

}  // namespace

// The limits give at least two blocks, and every full block has more rows than ndecomp, so it
// really shrinks.
bool is_tall(int nrow, int ndecomp) { return nrow >= 2 * tall_block_rows && ndecomp < tall_block_rows; }

// Reduces each block of rows on its own, then decomposes the stacked tops. With nrow 10000 and
// ndecomp 3 the blocks have 4096, 4096 and 1808 rows; the stack gets 9 rows and the remainders
// 9991. The final QR leaves 6 more, and 9991 + 6 = 10000 - 3, as many as one direct QR would
// leave.
int tall_qr_and_rotate(double* mat, int ldmat, int nrow, int ncol, int ndecomp, double* logdet, double* store,
                       int ldstr, RotateScratch& scratch) {
    const int ntrail = ncol - ndecomp;
    const int blocks = (nrow + tall_block_rows - 1) / tall_block_rows;
    // Block b's rows start at b * tall_block_rows; it puts min(rows, ndecomp) rows on the
    // stack and the rest of its trailing columns' rows among the remainders.
    std::vector<int> stack_at(blocks + 1, 0), rest_at(blocks + 1, 0);
    auto rows_of = [&](int b) { return std::min(tall_block_rows, nrow - b * tall_block_rows); };
    for (int b = 0; b < blocks; ++b) {
        const int top = std::min(rows_of(b), ndecomp);
        stack_at[b + 1] = stack_at[b] + top;
        rest_at[b + 1] = rest_at[b] + rows_of(b) - top;
    }
    const int stack_rows = stack_at[blocks], rest_rows = rest_at[blocks];
    std::vector<double> stack(static_cast<size_t>(stack_rows) * ncol), rest(static_cast<size_t>(rest_rows) * ntrail);
    // A block reads mat and writes only its own row ranges of stack and rest, fixed beforehand by
    // the running sums, so the blocks can finish in any order.
    parallel_for<std::vector<double>>(blocks, [&](int b, std::vector<double>& w) {
        const int rows = rows_of(b), top = stack_at[b + 1] - stack_at[b];
        w.resize(static_cast<size_t>(rows) * ncol);
        copy_mat(w.data(), rows, mat + static_cast<size_t>(b) * tall_block_rows, ldmat, rows, ncol);
        // A last block with no more than ndecomp rows has nothing to reduce: all its rows go to
        // the stack unchanged and none to rest.
        if (rows > ndecomp) reflect_columns(w.data(), rows, ncol, ndecomp);
        copy_mat(stack.data() + stack_at[b], stack_rows, w.data(), rows, top, ncol);
        copy_mat(rest.data() + rest_at[b], rest_rows, w.data() + static_cast<size_t>(ndecomp) * rows + top, rows,
                 rows - top, ntrail);
    });
    // Rank, logdet and store all come from this one decomposition. It also overwrites stack,
    // leaving its own remainder rows at the top of the trailing columns, where the last copy below
    // picks them up.
    const int rank = qr_and_rotate(stack.data(), stack_rows, stack_rows, ncol, nullptr, 0, ndecomp, logdet, store,
                                   ldstr, scratch);
    // As qr_and_rotate leaves it: zeros, and the trailing columns' remainder rows on top.
    for (int j = 0; j < ncol; ++j) std::fill(mat + static_cast<size_t>(j) * ldmat, mat + static_cast<size_t>(j) * ldmat + nrow, 0.0);
    double* trailing = mat + static_cast<size_t>(ndecomp) * ldmat;
    copy_mat(trailing, ldmat, rest.data(), rest_rows, rest_rows, ntrail);
    copy_mat(trailing + rest_rows, ldmat, stack.data() + static_cast<size_t>(ndecomp) * stack_rows, stack_rows,
             stack_rows - std::min(stack_rows, ndecomp), ntrail);
    return rank;
}

int qr_and_rotate_single(double* mat, int ldmat, int nrow, int ncol, const double* factor, int qi, int ndecomp,
                         double* logdet, double* store, int ldstr, RotateScratch& scratch) {
    // The blockwise path has no place for an appended factor, hence the test for qi == 0.
    if (qi == 0 && is_tall(nrow, ndecomp))
        return tall_qr_and_rotate(mat, ldmat, nrow, ncol, ndecomp, logdet, store, ldstr, scratch);
    return qr_and_rotate(mat, ldmat, nrow, ncol, factor, qi, ndecomp, logdet, store, ldstr, scratch);
}

// Columns beyond the rank get coefficient 0, and the others return to their original positions.
// With p 3, rank 2 and jpvt {0, 2, 1}, beta[0] and beta[2] receive the two solved values and
// beta[1] stays 0.
int qr_coefficients(const QRDecomp& q, const double* y, double* beta, std::vector<double>& rhs) {
    std::fill(beta, beta + std::max(q.p, 0), 0.0);
    if (q.n <= 0 || q.rank <= 0) return 0;
    int info = 0, job = 1100;  // dqrsl: Q'y and the coefficients on the first rank columns
    // dqrsl takes its arguments by pointer, so the const record's sizes are copied. Passing rank
    // instead of p restricts the solve to the leading rank x rank triangle.
    int ldx = q.ldx, n = q.n, rank = q.rank;
    double unused = 0.0;
    rhs.assign(y, y + n);
    std::vector<double> pivoted(rank);
    F77_CALL(dqrsl)(q.x, &ldx, &n, &rank, q.qraux, rhs.data(), &unused, rhs.data(), pivoted.data(), &unused,
                    &unused, &job, &info);
    for (int k = 0; k < rank; ++k) beta[q.jpvt[k]] = pivoted[k];
    return info;
}

}  // namespace quor

QUOR_API QRDecomp* QR(double* x, int ldx, int n, int p) {
    const size_t columns = std::max(p, 0);
    // The smart pointers own everything until the decomposition is done, so a failed allocation
    // leaks nothing; the releases then pass ownership to the caller, who ends it with QRfree().
    auto record = std::make_unique<QRDecomp>();
    auto qraux = std::make_unique<double[]>(columns);
    auto jpvt = std::make_unique<int[]>(columns);
    std::vector<double> work(2 * columns);
    record->qraux = qraux.get();
    record->jpvt = jpvt.get();
    quor::decompose(*record, x, ldx, n, p, work.data());
    qraux.release();
    jpvt.release();
    return record.release();
}

// Frees the record and its two arrays but not x, which stays the caller's.
QUOR_API void QRfree(QRDecomp* q) {
    delete[] q->jpvt;
    q->jpvt = nullptr;
    delete[] q->qraux;
    q->qraux = nullptr;
    delete q;
}

QUOR_API int QRqty(QRDecomp* q, double* y, int ldy, int ycol) {
    int info = 0, job = 1000;  // dqrsl: compute Q'y only
    double unused = 0.0;       // stands for the outputs dqrsl is not asked for
    if (q->n <= 0) return 0;
    for (int j = 0; j < ycol; ++j) {
        double* column = y + static_cast<size_t>(j) * ldy;
        // The column serves as both input and Q'y output, which dqrsl permits, so y is overwritten
        // in place. All p reflections are applied, not just the first rank.
        F77_CALL(dqrsl)(q->x, &q->ldx, &q->n, &q->p, q->qraux, column, &unused, column, &unused,
                        &unused, &unused, &job, &info);
    }
    return info;
}

// Entry k of a solution belongs to the k-th column after pivoting, whose original index is
// jpvt[k]; qr_coefficients() is the one that undoes the pivoting.
QUOR_API int QRsolve(QRDecomp* q, const double* y, int ldy, int ycol, double* beta, int ldbeta) {
    int info = 0, job = 1100;  // dqrsl: Q'y and the least-squares coefficients
    double unused = 0.0;
    if (q->n <= 0) return 0;
    // The right-hand side is copied before the coefficients are written: one column may be
    // solved in place.
    std::vector<double> rhs(q->n);
    for (int j = 0; j < ycol; ++j) {
        std::copy(y + static_cast<size_t>(j) * ldy, y + static_cast<size_t>(j) * ldy + q->n, rhs.begin());
        F77_CALL(dqrsl)(q->x, &q->ldx, &q->n, &q->p, q->qraux, rhs.data(), &unused, rhs.data(),
                        beta + static_cast<size_t>(j) * ldbeta, &unused, &unused, &job, &info);
    }
    return info;
}

// Sums over the leading rank diagonal entries of R, ignoring their signs: diagonals 2 and -3 give
// log 6. Rank 0 gives 0.
QUOR_API double QRlogAbsDet(const QRDecomp* q) {
    double sum = 0.0;
    for (int i = 0; i < q->rank; ++i) sum += std::log(std::fabs(q->x[i + static_cast<size_t>(i) * q->ldx]));
    return sum;
}

// Column k of R goes to its original position jpvt[k], so dest need not be triangular after
// pivoting. With rank 2, the third column contributes only its first two entries.
QUOR_API void QRstoreR(const QRDecomp* q, double* dest, int ldDest) {
    for (int k = 0; k < q->p; ++k)
        std::copy(q->x + static_cast<size_t>(k) * q->ldx, q->x + static_cast<size_t>(k) * q->ldx + std::min(k + 1, q->rank),
                  dest + static_cast<size_t>(q->jpvt[k]) * ldDest);
}

// Uses fresh scratch for each call and always takes the direct path, whatever the number of rows.
QUOR_API int QR_and_rotate(double* mat, int ldmat, int nrow, int ncol, const double* factor, int qi,
                           int ndecomp, double* logdet, double* store, int ldstr) {
    quor::RotateScratch scratch;
    return quor::qr_and_rotate(mat, ldmat, nrow, ncol, factor, qi, ndecomp, logdet, store, ldstr, scratch);
}
