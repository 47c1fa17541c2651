#include "fin.hpp"

#include <algorithm>
#include <limits>

#include "eclat.hpp"
#include "fpgrowth.hpp"
#include "pool.hpp"
#include "tidset.hpp"

namespace lodven {
namespace {

// Candidates of a prefix run as parallel tasks when the prefix has at most
// kSplitDepth items and the merges ahead (candidates x entries) are long.
constexpr std::size_t kSplitWork = std::size_t{1} << 16;
constexpr std::size_t kSplitDepth = 1;

struct NLists {
    Vec<NListEntry> entries;      // every rank's N-list, rank after rank
    Vec<std::size_t> start;       // n_ranks + 1 offsets into entries
    Vec<std::uint64_t> support;   // per rank
    Vec<std::uint32_t> item;      // item id per rank

    std::size_t n() const { return item.size(); }
    std::span<const NListEntry> of(std::size_t r) const {
        return {entries.data() + start[r], start[r + 1] - start[r]};
    }
};

// Pre- and post-order numbers of every node, children visited in run order.
void ppc_number_nodes(const FPTree& t, Vec<std::uint32_t>& pre, Vec<std::uint32_t>& post) {
    const std::size_t n = t.nodes.size();
    pre = make_vec<std::uint32_t>(n);
    post = make_vec<std::uint32_t>(n);
    struct Frame {
        std::uint32_t node, next;
    };
    Vec<Frame> stack;
    std::uint32_t pc = 0, qc = 0;
    pre[0] = pc++;
    stack.push_back({0, t.nodes[0].child_start});
    while (!stack.empty()) {
        Frame& f = stack.back();
        const FPNode& v = t.nodes[f.node];
        if (f.next < v.child_end) {
            check_index(f.next, t.edges.size());
            const std::uint32_t c = t.edges[f.next].child;
            ++f.next;
            check_index(c, n);
            pre[c] = pc++;
            stack.push_back({c, t.nodes[c].child_start});
        } else {
            post[f.node] = qc++;
            stack.pop_back();
        }
    }
}

NLists build_nlists(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                    std::span<const std::int32_t> item_of_rank) {
    const std::size_t n_ranks = item_of_rank.size();
    FPTree tree = fptree_new(n_ranks, Vec<std::int32_t>(item_of_rank.begin(), item_of_rank.end()));
    std::uint64_t b = 0;
    for (const std::uint64_t e : ends) {
        if (e < b || e > ranks.size()) fail_index(e, ranks.size());
        if (e > b) fptree_insert_repeating(tree, ranks.subspan(b, e - b), 1);
        b = e;
    }
    Vec<std::uint32_t> pre, post;
    ppc_number_nodes(tree, pre, post);

    NLists nl;
    nl.entries = make_vec<NListEntry>(tree.nodes.size() - 1);
    nl.start = make_vec<std::size_t>(n_ranks + 1);
    nl.support = make_vec<std::uint64_t>(n_ranks);
    nl.item = make_vec<std::uint32_t>(n_ranks);
    std::size_t pos = 0;
    for (std::size_t r = 0; r < n_ranks; ++r) {
        nl.start[r] = pos;
        nl.item[r] = static_cast<std::uint32_t>(item_of_rank[r]);
        std::uint64_t sup = 0;
        for (std::uint32_t v = tree.header_head[r]; v != kFPNone; v = tree.node_link[v]) {
            check_index(v, tree.nodes.size());
            check_index(pos, nl.entries.size());
            nl.entries[pos++] = NListEntry{tree.nodes[v].count, pre[v], post[v]};
            sup += tree.nodes[v].count;
        }
        NListEntry* first = nl.entries.data() + nl.start[r];
        const std::size_t len = pos - nl.start[r];
        auto by_pre = [](const NListEntry& x, const NListEntry& y) { return x.pre < y.pre; };
        if (len <= 20)
            insertion_sort(first, len, by_pre);
        else
            std::sort(first, first + len, by_pre);
        nl.support[r] = sup;
    }
    nl.start[n_ranks] = pos;
    return nl;
}

struct Walk {
    explicit Walk(std::size_t n_words) : arena(n_words) {}
    Vec<NListEntry> stack;          // N-lists of the prefixes being extended
    Vec<std::uint32_t> prefix;      // item ids
    Vec<std::uint32_t> prefix_ranks;
    TidArena arena;                 // tidsets of the prefixes on the bitset path
    TaskOutput out;
    // Ranks that may still extend the walk's first item: those that reach
    // the threshold together with it. Shared with the tasks a branch splits
    // into (the owner's list stays put while they run).
    const std::uint8_t* allowed = nullptr;
    Vec<std::uint8_t> own_allowed;
    Vec<std::uint64_t> pair;
    void start(FlatBudget* budget) {
        stack.clear();
        prefix.clear();
        prefix_ranks.clear();
        out.start(budget);
    }
};

// An N-list of a prefix costs a merge step per entry for every candidate; a
// tidset costs n_words 128-bit ANDs. Where the tree does not compress (many
// distinct paths), the prefix's N-list grows with its support, and from
// kBitsetSwitch entries per word on, the branch below it is counted on
// tidsets instead. Without repeated items in a row the two give the same
// support (a transaction holds the prefix and x exactly when its node of x
// lies below a node of the prefix), so the output is the same; rows that
// repeat an item keep the N-lists throughout, whose counts then differ.
constexpr std::size_t kBitsetSwitch = 2;

struct Ctx : WalkSettings {
    const NLists* nl;
    std::span<const ItemTidset> tids;  // per rank; empty when a row repeats an item
    std::uint64_t thr;                 // max(min_count, 1): support-0 sets are never emitted
};

void bits_extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidWord* tx, std::size_t x0);

// Candidate x of the prefix in w on the bitset path (prefix tidset tx).
void bits_candidate(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidWord* tx, std::size_t x) {
    if (w.allowed && !w.allowed[x]) return;
    const std::size_t a = w.prefix.size();
    const TidArena::Mark mark = w.arena.mark();
    TidWord* o = w.arena.top();
    const std::uint64_t sup = tid_and_count(tx, c.tids[x].bitset.data(), o, c.n_words, c.thr);
    if (sup >= c.thr && c.extends(a)) {
        w.out.emit(sup, w.prefix.data(), a, c.nl->item[x]);
        if (c.extends(a + 1) && x + 1 < c.nl->n()) {
            w.arena.commit();
            w.prefix.push_back(c.nl->item[x]);
            bits_extend(w, c, pool, o, x + 1);
            w.prefix.pop_back();
        }
    }
    w.arena.release(mark);
}

void bits_extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const TidWord* tx, std::size_t x0) {
    const std::size_t n = c.nl->n();
    const std::size_t n_cand = n - x0;
    const bool split = c.parallel && w.prefix.size() <= kSplitDepth && n_cand >= 4 &&
                       n_cand * c.n_words >= kSplitWork;
    if (!split) {
        for (std::size_t x = x0; x < n; ++x) bits_candidate(w, c, pool, tx, x);
        return;
    }
    mine_parts_in_order(w.out.flat(), n_cand, [&](std::size_t i) -> FlatItemsets {
        LeasePool<Walk>::Lease sub(pool);
        sub->start(c.budget);
        sub->prefix.assign(w.prefix.begin(), w.prefix.end());
        sub->allowed = w.allowed;
        bits_candidate(*sub, c, pool, tx, x0 + i);
        return sub->out.take();
    });
}

