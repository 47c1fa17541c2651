// Frequent-item ranking, flat itemset results, the FP-tree and FP-growth
// mining: the internals the Python tests cannot see, plus a brute-force
// oracle over small random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fpgrowth.hpp"
#include "itemsets.hpp"

namespace {

using namespace lodven;
using U32s = std::vector<std::uint32_t>;
using U64s = std::vector<std::uint64_t>;

// Copies any vector, whatever its allocator, into a plain std::vector so EXPECT_EQ can compare it
// with a literal of the same element type.
template <class T, class A>
std::vector<T> std_vec(const std::vector<T, A>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// Builds a library Vec from a braced list, so inputs can be written inline as vec_of<T>({...}).
template <class T>
Vec<T> vec_of(std::initializer_list<T> xs) {
    return Vec<T>(xs.begin(), xs.end());
}

// ---------------------------------------------------------------------------
// Ranking
// ---------------------------------------------------------------------------

TEST(RankFrequentItems, TiesKeepAscendingIds) {
    // Supports {5, 7, 5, 7} with min_count 5 keep all four items: items 1 and 3 (support 7) come
    // before items 0 and 2 (support 5), each tie in ascending id. rank_of_item is the inverse map,
    // so item 0 sits at rank 2 and item 1 at rank 0.
    auto r = rank_frequent_items(vec_of<std::uint64_t>({5, 7, 5, 7}), 5, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n_frequent, 4u);
    EXPECT_EQ(std_vec(r->item_of_rank), (std::vector<std::int32_t>{1, 3, 0, 2}));
    EXPECT_EQ(std_vec(r->item_ids64), (U64s{1, 3, 0, 2}));
    EXPECT_EQ(std_vec(r->rank_of_item), (std::vector<std::int32_t>{2, 0, 3, 1}));
}

TEST(RankFrequentItems, InfrequentItemsGetMinusOne) {
    // With min_count 4, items 1 and 4 (support 9) and item 3 (support 4) qualify. Items 0 (support
    // 1) and 2 (support 0) get no rank, and rank_of_item marks them with -1.
    auto r = rank_frequent_items(vec_of<std::uint64_t>({1, 9, 0, 4, 9}), 4, 5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std_vec(r->item_of_rank), (std::vector<std::int32_t>{1, 4, 3}));
    EXPECT_EQ(std_vec(r->rank_of_item), (std::vector<std::int32_t>{-1, 0, -1, 2, 1}));
}

TEST(RankFrequentItems, AbsentWhenNothingQualifies) {
    // No item reaches 4, and an empty support list has no items at all; both cases give no ranking
    // instead of an empty one.
    EXPECT_FALSE(rank_frequent_items(vec_of<std::uint64_t>({1, 2, 3}), 4, 3).has_value());
    EXPECT_FALSE(rank_frequent_items(Vec<std::uint64_t>(), 0, 0).has_value());
}

TEST(RankFrequentItems, MinCountZeroRanksEveryItem) {
    // With min_count 0, even support-0 items are ranked: item 1 (3), item 3 (1), then items 0 and
    // 2 (0) in ascending id.
    auto r = rank_frequent_items(vec_of<std::uint64_t>({0, 3, 0, 1}), 0, 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std_vec(r->item_of_rank), (std::vector<std::int32_t>{1, 3, 0, 2}));
}

TEST(RankFrequentItems, MoreThanTwentyItemsSortBySupportThenId) {
    // 50 items with many ties: the long path must give the same order as the
    // stable short path (support descending, ascending id among equals).
    std::mt19937_64 g(7);
    // Supports are drawn from 0..5, so at threshold 2 many items tie.
    Vec<std::uint64_t> s(50);
    for (auto& x : s) x = g() % 6;
    std::vector<std::pair<std::uint64_t, std::int32_t>> want;
    for (std::int32_t i = 0; i < 50; ++i)
        if (s[i] >= 2) want.push_back({s[i], i});
    // The expected order comes from a stable sort on descending support over pairs pushed in
    // ascending id, so ties keep ascending id.
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first > b.first; });
    // More than twenty qualifying items must be present, or the test would not reach the ranking's
    // long path.
    ASSERT_GT(want.size(), 20u);
    auto r = rank_frequent_items(s, 2, 50);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->n_frequent, want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(r->item_of_rank[k], want[k].second) << k;
        // Checks that rank_of_item inverts item_of_rank at every rank.
        EXPECT_EQ(r->rank_of_item[want[k].second], static_cast<std::int32_t>(k));
    }
}

TEST(RankFrequentItems, SizeMismatchIsInternalFailure) {
    // Two supports given for a declared count of three items is a caller bug and raises
    // InternalFailure, not a user error.
    EXPECT_THROW(rank_frequent_items(vec_of<std::uint64_t>({1, 2}), 1, 3), InternalFailure);
}

// ---------------------------------------------------------------------------
// Flat results
// ---------------------------------------------------------------------------

TEST(FlattenItemsets, EmptyListGivesOffsetZero) {
    // An empty itemset list still gives the leading 0 offset, so offsets always has one entry more
    // than supports.
    FlatItemsets f = flatten_itemsets(Vec<MinedItemset>());
    EXPECT_TRUE(f.supports.empty());
    EXPECT_TRUE(f.items.empty());
    EXPECT_EQ(std_vec(f.offsets), U32s{0});
}

