#include "lcm.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <type_traits>

#include "pool.hpp"
#include "transactions.hpp"

namespace lodven {
namespace {

// Splitting (see Ctx::hungry and Loop): a walk hands the remaining
// candidates of one of its open nodes to the pool as tasks only while fewer
// items wait for a thread than the pool has threads, and only when they
// would cost at least kSplitWork (bitsets: word operations) or
// kSplitWorkRows (rows: words as OccRows::scan_words prices them). Each
// split costs a lease, copies of the itemset and marks and a join of the
// outputs, microseconds; on T60I20D50K at 1% (406,833 closed sets, 983
// first-level ranks of even cost) splitting every node near the top doubled
// the CPU time of two threads over one.
constexpr std::size_t kSplitWork = std::size_t{1} << 12;
constexpr std::size_t kSplitWorkRows = std::size_t{1} << 16;

// A node on bitsets hands a child its space packed to the child's own
// transactions (see child_space) when the words saved on the child's own
// candidates, each counting the child's entries over the words left, pay
// kPackCost times the bit extracts of packing (one per word of the node's
// range and entry).
constexpr double kPackCost = 3.0;
// A node on rows packs its children's space when the bitsets' words cost
// less than this many times the row entries the children would read
// (pack_pays). At 1, T25I10D200K-c25 at 0.24% ran 30% slower; at 16,
// T15I6D500K-c10 at 0.044% 20% slower; retail, T10I4D100K and
// T10I4D500K run alike from 1 to 16.
constexpr double kPackRowsRatio = 4.0;
// Cut rows count their children's pairs of candidates (CutRows::pairs) when
// the node has at most kPairMax candidates (a table of 1 MiB) and the
// table holds at most kPairFill cells per pair counted.
constexpr std::size_t kPairMax = 512;
constexpr std::uint64_t kPairFill = 32;

// LCM's entry keeps first-level tidsets beside its rows when their paired
// ranks' words are fewer than this many times the rows' pairs (see
// lcm_mine_transactions).
constexpr double kBitsPerRowPair = 2.0;

// The first-level rows are built only when a first-level branch could read
// them this many times cheaper than its bitsets (see rows_never_pay).
constexpr double kRowsPayFactor = 8.0;

struct Walk;

struct Ctx : WalkSettings {
    std::span<const std::uint32_t> item_of_rank;
    Vec<std::uint64_t> support;  // per rank
    Vec<const TidWord*> bits;    // per rank, its first-level tidset (none on the walk from rows)
    bool pack = false;           // nodes on rows may pack their children (see pack_pays)
    // With the frequent pairs (WalkSettings::pairs): per rank, its earlier
    // ranks of a frequent pair and the pairs' counts (the table lists the
    // later ones).
    Vec<Vec<std::uint32_t>> earlier;
    Vec<Vec<std::uint64_t>> earlier_count;
    std::size_t threads = 1;
    LeasePool<Walk>* walks = nullptr;  // the walks leased to tasks
    // Items (first-level ranks, candidates split off) handed to the pool and
    // not yet started.
    mutable std::atomic<std::int64_t> pending{0};

    std::size_t n_ranks() const { return item_of_rank.size(); }
    std::uint32_t item(std::size_t r) const { return item_of_rank[r]; }
    // Whether a thread may be short of work: a walk then gives away the rest
    // of one of its open candidate loops (see Loop). The first level alone
    // gives every thread work while many ranks wait, and a split that nobody
    // steals only costs; near its end, the ranks still running (on dense
    // data one of them can hold most of the work) split.
    bool hungry() const {
        return parallel && pending.load(std::memory_order_relaxed) < static_cast<std::int64_t>(threads);
    }
    void started() const { pending.fetch_sub(1, std::memory_order_relaxed); }
    void handed(std::size_t k) const { pending.fetch_add(static_cast<std::int64_t>(k), std::memory_order_relaxed); }
};

// The space of a node on bitsets: the ranks that may still matter below it
// (outside its itemset, held by at least min_count of its transactions),
// ascending, each with its tidset and the number of the node's
// transactions that hold it. Those before `first_cand` rank before the
// node's core: only the children's prefix-preservation tests read them. The
// others are the node's candidates. A packed space holds the tidsets cut
// to the node's transactions (bit i: the node's i-th transaction);
// otherwise they are those of an ancestor's space, of which the node holds
// `mask`, non-zero in words [lo, hi), and only the bits under it count.
struct Space {
    const std::uint32_t* rank = nullptr;
    const TidWord* const* T = nullptr;
    const std::uint64_t* count = nullptr;
    std::size_t n = 0;
    std::size_t first_cand = 0;
    std::size_t words = 0;
    const TidWord* mask = nullptr;  // null: packed
    std::size_t lo = 0, hi = 0;
    // Whether a branch may still switch to the first-level rows: bit t is
    // first-level row t, or row rowid[t] in a space packed from such a one.
    bool rows = false;
    const std::uint32_t* rowid = nullptr;
    // With the frequent pairs: bit q set when rank q is an entry, and
    // index[q] that entry's index (read only under a set bit), so that a
    // candidate finds the entries it is paired with by ANDing its row of
    // pair bits with these (n_ranks / 64 words) instead of testing every
    // entry: chained baskets hold about 400 entries a node, of which a
    // candidate is paired with a few dozen.
    const std::uint64_t* bits = nullptr;
    const std::uint32_t* index = nullptr;
};

// Packed tidsets of a walk: 2,048 words (32 KiB) at first, doubling up to
// about 1 MiB, so a walk leased for one small task stays small.
using WordStack = BlockStack<TidWord, 2048, std::size_t{1} << 16>;

// The rows of a node that hold one of its candidates: per row the position
// just past the candidate and the row's weight (the rows merged into it;
// none: every row weighs 1).
struct RowOcc {
    const std::uint32_t* pos = nullptr;
    const std::uint32_t* weight = nullptr;
    std::size_t n = 0;
    // When not null, what counting these rows would give: counts[id] for
    // every id after the candidate and below n_ids (see CutRows::pairs).
    const std::uint32_t* counts = nullptr;
    std::size_t n_ids = 0;
};

// A node's rows as its children see them (database reduction, Uno, Kiyomi
// & Arimura, LCM ver. 2): the rows that hold the node's itemset and one of
// its candidates, each cut to
//  - its earlier ids: the items it holds that rank before the node's core
//    and lie outside the itemset, kept only for the children's
//    prefix-preservation tests, which ask whether one of them is held by
//    every row of a child;
//  - its candidates: the items after the core that are frequent with the
//    itemset and outside its closure, ascending;
// renumbered: candidate i is id i (ids ascend with rank), the earlier ids
// follow from n on. Rows whose candidates are the same merge into one that
// weighs as many rows and keeps of the earlier ids those all of them hold
// (LCM ver. 2's merging of rows equal past the core). A row is [earlier
// ids][candidates][kRowEnd], the first one after a kRowEnd at 0, so that a
// row reads back from a candidate to its first earlier id.
struct CutRows {
    const std::uint32_t* flat = nullptr;
    const std::uint32_t* rank = nullptr;  // rank of each id
    // Candidate i: its support (weighted) and, per row that holds it, the
    // position just past it and the row's weight.
    const std::uint32_t* support = nullptr;
    const std::uint32_t* occ = nullptr;
    const std::uint32_t* weight = nullptr;
    const std::uint32_t* occ_start = nullptr;
    const std::uint32_t* n_occ = nullptr;
    // Where not null, row i of an n x n table: at j > i the weight of the
    // rows that hold candidates i and j (counted while the rows are cut).
    const std::uint32_t* pairs = nullptr;
    std::size_t n = 0;

