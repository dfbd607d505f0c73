// What every correlation class shares: the groups, the walk over their blocks in a matrix
// or factor list, the walk that whitens each group's rows, and the general factor of a
// group matrix. A class supplies only its group step.
#pragma once

#include <vector>

#include "corstruct/corstruct.h"
#include "linalg/linalg.h"

namespace quor::corr {

// The groups described by corGroups.
struct Groups {
    int N;                // rows of the matrix the recalc routines transform
    int M;                // number of groups
    int spatial_class;    // kernel code, read by the spatial class only
    const int* len;       // observations per group
    const int* start;     // first row of each group (spatial: first distance)
};

Groups read_groups(const int* pdims);

// Where a group's covariates and rows are found. Classes with one covariate per observation
// take them, in the list routines, from the running position (advancing by len[i]) and, in
// recalc, from start[i], which is also the group's first row. The spatial class finds its
// distances at start[i] in every routine and takes the rows of consecutive groups one after
// another.
enum class Addressing { observations, distances };

// Work storage reused across the groups of one call.
struct Scratch {
    std::vector<double> block;    // a group's factor in recalc
    std::vector<double> solve;    // the triangular solves of group_factor
    std::vector<double> product;  // the premultiplied rows
};

// Calls step(covariate, n, block) for each group's block of the list, in order.
template <class Step>
void for_each_block(const Groups& g, Addressing addressing, double* list, Step&& step) {
    size_t offset = 0;
    int cursor = 0;
    for (int i = 0; i < g.M; ++i) {
        const int n = g.len[i];
        step(addressing == Addressing::distances ? g.start[i] : cursor, n, list + offset);
        offset += static_cast<size_t>(n) * n;
        cursor += n;
    }
}

// Raises an error when a group's rows would lie outside the matrix of N rows.
void check_rows(const Groups& g, int first_row, int n, int group);

// Premultiplies each group's rows of the N x ncol matrix by the factor that
// factor(covariate, n, zeroed block, scratch) writes, in order.
template <class Factor>
void whiten_groups(double* Xy, const Groups& g, int ncol, Addressing addressing, Factor&& factor) {
    Scratch scratch;
    int cursor = 0;
    for (int i = 0; i < g.M; ++i) {
        const int n = g.len[i];
        const int row = addressing == Addressing::distances ? cursor : g.start[i];
        check_rows(g, row, n, i);
        scratch.block.assign(static_cast<size_t>(n) * n, 0.0);
        factor(g.start[i], n, scratch.block.data(), scratch);
        mult_mat(Xy + row, g.N, scratch.block.data(), n, n, n, Xy + row, g.N, ncol, scratch.product);
        cursor += n;
    }
}

// The factor (R')^-1 of the n x n matrix m = R'R into f (m and f may coincide): m is
// overwritten by R, and *acc decreases by log|R(j,j)| for each j.
void group_factor(double* m, double* f, int n, double* acc, Scratch& scratch);

}  // namespace quor::corr
