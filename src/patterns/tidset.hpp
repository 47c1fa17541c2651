// Transaction bitsets ("tidsets") of 128-bit words and the records the
// vertical miners build on them: Eclat (Zaki, 2000), the bitset miner with
// equal-support promotion, LCM's closure test and the streaming miner.
//
// Transaction t is bit (t mod 128) of word (t div 128); within a word the low
// 64-bit half holds bits 0..63, so a word reads as a little-endian 128-bit
// integer. Bits at positions n_rows and above are always zero. The support of
// an itemset is the population count of its tidset, the tidset of a larger
// itemset the AND of two smaller ones.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <atomic>

#include "common.hpp"
#include "itemsets.hpp"
#include "pool.hpp"
#include "tid_kernels.hpp"
#include "transactions.hpp"

namespace lodven {

// The set of transactions that hold an item or an itemset: zero-filled and
// 16-byte aligned when created.
class TidBitset {
public:
    TidBitset() = default;
    explicit TidBitset(std::size_t n_words) : words_(make_vec<TidWord>(n_words, TidWord{0, 0})) {}

    std::size_t n_words() const { return words_.size(); }
    const TidWord* data() const { return words_.data(); }
    TidWord* data() { return words_.data(); }

    // Sets the bit of transaction t; a word index past the end is an
    // internal failure.
    void set(std::size_t t) {
        const std::size_t w = t / 128;
        check_index(w, words_.size());
        const std::uint64_t bit = std::uint64_t{1} << (t % 64);
        if ((t % 128) < 64)
            words_[w].lo |= bit;
        else
            words_[w].hi |= bit;
    }

private:
    Vec<TidWord> words_;
};

// One frequent item: its id (or, for the streaming miner, the rank id the
// caller maps back) and the transactions that hold it. A list of these is in
// rank order (rank 0 first) and read, never written, while mining.
struct ItemTidset {
    std::int32_t item = 0;
    TidBitset bitset;
};

// One candidate extension of a prefix: the item, the tidset of prefix plus
// item and its population count. The bitset lives in the mining task's
// arena (see TidArena) for as long as the member's class does. A member of
// a sparse branch holds instead its `support` occurrences (see OccRows) and
// no bitset.
struct ClassMember {
    std::uint64_t support;
    std::uint32_t item;
    const TidWord* bitset;
    std::uint32_t rank = 0;
    const std::uint32_t* occ = nullptr;
};

// ---------------------------------------------------------------------------
// Per-task memory of a depth-first walk: bitsets are taken from blocks that
// never move, and given back in stack order (a class is released when its
// subtree is done), so the walk allocates only while it reaches new depths.
// ---------------------------------------------------------------------------

class TidArena {
public:
    explicit TidArena(std::size_t n_words) : n_words_(n_words) {}
    TidArena(const TidArena&) = delete;
    TidArena& operator=(const TidArena&) = delete;
    TidArena(TidArena&&) = default;

    struct Mark {
        std::size_t block, used;
    };
    Mark mark() const { return {cur_, used_}; }
    void release(Mark m) {
        cur_ = m.block;
        used_ = m.used;
    }
    // The next bitset (not zeroed). It stays the top of the stack until
    // `commit` keeps it; calling `top` again without commit returns the same
    // words.
    TidWord* top() {
        if (cur_ < blocks_.size() && used_ + n_words_ <= blocks_[cur_].size()) return blocks_[cur_].data() + used_;
        return top_slow();
    }
    void commit() { used_ += n_words_; }

private:
    TidWord* top_slow();

    std::size_t n_words_;
    Vec<Vec<TidWord>> blocks_;
    std::size_t cur_ = 0, used_ = 0;
};

// ---------------------------------------------------------------------------
// Building the first-level tidsets.
// ---------------------------------------------------------------------------

// One zero-filled bitset per rank over n_rows transactions, each paired with
// item_of_rank[r]. The caller sets the bits.
Vec<ItemTidset> make_item_tidsets(std::span<const std::int32_t> item_of_rank, std::size_t n_rows);

// The first-level tidsets of a call: one bitset per rank of `ranking`, bit t
// set when row t holds the rank's item (a repeated id sets the same bit
// again). Filled from the reader's chunks in parallel; a chunk covers whole
// words, so no two tasks write one word. item_rows, where given, receives
// the number of rows that hold a frequent item.
Vec<ItemTidset> item_tidsets(TransactionReader& in, const FrequentItemRanking& ranking,
                             std::uint64_t* item_rows = nullptr);

// ---------------------------------------------------------------------------
// Occurrence lists for sparse branches.
//
// A tidset over n_rows transactions costs n_rows / 8 bytes and as many bit
// operations per intersection, however few transactions it holds. On sparse
// data (tens of thousands of rows, itemsets held by a few dozen) that is
// hundreds of times the work of listing them. So a branch whose support is
// small against the cost of its candidates' bitsets switches to occurrence
// lists: the first-level tidsets are turned once into rows of ranks
// (ascending, each row closed by kRowEnd), and an itemset is carried by the
// positions in those rows just past its last item. The supports of all
// candidates of a node come from one scan of its rows, and a candidate's own
// occurrences are the positions just past it in the rows that hold it
// ("occurrence deliver", Uno, Kiyomi & Arimura, LCM ver. 2, FIMI 2004).
// Counts and lists are exact, so the output does not depend on which form a
// branch takes.
// ---------------------------------------------------------------------------

// Which form a walk may give its branches: chosen by cost (the normal case),
// or one form throughout (tests compare them). `packed`: bitsets only, each
// class (LCM: each child's space) cut to the transactions of the itemset it
// extends wherever that makes them shorter; `bitsets`: never cut. `mixed` (the same two miners): every form the cost
// model can reach, taken in turn by depth, so that each change of form
// (rows to bitsets and back, packing) meets every other.
enum class TidPolicy { automatic, bitsets, lists, packed, mixed };

inline constexpr std::uint32_t kRowEnd = 0xFFFFFFFFu;

// The first-level tidsets as rows of ranks. The rows and positions are
// read at random (a rank's rows lie far apart): huge pages where the OS
// grants them (make_table) spare a TLB miss per row; LCM on T10I4D500K's
// 26 MB of rows took 3% less time.
struct OccRows {
    Vec<std::uint32_t> flat;       // each row's ranks ascending, then kRowEnd
    Vec<std::uint32_t> row_start;  // position of each row in flat (n_words * 128 rows)
    double mean_len = 0;           // ranks per row holding any
    // The cost of reading n_rows rows, in words of AND and count: a row
    // entry read costs about as much as 6 of them (entry_words), 3 where
    // the scans fetch their rows ahead (kPrefetchedEntryWords).
    double scan_words(double n_rows, double entry_words = 6.0) const { return n_rows * mean_len * entry_words; }
    // Per rank, the positions just past it in the rows that hold it (row
    // order): rank r's are after[after_start[r] .. after_start[r+1]).
    Vec<std::uint32_t> after_pos;
    Vec<std::uint32_t> after_start;
    Vec<std::uint32_t> item;       // item of each rank

