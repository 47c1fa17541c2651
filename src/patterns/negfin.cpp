#include "negfin.hpp"

#include <algorithm>
#include <limits>

#include "eclat.hpp"
#include "pool.hpp"

namespace lodven {
namespace {

// Parallel split of big classes near the top of the walk, with Eclat's
// bounds (see there).
constexpr double kSplitWork = 1 << 12;
constexpr std::size_t kRowSplitWork = std::size_t{1} << 18;
constexpr std::size_t kSplitDepth = 2;
// Expansions over fewer promoted items than this cannot overflow the flat
// result on their own; larger ones are sized before anything is written.
constexpr std::size_t kSizeCheckItems = 20;

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

using Ctx = WalkSettings;

struct Walk {
    explicit Walk(std::size_t n_ranks) : counter(n_ranks) {}
    TidStack bits;
    OccArena occ;
    RowCounter counter;
    Vec<std::uint32_t> keep;          // one node's class on rows while it cuts them
    Vec<ClassMember> members;         // classes, as a stack of runs
    ClassScratch scratch;
    Vec<std::uint32_t> prefix;        // the walk's items (the node's itemset)
    Vec<std::uint32_t> eq_items;      // promoted items of every level, shallowest first
    Vec<std::size_t> eq_start;        // where each level's promoted items start
    Vec<std::uint32_t> chosen;        // subset being enumerated, per level descending
    Vec<std::uint32_t> buf;           // itemset being written
    Vec<std::uint32_t> lex_class;     // classes of the walk over lexicographic itemsets, a stack of runs
    ChunkedOutput out;