TEST(FlattenItemsets, KeepsListOrderAndItemOrder) {
    Vec<MinedItemset> l;
    l.push_back(MinedItemset{4, vec_of<std::uint32_t>({3})});
    l.push_back(MinedItemset{2, vec_of<std::uint32_t>({5, 1, 2})});
    l.push_back(MinedItemset{9, vec_of<std::uint32_t>({0, 7})});
    FlatItemsets f = flatten_itemsets(std::move(l));
    EXPECT_EQ(std_vec(f.supports), (U64s{4, 2, 9}));
    // Offsets are the running sum of itemset lengths 1, 3 and 2, and each itemset keeps its items
    // in the order given.
    EXPECT_EQ(std_vec(f.offsets), (U32s{0, 1, 4, 6}));
    EXPECT_EQ(std_vec(f.items), (U32s{3, 5, 1, 2, 0, 7}));
}

// Starts a result with flat_started, then emits each (support, items) pair in list order.
FlatItemsets flat_of(std::vector<std::pair<std::uint64_t, U32s>> sets) {
    FlatItemsets f = flat_started();
    for (auto& [s, items] : sets) flat_emit(f, s, items);
    return f;
}

TEST(FlatOutput, EmitAndAppendShiftOffsets) {
    FlatItemsets a = flat_of({{3, {1}}, {2, {1, 4}}});
    const U32s prefix{7, 8};
    // This overload emits the prefix {7, 8} followed by the extra item 9 as one itemset of support
    // 6, so the last offset goes from 3 to 6.
    flat_emit(a, 6, prefix.data(), prefix.size(), 9);
    EXPECT_EQ(std_vec(a.offsets), (U32s{0, 1, 3, 6}));
    EXPECT_EQ(std_vec(a.items), (U32s{1, 1, 4, 7, 8, 9}));

    FlatItemsets b = flat_of({{5, {2, 3}}, {1, {0}}});
    // b's offsets {0, 2, 3} are shifted by a's six items to become 8 and 9, and a's leading 0 is
    // not repeated.
    flat_append(a, b);
    EXPECT_EQ(std_vec(a.supports), (U64s{3, 2, 6, 5, 1}));
    EXPECT_EQ(std_vec(a.offsets), (U32s{0, 1, 3, 6, 8, 9}));
    EXPECT_EQ(std_vec(a.items), (U32s{1, 1, 4, 7, 8, 9, 2, 3, 0}));
}

TEST(FlatOutput, AppendAllJoinsPartsInOrder) {
    // Small parts (sequential copy) and a part large enough for the parallel
    // copy; unstarted parts count as empty.
    for (std::size_t big : {std::size_t{3}, std::size_t{400000}}) {
        // parts[1] stays default-constructed, which stands for an unstarted part, and must add
        // nothing to the join.
        Vec<FlatItemsets> parts(4);
        parts[0] = flat_of({{1, {1, 2}}});
        parts[2] = flat_of({{2, {3}}, {3, {4, 5, 6}}});
        parts[3] = flat_started();
        // Each of the big itemsets in part 3 has three items, and the first item is its own index,
        // so its position can be checked.
        for (std::size_t i = 0; i < big; ++i) flat_emit(parts[3], i, U32s{std::uint32_t(i), 1, 2});
        FlatItemsets out = flat_of({{9, {9}}});
        // out already holds {9}; the join gives offsets 1 for {9}, 3 for {1, 2}, 4 for {3}, 7 for
        // {4, 5, 6}, then three more items for each itemset of part 3.
        flat_append_all(out, std::span<FlatItemsets>(parts.data(), parts.size()));
        // One from out, one from part 0 and two from part 2, plus big from part 3.
        ASSERT_EQ(out.supports.size(), 4 + big);
        ASSERT_EQ(out.offsets.size(), 5 + big);
        EXPECT_EQ(std::vector<std::uint32_t>(out.offsets.begin(), out.offsets.begin() + 5),
                  (U32s{0, 1, 3, 4, 7}));
        EXPECT_EQ(std::vector<std::uint32_t>(out.items.begin(), out.items.begin() + 7),
                  (U32s{9, 1, 2, 3, 4, 5, 6}));
        for (std::size_t i = 0; i < big; ++i) {
            ASSERT_EQ(out.supports[4 + i], i);
            // Itemset i of part 3 ends three items past the seven items that come before it.
            ASSERT_EQ(out.offsets[5 + i], 7 + 3 * (i + 1));
            ASSERT_EQ(out.items[7 + 3 * i], i);
        }
        EXPECT_EQ(out.offsets.back(), out.items.size());
    }
}

TEST(FlatOutput, ItemCountBeyond32BitsIsOverflowError) {
    // Joining counts is where results meet; a synthetic count stands in for
    // a 16 GiB result.
    EXPECT_EQ(join_item_count(kMaxFlatItems - 5, 5), kMaxFlatItems);
    EXPECT_EQ(join_item_count(0, kMaxFlatItems), kMaxFlatItems);
    // Each pair sums past the limit. The last pair would wrap a 64-bit sum, so the check must
    // catch it without relying on the wrapped value.
    for (auto [a, b] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {kMaxFlatItems - 5, 6}, {kMaxFlatItems, 1}, {1, kMaxFlatItems}, {0, kMaxFlatItems + 1},
             {kMaxFlatItems + 1, 0}, {~0ull, ~0ull}}) {
        try {
            join_item_count(a, b);
            ADD_FAILURE() << a << " + " << b << " did not throw";
        } catch (const UserError& e) {
            // The overflow is a UserError of kind Overflow whose message names the 32-bit offset
            // range.
            EXPECT_EQ(e.kind(), ErrorKind::Overflow);
            EXPECT_NE(std::string(e.what()).find("32-bit offset range"), std::string::npos);
        }
    }
}

