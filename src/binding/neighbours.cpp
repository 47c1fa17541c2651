// Entry points of the neighbourhood and linear item models: EASE (fit and
// recommend), the item- and user-side neighbour tables (pruned or from
// co-occurrence) and the two neighbourhood recommenders.
#include "frame.hpp"

#include "ease.hpp"
#include "item_knn.hpp"
#include "neighbours.hpp"
#include "user_knn.hpp"

namespace lodven::py {
namespace {

// The ids come first and the scores second; both vectors are moved and not used afterwards.
Ref topn_tuple(TopNResult&& r) {
    Ref ids = array(std::move(r.ids));
    Ref scores = array(std::move(r.scores));
    return tuple_of(ids, scores);
}

// Returns the similarity table as three arrays in CSR order: indptr, indices, data.
Ref table_tuple(SimilarityCsr&& t) {
    Ref indptr = array(std::move(t.indptr));
    Ref indices = array(std::move(t.indices));
    Ref data = array(std::move(t.data));
    return tuple_of(indptr, indices, data);
}

// The CSR of three array arguments, converted in signature order and then
// tested for flat access in the same order.
struct CsrArgs {
    // The fields are filled by brace initialisation, whose elements are evaluated left to right,
    // so the three arrays are always converted in the order indptr, indices, data.
    ArrayIn<std::int64_t, 1> indptr;
    ArrayIn<std::int32_t, 1> indices;
    ArrayIn<float, 1> data;
    // view() tests flat access field by field in the same order; callers call it only after all
    // their scalar arguments are bound.
    InteractionView view() const { return {indptr.flat(), indices.flat(), data.flat()}; }
};

// `itemknn_top_k` and `userknn_top_k` are one operation under two names.
template <const auto& Sig>
Ref top_k_entry(Args& a) {
    // Both entry points instantiate this with their own sig, and their signatures use the same
    // argument names, so one body serves both.
    CsrArgs m{a.array<std::int64_t>(Sig.index("indptr")),
              a.array<std::int32_t>(Sig.index("indices")), a.array<float>(Sig.index("data"))};
    const std::uint64_t k = a.usize(Sig.index("k"));
    const InteractionView v = m.view();
    // keep_top_k receives the interaction view and k; the resulting table is returned as three
    // arrays.
    return table_tuple(a.work([&] { return keep_top_k(v, k); }));
}

using GramFn = SimilarityCsr (*)(const InteractionView&, const InteractionView&, std::size_t,
                                 std::size_t, std::size_t);

// `itemknn_gram_top_k` and `userknn_gram_top_k`: the same arguments, the
// side's own engine.
template <const auto& Sig>
Ref gram_entry(Args& a, GramFn engine) {
    // All six arrays are converted before any scalar, and the two views are taken only after
    // n_users, n_items and k are read.
    CsrArgs am{a.array<std::int64_t>(Sig.index("a_indptr")),
               a.array<std::int32_t>(Sig.index("a_indices")), a.array<float>(Sig.index("a_data"))};
    CsrArgs bm{a.array<std::int64_t>(Sig.index("b_indptr")),
               a.array<std::int32_t>(Sig.index("b_indices")), a.array<float>(Sig.index("b_data"))};
    const std::uint64_t n_users = a.usize(Sig.index("n_users"));
    const std::uint64_t n_items = a.usize(Sig.index("n_items"));
    const std::uint64_t k = a.usize(Sig.index("k"));
    const InteractionView av = am.view();
    const InteractionView bv = bm.view();
    // The engine is the only thing that differs between the item and user sides.
    return table_tuple(a.work([&] { return engine(av, bv, n_users, n_items, k); }));
}

using ScoreFn = TopNResult (*)(const InteractionView&, const InteractionView&, std::uint64_t,
                               std::size_t, const ExclusionCsr&, std::size_t);

// The two neighbourhood recommenders: one signature, the side's own body.
// The lock is held while the arguments are converted and `user_id` is tested
// against the exclusion rows, then released; the body runs on the calling
// thread alone.
template <const auto& Sig>
Ref recommend_entry(Args& a, ScoreFn engine) {
    CsrArgs w{a.array<std::int64_t>(Sig.index("w_indptr")),
              a.array<std::int32_t>(Sig.index("w_indices")), a.array<float>(Sig.index("w_data"))};
    CsrArgs x{a.array<std::int64_t>(Sig.index("user_indptr")),
              a.array<std::int32_t>(Sig.index("user_indices")),
              a.array<float>(Sig.index("user_data"))};
    const std::uint64_t user_id = a.usize(Sig.index("user_id"));
    const std::uint64_t n = a.usize(Sig.index("n"));
    auto ex_indptr = a.array<std::int64_t>(Sig.index("exclude_indptr"));
    auto ex_indices = a.array<std::int32_t>(Sig.index("exclude_indices"));
    const std::uint64_t n_items = a.usize(Sig.index("n_items"));
    const InteractionView wv = w.view();
    const InteractionView xv = x.view();
    const ExclusionCsr ex{ex_indptr.flat(), ex_indices.flat()};
    // The exclusion rows number ex.n_rows(), so valid ids run from 0 to n_rows() - 1; an
    // out-of-range id fails the call here, before the engine runs.
    if (user_id >= ex.n_rows()) fail_index(user_id, ex.n_rows());
    return topn_tuple(a.work([&] { return engine(wv, xv, user_id, n, ex, n_items); }));
}

}  // namespace

// EASE fitting returns a dense n_items × n_items weight matrix built from the vector the engine
// returns.
LODVEN_FUNCTION(ease_fit, Lock::released,
                "ease_fit(indptr, indices, data, n_items, regularization)", "") {
    CsrArgs m{a.array<std::int64_t>(arg("indptr")), a.array<std::int32_t>(arg("indices")),
              a.array<float>(arg("data"))};
    const std::uint64_t n_items = a.usize(arg("n_items"));
    const float regularization = a.f32(arg("regularization"));
    const InteractionView v = m.view();
    // The qualified name selects the engine in namespace lodven, not a same-named function in
    // lodven::py.
    Vec<float> w = a.work(
        [&] { return lodven::ease_fit(v.indptr, v.indices, v.data, n_items, regularization); });
    return array2d(std::move(w), n_items, n_items);
}

LODVEN_FUNCTION(ease_recommend_items, Lock::held_serial,
                "ease_recommend_items(weights, user_indptr, user_indices, user_data, user_id, n, "
                "exclude_indptr, exclude_indices)",
                "") {
    auto weights = a.array<float, 2>(arg("weights"));
    CsrArgs x{a.array<std::int64_t>(arg("user_indptr")),
              a.array<std::int32_t>(arg("user_indices")), a.array<float>(arg("user_data"))};
    const std::uint64_t user_id = a.usize(arg("user_id"));
    const std::uint64_t n = a.usize(arg("n"));
    auto ex_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto ex_indices = a.array<std::int32_t>(arg("exclude_indices"));
    // C order only: a Fortran-ordered array would be read transposed.
    const auto w = weights.flat();
    const InteractionView xv = x.view();
    const auto ep = ex_indptr.flat();
    const auto ei = ex_indices.flat();
    return topn_tuple(a.work([&] {
        // The number of rows of weights is passed as the item count; the weights array is captured
        // by reference and outlives the call.
        return lodven::ease_recommend_items(w, weights.rows(), xv.indptr, xv.indices, xv.data,
                                            user_id, n, ep, ei);
    }));
}

LODVEN_FUNCTION(itemknn_top_k, Lock::released, "itemknn_top_k(indptr, indices, data, k)", "") {
    // Instantiated with this entry's sig, so the argument positions come from its own signature.
    return top_k_entry<sig>(a);
}

LODVEN_FUNCTION(userknn_top_k, Lock::released, "userknn_top_k(indptr, indices, data, k)", "") {
    return top_k_entry<sig>(a);
}

LODVEN_FUNCTION(itemknn_gram_top_k, Lock::released,
                "itemknn_gram_top_k(a_indptr, a_indices, a_data, b_indptr, b_indices, b_data, "
                "n_users, n_items, k)",
                "") {
    // Same body as the user side; only the engine pointer differs.
    return gram_entry<sig>(a, &lodven::itemknn_gram_top_k);
}

LODVEN_FUNCTION(userknn_gram_top_k, Lock::released,
                "userknn_gram_top_k(a_indptr, a_indices, a_data, b_indptr, b_indices, b_data, "
                "n_users, n_items, k)",
                "") {
    return gram_entry<sig>(a, &lodven::userknn_gram_top_k);
}

LODVEN_FUNCTION(itemknn_recommend_items, Lock::released_serial,
                "itemknn_recommend_items(w_indptr, w_indices, w_data, user_indptr, user_indices, "
                "user_data, user_id, n, exclude_indptr, exclude_indices, n_items)",
                "") {
    // The item-side scorer; the user side below differs only in its engine.
    return recommend_entry<sig>(a, &lodven::itemknn_score_items);
}

LODVEN_FUNCTION(userknn_recommend_items, Lock::released_serial,
                "userknn_recommend_items(w_indptr, w_indices, w_data, user_indptr, user_indices, "
                "user_data, user_id, n, exclude_indptr, exclude_indices, n_items)",
                "") {
    return recommend_entry<sig>(a, &lodven::userknn_score_items);
}

}  // namespace lodven::py
