#include "hupm.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "hash.hpp"
#include "itemsets.hpp"
#include "ragged.hpp"

namespace lodven {
namespace {

constexpr std::uint32_t kNone = ~std::uint32_t{0};

// The rest of transaction `t` from position `pos`, with the utility of the
// current prefix in it.
struct Projected {
    std::uint32_t t;
    std::uint32_t pos;
    float prefix_utility;
};

struct Kept {
    std::uint32_t x;  // item index
    float utility;
};

// One level of the walk: its database, its kept extensions in ascending
// item index and, for each, its projection (entries[begin[c] .. end[c])).
struct Level {
    Vec<Kept> kept;
    Vec<Projected> entries;
    Vec<std::uint64_t> begin, end;
    std::size_t next = 0;
};
static_assert(std::is_nothrow_move_constructible_v<Level>);

class Miner {
public:
    Miner(std::span<const std::size_t> item_off, std::span<const std::uint32_t> items,
          std::span<const std::size_t> util_off, std::span<const float> utils, float min_utility,
          std::optional<std::uint64_t> max_len)
        : min_utility_(min_utility), max_len_(max_len) {
        LODVEN_ENSURE(!item_off.empty() && item_off.size() == util_off.size(),
                      "utility transactions: offset lists differ");
        const std::size_t n = item_off.size() - 1;
        LODVEN_ENSURE(n < kNone, "utility transactions: too many transactions");
        off_ = make_vec<std::size_t>(n + 1);
        items_.reserve(items.size());
        utils_.reserve(items.size());
        // Each transaction sorted by item id (stable for short ones; pairs
        // of equal ids may leave in either order).
        struct Pair {
            std::uint32_t item;
            float utility;
        };
        Vec<Pair> pairs;
        const RaggedView<std::uint32_t> item_rows{item_off, items};
        const RaggedView<float> util_rows{util_off, utils};
        constexpr std::string_view kOffsetsText = "utility transactions: offsets out of range";
        for (std::size_t t = 0; t < n; ++t) {
            const std::span<const std::uint32_t> row_items = item_rows.row(t, kOffsetsText);
            const std::span<const float> row_utils = util_rows.row(t, kOffsetsText);
            if (row_items.size() != row_utils.size())
                value_error("Each inner list of items and utils must have the same length");
            LODVEN_ENSURE(row_items.size() < kNone, "utility transactions: a transaction is too long");
            pairs.clear();
            for (std::size_t k = 0; k < row_items.size(); ++k) pairs.push_back(Pair{row_items[k], row_utils[k]});
            auto by_item = [](const Pair& a, const Pair& b) { return a.item < b.item; };
            if (pairs.size() <= 20)
                insertion_sort(pairs.data(), pairs.size(), by_item);
            else
                std::sort(pairs.begin(), pairs.end(), by_item);
            for (const Pair& p : pairs) {
                items_.push_back(p.item);
                utils_.push_back(p.utility);
            }
            off_[t + 1] = items_.size();
        }

        // Item indices: the ids themselves when they are dense enough (the
        // largest below four times the number of distinct ids), otherwise
        // their positions among the distinct ids sorted ascending. Both keep
        // the order of ids, so the output is the same.
        HashSet<std::uint32_t> distinct;
        std::uint32_t max_id = 0;
        for (const std::uint32_t x : items_) {
            distinct.insert(x);
            max_id = std::max(max_id, x);
        }
        n_distinct_ = distinct.size();
        std::size_t n_index = static_cast<std::size_t>(max_id) + 1;
        if (static_cast<std::uint64_t>(max_id) >= 4 * std::max<std::uint64_t>(n_distinct_, 1)) {
            ids_.assign(distinct.begin(), distinct.end());
            std::sort(ids_.begin(), ids_.end());
            HashMap<std::uint32_t, std::uint32_t> index_of;
            index_of.reserve(ids_.size());
            for (std::size_t k = 0; k < ids_.size(); ++k) index_of.emplace(ids_[k], static_cast<std::uint32_t>(k));
            for (std::uint32_t& x : items_) x = index_of.find(x)->second;
            n_index = ids_.size();
        }
        bound_ = make_vec<float>(n_index);
        utility_ = make_vec<float>(n_index);
        seen_ = make_vec<std::uint8_t>(n_index);
        kept_of_ = make_vec<std::uint32_t>(n_index, kNone);
        stamp_ = make_vec<std::uint64_t>(n_index);
    }

    bool has_items() const { return n_distinct_ != 0; }
    std::size_t n_transactions() const { return off_.size() - 1; }
    std::size_t length(std::uint32_t t) const { return off_[t + 1] - off_[t]; }
    std::uint32_t original_id(std::uint32_t x) const { return ids_.empty() ? x : ids_[x]; }
    bool may_extend(std::size_t prefix_len) const { return !max_len_ || prefix_len < *max_len_; }

