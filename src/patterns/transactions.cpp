#include "transactions.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "pool.hpp"

namespace lodven {

namespace {

// Room for ranks each chunk of ranked rows starts with, when nothing better
// is known.
constexpr std::size_t kChunkRanks = 81920;
// Rows up to this length are sorted by insertion; longer dense rows through
// a bitmap of the ranks.
constexpr std::size_t kInsertionSortRanks = 24;
// No row of the chunk lists an item twice.
constexpr std::size_t kNoRepeat = std::numeric_limits<std::size_t>::max();

std::size_t chunk_count(std::size_t n_rows) { return (n_rows + kChunkRows - 1) / kChunkRows; }

// ---------------------------------------------------------------------------
// Dense counting.
// ---------------------------------------------------------------------------

// Lists the non-zero columns of rows [r0, r1) into dc, unless the chunk is
// too dense for a list to pay (more than one non-zero byte in eight in a
// sample of its first rows, or a list outgrowing half the chunk's bytes).
// Returns whether dc holds the list.
bool list_nonzero_columns(const DenseTransactions& in, std::size_t r0, std::size_t r1,
                          ListedChunk& dc) {
    const std::size_t n_cols = in.n_cols;
    dc.listed = false;
    dc.cols.clear();
    dc.row_end.clear();
    // Entries of 4 bytes: at most half the chunk's bytes (and 32-bit ends).
    const std::size_t budget = std::min<std::size_t>((r1 - r0) * n_cols / 8, std::size_t{1} << 31);
    const std::size_t sample_rows = std::min<std::size_t>(r1 - r0, 64);
    std::size_t sample_nnz = 0;
    for (std::size_t r = r0; r < r0 + sample_rows; ++r) {
        const std::uint8_t* row = in.row(r);
        for (std::size_t j = 0; j < n_cols; ++j) sample_nnz += row[j] != 0;
    }
    if (sample_nnz * 8 > sample_rows * n_cols) return false;
    dc.row_end.reserve(r1 - r0);
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = in.row(r);
        std::size_t j = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        auto emit16 = [&](const __m128i v, std::size_t at) {
            unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) ^ 0xFFFFu;
            while (m != 0) {
                dc.cols.push_back(static_cast<std::uint32_t>(at + static_cast<std::size_t>(__builtin_ctz(m))));
                m &= m - 1;
            }
        };
        // 64 bytes per step: one test skips an all-zero block.
        for (; j + 64 <= n_cols; j += 64) {
            const __m128i* q = reinterpret_cast<const __m128i*>(row + j);
            const __m128i a = _mm_loadu_si128(q), b = _mm_loadu_si128(q + 1);
            const __m128i c = _mm_loadu_si128(q + 2), d = _mm_loadu_si128(q + 3);
            const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) continue;
            emit16(a, j);
            emit16(b, j + 16);
            emit16(c, j + 32);
            emit16(d, j + 48);
        }
        for (; j + 16 <= n_cols; j += 16)
            emit16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)), j);
#endif
        for (; j < n_cols; ++j)
            if (row[j] != 0) dc.cols.push_back(static_cast<std::uint32_t>(j));
        if (dc.cols.size() > budget) {
            dc.cols = Vec<std::uint32_t>();
            dc.row_end = Vec<std::uint32_t>();
            return false;
        }
        dc.row_end.push_back(static_cast<std::uint32_t>(dc.cols.size()));
    }
    dc.listed = true;
    return true;
}

// Counts the non-zero bytes per column of chunk ci into cc (16-bit counters:
// a chunk has at most 8192 rows). A sparse chunk is read once: its non-zero
// columns are listed (sixteen bytes at a time, skipping zero blocks),
// counted, and kept in dc for the ranked rows. A dense chunk (or one whose
// list would outgrow half its bytes) is counted column by column and scanned
// again later.
void count_dense_chunk(const DenseTransactions& in, std::size_t ci, std::uint16_t* cc,
                       ListedChunk& dc) {
    const std::size_t r0 = ci * kChunkRows, r1 = std::min(in.n_rows, r0 + kChunkRows);
    const std::size_t n_cols = in.n_cols;
    std::fill(cc, cc + n_cols, 0);
    if (list_nonzero_columns(in, r0, r1, dc)) {
        for (std::uint32_t j : dc.cols) ++cc[j];
        return;
    }
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = in.row(r);
        for (std::size_t j = 0; j < n_cols; ++j) cc[j] += row[j] != 0;
    }
}

