#include "itemsets.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "pool.hpp"

namespace lodven {

std::optional<FrequentItemRanking> rank_frequent_items(Vec<std::uint64_t> supports,
                                                       std::uint64_t min_count,
                                                       std::size_t n_cols) {
    if (supports.size() != n_cols)
        fail(fmt::format("item supports hold {} entries for {} item ids", supports.size(), n_cols));

    struct Pair {
        std::uint64_t support;
        std::uint32_t item;
    };
    std::size_t n_kept = 0;
    for (std::size_t i = 0; i < n_cols; ++i) n_kept += supports[i] >= min_count;
    if (n_kept == 0) return std::nullopt;

    // Ranks and item ids travel as int32 (and as uint32 in the output).
    constexpr std::size_t kMaxItem = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    Vec<Pair> kept;
    kept.reserve(n_kept);
    for (std::size_t i = 0; i < n_cols; ++i) {
        if (supports[i] < min_count) continue;
        if (i > kMaxItem)
            overflow_error(fmt::format("item id {} is beyond the 32-bit item range", i));
        kept.push_back(Pair{supports[i], static_cast<std::uint32_t>(i)});
    }
    supports = Vec<std::uint64_t>();  // the counts are not kept in the ranking

    if (kept.size() <= 20) {
        // Moves a pair only past strictly smaller supports: ties stay by id.
        insertion_sort(kept.data(), kept.size(),
                       [](const Pair& a, const Pair& b) { return a.support > b.support; });
    } else {
        // Same order as the short path; the id tie-break keeps it independent
        // of the sort's internals.
        std::sort(kept.begin(), kept.end(), [](const Pair& a, const Pair& b) {
            return a.support != b.support ? a.support > b.support : a.item < b.item;
        });
    }

    FrequentItemRanking r;
    r.n_frequent = kept.size();
    r.rank_of_item = make_vec<std::int32_t>(n_cols, kNotFrequent);
    r.item_of_rank = make_vec<std::int32_t>(kept.size());
    r.item_ids64 = make_vec<std::uint64_t>(kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::uint32_t item = kept[k].item;
        r.rank_of_item[item] = static_cast<std::int32_t>(k);
        r.item_of_rank[k] = static_cast<std::int32_t>(item);
        r.item_ids64[k] = item;
    }
    return r;
}

std::size_t ranking_bytes(std::size_t n_cols, std::size_t n_kept) {
    // The supports and rank_of_item per id; per kept id its (support, item)
    // pair, item_of_rank and the 64-bit copy.
    constexpr std::size_t per_id = sizeof(std::uint64_t) + sizeof(std::int32_t);
    constexpr std::size_t per_kept = 16 + sizeof(std::int32_t) + sizeof(std::uint64_t);
    return checked_add(checked_mul(n_cols, per_id), checked_mul(n_kept, per_kept));
}

FlatItemsets flatten_itemsets(Vec<MinedItemset> itemsets) {
    std::uint64_t total = 0;
    for (const MinedItemset& s : itemsets) total = join_item_count(total, s.items.size());
    FlatItemsets out;
    out.supports.reserve(itemsets.size());
    out.offsets.reserve(checked_add(itemsets.size(), 1));
    out.items.reserve(total);
    out.offsets.push_back(0);
    for (const MinedItemset& s : itemsets) {
        out.supports.push_back(s.support);
        out.items.insert(out.items.end(), s.items.begin(), s.items.end());
        out.offsets.push_back(static_cast<std::uint32_t>(out.items.size()));
    }
    return out;
}

void throw_itemset_overflow() {
    overflow_error(
        "itemset result too large: the total number of items exceeds the 32-bit offset range");
}

FlatItemsets flat_started() {
    FlatItemsets out;
    out.offsets.push_back(0);
    return out;
}

void flat_restart(FlatItemsets& out) {
    out.supports.clear();
    out.items.clear();
    out.offsets.clear();
    out.offsets.push_back(0);
}

namespace {

// Copies a started `src` into dst's arrays at the given positions.
void copy_part(FlatItemsets& dst, const FlatItemsets& src, std::size_t set_pos,
               std::size_t item_pos) {
    const std::size_t n = src.supports.size();
    if (src.offsets.size() != n + 1 || src.offsets[n] != src.items.size())
        fail("partial itemset result with inconsistent offsets");
    if (n != 0) std::memcpy(dst.supports.data() + set_pos, src.supports.data(), n * sizeof(std::uint64_t));
    if (!src.items.empty())
        std::memcpy(dst.items.data() + item_pos, src.items.data(), src.items.size() * sizeof(std::uint32_t));
    const std::uint32_t shift = static_cast<std::uint32_t>(item_pos);
    std::uint32_t* o = dst.offsets.data() + set_pos + 1;
    for (std::size_t i = 0; i < n; ++i) o[i] = src.offsets[i + 1] + shift;
}

}  // namespace

void flat_append(FlatItemsets& dst, const FlatItemsets& src) {
    if (dst.offsets.empty()) dst.offsets.push_back(0);
    if (src.offsets.empty()) return;
    const std::uint64_t total = join_item_count(dst.items.size(), src.items.size());
    const std::size_t set_pos = dst.supports.size(), item_pos = dst.items.size();
    dst.supports.resize(set_pos + src.supports.size());
    dst.offsets.resize(set_pos + src.supports.size() + 1);
    dst.items.resize(total);
    copy_part(dst, src, set_pos, item_pos);
}

void flat_append_all(FlatItemsets& dst, std::span<FlatItemsets> parts) {
    if (dst.offsets.empty()) dst.offsets.push_back(0);
    const std::size_t n_parts = parts.size();
    // Positions of every part in dst.
    Vec<std::size_t> set_pos = make_vec<std::size_t>(n_parts + 1);
    Vec<std::size_t> item_pos = make_vec<std::size_t>(n_parts + 1);
    set_pos[0] = dst.supports.size();
    item_pos[0] = dst.items.size();
    for (std::size_t i = 0; i < n_parts; ++i) {
        const bool started = !parts[i].offsets.empty();
        set_pos[i + 1] = set_pos[i] + (started ? parts[i].supports.size() : 0);
        item_pos[i + 1] = join_item_count(item_pos[i], started ? parts[i].items.size() : 0);
    }
    // Large results (T60I20D50K at 1.85%: ten million itemsets, 0.6 GB)
    // have their fresh pages faulted in by the pool: faulting them on the
    // calling thread was a fifth of an 8-thread call. The arrays' resize()
    // leaves new elements uninitialised (OutVec), so it neither fills nor
    // faults them; the pool then writes one byte a page of the new elements,
    // which the copies overwrite. (With a zero-filling resize the calling
    // thread faulted every page itself: 0.52 -> 0.65 s at eight threads on
    // those ten million; touching before the resize wrote past size(). The
    // join without any fill: 0.23 -> 0.15 s at four threads.)
    auto grow = [](auto& v, std::size_t n) {
        using T = typename std::remove_reference_t<decltype(v)>::value_type;
        const std::size_t old = v.size();
        const bool touch = n > v.capacity() && (n - old) * sizeof(T) >= (std::size_t{16} << 20);
        v.resize(n);
        if (touch) touch_pages(v.data() + old, (n - old) * sizeof(T));
    };
    grow(dst.supports, set_pos[n_parts]);
    grow(dst.offsets, set_pos[n_parts] + 1);
    grow(dst.items, item_pos[n_parts]);

    auto copy_one = [&](std::size_t i) {
        FlatItemsets& p = parts[i];
        if (!p.offsets.empty()) copy_part(dst, p, set_pos[i], item_pos[i]);
        p = FlatItemsets();
    };
    const std::size_t moved = item_pos[n_parts] - item_pos[0] + 2 * (set_pos[n_parts] - set_pos[0]);
    if (moved < (std::size_t{1} << 20) || n_parts < 2) {
        for (std::size_t i = 0; i < n_parts; ++i) copy_one(i);
    } else {
        parallel_each(n_parts, copy_one);
    }
}

void sort_u32_large(std::uint32_t* a, std::size_t n) { std::sort(a, a + n); }

}  // namespace lodven
