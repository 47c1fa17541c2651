// The pool's free list of per-task working states and its ordered reduction.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstddef>
#include <utility>
#include <utility>
#include <vector>

#include "pool.hpp"

namespace {

struct State {
    explicit State(std::size_t n, std::atomic<int>* made) : buf(n, 0) { made->fetch_add(1); }
    lodven::Vec<int> buf;
    std::atomic<bool> busy{false};
};

TEST(LeasePool, StateHeldByOneTaskAtATimeAndReused) {
    std::atomic<int> made{0};
    std::atomic<int> clashes{0};
    lodven::LeasePool<State> pool(std::size_t{7}, &made);
    lodven::parallel_each(2000, [&](std::size_t i) {
        lodven::LeasePool<State>::Lease s(pool);
        if (s->busy.exchange(true)) clashes.fetch_add(1);
        EXPECT_EQ(s->buf.size(), 7u);  // the constructor's arguments reach every state
        s->buf[i % 7] += 1;
        s->busy.store(false);
    });
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_GE(made.load(), 1);
    EXPECT_LE(static_cast<std::size_t>(made.load()), 2000u);

    // Sequential leases take back what the free list holds: nothing new.
    const int before = made.load();
    for (int k = 0; k < 10; ++k) {
        lodven::LeasePool<State>::Lease s(pool);
        EXPECT_FALSE(s->busy.load());
    }
    EXPECT_EQ(made.load(), before);

    // Two leases alive at once never share a state.
    lodven::LeasePool<State>::Lease a(pool);
    lodven::LeasePool<State>::Lease b(pool);
    EXPECT_NE(&*a, &*b);
}

// A state taken in an ordered reduction's work and given back in its fold
// (the scatter's slots): never shared, and no more are made than the
// reduction has in flight.
TEST(LeasePool, TakenInWorkGivenInFoldMakesAtMostLiveStates) {
    for (std::size_t live : {1, 4}) {
        std::atomic<int> made{0};
        lodven::LeasePool<State> pool(std::size_t{3}, &made);
        lodven::parallel_in_order(
            300, live,
            [&](std::size_t) {
                State* s = pool.take();
                EXPECT_FALSE(s->busy.exchange(true));
                return s;
            },
            [&](std::size_t, State* s) {
                s->busy.store(false);
                pool.give(s);
            });
        EXPECT_GE(made.load(), 1);
        EXPECT_LE(static_cast<std::size_t>(made.load()), live) << "live=" << live;
    }
}

// The folds come one at a time in index order, each after its own work,
// with at most `live` works taken and not yet folded; on one slot (or one
// item) everything runs in order on the caller.
TEST(ParallelInOrder, FoldsInIndexOrderWithBoundedWorkInFlight) {
    for (std::size_t live : {1, 3, 8}) {
        const std::size_t n = 500;
        std::atomic<int> in_flight{0}, most{0}, folding{0};
        std::vector<std::size_t> folded;
        std::vector<unsigned char> worked(n, 0);
        lodven::parallel_in_order(
            n, live,
            [&](std::size_t i) {
                const int now = in_flight.fetch_add(1) + 1;
                for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                worked[i] = 1;
                return i * 3;
            },
            [&](std::size_t i, std::size_t r) {
                EXPECT_EQ(folding.fetch_add(1), 0);
                EXPECT_EQ(r, i * 3);
                EXPECT_TRUE(worked[i]);
                folded.push_back(i);
                in_flight.fetch_sub(1);
                folding.fetch_sub(1);
            });
        ASSERT_EQ(folded.size(), n) << "live=" << live;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(folded[i], i) << "live=" << live;
        EXPECT_LE(static_cast<std::size_t>(most.load()), live);
    }
}

// A table large enough to be faulted in on the pool first still holds its
// fill value everywhere, serial or not.
TEST(MakeTable, LargeTablesAreFaultedInOnThePoolAndFilled) {
    for (bool serial : {false, true}) {
        const bool was = std::exchange(lodven::serial_only(), serial);
        const std::size_t n = (std::size_t{20} << 20) / sizeof(int) + 3;
        const auto t = lodven::make_table<int>(n, 7);
        lodven::serial_only() = was;
        ASSERT_EQ(t.size(), n);
        EXPECT_EQ(std::count(t.begin(), t.end(), 7), static_cast<std::ptrdiff_t>(n));
    }
    lodven::touch_pages(nullptr, 0);
}

}  // namespace

// The affine loop keeps one partitioner across runs whose task count
// changes: every task still runs exactly once per run, serial mode included.
TEST(ParallelTasksAffine, EachTaskOncePerRunAcrossRepeatedRuns) {
    lodven::PoolAffinity affinity;
    for (bool serial : {false, true}) {
        const bool was = std::exchange(lodven::serial_only(), serial);
        for (std::size_t n : {12, 12, 7, 1, 0, 12, 30}) {
            std::vector<std::atomic<int>> ran(n);
            lodven::parallel_tasks_affine(n, affinity, [&](std::size_t i) { ran[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << n << " " << i;
        }
        lodven::serial_only() = was;
    }
}
