// Item-based nearest neighbours: the item-item co-occurrence table A^T B of
// two user-major interaction matrices, pruned to the k best neighbours per
// item, and the recommender that spreads one user's interactions over their
// items' neighbours.
#pragma once

#include <cstddef>
#include <cstdint>

#include "csr.hpp"
#include "neighbours.hpp"
#include "topn.hpp"

namespace lodven {

// S[i][j] = sum over users x of A[x][i] * B[x][j], summed over the users of
// item i in ascending order and, within one user, over B's row in stored
// order; per item the k largest non-zero scores other than S[i][i]. A is
// transposed once (`csr_transpose` on n_users x n_items); B's rows are read
// as the users of each item need them. Rows run on the pool, each in the
// calling thread's item-side scratch.
SimilarityCsr itemknn_gram_top_k(const InteractionView& a, const InteractionView& b,
                                 std::size_t n_users, std::size_t n_items, std::size_t k);

// score[c] += s * x over the user's stored entries (j, x) of `x` and the
// neighbours (c, s) of row j of `w`, float32 products and sums; then the n
// best strictly positive, non-excluded items (scatter_top_n with x outer).
// Calling thread only.
TopNResult itemknn_score_items(const InteractionView& w, const InteractionView& x,
                               std::uint64_t user_id, std::size_t n, const ExclusionCsr& excluded,
                               std::size_t n_items);

}  // namespace lodven