// ---------------------------------------------------------------------------
// FP-tree
// ---------------------------------------------------------------------------

FPTree tree_of(std::size_t n_ranks) {
    // Rank r maps to item id 100 + r, so the item_ids and prefix of a conditional tree show which
    // rank they came from, e.g. rank 3 becomes 103.
    Vec<std::int32_t> ids(n_ranks);
    for (std::size_t r = 0; r < n_ranks; ++r) ids[r] = static_cast<std::int32_t>(100 + r);
    return fptree_new(n_ranks, std::move(ids));
}

// Inserts one transaction, given as ascending ranks, with a default count of 1.
void insert(FPTree& t, U32s path, std::uint64_t count = 1) { fptree_insert(t, path, count); }

TEST(FPTree, NewTreeIsRootAlone) {
    FPTree t = tree_of(3);
    ASSERT_EQ(t.nodes.size(), 1u);
    EXPECT_EQ(t.nodes[0].count, 0u);
    // The root has a sentinel item, is its own parent, and starts with an empty child run.
    EXPECT_EQ(t.nodes[0].item, 0xFFFFFFFFu);
    EXPECT_EQ(t.nodes[0].parent, 0u);
    EXPECT_EQ(t.nodes[0].child_start, t.nodes[0].child_end);
    EXPECT_TRUE(t.edges.empty());
    // Node and edge storage are reserved up front, at least 256 entries each.
    EXPECT_GE(t.nodes.capacity(), 256u);
    EXPECT_GE(t.edges.capacity(), 256u);
    EXPECT_EQ(std_vec(t.root_child), (std::vector<std::int32_t>{-1, -1, -1}));
    EXPECT_TRUE(t.single_path);
    EXPECT_TRUE(t.prefix.empty());
    for (std::size_t r = 0; r < 3; ++r) EXPECT_TRUE(fptree_header(t, r).empty());
}

TEST(FPTree, RunGrowsInPlaceAtEndOfEdges) {
    FPTree t = tree_of(3);
    // After inserting {0, 1}, edge 0 links root to node 1 and edge 1 links node 1 to node 2.
    insert(t, {0, 1});
    EXPECT_TRUE(t.single_path);
    // Node 1's run ends at the end of edges, so the new child edge for rank 2 is appended in place
    // and the run becomes [1, 3).
    insert(t, {0, 2});
    ASSERT_EQ(t.nodes.size(), 4u);
    EXPECT_EQ(t.nodes[1].count, 2u);
    EXPECT_EQ(t.nodes[1].item, 0u);
    // Node 1's run [1, 3) grew in place: edges (1 -> node 2), (2 -> node 3).
    EXPECT_EQ(t.nodes[1].child_start, 1u);
    EXPECT_EQ(t.nodes[1].child_end, 3u);
    ASSERT_EQ(t.edges.size(), 3u);
    EXPECT_EQ(t.edges[1].item, 1u);
    EXPECT_EQ(t.edges[1].child, 2u);
    EXPECT_EQ(t.edges[2].item, 2u);
    EXPECT_EQ(t.edges[2].child, 3u);
    // A node with two children makes the tree branch, which clears single_path.
    EXPECT_FALSE(t.single_path);
    EXPECT_EQ(std_vec(fptree_header(t, 0)), U32s{1});
    EXPECT_EQ(std_vec(fptree_header(t, 1)), U32s{2});
    EXPECT_EQ(std_vec(fptree_header(t, 2)), U32s{3});
    // The root counts every inserted transaction.
    EXPECT_EQ(t.nodes[0].count, 2u);
}

TEST(FPTree, RunsMoveToTheEndWhenTheyCannotGrow) {
    FPTree t = tree_of(4);
    insert(t, {0, 1});
    // The root's run [0, 1) is followed by node 1's edge, so it cannot grow. It is copied to [2,
    // 4) with the new edge to node 3 after it.
    insert(t, {2});
    // Node 1's run [1, 2) is now followed by the root's run, so it moves to [4, 6). Slots 0 and 1
    // are left unused.
    insert(t, {0, 3});
    // Root run moved (0..1 -> 2..4), then node 1's run (1..2 -> 4..6).
    ASSERT_EQ(t.edges.size(), 6u);
    EXPECT_EQ(t.nodes[0].child_start, 2u);
    EXPECT_EQ(t.nodes[0].child_end, 4u);
    EXPECT_EQ(t.nodes[1].child_start, 4u);
    EXPECT_EQ(t.nodes[1].child_end, 6u);
    std::set<std::size_t> in_use;
    for (std::uint32_t n = 0; n < t.nodes.size(); ++n)
        for (std::uint32_t k = t.nodes[n].child_start; k < t.nodes[n].child_end; ++k) in_use.insert(k);
    // Only the four live edges lie in some node's run; the two abandoned slots are not in any run.
    EXPECT_EQ(in_use.size(), 4u);
    EXPECT_EQ(t.edges[2].item, 0u);
    EXPECT_EQ(t.edges[3].item, 2u);
    EXPECT_EQ(t.edges[4].item, 1u);
    EXPECT_EQ(t.edges[5].item, 3u);
    // root_child gives the root's child node for each rank: rank 0 is node 1, rank 2 is node 3,
    // and ranks 1 and 3 have no root child.
    EXPECT_EQ(std_vec(t.root_child), (std::vector<std::int32_t>{1, -1, 3, -1}));
    EXPECT_FALSE(t.single_path);

    // Rank 3's only base path is {0} with count 1, so the conditional tree has one rank (id 100)
    // and carries the prefix 103.
    auto [cond, total] = fptree_conditional(t, 3, 1);
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(cond.n_ranks(), 1u);
    EXPECT_EQ(std_vec(cond.item_ids), std::vector<std::int32_t>{100});
    EXPECT_EQ(std_vec(cond.prefix), U32s{103});
    EXPECT_TRUE(cond.single_path);
    ASSERT_EQ(cond.nodes.size(), 2u);
    EXPECT_EQ(cond.nodes[1].count, 1u);
    EXPECT_EQ(cond.nodes[1].item, 0u);
}

