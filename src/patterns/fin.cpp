#include "fin.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include <tbb/parallel_sort.h>

#include "eclat.hpp"
#include "pool.hpp"
#include "tidset.hpp"

namespace lodven {
namespace {

// ---------------------------------------------------------------------------
// The PPC-tree, laid out in pre-order.
//
// The rows are sorted lexicographically by their ranks and the tree is made
// in one pass over them: each row shares its first lcp ranks with the row
// before and adds one node per rank after those. Made in that order, the
// nodes come out numbered in pre-order, node u's subtree is the run of nodes
// [u, end[u]), and the rows through u are the consecutive sorted rows
// [first[u], first[u] + count[u]) (a row that ends at u sorts before the rows
// that go on below it). So u lies below v exactly when
// first[v] <= first[u] < first[v] + count[v] and the rank of u is larger
// (a node's ancestors never have a larger rank), and an N-list entry of
// node u reads as that range of rows, with the node kept for the scans of
// its subtree.
// ---------------------------------------------------------------------------

constexpr std::uint32_t kRootRank = 0xFFFFFFFFu;

struct RowRef {
    std::uint64_t key;  // first rank << 32 | (second + 1), or first << 32
    const std::uint32_t* ranks;
    std::size_t len;
};

inline bool row_less(const RowRef& a, const RowRef& b) {
    if (a.key != b.key) return a.key < b.key;
    const std::size_t n = std::min(a.len, b.len);
    for (std::size_t i = 2; i < n; ++i)
        if (a.ranks[i] != b.ranks[i]) return a.ranks[i] < b.ranks[i];
    return a.len < b.len;
}

// One node. The default constructor leaves the fields unset: the nodes of a
// big tree are sized at once and then written by parallel tasks, and a
// zero-filling resize would first touch every page on one thread.
template <class C>
struct PpcNode {
    std::uint32_t rank;  // kRootRank for the root
    std::uint32_t end;   // one past the subtree, pre-order
    C count;             // rows through the node
    C first;             // first sorted row through the node

    PpcNode() noexcept {}
};

template <class C>
struct PpcTree {
    Vec<PpcNode<C>> nodes;          // node 0 the root
    Vec<std::uint64_t> head_start;  // n_ranks + 1 offsets into head
    Vec<std::uint32_t> head;        // every rank's nodes, pre-order ascending
    Vec<std::uint64_t> support;     // per rank: its nodes' counts summed
    Vec<std::uint64_t> below;       // per rank: the nodes below its nodes
    Vec<RowRef> rows;               // the rows in tree order

