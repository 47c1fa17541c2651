#include "fpgrowth.hpp"

#include <algorithm>
#include <limits>
#include <atomic>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "pool.hpp"

namespace lodven {
namespace {

// Node indices are stored in the int32 root_child list as well.
constexpr std::size_t kMaxNodes = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::size_t kMaxEdges = std::numeric_limits<std::uint32_t>::max();

// Entries of Scratch::new_rank: a source rank outside the current pattern
// base, and one inside it that is not ranked yet; a kept rank holds its new
// rank (0 or more) until the scratch is cleared.
constexpr std::int32_t kUnseenRank = -1;
constexpr std::int32_t kSeenRank = -2;
// What the first rank of a path follows: below every rank, so that the test
// "each rank above the one before" holds for it.
constexpr std::int64_t kBeforeFirstRank = -1;

// Trees above this many nodes (root included) are mined in parallel.
constexpr std::size_t kParallelTreeNodes = 2000;
// Most blocks of ranks (each with its own partial output) of one split.
constexpr std::size_t kMaxSplitBlocks = 4096;

// A mined prefix of this many items means that all of its 2^64 - 1 subsets
// are frequent and would have to be listed: the result cannot fit the 32-bit
// offsets. Stopping here also bounds the recursion depth.
constexpr std::size_t kMaxPrefix = 64;

// The smallest node or edge list of a bulk-built tree that is given huge
// pages (size_tree).
constexpr std::size_t kHugeTreeListBytes = std::size_t{8} << 20;

[[noreturn]] void tree_too_large() {
    overflow_error("FP-tree too large: more than 2147483647 nodes or 4294967295 edges");
}

inline void header_append(FPTree& t, std::uint32_t rank, std::uint32_t node) {
    const std::uint32_t tail = t.header_tail[rank];
    if (tail == kFPNone)
        t.header_head[rank] = node;
    else
        t.node_link[tail] = node;
    t.header_tail[rank] = node;
}

// Creates the child of rank c under `parent` and links it into the parent's
// edge run. Returns the new node's index.
inline std::uint32_t add_child(FPTree& t, std::uint32_t parent, std::uint32_t c, std::uint64_t count) {
    const std::size_t idx = t.nodes.size();
    if (idx >= kMaxNodes) [[unlikely]]
        tree_too_large();
    const std::uint32_t node = static_cast<std::uint32_t>(idx);
    t.nodes.push_back(FPNode{count, c, parent, 0, 0});
    t.node_link.push_back(kFPNone);
    if (parent == 0) t.root_child[c] = static_cast<std::int32_t>(node);

    FPNode& p = t.nodes[parent];
    const std::size_t s = p.child_start, e = p.child_end, end = t.edges.size();
    if (s == e) {
        // Empty run: the new edge starts a run at the end of the list.
        if (end >= kMaxEdges) [[unlikely]]
            tree_too_large();
        t.edges.push_back(FPEdge{c, node});
        p.child_start = static_cast<std::uint32_t>(end);
        p.child_end = static_cast<std::uint32_t>(end + 1);
    } else if (e == end) {
        // The run ends the list: grow it in place.
        if (end >= kMaxEdges) [[unlikely]]
            tree_too_large();
        t.edges.push_back(FPEdge{c, node});
        p.child_end = static_cast<std::uint32_t>(end + 1);
        t.single_path = false;
    } else {
        // Move the run to the end of the list, then grow it there.
        if (e < s || e > end) [[unlikely]]
            fail_index(e, end);
        const std::size_t len = e - s;
        if (end + len + 1 > kMaxEdges) [[unlikely]]
            tree_too_large();
        t.edges.resize(end + len + 1);
        std::copy(t.edges.begin() + static_cast<std::ptrdiff_t>(s),
                  t.edges.begin() + static_cast<std::ptrdiff_t>(e),
                  t.edges.begin() + static_cast<std::ptrdiff_t>(end));
        t.edges[end + len] = FPEdge{c, node};
        p.child_start = static_cast<std::uint32_t>(end);
        p.child_end = static_cast<std::uint32_t>(end + len + 1);
        t.single_path = false;
    }
    header_append(t, c, node);
    return node;
}

// The insertion of fptree_insert, on a raw path.
inline void insert_path(FPTree& t, const std::uint32_t* path, std::size_t len, std::uint64_t count) {
    t.nodes[0].count += count;
    const std::size_t n_ranks = t.n_ranks();
    std::uint32_t cur = 0;
    std::int64_t prev = kBeforeFirstRank;
    bool creating = false;  // once a node is new, every node below it is new
    for (std::size_t i = 0; i < len; ++i) {
        const std::uint32_t c = path[i];
        if (c >= n_ranks) [[unlikely]]
            fail_index(c, n_ranks);
        if (static_cast<std::int64_t>(c) <= prev) [[unlikely]]
            fail(fmt::format("FP-tree path ranks must strictly ascend: rank {} follows rank {}", c, prev));
        prev = c;
        if (!creating) {
            std::uint32_t next = kFPNone;
            if (cur == 0) {
                const std::int32_t rc = t.root_child[c];
                if (rc >= 0) next = static_cast<std::uint32_t>(rc);
            } else {
                const FPNode& n = t.nodes[cur];
                const std::size_t s = n.child_start, e = n.child_end;
                if (e > t.edges.size() || s > e) [[unlikely]]
                    fail_index(e, t.edges.size());
                const FPEdge* ed = t.edges.data();
                for (std::size_t k = s; k < e; ++k) {
                    if (ed[k].item == c) {
                        next = ed[k].child;
                        break;
                    }
                }
            }
            if (next != kFPNone) {
                if (next >= t.nodes.size()) [[unlikely]]
                    fail_index(next, t.nodes.size());
                t.nodes[next].count += count;
                cur = next;
                continue;
            }
            creating = true;
        }
        cur = add_child(t, cur, c, count);
    }
}

// ---------------------------------------------------------------------------
// Conditional trees.
// ---------------------------------------------------------------------------

struct PathRec {
    std::size_t start;     // first entry in Scratch::path_buf (leaf-side end)
    std::size_t len;
    std::uint64_t weight;
};

// Per-task working memory of the miner, reused across conditional trees.
// A task owns its Scratch exclusively for its whole run (see MineCtx), so
// nothing here is shared between threads.
//
// The per-rank lists (touched, kept, mapped) hold at least as many entries as
// the source tree has ranks, and path_buf is grown before each path by the
// longest path possible (a path below rank a has fewer than a nodes), so the
// hot loops write through plain pointers with their own counters.
struct Scratch {
    Vec<std::uint64_t> cond;      // conditional count per source rank; zero between uses
    Vec<std::int32_t> new_rank;   // per source rank: kUnseenRank between uses
    Vec<std::uint32_t> touched;   // source ranks seen in the current pattern base
    std::size_t n_touched = 0;
    Vec<std::uint32_t> kept;
    Vec<std::uint32_t> path_buf;  // prefix paths, leaf side first
    std::size_t path_len = 0;     // entries of path_buf in use
    Vec<PathRec> paths;
    Vec<std::uint32_t> mapped;
    // Conditional trees by recursion depth (stable addresses).
    Vec<Owned<FPTree>> trees;
    // Single-path enumeration.
    Vec<std::uint32_t> sp_ids;
    Vec<std::uint64_t> sp_counts;
    Vec<std::uint32_t> combo;
    Vec<std::uint32_t> combo_ids;