    std::span<const std::uint32_t> after_of(std::size_t rank) const {
        return {after_pos.data() + after_start[rank], after_start[rank + 1] - after_start[rank]};
    }

    // Position just past `rank` in the row starting at p (or its kRowEnd).
    std::uint32_t after(std::uint32_t p, std::uint32_t rank) const {
        while (flat[p] <= rank) ++p;
        return p;
    }
};

// The rows of `items` (one bit per row, rank = index in items). Absent when
// the positions would not fit 32 bits; the caller then keeps to bitsets.
std::optional<OccRows> occ_rows(std::span<const ItemTidset> items);

// The same rows from ranked transactions (each row's ranks ascending, no
// rank twice; row t ends at ends[t]), padded to whole 128-row words: what
// occ_rows gives for the tidsets of those rows. Absent when the entries and
// rows reach `positions` (kRowEnd: 32-bit positions; tests lower it).
std::optional<OccRows> occ_rows_of_ranked(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                                          std::span<const std::int32_t> item_of_rank,
                                          std::uint64_t positions = kRowEnd);

// The price of a row entry in words for walks whose row scans fetch ahead
// (Eclat, the equal-support miner: RowCounter::count and project): about
// half that of a plain scan. At 6, retail@0.1% built rank 0's class of
// 2,116 members from bitsets and turned most of them back into rows, at
// twice the time of rows throughout.
inline constexpr double kPrefetchedEntryWords = 3.0;

// Whether a node of `support` transactions whose candidates would cost
// `bitset_words` word operations as bitsets is cheaper to walk by rows, a
// row entry costing entry_words.
inline bool prefer_lists(TidPolicy policy, const OccRows* rows, std::uint64_t support,
                         std::uint64_t bitset_words, double entry_words = 6.0) {
    if (!rows || policy == TidPolicy::bitsets) return false;
    if (policy == TidPolicy::lists) return true;
    return rows->scan_words(static_cast<double>(support), entry_words) < static_cast<double>(bitset_words);
}

// The rows held by n children together (n_occ[i] each), the count that
// prices a split of their walks.
inline double rows_held(const std::uint32_t* n_occ, std::size_t n) {
    double rows = 0;
    for (std::size_t i = 0; i < n; ++i) rows += n_occ[i];
    return rows;
}

// A stack of runs of T in blocks that never move, taken and given back in
// stack order like TidArena. Blocks start at First values and double up to
// Cap (a longer run gets a block of its own size).
template <class T, std::size_t First, std::size_t Cap>
class BlockStack {
public:
    struct Mark {
        std::size_t block, used;
    };
    Mark mark() const { return {cur_, used_}; }
    void release(Mark m) {
        cur_ = m.block;
        used_ = m.used;
    }
    T* take(std::size_t n) {
        for (;;) {
            if (cur_ < blocks_.size()) {
                if (used_ + n <= blocks_[cur_].size()) {
                    T* p = blocks_[cur_].data() + used_;
                    used_ += n;
                    return p;
                }
                ++cur_;
                used_ = 0;
                continue;
            }
            const std::size_t prev = blocks_.empty() ? First / 2 : blocks_.back().size();
            blocks_.push_back(make_vec<T>(std::max(n, std::min(checked_mul(prev, 2), Cap))));
            cur_ = blocks_.size() - 1;
            used_ = 0;
        }
    }

private:
    Vec<Vec<T>> blocks_;
    std::size_t cur_ = 0, used_ = 0;
};

// Positions of a stack of occurrence lists: 64 Ki positions at first,
// doubling up to 4 Mi.
using OccArena = BlockStack<std::uint32_t, std::size_t{1} << 16, std::size_t{1} << 22>;
// Bitsets of differing lengths (classes cut to their own transactions):
// 4 Ki words (64 KiB) at first, doubling up to 1 MiB.
using TidStack = BlockStack<TidWord, std::size_t{1} << 12, std::size_t{1} << 16>;

// ---------------------------------------------------------------------------
// Rows of a branch cut to its candidates (a projected database).
//
// Occurrences in the first-level rows still make every scan of a deep node
// read every later rank of its rows, though only a handful are still
// candidates there. So a node on rows writes its children their own rows:
// the node's rows, each cut to the ids that are frequent with the node (its
// class), id i of the class written as i. A child's candidates are then
// exactly the ids after its own in those rows, one scan from its position to
// the row's end counts them all, and no map from rank to candidate is
// needed. A row in which nothing follows a child's id gives that child no
// occurrence (it could add nothing below it); the child's support is kept
// apart. Sizes: a node's rows hold at most the entries of its parent's.
// ---------------------------------------------------------------------------

// Rows of ids ascending, each closed by kRowEnd, and the item of each id.
struct BranchRows {
    const std::uint32_t* flat = nullptr;
    const std::uint32_t* item = nullptr;
};

// The children of a node on rows: child i is id i of `rows` (ids in rank
// order), held by support[i] rows of the node; its occurrences are the
// positions just past it in those of the rows where an id follows it.
struct RowChildren {
    BranchRows rows;
    const std::uint32_t* support = nullptr;
    const std::uint32_t* occ = nullptr;
    const std::uint32_t* occ_start = nullptr;
    const std::uint32_t* n_occ = nullptr;
    std::size_t n = 0;

    std::span<const std::uint32_t> occ_of(std::size_t i) const { return {occ + occ_start[i], n_occ[i]}; }
};

// Counting and cutting rows, one per walking task: counts indexed by id,
// all zero between nodes.
class RowCounter {
public:
    explicit RowCounter(std::size_t n_ids)
        : counts_(make_vec<std::uint32_t>(n_ids)), slot_(make_vec<std::int32_t>(n_ids, -1)),
          touched_(make_vec<std::uint32_t>(n_ids + 1)) {}

    // Counts every id after each position of occ, to its row's end.
    void count(const std::uint32_t* flat, std::span<const std::uint32_t> occ);
    // The same over rows that carry a weight (a row of merged copies):
    // weight[i] for the row at occ[i].
    void count_weighted(const std::uint32_t* flat, std::span<const std::uint32_t> occ, const std::uint32_t* weight);
    // Takes counts made elsewhere: counts[id] for the ids in [from, to)
    // (zero: not held), as count() would have left them.
    void load(const std::uint32_t* counts, std::size_t from, std::size_t to);
    // The ids counted, each once, in the order first met.
    std::span<const std::uint32_t> touched() const { return {touched_.data(), n_touched_}; }
    std::uint32_t operator[](std::uint32_t id) const { return counts_[id]; }
    // The ids counted with a count of at least min_count (>= 1), ascending.
    void frequent(std::uint64_t min_count, Vec<std::uint32_t>& out);
    // The rows at occ cut to `keep` (ascending ids counted by count(), each
    // written as its index in keep) and the children's occurrences, taken
    // from `arena`. With `with_rows` false only the children's items and
    // supports are filled (children that will not be extended).
    RowChildren project(const BranchRows& rows, std::span<const std::uint32_t> occ,
                        std::span<const std::uint32_t> keep, OccArena& arena, bool with_rows = true);
    // Occurrence delivery into bitsets: bit q of out[i] is set when the
    // row at occ[q] holds keep[i] (ascending ids) after the position. The
    // bitsets (tid_words(occ.size()) words each) must be zero on entry.
    void deliver(const std::uint32_t* flat, std::span<const std::uint32_t> occ, std::span<const std::uint32_t> keep,
                 TidWord* const* out);
    // Counts back to zero.
    void clear();

private:
    Vec<std::uint32_t> counts_;
    Vec<std::int32_t> slot_;
    // Room for every id and one more (each entry is written before it is
    // known to be new); the first n_touched_ are the ids counted.
    Vec<std::uint32_t> touched_;
    std::size_t n_touched_ = 0;
};

// Splitting a node's occurrences over its candidates (ranks ascending). One
// per walking task; the map from rank to candidate is all -1 between calls.
class OccSplit {
public:
    explicit OccSplit(std::size_t n_ranks) : slot_(make_vec<std::int32_t>(n_ranks, -1)) {}

