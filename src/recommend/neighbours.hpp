// Neighbour tables of the item- and user-based nearest-neighbour models and
// the parts their recommenders share: pruning a similarity CSR to the k best
// off-diagonal entries per row, the co-occurrence rows accumulated in a
// per-thread scratch, the parallel assembly of the table in row order, and
// the recommenders' scoring loop with its selection of the n best strictly
// positive scores.
//
// A neighbour table (`SimilarityCsr`) holds at most k entries per row, never
// the row itself, columns ascending as signed 32-bit ids. Every row is
// computed start to finish by one task, so a table does not depend on the
// number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "common.hpp"
#include "csr.hpp"
#include "pool.hpp"
#include "topn.hpp"

namespace lodven {

using SimilarityCsr = InteractionCsr;

// The per-thread accumulator of the co-occurrence rows. Between rows every
// `acc` entry is 0.0 and every `seen` entry 0; a row resets only the columns
// it touched, so its cost follows the products it adds, not the width.
struct KnnScratch {
    Vec<float> acc;                // running sums of the current row, one per column
    Vec<std::uint8_t> seen;        // 1 for a column touched in the current row
    Vec<std::uint32_t> touched;    // columns in first-touch order (width + 1 slots)
    Vec<std::uint32_t> row_ids;    // the ids of the source row being added, read once
    std::size_t n_touched = 0;
    bool held = false;             // a row of this thread is using it
};

// `itemknn_top_k` and `userknn_top_k`: the k largest off-diagonal entries of
// every row of m (len(indptr) - 1 rows), ordered by column. Column ids are
// not bounded; an entry is diagonal when its id, sign-extended, equals the
// row number. k = 1 keeps the first maximum in stored order; NaN values rank
// below every number. An empty indptr or a malformed row is an internal
// failure. Runs on the pool.
SimilarityCsr keep_top_k(const InteractionView& m, std::size_t k);

// The n best items of a score row among those with a score strictly above
// zero (NaN never qualifies) and not listed in `excluded` (ids outside the
// row change nothing), best first; n = 1 gives the lowest id among the
// maxima.
TopNResult positive_top_n(std::span<float> scores, std::size_t n,
                          std::span<const std::int32_t> excluded);

// The scoring loop of both recommenders, on the calling thread: for each
// stored entry (j, a) of row `user_id` of `outer` and each stored entry
// (c, v) of row j of `inner`, score[c] = score[c] + v * a (the product
// rounded to float32 first), rows and entries in stored order; an id c at
// or past n_items is an internal failure. Then positive_top_n of the scores
// over the user's row of `excluded`. Item KNN spreads the user's
// interactions over their items' neighbours (outer: the interactions,
// inner: the neighbour table); user KNN sums the neighbours' interactions
// (outer: the neighbour table, inner: the interactions).
TopNResult scatter_top_n(const InteractionView& outer, const InteractionView& inner, std::uint64_t user_id,
                         std::size_t n, const ExclusionCsr& excluded, std::size_t n_items);

namespace knn_detail {

// The rows of a run of consecutive table rows: entry counts, then columns
// and values row after row.
struct RowBlock {
    Vec<std::uint32_t> counts;
    Vec<std::int32_t> cols;
    Vec<float> vals;
};

// Appends the candidates a stream kept (ids are positions in the candidate
// order, which settled ties) to `out`, ordered by column, `col_of(position)`
// giving a candidate's column. `sorted` is scratch.
template <class ColOf>
void emit_row(const TopNStream& kept, ColOf&& col_of, Vec<ScoredId>& sorted, RowBlock& out);

// The per-task state of a run of rows: its output and its selection.
struct RunState {
    RowBlock out;
    TopNStream best{NonFinite::Keep};
    Vec<ScoredId> sorted;
};

// Runs row(r, run) for r in [0, n_rows) on the pool, in fixed runs of rows,
// and joins the runs in row order into the table.
template <class RowFn>
SimilarityCsr build_table(std::size_t n_rows, RowFn&& row);

// Holds a thread's scratch for one row: widens it to `width` columns on
// entry (it never shrinks) and, on every exit, restores the invariant by
// clearing the touched columns. A second hold on the same thread is an
// internal failure.
class ScratchLease {
public:
    ScratchLease(KnnScratch& s, std::size_t width);
    ~ScratchLease();
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

private:
    KnnScratch& s_;
};

// One co-occurrence row r: `products(adder)` adds the source rows in the
// row's order through the RowAdder below; the sums run in float32. Ids must
// lie below `id_bound` (the row width of the table); the scratch spans only
// `width` <= id_bound columns, one past the largest id the operand holds, so
// its size follows the data rather than the declared count.
// Candidates are the touched columns other than r whose sum is not 0.0 (NaN
// included), in first-touch order; the k best go to `out` by column.
template <class Products>
void gram_row(KnnScratch& s, std::size_t r, std::size_t width, std::size_t id_bound, std::size_t k,
              Products&& products, RunState& run);

}  // namespace knn_detail

// ---------------------------------------------------------------------------
// Templates.
// ---------------------------------------------------------------------------

namespace knn_detail {

template <class ColOf>
void emit_row(const TopNStream& kept, ColOf&& col_of, Vec<ScoredId>& sorted, RowBlock& out) {
    const std::span<const ScoredId> best = kept.kept();
    sorted.assign(best.begin(), best.end());
    std::sort(sorted.begin(), sorted.end(),
              [&](const ScoredId& a, const ScoredId& b) { return col_of(a.id) < col_of(b.id); });
    for (const ScoredId& c : sorted) {
        out.cols.push_back(col_of(c.id));
        out.vals.push_back(c.score);
    }
    out.counts.push_back(static_cast<std::uint32_t>(sorted.size()));
}

SimilarityCsr join_blocks(std::span<const RowBlock> blocks, std::size_t n_rows);

// Rows per task: small enough to balance skewed rows, large enough that a
// run's buffers amortise.
constexpr std::size_t kRowsPerRun = 16;

template <class RowFn>
SimilarityCsr build_table(std::size_t n_rows, RowFn&& row) {
    const std::size_t n_runs = n_rows / kRowsPerRun + (n_rows % kRowsPerRun != 0);
    Vec<RowBlock> runs(n_runs);
    parallel_each(n_runs, [&](std::size_t b) {
        RunState run;
        const std::size_t r1 = std::min(n_rows, (b + 1) * kRowsPerRun);
        run.out.counts.reserve(r1 - b * kRowsPerRun);
        for (std::size_t r = b * kRowsPerRun; r < r1; ++r) row(r, run);
        runs[b] = std::move(run.out);
    });
    return join_blocks(runs, n_rows);
}

// One past the largest id below `bound` among `ids` (0 when there is none):
// the scratch width of a table whose columns are those ids.
std::size_t used_width(std::span<const std::int32_t> ids, std::size_t bound);

// How many source rows ahead the gram rows fetch.
constexpr std::size_t kPrefetchAhead = 4;

// Asks for the first cache lines of row `id` of m (ids and values); an id
// without a row, or offsets outside the arrays, fetch nothing. A hint only:
// the row is read, checked, when its turn comes.
inline void prefetch_row(const InteractionView& m, std::int32_t id) {
    const std::uint64_t r = csr_id(id);
    if (r >= m.n_rows()) return;
    const std::uint64_t at = static_cast<std::uint64_t>(load_once(m.indptr.data() + r));
    if (at >= m.indices.size() || at >= m.data.size()) return;
    __builtin_prefetch(m.indices.data() + at);
    __builtin_prefetch(m.indices.data() + at + 16);
    __builtin_prefetch(m.data.data() + at);
    __builtin_prefetch(m.data.data() + at + 16);
}

// The scatter of source rows into a held scratch: acc[j] = acc[j] + v * a
// for each entry (j, v) of the row in stored order, the product rounded to
// float32 before the sum (no fused step). First touches are recorded without
// a branch: the column goes to the next slot of `touched` always and stays
// there only when it was not seen (one spare slot takes the write after the
// last distinct column).
class RowAdder {
public:
    RowAdder(KnnScratch& s, std::size_t width, std::size_t id_bound)
        : acc_(s.acc.data()), seen_(s.seen.data()), touched_(s.touched.data()), s_(s),
          limit_(static_cast<std::uint32_t>(std::min<std::size_t>(width, std::size_t{1} << 31))),
          id_bound_(id_bound) {}