    FPTree& tree_at(std::size_t depth) {
        while (trees.size() <= depth) {
            Owned<FPTree> t = make_owned<FPTree>();
            t->nodes.reserve(256);
            t->edges.reserve(256);
            t->node_link.reserve(256);
            trees.push_back(std::move(t));
        }
        return *trees[depth];
    }

    void fit_ranks(std::size_t n) {
        if (cond.size() < n) {
            cond.resize(n, 0);
            new_rank.resize(n, kUnseenRank);
            touched.resize(n);
            kept.resize(n);
            mapped.resize(n);
        }
    }
};

// Sorts a mapped path ascending. The ranks of a path are distinct, so every
// sort gives the same order; mapped paths come out nearly sorted (ranks by
// conditional support follow ranks by global support closely), where an
// insertion sort is fastest.
inline void sort_path(std::uint32_t* a, std::size_t n) {
    if (n <= 64)
        insertion_sort(a, n, [](std::uint32_t x, std::uint32_t y) { return x < y; });
    else
        std::sort(a, a + n);
}

// Sum of the counts of the nodes of rank a: the support of rank a in t.
std::uint64_t rank_support(const FPTree& t, std::size_t a) {
    std::uint64_t total = 0;
    const std::size_t n_nodes = t.nodes.size();
    for (std::uint32_t n = t.header_head[a]; n != kFPNone; n = t.node_link[n]) {
        if (n >= n_nodes) [[unlikely]]
            fail_index(n, n_nodes);
        total += t.nodes[n].count;
    }
    return total;
}

// A denser view of a big tree for the prefix-path walks of mining: the
// header lists laid out rank by rank (a contiguous run per rank instead of a
// chain through the nodes) and each node's parent and rank packed in 8 bytes
// (a third of an FPNode, so three times as many ancestors per cache line).
// Built once per big tree, read by every task that mines one of its ranks.
struct WalkIndex {
    Vec<std::uint32_t> hdr_start;  // n_ranks + 1
    Vec<std::uint32_t> hdr_nodes;  // nodes by rank, creation order within a rank
    Vec<std::uint64_t> up;         // parent << 32 | rank
};

constexpr std::size_t kWalkIndexNodes = std::size_t{1} << 15;

void build_walk_index(const FPTree& t, WalkIndex& w);

// Adds one prefix path (from node n up to the root) to the pattern base of
// rank a: its ranks into path_buf (leaf side first), its weight into the
// conditional counts. `up(p)` gives (parent, rank) of node p.
template <class Up>
inline void collect_path(std::uint32_t n, std::uint32_t first_parent, std::uint64_t w, std::size_t a,
                         Scratch& s, Up&& up) {
    std::uint64_t* cond = s.cond.data();
    std::int32_t* nr = s.new_rank.data();
    std::uint32_t* touched = s.touched.data();
    std::size_t n_touched = s.n_touched;
    const std::size_t start = s.path_len;
    if (s.path_buf.size() < start + a) s.path_buf.resize(std::max(start + a, 2 * s.path_buf.size()));
    std::uint32_t* out = s.path_buf.data() + start;
    std::size_t len = 0;
    std::uint32_t child = n;
    for (std::uint32_t p = first_parent; p != 0;) {
        // Parents are created before their children: a parent index not
        // below its child's is corrupt (and would never reach the root).
        if (p >= child) [[unlikely]]
            fail_index(p, child);
        const auto [parent, r] = up(p);
        if (r >= a) [[unlikely]]
            fail_index(r, a);
        // Ranks fall strictly along the path; a longer path is corrupt.
        if (len >= a) [[unlikely]]
            fail_index(len, a);
        if (nr[r] == kUnseenRank) {
            nr[r] = kSeenRank;
            touched[n_touched++] = r;
        }
        cond[r] += w;
        out[len++] = r;
        child = p;
        p = parent;
    }
    s.n_touched = n_touched;
    s.path_len = start + len;
    if (len != 0) s.paths.push_back(PathRec{start, len, w});
}

// The conditional tree of a rank without nodes (support 0, only with
// min_count 0): no ranks, without sizing any scratch by the rank.
void empty_conditional(const FPTree& src, std::size_t a, FPTree& dst) {
    fptree_reset(dst, 0);
    dst.item_ids.clear();
    dst.prefix.assign(src.prefix.begin(), src.prefix.end());
    dst.prefix.push_back(static_cast<std::uint32_t>(src.item_ids[a]));
}

// Step 1 of a conditional tree: the prefix path of every node of rank a, in
// header order, into the scratch pattern base. Returns the support of a.
std::uint64_t gather_pattern_base(const FPTree& src, std::size_t a, Scratch& s) {
    const FPNode* nodes = src.nodes.data();
    const std::size_t n_nodes = src.nodes.size();
    auto up = [nodes](std::uint32_t p) {
        return std::pair<std::uint32_t, std::uint32_t>(nodes[p].parent, nodes[p].item);
    };
    std::uint64_t total = 0;
    for (std::uint32_t n = src.header_head[a]; n != kFPNone;) {
        if (n >= n_nodes || n == 0) [[unlikely]]
            fail_index(n, n_nodes);
        const std::uint64_t w = nodes[n].count;
        total += w;
        collect_path(n, nodes[n].parent, w, a, s, up);
        n = src.node_link[n];
    }
    return total;
}

// Step 1 through the dense view of a big tree: the same paths in the same
// order, with the next nodes prefetched.
std::uint64_t gather_pattern_base(const FPTree& src, std::size_t a, Scratch& s,
                                  const WalkIndex& walk) {
    const FPNode* nodes = src.nodes.data();
    const std::size_t n_nodes = src.nodes.size();
    const std::uint64_t* upv = walk.up.data();
    auto up = [upv](std::uint32_t p) {
        const std::uint64_t x = upv[p];
        return std::pair<std::uint32_t, std::uint32_t>(static_cast<std::uint32_t>(x >> 32),
                                                       static_cast<std::uint32_t>(x));
    };
    const std::uint32_t b = walk.hdr_start[a], e = walk.hdr_start[a + 1];
    const std::uint32_t* h = walk.hdr_nodes.data();
    constexpr std::uint32_t kAhead = 8;
    std::uint64_t total = 0;
    for (std::uint32_t i = b; i < e; ++i) {
        if (i + kAhead < e) {
            const std::uint32_t f = h[i + kAhead];
            if (f < n_nodes) {
                __builtin_prefetch(upv + f);
                __builtin_prefetch(&nodes[f].count);
            }
        }
        const std::uint32_t n = h[i];
        if (n >= n_nodes || n == 0) [[unlikely]]
            fail_index(n, n_nodes);
        const std::uint64_t w = nodes[n].count;
        total += w;
        collect_path(n, static_cast<std::uint32_t>(upv[n] >> 32), w, a, s, up);
    }
    return total;
}

// Step 2: the source ranks whose conditional count reaches thr, ordered by
// conditional count (highest first), ties by ascending source rank, into
// s.kept; new_rank maps each kept source rank to its position there.
// Returns the number kept.
std::size_t rank_pattern_base(Scratch& s, std::uint64_t thr) {
    const std::uint64_t* cond = s.cond.data();
    std::int32_t* nr = s.new_rank.data();
    const std::uint32_t* touched = s.touched.data();
    const std::size_t n_touched = s.n_touched;
    std::uint32_t* kept = s.kept.data();
    std::size_t n_kept = 0;
    for (std::size_t k = 0; k < n_touched; ++k)
        if (cond[touched[k]] >= thr) kept[n_kept++] = touched[k];
    auto by_count = [cond](std::uint32_t x, std::uint32_t y) {
        return cond[x] != cond[y] ? cond[x] > cond[y] : x < y;
    };
    if (n_kept <= 20)
        insertion_sort(kept, n_kept, by_count);
    else
        std::sort(kept, kept + n_kept, by_count);
    for (std::size_t k = 0; k < n_touched; ++k) nr[touched[k]] = kUnseenRank;
    for (std::size_t k = 0; k < n_kept; ++k) nr[kept[k]] = static_cast<std::int32_t>(k);
    return n_kept;
}

// Step 3: dst becomes the empty tree of the kept ranks, its prefix that of
// src followed by the item of rank a.
void start_conditional(const FPTree& src, std::size_t a, const Scratch& s, std::size_t n_kept,
                       FPTree& dst) {
    fptree_reset(dst, n_kept);
    dst.item_ids.resize(n_kept);
    for (std::size_t k = 0; k < n_kept; ++k) dst.item_ids[k] = src.item_ids[s.kept[k]];
    dst.prefix.assign(src.prefix.begin(), src.prefix.end());
    dst.prefix.push_back(static_cast<std::uint32_t>(src.item_ids[a]));
}

// Step 4: every path of the pattern base, in header order, mapped to the new
// ranks (dropping the others), sorted and inserted with its weight.
void insert_pattern_base(const Scratch& s, std::size_t a, std::uint32_t* mapped, FPTree& dst) {
    const std::int32_t* nr = s.new_rank.data();
    const std::uint32_t* buf = s.path_buf.data();
    for (const PathRec& pr : s.paths) {
        if (pr.len > a || pr.start + pr.len > s.path_len) [[unlikely]]
            fail_index(pr.start + pr.len, s.path_len);
        // Root side first: the mapped ranks then come nearly ascending.
        std::size_t m = 0;
        for (std::size_t i = pr.len; i-- > 0;) {
            const std::int32_t nrk = nr[buf[pr.start + i]];
            if (nrk >= 0) mapped[m++] = static_cast<std::uint32_t>(nrk);
        }
        if (m == 0) continue;
        sort_path(mapped, m);
        insert_path(dst, mapped, m, pr.weight);
    }
}

// Step 5: the scratch left clean for the next tree.
void clear_pattern_base(Scratch& s) {
    for (std::size_t k = 0; k < s.n_touched; ++k) {
        s.cond[s.touched[k]] = 0;
        s.new_rank[s.touched[k]] = kUnseenRank;
    }
    s.n_touched = 0;
    s.path_len = 0;
    s.paths.clear();
}

// Builds into `dst` the conditional tree of rank a of `src`, keeping ranks of
// conditional count >= thr (thr >= 1). Returns the support of a in src.
// `walk` (optional) is the dense view of a big src.
std::uint64_t build_conditional(const FPTree& src, std::size_t a, std::uint64_t thr, FPTree& dst,
                                Scratch& s, const WalkIndex* walk = nullptr) {
    const std::size_t n_src = src.n_ranks();
    if (a >= n_src) [[unlikely]]
        fail_index(a, n_src);
    if (src.header_head[a] == kFPNone) {
        empty_conditional(src, a, dst);
        return 0;
    }
    s.fit_ranks(a);
    const std::uint64_t total = walk ? gather_pattern_base(src, a, s, *walk) : gather_pattern_base(src, a, s);
    const std::size_t n_kept = rank_pattern_base(s, thr);
    start_conditional(src, a, s, n_kept, dst);
    if (n_kept != 0) insert_pattern_base(s, a, s.mapped.data(), dst);
    clear_pattern_base(s);
    return total;
}

// ---------------------------------------------------------------------------
// Mining.
// ---------------------------------------------------------------------------

// Settings of one mining call and its pool of scratch spaces. A task leases
// a Scratch for its whole run (LeasePool: a worker that waits inside a nested
// parallel loop may pick up another task meanwhile, so scratch must never be
// tied to the thread).
struct MineCtx {
    std::uint64_t min_count;
    std::uint64_t thr;  // max(min_count, 1): ranks of conditional trees
    std::optional<std::uint64_t> max_len;
    bool parallel;
    LeasePool<Scratch> scratch;
};

inline std::uint32_t item_u32(const FPTree& t, std::size_t r) {
    return static_cast<std::uint32_t>(t.item_ids[r]);
}

// n choose k, saturating at `cap`.
std::uint64_t choose_capped(std::uint64_t n, std::uint64_t k, std::uint64_t cap) {
    if (k > n) return 0;
    if (k > n - k) k = n - k;
    unsigned __int128 c = 1;
    for (std::uint64_t i = 1; i <= k; ++i) {
        c = c * (n - k + i) / i;  // exact: c * (n-k+i) is divisible by i
        if (c > cap) return cap;
    }
    return static_cast<std::uint64_t>(c);
}

// A single-path tree: every combination of its ranks is an itemset.
void mine_single_path(const FPTree& t, const MineCtx& ctx, Scratch& s, FlatItemsets& out) {
    const std::size_t n = t.n_ranks();
    const std::size_t p = t.prefix.size();
    std::size_t K = n;
    if (ctx.max_len) K = *ctx.max_len > p ? static_cast<std::size_t>(std::min<std::uint64_t>(n, *ctx.max_len - p)) : 0;
    if (K == 0) return;
    const std::uint32_t* prefix = t.prefix.data();

    // Ranks without nodes exist only when min_count is 0 (items that no
    // transaction holds): each is listed alone with support 0, never inside
    // a combination. They lead the output, least frequent rank first, as the
    // rank loop of a branching tree lists them.
    for (std::size_t r = n; r-- > 0;)
        if (t.header_head[r] == kFPNone) flat_emit(out, 0, prefix, p, item_u32(t, r));

    // The path, root side first: ranks ascend and counts never grow along it.
    s.sp_ids.clear();
    s.sp_counts.clear();
    std::uint32_t cur = 0;
    while (true) {
        const FPNode& nd = t.nodes[cur];
        if (nd.child_start == nd.child_end) break;
        if (nd.child_start >= t.edges.size()) [[unlikely]]
            fail_index(nd.child_start, t.edges.size());
        const std::uint32_t child = t.edges[nd.child_start].child;
        if (child >= t.nodes.size() || child <= cur) [[unlikely]]
            fail_index(child, t.nodes.size());
        cur = child;
        const std::uint32_t r = t.nodes[cur].item;
        if (r >= n) [[unlikely]]
            fail_index(r, n);
        s.sp_ids.push_back(item_u32(t, r));
        s.sp_counts.push_back(t.nodes[cur].count);
    }
    const std::size_t m = s.sp_ids.size();
    K = std::min(K, m);
    if (K == 0) return;

    // Exact output size, so the output grows once.
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    std::uint64_t n_sets = 0, n_items = 0;
    for (std::size_t k = 1; k <= K; ++k) {
        const std::uint64_t c = choose_capped(m, k, cap);
        n_sets += c;
        n_items += c * (p + k);
        if (c >= cap || n_items > kMaxFlatItems) throw_itemset_overflow();
    }
    const std::uint64_t total_items = join_item_count(out.items.size(), n_items);
    std::size_t set_pos = out.supports.size();
    std::size_t item_pos = out.items.size();
    out.supports.resize(set_pos + n_sets);
    out.offsets.resize(set_pos + n_sets + 1);
    out.items.resize(total_items);
    std::uint64_t* sup = out.supports.data();
    std::uint32_t* off = out.offsets.data();
    std::uint32_t* items = out.items.data();
    const std::uint32_t* ids = s.sp_ids.data();
    const std::uint64_t* counts = s.sp_counts.data();

    s.combo.resize(K);
    s.combo_ids.resize(K);
    std::uint32_t* c = s.combo.data();
    std::uint32_t* cid = s.combo_ids.data();
    for (std::size_t k = 1; k <= K; ++k) {
        for (std::size_t j = 0; j < k; ++j) {
            c[j] = static_cast<std::uint32_t>(j);
            cid[j] = ids[j];
        }
        while (true) {
            // Emit prefix + chosen ids; the support is the count of the
            // deepest chosen node, the smallest along the path.
            std::uint32_t* dst = items + item_pos;
            if (p != 0) std::memcpy(dst, prefix, p * sizeof(std::uint32_t));
            std::memcpy(dst + p, cid, k * sizeof(std::uint32_t));
            item_pos += p + k;
            sup[set_pos] = counts[c[k - 1]];
            off[++set_pos] = static_cast<std::uint32_t>(item_pos);
            // Next combination in lexicographic order.
            std::size_t i = k;
            while (i > 0 && c[i - 1] == m - k + (i - 1)) --i;
            if (i == 0) break;
            --i;
            ++c[i];
            cid[i] = ids[c[i]];
            for (std::size_t j = i + 1; j < k; ++j) {
                c[j] = c[j - 1] + 1;
                cid[j] = ids[c[j]];
            }
        }
    }
    if (set_pos != out.supports.size() || item_pos != out.items.size())
        fail("single-path enumeration did not fill its output");
}

void mine_tree(const FPTree& t, MineCtx& ctx, Scratch& s, std::size_t depth, FlatItemsets& out);

// Step of the rank loop: rank r of t, its itemset, then its conditional tree.
void mine_rank(const FPTree& t, std::size_t r, MineCtx& ctx, Scratch& s, std::size_t depth,
               FlatItemsets& out, const WalkIndex* walk = nullptr) {
    const std::size_t p = t.prefix.size();
    if (ctx.max_len && p + 1 >= *ctx.max_len) {
        // The conditional tree could add nothing: only the support is needed.
        flat_emit(out, rank_support(t, r), t.prefix.data(), p, item_u32(t, r));
        return;
    }
    FPTree& cond = s.tree_at(depth);
    const std::uint64_t total = build_conditional(t, r, ctx.thr, cond, s, walk);
    flat_emit(out, total, t.prefix.data(), p, item_u32(t, r));
    if (cond.n_ranks() != 0) mine_tree(cond, ctx, s, depth + 1, out);
}

void mine_tree(const FPTree& t, MineCtx& ctx, Scratch& s, std::size_t depth, FlatItemsets& out) {
    const std::size_t n = t.n_ranks();
    const std::size_t p = t.prefix.size();
    if (p >= kMaxPrefix && (!ctx.max_len || *ctx.max_len > p)) throw_itemset_overflow();
    if (t.single_path) {
        mine_single_path(t, ctx, s, out);
        return;
    }
    if (ctx.max_len && p >= *ctx.max_len) return;

    const bool split = ctx.parallel && n > 1 && (p == 0 || t.nodes.size() > kParallelTreeNodes);
    WalkIndex walk_index;
    const WalkIndex* walk = nullptr;
    if (t.nodes.size() >= kWalkIndexNodes && !(ctx.max_len && p + 1 >= *ctx.max_len)) {
        build_walk_index(t, walk_index);
        walk = &walk_index;
    }
    if (!split) {
        for (std::size_t r = n; r-- > 0;) mine_rank(t, r, ctx, s, depth, out, walk);
        return;
    }
    // Ranks as parallel tasks: position i stands for rank n-1-i, so a block
    // of consecutive positions gives a consecutive piece of the output. Each
    // block writes its own output and the blocks are joined in order. Every
    // rank is a block of its own unless there are very many ranks (items of
    // support 0 with min_count 0), which keeps the block outputs few.
    const std::size_t n_blocks = std::min<std::size_t>(n, kMaxSplitBlocks);
    Vec<FlatItemsets> parts(n_blocks);
    in_pool([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1),
                          [&](const tbb::blocked_range<std::size_t>& rg) {
                              LeasePool<Scratch>::Lease lease(ctx.scratch);
                              for (std::size_t b = rg.begin(); b < rg.end(); ++b) {
                                  FlatItemsets& o = parts[b];
                                  flat_restart(o);
                                  const std::size_t i0 = n * b / n_blocks, i1 = n * (b + 1) / n_blocks;
                                  for (std::size_t i = i0; i < i1; ++i)
                                      mine_rank(t, n - 1 - i, ctx, *lease, 0, o, walk);
                              }
                          });
    });
    flat_append_all(out, parts);
}

