// Sparse matrices in CSR form: the owning InteractionCsr, its transpose, and
// CsrView, the one borrowed view through which every engine reads the rows
// of CSR input.
//
// The module reads these kinds of CSR input:
//   - InteractionView: int64 offsets, int32 ids, float32 values (ALS, EASE,
//     the neighbour models, csr_transpose);
//   - InteractionIds: the same without values (BPR, FM, FPMC, LightGCN,
//     SVD++'s lists, the ranking metrics);
//   - ExclusionCsr: int64 offsets, int32 ids (items never to recommend, and
//     the interactions SVD++ scores with);
//   - TransactionRows: int32 offsets, int32 ids (the CSR itemset miners).
// An engine whose rows fail with texts of its own names them in a Texts
// class of its own (FPMC's steps, NMF's numerators) on the same view.
// Their arrays usually belong to Python objects that other threads may write
// while the interpreter lock is released. So the view reads each offset of a
// row exactly once (a relaxed load), checks the copies against the entry
// arrays, and hands out only checked positions; nothing unchecked is read
// again. A caller that must act between the read and the checks (a sampler
// that skips an empty row before drawing from it) takes the offsets with
// `offsets` and passes the same copies to `check_row`. Ids are not checked
// here: each caller tests them against its own count (`id` reads one once;
// csr_id makes a negative id fail that test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <source_location>
#include <span>
#include <type_traits>

#include "common.hpp"