    RowOcc occ_of(std::size_t i) const {
        return {occ + occ_start[i], weight + occ_start[i], n_occ[i], pairs ? pairs + i * n : nullptr, n};
    }
};

// One row of a node's cut rows while they are made: its earlier ids at
// [pre_at, pre_at + n_pre) of the walk's buffer (fewer as merged rows drop
// theirs), its candidates at [cand_at, cand_at + n_cand).
struct CutRecord {
    std::uint32_t pre_at, n_pre, cand_at, n_cand, weight;
};

struct Loop;

struct Walk {
    Walk(std::size_t n_words, std::size_t n_ranks)
        : arena(n_words), member(make_vec<std::uint8_t>(n_ranks)), counter(n_ranks),
          map(make_vec<std::int32_t>(n_ranks, -1)), stamp(make_vec<std::uint32_t>(n_ranks)),
          seen(make_vec<std::uint8_t>(n_ranks)), n_ranks(n_ranks) {}
    TidArena arena;
    Vec<std::uint8_t> member;      // ranks of the current itemset's items
    Vec<std::uint32_t> itemset;    // the current itemset, in construction order
    Vec<std::uint32_t> marked;     // ranks marked, in marking order
    TaskOutput out;
    // Nodes walked by rows: their cut rows, the counts of one node (all
    // zero between nodes), its new closure ids and the ids it keeps, and the
    // table that finds equal rows.
    OccArena occ;
    RowCounter counter;
    Vec<std::uint32_t> closure;
    Vec<std::uint32_t> keep;
    Vec<std::uint32_t> table;
    Vec<std::int32_t> map;  // id -> its id in the child's rows, -1 between nodes
    Vec<std::uint32_t> stamp, stamped;  // earlier_in_all's rows per id (zero between calls)
    Vec<CutRecord> cut;                 // one node's cut rows, in w.buf
    Vec<std::uint32_t> buf;
    Vec<std::uint32_t> earlier;         // the earlier ids met, in order
    Vec<std::uint32_t> earlier_count;   // and the weight of the records that kept each
    Vec<std::uint8_t> seen;  // all zero between rows
    // Spaces on bitsets: their packed tidsets, and per level the entries'
    // ranks, tidsets and counts. A candidate's scratch: the entries it
    // counts (their index and tidset), their counts, its bits per block and
    // the packed tidsets it writes.
    std::size_t n_ranks;
    WordStack words;
    Vec<Vec<std::uint32_t>> level_rank;
    Vec<Vec<const TidWord*>> level_T;
    Vec<Vec<std::uint64_t>> level_count;
    Vec<std::uint32_t> cand_at;
    Vec<const TidWord*> cand_src;
    Vec<std::uint64_t> cand_count;
    Vec<std::uint32_t> cand_rest;
    Vec<TidWord*> cand_dst;
    Vec<std::uint32_t> paired_at;  // a candidate's paired entries, ascending
    Vec<std::uint32_t> sort_rank;  // walk_packed's entry ranks while it sorts them
    Vec<Vec<std::uint64_t>> level_bits;
    Vec<Vec<std::uint32_t>> level_index;
    std::size_t n_levels = 0;
    // The candidate loops of the nodes open on this walk, outermost first.
    Vec<Loop*> loops;

    // The next level's tables (made on its first use), counted as open; the
    // caller closes it with --n_levels.
    struct Level {
        std::uint32_t* rank;
        const TidWord** T;
        std::uint64_t* count;
    };
    Level open_level() {
        if (n_levels == level_rank.size()) {
            level_rank.push_back(make_vec<std::uint32_t>(n_ranks));
            level_T.push_back(make_vec<const TidWord*>(n_ranks));
            level_count.push_back(make_vec<std::uint64_t>(n_ranks));
            level_bits.push_back(Vec<std::uint64_t>());
            level_index.push_back(Vec<std::uint32_t>());
        }
        const Level l{level_rank[n_levels].data(), level_T[n_levels].data(), level_count[n_levels].data()};
        ++n_levels;
        return l;
    }
    // The rank bits and index of the level just opened for its n entries
    // (ranks ascending in `rank`), where the frequent pairs are at hand.
    void index_level(Space& sp, bool with_pairs) {
        if (!with_pairs || sp.n == 0) return;
        Vec<std::uint64_t>& bits = level_bits[n_levels - 1];
        Vec<std::uint32_t>& index = level_index[n_levels - 1];
        if (bits.empty()) {
            bits = make_vec<std::uint64_t>(n_ranks / 64 + 1);
            index = make_vec<std::uint32_t>(n_ranks);
        }
        // Only the words the entries span are written (and read).
        const std::size_t w0 = sp.rank[0] / 64, w1 = sp.rank[sp.n - 1] / 64 + 1;
        std::fill(bits.begin() + static_cast<std::ptrdiff_t>(w0), bits.begin() + static_cast<std::ptrdiff_t>(w1), 0);
        for (std::size_t i = 0; i < sp.n; ++i) {
            const std::uint32_t q = sp.rank[i];
            bits[q / 64] |= std::uint64_t{1} << (q % 64);
            index[q] = static_cast<std::uint32_t>(i);
        }
        sp.bits = bits.data();
        sp.index = index.data();
    }

    void start(FlatBudget* budget) {
        out.start(budget);
        words.release({0, 0});
        n_levels = 0;
        loops.clear();
        std::fill(member.begin(), member.end(), 0);
        itemset.clear();
        marked.clear();
    }
};

inline void emit(Walk& w, std::uint64_t support) {
    w.out.emit(support, std::span<const std::uint32_t>(w.itemset.data(), w.itemset.size()));
}

// Calls f(t) for every set bit t of words [w0, w1), ascending.
template <class F>
inline void each_set_bit(const TidWord* bits, std::size_t w0, std::size_t w1, F&& f) {
    for (std::size_t w = w0; w < w1; ++w) {
        for (std::uint64_t x = bits[w].lo; x; x &= x - 1) f(128 * w + static_cast<std::size_t>(std::countr_zero(x)));
        for (std::uint64_t x = bits[w].hi; x; x &= x - 1)
            f(128 * w + 64 + static_cast<std::size_t>(std::countr_zero(x)));
    }
}

// The range [lo, hi) of the non-zero words of t among [lo, hi).
inline void nonzero_range(const TidWord* t, std::size_t& lo, std::size_t& hi) {
    while (lo < hi && (t[lo].lo | t[lo].hi) == 0) ++lo;
    while (hi > lo && (t[hi - 1].lo | t[hi - 1].hi) == 0) --hi;
}

// Whether g (non-zero only in [lo, hi)) lies inside t.
inline bool inside(const TidWord* g, const TidWord* t, std::size_t lo, std::size_t hi) {
    // Most tests fail on the first word: tested here before the call.
    if (lo < hi && ((g[lo].lo & ~t[lo].lo) | (g[lo].hi & ~t[lo].hi))) return false;
    return tid_subset(g + lo, t + lo, hi - lo);
}

inline void mark(Walk& w, std::size_t r) {
    w.member[r] = 1;
    w.marked.push_back(static_cast<std::uint32_t>(r));
}
inline void unmark_to(Walk& w, std::size_t n) {
    while (w.marked.size() > n) {
        w.member[w.marked.back()] = 0;
        w.marked.pop_back();
    }
}

void node(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const Space& sp);

void rows_children(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const CutRows& v);

inline std::uint64_t hash_row(const std::uint32_t* a, std::size_t n) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ a[i]) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 29);
}

// Calls f(id) for every id of the row at o.pos[i] before its candidate, from
// the candidate back to the row's start (a kRowEnd, or the start of src).
template <class F>
inline void each_before(const std::uint32_t* src, std::uint32_t p, F&& f) {
    for (std::uint32_t q = p - 1; q > 0;) {
        const std::uint32_t id = src[--q];
        if (id == kRowEnd) return;
        f(id);
    }
}

// The rows lie far apart (a rank's rows at the first level tens of
// kilobytes apart on T10I4D500K): the loops over a node's rows fetch the
// row this many ahead, the line before its candidate and the line at it.
constexpr std::size_t kRowAhead = 16;
inline void fetch_row(const std::uint32_t* src, const RowOcc& o, std::size_t i) {
    if (i + kRowAhead < o.n) {
        const std::uint32_t p = o.pos[i + kRowAhead];
        __builtin_prefetch(src + p);
        __builtin_prefetch(src + (p > 16 ? p - 16 : 0));
    }
}

// Whether some id before the candidate (outside the itemset: not marked in
// `member`) is held by every row of `o`: the candidate's closure would then
// hold an item ranked before it that the itemset lacks, and the closed set
// belongs to another branch. The rows' earlier ids are intersected row by
// row until nothing is left, which on sparse data takes a row or two; a
// count of every id over the rows, as the closure needs for the ids after
// the candidate, would read them all.
bool earlier_in_all(Walk& w, const std::uint32_t* src, const RowOcc& o, const std::uint8_t* member) {
    std::uint32_t* stamp = w.stamp.data();  // rows so far that held the id; zero between calls
    w.stamped.clear();
    std::size_t alive = 0;
    each_before(src, o.pos[0], [&](std::uint32_t id) {
        if (member && member[id]) return;
        stamp[id] = 1;
        w.stamped.push_back(id);
    });
    alive = w.stamped.size();
    for (std::size_t i = 1; i < o.n && alive != 0; ++i) {
        const std::uint32_t s = static_cast<std::uint32_t>(i);
        alive = 0;
        each_before(src, o.pos[i], [&](std::uint32_t id) {
            if (stamp[id] == s) {
                stamp[id] = s + 1;
                ++alive;
            }
        });
    }
    for (const std::uint32_t id : w.stamped) stamp[id] = 0;
    return alive != 0;
}