// ---------------------------------------------------------------------------
// Transactions to row paths.
// ---------------------------------------------------------------------------

struct PathRef {
    // The first two ranks, packed so that most comparisons never touch the
    // path itself: first << 32 | (second + 1), or first << 32 for a path of
    // one rank (a prefix sorts first).
    std::uint64_t key;
    const std::uint32_t* ranks;
    std::size_t len;
};

inline PathRef make_path_ref(const std::uint32_t* ranks, std::size_t len) {
    const std::uint64_t second = len > 1 ? std::uint64_t{ranks[1]} + 1 : 0;
    return PathRef{std::uint64_t{ranks[0]} << 32 | second, ranks, len};
}

// Lexicographic order of rank sequences; a proper prefix comes first.
inline bool path_less(const PathRef& a, const PathRef& b) {
    if (a.key != b.key) return a.key < b.key;
    const std::size_t n = std::min(a.len, b.len);
    for (std::size_t i = 2; i < n; ++i)
        if (a.ranks[i] != b.ranks[i]) return a.ranks[i] < b.ranks[i];
    return a.len < b.len;
}

// Number of node blocks for the per-rank passes over a big tree; each block
// keeps a few entries per rank, so the count is bounded by memory as well.
std::size_t rank_pass_blocks(std::size_t n_nodes, std::size_t n_ranks) {
    std::size_t b = std::min<std::size_t>(pool_threads() * 4, (n_nodes + 65535) / 65536);
    b = std::min(b, std::max<std::size_t>(1, (std::size_t{1} << 22) / std::max<std::size_t>(n_ranks, 1)));
    return std::max<std::size_t>(b, 1);
}

