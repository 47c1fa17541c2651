#include "miner.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_sort.h>

#include "eclat.hpp"
#include "fpgrowth.hpp"
#include "negfin.hpp"
#include "pool.hpp"
#include "tidset.hpp"

namespace lodven {
namespace {

constexpr std::uint32_t kMaxSlots = std::numeric_limits<std::uint32_t>::max();

// Rows are laid out in chunks of this many transactions: a multiple of 128,
// so chunks set disjoint words of the tid-bitsets.
constexpr std::size_t kRowChunk = 8192;

// The frequent ranks of every transaction in ascending transaction-id order,
// ascending and without repeats inside a row, in chunks of kRowChunk rows:
// row i of a chunk holds ranks[ends[i-1] .. ends[i]) (from 0 for i = 0).
struct RankRows {
    Vec<RankedChunk> chunks;
    std::size_t n_rows = 0;
    std::uint64_t n_entries = 0;
    std::size_t n_ranks = 0;
    bool repeats = false;  // some transaction held an item more than once

    template <class F>
    void for_each_row_in(std::size_t ci, F&& f) const {
        const RankedChunk& c = chunks[ci];
        std::uint64_t begin = 0;
        for (std::size_t i = 0; i < c.ends.size(); ++i) {
            f(ci * kRowChunk + i, std::span<const std::uint32_t>(c.ranks.data() + begin, c.ends[i] - begin));
            begin = c.ends[i];
        }
    }
};

// Item id -> rank (-1 when not frequent): a table by id when the ids are
// dense enough, a hash map otherwise (working memory follows the stored
// items, not the largest id).
class RankLookup {
public:
    bool direct = true;
    Vec<std::int32_t> table;
    HashMap<std::int32_t, std::int32_t> map;

    std::int32_t operator()(std::int32_t item) const {
        if (direct) return table[static_cast<std::size_t>(item)];
        const auto it = map.find(item);
        return it == map.end() ? -1 : it->second;
    }
};

struct ItemCount {
    std::int32_t item;
    std::uint64_t count;
};

// The items of a mining run: those stored at least min_count times, ranked
// by ascending occurrence count (an item stored twice in one transaction
// counts twice here; rank 0 is the least frequent item).
struct StreamRanking {
    Vec<std::int32_t> item_of_rank;
    Vec<std::uint64_t> count_of_rank;
    RankLookup rank_of;
};

// Ascending count; equal counts by ascending item id.
void sort_ascending_counts(Vec<ItemCount>& v) {
    if (v.size() <= 20)
        insertion_sort(v.data(), v.size(), [](const ItemCount& a, const ItemCount& b) { return a.count < b.count; });
    else
        std::sort(v.begin(), v.end(), [](const ItemCount& a, const ItemCount& b) {
            return a.count != b.count ? a.count < b.count : a.item < b.item;
        });
}

// Replaces every rank of `flat` by its item id.
void ranks_to_items(FlatItemsets& flat, std::span<const std::int32_t> item_of_rank) {
    parallel_blocks(flat.items.size(), std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
            const std::uint32_t r = flat.items[k];
            check_index(r, item_of_rank.size());
            flat.items[k] = static_cast<std::uint32_t>(item_of_rank[r]);
        }
    });
}

}  // namespace

std::uint64_t stream_min_count(double min_support, std::uint64_t n_transactions) {
    const double x = std::ceil(min_support * static_cast<double>(n_transactions));
    std::uint64_t c;
    if (!(x >= 0.0))
        c = 0;  // NaN and negative values
    else if (x >= 18446744073709551616.0)
        c = std::numeric_limits<std::uint64_t>::max();
    else
        c = static_cast<std::uint64_t>(x);
    return std::max<std::uint64_t>(c, 1);
}

