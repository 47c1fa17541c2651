// FIN (Deng & Lv, "Fast mining frequent itemsets using Nodesets", Expert
// Systems with Applications 2014; N-lists after Deng, Wang & Jiang 2012):
// the transactions compressed into a prefix tree whose nodes carry pre- and
// post-order numbers (the PPC-tree, kept in the FP-tree layout); each
// frequent item's N-list is the list of its nodes as (count, pre, post), and
// the N-list of a larger itemset keeps the nodes of its newest item that lie
// below a node of the smaller itemset's N-list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"
#include "itemsets.hpp"
#include "transactions.hpp"

namespace lodven {

// One tree node of an N-list. The default constructor leaves the fields
// unset: the walk sizes its entry stack by the longest list it may keep
// before each merge, and zero-filling that room would cost as much as the
// merge it saves.
struct NListEntry {
    std::uint64_t count;
    std::uint32_t pre;
    std::uint32_t post;

    NListEntry() noexcept {}
    NListEntry(std::uint64_t count_, std::uint32_t pre_, std::uint32_t post_) noexcept
        : count(count_), pre(pre_), post(post_) {}
};

// Mines the ranked rows: row i holds ranks[ends[i-1] .. ends[i]) (from 0 for
// i = 0), ascending, repeats allowed. Every frequent single item (whatever
// max_len is), then per rank depth first every itemset of two or more items
// with support at least max(min_count, 1) and at most max_len items; items in
// ascending rank order. Ranks in parallel, joined in rank order. Started
// result. Rows without repeated items at min_count 1 or more are walked on
// tidsets (eclat_mine_items, same output) unless `nlists_only` (tests).
FlatItemsets fin_mine(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                      std::span<const std::int32_t> item_of_rank, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, bool nlists_only = false);

// The entry engine: supports counted over the rows (a repeated CSR id counts
// again, and its rank stays in the row as often as it occurs), the ranked
// rows that hold a frequent item, fin_mine. Three empty lists when the input
// is empty or no item reaches min_count.
FlatItemsets fin_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len);
// The same over raw input.
FlatItemsets fin_mine_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols,
                            std::uint64_t min_count, std::optional<std::uint64_t> max_len);
FlatItemsets fin_mine_csr(std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
                          std::uint64_t n_cols, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len);

}  // namespace lodven