// Appends the nodes [first, size) to the header chains, in index order. Each
// block of nodes links its own chains backwards (sequential writes only);
// the blocks' chains are then joined rank by rank.
void link_headers(FPTree& t, std::size_t first) {
    const std::size_t n_nodes = t.nodes.size(), n_ranks = t.n_ranks();
    if (first >= n_nodes) return;
    t.node_link.resize(n_nodes, kFPNone);
    const std::size_t B = rank_pass_blocks(n_nodes - first, n_ranks);
    Vec<std::uint32_t> heads = make_vec<std::uint32_t>(checked_mul(B, n_ranks), kFPNone);
    Vec<std::uint32_t> tails = make_vec<std::uint32_t>(B * n_ranks, kFPNone);
    const FPNode* nodes = t.nodes.data();
    std::uint32_t* link = t.node_link.data();
    parallel_each(B, [&](std::size_t b) {
        const std::size_t lo = first + (n_nodes - first) * b / B, hi = first + (n_nodes - first) * (b + 1) / B;
        std::uint32_t* H = heads.data() + b * n_ranks;
        std::uint32_t* T = tails.data() + b * n_ranks;
        for (std::size_t k = hi; k-- > lo;) {
            const std::uint32_t r = nodes[k].item;
            if (r >= n_ranks) [[unlikely]]
                fail_index(r, n_ranks);
            link[k] = H[r];
            if (H[r] == kFPNone) T[r] = static_cast<std::uint32_t>(k);
            H[r] = static_cast<std::uint32_t>(k);
        }
    });
    parallel_blocks(n_ranks, 1024, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) {
            for (std::size_t b = 0; b < B; ++b) {
                const std::uint32_t h = heads[b * n_ranks + r];
                if (h == kFPNone) continue;
                if (t.header_tail[r] == kFPNone)
                    t.header_head[r] = h;
                else
                    link[t.header_tail[r]] = h;
                t.header_tail[r] = tails[b * n_ranks + r];
            }
        }
    });
}

