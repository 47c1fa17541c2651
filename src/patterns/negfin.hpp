// Bitset mining with equal-support promotion: the set-enumeration walk of
// Eclat over the same tidsets, where an extension whose intersection keeps
// the support of the itemset being extended is promoted instead of extended
// (the "promotion" of FIN/NegFIN, Deng 2016; Aryabarzan, Minaei-Bidgoli &
// Teshnehlab 2018). Every subset of a node's promoted items can be added to
// every itemset at or below the node without changing its support, so those
// itemsets are written out by subset enumeration, not by further ANDs. On
// bitsets alone, where few pairs tie, the walk runs over the supports of
// Eclat's walk with the head last instead (see negfin.cpp): the promotions
// and the output are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "itemsets.hpp"
#include "tidset.hpp"

namespace lodven {

// The first-level job shared by the entry points and the streaming miner:
// ranks in parallel, results joined in rank order. Per rank: the subset
// expansion of the single item over its promoted items, then the expanded
// results of its subtree. Inside an itemset: the walk's items in rank order,
// then the promoted items of the deepest node, then those of each shallower
// node, each group in rank order; the shallower level's subsets vary
// fastest. max_len 0 emits nothing. Equal-support lists of any length are
// enumerated (the subsets are generated, not counted through a 64-bit mask);
// an expansion whose output cannot fit the 32-bit offsets raises the
// overflow before writing. The result is started (offsets {0}). Inputs,
// counts and ranking as Eclat's (CsrCount::WholeArray).
FlatItemsets negfin_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len);
// The same with the representation of the branches fixed (tests) or chosen
// by cost (TidPolicy::automatic, the form above).
FlatItemsets negfin_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len, TidPolicy policy);

// The engine of negfin_from_dense and negfin_from_csr, as
// eclat_mine_transactions with this walk.
FlatItemsets negfin_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                      std::optional<std::uint64_t> max_len);

// The entry points' form (a RowsMiner of mine_tidsets_on_rows): the walk over
// a first level from rows_first_level, whose ranks before its first_bitset
// have no bitset, with its rows (or null: bitsets throughout) and its
// frequent pairs where the caller counted them (null: classes keep every
// candidate). `head` is ignored: this walk never takes the head last (on
// bitsets alone the entry walks Eclat's walk with the head last and reads
// its supports instead); it stands for the RowsMiner form.
FlatItemsets negfin_mine_first_level(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len, const OccRows* rows, const PairTable* pairs,
                                     std::size_t head = 0);

namespace negfin_detail {
// negfin_mine_transactions with the limit of the first-level rows' positions
// lowered from kRowEnd (tests reach a first level whose rows are refused).
FlatItemsets mine_transactions_with(TransactionReader& in, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                    std::uint64_t row_positions);
}  // namespace negfin_detail

}  // namespace lodven
