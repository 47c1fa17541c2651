// The transaction inputs of the itemset miners and the steps every miner
// starts with: count the support of every item, rank the frequent items
// (rank_frequent_items), and read each transaction as the ranks of its
// frequent items. A miner then builds its own structure from the ranked rows
// (a prefix tree, tid-bitsets, N-lists) and returns a FlatItemsets.
//
//     TransactionReader in(csr_or_dense);
//     if (in.empty()) return FlatItemsets{};           // no rows or no ids
//     auto ranking = in.rank_items(min_count);
//     if (!ranking) return FlatItemsets{};             // nothing frequent
//     RankedRows rows = in.ranked_rows(*ranking);
//
// Dense input is read in chunks of kChunkRows rows, each one contiguous block
// of the matrix. A sparse chunk (few non-zero bytes) is listed once while it
// is counted, and the ranked rows come from that list instead of a second
// pass over its bytes; the reader keeps the lists between the two steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"
#include "csr.hpp"
#include "itemsets.hpp"

namespace lodven {

// Transactions are read in chunks of this many rows.
inline constexpr std::size_t kChunkRows = 8192;

// n_rows x n_cols bytes, row-major (row stride n_cols); a non-zero byte means
// that the transaction holds the item.
struct DenseTransactions {
    const std::uint8_t* data = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;

    // Row t's n_cols bytes (t below n_rows).
    const std::uint8_t* row(std::size_t t) const { return data + t * n_cols; }
};

// Row t holds the ids of rows.row(t); ids not below n_cols, negative ones
// included, are skipped wherever ids are read.
struct CsrTransactions {
    TransactionRows rows;
    std::uint64_t n_cols = 0;
};

// Which entries of CSR input count toward an item's support (used for the
// ranking only; dense input counts the rows whose byte is non-zero).
enum class CsrCount {
    Rows,        // the entries inside the rows, in parallel over the rows
    WholeArray,  // every entry of `indices`, inside a row or not, on this thread
};

// The order of the ranks within a row that the reader hands out.
enum class RowOrder {
    ascending,  // sorted (most frequent item first)
    as_read,    // dense: by column; CSR: by entry
};

// What a CSR row that lists a frequent item more than once gives.
enum class RepeatedItems {
    keep,         // the rank as often as the id occurs
    value_error,  // ValueError "indices: row {} lists item {} more than once"
};

// The ranked rows of one chunk: row i of the chunk holds
// ranks[ends[i-1] .. ends[i]) (from 0 for i = 0), one end per row.
struct RankedChunk {
    Vec<std::uint32_t> ranks;
    Vec<std::uint64_t> ends;
};

// Every transaction as the ranks of its frequent items, ascending within a
// row, in chunks of kChunkRows rows in row order. Rows without a frequent
// item are empty.
struct RankedRows {
    Vec<RankedChunk> chunks;
    std::size_t n_rows = 0;

    // f(row index, ranks of the row) for every row, in row order.
    template <class F>
    void for_each_row(F&& f) const {
        std::size_t t = 0;
        for (const RankedChunk& c : chunks) {
            std::uint64_t begin = 0;
            for (const std::uint64_t end : c.ends) {
                if (end < begin || end > c.ranks.size()) [[unlikely]]
                    fail_index(end, c.ranks.size());
                f(t++, std::span<const std::uint32_t>(c.ranks.data() + begin, end - begin));
                begin = end;
            }
        }
    }
};

// The rows that hold a frequent item, one after another: row i holds
// ranks[ends[i-1] .. ends[i]) (from 0 for i = 0).
struct RowPaths {
    Vec<std::uint32_t> ranks;
    Vec<std::uint64_t> ends;
};

// Joins the chunks into one list, leaving the empty rows out (each chunk is
// freed once copied).
RowPaths join_nonempty_rows(RankedRows rows);

// The non-zero columns of a sparse dense chunk, listed while it is counted
// and used up when its rows are ranked.
struct ListedChunk {
    bool listed = false;
    Vec<std::uint32_t> cols;     // column ids of the non-zero bytes, row after row
    Vec<std::uint32_t> row_end;  // end of each row in cols
};

class TransactionReader {
public:
    // Non-empty dense input must have data, a byte count that fits memory
    // and at most 2^32 - 1 columns (OverflowError otherwise).
    explicit TransactionReader(const DenseTransactions& dense);
    explicit TransactionReader(const CsrTransactions& csr);
    ~TransactionReader();
    TransactionReader(TransactionReader&&) noexcept;
    TransactionReader& operator=(TransactionReader&&) noexcept;

