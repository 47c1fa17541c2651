/*
 * Builds the k-nearest-neighbour tables and scores recommendations from them. keep_top_k passes
 * each row through a top-k stream on the pool, and build_table joins the per-run RowBlocks in row
 * order through join_blocks. ScratchLease brackets one row's use of a thread's co-occurrence
 * scratch: it grows the scratch and clears only the touched columns on exit. scatter_top_n
 * accumulates one user's scores across two CSR views, then positive_top_n removes excluded ids and
 * keeps the n best strictly positive scores.
 */
#include "neighbours.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace lodven {

namespace knn_detail {

ScratchLease::ScratchLease(KnnScratch& s, std::size_t width) : s_(s) {
    LODVEN_ENSURE(!s.held, "KNN scratch is already held by a row of this thread");
    if (s.acc.size() < width) {
        s.acc.resize(width, 0.0f);
        s.seen.resize(width, 0);
    }
    // The touched list needs width + 1 slots because RowAdder's branch-free scatter always writes
    // the next slot, even after the last distinct column.
    if (s.touched.size() < checked_add(width, 1)) s.touched.resize(width + 1);
    s.n_touched = 0;
    s.held = true;
}

// After a normal gram_row, n_touched is already 0 and this loop does nothing. After an exception,
// gram_row has set n_touched to the adder's count, so exactly those columns are reset.
ScratchLease::~ScratchLease() {
    float* const acc = s_.acc.data();
    std::uint8_t* const seen = s_.seen.data();
    for (std::size_t t = 0; t < s_.n_touched; ++t) {
        const std::uint32_t j = s_.touched[t];
        acc[j] = 0.0f;
        seen[j] = 0;
    }
    s_.n_touched = 0;
    s_.held = false;
}

// Ids at or past bound are ignored. For example, ids {3, 7, 12} with bound 10 give width 4, then
// 8, and 12 is skipped, so the result is 8.
std::size_t used_width(std::span<const std::int32_t> ids, std::size_t bound) {
    std::uint64_t width = 0;
    for (const std::int32_t id : ids) {
        const std::uint64_t j = csr_id(id);
        if (j < bound && j >= width) width = j + 1;
    }
    return static_cast<std::size_t>(width);
}

SimilarityCsr join_blocks(std::span<const RowBlock> blocks, std::size_t n_rows) {
    SimilarityCsr out;
    out.indptr = make_vec<std::int64_t>(checked_add(n_rows, 1));
    std::size_t nnz = 0, r = 0;
    // Each block's counts are turned into running offsets in row order. For example, counts {2, 0,
    // 3} give indptr 2, 2, 5 after the leading entry. A row total different from n_rows fails
    // before any column is copied.
    for (const RowBlock& b : blocks)
        for (std::uint32_t c : b.counts) {
            nnz += c;
            out.indptr[++r] = static_cast<std::int64_t>(nnz);
        }
    LODVEN_ENSURE(r == n_rows, "neighbour table: a run of rows is missing");
    out.indices.reserve(nnz);
    out.data.reserve(nnz);
    for (const RowBlock& b : blocks) {
        out.indices.insert(out.indices.end(), b.cols.begin(), b.cols.end());
        out.data.insert(out.data.end(), b.vals.begin(), b.vals.end());
    }
    return out;
}

}  // namespace knn_detail

SimilarityCsr keep_top_k(const InteractionView& m, std::size_t k) {
    if (m.indptr.empty()) fail("top-k: indptr is empty (it holds one offset per row plus one)");
    return knn_detail::build_table(m.n_rows(), [&](std::size_t r, knn_detail::RunState& run) {
        const CsrRow row = m.row(r);
        // The row length must fit 32 bits because each candidate's id is its position within the
        // row, stored as uint32.
        if (row.size() > std::numeric_limits<std::uint32_t>::max())
            fail(fmt::format("top-k: row {} holds {} entries", r, row.size()));
        const std::int32_t* const cols = m.indices.data() + row.begin;
        run.best.reset(k);
        for (std::size_t p = row.begin; p < row.end; ++p) {
            // Sign-extended, so a negative id is never the row.
            if (static_cast<std::int64_t>(m.indices[p]) == static_cast<std::int64_t>(r)) continue;
            // Using the position rather than the column lets ties settle by stored order. emit_row
            // then maps each position back through cols[t] and sorts the kept entries by column.
            run.best.offer_one({m.data[p], static_cast<std::uint32_t>(p - row.begin)});
        }
        knn_detail::emit_row(run.best, [cols](std::uint32_t t) { return cols[t]; }, run.sorted,
                             run.out);
    });
}

TopNResult positive_top_n(std::span<float> scores, std::size_t n,
                          std::span<const std::int32_t> excluded) {
    if (!excluded.empty()) mask_excluded(scores.data(), scores.size(), 0, excluded);
    Vec<ScoredId> cands;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] > 0.0f) cands.push_back({scores[i], static_cast<std::uint32_t>(i)});
    const std::size_t m = select_top_n(cands, n);
    TopNResult out;
    out.ids.reserve(m);
    out.scores.reserve(m);
    for (std::size_t t = 0; t < m; ++t) {
        out.ids.push_back(static_cast<std::int32_t>(cands[t].id));
        out.scores.push_back(cands[t].score);
    }
    return out;
}

TopNResult scatter_top_n(const InteractionView& outer, const InteractionView& inner, std::uint64_t user_id,
                         std::size_t n, const ExclusionCsr& excluded, std::size_t n_items) {
    const CsrRow ex = excluded.row(user_id);
    Vec<float> scores = make_vec<float>(n_items);
    float* const s = scores.data();
    const CsrRow row = outer.row(user_id);
    for (std::size_t p = row.begin; p < row.end; ++p) {
        const float a = outer.data[p];
        const CsrRow spread = inner.row(outer.id(p));
        for (std::size_t q = spread.begin; q < spread.end; ++q) {
            const std::uint64_t c = inner.id(q);
            // The index is checked before the write because scores holds exactly n_items slots.
            if (c >= n_items) [[unlikely]]
                fail_index(c, n_items);
            s[c] = s[c] + inner.data[q] * a;
        }
    }
    return positive_top_n(scores, n, excluded.indices.subspan(ex.begin, ex.size()));
}

}  // namespace lodven
