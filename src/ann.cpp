#include "ann.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "distance.hpp"
#include "pool.hpp"
#include "rng.hpp"

namespace lodven {

namespace {

constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();
constexpr float kFill = 3.4028235e38f;  // distance of a position without a candidate
// Slices at least this long compute their pivot distances in parallel.
constexpr std::size_t kParallelSlice = 1 << 15;

// One tree before merging: node indices and leaf offsets local to the tree.
struct RpTree {
    Vec<RpTreeNode> nodes;
    Vec<std::uint32_t> leaf_items;
    std::uint32_t root = 0;
};

class TreeBuilder {
public:
    TreeBuilder(const BlockedLayout& layout, const float* points, std::size_t n,
                std::uint64_t leaf_size, std::uint64_t seed)
        : layout_(layout), points_(points), leaf_size_(leaf_size), rng_(seed),
          ids_(make_vec<std::uint32_t>(n)), da_(make_vec<float>(n)), db_(make_vec<float>(n)),
          side_(make_vec<std::int8_t>(n)) {
        for (std::size_t i = 0; i < n; ++i) ids_[i] = static_cast<std::uint32_t>(i);
        tree_.leaf_items.reserve(n);
    }

    // Pre-order, depth first, left subtree before right (so the left one
    // takes its random numbers first), with an explicit stack: degenerate
    // data cannot exhaust the thread's stack.
    RpTree build() {
        struct Frame {
            std::size_t lo, hi;
            std::uint32_t parent;
            bool right;
        };
        Vec<Frame> stack;
        stack.push_back({0, ids_.size(), kNoParent, false});
        while (!stack.empty()) {
            const Frame f = stack.back();
            stack.pop_back();
            std::size_t split = 0;
            const std::uint32_t x = make_node(f.lo, f.hi, split);
            if (f.parent == kNoParent)
                tree_.root = x;
            else if (f.right)
                tree_.nodes[f.parent].right = x;
            else
                tree_.nodes[f.parent].left = x;
            if (!tree_.nodes[x].leaf) {
                stack.push_back({f.lo + split, f.hi, x, true});
                stack.push_back({f.lo, f.lo + split, x, false});
            }
        }
        return std::move(tree_);
    }

private:
    const float* row(std::uint32_t id) const {
        return points_ + static_cast<std::size_t>(id) * layout_.stride;
    }

    std::uint32_t push_node(const RpTreeNode& node) {
        if (tree_.nodes.size() >= kNoParent) value_error("AnnIndex: too many tree nodes");
        tree_.nodes.push_back(node);
        return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
    }

    std::uint32_t make_leaf(std::size_t lo, std::size_t hi) {
        RpTreeNode leaf;
        leaf.leaf = true;
        leaf.left = static_cast<std::uint32_t>(tree_.leaf_items.size());
        tree_.leaf_items.insert(tree_.leaf_items.end(), ids_.begin() + lo, ids_.begin() + hi);
        leaf.right = static_cast<std::uint32_t>(tree_.leaf_items.size());
        return push_node(leaf);
    }

    // The node of slice [lo, hi): a leaf, or a split whose left part is
    // [lo, lo + split) after the slice is partitioned in place.
    std::uint32_t make_node(std::size_t lo, std::size_t hi, std::size_t& split) {
        const std::size_t len = hi - lo;
        if (len <= leaf_size_) return make_leaf(lo, hi);
        const std::size_t i = rng_.next_below(len);
        std::size_t j = rng_.next_below(len);
        for (int redraw = 0; redraw < 5 && j == i; ++redraw) j = rng_.next_below(len);
        const std::uint32_t a = ids_[lo + i], b = ids_[lo + j];
        float dist;
        squared_distances_blocked(layout_, row(a), points_, &b, 1, &dist);
        // Coinciding pivots or identical points make a leaf. A single point
        // whose distance to itself is NaN (a non-finite coordinate) would
        // otherwise split into itself for ever: it is a leaf too.
        if (dist == 0.0f || len == 1) return make_leaf(lo, hi);

        // Which side each point goes to, from its distances to the pivots.
        std::uint32_t* s = ids_.data() + lo;
        auto sides = [&](std::size_t p0, std::size_t p1) {
            squared_distances2_blocked(layout_, row(a), row(b), points_, s + p0, p1 - p0,
                                       da_.data() + p0, db_.data() + p0);
            for (std::size_t p = p0; p < p1; ++p)
                side_[p] = da_[p] < db_[p] ? -1 : (db_[p] < da_[p] ? 1 : 0);
        };
        if (len >= kParallelSlice)
            parallel_blocks(len, 4096, sides);
        else
            sides(0, len);

        // Partition in place; ties (equal or NaN) alternate left, right, ...
        std::size_t l = 0, h = len;
        bool tie = false;
        while (l < h) {
            int go = side_[l];
            if (go == 0) {
                go = tie ? 1 : -1;
                tie = !tie;
            }
            if (go < 0) {
                ++l;
            } else {
                std::swap(s[l], s[h - 1]);
                std::swap(side_[l], side_[h - 1]);
                --h;
            }
        }
        split = (l == 0 || l == len) ? len / 2 : l;

        RpTreeNode node;
        node.pivot_a = a;
        node.pivot_b = b;
        node.norm = std::sqrt(dist);
        return push_node(node);
    }