    // No rows or no item ids (dense: a zero dimension; CSR: n_cols 0 or an
    // indptr of fewer than two entries): the miners' empty result, at once.
    bool empty() const;
    std::size_t n_rows() const;
    std::size_t n_cols() const;

    // The item ids that counts and rankings cover: 0 .. item_span() - 1.
    // n_cols for dense input. For CSR input whose n_cols exceeds its number
    // of entries, 1 + the largest id below n_cols that `indices` holds (0 when
    // none): the ids past it occur nowhere, so per-item tables follow the
    // data instead of a caller's n_cols (three transactions with n_cols =
    // 2^31 filled 16 GB of counts). n_cols otherwise. Found on first use.
    std::size_t item_span();

    // The support of every item id below item_span(): for dense input the
    // rows whose byte is non-zero, for CSR input as `counting` says (an id
    // listed twice counts twice). A malformed CSR row range is an internal
    // failure.
    Vec<std::uint64_t> count_items(CsrCount counting = CsrCount::Rows);

    // The counts, then rank_frequent_items; absent when no item reaches
    // `min_count`. The ranking spans item_span() ids (ids past it are not
    // frequent), or all n_cols ids when min_count is 0, since every id is
    // frequent then; a span whose ranking cannot be held is a MemoryError
    // before any table is filled.
    std::optional<FrequentItemRanking> rank_items(std::uint64_t min_count,
                                                  CsrCount counting = CsrCount::Rows);

    // The rows are read in chunks of kChunkRows rows: chunk ci holds the rows
    // from ci * kChunkRows on. A chunk covers whole 128-bit tidset words, so
    // chunks handled by different tasks never share a word.
    std::size_t n_chunks() const;

    // Chunk ci as the ranks of its rows' frequent items (rank_of_item, -1
    // left out), one end per row, in `order`. The ranking covers n_cols ids
    // (dense) or at most n_cols (CSR; the ids past its span are skipped). Dense rows never repeat a rank;
    // CSR rows keep a rank as often as its id occurs. Distinct chunks may be
    // read by parallel tasks; after count_items each chunk is read at most
    // once (a sparse dense chunk's column list is used up). The CSR row
    // ranges are read and checked again: the caller's arrays may have
    // changed since counting.
    RankedChunk read_chunk(std::size_t ci, const FrequentItemRanking& ranking, RowOrder order);

    // Every chunk, ascending, read in parallel. With RepeatedItems::value_error
    // a CSR row that lists a frequent item twice raises the ValueError (the
    // first such row of the first chunk that has one).
    RankedRows ranked_rows(const FrequentItemRanking& ranking,
                           RepeatedItems repeated = RepeatedItems::keep);

private:
    // count_items over the ids below n_ids.
    Vec<std::uint64_t> count_ids(std::size_t n_ids, CsrCount counting);
    // A ranking of the width read_chunk accepts, or an internal failure.
    void check_ranking(const FrequentItemRanking& ranking) const;

    bool dense_;
    DenseTransactions dense_input_;
    CsrTransactions csr_input_;
    // Column lists of the sparse dense chunks, from counting to ranking.
    Vec<ListedChunk> listed_;
    // item_span(), once found.
    std::optional<std::size_t> span_;
};

}  // namespace lodven