// The paths of the rows that hold a frequent item, in row order.
Vec<PathRef> gather_paths(const RankedRows& rows) {
    std::size_t n_rows = 0;
    for (const RankedChunk& c : rows.chunks) n_rows += c.ends.size();
    Vec<PathRef> refs;
    refs.reserve(n_rows);
    rows.for_each_row([&](std::size_t, std::span<const std::uint32_t> path) {
        if (!path.empty()) refs.push_back(make_path_ref(path.data(), path.size()));
    });
    return refs;
}

// Lexicographic order, on the pool for many paths.
void sort_paths(Vec<PathRef>& refs) {
    if (refs.size() > 4096 && pool_threads() > 1)
        in_pool([&] { tbb::parallel_sort(refs.begin(), refs.end(), path_less); });
    else
        std::sort(refs.begin(), refs.end(), path_less);
}

// Where the nodes of the sorted paths go. Path i shares its first lcp[i]
// ranks with path i-1 (0 where a subtree of the root begins) and adds the
// nodes first_node[i] .. first_node[i+1]-1 (node 0 is the root, so
// first_node[n_paths] is the node count). Subtree g of the root is built
// from the paths groups[g] .. groups[g+1]-1.
struct PathLayout {
    Vec<std::uint32_t> lcp;
    Vec<std::uint64_t> first_node;
    Vec<std::size_t> groups;  // n_groups + 1 entries, the last n_paths
    std::size_t n_groups() const { return groups.size() - 1; }
};