    const BlockedLayout& layout_;
    const float* points_;  // blocked rows
    std::uint64_t leaf_size_;
    XorShift64 rng_;
    Vec<std::uint32_t> ids_;
    Vec<float> da_, db_;  // distances of the slice's points to the pivots, by position
    Vec<std::int8_t> side_;
    RpTree tree_;
};

// ---------------------------------------------------------------------------
// The two heaps of the search: array binary heaps whose push moves an entry
// up while its parent is strictly worse, and whose pop moves the last entry
// into the root's hole, sinks the hole to the bottom through the better
// child (the right one among equals) and then moves the entry up. The order
// among equal keys, and so the answer, follows from these rules alone.
// ---------------------------------------------------------------------------

template <class Entry, class Worse>
struct Heap {
    Vec<Entry> v;
    Worse worse;  // worse(a, b): a belongs strictly below b

    void sift_up(std::size_t pos) {
        const Entry e = v[pos];
        while (pos > 0) {
            const std::size_t parent = (pos - 1) / 2;
            if (!worse(v[parent], e)) break;
            v[pos] = v[parent];
            pos = parent;
        }
        v[pos] = e;
    }
    void push(const Entry& e) {
        v.push_back(e);
        sift_up(v.size() - 1);
    }
    Entry pop() {
        Entry top = v[0];
        const Entry last = v.back();
        v.pop_back();
        const std::size_t end = v.size();
        if (end == 0) return top;
        std::size_t hole = 0, child = 1;
        while (child + 2 <= end) {
            // The right child unless the left one is strictly better.
            if (!worse(v[child + 1], v[child])) ++child;
            v[hole] = v[child];
            hole = child;
            child = 2 * hole + 1;
        }
        if (child == end - 1) {
            v[hole] = v[child];
            hole = child;
        }
        v[hole] = last;
        sift_up(hole);
        return top;
    }
};

struct Frontier {
    float priority;
    std::uint32_t node;
};
struct FrontierWorse {  // min-heap: a larger priority is worse
    bool operator()(const Frontier& a, const Frontier& b) const { return a.priority > b.priority; }
};
struct Selected {
    float dist;
    std::uint32_t id;
};
struct SelectedWorse {  // max-heap: a smaller distance is worse
    bool operator()(const Selected& a, const Selected& b) const { return a.dist < b.dist; }
};

// The search state of one query. A query's walk is a chain of dependent
// loads (node, pivot rows, child node, ...) scattered over the index, each a
// cache miss on a large set, so a thread walks several queries at once: each
// step of one query prefetches what its next step reads, and the other
// queries' steps run while those lines arrive. Each query's own steps keep
// their order, so its answer is the same as walking it alone.
struct QueryWalk {
    enum class Next : std::uint8_t { pop, node, split, leaf, done };
    Vec<float> query;  // the query row in the blocked layout
    Heap<Frontier, FrontierWorse> frontier;
    Vec<std::uint32_t> candidates;
    std::size_t row = 0;
    std::uint64_t visited = 0;
    float priority = 0.0f;  // of the entry whose descent is under way
    std::uint32_t node = 0;
    Next next = Next::done;
};

// Queries walked side by side per thread: enough steps (a few tens of
// nanoseconds each) to cover a miss to memory.
constexpr std::size_t kWalks = 12;

// Sorts a list of point ids below n ascending and drops repeats, through a
// bitmap of one bit per point and a summary bit per non-zero word: linear in
// the list plus n / 4096 summary words to scan, where a comparison sort of
// the thousand-odd candidates of a query took a fifth of its time. Both
// bitmaps are all zero between calls.
struct IdBitmap {
    // Above this many points the bitmaps (n / 8 bytes per thread) and the
    // summary scan grow too large, and a sort serves.
    static constexpr std::size_t kMaxPoints = std::size_t{1} << 25;
    Vec<std::uint64_t> bits, summary;