// The rows of `o` in src cut as CutRows says, as records in w.cut and w.buf:
// the candidates are `keep` (ascending ids counted by w.counter; w.map sends
// keep[i] to i), the earlier ids every id before the row's candidate outside
// the itemset (`member`). Rows without a candidate are dropped (nothing
// below the node reads them). A row whose candidates a record already holds
// only adds its weight and cuts the record's earlier ids to those it holds
// too, read straight from src and not at all once none are left: on
// T10I4D500K two rows in three below the first level merge, and their
// earlier ids (three times their candidates) were most of the call. Then the ids
// the records kept are given ids from k on as they are met (their src ids
// in w.earlier) and kept where the records that hold them weigh min_count
// (w.earlier_count): a child whose rows all hold an earlier id has at least
// min_count transactions, all in records that kept it. Leaves w.map as it
// found it.
[[gnu::noinline]] void gather_rows(Walk& w, const Ctx& c, const std::uint32_t* src, const RowOcc& o,
                                   std::size_t k, const std::uint8_t* member) {
    std::size_t cap = 16;
    while (cap < 2 * o.n) cap *= 2;
    w.table.assign(cap, 0);
    w.cut.clear();
    w.earlier.clear();
    w.earlier_count.clear();
    const std::size_t mask = cap - 1;
    std::int32_t* map = w.map.data();
    std::uint8_t* seen = w.seen.data();
    // w.buf is room only (its size never shrinks; `used` entries are held):
    // a row's ids are written without a test, the pointer advanced by
    // whether each is kept (half are, at random: a branch on it cost more
    // than the rest of the loop). A row holds each of its ids once, so at
    // most n_ranks.
    std::size_t used = 0;
    const std::size_t room = w.n_ranks + 1;
    for (std::size_t i = 0; i < o.n; ++i) {
        fetch_row(src, o, i);
        const std::uint32_t p = o.pos[i];
        const std::uint32_t wt = o.weight ? o.weight[i] : 1;
        if (used + room > w.buf.size()) w.buf.resize(std::max(2 * w.buf.size(), used + room));
        std::uint32_t* const b = w.buf.data();
        const std::size_t c0 = used;
        std::size_t u = c0;
        for (std::uint32_t q = p; src[q] != kRowEnd; ++q) {
            const std::int32_t m = map[src[q]];
            b[u] = static_cast<std::uint32_t>(m);
            u += m >= 0;
        }
        const std::size_t n_cand = u - c0;
        if (n_cand == 0) continue;
        std::size_t h = static_cast<std::size_t>(hash_row(b + c0, n_cand)) & mask;
        for (;;) {
            const std::uint32_t at = w.table[h];
            if (at == 0) {
                // A new record: its candidates, then its earlier ids (src ids).
                if (member)
                    each_before(src, p, [&](std::uint32_t id) {
                        b[u] = id;
                        u += !member[id];
                    });
                else
                    each_before(src, p, [&](std::uint32_t id) { b[u++] = id; });
                const std::size_t n_pre = u - c0 - n_cand;
                used = u;
                w.cut.push_back(CutRecord{static_cast<std::uint32_t>(c0 + n_cand), static_cast<std::uint32_t>(n_pre),
                                          static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(n_cand), wt});
                w.table[h] = static_cast<std::uint32_t>(w.cut.size());
                break;
            }
            CutRecord& r = w.cut[at - 1];
            if (r.n_cand == n_cand && std::equal(b + c0, b + c0 + n_cand, b + r.cand_at)) {
                r.weight += wt;
                if (r.n_pre != 0) {
                    // Keep the earlier ids both rows hold.
                    each_before(src, p, [&](std::uint32_t id) { seen[id] = 1; });
                    std::uint32_t* e = b + r.pre_at;
                    std::uint32_t z = 0;
                    for (std::uint32_t j = 0; j < r.n_pre; ++j)
                        if (seen[e[j]]) e[z++] = e[j];
                    each_before(src, p, [&](std::uint32_t id) { seen[id] = 0; });
                    r.n_pre = z;
                }
                break;
            }
            h = (h + 1) & mask;
        }
    }
    // The earlier ids the records kept, renumbered from k on and weighed.
    for (const CutRecord& r : w.cut) {
        std::uint32_t* e = w.buf.data() + r.pre_at;
        for (std::uint32_t j = 0; j < r.n_pre; ++j) {
            std::int32_t m = map[e[j]];
            if (m < 0) {
                m = static_cast<std::int32_t>(k + w.earlier.size());
                map[e[j]] = m;
                w.earlier.push_back(e[j]);
                w.earlier_count.push_back(0);
            }
            w.earlier_count[static_cast<std::size_t>(m) - k] += r.weight;
            e[j] = static_cast<std::uint32_t>(m);
        }
    }
    for (const std::uint32_t id : w.earlier) map[id] = -1;
    // An earlier id the records holding it weigh fewer than min_count is
    // held by every row of no child: left out.
    for (CutRecord& r : w.cut) {
        std::uint32_t* e = w.buf.data() + r.pre_at;
        std::uint32_t z = 0;
        for (std::uint32_t j = 0; j < r.n_pre; ++j)
            if (w.earlier_count[e[j] - k] >= c.min_count) e[z++] = e[j];
        r.n_pre = z;
    }
}

// The gathered rows (gather_rows) as CutRows, in w.occ.
CutRows cut_rows(Walk& w, const std::uint32_t* src_rank, std::span<const std::uint32_t> keep) {
    CutRows v;
    const std::size_t k = keep.size();
    v.n = k;
    std::uint32_t* support = w.occ.take(k);
    std::uint32_t* start = w.occ.take(k);
    std::uint32_t* n_occ = w.occ.take(k);
    std::uint64_t cand_rows = 0;
    for (std::size_t i = 0; i < k; ++i) {
        support[i] = w.counter[keep[i]];
        start[i] = static_cast<std::uint32_t>(cand_rows);
        n_occ[i] = 0;
        // A weighted count bounds the rows that hold the id.
        cand_rows += w.counter[keep[i]];
    }
    std::uint64_t entries = 1;
    for (const CutRecord& r : w.cut) entries += std::uint64_t{r.n_pre} + r.n_cand + 1;
    LODVEN_ENSURE(entries < kRowEnd, "cut rows fit 32-bit positions");
    const std::size_t n_ids = k + w.earlier.size();
    std::uint32_t* rank = w.occ.take(n_ids);
    for (std::size_t i = 0; i < k; ++i) rank[i] = src_rank ? src_rank[keep[i]] : keep[i];
    for (std::size_t j = 0; j < w.earlier.size(); ++j) rank[k + j] = src_rank ? src_rank[w.earlier[j]] : w.earlier[j];
    std::uint32_t* flat = w.occ.take(static_cast<std::size_t>(entries));
    std::uint32_t* occ_all = w.occ.take(static_cast<std::size_t>(cand_rows));
    std::uint32_t* weight_all = w.occ.take(static_cast<std::size_t>(cand_rows));
    std::uint32_t pos = 0;
    flat[pos++] = kRowEnd;
    for (const CutRecord& r : w.cut) {
        const std::uint32_t* e = w.buf.data() + r.pre_at;
        for (std::uint32_t j = 0; j < r.n_pre; ++j) flat[pos++] = e[j];
        for (std::uint32_t j = 0; j < r.n_cand; ++j) {
            const std::uint32_t id = w.buf[r.cand_at + j];
            flat[pos++] = id;
            const std::uint32_t at = start[id] + n_occ[id]++;
            occ_all[at] = pos;
            weight_all[at] = r.weight;
        }
        flat[pos++] = kRowEnd;
    }
    // The children's counts at once, while each row is at hand: a child
    // would count the candidates after its own in every row that holds it,
    // each read again from wherever it lies (below T15I6D500K's first level
    // half that count's time was waiting for its rows); here each row adds
    // its weight for every pair of its candidates to a table of k x k. Only
    // where the table is small and the pairs fill it well.
    std::uint64_t n_pairs = 0;
    for (const CutRecord& r : w.cut) n_pairs += std::uint64_t{r.n_cand} * (r.n_cand - 1) / 2;
    if (k <= kPairMax && std::uint64_t{k} * k <= kPairFill * n_pairs) {
        std::uint32_t* pairs = w.occ.take(k * k);
        std::fill(pairs, pairs + k * k, 0u);
        for (const CutRecord& r : w.cut) {
            const std::uint32_t* cand = w.buf.data() + r.cand_at;
            for (std::uint32_t a = 0; a + 1 < r.n_cand; ++a) {
                std::uint32_t* row = pairs + std::size_t{cand[a]} * k;
                for (std::uint32_t b = a + 1; b < r.n_cand; ++b) row[cand[b]] += r.weight;
            }
        }
        v.pairs = pairs;
    }
    v.flat = flat;
    v.rank = rank;
    v.support = support;
    v.occ = occ_all;
    v.weight = weight_all;
    v.occ_start = start;
    v.n_occ = n_occ;
    return v;
}

