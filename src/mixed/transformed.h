// A mixed model whose rows a residual model transforms before they are decomposed: at each of
// the residual model's parameters the rows are scaled, whitened and decomposed into buffers
// that stay from one transformation to the next, and the penalized model views them. A
// search over the residual parameters then allocates nothing per trial point.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "mixed/penalized.h"

namespace quor {

// One transformation's decomposed rows and the penalized model that views them.
struct TransformedSlot {
    std::vector<double> stored;
    PenalizedModel model;
    // Whether the slot holds a transformation (none yet, or the last one failed part-way).
    bool current = false;
};

// The rows and a few slots of transformations: a search's differences return to the points
// they left, which then need no transformation again. The active slot is the one evaluated.
struct TransformedModel {
    std::vector<int> layout;      // the rows' dims vector, not decomposed
    std::vector<int> decomposed;  // the decomposed model's dims vector
    const double* rows = nullptr;  // N x ZXcols in the model's order: a view the caller keeps
    std::vector<double> white;    // the transformed rows, before their decomposition
    std::vector<TransformedSlot> slots;
    int active = -1;              // the slot evaluated (-1: none)
    int reml = 0;
    bool keep_factors = true;
};

// The whitening of the scaled rows X (N x ncol, column-major) in place; returns its
// log-determinant term.
using Whitening = std::function<double(double* X, int N, int ncol)>;

// Checks the layout (ndims values, not decomposed) against nrows values of rows and keeps it
// with the decomposed model's; the model has `slots` slots (at least one), none holding a
// transformation yet.
void build_transformed_model(TransformedModel& t, const int* layout, int ndims, const double* rows, size_t nrows,
                             int reml, bool keep_factors, int slots);

// Transforms the rows into slot `slot`, which becomes the active one: row r times
// multipliers[r] (null: as it is), then whitened (an empty whitening: none), decomposed as a
// model matrix is, and the model built on the decomposition. Returns the whitening's
// log-determinant term; writes the sums of squares of the decomposed random-effects columns
// into squares (one per column). Where it fails no slot is active.
double transform_rows(TransformedModel& t, int slot, const double* multipliers, const Whitening& whiten,
                      double* squares);

// Makes slot `slot`, which must hold a transformation, the active one.
void activate_slot(TransformedModel& t, int slot);

// The active slot's model; an error where no slot is active.
const PenalizedModel& active_model(const TransformedModel& t);

}  // namespace quor
