// The prediction errors of a linear mixed model's predictions (see prediction_errors.h).
#include "inference/prediction_errors.h"

#include <algorithm>

#include "host/host.h"
#include "host/threads.h"
#include "inference/dense_blocks.h"

namespace quor {
namespace {

// Where the random effects of each block lie among the block's columns: level after level,
// group after group, q columns each.
struct EffectColumns {
    std::vector<std::vector<int>> block_of;     // per level, each group's block
    std::vector<std::vector<int>> first_group;  // per level, each block's first group
    std::vector<std::vector<int>> before;       // per level, each block's columns of the levels before
    std::vector<int> width;                     // each block's columns
    std::vector<int> q;

    // Walks each level's groups in row order with one forward cursor over the blocks, which works
    // because the starts increase and each group lies within one block. Groups per block are
    // counted one place to the right, then summed: three groups in blocks 0, 0 and 1 give counts
    // 0, 2, 1 and so first groups 0, 2, 3. The extra last entry lets block b's groups be read as
    // the range from first[b] to first[b + 1].
    explicit EffectColumns(const MarginalModel& model) : width(static_cast<size_t>(model.blocks), 0) {
        for (const MarginalLevel& level : model.levels) {
            std::vector<int> block(static_cast<size_t>(level.groups));
            std::vector<int> first(static_cast<size_t>(model.blocks) + 1, 0);
            for (int g = 0, b = 0; g < level.groups; ++g) {
                while (model.block_starts[b + 1] <= level.starts[g]) ++b;
                block[g] = b;
                ++first[b + 1];
            }
            for (int b = 0; b < model.blocks; ++b) first[b + 1] += first[b];
            // Copied before this level widens the blocks, so it holds only the columns of the
            // earlier levels.
            std::vector<int> columns(width);
            for (int b = 0; b < model.blocks; ++b) width[b] += level.q * (first[b + 1] - first[b]);
            block_of.push_back(std::move(block));
            first_group.push_back(std::move(first));
            before.push_back(std::move(columns));
            q.push_back(level.q);
        }
    }
    // The group's first column within its own block, not within the whole model. With 3 columns
    // from earlier levels, q = 2 and the block's first group 4, group 5 starts at 3 + (5 - 4) * 2
    // = 5.
    int column(size_t l, int g) const {
        const int b = block_of[l][g];
        return before[l][b] + (g - first_group[l][b]) * q[l];
    }
};

// One thread's matrices of a block of n rows and w effects.
struct BlockScratch {
    // Reused from block to block, so each matrix must be resized or cleared before use. V holds
    // the covariance and then its factor L; G is L^-1 X, H is A'G and HPhi is H Phi.
    std::vector<double> V, A, G, H, HPhi;
};

// Block b's B (w x w) and C (p x w), one after the other into out.
void block_errors(const MarginalModel& model, const EffectColumns& columns, const std::vector<size_t>& c_offset,
                  const double* Phi, int b, BlockScratch& s, double* out) {
    const int r0 = model.block_starts[b], n = model.block_starts[b + 1] - r0, p = model.p, w = columns.width[b];
    const size_t nn = static_cast<size_t>(n) * n;
    // Cleared because the covariance is added into it, and the scratch may still hold another
    // block's factor.
    s.V.assign(nn, 0.0);
    add_block_covariance(model, c_offset, r0, n, s.V.data());
    if (!cholesky(s.V.data(), n))
        raise_error("the covariance of the rows of block %d is not positive definite at the estimates", b + 1);
    // A = L^-1 Z D, column group by column group.
    s.A.assign(static_cast<size_t>(n) * w, 0.0);
    double* B = out;
    double* C = out + static_cast<size_t>(w) * w;
    // B starts as the block-diagonal D. The loop below writes only the diagonal q x q pieces, so
    // the rest must be zero first.
    std::fill(B, B + static_cast<size_t>(w) * w, 0.0);
    for (size_t l = 0; l < model.levels.size(); ++l) {
        const MarginalLevel& level = model.levels[l];
        const int q = level.q;
        for (int g = columns.first_group[l][b]; g < columns.first_group[l][b + 1]; ++g) {
            const int at = columns.column(l, g);
            for (int c = 0; c < q; ++c) {
                for (int r = 0; r < q; ++r) B[(at + r) + static_cast<size_t>(at + c) * w] = level.D[r + c * q];
                // Z D is zero outside the group's own rows, so only these are filled. Rows of Z
                // are counted over the whole model and rows of A from the block's first, hence the
                // shift by r0.
                for (int i = level.starts[g]; i < level.starts[g + 1]; ++i) {
                    double v = 0.0;
                    for (int r = 0; r < q; ++r) v += level.Z[i + static_cast<size_t>(r) * model.N] * level.D[r + c * q];
                    s.A[(i - r0) + static_cast<size_t>(at + c) * n] = v;
                }
            }
        }
    }
    forward_solve(s.V.data(), n, s.A.data(), w);
    // No clearing is needed here, as the copy fills every entry; H below is accumulated into and
    // does need it.
    s.G.resize(static_cast<size_t>(n) * p);
    for (int c = 0; c < p; ++c)
        std::copy(model.X + r0 + static_cast<size_t>(c) * model.N, model.X + r0 + n + static_cast<size_t>(c) * model.N,
                  s.G.begin() + static_cast<size_t>(c) * n);
    forward_solve(s.V.data(), n, s.G.data(), p);
    s.H.assign(static_cast<size_t>(w) * p, 0.0);
    add_crossproduct(s.A.data(), s.G.data(), n, w, p, s.H.data());
    s.HPhi.resize(static_cast<size_t>(w) * p);
    multiply(s.H.data(), Phi, w, p, p, s.HPhi.data());
    // Adds -A'A + H Phi H' to the D already in B. The first part is what the block's data tell
    // about the effects, the second the cost of estimating beta.
    for (int j = 0; j < w; ++j)
        for (int i = 0; i < w; ++i) {
            double v = 0.0;
            for (int k = 0; k < n; ++k) v -= s.A[k + static_cast<size_t>(i) * n] * s.A[k + static_cast<size_t>(j) * n];
            for (int k = 0; k < p; ++k) v += s.HPhi[i + static_cast<size_t>(k) * w] * s.H[j + static_cast<size_t>(k) * w];
            B[i + static_cast<size_t>(j) * w] += v;
        }
    // C = -Phi H', stored with one column of p values per random effect, so a row's cross term
    // reads contiguous memory.
    for (int j = 0; j < w; ++j)
        for (int i = 0; i < p; ++i) {
            double v = 0.0;
            for (int k = 0; k < p; ++k) v -= Phi[i + static_cast<size_t>(k) * p] * s.H[j + static_cast<size_t>(k) * w];
            C[i + static_cast<size_t>(j) * p] = v;
        }
}

// The block of row i's known groups, or -1 where it has none; raises an error where they lie in
// two blocks or a group is out of range.
int row_block(const MarginalModel& model, const EffectColumns& columns, const PredictionRows& rows, int i) {
    int block = -1;
    for (size_t l = 0; l < rows.group.size(); ++l) {
        const int g = rows.group[l][i];
        // Skipped before the range check, so that -1 alone means an unseen group and other
        // negative values raise the error.
        if (g == -1) continue;
        if (g < 0 || g >= model.levels[l].groups)
            raise_error("row %d's group at level %d must be from 1 to %d", i + 1, static_cast<int>(l) + 1,
                        model.levels[l].groups);
        const int b = columns.block_of[l][g];
        if (block >= 0 && b != block) raise_error("row %d's groups lie in different outermost groups", i + 1);
        block = b;
    }
    return block;
}

}  // namespace

// Works in two passes: first B and C for each block that some row needs, then each row's variance
// from those stored matrices. The model is checked before the column layout is built, since the
// layout's cursor relies on ordered starts.
void prediction_variance(const MarginalModel& model, const double* Phi, const PredictionRows& rows, double* variance) {
    check_marginal_model(model);
    if (rows.n < 0) raise_error("the number of rows to predict must not be negative");
    if (rows.Z.size() != rows.group.size() || rows.Z.size() > model.levels.size())
        raise_error("the rows must give a design and groups for each of the model's first levels");
    const EffectColumns columns(model);
    const int p = model.p;
    // The blocks the rows need, and where each one's B and C are kept.
    std::vector<int> block(static_cast<size_t>(rows.n));
    // A block that no row needs takes no space. With p = 2, widths 2, 3, 1 and only blocks 0 and 2
    // needed, the sizes are 4 + 4, 0 and 1 + 2, giving offsets 0, 8, 8, 11.
    std::vector<size_t> offset(static_cast<size_t>(model.blocks) + 1, 0);
    std::vector<char> needed(static_cast<size_t>(model.blocks), 0);
    for (int i = 0; i < rows.n; ++i) {
        block[i] = row_block(model, columns, rows, i);
        if (block[i] >= 0) needed[block[i]] = 1;
    }
    std::vector<int> chosen;
    for (int b = 0; b < model.blocks; ++b) {
        // Held as size_t so that w * w is not computed in int.
        const size_t w = columns.width[b];
        offset[b + 1] = offset[b] + (needed[b] ? w * w + p * w : 0);
        if (needed[b]) chosen.push_back(b);
    }
    // Allocated in full before the threads start; each block then writes only its own slice.
    std::vector<double> errors(offset.back());
    const std::vector<size_t> c_offset = correlation_offsets(model);
    parallel_for<BlockScratch>(static_cast<int>(chosen.size()), [&](int k, BlockScratch& scratch) {
        const int b = chosen[k];
        block_errors(model, columns, c_offset, Phi, b, scratch, errors.data() + offset[b]);
    });
    // The row's z in sparse form: the block columns of its known groups and the matching design
    // values.
    struct RowScratch {
        std::vector<int> at;
        std::vector<double> z;
    };
    parallel_for<RowScratch>(rows.n, [&](int i, RowScratch& s) {
        const double* x = rows.x;
        auto x_of = [&](int j) { return x[i + static_cast<size_t>(j) * rows.n]; };
        double v = 0.0;
        for (int j = 0; j < p; ++j)
            for (int k = 0; k < p; ++k) v += x_of(k) * Phi[k + static_cast<size_t>(j) * p] * x_of(j);
        s.at.clear();
        s.z.clear();
        // Levels beyond those the rows give add nothing to z, though their effects still count in
        // V and so in B.
        for (size_t l = 0; l < rows.Z.size(); ++l) {
            const int q = model.levels[l].q, g = rows.group[l][i];
            const double* D = model.levels[l].D;
            auto z_of = [&](int c) { return rows.Z[l][i + static_cast<size_t>(c) * rows.n]; };
            if (g >= 0) {
                const int at = columns.column(l, g);
                for (int c = 0; c < q; ++c) {
                    s.at.push_back(at + c);
                    s.z.push_back(z_of(c));
                }
                continue;
            }
            // An unseen group's effects are independent of the data, so they add z'Dz and no cross
            // term: with q = 1, D = 4 and z = 0.5 this is 1.
            for (int c = 0; c < q; ++c)
                for (int r = 0; r < q; ++r) v += z_of(r) * D[r + c * q] * z_of(c);
        }
        // A row with no known group has block -1, which must not be used as an index.
        if (!s.at.empty()) {
            const int w = columns.width[block[i]];
            const double* B = errors.data() + offset[block[i]];
            const double* C = B + static_cast<size_t>(w) * w;
            for (size_t a = 0; a < s.at.size(); ++a) {
                double cross = 0.0;
                for (int j = 0; j < p; ++j) cross += x_of(j) * C[j + static_cast<size_t>(s.at[a]) * p];
                v += 2.0 * cross * s.z[a];
                // Runs over all pairs, across levels too, because the prediction errors of
                // different effects in a block are correlated.
                for (size_t b = 0; b < s.at.size(); ++b)
                    v += s.z[a] * B[s.at[a] + static_cast<size_t>(s.at[b]) * w] * s.z[b];
            }
        }
        variance[i] = v;
    });
}

}  // namespace quor
