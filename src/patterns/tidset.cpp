#include "tidset.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "kernels.hpp"
#include "pool.hpp"

namespace lodven {

// ---------------------------------------------------------------------------
// Arena.
// ---------------------------------------------------------------------------

TidWord* TidArena::top_slow() {
    if (n_words_ == 0) {
        static TidWord none{0, 0};
        return &none;
    }
    for (;;) {
        if (cur_ < blocks_.size()) {
            if (used_ + n_words_ <= blocks_[cur_].size()) return blocks_[cur_].data() + used_;
            ++cur_;
            used_ = 0;
            continue;
        }
        // A new block: 16 bitsets at first, doubling up to about 1 MiB.
        const std::size_t prev = blocks_.empty() ? 8 * n_words_ : blocks_.back().size();
        const std::size_t cap = std::max<std::size_t>(n_words_, std::size_t{1} << 16);
        const std::size_t size = std::max(n_words_, std::min(checked_mul(prev, 2), cap));
        blocks_.push_back(make_vec<TidWord>(size, TidWord{0, 0}));
        cur_ = blocks_.size() - 1;
        used_ = 0;
    }
}

// ---------------------------------------------------------------------------
// Building the first-level tidsets.
// ---------------------------------------------------------------------------

Vec<ItemTidset> make_item_tidsets(std::span<const std::int32_t> item_of_rank, std::size_t n_rows) {
    const std::size_t n_words = tid_words(n_rows);
    Vec<ItemTidset> sets(item_of_rank.size());
    parallel_each(item_of_rank.size(), [&](std::size_t r) {
        sets[r].item = item_of_rank[r];
        sets[r].bitset = TidBitset(n_words);
    }, 16);
    return sets;
}

namespace {

// The reader's chunks cover whole words.
static_assert(kChunkRows % 128 == 0);

inline void set_bit(TidWord* w, std::size_t t) {
    const std::uint64_t bit = std::uint64_t{1} << (t % 64);
    if ((t % 128) < 64)
        w[t / 128].lo |= bit;
    else
        w[t / 128].hi |= bit;
}

Vec<TidWord*> bitset_pointers(Vec<ItemTidset>& sets, std::size_t n_rows) {
    const std::size_t n_words = tid_words(n_rows);
    Vec<TidWord*> ptr(sets.size());
    for (std::size_t r = 0; r < sets.size(); ++r) {
        if (sets[r].bitset.n_words() != n_words)
            fail(fmt::format("tidset of rank {} holds {} words for {} rows", r, sets[r].bitset.n_words(), n_rows));
        ptr[r] = sets[r].bitset.data();
    }
    return ptr;
}

}  // namespace

Vec<ItemTidset> item_tidsets(TransactionReader& in, const FrequentItemRanking& ranking, std::uint64_t* item_rows) {
    const std::size_t n_rows = in.empty() ? 0 : in.n_rows();
    Vec<ItemTidset> sets = make_item_tidsets(ranking.item_of_rank, n_rows);
    Vec<TidWord*> ptr = bitset_pointers(sets, n_rows);
    const std::size_t n_sets = sets.size();
    std::atomic<std::uint64_t> held{0};
    parallel_each(in.n_chunks(), [&](std::size_t ci) {
        const RankedChunk c = in.read_chunk(ci, ranking, RowOrder::as_read);
        std::size_t t = ci * kChunkRows;
        std::uint64_t begin = 0, own = 0;
        for (const std::uint64_t end : c.ends) {
            if (end < begin || end > c.ranks.size()) [[unlikely]]
                fail_index(end, c.ranks.size());
            own += end > begin;
            for (std::uint64_t k = begin; k < end; ++k) {
                const std::uint32_t rk = c.ranks[k];
                if (rk >= n_sets) [[unlikely]]
                    fail_index(rk, n_sets);
                set_bit(ptr[rk], t);
            }
            begin = end;
            ++t;
        }
        held.fetch_add(own, std::memory_order_relaxed);
    });
    if (item_rows) *item_rows = held.load();
    return sets;
}

Vec<ItemTidset> tidsets_of_rows(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                                std::span<const std::int32_t> item_of_rank, std::size_t first_bits) {
    const std::size_t n = item_of_rank.size(), n_rows = ends.size(), n_words = tid_words(n_rows);
    Vec<ItemTidset> sets(n);
    parallel_each(n, [&](std::size_t r) {
        sets[r].item = item_of_rank[r];
        if (r >= first_bits) sets[r].bitset = TidBitset(n_words);
    }, 16);
    if (first_bits >= n) return sets;
    Vec<TidWord*> ptr = make_vec<TidWord*>(n, nullptr);
    for (std::size_t r = first_bits; r < n; ++r) ptr[r] = sets[r].bitset.data();
    // Blocks of whole words (8,192 rows) never share a word. A row's ranks
    // ascend, so those from first_bits on are its last ones.
    constexpr std::size_t kBlock = 128 * 64;
    parallel_each((n_rows + kBlock - 1) / kBlock, [&](std::size_t bi) {
        for (std::size_t row = bi * kBlock, e = std::min(n_rows, row + kBlock); row < e; ++row) {
            const std::uint64_t b = row == 0 ? 0 : ends[row - 1];
            if (ends[row] < b || ends[row] > ranks.size()) [[unlikely]]
                fail_index(ends[row], ranks.size());
            for (std::uint64_t k = ends[row]; k > b && ranks[k - 1] >= first_bits; --k) {
                const std::uint32_t rk = ranks[k - 1];
                if (rk >= n) [[unlikely]]
                    fail_index(rk, n);
                set_bit(ptr[rk], row);
            }
        }
    });
    return sets;
}

// ---------------------------------------------------------------------------
// Occurrence lists.
// ---------------------------------------------------------------------------

namespace {

// How many rows ahead a scan of rows at scattered positions fetches.
constexpr std::size_t kRowPrefetch = 16;

// Calls f(t) for every set bit t of the words [w0, w1), ascending.
template <class F>
inline void each_bit(const TidWord* bits, std::size_t w0, std::size_t w1, F&& f) {
    for (std::size_t w = w0; w < w1; ++w) {
        for (std::uint64_t x = bits[w].lo; x; x &= x - 1) f(w * 128 + static_cast<std::size_t>(__builtin_ctzll(x)));
        for (std::uint64_t x = bits[w].hi; x; x &= x - 1)
            f(w * 128 + 64 + static_cast<std::size_t>(__builtin_ctzll(x)));
    }
}

// Rows handled by one task while the rows are filled: at least 2,048, and
// enough that a block's binary searches (one per rank) stay few against the
// entries it fills (about 8 entries per rank and block).
constexpr std::size_t kOccBlockRows = 2048;

}  // namespace

std::optional<OccRows> occ_rows(std::span<const ItemTidset> items) {
    const std::size_t n_words = tidset_words(items);
    const std::size_t n_rows = checked_mul(n_words, 128);
    const std::size_t n_ranks = items.size();
    if (n_ranks >= kRowEnd) return std::nullopt;
    OccRows out;
    // Each rank's rows (ascending), read off its bitset in one sequential
    // pass; a rank's run also holds, later, the positions just past it.
    Vec<std::uint64_t> count = make_vec<std::uint64_t>(n_ranks + 1);
    parallel_each(n_ranks, [&](std::size_t r) { count[r + 1] = tid_count(items[r].bitset.data(), n_words); }, 16);
    for (std::size_t r = 0; r < n_ranks; ++r) count[r + 1] += count[r];
    const std::uint64_t entries = count[n_ranks];
    if (entries + n_rows >= kRowEnd) return std::nullopt;
    out.item = make_vec<std::uint32_t>(n_ranks);
    out.after_start = make_vec<std::uint32_t>(n_ranks + 1);
    for (std::size_t r = 0; r <= n_ranks; ++r) out.after_start[r] = static_cast<std::uint32_t>(count[r]);
    Vec<std::uint32_t> tids = make_vec<std::uint32_t>(static_cast<std::size_t>(entries));
    parallel_each(n_ranks, [&](std::size_t r) {
        out.item[r] = static_cast<std::uint32_t>(items[r].item);
        std::uint32_t* o = tids.data() + count[r];
        each_bit(items[r].bitset.data(), 0, n_words, [&](std::size_t t) { *o++ = static_cast<std::uint32_t>(t); });
    }, 16);
    // Per block of rows, where each rank's rows enter it (binary search in
    // the rank's run); then row lengths, starts, and the rows themselves.
    const std::size_t max_blocks = std::max<std::size_t>(1, (n_rows + kOccBlockRows - 1) / kOccBlockRows);
    const std::size_t n_blocks =
        std::clamp<std::size_t>(static_cast<std::size_t>(entries / (8 * n_ranks + 1)), 1, max_blocks);
    const std::size_t block_rows = (n_rows + n_blocks - 1) / n_blocks;
    Vec<std::uint32_t> len = make_vec<std::uint32_t>(n_rows);
    parallel_each(n_blocks, [&](std::size_t b) {
        const std::uint32_t t0 = static_cast<std::uint32_t>(std::min(n_rows, b * block_rows));
        const std::uint32_t t1 = static_cast<std::uint32_t>(std::min(n_rows, (b + 1) * block_rows));
        for (std::size_t r = 0; r < n_ranks; ++r) {
            const std::uint32_t* b0 = tids.data() + count[r];
            const std::uint32_t* e = tids.data() + count[r + 1];
            for (const std::uint32_t* p = std::lower_bound(b0, e, t0); p < e && *p < t1; ++p)
                ++len[*p];
        }
    });
    out.row_start = make_vec<std::uint32_t>(n_rows);
    std::uint64_t pos = 0, held = 0;
    for (std::size_t t = 0; t < n_rows; ++t) {
        out.row_start[t] = static_cast<std::uint32_t>(pos);
        pos += std::uint64_t{len[t]} + 1;
        held += len[t] != 0;
    }
    out.mean_len = held ? static_cast<double>(entries) / static_cast<double>(held) : 0.0;
    out.after_pos = make_table<std::uint32_t>(static_cast<std::size_t>(entries));
    out.flat = make_table<std::uint32_t>(static_cast<std::size_t>(pos), kRowEnd);
    parallel_each(n_blocks, [&](std::size_t b) {
        const std::uint32_t t0 = static_cast<std::uint32_t>(std::min(n_rows, b * block_rows));
        const std::uint32_t t1 = static_cast<std::uint32_t>(std::min(n_rows, (b + 1) * block_rows));
        // len[] of this block's rows becomes the fill cursor.
        for (std::size_t t = t0; t < t1; ++t) len[t] = out.row_start[t];
        for (std::size_t r = 0; r < n_ranks; ++r) {
            const std::uint32_t* base = tids.data();
            const std::uint32_t* e = base + count[r + 1];
            for (const std::uint32_t* p = std::lower_bound(base + count[r], e, t0); p < e && *p < t1; ++p) {
                const std::uint32_t q = len[*p]++;
                out.flat[q] = static_cast<std::uint32_t>(r);
                out.after_pos[static_cast<std::size_t>(p - base)] = q + 1;
            }
        }
    });
    return out;
}

std::optional<OccRows> occ_rows_of_ranked(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                                          std::span<const std::int32_t> item_of_rank, std::uint64_t positions) {
    const std::size_t n_ranks = item_of_rank.size();
    const std::size_t n_real = ends.size();
    const std::size_t n_rows = checked_mul(tid_words(n_real), 128);
    const std::uint64_t entries = n_real ? ends[n_real - 1] : 0;
    positions = std::min<std::uint64_t>(positions, kRowEnd);
    if (n_ranks >= kRowEnd || entries > ranks.size() || entries + n_rows >= positions) return std::nullopt;
    OccRows out;
    out.item = make_vec<std::uint32_t>(n_ranks);
    for (std::size_t r = 0; r < n_ranks; ++r) out.item[r] = static_cast<std::uint32_t>(item_of_rank[r]);
    // Row t starts at ends[t-1] + t (each earlier row adds its end mark).
    out.row_start = make_vec<std::uint32_t>(n_rows);
    out.flat = make_table<std::uint32_t>(static_cast<std::size_t>(entries + n_rows), kRowEnd);
    std::size_t held = 0;
    for (std::size_t t = 0; t < n_rows; ++t) {
        const std::uint64_t b = t == 0 ? 0 : t <= n_real ? ends[t - 1] : entries;
        out.row_start[t] = static_cast<std::uint32_t>(b + t);
        if (t < n_real) {
            if (ends[t] < b || ends[t] > entries) fail_index(ends[t], entries);
            held += ends[t] > b;
        }
    }
    out.mean_len = held ? static_cast<double>(entries) / static_cast<double>(held) : 0.0;
    // Per block of rows, each rank's entries: offsets of the block's run in
    // the per-rank positions (blocks few enough for n_blocks x n_ranks).
    std::size_t n_blocks = std::clamp<std::size_t>(static_cast<std::size_t>(entries / (8 * n_ranks + 1)), 1,
                                                   std::max<std::size_t>(1, n_real / 2048));
    const std::size_t block_rows = (n_real + n_blocks - 1) / std::max<std::size_t>(1, n_blocks);
    Vec<std::uint32_t> at = make_vec<std::uint32_t>(checked_mul(n_blocks, n_ranks));
    auto rows_of = [&](std::size_t bk, auto&& f) {
        const std::size_t t0 = std::min(n_real, bk * block_rows), t1 = std::min(n_real, (bk + 1) * block_rows);
        for (std::size_t t = t0; t < t1; ++t)
            for (std::uint64_t k = t == 0 ? 0 : ends[t - 1]; k < ends[t]; ++k) f(t, k);
    };
    parallel_each(n_blocks, [&](std::size_t bk) {
        std::uint32_t* a = at.data() + bk * n_ranks;
        rows_of(bk, [&](std::size_t, std::uint64_t k) {
            check_index(ranks[k], n_ranks);
            ++a[ranks[k]];
        });
    });
    out.after_start = make_vec<std::uint32_t>(n_ranks + 1);
    std::uint32_t acc = 0;
    for (std::size_t r = 0; r < n_ranks; ++r) {
        out.after_start[r] = acc;
        for (std::size_t bk = 0; bk < n_blocks; ++bk) {
            const std::uint32_t c = at[bk * n_ranks + r];
            at[bk * n_ranks + r] = acc;
            acc += c;
        }
    }
    out.after_start[n_ranks] = acc;
    out.after_pos = make_table<std::uint32_t>(static_cast<std::size_t>(entries));
    parallel_each(n_blocks, [&](std::size_t bk) {
        std::uint32_t* a = at.data() + bk * n_ranks;
        rows_of(bk, [&](std::size_t t, std::uint64_t k) {
            const std::uint32_t q = static_cast<std::uint32_t>(k + t);
            out.flat[q] = ranks[k];
            out.after_pos[a[ranks[k]]++] = q + 1;
        });
    });
    return out;
}

void RowCounter::count(const std::uint32_t* flat, std::span<const std::uint32_t> occ) {
    std::uint32_t* counts = counts_.data();
    std::uint32_t* touched = touched_.data();
    std::size_t nt = n_touched_;
    const std::size_t n = occ.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The rows lie far apart in a large array (quest1M: 10 million
        // entries; a rank's rows a few kilobytes apart): fetch ahead.
        if (i + kRowPrefetch < n) __builtin_prefetch(flat + occ[i + kRowPrefetch]);
        const std::uint32_t p = occ[i];
        for (std::uint32_t q = p;; ++q) {
            const std::uint32_t id = flat[q];
            if (id == kRowEnd) break;
            touched[nt] = id;
            nt += counts[id]++ == 0;
        }
    }
    n_touched_ = nt;
}

void RowCounter::count_weighted(const std::uint32_t* flat, std::span<const std::uint32_t> occ,
                                const std::uint32_t* weight) {
    std::uint32_t* counts = counts_.data();
    std::uint32_t* touched = touched_.data();
    std::size_t nt = n_touched_;
    const std::size_t n = occ.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kRowPrefetch < n) __builtin_prefetch(flat + occ[i + kRowPrefetch]);
        const std::uint32_t p = occ[i];
        const std::uint32_t wt = weight[i];
        for (std::uint32_t q = p;; ++q) {
            const std::uint32_t id = flat[q];
            if (id == kRowEnd) break;
            const std::uint32_t before = counts[id];
            touched[nt] = id;
            nt += before == 0;
            counts[id] = before + wt;
        }
    }
    n_touched_ = nt;
}

