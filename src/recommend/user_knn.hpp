// User-based nearest neighbours: the user-user co-occurrence table A B^T of
// two user-major interaction matrices, pruned to the k best neighbours per
// user, and the recommender that sums the neighbours' interactions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "csr.hpp"
#include "neighbours.hpp"
#include "topn.hpp"

namespace lodven {

// S[u][v] = sum over items x of A[u][x] * B[v][x], summed over A's row u in
// stored order and, per item, over its users in ascending order; per user
// the k largest non-zero scores other than S[u][u]. B is transposed once
// (`csr_transpose` on n_users x n_items). Rows run on the pool, each in the
// calling thread's user-side scratch.
SimilarityCsr userknn_gram_top_k(const InteractionView& a, const InteractionView& b,
                                 std::size_t n_users, std::size_t n_items, std::size_t k);

// score[i] += x * s over the neighbours (v, s) of row user_id of `w` and the
// stored entries (i, x) of row v of `x`, float32 products and sums; then the
// n best strictly positive, non-excluded items (scatter_top_n with w
// outer). Calling thread only.
TopNResult userknn_score_items(const InteractionView& w, const InteractionView& x,
                               std::uint64_t user_id, std::size_t n, const ExclusionCsr& excluded,
                               std::size_t n_items);

}  // namespace lodven