PathLayout lay_out_paths(const Vec<PathRef>& refs) {
    const std::size_t n_paths = refs.size();
    PathLayout lay;
    lay.lcp = make_vec<std::uint32_t>(n_paths);
    lay.first_node = make_vec<std::uint64_t>(n_paths + 1);
    parallel_blocks(n_paths, 8192, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            std::size_t l = 0;
            if (i > 0) {
                const PathRef& x = refs[i - 1];
                const PathRef& y = refs[i];
                const std::size_t n = std::min(x.len, y.len);
                while (l < n && x.ranks[l] == y.ranks[l]) ++l;
            }
            lay.lcp[i] = static_cast<std::uint32_t>(l);
            lay.first_node[i + 1] = refs[i].len - l;
        }
    });
    lay.first_node[0] = 1;  // node 0 is the root
    for (std::size_t i = 0; i < n_paths; ++i) lay.first_node[i + 1] += lay.first_node[i];
    if (lay.first_node[n_paths] > kMaxNodes) tree_too_large();
    for (std::size_t i = 0; i < n_paths; ++i)
        if (lay.lcp[i] == 0) lay.groups.push_back(i);
    lay.groups.push_back(n_paths);
    return lay;
}

// Sizes the node and edge lists of a fresh tree for n_nodes nodes (one edge
// per node but the root), asking for huge pages before the first touch.
void size_tree(FPTree& t, std::size_t n_nodes) {
    t.nodes.reserve(n_nodes);
    t.node_link.reserve(n_nodes);
    t.edges.reserve(n_nodes - 1);
    // A tree of millions of nodes otherwise spends a good part of its build
    // in page faults, one per 4 KiB. Only lists of kHugeTreeListBytes or
    // more are hinted (above advise_huge_pages' own floor of two huge pages).
    auto advise = [](auto& v) {
        const std::size_t bytes = v.capacity() * sizeof(v[0]);
        if (bytes >= kHugeTreeListBytes) advise_huge_pages(v.data(), bytes);
    };
    advise(t.nodes);
    advise(t.node_link);
    advise(t.edges);
    t.nodes.resize(n_nodes);
    t.edges.resize(n_nodes - 1);
}

// The nodes of subtree g, nodes [gs, ge): one sweep over its sorted paths,
// each adding count 1 to the nodes it shares with the previous path and
// creating the rest (depth first, so every subtree is contiguous). A node's
// child_end counts its children for lay_subtree_runs.
void lay_subtree_nodes(FPTree& t, const Vec<PathRef>& refs, const PathLayout& lay, std::size_t g) {
    const std::size_t n_ranks = t.n_ranks();
    const std::size_t ps = lay.groups[g], pe = lay.groups[g + 1];
    const std::size_t ge = lay.first_node[pe];
    FPNode* nodes = t.nodes.data();
    Vec<std::uint32_t> stack;  // the nodes of the current path, root side first
    std::size_t next = lay.first_node[ps];
    for (std::size_t i = ps; i < pe; ++i) {
        const PathRef& pr = refs[i];
        const std::size_t l = i == ps ? 0 : lay.lcp[i];
        for (std::size_t d = 0; d < l; ++d) nodes[stack[d]].count += 1;
        stack.resize(pr.len);
        std::int64_t prev = l > 0 ? static_cast<std::int64_t>(pr.ranks[l - 1]) : kBeforeFirstRank;
        for (std::size_t d = l; d < pr.len; ++d) {
            const std::uint32_t c = pr.ranks[d];
            if (c >= n_ranks) [[unlikely]]
                fail_index(c, n_ranks);
            if (static_cast<std::int64_t>(c) <= prev) [[unlikely]]
                fail(fmt::format("FP-tree path ranks must strictly ascend: rank {} follows rank {}", c, prev));
            prev = c;
            if (next >= ge) [[unlikely]]
                fail_index(next, ge);
            const std::uint32_t parent = d == 0 ? 0 : stack[d - 1];
            nodes[next] = FPNode{1, c, parent, 0, 0};
            stack[d] = static_cast<std::uint32_t>(next);
            ++next;
        }
    }
    if (next != ge) fail("FP-tree subtree node count mismatch");
}

