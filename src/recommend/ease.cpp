#include "ease.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "linalg.hpp"
#include "pool.hpp"

namespace lodven {

namespace {

// Whether each user row lists its ids in non-decreasing order (the usual
// canonical CSR). In such a row the entries of a block of items are one run
// and the entries with j >= i a tail, both found by binary search. Every
// row's offsets are checked here, before anything is summed.
Vec<std::uint8_t> rows_sorted(const InteractionView& x) {
    Vec<std::uint8_t> sorted = make_vec<std::uint8_t>(x.n_rows());
    parallel_blocks(x.n_rows(), 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t u = b; u < e; ++u) {
            const CsrRow row = x.row(u);
            const std::span<const std::int32_t> ids = x.ids(row);
            sorted[u] = std::is_sorted(ids.begin(), ids.end());
        }
    });
    return sorted;
}

// Items per Gram task: each task streams through every user row once, so
// the rows are read in memory order (no scattered row fetches) and that
// pass is shared by the block's items.
constexpr std::size_t kGramBlock = 64;

// G + lambda I into the lower triangle of the column-major n x n matrix g
// (zeros on entry): column i holds G[i][j] for j >= i at g[i * n + j].
// G[i][j] sums float64(x_uj) * float64(x_ui) over the users u holding i in
// ascending order, and within one user over each stored (i, x_ui) in stored
// order and the stored entries (j, x_uj) with j >= i in stored order: the
// order of the column view's users, element by element. The products of
// two float32 values are exact in float64.
//
// One task per block of items [i0, i1); it writes only those columns. Every
// id is read once and tested where it is used (below n, inside the block,
// j >= i), so a row rewritten by another thread since it was measured
// still writes only the task's own columns.
void gram_plus_ridge(const InteractionView& x, std::size_t n, double ridge, double* g) {
    const Vec<std::uint8_t> sorted = rows_sorted(x);
    const std::size_t n_blocks = (n + kGramBlock - 1) / kGramBlock;
    const std::int32_t* const ids = x.indices.data();
    const float* const vals = x.data.data();
    parallel_each(n_blocks, [&](std::size_t blk) {
        const std::uint64_t i0 = blk * kGramBlock;
        const std::uint64_t i1 = std::min<std::uint64_t>(n, i0 + kGramBlock);
        // Adds the tail of one stored (i, x_ui): positions [from, end) of the row.
        auto add_tail = [&](std::uint64_t i, double xui, std::size_t from, std::size_t end) {
            double* const gi = g + i * n;
            for (std::size_t k = from; k < end; ++k) {
                const std::uint64_t j = csr_id(load_once(ids + k));
                if (j >= n) [[unlikely]]
                    fail_index(j, n);
                if (j < i) continue;
                gi[j] = gi[j] + static_cast<double>(vals[k]) * xui;
            }
        };
        for (std::size_t u = 0; u < x.n_rows(); ++u) {
            const CsrRow row = x.row(u);
            if (row.empty()) continue;
            if (sorted[u]) {
                const std::int32_t* const b = ids + row.begin;
                const std::int32_t* const e = ids + row.end;
                std::size_t p = row.begin + static_cast<std::size_t>(
                    std::lower_bound(b, e, static_cast<std::int32_t>(i0)) - b);
                // The tail of a run of equal ids starts at its first entry.
                std::size_t run = p;
                std::uint64_t prev = std::numeric_limits<std::uint64_t>::max();
                for (; p < row.end; ++p) {
                    const std::uint64_t i = csr_id(load_once(ids + p));
                    if (i >= i1 || i < i0) break;
                    if (i != prev) run = p;
                    prev = i;
                    add_tail(i, static_cast<double>(vals[p]), run, row.end);
                }
            } else {
                for (std::size_t p = row.begin; p < row.end; ++p) {
                    const std::uint64_t i = csr_id(load_once(ids + p));
                    if (i >= i1 || i < i0) continue;
                    add_tail(i, static_cast<double>(vals[p]), row.begin, row.end);
                }
            }
        }
        for (std::uint64_t i = i0; i < i1; ++i) g[i * n + i] += ridge;
    });
}

