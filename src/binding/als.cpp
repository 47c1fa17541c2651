// Entry points of implicit ALS: training, the three recommenders and the
// fold-in of one user.
#include "frame.hpp"

#include <limits>

#include "als.hpp"
#include "kernels.hpp"

namespace lodven::py {
namespace {

// Optional bias or weight arrays: used only when they qualify for flat
// access; any other array counts as not given.
OptSpan flat_or_none(const std::optional<ArrayIn<float, 1>>& a) {
    if (!a || !a->is_flat()) return std::nullopt;
    return a->flat();
}

Ref topn_result(TopNResult&& r) {
    Ref ids = array(std::move(r.ids));
    Ref scores = array(std::move(r.scores));
    return tuple_of(ids, scores);
}

// exclude_indptr[pos] as an unsigned offset; a missing position is an
// internal failure.
std::uint64_t offset_at(std::span<const std::int64_t> indptr, std::uint64_t pos) {
    check_index(static_cast<std::size_t>(pos), indptr.size());
    return static_cast<std::uint64_t>(indptr[static_cast<std::size_t>(pos)]);
}

}  // namespace

static Ref als_fit_implicit(Args& a) {
    auto indptr = a.array<std::int64_t>(0);
    auto indices = a.array<std::int32_t>(1);
    auto data = a.array<float>(2);
    AlsSettings s;
    s.n_users = a.usize(3);
    s.n_items = a.usize(4);
    s.factors = a.usize(5);
    s.regularization = a.f32(6);
    s.alpha = a.f32(7);
    s.iterations = a.usize(8);
    s.seed = a.usize(9);
    s.verbose = a.boolean(10);
    s.cg_iters = a.usize_or(11, 10);
    s.use_cholesky = a.boolean_or(12, false);
    s.anderson_m = a.usize_or(13, 0);
    s.use_eals = a.boolean_or(14, false);
    s.eals_iters = a.usize_or(15, 1);
    auto weights_in = a.opt_array<float>(16);
    s.use_biases = a.boolean_or(17, false);

    const CsrView user_major{indptr.flat(), indices.flat(), data.flat()};
    Vec<float> weights;
    if (weights_in) {
        if (!weights_in->is_flat()) fail("item_pop_weights is not contiguous or is misaligned");
        const auto w = weights_in->flat();
        weights.assign(w.begin(), w.end());
        a.end_borrow(weights_in->info().obj);
        s.item_pop_weights = std::span<const float>(weights);
    }
    InteractionCsr item_major = without_gil([&] {
        return csr_transpose(user_major.indptr, user_major.indices, user_major.data, s.n_users,
                             s.n_items);
    });
    const CsrView item_view{item_major.indptr, item_major.indices, item_major.data};
    AlsModel m = without_gil([&] { return als_train(user_major, item_view, s); });

    Ref uf = array2d(std::move(m.user_factors), s.n_users, s.factors);
    Ref itf = array2d(std::move(m.item_factors), s.n_items, s.factors);
    Ref gb = float_(static_cast<double>(m.global_bias));
    Ref ub = array(std::move(m.user_biases));
    Ref ib = array(std::move(m.item_biases));
    return tuple_of(uf, itf, gb, ub, ib);
}
LODVEN_FUNCTION(als_fit_implicit,
                "als_fit_implicit(indptr, indices, data, n_users, n_items, factors, "
                "regularization, alpha, iterations, seed, verbose, cg_iters=10, "
                "use_cholesky=False, anderson_m=0, use_eals=False, eals_iters=1, "
                "item_pop_weights=None, use_biases=False)",
                "");

static Ref als_recommend_items(Args& a) {
    auto user_factors = a.array<float, 2>(0);
    auto item_factors = a.array<float, 2>(1);
    const std::uint64_t user_id = a.usize(2);
    const std::uint64_t n = a.usize(3);
    auto exclude_indptr = a.array<std::int64_t>(4);
    auto exclude_indices = a.array<std::int32_t>(5);
    const float global_bias = a.f32_or(6, 0.0f);
    auto user_biases = a.opt_array<float>(7);
    auto item_biases = a.opt_array<float>(8);

    const auto uf = user_factors.flat();
    const auto itf = item_factors.flat();
    const auto ex_ptr = exclude_indptr.flat();
    const auto ex_idx = exclude_indices.flat();
    als_check_factor_columns(user_factors.cols(), item_factors.cols());
    const std::size_t factors = user_factors.cols();
    const std::size_t n_items = item_factors.rows();
    if (user_id == std::numeric_limits<std::uint64_t>::max()) fail("attempt to add with overflow");
    const std::uint64_t start = offset_at(ex_ptr, user_id);
    const std::uint64_t end = offset_at(ex_ptr, user_id + 1);
    TopNResult r = als_top_n_items(uf, itf, user_id, global_bias, n_items, factors, n, ex_idx,
                                   start, end, flat_or_none(user_biases),
                                   flat_or_none(item_biases));
    return topn_result(std::move(r));
}
LODVEN_FUNCTION(als_recommend_items,
                "als_recommend_items(user_factors, item_factors, user_id, n, exclude_indptr, "
                "exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)",
                "");

static Ref als_recalculate_user(Args& a) {
    auto item_factors = a.array<float, 2>(0);
    auto indices = a.array<std::int32_t>(1);
    auto data = a.array<float>(2);
    const float regularization = a.f32(3);
    const float alpha = a.f32(4);
    const std::uint64_t cg_iters = a.usize_or(5, 10);
    const bool use_cholesky = a.boolean_or(6, false);
    const bool use_eals = a.boolean_or(7, false);
    const std::uint64_t eals_iters = a.usize_or(8, 1);
    auto weights = a.opt_array<float>(9);

    const auto itf = item_factors.flat();
    const auto ix = indices.flat();
    const auto dt = data.flat();
    Vec<float> x = lodven::als_recalculate_user(itf, item_factors.rows(), item_factors.cols(), ix, dt,
                                        regularization, alpha, cg_iters, use_cholesky, use_eals,
                                        eals_iters, flat_or_none(weights));
    return array(std::move(x));
}
LODVEN_FUNCTION(als_recalculate_user,
                "als_recalculate_user(item_factors, indices, data, regularization, alpha, "
                "cg_iters=10, use_cholesky=False, use_eals=False, eals_iters=1, "
                "item_pop_weights=None)",
                "");

static Ref als_recommend_all(Args& a) {
    auto user_factors = a.array<float, 2>(0);
    auto item_factors = a.array<float, 2>(1);
    const std::uint64_t n = a.usize(2);
    auto exclude_indptr = a.array<std::int64_t>(3);
    auto exclude_indices = a.array<std::int32_t>(4);
    const float global_bias = a.f32_or(5, 0.0f);
    auto user_biases = a.opt_array<float>(6);
    auto item_biases = a.opt_array<float>(7);

    const auto uf = user_factors.flat();
    const auto itf = item_factors.flat();
    const auto ex_ptr = exclude_indptr.flat();
    const auto ex_idx = exclude_indices.flat();
    als_check_factor_columns(user_factors.cols(), item_factors.cols());
    TopNBatchResult r = lodven::als_recommend_all(uf, user_factors.rows(), itf, item_factors.rows(),
                                          user_factors.cols(), n, ex_ptr, ex_idx, global_bias,
                                          flat_or_none(user_biases), flat_or_none(item_biases));
    Ref users = array(std::move(r.user_ids));
    Ref items = array(std::move(r.item_ids));
    Ref scores = array(std::move(r.scores));
    return tuple_of(users, items, scores);
}
LODVEN_FUNCTION(als_recommend_all,
                "als_recommend_all(user_factors, item_factors, n, exclude_indptr, "
                "exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)",
                "");

static Ref als_recommend_users(Args& a) {
    auto user_factors = a.array<float, 2>(0);
    auto item_factors = a.array<float, 2>(1);
    const std::uint64_t item_id = a.usize(2);
    const std::uint64_t n = a.usize(3);
    const float global_bias = a.f32_or(4, 0.0f);
    auto user_biases = a.opt_array<float>(5);
    auto item_biases = a.opt_array<float>(6);

    const auto uf = user_factors.flat();
    const auto itf = item_factors.flat();
    als_check_factor_columns(user_factors.cols(), item_factors.cols());
    TopNResult r = als_top_n_users(uf, itf, item_id, user_factors.rows(), user_factors.cols(), n,
                                   global_bias, flat_or_none(user_biases),
                                   flat_or_none(item_biases));
    return topn_result(std::move(r));
}
LODVEN_FUNCTION(als_recommend_users,
                "als_recommend_users(user_factors, item_factors, item_id, n, global_bias=0.0, "
                "user_biases=None, item_biases=None)",
                "");

}  // namespace lodven::py
