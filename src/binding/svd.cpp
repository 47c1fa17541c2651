// Entry points of the SVD and SVD++ recommenders. The models come back
// flattened (1-D float32 arrays); every function holds the interpreter lock,
// the all-users ones still run their products and selections on the pool.
#include "frame.hpp"
#include "topn_results.hpp"

#include "svd.hpp"

namespace lodven::py {
namespace {

// The five model arrays and the global mean of both models, in signature
// order; y_factors (SVD++ only) sits between item_factors and user_biases.
struct ModelArgs {
    // y_factors is read only for SVD++ signatures and stays default-constructed otherwise; plus
    // records which case applies, so scoring_of knows whether it may take y_factors' flat view.
    ArrayIn<float, 1> user_factors, item_factors, y_factors, user_biases, item_biases;
    float global_mean = 0.0f;
    bool plus = false;
};

// Converts them by name; the SVD++ signatures are those with y_factors.
template <const auto& Sig>
ModelArgs read_model(Args& a) {
    // Sig.has is evaluated at compile time for each signature, so the if constexpr below drops the
    // y_factors read entirely from the plain SVD instantiations.
    constexpr bool plus = Sig.has("y_factors");
    ModelArgs m;
    m.plus = plus;
    // Each array is fetched at the position its name holds in the signature, so one reader serves
    // both argument orders (y_factors third in SVD++, absent in SVD) without hand-kept indices.
    m.user_factors = a.array<float>(Sig.index("user_factors"));
    m.item_factors = a.array<float>(Sig.index("item_factors"));
    if constexpr (plus) m.y_factors = a.array<float>(Sig.index("y_factors"));
    m.user_biases = a.array<float>(Sig.index("user_biases"));
    m.item_biases = a.array<float>(Sig.index("item_biases"));
    m.global_mean = a.f32(Sig.index("global_mean"));
    return m;
}

// The float arrays' contiguity in signature order, then the sizes (k from
// the lengths; no user biases is a division by zero).
SvdScoring scoring_of(const ModelArgs& m, std::span<const float>& y) {
    const auto uf = m.user_factors.flat();
    const auto itf = m.item_factors.flat();
    // y is an out parameter left empty for plain SVD; it views memory of m.y_factors, so the
    // caller's ModelArgs must outlive every use of y.
    if (m.plus) y = m.y_factors.flat();
    const auto ub = m.user_biases.flat();
    const auto ib = m.item_biases.flat();
    // y_factors never reaches svd_scoring; the SVD++ entry points pass y beside the scoring
    // instead.
    return svd_scoring(uf, itf, ub, ib, m.global_mean);
}

}  // namespace

LODVEN_FUNCTION(svd_recommend_items, Lock::held_serial,
                "svd_recommend_items(user_factors, item_factors, user_biases, item_biases, "
                "global_mean, user_id, n, exclude_indptr, exclude_indices)",
                "") {
    // Every argument is converted before the work lambda runs, so a conversion error raises before
    // any scoring starts.
    const ModelArgs model = read_model<sig>(a);
    const std::uint64_t user_id = a.usize(arg("user_id"));
    const std::uint64_t n = a.usize(arg("n"));
    // Exclusion lists arrive as int64 offsets and int32 ids, the element types of ExclusionCsr; no
    // check of user_id against the model happens here.
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    // Only declared because scoring_of needs somewhere to write; it stays empty on the SVD path.
    std::span<const float> y;
    const SvdScoring m = scoring_of(model, y);
    const auto ep = exclude_indptr.flat();
    const auto ei = exclude_indices.flat();
    // The lambda captures m, ep and ei by reference, which holds because they and the arrays they
    // view all live until this function returns; topn_result then moves ids and scores into a
    // two-array tuple.
    return topn_result(a.work([&] { return svd_recommend_items(m, user_id, n, ep, ei); }));
}

// Ranks users for one item; the signature takes no exclusion lists, so nothing is filtered before
// selection.
LODVEN_FUNCTION(svd_recommend_users, Lock::held_serial,
                "svd_recommend_users(user_factors, item_factors, user_biases, item_biases, "
                "global_mean, item_id, n)",
                "") {
    const ModelArgs model = read_model<sig>(a);
    const std::uint64_t item_id = a.usize(arg("item_id"));
    const std::uint64_t n = a.usize(arg("n"));
    std::span<const float> y;
    const SvdScoring m = scoring_of(model, y);
    return topn_result(a.work([&] { return svd_recommend_users(m, item_id, n); }));
}

// Uses Lock::held rather than held_serial, and the result goes through topn_batch_result as three
// parallel arrays (user_ids, item_ids, scores).
LODVEN_FUNCTION(svd_recommend_all, Lock::held,
                "svd_recommend_all(user_factors, item_factors, user_biases, item_biases, "
                "global_mean, n, exclude_indptr, exclude_indices)",
                "") {
    const ModelArgs model = read_model<sig>(a);
    const std::uint64_t n = a.usize(arg("n"));
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    std::span<const float> y;
    const SvdScoring m = scoring_of(model, y);
    const auto ep = exclude_indptr.flat();
    const auto ei = exclude_indices.flat();
    return topn_batch_result(a.work([&] { return svd_recommend_all(m, n, ep, ei); }));
}

// Same steps as svd_recommend_items, plus y_factors and the user interaction lists that SVD++
// scores with.
LODVEN_FUNCTION(svdpp_recommend_items, Lock::held_serial,
                "svdpp_recommend_items(user_factors, item_factors, y_factors, user_biases, "
                "item_biases, global_mean, user_id, n, exclude_indptr, exclude_indices, "
                "interact_indptr, interact_indices)",
                "") {
    const ModelArgs model = read_model<sig>(a);
    const std::uint64_t user_id = a.usize(arg("user_id"));
    const std::uint64_t n = a.usize(arg("n"));
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    auto interact_indptr = a.array<std::int64_t>(arg("interact_indptr"));
    auto interact_indices = a.array<std::int32_t>(arg("interact_indices"));
    std::span<const float> y;
    const SvdScoring m = scoring_of(model, y);
    const auto ep = exclude_indptr.flat();
    const auto ei = exclude_indices.flat();
    // The interaction lists have no values, so InteractCsr holds only offsets and ids; y travels
    // separately to the scorer.
    const InteractCsr ic{interact_indptr.flat(), interact_indices.flat()};
    return topn_result(
        a.work([&] { return svdpp_recommend_items(m, y, user_id, n, ep, ei, ic); }));
}

// Takes interaction lists but no exclusion lists.
LODVEN_FUNCTION(svdpp_recommend_users, Lock::held_serial,
                "svdpp_recommend_users(user_factors, item_factors, y_factors, user_biases, "
                "item_biases, global_mean, item_id, n, interact_indptr, interact_indices)",
                "") {
    const ModelArgs model = read_model<sig>(a);
    const std::uint64_t item_id = a.usize(arg("item_id"));
    const std::uint64_t n = a.usize(arg("n"));
    auto interact_indptr = a.array<std::int64_t>(arg("interact_indptr"));
    auto interact_indices = a.array<std::int32_t>(arg("interact_indices"));
    std::span<const float> y;
    const SvdScoring m = scoring_of(model, y);
    const auto ip = interact_indptr.flat();
    const InteractCsr ic{ip, interact_indices.flat()};
    return topn_result(a.work([&] { return svdpp_recommend_users(m, y, item_id, n, ic); }));
}

LODVEN_FUNCTION(svdpp_recommend_all, Lock::held,
                "svdpp_recommend_all(user_factors, item_factors, y_factors, user_biases, "
                "item_biases, global_mean, n, exclude_indptr, exclude_indices, "
                "interact_indptr, interact_indices)",
                "") {
    const ModelArgs model = read_model<sig>(a);
    const std::uint64_t n = a.usize(arg("n"));
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    auto interact_indptr = a.array<std::int64_t>(arg("interact_indptr"));
    auto interact_indices = a.array<std::int32_t>(arg("interact_indices"));
    std::span<const float> y;
    const SvdScoring m = scoring_of(model, y);
    const auto ep = exclude_indptr.flat();
    const auto ei = exclude_indices.flat();
    const auto ip = interact_indptr.flat();
    const InteractCsr ic{ip, interact_indices.flat()};
    return topn_batch_result(
        a.work([&] { return svdpp_recommend_all(m, y, n, ep, ei, ic); }));
}

}  // namespace lodven::py