TEST(FPTree, EmptyPathCountsAtTheRootOnly) {
    FPTree t = tree_of(2);
    // An empty path creates no node; it only adds its count, 5, to the root.
    insert(t, {}, 5);
    EXPECT_EQ(t.nodes.size(), 1u);
    EXPECT_EQ(t.nodes[0].count, 5u);
    EXPECT_TRUE(t.edges.empty());
}

TEST(FPTree, HeaderKeepsCreationOrder) {
    FPTree t = tree_of(3);
    // Nodes 1 and 2 come from {0, 2}, nodes 3 and 4 from {1, 2}, and node 5 from {2}. Repeating
    // {0, 2} reuses nodes 1 and 2, so the header for rank 2 lists 2, 4 and 5, and node 2 has count
    // 2.
    insert(t, {0, 2});
    insert(t, {1, 2});
    insert(t, {2});
    insert(t, {0, 2});
    EXPECT_EQ(std_vec(fptree_header(t, 2)), (U32s{2, 4, 5}));
    EXPECT_EQ(t.nodes[2].count, 2u);
    // Rank 3 is out of range for a three-rank tree.
    EXPECT_THROW(fptree_header(t, 3), InternalFailure);
}

TEST(FPTree, ConditionalBelowMinCountHasNoRanks) {
    FPTree t = tree_of(3);
    insert(t, {0, 2});
    insert(t, {1, 2});
    // Rank 2's base is {0} x1 and {1} x1, so no item reaches min_count 2. total is still rank 2's
    // own support of 2.
    auto [cond, total] = fptree_conditional(t, 2, 2);
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(cond.n_ranks(), 0u);
    EXPECT_EQ(cond.nodes.size(), 1u);
}

TEST(FPTree, ConditionalRanksByConditionalCount) {
    // Base of rank 3: {0,1,2} x1, {1,2} x2, {2} x1 -> counts 0:1, 1:3, 2:4.
    FPTree t = tree_of(4);
    insert(t, {0, 1, 2, 3});
    insert(t, {1, 2, 3}, 2);
    insert(t, {2, 3});
    auto [cond, total] = fptree_conditional(t, 3, 1);
    EXPECT_EQ(total, 4u);
    // Conditional ranks follow conditional counts in descending order: original rank 2 (count 4),
    // then rank 1 (3), then rank 0 (1).
    EXPECT_EQ(std_vec(cond.item_ids), (std::vector<std::int32_t>{102, 101, 100}));
    // Paths become [0,1,2] x1, [0,1] x2, [0] x1: a single path.
    EXPECT_TRUE(cond.single_path);
    ASSERT_EQ(cond.nodes.size(), 4u);
    // Renumbered paths share one chain, so the counts fall along it: 4, 3, 1.
    EXPECT_EQ(cond.nodes[1].count, 4u);
    EXPECT_EQ(cond.nodes[2].count, 3u);
    EXPECT_EQ(cond.nodes[3].count, 1u);
    // At min_count 3, item 100 (count 1) is dropped from the conditional ranks.
    auto [cond2, total2] = fptree_conditional(t, 3, 3);
    EXPECT_EQ(total2, 4u);
    EXPECT_EQ(std_vec(cond2.item_ids), (std::vector<std::int32_t>{102, 101}));
}

TEST(FPTree, BadPathsAreInternalFailures) {
    FPTree t = tree_of(3);
    // Paths must hold distinct ranks below n_ranks in strictly ascending order.
    EXPECT_THROW(insert(t, {0, 3}), InternalFailure);   // rank out of range
    EXPECT_THROW(insert(t, {1, 1}), InternalFailure);   // repeated rank
    EXPECT_THROW(insert(t, {2, 0}), InternalFailure);   // descending
    // A conditional tree asked for a rank that does not exist also fails.
    EXPECT_THROW(fptree_conditional(t, 3, 1), InternalFailure);
    // Two ranks need two item ids.
    EXPECT_THROW(fptree_new(2, vec_of<std::int32_t>({1})), InternalFailure);
}

// ---------------------------------------------------------------------------
// Mining
// ---------------------------------------------------------------------------

struct Csr {
    std::vector<std::int32_t> indptr{0};
    std::vector<std::int32_t> indices;
};