    void start(FlatBudget* budget) {
        out.start(budget);
        // A leased walk starts with its stacks empty (their blocks kept).
        bits.release(TidStack::Mark{0, 0});
        occ.release(OccArena::Mark{0, 0});
        members.clear();
        prefix.clear();
        eq_items.clear();
        eq_start.clear();
        chosen.clear();
        buf.clear();
        lex_class.clear();
    }
    std::size_t level_len(std::size_t l) const {
        const std::size_t e = l + 1 < eq_start.size() ? eq_start[l + 1] : eq_items.size();
        return e - eq_start[l];
    }
};

struct ClassRef {
    const Vec<ClassMember>* v;
    std::size_t base;
    const ClassMember& operator[](std::size_t j) const { return (*v)[base + j]; }
};


inline void emit_buf(Walk& w, std::uint64_t s) {
    w.out.emit(s, std::span<const std::uint32_t>(w.buf.data(), w.buf.size()));
}

// Enumerates the subsets of level `lvl`'s promoted items among its first h,
// in increasing mask order (the highest chosen position decides, so it is
// chosen first), with at most `left` items in all; every finished subset is
// written after the deeper levels' subsets and followed by the enumeration of
// the next shallower level. w.chosen[cbase..] holds the level's current
// subset, highest position first.
void gen(Walk& w, const Ctx& c, std::size_t lvl, std::size_t h, std::size_t cbase, std::size_t left,
         std::uint64_t s) {
    const std::size_t bm = w.buf.size();
    for (std::size_t q = w.chosen.size(); q > cbase; --q) w.buf.push_back(w.chosen[q - 1]);
    if (lvl == 0)
        emit_buf(w, s);
    else
        gen(w, c, lvl - 1, w.level_len(lvl - 1), w.chosen.size(), left, s);
    w.buf.resize(bm);
    if (left == 0) return;
    const std::size_t e0 = w.eq_start[lvl];
    for (std::size_t p = 0; p < h; ++p) {
        w.chosen.push_back(w.eq_items[e0 + p]);
        gen(w, c, lvl, p, cbase, left - 1, s);
        w.chosen.pop_back();
    }
}

// Raises the overflow when expanding an itemset of qlen items over the
// promoted items of every level, with at most `left` added, would write more
// items than the flat result can hold.
void check_expansion_size(const Walk& w, std::size_t qlen, std::size_t left) {
    const std::size_t total = w.eq_items.size();
    const std::size_t B = std::min(total, left);
    constexpr std::uint64_t cap = std::uint64_t{1} << 62;
    Vec<std::uint64_t> coef = make_vec<std::uint64_t>(B + 1);  // itemsets by number of added items
    coef[0] = 1;
    for (std::size_t l = 0; l < w.eq_start.size(); ++l) {
        const std::size_t k = w.level_len(l);
        for (std::size_t t = 0; t < k; ++t)
            for (std::size_t j = B; j >= 1; --j) coef[j] = std::min(cap, coef[j] + coef[j - 1]);
    }
    std::uint64_t items = 0;
    for (std::size_t j = 0; j <= B; ++j) {
        const std::uint64_t len = qlen + j;
        if (coef[j] != 0 && coef[j] > (kMaxFlatItems + 1) / len) throw_itemset_overflow();
        items += coef[j] * len;
        if (items > kMaxFlatItems) throw_itemset_overflow();
    }
}

// Writes the node's itemset (w.prefix, support s) with every subset of the
// promoted items of the node and of its ancestors, as far as max_len allows.
void expand_emit(Walk& w, const Ctx& c, std::uint64_t s) {
    const std::size_t qlen = w.prefix.size();
    std::size_t left = kNoLimit;
    if (c.max_len) {
        if (qlen > *c.max_len) return;
        left = static_cast<std::size_t>(std::min<std::uint64_t>(*c.max_len - qlen, kNoLimit));
    }
    w.buf.assign(w.prefix.begin(), w.prefix.end());
    if (w.eq_items.empty() || left == 0) {
        emit_buf(w, s);
        return;
    }
    if (w.eq_items.size() >= kSizeCheckItems) check_expansion_size(w, qlen, left);
    const std::size_t deepest = w.eq_start.size() - 1;
    gen(w, c, deepest, w.level_len(deepest), w.chosen.size(), left, s);
}

void walk_class(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce, const TidSpace& sp);
void walk_children(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const RowChildren& ch);

// The node whose itemset is w.prefix (support s) on rows at `occ` in `rows`
// (the first-level rows when `global`, else cut rows), its candidates
// counted by w.counter: `cand` lists them (ascending ids) when not every id
// after the positions is one, else they are the ids counted. Candidates of
// count s are promoted, the others frequent form the class, which gets
// bitsets over the node's rows (when dense enough) or its cut rows (only
// when its members may grow). Then the node's expansion and its class.
// Clears the counter.
void rows_node(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const BranchRows& rows,
               std::span<const std::uint32_t> occ, std::uint64_t s, const std::uint32_t* cand, std::size_t n_cand,
               bool global) {
    const std::size_t qlen = w.prefix.size();
    w.eq_start.push_back(w.eq_items.size());
    if (cand) {
        w.keep.clear();
        for (std::size_t j = 0; j < n_cand; ++j)
            if (w.counter[cand[j]] >= c.min_count) w.keep.push_back(cand[j]);
    } else {
        w.counter.frequent(c.min_count, w.keep);
    }
    // Promoted candidates leave the class in place.
    std::size_t nk = 0;
    for (const std::uint32_t id : w.keep) {
        if (w.counter[id] == s)
            w.eq_items.push_back(rows.item[id]);
        else
            w.keep[nk++] = id;
    }
    w.keep.resize(nk);
    const bool deeper = c.extends(qlen + 1);
    if (nk > 0 && deeper && deliver_to_bits(c, w.counter, w.keep, occ.size(), qlen)) {
        const std::size_t nb = w.members.size();
        const TidStack::Mark bm = w.bits.mark();
        const TidSpace sp = deliver_class(w.bits, w.counter, w.members, w.scratch, rows, occ, w.keep, global);
        w.counter.clear();
        expand_emit(w, c, s);
        walk_class(w, c, pool, nb, w.members.size(), sp);
        w.members.resize(nb);
        w.bits.release(bm);
    } else {
        const OccArena::Mark om = w.occ.mark();
        const RowChildren ch = w.counter.project(rows, occ, w.keep, w.occ, deeper);
        w.counter.clear();
        expand_emit(w, c, s);
        if (ch.n) walk_children(w, c, pool, ch);
        w.occ.release(om);
    }
    w.eq_items.resize(w.eq_start.back());
    w.eq_start.pop_back();
}

// Child i of `ch`: the node w.prefix + its item.
void row_child(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const RowChildren& ch, std::size_t i) {
    w.prefix.push_back(ch.rows.item[i]);
    const std::size_t qlen = w.prefix.size();
    if (!(c.max_len && qlen > *c.max_len)) {
        const std::uint64_t s = ch.support[i];
        if (c.extends(qlen) && ch.n_occ[i] > 0) {
            w.counter.count(ch.rows.flat, ch.occ_of(i));
            rows_node(w, c, pool, ch.rows, ch.occ_of(i), s, nullptr, 0, false);
        } else {
            // No candidate: the node's expansion over its ancestors' items.
            w.eq_start.push_back(w.eq_items.size());
            expand_emit(w, c, s);
            w.eq_start.pop_back();
        }
    }
    w.prefix.pop_back();
}

// A sub-walk of w for a task of its own: the same prefix and promoted items.
void fork(Walk& sub, const Walk& w, const Ctx& c) {
    sub.start(c.budget);
    sub.prefix.assign(w.prefix.begin(), w.prefix.end());
    sub.eq_items.assign(w.eq_items.begin(), w.eq_items.end());
    sub.eq_start.assign(w.eq_start.begin(), w.eq_start.end());
}

void walk_children(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const RowChildren& ch) {
    const std::size_t n = ch.n;
    const bool split = c.parallel && n >= 4 && w.prefix.size() <= kSplitDepth && c.extends(w.prefix.size() + 1) &&
                       c.rows->scan_words(rows_held(ch.n_occ, n)) >= static_cast<double>(kRowSplitWork);
    walk_members(
        w, pool, n, [&](std::size_t i) { return split && i == 0; }, [&](Walk& sub) { fork(sub, w, c); },
        [&](Walk& on, std::size_t i) { row_child(on, c, pool, ch, i); });
}

// The node whose itemset is w.prefix, with bitset node.bitset in `sp` and
// support node.support, and its k candidate extensions cand(j) (bitsets in
// `sp`): split them into promoted items and a class, write the node's
// expansion, walk the class. At the first level (`first_occ`, the node's
// rows) the class is counted on rows or on bitsets as first_on_rows says;
// deeper, as class_form says. A branch on rows stays on rows until its
// classes are dense enough for bitsets again.
template <class Cand>
void node(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidSpace& sp, const ClassMember& nd, std::size_t k,
          Cand&& cand, const std::uint32_t* first_occ, bool first_rows, bool counted = false) {
    const std::size_t qlen = w.prefix.size();
    if (c.max_len && qlen > *c.max_len) return;
    const std::uint64_t s = nd.support;
    const bool grow = c.extends(qlen) && k > 0;
    ClassForm form = ClassForm::same;
    if (grow) form = first_occ ? (first_rows ? ClassForm::rows : class_form(c, false, sp.words, s, k, qlen))
                               : class_form(c, sp.rows, sp.words, s, k, qlen);
    if (form == ClassForm::rows) {
        // The first-level rows hold every later rank. At the first level
        // all of them are candidates; deeper, only the k given (an
        // ancestor's promoted items follow in the rows too).
        const OccArena::Mark om = w.occ.mark();
        std::span<const std::uint32_t> occ;
        std::uint32_t* cand_ranks = nullptr;
        if (first_occ) {
            occ = std::span<const std::uint32_t>(first_occ, static_cast<std::size_t>(s));
        } else {
            const TidStack::Mark bm = w.bits.mark();
            std::uint32_t* o = w.occ.take(static_cast<std::size_t>(s));
            occ_of_class_bits(*c.rows, sp, nd.bitset, nd.rank, w.bits, o);
            w.bits.release(bm);
            occ = std::span<const std::uint32_t>(o, static_cast<std::size_t>(s));
            cand_ranks = w.occ.take(k);
            for (std::size_t j = 0; j < k; ++j) cand_ranks[j] = cand(j).rank;
        }
        w.counter.count(c.rows->flat.data(), occ);
        rows_node(w, c, pool, BranchRows{c.rows->flat.data(), c.rows->item.data()}, occ, s, cand_ranks, k, true);
        w.occ.release(om);
        return;
    }
    w.eq_start.push_back(w.eq_items.size());
    const std::size_t nb = w.members.size();
    const TidStack::Mark bm = w.bits.mark();
    TidSpace child = sp;
    if (grow) {
        ClassBuild how;
        how.form = form;
        how.child_pos = first_occ;
        how.promoted = &w.eq_items;
        how.keep_bits = c.extends(qlen + 1);
        how.counted = counted;
        child = build_class(w.bits, w.members, w.scratch, c, sp, nd, how, k, cand);
    }
    expand_emit(w, c, s);
    if (w.members.size() > nb) walk_class(w, c, pool, nb, w.members.size(), child);
    w.members.resize(nb);
    w.bits.release(bm);
    w.eq_items.resize(w.eq_start.back());
    w.eq_start.pop_back();
}

void member_node(Walk& w, const Ctx& c, LeasePool<Walk>& pool, ClassRef cls, const TidSpace& sp, std::size_t i,
                 std::size_t n) {
    const ClassMember m = cls[i];
    w.prefix.push_back(m.item);
    node(w, c, pool, sp, m, n - i - 1, [&](std::size_t j) -> const ClassMember& { return cls[i + 1 + j]; }, nullptr,
         false);
    w.prefix.pop_back();
}

void walk_class(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce, const TidSpace& sp) {
    const std::size_t n = ce - cb;
    const ClassRef cls{&w.members, cb};
    const bool may_split = w.prefix.size() <= kSplitDepth && c.extends(w.prefix.size() + 1);
    walk_members(
        w, pool, n,
        [&](std::size_t i) {
            const double left = static_cast<double>(n - i);
            return may_split && c.splits(n - i, left * left / 2 * static_cast<double>(sp.words), kSplitWork);
        },
        [&](Walk& sub) { fork(sub, w, c); }, [&](Walk& on, std::size_t i) { member_node(on, c, pool, cls, sp, i, n); });
}

// ---------------------------------------------------------------------------
// The walk over supports read from itemsets in lexicographic order.
//
// With a head (see head_first), the frequent itemsets come fastest from Eclat's
// walk with the head last, put back in rank order (head_first): the same
// tidsets and intersections, each support computed once. Their list is the
// preorder of the set-enumeration tree, so every itemset's extensions by a
// later rank are its children in that tree; the walk of this miner then
// runs over the tree instead of over bitsets: a node's candidate x has the
// support of the node's child for x's item (no child: x is not frequent
// with it), it is promoted when that support is the node's own, and the
// output is written exactly as the walk over bitsets writes it.
// ---------------------------------------------------------------------------

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
// Above this share of tied pairs (equal_pair_share) the miner keeps its own
// walk: chess (4% of its pairs) ran 1.3 to 1.6 times slower from Eclat's
// itemsets, the chained quest shapes (0 to 0.2%) up to five times faster.
constexpr double kMaxEqualPairs = 0.01;

struct LexTree {
    const FlatItemsets& lex;
    std::span<const std::int32_t> rank_of_item;
    Vec<std::uint32_t> first_child, next;  // kNoNode: none
    Vec<std::uint32_t> roots;              // the single items, in rank order

