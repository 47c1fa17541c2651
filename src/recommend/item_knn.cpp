#include "item_knn.hpp"

#include "kernels.hpp"

namespace lodven {

namespace {
// The item side's own scratch on every thread (the user side has another).
thread_local KnnScratch tl_scratch;
}  // namespace

SimilarityCsr itemknn_gram_top_k(const InteractionView& a, const InteractionView& b,
                                 std::size_t n_users, std::size_t n_items, std::size_t k) {
    const InteractionCsr t = csr_transpose(a.indptr, a.indices, a.data, n_users, n_items);
    const InteractionView by_item = t.view();
    // Columns are ids of B: the scratch spans those that occur.
    const std::size_t width = knn_detail::used_width(b.indices, n_items);
    return knn_detail::build_table(
        n_items, [&](std::size_t r, knn_detail::RunState& run) {
            knn_detail::gram_row(tl_scratch, r, width, n_items, k, [&](knn_detail::RowAdder& add) {
                const CsrRow users = by_item.row(r);
                // The user rows are scattered over B: a later one is fetched
                // while this one is added.
                for (std::size_t p = users.begin; p < users.end; ++p) {
                    if (p + knn_detail::kPrefetchAhead < users.end)
                        knn_detail::prefetch_row(b, by_item.indices[p + knn_detail::kPrefetchAhead]);
                    const CsrRow items = b.row(by_item.id(p));
                    add.add_checked(b.indices.data() + items.begin, b.data.data() + items.begin,
                                    items.size(), by_item.data[p]);
                }
            }, run);
        });
}

TopNResult itemknn_score_items(const InteractionView& w, const InteractionView& x,
                               std::uint64_t user_id, std::size_t n, const ExclusionCsr& excluded,
                               std::size_t n_items) {
    return scatter_top_n(x, w, user_id, n, excluded, n_items);
}

}  // namespace lodven
