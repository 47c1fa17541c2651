#include "ease.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "linalg.hpp"
#include "pool.hpp"

namespace lodven {

namespace {

// G + lambda I into the lower triangle of the column-major n x n matrix g
// (zeros on entry): column i holds G[i][j] for j >= i at g[i * n + j]. Task
// i sums, over the users u of item i in ascending order and over the stored
// entries (j, x_uj) of row u with j >= i, float64(x_uj) * float64(x_ui).
// The products of two float32 values are exact in float64.
void gram_plus_ridge(const InteractionView& x, const InteractionCsr& cols, std::size_t n,
                     double ridge, double* g) {
    const InteractionView by_item = cols.view();
    parallel_blocks(n, 8, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            double* gi = g + i * n;
            const CsrRow users = by_item.row(i);
            for (std::size_t p = users.begin; p < users.end; ++p) {
                const std::uint64_t u = by_item.id(p);
                const double xui = static_cast<double>(by_item.data[p]);
                const CsrRow row = x.row(u);
                for (std::size_t k = row.begin; k < row.end; ++k) {
                    const std::uint64_t j = x.id(k);
                    if (j >= n) [[unlikely]]
                        fail_index(j, n);
                    if (j < i) continue;
                    gi[j] = gi[j] + static_cast<double>(x.data[k]) * xui;
                }
            }
            gi[i] = gi[i] + ridge;
        }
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
    const std::size_t n_users = indptr.size() - 1;
    const InteractionCsr cols = csr_transpose(indptr, indices, data, n_users, n_items);
    if (n_items == 0) fail("EASE: n_items is 0");

    const std::size_t n = n_items;
    AlignedVec<double> g(checked_mul(n, n));
    const InteractionView x{indptr, indices, data};
    gram_plus_ridge(x, cols, n, static_cast<double>(lambda), g.data());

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