TransactionStream::TransactionStream(std::uint64_t n_items, std::uint64_t hint) : n_items_(n_items) {
    if (hint == 0) return;
    if (hint > slot_of_.max_size()) fail("Hash table capacity overflow");
    // A table the machine cannot hold is refused before it is made: the
    // allocation itself may succeed on an overcommitting system and the
    // table's control bytes (one per slot, written at once) would then
    // exhaust memory instead of failing.
    constexpr std::size_t kPerSlot = sizeof(std::pair<const std::int64_t, std::uint32_t>) + 1;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 &&
        hint > static_cast<std::uint64_t>(pages) / kPerSlot * static_cast<std::uint64_t>(page))
        throw_out_of_memory(hint > std::numeric_limits<std::size_t>::max() / kPerSlot
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(hint) * kPerSlot);
    slot_of_.reserve(static_cast<std::size_t>(hint));
}

void TransactionStream::reset() {
    slot_of_ = HashMap<std::int64_t, std::uint32_t>();
    id_of_slot_ = Vec<std::int64_t>();
    in_order_ = 0;
    items_.clear();
    segments_.clear();
    n_rows_ = 0;
    max_item_ = -1;
}

std::uint32_t TransactionStream::slot_for(std::int64_t id) {
    const std::size_t n_slots = id_of_slot_.size();
    const std::int64_t* in_order = id_of_slot_.data();
    if (in_order_ != 0 && id <= in_order[in_order_ - 1]) {
        if (id == in_order[in_order_ - 1]) return static_cast<std::uint32_t>(in_order_ - 1);
        const std::int64_t* at = std::lower_bound(in_order, in_order + in_order_, id);
        if (*at == id) return static_cast<std::uint32_t>(at - in_order);
    } else if (in_order_ == n_slots) {
        // Past every id so far, and no id in the map: a new slot in order.
        if (n_slots == kMaxSlots)
            overflow_error(fmt::format("FPMiner holds {} transactions, the most it can index", kMaxSlots));
        id_of_slot_.push_back(id);
        ++in_order_;
        return static_cast<std::uint32_t>(n_slots);
    }
    const auto [it, inserted] = slot_of_.try_emplace(id, static_cast<std::uint32_t>(n_slots));
    if (inserted) {
        if (n_slots == kMaxSlots) {
            slot_of_.erase(it);
            overflow_error(fmt::format("FPMiner holds {} transactions, the most it can index", kMaxSlots));
        }
        id_of_slot_.push_back(id);
    }
    return it->second;
}

void TransactionStream::add_chunk(std::span<const std::int64_t> txn_ids, std::span<const std::int32_t> item_ids) {
    LODVEN_ENSURE(txn_ids.size() == item_ids.size(), "add_chunk: arrays of different lengths");
    // What to restore if the chunk cannot be taken whole.
    const std::uint64_t old_rows = n_rows_;
    const std::int32_t old_max = max_item_;
    const std::size_t old_slots = id_of_slot_.size();
    const std::size_t old_in_order = in_order_;
    const auto items_mark = items_.mark();
    const auto segments_mark = segments_.mark();
    const std::uint32_t old_last_len = segments_.empty() ? 0 : segments_.back().len;
    try {
        n_rows_ += txn_ids.size();
        // Pairs come in runs of one transaction id: one hash lookup per run,
        // and the run's kept items are copied into the current block, as
        // many at a time as the block and the segment can take.
        const std::int64_t* ids = txn_ids.data();
        const std::int32_t* items = item_ids.data();
        const std::uint64_t n_items = n_items_;
        auto accepted = [n_items](std::int32_t x) { return x >= 0 && static_cast<std::uint64_t>(x) < n_items; };
        std::int32_t max_item = max_item_;
        const std::size_t n = txn_ids.size();
        std::size_t i = 0;
        while (i < n) {
            const std::int64_t id = load_once(ids + i);
            std::size_t j = i + 1;
            while (j < n && load_once(ids + j) == id) ++j;
            std::size_t p = i;
            std::int32_t x = 0;
            while (p < j && !accepted(x = load_once(items + p))) ++p;
            if (p == j) {
                i = j;
                continue;
            }
            const std::uint32_t slot = slot_for(id);
            // x = items[p] is accepted; the rest of the run is filtered as it
            // is copied. A run continues the last segment when it is the same
            // transaction and the block has room.
            bool first = true;
            while (p < j) {
                if (!first && !accepted(load_once(items + p))) {  // no segment opens on a skipped pair
                    ++p;
                    continue;
                }
                if (segments_.empty() || (first && segments_.back().slot != slot) || !items_.last_has_room() ||
                    segments_.back().len == kMaxSlots) {
                    items_.make_room();
                    segments_.push_back(Segment{slot, 0});
                }
                first = false;
                Vec<std::int32_t>& block = items_.last_block();
                Segment& seg = segments_.back();
                const std::size_t room = std::min<std::size_t>(block.capacity() - block.size(), kMaxSlots - seg.len);
                std::size_t taken = 0;
                for (; p < j && taken < room; ++p) {
                    x = load_once(items + p);
                    if (!accepted(x)) continue;
                    block.push_back(x);
                    max_item = std::max(max_item, x);
                    ++taken;
                }
                seg.len += static_cast<std::uint32_t>(taken);
            }
            i = j;
        }
        max_item_ = max_item;
    } catch (...) {
        // Only memory (or the slot limit) can fail here: undo the chunk.
        in_order_ = std::min(in_order_, old_in_order);
        for (auto it = slot_of_.begin(); it != slot_of_.end();) {
            if (it->second >= old_slots)
                slot_of_.erase(it++);
            else
                ++it;
        }
        id_of_slot_.resize(std::min(id_of_slot_.size(), old_slots));
        items_.cut(items_mark);
        segments_.cut(segments_mark);
        if (!segments_.empty()) segments_.back().len = old_last_len;
        n_rows_ = old_rows;
        max_item_ = old_max;
        throw;
    }
}