// Column supports: each block of chunks adds its chunk counts into its own
// 64-bit array, and the blocks' arrays are summed under a lock.
Vec<std::uint64_t> count_dense(const DenseTransactions& in, Vec<ListedChunk>& listed) {
    const std::size_t n_cols = in.n_cols;
    const std::size_t n_chunks = chunk_count(in.n_rows);
    listed = Vec<ListedChunk>(n_chunks);
    Vec<std::uint64_t> counts = make_vec<std::uint64_t>(n_cols);
    std::mutex mu;
    parallel_blocks(n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
        Vec<std::uint64_t> acc = make_vec<std::uint64_t>(n_cols);
        Vec<std::uint16_t> c16 = make_vec<std::uint16_t>(n_cols);
        for (std::size_t ci = c0; ci < c1; ++ci) {
            count_dense_chunk(in, ci, c16.data(), listed[ci]);
            for (std::size_t j = 0; j < n_cols; ++j) acc[j] += c16[j];
        }
        std::lock_guard<std::mutex> g(mu);
        for (std::size_t j = 0; j < n_cols; ++j) counts[j] += acc[j];
    });
    return counts;
}

// ---------------------------------------------------------------------------
// CSR counting.
// ---------------------------------------------------------------------------

// 1 + the largest id below n_cols among the entries of `indices`, inside a
// row or not (0 when there is none). Blocks of entries in parallel.
std::size_t csr_id_span(const CsrTransactions& in) {
    const std::size_t nnz = in.rows.indices.size();
    std::atomic<std::uint64_t> span{0};
    parallel_blocks(nnz, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
        std::uint64_t top = 0;
        for (std::size_t k = b; k < e; ++k) {
            const std::uint64_t id = in.rows.id(k);
            if (id < in.n_cols && id + 1 > top) top = id + 1;
        }
        std::uint64_t seen = span.load(std::memory_order_relaxed);
        while (top > seen && !span.compare_exchange_weak(seen, top, std::memory_order_relaxed)) {
        }
    });
    return static_cast<std::size_t>(span.load());
}

// Adds one to c[id] for every id below `n_ids` in rows [r0, r1).
template <class Count>
void count_csr_rows(const CsrTransactions& in, std::size_t n_ids, std::size_t r0, std::size_t r1, Count* c) {
    for (std::size_t r = r0; r < r1; ++r) {
        const CsrRow row = in.rows.row(r);
        for (std::size_t k = row.begin; k < row.end; ++k) {
            const std::uint64_t id = in.rows.id(k);
            if (id < n_ids) ++c[id];
        }
    }
}

// Supports of the ids below `n_ids` over the rows: each block of rows counts
// into its own array (a row range holds fewer than 2^31 entries, so 32 bits
// suffice), then the blocks are summed. Few blocks for many columns, to
// bound the memory.
Vec<std::uint64_t> count_csr(const CsrTransactions& in, std::size_t n_ids) {
    const std::size_t n_rows = in.rows.n_rows();
    Vec<std::uint64_t> counts = make_vec<std::uint64_t>(n_ids);
    std::size_t n_blocks = std::min<std::size_t>(pool_threads(), chunk_count(n_rows));
    n_blocks = std::min<std::size_t>(n_blocks,
                                     std::max<std::size_t>(1, (std::size_t{1} << 26) / std::max<std::size_t>(n_ids, 1)));
    n_blocks = std::max<std::size_t>(n_blocks, 1);
    if (n_blocks == 1) {
        count_csr_rows(in, n_ids, 0, n_rows, counts.data());
        return counts;
    }
    Vec<Vec<std::uint32_t>> local(n_blocks);
    parallel_each(n_blocks, [&](std::size_t bi) {
        local[bi] = make_vec<std::uint32_t>(n_ids);
        count_csr_rows(in, n_ids, n_rows * bi / n_blocks, n_rows * (bi + 1) / n_blocks, local[bi].data());
    });
    for (const auto& l : local)
        for (std::size_t j = 0; j < n_ids; ++j) counts[j] += l[j];
    return counts;
}

// Supports of the ids below `n_ids` over every entry of `indices`, inside a
// row or not.
Vec<std::uint64_t> count_csr_entries(const CsrTransactions& in, std::size_t n_ids) {
    Vec<std::uint64_t> counts = make_vec<std::uint64_t>(n_ids);
    const std::size_t nnz = in.rows.indices.size();
    for (std::size_t k = 0; k < nnz; ++k) {
        const std::uint64_t id = in.rows.id(k);
        if (id < n_ids) ++counts[id];
    }
    return counts;
}

// ---------------------------------------------------------------------------
// Ranked rows.
// ---------------------------------------------------------------------------

