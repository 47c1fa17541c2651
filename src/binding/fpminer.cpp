// The streaming miner class FPMiner: transactions added chunk by chunk and
// mined on demand with FP-growth, Eclat or the equal-support bitset miner.
#include "frame.hpp"
#include "lists.hpp"

#include <limits>

#include "miner.hpp"

namespace lodven::py {
namespace {

// The engine state of one FPMiner instance: the constructor builds it, add_chunk and reset change
// it under exclusive access, and the three mine methods and the getters only read it under shared
// access.
struct FPMinerState {
    TransactionStream stream;
    // max_ram_mb in bytes, as given (2^64 - 1 from 2^44 MiB on); only read
    // back, never enforced.
    std::optional<std::uint64_t> max_ram_bytes;
};

// (n_transactions, supports, offsets, items) as Python ints and lists.
Ref mined_result(StreamMined&& m) {
    // Builds the 4-tuple the Python side receives; the transaction count comes from the mined
    // result rather than from the stream's own counter.
    Ref n = int_(m.n_transactions);
    Ref supports = int_list_of<std::uint64_t>(m.itemsets.supports);
    // Each vector is emptied as soon as its list exists; items is only read, and m goes out of
    // scope when the function returns.
    m.itemsets.supports = {};
    Ref offsets = int_list_of<std::uint32_t>(m.itemsets.offsets);
    m.itemsets.offsets = {};
    Ref items = int_list_of<std::uint32_t>(m.itemsets.items);
    return tuple_of(n, supports, offsets, items);
}

// The three mining methods: min_support, then max_len (None: no limit),
// the lock held while the pool mines.
Ref mine(const FPMinerState& self, Args& a, std::size_t i_support, std::size_t i_len, StreamEngine engine) {
    const double min_support = a.f64(i_support);
    const std::optional<std::uint64_t> max_len = a.opt_usize(i_len);
    // Under the declared Lock::held the engine runs without releasing the interpreter lock; the
    // lambda captures self and the two converted values by reference.
    StreamMined m = a.work([&] { return self.stream.mine(engine, min_support, max_len); });
    return mined_result(std::move(m));
}

}  // namespace

LODVEN_CLASS(FPMiner, FPMinerState, Lock::held_serial, "FPMiner(n_items, max_ram_mb=None, hint_n_transactions=None)") {
    const std::uint64_t n_items = a.usize(arg("n_items"));
    const std::optional<std::uint64_t> max_ram_mb = a.opt_usize(arg("max_ram_mb"));
    const std::optional<std::uint64_t> hint = a.opt_usize(arg("hint_n_transactions"));
    std::optional<std::uint64_t> bytes;
    // MiB become bytes by a shift of 20, so 512 gives 536870912. From 2^44 on, the shift would
    // pass 64 bits, so the byte count saturates at 2^64 - 1.
    if (max_ram_mb)
        bytes = *max_ram_mb >= (std::uint64_t{1} << 44) ? std::numeric_limits<std::uint64_t>::max() : *max_ram_mb << 20;
    // An omitted hint reaches the stream as 0.
    return FPMinerState{TransactionStream(n_items, hint.value_or(0)), bytes};
}

LODVEN_METHOD(FPMiner, add_chunk, Access::exclusive, Lock::held_serial, "add_chunk($self, txn_ids, item_ids)") {
    auto txn_ids = a.array<std::int64_t>(arg("txn_ids"));
    auto item_ids = a.array<std::int32_t>(arg("item_ids"));
    // flat() raises TypeError unless each array is empty or contiguous and aligned; the spans stay
    // valid while Args holds its borrows.
    const std::span<const std::int64_t> txn = txn_ids.flat();
    const std::span<const std::int32_t> items = item_ids.flat();
    // Entry k of both arrays forms one (transaction id, item id) pair, so unequal lengths are
    // rejected before the stream sees them.
    if (txn.size() != items.size()) value_error("txn_ids and item_ids must have the same length");
    self.stream.add_chunk(txn, items);
    return none();
}

LODVEN_METHOD(FPMiner, mine_fpgrowth, Access::shared, Lock::held, "mine_fpgrowth($self, min_support, max_len)") {
    return mine(self, a, arg("min_support"), arg("max_len"), StreamEngine::fpgrowth);
}

LODVEN_METHOD(FPMiner, mine_eclat, Access::shared, Lock::held, "mine_eclat($self, min_support, max_len)") {
    return mine(self, a, arg("min_support"), arg("max_len"), StreamEngine::eclat);
}

LODVEN_METHOD(FPMiner, mine_negfin, Access::shared, Lock::held, "mine_negfin($self, min_support, max_len)") {
    return mine(self, a, arg("min_support"), arg("max_len"), StreamEngine::negfin);
}

LODVEN_METHOD(FPMiner, reset, Access::exclusive, Lock::held_serial, "reset($self)") {
    self.stream.reset();
    return none();
}

LODVEN_GETTER(FPMiner, n_rows) { return int_(self.stream.n_rows()); }
LODVEN_GETTER(FPMiner, n_items) { return int_(self.stream.n_items()); }
LODVEN_GETTER(FPMiner, n_transactions) { return int_(self.stream.n_transactions()); }
// Shifting right by 20 inverts the constructor's conversion; a saturated value reads back as 2^44
// - 1, so 2^50 MiB in gives 17592186044415 out.
LODVEN_GETTER(FPMiner, max_ram_mb) { return self.max_ram_bytes ? int_(*self.max_ram_bytes >> 20) : none(); }

// Lists the five methods and four getters in the order they enter the type's method and attribute
// tables.
LODVEN_CLASS_END(FPMiner, LODVEN_CLASS_METHOD(FPMiner, add_chunk), LODVEN_CLASS_METHOD(FPMiner, mine_fpgrowth),
                 LODVEN_CLASS_METHOD(FPMiner, mine_eclat), LODVEN_CLASS_METHOD(FPMiner, mine_negfin),
                 LODVEN_CLASS_METHOD(FPMiner, reset), LODVEN_CLASS_GETTER(FPMiner, n_rows),
                 LODVEN_CLASS_GETTER(FPMiner, n_items), LODVEN_CLASS_GETTER(FPMiner, n_transactions),
                 LODVEN_CLASS_GETTER(FPMiner, max_ram_mb));

}  // namespace lodven::py
