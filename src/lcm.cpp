#include "lcm.hpp"

#include <algorithm>

#include "pool.hpp"

namespace lodven {
namespace {

// Candidates of one itemset run as parallel tasks when the itemset is at
// most kSplitDepth extensions deep and its candidates would cost at least
// kSplitWork word operations.
constexpr std::size_t kSplitWork = std::size_t{1} << 16;
constexpr std::size_t kSplitDepth = 2;

struct Ctx : WalkSettings {
    std::span<const ItemTidset> items;
    Vec<std::uint64_t> support;  // per rank

    const TidWord* T(std::size_t r) const { return items[r].bitset.data(); }
    std::uint32_t item(std::size_t r) const { return static_cast<std::uint32_t>(items[r].item); }
};

// A candidate of a node walked by rows: its rank, support and the starts of
// the rows that hold the node's itemset and the rank.
struct ListCand {
    std::uint32_t rank;
    std::uint32_t count;
    const std::uint32_t* occ;
};

struct Walk {
    Walk(std::size_t n_words, std::size_t n_ranks)
        : arena(n_words), member(make_vec<std::uint8_t>(n_ranks)), split(n_ranks),
          counts(make_vec<std::uint32_t>(n_ranks)) {}
    TidArena arena;
    Vec<std::uint8_t> member;      // ranks of the current itemset's items
    Vec<std::uint32_t> itemset;    // the current itemset, in construction order
    Vec<std::uint32_t> marked;     // ranks marked, in marking order
    TaskOutput out;
    // Nodes walked by rows: their row starts, the per-rank counts of one
    // node (all zero between nodes) with the ranks counted, and a stack of
    // the nodes' candidates.
    OccArena occ;
    OccSplit split;
    Vec<std::uint32_t> counts;
    Vec<std::uint32_t> touched;
    Vec<std::uint32_t> closure;    // one node's new closure ranks
    Vec<ListCand> cands;
    Vec<std::uint32_t> ranks;      // one node's candidates while it delivers
    Vec<std::uint32_t*> lists;