    void sort_unique(Vec<std::uint32_t>& ids, std::size_t n) {
        if (n > kMaxPoints) {
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            return;
        }
        const std::size_t words = (n + 63) / 64, groups = (words + 63) / 64;
        if (bits.size() < words) bits.resize(words, 0);
        if (summary.size() < groups) summary.resize(groups, 0);
        for (const std::uint32_t id : ids) {
            const std::size_t w = id >> 6;
            bits[w] |= std::uint64_t{1} << (id & 63);
            summary[w >> 6] |= std::uint64_t{1} << (w & 63);
        }
        ids.clear();  // refilled in place: never longer than before
        for (std::size_t g = 0; g < groups; ++g) {
            for (std::uint64_t sw = summary[g]; sw != 0; sw &= sw - 1) {
                const std::size_t w = g * 64 + static_cast<std::size_t>(__builtin_ctzll(sw));
                for (std::uint64_t b = bits[w]; b != 0; b &= b - 1)
                    ids.push_back(static_cast<std::uint32_t>(w * 64 + __builtin_ctzll(b)));
                bits[w] = 0;
            }
            summary[g] = 0;
        }
    }
};

// Per-thread scratch of the search, grown on demand and kept between calls.
struct SearchScratch {
    QueryWalk walks[kWalks];
    Heap<Selected, SelectedWorse> selection;
    IdBitmap seen;
    Vec<std::uint32_t> rows;  // the candidates' rows in the points
};

SearchScratch& search_scratch() {
    thread_local SearchScratch s;
    return s;
}

inline void prefetch_lines(const void* p, std::size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 0, 3);
    if (bytes != 0) __builtin_prefetch(c + bytes - 1, 0, 3);
}

// Distinct candidates in ascending id order, their exact distances, and the
// n_neighbors nearest kept in a max-heap (a tie with the largest kept
// distance does not enter, so the smaller id keeps its place).
void rank_candidates(const BlockedLayout& layout, const float* points,
                     const std::uint32_t* position, std::size_t n_points, QueryWalk& w,
                     SearchScratch& sc, std::size_t n_neighbors, std::uint32_t* indices,
                     float* distances) {
    auto& cand = w.candidates;
    const float* xq = w.query.data();
    sc.seen.sort_unique(cand, n_points);
    auto& rows = sc.rows;
    rows.resize(cand.size());
    for (std::size_t c = 0; c < cand.size(); ++c) rows[c] = position[cand[c]];
    auto& sel = sc.selection;
    // Distances go in chunks against the current largest kept distance: a
    // candidate at or above it is never taken, so its sum may stop early.
    sel.v.clear();
    constexpr std::size_t kChunk = 16;
    float dist[kChunk];
    for (std::size_t c0 = 0; c0 < cand.size(); c0 += kChunk) {
        const std::size_t m = std::min(kChunk, cand.size() - c0);
        if (sel.v.size() < n_neighbors)
            squared_distances_blocked(layout, xq, points, rows.data() + c0, m, dist);
        else
            squared_distances_blocked_bounded(layout, xq, points, rows.data() + c0, m,
                                              sel.v[0].dist, dist);
        for (std::size_t c = 0; c < m; ++c) {
            const float s = dist[c];
            if (sel.v.size() < n_neighbors) {
                sel.push({s, cand[c0 + c]});
            } else if (s < sel.v[0].dist) {
                sel.push({s, cand[c0 + c]});
                sel.pop();
            }
        }
    }
    const std::size_t h = sel.v.size();
    for (std::size_t p = h; p-- > 0;) {
        const Selected e = sel.pop();
        indices[p] = e.id;
        distances[p] = std::sqrt(e.dist);
    }
    for (std::size_t p = h; p < n_neighbors; ++p) {
        indices[p] = 0;
        distances[p] = kFill;
    }
}

}  // namespace

