#include "csr.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace lodven {

void SliceRowTexts::bad_row(std::size_t, std::int64_t start, std::int64_t end, std::size_t len,
                            std::source_location where) {
    const auto s = static_cast<std::uint64_t>(start), e = static_cast<std::uint64_t>(end);
    if (e < s) fail_slice_order(s, e, where);
    fail_slice_end(e, len, where);
}

void ExclusionRowTexts::bad_row(std::size_t, std::int64_t start, std::int64_t end, std::size_t len,
                                std::source_location where) {
    const auto s = static_cast<std::uint64_t>(start), e = static_cast<std::uint64_t>(end);
    if (s > len) fail_slice_start(s, len, where);
    if (e > len) fail_slice_end(e, len, where);
    fail_slice_order(s, e, where);
}

void TransactionRowTexts::bad_row(std::size_t row, std::int64_t start, std::int64_t end,
                                  std::size_t len, std::source_location where) {
    // A negative end passes the unsigned order test as a huge value.
    if (start < 0 || end < start)
        fail(fmt::format("indptr: row {} has the decreasing or negative range {}..{}", row, start,
                         end),
             where);
    fail(fmt::format("indptr: row {} ends at {}, past the {} entries of indices", row, end, len),
         where);
}

// ---------------------------------------------------------------------------
// CSR transpose: count, prefix sums, scatter of the rows in ascending order.
//
// Only the entries inside rows (positions 0 .. indptr[n_rows]-1 once indptr
// is known to start at 0 and not decrease) are counted and moved; anything in
// `indices` / `data` past the last row is ignored, so it never becomes a
// phantom output entry.
//
// The input arrays may be written by another thread while this runs, so the
// scatter re-checks every offset and id it reads instead of trusting the
// validation pass: every read and write stays in bounds whatever happens,
// and an inconsistency ends the call as an internal failure.
// ---------------------------------------------------------------------------

namespace {

// The offsets were validated before the scatter: a bad row there means the
// input changed during the call.
struct TransposeRowTexts {
    [[noreturn]] static void bad_row(std::size_t row, std::int64_t start, std::int64_t end,
                                     std::size_t len, std::source_location where) {
        fail(fmt::format("CSR transpose: row {} spans {}..{} outside 0..{} (input changed "
                         "during the call)",
                         row, start, end, len),
             where);
    }
};

using TransposeView = CsrView<std::int64_t, float, TransposeRowTexts>;

}  // namespace

std::size_t csr_transpose_bytes(std::size_t n_cols, std::size_t nnz) {
    // indptr (n_cols + 1) and the cursor (n_cols), 64-bit; an id and a value
    // per entry.
    const std::size_t per_col = 2 * sizeof(std::int64_t);
    const std::size_t per_entry = sizeof(std::int32_t) + sizeof(float);
    return checked_add(checked_add(checked_mul(n_cols, per_col), sizeof(std::int64_t)),
                       checked_mul(nnz, per_entry));
}

InteractionCsr csr_transpose(std::span<const std::int64_t> indptr,
                             std::span<const std::int32_t> indices,
                             std::span<const float> data, std::size_t n_rows,
                             std::size_t n_cols, std::size_t then_bytes) {
    // indptr must hold n_rows + 1 offsets.
    if (n_rows >= indptr.size()) fail_index(n_rows, indptr.size());

    const std::int64_t first = indptr[0];
    if (first != 0)
        fail(fmt::format("CSR transpose: indptr must start at 0, found {}", first));
    const std::uint64_t n_idx = indices.size();
    const std::uint64_t n_data = data.size();

    // Validate the offsets: non-decreasing, last within indices and data.
    std::int64_t prev = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::int64_t next = indptr[r + 1];
        if (next < prev)
            fail(fmt::format("CSR transpose: indptr decreases at row {} ({} after {})", r, next,
                             prev));
        prev = next;
    }
    const std::uint64_t nnz = static_cast<std::uint64_t>(prev);
    if (nnz > n_idx)
        fail(fmt::format("CSR transpose: indptr ends at {} but indices holds {} entries", nnz,
                         n_idx));
    if (nnz > n_data)
        fail(fmt::format("CSR transpose: indptr ends at {} but data holds {} entries", nnz,
                         n_data));
    // Output ids are int32 source rows: a non-empty row beyond that range
    // cannot be represented. (Such an indptr alone would take > 16 GiB.)
    constexpr std::uint64_t max_row = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

    ensure_memory_for(checked_add(csr_transpose_bytes(n_cols, nnz), then_bytes));

    // Count the entries of each column; the count of column c goes to
    // out_indptr[c + 1] so the prefix sum runs in place.
    InteractionCsr out;
    out.indptr = make_vec<std::int64_t>(checked_add(n_cols, 1), 0);
    std::int64_t* const optr = out.indptr.data();
    for (std::uint64_t j = 0; j < nnz; ++j) {
        const std::uint64_t c = static_cast<std::uint64_t>(static_cast<std::int64_t>(indices[j]));
        if (c >= n_cols) fail_index(c, n_cols);
        ++optr[c + 1];
    }
    for (std::size_t c = 0; c < n_cols; ++c) optr[c + 1] += optr[c];

    out.indices = make_vec<std::int32_t>(nnz, 0);
    out.data = make_vec<float>(nnz, 0.0f);
    Vec<std::int64_t> cursor = make_vec<std::int64_t>(n_cols, 0);
    if (n_cols != 0) std::memcpy(cursor.data(), optr, n_cols * sizeof(std::int64_t));

    // Scatter, re-reading the offsets and ids with bounds checks at use; the
    // rows are read through a view that ends at the validated nnz.
    const TransposeView rows{indptr.first(n_rows + 1), indices.first(nnz), data.first(nnz)};
    std::int32_t* const oidx = out.indices.data();
    float* const odat = out.data.data();
    std::uint64_t moved = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
        const CsrRow row = rows.row(r);
        if (!row.empty() && r > max_row) [[unlikely]]
            fail(fmt::format("CSR transpose: row {} does not fit an int32 id", r));
        for (std::size_t j = row.begin; j < row.end; ++j) {
            const std::uint64_t c = rows.id(j);
            if (c >= n_cols) [[unlikely]]
                fail_index(c, n_cols);
            const std::int64_t pos = cursor[c];
            if (pos >= optr[c + 1]) [[unlikely]]
                fail(fmt::format("CSR transpose: column {} overflows its slots (input changed "
                                 "during the call)",
                                 c));
            oidx[pos] = static_cast<std::int32_t>(r);
            odat[pos] = rows.data[j];
            cursor[c] = pos + 1;
        }
        moved += row.size();
    }
    // Without concurrent changes every slot is filled exactly once.
    if (moved != nnz) [[unlikely]]
        fail(fmt::format("CSR transpose: moved {} entries of {} (input changed during the call)",
                         moved, nnz));
    return out;
}

}  // namespace lodven
