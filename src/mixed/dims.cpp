// The dimensions record and the consistency check of the layouts it describes.
#include <algorithm>
#include <memory>

#include "host/threads.h"
#include "mixed/mixed.h"

namespace {

// One pointer per level into consecutive runs of ngrp[i] ints starting at *cursor, which is
// advanced past them.
int** split_offsets(int** cursor, const int* ngrp, int levels) {
    int** table = new int*[levels];
    for (int i = 0; i < levels; ++i) {
        table[i] = *cursor;
        *cursor += ngrp[i];
    }
    return table;
}

}  // namespace

QUOR_API DimsInfo* dims(int* pdims) {
    auto dd = std::make_unique<DimsInfo>();
    dd->N = pdims[0];
    dd->ZXrows = pdims[1];
    dd->ZXcols = pdims[2];
    dd->Q = pdims[3];
    dd->Srows = pdims[4];
    const int levels = dd->Q + 2;
    dd->q = pdims + 5;
    dd->ngrp = dd->q + levels;
    dd->DmOff = dd->ngrp + levels;
    dd->ncol = dd->DmOff + levels;
    dd->nrot = dd->ncol + levels;
    int* cursor = dd->nrot + levels;
    quor::GroupTables tables;
    for (auto& table : tables) table.reset(split_offsets(&cursor, dd->ngrp, levels));
    quor::attach_group_tables(*dd, tables);
    return dd.release();
}

QUOR_API void dimFree(DimsInfo* dd) {
    for (int*** table : {&dd->DecOff, &dd->DecLen, &dd->SToff, &dd->ZXlen, &dd->ZXoff}) {
        delete[] *table;
        *table = nullptr;
    }
    delete dd;
}

namespace quor {

void attach_group_tables(DimsInfo& dd, GroupTables& tables) {
    dd.ZXoff = tables[0].release();
    dd.ZXlen = tables[1].release();
    dd.SToff = tables[2].release();
    dd.DecOff = tables[3].release();
    dd.DecLen = tables[4].release();
}

namespace {

// The groups whose blocks check_dims() checks at a time, on the call's threads.
constexpr int groups_per_check = 4096;

// Whether a block of `rows` rows and `cols` columns starting at element `offset` of a matrix
// with `ld` rows and `ncols` columns stays inside it without wrapping past the last row.
bool block_fits(long offset, long rows, long cols, long ld, long ncols) {
    if (offset < 0 || rows < 0 || cols < 0) return false;
    if (rows == 0 || cols == 0) return offset <= ld * ncols;
    if (ld <= 0) return false;
    const long row = offset % ld, col = offset / ld;
    return row + rows <= ld && col + cols <= ncols;
}

}  // namespace

long dims_group_count(const int* layout, long ndims) {
    if (ndims < 5) raise_error("invalid dims: too short");
    const int Q = layout[3];
    if (Q < 0) raise_error("invalid dims: negative size");
    const long levels = Q + 2L;
    const long header = 5 + 5 * levels;
    if (ndims < header) raise_error("invalid dims: too short");
    long groups = 0;
    for (long i = 0; i < levels; ++i) {
        if (layout[5 + levels + i] < 0) raise_error("invalid dims: negative count at level %ld", i);
        groups += layout[5 + levels + i];
    }
    if (ndims != header + 5 * groups) raise_error("invalid dims: its length does not match its groups");
    return groups;
}

void decomposed_dims(const int* layout, long ndims, int* decomposed) {
    const long groups = dims_group_count(layout, ndims);
    std::copy(layout, layout + ndims, decomposed);
    if (layout[4] >= layout[1]) return;
    // The groups' blocks in the stored matrix take the place of those in the working one.
    const long sections = 5 + 5 * (layout[3] + 2L);
    std::copy(layout + sections + 3 * groups, layout + sections + 5 * groups, decomposed + sections);
    decomposed[1] = layout[4];
}

void check_dims(const DimsInfo& dd) {
    if (dd.N < 0 || dd.ZXrows < 0 || dd.ZXcols < 0 || dd.Q < 0 || dd.Srows < 0)
        raise_error("invalid dims: negative size");
    const int levels = dd.Q + 2;
    for (int i = 0; i < levels; ++i) {
        const bool random = i < dd.Q;
        if (dd.ngrp[i] < 0 || dd.ncol[i] < 0 || dd.nrot[i] < 0 || dd.q[i] < 0)
            raise_error("invalid dims: negative count at level %d", i);
        if (random ? dd.q[i] > dd.ncol[i] : dd.q[i] != 0)
            raise_error("invalid dims: factor order %d does not fit level %d", dd.q[i], i);
        if (random && (dd.DmOff[i] < 0 || dd.DmOff[i] + dd.q[i] * dd.q[i] > dd.DmOff[dd.Q]))
            raise_error("invalid dims: factor block of level %d outside the factor array", i);
        const int cols = dd.ncol[i] + dd.nrot[i];
        const bool decomposes = dd.Srows < dd.ZXrows;
        // The error is that of the first block outside: parallel_for rethrows the lowest
        // chunk's, and each chunk stops at its first.
        const int groups = dd.ngrp[i], chunks = (groups + groups_per_check - 1) / groups_per_check;
        parallel_for<NoScratch>(chunks, [&](int c, NoScratch&) {
            const int last = std::min(groups, (c + 1) * groups_per_check);
            for (int j = c * groups_per_check; j < last; ++j) {
                const int len = dd.ZXlen[i][j];
                const int stored = std::min(len + dd.q[i], dd.ncol[i]);
                if (!block_fits(dd.ZXoff[i][j], len, cols, dd.ZXrows, dd.ZXcols))
                    raise_error("invalid dims: block %d of level %d lies outside the model matrix", j + 1, i);
                if (!block_fits(dd.SToff[i][j], stored, cols, dd.Srows, dd.ZXcols) ||
                    (decomposes && !block_fits(dd.DecOff[i][j], dd.DecLen[i][j], cols, dd.Srows, dd.ZXcols)))
                    raise_error("invalid dims: block %d of level %d lies outside the stored matrix", j + 1, i);
            }
        });
    }
}

}  // namespace quor