namespace {

// Step 1 of a mining run: occurrence counts and ranks. Absent when nothing
// is stored or no item reaches min_count.
template <class Items>
std::optional<StreamRanking> rank_stream(const Items& items, std::int32_t max_item, std::uint64_t min_count) {
    if (max_item < 0) return std::nullopt;
    std::size_t n_stored = 0;
    for (const auto& b : items.blocks()) n_stored += b.size();
    StreamRanking ranking;
    RankLookup& rank_of = ranking.rank_of;
    const std::size_t id_space = static_cast<std::size_t>(max_item) + 1;
    rank_of.direct = id_space <= 4 * n_stored + 65536;
    Vec<ItemCount> frequent;
    if (rank_of.direct) {
        Vec<std::uint64_t> counts = make_vec<std::uint64_t>(id_space);
        const auto& blocks = items.blocks();
        if (id_space <= (std::size_t{1} << 20) && blocks.size() > 1) {
            // Blocks in parallel, each task into its own counters.
            std::mutex mu;
            parallel_blocks(blocks.size(), 4, [&](std::size_t b0, std::size_t b1) {
                Vec<std::uint64_t> local = make_vec<std::uint64_t>(id_space);
                for (std::size_t b = b0; b < b1; ++b)
                    for (const std::int32_t x : blocks[b]) ++local[static_cast<std::size_t>(x)];
                std::lock_guard<std::mutex> g(mu);
                for (std::size_t x = 0; x < id_space; ++x) counts[x] += local[x];
            });
        } else {
            for (const auto& b : blocks)
                for (const std::int32_t x : b) ++counts[static_cast<std::size_t>(x)];
        }
        for (std::size_t x = 0; x < id_space; ++x)
            if (counts[x] >= min_count) frequent.push_back(ItemCount{static_cast<std::int32_t>(x), counts[x]});
    } else {
        HashMap<std::int32_t, std::uint64_t> counts;
        for (const auto& b : items.blocks())
            for (const std::int32_t x : b) ++counts[x];
        for (const auto& [x, c] : counts)
            if (c >= min_count) frequent.push_back(ItemCount{x, c});
        std::sort(frequent.begin(), frequent.end(), [](const ItemCount& a, const ItemCount& b) { return a.item < b.item; });
    }
    if (frequent.empty()) return std::nullopt;
    sort_ascending_counts(frequent);
    ranking.item_of_rank = make_vec<std::int32_t>(frequent.size());
    ranking.count_of_rank = make_vec<std::uint64_t>(frequent.size());
    if (rank_of.direct)
        rank_of.table = make_vec<std::int32_t>(id_space, -1);
    else
        rank_of.map.reserve(frequent.size());
    for (std::size_t r = 0; r < frequent.size(); ++r) {
        ranking.item_of_rank[r] = frequent[r].item;
        ranking.count_of_rank[r] = frequent[r].count;
        if (rank_of.direct)
            rank_of.table[static_cast<std::size_t>(frequent[r].item)] = static_cast<std::int32_t>(r);
        else
            rank_of.map.emplace(frequent[r].item, static_cast<std::int32_t>(r));
    }
    return ranking;
}

// The layout of one mining run (the streaming miner's CSR): every
// transaction's frequent items, rows in ascending transaction-id order. A row
// holds code_of_rank[r] for each rank r of its items (r itself when
// code_of_rank is empty), ascending and without repeats.
template <class Items, class Segments>
RankRows lay_out_rows(const Items& items, const Segments& segments, std::span<const std::int64_t> id_of_slot,
                      const StreamRanking& ranking, std::span<const std::int32_t> code_of_rank) {
    RankRows rows;
    const std::size_t n_txn = id_of_slot.size();
    rows.n_ranks = ranking.item_of_rank.size();
    const RankLookup& rank_of = ranking.rank_of;

    // 2. Row of every slot: transactions in ascending id order (ids are
    // unique, so the order is total). A stream that lists its transactions
    // in id order (the usual case) has its slots in that order already: then
    // a slot is its row and nothing is sorted.
    LODVEN_ENSURE(id_of_slot.size() == n_txn, "stream slots out of step");
    Vec<std::uint32_t> row_of_slot;  // empty: slot = row
    if (!std::is_sorted(id_of_slot.begin(), id_of_slot.end())) {
        row_of_slot = make_vec<std::uint32_t>(n_txn);
        Vec<std::pair<std::int64_t, std::uint32_t>> by_id;
        by_id.reserve(n_txn);
        for (std::size_t k = 0; k < n_txn; ++k) by_id.emplace_back(id_of_slot[k], static_cast<std::uint32_t>(k));
        in_pool([&] { tbb::parallel_sort(by_id.begin(), by_id.end()); });
        for (std::size_t r = 0; r < n_txn; ++r) row_of_slot[by_id[r].second] = static_cast<std::uint32_t>(r);
    }
    auto row_of = [&](std::uint32_t slot) -> std::size_t { return row_of_slot.empty() ? slot : row_of_slot[slot]; };

    // 3. The runs of every row, in arrival order (a counting sort; none when
    // the runs arrived in row order).
    std::size_t n_seg = 0;
    for (const auto& b : segments.blocks()) n_seg += b.size();
    Vec<const std::int32_t*> run_start = make_vec<const std::int32_t*>(n_seg);
    Vec<std::uint32_t> run_len = make_vec<std::uint32_t>(n_seg);
    Vec<std::uint64_t> row_runs = make_vec<std::uint64_t>(n_txn + 1);
    bool runs_in_order = true;
    {
        std::size_t k = 0, blk = 0, at = 0, last_row = 0;
        const auto& iblocks = items.blocks();
        for (const auto& sb : segments.blocks()) {
            for (const auto& s : sb) {
                if (blk < iblocks.size() && at == iblocks[blk].size()) {
                    ++blk;
                    at = 0;
                }
                LODVEN_ENSURE(blk < iblocks.size() && at + s.len <= iblocks[blk].size(), "stream runs out of step");
                run_start[k] = iblocks[blk].data() + at;
                run_len[k] = s.len;
                at += s.len;
                const std::size_t row = row_of(s.slot);
                runs_in_order = runs_in_order && row >= last_row;
                last_row = row;
                ++row_runs[row + 1];
                ++k;
            }
        }
    }
    for (std::size_t r = 0; r < n_txn; ++r) row_runs[r + 1] += row_runs[r];
    Vec<std::uint64_t> runs_by_row;  // empty: in arrival order
    if (!runs_in_order) {
        runs_by_row = make_vec<std::uint64_t>(n_seg);
        Vec<std::uint64_t> cursor(row_runs.begin(), row_runs.end() - 1);
        std::size_t k = 0;
        for (const auto& sb : segments.blocks())
            for (const auto& s : sb) runs_by_row[cursor[row_of(s.slot)]++] = k++;
    }
    row_of_slot = Vec<std::uint32_t>();

    // 4. Each row's ranks, ascending and without repeats, chunk by chunk in
    // parallel.
    const std::size_t n_chunks = (n_txn + kRowChunk - 1) / kRowChunk;
    rows.chunks = Vec<RankedChunk>(n_chunks);
    std::atomic<bool> repeats{false};
    parallel_each(n_chunks, [&](std::size_t ci) {
        RankedChunk& c = rows.chunks[ci];
        bool repeated = false;
        const std::size_t r0 = ci * kRowChunk, r1 = std::min(n_txn, r0 + kRowChunk);
        c.ends.reserve(r1 - r0);
        for (std::size_t r = r0; r < r1; ++r) {
            const std::size_t start = c.ranks.size();
            for (std::uint64_t q = row_runs[r]; q < row_runs[r + 1]; ++q) {
                const std::uint64_t k = runs_by_row.empty() ? q : runs_by_row[q];
                const std::int32_t* p = run_start[k];
                for (std::uint32_t j = 0; j < run_len[k]; ++j) {
                    const std::int32_t rk = rank_of(p[j]);
                    if (rk >= 0)
                        c.ranks.push_back(static_cast<std::uint32_t>(
                            code_of_rank.empty() ? rk : code_of_rank[static_cast<std::size_t>(rk)]));
                }
            }
            std::uint32_t* row = c.ranks.data() + start;
            const std::size_t len = c.ranks.size() - start;
            sort_small_u32(row, len);
            const std::size_t kept = static_cast<std::size_t>(std::unique(row, row + len) - row);
            repeated = repeated || kept != len;
            c.ranks.resize(start + kept);
            c.ends.push_back(c.ranks.size());
        }
        if (repeated) repeats.store(true, std::memory_order_relaxed);
    });
    rows.repeats = repeats.load();
    rows.n_rows = n_txn;
    for (const auto& c : rows.chunks) rows.n_entries += c.ranks.size();
    return rows;
}

// FP-growth reads the layout through 32-bit offsets.
void check_fpgrowth_size(const RankRows& rows) {
    constexpr std::uint64_t kMaxEntries = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (rows.n_entries > kMaxEntries || rows.n_rows > kMaxEntries)
        overflow_error(fmt::format("FPMiner: {} frequent entries in {} transactions exceed the 32-bit offsets "
                                   "FP-growth reads (at most {})",
                                   rows.n_entries, rows.n_rows, kMaxEntries));
}

// FP-growth over the layout as a CSR of stream ranks: it counts the supports
// over the rows, ranks them and reads every row again.
FlatItemsets mine_rows_fpgrowth(RankRows& rows, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    check_fpgrowth_size(rows);
    Vec<std::int32_t> indptr = make_vec<std::int32_t>(rows.n_rows + 1);
    Vec<std::int32_t> indices = make_vec<std::int32_t>(rows.n_entries);
    Vec<std::uint64_t> chunk_at = make_vec<std::uint64_t>(rows.chunks.size() + 1);
    for (std::size_t ci = 0; ci < rows.chunks.size(); ++ci)
        chunk_at[ci + 1] = chunk_at[ci] + rows.chunks[ci].ranks.size();
    parallel_each(rows.chunks.size(), [&](std::size_t ci) {
        auto& c = rows.chunks[ci];
        const std::uint64_t base = chunk_at[ci];
        std::copy(c.ranks.begin(), c.ranks.end(), indices.begin() + static_cast<std::ptrdiff_t>(base));
        for (std::size_t i = 0; i < c.ends.size(); ++i)
            indptr[ci * kRowChunk + i + 1] = static_cast<std::int32_t>(base + c.ends[i]);
        c = RankedChunk();
    });
    return fpgrowth_mine_csr(indptr, indices, rows.n_ranks, min_count, max_len);
}

// FP-growth straight from the stream. Unless a transaction holds an item
// twice, a rank's occurrence count is its support over the deduplicated
// rows, so FP-growth's own ranking (by descending support) is known before
// the rows are laid out: they are written in its ranks, and the tree is
// built from them without the CSR, its recount and its second reading of
// every row. With repeats the run lays the rows out again in stream ranks
// and takes the CSR road. Either way the result is that of FP-growth over
// the layout's CSR.
FlatItemsets mine_stream_fpgrowth(const auto& items, const auto& segments, std::span<const std::int64_t> id_of_slot,
                                  const StreamRanking& ranking, std::uint64_t min_count,
                                  std::optional<std::uint64_t> max_len) {
    const std::size_t n_ranks = ranking.item_of_rank.size();
    auto fp = rank_frequent_items(Vec<std::uint64_t>(ranking.count_of_rank.begin(), ranking.count_of_rank.end()),
                                  min_count, n_ranks);
    LODVEN_ENSURE(fp && fp->n_frequent == n_ranks, "stream ranking out of step");
    RankRows rows = lay_out_rows(items, segments, id_of_slot, ranking, fp->rank_of_item);
    if (rows.repeats) {
        rows = RankRows();
        rows = lay_out_rows(items, segments, id_of_slot, ranking, {});
        return mine_rows_fpgrowth(rows, min_count, max_len);
    }
    check_fpgrowth_size(rows);
    RankedRows ranked;
    ranked.chunks = std::move(rows.chunks);
    ranked.n_rows = rows.n_rows;
    return fpgrowth_mine_ranked(std::move(ranked), std::move(fp->item_of_rank), min_count, max_len);
}

// Eclat or the equal-support miner over the layout: supports over the rows,
// ranked again (highest first), one tid-bitset per kept rank.
FlatItemsets mine_rows_tidsets(const RankRows& rows, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                               TidsetMiner miner) {
    const std::size_t n_freq = rows.n_ranks;
    Vec<std::uint64_t> supports = make_vec<std::uint64_t>(n_freq);
    for (const auto& c : rows.chunks)
        for (const std::uint32_t r : c.ranks) ++supports[r];
    auto ranking = rank_frequent_items(std::move(supports), min_count, n_freq);
    if (!ranking) return FlatItemsets{};
    Vec<ItemTidset> sets = make_item_tidsets(ranking->item_of_rank, rows.n_rows);
    const std::int32_t* rank_of = ranking->rank_of_item.data();
    parallel_each(rows.chunks.size(), [&](std::size_t ci) {
        rows.for_each_row_in(ci, [&](std::size_t t, std::span<const std::uint32_t> ranks) {
            for (const std::uint32_t r : ranks) {
                const std::int32_t k = rank_of[r];
                if (k >= 0) sets[static_cast<std::size_t>(k)].bitset.set(t);
            }
        });
    });
    return miner(sets, min_count, max_len);
}

}  // namespace

StreamMined TransactionStream::mine(StreamEngine engine, double min_support,
                                    std::optional<std::uint64_t> max_len) const {
    StreamMined out;
    if (id_of_slot_.empty()) return out;
    const std::uint64_t min_count = stream_min_count(min_support, id_of_slot_.size());
    LODVEN_ENSURE(id_of_slot_.size() == in_order_ + slot_of_.size(), "stream slots out of step");
    const auto ranking = rank_stream(items_, max_item_, min_count);
    if (!ranking) return out;  // nothing frequent: (0, [], [], [])
    out.n_transactions = id_of_slot_.size();
    if (engine == StreamEngine::fpgrowth) {
        out.itemsets = mine_stream_fpgrowth(items_, segments_, id_of_slot_, *ranking, min_count, max_len);
    } else {
        const RankRows rows = lay_out_rows(items_, segments_, id_of_slot_, *ranking, {});
        const TidsetMiner miner =
            engine == StreamEngine::eclat ? TidsetMiner(&eclat_mine_items) : TidsetMiner(&negfin_mine_items);
        out.itemsets = mine_rows_tidsets(rows, min_count, max_len, miner);
    }
    ranks_to_items(out.itemsets, ranking->item_of_rank);
    return out;
}

}  // namespace lodven
