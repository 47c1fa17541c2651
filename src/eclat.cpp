#include "eclat.hpp"

#include <algorithm>

#include "pool.hpp"

namespace lodven {
namespace {

// A class whose member loop would cost at least this many word operations
// (members^2 / 2 intersections of n_words words) is split into parallel
// tasks, one per member, when it sits at most kSplitDepth items deep.
constexpr std::size_t kSplitWork = std::size_t{1} << 18;
constexpr std::size_t kSplitDepth = 2;

using Ctx = WalkSettings;

// Working state of one task: the walk's prefix, its classes as a stack of
// member runs, their bitsets in the arena, and the task's own output.
struct Walk {
    Walk(std::size_t n_words, std::size_t n_ranks) : arena(n_words), split(n_ranks) {}
    TidArena arena;
    OccArena occ;
    OccSplit split;
    Vec<ClassMember> members;
    Vec<std::uint32_t> prefix;
    Vec<std::uint32_t> ranks, counts;  // one node's candidates while it splits
    Vec<std::uint32_t*> lists;
    TaskOutput out;

    void start(FlatBudget* budget) {
        out.start(budget);
        members.clear();
        prefix.clear();
    }
};

inline void emit(Walk& w, std::uint64_t support, std::uint32_t last) {
    w.out.emit(support, w.prefix.data(), w.prefix.size(), last);
}


void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce);

// The class of a node carried by occurrences `occ` (its support s): the
// frequent ones among n candidates (rank(j), item(j), ascending ranks), each
// with its own occurrences, pushed onto w.members in candidate order.
template <class Rank, class Item>
void split_by_rows(Walk& w, const Ctx& c, const std::uint32_t* occ, std::uint64_t s, std::size_t n,
                   Rank rank, Item item) {
    const std::span<const std::uint32_t> o(occ, static_cast<std::size_t>(s));
    w.ranks.resize(n);
    w.counts.resize(n);
    for (std::size_t j = 0; j < n; ++j) w.ranks[j] = rank(j);
    w.split.count(*c.rows, o, w.ranks, w.counts.data());
    w.lists.assign(n, nullptr);
    for (std::size_t j = 0; j < n; ++j)
        if (w.counts[j] >= c.min_count) w.lists[j] = w.occ.take(w.counts[j]);
    w.split.deliver(*c.rows, o, w.ranks, w.lists);
    for (std::size_t j = 0; j < n; ++j)
        if (w.lists[j]) w.members.push_back(ClassMember{w.counts[j], item(j), nullptr, w.ranks[j], w.lists[j]});
}

// A class: a run of some walk's member stack. Read through the vector each
// time, since the stack grows (and may move) while the class is walked.
struct ClassRef {
    const Vec<ClassMember>* v;
    std::size_t base;
    const ClassMember& operator[](std::size_t j) const { return (*v)[base + j]; }
};

// Member i of the class `cls` of n members: emit it, build its class from
// the members after it, and walk that class.
void member_subtree(Walk& w, const Ctx& c, LeasePool<Walk>& pool, ClassRef cls, std::size_t i,
                    std::size_t n) {
    const ClassMember m = cls[i];
    emit(w, m.support, m.item);
    if (!c.extends(w.prefix.size() + 1) || i + 1 == n) return;
    const TidArena::Mark mark = w.arena.mark();
    const OccArena::Mark omark = w.occ.mark();
    const std::size_t nb = w.members.size();
    const std::size_t k = n - i - 1;
    const std::uint32_t* occ = m.occ;
    if (!occ && prefer_lists(c.policy, c.rows, m.support, std::uint64_t{k} * c.n_words)) {
        std::uint32_t* o = w.occ.take(static_cast<std::size_t>(m.support));
        occ_of_bitset(*c.rows, m.bitset, c.n_words, m.rank, o);
        occ = o;
    }
    if (occ) {
        split_by_rows(w, c, occ, m.support, k, [&](std::size_t j) { return cls[i + 1 + j].rank; },
                      [&](std::size_t j) { return cls[i + 1 + j].item; });
    } else {
        for (std::size_t j = i + 1; j < n; ++j) {
            TidWord* o = w.arena.top();
            const std::uint64_t cnt = tid_and_count(m.bitset, cls[j].bitset, o, c.n_words, c.min_count);
            if (cnt >= c.min_count) {
                w.arena.commit();
                w.members.push_back(ClassMember{cnt, cls[j].item, o, cls[j].rank});
            }
        }
    }
    if (w.members.size() > nb) {
        w.prefix.push_back(m.item);
        extend(w, c, pool, nb, w.members.size());
        w.prefix.pop_back();
    }
    w.members.resize(nb);
    w.arena.release(mark);
    w.occ.release(omark);
}

// Word operations (or their equivalent in row reads) of walking the class
// [cb, ce) one level down.
double class_work(const Walk& w, const Ctx& c, std::size_t cb, std::size_t ce) {
    const std::size_t n = ce - cb;
    if (!w.members[cb].occ) return static_cast<double>(n) * static_cast<double>(n) / 2 * static_cast<double>(c.n_words);
    double rows = 0;
    for (std::size_t i = cb; i < ce; ++i) rows += static_cast<double>(w.members[i].support);
    return rows * c.rows->mean_len * 6.0;
}

// Walks the class [cb, ce) of w.members, whose itemsets are the prefix
// followed by one member's item.
void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce) {
    const std::size_t n = ce - cb;
    const bool split = c.parallel && n >= 4 && w.prefix.size() <= kSplitDepth &&
                       c.extends(w.prefix.size() + 1) && class_work(w, c, cb, ce) >= kSplitWork;
    if (!split) {
        for (std::size_t i = 0; i < n; ++i) member_subtree(w, c, pool, ClassRef{&w.members, cb}, i, n);
        return;
    }
    // One task per member, each with its own walk and output; the class's
    // members are shared read-only; outputs joined in member order.
    const ClassRef cls{&w.members, cb};
    mine_parts_in_order(w.out.flat(), n, [&](std::size_t i) -> FlatItemsets {
        LeasePool<Walk>::Lease sub(pool);
        sub->start(c.budget);
        sub->prefix.assign(w.prefix.begin(), w.prefix.end());
        member_subtree(*sub, c, pool, cls, i, n);
        return sub->out.take();
    });
}

}  // namespace