    std::size_t n_nodes() const { return nodes.size(); }
    std::span<const std::uint32_t> nodes_of(std::size_t r) const {
        return {head.data() + head_start[r], static_cast<std::size_t>(head_start[r + 1] - head_start[r])};
    }
};

// The tree of rows whose ranks fin_mine has checked: below n_ranks and
// ascending in each row.
template <class C>
PpcTree<C> build_tree(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends, std::size_t n_ranks) {
    Vec<RowRef> rows;
    rows.reserve(ends.size());
    std::uint64_t b = 0;
    for (const std::uint64_t e : ends) {
        if (e < b || e > ranks.size()) fail_index(e, ranks.size());
        if (e > b) {
            const std::uint32_t* p = ranks.data() + b;
            const std::size_t len = e - b;
            const std::uint64_t second = len > 1 ? std::uint64_t{p[1]} + 1 : 0;
            rows.push_back(RowRef{std::uint64_t{p[0]} << 32 | second, p, len});
        }
        b = e;
    }
    if (rows.size() > 4096 && pool_threads() > 1)
        in_pool([&] { tbb::parallel_sort(rows.begin(), rows.end(), row_less); });
    else
        std::sort(rows.begin(), rows.end(), row_less);

    // Nodes: the root plus, per row, its ranks after the prefix it shares
    // with the row before (lcp); row i's new nodes start at node[i].
    const std::size_t n_rows = rows.size();
    Vec<std::uint32_t> lcp = make_vec<std::uint32_t>(n_rows);
    Vec<std::uint64_t> node = make_vec<std::uint64_t>(n_rows + 1);
    parallel_blocks(n_rows, 8192, [&](std::size_t b0, std::size_t e0) {
        for (std::size_t i = b0; i < e0; ++i) {
            std::size_t l = 0;
            if (i > 0) {
                const std::size_t m = std::min(rows[i - 1].len, rows[i].len);
                while (l < m && rows[i - 1].ranks[l] == rows[i].ranks[l]) ++l;
            }
            lcp[i] = static_cast<std::uint32_t>(l);
        }
    });
    node[0] = 1;
    for (std::size_t i = 0; i < n_rows; ++i) node[i + 1] = node[i] + (rows[i].len - lcp[i]);
    const std::uint64_t n_nodes = node[n_rows];
    if (n_nodes >= kRootRank) fail("PPC-tree of more than 2^32 - 1 nodes");
    PpcTree<C> t;
    t.nodes = Vec<PpcNode<C>>(static_cast<std::size_t>(n_nodes));
    t.nodes[0].rank = kRootRank;
    t.nodes[0].first = 0;
    t.nodes[0].count = static_cast<C>(n_rows);
    t.nodes[0].end = static_cast<std::uint32_t>(n_nodes);
    // The subtrees of the root's children (runs of rows with one first
    // rank) are made in parallel, each keeping the path from the root's
    // child down to its last row's end.
    Vec<std::size_t> group;
    for (std::size_t i = 0; i < n_rows; ++i)
        if (lcp[i] == 0) group.push_back(i);
    group.push_back(n_rows);
    parallel_each(group.size() - 1, [&](std::size_t gi) {
        Vec<std::uint32_t> path;
        auto close = [&](std::size_t depth, std::size_t row) {
            while (path.size() > depth) {
                const std::uint32_t u = path.back();
                path.pop_back();
                t.nodes[u].end = static_cast<std::uint32_t>(node[row]);
                t.nodes[u].count = static_cast<C>(row - static_cast<std::size_t>(t.nodes[u].first));
            }
        };
        for (std::size_t i = group[gi]; i < group[gi + 1]; ++i) {
            close(lcp[i], i);
            std::uint32_t next = static_cast<std::uint32_t>(node[i]);
            for (std::size_t k = lcp[i]; k < rows[i].len; ++k) {
                t.nodes[next].rank = rows[i].ranks[k];
                t.nodes[next].first = static_cast<C>(i);
                path.push_back(next++);
            }
        }
        close(0, group[gi + 1]);
    });
    const std::uint32_t next = static_cast<std::uint32_t>(n_nodes);

    // The heads: a counting sort of the nodes by rank, over blocks of nodes
    // counted and placed in parallel (each block's nodes of a rank after
    // those of the blocks before, so every head stays in pre-order).
    // Blocks of at least 65,536 nodes and 4 per rank (their tables stay
    // below 6 bytes a node), at most 64.
    const std::size_t n_blocks =
        std::clamp<std::size_t>((next - 1) / (65536 + checked_mul(4, n_ranks)), 1, 64);
    const std::size_t per = (next - 1 + n_blocks - 1) / n_blocks;
    // Each block also sums its nodes' counts and subtree sizes per rank.
    Vec<std::uint64_t> at = make_vec<std::uint64_t>(checked_mul(n_blocks, n_ranks));
    Vec<std::uint64_t> sum = make_vec<std::uint64_t>(checked_mul(n_blocks, n_ranks));
    Vec<std::uint64_t> below = make_vec<std::uint64_t>(checked_mul(n_blocks, n_ranks));
    parallel_each(n_blocks, [&](std::size_t bi) {
        const std::size_t u0 = 1 + bi * per, u1 = std::min<std::size_t>(next, u0 + per);
        std::uint64_t* a = at.data() + bi * n_ranks;
        std::uint64_t* su = sum.data() + bi * n_ranks;
        std::uint64_t* be = below.data() + bi * n_ranks;
        for (std::size_t u = u0; u < u1; ++u) {
            const PpcNode<C>& v = t.nodes[u];
            ++a[v.rank];
            su[v.rank] += v.count;
            be[v.rank] += v.end - u - 1;
        }
    });
    t.head_start = make_vec<std::uint64_t>(n_ranks + 1);
    t.support = make_vec<std::uint64_t>(n_ranks);
    t.below = make_vec<std::uint64_t>(n_ranks);
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < n_ranks; ++r) {
        t.head_start[r] = total;
        for (std::size_t bi = 0; bi < n_blocks; ++bi) {
            const std::uint64_t k = at[bi * n_ranks + r];
            at[bi * n_ranks + r] = total;
            total += k;
            t.support[r] += sum[bi * n_ranks + r];
            t.below[r] += below[bi * n_ranks + r];
        }
    }
    t.head_start[n_ranks] = total;
    t.head = Vec<std::uint32_t>();
    t.head.resize(next - 1);
    parallel_each(n_blocks, [&](std::size_t bi) {
        const std::size_t u0 = 1 + bi * per, u1 = std::min<std::size_t>(next, u0 + per);
        std::uint64_t* a = at.data() + bi * n_ranks;
        for (std::size_t u = u0; u < u1; ++u) t.head[a[t.nodes[u].rank]++] = static_cast<std::uint32_t>(u);
    });
    t.rows = std::move(rows);
    return t;
}

// The class walk over the tree is taken only where the tree holds at most
// this share of the rows' entries as nodes.
constexpr double kTreeShare = 0.4;
// The tree's share is estimated on at most this many rows, taken evenly.
constexpr std::size_t kTreeSample = std::size_t{1} << 16;

// The nodes of the PPC-tree of rows (ranks ascending per row) against
// their entries: one minus the share of entries that rows share as
// prefixes. An estimate from at most kTreeSample rows taken evenly (every
// ceil(n / kTreeSample)-th row; a sample shares fewer prefixes than the
// whole, so the estimate leans high).
double tree_share(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends) {
    const std::size_t n = ends.size();
    const std::size_t step = std::max<std::size_t>(1, n / kTreeSample + (n % kTreeSample != 0));
    Vec<RowRef> rows;
    rows.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) {
        const std::uint64_t b = i == 0 ? 0 : ends[i - 1];
        if (ends[i] <= b) continue;
        const std::uint32_t* p = ranks.data() + b;
        const std::size_t len = static_cast<std::size_t>(ends[i] - b);
        const std::uint64_t second = len > 1 ? std::uint64_t{p[1]} + 1 : 0;
        rows.push_back(RowRef{std::uint64_t{p[0]} << 32 | second, p, len});
    }
    if (rows.empty()) return 0;
    std::sort(rows.begin(), rows.end(), row_less);
    std::uint64_t entries = rows[0].len, nodes = rows[0].len;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::size_t m = std::min(rows[i - 1].len, rows[i].len);
        std::size_t l = 0;
        while (l < m && rows[i - 1].ranks[l] == rows[i].ranks[l]) ++l;
        entries += rows[i].len;
        nodes += rows[i].len - l;
    }
    return static_cast<double>(nodes) / static_cast<double>(entries);
}

// ---------------------------------------------------------------------------
// The plain N-list walk: every candidate's list against the prefix's by two
// cursors, as the lists of the ranks were built. Used when a row repeats an
// item (nested nodes of one rank, whose counts add up for the last item) and
// by the tests as the reference of the walk below.
// ---------------------------------------------------------------------------

struct RefEntry {
    std::uint64_t count;
    std::uint32_t pre, end;
};

struct RefWalk {
    Vec<RefEntry> stack;
    Vec<std::uint32_t> prefix;
    TaskOutput out;
};

struct RefCtx : WalkSettings {
    const PpcTree<std::uint64_t>* t;
    std::span<const std::int32_t> item_of_rank;
    std::uint64_t thr;
};

