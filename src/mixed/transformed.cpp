/*
 * Keeps one set of undecomposed model rows and, in each of several slots, a decomposition of those
 * rows after scaling and whitening, ready for the penalized likelihood. The build step checks the
 * dims and stores only a view of the rows; each transformation then starts from them afresh, fills
 * one slot and makes it active. Switching back to a slot filled earlier costs no new reduction.
 * The slots share one whitening buffer, so transformations of the same model must not overlap.
 */
#include "mixed/transformed.h"

#include <algorithm>

#include "host/threads.h"

namespace quor {

void build_transformed_model(TransformedModel& t, const int* layout, int ndims, const double* rows, size_t nrows,
                             int reml, bool keep_factors, int slots) {
    if (slots < 1) raise_error("a transformed model needs at least one slot");
    t.layout.assign(layout, layout + ndims);
    t.decomposed.resize(static_cast<size_t>(ndims));
    decomposed_dims(layout, ndims, t.decomposed.data());
    DimsHandle dd(::dims(t.layout.data()));
    check_dims(*dd);
    if (dd->ZXrows != dd->N) raise_error("the dims describe decomposed rows");
    if (nrows != static_cast<size_t>(dd->ZXrows) * dd->ZXcols)
        raise_error("the rows have %lu values where the dims describe %ld", static_cast<unsigned long>(nrows),
                    static_cast<long>(dd->ZXrows) * dd->ZXcols);
    // Only the pointer is kept, and every transformation reads through it, so the caller's rows
    // must outlive the model.
    t.rows = rows;
    t.reml = reml;
    t.keep_factors = keep_factors;
    t.slots = std::vector<TransformedSlot>(static_cast<size_t>(slots));
    t.active = -1;
}

void activate_slot(TransformedModel& t, int slot) {
    if (slot < 0 || slot >= static_cast<int>(t.slots.size()) || !t.slots[static_cast<size_t>(slot)].current)
        raise_error("slot %d holds no transformation", slot + 1);
    t.active = slot;
}

const PenalizedModel& active_model(const TransformedModel& t) {
    if (t.active < 0) raise_error("the transformed model holds no rows: transform them first");
    return t.slots[static_cast<size_t>(t.active)].model;
}

double transform_rows(TransformedModel& t, int slot, const double* multipliers, const Whitening& whiten,
                      double* squares) {
    if (slot < 0 || slot >= static_cast<int>(t.slots.size())) raise_error("there is no slot %d", slot + 1);
    TransformedSlot& into = t.slots[static_cast<size_t>(slot)];
    // Cleared before any work, so that an error raised midway leaves neither an active model nor a
    // slot that can be activated half written.
    t.active = -1;
    into.current = false;
    std::vector<int> working(t.layout);
    DimsHandle dd(::dims(working.data()));
    const int N = dd->ZXrows, ncol = dd->ZXcols;
    const size_t n = static_cast<size_t>(N);
    t.white.resize(n * ncol);
    parallel_for<NoScratch>(ncol, [&](int c, NoScratch&) {
        const double* from = t.rows + n * c;
        double* to = t.white.data() + n * c;
        if (multipliers)
            for (size_t r = 0; r < n; ++r) to[r] = from[r] * multipliers[r];
        else
            std::copy(from, from + n, to);
    });
    // The multipliers are already applied here, and the returned value covers whiten alone: their
    // own log-determinant is left to the caller.
    const double logdet = whiten ? whiten(t.white.data(), N, ncol) : 0.0;
    const bool reduces = dd->Srows < dd->ZXrows;
    // With 100 rows, 5 columns and Srows 30 the slot holds 150 values; with Srows 120 nothing is
    // reduced and it holds all 500.
    const size_t stored_rows = reduces ? static_cast<size_t>(dd->Srows) : n;
    std::vector<double>& stored = into.stored;
    stored.resize(stored_rows * ncol);
    if (dd->Q == 1 && reduces) {
        std::fill(stored.begin(), stored.end(), 0.0);
        std::vector<const double*> columns(static_cast<size_t>(ncol));
        for (int c = 0; c < ncol; ++c) columns[c] = t.white.data() + n * c;
        decompose_one_level(*dd, columns.data(), nullptr, stored.data());
    } else {
        // The reduction in place, its stored rows first.
        mixed_decomp(t.white.data(), working.data());
        std::copy(t.white.begin(), t.white.begin() + static_cast<std::ptrdiff_t>(stored.size()), stored.begin());
    }
    // The model points into the slot's stored values, which must therefore stay in place while it
    // is in use.
    build_penalized_model(into.model, t.decomposed.data(), static_cast<int>(t.decomposed.size()), stored.data(),
                          stored.size(), t.reml, t.keep_factors);
    const int random_columns = first_column(*into.model.dd, into.model.dd->Q);
    for (int c = 0; c < random_columns; ++c) {
        const double* column = stored.data() + stored_rows * c;
        double sum = 0.0;
        for (size_t r = 0; r < stored_rows; ++r) sum += column[r] * column[r];
        squares[c] = sum;
    }
    into.current = true;
    t.active = slot;
    return logdet;
}

}  // namespace quor
