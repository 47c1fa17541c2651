// High-utility itemsets: every itemset whose total utility (the sum, over the
// transactions that hold all its items, of its items' utilities there)
// reaches min_utility. Depth-first pattern growth over projected
// transactions (transaction, position, prefix utility), pruned by prefix
// utility plus remaining utility; at the first level that bound is the
// transaction-weighted utility (Liu, Liao & Choudhary, PAKDD 2005). Runs on
// the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"

namespace lodven {

// Itemset i has utility utilities[i] and the items
// items[offsets[i] .. offsets[i+1]), ascending (offsets starts with 0).
struct UtilityItemsets {
    Vec<float> utilities;
    Vec<std::uint64_t> offsets;
    Vec<std::uint32_t> items;
};

// Transaction t holds the items items[item_off[t] .. item_off[t+1]) with the
// utilities utils[util_off[t] .. util_off[t+1]); both offset lists have one
// entry more than there are transactions (an internal failure otherwise). A
// transaction whose two lists differ in length raises ValueError "Each inner
// list of items and utils must have the same length". Sums are float32 in a
// fixed order. The pruning bound counts only positive utilities and never
// lets a transaction lower it, so it stays a bound with negative utilities
// too (for non-negative ones it is the plain remaining utility). Output
// order: depth first, extensions by ascending item id.
UtilityItemsets hupm_mine(std::span<const std::size_t> item_off, std::span<const std::uint32_t> items,
                          std::span<const std::size_t> util_off, std::span<const float> utils,
                          float min_utility, std::optional<std::uint64_t> max_len);

}  // namespace lodven