    // A row whose ids come from the caller: each id is read once into the
    // scratch and checked below the scratch width before anything is added.
    void add_checked(const std::int32_t* ids, const float* vals, std::size_t len, float a) {
        if (s_.row_ids.size() < len) s_.row_ids.resize(len);
        std::uint32_t* const copy = s_.row_ids.data();
        std::uint32_t bad = 0;
        for (std::size_t q = 0; q < len; ++q) {
            const std::uint32_t j = static_cast<std::uint32_t>(ids[q]);
            copy[q] = j;
            bad |= static_cast<std::uint32_t>(j >= limit_);
        }
        if (bad) [[unlikely]]
            for (std::size_t q = 0; q < len; ++q)
                if (copy[q] >= limit_) bad_id(csr_id(static_cast<std::int32_t>(copy[q])));
        scatter(copy, vals, len, a);
    }
    // A row whose ids the engine made itself, all below the scratch width.
    void add_trusted(const std::int32_t* ids, const float* vals, std::size_t len, float a) {
        scatter(ids, vals, len, a);
    }
    std::size_t touched() const { return nt_; }

private:
    // An id at or past the scratch width: beyond the table's width, or (when
    // another thread rewrote the operand since the width was measured) beyond
    // the ids it held.
    [[noreturn]] void bad_id(std::uint64_t j) const {
        if (j >= id_bound_) fail_index(j, id_bound_);
        fail(fmt::format("KNN: column {} lies past the ids the operand held (it changed during "
                         "the call)",
                         j));
    }

