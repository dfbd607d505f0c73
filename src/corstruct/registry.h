// The correlation structures the fits evaluate, each a kind: a name, the check of its inputs,
// its whitening and its group matrices. A structure's own file defines its kind beside its
// mathematics and enters it in the registry (a CorrelationRegistration of it) as the library
// loads; nothing else lists the structures.
#pragma once

#include <string>

namespace quor {

// A structure's inputs on the N rows of a fit: the groups (the routines' group description,
// whose first rows are each group's first row; a kind may describe its own), the unconstrained
// parameters, and the kind's own integers and reals, whose layout each kind states.
struct CorrelationInput {
    const int* groups;
    long groups_length;
    const double* theta;
    int npar;
    const int* integers;
    long integer_count;
    const double* reals;
    long real_count;
};

struct CorrelationKind {
    const char* name;
    // Raises an error where the inputs do not describe a structure of the kind on N rows: every
    // value the other two read lies within the inputs.
    void (*check)(const CorrelationInput& in, int N);
    // Premultiplies each group's rows of X (N x ncol, column-major) by the inverse of a square
    // root of the group's matrix V_i; returns -sum_i log det(V_i) / 2.
    double (*whiten)(const CorrelationInput& in, double* X, int N, int ncol);
    // Each group's matrix V_i, n_i x n_i column-major, one after another.
    void (*matrices)(const CorrelationInput& in, double* values);
};

// Enters `kind` (an object of static storage) in the registry.
struct CorrelationRegistration {
    explicit CorrelationRegistration(const CorrelationKind& kind);
};

// The kind of the name; an error for a name no structure has.
const CorrelationKind& correlation_kind(const std::string& name);

// The checks the kinds share: `count` parameters, `integers` and `reals` values, and groups
// that lie one after another over exactly the N rows, their first rows in the description.
void check_counts(const CorrelationInput& in, int count, long integers, long reals);
void check_contiguous_groups(const CorrelationInput& in, int N);

}  // namespace quor