Csr csr_of(const std::vector<std::vector<std::int32_t>>& rows) {
    Csr c;
    for (auto& r : rows) {
        c.indices.insert(c.indices.end(), r.begin(), r.end());
        c.indptr.push_back(static_cast<std::int32_t>(c.indices.size()));
    }
    return c;
}

// Runs the CSR miner on the helper's arrays; max_len absent means no length limit.
FlatItemsets mine_csr(const Csr& c, std::uint64_t n_cols, std::uint64_t min_count,
                      std::optional<std::uint64_t> max_len = std::nullopt) {
    return fpgrowth_mine_csr(c.indptr, c.indices, n_cols, min_count, max_len);
}

struct Expected {
    U64s supports;
    U32s offsets;
    U32s items;
};

// Compares all three flat arrays at once.
void expect_flat(const FlatItemsets& f, const Expected& e) {
    EXPECT_EQ(std_vec(f.supports), e.supports);
    EXPECT_EQ(std_vec(f.offsets), e.offsets);
    EXPECT_EQ(std_vec(f.items), e.items);
}

TEST(FPGrowth, WorkedCasesInExactOrder) {
    struct Case {
        std::vector<std::vector<std::int32_t>> rows;
        std::uint64_t min_count;
        Expected want;
    };
    const std::vector<Case> cases = {
        // A single path: all combinations by size.
        {{{0, 1}, {0, 1}, {0, 2}}, 2, {{3, 2, 2}, {0, 1, 2, 4}, {0, 1, 0, 1}}},
        // Least frequent rank first; equal supports ranked by ascending id.
        {{{0, 1}, {0, 2}, {1, 2}}, 2, {{2, 2, 2}, {0, 1, 2, 3}, {2, 1, 0}}},
        // The pair comes out in mining order [1, 0].
        {{{0, 1}, {0, 1}, {0, 2}, {1, 2}}, 2, {{2, 3, 2, 3}, {0, 1, 2, 4, 5}, {2, 1, 1, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "min_count " << c.min_count);
        expect_flat(mine_csr(csr_of(c.rows), 3, c.min_count), c.want);
    }
}

TEST(FPGrowth, MaxLen) {
    const Csr c = csr_of({{0, 1}, {0, 1}, {0, 2}, {1, 2}});
    // max_len 0 with frequent items gives the started empty result (offsets {0}).
    expect_flat(mine_csr(c, 3, 2, 0), {{}, {0}, {}});
    // max_len 1 keeps only the singletons, still least frequent first.
    expect_flat(mine_csr(c, 3, 2, 1), {{2, 3, 3}, {0, 1, 2, 3}, {2, 1, 0}});
    expect_flat(mine_csr(c, 3, 2, 2), {{2, 3, 2, 3}, {0, 1, 2, 4, 5}, {2, 1, 1, 0, 0}});
    // Nothing frequent: the empty result whatever max_len.
    for (std::optional<std::uint64_t> ml : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0}})
        expect_flat(mine_csr(c, 3, 5, ml), {{}, {}, {}});
    // Single path limited by max_len.
    expect_flat(mine_csr(csr_of({{0, 1, 2}}), 3, 1, 2),
                {{1, 1, 1, 1, 1, 1}, {0, 1, 2, 3, 5, 7, 9}, {0, 1, 2, 0, 1, 0, 2, 1, 2}});
}

TEST(FPGrowth, MinCountZeroListsUnseenItemsFirstWithSupportZero) {
    // Items 2 and 3 occur in no row: alone, support 0, ahead of the rest,
    // least frequent rank (highest id among the ties) first.
    expect_flat(mine_csr(csr_of({{0, 1}, {0, 1}}), 4, 0),
                {{0, 0, 2, 2, 2}, {0, 1, 2, 3, 4, 6}, {3, 2, 0, 1, 0, 1}});
    // A branching tree gives its support-0 singletons in the same place.
    expect_flat(mine_csr(csr_of({{0, 1}, {0, 2}, {1, 2}, {0, 1}}), 4, 0),
                {{0, 2, 1, 1, 3, 2, 3}, {0, 1, 2, 4, 6, 7, 9, 10}, {3, 2, 2, 1, 2, 0, 1, 1, 0, 0}});
    // min_count 0 and min_count 1 agree apart from the support-0 singletons.
    const Csr c = csr_of({{0, 1, 2}, {1, 2}, {0, 3}, {2, 3}, {0, 1, 2, 3}});
    // Items 4 and 5 occur in no row, so only min_count 0 lists them.
    FlatItemsets a = mine_csr(c, 6, 0), b = mine_csr(c, 6, 1);
    ASSERT_EQ(a.supports.size(), b.supports.size() + 2);
    EXPECT_EQ(a.supports[0], 0u);
    EXPECT_EQ(a.supports[1], 0u);
    // The unseen items come out in descending id: 5, then 4.
    EXPECT_EQ(a.items[0], 5u);
    EXPECT_EQ(a.items[1], 4u);
    EXPECT_TRUE(std::equal(b.supports.begin(), b.supports.end(), a.supports.begin() + 2));
    EXPECT_TRUE(std::equal(b.items.begin(), b.items.end(), a.items.begin() + 2));
    // No row with anything: only the singletons.
    expect_flat(mine_csr(csr_of({{}, {}}), 2, 0), {{0, 0}, {0, 1, 2}, {1, 0}});
    expect_flat(mine_csr(csr_of({{}, {}}), 2, 0, 0), {{}, {0}, {}});
}

