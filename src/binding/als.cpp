// Entry points of implicit ALS: training, the three recommenders and the
// fold-in of one user.
#include "frame.hpp"
#include "topn_results.hpp"

#include "als.hpp"
#include "kernels.hpp"

namespace lodven::py {
namespace {

// Optional bias or weight arrays, read by logical index: a strided or
// misaligned array gives the values the caller passed (copied into `copy`),
// a contiguous one is used in place.
OptSpan values_or_none(const std::optional<ArrayIn<float, 1>>& a, Vec<float>& copy) {
    // An omitted (None) argument gives nullopt rather than an empty span, so the caller can tell
    // "not given" from "given with no values".
    if (!a) return std::nullopt;
    // The returned span may point into `copy`. Every caller therefore declares its copy vector
    // before the span and keeps both alive until its work lambda has returned.
    return a->logical(copy);
}

}  // namespace

// Every argument is converted while the interpreter lock is held. Only the transpose and the
// training inside a.work run without it, and they read only the input arrays' data, the copied
// weights and the settings.
LODVEN_FUNCTION(als_fit_implicit, Lock::released,
                "als_fit_implicit(indptr, indices, data, n_users, n_items, factors, "
                "regularization, alpha, iterations, seed, verbose, cg_iters=10, "
                "use_cholesky=False, anderson_m=0, use_eals=False, eals_iters=1, "
                "item_pop_weights=None, use_biases=False)",
                "") {
    // User-major interactions in CSR layout: row u spans indptr[u] to indptr[u+1] in indices (item
    // ids) and data (values).
    auto indptr = a.array<std::int64_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    auto data = a.array<float>(arg("data"));
    AlsSettings s;
    s.n_users = a.usize(arg("n_users"));
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.regularization = a.f32(arg("regularization"));
    s.alpha = a.f32(arg("alpha"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));
    s.cg_iters = a.usize(arg("cg_iters"));
    s.use_cholesky = a.boolean(arg("use_cholesky"));
    s.anderson_m = a.usize(arg("anderson_m"));
    s.use_eals = a.boolean(arg("use_eals"));
    s.eals_iters = a.usize(arg("eals_iters"));
    // Arguments are converted in signature order, so item_pop_weights is read before use_biases,
    // and the first argument that fails to convert is the one reported.
    auto weights_in = a.opt_array<float>(arg("item_pop_weights"));
    s.use_biases = a.boolean(arg("use_biases"));

    // The view only points at the three arrays' flat data, so indptr, indices and data must stay
    // alive until training has returned.
    const InteractionView user_major{indptr.flat(), indices.flat(), data.flat()};
    Vec<float> weights;
    if (weights_in) {
        // The recommenders pass their bias arrays through values_or_none and accept strided input.
        // The popularity weights must instead be contiguous and aligned, or the call fails.
        if (!weights_in->is_flat()) fail("item_pop_weights is not contiguous or is misaligned");
        const auto w = weights_in->flat();
        // The weights are copied into a vector owned by this frame, and the settings point at that
        // copy, which outlives the training call.
        weights.assign(w.begin(), w.end());
        s.item_pop_weights = std::span<const float>(weights);
    }
    // a.work returns whatever the lambda returns, here the whole trained model.
    AlsModel m = a.work([&] {
        // The model is asked for with the item-major copy, before either
        // is filled.
        InteractionCsr item_major = csr_transpose(user_major.indptr, user_major.indices,
                                                  user_major.data, s.n_users, s.n_items,
                                                  als_model_bytes(s));
        // item_major owns the transposed buffers, so this view is valid only inside the lambda,
        // which ends after als_train returns.
        const InteractionView item_view{item_major.indptr, item_major.indices, item_major.data};
        // als_train receives the same interactions in both orientations, together with the
        // settings.
        return als_train(user_major, item_view, s);
    });

    // The flat factor buffers become row-major 2-D arrays: n_users rows of `factors` values here,
    // n_items rows on the next line.
    Ref uf = array2d(std::move(m.user_factors), s.n_users, s.factors);
    Ref itf = array2d(std::move(m.item_factors), s.n_items, s.factors);
    // The single-precision global bias is widened to a Python float.
    Ref gb = float_(static_cast<double>(m.global_bias));
    Ref ub = array(std::move(m.user_biases));
    Ref ib = array(std::move(m.item_biases));
    // The result order is user factors, item factors, global bias, user biases, item biases.
    return tuple_of(uf, itf, gb, ub, ib);
}

// Scores every item for one user, keeps the top n and leaves out the items in that user's row of
// the exclusion CSR.
LODVEN_FUNCTION(als_recommend_items, Lock::held_serial,
                "als_recommend_items(user_factors, item_factors, user_id, n, exclude_indptr, "
                "exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)",
                "") {
    auto user_factors = a.array<float, 2>(arg("user_factors"));
    auto item_factors = a.array<float, 2>(arg("item_factors"));
    const std::uint64_t user_id = a.usize(arg("user_id"));
    const std::uint64_t n = a.usize(arg("n"));
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    const float global_bias = a.f32(arg("global_bias"));
    auto user_biases = a.opt_array<float>(arg("user_biases"));
    auto item_biases = a.opt_array<float>(arg("item_biases"));

    const auto uf = user_factors.flat();
    const auto itf = item_factors.flat();
    const auto ex_ptr = exclude_indptr.flat();
    const auto ex_idx = exclude_indices.flat();
    // Column counts must agree before `factors` is taken from the user side alone.
    als_check_factor_columns(user_factors.cols(), item_factors.cols());
    const std::size_t factors = user_factors.cols();
    const std::size_t n_items = item_factors.rows();
    // The excluded row's offsets now, its checks after the factors'.
    const auto row = ExclusionCsr{ex_ptr, ex_idx}.offsets_of_id(user_id);
    // start and end delimit this user's excluded item ids inside ex_idx. The kernel receives the
    // whole index array plus this range, not a slice.
    const auto start = static_cast<std::uint64_t>(row.start);
    const auto end = static_cast<std::uint64_t>(row.end);
    // Declared before the spans, which may point into them, so they outlive the work lambda.
    Vec<float> ub_copy, ib_copy;
    const OptSpan ub = values_or_none(user_biases, ub_copy);
    const OptSpan ib = values_or_none(item_biases, ib_copy);
    TopNResult r = a.work([&] {
        return als_top_n_items(uf, itf, user_id, global_bias, n_items, factors, n, ex_idx, start,
                               end, ub, ib);
    });
    return topn_result(std::move(r));
}

// Fold-in: computes a factor vector for one user from that user's item indices and values against
// fixed item factors, and returns it as a 1-D array. No user factor matrix is read.
LODVEN_FUNCTION(als_recalculate_user, Lock::held,
                "als_recalculate_user(item_factors, indices, data, regularization, alpha, "
                "cg_iters=10, use_cholesky=False, use_eals=False, eals_iters=1, "
                "item_pop_weights=None)",
                "") {
    auto item_factors = a.array<float, 2>(arg("item_factors"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    auto data = a.array<float>(arg("data"));
    const float regularization = a.f32(arg("regularization"));
    const float alpha = a.f32(arg("alpha"));
    const std::uint64_t cg_iters = a.usize(arg("cg_iters"));
    const bool use_cholesky = a.boolean(arg("use_cholesky"));
    const bool use_eals = a.boolean(arg("use_eals"));
    const std::uint64_t eals_iters = a.usize(arg("eals_iters"));
    auto weights = a.opt_array<float>(arg("item_pop_weights"));

    const auto itf = item_factors.flat();
    const auto ix = indices.flat();
    const auto dt = data.flat();
    Vec<float> w_copy;
    const OptSpan w = values_or_none(weights, w_copy);
    Vec<float> x = a.work([&] {
        // The flat item factors travel with their row and column counts, which give the item count
        // and the vector width.
        return lodven::als_recalculate_user(itf, item_factors.rows(), item_factors.cols(), ix, dt,
                                            regularization, alpha, cg_iters, use_cholesky,
                                            use_eals, eals_iters, w);
    });
    return array(std::move(x));
}

// Batch form of als_recommend_items: every row of user_factors is scored, and each user's
// exclusions come from its own row of the exclusion CSR.
LODVEN_FUNCTION(als_recommend_all, Lock::held,
                "als_recommend_all(user_factors, item_factors, n, exclude_indptr, "
                "exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)",
                "") {
    auto user_factors = a.array<float, 2>(arg("user_factors"));
    auto item_factors = a.array<float, 2>(arg("item_factors"));
    const std::uint64_t n = a.usize(arg("n"));
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    const float global_bias = a.f32(arg("global_bias"));
    auto user_biases = a.opt_array<float>(arg("user_biases"));
    auto item_biases = a.opt_array<float>(arg("item_biases"));

    const auto uf = user_factors.flat();
    const auto itf = item_factors.flat();
    const auto ex_ptr = exclude_indptr.flat();
    const auto ex_idx = exclude_indices.flat();
    als_check_factor_columns(user_factors.cols(), item_factors.cols());
    Vec<float> ub_copy, ib_copy;
    const OptSpan ub = values_or_none(user_biases, ub_copy);
    const OptSpan ib = values_or_none(item_biases, ib_copy);
    TopNBatchResult r = a.work([&] {
        // The user count and item count come from the rows of the two factor arrays, and the width
        // from the user side, already checked against the item side.
        return lodven::als_recommend_all(uf, user_factors.rows(), itf, item_factors.rows(),
                                         user_factors.cols(), n, ex_ptr, ex_idx, global_bias, ub,
                                         ib);
    });
    return topn_batch_result(std::move(r));
}

// The reverse direction: scores every user for one item and keeps the top n. This recommender
// takes no exclusion arrays.
LODVEN_FUNCTION(als_recommend_users, Lock::held_serial,
                "als_recommend_users(user_factors, item_factors, item_id, n, global_bias=0.0, "
                "user_biases=None, item_biases=None)",
                "") {
    auto user_factors = a.array<float, 2>(arg("user_factors"));
    auto item_factors = a.array<float, 2>(arg("item_factors"));
    const std::uint64_t item_id = a.usize(arg("item_id"));
    const std::uint64_t n = a.usize(arg("n"));
    const float global_bias = a.f32(arg("global_bias"));
    auto user_biases = a.opt_array<float>(arg("user_biases"));
    auto item_biases = a.opt_array<float>(arg("item_biases"));

    const auto uf = user_factors.flat();
    const auto itf = item_factors.flat();
    als_check_factor_columns(user_factors.cols(), item_factors.cols());
    Vec<float> ub_copy, ib_copy;
    const OptSpan ub = values_or_none(user_biases, ub_copy);
    const OptSpan ib = values_or_none(item_biases, ib_copy);
    TopNResult r = a.work([&] {
        // Only the user count and the width are passed here, not the item count.
        return als_top_n_users(uf, itf, item_id, user_factors.rows(), user_factors.cols(), n,
                               global_bias, ub, ib);
    });
    return topn_result(std::move(r));
}

}  // namespace lodven::py
