// The part of each column that the random effects of a level cannot absorb: the columns less,
// group by group, their least-squares projection onto the level's random-effects design.
#pragma once

#include <cstddef>

namespace quor {

// out = x - Z_g b_g for every group g, b_g the least-squares coefficients of x's rows of g on
// z's (pivoted QR with LINPACK's rank decisions: a design the group's rows do not determine,
// as a slope on one row, has its redundant columns left out). x: n x p, z: n x q (column-major,
// n rows each), group: each row's group, 0 to m - 1. Groups are independent and run on the
// call's threads; each group's result is computed in its rows' order, so it is the same on
// every number of threads.
void remove_group_projection(const double* x, std::ptrdiff_t n, int p, const double* z, int q, const int* group, int m,
                             double* out);

}  // namespace quor
