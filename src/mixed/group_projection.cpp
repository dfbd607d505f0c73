// Columns less their projection onto a level's random-effects design, group by group.
#include "mixed/group_projection.h"

#include <algorithm>

#include "host/threads.h"
#include "linalg/householder.h"
#include "linalg/linalg.h"

namespace quor {

namespace {

// Groups per chunk: fixed, so that the triangles do not depend on the number of threads.
constexpr int groups_per_chunk = 256;

// One thread's buffers: block holds a single group's rows, z's columns ahead of x's, and stack
// collects the remainder rows of a whole chunk.
struct ChunkScratch {
    std::vector<double> block, stack;
    QRScratch qr;
};

}  // namespace

// Rounds up, so 256 groups make one chunk, 257 make two and none make none.
int remainder_chunks(int m) { return (m + groups_per_chunk - 1) / groups_per_chunk; }

std::vector<double> group_remainder_triangles(const double* x, std::ptrdiff_t n, int p, const double* z, int q,
                                              const int* group, int m, bool rising) {
    ensure_sqrt_eps();
    // Each group's rows: a run of rows where the groups rise, otherwise a counting sort's.
    std::vector<std::ptrdiff_t> start(static_cast<size_t>(m) + 1, 0), sorted;
    // Codes count from 1, so code g is tallied at index g and start[0] stays 0. The running sum
    // then gives each group's first place: codes 1, 1, 2 tally to 0, 2, 1 and become 0, 2, 3.
    for (std::ptrdiff_t i = 0; i < n; ++i) ++start[static_cast<size_t>(group[i])];
    for (int g = 0; g < m; ++g) start[g + 1] += start[g];
    if (!rising) {
        sorted.resize(static_cast<size_t>(n));
        std::vector<std::ptrdiff_t> next(start.begin(), start.end() - 1);
        // Rows are placed in rising order, so each group's rows keep their original order.
        for (std::ptrdiff_t i = 0; i < n; ++i) sorted[static_cast<size_t>(next[group[i] - 1]++)] = i;
    }
    const int chunks = remainder_chunks(m), width = q + p;
    const size_t ldout = static_cast<size_t>(chunks) * p;
    std::vector<double> out(ldout * p, 0.0);
    parallel_for<ChunkScratch>(chunks, [&](int c, ChunkScratch& s) {
        const int first = c * groups_per_chunk, last = std::min(m, (c + 1) * groups_per_chunk);
        // At least p rows, so that a chunk with fewer rows still yields a full p x p triangle,
        // padded with zeros.
        const int ldstack = std::max(static_cast<int>(start[last] - start[first]), p);
        s.stack.assign(static_cast<size_t>(ldstack) * p, 0.0);
        int at = 0;
        for (int g = first; g < last; ++g) {
            const std::ptrdiff_t from = start[g];
            const int rows = static_cast<int>(start[g + 1] - from);
            s.block.resize(static_cast<size_t>(rows) * width);
            // Kept as a lambda because a failed in-order attempt may have overwritten the block,
            // which must then be filled again.
            auto gather = [&] {
                for (int k = 0; k < width; ++k) {
                    const double* column = k < q ? z + static_cast<std::ptrdiff_t>(k) * n
                                                 : x + static_cast<std::ptrdiff_t>(k - q) * n;
                    double* to = s.block.data() + static_cast<size_t>(k) * rows;
                    if (rising) std::copy(column + from, column + from + rows, to);
                    else for (int r = 0; r < rows; ++r) to[r] = column[sorted[static_cast<size_t>(from + r)]];
                }
            };
            gather();
            int rank = q;
            // The reflections run over all width columns, so x's are already transformed on
            // success. The fallback decomposes z's columns alone and needs QRqty for x's.
            if (!(rows >= q && reflect_columns_in_order(s.block.data(), rows, width, q, in_order_margin))) {
                gather();
                QRDecomp decomposition;
                qr_decompose(decomposition, s.block.data(), rows, rows, q, s.qr);
                QRqty(&decomposition, s.block.data() + static_cast<size_t>(q) * rows, rows, p);
                rank = decomposition.rank;
            }
            // With 5 rows and rank 2, rows 2 to 4 remain; a group with no more rows than its rank
            // adds nothing.
            const int rest = std::max(rows - rank, 0);
            for (int k = 0; k < p; ++k)
                for (int r = 0; r < rest; ++r)
                    s.stack[at + r + static_cast<size_t>(k) * ldstack] = s.block[rank + r + static_cast<size_t>(q + k) * rows];
            at += rest;
        }
        // Zero rows left below the stacked ones do not change the inner products.
        reflect_columns(s.stack.data(), ldstack, p, std::min(p, ldstack));
        // Each chunk fills only its own p rows of out, so the threads never write to the same
        // element.
        for (int k = 0; k < p; ++k)
            for (int r = 0; r <= k && r < ldstack; ++r)
                out[static_cast<size_t>(c) * p + r + static_cast<size_t>(k) * ldout] = s.stack[r + static_cast<size_t>(k) * ldstack];
    });
    return out;
}

}  // namespace quor