    // counts[i] = how many of the rows at `occ` hold ranks[i] after the
    // position.
    void count(const OccRows& rows, std::span<const std::uint32_t> occ,
               std::span<const std::uint32_t> ranks, std::uint32_t* counts);
    // Every rank after the positions, counted by rank into counts (which
    // holds n_ranks zeros on entry for the ranks that can occur); each rank
    // counted is appended to `touched` once, when its count leaves zero, so
    // the caller can read and clear only those.
    static void count_all(const OccRows& rows, std::span<const std::uint32_t> occ, std::uint32_t* counts,
                          Vec<std::uint32_t>& touched);
    // For every i with out[i] set: the positions just past ranks[i] in the
    // rows at `occ` that hold it, written to out[i] in row order (out[i] must
    // have room for the count). With `row_starts` (lists of whole rows), the
    // occurrence itself instead.
    void deliver(const OccRows& rows, std::span<const std::uint32_t> occ,
                 std::span<const std::uint32_t> ranks, std::span<std::uint32_t* const> out,
                 bool row_starts = false);

private:
    Vec<std::int32_t> slot_;
    Vec<std::uint32_t*> cur_;
};

// The positions just past `rank` in the rows of the set bits of a bitset
// over n_words words, bit i's row read from pos[i] on (a position in the row
// before `rank`'s entry), written to out (room for its count).
void occ_of_space(const OccRows& rows, const TidWord* bits, std::size_t n_words, const std::uint32_t* pos,
                  std::uint32_t rank, std::uint32_t* out);
// out[j] = from[i] for the j-th set bit i of a bitset over n_words words:
// the entries of `from` kept by the bits, in order. Returns their number.
std::size_t tid_select(const TidWord* bits, std::size_t n_words, const std::uint32_t* from, std::uint32_t* out);

// The starts of the rows of the bits in words [w0, w1) (words outside are
// not read), written to out in row order (room for their count).
void occ_row_starts(const OccRows& rows, const TidWord* bits, std::size_t w0, std::size_t w1, std::uint32_t* out);

// ---------------------------------------------------------------------------
// Output budget shared by the tasks of one mining call: the flat result's
// offsets are 32-bit, so once the tasks together have written more than
// kMaxFlatItems items the call stops with the OverflowError at once, instead
// of each task filling memory up to that limit on its own.
// ---------------------------------------------------------------------------

class FlatBudget {
public:
    // Called by a task whose output has grown by `items` since its last
    // report; raises the overflow when the total passes the limit.
    void add(std::uint64_t items);

private:
    std::uint64_t total_ = 0;  // updated atomically
};

// Settings of one call of a tidset miner, read by all of its tasks.
struct WalkSettings {
    std::size_t n_words;
    std::uint64_t min_count;
    std::optional<std::uint64_t> max_len;
    bool parallel;  // the pool has more than one thread
    FlatBudget* budget;
    TidPolicy policy = TidPolicy::automatic;
    const OccRows* rows = nullptr;  // set when branches may switch to lists
    const struct PairTable* pairs = nullptr;  // set when classes drop candidates of infrequent pairs
    // First-level ranks not yet started (walk_first_level), and the pool's size.
    std::atomic<std::size_t>* ranks_waiting = nullptr;
    std::size_t threads = 1;
    // Ranks from head_from on are the head (see head_first): every class
    // walks its members of those ranks first.
    std::size_t head_from = std::numeric_limits<std::size_t>::max();

    // Whether an itemset of `len` items may still grow under max_len.
    bool extends(std::size_t len) const { return !max_len || len < *max_len; }

    // Whether the n members of a class still to be walked, whose loop costs
    // `work` word operations, split into a task each. While first-level
    // ranks wait to start every thread has one to take, and a split only
    // adds its tasks' cost (a leased walk, an output chunk: a few
    // microseconds, which the packed classes of long transactions do not
    // repay: T60I20D50K-s1@1% made 85,000 tasks of 5 microseconds each at
    // 8 threads). Once the ranks are all taken threads fall idle, and the
    // walks still running split the members they have left. Splitting
    // never changes the output.
    bool splits(std::size_t n, double work, double small) const {
        if (!parallel || n < 4 || work < small) return false;
        return !ranks_waiting || ranks_waiting->load(std::memory_order_relaxed) < threads;
    }
};

// ---------------------------------------------------------------------------
// Classes of a walk on bitsets (Eclat, the equal-support miner).
//
// A class's bitsets range over a space of transactions: at the first level
// every row of the call; below, the same rows, or only those of the itemset
// the class extends, packed in order (bit i of the packed bitset is the
// i-th transaction of the itemset). Packing a node's candidates costs a bit
// extract over the node's space once, after which every intersection below
// the node reads support / 128 words instead of n_rows / 128. On long
// transactions that is most of the gain: with 100,000 rows (782 words) and
// items held by 1-20% of them, a first-level rank's class packs to 4-150
// words, and the millions of intersections of its members' classes read
// those. Diffsets (Zaki & Gouda, KDD 2003) shrink tid lists of dense classes
// to what a member lacks; a packed bitset of a dense class is already at
// most support / 128 words, which no list of 32-bit ids undercuts unless it
// holds fewer than support / 128 ids, so dense classes stay packed bitsets.
// ---------------------------------------------------------------------------

// The rank of a member whose item has no first-level rank at hand (a class
// delivered from cut rows, whose ids are the cut rows' own).
inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

// The frequent pairs of a first level on bitsets, counted before any rank
// is walked: rank r's class (its later ranks j whose pair {r, j} reaches
// min_count, with the counts), and one bit per pair. A class below drops a
// candidate j of member m when {m, j} is not frequent, since no itemset
// holding both can be (Zaki's Eclat counts the pairs first for the same
// reason). On long transactions three in five of the pair nodes'
// candidates go (T40I10D100K-s1@0.5%: 3.8 of 9.6 million intersections
// are left).
struct PairTable {
    std::size_t row_words = 0;
    // Row r (row_words words): bit j set when {r, j} is frequent, j before
    // or after r (a walk asks about one rank's pairs at a time, along its row).
    Vec<std::uint64_t> bits;
    Vec<Vec<std::uint32_t>> later;  // per rank, its frequent later ranks, ascending
    Vec<Vec<std::uint64_t>> count;  // and their pairs' counts