// Sets bits [from, from + n) of t.
inline void set_bits(TidWord* t, std::size_t from, std::size_t n) {
    while (n > 0) {
        const std::size_t b = from % 64;
        const std::size_t k = std::min<std::size_t>(n, 64 - b);
        const std::uint64_t m = (k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1)) << b;
        TidWord& x = t[from / 128];
        if ((from % 128) < 64)
            x.lo |= m;
        else
            x.hi |= m;
        from += k;
        n -= k;
    }
}

// Whether the children of a node whose rows are gathered (gather_rows; k
// candidates, their counts in w.counter, supports sup) cost less as
// bitsets packed to the node's transactions than as cut rows. On cut rows
// each child counts the rows that hold it from its own entry on, and its
// children are cut from them whole: about n_cand (n_cand + n_pre) entries a
// row. Packed, each child tests and counts every id of the node over
// ceil(sup / 128) words. Long rows of items that co-occur (quest data of
// 25 to 60 items a row: a node of a few hundred candidates held by a tenth
// or more of its rows) pack, by far; short rows over many transactions
// (T10I4D500K, T15I6D500K) keep to rows, where the prefix-preservation test
// is an intersection of a few rows instead of a test per earlier id.
bool pack_pays(const Walk& w, const Ctx& c, std::size_t k, std::uint64_t sup) {
    double rows_cost = 0;
    for (const CutRecord& r : w.cut) rows_cost += static_cast<double>(r.n_cand) * (r.n_cand + r.n_pre);
    std::size_t n_earlier = 0;
    for (const std::uint32_t n : w.earlier_count) n_earlier += n >= c.min_count;
    const double bits_cost = static_cast<double>(k) * static_cast<double>(k + n_earlier) *
                             static_cast<double>(tid_words(static_cast<std::size_t>(sup)));
    return bits_cost < kPackRowsRatio * rows_cost;
}