TEST(FPGrowth, SkipsIdsOutsideTheItemRange) {
    // Ids -1, -7 and 3 fall outside [0, 3) and are dropped, which leaves rows {0,1}, {0,1}, {0,2}
    // and the first worked case's result.
    expect_flat(mine_csr(csr_of({{0, -1, 1}, {3, 0, 1}, {0, 2, -7}}), 3, 2),
                {{3, 2, 2}, {0, 1, 2, 4}, {0, 1, 0, 1}});
}

TEST(FPGrowth, MalformedIndptrIsInternalFailure) {
    const std::vector<std::int32_t> indices{0, 1, 0, 1};
    // A decreasing step, a row end past indices, a negative start, and a final end past indices.
    for (std::vector<std::int32_t> indptr : {std::vector<std::int32_t>{0, 3, 2, 4},
                                             std::vector<std::int32_t>{0, 2, 5},
                                             std::vector<std::int32_t>{-1, 2, 4},
                                             std::vector<std::int32_t>{0, 2, 4, 9}}) {
        EXPECT_THROW(fpgrowth_mine_csr(indptr, indices, 2, 1, std::nullopt), InternalFailure);
    }
}

TEST(FPGrowth, RepeatedIdInARowIsValueError) {
    try {
        // Row 1 lists item 1 twice.
        mine_csr(csr_of({{0, 1}, {2, 1, 0, 1}, {1, 1}}), 3, 1);
        FAIL() << "no error";
    } catch (const UserError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Value);
        EXPECT_EQ(std::string(e.what()), "indices: row 1 lists item 1 more than once");
    }
    // Repeats of an infrequent item never reach a path.
    expect_flat(mine_csr(csr_of({{0, 2, 2}, {0}, {0}}), 3, 3), {{3}, {0, 1}, {0}});
}

TEST(FPGrowth, HugeSinglePathIsOverflowError) {
    // One transaction of 40 items: 2^40 - 1 itemsets cannot be listed.
    std::vector<std::int32_t> row(40);
    for (int i = 0; i < 40; ++i) row[i] = i;
    // The single path of 40 items would need 2^40 - 1 itemsets, so mining raises a UserError.
    EXPECT_THROW(mine_csr(csr_of({row}), 40, 1), UserError);
    // ... but with max_len 1 they are 40 singletons.
    EXPECT_EQ(mine_csr(csr_of({row}), 40, 1, 1).supports.size(), 40u);
    // The same error from inside a parallel task: the tree branches at the
    // root and the long path is the conditional tree of one rank.
    try {
        // Items 40 and 41 make the root branch, so the long path is reached only through a
        // conditional tree. The error still arrives as an Overflow UserError.
        mine_csr(csr_of({row, {40}, {41}}), 42, 1);
        FAIL() << "no error";
    } catch (const UserError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Overflow);
    }
}

TEST(FPGrowth, MinCountZeroWithMoreRanksThanSplitBlocks) {
    // 10000 ranks, most without nodes: the top-level split groups ranks into
    // blocks; the output must not change.
    std::mt19937_64 g(9);
    std::vector<std::vector<std::int32_t>> rows(80);
    std::set<std::uint32_t> seen;
    for (auto& r : rows) {
        std::set<std::int32_t> s;
        while (s.size() < 6) s.insert(static_cast<std::int32_t>(g() % 300));
        r.assign(s.begin(), s.end());
        seen.insert(s.begin(), s.end());
    }
    const Csr c = csr_of(rows);
    FlatItemsets zero = mine_csr(c, 10000, 0), one = mine_csr(c, 10000, 1);
    const std::size_t n_unseen = 10000 - seen.size();
    ASSERT_EQ(zero.supports.size(), one.supports.size() + n_unseen);
    std::uint32_t expect_id = 10000;
    for (std::size_t i = 0; i < n_unseen; ++i) {
        // Unseen singletons come out from the highest id down, skipping seen ids, because
        // equal-support ranks go by ascending id and mining starts at the last rank.
        do --expect_id; while (seen.count(expect_id));
        ASSERT_EQ(zero.supports[i], 0u);
        // Each unseen singleton holds one item, so its end offset is i + 1.
        ASSERT_EQ(zero.offsets[i + 1], i + 1);
        ASSERT_EQ(zero.items[i], expect_id);
    }
    EXPECT_TRUE(std::equal(one.supports.begin(), one.supports.end(), zero.supports.begin() + n_unseen));
    EXPECT_TRUE(std::equal(one.items.begin(), one.items.end(), zero.items.begin() + n_unseen));
}