    template <class Id>
    void scatter(const Id* ids, const float* vals, std::size_t len, float a) {
        float* const acc = acc_;
        std::uint8_t* const seen = seen_;
        std::uint32_t* const touched = touched_;
        std::size_t nt = nt_;
#pragma GCC unroll 4
        for (std::size_t q = 0; q < len; ++q) {
            const std::uint32_t j = static_cast<std::uint32_t>(ids[q]);
            const float product = vals[q] * a;
            touched[nt] = j;
            nt += seen[j] ^ 1u;
            seen[j] = 1;
            acc[j] = acc[j] + product;
        }
        nt_ = nt;
    }

    float* acc_;
    std::uint8_t* seen_;
    std::uint32_t* touched_;
    KnnScratch& s_;
    std::uint32_t limit_;
    std::size_t id_bound_;
    std::size_t nt_ = 0;
};

template <class Products>
void gram_row(KnnScratch& s, std::size_t r, std::size_t width, std::size_t id_bound, std::size_t k,
              Products&& products, RunState& run) {
    ScratchLease lease(s, width);
    RowAdder adder(s, width, id_bound);
    try {
        products(adder);
    } catch (...) {
        s.n_touched = adder.touched();
        throw;
    }
    float* const acc = s.acc.data();
    std::uint8_t* const seen = s.seen.data();
    std::uint32_t* const touched = s.touched.data();
    const std::size_t nt = adder.touched();
    // Candidates in first-touch order, clearing the touched columns on the
    // way (the scratch is then back to its invariant; the lease finds
    // nothing left to clear).
    run.best.reset(k);
    for (std::size_t t = 0; t < nt; ++t) {
        const std::uint32_t j = touched[t];
        const float v = acc[j];
        acc[j] = 0.0f;
        seen[j] = 0;
        if (j != r && v != 0.0f) run.best.offer_one({v, static_cast<std::uint32_t>(t)});
    }
    s.n_touched = 0;
    emit_row(run.best, [touched](std::uint32_t t) { return static_cast<std::int32_t>(touched[t]); },
             run.sorted, run.out);
}

}  // namespace knn_detail

}  // namespace lodven