void RowCounter::frequent(std::uint64_t min_count, Vec<std::uint32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < n_touched_; ++i)
        if (counts_[touched_[i]] >= min_count) out.push_back(touched_[i]);
    std::sort(out.begin(), out.end());
}

void RowCounter::deliver(const std::uint32_t* flat, std::span<const std::uint32_t> occ,
                         std::span<const std::uint32_t> keep, TidWord* const* out) {
    for (std::size_t i = 0; i < keep.size(); ++i) slot_[keep[i]] = static_cast<std::int32_t>(i);
    const std::int32_t* slot = slot_.data();
    const std::size_t n = occ.size();
    for (std::size_t q = 0; q < n; ++q) {
        if (q + kRowPrefetch < n) __builtin_prefetch(flat + occ[q + kRowPrefetch]);
        const std::uint64_t bit = std::uint64_t{1} << (q % 64);
        const std::size_t w = q / 128;
        const bool hi = (q % 128) >= 64;
        for (std::uint32_t p = occ[q];; ++p) {
            const std::uint32_t id = flat[p];
            if (id == kRowEnd) break;
            const std::int32_t s = slot[id];
            if (s < 0) continue;
            if (hi)
                out[s][w].hi |= bit;
            else
                out[s][w].lo |= bit;
        }
    }
    for (const std::uint32_t id : keep) slot_[id] = -1;
}