// The tidset of the prefix in w (the AND of its items'), made in the arena.
const TidWord* prefix_tidset(Walk& w, const Ctx& c) {
    TidWord* tx = w.arena.top();
    const TidWord* first = c.tids[w.prefix_ranks[0]].bitset.data();
    std::copy(first, first + c.n_words, tx);
    for (std::size_t k = 1; k < w.prefix_ranks.size(); ++k)
        tid_and_count(tx, c.tids[w.prefix_ranks[k]].bitset.data(), tx, c.n_words, 0);
    w.arena.commit();
    return tx;
}

// Keeps the entries of q that lie below an entry of s (both by pre
// ascending) into `kept`; returns their summed count. This is the two-cursor
// merge (skip q entries before s[j]; keep those inside s[j]'s subtree; move
// to s[j+1] at the first one past it) with the skips done by binary search,
// so a short s costs little against a long q.
inline std::uint64_t nlist_intersect(const NListEntry* s, std::size_t ns, const NListEntry* q, std::size_t nq,
                                     NListEntry* kept, std::size_t& n_kept) {
    std::size_t k = 0, m = 0;
    std::uint64_t sup = 0;
    for (std::size_t j = 0; j < ns && k < nq; ++j) {
        const std::uint32_t p = s[j].pre, o = s[j].post;
        if (q[k].pre < p) {
            // Gallop to the first entry at or after p.
            std::size_t step = 1, lo = k, hi = k + 1;
            while (hi < nq && q[hi].pre < p) {
                lo = hi;
                step *= 2;
                hi = std::min(nq, hi + step);
            }
            k = static_cast<std::size_t>(
                std::lower_bound(q + lo, q + hi, p, [](const NListEntry& e, std::uint32_t v) { return e.pre < v; }) - q);
        }
        while (k < nq && q[k].post <= o) {
            kept[m++] = q[k];
            sup += q[k].count;
            ++k;
        }
    }
    n_kept = m;
    return sup;
}

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t s_off, std::size_t s_len, std::size_t x0);