TEST(FPGrowth, DenseMatchesCsr) {
    // More than two 8192-row chunks; dense chunks (counted column by column
    // and scanned twice), sparse ones (listed once), and chunks whose first
    // rows look sparse but that turn dense later.
    struct Case {
        std::size_t rows, cols;
        // Column j is set with probability (base + step * j) percent; rows from dense_from onward
        // use 60 percent.
        int base_pct, step_pct;   // column j is set with (base + step * j) %
        std::size_t dense_from;   // rows from here on are set with 60 %
        std::uint64_t min_count;
    };
    const std::vector<Case> cases = {
        {20000, 30, 5, 1, ~std::size_t{0}, 800},
        {20000, 300, 1, 0, ~std::size_t{0}, 150},
        {9000, 24, 1, 0, 100, 1500},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(::testing::Message() << cs.rows << " x " << cs.cols);
        std::mt19937_64 g(3);
        std::vector<std::uint8_t> dense(cs.rows * cs.cols);
        Csr c;
        for (std::size_t r = 0; r < cs.rows; ++r) {
            for (std::size_t j = 0; j < cs.cols; ++j) {
                const std::uint64_t pct = r >= cs.dense_from ? 60 : cs.base_pct + cs.step_pct * j;
                // g() % 1000 < 10 * pct fires with probability pct percent.
                const bool on = g() % 1000 < 10 * pct;
                // A set cell holds a byte from 1 to 3, so every nonzero value must count as
                // present, as in the CSR.
                dense[r * cs.cols + j] = on ? static_cast<std::uint8_t>(1 + g() % 3) : 0;
                if (on) c.indices.push_back(static_cast<std::int32_t>(j));
            }
            c.indptr.push_back(static_cast<std::int32_t>(c.indices.size()));
        }
        for (std::optional<std::uint64_t> ml : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
            FlatItemsets a = fpgrowth_mine_dense(dense.data(), cs.rows, cs.cols, cs.min_count, ml);
            FlatItemsets b = mine_csr(c, cs.cols, cs.min_count, ml);
            // A result of at least 31 itemsets guards against both sides being trivially empty.
            ASSERT_GT(a.supports.size(), 30u);
            EXPECT_EQ(std_vec(a.supports), std_vec(b.supports));
            EXPECT_EQ(std_vec(a.offsets), std_vec(b.offsets));
            EXPECT_EQ(std_vec(a.items), std_vec(b.items));
        }
    }
}

// Brute force: support of every subset of the items, by enumeration.
std::map<U32s, std::uint64_t> brute_force(const std::vector<std::vector<std::int32_t>>& rows,
                                          std::uint32_t n_cols, std::uint64_t min_count,
                                          std::optional<std::uint64_t> max_len) {
    std::vector<std::uint64_t> masks;
    for (auto& r : rows) {
        std::uint64_t m = 0;
        for (auto id : r) m |= std::uint64_t{1} << id;
        masks.push_back(m);
    }
    std::map<U32s, std::uint64_t> out;
    for (std::uint64_t s = 1; s < (std::uint64_t{1} << n_cols); ++s) {
        const auto size = static_cast<std::uint64_t>(__builtin_popcountll(s));
        // Subsets longer than max_len are skipped before their support is counted.
        if (max_len && size > *max_len) continue;
        std::uint64_t sup = 0;
        for (auto m : masks) sup += (m & s) == s;
        // Zero-support sets are kept only as singletons, matching the miner at min_count 0.
        if (sup < min_count || (sup == 0 && size > 1)) continue;
        U32s items;
        for (std::uint32_t i = 0; i < n_cols; ++i)
            if (s >> i & 1) items.push_back(i);
        // Keys hold items in ascending id, so they can be compared with as_map's sorted itemsets.
        out[items] = sup;
    }
    return out;
}

std::map<U32s, std::uint64_t> as_map(const FlatItemsets& f) {
    std::map<U32s, std::uint64_t> out;
    // An unstarted result (no offsets) stands for nothing frequent and must carry no supports or
    // items.
    if (f.offsets.empty()) {  // the empty result: nothing frequent
        EXPECT_TRUE(f.supports.empty() && f.items.empty());
        return out;
    }
    EXPECT_EQ(f.offsets.size(), f.supports.size() + 1);
    for (std::size_t i = 0; i < f.supports.size(); ++i) {
        U32s items(f.items.begin() + f.offsets[i], f.items.begin() + f.offsets[i + 1]);
        // Sorting removes mining order, so only set membership and support are compared.
        std::sort(items.begin(), items.end());
        EXPECT_TRUE(out.emplace(items, f.supports[i]).second) << "itemset listed twice";
    }
    return out;
}

TEST(FPGrowth, MatchesBruteForceOnRandomInputs) {
    std::mt19937_64 g(11);
    for (int trial = 0; trial < 150; ++trial) {
        // Ranges per trial: 1 to 12 columns, 1 to 60 rows, density 10 to 79 percent.
        const std::uint32_t n_cols = 1 + g() % 12;
        const std::size_t n_rows = 1 + g() % 60;
        const int density = 10 + static_cast<int>(g() % 70);
        std::vector<std::vector<std::int32_t>> rows(n_rows);
        std::vector<std::uint8_t> dense(n_rows * n_cols);
        for (std::size_t r = 0; r < n_rows; ++r) {
            for (std::uint32_t j = 0; j < n_cols; ++j)
                if (static_cast<int>(g() % 100) < density) {
                    rows[r].push_back(static_cast<std::int32_t>(j));
                    dense[r * n_cols + j] = 1;
                }
            // Rows are shuffled so the CSR path cannot assume ascending ids.
            std::shuffle(rows[r].begin(), rows[r].end(), g);
        }
        const std::uint64_t min_count = g() % 4;
        std::optional<std::uint64_t> max_len;
        // max_len is absent two times in three and otherwise 0 to 3.
        if (g() % 3 == 0) max_len = g() % 4;
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const auto want = brute_force(rows, n_cols, min_count, max_len);
        FlatItemsets a = mine_csr(csr_of(rows), n_cols, min_count, max_len);
        FlatItemsets b = fpgrowth_mine_dense(dense.data(), n_rows, n_cols, min_count, max_len);
        // CSR output must equal the brute force as a set; the dense output must equal the CSR
        // output array for array.
        EXPECT_EQ(as_map(a), want);
        EXPECT_EQ(std_vec(a.supports), std_vec(b.supports));
        EXPECT_EQ(std_vec(a.items), std_vec(b.items));
        EXPECT_EQ(std_vec(a.offsets), std_vec(b.offsets));
    }
}

