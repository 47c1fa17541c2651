// Entry point of the batch retrieve-merge-rerank pipeline.
#include "frame.hpp"

#include <optional>

#include "pipeline.hpp"

namespace lodven::py {
namespace {

// The values of a factor array in logical (row-major) order: the buffer
// itself when it is aligned and C-contiguous, otherwise a copy, so a
// Fortran-ordered or strided array gives the rows the caller sees.
std::span<const float> factors_of(const ArrayIn<float, 2>& arr, Vec<float>& copy) {
    // The span points either into arr's own buffer or into `copy`, so `copy` must stay alive and
    // unmoved for as long as the span is used.
    return arr.logical(copy);
}

}  // namespace

// Every argument is read into C++ values and spans before `a.work`, and every result object is
// built after it returns, so the engine call itself touches no Python object.
LODVEN_FUNCTION(pipeline_batch_recommend, Lock::released,
                "pipeline_batch_recommend(retriever_user_factors_list, "
                "retriever_item_factors_list, n_users, n_items_list, k_factors_list, top_k, "
                "retrieve_k, merge_strategy, exclude_indptr, exclude_indices, "
                "reranker_user_factors=None, reranker_item_factors=None, n_reranker_items=0, "
                "k_rerank=0)",
                "Batch pipeline accelerated by matrix products: retrieve, merge and rerank for "
                "all users at once.\n\n"
                "Each retriever scores every user against every item with one dense matrix\n"
                "product; the best items per user are then selected, merged across retrievers\n"
                "and optionally reranked in parallel, in place of per-user dot-product loops.\n\n"
                "Returns (user_ids, item_ids, scores): each user's best top_k items, users "
                "ascending, scores descending.") {
    // Entry j of `users` and `items` below comes from entry j of these lists, in order.
    auto user_list = a.list<HeldArray<float, 2>>(arg("retriever_user_factors_list"), to_array<float, 2>);
    auto item_list = a.list<HeldArray<float, 2>>(arg("retriever_item_factors_list"), to_array<float, 2>);
    const std::uint64_t n_users = a.usize(arg("n_users"));
    // Per-retriever sizes, passed into `Retrievers` alongside the factor spans.
    const Vec<std::uint64_t> n_items = a.list<std::uint64_t>(arg("n_items_list"), to_usize);
    const Vec<std::uint64_t> k_factors = a.list<std::uint64_t>(arg("k_factors_list"), to_usize);
    const std::uint64_t top_k = a.usize(arg("top_k"));
    const std::uint64_t retrieve_k = a.usize(arg("retrieve_k"));
    // Read as a byte and passed through as is; its meaning is decided in
    // `lodven::pipeline_batch_recommend`.
    const std::uint8_t merge_strategy = a.u8(arg("merge_strategy"));
    auto exclude_indptr = a.array<std::int64_t>(arg("exclude_indptr"));
    auto exclude_indices = a.array<std::int32_t>(arg("exclude_indices"));
    // Either reranker array may be absent. A `Reranker` is formed only when both are given, so one
    // of them on its own is read and then ignored.
    auto rer_users = a.opt_array<float, 2>(arg("reranker_user_factors"));
    auto rer_items = a.opt_array<float, 2>(arg("reranker_item_factors"));
    const std::uint64_t n_reranker_items = a.usize(arg("n_reranker_items"));
    const std::uint64_t k_rerank = a.usize(arg("k_rerank"));

    // Factor arrays by logical index (copies only for other layouts), then
    // the exclusion arrays, which must be contiguous.
    Vec<Vec<float>> copies(user_list.size() + item_list.size() + 2);
    // `c` walks `copies` in the order the arrays are read: user factors, item factors, then the
    // two reranker slots. Slots whose array is not read stay empty. `copies` is sized once, before
    // any span is taken, so no later growth can move an element that a span refers to.
    std::size_t c = 0;
    Vec<std::span<const float>> users, items;
    for (const auto& h : user_list) users.push_back(factors_of(h.array, copies[c++]));
    for (const auto& h : item_list) items.push_back(factors_of(h.array, copies[c++]));
    std::optional<Reranker> reranker;
    std::span<const float> ru, ri;
    if (rer_users) ru = factors_of(*rer_users, copies[c++]);
    if (rer_items) ri = factors_of(*rer_items, copies[c++]);
    // `ru` and `ri` point into the argument arrays or into `copies`, and both outlive the `a.work`
    // call below.
    if (rer_users && rer_items) reranker = Reranker{ru, ri, n_reranker_items, k_rerank};
    const auto ex_ptr = exclude_indptr.flat();
    const auto ex_idx = exclude_indices.flat();

    // Built only after every push to `users` and `items` is done.
    const Retrievers retrievers{users, items, n_items, k_factors};
    TopNBatchResult r = a.work([&] {
        return lodven::pipeline_batch_recommend(retrievers, n_users, top_k, retrieve_k,
                                                merge_strategy, ex_ptr, ex_idx, reranker);
    });
    // The results come back in the order user_ids, item_ids, scores, matching the docstring.
    Ref u = array(std::move(r.user_ids));
    Ref i = array(std::move(r.item_ids));
    Ref s = array(std::move(r.scores));
    return tuple_of(u, i, s);
}

}  // namespace lodven::py
