// FIN (Deng & Lv, "Fast mining frequent itemsets using Nodesets", Expert
// Systems with Applications 2014; N-lists after Deng, Wang & Jiang 2012):
// the transactions compressed into a prefix tree whose nodes carry pre-order
// numbers and subtree extents (the PPC-tree); each frequent item's N-list is
// the list of its nodes, and the N-list of a larger itemset keeps the nodes
// of its newest item that lie below a node of the smaller itemset's N-list.
// Dense branches leave the lists for bitsets over the rows of their prefix;
// long rows over few items, which the tree hardly compresses, go to bitsets
// at once and build no tree; short rows go to the vertical walk (Eclat's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"
#include "itemsets.hpp"
#include "transactions.hpp"

namespace lodven {

// How fin_mine counts: `automatic` takes the class walk for long rows (or
// min_count 0), the vertical walk otherwise; `classes` the class walk, which
// chooses per class by cost. The others force one path throughout (tests
// compare them): `reference` the plain N-list walk (each candidate's whole
// list against the prefix's), `merge` sibling lists merged, `deliver` lists
// delivered by scans of the subtrees, `bitsets` packed row bitsets from the
// first level's classes on, `vertical` the tidset walk of
// eclat_mine_first_level (rows without repeats; at min_count 0 the class
// walk instead).
// Rows that repeat an item always take the reference path.
enum class FinPath { automatic, classes, reference, merge, deliver, bitsets, vertical };

// Mines the ranked rows: row i holds ranks[ends[i-1] .. ends[i]) (from 0 for
// i = 0), ascending, repeats allowed. Every frequent single item (whatever
// max_len is), then per rank depth first every itemset of two or more items
// with support at least max(min_count, 1) and at most max_len items; items in
// ascending rank order. Ranks in parallel, joined in rank order. Started
// result. Rows that repeat an item keep to the reference path; a rank out of
// range or out of ascending order is an internal failure.
FlatItemsets fin_mine(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                      std::span<const std::int32_t> item_of_rank, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, FinPath path = FinPath::automatic);

// Whether the automatic path walks the PPC-tree of these rows (ranked as
// fin_mine takes them, min_count 1 or more): long rows, 4,096 to 12,000 of
// them, and a tree that compresses them; else the tidset walk.
bool fin_walks_tree(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends);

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
