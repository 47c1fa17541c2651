// LCM closed itemsets (Uno, Kiyomi & Arimura, "LCM ver. 2", FIMI 2004):
// every closed frequent itemset reached exactly once, from one parent, by
// prefix-preserving closure extension over per-item transaction bitsets, or
// on sparse branches over occurrence lists ("occurrence deliver"); no store
// of the itemsets found and no duplicate check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "itemsets.hpp"
#include "tidset.hpp"

namespace lodven {

// Mines the closed itemsets of `items` (rank order, rank 0 most frequent).
// First level in parallel over the ranks, joined in rank order; each branch
// depth first, an itemset directly followed by its descendants, candidates
// by ascending rank. Inside an itemset: the parent's items, the extension
// item, then the new closure items by ascending rank. Started result. The CSR
// entry ranks by the entries inside the rows' ranges (CsrCount::Rows).
FlatItemsets lcm_mine(std::span<const ItemTidset> items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len);
// The same with the representation of the branches fixed (tests) or chosen
// by cost (TidPolicy::automatic, the form above), node by node: a branch
// whose rows cost less than its bitsets is walked over occurrence lists of
// whole rows, the closure read off one count of every rank per node; a node
// on rows whose children would read their rows many times over hands them
// bitsets packed to its transactions instead. The output does not depend on
// the form.
FlatItemsets lcm_mine(std::span<const ItemTidset> items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, TidPolicy policy);

// The entry engine of lcm_from_dense and lcm_from_csr: rank the items (CSR
// input by the entries inside the rows), then mine. Where rows pay (sparse
// data: retail, T10I4D100K) the walk starts from rows read straight from
// the input and builds no first-level tidsets; elsewhere (dense data, long
// transactions) it runs lcm_mine over the tidsets. The same output either
// way; three empty lists when the input is empty or no item reaches
// min_count.
FlatItemsets lcm_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len);

}  // namespace lodven
