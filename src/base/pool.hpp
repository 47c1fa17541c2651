// The process-wide work-stealing pool (oneTBB). Its size is fixed once, at the
// first parallel operation, from LODVEN_NUM_THREADS (or the older
// LODVEN_THREADS): a positive integer gives the size, 0 or anything else means
// one thread per CPU available to the process; at most 65535, and at most what
// the process can really start (see pool.cpp: a size the machine cannot give
// would otherwise end the process at the first parallel loop).
//
// Every engine calls `ensure_pool()` (directly or through the helpers below)
// before its first parallel loop. Exceptions thrown inside a task reach the
// thread that started the loop when the loop ends (oneTBB carries them).
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "common.hpp"

namespace lodven {

// Creates the pool's size limit on first use; cheap afterwards.
void ensure_pool();

// Number of threads of the pool (>= 1).
std::size_t pool_threads();

// The arena every parallel loop of the module runs in (sized pool_threads()).
tbb::task_arena& pool_arena();

// True while the calling thread runs an entry point declared to work on the
// calling thread alone: its parallel loops then run in a one-slot arena, so
// no worker joins them.
bool& serial_only();
tbb::task_arena& serial_arena();

// Runs f inside the pool's arena (directly when already inside it) and
// returns its result. Every raw oneTBB algorithm of the module goes through
// this, so a size above the CPU count is honoured too.
template <class F>
decltype(auto) in_pool(F&& f) {
    if (serial_only()) [[unlikely]]
        return serial_arena().execute(std::forward<F>(f));
    return pool_arena().execute(std::forward<F>(f));
}

// Whether the parallel loop running the caller is being cancelled: another
// of its tasks (or of an enclosing loop's) threw. Tasks that can run for
// seconds poll it and stop early; the loop passes on the first exception.
inline bool pool_cancelling() { return tbb::is_current_task_group_canceling(); }

// What a task throws to stop once pool_cancelling() is true. The loop is
// already passing on the exception that cancelled it, so this one is dropped.
struct PoolCancelled {};

// Parallel loop over [0, n): body(begin, end) for consecutive blocks.
// `grain` is the smallest block handed to one task.
template <class Body>
void parallel_blocks(std::size_t n, std::size_t grain, Body&& body) {
    if (n == 0) return;
    if (serial_only()) {
        // Blocks no larger than a task would get, in order, on this thread.
        const std::size_t g = grain ? grain : 1;
        for (std::size_t b = 0; b < n; b += g) body(b, n - b < g ? n : b + g);
        return;
    }
    // One block: run it here. Waking the pool costs microseconds, which is
    // the whole call on tiny inputs.
    if (n <= (grain ? grain : 1)) {
        body(std::size_t{0}, n);
        return;
    }
    in_pool([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain ? grain : 1),
                          [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
    });
}

// Parallel loop over [0, n): body(i) for each index.
template <class Body>
void parallel_each(std::size_t n, Body&& body, std::size_t grain = 1) {
    parallel_blocks(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) body(i);
    });
}

namespace pool_detail {
// n tasks body(i), one range of one index each, placed by `partitioner`.
template <class Body, class Partitioner>
void run_tasks(std::size_t n, Body& body, Partitioner& partitioner) {
    if (n == 0) return;
    if (n == 1) {
        body(std::size_t{0});
        return;
    }
    in_pool([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i < r.end(); ++i) body(i);
                          },
                          partitioner);
    });
}
}  // namespace pool_detail

// n independent tasks body(i), each its own unit of work on the pool (never
// merged into another task's run): for loops of one task per pool thread.
template <class Body>
void parallel_tasks(std::size_t n, Body&& body) {
    tbb::simple_partitioner simple;
    pool_detail::run_tasks(n, body, simple);
}

// Ordered reduction over [0, n): r = work(i) runs on the pool, at most
// `live` calls in flight, and fold(i, r) runs one call at a time in index
// order (on whichever thread). A fold that adds each r into one total gives
// the same bits at every pool size, while the work itself is spread.
// `work` returns a cheap value (an index or pointer into the caller's slots:
// a slot taken in work(i) can be given back in fold(i, r), since at most
// `live` are then taken at once).
template <class Work, class Fold>
void parallel_in_order(std::size_t n, std::size_t live, Work&& work, Fold&& fold) {
    if (n == 0) return;
    if (n == 1 || live <= 1 || serial_only()) {
        for (std::size_t i = 0; i < n; ++i) fold(i, work(i));
        return;
    }
    using R = decltype(work(std::size_t{0}));
    in_pool([&] {
        std::size_t next = 0;
        tbb::parallel_pipeline(
            live,
            tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                [&](tbb::flow_control& fc) -> std::size_t {
                                                    if (next == n) fc.stop();
                                                    return next < n ? next++ : 0;
                                                }) &
                tbb::make_filter<std::size_t, std::pair<std::size_t, R>>(
                    tbb::filter_mode::parallel,
                    [&](std::size_t i) { return std::pair<std::size_t, R>(i, work(i)); }) &
                tbb::make_filter<std::pair<std::size_t, R>, void>(
                    tbb::filter_mode::serial_in_order,
                    [&](std::pair<std::size_t, R> r) { fold(r.first, std::move(r.second)); }));
    });
}

