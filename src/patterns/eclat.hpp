// Eclat (Zaki, "Scalable algorithms for association mining", IEEE TKDE
// 2000): a depth-first walk over the frequent items in rank order, every
// itemset carried by the bitset of the transactions that hold it, the support
// of an extension the population count of an AND.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "itemsets.hpp"
#include "tidset.hpp"

namespace lodven {

// The first-level job shared by the Eclat entry points and the streaming
// miner: for every rank r of `items` (in rank order, all of one length), the
// single item if its bitset holds at least min_count rows (whatever max_len
// is), then every frequent extension by later ranks, depth first, items in
// rank order. Ranks run in parallel; their results are joined in rank order,
// so the output does not depend on the number of threads. The result is
// started (offsets {0}) even when nothing is emitted. Its entry points
// (eclat_mine_transactions) rank CSR items by their count over the whole
// `indices` array (CsrCount::WholeArray).
FlatItemsets eclat_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len);
// The same with the representation of the branches fixed (tests) or chosen
// by cost (TidPolicy::automatic, the form above).
FlatItemsets eclat_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy);

// The engine of eclat_from_dense and eclat_from_csr: counts (CSR ids over
// the whole `indices` array, CsrCount::WholeArray), ranks, builds the first
// level (rows where they pay, bitsets where classes are counted on them)
// and walks it. Three empty lists when the input is empty or no item
// reaches min_count.
FlatItemsets eclat_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len);

// The entry points' form (a RowsMiner of mine_tidsets_on_rows): the walk over
// a first level from rows_first_level, whose ranks before its first_bitset
// have no bitset, with its rows (or null: bitsets throughout), its frequent
// pairs where the caller counted them (null: classes keep every candidate)
// and the number of its last ranks that are the head, walked first in every
// class (see head_first; 0: none).
FlatItemsets eclat_mine_first_level(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                                    std::optional<std::uint64_t> max_len, const OccRows* rows, const PairTable* pairs,
                                    std::size_t head = 0);

namespace eclat_detail {
// eclat_mine_transactions with the limit of the first-level rows' positions
// lowered from kRowEnd (tests reach a first level whose rows are refused).
FlatItemsets mine_transactions_with(TransactionReader& in, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                    std::uint64_t row_positions);
}  // namespace eclat_detail

}  // namespace lodven