// The runs of subtree g: each node's children, in node order (ascending
// rank), in one compact run. Returns whether a node has more than one child.
bool lay_subtree_runs(FPTree& t, const PathLayout& lay, std::size_t g) {
    const std::size_t gs = lay.first_node[lay.groups[g]], ge = lay.first_node[lay.groups[g + 1]];
    FPNode* nodes = t.nodes.data();
    FPEdge* edges = t.edges.data();
    for (std::size_t k = gs + 1; k < ge; ++k) ++nodes[nodes[k].parent].child_end;
    // Where the subtree's edges start. The root's run takes the first
    // n_groups edges, one per subtree. Every other node has its one incoming
    // edge in its parent's run, inside its own subtree: a subtree of nodes
    // [s, e) owns e - s - 1 edges (all its nodes but its root). The subtrees
    // before g hold the nodes [1, gs), gs - 1 nodes of which g are their
    // roots, so they own gs - 1 - g edges, and subtree g's edges begin at
    // n_groups + (gs - 1 - g).
    std::size_t pos = lay.n_groups() + (gs - 1) - g;
    bool branch = false;
    for (std::size_t k = gs; k < ge; ++k) {
        const std::uint32_t cnt = nodes[k].child_end;
        branch = branch || cnt > 1;
        nodes[k].child_start = nodes[k].child_end = static_cast<std::uint32_t>(pos);
        pos += cnt;
    }
    for (std::size_t k = gs + 1; k < ge; ++k) {
        FPNode& p = nodes[nodes[k].parent];
        edges[p.child_end++] = FPEdge{nodes[k].item, static_cast<std::uint32_t>(k)};
    }
    return branch;
}

// Subtree g of the root: its nodes, its edge from the root and its runs.
// Returns whether it branches.
bool build_subtree(FPTree& t, const Vec<PathRef>& refs, const PathLayout& lay, std::size_t g) {
    lay_subtree_nodes(t, refs, lay, g);
    const std::size_t gs = lay.first_node[lay.groups[g]];
    const std::uint32_t top = t.nodes[gs].item;
    t.root_child[top] = static_cast<std::int32_t>(gs);
    t.edges[g] = FPEdge{top, static_cast<std::uint32_t>(gs)};
    return lay_subtree_runs(t, lay, g);
}

// The tree of the whole input, from the row paths (each with count 1).
//
// Inserting the rows one by one would search every node's children and move
// growing edge runs again and again (a run is copied whenever another run has
// been appended after it, so a node that gains k children over the input
// leaves O(k^2) abandoned entries: millions on sparse data), all on one
// thread. Instead the paths are sorted lexicographically; then a path shares
// with its predecessor exactly the nodes of their common prefix, so the tree
// comes out in one sweep without any search, numbered depth first (each
// subtree contiguous in memory). Paths with different first ranks fall in
// different subtrees of the root, and with the node count of every path
// known up front (its length less the common prefix) those subtrees are
// built in parallel, each into its own range of nodes and edges. The result
// is the tree that row-order insertion gives, node for node (same paths,
// same counts, same single-path flag); only the numbering of the nodes and
// the placement of the runs differ, and every run is compact, its children
// in ascending rank order.
void build_from_row_paths(FPTree& t, const RankedRows& rows) {
    if (t.nodes.size() != 1) fail("the bulk build needs a fresh FP-tree");
    Vec<PathRef> refs = gather_paths(rows);
    t.nodes[0].count += refs.size();
    if (refs.empty()) return;
    sort_paths(refs);
    const PathLayout lay = lay_out_paths(refs);
    const std::size_t n_groups = lay.n_groups();
    size_tree(t, static_cast<std::size_t>(lay.first_node[refs.size()]));
    t.nodes[0].child_start = 0;
    t.nodes[0].child_end = static_cast<std::uint32_t>(n_groups);
    std::atomic<bool> branching{n_groups > 1};
    auto build = [&](std::size_t g) {
        if (build_subtree(t, refs, lay, g)) branching.store(true, std::memory_order_relaxed);
    };
    if (n_groups > 1 && pool_threads() > 1)
        parallel_each(n_groups, build);
    else
        for (std::size_t g = 0; g < n_groups; ++g) build(g);
    t.single_path = !branching.load();
    link_headers(t, 1);
}