// Sorts the last row of rc (from `start`) ascending and records its end.
// Dense ranks are distinct: short rows are sorted by insertion, long ones
// through `bits`, a zeroed bitmap of every rank (left zeroed again).
void finish_dense_row(RankedChunk& rc, std::size_t start, std::uint64_t* bits, std::size_t n_words) {
    const std::size_t len = rc.ranks.size() - start;
    std::uint32_t* path = rc.ranks.data() + start;
    if (len <= kInsertionSortRanks) {
        insertion_sort(path, len, [](std::uint32_t x, std::uint32_t y) { return x < y; });
    } else {
        for (std::size_t k = 0; k < len; ++k) bits[path[k] >> 6] |= std::uint64_t{1} << (path[k] & 63);
        std::size_t k = 0;
        for (std::size_t wi = 0; wi < n_words && k < len; ++wi) {
            std::uint64_t w = bits[wi];
            bits[wi] = 0;
            while (w != 0) {
                path[k++] = static_cast<std::uint32_t>(wi * 64 + static_cast<std::size_t>(__builtin_ctzll(w)));
                w &= w - 1;
            }
        }
        if (k != len) fail("row path lost ranks while sorting");
    }
}

// The ranks of a listed chunk's rows, from its column list; finish(start)
// ends each row.
template <class Finish>
void rank_listed_rows(const ListedChunk& dc, std::size_t n_rows, std::size_t n_cols,
                      const std::int32_t* rank_of, RankedChunk& rc, Finish&& finish) {
    if (dc.row_end.size() != n_rows) fail("column list of a chunk lost rows");
    std::size_t b = 0;
    for (std::size_t i = 0; i < n_rows; ++i) {
        const std::size_t e = dc.row_end[i];
        if (e < b || e > dc.cols.size()) [[unlikely]]
            fail_index(e, dc.cols.size());
        const std::size_t start = rc.ranks.size();
        for (std::size_t k = b; k < e; ++k) {
            const std::uint32_t j = dc.cols[k];
            if (j >= n_cols) [[unlikely]]
                fail_index(j, n_cols);
            const std::int32_t rk = rank_of[j];
            if (rk >= 0) rc.ranks.push_back(static_cast<std::uint32_t>(rk));
        }
        finish(start);
        b = e;
    }
}

// The ranks of dense rows [r0, r1), from their bytes (eight at a time,
// skipping zero words); finish(start) ends each row.
template <class Finish>
void rank_dense_rows(const DenseTransactions& in, std::size_t r0, std::size_t r1,
                     const std::int32_t* rank_of, RankedChunk& rc, Finish&& finish) {
    const std::size_t n_cols = in.n_cols;
    for (std::size_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = in.row(r);
        const std::size_t start = rc.ranks.size();
        std::size_t j = 0;
        for (; j + 8 <= n_cols; j += 8) {
            std::uint64_t w;
            std::memcpy(&w, row + j, 8);
            if (w == 0) continue;
            for (std::size_t q = 0; q < 8; ++q) {
                if (row[j + q] == 0) continue;
                const std::int32_t rk = rank_of[j + q];
                if (rk >= 0) rc.ranks.push_back(static_cast<std::uint32_t>(rk));
            }
        }
        for (; j < n_cols; ++j) {
            if (row[j] == 0) continue;
            const std::int32_t rk = rank_of[j];
            if (rk >= 0) rc.ranks.push_back(static_cast<std::uint32_t>(rk));
        }
        finish(start);
    }
}

// Dense chunk ci, from its column list when counting listed it (the list is
// then freed), else from its bytes.
RankedChunk read_dense_chunk(const DenseTransactions& in, std::size_t ci, ListedChunk* listed,
                             const FrequentItemRanking& ranking, RowOrder order) {
    const std::int32_t* rank_of = ranking.rank_of_item.data();
    const std::size_t r0 = ci * kChunkRows, r1 = std::min(in.n_rows, r0 + kChunkRows);
    const bool use_list = listed != nullptr && listed->listed;
    RankedChunk rc;
    rc.ranks.reserve(use_list ? listed->cols.size() : kChunkRanks);
    rc.ends.reserve(r1 - r0);
    const std::size_t n_words = order == RowOrder::ascending ? (ranking.n_frequent + 63) / 64 : 0;
    Vec<std::uint64_t> bits = make_vec<std::uint64_t>(n_words);
    auto finish = [&](std::size_t start) {
        if (order == RowOrder::ascending) finish_dense_row(rc, start, bits.data(), n_words);
        rc.ends.push_back(rc.ranks.size());
    };
    if (use_list) {
        rank_listed_rows(*listed, r1 - r0, in.n_cols, rank_of, rc, finish);
        *listed = ListedChunk();
    } else {
        rank_dense_rows(in, r0, r1, rank_of, rc, finish);
    }
    return rc;
}