// The parallel split (top level and trees of more than 2000 nodes), the
// bulk-built tree of the whole input and the walk view of big trees must give
// exactly the output of the plain algorithm: mine a big random input through
// the public pieces (row-order insertion, conditional trees, recursion) on
// one thread and compare with the pooled engine.
void mine_sequential(const FPTree& t, std::uint64_t thr, std::optional<std::uint64_t> max_len,
                     FlatItemsets& out) {
    // p is the number of items already fixed by the conditional trees above.
    const std::size_t p = t.prefix.size();
    if (t.single_path) {
        // Reference enumeration: sizes ascending, combinations lexicographic.
        std::vector<std::pair<std::uint32_t, std::uint64_t>> path;
        std::uint32_t cur = 0;
        // In a single-path tree every node has at most one child, so the first edge of each run
        // leads down the path.
        while (t.nodes[cur].child_start != t.nodes[cur].child_end) {
            cur = t.edges[t.nodes[cur].child_start].child;
            path.push_back({static_cast<std::uint32_t>(t.item_ids[t.nodes[cur].item]), t.nodes[cur].count});
        }
        std::size_t K = path.size();
        // Only max_len - p items may be added; when max_len <= p, K is 0 and nothing is listed.
        if (max_len) K = *max_len > p ? std::min<std::size_t>(K, *max_len - p) : 0;
        for (std::size_t k = 1; k <= K; ++k) {
            std::vector<bool> sel(path.size(), false);
            // Starting with the first k flags set, prev_permutation yields combinations in
            // lexicographic order, e.g. for k 2 of 3: {0,1}, {0,2}, {1,2}.
            std::fill(sel.begin(), sel.begin() + k, true);
            do {
                U32s items(t.prefix.begin(), t.prefix.end());
                std::uint64_t sup = ~0ull;
                for (std::size_t i = 0; i < path.size(); ++i)
                    if (sel[i]) {
                        items.push_back(path[i].first);
                        // Along one path the support of a combination is its smallest node count.
                        sup = std::min(sup, path[i].second);
                    }
                flat_emit(out, sup, items);
            } while (std::prev_permutation(sel.begin(), sel.end()));
        }
        return;
    }
    // A prefix already at max_len cannot be extended.
    if (max_len && p >= *max_len) return;
    // Ranks are mined from the last (least frequent) down; each emits prefix plus item with its
    // total, then recurses into its conditional tree.
    for (std::size_t r = t.n_ranks(); r-- > 0;) {
        auto [cond, total] = fptree_conditional(t, r, thr);
        U32s items(t.prefix.begin(), t.prefix.end());
        items.push_back(static_cast<std::uint32_t>(t.item_ids[r]));
        flat_emit(out, total, items);
        mine_sequential(cond, thr, max_len, out);
    }
}

TEST(FPGrowth, ParallelSplitKeepsTheSequentialOrder) {
    std::mt19937_64 g(5);
    const std::size_t rows = 6000, cols = 40;
    Csr c;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t j = 0; j < cols; ++j)
            if (g() % 100 < 55 - j) c.indices.push_back(static_cast<std::int32_t>(j));
        c.indptr.push_back(static_cast<std::int32_t>(c.indices.size()));
    }
    const std::uint64_t min_count = 120;
    Vec<std::uint64_t> counts(cols);
    for (auto id : c.indices) ++counts[id];
    auto rk = rank_frequent_items(counts, min_count, cols);
    ASSERT_TRUE(rk.has_value());
    FPTree t = fptree_new(rk->n_frequent, rk->item_of_rank);
    for (std::size_t r = 0; r < rows; ++r) {
        U32s path;
        for (int k = c.indptr[r]; k < c.indptr[r + 1]; ++k)
            if (rk->rank_of_item[c.indices[k]] >= 0) path.push_back(rk->rank_of_item[c.indices[k]]);
        // fptree_insert needs strictly ascending ranks, and a row's ids are distinct.
        std::sort(path.begin(), path.end());
        // A row with no frequent item would only add to the root count.
        if (!path.empty()) fptree_insert(t, path, 1);
    }
    // Big enough for the dense walk view of big trees (2^15 nodes) as well.
    ASSERT_GT(t.nodes.size(), 40000u);
    for (std::optional<std::uint64_t> ml : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
        FlatItemsets got = mine_csr(c, cols, min_count, ml);
        // want is started, so it matches the miner's result format even when empty.
        FlatItemsets want = flat_started();
        mine_sequential(t, min_count, ml, want);
        ASSERT_GT(want.supports.size(), 5000u);
        EXPECT_EQ(std_vec(got.supports), std_vec(want.supports));
        EXPECT_EQ(std_vec(got.offsets), std_vec(want.offsets));
        EXPECT_EQ(std_vec(got.items), std_vec(want.items));
    }
}

}  // namespace