    std::uint32_t item(std::uint32_t t) const { return lex.items[lex.offsets[t + 1] - 1]; }
    std::int32_t rank(std::uint32_t t) const { return rank_of_item[item(t)]; }
    std::uint64_t support(std::uint32_t t) const { return lex.supports[t]; }
};

// Each itemset's parent is the last one before it with one item fewer.
LexTree lex_tree(const FlatItemsets& lex, std::span<const std::int32_t> rank_of_item) {
    LexTree tr{lex, rank_of_item, {}, {}, {}};
    const std::size_t n = lex.supports.size();
    tr.first_child = make_vec<std::uint32_t>(n, kNoNode);
    tr.next = make_vec<std::uint32_t>(n, kNoNode);
    Vec<std::uint32_t> last = make_vec<std::uint32_t>(n, kNoNode);
    Vec<std::uint32_t> at_depth;  // the last itemset of each length so far (length d at d - 1)
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = lex.offsets[i + 1] - lex.offsets[i];
        LODVEN_ENSURE(len >= 1 && len <= at_depth.size() + 1, "itemsets in lexicographic order");
        const std::uint32_t t = static_cast<std::uint32_t>(i);
        check_index(tr.item(t), rank_of_item.size());
        if (len == 1) {
            tr.roots.push_back(t);
        } else {
            const std::uint32_t p = at_depth[len - 2];
            if (last[p] == kNoNode)
                tr.first_child[p] = t;
            else
                tr.next[last[p]] = t;
            last[p] = t;
        }
        at_depth.resize(len - 1);
        at_depth.push_back(t);
    }
    return tr;
}

// The node t (its itemset's items in w.prefix, the walk's order): its
// candidates are t's children (first level: every later rank) or the nodes
// of `cand`, siblings of t (its class's later members), found among t's
// children by rank.
void lex_node(Walk& w, const Ctx& c, const LexTree& tr, std::uint32_t t, bool first, std::size_t cb,
              std::size_t ce) {
    const std::size_t qlen = w.prefix.size();
    if (c.max_len && qlen > *c.max_len) return;
    const std::uint64_t s = tr.support(t);
    w.eq_start.push_back(w.eq_items.size());
    const std::size_t nb = w.lex_class.size();
    if (c.extends(qlen)) {
        auto take = [&](std::uint32_t ch) {
            if (tr.support(ch) == s)
                w.eq_items.push_back(tr.item(ch));
            else
                w.lex_class.push_back(ch);
        };
        std::uint32_t ch = tr.first_child[t];
        if (first) {
            for (; ch != kNoNode; ch = tr.next[ch]) take(ch);
        } else {
            for (std::size_t j = cb; j < ce && ch != kNoNode; ++j) {
                const std::int32_t r = tr.rank(w.lex_class[j]);
                while (ch != kNoNode && tr.rank(ch) < r) ch = tr.next[ch];
                if (ch != kNoNode && tr.rank(ch) == r) take(ch);
            }
        }
    }
    expand_emit(w, c, s);
    const std::size_t n = w.lex_class.size() - nb;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t m = w.lex_class[nb + i];
        w.prefix.push_back(tr.item(m));
        lex_node(w, c, tr, m, false, nb + i + 1, nb + n);
        w.prefix.pop_back();
    }
    w.lex_class.resize(nb);
    w.eq_items.resize(w.eq_start.back());
    w.eq_start.pop_back();
}