void ref_extend(RefWalk& w, const RefCtx& c, std::size_t s_off, std::size_t s_len, std::size_t x0) {
    const std::size_t n = c.item_of_rank.size();
    const std::size_t a = w.prefix.size();
    for (std::size_t x = x0; x < n; ++x) {
        const std::span<const std::uint32_t> q = c.t->nodes_of(x);
        if (q.empty()) continue;
        const std::size_t base = w.stack.size();
        std::uint64_t sup = 0;
        std::size_t j = 0;
        for (std::size_t k = 0; k < q.size();) {
            const RefEntry& s = w.stack[s_off + j];
            const std::uint32_t u = q[k];
            if (u < s.pre) {
                ++k;
            } else if (u >= s.end) {
                if (++j == s_len) break;
            } else {
                w.stack.push_back(RefEntry{c.t->nodes[u].count, u, c.t->nodes[u].end});
                sup += c.t->nodes[u].count;
                ++k;
            }
        }
        const std::size_t n_kept = w.stack.size() - base;
        const std::uint32_t item = static_cast<std::uint32_t>(c.item_of_rank[x]);
        if (sup != 0 && sup >= c.min_count && c.extends(a)) {
            w.out.emit(sup, w.prefix.data(), a, item);
            if (c.extends(a + 1) && x + 1 < n) {
                w.prefix.push_back(item);
                ref_extend(w, c, base, n_kept, x + 1);
                w.prefix.pop_back();
            }
        }
        w.stack.resize(base);
    }
}

FlatItemsets ref_mine(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                      std::span<const std::int32_t> item_of_rank, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len) {
    FlatItemsets result = flat_started();
    const std::size_t n = item_of_rank.size();
    const PpcTree<std::uint64_t> t = build_tree<std::uint64_t>(ranks, ends, n);
    FlatBudget budget;
    const RefCtx c{{0, min_count, max_len, pool_threads() > 1, &budget}, &t, item_of_rank,
                   std::max<std::uint64_t>(min_count, 1)};
    mine_parts_in_order(result, n, [&](std::size_t r) -> FlatItemsets {
        const std::span<const std::uint32_t> nodes = t.nodes_of(r);
        std::uint64_t sup = 0;
        for (const std::uint32_t u : nodes) sup += t.nodes[u].count;
        if (sup < min_count) return FlatItemsets{};
        RefWalk w;
        w.out.start(c.budget);
        const std::uint32_t item = static_cast<std::uint32_t>(item_of_rank[r]);
        w.out.emit(sup, nullptr, 0, item);
        if (c.extends(1) && r + 1 < n) {
            for (const std::uint32_t u : nodes) w.stack.push_back(RefEntry{t.nodes[u].count, u, t.nodes[u].end});
            w.prefix.push_back(item);
            ref_extend(w, c, 0, nodes.size(), r + 1);
        }
        return w.out.take();
    }, true);
    return result;
}

// ---------------------------------------------------------------------------
// The class walk (rows without repeated items, fewer than 2^32 rows).
//
// Every itemset P is carried with the class of its frequent extensions
// P + x (x after P's last rank), each member in one of two forms:
//  - an N-list: the nodes of x below P's nodes, as (first row, row count,
//    node), in pre-order. The list of P + x + y is the part of P + y's list
//    that lies below P + x's list (a merge of two sibling lists, as in
//    PrePost, Deng, Wang & Jiang 2012), or is delivered for all y at once by
//    one scan of the subtrees below P + x's nodes (occurrence delivery, Uno,
//    Kiyomi & Arimura, LCM ver. 2, 2004): the walk takes whichever costs
//    less for that member.
//  - a bitset over the rows that hold P (packed: bit i is the i-th of them
//    in tree order), made from the lists once a class's lists are long
//    against its rows (the tree does not compress them: long transactions),
//    and packed again to the rows of a deeper prefix once those are at most
//    half of them. An intersection then costs rows / 128 word operations.
// Both forms count exactly, so the output is the same whichever a class
// takes.
// ---------------------------------------------------------------------------

struct Ent {
    std::uint32_t first, count, node, end;  // end: one past node's subtree
};

struct Member {
    std::uint64_t support;
    std::uint32_t item;
    std::uint32_t rank;
    const Ent* list;
    std::uint32_t len;
    const TidWord* bits;
    std::uint64_t tail;  // list members: the entries of the later members of the class
};

using EntStack = BlockStack<Ent, std::size_t{1} << 14, std::size_t{1} << 22>;
using WordStack = BlockStack<TidWord, std::size_t{1} << 12, std::size_t{1} << 20>;

// A class's members are turned into bitsets when their lists hold on average
// more than kEntriesPerWord entries per 128-bit word of the prefix's rows: a
// merge step costs about as much as a few word operations.
constexpr double kEntriesPerWord = 0.5;
// Packing a bitset costs about as much as kPackPerWord word operations per
// word (a bit extract per 64 bits against an AND and a count per 128), at
// PEXT's price (tid_pack_price scales it to the path's).
constexpr double kPackPerWord = 4.0;
// A merge step costs about as much as kMergePerEntry word operations.
constexpr double kMergePerEntry = 2.0;
// A delivery scan reads a node for about the price of kScanPerEntry word
// operations (it writes counts at random; an AND is a streamed vector op).
constexpr double kScanPerEntry = 4.0;
// Rows of at least this many frequent items on average, at least kManyRows
// and at most kMaxTreeRows of them, whose tree compresses them (kTreeShare),
// go to the class walk. Above kMaxTreeRows the vertical walk's head last,
// frequent pairs and packed classes win whatever the tree saves: census-like
// rows (15,000 to 200,000 rows of 25 to 80 attributes, tree shares 0.07 to
// 0.65) ran 1.6 to 3.4 times faster on it than on the class walk, while
// mushroom (8,124 rows) and chess run alike on both (within 20% either way);
// the click-stream family, which the bound was not set on, keeps the
// vertical walk by its short rows and runs 5 times faster there.
constexpr double kLongRow = 16.0;
constexpr std::size_t kManyRows = 4096;
constexpr std::size_t kMaxTreeRows = 12000;
// The tree is left out when the ranks whose classes would come from lists
// cost at most this share of the first level's bitset work as bitsets.
constexpr double kTreeless = 0.1;
// Classes of at most kSplitDepth items whose member loop costs at least
// kSplitWork steps run their members as parallel tasks.
constexpr double kSplitWork = 4096.0;
constexpr std::size_t kSplitDepth = 2;