void RowCounter::load(const std::uint32_t* counts, std::size_t from, std::size_t to) {
    for (std::size_t id = from; id < to; ++id) {
        const std::uint32_t n = counts[id];
        counts_[id] = n;
        touched_[n_touched_] = static_cast<std::uint32_t>(id);
        n_touched_ += n != 0;
    }
}

void RowCounter::clear() {
    for (std::size_t i = 0; i < n_touched_; ++i) counts_[touched_[i]] = 0;
    n_touched_ = 0;
}

RowChildren RowCounter::project(const BranchRows& rows, std::span<const std::uint32_t> occ,
                                std::span<const std::uint32_t> keep, OccArena& arena, bool with_rows) {
    RowChildren ch;
    const std::size_t k = keep.size();
    ch.n = k;
    if (k == 0) return ch;
    std::uint32_t* item = arena.take(k);
    std::uint32_t* support = arena.take(k);
    std::uint32_t* start = arena.take(k);
    std::uint32_t* n_occ = arena.take(k);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t id = keep[i];
        item[i] = rows.item[id];
        support[i] = counts_[id];
        start[i] = static_cast<std::uint32_t>(total);
        n_occ[i] = 0;
        total += counts_[id];
    }
    ch.rows.item = item;
    ch.support = support;
    ch.occ_start = start;
    ch.n_occ = n_occ;
    if (!with_rows) return ch;
    // The cut rows are no longer than the parent's, whose positions fit.
    LODVEN_ENSURE(total + occ.size() < kRowEnd, "cut rows fit 32-bit positions");
    std::uint32_t* flat = arena.take(static_cast<std::size_t>(total + occ.size()));
    std::uint32_t* pos_all = arena.take(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < k; ++i) slot_[keep[i]] = static_cast<std::int32_t>(i);
    const std::uint32_t* src = rows.flat;
    const std::int32_t* slot = slot_.data();
    std::uint32_t pos = 0;
    const std::size_t n_rows = occ.size();
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (r + kRowPrefetch < n_rows) __builtin_prefetch(src + occ[r + kRowPrefetch]);
        const std::uint32_t p = occ[r];
        const std::uint32_t b = pos;
        for (std::uint32_t q = p; src[q] != kRowEnd; ++q) {
            const std::int32_t s = slot[src[q]];
            if (s < 0) continue;
            flat[pos] = static_cast<std::uint32_t>(s);
            pos_all[start[s] + n_occ[s]++] = ++pos;
        }
        if (pos == b) continue;
        // Nothing follows the row's last id: its occurrence (the last one
        // it was given) goes.
        --n_occ[flat[pos - 1]];
        flat[pos++] = kRowEnd;
    }
    for (std::size_t i = 0; i < k; ++i) slot_[keep[i]] = -1;
    ch.rows.flat = flat;
    ch.occ = pos_all;
    return ch;
}

void OccSplit::count(const OccRows& rows, std::span<const std::uint32_t> occ,
                     std::span<const std::uint32_t> ranks, std::uint32_t* counts) {
    if (ranks.empty()) return;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        slot_[ranks[i]] = static_cast<std::int32_t>(i);
        counts[i] = 0;
    }
    const std::uint32_t last = ranks.back();
    const std::uint32_t* flat = rows.flat.data();
    const std::int32_t* slot = slot_.data();
    for (const std::uint32_t p : occ) {
        // Ranks ascend and the end mark exceeds every rank.
        for (std::uint32_t q = p; flat[q] <= last; ++q) {
            const std::int32_t s = slot[flat[q]];
            if (s >= 0) ++counts[s];
        }
    }
    for (const std::uint32_t r : ranks) slot_[r] = -1;
}

