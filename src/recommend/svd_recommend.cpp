// Top-N recommendation from biased-SGD SVD and SVD++ models: one user's
// items, one item's users, every user's items. The one-row functions score
// with dot_f32 (m.dots, eight rows in flight), the every-user ones with the
// shared score product; selection goes through the shared top-N module
// (topn.hpp), the same as ALS.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "pool.hpp"
#include "svd.hpp"
#include "topn.hpp"

namespace lodven {

namespace {

// The number of ids of a count read as a signed 32-bit value: ids are int32,
// and a count below 1 gives none.
std::size_t id_count(std::size_t len) {
    const auto c = static_cast<std::int32_t>(static_cast<std::uint32_t>(len));
    return c < 1 ? 0 : static_cast<std::size_t>(c);
}

// The first element of row `id` of a flat matrix of rows of k values, the
// row [id k, id k + k) checked against the `len` elements there are.
std::size_t row_start(std::uint64_t id, std::size_t k, std::size_t len) {
    std::uint64_t start = 0, end = 0;
    if (__builtin_mul_overflow(id, k, &start) || __builtin_add_overflow(start, k, &end))
        fail("attempt to multiply with overflow");
    check_slice(start, end, len);
    return static_cast<std::size_t>(start);
}

// Rows that lie wholly inside a flat matrix of `len` values.
std::size_t rows_inside(std::size_t len, std::size_t k) {
    return k == 0 ? std::numeric_limits<std::size_t>::max() : len / k;
}

// dot_f32(row r, k, v) for the first n_rows rows of a flat matrix of rows of
// k values (all of them inside it).
Vec<float> row_dots(const SvdScoring& m, const float* rows, std::size_t n_rows, const float* v) {
    Vec<float> out = make_vec<float>(n_rows);
    if (n_rows != 0) m.dots(rows, m.k, nullptr, n_rows, v, m.k, out.data());
    return out;
}

// ((b_u + mu) + b_i) + dot, for every user u against one item's dot products.
Vec<float> user_scores(const SvdScoring& m, Vec<float> dots, float b_i) {
    const float* ub = m.user_biases.data();
    for (std::size_t u = 0; u < dots.size(); ++u) dots[u] = ((ub[u] + m.global_mean) + b_i) + dots[u];
    return dots;
}

// The shared every-row loop over the rows of V (user factors or Z).
TopNBatchResult every_user(const SvdScoring& m, const float* V, std::size_t n,
                           const ExclusionCsr& ex) {
    std::size_t expect = 0;
    if (__builtin_mul_overflow(m.n_items, m.k, &expect) || expect != m.item_factors.size())
        fail(fmt::format("shape check failed: {} item rows of {} factors in {} values", m.n_items,
                         m.k, m.item_factors.size()));
    const std::size_t n_users = id_count(m.n_users);
    const std::size_t n_items = id_count(m.n_items);
    return top_n_every_row(V, n_users, m.item_factors.data(), n_items, m.k, n,
                           m.item_biases.data(), [&](std::size_t u) {
                               const auto excluded = ex.ids(ex.row_of_id(u));
                               check_index(u, m.n_users);
                               return RowTerms{m.global_mean + m.user_biases[u], excluded};
                           });
}

}  // namespace

SvdScoring svd_scoring(std::span<const float> user_factors, std::span<const float> item_factors,
                       std::span<const float> user_biases, std::span<const float> item_biases,
                       float global_mean) {
    if (user_biases.empty()) fail("attempt to divide by zero");
    SvdScoring m{user_factors, item_factors, user_biases, item_biases, global_mean};
    m.k = user_factors.size() / user_biases.size();
    m.n_users = user_biases.size();
    m.n_items = item_biases.size();
    return m;
}

TopNResult svd_recommend_items(const SvdScoring& m, std::uint64_t user_id, std::size_t n,
                               std::span<const std::int64_t> exclude_indptr,
                               std::span<const std::int32_t> exclude_indices) {
    const ExclusionCsr ex{exclude_indptr, exclude_indices};
    const auto excluded = ex.ids(ex.row_of_id(user_id));
    const std::size_t pu = row_start(user_id, m.k, m.user_factors.size());
    check_index(user_id, m.n_users);
    const std::size_t n_items = id_count(m.n_items);
    // Every item's row must be there; the first one missing fails.
    if (n_items > rows_inside(m.item_factors.size(), m.k))
        row_start(rows_inside(m.item_factors.size(), m.k), m.k, m.item_factors.size());
    Vec<float> s = row_dots(m, m.item_factors.data(), n_items, m.user_factors.data() + pu);
    // dot + (b_i + (b_u + mu)): the sum ((b_u + mu) + b_i) + dot, term for term.
    apply_row_terms(s.data(), n_items, 0,
                    RowTerms{m.user_biases[user_id] + m.global_mean, excluded},
                    m.item_biases.data());
    return top_n_of_row(s, n, NonFinite::Drop);
}

TopNResult svd_recommend_users(const SvdScoring& m, std::uint64_t item_id, std::size_t n) {
    const std::size_t qi = row_start(item_id, m.k, m.item_factors.size());
    check_index(item_id, m.n_items);
    // n_users * k values of user_factors exist by the definition of k.
    Vec<float> dots =
        row_dots(m, m.user_factors.data(), id_count(m.n_users), m.item_factors.data() + qi);
    return top_n_of_row(user_scores(m, std::move(dots), m.item_biases[item_id]), n,
                        NonFinite::Keep);
}

TopNBatchResult svd_recommend_all(const SvdScoring& m, std::size_t n,
                                  std::span<const std::int64_t> exclude_indptr,
                                  std::span<const std::int32_t> exclude_indices) {
    return every_user(m, m.user_factors.data(), n, ExclusionCsr{exclude_indptr, exclude_indices});
}

void svdpp_user_vector(const SvdScoring& m, std::span<const float> y_factors,
                       const InteractCsr& interact, const CsrRow& row, std::uint64_t u,
                       float* z) {
    const std::size_t k = m.k;
    const std::size_t pu = row_start(u, k, m.user_factors.size());
    std::copy_n(m.user_factors.data() + pu, k, z);
    if (row.empty() || k == 0) return;
    const float w = 1.0f / std::sqrt(static_cast<float>(row.size()));
    const std::size_t y_rows = rows_inside(y_factors.size(), k);
    for (std::size_t p = row.begin; p < row.end; ++p) {
        // A negative id is a huge row and fails like one past the end.
        const std::uint64_t j = interact.id(p);
        if (j >= y_rows) {
            const std::uint64_t base = j * k;  // wraps for a huge j: still past the end
            for (std::size_t f = 0; f < k; ++f)
                if (base + f >= y_factors.size()) fail_index(base + f, y_factors.size());
        }
        const float* y = y_factors.data() + j * k;
        for (std::size_t f = 0; f < k; ++f) z[f] = (y[f] * w) + z[f];
    }
}

TopNResult svdpp_recommend_items(const SvdScoring& m, std::span<const float> y_factors,
                                 std::uint64_t user_id, std::size_t n,
                                 std::span<const std::int64_t> exclude_indptr,
                                 std::span<const std::int32_t> exclude_indices,
                                 const InteractCsr& interact) {
    const ExclusionCsr ex{exclude_indptr, exclude_indices};
    const auto excluded = ex.ids(ex.row_of_id(user_id));
    const CsrRow nu = interact.row_of_id(user_id);
    row_start(user_id, m.k, m.user_factors.size());
    check_index(user_id, m.n_users);
    Vec<float> z = make_vec<float>(m.k);
    svdpp_user_vector(m, y_factors, interact, nu, user_id, z.data());

    // Excluded items are skipped before scoring; the rest keep any score.
    const std::size_t n_items = id_count(m.n_items);
    Vec<std::uint8_t> skip = make_vec<std::uint8_t>(n_items);
    for (const std::int32_t id : excluded) {
        const auto e = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
        if (e < n_items) skip[e] = 1;
    }
    // Only the rows of items that are scored must exist.
    const std::size_t avail = std::min(n_items, rows_inside(m.item_factors.size(), m.k));
    for (std::size_t i = avail; i < n_items; ++i)
        if (!skip[i]) row_start(i, m.k, m.item_factors.size());
    const Vec<float> dots = row_dots(m, m.item_factors.data(), avail, z.data());
    const float x = m.user_biases[user_id] + m.global_mean;
    Vec<ScoredId> cands;
    cands.reserve(avail);
    for (std::size_t i = 0; i < avail; ++i)
        if (!skip[i])
            cands.push_back({(x + m.item_biases[i]) + dots[i], static_cast<std::uint32_t>(i)});
    const std::size_t kept = select_top_n(cands, n);
    TopNResult out;
    out.ids.reserve(kept);
    out.scores.reserve(kept);
    for (std::size_t r = 0; r < kept; ++r) {
        out.ids.push_back(static_cast<std::int32_t>(cands[r].id));
        out.scores.push_back(cands[r].score);
    }
    return out;
}

TopNResult svdpp_recommend_users(const SvdScoring& m, std::span<const float> y_factors,
                                 std::uint64_t item_id, std::size_t n,
                                 const InteractCsr& interact) {
    const std::size_t qi = row_start(item_id, m.k, m.item_factors.size());
    check_index(item_id, m.n_items);
    const std::size_t n_users = id_count(m.n_users);
    Vec<float> Z = make_vec<float>(checked_mul(n_users, m.k));
    for (std::size_t u = 0; u < n_users; ++u) {
        svdpp_user_vector(m, y_factors, interact, interact.row_of_id(u), u,
                          Z.data() + u * m.k);
    }
    Vec<float> dots = row_dots(m, Z.data(), n_users, m.item_factors.data() + qi);
    return top_n_of_row(user_scores(m, std::move(dots), m.item_biases[item_id]), n,
                        NonFinite::Keep);
}

TopNBatchResult svdpp_recommend_all(const SvdScoring& m, std::span<const float> y_factors,
                                    std::size_t n, std::span<const std::int64_t> exclude_indptr,
                                    std::span<const std::int32_t> exclude_indices,
                                    const InteractCsr& interact) {
    if (m.k == 0) fail("chunk_size must not be zero");
    const std::size_t n_users = id_count(m.n_users);
    // Every user's z once, in parallel, before the blocks.
    Vec<float> Z = make_vec<float>(checked_mul(n_users, m.k));
    parallel_each(
        n_users,
        [&](std::size_t u) {
            svdpp_user_vector(m, y_factors, interact, interact.row_of_id(u), u,
                              Z.data() + u * m.k);
        },
        64);
    return every_user(m, Z.data(), n, ExclusionCsr{exclude_indptr, exclude_indices});
}

}  // namespace lodven