struct Walk {
    explicit Walk(std::size_t n_ranks)
        : cnt(make_vec<std::uint64_t>(n_ranks + 1)), nent(make_vec<std::uint32_t>(n_ranks + 1)),
          slot(make_vec<std::uint32_t>(n_ranks, static_cast<std::uint32_t>(n_ranks))),
          seen(make_vec<std::uint64_t>(n_ranks / 64 + 1)) {}
    EntStack ents;
    WordStack words;
    Vec<Member> members;
    Vec<std::uint32_t> prefix;
    // Delivery: per candidate slot its summed count and entry count, plus
    // a spare slot; per rank its slot (the spare one when not a candidate).
    Vec<std::uint64_t> cnt;
    Vec<std::uint32_t> nent;
    Vec<std::uint32_t> slot;
    Vec<std::uint64_t> seen;  // first-level delivery: the slots met, one bit each
    Vec<Ent*> fill;
    Vec<std::uint32_t> cand;  // the candidate ranks of one delivery
    Vec<const TidWord*> src;  // the later members' bitsets of one count
    Vec<const TidWord*> pack_src;  // and those of them packed together
    Vec<TidWord*> pack_dst;
    Vec<std::uint64_t> counts;
    TaskOutput out;

    void start(FlatBudget* budget) {
        out.start(budget);
        members.clear();
        prefix.clear();
    }
};

struct Ctx : WalkSettings {
    const PpcTree<std::uint32_t>* t;
    std::span<const std::int32_t> item_of_rank;
    std::uint64_t thr;
    FinPath path;
};

struct ClassRef {
    const Vec<Member>* v;
    std::size_t base, n;
    std::size_t words;  // the members' bitsets' word count, 0 when they have none
    bool lists;         // the members have their N-lists
    const Member& operator[](std::size_t j) const { return (*v)[base + j]; }
};

// Keeps the entries of q that lie below an entry of s (both pre-ordered)
// into `kept`; their summed count, or 0 once the rest of q cannot reach thr.
inline std::uint64_t merge_lists(const Ent* s, std::size_t ns, const Ent* q, std::size_t nq, std::uint64_t q_support,
                                 std::uint64_t thr, Ent* kept, std::size_t& n_kept) {
    std::size_t j = 0, m = 0;
    std::uint64_t sup = 0, rest = q_support;
    n_kept = 0;
    if (ns == 0) return 0;
    for (std::size_t k = 0; k < nq; ++k) {
        const std::uint32_t f = q[k].first;
        while (s[j].first + s[j].count <= f)
            if (++j == ns) {
                n_kept = m;
                return sup;
            }
        if (s[j].first <= f) {
            kept[m++] = q[k];
            sup += q[k].count;
        } else {
            rest -= q[k].count;
            if (rest < thr) {
                n_kept = 0;
                return 0;
            }
        }
    }
    n_kept = m;
    return sup;
}

// Sets bits [b, b + n) of a zeroed bitset.
inline void set_bits(TidWord* w, std::uint64_t b, std::uint64_t n) {
    std::uint64_t* u = reinterpret_cast<std::uint64_t*>(w);
    if (b % 64 + n <= 64) {  // one 64-bit word (most nodes of a big tree hold a row or a few)
        u[b / 64] |= (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << (b % 64);
        return;
    }
    while (n > 0) {
        const std::uint64_t i = b / 64, o = b % 64;
        const std::uint64_t k = std::min<std::uint64_t>(n, 64 - o);
        u[i] |= (k == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << k) - 1)) << o;
        b += k;
        n -= k;
    }
}

// The bitset over the rows of s (packed in order) of the rows of q, whose
// entries all lie below entries of s.
void list_to_bits(const Ent* s, std::size_t ns, const Ent* q, std::size_t nq, TidWord* out, std::size_t n_words) {
    std::fill(out, out + n_words, TidWord{0, 0});
    if (ns == 0) return;
    std::size_t j = 0;
    std::uint64_t at = 0;  // packed position of s[j]'s first row
    for (std::size_t k = 0; k < nq; ++k) {
        while (s[j].first + s[j].count <= q[k].first) {
            at += s[j].count;
            ++j;
            check_index(j, ns);
        }
        set_bits(out, at + (q[k].first - s[j].first), q[k].count);
    }
}

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const ClassRef& cls);

// Each list member of the class from nb on learns the entries of the
// members after it.
void set_tails(Vec<Member>& v, std::size_t nb) {
    std::uint64_t tail = 0;
    for (std::size_t j = v.size(); j-- > nb;) {
        v[j].tail = tail;
        tail += v[j].len;
    }
}