    void start(FlatBudget* budget) {
        out.start(budget);
        std::fill(member.begin(), member.end(), 0);
        itemset.clear();
        marked.clear();
        cands.clear();
    }
};

inline void emit(Walk& w, std::uint64_t support) {
    w.out.emit(support, std::span<const std::uint32_t>(w.itemset.data(), w.itemset.size()));
}

// The range [lo, hi) of the non-zero words of t among [lo, hi).
inline void nonzero_range(const TidWord* t, std::size_t& lo, std::size_t& hi) {
    while (lo < hi && (t[lo].lo | t[lo].hi) == 0) ++lo;
    while (hi > lo && (t[hi - 1].lo | t[hi - 1].hi) == 0) --hi;
}

// Whether g (support sup, non-zero only in [lo, hi)) lies inside T(q).
inline bool inside(const Ctx& c, const TidWord* g, std::uint64_t sup, std::size_t lo, std::size_t hi,
                   std::size_t q) {
    if (c.support[q] < sup) return false;
    return tid_subset(g + lo, c.T(q) + lo, hi - lo);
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

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidWord* tp, std::size_t lo,
            std::size_t hi, std::size_t core, std::size_t depth);

void list_extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce, std::size_t depth);

// Candidate e of the itemset in w, by rows: `occ` the starts of the `sup`
// rows (sup >= min_count >= 1) that hold the itemset and e. One count of
// every rank over those rows decides all: a rank lies in the closure iff
// its count equals sup, so the prefix-preservation test and the closure are
// read off the counts, and the counts of the later ranks are the supports
// of the child's candidates. Same itemsets and order as the bitset form.
void list_candidate(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const std::uint32_t* occ, std::uint64_t sup,
                    std::size_t e, std::size_t child_depth) {
    const std::span<const std::uint32_t> o(occ, static_cast<std::size_t>(sup));
    w.touched.clear();
    OccSplit::count_all(*c.rows, o, w.counts.data(), w.touched);
    const auto clear = [&] {
        for (const std::uint32_t r : w.touched) w.counts[r] = 0;
    };
    // The ranks counted come in row order: only the few that pass are
    // sorted, never the whole list.
    for (const std::uint32_t r : w.touched)
        if (r < e && !w.member[r] && w.counts[r] == sup) {
            clear();
            return;
        }
    const std::size_t n_items = w.itemset.size(), n_marked = w.marked.size();
    w.closure.clear();
    for (const std::uint32_t r : w.touched)
        if (r > e && !w.member[r] && w.counts[r] == sup) w.closure.push_back(r);
    std::sort(w.closure.begin(), w.closure.end());
    w.itemset.push_back(c.item(e));
    mark(w, e);
    for (const std::uint32_t r : w.closure) {
        w.itemset.push_back(c.item(r));
        mark(w, r);
    }
    const std::size_t len = w.itemset.size();
    const std::size_t cb = w.cands.size();
    if (!c.max_len || len <= *c.max_len) {
        emit(w, sup);
        if (c.extends(len)) {
            for (const std::uint32_t r : w.touched)
                if (r > e && !w.member[r] && w.counts[r] >= c.min_count)
                    w.cands.push_back(ListCand{r, w.counts[r], nullptr});
            std::sort(w.cands.begin() + static_cast<std::ptrdiff_t>(cb), w.cands.end(),
                      [](const ListCand& a, const ListCand& b) { return a.rank < b.rank; });
        }
    }
    clear();
    if (w.cands.size() > cb) {
        const OccArena::Mark om = w.occ.mark();
        const std::size_t k = w.cands.size() - cb;
        w.ranks.resize(k);
        w.lists.resize(k);
        for (std::size_t j = 0; j < k; ++j) {
            w.ranks[j] = w.cands[cb + j].rank;
            w.lists[j] = w.occ.take(w.cands[cb + j].count);
        }
        w.split.deliver(*c.rows, o, w.ranks, w.lists, true);
        for (std::size_t j = 0; j < k; ++j) w.cands[cb + j].occ = w.lists[j];
        list_extend(w, c, pool, cb, w.cands.size(), child_depth);
        w.cands.resize(cb);
        w.occ.release(om);
    }
    w.itemset.resize(n_items);
    unmark_to(w, n_marked);
}

// The candidates [cb, ce) of w.cands, ascending ranks, of the itemset in w.
void list_extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce, std::size_t depth) {
    const std::size_t n = ce - cb;
    bool split = c.parallel && depth <= kSplitDepth && n >= 4;
    if (split) {
        double rows = 0;
        for (std::size_t i = cb; i < ce; ++i) rows += w.cands[i].count;
        split = rows * c.rows->mean_len * 6.0 >= static_cast<double>(kSplitWork);
    }
    if (!split) {
        for (std::size_t i = cb; i < ce; ++i) {
            const ListCand x = w.cands[i];  // the stack may move below
            list_candidate(w, c, pool, x.occ, x.count, x.rank, depth + 1);
        }
        return;
    }
    mine_parts_in_order(w.out.flat(), n, [&](std::size_t i) -> FlatItemsets {
        const ListCand x = w.cands[cb + i];
        LeasePool<Walk>::Lease sub(pool);
        sub->start(c.budget);
        sub->itemset.assign(w.itemset.begin(), w.itemset.end());
        std::copy(w.member.begin(), w.member.end(), sub->member.begin());
        list_candidate(*sub, c, pool, x.occ, x.count, x.rank, depth + 1);
        std::fill(sub->member.begin(), sub->member.end(), 0);
        return sub->out.take();
    });
}

