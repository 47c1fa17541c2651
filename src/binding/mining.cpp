// Entry points of the frequent-itemset miners.
#include "frame.hpp"

#include <fmt/format.h>

#include "eclat.hpp"
#include "fin.hpp"
#include "fpgrowth.hpp"
#include "itemsets.hpp"
#include "lcm.hpp"
#include "negfin.hpp"
#include "tidset.hpp"
#include "transactions.hpp"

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

// The arguments of a dense entry point: data, min_count, max_len.
struct DenseCall {
    ArrayIn<std::uint8_t, 2> data;
    std::uint64_t min_count = 0;
    std::optional<std::uint64_t> max_len;
    bool empty() const { return data.rows() == 0 || data.cols() == 0; }
    TransactionReader reader() const {
        return TransactionReader(DenseTransactions{data.data(), data.rows(), data.cols()});
    }
};

// Binds the dense arguments. Unless the array has a zero dimension it must
// be C-contiguous: row stride n_cols bytes, column stride 1 byte (the
// stride of a dimension of length 1 is not looked at). Anything else is a
// failure of the call, not a TypeError.
DenseCall read_dense(Args& a, std::size_t i_data, std::size_t i_min_count, std::size_t i_max_len) {
    DenseCall d{a.array<std::uint8_t, 2>(i_data), a.usize(i_min_count), a.opt_usize(i_max_len)};
    if (d.empty()) return d;
    const std::size_t rows = d.data.rows(), cols = d.data.cols();
    const bool ok = (cols == 1 || d.data.stride(1) == 1) &&
                    (rows == 1 || d.data.stride(0) == static_cast<std::ptrdiff_t>(cols));
    if (!ok) fail("dense transactions must be a C-contiguous uint8 array");
    return d;
}

// The arguments of a CSR entry point: indptr, indices, n_cols, min_count,
// max_len, with indptr and indices as flat blocks.
struct CsrCall {
    std::span<const std::int32_t> indptr, indices;
    std::uint64_t n_cols = 0, min_count = 0;
    std::optional<std::uint64_t> max_len;
    bool empty() const { return n_cols == 0 || indptr.size() < 2; }
    TransactionReader reader() const {
        return TransactionReader(CsrTransactions{TransactionRows{indptr, indices}, n_cols});
    }
};

// How a CSR entry point refuses an array that is not a flat block.
enum class Layout { type_error, internal_failure };

std::span<const std::int32_t> csr_block(const ArrayIn<std::int32_t, 1>& arr, const char* name, Layout refusal) {
    if (refusal == Layout::internal_failure && !arr.is_flat())
        fail(fmt::format("{}: the array is not contiguous or is misaligned", name));
    return arr.flat();
}

// Binds the CSR arguments (the five indices are those of the signature).
// The blocks are checked after all arguments are converted, indptr first.
CsrCall read_csr(Args& a, const std::size_t (&i)[5], Layout refusal) {
    auto indptr = a.array<std::int32_t>(i[0]);
    auto indices = a.array<std::int32_t>(i[1]);
    CsrCall c;
    c.n_cols = a.usize(i[2]);
    c.min_count = a.usize(i[3]);
    c.max_len = a.opt_usize(i[4]);
    c.indptr = csr_block(indptr, "indptr", refusal);
    c.indices = csr_block(indices, "indices", refusal);
    return c;
}

// The rest of every miner entry point: the empty result at once for empty
// input, else `engine`(transactions, min_count, max_len) with the lock
// released.
template <class Call, class Engine>
Ref mine(Args& a, const Call& c, Engine&& engine) {
    if (c.empty()) return empty_itemsets();
    FlatItemsets r = a.work([&] {
        TransactionReader in = c.reader();
        return engine(in, c.min_count, c.max_len);
    });
    return itemsets_result(std::move(r));
}

}  // namespace

#define LODVEN_CSR_ARGS {arg("indptr"), arg("indices"), arg("n_cols"), arg("min_count"), arg("max_len")}

LODVEN_FUNCTION(fpgrowth_from_dense, Lock::released,
                "fpgrowth_from_dense(data, min_count, max_len=None)", "") {
    return mine(a, read_dense(a, arg("data"), arg("min_count"), arg("max_len")),
                &fpgrowth_mine_transactions);
}

LODVEN_FUNCTION(fpgrowth_from_csr, Lock::released,
                "fpgrowth_from_csr(indptr, indices, n_cols, min_count, max_len=None)", "") {
    return mine(a, read_csr(a, LODVEN_CSR_ARGS, Layout::type_error), &fpgrowth_mine_transactions);
}

LODVEN_FUNCTION(eclat_from_dense, Lock::released, "eclat_from_dense(data, min_count, max_len=None)", "") {
    return mine(a, read_dense(a, arg("data"), arg("min_count"), arg("max_len")),
                &eclat_mine_transactions);
}

LODVEN_FUNCTION(eclat_from_csr, Lock::released,
                "eclat_from_csr(indptr, indices, n_cols, min_count, max_len=None)", "") {
    return mine(a, read_csr(a, LODVEN_CSR_ARGS, Layout::internal_failure),
                &eclat_mine_transactions);
}

LODVEN_FUNCTION(negfin_from_dense, Lock::released, "negfin_from_dense(data, min_count, max_len=None)", "") {
    return mine(a, read_dense(a, arg("data"), arg("min_count"), arg("max_len")),
                &negfin_mine_transactions);
}

LODVEN_FUNCTION(negfin_from_csr, Lock::released,
                "negfin_from_csr(indptr, indices, n_cols, min_count, max_len=None)", "") {
    return mine(a, read_csr(a, LODVEN_CSR_ARGS, Layout::internal_failure),
                &negfin_mine_transactions);
}

LODVEN_FUNCTION(lcm_from_dense, Lock::released, "lcm_from_dense(data, min_count, max_len=None)", "") {
    return mine(a, read_dense(a, arg("data"), arg("min_count"), arg("max_len")),
                &lcm_mine_transactions);
}

LODVEN_FUNCTION(lcm_from_csr, Lock::released, "lcm_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
                "") {
    return mine(a, read_csr(a, LODVEN_CSR_ARGS, Layout::internal_failure),
                &lcm_mine_transactions);
}

LODVEN_FUNCTION(fin_from_dense, Lock::released, "fin_from_dense(data, min_count, max_len=None)", "") {
    return mine(a, read_dense(a, arg("data"), arg("min_count"), arg("max_len")),
                &fin_mine_transactions);
}

LODVEN_FUNCTION(fin_from_csr, Lock::released, "fin_from_csr(indptr, indices, n_cols, min_count, max_len=None)",
                "") {
    return mine(a, read_csr(a, LODVEN_CSR_ARGS, Layout::type_error), &fin_mine_transactions);
}

}  // namespace lodven::py
