// Batch retrieve-merge-rerank: every user's best items from several factor
// models at once.
//
// Retriever r scores user u and item i by U_r[u] . V_r[i] (k_r factors). Each
// retriever contributes the user's `retrieve_k` best items that are not
// excluded (every score a candidate, -inf and NaN included); the lists are
// merged by a strategy (max, sum or mean of the scores an item received),
// optionally scored again by a reranker pair, and the best `top_k` are kept.
//
// The score matrices are never held whole: the retrieval is the module's
// every-row top-N (topn.hpp), which takes users in groups and streams the
// items in chunks through the product kernel into one running top-N per user
// and retriever; each group then merges and reranks its users.
// Every user's result depends only on its own scores, so this equals
// forming each n_users x n_items matrix and selecting from it, at a memory
// cost of one group's chunk instead of n_users x n_items floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"
#include "topn.hpp"

namespace lodven {

// Codes of the merge strategy; every other code merges as the sum.
enum class MergeStrategy : std::uint8_t { Max = 0, Sum = 1, Mean = 2 };

// The retrievers as four parallel lists; the user-factor list's length is
// the number of retrievers, and each other list must hold at least as many
// entries (an internal failure otherwise). Factor buffers are row-major:
// user_factors[r] holds n_users x k_factors[r] values, item_factors[r]
// n_items[r] x k_factors[r].
struct Retrievers {
    std::span<const std::span<const float>> user_factors;
    std::span<const std::span<const float>> item_factors;
    std::span<const std::uint64_t> n_items;
    std::span<const std::uint64_t> k_factors;
};

// The optional reranker: user u's row is user_factors[u*k .. (u+1)*k), item
// i's row item_factors[i*k .. (i+1)*k) for i < n_items.
struct Reranker {
    std::span<const float> user_factors;
    std::span<const float> item_factors;
    std::uint64_t n_items = 0;
    std::uint64_t k = 0;
};

// exclude_indptr (n_users + 1 offsets) and exclude_indices: the ExclusionCsr
// that applies to every retriever. The result holds, per user in ascending
// order, at most top_k (user, item, score) entries, best first.
TopNBatchResult pipeline_batch_recommend(const Retrievers& retrievers, std::uint64_t n_users,
                                         std::uint64_t top_k, std::uint64_t retrieve_k,
                                         std::uint8_t merge_strategy,
                                         std::span<const std::int64_t> exclude_indptr,
                                         std::span<const std::int32_t> exclude_indices,
                                         const std::optional<Reranker>& reranker);

}  // namespace lodven
