#include "mixed/layout.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "host/host.h"
#include "host/threads.h"

namespace quor {

void group_starts(const std::vector<const int*>& codes, long n, const int* rows, bool nested,
                  const std::function<int*(int level, long count)>& starts_of) {
    // changed[r]: whether a group starts at ordered row r, for the level at hand and (with
    // nesting) the coarser ones; the levels are taken coarsest first, each in fixed stretches
    // of rows on the call's threads: its flags and their count per stretch, then the starts at
    // each stretch's place. The first row starts a group of every level.
    const int Q = static_cast<int>(codes.size());
    const int stretches = stretch_count(n);
    std::vector<char> changed(static_cast<size_t>(std::max(n, 1L)));
    std::vector<long> counts(static_cast<size_t>(stretches) + 1, 0);
    for (int i = Q - 1; i >= 0; --i) {
        const int* g = codes[static_cast<size_t>(i)];
        const bool coarsest = i == Q - 1;
        for_each_stretch(n, [&](int k, std::ptrdiff_t first, std::ptrdiff_t last) {
            auto code = [&](std::ptrdiff_t r) { return g[rows ? rows[r] - 1 : r]; };
            long count = 0;
            for (std::ptrdiff_t r = first; r < last; ++r) {
                const bool here = r == 0 || code(r) != code(r - 1);
                if (!nested && !coarsest && changed[r] && !here)
                    raise_error("grouping factor %d is not nested in grouping factor %d", i + 1, i + 2);
                changed[r] = nested && !coarsest ? (changed[r] || here) : here;
                count += changed[r];
            }
            counts[static_cast<size_t>(k) + 1] = count;
        });
        for (int k = 0; k < stretches; ++k) counts[k + 1] += counts[k];
        int* s = starts_of(i, counts[stretches]);
        for_each_stretch(n, [&](int k, std::ptrdiff_t first, std::ptrdiff_t last) {
            long at = counts[k];
            for (std::ptrdiff_t r = first; r < last; ++r)
                if (changed[r]) s[at++] = static_cast<int>(r);
        });
    }
}

long grouped_dims_length(int Q, long groups) {
    // Two more levels of a group each: the fixed effects' and the response's.
    return 5 + 5L * (Q + 2) + 5 * (groups + 2);
}

void grouped_dims(const std::vector<LevelStarts>& levels_in, const int* q, int p, long n, int* d,
                  const std::vector<int*>& sizes) {
    const int Q = static_cast<int>(levels_in.size());
    const int levels = Q + 2;
    // Per level: its groups' count and starts, its columns and random effects; the fixed
    // effects and the response are a level each of one group of all the rows.
    static const int whole = 0;
    std::vector<int> count(levels), ncol(levels), qv(levels);
    std::vector<const int*> first(levels);
    long groups = 0, columns = 0;
    for (int i = 0; i < levels; ++i) {
        if (i < Q) {
            count[i] = levels_in[static_cast<size_t>(i)].count;
            first[i] = levels_in[static_cast<size_t>(i)].at;
            qv[i] = ncol[i] = q[i];
        } else {
            count[i] = 1;
            first[i] = &whole;
            qv[i] = 0;
            ncol[i] = i == Q ? p : 1;
        }
        groups += count[i];
        columns += ncol[i];
    }
    auto start = [&](int i, int k) { return static_cast<long>(first[i][k]); };
    auto size = [&](int i, int k) { return (k + 1 < count[i] ? start(i, k + 1) : n) - start(i, k); };
    auto own = [&](int i, int k) { return std::min(size(i, k) + qv[i], static_cast<long>(ncol[i])); };
    long stored = 0;
    for (int i = 0; i < levels; ++i)
        for (int k = 0; k < count[i]; ++k) stored += own(i, k);
    if (std::max(n, stored) * columns > INT_MAX) raise_error("the model matrix is too large for 32-bit offsets");

    // Each group's stored start, by a merge of the levels in post-order (each level's groups
    // end in increasing rows); offset[i]: where level i's groups begin in the flat order.
    std::vector<long> offset(levels + 1, 0);
    for (int i = 0; i < levels; ++i) offset[i + 1] = offset[i] + count[i];
    std::vector<int> stored_start(static_cast<size_t>(std::max(groups, 1L)));
    // next[i]: level i's next group, ending at row next_end[i] (past every row once none is left).
    std::vector<int> next(levels, 0);
    std::vector<long> next_end(levels);
    auto group_end = [&](int i, int k) { return k < count[i] ? start(i, k) + size(i, k) : n + 1; };
    for (int i = 0; i < levels; ++i) next_end[i] = group_end(i, 0);
    long row = 0;
    for (long taken = 0; taken < groups; ++taken) {
        int best = 0;
        for (int i = 1; i < levels; ++i)
            if (next_end[i] < next_end[best]) best = i;
        stored_start[offset[best] + next[best]] = static_cast<int>(row);
        row += own(best, next[best]);
        next_end[best] = group_end(best, ++next[best]);
    }
    // A group's block begins with that of its first nested group: the one of the level inside
    // starting on the same row.
    std::vector<int> block_start(stored_start);
    for (int i = 1; i < levels; ++i) {
        int k_inner = 0;
        for (int k = 0; k < count[i]; ++k) {
            while (k_inner < count[i - 1] && start(i - 1, k_inner) < start(i, k)) ++k_inner;
            if (k_inner < count[i - 1] && start(i - 1, k_inner) == start(i, k))
                block_start[offset[i] + k] = block_start[offset[i - 1] + k_inner];
        }
    }

    *d++ = static_cast<int>(n);
    *d++ = static_cast<int>(n);
    *d++ = static_cast<int>(columns);
    *d++ = Q;
    *d++ = static_cast<int>(stored);
    for (int i = 0; i < levels; ++i) *d++ = qv[i];
    for (int i = 0; i < levels; ++i) *d++ = count[i];
    for (int i = 0, off = 0; i < levels; off += qv[i] * qv[i], ++i) *d++ = off;
    for (int i = 0; i < levels; ++i) *d++ = ncol[i];
    for (int i = 0, before = 0; i < levels; ++i) {
        before += ncol[i];
        *d++ = static_cast<int>(columns - before);
    }
    std::vector<long> first_column(levels, 0);
    for (int i = 1; i < levels; ++i) first_column[i] = first_column[i - 1] + ncol[i - 1];
    // The per-group sections (offsets and lengths in the model matrix, offsets in the stored
    // matrix, the blocks' offsets and lengths) and each level's sizes, a run of groups at a
    // time on the call's threads.
    int* const section = d;
    constexpr int groups_per_run = 8192;
    for (int i = 0; i < levels; ++i) {
        int* level_sizes = sizes[static_cast<size_t>(i)];
        const int runs = (count[i] + groups_per_run - 1) / groups_per_run;
        parallel_for<NoScratch>(runs, [&](int c, NoScratch&) {
            const int last = std::min(count[i], (c + 1) * groups_per_run);
            for (int k = c * groups_per_run; k < last; ++k) {
                const long at = offset[i] + k;
                section[at] = static_cast<int>(start(i, k) + n * first_column[i]);
                section[groups + at] = level_sizes[k] = static_cast<int>(size(i, k));
                section[2 * groups + at] = static_cast<int>(stored_start[at] + stored * first_column[i]);
                section[3 * groups + at] = static_cast<int>(block_start[at] + stored * first_column[i]);
                section[4 * groups + at] = static_cast<int>(stored_start[at] + own(i, k) - block_start[at]);
            }
        });
    }
}

}  // namespace quor