    bool frequent(std::uint32_t a, std::uint32_t b) const {
        if (a == kNoRank || b == kNoRank) return true;
        return (bits[a * row_words + b / 64] >> (b % 64)) & 1;
    }
};
// At most this many ranks (8 MiB of pair bits); above it (sparse data,
// which walks its first level on rows) classes keep every candidate.
inline constexpr std::size_t kMaxPairRanks = 8192;
// The pairs of `items` (every rank with its bitset of n_words words), each
// rank's later ranks counted in a task of its own. Absent above
// kMaxPairRanks ranks.
std::optional<PairTable> count_pairs(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count);
// Above this many ranks the rows' pairs are counted rank by rank over each
// rank's rows (a count per rank and thread, the rows read at random); up to
// it, each task adds its rows' pairs to a triangle of its own (8 MiB at
// 2,048 ranks), which reads the rows once, in order.
inline constexpr std::size_t kTrianglePairRanks = 2048;
// The same table counted on the first-level rows: each row adds one to
// every pair it holds, the sum over rows of l (l - 1) / 2 for rows of l
// ranks, where count_pairs ANDs n_ranks^2 / 2 pairs of n_words words. On
// 500,000 rows of 15 items and 1,000 ranks that is 53 million increments
// against 2 billion words. Absent above kMaxPairRanks ranks and at
// min_count 0.
std::optional<PairTable> count_pairs(const OccRows& rows, std::size_t n_ranks, std::uint64_t min_count);
namespace pairs_detail {
// count_pairs on the rows with the number of triangles given (its own
// choice takes one per 2^18 entries, so a test reaches several tasks on
// small rows).
std::optional<PairTable> count_pairs_in(const OccRows& rows, std::size_t n_ranks, std::uint64_t min_count,
                                        std::size_t n_tasks);
}  // namespace pairs_detail
// The price of each, in word operations of count_pairs: a row increment
// (at random in a table of up to a few MiB) costs about as much as
// kPairIncrementWords words of AND and count.
inline constexpr double kPairIncrementWords = 16.0;
double pairs_rows_cost(const OccRows& rows);
inline double pairs_bits_cost(std::size_t n_ranks, std::size_t n_words) {
    // The abandon bound stops about half of the pairs' words early.
    return 0.25 * static_cast<double>(n_ranks) * static_cast<double>(n_ranks) * static_cast<double>(n_words);
}
// Whether a walk counts its pairs first: min_count is at least 1 and pairs
// are extended (on the rows where the first level has them and they cost
// less, else on the bitsets).
inline bool walk_counts_pairs(TidPolicy policy, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    return policy != TidPolicy::bitsets && min_count != 0 && !(max_len && *max_len < 3);
}
// The pairs of a first level whose ranks from `first_bits` on have
// bitsets (all when rows is null), counted on the rows or the bitsets,
// whichever costs less (rows when some rank has no bitset).
std::optional<PairTable> first_level_pairs(std::span<const ItemTidset> items, std::size_t n_words,
                                           const OccRows* rows, std::size_t first_bits, std::uint64_t min_count);

// The transactions the bitsets of a class range over: explicit (`pos`), or
// packed from a parent space (its bits under `mask`). A packed space finds
// its rows only when a branch turns to rows: the branch's bitset is spread
// back (tid_expand) up to a space with positions; listing the positions at
// every packing cost more than all of mushroom's intersections.
struct TidSpace {
    std::size_t words = 0;
    // Per bit, a position in the first-level rows, in the bit's row and
    // before the entries of the class's items; null in a packed space and
    // where the rows are not at hand.
    const std::uint32_t* pos = nullptr;
    const TidSpace* parent = nullptr;
    const TidWord* mask = nullptr;  // in the parent's space
    bool rows = false;              // some space up the chain has positions
};

// How a node's class is built from its candidates: intersections in the
// node's space (`same`), intersections packed to the node's own
// transactions (`packed`), or the node's rows (`rows`).
enum class ClassForm { same, packed, rows };

// The form of the class of a node of `support` transactions whose k
// candidates' bitsets have `words` words (rows only when `rows_ok`, that is
// when the space has positions); `depth` is the node's itemset length.
ClassForm class_form(const WalkSettings& c, bool rows_ok, std::size_t words, std::uint64_t support, std::size_t k,
                     std::size_t depth);
// Whether first-level rank r (support s, k later ranks) counts its class on
// its rows (else on bitsets, which it must then have: `has_bits`).
bool first_on_rows(const WalkSettings& c, std::size_t r, std::uint64_t s, std::size_t k, bool has_bits);
// Whether the walk keeps rows (walk_uses_rows false: bitsets throughout).
// Rows list only the items a row holds, so min_count 0 (every candidate
// frequent) keeps to bitsets, and below two items nothing is extended.
inline bool walk_uses_rows(TidPolicy policy, std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    return policy != TidPolicy::bitsets && policy != TidPolicy::packed && min_count != 0 && !(max_len && *max_len < 2);
}
// The space of the first level: every row, with the rows' starts.
inline TidSpace whole_space(const WalkSettings& c) {
    return TidSpace{c.n_words, c.rows ? c.rows->row_start.data() : nullptr, nullptr, nullptr, c.rows != nullptr};
}
// The positions just past `rank` in the rows of `bits` (a bitset of space
// `sp`, whose rows are at hand), written to out (room for its count);
// spreading it back to a space with positions takes scratch from `bits`.
void occ_of_class_bits(const OccRows& rows, const TidSpace& sp, const TidWord* bits, std::uint32_t rank,
                       TidStack& stack, std::uint32_t* out);

// Scratch of the class builders, one per walking task.
struct ClassScratch {
    Vec<std::uint32_t> rest;
    Vec<const TidWord*> src;
    Vec<const TidWord*> pack_src;
    Vec<std::size_t> idx;
    Vec<std::uint64_t> count;
    Vec<TidWord*> dst;
};

// A candidate of the first level with its count from a PairTable.
inline ClassMember counted_member(std::span<const ItemTidset> items, const PairTable& pairs, std::size_t r,
                                  std::size_t i) {
    const std::uint32_t j = pairs.later[r][i];
    return ClassMember{pairs.count[r][i], static_cast<std::uint32_t>(items[j].item), items[j].bitset.data(), j};
}

// A candidate taken from a first-level list: rank j's item and bitset.
inline ClassMember rank_member(std::span<const ItemTidset> items, std::size_t j) {
    return ClassMember{0, static_cast<std::uint32_t>(items[j].item), items[j].bitset.data(),
                       static_cast<std::uint32_t>(j)};
}

// How a class is built (build_class).
struct ClassBuild {
    ClassForm form = ClassForm::same;  // same or packed
    // The positions of a packed space when the node's space has them: the
    // node's rows in row order (the first level), or null to find them up
    // the chain when needed.
    const std::uint32_t* child_pos = nullptr;
    // Candidates of the node's own support go here (their items), not into
    // the class (the equal-support miner).
    Vec<std::uint32_t>* promoted = nullptr;
    // Whether the members get bitsets: not when none of them is extended
    // (they are only counted).
    bool keep_bits = true;
    // Whether the candidates carry their counts (cand(j).support, each at
    // least min_count), counted before: the first level from a PairTable.
    bool counted = false;
};

// The class of `node` (its bitset in `sp`) over k candidates cand(j) (their
// bitsets in `sp`, in class order), as `how` says: the members of count >=
// min_count are appended to `members`, their bitsets taken from `bits`.
// Candidates whose pair with the node's item is not frequent (c.pairs) are
// not counted. Returns the members' space: sp itself, or packed from it
// (then it refers to sp, which must outlive it).
template <class Cand>
TidSpace build_class(TidStack& bits, Vec<ClassMember>& members, ClassScratch& s, const WalkSettings& c,
                     const TidSpace& sp, const ClassMember& node, const ClassBuild& how, std::size_t k,
                     Cand&& cand) {
    bool packed = how.form == ClassForm::packed;
    TidSpace child = sp;
    if (packed) {
        child = TidSpace{tid_words(static_cast<std::size_t>(node.support)), nullptr, &sp, node.bitset, sp.rows};
        if (how.child_pos && sp.pos) child = TidSpace{child.words, how.child_pos, nullptr, nullptr, true};
    }
    // Counts first where they are not known (an AND and a population count
    // per word, nothing written): only members get a bitset, and a packed
    // one costs a bit extract per 64 bits, several times the price.
    const bool count_first = !how.counted && (packed || !how.keep_bits);
    if (count_first) {
        s.src.clear();
        s.idx.clear();
        for (std::size_t j = 0; j < k; ++j) {
            const ClassMember& x = cand(j);
            if (c.pairs && !c.pairs->frequent(node.rank, x.rank)) continue;
            s.src.push_back(x.bitset);
            s.idx.push_back(j);
        }
        s.count.resize(s.src.size());
        s.rest.resize(sp.words / kTidBlockWords + 1);
        tid_block_rest(node.bitset, sp.words, s.rest.data());
        tid_count_many_rest(node.bitset, sp.words, s.src.data(), s.src.size(), c.min_count, s.rest.data(), nullptr,
                            s.count.data());
    }
    const std::size_t n_tried = count_first ? s.idx.size() : k;
    // A class of one member never reads its bitset (no later member meets
    // it): with the counts at hand, none is made. A third of the packings
    // of chained baskets were such (T60I20D50K at 1%, 82,000 of 236,000).
    bool keep_bits = how.keep_bits;
    if (keep_bits && (count_first || how.counted)) {
        std::size_t n_members = 0;
        for (std::size_t t = 0; t < n_tried && n_members < 2; ++t) {
            const std::uint64_t cnt = count_first ? s.count[t] : cand(t).support;
            n_members += cnt >= c.min_count && !(how.promoted && cnt == node.support);
        }
        if (n_members < 2) {
            keep_bits = false;
            packed = false;
            child = sp;
        }
    }
    // With counts at hand, one scratch bitset per member; else one kept by
    // the next candidate unless this one joins.
    TidWord* o = nullptr;
    s.pack_src.clear();
    s.dst.clear();
    for (std::size_t t = 0; t < n_tried; ++t) {
        const std::size_t j = count_first ? s.idx[t] : t;
        const ClassMember x = cand(j);
        std::uint64_t cnt;
        if (count_first) {
            cnt = s.count[t];
        } else if (how.counted) {
            cnt = x.support;
        } else {
            if (c.pairs && !c.pairs->frequent(node.rank, x.rank)) continue;
            if (!o) o = bits.take(sp.words);
            cnt = tid_and_count(node.bitset, x.bitset, o, sp.words, c.min_count);
        }
        if (cnt < c.min_count) continue;
        if (how.promoted && cnt == node.support) {
            how.promoted->push_back(x.item);
            continue;
        }
        const TidWord* mine = nullptr;
        if (keep_bits) {
            if (packed) {
                // Packed below, all members at once.
                TidWord* p = bits.take(child.words);
                s.pack_src.push_back(x.bitset);
                s.dst.push_back(p);
                mine = p;
            } else if (count_first || how.counted) {
                TidWord* p = bits.take(sp.words);
                tid_and_count(node.bitset, x.bitset, p, sp.words, 0);
                mine = p;
            } else {
                mine = o;
                o = nullptr;
            }
        }
        members.push_back(ClassMember{cnt, x.item, mine, x.rank});
    }
    if (!s.dst.empty()) tid_compress_many(node.bitset, sp.words, s.pack_src.data(), s.dst.size(), s.dst.data(), child.words);
    return child;
}

// Whether a node on rows (n_occ occurrences) gives its class `keep` (ids
// counted by `counter`) bitsets over its occurrences instead of cut rows;
// `depth` is the node's itemset length.
bool deliver_to_bits(const WalkSettings& c, const RowCounter& counter, std::span<const std::uint32_t> keep,
                     std::size_t n_occ, std::size_t depth);
// The class `keep` of a node on rows at `occ` as bitsets over the
// occurrences (bit q: the row at occ[q]), taken from `bits` and appended to
// `members` with the counts of `counter` (which it leaves as they are).
// Rows that are the first-level rows (`global`) give the members their
// ranks and the space its positions (occ itself).
TidSpace deliver_class(TidStack& bits, RowCounter& counter, Vec<ClassMember>& members, ClassScratch& s,
                       const BranchRows& rows, std::span<const std::uint32_t> occ,
                       std::span<const std::uint32_t> keep, bool global);

// The word count shared by a first-level list (0 when empty); lists whose
// bitsets differ in length are an internal failure.
std::size_t tidset_words(std::span<const ItemTidset> items);

// The output of one mining task. Its growth is reported to the call's
// budget in steps of about a million items.
class TaskOutput {
public:
    void start(FlatBudget* budget) {
        out_ = flat_started();
        reported_ = 0;
        budget_ = budget;
    }
    void emit(std::uint64_t support, std::span<const std::uint32_t> items) {
        flat_emit(out_, support, items);
        report();
    }
    void emit(std::uint64_t support, const std::uint32_t* prefix, std::size_t prefix_len, std::uint32_t last) {
        flat_emit(out_, support, prefix, prefix_len, last);
        report();
    }
    // Appends the itemsets of `part` (a copy), reported like emitted ones.
    void append(const FlatItemsets& part) {
        flat_append(out_, part);
        report();
    }
    bool empty() const { return out_.supports.empty(); }
    FlatItemsets& flat() { return out_; }
    FlatItemsets take() {
        FlatItemsets r = std::move(out_);
        out_ = FlatItemsets();
        return r;
    }

private:
    // Every million items, the budget is told and the task stops when its
    // loop is being cancelled: when one first-level task refuses a result
    // too large at once, the tasks already running would otherwise go on
    // writing gigabytes (each up to the whole budget) before the call fails.
    void report() {
        if (out_.items.size() - reported_ >= (std::size_t{1} << 20)) [[unlikely]] {
            if (pool_cancelling()) throw PoolCancelled{};
            budget_->add(out_.items.size() - reported_);
            reported_ = out_.items.size();
        }
    }
    FlatItemsets out_;
    std::size_t reported_ = 0;
    FlatBudget* budget_ = nullptr;
};

// The output of a task of a walk that splits its work into sub-tasks
// (Eclat, the equal-support miner). Itemsets go into the current chunk; the
// outputs of sub-tasks are taken over as chunks, in order, without copying
// (TaskOutput copies each into its own, once per level of splitting: three
// copies of T60I20D50K's 1.8 million itemsets, a fifth of the work of two
// threads); the call's chunks are flattened once, at the end. The current
// chunk is a TaskOutput, which reports its growth to the budget.
class ChunkedOutput {
public:
    static constexpr std::size_t kOwnChunkItems = std::size_t{1} << 16;