// The children of a node whose rows are gathered (gather_rows) walked over
// bitsets packed to its transactions: transaction i of the node (a row of
// weight m being m transactions in a row) is bit i, and each candidate and
// kept earlier id gets the bits of the rows that hold it. A merged row
// holds an earlier id only when all its copies do, which is all any child's
// closure or prefix-preservation test asks (every child holds all copies or
// none). The walk below is the packed bitset walk: the same itemsets,
// supports and order as on rows.
[[gnu::noinline]] void walk_packed(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const std::uint32_t* src_rank,
                                   std::uint64_t sup) {
    const std::size_t k = w.keep.size();
    const std::size_t n_ids = k + w.earlier.size();
    const std::size_t n_words = tid_words(static_cast<std::size_t>(sup));
    const auto [rank, T, count] = w.open_level();
    const WordStack::Mark m0 = w.words.mark();
    // One bitset per id of the gathered rows, the earlier ids that no row
    // kept included (all zero, left out of the space).
    TidWord* out = w.words.take(checked_mul(n_ids, n_words));
    std::fill(out, out + n_ids * n_words, TidWord{0, 0});
    std::uint64_t pos = 0;
    for (const CutRecord& r : w.cut) {
        const std::uint32_t* e = w.buf.data() + r.pre_at;
        const std::uint32_t wt = r.weight;
        auto set = [&](std::uint32_t id) {
            TidWord* t = out + static_cast<std::size_t>(id) * n_words;
            if (wt == 1) {
                const std::uint64_t bit = std::uint64_t{1} << (pos % 64);
                if ((pos % 128) < 64)
                    t[pos / 128].lo |= bit;
                else
                    t[pos / 128].hi |= bit;
            } else {
                set_bits(t, pos, wt);
            }
        };
        for (std::uint32_t j = 0; j < r.n_pre; ++j) set(e[j]);
        for (std::uint32_t j = 0; j < r.n_cand; ++j) set(w.buf[r.cand_at + j]);
        pos += wt;
    }
    // The space's entries by ascending rank: the earlier ids that some rows
    // kept and min_count transactions hold (all rank before the core), then
    // the candidates (after it, ascending with their ids).
    std::size_t n = 0;
    w.cand_at.clear();
    for (std::size_t j = 0; j < w.earlier.size(); ++j) {
        const TidWord* t = out + (k + j) * n_words;
        const std::uint64_t cnt = tid_count(t, n_words);
        if (cnt < c.min_count) continue;
        rank[n] = src_rank ? src_rank[w.earlier[j]] : w.earlier[j];
        T[n] = t;
        count[n] = cnt;
        w.cand_at.push_back(static_cast<std::uint32_t>(n++));
    }
    std::sort(w.cand_at.begin(), w.cand_at.end(), [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
    w.cand_src.assign(T, T + n);
    w.cand_count.assign(count, count + n);
    w.sort_rank.assign(rank, rank + n);
    for (std::size_t i = 0; i < n; ++i) {
        rank[i] = w.sort_rank[w.cand_at[i]];
        T[i] = w.cand_src[w.cand_at[i]];
        count[i] = w.cand_count[w.cand_at[i]];
    }
    const std::size_t first_cand = n;
    for (std::size_t i = 0; i < k; ++i) {
        rank[n] = src_rank ? src_rank[w.keep[i]] : w.keep[i];
        T[n] = out + i * n_words;
        count[n++] = w.counter[w.keep[i]];
    }
    w.counter.clear();
    Space sp{rank, T, count, n, first_cand, n_words, nullptr, 0, n_words, false, nullptr};
    w.index_level(sp, c.pairs != nullptr);
    node(w, c, pool, sp);
    w.words.release(m0);
    --w.n_levels;
}

// Candidate `cand` of a node on rows: `o` the rows (in src, ranked as
// src_rank says, or by their ids) that hold the node's itemset and the
// candidate, with the positions just past it; `sup` (>= min_count >= 1)
// their weight. The prefix-preservation test intersects the ids before the
// candidate (earlier_in_all); one count of the ids after it gives the rest:
// an id lies in the closure iff its count equals sup, and the other
// frequent ones are the child's candidates, walked on its cut rows (or its
// packed bitsets, see pack_pays). `member` marks the items of the
// itemset when src still holds them (the first-level rows), null on cut
// rows (which never do). Same itemsets and order as the bitset form.
void rows_candidate(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const std::uint32_t* src,
                    const std::uint32_t* src_rank, const RowOcc& o, std::uint64_t sup, std::uint32_t cand,
                    const std::uint8_t* member) {
    if (earlier_in_all(w, src, o, member)) return;
    const std::span<const std::uint32_t> pos(o.pos, o.n);
    if (o.counts)
        w.counter.load(o.counts, std::size_t{cand} + 1, o.n_ids);
    else if (o.weight)
        w.counter.count_weighted(src, pos, o.weight);
    else
        w.counter.count(src, pos);
    // One pass over the ids counted (in row order; only the few that pass
    // are sorted): the closure and the child's candidates.
    w.closure.clear();
    w.keep.clear();
    const std::uint64_t min_count = c.min_count;
    for (const std::uint32_t id : w.counter.touched()) {
        const std::uint32_t n = w.counter[id];
        if (n < min_count || (member && member[id])) continue;
        if (n < sup)
            w.keep.push_back(id);
        else
            w.closure.push_back(id);
    }
    const std::size_t n_items = w.itemset.size();
    std::sort(w.closure.begin(), w.closure.end());
    const auto rank_of = [&](std::uint32_t id) { return src_rank ? src_rank[id] : id; };
    w.itemset.push_back(c.item(rank_of(cand)));
    for (const std::uint32_t id : w.closure) w.itemset.push_back(c.item(rank_of(id)));
    const std::size_t len = w.itemset.size();
    if (c.max_len && len > *c.max_len) {
        w.counter.clear();
        w.itemset.resize(n_items);
        return;
    }
    emit(w, sup);
    if (!c.extends(len) || w.keep.empty()) {
        w.counter.clear();
        w.itemset.resize(n_items);
        return;
    }
    std::sort(w.keep.begin(), w.keep.end());
    const std::size_t k = w.keep.size();
    for (std::size_t i = 0; i < k; ++i) w.map[w.keep[i]] = static_cast<std::int32_t>(i);
    gather_rows(w, c, src, o, k, member);
    for (const std::uint32_t id : w.keep) w.map[id] = -1;
    if (c.pack && pack_pays(w, c, k, sup)) {
        walk_packed(w, c, pool, src_rank, sup);
    } else {
        const OccArena::Mark om = w.occ.mark();
        const CutRows v = cut_rows(w, src_rank, w.keep);
        w.counter.clear();
        rows_children(w, c, pool, v);
        w.occ.release(om);
    }
    w.itemset.resize(n_items);
}

// The candidate loop of one node, open on a walk. When the pool runs short
// of work (Ctx::hungry), the walk gives away the rest of its outermost open
// loop that is still worth it, wherever it is below: the loops nearest the
// first level hold the largest subtrees (on chess, rank 0 holds 73% of the
// work, most of it under its first few candidates). The rest [from, end)
// becomes one task per candidate, each on a walk of its own leased from the
// pool with the node's itemset and marks; the owner stops after the
// candidate it is on, waits for the tasks and appends their outputs in
// candidate order, so the output is that of the sequential walk. The node's
// memory (its space, tidsets and rows, below the owner's current marks in
// its stacks) stays untouched until the owner's loop ends.
struct Loop {
    Loop(Walk& w, const Ctx& c, std::size_t end)
        : w(w), c(c), end(end), n_items(w.itemset.size()), n_marked(w.marked.size()) {
        w.loops.push_back(this);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    virtual ~Loop() = default;

    // Work of candidates [from, to), in the units of its threshold.
    virtual bool worth(std::size_t from, std::size_t to) const = 0;
    // Runs candidate i on sub, which holds the node's itemset and marks.
    virtual void run(Walk& sub, std::size_t i) = 0;

    // Runs the candidates in order, giving the rest away on demand.
    template <class F>
    void each(F&& f) {
        for (; next < end; ++next) {
            if (c.hungry()) give_away(w);
            if (next < end) f(next);
        }
        w.loops.pop_back();
        if (group) {
            group->wait();
            flat_append_all(w.out.flat(), parts);
        }
    }

    // On the pool's demand: hands the rest of the outermost open loop of w
    // that is worth it to the pool.
    static void give_away(Walk& w) {
        for (Loop* l : w.loops) {
            const std::size_t from = l->next + 1;
            if (!l->group && l->end > from + 1 && l->worth(from, l->end)) {
                l->hand(from);
                return;
            }
        }
    }

    Walk& w;
    const Ctx& c;
    std::size_t next = 0, end;
    std::size_t n_items, n_marked;

private:
    void hand(std::size_t from) {
        const std::size_t k = end - from;
        itemset.assign(w.itemset.begin(), w.itemset.begin() + static_cast<std::ptrdiff_t>(n_items));
        member.assign(w.member.begin(), w.member.end());
        for (std::size_t j = n_marked; j < w.marked.size(); ++j) member[w.marked[j]] = 0;
        parts.resize(k);
        c.handed(k);
        group.emplace();
        for (std::size_t j = 0; j < k; ++j)
            group->run([this, from, j] {
                c.started();
                LeasePool<Walk>::Lease sub(*c.walks);
                sub->start(c.budget);
                sub->itemset.assign(itemset.begin(), itemset.end());
                std::copy(member.begin(), member.end(), sub->member.begin());
                run(*sub, from + j);
                // Leave the marks as start() expects them for the next lease.
                std::fill(sub->member.begin(), sub->member.end(), 0);
                parts[j] = sub->out.take();
            });
        end = from;
    }

    // The node's itemset and marks, the tasks' outputs, and the group that
    // runs them (oneTBB, inside the pool's arena: the walk runs in one of
    // its tasks); declared last, so destroyed (waiting) first.
    Vec<std::uint32_t> itemset;
    Vec<std::uint8_t> member;
    Vec<FlatItemsets> parts;
    std::optional<tbb::task_group> group;
};

// The children of a node on cut rows, in id order.
struct RowsLoop final : Loop {
    RowsLoop(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const CutRows& v) : Loop(w, c, v.n), pool(pool), v(v) {}
    bool worth(std::size_t from, std::size_t to) const override {
        return c.rows->scan_words(rows_held(v.n_occ + from, to - from)) >= static_cast<double>(kSplitWorkRows);
    }
    void run(Walk& sub, std::size_t i) override {
        rows_candidate(sub, c, pool, v.flat, v.rank, v.occ_of(i), v.support[i], static_cast<std::uint32_t>(i),
                       nullptr);
    }
    LeasePool<Walk>& pool;
    const CutRows& v;
};

void rows_children(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const CutRows& v) {
    RowsLoop loop(w, c, pool, v);
    loop.each([&](std::size_t i) { loop.run(w, i); });
}

// The space a child of a node on bitsets hands its own candidates: the
// entries at w.cand_at (ascending, counted in w.cand_count) of sp, of which
// the first n_earlier rank before the child's core, with the child's
// transactions g (support sup, non-zero in [glo, ghi) of sp's words). Either
// the same tidsets under the mask g, or, where the words saved on the
// child's candidates pay for it, each tidset cut to the child's
// transactions, ceil(sup / 128) words (one bit extract per 64 bits of g's
// range): long transactions whose items co-occur keep each branch's
// intersections within a few words that way. Opens a level of w (the caller
// closes it, and releases w.words and w.occ).
// Whether a child of n_cand candidates and `sup` transactions in a range of
// `range` words gets its space packed: the words saved on its candidates'
// counts (each counting about half of them) pay kPackCost bit extracts per
// word of the range and entry, at this path's price (tid_pack_price).
// TidPolicy::bitsets never packs, TidPolicy::packed packs wherever that
// makes the space shorter (tests walk both forms).
bool child_packs(TidPolicy policy, std::size_t n_cand, std::size_t range, std::uint64_t sup) {
    const std::size_t packed = tid_words(static_cast<std::size_t>(sup));
    if (policy == TidPolicy::bitsets || packed >= range) return false;
    if (policy == TidPolicy::packed) return true;
    return static_cast<double>(n_cand) / 2 * static_cast<double>(range - packed) >
           kPackCost * tid_pack_price() * static_cast<double>(range);
}

Space child_space(Walk& w, const Space& sp, const TidWord* g, std::uint64_t sup, std::size_t glo,
                  std::size_t ghi, std::size_t n_earlier, bool with_pairs, TidPolicy policy) {
    const std::size_t n = w.cand_at.size();
    const auto [rank, T, count] = w.open_level();
    for (std::size_t i = 0; i < n; ++i) {
        rank[i] = sp.rank[w.cand_at[i]];
        count[i] = w.cand_count[i];
    }
    const std::size_t range = ghi - glo;
    const std::size_t packed = tid_words(static_cast<std::size_t>(sup));
    if (!child_packs(policy, n - n_earlier, range, sup)) {
        for (std::size_t i = 0; i < n; ++i) T[i] = sp.T[w.cand_at[i]];
        Space child{rank, T, count, n, n_earlier, sp.words, g, glo, ghi, sp.rows, sp.rowid};
        w.index_level(child, with_pairs);
        return child;
    }
    TidWord* out = w.words.take(checked_mul(n, packed));
    w.cand_src.resize(n);
    w.cand_dst.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        w.cand_src[i] = sp.T[w.cand_at[i]] + glo;
        w.cand_dst[i] = out + i * packed;
        T[i] = w.cand_dst[i];
    }
    tid_compress_many(g + glo, range, w.cand_src.data(), n, w.cand_dst.data(), packed);
    // Packed bit i is the i-th transaction of the child: its first-level
    // row, for the branches below that turn to rows.
    std::uint32_t* rowid = nullptr;
    if (sp.rows) {
        rowid = w.occ.take(static_cast<std::size_t>(sup));
        std::uint32_t* o = rowid;
        each_set_bit(g, glo, ghi, [&](std::size_t t) { *o++ = sp.rowid ? sp.rowid[t] : static_cast<std::uint32_t>(t); });
    }
    Space child{rank, T, count, n, n_earlier, packed, nullptr, 0, packed, sp.rows, rowid};
    w.index_level(child, with_pairs);
    return child;
}

// Candidate at entry `at` of the node on bitsets whose itemset is in w
// (its space sp): the closure of the itemset and the candidate, emitted if
// it passes the prefix-preservation test, and its children. Its tidset g is
// the entry's own in a packed space, else the entry's under the node's
// mask. Every test reads only entries of the space paired with the
// candidate (ranks a and b are paired when their pair is frequent: else no
// frequent itemset holds both, and neither holds the tidset of a frequent
// itemset that holds the other): an entry before it rejects it when its tidset
// holds g, and the entries after it are counted over g, once, which gives
// the closure (count sup) and the child's candidates (count >= min_count);
// only a child with candidates counts the entries before it, which its own
// children's tests read.
void candidate(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const Space& sp, std::size_t at) {
    const std::uint32_t e = sp.rank[at];
    const std::uint64_t sup = sp.count[at];
    const TidArena::Mark am = w.arena.mark();
    const TidWord* g = sp.T[at];
    // Under a mask, g is written with its blocks' counts (the candidates'
    // abandon bound below), which hold as long as g's range starts where
    // the mask's does.
    bool have_rest = false;
    if (sp.mask) {
        TidWord* o = w.arena.top();
        w.cand_rest.resize((sp.hi - sp.lo) / kTidBlockWords + 1);
        tid_and_block_rest(sp.mask + sp.lo, sp.T[at] + sp.lo, o + sp.lo, sp.hi - sp.lo, w.cand_rest.data());
        g = o;
        have_rest = true;
    }
    std::size_t glo = sp.lo, ghi = sp.hi;
    nonzero_range(g, glo, ghi);
    have_rest = have_rest && glo == sp.lo;
    // The space's arrays, at hand for the loops below, and the entries
    // paired with e (all others without the pairs), ascending: e's row of
    // pair bits ANDed with the space's rank bits where it has them, else
    // each entry's bit looked up.
    const std::uint32_t* rank = sp.rank;
    const std::uint64_t* count = sp.count;
    const TidWord* const* T = sp.T;
    const std::uint64_t* prow = c.pairs ? c.pairs->bits.data() + std::size_t{e} * c.pairs->row_words : nullptr;
    w.paired_at.resize(sp.n);
    std::uint32_t* pa = w.paired_at.data();
    std::size_t n_paired = 0;
    // The AND reads the words the entries span; where those outnumber the
    // entries (a few entries spread over a thousand ranks, as on quest
    // baskets), each entry's bit is looked up instead. e itself (never
    // paired with itself in the table, always an entry without it) is left
    // out as the list is made.
    const std::uint32_t self = static_cast<std::uint32_t>(at);
    const std::size_t span_words = sp.n == 0 ? 0 : rank[sp.n - 1] / 64 - rank[0] / 64 + 1;
    if (prow && sp.bits && span_words <= sp.n) {
        for (std::size_t q = rank[0] / 64, q1 = q + span_words; q < q1; ++q)
            for (std::uint64_t x = prow[q] & sp.bits[q]; x; x &= x - 1) {
                const std::uint32_t j = sp.index[64 * q + static_cast<std::size_t>(std::countr_zero(x))];
                pa[n_paired] = j;
                n_paired += j != self;
            }
    } else if (prow) {
        for (std::size_t j = 0; j < sp.n; ++j) {
            pa[n_paired] = static_cast<std::uint32_t>(j);
            n_paired += ((prow[rank[j] >> 6] >> (rank[j] & 63)) & 1) & (j != at);
        }
    } else {
        for (std::size_t j = 0; j < sp.n; ++j) {
            pa[n_paired] = static_cast<std::uint32_t>(j);
            n_paired += j != at;
        }
    }
    // The paired entries before e, and from p_after on those after it.
    const std::size_t p_after = static_cast<std::size_t>(std::lower_bound(pa, pa + n_paired, self) - pa);
    // Its bitsets would cost a word operation per word of g's range and
    // entry paired with it.
    if (sp.rows && prefer_lists(c.policy, c.rows, sup, std::uint64_t{n_paired} * (ghi - glo + 1))) {
        // A sparse branch: from here down by rows.
        const OccArena::Mark om = w.occ.mark();
        std::uint32_t* o = w.occ.take(static_cast<std::size_t>(sup));
        if (sp.rowid) {
            std::uint32_t* p = o;
            each_set_bit(g, glo, ghi, [&](std::size_t t) { *p++ = c.rows->row_start[sp.rowid[t]]; });
        } else {
            occ_row_starts(*c.rows, g, glo, ghi, o);
        }
        // The positions just past e in those rows.
        for (std::size_t i = 0; i < sup; ++i) o[i] = c.rows->after(o[i], e);
        rows_candidate(w, c, pool, c.rows->flat.data(), nullptr, RowOcc{o, nullptr, static_cast<std::size_t>(sup)},
                       sup, e, w.member.data());
        w.occ.release(om);
        w.arena.release(am);
        return;
    }
    // Prefix preservation: no entry before it may hold g.
    for (std::size_t i = 0; i < p_after; ++i) {
        const std::uint32_t j = pa[i];
        if (count[j] >= sup && inside(g, T[j], glo, ghi)) {
            w.arena.release(am);
            return;
        }
    }
    // The entries after it, counted over g: the closure and the child's
    // candidates.
    const std::size_t n_items = w.itemset.size(), n_marked = w.marked.size();
    w.itemset.push_back(c.item(e));
    mark(w, e);
    w.cand_at.resize(sp.n);
    w.cand_src.resize(sp.n);
    std::size_t n_after = 0;
    {
        std::uint32_t* ca = w.cand_at.data();
        const TidWord** cs = w.cand_src.data();
        for (std::size_t i = p_after; i < n_paired; ++i) {
            const std::uint32_t j = pa[i];
            ca[n_after] = j;
            cs[n_after++] = T[j] + glo;
        }
    }
    w.cand_at.resize(n_after);
    w.cand_src.resize(n_after);
    const std::size_t range = ghi - glo;
    if (!have_rest) {
        w.cand_rest.resize(range / kTidBlockWords + 1);
        tid_block_rest(g + glo, range, w.cand_rest.data());
    }
    w.cand_count.resize(w.cand_at.size());
    tid_count_many_rest(g + glo, range, w.cand_src.data(), w.cand_at.size(), c.min_count, w.cand_rest.data(), nullptr,
                        w.cand_count.data());
    std::size_t n_later = 0;
    for (std::size_t i = 0; i < w.cand_at.size(); ++i) {
        const std::uint64_t x = w.cand_count[i];
        if (x == sup) {
            w.itemset.push_back(c.item(sp.rank[w.cand_at[i]]));
            mark(w, sp.rank[w.cand_at[i]]);
        } else if (x >= c.min_count) {
            w.cand_at[n_later] = w.cand_at[i];
            w.cand_count[n_later++] = x;
        }
    }
    w.cand_at.resize(n_later);
    w.cand_count.resize(n_later);
    const std::size_t len = w.itemset.size();
    if (!c.max_len || len <= *c.max_len) {
        emit(w, sup);
        if (n_later > 0 && c.extends(len)) {
            // The entries before it that the child's tests read: held by
            // min_count of its transactions. They go first (lower ranks).
            const std::size_t m0 = w.cand_at.size();
            for (std::size_t i = 0; i < p_after; ++i) {
                const std::uint32_t j = pa[i];
                if (count[j] >= c.min_count) {
                    w.cand_at.push_back(j);
                    w.cand_src.push_back(T[j] + glo);
                }
            }
            const std::size_t n_before = w.cand_at.size() - m0;
            w.cand_count.resize(w.cand_at.size());
            // Those that min_count transactions hold go before the
            // candidates. Where the child's space is packed they are
            // counted over g, so that only those are packed. Otherwise
            // counting them would cost more than it saves (dense census-
            // like rows: as many words as the candidates' own counts, to
            // spare tests that stop at their first word), so each keeps
            // the bound min(its count, sup), which the tests below only
            // read as a bound.
            std::size_t n_earlier = 0;
            if (child_packs(c.policy, n_later, range, sup)) {
                tid_count_many_rest(g + glo, range, w.cand_src.data() + (w.cand_src.size() - n_before), n_before,
                                    c.min_count, w.cand_rest.data(), nullptr, w.cand_count.data() + m0);
                for (std::size_t i = m0; i < w.cand_at.size(); ++i)
                    if (w.cand_count[i] >= c.min_count) {
                        w.cand_at[m0 + n_earlier] = w.cand_at[i];
                        w.cand_count[m0 + n_earlier++] = w.cand_count[i];
                    }
            } else {
                for (std::size_t i = m0; i < w.cand_at.size(); ++i) w.cand_count[i] = std::min(count[w.cand_at[i]], sup);
                n_earlier = n_before;
            }
            w.cand_at.resize(m0 + n_earlier);
            w.cand_count.resize(m0 + n_earlier);
            std::rotate(w.cand_at.begin(), w.cand_at.begin() + static_cast<std::ptrdiff_t>(m0), w.cand_at.end());
            std::rotate(w.cand_count.begin(), w.cand_count.begin() + static_cast<std::ptrdiff_t>(m0), w.cand_count.end());
            if (sp.mask) w.arena.commit();
            const WordStack::Mark wm = w.words.mark();
            const OccArena::Mark om = w.occ.mark();
            const Space child = child_space(w, sp, g, sup, glo, ghi, n_earlier, c.pairs != nullptr, c.policy);
            node(w, c, pool, child);
            --w.n_levels;
            w.occ.release(om);
            w.words.release(wm);
        }
    }
    w.itemset.resize(n_items);
    unmark_to(w, n_marked);
    w.arena.release(am);
}

// The candidates of a node on bitsets, by ascending rank: the entries of
// its space from first_cand on.
struct NodeLoop final : Loop {
    NodeLoop(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const Space& sp)
        : Loop(w, c, sp.n - sp.first_cand), pool(pool), sp(sp), per_cand(sp.n * (sp.hi - sp.lo + 1)) {}
    // Each candidate costs about a word operation per word of the range and
    // entry, below it.
    bool worth(std::size_t from, std::size_t to) const override { return (to - from) * per_cand >= kSplitWork; }
    void run(Walk& sub, std::size_t i) override { candidate(sub, c, pool, sp, sp.first_cand + i); }
    LeasePool<Walk>& pool;
    const Space& sp;
    std::size_t per_cand;
};

void node(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const Space& sp) {
    NodeLoop loop(w, c, pool, sp);
    loop.each([&](std::size_t i) { loop.run(w, i); });
}

// Whether the walk skips the first-level rows: no branch at the first level
// could find them kRowsPayFactor times cheaper than its bitsets
// (prefer_lists): a node holds at least min_count rows, each of at least as
// many ranks as the mean over all n_words * 128 rows (`entries` in all),
// and its candidates cost at most n_ranks * (n_words + 1) words. Dense data
// (a few thousand rows of a hundred items) skips them, and so do long
// transactions: the quest shapes (rows of 40-60 of 1,000 items) price the
// rows at a thirteenth (T40I10D100K at 0.3%) to a half of the bitsets at
// min_count, and run as fast or faster on packed bitsets alone (building
// the rows was a fifth of the call on T40I10D100K at 2%, 0.08 of 0.35 s,
// and the part that spread worst over threads). Retail and T10I4D100K
// price them at a fifteenth or less and run 2 to 14 times faster with them.
bool rows_never_pay(double entries, std::size_t n_ranks, std::uint64_t min_count, std::size_t n_words) {
    const double mean_len_at_least = entries / (128.0 * static_cast<double>(n_words));
    const OccRows probe{.mean_len = mean_len_at_least};
    const double bitset_words_at_most = static_cast<double>(n_ranks) * static_cast<double>(n_words + 1);
    return kRowsPayFactor * probe.scan_words(static_cast<double>(min_count)) > bitset_words_at_most;
}


// Rank s at the first level over its first-level rows: the rows that hold
// it, read from just past it (and back from it for the prefix-preservation
// test).
FlatItemsets first_level_on_rows(const Ctx& c, LeasePool<Walk>& pool, std::size_t s, const TidWord* ts,
                                 std::size_t lo, std::size_t hi) {
    const std::uint64_t sup = c.support[s];
    LeasePool<Walk>::Lease w(pool);
    w->start(c.budget);
    const OccArena::Mark om = w->occ.mark();
    const std::uint32_t* pos;
    if (ts) {
        std::uint32_t* o = w->occ.take(static_cast<std::size_t>(sup));
        occ_row_starts(*c.rows, ts, lo, hi, o);
        for (std::size_t i = 0; i < sup; ++i) o[i] = c.rows->after(o[i], static_cast<std::uint32_t>(s));
        pos = o;
    } else {
        pos = c.rows->after_of(s).data();
    }
    rows_candidate(*w, c, pool, c.rows->flat.data(), nullptr, RowOcc{pos, nullptr, static_cast<std::size_t>(sup)},
                   sup, static_cast<std::uint32_t>(s), nullptr);
    w->occ.release(om);
    return w->out.take();
}

// The ranks that first-level rank s is paired with (all others without the
// frequent pairs).
std::size_t paired_ranks(const Ctx& c, std::size_t s) {
    return c.pairs ? c.earlier[s].size() + c.pairs->later[s].size() : c.n_ranks() - 1;
}

// Rank s at the first level over the first-level tidsets: the ranks it is
// paired with and their counts with it (from the frequent pairs, else
// counted over its tidset) give its prefix-preservation test (an earlier
// rank held by all its transactions), its closure (the later ones held by
// all) and its children's space (the others held by min_count of them).
FlatItemsets first_level_on_bits(const Ctx& c, LeasePool<Walk>& pool, const Space& root, std::size_t s) {
    const std::size_t n = c.n_ranks();
    const std::uint64_t sup = c.support[s];
    const TidWord* ts = c.bits[s];
    std::size_t lo = 0, hi = c.n_words;
    nonzero_range(ts, lo, hi);
    if (prefer_lists(c.policy, c.rows, sup, std::uint64_t{paired_ranks(c, s)} * (hi - lo + 1)))
        return first_level_on_rows(c, pool, s, ts, lo, hi);
    LeasePool<Walk>::Lease w(pool);
    w->start(c.budget);
    Walk& v = *w;
    v.cand_at.clear();
    v.cand_count.clear();
    if (c.pairs) {
        for (std::size_t i = 0; i < c.earlier[s].size(); ++i) {
            v.cand_at.push_back(c.earlier[s][i]);
            v.cand_count.push_back(c.earlier_count[s][i]);
        }
        for (std::size_t i = 0; i < c.pairs->later[s].size(); ++i) {
            v.cand_at.push_back(c.pairs->later[s][i]);
            v.cand_count.push_back(c.pairs->count[s][i]);
        }
    } else {
        v.cand_src.clear();
        for (std::size_t q = 0; q < n; ++q)
            if (q != s) {
                v.cand_at.push_back(static_cast<std::uint32_t>(q));
                v.cand_src.push_back(c.bits[q] + lo);
            }
        v.cand_rest.resize((hi - lo) / kTidBlockWords + 1);
        tid_block_rest(ts + lo, hi - lo, v.cand_rest.data());
        v.cand_count.resize(v.cand_at.size());
        tid_count_many_rest(ts + lo, hi - lo, v.cand_src.data(), v.cand_at.size(), c.min_count, v.cand_rest.data(),
                            nullptr, v.cand_count.data());
    }
    v.itemset.push_back(c.item(s));
    mark(v, s);
    std::size_t n_kept = 0, n_earlier = 0;
    for (std::size_t i = 0; i < v.cand_at.size(); ++i) {
        const std::uint32_t q = v.cand_at[i];
        const std::uint64_t x = v.cand_count[i];
        if (q < s) {
            if (x == sup) return FlatItemsets{};  // T(s) lies inside T(q)
            if (x < c.min_count) continue;
            ++n_earlier;
        } else if (x == sup) {
            v.itemset.push_back(c.item(q));
            mark(v, q);
            continue;
        } else if (x < c.min_count) {
            continue;
        }
        v.cand_at[n_kept] = q;
        v.cand_count[n_kept++] = x;
    }
    v.cand_at.resize(n_kept);
    v.cand_count.resize(n_kept);
    const std::size_t len = v.itemset.size();
    if (!c.max_len || len <= *c.max_len) {
        emit(v, sup);
        if (n_kept > n_earlier && c.extends(len)) {
            const Space child = child_space(v, root, ts, sup, lo, hi, n_earlier, c.pairs != nullptr, c.policy);
            node(v, c, pool, child);
            --v.n_levels;
        }
    }
    unmark_to(v, 0);
    return v.out.take();
}

// The frequent pairs and, per rank, its earlier ranks of a frequent pair
// with their counts.
void take_pairs(Ctx& c, std::optional<PairTable>& pairs) {
    if (!pairs) return;
    const std::size_t n = c.n_ranks();
    c.pairs = &*pairs;
    c.earlier = Vec<Vec<std::uint32_t>>(n);
    c.earlier_count = Vec<Vec<std::uint64_t>>(n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < pairs->later[r].size(); ++i) {
            c.earlier[pairs->later[r][i]].push_back(static_cast<std::uint32_t>(r));
            c.earlier_count[pairs->later[r][i]].push_back(pairs->count[r][i]);
        }
}

// The walk over first-level tidsets (items, rank order, n_words words each)
// with their rows where given (null: bitsets throughout) and the frequent
// pairs where counted, its branches on rows, bitsets or packed bitsets as
// `policy` allows.
FlatItemsets walk_items(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len, TidPolicy policy, const OccRows* rows,
                        std::optional<PairTable> pairs) {
    FlatItemsets result = flat_started();
    const std::size_t n = items.size();
    if (n == 0) return result;
    FlatBudget budget;
    Vec<std::uint64_t> support = make_vec<std::uint64_t>(n);
    parallel_each(n, [&](std::size_t r) { support[r] = tid_count(items[r].bitset.data(), n_words); }, 64);
    Vec<std::uint32_t> item_of_rank = make_vec<std::uint32_t>(n);
    for (std::size_t r = 0; r < n; ++r) item_of_rank[r] = static_cast<std::uint32_t>(items[r].item);
    Ctx c{{n_words, min_count, max_len, pool_threads() > 1, &budget, policy, rows},
          item_of_rank,
          std::move(support),
          make_vec<const TidWord*>(n),
          min_count > 0 && policy != TidPolicy::lists,
          {},
          {},
          pool_threads()};
    for (std::size_t r = 0; r < n; ++r) c.bits[r] = items[r].bitset.data();
    take_pairs(c, pairs);
    Vec<std::uint32_t> ident = make_vec<std::uint32_t>(n);
    for (std::size_t r = 0; r < n; ++r) ident[r] = static_cast<std::uint32_t>(r);
    const Space root{ident.data(), c.bits.data(), c.support.data(), n, 0, n_words, nullptr, 0, n_words,
                     c.rows != nullptr, nullptr};
    c.handed(n);
    LeasePool<Walk> pool(n_words, n);
    c.walks = &pool;

    // Every rank a task of its own: a rank waiting behind a heavy one in the
    // same batch would count as pending work no thread can take.
    mine_parts_in_order(result, n, [&](std::size_t s) -> FlatItemsets {
        c.started();
        if (c.support[s] < min_count) return FlatItemsets{};
        return first_level_on_bits(c, pool, root, s);
    }, true);
    return result;
}

// Whether LCM counts its frequent pairs first (with min_count 0 every pair
// is one, and max_len 0 emits nothing).
bool lcm_counts_pairs(std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    return min_count > 0 && !(max_len && *max_len == 0);
}

// walk_items with its rows (where they may pay) and pairs built here.
FlatItemsets mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len, TidPolicy policy) {
    if (items.empty()) return flat_started();
    const std::size_t n = items.size();
    const std::size_t n_words = tidset_words(items);
    double entries = 0;
    for (const ItemTidset& x : items) entries += static_cast<double>(tid_count(x.bitset.data(), n_words));
    // Rows need every node to hold a row (support 0 closes over all ranks,
    // which no row lists), so min_count 0 keeps to bitsets.
    const std::optional<OccRows> rows =
        policy == TidPolicy::bitsets || min_count == 0 || (max_len && *max_len == 0) ||
                (policy == TidPolicy::automatic && rows_never_pay(entries, n, min_count, n_words))
            ? std::nullopt
            : occ_rows(items);
    std::optional<PairTable> pairs = lcm_counts_pairs(min_count, max_len)
                                         ? first_level_pairs(items, n_words, rows ? &*rows : nullptr, 0, min_count)
                                         : std::nullopt;
    return walk_items(items, n_words, min_count, max_len, policy, rows ? &*rows : nullptr, std::move(pairs));
}

// The walk from first-level rows alone (no first-level tidsets): every rank
// starts on its rows, and its branches go on over cut rows or bitsets packed
// from them (see rows_candidate). Rows numbered in any order: no bit of the
// walk stands for a first-level row.
FlatItemsets mine_rows(const OccRows& rows, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                       std::optional<PairTable> pairs) {
    FlatItemsets result = flat_started();
    const std::size_t n = rows.item.size();
    if (n == 0) return result;
    FlatBudget budget;
    Vec<std::uint64_t> support = make_vec<std::uint64_t>(n);
    for (std::size_t r = 0; r < n; ++r) support[r] = rows.after_of(r).size();
    const std::size_t n_words = tid_words(rows.row_start.size());
    Ctx c{{n_words, min_count, max_len, pool_threads() > 1, &budget, TidPolicy::automatic, &rows},
          std::span<const std::uint32_t>(rows.item.data(), n),
          std::move(support),
          Vec<const TidWord*>(),
          true,
          {},
          {},
          pool_threads()};
    take_pairs(c, pairs);
    c.handed(n);
    LeasePool<Walk> pool(n_words, n);
    c.walks = &pool;
    mine_parts_in_order(result, n, [&](std::size_t s) -> FlatItemsets {
        c.started();
        if (c.support[s] < min_count) return FlatItemsets{};
        return first_level_on_rows(c, pool, s, nullptr, 0, 0);
    }, true);
    return result;
}

}  // namespace