void OccSplit::count_all(const OccRows& rows, std::span<const std::uint32_t> occ, std::uint32_t* counts,
                         Vec<std::uint32_t>& touched) {
    const std::uint32_t* flat = rows.flat.data();
    for (const std::uint32_t p : occ)
        for (std::uint32_t q = p; flat[q] != kRowEnd; ++q)
            if (counts[flat[q]]++ == 0) touched.push_back(flat[q]);
}

void OccSplit::deliver(const OccRows& rows, std::span<const std::uint32_t> occ,
                       std::span<const std::uint32_t> ranks, std::span<std::uint32_t* const> out,
                       bool row_starts) {
    LODVEN_ENSURE(out.size() == ranks.size(), "one output per candidate");
    cur_.resize(ranks.size());
    std::uint32_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        if (!out[i]) continue;
        slot_[ranks[i]] = static_cast<std::int32_t>(i);
        cur_[i] = out[i];
        last = ranks[i];
        any = true;
    }
    if (!any) return;
    const std::uint32_t* flat = rows.flat.data();
    const std::int32_t* slot = slot_.data();
    std::uint32_t** cur = cur_.data();
    if (row_starts) {
        // Lists of row starts hand on the occurrence itself.
        for (const std::uint32_t p : occ) {
            for (std::uint32_t q = p; flat[q] <= last; ++q) {
                const std::int32_t s = slot[flat[q]];
                if (s >= 0) *cur[s]++ = p;
            }
        }
    } else {
        for (const std::uint32_t p : occ) {
            for (std::uint32_t q = p; flat[q] <= last; ++q) {
                const std::int32_t s = slot[flat[q]];
                if (s >= 0) *cur[s]++ = q + 1;
            }
        }
    }
    for (std::size_t i = 0; i < ranks.size(); ++i)
        if (out[i]) slot_[ranks[i]] = -1;
}

void occ_of_space(const OccRows& rows, const TidWord* bits, std::size_t n_words, const std::uint32_t* pos,
                  std::uint32_t rank, std::uint32_t* out) {
    // The rows' positions first, then each row read to just past `rank`,
    // the row kRowPrefetch ahead fetched meanwhile (the rows lie far apart).
    const std::size_t n = tid_select(bits, n_words, pos, out);
    const std::uint32_t* flat = rows.flat.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kRowPrefetch < n) __builtin_prefetch(flat + out[i + kRowPrefetch]);
        out[i] = rows.after(out[i], rank);
    }
}

std::size_t tid_select(const TidWord* bits, std::size_t n_words, const std::uint32_t* from, std::uint32_t* out) {
    std::uint32_t* o = out;
    each_bit(bits, 0, n_words, [&](std::size_t t) { *o++ = from[t]; });
    return static_cast<std::size_t>(o - out);
}

void occ_row_starts(const OccRows& rows, const TidWord* bits, std::size_t w0, std::size_t w1, std::uint32_t* out) {
    each_bit(bits, w0, w1, [&](std::size_t t) { *out++ = rows.row_start[t]; });
}

// ---------------------------------------------------------------------------

void FlatBudget::add(std::uint64_t items) {
    const std::uint64_t now = __atomic_add_fetch(&total_, items, __ATOMIC_RELAXED);
    if (now > kMaxFlatItems) throw_itemset_overflow();
}

}  // namespace lodven