FlatItemsets eclat_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len) {
    return eclat_mine_items(items, min_count, max_len, TidPolicy::automatic);
}

FlatItemsets eclat_mine_items(std::span<const ItemTidset> items, std::uint64_t min_count,
                              std::optional<std::uint64_t> max_len, TidPolicy policy) {
    FlatItemsets result = flat_started();
    const std::size_t n = items.size();
    if (n == 0) return result;
    const std::size_t n_words = tidset_words(items);
    FlatBudget budget;
    const std::optional<OccRows> rows =
        policy == TidPolicy::bitsets || (max_len && *max_len < 2) ? std::nullopt : occ_rows(items);
    const Ctx c{n_words, min_count, max_len, pool_threads() > 1, &budget, policy, rows ? &*rows : nullptr};
    LeasePool<Walk> pool(n_words, n);

    mine_parts_in_order(result, n, [&](std::size_t r) -> FlatItemsets {
        const ItemTidset& x = items[r];
        const std::uint64_t s = tid_count(x.bitset.data(), n_words);
        if (s < min_count) return FlatItemsets{};
        LeasePool<Walk>::Lease w(pool);
        w->start(c.budget);
        emit(*w, s, static_cast<std::uint32_t>(x.item));
        if (c.extends(1) && r + 1 < n) {
            // The class of rank r: its frequent extensions by later ranks,
            // from the rows that hold r when those cost less than the
            // later ranks' bitsets.
            const TidArena::Mark mark = w->arena.mark();
            const OccArena::Mark omark = w->occ.mark();
            const std::size_t k = n - r - 1;
            if (prefer_lists(c.policy, c.rows, s, std::uint64_t{k} * n_words)) {
                std::uint32_t* o = w->occ.take(static_cast<std::size_t>(s));
                occ_of_bitset(*c.rows, x.bitset.data(), n_words, static_cast<std::uint32_t>(r), o);
                split_by_rows(*w, c, o, s, k, [&](std::size_t j) { return static_cast<std::uint32_t>(r + 1 + j); },
                              [&](std::size_t j) { return static_cast<std::uint32_t>(items[r + 1 + j].item); });
            } else {
                for (std::size_t j = r + 1; j < n; ++j) {
                    TidWord* o = w->arena.top();
                    const std::uint64_t cnt = tid_and_count(x.bitset.data(), items[j].bitset.data(), o, n_words, min_count);
                    if (cnt >= min_count) {
                        w->arena.commit();
                        w->members.push_back(ClassMember{cnt, static_cast<std::uint32_t>(items[j].item), o,
                                                         static_cast<std::uint32_t>(j)});
                    }
                }
            }
            if (!w->members.empty()) {
                w->prefix.push_back(static_cast<std::uint32_t>(x.item));
                extend(*w, c, pool, 0, w->members.size());
            }
            w->arena.release(mark);
            w->occ.release(omark);
        }
        return w->out.take();
    });
    return result;
}

}  // namespace lodven
