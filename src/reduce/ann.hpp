// Approximate k-nearest-neighbour search under Euclidean distance with a
// forest of random-projection trees (Dasgupta & Freund 2008; the two-pivot
// split and best-first search over all trees as in Muja & Lowe 2009). A
// split node sends each point to the nearer of two pivot points drawn at
// random; a query walks every tree best-first by its margin to the
// splitting hyperplanes within a budget of node visits, and ranks the points
// of the leaves it reaches by their exact distance. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "distance.hpp"

namespace lodven {

namespace ann_detail {
struct CompactRows;
class CandidateBound;
}  // namespace ann_detail

// A node of a tree as the build makes it: a split (two pivot point ids,
// their distance and the children) or a leaf (a half-open range of
// `leaf_items`). The index keeps its nodes as search records instead;
// forest_nodes() gives them back in this form.
struct RpTreeNode {
    bool leaf = false;
    std::uint32_t pivot_a = 0, pivot_b = 0;  // split: point ids
    float norm = 0.0f;                       // split: distance between the pivots
    std::uint32_t left = 0, right = 0;       // split: node indices; leaf: start, end
};

// What the search reads of a candidate before its float32 row: its row in
// the index's tables and its copy's scale and slack.
struct SearchPoint {
    std::uint32_t row = 0;
    float scale = 0.0f;
    float slack = 0.0f;
    std::uint32_t pad = 0;
};

// The index: a copy of the points (in the blocked layout of the distance
// kernels) and all trees, tree after tree, indices rebased when the trees
// were merged: their nodes in the search's own records (WalkNode), their
// leaves' point ids in one flat list.
class AnnIndex {
public:
    // Builds `n_trees` trees over the row-major n x d `data` in parallel;
    // tree t draws from XorShift64(seed + t). At most 2^32 - 1 points, and
    // the forest's nodes and leaf entries must each stay below 2^32
    // (ValueError otherwise).
    AnnIndex(const float* data, std::size_t n, std::size_t d, std::uint64_t n_trees,
             std::uint64_t leaf_size, std::uint64_t seed);

    std::size_t n_points() const { return n_; }
    std::size_t n_features() const { return d_; }
    std::size_t n_trees() const { return roots_.size(); }

    // The n_neighbors nearest indexed points of each of the q row-major
    // query rows (d values each), nearest first, with Euclidean distances;
    // `budget` node visits per query. `indices` and `distances` hold
    // q * n_neighbors values; positions without a candidate get index 0 and
    // distance 3.4028235e38. In parallel over the queries.
    void kneighbors(const float* queries, std::size_t q, std::size_t n_neighbors,
                    std::uint64_t budget, std::uint32_t* indices, float* distances) const;

    // The forest, for tests: every node as the build made it (pivots by
    // point id, rebased children and leaf ranges), rebuilt from the search's
    // records; the leaves' point ids; each tree's root.
    Vec<RpTreeNode> forest_nodes() const;
    const Vec<std::uint32_t>& leaf_items() const { return leaf_items_; }
    const Vec<std::uint32_t>& roots() const { return roots_; }

private:
    // Answers query rows [r0, r1) of `queries` on the calling thread.
    void walk_queries(const float* queries, std::size_t r0, std::size_t r1,
                      std::size_t n_neighbors, std::uint64_t budget,
                      const ann_detail::CandidateBound& bound, std::uint32_t* indices,
                      float* distances) const;

    // The index as the search reads it, built at the merge. The points
    // are stored in the order of tree 0's leaves (`position_` gives each
    // id's row), so the points of a leaf, and of every subtree of tree 0,
    // sit side by side, and near points tend to share pages and cache lines
    // whichever tree led to them: a query's pivots and candidates come from
    // a few regions instead of the whole set. One 16-byte record per node in
    // the forest's order (a split's left child is always the next node, its
    // subtree being built first), the pivots given by their rows. The
    // build's own nodes (24 bytes each) are converted tree by tree and not
    // kept.
    struct WalkNode {
        std::uint32_t right;  // split: right child; leaf: kLeaf
        std::uint32_t a, b;   // split: rows of pivot_a and pivot_b; leaf: start, end
        float norm;           // split: distance between the pivots
    };
    static constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;
    // Fills position_, points_, compact_q_ and search_points_ once
    // leaf_items_ and roots_ are merged. `data`: the row-major points,
    // copied here into the blocked layout. `compact`: the int8 copy of the
    // build (empty when there was none), freed here.
    void place_points(const float* data, ann_detail::CompactRows& compact);
    // The point id stored at row r of points_: tree 0's r-th leaf entry when
    // the rows follow tree 0's leaves, else r.
    std::uint32_t point_at_row(std::uint32_t r) const { return reordered_ ? leaf_items_[r] : r; }

    std::size_t n_ = 0, d_ = 0;
    BlockedLayout layout_;
    Vec<WalkNode> walk_nodes_;
    Vec<float> points_;  // n x layout_.stride, point id i at row position_[i]
    Vec<std::uint32_t> position_;
    bool reordered_ = false;  // rows in the order of tree 0's leaves
    // The int8 copy kept for the search, rows in the order of `points_`, and
    // per point id its row there with its copy's scale and slack.
    Vec<std::int8_t> compact_q_;
    Vec<SearchPoint> search_points_;
    Vec<std::uint32_t> leaf_items_;
    Vec<std::uint32_t> roots_;
};

}  // namespace lodven