FlatItemsets negfin_from_lexicographic(FlatItemsets lex, std::span<const std::int32_t> rank_of_item,
                                       std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    if (max_len && *max_len == 0) return flat_started();
    const LexTree tr = lex_tree(lex, rank_of_item);
    FlatBudget budget;
    const WalkSettings c{0, min_count, max_len, pool_threads() > 1, &budget};
    const std::size_t n = tr.roots.size();
    LeasePool<Walk> pool(std::size_t{0});
    Vec<Vec<FlatItemsets>> parts(n);
    parallel_tasks(n, [&](std::size_t r) {
        LeasePool<Walk>::Lease w(pool);
        w->start(&budget);
        w->prefix.push_back(tr.item(tr.roots[r]));
        lex_node(*w, c, tr, tr.roots[r], true, 0, 0);
        parts[r] = w->out.take();
    });
    lex = FlatItemsets();
    Vec<FlatItemsets> chunks;
    for (Vec<FlatItemsets>& p : parts)
        for (FlatItemsets& f : p) chunks.push_back(std::move(f));
    FlatItemsets result = flat_started();
    flat_append_all(result, chunks);
    return result;
}

// First-level rank f: the node of its single item. Its candidates are its
// frequent pairs where the call counted them (on the rows or the bitsets),
// else every later rank (first_level_candidates).
void first_rank(Walk& w, const FirstLevel<Walk>& level, const FirstRank& f) {
    w.prefix.push_back(f.item);
    first_level_candidates(level.items, level.c, f.rank, [&](std::size_t k, auto&& cand, bool counted) {
        node(w, level.c, level.pool, level.whole, f.node, k, cand, f.occ.data(), f.on_rows, counted);
    });
}

}  // namespace

