// The pool's free list of per-task working states.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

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

}  // namespace