// The dense view of a big tree for mining (see WalkIndex), built in parallel
// blocks of nodes.
void build_walk_index(const FPTree& t, WalkIndex& w) {
    const std::size_t n_nodes = t.nodes.size(), n_ranks = t.n_ranks();
    w.hdr_start = make_vec<std::uint32_t>(n_ranks + 1);
    w.hdr_nodes = make_vec<std::uint32_t>(n_nodes - 1);
    w.up = make_vec<std::uint64_t>(n_nodes);
    const FPNode* nodes = t.nodes.data();
    const std::size_t B = rank_pass_blocks(n_nodes - 1, n_ranks);
    Vec<std::uint32_t> cnt = make_vec<std::uint32_t>(checked_mul(B, n_ranks));
    auto block = [&](std::size_t b) {
        return std::pair<std::size_t, std::size_t>(1 + (n_nodes - 1) * b / B, 1 + (n_nodes - 1) * (b + 1) / B);
    };
    parallel_each(B, [&](std::size_t b) {
        const auto [lo, hi] = block(b);
        std::uint32_t* C = cnt.data() + b * n_ranks;
        for (std::size_t k = lo; k < hi; ++k) {
            const std::uint32_t r = nodes[k].item;
            if (r >= n_ranks) [[unlikely]]
                fail_index(r, n_ranks);
            ++C[r];
            w.up[k] = std::uint64_t{nodes[k].parent} << 32 | r;
        }
    });
    // Block b's first slot for rank r: the rank's start plus the counts of
    // the blocks before it.
    std::uint32_t pos = 0;
    for (std::size_t r = 0; r < n_ranks; ++r) {
        w.hdr_start[r] = pos;
        for (std::size_t b = 0; b < B; ++b) {
            const std::uint32_t c = cnt[b * n_ranks + r];
            cnt[b * n_ranks + r] = pos;
            pos += c;
        }
    }
    w.hdr_start[n_ranks] = pos;
    parallel_each(B, [&](std::size_t b) {
        const auto [lo, hi] = block(b);
        std::uint32_t* C = cnt.data() + b * n_ranks;
        for (std::size_t k = lo; k < hi; ++k) w.hdr_nodes[C[nodes[k].item]++] = static_cast<std::uint32_t>(k);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Public tree interface.
// ---------------------------------------------------------------------------

void fptree_reset(FPTree& tree, std::size_t n_ranks) {
    tree.nodes.clear();
    tree.edges.clear();
    tree.node_link.clear();
    tree.nodes.push_back(FPNode{0, kFPRootItem, 0, 0, 0});
    tree.node_link.push_back(kFPNone);
    tree.header_head.assign(n_ranks, kFPNone);
    tree.header_tail.assign(n_ranks, kFPNone);
    tree.root_child.assign(n_ranks, kNoRootChild);
    tree.prefix.clear();
    tree.single_path = true;
}

FPTree fptree_new(std::size_t n_ranks, Vec<std::int32_t> item_ids) {
    if (item_ids.size() != n_ranks)
        fail(fmt::format("FP-tree of {} ranks given {} item ids", n_ranks, item_ids.size()));
    FPTree t;
    t.nodes.reserve(256);
    t.edges.reserve(256);
    t.node_link.reserve(256);
    fptree_reset(t, n_ranks);
    t.item_ids = std::move(item_ids);
    return t;
}

void fptree_insert(FPTree& tree, std::span<const std::uint32_t> path, std::uint64_t count) {
    if (tree.nodes.empty()) fail("FP-tree without a root");
    insert_path(tree, path.data(), path.size(), count);
}

Vec<std::uint32_t> fptree_header(const FPTree& tree, std::size_t r) {
    check_index(r, tree.n_ranks());
    Vec<std::uint32_t> out;
    for (std::uint32_t n = tree.header_head[r]; n != kFPNone; n = tree.node_link[n]) {
        check_index(n, tree.nodes.size());
        out.push_back(n);
    }
    return out;
}

std::pair<FPTree, std::uint64_t> fptree_conditional(const FPTree& tree, std::size_t rank,
                                                    std::uint64_t min_count) {
    Scratch s;
    FPTree cond;
    cond.nodes.reserve(256);
    cond.edges.reserve(256);
    cond.node_link.reserve(256);
    const std::uint64_t total = build_conditional(tree, rank, std::max<std::uint64_t>(min_count, 1), cond, s);
    return {std::move(cond), total};
}

void fpgrowth_mine_tree(const FPTree& tree, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len, FlatItemsets& out) {
    if (out.offsets.empty()) out.offsets.push_back(0);
    if (tree.nodes.empty()) fail("FP-tree without a root");
    MineCtx ctx;
    ctx.min_count = min_count;
    ctx.thr = std::max<std::uint64_t>(min_count, 1);
    ctx.max_len = max_len;
    ctx.parallel = pool_threads() > 1;
    LeasePool<Scratch>::Lease lease(ctx.scratch);
    mine_tree(tree, ctx, *lease, 0, out);
}

// ---------------------------------------------------------------------------
// Entry engines.
// ---------------------------------------------------------------------------

FlatItemsets fpgrowth_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                        std::optional<std::uint64_t> max_len) {
    if (in.empty()) return FlatItemsets{};
    auto ranking = in.rank_items(min_count);
    if (!ranking) return FlatItemsets{};
    RankedRows rows = in.ranked_rows(*ranking, RepeatedItems::value_error);
    Vec<std::int32_t> item_of_rank = std::move(ranking->item_of_rank);
    ranking.reset();
    return fpgrowth_mine_ranked(std::move(rows), std::move(item_of_rank), min_count, max_len);
}

FlatItemsets fpgrowth_mine_ranked(RankedRows rows, Vec<std::int32_t> item_of_rank, std::uint64_t min_count,
                                  std::optional<std::uint64_t> max_len) {
    const std::size_t n_ranks = item_of_rank.size();
    FPTree tree = fptree_new(n_ranks, std::move(item_of_rank));
    build_from_row_paths(tree, rows);
    rows = RankedRows();
    FlatItemsets out = flat_started();
    fpgrowth_mine_tree(tree, min_count, max_len, out);
    return out;
}

FlatItemsets fpgrowth_mine_csr(std::span<const std::int32_t> indptr,
                               std::span<const std::int32_t> indices, std::uint64_t n_cols,
                               std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    TransactionReader in(CsrTransactions{TransactionRows{indptr, indices}, n_cols});
    return fpgrowth_mine_transactions(in, min_count, max_len);
}

FlatItemsets fpgrowth_mine_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols,
                                 std::uint64_t min_count, std::optional<std::uint64_t> max_len) {
    TransactionReader in(DenseTransactions{data, n_rows, n_cols});
    return fpgrowth_mine_transactions(in, min_count, max_len);
}

}  // namespace lodven
