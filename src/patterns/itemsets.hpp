// Pieces shared by every frequent-itemset miner: the ranking of frequent
// items, the mined-itemset record, and the flat result (supports, offsets,
// items) with the helpers that emit into it and join partial results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "common.hpp"

namespace lodven {

// The result of every itemset miner. Itemset i is
// items[offsets[i] .. offsets[i+1]) with support supports[i].
//  - "empty result" (no frequent item, or nothing to mine): all three empty;
//  - frequent items but nothing emitted: offsets == {0}, the others empty.
// Offsets are 32-bit, so the total number of items stays below 2^32.
struct FlatItemsets {
    OutVec<std::uint64_t> supports;
    OutVec<std::uint32_t> offsets;
    OutVec<std::uint32_t> items;
};

// rank_of_item of an item below min_count.
inline constexpr std::int32_t kNotFrequent = -1;

// Frequent items ranked by support, highest first.
struct FrequentItemRanking {
    Vec<std::int32_t> rank_of_item;   // n_cols entries, kNotFrequent for an infrequent item
    Vec<std::int32_t> item_of_rank;   // n_frequent entries
    Vec<std::uint64_t> item_ids64;    // the same ids, 64-bit (indexing dense rows)
    std::size_t n_frequent = 0;
};

// Keeps the items whose support is at least `min_count` and ranks them by
// support, highest first; equal supports keep ascending item id (for up to 20
// items by a stable insertion sort; above that the same order by an explicit
// tie-break, so the ranking never depends on the sort's stability).
// Absent when no item qualifies. `supports` holds one count per item id and
// must have n_cols entries.
std::optional<FrequentItemRanking> rank_frequent_items(Vec<std::uint64_t> supports,
                                                       std::uint64_t min_count,
                                                       std::size_t n_cols);

// The bytes rank_frequent_items holds at once for n_cols ids of which
// n_kept reach min_count, the supports it is given included.
std::size_t ranking_bytes(std::size_t n_cols, std::size_t n_kept);

struct MinedItemset {
    std::uint64_t support = 0;
    Vec<std::uint32_t> items;
};

// Flattens a list of itemsets, in list order. An empty list gives offsets {0}.
FlatItemsets flatten_itemsets(Vec<MinedItemset> itemsets);

// ---------------------------------------------------------------------------
// Output helpers.
// ---------------------------------------------------------------------------

// Largest total number of items a flat result may hold (offsets are uint32).
inline constexpr std::uint64_t kMaxFlatItems = 0xFFFFFFFFull;

// Raises the OverflowError of a result whose items do not fit 32-bit offsets.
[[noreturn]] void throw_itemset_overflow();

// a + b item counts, or the OverflowError when the sum exceeds kMaxFlatItems.
inline std::uint64_t join_item_count(std::uint64_t a, std::uint64_t b) {
    if (a > kMaxFlatItems || b > kMaxFlatItems - a) [[unlikely]]
        throw_itemset_overflow();
    return a + b;
}

// An output that is ready to receive itemsets: offsets {0}.
FlatItemsets flat_started();
// Resets `out` to offsets {0} (keeps its capacity).
void flat_restart(FlatItemsets& out);

// Appends one itemset: `prefix` followed by `last`.
inline void flat_emit(FlatItemsets& out, std::uint64_t support, const std::uint32_t* prefix,
                      std::size_t prefix_len, std::uint32_t last) {
    const std::uint64_t total = join_item_count(out.items.size(), prefix_len + 1);
    out.items.insert(out.items.end(), prefix, prefix + prefix_len);
    out.items.push_back(last);
    out.supports.push_back(support);
    out.offsets.push_back(static_cast<std::uint32_t>(total));
}

// Appends one itemset given as a whole.
inline void flat_emit(FlatItemsets& out, std::uint64_t support,
                      std::span<const std::uint32_t> items) {
    const std::uint64_t total = join_item_count(out.items.size(), items.size());
    out.items.insert(out.items.end(), items.begin(), items.end());
    out.supports.push_back(support);
    out.offsets.push_back(static_cast<std::uint32_t>(total));
}

// Appends `src` (a started output, offsets beginning with 0) to `dst` (a
// started output), shifting src's offsets by dst's item count.
void flat_append(FlatItemsets& dst, const FlatItemsets& src);

// Appends every part, in order, to `dst`; parts are freed as they are
// copied. Large joins copy in parallel on the pool. Parts that are not
// started (no offsets) count as empty.
void flat_append_all(FlatItemsets& dst, std::span<FlatItemsets> parts);

// Insertion sort for short runs (at most 20 elements in the miners' callers),
// moving an element only past strictly greater ones (stable for `less`).
template <class T, class Less>
inline void insertion_sort(T* a, std::size_t n, Less less) {
    for (std::size_t i = 1; i < n; ++i) {
        T v = a[i];
        std::size_t j = i;
        while (j > 0 && less(v, a[j - 1])) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

// Sorts 32-bit values ascending: insertion sort for up to 20, else std::sort.
void sort_u32_large(std::uint32_t* a, std::size_t n);
inline void sort_small_u32(std::uint32_t* a, std::size_t n) {
    if (n <= 20)
        insertion_sort(a, n, [](std::uint32_t x, std::uint32_t y) { return x < y; });
    else
        sort_u32_large(a, n);
}

}  // namespace lodven