namespace lodven {

void occ_of_class_bits(const OccRows& rows, const TidSpace& sp, const TidWord* bits, std::uint32_t rank,
                       TidStack& stack, std::uint32_t* out) {
    const TidSpace* s = &sp;
    while (!s->pos) {
        LODVEN_ENSURE(s->parent && s->mask, "a packed space without its parent");
        TidWord* up = stack.take(s->parent->words);
        tid_expand(bits, s->mask, s->parent->words, up);
        bits = up;
        s = s->parent;
    }
    occ_of_space(rows, bits, s->words, s->pos, rank, out);
}

ClassForm class_form(const WalkSettings& c, bool rows_ok, std::size_t words, std::uint64_t support, std::size_t k,
                     std::size_t depth) {
    const bool can_pack = support > 0 && tid_words(static_cast<std::size_t>(support)) < words;
    rows_ok = rows_ok && c.rows;
    switch (c.policy) {
    case TidPolicy::bitsets:
        return ClassForm::same;
    case TidPolicy::lists:
        return rows_ok ? ClassForm::rows : ClassForm::same;
    case TidPolicy::packed:
        return can_pack ? ClassForm::packed : ClassForm::same;
    case TidPolicy::mixed:
        if (depth % 3 == 0 && rows_ok) return ClassForm::rows;
        if (depth % 3 == 1 && can_pack) return ClassForm::packed;
        return ClassForm::same;
    case TidPolicy::automatic:
        break;
    }
    if (rows_ok && prefer_lists(TidPolicy::automatic, c.rows, support, std::uint64_t{k} * words, kPrefetchedEntryWords))
        return ClassForm::rows;
    if (can_pack && 2 * tid_words(static_cast<std::size_t>(support)) <= words) return ClassForm::packed;
    return ClassForm::same;
}

bool first_on_rows(const WalkSettings& c, std::size_t r, std::uint64_t s, std::size_t k, bool has_bits) {
    if (!c.rows) return false;
    if (!has_bits) return true;
    switch (c.policy) {
    case TidPolicy::lists:
        return true;
    case TidPolicy::mixed:
        return r % 2 == 0;
    case TidPolicy::bitsets:
    case TidPolicy::packed:
        return false;
    case TidPolicy::automatic:
        break;
    }
    return prefer_lists(TidPolicy::automatic, c.rows, s, std::uint64_t{k} * c.n_words, kPrefetchedEntryWords);
}

bool deliver_to_bits(const WalkSettings& c, const RowCounter& counter, std::span<const std::uint32_t> keep,
                     std::size_t n_occ, std::size_t depth) {
    switch (c.policy) {
    case TidPolicy::lists:
        return false;
    case TidPolicy::mixed:
        return depth % 2 == 1;
    case TidPolicy::bitsets:
    case TidPolicy::packed:
        return true;
    case TidPolicy::automatic:
        break;
    }
    if (n_occ == 0) return false;
    // The members' classes cost k^2 / 2 intersections of the occurrences'
    // words as bitsets; on rows, each row of l entries is read l^2 / 2
    // times over (a scan per member from its position on), an entry at
    // kPrefetchedEntryWords.
    double entries = 0;
    for (const std::uint32_t id : keep) entries += counter[id];
    const double k = static_cast<double>(keep.size());
    const double n = static_cast<double>(n_occ);
    const double len = entries / n;
    return k * k * static_cast<double>(tid_words(n_occ)) < kPrefetchedEntryWords * n * len * len;
}

TidSpace deliver_class(TidStack& bits, RowCounter& counter, Vec<ClassMember>& members, ClassScratch& s,
                       const BranchRows& rows, std::span<const std::uint32_t> occ,
                       std::span<const std::uint32_t> keep, bool global) {
    const std::size_t words = tid_words(occ.size());
    s.dst.resize(keep.size());
    for (std::size_t i = 0; i < keep.size(); ++i) {
        TidWord* o = bits.take(words);
        std::fill(o, o + words, TidWord{0, 0});
        s.dst[i] = o;
        const std::uint32_t id = keep[i];
        members.push_back(ClassMember{counter[id], rows.item[id], o, global ? id : kNoRank});
    }
    counter.deliver(rows.flat, occ, keep, s.dst.data());
    return TidSpace{words, global ? occ.data() : nullptr, nullptr, nullptr, global};
}


namespace {

// A pair table with room for n ranks (nothing counted yet).
PairTable empty_pairs(std::size_t n) {
    PairTable t;
    t.row_words = (n + 63) / 64;
    t.bits = make_vec<std::uint64_t>(checked_mul(n, t.row_words));
    t.later = Vec<Vec<std::uint32_t>>(n);
    t.count = Vec<Vec<std::uint64_t>>(n);
    return t;
}

// Each pair's bit in the row of its later rank too, once the later lists
// are complete.
void mirror_pairs(PairTable& t) {
    for (std::size_t r = 0; r < t.later.size(); ++r)
        for (const std::uint32_t j : t.later[r]) t.bits[j * t.row_words + r / 64] |= std::uint64_t{1} << (r % 64);
}

// Rank r's frequent later pairs, from the counts of its later ranks j at
// cnt[j] (every j in (r, n)).
template <class Count>
void keep_pairs(PairTable& t, std::size_t r, std::size_t n, std::uint64_t min_count, Count&& cnt) {
    std::uint64_t* row = t.bits.data() + r * t.row_words;
    for (std::size_t j = r + 1; j < n; ++j) {
        const std::uint64_t x = cnt(j);
        if (x < min_count) continue;
        row[j / 64] |= std::uint64_t{1} << (j % 64);
        t.later[r].push_back(static_cast<std::uint32_t>(j));
        t.count[r].push_back(x);
    }
}

}  // namespace

std::optional<PairTable> count_pairs(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count) {
    const std::size_t n = items.size();
    if (n > kMaxPairRanks) return std::nullopt;
    PairTable t = empty_pairs(n);
    Vec<const TidWord*> src = make_vec<const TidWord*>(n);
    for (std::size_t j = 0; j < n; ++j) src[j] = items[j].bitset.data();
    // Every rank's bits after each block: a pair's count stops once it
    // plus the fewer remaining bits of its two ranks cannot reach
    // min_count, early for the many ranks held by few more rows than that.
    const std::size_t n_blocks = n_words / kTidBlockWords + 1;
    Vec<std::uint32_t> rest = make_vec<std::uint32_t>(checked_mul(n, n_blocks));
    Vec<const std::uint32_t*> rest_of = make_vec<const std::uint32_t*>(n);
    parallel_each(n, [&](std::size_t j) {
        tid_block_rest(src[j], n_words, rest.data() + j * n_blocks);
        rest_of[j] = rest.data() + j * n_blocks;
    }, 16);
    // Rank r counts its n - r - 1 later ranks: the work falls with r, so
    // every rank is a task of its own.
    parallel_tasks(n, [&](std::size_t r) {
        const std::size_t k = n - r - 1;
        if (k == 0 || tid_count(src[r], n_words) < min_count) return;
        Vec<std::uint64_t> cnt = make_vec<std::uint64_t>(k);
        tid_count_many_rest(src[r], n_words, src.data() + r + 1, k, min_count, rest_of[r], rest_of.data() + r + 1,
                            cnt.data());
        std::uint64_t* row = t.bits.data() + r * t.row_words;
        for (std::size_t i = 0; i < k; ++i) {
            if (cnt[i] < min_count) continue;
            const std::size_t j = r + 1 + i;
            row[j / 64] |= std::uint64_t{1} << (j % 64);
            t.later[r].push_back(static_cast<std::uint32_t>(j));
            t.count[r].push_back(cnt[i]);
        }
    });
    mirror_pairs(t);
    return t;
}

double pairs_rows_cost(const OccRows& rows) {
    double pairs = 0;
    const std::size_t n_rows = rows.row_start.size();
    for (std::size_t t = 0; t < n_rows; ++t) {
        const std::size_t e = t + 1 < n_rows ? rows.row_start[t + 1] : rows.flat.size();
        const double l = static_cast<double>(e - rows.row_start[t] - 1);
        pairs += l * (l - 1) / 2;
    }
    return kPairIncrementWords * pairs;
}

std::optional<PairTable> count_pairs(const OccRows& rows, std::size_t n, std::uint64_t min_count) {
    // A few tasks, each a run of rows and a triangle of its own: one per
    // 2^18 entries, at most one per thread.
    return pairs_detail::count_pairs_in(
        rows, n, min_count, std::clamp<std::size_t>(rows.flat.size() / (std::size_t{1} << 18), 1, pool_threads()));
}

namespace pairs_detail {

std::optional<PairTable> count_pairs_in(const OccRows& rows, std::size_t n, std::uint64_t min_count,
                                        std::size_t n_tasks) {
    // (With min_count 0 every pair is frequent, also those no row holds.)
    if (n > kMaxPairRanks || min_count == 0) return std::nullopt;
    n_tasks = std::max<std::size_t>(n_tasks, 1);
    PairTable t = empty_pairs(n);
    const std::uint32_t* flat = rows.flat.data();
    if (n <= kTrianglePairRanks) {
        // Pair (a, b), a < b, at off(a) + b - a - 1.
        const std::size_t cells = n * (n - 1) / 2;
        Vec<std::size_t> off = make_vec<std::size_t>(n + 1);
        for (std::size_t a = 0; a < n; ++a) off[a + 1] = off[a] + (n - a - 1);
        const std::size_t n_rows = rows.row_start.size();
        Vec<Vec<std::uint32_t>> tri(n_tasks);
        parallel_each(n_tasks, [&](std::size_t k) {
            tri[k] = make_vec<std::uint32_t>(cells);
            std::uint32_t* c = tri[k].data();
            const std::size_t t0 = n_rows * k / n_tasks, t1 = n_rows * (k + 1) / n_tasks;
            const std::uint32_t* p = flat + (t0 < n_rows ? rows.row_start[t0] : rows.flat.size());
            const std::uint32_t* end = flat + (t1 < n_rows ? rows.row_start[t1] : rows.flat.size());
            while (p < end) {
                // A row's ranks ascend, each below n (both checked before
                // any is counted): pair (a, b) at c[off(a) + (b - a - 1)],
                // in range. A repeated or descending rank would wrap
                // b - a - 1 and write outside the triangle.
                const std::uint32_t* q = p;
                for (; *q != kRowEnd; ++q) {
                    if (*q >= n) [[unlikely]]
                        fail_index(*q, n);
                    if (q > p && *q <= q[-1]) [[unlikely]]
                        fail(fmt::format("pair counting met rank {} after rank {} in a row", *q, q[-1]));
                }
                for (const std::uint32_t* a = p; a < q; ++a) {
                    std::uint32_t* base = c + off[*a];
                    const std::uint32_t past = *a + 1;
                    for (const std::uint32_t* b = a + 1; b < q; ++b) ++base[*b - past];
                }
                p = q + 1;
            }
        });
        // Sum the triangles into the first, in slices.
        if (n_tasks > 1)
            parallel_each((cells + 4095) / 4096, [&](std::size_t sl) {
                const std::size_t i0 = sl * 4096, i1 = std::min(cells, i0 + 4096);
                std::uint32_t* d = tri[0].data();
                for (std::size_t k = 1; k < n_tasks; ++k)
                    for (std::size_t i = i0; i < i1; ++i) d[i] += tri[k][i];
            });
        const std::uint32_t* d = tri[0].data();
        parallel_each(n, [&](std::size_t r) {
            keep_pairs(t, r, n, min_count, [&](std::size_t j) { return std::uint64_t{d[off[r] + j - r - 1]}; });
        }, 16);
        mirror_pairs(t);
        return t;
    }
    // Rank by rank: the later ranks of each row that holds it, counted in a
    // count per rank (all zero between ranks) and read back where counted.
    struct Counts {
        Vec<std::uint32_t> cnt, touched;
    };
    parallel_blocks(n, 16, [&](std::size_t r0, std::size_t r1) {
        Counts s{make_vec<std::uint32_t>(n), Vec<std::uint32_t>()};
        for (std::size_t r = r0; r < r1; ++r) {
            s.touched.clear();
            for (const std::uint32_t p : rows.after_of(r))
                for (std::uint32_t q = p; flat[q] != kRowEnd; ++q) {
                    const std::uint32_t j = flat[q];
                    if (j >= n) [[unlikely]]
                        fail_index(j, n);
                    if (s.cnt[j]++ == 0) s.touched.push_back(j);
                }
            // Only the frequent ones are sorted (a tenth of those met on
            // retail).
            std::size_t k = 0;
            for (const std::uint32_t j : s.touched)
                if (s.cnt[j] >= min_count) s.touched[k++] = j;
                else s.cnt[j] = 0;
            s.touched.resize(k);
            std::sort(s.touched.begin(), s.touched.end());
            std::uint64_t* row = t.bits.data() + r * t.row_words;
            for (const std::uint32_t j : s.touched) {
                row[j / 64] |= std::uint64_t{1} << (j % 64);
                t.later[r].push_back(j);
                t.count[r].push_back(std::exchange(s.cnt[j], 0u));
            }
        }
    });
    mirror_pairs(t);
    return t;
}

}  // namespace pairs_detail

std::optional<PairTable> first_level_pairs(std::span<const ItemTidset> items, std::size_t n_words,
                                           const OccRows* rows, std::size_t first_bits, std::uint64_t min_count) {
    const std::size_t n = items.size();
    if (rows && (first_bits > 0 || pairs_rows_cost(*rows) < pairs_bits_cost(n, n_words)))
        return count_pairs(*rows, n, min_count);
    if (first_bits > 0) return std::nullopt;
    return count_pairs(items, n_words, min_count);
}

std::size_t tidset_words(std::span<const ItemTidset> items) {
    const std::size_t n_words = items.empty() ? 0 : items[0].bitset.n_words();
    for (const ItemTidset& x : items)
        if (x.bitset.n_words() != n_words) fail("tidsets of one call differ in length");
    return n_words;
}

FlatItemsets mine_tidsets(TransactionReader& in, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len, CsrCount counting,
                          TidsetMiner miner) {
    if (in.empty()) return FlatItemsets{};
    auto ranking = in.rank_items(min_count, counting);
    if (!ranking) return FlatItemsets{};
    const Vec<ItemTidset> sets = item_tidsets(in, *ranking);
    ranking.reset();
    return miner(sets, min_count, max_len);
}

std::size_t first_bitset_rank(const OccRows& rows, std::size_t n_ranks, std::size_t n_words,
                              std::uint64_t min_count) {
    for (std::size_t r = 0; r + 1 < n_ranks; ++r) {
        const std::uint64_t s = rows.after_of(r).size();
        if (s < min_count) continue;
        if (!prefer_lists(TidPolicy::automatic, &rows, s, std::uint64_t{n_ranks - r - 1} * n_words,
                          kPrefetchedEntryWords))
            return r;
    }
    return n_ranks;
}

bool rows_may_pay(std::span<const std::uint64_t> count_of_rank, std::size_t n_rows, std::uint64_t min_count) {
    const std::size_t n_ranks = count_of_rank.size();
    if (n_rows == 0 || n_ranks < 2) return false;
    double entries = 0;
    for (const std::uint64_t x : count_of_rank) entries += static_cast<double>(x);
    // Over all rows, some of which may hold no frequent item: rows look
    // cheaper than they are, never dearer.
    OccRows probe;
    probe.mean_len = entries / static_cast<double>(n_rows);
    const std::size_t n_words = tid_words(n_rows);
    for (std::size_t r = 0; r + 1 < n_ranks; ++r) {
        if (count_of_rank[r] < min_count) continue;
        return prefer_lists(TidPolicy::automatic, &probe, count_of_rank[r], std::uint64_t{n_ranks - r - 1} * n_words,
                            kPrefetchedEntryWords);
    }
    return false;
}

bool rows_may_pay(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count) {
    Vec<std::uint64_t> support = make_vec<std::uint64_t>(items.size());
    parallel_each(items.size(), [&](std::size_t r) { support[r] = tid_count(items[r].bitset.data(), n_words); }, 64);
    return rows_may_pay(support, n_words * 128, min_count);
}

bool head_pays(std::uint64_t first_rows, std::uint64_t item_rows, std::size_t head) {
    if (head == 0 || item_rows == 0) return false;
    return static_cast<double>(first_rows) >= kHeadRowShare * static_cast<double>(item_rows);
}

std::uint64_t rows_holding_first(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends) {
    // Rank 0 is a row's first rank where the row holds it.
    std::uint64_t held = 0, b = 0;
    for (const std::uint64_t e : ends) {
        held += e > b && ranks[b] == 0;
        b = e;
    }
    return held;
}

std::uint64_t rows_holding_any(std::span<const std::uint64_t> ends) {
    std::uint64_t held = 0, b = 0;
    for (const std::uint64_t e : ends) {
        held += e > b;
        b = e;
    }
    return held;
}

std::size_t head_of(const FirstLevelPlan& plan, std::size_t n_ranks, std::uint64_t first_rows,
                    std::uint64_t item_rows) {
    const std::size_t head = head_size(n_ranks);
    return !plan.walk_rows && head_pays(first_rows, item_rows, head) ? head : 0;
}

FirstLevelPlan plan_first_level(std::span<const std::uint64_t> count_of_rank, std::size_t n_rows,
                                std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    FirstLevelPlan p;
    p.walk_rows = !(max_len && *max_len < 2) && min_count != 0 && rows_may_pay(count_of_rank, n_rows, min_count);
    p.want_pairs = walk_counts_pairs(TidPolicy::automatic, min_count, max_len);
    p.pair_rows = p.want_pairs && pairs_rows_may_pay(count_of_rank, n_rows);
    return p;
}

FlatItemsets head_first(FlatItemsets walked, std::span<const std::uint32_t> head_items) {
    const std::size_t h = head_items.size();
    const std::size_t n = walked.supports.size();
    if (h == 0 || n == 0) return walked;
    LODVEN_ENSURE(h <= kHeadRanks, "a head of at most 16 items");
    const std::uint32_t* off = walked.offsets.data();
    const std::uint32_t* items = walked.items.data();
    // bit_of[id]: the head bit of item id (head_items[b] has bit b), or -1.
    std::uint32_t max_id = 0;
    for (const std::uint32_t id : head_items) max_id = std::max(max_id, id);
    Vec<std::int8_t> bit_of = make_vec<std::int8_t>(std::size_t{max_id} + 1, -1);
    for (std::size_t b = 0; b < h; ++b) bit_of[head_items[b]] = static_cast<std::int8_t>(b);
    // Each itemset's head items (a mask) and how many of its items come
    // before them.
    Vec<std::uint16_t> mask = make_vec<std::uint16_t>(n);
    Vec<std::uint32_t> body = make_vec<std::uint32_t>(n);
    parallel_blocks(n, 1 << 14, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            std::uint32_t e = off[i + 1];
            std::uint32_t m = 0;
            for (; e > off[i]; --e) {
                const std::uint32_t id = items[e - 1];
                const int b = id <= max_id ? bit_of[id] : -1;
                if (b < 0) break;
                m |= 1u << b;
            }
            mask[i] = static_cast<std::uint16_t>(m);
            body[i] = e - off[i];
        }
    });
    // The itemsets of each head mask with other items, in walk order; the
    // head's own itemsets (no other item) apart.
    const std::size_t n_masks = std::size_t{1} << h;
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    Vec<std::uint32_t> alone = make_vec<std::uint32_t>(n_masks, kNone);
    Vec<std::uint32_t> start = make_vec<std::uint32_t>(n_masks + 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (body[i] == 0)
            alone[mask[i]] = static_cast<std::uint32_t>(i);
        else
            ++start[mask[i] + 1];
    }
    for (std::size_t m = 0; m < n_masks; ++m) start[m + 1] += start[m];
    Vec<std::uint32_t> order = make_vec<std::uint32_t>(start[n_masks]);
    {
        Vec<std::uint32_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            if (body[i] != 0) order[at[mask[i]]++] = static_cast<std::uint32_t>(i);
    }
    // Rank order: a head itemset, the head itemsets that extend it (by a
    // later head item, depth first), then the itemsets that hold exactly its
    // head items and other items. The sequence of walked itemsets first
    // (four bytes each), then the copies in parallel: on ten million
    // itemsets (0.6 GB) a serial copy was most of an 8-thread call.
    Vec<std::uint32_t> seq = make_vec<std::uint32_t>(n);
    std::size_t k = 0;
    auto visit = [&](auto&& self, std::uint32_t m, std::size_t from) -> void {
        for (std::size_t b = from; b < h; ++b) {
            const std::uint32_t m2 = m | (1u << b);
            if (alone[m2] == kNone) continue;
            seq[k++] = alone[m2];
            self(self, m2, b + 1);
        }
        for (std::uint32_t j = start[m]; j < start[m + 1]; ++j) seq[k++] = order[j];
    };
    visit(visit, 0, 0);
    LODVEN_ENSURE(k == n, "every itemset of a head walk placed once");
    order = Vec<std::uint32_t>();
    FlatItemsets out;
    out.supports = OutVec<std::uint64_t>(n, 0u);
    out.offsets = OutVec<std::uint32_t>(n + 1, 0u);
    std::uint32_t* o = out.offsets.data();
    for (std::size_t i = 0; i < n; ++i) o[i + 1] = o[i] + (off[seq[i] + 1] - off[seq[i]]);
    LODVEN_ENSURE(o[n] == walked.items.size(), "every item of a head walk placed once");
    out.items = OutVec<std::uint32_t>(walked.items.size(), 0u);
    std::uint32_t* dst = out.items.data();
    std::uint64_t* sup = out.supports.data();
    parallel_blocks(n, 1 << 14, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            const std::uint32_t w = seq[i];
            sup[i] = walked.supports[w];
            // The head items go first: the walk wrote them last.
            const std::uint32_t a = off[w], bd = a + body[w], e = off[w + 1];
            std::memcpy(dst + o[i], items + bd, (e - bd) * sizeof(std::uint32_t));
            std::memcpy(dst + o[i] + (e - bd), items + a, (bd - a) * sizeof(std::uint32_t));
        }
    });
    return out;
}