// parallel_tasks for a loop that runs again and again over the same data:
// oneTBB's affinity partitioner, kept by the caller across the runs, sends
// task i back to the thread that ran it last time, so what the task touches
// stays in that core's cache (a matrix swept once per step of a reduction).
// Only the placement changes: the tasks and their results are those of
// parallel_tasks.
using PoolAffinity = tbb::affinity_partitioner;

template <class Body>
void parallel_tasks_affine(std::size_t n, PoolAffinity& affinity, Body&& body) {
    pool_detail::run_tasks(n, body, affinity);
}

// Scratch of a task: a `thread_local` buffer is enough for a leaf step that
// starts no parallel work while it holds the buffer and whose buffer may stay
// with the thread for its life (cholesky_lower's workspace, a row of scores).
// A task that holds its state across a nested parallel loop (the worker may
// run another task of the same loop meanwhile, on the same thread) or whose
// state is large and must go when the call ends takes a LeasePool's lease.
//
// The module's one per-task scratch pool: a free list of working states
// (work lists, packed panels, partial sums) that tasks borrow and return, so
// that a loop of many tasks allocates and faults in only as many states as
// it runs at once. A task takes one for its whole run and gives it back; a
// worker waiting inside a nested parallel loop may run another task
// meanwhile, so a state is never tied to a thread. States are made on demand
// from the constructor's arguments (copied once, kept for later states),
// handed out most recently returned first, and all freed with the pool.
template <class T>
class LeasePool {
public:
    template <class... A>
    explicit LeasePool(A&&... args) {
        auto make = [=] { return make_owned<T>(args...); };
        make_ = make_owned<MakerOf<decltype(make)>>(std::move(make));
    }
    LeasePool(const LeasePool&) = delete;
    LeasePool& operator=(const LeasePool&) = delete;

    // A state for the caller alone until it is given back: a free one, or a
    // new one when none is free (made outside the lock). The pool keeps
    // owning it; one not given back is freed with the pool all the same.
    T* take() {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!free_.empty()) {
                T* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        Owned<T> made = make_->make();
        std::lock_guard<std::mutex> g(mu_);
        // Room for every state in the free list, reserved here: give()
        // never allocates, so it cannot fail (it runs in destructors).
        free_.reserve(all_.size() + 1);
        all_.push_back(std::move(made));
        return all_.back().get();
    }
    // Returns a state from take() to the free list.
    void give(T* p) noexcept {
        std::lock_guard<std::mutex> g(mu_);
        free_.push_back(p);
    }

    // take() for a scope: the state goes back when the lease ends.
    class Lease {
    public:
        explicit Lease(LeasePool& p) : pool_(p), obj_(p.take()) {}
        ~Lease() { pool_.give(obj_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        T& operator*() { return *obj_; }
        T* operator->() { return obj_; }

    private:
        LeasePool& pool_;
        T* obj_;
    };

private:
    // The factory of new states, with the constructor's arguments.
    struct Maker {
        virtual ~Maker() = default;
        virtual Owned<T> make() const = 0;
    };
    template <class F>
    struct MakerOf final : Maker {
        explicit MakerOf(F g) : f(std::move(g)) {}
        Owned<T> make() const override { return f(); }
        F f;
    };

    std::mutex mu_;
    Vec<Owned<T>> all_;  // every state made, in order
    Vec<T*> free_;       // those not taken; capacity >= all_.size()
    Owned<Maker> make_;
};

// ---------------------------------------------------------------------------
// Large tables, faulted in by the pool
// ---------------------------------------------------------------------------

// Writes a zero into every 4 KiB page of [p, p + bytes) on the pool's
// threads, so that a large block about to be filled is faulted in (and
// cleared by the OS) by all of them instead of by the filling thread alone.
void touch_pages(void* p, std::size_t bytes);

// make_vec for a large table read or written at random positions: backed by
// huge pages where the OS grants them (see advise_huge_pages in common.hpp).
template <class T>
Vec<T> make_table(std::size_t n, T value = T{}) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
        throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    Vec<T> v;
    v.reserve(n);  // allocated, not yet touched: the hint comes first
    advise_huge_pages(v.data(), n * sizeof(T));
    // Faulting in a fresh 188 MB table took the filling thread 0.15 s. The
    // pool writes into the storage reserve() allocated, before any element
    // lives there (outside the vector's contract, which container-overflow
    // annotations would flag; harmless here): a Vec fills on the calling
    // thread, and the callers need the fill (kRowEnd, the index's leaf mark,
    // zeroed model rows), so the table cannot take the output arrays'
    // uninitialised resize.
    if (n * sizeof(T) >= (std::size_t{16} << 20)) touch_pages(v.data(), n * sizeof(T));
    v.resize(n, value);
    return v;
}

}  // namespace lodven
