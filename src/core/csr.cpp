#include "csr.hpp"

#include <fmt/format.h>

namespace lodven {

namespace {

[[noreturn]] void slice_reversed(std::int64_t start, std::int64_t end, std::source_location where) {
    fail(fmt::format("slice index starts at {} but ends at {}", static_cast<std::uint64_t>(start),
                     static_cast<std::uint64_t>(end)),
         where);
}

[[noreturn]] void slice_past(const char* which, std::int64_t offset, std::size_t len,
                             std::source_location where) {
    fail(fmt::format("range {} index {} out of range for slice of length {}", which,
                     static_cast<std::uint64_t>(offset), len),
         where);
}

}  // namespace

void SliceRowTexts::bad_row(std::size_t, std::int64_t start, std::int64_t end, std::size_t len,
                            std::source_location where) {
    if (static_cast<std::uint64_t>(end) < static_cast<std::uint64_t>(start))
        slice_reversed(start, end, where);
    slice_past("end", end, len, where);
}

void ExclusionRowTexts::bad_row(std::size_t, std::int64_t start, std::int64_t end, std::size_t len,
                                std::source_location where) {
    if (static_cast<std::uint64_t>(start) > len) slice_past("start", start, len, where);
    if (static_cast<std::uint64_t>(end) > len) slice_past("end", end, len, where);
    slice_reversed(start, end, where);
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

}  // namespace lodven