    void start(FlatBudget* budget) {
        chunks_.clear();
        budget_ = budget;
        cur_.start(budget);
    }
    void emit(std::uint64_t support, std::span<const std::uint32_t> items) { cur_.emit(support, items); }
    void emit(std::uint64_t support, const std::uint32_t* prefix, std::size_t prefix_len, std::uint32_t last) {
        cur_.emit(support, prefix, prefix_len, last);
    }
    // Appends sub-task outputs (their chunks, in order) after what this
    // task has written so far. Chunks below kOwnChunkItems are copied into
    // the current one: tens of thousands of small chunks (T60I20D50K at 8
    // threads: 88,000) would cost more to join than to copy now.
    void append(Vec<FlatItemsets>& parts) {
        for (FlatItemsets& p : parts) {
            if (p.supports.empty()) continue;
            if (p.items.size() < kOwnChunkItems) {
                cur_.append(p);
            } else {
                close();
                chunks_.push_back(std::move(p));
            }
        }
        parts = Vec<FlatItemsets>();
    }
    Vec<FlatItemsets> take() {
        close();
        Vec<FlatItemsets> r = std::move(chunks_);
        chunks_ = Vec<FlatItemsets>();
        return r;
    }

private:
    // Ends the current chunk (if it holds any itemset) and starts the next.
    void close() {
        if (cur_.empty()) return;
        chunks_.push_back(cur_.take());
        cur_.start(budget_);
    }
    Vec<FlatItemsets> chunks_;
    TaskOutput cur_;
    FlatBudget* budget_ = nullptr;
};

}  // namespace lodven

