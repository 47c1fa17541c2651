// Entry points of the frequent-itemset miners.
#include "frame.hpp"

#include "fpgrowth.hpp"
#include "itemsets.hpp"

namespace lodven::py {
namespace {

// supports (uint64), offsets (uint32), items (uint32).
Ref itemsets_result(FlatItemsets&& r) {
    Ref supports = array(std::move(r.supports));
    Ref offsets = array(std::move(r.offsets));
    Ref items = array(std::move(r.items));
    return tuple_of(supports, offsets, items);
}

Ref empty_itemsets() { return itemsets_result(FlatItemsets{}); }

// Dense transactions must be C-contiguous: row stride n_cols bytes, column
// stride 1 byte (the stride of a dimension of length 1 is not looked at).
// Anything else is a failure of the call, not a TypeError.
void require_row_major(const ArrayIn<std::uint8_t, 2>& data) {
    const std::size_t rows = data.rows(), cols = data.cols();
    const bool ok = (cols == 1 || data.stride(1) == 1) &&
                    (rows == 1 || data.stride(0) == static_cast<std::ptrdiff_t>(cols));
    if (!ok) fail("dense transactions must be a C-contiguous uint8 array");
}

}  // namespace

LODVEN_FUNCTION(fpgrowth_from_dense, Lock::released,
                "fpgrowth_from_dense(data, min_count, max_len=None)", "") {
    auto data = a.array<std::uint8_t, 2>(arg("data"));
    const std::uint64_t min_count = a.usize(arg("min_count"));
    const auto max_len = a.opt_usize(arg("max_len"));
    if (data.rows() == 0 || data.cols() == 0) return empty_itemsets();
    require_row_major(data);
    const std::uint8_t* ptr = data.data();
    const std::size_t rows = data.rows(), cols = data.cols();
    FlatItemsets r = a.work([&] { return fpgrowth_mine_dense(ptr, rows, cols, min_count, max_len); });
    return itemsets_result(std::move(r));
}

LODVEN_FUNCTION(fpgrowth_from_csr, Lock::released,
                "fpgrowth_from_csr(indptr, indices, n_cols, min_count, max_len=None)", "") {
    auto indptr = a.array<std::int32_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    const std::uint64_t n_cols = a.usize(arg("n_cols"));
    const std::uint64_t min_count = a.usize(arg("min_count"));
    const auto max_len = a.opt_usize(arg("max_len"));
    auto ip = indptr.flat();
    auto ix = indices.flat();
    if (n_cols == 0 || ip.size() < 2) return empty_itemsets();
    FlatItemsets r = a.work([&] { return fpgrowth_mine_csr(ip, ix, n_cols, min_count, max_len); });
    return itemsets_result(std::move(r));
}

}  // namespace lodven::py