// Candidate x of the prefix in w whose N-list is stack[s_off, +s_len).
void candidate(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t s_off, std::size_t s_len, std::size_t x) {
    if (w.allowed && !w.allowed[x]) return;
    const std::span<const NListEntry> q = c.nl->of(x);
    if (q.empty() || s_len == 0) return;
    const std::size_t base = w.stack.size();
    w.stack.resize(base + q.size());
    std::size_t n_kept = 0;
    const std::uint64_t sup =
        nlist_intersect(w.stack.data() + s_off, s_len, q.data(), q.size(), w.stack.data() + base, n_kept);
    w.stack.resize(base + n_kept);
    const std::size_t a = w.prefix.size();
    if (sup != 0 && sup >= c.min_count && c.extends(a)) {
        w.out.emit(sup, w.prefix.data(), a, c.nl->item[x]);
        if (c.extends(a + 1) && x + 1 < c.nl->n()) {
            w.prefix.push_back(c.nl->item[x]);
            w.prefix_ranks.push_back(static_cast<std::uint32_t>(x));
            extend(w, c, pool, base, n_kept, x + 1);
            w.prefix_ranks.pop_back();
            w.prefix.pop_back();
        }
    }
    w.stack.resize(base);
}

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t s_off, std::size_t s_len, std::size_t x0) {
    const std::size_t n = c.nl->n();
    const std::size_t n_cand = n - x0;
    const std::size_t limit = kBitsetSwitch * c.n_words;
    if (!c.tids.empty() && s_len > limit) {
        // The whole branch on tidsets.
        const TidArena::Mark mark = w.arena.mark();
        bits_extend(w, c, pool, prefix_tidset(w, c), x0);
        w.arena.release(mark);
        return;
    }
    const bool split = c.parallel && w.prefix.size() <= kSplitDepth && n_cand >= 4 &&
                       n_cand * std::max(s_len, c.n_words) >= kSplitWork;
    if (!split) {
        // A candidate whose own N-list is long would keep a long list: its
        // branch goes to tidsets, the others stay on N-lists.
        const TidArena::Mark mark = w.arena.mark();
        const TidWord* tx = nullptr;
        for (std::size_t x = x0; x < n; ++x) {
            if (!c.tids.empty() && c.nl->of(x).size() > limit) {
                if (tx == nullptr) tx = prefix_tidset(w, c);
                bits_candidate(w, c, pool, tx, x);
            } else {
                candidate(w, c, pool, s_off, s_len, x);
            }
        }
        w.arena.release(mark);
        return;
    }
    // One task per candidate, each with a copy of the prefix and its N-list.
    mine_parts_in_order(w.out.flat(), n_cand, [&](std::size_t i) -> FlatItemsets {
        LeasePool<Walk>::Lease sub(pool);
        sub->start(c.budget);
        sub->prefix.assign(w.prefix.begin(), w.prefix.end());
        sub->prefix_ranks.assign(w.prefix_ranks.begin(), w.prefix_ranks.end());
        sub->allowed = w.allowed;
        const std::size_t x = x0 + i;
        if (w.allowed && !w.allowed[x]) return sub->out.take();
        if (!c.tids.empty() && c.nl->of(x).size() > limit) {
            bits_candidate(*sub, c, pool, prefix_tidset(*sub, c), x);
        } else {
            sub->stack.assign(w.stack.begin() + static_cast<std::ptrdiff_t>(s_off),
                              w.stack.begin() + static_cast<std::ptrdiff_t>(s_off + s_len));
            candidate(*sub, c, pool, 0, s_len, x);
        }
        sub->arena.release(TidArena::Mark{0, 0});
        return sub->out.take();
    });
}

}  // namespace

