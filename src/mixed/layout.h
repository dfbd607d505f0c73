// The layout of a mixed model's rows taken in order: where each level's groups start, and the
// dims vector that the engine reads (the levels' and groups' offsets in the model matrix and
// in the stored matrix of the decomposed model).
#pragma once

#include <functional>
#include <vector>

namespace quor {

// Each level's group starts (0-based) among the n rows taken in order: row rows[r] - 1 at
// place r, or row r where rows is null. A group of level i starts where level i's code
// changes, and where nested, also where a coarser level's does; otherwise a coarser level's
// group must not start inside one of level i's ("grouping factor i is not nested in grouping
// factor i + 1"). codes: each level's codes of the n rows, finest first. Level i's starts go to
// starts_of(i, count), which returns room for its count starts; the levels are taken coarsest
// first.
void group_starts(const std::vector<const int*>& codes, long n, const int* rows, bool nested,
                  const std::function<int*(int level, long count)>& starts_of);

// One level's group starts among the ordered rows: count of them, rising from 0.
struct LevelStarts {
    const int* at = nullptr;
    int count = 0;
};

// The length of the dims vector of a model of Q levels of `groups` groups in all.
long grouped_dims_length(int Q, long groups);

// The dims vector (into dims, grouped_dims_length() values) of a model of n ordered rows whose
// levels (finest first) have the group starts `levels` and q[i] random-effects columns, with p
// fixed effects; and each level's group sizes (into sizes[i], levels[i].count values), then
// those of the fixed effects' and the response's one group of all the rows (one value each).
// The stored rows are in post-order: by the row where a group ends, inner levels first; a group
// owns as many rows as it has columns, its block beginning with its first nested group's.
void grouped_dims(const std::vector<LevelStarts>& levels, const int* q, int p, long n, int* dims,
                  const std::vector<int*>& sizes);

}  // namespace quor