AnnIndex::AnnIndex(const float* data, std::size_t n, std::size_t d, std::uint64_t n_trees,
                   std::uint64_t leaf_size, std::uint64_t seed)
    : n_(n), d_(d), layout_(d) {
    if (n > std::numeric_limits<std::uint32_t>::max() - 1)
        value_error(fmt::format("AnnIndex holds at most 4294967295 points, got {}", n));
    points_ = blocked_rows(layout_, data, n);

    Vec<RpTree> trees(make_vec<RpTree>(n_trees));
    parallel_each(n_trees, [&](std::size_t t) {
        TreeBuilder builder(layout_, points_.data(), n, leaf_size, seed + t);
        trees[t] = builder.build();
    });

    std::size_t total_nodes = 0, total_items = 0;
    for (const RpTree& t : trees) {
        total_nodes = checked_add(total_nodes, t.nodes.size());
        total_items = checked_add(total_items, t.leaf_items.size());
    }
    if (total_nodes > kNoParent || total_items > kNoParent)
        value_error(fmt::format("AnnIndex: the forest would hold {} nodes and {} leaf entries, "
                                "more than 4294967294",
                                total_nodes, total_items));
    // A query reads both lists at random places: huge pages where granted.
    nodes_.reserve(total_nodes);
    advise_huge_pages(nodes_.data(), total_nodes * sizeof(RpTreeNode));
    leaf_items_.reserve(total_items);
    advise_huge_pages(leaf_items_.data(), total_items * sizeof(std::uint32_t));
    roots_.reserve(trees.size());
    for (RpTree& t : trees) {
        const auto node_offset = static_cast<std::uint32_t>(nodes_.size());
        const auto leaf_offset = static_cast<std::uint32_t>(leaf_items_.size());
        for (RpTreeNode node : t.nodes) {
            const std::uint32_t off = node.leaf ? leaf_offset : node_offset;
            node.left += off;
            node.right += off;
            nodes_.push_back(node);
        }
        leaf_items_.insert(leaf_items_.end(), t.leaf_items.begin(), t.leaf_items.end());
        roots_.push_back(t.root + node_offset);
        t = RpTree{};  // free as we go
    }
    build_walk_layout();
}

void AnnIndex::build_walk_layout() {
    const std::size_t stride = layout_.stride;
    position_ = make_table<std::uint32_t>(n_, kLeaf);
    // Tree 0's leaves hold every id once: its first n leaf entries.
    const bool reorder = !roots_.empty() && leaf_items_.size() >= n_;
    if (reorder) {
        for (std::size_t pos = 0; pos < n_; ++pos) {
            const std::uint32_t id = leaf_items_[pos];
            LODVEN_ENSURE(id < n_ && position_[id] == kLeaf, "AnnIndex: tree 0 misses a point");
            position_[id] = static_cast<std::uint32_t>(pos);
        }
        Vec<float> rows = make_table<float>(checked_mul(n_, stride));
        parallel_blocks(n_, 4096, [&](std::size_t p0, std::size_t p1) {
            for (std::size_t pos = p0; pos < p1; ++pos)
                std::copy_n(points_.data() + static_cast<std::size_t>(leaf_items_[pos]) * stride,
                            stride, rows.data() + pos * stride);
        });
        points_ = std::move(rows);
    } else {
        for (std::size_t i = 0; i < n_; ++i) position_[i] = static_cast<std::uint32_t>(i);
    }
    walk_nodes_ = make_table<WalkNode>(nodes_.size());
    for (std::size_t x = 0; x < nodes_.size(); ++x) {
        const RpTreeNode& nd = nodes_[x];
        if (nd.leaf) {
            walk_nodes_[x] = {kLeaf, nd.left, nd.right, 0.0f};
            continue;
        }
        LODVEN_ENSURE(nd.left == x + 1, "AnnIndex: a split's left child is not the next node");
        walk_nodes_[x] = {nd.right, position_[nd.pivot_a], position_[nd.pivot_b], nd.norm};
    }
}

void AnnIndex::kneighbors(const float* queries, std::size_t q, std::size_t n_neighbors,
                          std::uint64_t budget, std::uint32_t* indices, float* distances) const {
    if (n_neighbors == 0) return;
    parallel_blocks(q, 4 * kWalks, [&](std::size_t r0, std::size_t r1) {
        walk_queries(queries, r0, r1, n_neighbors, budget, indices, distances);
    });
}