// ---------------------------------------------------------------------------
// Shared steps of the vertical miners.
// ---------------------------------------------------------------------------

namespace lodven {

// A miner over first-level tidsets (eclat_mine_items, negfin_mine_items,
// lcm_mine).
using TidsetMiner = FlatItemsets (*)(std::span<const ItemTidset>, std::uint64_t,
                                     std::optional<std::uint64_t>);

// The tidset miners over every rank's bitset: rank the items (CSR input
// counted as `counting` says), build the tidsets and mine. Three empty lists
// when the input is empty or no item reaches min_count.
FlatItemsets mine_tidsets(TransactionReader& in, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len, CsrCount counting,
                          TidsetMiner miner);

// ---------------------------------------------------------------------------
// The first level of a walk that may take sparse branches on rows (Eclat,
// the equal-support miner), built from the reader's ranked rows: the rows
// come straight from them (no pass over bitsets), and only the ranks whose
// first-level class is built from bitsets get one, with every later rank.
// On sparse data that is a few ranks at the end, or none: retail's 6,686
// bitsets of 689 words (74 MiB, zeroed and filled) are not made at all.
// ---------------------------------------------------------------------------

// The first rank whose first-level class a walk of this cost model builds
// from bitsets (ranks before it read their rows); n_ranks when none. A
// rank's support is the number of rows that hold it.
std::size_t first_bitset_rank(const OccRows& rows, std::size_t n_ranks, std::size_t n_words,
                              std::uint64_t min_count);

// Whether a walk with rows might count its first rank's class on them,
// judged from the ranks' counts (highest first) over n_rows transactions
// before any row is read. When not, its first level is bitsets alone.
bool rows_may_pay(std::span<const std::uint64_t> count_of_rank, std::size_t n_rows, std::uint64_t min_count);
// The same for a first level of bitsets (n_words words each, every rank's
// support its population count), over at most n_words * 128 transactions.
bool rows_may_pay(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count);

// Whether the frequent pairs of a first level of bitsets alone cost less
// on its rows, judged before any row is read from the ranks' counts (the
// sum of squared row lengths is at least n_rows times the squared mean).
bool pairs_rows_may_pay(std::span<const std::uint64_t> count_of_rank, std::size_t n_rows);

// What the first level of a walk that may take rows (Eclat, the
// equal-support miner, FIN's tidset walk) is built from, decided once from
// the ranks' counts (highest first) over the n_rows transactions its
// bitsets span, before any row is read.
struct FirstLevelPlan {
    bool walk_rows = false;   // the walk keeps rows (rows_may_pay; max_len None or at least 2)
    bool want_pairs = false;  // the frequent pairs are counted first (walk_counts_pairs)
    bool pair_rows = false;   // ... on the rows (pairs_rows_may_pay)
    // Whether the rows are read at all: for the walk or for its pairs.
    bool reads_rows() const { return walk_rows || pair_rows; }
};
FirstLevelPlan plan_first_level(std::span<const std::uint64_t> count_of_rank, std::size_t n_rows,
                                std::uint64_t min_count, std::optional<std::uint64_t> max_len);

// The reader's ranked rows as one list: each row's ranks ascending, a rank
// listed twice in a CSR row kept once; row t ends at ends[t] (n_rows of
// them), empty rows included.
struct RankedRowList {
    Vec<std::uint32_t> ranks;
    Vec<std::uint64_t> ends;
};
RankedRowList joined_rows(TransactionReader& in, const FrequentItemRanking& ranking);

// The first-level tidsets of ranked rows (each row's ranks ascending, row t
// ending at ends[t]): sets[r] pairs item_of_rank[r] with the bitset of the
// rows that hold r, for every rank from first_bits on (before it: no
// bitset). Rows are read in parallel blocks of whole words; a rank past the
// ranking is an internal failure.
Vec<ItemTidset> tidsets_of_rows(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                                std::span<const std::int32_t> item_of_rank, std::size_t first_bits = 0);

// A first level: sets[r] for every rank (item and, from rank first_bitset
// on, its bitset of n_words words; before it an empty bitset), and the rows
// when their positions fit 32 bits (otherwise every rank has its bitset).
// With `all_bits`, every rank has its bitset (first_bitset 0). item_rows:
// the rows that hold a frequent item.
struct RowsFirstLevel {
    Vec<ItemTidset> sets;
    std::optional<OccRows> rows;
    std::size_t n_words = 0;
    std::size_t first_bitset = 0;
    std::uint64_t item_rows = 0;
};
// row_positions: the limit of the rows' 32-bit positions (kRowEnd; tests
// lower it to reach a first level whose rows are refused).
RowsFirstLevel rows_first_level(TransactionReader& in, const FrequentItemRanking& ranking, std::uint64_t min_count,
                                bool all_bits = false, std::uint64_t row_positions = kRowEnd);

// A walk over such a first level (rows may be null: bitsets throughout),
// with its frequent pairs where the caller counted them (null: none) and
// the number of its last ranks that form the head (see head_first; 0: none).
using RowsMiner = FlatItemsets (*)(std::span<const ItemTidset>, std::size_t, std::uint64_t,
                                   std::optional<std::uint64_t>, const OccRows*, const PairTable*, std::size_t);

// ---------------------------------------------------------------------------
// The head of a walk in lexicographic order (Eclat, FIN's tidset walk).
//
// The most frequent items, walked first, are the walk's costliest part on
// data where a few items sit in nearly every row: each of their
// combinations heads a subtree that intersects the same other items over
// nearly the same rows again (chained quest baskets over 50,000 rows: five
// items in 96% of them, and 97% of Eclat's word operations spent below
// combinations of those five). So the walk takes up to kHeadRanks of them
// last instead: every subtree ends in the combinations of the head items
// that are frequent with its itemset, each one intersection with a class of
// at most kHeadRanks members, and the other items' subtrees are walked once.
// The itemsets come out grouped by the head items they hold; head_first
// puts them back in rank order (a counting sort on the head items, then
// one pass), so the output is the same, order included. Every class walks
// its head members first, so that within each group the itemsets come in
// the order of their other items.
// ---------------------------------------------------------------------------

inline constexpr std::size_t kHeadRanks = 16;
// The head of a ranking of n_ranks items on bitsets alone: the
// kHeadRanks most frequent (none when fewer than twice that many ranks).
inline std::size_t head_size(std::size_t n_ranks) {
    return n_ranks < 2 * kHeadRanks ? 0 : kHeadRanks;
}
// Whether a head of `head` ranks pays for putting the itemsets back in rank
// order (head_first, a pass over the whole output). The walk with the head
// first reads the subtree below each head item over that item's rows: below
// an item in nearly every row, a second copy of nearly the whole tree, which
// the head last does not read. So the head is taken where its most frequent
// item is in a large share of the rows (kHeadRowShare). Chained baskets hold
// 0.50 to 0.96 (the head last: Eclat 1.8x faster on T15I6D500K at 0.05%,
// 2.8x on T20I8D300K at 0.03%, 6x on T60I20D50K at 1%), chess and mushroom
// 1.0, a census-like set 0.74; long patterns over 1,000 items 0.12 to 0.24,
// where the head last cost 1.2x to 1.7x (T80I25D20K-q25 at 1.95%: 0.58 ->
// 0.96 s; T60I20D50K-c10 at 1.85%, ten million itemsets, 1.38 -> 2.26 s, the
// walk no faster and 0.6 s to put them back). The share is set between the
// two, with room on either side.
inline constexpr double kHeadRowShare = 0.35;
// The share is that of the rows holding a frequent item (empty rows change
// no tidset): `first_rows` hold rank 0, `item_rows` any rank.
bool head_pays(std::uint64_t first_rows, std::uint64_t item_rows, std::size_t head);
// The rows of ranked rows (each row's ranks ascending) that hold rank 0,
// and those that hold any rank.
std::uint64_t rows_holding_first(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends);
std::uint64_t rows_holding_any(std::span<const std::uint64_t> ends);
// The head a walk takes: head_size(n_ranks) where the walk is on bitsets
// alone (plan.walk_rows false) and the head pays.
std::size_t head_of(const FirstLevelPlan& plan, std::size_t n_ranks, std::uint64_t first_rows,
                    std::uint64_t item_rows);
// The head walked last: the first `head` ranks moved after the others (rank
// r < head becomes n - head + r, the others move down by head), and the
// itemsets of that walk put back: head_first gives them in the order
// and item order of the walk in rank order. `head_items` are the head's
// items in rank order; every itemset lists its head items last, in that
// order, after its other items in rank order.
FlatItemsets head_first(FlatItemsets walked, std::span<const std::uint32_t> head_items);

// How a miner takes its head last on bitsets alone (see head_first): the walk
// in lexicographic order that does (Eclat's), and the step that turns its
// itemsets, back in rank order, into the miner's own output (null: they are
// it), given each item's rank.
using FromLexicographic = FlatItemsets (*)(FlatItemsets, std::span<const std::int32_t>, std::uint64_t,
                                           std::optional<std::uint64_t>);
struct HeadWalk {
    RowsMiner lexicographic = nullptr;
    FromLexicographic finish = nullptr;
    // The miner's own walk stays where more than this share of the
    // frequent pairs has one rank's tidset inside the other's (see
    // equal_pair_share).
    double max_equal_pairs = 1.0;
};
// The share of the frequent pairs whose count is the support of one of
// their two ranks (support[r] for rank r): items held wherever another is,
// which a walk with equal-support promotion need not intersect below.
double equal_pair_share(const PairTable& pairs, std::span<const std::uint64_t> support);
// The same table for the ranks moved as head_first describes.
PairTable pairs_head_last(const PairTable& pairs, std::size_t head);
// mine_tidsets for a miner with both forms: `miner` over rows_first_level
// when the walk may use rows (min_count at least 1, max_len None or at
// least 2), else `whole` over every rank's bitset. On bitsets alone, with a
// head (head_size), `head.lexicographic` walks instead, when given.
// row_positions as rows_first_level's.
FlatItemsets mine_tidsets_on_rows(TransactionReader& in, std::uint64_t min_count,
                                  std::optional<std::uint64_t> max_len, CsrCount counting,
                                  TidsetMiner whole, RowsMiner miner, HeadWalk head_walk = {},
                                  std::uint64_t row_positions = kRowEnd);

// ---------------------------------------------------------------------------
// The first-level driver of the walks on classes (Eclat, the equal-support
// miner): one call's settings, one task per rank, the ranks' outputs joined
// in rank order; the miner says what a rank does.
// ---------------------------------------------------------------------------

// What every rank of one call shares: the first level, the call's settings,
// the walks to lease (each walk's `out` a ChunkedOutput) and the space of
// the first level.
template <class Walk>
struct FirstLevel {
    std::span<const ItemTidset> items;
    const WalkSettings& c;
    LeasePool<Walk>& pool;
    const TidSpace& whole;
};

// One first-level rank as its task starts.
struct FirstRank {
    std::size_t rank = 0;
    std::uint64_t support = 0;  // its rows, or its bitset's population count
    std::uint32_t item = 0;
    std::size_t later = 0;      // ranks after it
    // Whether its class is counted on its rows (first_on_rows; only when
    // the itemset may grow and a later rank exists), else built from
    // bitsets, which it then has.
    bool on_rows = false;
    // The rank as a node: support, item, bitset (null when it has none) and
    // rank.
    ClassMember node{};
    // The positions just past it in the first-level rows (empty without
    // rows).
    std::span<const std::uint32_t> occ;
};

// rank(walk, level, first) for every rank of `items` whose support reaches
// min_count, each rank a task of its own with a walk leased and started,
// the walks' outputs joined in rank order, so the result does not depend on
// the number of threads. Ranks carry n_words-word bitsets (from rows'
// first_bitset on when `rows` are given; rows null: every rank). Classes
// keep to the frequent `pairs` when given (first_level_pairs, counted
// where walk_counts_pairs says). A rank whose class must be built from
// bitsets and has none is an internal failure. The result is started
// (offsets {0}) even when nothing is emitted.
template <class Walk, class Rank>
FlatItemsets walk_first_level(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy, const OccRows* rows,
                              const PairTable* pairs, Rank&& rank, std::size_t head = 0);

// The same over a first level where every rank has its bitset: with rows
// (built here) when the walk may use them (walk_uses_rows) and either the
// policy is fixed or rows_may_pay; else bitsets throughout.
template <class Walk, class Rank>
FlatItemsets walk_first_level(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy, Rank&& rank);

// f(k, cand, counted) over the candidates of first-level rank r's class
// built from bitsets, as build_class takes them: the later ranks of its
// frequent pairs with their counts (counted) when the walk counted pairs,
// else every later rank.
template <class F>
void first_level_candidates(std::span<const ItemTidset> items, const WalkSettings& c, std::size_t r, F&& f) {
    if (c.pairs)
        f(c.pairs->later[r].size(), [&](std::size_t i) { return counted_member(items, *c.pairs, r, i); }, true);
    else
        f(items.size() - r - 1, [&](std::size_t j) { return rank_member(items, r + 1 + j); }, false);
}

// mine_parts_in_order for walks with a ChunkedOutput: part(i) returns its
// chunks, which `dst` takes over in index order.
template <class Part>
void mine_chunks_in_order(ChunkedOutput& dst, std::size_t n, Part&& part, bool alone = false) {
    Vec<Vec<FlatItemsets>> parts(n);
    if (alone)
        parallel_tasks(n, [&](std::size_t i) { parts[i] = part(i); });
    else
        parallel_each(n, [&](std::size_t i) { parts[i] = part(i); });
    for (Vec<FlatItemsets>& p : parts) dst.append(p);
}

// The members [0, n) of a class of a splitting walk (Eclat, the
// equal-support miner), member(walk, i) each, in order on w until
// split_from(i) says the members left are worth tasks of their own: then
// each of those runs on a walk of the pool that fork(sub) set up from w, and
// their outputs follow what w wrote, in member order.
template <class Walk, class Split, class Fork, class Member>
void walk_members(Walk& w, LeasePool<Walk>& pool, std::size_t n, Split&& split_from, Fork&& fork,
                  Member&& member) {
    for (std::size_t i = 0; i < n; ++i) {
        if (split_from(i)) {
            mine_chunks_in_order(w.out, n - i, [&](std::size_t j) -> Vec<FlatItemsets> {
                typename LeasePool<Walk>::Lease sub(pool);
                fork(*sub);
                member(*sub, i + j);
                return sub->out.take();
            }, true);
            return;
        }
        member(w, i);
    }
}

// Runs part(i) for every i in [0, n) on the pool (each returns its own
// output) and appends the outputs to `dst` in index order, so the result
// does not depend on the number of threads. With `alone`, every part is a
// task of its own (never run in one batch with its neighbours): for parts
// whose costs differ by orders of magnitude, such as the first-level ranks
// (rank 0 can hold half of all the work), where a batch of the two heaviest
// would run them one after the other on one thread.
template <class Part>
void mine_parts_in_order(FlatItemsets& dst, std::size_t n, Part&& part, bool alone = false) {
    Vec<FlatItemsets> parts(n);
    if (alone)
        parallel_tasks(n, [&](std::size_t i) { parts[i] = part(i); });
    else
        parallel_each(n, [&](std::size_t i) { parts[i] = part(i); });
    flat_append_all(dst, parts);
}

template <class Walk, class Rank>
FlatItemsets walk_first_level(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy, const OccRows* rows,
                              const PairTable* pairs, Rank&& rank, std::size_t head) {
    const std::size_t n = items.size();
    if (n == 0) return flat_started();
    FlatBudget budget;
    std::atomic<std::size_t> waiting{0};
    const WalkSettings c{n_words, min_count, max_len, pool_threads() > 1, &budget, policy, rows,
                         pairs, &waiting, pool_threads(), head ? n - head : std::numeric_limits<std::size_t>::max()};
    LeasePool<Walk> pool(n);
    const TidSpace whole = whole_space(c);
    const FirstLevel<Walk> level{items, c, pool, whole};
    Vec<Vec<FlatItemsets>> parts(n);
    waiting.store(n, std::memory_order_relaxed);
    parallel_tasks(n, [&](std::size_t r) {
        waiting.fetch_sub(1, std::memory_order_relaxed);
        // The rows hold each rank once per row that holds it.
        const std::uint64_t s = rows ? rows->after_of(r).size() : tid_count(items[r].bitset.data(), n_words);
        if (s < min_count) return;
        const ItemTidset& x = items[r];
        FirstRank f;
        f.rank = r;
        f.support = s;
        f.item = static_cast<std::uint32_t>(x.item);
        f.later = n - r - 1;
        const bool has_bits = x.bitset.n_words() == n_words;
        // With the pairs counted, its class is its frequent pairs.
        const std::size_t k = pairs ? pairs->later[r].size() : f.later;
        f.on_rows = c.extends(1) && f.later > 0 && first_on_rows(c, r, s, k, has_bits);
        // A class built from bitsets needs rank r's and every later one's
        // (rows_first_level gives them from the first such rank on).
        if (c.extends(1) && f.later > 0 && !f.on_rows && !has_bits)
            fail("first-level class of a rank without its bitset");
        f.node = ClassMember{s, f.item, x.bitset.data(), static_cast<std::uint32_t>(r)};
        if (rows) f.occ = rows->after_of(r);
        typename LeasePool<Walk>::Lease w(pool);
        w->start(c.budget);
        rank(*w, level, f);
        parts[r] = w->out.take();
    });
    std::size_t n_chunks = 0;
    for (const Vec<FlatItemsets>& p : parts) n_chunks += p.size();
    Vec<FlatItemsets> chunks;
    chunks.reserve(n_chunks);
    for (Vec<FlatItemsets>& p : parts) {
        for (FlatItemsets& f : p) chunks.push_back(std::move(f));
        p = Vec<FlatItemsets>();
    }
    FlatItemsets result = flat_started();
    flat_append_all(result, chunks);
    return result;
}

template <class Walk, class Rank>
FlatItemsets walk_first_level(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy, Rank&& rank) {
    if (items.empty()) return flat_started();
    const std::size_t n_words = tidset_words(items);
    const bool use_rows = walk_uses_rows(policy, min_count, max_len) &&
                          (policy != TidPolicy::automatic || rows_may_pay(items, n_words, min_count));
    const std::optional<OccRows> rows = use_rows ? occ_rows(items) : std::nullopt;
    const std::optional<PairTable> pairs =
        walk_counts_pairs(policy, min_count, max_len)
            ? first_level_pairs(items, n_words, rows ? &*rows : nullptr, 0, min_count)
            : std::nullopt;
    return walk_first_level<Walk>(items, n_words, min_count, max_len, policy, rows ? &*rows : nullptr,
                                  pairs ? &*pairs : nullptr, rank);
}

}  // namespace lodven
