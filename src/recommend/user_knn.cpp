#include "user_knn.hpp"

#include "kernels.hpp"

namespace lodven {

namespace {
// The user side's own scratch on every thread (the item side has another).
thread_local KnnScratch tl_scratch;
}  // namespace

SimilarityCsr userknn_gram_top_k(const InteractionView& a, const InteractionView& b,
                                 std::size_t n_users, std::size_t n_items, std::size_t k) {
    const InteractionCsr t = csr_transpose(b.indptr, b.indices, b.data, n_users, n_items);
    const InteractionView by_item = t.view();
    // Columns are the users of B with entries: the scratch spans those.
    const std::size_t width = knn_detail::used_width(t.indices, n_users);
    return knn_detail::build_table(
        n_users, [&](std::size_t r, knn_detail::RunState& run) {
            knn_detail::gram_row(tl_scratch, r, width, n_users, k, [&](knn_detail::RowAdder& add) {
                const CsrRow items = a.row(r);
                for (std::size_t p = items.begin; p < items.end; ++p) {
                    // The item rows of T are scattered: a later one is
                    // fetched while this one is added.
                    if (p + knn_detail::kPrefetchAhead < items.end)
                        knn_detail::prefetch_row(by_item, a.indices[p + knn_detail::kPrefetchAhead]);
                    const std::uint64_t x = a.id(p);
                    if (x >= n_items) [[unlikely]]
                        fail_index(x, n_items);
                    // The users of item x: rows of B, all below n_users.
                    const CsrRow users = by_item.row(x);
                    add.add_trusted(by_item.indices.data() + users.begin,
                                    by_item.data.data() + users.begin, users.size(), a.data[p]);
                }
            }, run);
        });
}

TopNResult userknn_score_items(const InteractionView& w, const InteractionView& x,
                               std::uint64_t user_id, std::size_t n, const ExclusionCsr& excluded,
                               std::size_t n_items) {
    return scatter_top_n(w, x, user_id, n, excluded, n_items);
}

}  // namespace lodven
