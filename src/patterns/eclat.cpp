#include "eclat.hpp"

#include <algorithm>
#include <cstring>

#include "pool.hpp"

namespace lodven {
namespace {

// The members of a class still to be walked are split into parallel tasks,
// one per member, when the class sits at most kSplitDepth items deep,
// threads are idle (WalkSettings::splits) and the members' loop would cost
// at least kSplitWork word operations (members^2 / 2 intersections of
// their bitsets' words). The bound is low (a few microseconds, about the
// price of a task with its own output) because the member loop says little
// of the walk below it: on dense data each of rank 0's 36 to 66 members
// (chess, mushroom) heads a subtree of up to hundreds of thousands of
// itemsets, and rank 0 holds half of all the work. Children on rows are
// split when reading their rows would cost kRowSplitWork.
constexpr double kSplitWork = 1 << 12;
constexpr std::size_t kRowSplitWork = std::size_t{1} << 18;
constexpr std::size_t kSplitDepth = 2;

using Ctx = WalkSettings;

// Working state of one task: the walk's prefix, its classes as a stack of
// member runs, their bitsets (or, on sparse branches, their cut rows), and
// the task's own output.
struct Walk {
    explicit Walk(std::size_t n_ranks) : counter(n_ranks) {}
    TidStack bits;
    OccArena occ;
    RowCounter counter;
    Vec<ClassMember> members;
    Vec<std::uint32_t> prefix;
    Vec<std::uint32_t> keep;  // one node's frequent candidates while it cuts its rows
    ClassScratch scratch;
    ChunkedOutput out;

    void start(FlatBudget* budget) {
        out.start(budget);
        // A leased walk starts with its stacks empty (their blocks kept).
        bits.release(TidStack::Mark{0, 0});
        occ.release(OccArena::Mark{0, 0});
        members.clear();
        prefix.clear();
    }
};

inline void emit(Walk& w, std::uint64_t support, std::uint32_t last) {
    w.out.emit(support, w.prefix.data(), w.prefix.size(), last);
}

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce, const TidSpace& sp);
void walk_children(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const RowChildren& ch);

// The node whose itemset is w.prefix, on rows at `occ` in `rows` (the
// first-level rows when `global`, else cut rows): its frequent candidates
// (w.keep, counted by w.counter) become its children, emitted directly when
// they cannot be extended, else given their own bitsets (delivered from the
// rows, when the class is dense enough) or their cut rows, and walked.
// Clears the counter.
void rows_node(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const BranchRows& rows,
               std::span<const std::uint32_t> occ, bool global) {
    if (w.keep.empty()) {
        w.counter.clear();
        return;
    }
    if (!c.extends(w.prefix.size() + 1)) {
        for (const std::uint32_t id : w.keep) emit(w, w.counter[id], rows.item[id]);
        w.counter.clear();
        return;
    }
    if (deliver_to_bits(c, w.counter, w.keep, occ.size(), w.prefix.size())) {
        const std::size_t nb = w.members.size();
        const TidStack::Mark bm = w.bits.mark();
        const TidSpace sp = deliver_class(w.bits, w.counter, w.members, w.scratch, rows, occ, w.keep, global);
        w.counter.clear();
        extend(w, c, pool, nb, w.members.size(), sp);
        w.members.resize(nb);
        w.bits.release(bm);
        return;
    }
    const OccArena::Mark om = w.occ.mark();
    const RowChildren ch = w.counter.project(rows, occ, w.keep, w.occ);
    w.counter.clear();
    walk_children(w, c, pool, ch);
    w.occ.release(om);
}

// Child i of `ch` (itemset w.prefix + its item): emitted, then its subtree.
void row_child(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const RowChildren& ch, std::size_t i) {
    const std::uint32_t item = ch.rows.item[i];
    emit(w, ch.support[i], item);
    if (ch.n_occ[i] == 0 || !c.extends(w.prefix.size() + 1)) return;
    const std::span<const std::uint32_t> occ = ch.occ_of(i);
    w.counter.count(ch.rows.flat, occ);
    w.counter.frequent(c.min_count, w.keep);
    w.prefix.push_back(item);
    rows_node(w, c, pool, ch.rows, occ, false);
    w.prefix.pop_back();
}

// A sub-walk of w for a task of its own: the same prefix.
void fork(Walk& sub, const Walk& w, const Ctx& c) {
    sub.start(c.budget);
    sub.prefix.assign(w.prefix.begin(), w.prefix.end());
}

void walk_children(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const RowChildren& ch) {
    const std::size_t n = ch.n;
    const bool split = c.parallel && n >= 4 && w.prefix.size() <= kSplitDepth &&
                       c.rows->scan_words(rows_held(ch.n_occ, n)) >= static_cast<double>(kRowSplitWork);
    walk_members(
        w, pool, n, [&](std::size_t i) { return split && i == 0; },
        [&](Walk& sub) { fork(sub, w, c); },
        [&](Walk& on, std::size_t i) { row_child(on, c, pool, ch, i); });
}

// A class: a run of some walk's member stack. Read through the vector each
// time, since the stack grows (and may move) while the class is walked.
struct ClassRef {
    const Vec<ClassMember>* v;
    std::size_t base;
    const ClassMember& operator[](std::size_t j) const { return (*v)[base + j]; }
};

// Member i of the class `cls` of n members (bitsets in `sp`): emit it,
// build its class from the members after it, and walk that class.
void member_subtree(Walk& w, const Ctx& c, LeasePool<Walk>& pool, ClassRef cls, const TidSpace& sp, std::size_t i,
                    std::size_t n) {
    const ClassMember m = cls[i];
    emit(w, m.support, m.item);
    if (!c.extends(w.prefix.size() + 1) || i + 1 == n) return;
    const std::size_t k = n - i - 1;
    const ClassForm f = class_form(c, sp.rows, sp.words, m.support, k, w.prefix.size() + 1);
    if (f == ClassForm::rows) {
        // A sparse branch: from here down on rows. The first-level rows hold
        // every later rank; the class keeps only the members after m.
        const OccArena::Mark om = w.occ.mark();
        const TidStack::Mark bm = w.bits.mark();
        std::uint32_t* o = w.occ.take(static_cast<std::size_t>(m.support));
        occ_of_class_bits(*c.rows, sp, m.bitset, m.rank, w.bits, o);
        w.bits.release(bm);
        const std::span<const std::uint32_t> occ(o, static_cast<std::size_t>(m.support));
        w.counter.count(c.rows->flat.data(), occ);
        w.keep.clear();
        for (std::size_t j = i + 1; j < n; ++j)
            if (w.counter[cls[j].rank] >= c.min_count) w.keep.push_back(cls[j].rank);
        w.prefix.push_back(m.item);
        rows_node(w, c, pool, BranchRows{c.rows->flat.data(), c.rows->item.data()}, occ, true);
        w.prefix.pop_back();
        w.occ.release(om);
        return;
    }
    const TidStack::Mark bm = w.bits.mark();
    const std::size_t nb = w.members.size();
    ClassBuild how;
    how.form = f;
    how.keep_bits = c.extends(w.prefix.size() + 2);
    const TidSpace child = build_class(w.bits, w.members, w.scratch, c, sp, m, how, k,
                                       [&](std::size_t j) -> const ClassMember& { return cls[i + 1 + j]; });
    if (w.members.size() > nb) {
        w.prefix.push_back(m.item);
        extend(w, c, pool, nb, w.members.size(), child);
        w.prefix.pop_back();
    }
    w.members.resize(nb);
    w.bits.release(bm);
}

// Walks the class [cb, ce) of w.members (bitsets in `sp`), whose itemsets
// are the prefix followed by one member's item.
void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce, const TidSpace& sp) {
    const std::size_t n = ce - cb;
    const ClassRef cls{&w.members, cb};
    const bool may_split = w.prefix.size() <= kSplitDepth && c.extends(w.prefix.size() + 1);
    std::size_t n_head = 0;
    while (n_head < n && cls[n - 1 - n_head].rank != kNoRank && cls[n - 1 - n_head].rank >= c.head_from) ++n_head;
    // Split: the members left, one task each with its own walk and output;
    // the class's members are shared read-only.
    walk_members(
        w, pool, n,
        [&](std::size_t i) {
            const double left = static_cast<double>(n - i);
            return may_split && c.splits(n - i, left * left / 2 * static_cast<double>(sp.words), kSplitWork);
        },
        [&](Walk& sub) { fork(sub, w, c); },
        [&](Walk& on, std::size_t v) {
            // Head members (the class's last, see head_first) first.
            member_subtree(on, c, pool, cls, sp, v < n_head ? n - n_head + v : v - n_head, n);
        });
}