double equal_pair_share(const PairTable& pairs, std::span<const std::uint64_t> support) {
    double n = 0, equal = 0;
    for (std::size_t r = 0; r < pairs.later.size(); ++r)
        for (std::size_t i = 0; i < pairs.later[r].size(); ++i) {
            const std::uint64_t x = pairs.count[r][i];
            n += 1;
            equal += x == support[r] || x == support[pairs.later[r][i]];
        }
    return n > 0 ? equal / n : 0.0;
}

PairTable pairs_head_last(const PairTable& pairs, std::size_t head) {
    const std::size_t n = pairs.later.size();
    auto moved = [&](std::size_t r) { return r < head ? r + (n - head) : r - head; };
    PairTable t = empty_pairs(n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < pairs.later[r].size(); ++i) {
            const std::size_t a = moved(r), b = moved(pairs.later[r][i]);
            const std::size_t lo = std::min(a, b), hi = std::max(a, b);
            t.later[lo].push_back(static_cast<std::uint32_t>(hi));
            t.count[lo].push_back(pairs.count[r][i]);
            t.bits[lo * t.row_words + hi / 64] |= std::uint64_t{1} << (hi % 64);
            t.bits[hi * t.row_words + lo / 64] |= std::uint64_t{1} << (lo % 64);
        }
    // Each list by ascending rank, its counts alongside.
    Vec<std::uint32_t> idx;
    Vec<std::uint32_t> later;
    Vec<std::uint64_t> count;
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t k = t.later[r].size();
        idx.resize(k);
        for (std::size_t i = 0; i < k; ++i) idx[i] = static_cast<std::uint32_t>(i);
        std::sort(idx.begin(), idx.end(), [&](std::uint32_t x, std::uint32_t y) { return t.later[r][x] < t.later[r][y]; });
        later.resize(k);
        count.resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            later[i] = t.later[r][idx[i]];
            count[i] = t.count[r][idx[i]];
        }
        std::copy(later.begin(), later.end(), t.later[r].begin());
        std::copy(count.begin(), count.end(), t.count[r].begin());
    }
    return t;
}