// Delivers the nodes of the candidates (ranks cand[0..nc), ascending) below
// the nodes of `s` into new members of w.members: one scan of the subtrees
// counts them, a second lists the frequent ones. With `all_after`, every
// rank after all_after - 1 is a candidate and cand is unused.
void deliver(Walk& w, const Ctx& c, const Ent* s, std::size_t ns, const std::uint32_t* cand, std::size_t nc,
             std::size_t all_after) {
    const PpcTree<std::uint32_t>& t = *c.t;
    const PpcNode<std::uint32_t>* __restrict nd = t.nodes.data();
    std::uint32_t* __restrict slot = w.slot.data();
    std::uint64_t* __restrict cnt = w.cnt.data();
    std::uint32_t* __restrict nent = w.nent.data();
    std::uint64_t* __restrict seen = w.seen.data();
    // Nodes that are no candidate count into the spare last slot, so that
    // the scans do not branch on them.
    const std::size_t spare = c.item_of_rank.size();
    const std::size_t n_slots = all_after ? spare - all_after : nc;
    const std::uint32_t off = static_cast<std::uint32_t>(all_after);
    if (all_after == 0) {
        for (std::size_t i = 0; i < nc; ++i) slot[cand[i]] = static_cast<std::uint32_t>(i);
        for (std::size_t j = 0; j < ns; ++j) {
            const std::uint32_t v = s[j].node;
            for (std::uint32_t u = v + 1, e = s[j].end; u < e; ++u) {
                const std::uint32_t k = slot[nd[u].rank];
                cnt[k] += nd[u].count;
                ++nent[k];
            }
        }
    } else {
        // Below a node every rank is later than the node's own.
        for (std::size_t j = 0; j < ns; ++j) {
            const std::uint32_t v = s[j].node;
            for (std::uint32_t u = v + 1, e = s[j].end; u < e; ++u) {
                const std::uint32_t k = nd[u].rank - off;
                cnt[k] += nd[u].count;
                ++nent[k];
                seen[k / 64] |= std::uint64_t{1} << (k % 64);
            }
        }
    }
    Ent sink;
    w.fill.resize(spare + 1);
    Ent** __restrict fill = w.fill.data();
    auto settle = [&](std::size_t k) {
        if (cnt[k] >= c.thr) {
            Ent* e = w.ents.take(nent[k]);
            fill[k] = e;
            const std::uint32_t r = all_after ? static_cast<std::uint32_t>(k + all_after) : cand[k];
            w.members.push_back(Member{cnt[k], static_cast<std::uint32_t>(c.item_of_rank[r]), r, e, nent[k], nullptr, 0});
        } else {
            fill[k] = &sink;
        }
        cnt[k] = 0;
        nent[k] = 0;
    };
    if (all_after == 0) {
        for (std::size_t k = 0; k < n_slots; ++k) settle(k);
    } else {
        // Only the slots met below the nodes (ascending).
        for (std::size_t b = 0; b * 64 < n_slots; ++b)
            for (std::uint64_t m = seen[b]; m != 0; m &= m - 1)
                settle(b * 64 + static_cast<std::size_t>(std::countr_zero(m)));
        std::fill(seen, seen + (n_slots + 63) / 64, std::uint64_t{0});
    }
    fill[spare] = &sink;
    cnt[spare] = 0;
    nent[spare] = 0;
    for (std::size_t j = 0; j < ns; ++j) {
        for (std::uint32_t u = s[j].node + 1, e = s[j].end; u < e; ++u) {
            const std::uint32_t k = all_after ? nd[u].rank - off : slot[nd[u].rank];
            Ent* p = fill[k];
            *p = Ent{nd[u].first, nd[u].count, u, nd[u].end};
            fill[k] = p + (p != &sink);
        }
    }
    if (all_after == 0)
        for (std::size_t i = 0; i < nc; ++i) slot[cand[i]] = static_cast<std::uint32_t>(spare);
}

// Turns the list members [nb, end) of w.members, all below the list s of
// `support` rows, into bitsets over those rows when their lists are long
// against the rows (or the path says so). Returns the word count of the
// bitsets, 0 when the members stay lists.
std::size_t maybe_to_bits(Walk& w, const Ctx& c, const Ent* s, std::size_t ns, std::uint64_t support, std::size_t nb) {
    const std::size_t k = w.members.size() - nb;
    if (k == 0 || c.path == FinPath::merge || c.path == FinPath::deliver) return 0;
    const std::size_t n_words = tid_words(static_cast<std::size_t>(support));
    double entries = 0;
    for (std::size_t i = nb; i < w.members.size(); ++i) entries += w.members[i].len;
    if (c.path != FinPath::bitsets && entries < kEntriesPerWord * static_cast<double>(k) * static_cast<double>(n_words))
        return 0;
    for (std::size_t i = nb; i < w.members.size(); ++i) {
        Member& m = w.members[i];
        TidWord* o = w.words.take(n_words);
        list_to_bits(s, ns, m.list, m.len, o, n_words);
        m.bits = o;
    }
    return n_words;
}

