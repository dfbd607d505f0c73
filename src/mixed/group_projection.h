// The part of each column that the random effects of a level cannot absorb: the columns less,
// group by group, their least-squares projection onto the level's random-effects design.
#pragma once

#include <cstddef>
#include <vector>

namespace quor {

// A stack of rows whose inner products are those of x less, group by group, its least-squares
// projection onto z's columns: per group the rows of Q'x below the rank of z's rows (Q from the
// reflections of z's rows: plain ones where each column keeps a safe share of its norm,
// LINPACK's pivoted decomposition, with its rank decisions, otherwise), and per chunk of a
// fixed number of groups the triangle of their rows. x: n x p, z: n x q (column-major, n rows
// each), group: each row's group, 1 to m (R's codes); rising: the groups never fall along the rows
// (each group's rows a run). Returns the triangles, p rows each (zeros below a triangle of
// fewer rows), chunk after chunk: a (chunks * p) x p column-major matrix. The chunks run on
// the call's threads; the result is the same on every number of threads.
std::vector<double> group_remainder_triangles(const double* x, std::ptrdiff_t n, int p, const double* z, int q,
                                              const int* group, int m, bool rising);

// The chunks of group_remainder_triangles() for m groups.
int remainder_chunks(int m);

}  // namespace quor