bool pairs_rows_may_pay(std::span<const std::uint64_t> count_of_rank, std::size_t n_rows) {
    if (n_rows == 0) return false;
    double entries = 0;
    for (const std::uint64_t x : count_of_rank) entries += static_cast<double>(x);
    const double mean = entries / static_cast<double>(n_rows);
    const double rows_at_least = kPairIncrementWords * static_cast<double>(n_rows) * mean * std::max(0.0, mean - 1) / 2;
    return rows_at_least < pairs_bits_cost(count_of_rank.size(), tid_words(n_rows));
}

RankedRowList joined_rows(TransactionReader& in, const FrequentItemRanking& ranking) {
    RankedRows rr = in.ranked_rows(ranking, RepeatedItems::keep);
    const std::size_t n_rows = rr.n_rows;
    // A CSR row may list an id twice: its rank is kept once (a tidset holds
    // the row once), each chunk compacted in place.
    parallel_each(rr.chunks.size(), [&](std::size_t ci) {
        RankedChunk& c = rr.chunks[ci];
        std::uint64_t begin = 0, w = 0;
        for (std::uint64_t& end : c.ends) {
            if (end < begin || end > c.ranks.size()) [[unlikely]]
                fail_index(end, c.ranks.size());
            const std::uint64_t row0 = w;
            for (std::uint64_t k = begin; k < end; ++k)
                if (w == row0 || c.ranks[k] != c.ranks[w - 1]) c.ranks[w++] = c.ranks[k];
            begin = end;
            end = w;
        }
    });
    // One list of rows: chunk ci's rows from its first row on, the chunks
    // copied in parallel.
    std::uint64_t entries = 0;
    std::size_t t = 0;
    Vec<std::uint64_t> at = make_vec<std::uint64_t>(rr.chunks.size() + 1);
    for (std::size_t ci = 0; ci < rr.chunks.size(); ++ci) {
        at[ci] = entries;
        const RankedChunk& c = rr.chunks[ci];
        entries += c.ends.empty() ? 0 : c.ends.back();
        t += c.ends.size();
    }
    if (t != n_rows) fail(fmt::format("ranked rows hold {} rows of {}", t, n_rows));
    RankedRowList out;
    out.ranks = make_vec<std::uint32_t>(static_cast<std::size_t>(entries));
    out.ends = make_vec<std::uint64_t>(n_rows);
    parallel_each(rr.chunks.size(), [&](std::size_t ci) {
        RankedChunk& c = rr.chunks[ci];
        const std::size_t n = c.ends.empty() ? 0 : static_cast<std::size_t>(c.ends.back());
        if (n) std::memcpy(out.ranks.data() + at[ci], c.ranks.data(), n * sizeof(std::uint32_t));
        check_index(ci * kChunkRows + c.ends.size(), n_rows + 1);
        for (std::size_t i = 0; i < c.ends.size(); ++i) out.ends[ci * kChunkRows + i] = at[ci] + c.ends[i];
        c = RankedChunk();
    });
    return out;
}

