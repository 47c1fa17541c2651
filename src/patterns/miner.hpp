// The streaming miner's store and its mining runs: (transaction id, item id)
// pairs arrive in chunks, in any order; each mining run lays the frequent
// items of every transaction out as one CSR in ascending transaction-id order
// (items ranked by ascending count) and hands it to FP-growth, Eclat or the
// bitset miner with equal-support promotion, then maps the ranks back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"
#include "hash.hpp"
#include "itemsets.hpp"

namespace lodven {

// A list of blocks that never move: appending never copies what is stored,
// and a failed append can be undone by cutting back to a mark. Blocks grow
// from 1,024 elements to kMaxBlock.
template <class T>
class BlockList {
public:
    static constexpr std::size_t kMaxBlock = std::size_t{1} << 18;

    struct Mark {
        std::size_t blocks = 0;
        std::size_t last_size = 0;
    };
    Mark mark() const { return {blocks_.size(), blocks_.empty() ? 0 : blocks_.back().size()}; }
    void cut(Mark m) {
        while (blocks_.size() > m.blocks) blocks_.pop_back();
        if (!blocks_.empty()) blocks_.back().resize(m.last_size);
    }
    // Room for one more element in the last block (a new block if it is full).
    void make_room() {
        if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
            Vec<T> b;
            b.reserve(std::min(kMaxBlock, std::size_t{1024} << std::min<std::size_t>(blocks_.size(), 8)));
            blocks_.push_back(std::move(b));
        }
    }
    // Whether the last block can take one more element without a new block.
    bool last_has_room() const { return !blocks_.empty() && blocks_.back().size() < blocks_.back().capacity(); }
    void push_back(const T& v) {
        make_room();
        blocks_.back().push_back(v);
    }
    T& back() { return blocks_.back().back(); }
    Vec<T>& last_block() { return blocks_.back(); }
    bool empty() const { return blocks_.empty() || blocks_.back().empty(); }
    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& b : blocks_) n += b.size();
        return n;
    }
    const Vec<Vec<T>>& blocks() const { return blocks_; }
    void clear() { blocks_ = Vec<Vec<T>>(); }

private:
    Vec<Vec<T>> blocks_;
};

// Which engine a mining run uses.
enum class StreamEngine { fpgrowth, eclat, negfin };

// The result of a mining run: the number of transactions laid out (0 when no
// item was frequent) and the itemsets with item ids.
struct StreamMined {
    std::uint64_t n_transactions = 0;
    FlatItemsets itemsets;
};

// min_count for a fraction of n transactions: ceil(min_support * n),
// saturated to 0 .. 2^64 - 1 (NaN and negative values give 0), at least 1.
std::uint64_t stream_min_count(double min_support, std::uint64_t n_transactions);

// The accumulated transactions. A transaction is the items of every pair with
// its id, duplicates kept; its items are stored in runs ("segments") of
// consecutive pairs of one transaction, so a stream that lists transactions
// together costs one hash lookup per run and four bytes per item.
class TransactionStream {
public:
    // hint: room for that many transactions without growing the map; a hint
    // too large for any table is an internal failure, one too large to
    // allocate a MemoryError.
    TransactionStream(std::uint64_t n_items, std::uint64_t hint_n_transactions);

    // Appends the pairs (txn_ids[i], item_ids[i]); items outside
    // 0 .. n_items-1 are skipped but counted in n_rows. The spans have equal
    // lengths. On any failure (memory) the stream is left as it was.
    void add_chunk(std::span<const std::int64_t> txn_ids, std::span<const std::int32_t> item_ids);
    // Drops everything and releases the storage.
    void reset();

    std::uint64_t n_rows() const { return n_rows_; }
    std::uint64_t n_items() const { return n_items_; }
    std::uint64_t n_transactions() const { return id_of_slot_.size(); }

    // Mines the transactions with min_count = stream_min_count(min_support,
    // n_transactions). Items inside an itemset and itemsets come in the
    // engine's order over the ranks the run builds; repeated pairs inside a
    // transaction count once in every support. Uses the pool. FP-growth
    // reads the layout through 32-bit offsets: more than 2^31 - 1 frequent
    // entries raise OverflowError.
    StreamMined mine(StreamEngine engine, double min_support, std::optional<std::uint64_t> max_len) const;

private:
    struct Segment {
        std::uint32_t slot;  // the transaction's slot (order of first arrival)
        std::uint32_t len;   // items in this run
    };

    std::uint64_t n_items_;
    std::uint64_t n_rows_ = 0;
    // The slot of a transaction id, a new slot for a new id. A stream that
    // lists its transactions in ascending id order (the usual case) needs no
    // hash table: while every new id exceeds the ones before, slots
    // 0 .. in_order_-1 hold ascending ids and are found by a binary search
    // (the newest first). The first id out of order and every new id after
    // it go into the map, which never holds an id of the ordered slots. The
    // table's probes were most of the time of adding a chunk: one cache
    // miss per transaction, and its growth.
    std::uint32_t slot_for(std::int64_t id);

    HashMap<std::int64_t, std::uint32_t> slot_of_;  // transaction id -> slot, for slots from in_order_ on
    Vec<std::int64_t> id_of_slot_;                   // slot -> transaction id
    std::size_t in_order_ = 0;                       // slots 0 .. in_order_-1: ascending ids, not in the map
    BlockList<std::int32_t> items_;                  // kept items in arrival order
    BlockList<Segment> segments_;                   // runs, in arrival order
    std::int32_t max_item_ = -1;
};

}  // namespace lodven
