// FP-growth (Han, Pei & Yin, SIGMOD 2000): the prefix tree of the frequent
// items of every transaction, and its recursive mining through conditional
// trees, in parallel at the top level and inside large conditional trees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common.hpp"
#include "itemsets.hpp"
#include "transactions.hpp"

namespace lodven {

inline constexpr std::uint32_t kFPRootItem = 0xFFFFFFFFu;  // the root's `item`
inline constexpr std::uint32_t kFPNone = 0xFFFFFFFFu;      // "no node" in the header chains
inline constexpr std::int32_t kNoRootChild = -1;            // root_child of a rank without one

// One tree node; node 0 is the root. A node's children are the run
// edges[child_start, child_end) of the tree's shared edge list.
//
// The default constructor leaves the fields unset on purpose: a tree of
// millions of nodes is sized once and then filled in parallel, and a
// zero-filling resize would touch every page on one thread first.
struct FPNode {
    std::uint64_t count;       // transactions (summed path counts) through the node
    std::uint32_t item;        // the node's rank in its tree; kFPRootItem for the root
    std::uint32_t parent;      // parent node (0 for the root itself)
    std::uint32_t child_start;
    std::uint32_t child_end;

    FPNode() noexcept {}
    FPNode(std::uint64_t count_, std::uint32_t item_, std::uint32_t parent_, std::uint32_t start_,
           std::uint32_t end_) noexcept
        : count(count_), item(item_), parent(parent_), child_start(start_), child_end(end_) {}
};

struct FPEdge {
    std::uint32_t item;   // the child's rank
    std::uint32_t child;  // the child's node index

    FPEdge() noexcept {}  // unset, as for FPNode
    FPEdge(std::uint32_t item_, std::uint32_t child_) noexcept : item(item_), child(child_) {}
};

// Prefix tree over ranks (rank 0 = highest support in this tree). Nodes and
// edges live in two flat lists, so building a tree allocates nothing per
// node. A node's children stay contiguous: when a run that does not end the
// edge list must grow, it is copied to the end (the old entries stay, no
// longer referenced).
//
// The header of rank r, "every node of rank r in order of creation", is kept
// as a chain: header_head[r] is its first node, node_link[n] the node after
// n (kFPNone ends the chain), header_tail[r] the last. This costs no
// allocation per rank; fptree_header() lists a chain.
struct FPTree {
    Vec<FPNode> nodes;
    Vec<FPEdge> edges;
    Vec<std::uint32_t> header_head;  // one per rank
    Vec<std::uint32_t> header_tail;  // one per rank
    Vec<std::uint32_t> node_link;    // one per node (the root's is kFPNone)
    Vec<std::int32_t> item_ids;      // item id of each rank
    Vec<std::uint32_t> prefix;       // item ids of the conditional pattern (empty at the top)
    Vec<std::int32_t> root_child;    // the root's child of each rank, kNoRootChild when none
    bool single_path = true;         // no node has more than one child

    std::size_t n_ranks() const { return item_ids.size(); }
};

// The root alone; `n_ranks` empty header chains; `item_ids` (n_ranks ids)
// taken over. 256 nodes and edges are reserved.
FPTree fptree_new(std::size_t n_ranks, Vec<std::int32_t> item_ids);

// Empties `tree` for reuse with `n_ranks` ranks (keeps every capacity);
// item_ids and prefix are left for the caller to fill.
void fptree_reset(FPTree& tree, std::size_t n_ranks);

// Inserts one path of strictly ascending ranks with weight `count` (the
// root's count grows also for an empty path). A rank not below n_ranks, or a
// path that does not strictly ascend, is an internal failure.
void fptree_insert(FPTree& tree, std::span<const std::uint32_t> path, std::uint64_t count);

// The nodes of rank r, in order of creation.
Vec<std::uint32_t> fptree_header(const FPTree& tree, std::size_t r);

// The tree of the conditional pattern base of `rank`, keeping the ranks whose
// conditional count is at least max(min_count, 1), and the support of `rank`
// in `tree`.
std::pair<FPTree, std::uint64_t> fptree_conditional(const FPTree& tree, std::size_t rank,
                                                    std::uint64_t min_count);

// Mines `tree` and appends every frequent itemset (the tree's prefix followed
// by the items added while mining) to `out`, which must be started (offsets
// beginning with 0). Order: ranks from the least frequent to the most, each
// itemset followed by the itemsets of its conditional tree; a single-path
// tree emits all combinations of its ranks by size, then in lexicographic
// order. The output does not depend on the number of threads.
void fpgrowth_mine_tree(const FPTree& tree, std::uint64_t min_count,
                        std::optional<std::uint64_t> max_len, FlatItemsets& out);

// FP-growth over the reader's transactions: supports counted over the rows,
// frequent items ranked, each row's ranks inserted as one path, the tree
// mined. The empty result when the input is empty or nothing is frequent. A
// malformed CSR row range is an internal failure; a CSR row listing a
// frequent id twice is a ValueError.
FlatItemsets fpgrowth_mine_transactions(TransactionReader& in, std::uint64_t min_count,
                                        std::optional<std::uint64_t> max_len);

// The steps of fpgrowth_mine_transactions after the reading, for rows a
// caller has ranked itself: rank r is item item_of_rank[r], ranks by
// descending support as rank_frequent_items orders them, and every row holds
// the ranks of its frequent items ascending and without repeats.
FlatItemsets fpgrowth_mine_ranked(RankedRows rows, Vec<std::int32_t> item_of_rank, std::uint64_t min_count,
                                  std::optional<std::uint64_t> max_len);

// CSR transactions: row r holds indices[indptr[r] .. indptr[r+1]); ids not
// below n_cols (negative ones included) are skipped.
FlatItemsets fpgrowth_mine_csr(std::span<const std::int32_t> indptr,
                               std::span<const std::int32_t> indices, std::uint64_t n_cols,
                               std::uint64_t min_count, std::optional<std::uint64_t> max_len);

// Dense transactions: n_rows x n_cols bytes, row-major (row stride n_cols);
// a non-zero byte means the transaction holds the item.
FlatItemsets fpgrowth_mine_dense(const std::uint8_t* data, std::size_t n_rows, std::size_t n_cols,
                                 std::uint64_t min_count, std::optional<std::uint64_t> max_len);

}  // namespace lodven
