// The ALS recommenders and the fold-in of one user.
//
// Selection goes through the module's top-N routine (topn.hpp): a total
// order, score descending and then id ascending, so the kept set and its
// order are fully determined by the scores (n = 1 gives the lowest id among
// the maxima). Scores come from one product kernel whose per-pair sum order
// does not depend on blocking, so the batch recommender returns exactly what
// the single-user one returns.

#include <algorithm>

#include <fmt/format.h>

#include "als.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "topn.hpp"

namespace lodven {

namespace {

// Returns id * factors, the first value of row `id`, after checking that the whole row [begin,
// begin + factors) lies within `len` values. An overflow in either the product or the sum fails,
// as does a row past the end. For example, id 3, factors 4 and len 16 give begin 12 and end 16,
// which is accepted; id 4 gives end 20 > 16 and fails with the slice-end error.
std::size_t row_offset(std::uint64_t id, std::size_t factors, std::size_t len) {
    std::size_t begin = 0, end = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(id), factors, &begin) ||
        __builtin_add_overflow(begin, factors, &end))
        fail("attempt to multiply with overflow");
    if (end > len) fail_slice_end(end, len);
    return begin;
}

// Scores of row `id` of `own` (rows of `factors` values) against every row of
// `other`, which must hold exactly n_other rows: a sequential matrix-vector
// product on the calling thread.
Vec<float> score_one_row(std::span<const float> own, std::uint64_t id, std::span<const float> other,
                         std::size_t n_other, std::size_t factors, const char* other_kind) {
    // The own row is located and bounds-checked before the other side's shape is looked at.
    const std::size_t off = row_offset(id, factors, own.size());
    std::size_t expect = 0;
    // `other` must hold exactly n_other * factors values. Both a longer and a shorter span fail,
    // as does a product that overflows.
    if (__builtin_mul_overflow(n_other, factors, &expect) || expect != other.size())
        fail(fmt::format("shape check failed: {} {} rows of {} factors in {} values", n_other,
                         other_kind, factors, other.size()));
    // The pointer is the start of the one own row, paired with the start of all other rows, so the
    // result has n_other scores.
    return score_row(own.data() + off, other.data(), n_other, factors);
}

// biases[id], or 0 without biases; an id past the list is an internal failure.
float bias_at(OptSpan biases, std::uint64_t id) {
    // With no biases the caller's constant is just the global bias.
    if (!biases) return 0.0f;
    check_index(static_cast<std::size_t>(id), biases->size());
    return (*biases)[static_cast<std::size_t>(id)];
}

}  // namespace

// A column mismatch is a user-facing value error, not an internal failure.
void als_check_factor_columns(std::size_t user_cols, std::size_t item_cols) {
    if (user_cols != item_cols)
        value_error(fmt::format(
            "user_factors and item_factors must have the same number of columns (got {} and {})",
            user_cols, item_cols));
}

// Adjusts `scores` in place and then selects from it. apply_row_terms receives c, the exclusion
// slice [exclude_start, exclude_end) of exclude_ids and the item biases for row 0. Selection uses
// NonFinite::Drop, whereas als_top_n_users uses Keep.
TopNResult als_select_top_n(std::span<float> scores, std::size_t n,
                            std::span<const std::int32_t> exclude_ids, std::uint64_t exclude_start,
                            std::uint64_t exclude_end, float c, OptSpan item_biases) {
    const std::size_t n_items = scores.size();
    // Item biases shorter than the score row fail before any score is touched. Longer lists are
    // accepted, and only their first n_items values are read.
    if (item_biases && item_biases->size() < n_items)
        fail_index(item_biases->size(), item_biases->size());
    apply_row_terms(scores.data(), n_items, 0,
                    RowTerms{c, exclusion_row(exclude_ids, exclude_start, exclude_end)},
                    item_biases ? item_biases->data() : nullptr);
    return top_n_of_row(scores, n, NonFinite::Drop);
}

TopNResult als_top_n_items(std::span<const float> user_factors, std::span<const float> item_factors,
                           std::uint64_t user_id, float global_bias, std::size_t n_items,
                           std::size_t factors, std::size_t n,
                           std::span<const std::int32_t> exclude_ids, std::uint64_t exclude_start,
                           std::uint64_t exclude_end, OptSpan user_biases, OptSpan item_biases) {
    Vec<float> scores = score_one_row(user_factors, user_id, item_factors, n_items, factors, "item");
    // One constant for the whole row. It gives the same float as the batch path's x + global_bias,
    // because a two-operand float sum does not depend on operand order.
    const float c = global_bias + bias_at(user_biases, user_id);
    return als_select_top_n(scores, n, exclude_ids, exclude_start, exclude_end, c, item_biases);
}