// W[a][b] = float32(P(a, b) / -P(b, b)) for a != b and W[b][b] = +0.0, P
// symmetric in the lower triangle of p (column-major). Square tiles, so the
// transposed reads of the upper half stay in cache.
Vec<float> weights_from_inverse(const double* p, std::size_t n) {
    Vec<double> neg_diag = make_vec<double>(n);
    for (std::size_t b = 0; b < n; ++b) neg_diag[b] = -p[b * n + b];
    Vec<float> w = make_vec<float>(checked_mul(n, n));
    constexpr std::size_t kTile = 64;
    const std::size_t nt = (n + kTile - 1) / kTile;
    parallel_each(nt * nt, [&](std::size_t t) {
        const std::size_t a0 = t / nt * kTile, b0 = t % nt * kTile;
        const std::size_t a1 = std::min(n, a0 + kTile), b1 = std::min(n, b0 + kTile);
        for (std::size_t a = a0; a < a1; ++a) {
            float* wa = w.data() + a * n;
            for (std::size_t b = b0; b < b1; ++b) {
                // P(a, b) sits at (max, min) of the lower triangle.
                const double pab = a < b ? p[a * n + b] : p[b * n + a];
                wa[b] = a == b ? 0.0f : static_cast<float>(pab / neg_diag[b]);
            }
        }
    });
    return w;
}

}  // namespace

Vec<float> ease_fit(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                    std::span<const float> data, std::size_t n_items, float lambda) {
    // Every stored id names an item, whether a row covers it or not.
    for (std::size_t k = 0; k < indices.size(); ++k) {
        if (csr_id(indices[k]) >= n_items) [[unlikely]]
            fail(fmt::format("EASE: item id {} at position {} is not below n_items = {}",
                             indices[k], k, n_items));
    }
    if (indptr.empty()) fail("EASE: indptr is empty (it holds one offset per user plus one)");
    if (n_items == 0) fail("EASE: n_items is 0");

    const std::size_t n = n_items;
    // The float64 Gram matrix and the float32 weights, before either is
    // filled (an n x n that overflows the sizes is a MemoryError too).
    ensure_memory_for(checked_mul(checked_mul(n, n), sizeof(double) + sizeof(float)));
    AlignedVec<double> g(checked_mul(n, n));
    const InteractionView x{indptr, indices, data};
    gram_plus_ridge(x, n, static_cast<double>(lambda), g.data());

    const linalg::CholeskyResult chol = linalg::cholesky_factor(g.data(), n, n);
    if (!chol.ok)
        fail(fmt::format("Cholesky decomposition failed: the matrix is not positive definite "
                         "(pivot {} is not a positive number)",
                         chol.pivot));
    linalg::cholesky_inverse(g.data(), n, n);
    return weights_from_inverse(g.data(), n);
}

TopNResult ease_recommend_items(std::span<const float> weights, std::size_t n_items,
                                std::span<const std::int64_t> user_indptr,
                                std::span<const std::int32_t> user_indices,
                                std::span<const float> user_data, std::uint64_t user_id,
                                std::size_t n, std::span<const std::int64_t> exclude_indptr,
                                std::span<const std::int32_t> exclude_indices) {
    const ExclusionCsr excluded{exclude_indptr, exclude_indices};
    const InteractionView users{user_indptr, user_indices, user_data};
    if (user_id >= excluded.n_rows()) fail_index(user_id + 1, exclude_indptr.size());
    const CsrRow row = users.row(user_id);

    // Rows of n_items values each fit in the buffer below `rows`.
    const std::uint64_t rows = n_items == 0 ? std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1
                                            : weights.size() / n_items;
    Vec<float> scores = make_vec<float>(n_items);
    float* const s = scores.data();
    for (std::size_t k = row.begin; k < row.end; ++k) {
        const std::uint64_t j = users.id(k);
        if (j >= rows)
            fail(fmt::format("EASE: weights row {} lies outside the {} values of weights",
                             static_cast<std::int64_t>(j), weights.size()));
        const float x = users.data[k];
        const float* wj = weights.data() + j * n_items;
        // Product, then sum, each rounded to float32 (no fused step).
        for (std::size_t i = 0; i < n_items; ++i) s[i] = s[i] + wj[i] * x;
    }
    const CsrRow ex = excluded.row(user_id);
    mask_excluded(s, n_items, 0, exclude_indices.subspan(ex.begin, ex.size()));
    return top_n_of_row(scores, n, NonFinite::Drop);
}

}  // namespace lodven