// Candidate e of the itemset in w (tidset tp, non-zero in [lo, hi)): the
// closure of itemset + e if it passes, emitted and extended.
void candidate(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidWord* tp, std::size_t lo, std::size_t hi,
               std::size_t e, std::size_t depth) {
    const std::size_t n = c.items.size();
    if (w.member[e]) return;
    const TidArena::Mark am = w.arena.mark();
    TidWord* g = w.arena.top();
    // Outside [lo, hi) the AND is zero; only that range is computed (and the
    // abandon bound counts only its words, which is exact).
    const std::uint64_t sup = tid_and_count(tp + lo, c.T(e) + lo, g + lo, hi - lo, c.min_count);
    if (sup < c.min_count) return;
    std::size_t glo = lo, ghi = hi;
    nonzero_range(g, glo, ghi);
    if (prefer_lists(c.policy, c.rows, sup, std::uint64_t{n} * (ghi - glo + 1))) {
        // A sparse branch: from here down by rows.
        const OccArena::Mark om = w.occ.mark();
        std::uint32_t* o = w.occ.take(static_cast<std::size_t>(sup));
        occ_row_starts(*c.rows, g, glo, ghi, o);
        list_candidate(w, c, pool, o, sup, e, depth + 1);
        w.occ.release(om);
        w.arena.release(am);
        return;
    }
    // Prefix preservation: no earlier rank outside the itemset may hold g.
    for (std::size_t q = 0; q < e; ++q)
        if (!w.member[q] && inside(c, g, sup, glo, ghi, q)) return;
    const std::size_t n_items = w.itemset.size(), n_marked = w.marked.size();
    w.itemset.push_back(c.item(e));
    mark(w, e);
    for (std::size_t k = e + 1; k < n; ++k) {
        if (!w.member[k] && inside(c, g, sup, glo, ghi, k)) {
            w.itemset.push_back(c.item(k));
            mark(w, k);
        }
    }
    const std::size_t len = w.itemset.size();
    if (!c.max_len || len <= *c.max_len) {
        emit(w, sup);
        if (!c.max_len || len < *c.max_len) {
            w.arena.commit();
            extend(w, c, pool, g, glo, ghi, e, depth + 1);
        }
    }
    w.itemset.resize(n_items);
    unmark_to(w, n_marked);
    w.arena.release(am);
}

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidWord* tp, std::size_t lo,
            std::size_t hi, std::size_t core, std::size_t depth) {
    const std::size_t n = c.items.size();
    const std::size_t n_cand = n - core - 1;
    const bool split = c.parallel && depth <= kSplitDepth && n_cand >= 4 && n_cand * (hi - lo + 1) >= kSplitWork;
    if (!split) {
        for (std::size_t e = core + 1; e < n; ++e) candidate(w, c, pool, tp, lo, hi, e, depth);
        return;
    }
    // One task per candidate, each with its own copy of the itemset and its
    // member marks; outputs joined in candidate order.
    mine_parts_in_order(w.out.flat(), n_cand, [&](std::size_t i) -> FlatItemsets {
        const std::size_t e = core + 1 + i;
        if (w.member[e]) return FlatItemsets{};
        LeasePool<Walk>::Lease sub(pool);
        sub->start(c.budget);
        sub->itemset.assign(w.itemset.begin(), w.itemset.end());
        std::copy(w.member.begin(), w.member.end(), sub->member.begin());
        candidate(*sub, c, pool, tp, lo, hi, e, depth);
        // Leave the marks as start() expects them for the next lease.
        std::fill(sub->member.begin(), sub->member.end(), 0);
        return sub->out.take();
    });
}

}  // namespace

FlatItemsets lcm_mine(std::span<const ItemTidset> items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len) {
    return lcm_mine(items, min_count, max_len, TidPolicy::automatic);
}

FlatItemsets lcm_mine(std::span<const ItemTidset> items, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, TidPolicy policy) {
    FlatItemsets result = flat_started();
    const std::size_t n = items.size();
    if (n == 0) return result;
    const std::size_t n_words = tidset_words(items);
    FlatBudget budget;
    // Rows need every node to hold a row (support 0 closes over all ranks,
    // which no row lists), so min_count 0 keeps to bitsets.
    const std::optional<OccRows> rows =
        policy == TidPolicy::bitsets || min_count == 0 || (max_len && *max_len == 0) ? std::nullopt : occ_rows(items);
    Ctx c{{n_words, min_count, max_len, pool_threads() > 1, &budget, policy, rows ? &*rows : nullptr},
          items,
          make_vec<std::uint64_t>(n)};
    parallel_each(n, [&](std::size_t r) { c.support[r] = tid_count(items[r].bitset.data(), n_words); }, 64);
    LeasePool<Walk> pool(n_words, n);

    mine_parts_in_order(result, n, [&](std::size_t s) -> FlatItemsets {
        const std::uint64_t sup = c.support[s];
        if (sup < min_count) return FlatItemsets{};
        const TidWord* ts = c.T(s);
        std::size_t lo = 0, hi = n_words;
        nonzero_range(ts, lo, hi);
        if (prefer_lists(c.policy, c.rows, sup, std::uint64_t{n} * (hi - lo + 1))) {
            LeasePool<Walk>::Lease w(pool);
            w->start(c.budget);
            const OccArena::Mark om = w->occ.mark();
            std::uint32_t* o = w->occ.take(static_cast<std::size_t>(sup));
            occ_row_starts(*c.rows, ts, lo, hi, o);
            list_candidate(*w, c, pool, o, sup, s, 0);
            w->occ.release(om);
            return w->out.take();
        }
        for (std::size_t j = 0; j < s; ++j)
            if (inside(c, ts, sup, lo, hi, j)) return FlatItemsets{};
        LeasePool<Walk>::Lease w(pool);
        w->start(c.budget);
        w->itemset.push_back(c.item(s));
        mark(*w, s);
        for (std::size_t k = s + 1; k < n; ++k) {
            if (inside(c, ts, sup, lo, hi, k)) {
                w->itemset.push_back(c.item(k));
                mark(*w, k);
            }
        }
        const std::size_t len = w->itemset.size();
        if (!max_len || len <= *max_len) {
            emit(*w, sup);
            if (!max_len || len < *max_len) extend(*w, c, pool, ts, lo, hi, s, 0);
        }
        unmark_to(*w, 0);
        return w->out.take();
    });
    return result;
}

}  // namespace lodven
