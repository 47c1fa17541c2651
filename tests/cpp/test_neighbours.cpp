// Neighbour-table internals: the per-thread scratch keeps its invariant
// (all sums 0, nothing seen, not held) after rows that finish and rows that
// stop part-way, a second hold on one thread fails, rows keep the first
// maximum in first-touch order and come out ordered by column, and tables
// join their runs in row order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <stdexcept>
#include <vector>

#include "neighbours.hpp"

namespace {

using lodven::KnnScratch;
using lodven::ScoredId;
using lodven::Vec;
using lodven::knn_detail::RowBlock;

// Adds single entries (column, value), each as a one-entry row of scale 1.
void put(lodven::knn_detail::RowAdder& add, std::initializer_list<std::pair<std::int32_t, float>> entries) {
    for (const auto& [j, v] : entries) add.add_checked(&j, &v, 1, 1.0f);
}

void expect_clean(const KnnScratch& s) {
    EXPECT_FALSE(s.held);
    EXPECT_EQ(s.n_touched, 0u);
    EXPECT_TRUE(std::all_of(s.acc.begin(), s.acc.end(), [](float v) { return v == 0.0f && !std::signbit(v); }));
    EXPECT_TRUE(std::all_of(s.seen.begin(), s.seen.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(KnnScratch, RowSumsSelectsAndResets) {
    KnnScratch s;
    lodven::knn_detail::RunState run;
    RowBlock& out = run.out;
    // Row 2 of width 6: column 4 touched first, then 1, 5, 2 (the row
    // itself), 3 cancelling to zero; 4 and 1 tie at 3.
    lodven::knn_detail::gram_row(s, 2, 6, 6, 1, [](auto& add) {
        put(add, {{4, 1.0f}, {1, 3.0f}, {5, 0.5f}, {2, 9.0f}, {4, 2.0f}, {3, 1.0f}, {3, -1.0f}});
    }, run);
    ASSERT_EQ(out.counts, (Vec<std::uint32_t>{1}));
    EXPECT_EQ(out.cols[0], 4);  // first maximum in first-touch order, not the lower column
    EXPECT_EQ(out.vals[0], 3.0f);
    expect_clean(s);
    EXPECT_GE(s.acc.size(), 6u);

    lodven::knn_detail::gram_row(s, 2, 6, 6, 5, [](auto& add) {
        put(add, {{5, 0.5f}, {1, 3.0f}, {4, 3.0f}, {0, -2.0f}});
    }, run);
    EXPECT_EQ(out.counts[1], 4u);
    EXPECT_EQ(std::vector<std::int32_t>(out.cols.begin() + 1, out.cols.end()),
              (std::vector<std::int32_t>{0, 1, 4, 5}));
    EXPECT_EQ(std::vector<float>(out.vals.begin() + 1, out.vals.end()),
              (std::vector<float>{-2.0f, 3.0f, 3.0f, 0.5f}));
    expect_clean(s);
}

TEST(KnnScratch, RowThatStopsPartWayLeavesItClean) {
    KnnScratch s;
    lodven::knn_detail::RunState run;
    RowBlock& out = run.out;
    EXPECT_THROW(lodven::knn_detail::gram_row(s, 0, 100, 100, 3, [](auto& add) {
        put(add, {{7, 1.0f}, {50, 2.0f}, {99, -1.0f}});
        throw std::runtime_error("stop");
    }, run), std::runtime_error);
    expect_clean(s);
    // An id beyond the width stops the row before anything of that row is added.
    EXPECT_THROW(lodven::knn_detail::gram_row(s, 0, 100, 100, 3, [](auto& add) {
        put(add, {{7, 1.0f}});
        const std::int32_t ids[] = {8, 100, 9};
        const float vals[] = {1.0f, 1.0f, 1.0f};
        add.add_checked(ids, vals, 3, 1.0f);
    }, run), lodven::InternalFailure);
    expect_clean(s);
    EXPECT_TRUE(out.counts.empty());
    // The scratch serves the next row as if new; it never shrinks.
    lodven::knn_detail::gram_row(s, 0, 10, 10, 3, [](auto& add) { put(add, {{3, 1.0f}}); }, run);
    EXPECT_EQ(out.cols, (Vec<std::int32_t>{3}));
    EXPECT_EQ(s.acc.size(), 100u);
    expect_clean(s);
}

TEST(KnnScratch, SecondHoldOnOneThreadFails) {
    KnnScratch s;
    lodven::knn_detail::RunState run;
    RowBlock& out = run.out;
    EXPECT_THROW(lodven::knn_detail::gram_row(s, 0, 4, 4, 2, [&](auto& add) {
        put(add, {{1, 1.0f}});
        lodven::knn_detail::ScratchLease again(s, 4);
    }, run), lodven::InternalFailure);
    expect_clean(s);
}

TEST(KnnTable, JoinsRunsInRowOrderWhateverTheRunLength) {
    // More rows than one run; row r keeps column r + 1 (or nothing every
    // third row).
    const std::size_t n = 3 * lodven::knn_detail::kRowsPerRun + 5;
    const lodven::SimilarityCsr t = lodven::knn_detail::build_table(
        n, [](std::size_t r, lodven::knn_detail::RunState& run) {
            run.best.reset(5);
            if (r % 3 != 0) run.best.offer_one({static_cast<float>(r), 0});
            lodven::knn_detail::emit_row(
                run.best, [r](std::uint32_t) { return static_cast<std::int32_t>(r + 1); },
                run.sorted, run.out);
        });
    ASSERT_EQ(t.indptr.size(), n + 1);
    std::size_t at = 0;
    for (std::size_t r = 0; r < n; ++r) {
        ASSERT_EQ(t.indptr[r], static_cast<std::int64_t>(at));
        if (r % 3 != 0) {
            EXPECT_EQ(t.indices[at], static_cast<std::int32_t>(r + 1));
            EXPECT_EQ(t.data[at], static_cast<float>(r));
            ++at;
        }
    }
    EXPECT_EQ(t.indptr[n], static_cast<std::int64_t>(at));
}

TEST(KnnTopN, PositiveScoresOnlyLowestIdFirstAmongTies) {
    Vec<float> s = {0.0f, 2.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 2.0f,
                    std::numeric_limits<float>::infinity(), 1.0f, 5.0f};
    const std::int32_t excluded[] = {7, -1, 100};
    lodven::TopNResult r = lodven::positive_top_n(s, 2, excluded);
    EXPECT_EQ(r.ids, (Vec<std::int32_t>{5, 1}));  // +inf is positive; 7 excluded
    Vec<float> s2 = {0.0f, 2.0f, 2.0f};
    r = lodven::positive_top_n(s2, 1, {});
    EXPECT_EQ(r.ids, (Vec<std::int32_t>{1}));
}

}  // namespace
