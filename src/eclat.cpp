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
    explicit Walk(std::size_t n_words) : arena(n_words) {}
    TidArena arena;
    Vec<ClassMember> members;
    Vec<std::uint32_t> prefix;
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
    const std::size_t nb = w.members.size();
    for (std::size_t j = i + 1; j < n; ++j) {
        TidWord* o = w.arena.top();
        const std::uint64_t cnt = tid_and_count(m.bitset, cls[j].bitset, o, c.n_words, c.min_count);
        if (cnt >= c.min_count) {
            w.arena.commit();
            w.members.push_back(ClassMember{cnt, cls[j].item, o});
        }
    }
    if (w.members.size() > nb) {
        w.prefix.push_back(m.item);
        extend(w, c, pool, nb, w.members.size());
        w.prefix.pop_back();
    }
    w.members.resize(nb);
    w.arena.release(mark);
}

// Walks the class [cb, ce) of w.members, whose itemsets are the prefix
// followed by one member's item.
void extend(Walk& w, const Ctx& c, LeasePool<Walk>& pool, std::size_t cb, std::size_t ce) {
    const std::size_t n = ce - cb;
    const bool split = c.parallel && n >= 4 && w.prefix.size() <= kSplitDepth &&
                       c.extends(w.prefix.size() + 1) && n * n / 2 * c.n_words >= kSplitWork;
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
    FlatItemsets result = flat_started();
    const std::size_t n = items.size();
    if (n == 0) return result;
    const std::size_t n_words = tidset_words(items);
    FlatBudget budget;
    const Ctx c{n_words, min_count, max_len, pool_threads() > 1, &budget};
    LeasePool<Walk> pool(n_words);

    mine_parts_in_order(result, n, [&](std::size_t r) -> FlatItemsets {
        const ItemTidset& x = items[r];
        const std::uint64_t s = tid_count(x.bitset.data(), n_words);
        if (s < min_count) return FlatItemsets{};
        LeasePool<Walk>::Lease w(pool);
        w->start(c.budget);
        emit(*w, s, static_cast<std::uint32_t>(x.item));
        if (c.extends(1) && r + 1 < n) {
            // The class of rank r: its frequent extensions by later ranks.
            const TidArena::Mark mark = w->arena.mark();
            for (std::size_t j = r + 1; j < n; ++j) {
                TidWord* o = w->arena.top();
                const std::uint64_t cnt = tid_and_count(x.bitset.data(), items[j].bitset.data(), o, n_words, min_count);
                if (cnt >= min_count) {
                    w->arena.commit();
                    w->members.push_back(ClassMember{cnt, static_cast<std::uint32_t>(items[j].item), o});
                }
            }
            if (!w->members.empty()) {
                w->prefix.push_back(static_cast<std::uint32_t>(x.item));
                extend(*w, c, pool, 0, w->members.size());
            }
            w->arena.release(mark);
        }
        return w->out.take();
    });
    return result;
}

}  // namespace lodven