TopNResult als_top_n_users(std::span<const float> user_factors, std::span<const float> item_factors,
                           std::uint64_t item_id, std::size_t n_users, std::size_t factors,
                           std::size_t n, float global_bias, OptSpan user_biases,
                           OptSpan item_biases) {
    // The roles are swapped: the item's row is scored against every user row, and the item's bias
    // goes into the constant.
    Vec<float> scores = score_one_row(item_factors, item_id, user_factors, n_users, factors, "user");
    const float c = global_bias + bias_at(item_biases, item_id);
    if (user_biases) {
        if (user_biases->size() < n_users) fail_index(user_biases->size(), user_biases->size());
        const float* ub = user_biases->data();
        // The user bias and c are summed first and then added to the score. This grouping fixes
        // the rounding of each result.
        for (std::size_t u = 0; u < n_users; ++u) scores[u] = scores[u] + (ub[u] + c);
    } else if (!(c == 0.0f)) {
        for (std::size_t u = 0; u < n_users; ++u) scores[u] = scores[u] + c;
    }
    // Non-finite scores are kept here, unlike the item selection, which drops them.
    return top_n_of_row(scores, n, NonFinite::Keep);
}

TopNBatchResult als_recommend_all(std::span<const float> user_factors, std::size_t n_users,
                                  std::span<const float> item_factors, std::size_t n_items,
                                  std::size_t factors, std::size_t n,
                                  std::span<const std::int64_t> exclude_indptr,
                                  std::span<const std::int32_t> exclude_indices, float global_bias,
                                  OptSpan user_biases, OptSpan item_biases) {
    std::size_t expect = 0;
    // The item shape is checked with overflow detection before anything else.
    if (__builtin_mul_overflow(n_items, factors, &expect) || expect != item_factors.size())
        fail(fmt::format("shape check failed: {} item rows of {} factors in {} values", n_items,
                         factors, item_factors.size()));
    LODVEN_ENSURE(user_factors.size() == n_users * factors, "shape check failed for user_factors");
    // With no users the result is empty, even when n_items is zero.
    if (n_users == 0) return {};
    // Users with zero items are a failure rather than an empty ranking.
    if (n_items == 0) fail("chunk_size must not be zero");
    if (item_biases && item_biases->size() < n_items)
        fail_index(item_biases->size(), item_biases->size());

    // Row u of this CSR view lists the item ids excluded for user u.
    const ExclusionCsr exclusions{exclude_indptr, exclude_indices};
    return top_n_every_row(
        user_factors.data(), n_users, item_factors.data(), n_items, factors, n,
        item_biases ? item_biases->data() : nullptr, [&](std::size_t u) {
            // Called with each user index u. It builds that row's constant and its exclusion list,
            // and the item biases are passed separately above.
            const auto excluded = exclusions.ids(exclusions.row(u));
            float x = 0.0f;
            if (user_biases) {
                // Each u is bounds-checked against the user bias list on every call.
                check_index(u, user_biases->size());
                x = (*user_biases)[u];
            }
            return RowTerms{x + global_bias, excluded};
        });
}

// Folds in one user: with item_factors fixed, it solves a single row from that user's interactions
// and returns its `factors` values.
Vec<float> als_recalculate_user(std::span<const float> item_factors, std::size_t n_items,
                                std::size_t factors, std::span<const std::int32_t> indices,
                                std::span<const float> data, float regularization, float alpha,
                                std::size_t cg_iters, bool use_cholesky, bool use_eals,
                                std::size_t eals_iters, OptSpan item_pop_weights) {
    Vec<float> x = make_vec<float>(factors);
    // The offsets {0, nnz} turn `indices` and `data` into a one-row CSR, so the row solvers can
    // treat the user as row 0.
    const std::int64_t indptr[2] = {0, static_cast<std::int64_t>(indices.size())};
    // Popularity weights take effect only with eALS and are otherwise dropped.
    const OptSpan weights = use_eals ? item_pop_weights : std::nullopt;
    const Vec<float> gram = weights ? weighted_gram_matrix(item_factors, *weights, n_items, factors)
                                    : gram_matrix(item_factors, n_items, factors);
    AlsRowContext ctx;
    ctx.rows = InteractionView{std::span<const std::int64_t>(indptr, 2), indices, data};
    ctx.other = item_factors;
    ctx.n_other = n_items;
    ctx.gram = gram;
    // The regularization is passed through als_floor_regularization rather than used raw.
    ctx.regularization = als_floor_regularization(regularization);
    ctx.alpha = alpha;
    ctx.cg_iters = cg_iters;
    ctx.eals_iters = eals_iters;
    ctx.item_weights = weights;
    ctx.factors = factors;
    // Zero factors fail here, after the context is filled but before any solve.
    if (factors == 0) fail("chunk_size must not be zero");
    // Precedence: eALS over Cholesky over CG. It is the same order solver_name reports.
    auto* solve = use_eals ? &als_solve_rows_eals
                  : use_cholesky ? &als_solve_rows_cholesky
                                 : &als_solve_rows_cg;
    // parallel_blocks(1, 1) runs the single block, so the solver writes row 0, which is the whole
    // of x.
    parallel_blocks(1, 1, [&](std::size_t, std::size_t) { solve(x, 0, ctx); });
    return x;
}

}  // namespace lodven