// First-level rank f: the single item, then its class, its frequent
// extensions by later ranks, counted on the rows that hold it when those
// cost less than the later ranks' bitsets.
void first_rank(Walk& w, const FirstLevel<Walk>& level, const FirstRank& f) {
    const Ctx& c = level.c;
    emit(w, f.support, f.item);
    if (!c.extends(1) || f.later == 0) return;
    w.prefix.push_back(f.item);
    if (f.on_rows) {
        // Every rank after it in the rows that hold it is a candidate.
        w.counter.count(c.rows->flat.data(), f.occ);
        w.counter.frequent(c.min_count, w.keep);
        rows_node(w, c, level.pool, BranchRows{c.rows->flat.data(), c.rows->item.data()}, f.occ, true);
        return;
    }
    ClassBuild how;
    how.form = class_form(c, false, c.n_words, f.support, f.later, 1);
    how.child_pos = f.occ.data();
    how.keep_bits = c.extends(2);
    TidSpace sp;
    first_level_candidates(level.items, c, f.rank, [&](std::size_t k, auto&& cand, bool counted) {
        how.counted = counted;
        sp = build_class(w.bits, w.members, w.scratch, c, level.whole, f.node, how, k, cand);
    });
    if (!w.members.empty()) extend(w, c, level.pool, 0, w.members.size(), sp);
}

}  // namespace

FlatItemsets eclat_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len) {
    return eclat_mine_items(items, min_count, max_len, TidPolicy::automatic);
}

FlatItemsets eclat_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy) {
    return walk_first_level<Walk>(items, min_count, max_len, policy, &first_rank);
}

FlatItemsets eclat_mine_first_level(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                                    std::optional<std::uint64_t> max_len, const OccRows* rows,
                                    const PairTable* pairs, std::size_t head) {
    return walk_first_level<Walk>(items, n_words, min_count, max_len, TidPolicy::automatic, rows, pairs, &first_rank,
                                  head);
}

FlatItemsets eclat_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len) {
    return eclat_detail::mine_transactions_with(in, min_count, max_len, kRowEnd);
}

namespace eclat_detail {

FlatItemsets mine_transactions_with(TransactionReader& in, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                    std::uint64_t row_positions) {
    return mine_tidsets_on_rows(in, min_count, max_len, CsrCount::WholeArray, &eclat_mine_items, &eclat_mine_first_level,
                                HeadWalk{&eclat_mine_first_level, nullptr}, row_positions);
}

}  // namespace eclat_detail

}  // namespace lodven