// CSR chunk ci. With `stop_at_repeat` (ascending rows only), the first row
// that lists a frequent item twice ends the chunk: its row goes to
// repeat_row and the rank to repeat_rank.
RankedChunk read_csr_chunk(const CsrTransactions& in, std::size_t ci,
                           const FrequentItemRanking& ranking, RowOrder order, bool stop_at_repeat,
                           std::size_t& repeat_row, std::uint32_t& repeat_rank) {
    const std::int32_t* rank_of = ranking.rank_of_item.data();
    const std::uint64_t n_ids = ranking.rank_of_item.size();  // at most n_cols
    const std::size_t n_rows = in.rows.n_rows();
    const std::size_t r0 = ci * kChunkRows, r1 = std::min(n_rows, r0 + kChunkRows);
    RankedChunk rc;
    // Room for the chunk's entries, at most kChunkRanks up front. The offsets
    // are read here only for this hint; every row is read and checked below.
    const std::int64_t hint = static_cast<std::int64_t>(load_once(in.rows.indptr.data() + r1)) -
                              static_cast<std::int64_t>(load_once(in.rows.indptr.data() + r0));
    rc.ranks.reserve(hint > 0 ? std::min<std::size_t>(static_cast<std::size_t>(hint), kChunkRanks) : 0);
    rc.ends.reserve(r1 - r0);
    repeat_row = kNoRepeat;
    for (std::size_t r = r0; r < r1; ++r) {
        const CsrRow row = in.rows.row(r);
        const std::size_t start = rc.ranks.size();
        for (std::size_t k = row.begin; k < row.end; ++k) {
            const std::uint64_t id = in.rows.id(k);
            if (id >= n_ids) continue;
            const std::int32_t rk = rank_of[id];
            if (rk >= 0) rc.ranks.push_back(static_cast<std::uint32_t>(rk));
        }
        if (order == RowOrder::ascending) {
            const std::size_t len = rc.ranks.size() - start;
            std::uint32_t* path = rc.ranks.data() + start;
            sort_small_u32(path, len);
            if (stop_at_repeat) {
                for (std::size_t k = 1; k < len; ++k) {
                    if (path[k] == path[k - 1]) {
                        repeat_row = r;
                        repeat_rank = path[k];
                        return rc;
                    }
                }
            }
        }
        rc.ends.push_back(rc.ranks.size());
    }
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// The reader.
// ---------------------------------------------------------------------------

TransactionReader::TransactionReader(const DenseTransactions& dense)
    : dense_(true), dense_input_(dense) {
    if (empty()) return;
    if (dense.data == nullptr) fail("dense transactions without data");
    checked_mul(dense.n_rows, dense.n_cols);
    if (dense.n_cols > std::numeric_limits<std::uint32_t>::max())
        overflow_error("dense transactions: too many columns");
}

TransactionReader::TransactionReader(const CsrTransactions& csr) : dense_(false), csr_input_(csr) {}

TransactionReader::~TransactionReader() = default;
TransactionReader::TransactionReader(TransactionReader&&) noexcept = default;
TransactionReader& TransactionReader::operator=(TransactionReader&&) noexcept = default;

bool TransactionReader::empty() const {
    if (dense_) return dense_input_.n_rows == 0 || dense_input_.n_cols == 0;
    return csr_input_.n_cols == 0 || csr_input_.rows.indptr.size() < 2;
}

std::size_t TransactionReader::n_rows() const {
    return dense_ ? dense_input_.n_rows : csr_input_.rows.n_rows();
}

std::size_t TransactionReader::n_cols() const {
    return dense_ ? dense_input_.n_cols : static_cast<std::size_t>(csr_input_.n_cols);
}

std::size_t TransactionReader::item_span() {
    if (dense_ || empty()) return n_cols();
    if (!span_) {
        // Ids at or past the largest one the entries hold occur nowhere. The
        // scan costs one read of `indices`, paid only where it is smaller
        // than the per-item tables it spares.
        const std::size_t n_ids = n_cols();
        span_ = n_ids > csr_input_.rows.indices.size() ? csr_id_span(csr_input_) : n_ids;
    }
    return *span_;
}

Vec<std::uint64_t> TransactionReader::count_items(CsrCount counting) {
    return count_ids(item_span(), counting);
}

Vec<std::uint64_t> TransactionReader::count_ids(std::size_t n_ids, CsrCount counting) {
    if (empty()) return make_vec<std::uint64_t>(n_ids);
    if (dense_) return count_dense(dense_input_, listed_);
    if (counting == CsrCount::WholeArray) return count_csr_entries(csr_input_, n_ids);
    return count_csr(csr_input_, n_ids);
}

std::optional<FrequentItemRanking> TransactionReader::rank_items(std::uint64_t min_count,
                                                                 CsrCount counting) {
    // A min_count of 0 makes every id below n_cols frequent, those that occur
    // nowhere included: the ranking then spans them all, and a call whose
    // tables cannot all be held is refused before the first one is filled.
    std::size_t n_ids = item_span();
    if (min_count == 0 && n_ids < n_cols()) {
        n_ids = n_cols();
        ensure_memory_for(ranking_bytes(n_ids, n_ids));
    }
    return rank_frequent_items(count_ids(n_ids, counting), min_count, n_ids);
}

std::size_t TransactionReader::n_chunks() const { return empty() ? 0 : chunk_count(n_rows()); }

void TransactionReader::check_ranking(const FrequentItemRanking& ranking) const {
    const std::size_t n_ids = ranking.rank_of_item.size();
    if (dense_ ? n_ids != n_cols() : n_ids > n_cols())
        fail(fmt::format("ranking of {} item ids for {} columns", n_ids, n_cols()));
}

RankedChunk TransactionReader::read_chunk(std::size_t ci, const FrequentItemRanking& ranking,
                                          RowOrder order) {
    check_ranking(ranking);
    check_index(ci, n_chunks());
    if (dense_)
        return read_dense_chunk(dense_input_, ci, ci < listed_.size() ? &listed_[ci] : nullptr,
                                ranking, order);
    std::size_t repeat_row;
    std::uint32_t repeat_rank;
    return read_csr_chunk(csr_input_, ci, ranking, order, false, repeat_row, repeat_rank);
}

RankedRows TransactionReader::ranked_rows(const FrequentItemRanking& ranking,
                                          RepeatedItems repeated) {
    RankedRows out;
    out.n_rows = empty() ? 0 : n_rows();
    const std::size_t n = n_chunks();
    out.chunks = Vec<RankedChunk>(n);
    if (dense_ || repeated == RepeatedItems::keep) {
        parallel_each(n, [&](std::size_t ci) {
            out.chunks[ci] = read_chunk(ci, ranking, RowOrder::ascending);
        });
        listed_ = Vec<ListedChunk>();
        return out;
    }
    check_ranking(ranking);
    Vec<std::size_t> repeat_row = make_vec<std::size_t>(n, kNoRepeat);
    Vec<std::uint32_t> repeat_rank = make_vec<std::uint32_t>(n);
    parallel_each(n, [&](std::size_t ci) {
        out.chunks[ci] = read_csr_chunk(csr_input_, ci, ranking, RowOrder::ascending, true,
                                        repeat_row[ci], repeat_rank[ci]);
    });
    for (std::size_t ci = 0; ci < n; ++ci) {
        if (repeat_row[ci] == kNoRepeat) continue;
        value_error(fmt::format("indices: row {} lists item {} more than once", repeat_row[ci],
                                ranking.item_of_rank[repeat_rank[ci]]));
    }
    return out;
}

RowPaths join_nonempty_rows(RankedRows rows) {
    RowPaths out;
    std::size_t n_ranks = 0, n_paths = 0;
    for (const RankedChunk& c : rows.chunks) {
        n_ranks += c.ranks.size();
        std::uint64_t begin = 0;
        for (const std::uint64_t end : c.ends) {
            n_paths += end != begin;
            begin = end;
        }
    }
    out.ranks.reserve(n_ranks);
    out.ends.reserve(n_paths);
    for (RankedChunk& c : rows.chunks) {
        std::uint64_t begin = 0;
        for (const std::uint64_t end : c.ends) {
            if (end < begin || end > c.ranks.size()) [[unlikely]]
                fail_index(end, c.ranks.size());
            if (end != begin) {
                out.ranks.insert(out.ranks.end(), c.ranks.begin() + static_cast<std::ptrdiff_t>(begin),
                                 c.ranks.begin() + static_cast<std::ptrdiff_t>(end));
                out.ends.push_back(out.ranks.size());
            }
            begin = end;
        }
        c = RankedChunk();
    }
    return out;
}

}  // namespace lodven