FlatItemsets lcm_mine(std::span<const ItemTidset> items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len) {
    return mine_items(items, min_count, max_len, TidPolicy::automatic);
}

FlatItemsets lcm_mine(std::span<const ItemTidset> items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, TidPolicy policy) {
    return mine_items(items, min_count, max_len, policy);
}

FlatItemsets lcm_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len) {
    if (in.empty()) return FlatItemsets{};
    Vec<std::uint64_t> counts = in.count_items(CsrCount::Rows);
    // The counts of the frequent items bound the entries of their rows (a
    // CSR row may list an id twice).
    double entries = 0;
    std::size_t n_frequent = 0;
    for (const std::uint64_t x : counts)
        if (x >= min_count) {
            entries += static_cast<double>(x);
            ++n_frequent;
        }
    const std::size_t n_words = tid_words(in.n_rows());
    // The counts span the ids the data holds (see item_span); with min_count
    // 0 every id below n_cols is frequent, so the reader ranks them all.
    const std::size_t n_ids = counts.size();
    auto ranking = min_count == 0 ? in.rank_items(min_count, CsrCount::Rows)
                                  : rank_frequent_items(std::move(counts), min_count, n_ids);
    if (!ranking) return FlatItemsets{};
    // Rows need min_count 1 or more and max_len None or 1 or more (as in
    // mine_items), and positions that fit 32 bits.
    if (min_count == 0 || (max_len && *max_len == 0) || rows_never_pay(entries, n_frequent, min_count, n_words) ||
        entries + static_cast<double>(n_words) * 128.0 >= static_cast<double>(kRowEnd)) {
        const Vec<ItemTidset> sets = item_tidsets(in, *ranking);
        ranking.reset();
        return mine_items(sets, min_count, max_len, TidPolicy::automatic);
    }
    // The rows straight from the reader, without the first-level tidsets
    // (retail at 0.02%: 6,686 of 689 words, 74 MiB, more than the rest of
    // the call). A CSR row may list an id twice: its rank is kept once.
    const RankedRowList rl = joined_rows(in, *ranking);
    const std::span<const std::uint32_t> ranks(rl.ranks.data(), rl.ranks.size());
    const std::span<const std::uint64_t> ends(rl.ends.data(), rl.ends.size());
    const std::optional<OccRows> rows = occ_rows_of_ranked(ranks, ends, ranking->item_of_rank);
    LODVEN_ENSURE(rows, "LCM's first-level rows fit 32-bit positions");
    // The pairs where they count in one pass over the rows: above
    // kTrianglePairRanks ranks (retail at 0.02%: 7,427) reading each
    // rank's rows costs a third of a walk from rows alone, which they
    // hardly serve.
    const std::size_t n = ranking->item_of_rank.size();
    std::optional<PairTable> pairs = lcm_counts_pairs(min_count, max_len) && n <= kTrianglePairRanks
                                         ? count_pairs(*rows, n, min_count)
                                         : std::nullopt;
    // The walk on rows reads, below each first-level rank, the ids after it
    // in its rows, as a pair count does; on bitsets each rank packs its
    // paired ranks' tidsets (a word operation per word of the first level
    // and pair), and its branches stay on packed bitsets. Where those words
    // are fewer than kBitsPerRowPair times the rows' pairs, the walk builds
    // the first-level tidsets from the rows and keeps both (chained
    // T25I10D200K and T20I8D300K, 0.5 and 1.4 words per pair: 2.2 s against
    // 5.7 s, 3.4 s against 4.8 s; retail at 0.1%, 0.6: 0.08 s against 0.13
    // s); short rows over many transactions walk from rows alone
    // (T10I4D100K, 2.9 to 8.7 words per pair: 0.15 s against 0.18 s, 0.44 s
    // against 0.52 s; T10I4D500K, 14: 2.2 s against 2.5 s; retail at 0.016%
    // and chained T15I6D500K, 3.8 and 2.6, run alike).
    double pair_words = 0;
    for (std::size_t r = 0; r < n; ++r)
        pair_words += static_cast<double>(pairs ? pairs->later[r].size() : n - r - 1) * static_cast<double>(n_words);
    if (pair_words * kPairIncrementWords >= kBitsPerRowPair * pairs_rows_cost(*rows))
        return mine_rows(*rows, min_count, max_len, std::move(pairs));
    Vec<ItemTidset> sets = tidsets_of_rows(ranks, ends, ranking->item_of_rank);
    ranking.reset();
    return walk_items(sets, n_words, min_count, max_len, TidPolicy::automatic, &*rows, std::move(pairs));
}

}  // namespace lodven