// Member i of `cls`: emitted, then its class built from the members after it
// and walked.
void member_subtree(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const ClassRef& cls, std::size_t i) {
    const Member m = cls[i];
    const std::size_t a = w.prefix.size();
    w.out.emit(m.support, w.prefix.data(), a, m.item);
    if (!c.extends(a + 1) || i + 1 == cls.n) return;
    const EntStack::Mark em = w.ents.mark();
    const WordStack::Mark wm = w.words.mark();
    const std::size_t nb = w.members.size();
    // Children from the bitsets (an AND per later member), from merges of
    // the lists, or from one delivery below m's nodes, whichever costs
    // fewest word operations; lists and bitsets as the class holds them.
    const std::size_t nw = cls.words;
    double bits_cost = -1, merge_cost = -1, scan_cost = -1;
    if (nw != 0) bits_cost = static_cast<double>(cls.n - i - 1) * static_cast<double>(nw);
    if (cls.lists) {
        scan_cost = 0;
        merge_cost = kMergePerEntry * (static_cast<double>(cls.n - i - 1) * m.len + static_cast<double>(m.tail));
        for (std::size_t k = 0; k < m.len; ++k) scan_cost += m.list[k].end - m.list[k].node - 1;
        scan_cost *= 2 * kScanPerEntry;
    }
    enum { kBits, kMerge, kScan } how = kBits;
    if (!cls.lists) {
        how = kBits;
    } else if (c.path == FinPath::merge) {
        how = kMerge;
    } else if (c.path == FinPath::deliver) {
        how = kScan;
    } else if (nw != 0 && (c.path == FinPath::bitsets || (bits_cost <= merge_cost && bits_cost <= scan_cost))) {
        how = kBits;
    } else {
        how = scan_cost < merge_cost ? kScan : kMerge;
    }
    std::size_t child_words = 0;
    bool child_lists = false;
    if (how == kBits) {
        // Bitsets over the prefix's rows, packed to m's rows when those are
        // at most half of them and the children's own classes will pay for
        // the packing (their pairs' words saved against a pass per child).
        const std::size_t pw = tid_words(static_cast<std::size_t>(m.support));
        child_words = nw;
        if (2 * pw <= nw && c.extends(a + 2)) {
            // m holds at most half of the rows: count first (no writing),
            // then keep only the frequent children, packed to m's rows when
            // their own classes will pay for the pass.
            const std::size_t nc = cls.n - i - 1;
            w.src.resize(nc);
            w.counts.resize(nc);
            for (std::size_t j = 0; j < nc; ++j) w.src[j] = cls[i + 1 + j].bits;
            tid_count_many(m.bits, nw, w.src.data(), nc, c.thr, w.counts.data());
            std::size_t k = 0;
            for (std::size_t j = 0; j < nc; ++j) k += w.counts[j] >= c.thr;
            const bool pack = k > 2 && static_cast<double>(k - 1) / 2 * static_cast<double>(nw - pw) >
                                           kPackPerWord * tid_pack_price() * static_cast<double>(nw);
            child_words = pack ? pw : nw;
            TidWord* o = w.words.take(k * child_words);
            w.pack_src.clear();
            w.pack_dst.clear();
            for (std::size_t j = 0; j < nc; ++j, o += child_words) {
                if (w.counts[j] < c.thr) {
                    o -= child_words;
                    continue;
                }
                const Member& q = cls[i + 1 + j];
                if (pack) {
                    w.pack_src.push_back(q.bits);
                    w.pack_dst.push_back(o);
                } else {
                    tid_and_count(m.bits, q.bits, o, nw, 0);
                }
                w.members.push_back(Member{w.counts[j], q.item, q.rank, nullptr, 0, o, 0});
            }
            // Every child through m's mask at once: its plan is made once.
            if (!w.pack_dst.empty())
                tid_compress_many(m.bits, nw, w.pack_src.data(), w.pack_src.size(), w.pack_dst.data(), pw);
        } else {
            // Room for every child at once (given back with the subtree).
            TidWord* o = w.words.take((cls.n - i - 1) * nw);
            for (std::size_t j = i + 1; j < cls.n; ++j) {
                const std::uint64_t sup = tid_and_count(m.bits, cls[j].bits, o, nw, c.thr);
                if (sup >= c.thr) {
                    w.members.push_back(Member{sup, cls[j].item, cls[j].rank, nullptr, 0, o, 0});
                    o += nw;
                }
            }
        }
    } else {
        child_lists = true;
        if (how == kScan) {
            w.cand.clear();
            for (std::size_t j = i + 1; j < cls.n; ++j) w.cand.push_back(cls[j].rank);
            deliver(w, c, m.list, m.len, w.cand.data(), w.cand.size(), 0);
        } else {
            for (std::size_t j = i + 1; j < cls.n; ++j) {
                const Member q = cls[j];
                const EntStack::Mark one = w.ents.mark();
                Ent* o = w.ents.take(q.len);
                std::size_t n_kept = 0;
                const std::uint64_t sup = merge_lists(m.list, m.len, q.list, q.len, q.support, c.thr, o, n_kept);
                if (sup >= c.thr)
                    w.members.push_back(Member{sup, q.item, q.rank, o, static_cast<std::uint32_t>(n_kept), nullptr, 0});
                else
                    w.ents.release(one);
            }
        }
        if (c.extends(a + 2)) child_words = maybe_to_bits(w, c, m.list, m.len, m.support, nb);
    }
    if (child_lists) set_tails(w.members, nb);
    if (w.members.size() > nb) {
        w.prefix.push_back(m.item);
        extend(w, c, pool, ClassRef{&w.members, nb, w.members.size() - nb, child_words, child_lists});
        w.prefix.pop_back();
    }
    w.members.resize(nb);
    w.words.release(wm);
    w.ents.release(em);
}

void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, const ClassRef& cls) {
    const std::size_t n = cls.n;
    bool split = c.parallel && n >= 4 && w.prefix.size() <= kSplitDepth && c.extends(w.prefix.size() + 1);
    if (split) {
        double work = 0;
        if (!cls.lists) {
            work = static_cast<double>(n) * static_cast<double>(n) / 2 * static_cast<double>(cls.words);
        } else {
            for (std::size_t j = 0; j < n; ++j) work += static_cast<double>(cls[j].len) * static_cast<double>(n);
        }
        split = work >= kSplitWork;
    }
    if (!split) {
        for (std::size_t i = 0; i < n; ++i) member_subtree(w, c, pool, cls, i);
        return;
    }
    mine_parts_in_order(w.out.flat(), n, [&](std::size_t i) -> FlatItemsets {
        LeasePool<Walk>::Lease sub(pool);
        sub->start(c.budget);
        sub->prefix.assign(w.prefix.begin(), w.prefix.end());
        member_subtree(*sub, c, pool, cls, i);
        return sub->out.take();
    }, true);
}