    // The kept extensions of a prefix of `prefix_len` items whose projected
    // database is `db`, and (when they may grow further) their projections.
    void expand(std::span<const Projected> db, std::size_t prefix_len, Level& lv) {
        lv.kept.clear();
        lv.next = 0;
        if (!may_extend(prefix_len)) return;
        // Accumulate. The bound of a transaction is its prefix utility plus
        // its remaining positive utilities, and never below zero: every
        // itemset that grows the prefix has at most that utility there, and
        // a transaction that does not hold it must not lower the sum.
        cands_.clear();
        for (const Projected& e : db) {
            const std::size_t n = length(e.t);
            if (e.pos >= n) continue;
            const std::uint32_t* it = items_.data() + off_[e.t];
            const float* ut = utils_.data() + off_[e.t];
            float c = 0.0f;
            for (std::size_t p = e.pos; p < n; ++p) c = c + std::max(ut[p], 0.0f);
            c = std::max(c + e.prefix_utility, 0.0f);
            for (std::size_t p = e.pos; p < n; ++p) {
                const std::uint32_t x = it[p];
                if (!seen_[x]) {
                    seen_[x] = 1;
                    cands_.push_back(x);
                }
                bound_[x] = bound_[x] + c;
                utility_[x] = (ut[p] + e.prefix_utility) + utility_[x];
            }
        }
        // Select (a NaN bound fails) and reset.
        for (const std::uint32_t x : cands_) {
            if (bound_[x] >= min_utility_) lv.kept.push_back(Kept{x, utility_[x]});
            seen_[x] = 0;
            bound_[x] = 0.0f;
            utility_[x] = 0.0f;
        }
        auto by_index = [](const Kept& a, const Kept& b) { return a.x < b.x; };
        if (lv.kept.size() <= 20)
            insertion_sort(lv.kept.data(), lv.kept.size(), by_index);
        else
            std::sort(lv.kept.begin(), lv.kept.end(), by_index);
        if (lv.kept.empty() || !may_extend(prefix_len + 1)) return;

        // Project every kept item in one scan: a transaction continues after
        // the item's first occurrence from its position, when anything
        // follows it.
        const std::size_t nk = lv.kept.size();
        lv.begin.resize(nk);
        lv.end.resize(nk);
        for (std::size_t k = 0; k < nk; ++k) {
            kept_of_[lv.kept[k].x] = static_cast<std::uint32_t>(k);
            lv.end[k] = 0;
        }
        first_occurrences(db, [&](const Projected&, std::size_t k, std::size_t) { ++lv.end[k]; });
        std::uint64_t room = 0;
        for (std::size_t k = 0; k < nk; ++k) {
            lv.begin[k] = room;
            room += lv.end[k];
            lv.end[k] = lv.begin[k];
        }
        lv.entries.resize(room);
        first_occurrences(db, [&](const Projected& e, std::size_t k, std::size_t p) {
            lv.entries[lv.end[k]++] =
                Projected{e.t, static_cast<std::uint32_t>(p + 1), e.prefix_utility + utils_[off_[e.t] + p]};
        });
        for (const Kept& k : lv.kept) kept_of_[k.x] = kNone;
    }

    float min_utility() const { return min_utility_; }

private:
    // f(entry, kept index, position) for the first occurrence of every kept
    // item in every entry of `db`, in order, when a position follows it.
    template <class F>
    void first_occurrences(std::span<const Projected> db, F&& f) {
        for (const Projected& e : db) {
            const std::uint32_t* it = items_.data() + off_[e.t];
            const std::size_t n = length(e.t);
            ++scan_;
            for (std::size_t p = e.pos; p < n; ++p) {
                const std::uint32_t x = it[p];
                const std::uint32_t k = kept_of_[x];
                if (k == kNone || stamp_[x] == scan_) continue;
                stamp_[x] = scan_;
                if (p + 1 < n) f(e, k, p);
            }
        }
    }

    float min_utility_;
    std::optional<std::uint64_t> max_len_;
    Vec<std::size_t> off_;
    Vec<std::uint32_t> items_;
    Vec<float> utils_;
    std::size_t n_distinct_ = 0;
    Vec<std::uint32_t> ids_;  // item index -> item id, empty in direct mode
    Vec<float> bound_, utility_;
    Vec<std::uint8_t> seen_;
    Vec<std::uint32_t> kept_of_;
    Vec<std::uint64_t> stamp_;
    std::uint64_t scan_ = 0;
    Vec<std::uint32_t> cands_;
};

}  // namespace

UtilityItemsets hupm_mine(std::span<const std::size_t> item_off, std::span<const std::uint32_t> items,
                          std::span<const std::size_t> util_off, std::span<const float> utils,
                          float min_utility, std::optional<std::uint64_t> max_len) {
    UtilityItemsets out;
    out.offsets.push_back(0);
    Miner m(item_off, items, util_off, utils, min_utility, max_len);
    if (!m.has_items()) return out;

    Vec<Projected> initial;
    for (std::size_t t = 0; t < m.n_transactions(); ++t)
        if (m.length(static_cast<std::uint32_t>(t)) != 0) initial.push_back(Projected{static_cast<std::uint32_t>(t), 0, 0.0f});

    // Depth first on an explicit stack (an itemset can be as long as the
    // longest transaction); levels[d] serves prefixes of d items.
    Vec<Level> levels(1);
    Vec<std::uint32_t> prefix;
    m.expand(initial, 0, levels[0]);
    initial = Vec<Projected>();
    std::size_t depth = 0;
    for (;;) {
        Level& lv = levels[depth];
        if (lv.next == lv.kept.size()) {
            if (depth == 0) break;
            --depth;
            prefix.pop_back();
            continue;
        }
        const std::size_t k = lv.next++;
        prefix.push_back(lv.kept[k].x);
        if (lv.kept[k].utility >= m.min_utility()) {
            out.utilities.push_back(lv.kept[k].utility);
            for (const std::uint32_t x : prefix) out.items.push_back(m.original_id(x));
            out.offsets.push_back(out.items.size());
        }
        if (m.may_extend(prefix.size()) && lv.end[k] != lv.begin[k]) {
            const std::span<const Projected> child(lv.entries.data() + lv.begin[k], lv.end[k] - lv.begin[k]);
            if (levels.size() == depth + 1) levels.emplace_back();  // moves `lv`, not its buffers
            Level& next = levels[depth + 1];
            m.expand(child, prefix.size(), next);
            if (!next.kept.empty()) {
                ++depth;
                continue;
            }
        }
        prefix.pop_back();
    }
    return out;
}

}  // namespace lodven