RowsFirstLevel rows_first_level(TransactionReader& in, const FrequentItemRanking& ranking, std::uint64_t min_count,
                                bool all_bits, std::uint64_t row_positions) {
    RowsFirstLevel out;
    const std::size_t n_ranks = ranking.item_of_rank.size();
    const RankedRowList rl = joined_rows(in, ranking);
    out.n_words = tid_words(rl.ends.size());
    out.item_rows = rows_holding_any(rl.ends);
    out.rows = occ_rows_of_ranked(rl.ranks, rl.ends, ranking.item_of_rank, row_positions);
    out.first_bitset = out.rows && !all_bits ? first_bitset_rank(*out.rows, n_ranks, out.n_words, min_count) : 0;
    out.sets = tidsets_of_rows(rl.ranks, rl.ends, ranking.item_of_rank, out.first_bitset);
    return out;
}

FlatItemsets mine_tidsets_on_rows(TransactionReader& in, std::uint64_t min_count,
                                  std::optional<std::uint64_t> max_len, CsrCount counting,
                                  TidsetMiner whole, RowsMiner miner, HeadWalk head_walk,
                                  std::uint64_t row_positions) {
    if (in.empty()) return FlatItemsets{};
    // Rows list only the items a row holds: with min_count 0 every
    // candidate is frequent, and below two items nothing is extended.
    if (min_count == 0 || (max_len && *max_len < 2)) return mine_tidsets(in, min_count, max_len, counting, whole);
    // The counts span the ids the data holds (see item_span); they are kept
    // for the choice of a first level below.
    Vec<std::uint64_t> counts = in.count_items(counting);
    Vec<std::uint64_t> kept = counts;
    const std::size_t n_ids = counts.size();
    auto ranking = rank_frequent_items(std::move(counts), min_count, n_ids);
    if (!ranking) return FlatItemsets{};
    // Rows cost a sort of every transaction and two passes over the
    // entries (a third of T40I10D100K's mining at 1%); they serve the ranks
    // whose first-level class is cheaper to count on them, and sparse
    // branches below those. When not even the most frequent rank would
    // count on rows, no rank will, nor will a branch below (a class packed
    // to a node's transactions costs support / 128 words per candidate,
    // less than any scan of its rows), and the first level is bitsets alone.
    // Without rows for the walk, they are still read where the frequent
    // pairs cost less on them than on the bitsets (500,000 rows of 15 items:
    // a second against two billion words), then dropped.
    Vec<std::uint64_t> count_of_rank = make_vec<std::uint64_t>(ranking->item_of_rank.size());
    for (std::size_t r = 0; r < count_of_rank.size(); ++r)
        count_of_rank[r] = kept[static_cast<std::size_t>(ranking->item_of_rank[r])];
    kept = Vec<std::uint64_t>();
    const FirstLevelPlan plan = plan_first_level(count_of_rank, in.n_rows(), min_count, max_len);
    const std::size_t n = ranking->item_of_rank.size();
    // The miner's last step, on a walk with the head last, reads each item's
    // rank.
    Vec<std::int32_t> rank_of_item;
    if (head_walk.finish) rank_of_item = ranking->rank_of_item;
    Vec<ItemTidset> sets;
    std::size_t n_words = 0;
    std::uint64_t item_rows = 0;
    std::optional<OccRows> rows;
    std::optional<PairTable> pairs;
    if (!plan.reads_rows()) {
        sets = item_tidsets(in, *ranking, &item_rows);
        ranking.reset();
        n_words = tid_words(in.n_rows());
        if (plan.want_pairs) pairs = first_level_pairs(sets, n_words, nullptr, 0, min_count);
    } else {
        RowsFirstLevel first = rows_first_level(in, *ranking, min_count, !plan.walk_rows, row_positions);
        ranking.reset();
        sets = std::move(first.sets);
        n_words = first.n_words;
        item_rows = first.item_rows;
        if (plan.want_pairs)
            pairs = first_level_pairs(sets, n_words, first.rows ? &*first.rows : nullptr, first.first_bitset, min_count);
        if (plan.walk_rows) rows = std::move(first.rows);
    }
    // A walk on bitsets alone takes its head last (see head_first) where its
    // miner can; the equal-support miner not where many pairs tie (mushroom:
    // 22% to 31% of them, its own walk promotes a third of Eclat's
    // intersections away). A walk whose rows were refused (positions past
    // 32 bits) keeps its plan: bitsets throughout, without the head.
    std::size_t head = 0;
    if (head_walk.lexicographic && !plan.walk_rows)
        head = head_of(plan, n, tid_count(sets[0].bitset.data(), n_words), item_rows);
    if (head && head_walk.max_equal_pairs < 1.0 && pairs) {
        Vec<std::uint64_t> support = make_vec<std::uint64_t>(n);
        parallel_each(n, [&](std::size_t r) { support[r] = tid_count(sets[r].bitset.data(), n_words); }, 16);
        if (equal_pair_share(*pairs, support) > head_walk.max_equal_pairs) head = 0;
    }
    if (!head)
        return miner(sets, n_words, min_count, max_len, rows ? &*rows : nullptr, pairs ? &*pairs : nullptr, 0);
    Vec<std::uint32_t> head_items = make_vec<std::uint32_t>(head);
    for (std::size_t b = 0; b < head; ++b) head_items[b] = static_cast<std::uint32_t>(sets[b].item);
    std::rotate(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(head), sets.end());
    if (pairs) pairs = pairs_head_last(*pairs, head);
    FlatItemsets got = head_first(
        head_walk.lexicographic(sets, n_words, min_count, max_len, nullptr, pairs ? &*pairs : nullptr, head), head_items);
    return head_walk.finish ? head_walk.finish(std::move(got), rank_of_item, min_count, max_len) : got;
}

}  // namespace lodven