FlatItemsets class_mine(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                        std::span<const std::int32_t> item_of_rank, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len, FinPath path) {
    FlatItemsets result = flat_started();
    const std::size_t n = item_of_rank.size();
    const std::size_t n_words = tid_words(ends.size());
    const std::uint64_t thr = std::max<std::uint64_t>(min_count, 1);
    // Per rank from the rows: its support and the entries after it in its
    // rows (the subtrees below its nodes hold at most that many nodes, as
    // many where the tree does not compress). Blocks of rows in parallel.
    const std::size_t n_blocks = std::clamp<std::size_t>(ends.size() / (4096 + checked_mul(4, n)), 1, 64);
    const std::size_t per = (ends.size() + n_blocks - 1) / n_blocks;
    Vec<std::uint64_t> block_sums = make_vec<std::uint64_t>(checked_mul(checked_mul(2, n_blocks), n));
    parallel_each(n_blocks, [&](std::size_t bi) {
        std::uint64_t* su = block_sums.data() + 2 * bi * n;
        std::uint64_t* ta = su + n;
        for (std::size_t i = bi * per, i1 = std::min(ends.size(), i + per); i < i1; ++i) {
            const std::uint64_t b = i == 0 ? 0 : ends[i - 1];
            for (std::uint64_t k = b; k < ends[i]; ++k) {
                ++su[ranks[k]];
                ta[ranks[k]] += ends[i] - k - 1;
            }
        }
    });
    Vec<std::uint64_t> sup = make_vec<std::uint64_t>(n), tails = make_vec<std::uint64_t>(n);
    for (std::size_t bi = 0; bi < n_blocks; ++bi)
        for (std::size_t r = 0; r < n; ++r) {
            sup[r] += block_sums[2 * bi * n + r];
            tails[r] += block_sums[(2 * bi + 1) * n + r];
        }
    block_sums = Vec<std::uint64_t>();
    // A rank's class comes from one delivery below its nodes (two scans of
    // its subtrees) or, where the tree hardly compresses (long transactions
    // over many items: every subtree holds about the rest of its rows), from
    // the later ranks' bitsets over all rows ANDed with its own: a class
    // costs rank r its subtrees' nodes or (n - r - 1) * n_words words; and
    // bitsets also only when the class will keep them: its lists (about the
    // subtrees' nodes) long against its rows (maybe_to_bits).
    auto extends_at = [&](std::size_t r) { return (!max_len || *max_len > 1) && r + 1 < n && sup[r] >= thr; };
    auto bits_for = [&](std::size_t r, double below) {
        const double later = static_cast<double>(n - r - 1);
        return later * static_cast<double>(n_words) < 2 * kScanPerEntry * below &&
               below >= kEntriesPerWord * later * static_cast<double>(tid_words(sup[r]));
    };
    // Where the ranks that would take lists cost at most a tenth of the
    // bitset work if they took bitsets too (long rows over few items: the
    // quest shapes), every rank takes bitsets and no tree is built.
    bool need_tree = path != FinPath::bitsets;
    if (path == FinPath::classes) {
        double bits_work = 0, extra = 0;
        for (std::size_t r = 0; r < n; ++r) {
            if (!extends_at(r)) continue;
            const double words = static_cast<double>(n - r - 1) * static_cast<double>(n_words);
            (bits_for(r, static_cast<double>(tails[r])) ? bits_work : extra) += words;
        }
        need_tree = extra > kTreeless * bits_work;
    }
    const PpcTree<std::uint32_t> t = need_tree ? build_tree<std::uint32_t>(ranks, ends, n) : PpcTree<std::uint32_t>{};
    FlatBudget budget;
    const Ctx c{{0, min_count, max_len, pool_threads() > 1, &budget}, &t, item_of_rank, thr, path};
    LeasePool<Walk> pool(n);
    std::size_t first_b = n;
    Vec<std::uint8_t> use_bits = make_vec<std::uint8_t>(n, 0);
    for (std::size_t r = 0; r < n; ++r) {
        use_bits[r] = extends_at(r) && (!need_tree || path == FinPath::bitsets ||
                                        (path == FinPath::classes && bits_for(r, static_cast<double>(t.below[r]))));
        if (use_bits[r] && first_b == n) first_b = r;
    }
    // The ranks from the first that takes bitsets on get a bitset, set in
    // tree order (when there is a tree) so that packing keeps the order of
    // the lists; blocks of whole words (8192 rows) that no two tasks share.
    Vec<TidBitset> all;
    Vec<Member> roots;
    if (first_b < n) {
        all = Vec<TidBitset>(n - first_b);
        roots = make_vec<Member>(n - first_b);
        parallel_each(n - first_b, [&](std::size_t i) {
            const std::size_t r = first_b + i;
            all[i] = TidBitset(n_words);
            roots[i] = Member{sup[r], static_cast<std::uint32_t>(item_of_rank[r]), static_cast<std::uint32_t>(r),
                              nullptr, 0, all[i].data(), 0};
        }, 16);
        constexpr std::size_t kBlock = 128 * 64;
        const std::size_t n_rows = need_tree ? t.rows.size() : ends.size();  // the tree holds no empty row
        parallel_each((n_rows + kBlock - 1) / kBlock, [&](std::size_t bi) {
            for (std::size_t i = bi * kBlock, i1 = std::min(n_rows, i + kBlock); i < i1; ++i) {
                const std::uint32_t* row;
                std::size_t len;
                if (need_tree) {
                    row = t.rows[i].ranks;
                    len = t.rows[i].len;
                } else {
                    const std::uint64_t b = i == 0 ? 0 : ends[i - 1];
                    row = ranks.data() + b;
                    len = static_cast<std::size_t>(ends[i] - b);
                }
                for (std::size_t k = 0; k < len; ++k)
                    if (row[k] >= first_b) all[row[k] - first_b].set(i);
            }
        });
    }
    const ClassRef root_class{&roots, 0, roots.size(), n_words, false};
    mine_parts_in_order(result, n, [&](std::size_t r) -> FlatItemsets {
        if (sup[r] < min_count) return FlatItemsets{};
        LeasePool<Walk>::Lease w(pool);
        w->start(c.budget);
        if (use_bits[r]) {
            member_subtree(*w, c, pool, root_class, r - first_b);
            return w->out.take();
        }
        const std::uint32_t item = static_cast<std::uint32_t>(item_of_rank[r]);
        w->out.emit(sup[r], nullptr, 0, item);
        if (!extends_at(r)) return w->out.take();
        const std::span<const std::uint32_t> nodes = t.nodes_of(r);
        if (!nodes.empty()) {
            const EntStack::Mark em = w->ents.mark();
            const WordStack::Mark wm = w->words.mark();
            Ent* s = w->ents.take(nodes.size());
            for (std::size_t k = 0; k < nodes.size(); ++k) {
                const PpcNode<std::uint32_t>& v = t.nodes[nodes[k]];
                s[k] = Ent{v.first, v.count, nodes[k], v.end};
            }
            deliver(*w, c, s, nodes.size(), nullptr, 0, r + 1);
            const std::size_t words = c.extends(2) ? maybe_to_bits(*w, c, s, nodes.size(), sup[r], 0) : 0;
            set_tails(w->members, 0);
            if (!w->members.empty()) {
                w->prefix.push_back(item);
                extend(*w, c, pool, ClassRef{&w->members, 0, w->members.size(), words, true});
            }
            w->members.clear();
            w->words.release(wm);
            w->ents.release(em);
        }
        return w->out.take();
    }, true);
    return result;
}

}  // namespace