namespace lodven {

// What a row whose end offset lies below its start means to the caller.
enum class ReversedRow {
    empty,    // a row without entries
    failure,  // an internal failure
};

// A checked row: positions [begin, end) of the entry arrays.
struct CsrRow {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool empty() const { return end == begin; }
};

// An id of `indices` as an unsigned 64-bit value after sign extension: a
// negative id becomes huge, so a single unsigned test against a count
// rejects every id outside 0..count-1.
inline std::uint64_t csr_id(std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// ---------------------------------------------------------------------------
// Failure texts, one family per kind of input. A family's `bad_row` is called
// for a row that is reversed (end below start, offsets as unsigned values) or
// whose end passes `len`, the length of the array it was tested against; it
// picks the text in its family's order. `start` and `end` are the offsets as
// read, sign-extended.
// ---------------------------------------------------------------------------

// Interaction rows, in the order of slicing: a reversed range first, then an
// end past the array.
struct SliceRowTexts {
    [[noreturn]] static void bad_row(std::size_t row, std::int64_t start, std::int64_t end,
                                     std::size_t len, std::source_location where);
};

// Exclusion rows: a start past the array first, then an end past it, then a
// reversed range.
struct ExclusionRowTexts {
    [[noreturn]] static void bad_row(std::size_t row, std::int64_t start, std::int64_t end,
                                     std::size_t len, std::source_location where);
};

// Transactions of the itemset miners: the row and its signed range.
struct TransactionRowTexts {
    [[noreturn]] static void bad_row(std::size_t row, std::int64_t start, std::int64_t end,
                                     std::size_t len, std::source_location where);
};

namespace csr_detail {

template <class Offset, class Value>
struct Arrays {
    std::span<const Offset> indptr;        // n_rows + 1 offsets
    std::span<const std::int32_t> indices;  // ids, row after row
    std::span<const Value> data;            // one value per entry
};

template <class Offset>
struct Arrays<Offset, void> {
    std::span<const Offset> indptr;
    std::span<const std::int32_t> indices;
};

}  // namespace csr_detail

// A borrowed CSR matrix: row r covers positions indptr[r] .. indptr[r+1]-1 of
// `indices` (and of `data`, when the matrix has values). `Value` is void for
// a matrix without values; `Texts` names the failure texts of its rows.
template <class Offset, class Value, class Texts>
struct CsrView : csr_detail::Arrays<Offset, Value> {
    static_assert(std::is_signed_v<Offset> && sizeof(Offset) <= sizeof(std::int64_t));
    static constexpr bool has_values = !std::is_void_v<Value>;

    // The two offsets of a row as read, not yet checked.
    struct Offsets {
        Offset start;
        Offset end;
    };

    // Rows that `indptr` describes (its length less one; 0 when empty).
    std::size_t n_rows() const { return this->indptr.empty() ? 0 : this->indptr.size() - 1; }

    // Row r: both offsets read once, then checked. indptr must hold
    // position r + 1 (an internal failure otherwise). A reversed range is
    // empty or a failure as `on_reversed` says; any other range must end
    // within `indices` and `data`.
    template <ReversedRow on_reversed = ReversedRow::failure>
    CsrRow row(std::size_t r, std::source_location where = std::source_location::current()) const {
        const Offsets o = offsets(r, where);
        return check_row<on_reversed>(r, o.start, o.end, where);
    }

    // Row `id` where the id comes from the caller (an argument, a draw) and
    // may lie anywhere: id + 1 must not wrap ("attempt to add with
    // overflow"), then indptr must hold position id and then id + 1, each
    // missing one an internal failure naming it; then the checks of `row`.
    template <ReversedRow on_reversed = ReversedRow::failure>
    CsrRow row_of_id(std::uint64_t id,
                     std::source_location where = std::source_location::current()) const {
        const Offsets o = offsets_of_id(id, where);
        return check_row<on_reversed>(static_cast<std::size_t>(id), o.start, o.end, where);
    }

    // The offsets of row r, each read once and not checked, for a caller
    // that tests something between the read and check_row (a sampler that
    // skips empty rows first). indptr must hold position r + 1.
    Offsets offsets(std::size_t r, std::source_location where = std::source_location::current()) const {
        if (r + 1 >= this->indptr.size()) [[unlikely]]
            fail_index(r + 1, this->indptr.size(), where);
        const Offset* p = this->indptr.data() + r;
        return Offsets{load_once(p), load_once(p + 1)};
    }

    // The same for a row named by the caller, with the checks of row_of_id.
    Offsets offsets_of_id(std::uint64_t id,
                          std::source_location where = std::source_location::current()) const {
        if (id == std::numeric_limits<std::uint64_t>::max()) [[unlikely]]
            fail("attempt to add with overflow", where);
        if (id >= this->indptr.size()) [[unlikely]]
            fail_index(static_cast<std::size_t>(id), this->indptr.size(), where);
        return offsets(static_cast<std::size_t>(id), where);
    }

    // The checks of `row` on offsets the caller has read itself (once).
    template <ReversedRow on_reversed = ReversedRow::failure>
    CsrRow check_row(std::size_t r, Offset start, Offset end,
                     std::source_location where = std::source_location::current()) const {
        const auto s = static_cast<std::uint64_t>(static_cast<std::int64_t>(start));
        const auto e = static_cast<std::uint64_t>(static_cast<std::int64_t>(end));
        if (e < s) [[unlikely]] {
            if constexpr (on_reversed == ReversedRow::empty) return CsrRow{};
            Texts::bad_row(r, start, end, this->indices.size(), where);
        }
        if (e > this->indices.size()) [[unlikely]]
            Texts::bad_row(r, start, end, this->indices.size(), where);
        if constexpr (has_values) {
            if (e > this->data.size()) [[unlikely]]
                Texts::bad_row(r, start, end, this->data.size(), where);
        }
        return CsrRow{static_cast<std::size_t>(s), static_cast<std::size_t>(e)};
    }

    // The ids of a checked row.
    std::span<const std::int32_t> ids(const CsrRow& row) const {
        return this->indices.subspan(row.begin, row.size());
    }

    // The id at position k of a checked row, read once (see csr_id).
    std::uint64_t id(std::size_t k) const { return csr_id(load_once(this->indices.data() + k)); }
};

using InteractionView = CsrView<std::int64_t, float, SliceRowTexts>;
using InteractionIds = CsrView<std::int64_t, void, SliceRowTexts>;
using ExclusionCsr = CsrView<std::int64_t, void, ExclusionRowTexts>;
using TransactionRows = CsrView<std::int32_t, void, TransactionRowTexts>;

// A sparse matrix that owns its three arrays: indptr (n_rows + 1 offsets from
// 0), indices (int32 column ids), data (float32 values).
struct InteractionCsr {
    Vec<std::int64_t> indptr;
    Vec<std::int32_t> indices;
    Vec<float> data;

    InteractionView view() const { return InteractionView{indptr, indices, data}; }
};

// Transpose of an n_rows x n_cols CSR: per-column counts, prefix sums, and a
// scatter of the rows in ascending order, so each output row lists its source
// rows ascending. Validates its input: indptr must start at 0, not decrease,
// and end within indices and data; every id inside a row must be below n_cols.
// Any violation is an internal failure (nothing is written out of bounds).
// Once the offsets are validated, tables that cannot all be held
// (csr_transpose_bytes, plus `then_bytes` that the caller allocates right
// after, such as a model) are a MemoryError before the first one is filled.
InteractionCsr csr_transpose(std::span<const std::int64_t> indptr,
                             std::span<const std::int32_t> indices,
                             std::span<const float> data, std::size_t n_rows,
                             std::size_t n_cols, std::size_t then_bytes = 0);

// The bytes csr_transpose holds at once for n_cols columns and nnz entries:
// its result and its per-column cursor.
std::size_t csr_transpose_bytes(std::size_t n_cols, std::size_t nnz);

}  // namespace lodven