FlatItemsets fin_mine(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                      std::span<const std::int32_t> item_of_rank, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, bool nlists_only) {
    FlatItemsets result = flat_started();
    const std::size_t n = item_of_rank.size();
    if (n == 0) return result;
    // Tidsets of the ranks over the ranked rows, unless a row repeats a rank.
    bool repeats = false;
    std::uint64_t b = 0;
    for (const std::uint64_t e : ends) {
        for (std::uint64_t k = b + 1; k < e && !repeats; ++k) repeats = ranks[k] == ranks[k - 1];
        b = e;
    }
    // Without repeated items, and with support-0 itemsets out of play
    // (min_count at least 1), the N-list walk and the vertical walk over
    // the same ranks find the same itemsets with the same supports in the
    // same order (pre-order, candidates and items by ascending rank, single
    // items whatever max_len is). The vertical walk keeps classes and
    // switches sparse branches to occurrence lists, which on sparse data
    // beats N-lists that hardly compress; so it takes over there.
    const bool vertical = !repeats && min_count >= 1 && !nlists_only;
    // The ranked rows are the vertical walk's rows already; with them, only
    // the ranks from the first one whose class is built from bitsets need
    // a bitset (the others read their rows).
    const std::size_t n_words = tid_words(ends.size());
    const std::optional<OccRows> rows = vertical && !(max_len && *max_len < 2)
                                            ? occ_rows_of_ranked(ranks, ends, item_of_rank)
                                            : std::nullopt;
    const std::size_t fb = rows ? first_bitset_rank(*rows, n, n_words, min_count) : 0;
    Vec<ItemTidset> tids;
    if (!repeats) {
        tids = Vec<ItemTidset>(n);
        parallel_each(n, [&](std::size_t r) {
            tids[r].item = item_of_rank[r];
            if (r >= fb) tids[r].bitset = TidBitset(n_words);
        }, 16);
        // Blocks of whole words (8192 rows) never share a word.
        constexpr std::size_t kBlock = 128 * 64;
        parallel_each((ends.size() + kBlock - 1) / kBlock, [&](std::size_t bi) {
            for (std::size_t t = bi * kBlock, t1 = std::min(ends.size(), t + kBlock); t < t1; ++t)
                for (std::uint64_t k = t == 0 ? 0 : ends[t - 1]; k < ends[t]; ++k) {
                    check_index(ranks[k], tids.size());
                    if (ranks[k] >= fb) tids[ranks[k]].bitset.set(t);
                }
        });
    }
    if (vertical) {
        if (rows) return eclat_mine_first_level(tids, n_words, min_count, max_len, &*rows);
        return eclat_mine_items(tids, min_count, max_len, TidPolicy::automatic, nullptr);
    }
    const NLists nl = build_nlists(ranks, ends, item_of_rank);
    FlatBudget budget;
    // Here every rank has its bitset (no rows), or none when rows repeat.
    const Ctx c{{tids.empty() ? 0 : n_words, min_count, max_len, pool_threads() > 1, &budget}, &nl, tids,
                std::max<std::uint64_t>(min_count, 1)};
    // The rows that hold each rank (once per row), so that a first-level
    // task can count its pairs from its rows: on sparse data most later
    // ranks never reach the threshold with it, and their merges are skipped.
    // An itemset {r, ..., x} counts a row at most as often as the row holds
    // x, so a pair count below the threshold rules out x in r's whole branch.
    Vec<std::uint64_t> inv_start = make_vec<std::uint64_t>(n + 1);
    Vec<std::uint32_t> inv_rows;
    {
        std::uint64_t b0 = 0;
        for (const std::uint64_t e : ends) {
            for (std::uint64_t k = b0; k < e; ++k)
                if (k == b0 || ranks[k] != ranks[k - 1]) {
                    check_index(ranks[k], n);
                    ++inv_start[ranks[k] + 1];
                }
            b0 = e;
        }
        for (std::size_t r = 0; r < n; ++r) inv_start[r + 1] += inv_start[r];
        inv_rows = make_vec<std::uint32_t>(static_cast<std::size_t>(inv_start[n]));
        Vec<std::uint64_t> cur(inv_start.begin(), inv_start.end() - 1);
        b0 = 0;
        for (std::size_t t = 0; t < ends.size(); ++t) {
            for (std::uint64_t k = b0; k < ends[t]; ++k)
                if (k == b0 || ranks[k] != ranks[k - 1]) inv_rows[cur[ranks[k]]++] = static_cast<std::uint32_t>(t);
            b0 = ends[t];
        }
    }
    const bool pair_filter = ends.size() < kRowEnd;
    LeasePool<Walk> pool(c.n_words);
    mine_parts_in_order(result, n, [&](std::size_t r) -> FlatItemsets {
        if (nl.support[r] < min_count) return FlatItemsets{};
        LeasePool<Walk>::Lease w(pool);
        w->start(c.budget);
        w->allowed = nullptr;
        w->out.emit(nl.support[r], nullptr, 0, nl.item[r]);
        if (c.extends(1) && r + 1 < n && pair_filter) {
            w->own_allowed.resize(n);
            w->pair.resize(n);
            std::fill(w->pair.begin() + static_cast<std::ptrdiff_t>(r + 1), w->pair.end(), 0);
            for (std::uint64_t i = inv_start[r]; i < inv_start[r + 1]; ++i) {
                const std::uint32_t t = inv_rows[i];
                for (std::uint64_t k = t == 0 ? 0 : ends[t - 1]; k < ends[t]; ++k)
                    if (ranks[k] > r) ++w->pair[ranks[k]];
            }
            for (std::size_t x = r + 1; x < n; ++x) w->own_allowed[x] = w->pair[x] >= c.thr;
            w->allowed = w->own_allowed.data();
        }
        if (c.extends(1) && r + 1 < n) {
            const auto s = nl.of(r);
            w->stack.assign(s.begin(), s.end());
            w->prefix.push_back(nl.item[r]);
            w->prefix_ranks.push_back(static_cast<std::uint32_t>(r));
            extend(*w, c, pool, 0, s.size(), r + 1);
        }
        return w->out.take();
    });
    return result;
}

FlatItemsets fin_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                   std::optional<std::uint64_t> max_len) {
    if (in.empty()) return FlatItemsets{};
    auto ranking = in.rank_items(min_count);
    if (!ranking) return FlatItemsets{};
    const RowPaths rows = join_nonempty_rows(in.ranked_rows(*ranking, RepeatedItems::keep));
    return fin_mine(rows.ranks, rows.ends, ranking->item_of_rank, min_count, max_len);
}

FlatItemsets fin_mine_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols,
                            std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    TransactionReader in(DenseTransactions{data, n_rows, n_cols});
    return fin_mine_transactions(in, min_count, max_len);
}

FlatItemsets fin_mine_csr(std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
                          std::uint64_t n_cols, std::uint64_t min_count,
                          std::optional<std::uint64_t> max_len) {
    TransactionReader in(CsrTransactions{TransactionRows{indptr, indices}, n_cols});
    return fin_mine_transactions(in, min_count, max_len);
}

}  // namespace lodven