// Query rows [r0, r1), up to kWalks at a time, one step of each in turn:
//   pop:   pop the frontier (or finish); prefetch the popped node;
//   node:  read the node; prefetch its pivot rows (split) or its ids (leaf);
//   split: the two pivot distances, push the far child, move to the near
//          one, whose record the previous step prefetched: read it and
//          prefetch its rows as in `node`;
//   leaf:  gather the leaf's ids, then pop.
// When a query's frontier is done, its candidates are ranked at once and the
// slot takes the next row.
void AnnIndex::walk_queries(const float* queries, std::size_t r0, std::size_t r1,
                            std::size_t n_neighbors, std::uint64_t budget,
                            std::uint32_t* indices, float* distances) const {
    SearchScratch& sc = search_scratch();
    using Next = QueryWalk::Next;
    const float* pts = points_.data();
    const std::size_t row_bytes = layout_.stride * sizeof(float);
    // Rows longer than this are left to the hardware after their first lines.
    const std::size_t pivot_bytes = std::min<std::size_t>(row_bytes, 1024);

    auto prefetch_node = [&](std::uint32_t x) {
        const WalkNode& nd = walk_nodes_[x];
        if (nd.right == kLeaf) {
            prefetch_lines(leaf_items_.data() + nd.a,
                           static_cast<std::size_t>(nd.b - nd.a) * sizeof(std::uint32_t));
            return Next::leaf;
        }
        prefetch_lines(pts + static_cast<std::size_t>(nd.a) * layout_.stride, pivot_bytes);
        prefetch_lines(pts + static_cast<std::size_t>(nd.b) * layout_.stride, pivot_bytes);
        __builtin_prefetch(&walk_nodes_[x + 1], 0, 3);
        __builtin_prefetch(&walk_nodes_[nd.right], 0, 3);
        return Next::split;
    };

    std::size_t next_row = r0, active = 0;
    auto start = [&](QueryWalk& w) {
        if (next_row == r1) {
            w.next = Next::done;
            return;
        }
        w.row = next_row++;
        w.query.resize(layout_.stride);
        to_blocked(layout_, queries + w.row * d_, w.query.data());
        w.frontier.v.clear();
        w.candidates.clear();
        for (const std::uint32_t root : roots_) w.frontier.push({0.0f, root});
        w.visited = 0;
        w.next = Next::pop;
        ++active;
    };
    const std::size_t slots = std::min<std::size_t>(kWalks, r1 - r0);
    for (std::size_t s = 0; s < slots; ++s) start(sc.walks[s]);

    while (active != 0) {
        for (std::size_t s = 0; s < slots; ++s) {
            QueryWalk& w = sc.walks[s];
            switch (w.next) {
            case Next::done:
                break;
            case Next::leaf: {
                const WalkNode& leaf = walk_nodes_[w.node];
                w.candidates.insert(w.candidates.end(), leaf_items_.begin() + leaf.a,
                                    leaf_items_.begin() + leaf.b);
                [[fallthrough]];
            }
            case Next::pop: {
                // The budget is tested when popping, so a descent once begun
                // reaches its leaf.
                if (w.frontier.v.empty() || w.visited >= budget) {
                    rank_candidates(layout_, pts, position_.data(), n_, w, sc, n_neighbors,
                                    indices + w.row * n_neighbors,
                                    distances + w.row * n_neighbors);
                    --active;
                    start(w);
                    break;
                }
                const Frontier top = w.frontier.pop();
                ++w.visited;
                w.priority = top.priority;
                w.node = top.node;
                __builtin_prefetch(&walk_nodes_[w.node], 0, 3);
                w.next = Next::node;
                break;
            }
            case Next::node:
                w.next = prefetch_node(w.node);
                break;
            case Next::split: {
                const WalkNode& sn = walk_nodes_[w.node];
                const std::uint32_t pivots[2] = {sn.a, sn.b};
                float dp[2];
                squared_distances_blocked(layout_, w.query.data(), pts, pivots, 2, dp);
                const float da = dp[0], db = dp[1];
                const float margin = std::fabs(db - da) / (sn.norm + sn.norm);
                const float priority =
                    std::isnan(margin) ? w.priority : std::max(w.priority, margin);
                if (da < db) {
                    w.frontier.push({priority, sn.right});
                    w.node = w.node + 1;
                } else {
                    w.frontier.push({priority, w.node + 1});
                    w.node = sn.right;
                }
                ++w.visited;
                w.next = prefetch_node(w.node);
                break;
            }
            }
        }
    }
}

}  // namespace lodven
