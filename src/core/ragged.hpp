// Ragged lists: list i is values[offsets[i] .. offsets[i+1]). The one reader
// of such lists (transactions with their utilities, itemsets, texts as one
// block of bytes, sequences, result lists handed to Python): every slice
// goes through RaggedView::row, which checks the index and the two offsets.
#pragma once

#include <cstddef>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common.hpp"

namespace lodven {

template <class T>
struct RaggedView {
    std::span<const std::size_t> offsets;  // size() + 1 non-decreasing offsets from 0
    std::span<const T> values;

    std::size_t size() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    // List i. An index beyond the lists fails with the standard index text,
    // offsets that decrease or pass the end of `values` with `what`; both
    // internal failures name the caller's line.
    std::span<const T> row(std::size_t i, std::string_view what = "ragged list offsets out of order",
                           std::source_location where = std::source_location::current()) const {
        check_index(i, size(), where);
        const std::size_t b = offsets[i], e = offsets[i + 1];
        if (!(b <= e && e <= values.size())) [[unlikely]]
            fail(std::string(what), where);
        return values.subspan(b, e - b);
    }
};

// Owning form, built by the binding layer from Python lists (and by tests).
template <class T>
struct Ragged {
    Vec<std::size_t> offsets{Vec<std::size_t>(1, 0)};
    Vec<T> values;

    void push_row(std::span<const T> row) {
        values.insert(values.end(), row.begin(), row.end());
        offsets.push_back(values.size());
    }
    RaggedView<T> view() const { return {offsets, values}; }
};

}  // namespace lodven