FlatItemsets negfin_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len) {
    return negfin_mine_items(items, min_count, max_len, TidPolicy::automatic);
}

FlatItemsets negfin_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                               std::optional<std::uint64_t> max_len, TidPolicy policy) {
    if (max_len && *max_len == 0) return flat_started();
    return walk_first_level<Walk>(items, min_count, max_len, policy, &first_rank);
}

FlatItemsets negfin_mine_first_level(std::span<const ItemTidset> items, std::size_t n_words, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len, const OccRows* rows,
                                     const PairTable* pairs, std::size_t) {
    if (max_len && *max_len == 0) return flat_started();
    return walk_first_level<Walk>(items, n_words, min_count, max_len, TidPolicy::automatic, rows, pairs, &first_rank);
}

FlatItemsets negfin_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                     std::optional<std::uint64_t> max_len) {
    return negfin_detail::mine_transactions_with(in, min_count, max_len, kRowEnd);
}

namespace negfin_detail {

FlatItemsets mine_transactions_with(TransactionReader& in, std::uint64_t min_count, std::optional<std::uint64_t> max_len,
                                    std::uint64_t row_positions) {
    return mine_tidsets_on_rows(in, min_count, max_len, CsrCount::WholeArray, &negfin_mine_items, &negfin_mine_first_level,
                                HeadWalk{&eclat_mine_first_level, &negfin_from_lexicographic, kMaxEqualPairs}, row_positions);
}

}  // namespace negfin_detail

}  // namespace lodven