FlatItemsets fin_mine(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends,
                      std::span<const std::int32_t> item_of_rank, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len, FinPath path) {
    const std::size_t n = item_of_rank.size();
    if (n == 0) return flat_started();
    // Every row's ranks in range and ascending (the tree relies on it);
    // whether a row repeats one. In parallel over blocks of rows.
    for (std::size_t i = 0; i < ends.size(); ++i)
        if (ends[i] < (i == 0 ? 0 : ends[i - 1]) || ends[i] > ranks.size()) fail_index(ends[i], ranks.size());
    std::atomic<bool> repeats{false}, bad{false};
    parallel_blocks(ends.size(), 4096, [&](std::size_t r0, std::size_t r1) {
        bool rep = false, out = false;
        for (std::size_t i = r0; i < r1; ++i) {
            const std::uint64_t b = i == 0 ? 0 : ends[i - 1];
            for (std::uint64_t k = b; k < ends[i]; ++k) {
                out = out || ranks[k] >= n || (k > b && ranks[k] < ranks[k - 1]);
                rep = rep || (k > b && ranks[k] == ranks[k - 1]);
            }
        }
        if (rep) repeats = true;
        if (out) bad = true;
    });
    if (bad) fail("FIN rows must list ranks below the rank count in ascending order");
    // Rows that repeat an item nest nodes of one rank, whose counts add up
    // for the last item: the plain walk keeps that rule. So does a tree of
    // 2^32 rows or more, whose row positions the class walk cannot hold.
    if (repeats || path == FinPath::reference || ends.size() >= std::numeric_limits<std::uint32_t>::max())
        return ref_mine(ranks, ends, item_of_rank, min_count, max_len);
    // The PPC-tree pays where it compresses the rows: dense data such as
    // mushroom (8,124 rows of 20 items over 67 frequent ones) shares its
    // prefixes until a tree holds an eighth of the entries, and the class
    // walk over it runs 10% faster than the vertical walk. Basket data does
    // not: the quest shapes (rows of 10 to 80 of 1,000 items, whether their
    // patterns arrive whole or halved) keep 0.77 to 0.95 of their entries as
    // nodes, and there the vertical walk (cut rows and packed bitsets) ran
    // 1.1 to 2.2 times faster than the walk from the tree. So do short rows
    // (retail, T10I4D100K: about 10 items) and few rows (chess: 3,196 rows,
    // 25 words, where the class walk costs 6% more).
    // (The vertical walk would emit support-0 itemsets at min_count 0.)
    const bool vertical =
        min_count >= 1 && (path == FinPath::vertical || (path == FinPath::automatic && !fin_walks_tree(ranks, ends)));
    if (!vertical)
        return class_mine(ranks, ends, item_of_rank, min_count, max_len,
                          path == FinPath::automatic ? FinPath::classes : path);
    const std::size_t n_words = tid_words(ends.size());
    // Rows, pairs and head as for Eclat (plan_first_level, head_of), over
    // the rows that hold a frequent item (the only ones here).
    Vec<std::uint64_t> count_of_rank = make_vec<std::uint64_t>(n);
    for (const std::uint32_t r : ranks) ++count_of_rank[r];
    const FirstLevelPlan plan = plan_first_level(count_of_rank, ends.size(), min_count, max_len);
    const bool want_rows = plan.walk_rows, want_pairs = plan.want_pairs;
    // On bitsets alone the walk takes its head last (see head_first): the rows
    // relabelled, each row's head ranks (its first ones) moved to its end.
    const std::size_t head = head_of(plan, n, rows_holding_first(ranks, ends), ends.size());
    Vec<std::uint32_t> head_items = make_vec<std::uint32_t>(head);
    Vec<std::uint32_t> head_ranks;
    Vec<std::int32_t> head_item_of_rank;
    if (head) {
        for (std::size_t b = 0; b < head; ++b) head_items[b] = static_cast<std::uint32_t>(item_of_rank[b]);
        head_ranks = make_vec<std::uint32_t>(ranks.size());
        parallel_blocks(ends.size(), 4096, [&](std::size_t r0, std::size_t r1) {
            for (std::size_t i = r0; i < r1; ++i) {
                const std::uint64_t b = i == 0 ? 0 : ends[i - 1];
                std::uint64_t k = b;
                while (k < ends[i] && ranks[k] < head) ++k;
                std::uint64_t o = b;
                for (std::uint64_t j = k; j < ends[i]; ++j) head_ranks[o++] = ranks[j] - static_cast<std::uint32_t>(head);
                for (std::uint64_t j = b; j < k; ++j)
                    head_ranks[o++] = ranks[j] + static_cast<std::uint32_t>(n - head);
            }
        });
        head_item_of_rank.assign(item_of_rank.begin(), item_of_rank.end());
        std::rotate(head_item_of_rank.begin(), head_item_of_rank.begin() + static_cast<std::ptrdiff_t>(head),
                    head_item_of_rank.end());
        ranks = std::span<const std::uint32_t>(head_ranks.data(), head_ranks.size());
        item_of_rank = std::span<const std::int32_t>(head_item_of_rank.data(), head_item_of_rank.size());
    }
    std::optional<OccRows> rows = plan.reads_rows() ? occ_rows_of_ranked(ranks, ends, item_of_rank) : std::nullopt;
    const std::size_t fb = rows && want_rows ? first_bitset_rank(*rows, n, n_words, min_count) : 0;
    const Vec<ItemTidset> tids = tidsets_of_rows(ranks, ends, item_of_rank, fb);
    const std::optional<PairTable> pairs =
        want_pairs ? first_level_pairs(tids, n_words, rows ? &*rows : nullptr, fb, min_count) : std::nullopt;
    if (!want_rows) rows.reset();
    FlatItemsets got =
        eclat_mine_first_level(tids, n_words, min_count, max_len, rows ? &*rows : nullptr, pairs ? &*pairs : nullptr, head);
    return head ? head_first(std::move(got), head_items) : got;
}

bool fin_walks_tree(std::span<const std::uint32_t> ranks, std::span<const std::uint64_t> ends) {
    return static_cast<double>(ranks.size()) >= kLongRow * static_cast<double>(ends.size()) &&
           ends.size() >= kManyRows && ends.size() <= kMaxTreeRows && tree_share(ranks, ends) <= kTreeShare;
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
