// The streaming miner's store: block lists cut back to a mark, the
// min_count rule, and the same itemsets whatever the chunking.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "miner.hpp"

namespace {

using namespace lodven;

TEST(StreamMiner, MinCountRule) {
    // The tests expect the fraction times the transaction count, rounded up: 0.5 of 3 gives 2 and
    // 1.5 of 4 gives 6; zero, negative and NaN fractions give 1, and infinite or huge ones
    // saturate at the uint64 maximum.
    EXPECT_EQ(stream_min_count(0.5, 3), 2u);
    EXPECT_EQ(stream_min_count(0.0, 3), 1u);
    EXPECT_EQ(stream_min_count(-2.0, 3), 1u);
    EXPECT_EQ(stream_min_count(std::nan(""), 3), 1u);
    EXPECT_EQ(stream_min_count(1.5, 4), 6u);
    EXPECT_EQ(stream_min_count(std::numeric_limits<double>::infinity(), 3),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(stream_min_count(1e300, 3), std::numeric_limits<std::uint64_t>::max());
}

TEST(StreamMiner, BlockListCutsBackToAMark) {
    BlockList<std::int32_t> b;
    for (int i = 0; i < 1500; ++i) b.push_back(i);  // two blocks
    const auto m = b.mark();
    for (int i = 0; i < 5000; ++i) b.push_back(-i);
    // Cutting to the mark drops all 5000 later entries, including those in blocks added after the
    // mark, so the last remaining entry is 1499.
    b.cut(m);
    ASSERT_EQ(b.size(), 1500u);
    EXPECT_EQ(b.blocks().back().back(), 1499);
}

TEST(StreamMiner, ChunkingDoesNotChangeTheResult) {
    // Transactions t = 0..199 holding items t % 5 and t % 7 (ids 0..6),
    // listed once in order and once interleaved in small chunks.
    std::vector<std::int64_t> txn;
    std::vector<std::int32_t> item;
    for (std::int64_t t = 0; t < 200; ++t) {
        // Transaction ids start at -100 and step by 3, so they are negative and not contiguous.
        txn.push_back(t * 3 - 100);
        item.push_back(static_cast<std::int32_t>(t % 5));
        txn.push_back(t * 3 - 100);
        item.push_back(static_cast<std::int32_t>(t % 7));
    }
    TransactionStream whole(7, 0), parts(7, 50);
    whole.add_chunk(txn, item);
    for (std::size_t k = 0; k < txn.size(); k += 3) {
        const std::size_t n = std::min<std::size_t>(3, txn.size() - k);
        // Chunks of three rows are fed from the end backwards, so a transaction's two rows can
        // land in different chunks and arrive in reverse order.
        parts.add_chunk(std::span(txn).subspan(txn.size() - k - n, n), std::span(item).subspan(txn.size() - k - n, n));
    }
    EXPECT_EQ(whole.n_transactions(), 200u);
    EXPECT_EQ(parts.n_rows(), whole.n_rows());
    for (StreamEngine e : {StreamEngine::fpgrowth, StreamEngine::eclat, StreamEngine::negfin}) {
        // A support of 0.02 over 200 transactions, checked for each engine.
        const StreamMined a = whole.mine(e, 0.02, std::nullopt), b = parts.mine(e, 0.02, std::nullopt);
        EXPECT_EQ(a.n_transactions, 200u);
        EXPECT_EQ(a.itemsets.supports, b.itemsets.supports);
        EXPECT_EQ(a.itemsets.items, b.itemsets.items);
        // With only seven item ids, more than seven itemsets means some multi-item sets were
        // found.
        EXPECT_GT(a.itemsets.supports.size(), 7u);
    }
    // After reset, even mining at support 0 reports no transactions.
    whole.reset();
    EXPECT_EQ(whole.n_transactions(), 0u);
    EXPECT_EQ(whole.mine(StreamEngine::eclat, 0.0, std::nullopt).n_transactions, 0u);
}

}  // namespace
