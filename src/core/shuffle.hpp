// The seeded shuffle of the SGD trainers' epochs (Fisher & Yates,
// Durstenfeld's form, from the end): one XorShift64 stream from `state` (0
// becomes FALLBACK_SEED); for j from the length down to 2, k = next_u64()
// mod j and entries j-1 and k swap. Lists shorter than 2 are left alone and
// draw nothing.
//
// The same permutation is produced in parallel on the pool, in two phases:
//
// - The partners. k for step s (j = n - s) is the (s + 1)-th output of the
//   stream mod (n - s): it does not depend on the data. The stream is cut
//   into blocks of kDrawBlock draws whose starting states come from a
//   jump-ahead (XorShift64Jump), and the blocks are drawn in parallel.
// - The swaps, by deterministic reservations (Shun, Gu, Blelloch, Fineman &
//   Gibbons, "Sequential random permutation, list contraction and tree
//   contraction are highly parallel", SODA 2015). Step s touches positions
//   t = n-1-s (its top) and k. A partner lies below its own step's top and
//   tops fall as steps advance, so only steps before s can have t as
//   partner, and s meets later steps only at k. A window of the earliest
//   steps not yet done reserves the partners (each position keeps the
//   earliest step that wants it); a step that holds its partner while no
//   step is left with its top as partner has no earlier step left that
//   touches either position, so those steps swap at once, in parallel, on
//   positions no other step of the round touches; the others go into the
//   next window. Every position sees its swaps in the sequential order, so
//   the result is the sequential permutation, whatever the thread count and
//   timing. The dependence depth of the shuffle is O(log n) with high
//   probability, so few rounds are needed beyond n / window.
//
// Extra memory for the parallel form: 8 bytes per entry (partners and
// reservations), kept by the caller's ShuffleScratch across epochs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "common.hpp"
#include "pool.hpp"
#include "rng.hpp"

namespace lodven {

// The sequential shuffle. The partners do not depend on the data, so each is
// drawn kAhead swaps before its own and its entry prefetched: on a list
// larger than the cache the random swaps then overlap their misses instead
// of taking them in turn.
template <class T>
void shuffle_serial(std::span<T> v, std::uint64_t state) {
    const std::size_t n = v.size();
    if (n < 2) return;
    XorShift64 rng(state);
    constexpr std::size_t kAhead = 16;
    std::size_t partner[kAhead];
    std::size_t next_j = n;  // the j whose partner is drawn next
    auto draw = [&](std::size_t slot) {
        partner[slot] = static_cast<std::size_t>(rng.next_u64() % next_j);
        __builtin_prefetch(&v[partner[slot]], 1, 3);
        --next_j;
    };
    for (std::size_t s = 0; s < kAhead && next_j >= 2; ++s) draw(s);
    for (std::size_t j = n, s = 0; j >= 2; --j, s = (s + 1) % kAhead) {
        const std::size_t k = partner[s];
        if (next_j >= 2) draw(s);
        std::swap(v[j - 1], v[k]);
    }
}

// Work buffers of the parallel shuffle, grown on demand and kept between
// calls (one per trainer call, reused every epoch).
struct ShuffleScratch {
    Vec<std::uint32_t> partner;  // partner[s] for step s
    Vec<std::uint32_t> owner;    // per position: the earliest step reserving it
    Vec<std::uint32_t> window;   // steps of this round
    Vec<std::uint32_t> failed;   // per block of the window: the steps left over
    Vec<std::uint32_t> counts;   // per block: how many were left over
    Vec<std::uint64_t> starts;   // per draw block: the stream state before it
    Vec<std::uint8_t> go;        // per window entry: whether it swaps this round
};

namespace shuffle_detail {

inline constexpr std::size_t kDrawBlock = 4096;    // draws per jump-ahead block
inline constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t kCommitBlock = 2048;  // window entries per task
inline constexpr std::size_t kAhead = 16;          // entries prefetched ahead
// Below this many entries, on one thread, or for entries of fewer than
// kParallelMinBytes bytes, the sequential loop is used. It walks the list at
// 3 to 5 ns an entry up to 1M entries and 11 to 14 ns at 10M (12-byte
// entries, prefetching its partners), while the rounds of reservations
// touch each entry 1.65 times in three passes, with an atomic minimum, a
// check and a swap on random lines. On 8 threads they took 2x to 3x the
// loop's time at 1M entries; at 10M and 2^25 entries 0.9x and 0.72x its
// time for 12-byte entries (797 against 573 ms at 2^25), but 1.7x and 1.55x
// for 4-byte ones (353 against 546 ms at 2^25), whose loop stays in cache
// longer: the trainers' 4-byte order lists keep to the loop (bench/README.md).
inline constexpr std::size_t kParallelMin = std::size_t{1} << 25;
inline constexpr std::size_t kParallelMinBytes = 8;
// Once this few steps are left, the rest runs sequentially: the last rounds
// would commit a few steps each for the cost of three parallel loops.
inline constexpr std::size_t kSerialTail = 8192;

// partner[s] = (output s + 1 of the stream from `state`) mod (n - s) for
// s = 0 .. n-2, drawn in parallel blocks of kDrawBlock. n >= 2, n <= 2^32.
void draw_partners(std::uint64_t state, std::size_t n, ShuffleScratch& sc);

// owner[0 .. n) = kFree, in parallel.
void clear_owners(std::size_t n, ShuffleScratch& sc);

inline void reserve(std::uint32_t& slot, std::uint32_t s) {
    std::atomic_ref<std::uint32_t> r(slot);
    std::uint32_t cur = r.load(std::memory_order_relaxed);
    while (s < cur && !r.compare_exchange_weak(cur, s, std::memory_order_relaxed)) {
    }
}
inline std::uint32_t owner_of(const std::uint32_t& slot) {
    return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(slot))
        .load(std::memory_order_relaxed);
}

}  // namespace shuffle_detail

// The shuffle by reservations on the pool, for every n (the tests run it on
// small lists too); `window` is the largest number of steps per round (0:
// chosen from n). Same result as shuffle_serial.
template <class T>
void shuffle_parallel(std::span<T> v, std::uint64_t state, ShuffleScratch& sc,
                      std::size_t window = 0) {
    using namespace shuffle_detail;
    const std::size_t n = v.size();
    if (n < 2) return;
    LODVEN_ENSURE(n - 1 <= kFree, "shuffle longer than 2^32 entries");
    const std::size_t steps = n - 1;
    draw_partners(state, n, sc);
    clear_owners(n, sc);
    // A window of an eighth of the list: the first rounds leave about one
    // step in eight for later; the rounds that follow are as many as the
    // chains of dependent steps are long.
    const std::size_t W =
        window != 0 ? window : std::max<std::size_t>(n / 8, 8 * kCommitBlock);
    const std::size_t cap = std::min(W, steps);
    if (sc.window.size() < cap) sc.window = make_vec<std::uint32_t>(cap);
    if (sc.failed.size() < cap) sc.failed = make_vec<std::uint32_t>(cap);
    if (sc.go.size() < cap) sc.go = make_vec<std::uint8_t>(cap);
    const std::size_t max_blocks = (cap + kCommitBlock - 1) / kCommitBlock;
    if (sc.counts.size() < max_blocks) sc.counts = make_vec<std::uint32_t>(max_blocks);
    const std::uint32_t* partner = sc.partner.data();
    std::uint32_t* owner = sc.owner.data();
    std::uint32_t* win = sc.window.data();
    T* a = v.data();
    std::size_t kept = 0;   // steps carried over, at the front of the window
    std::size_t fresh = 0;  // the next step not yet in any window
    for (;;) {
        const std::size_t left = kept + (steps - fresh);
        if (left == 0) break;
        if (left <= kSerialTail && window == 0) {
            // Carried steps are sorted (windows are filled in step order and
            // packed in order), and all come before the fresh ones.
            for (std::size_t i = 0; i < kept; ++i) {
                const std::uint32_t s = win[i];
                std::swap(a[n - 1 - s], a[partner[s]]);
            }
            for (std::size_t s = fresh; s < steps; ++s) std::swap(a[n - 1 - s], a[partner[s]]);
            break;
        }
        const std::size_t size = std::min(cap, left);
        for (std::size_t i = kept; i < size; ++i) win[i] = static_cast<std::uint32_t>(fresh++);
        const std::size_t blocks = (size + kCommitBlock - 1) / kCommitBlock;
        // Reserve: each partner position keeps the earliest step wanting it.
        parallel_each(blocks, [&](std::size_t b) {
            const std::size_t begin = b * kCommitBlock, end = std::min(size, begin + kCommitBlock);
            // A locked exchange waits for its line and holds back the loads
            // behind it, so misses would come one at a time: the lines are
            // asked for kAhead entries ahead.
            for (std::size_t i = begin; i < std::min(end, begin + kAhead); ++i)
                __builtin_prefetch(&owner[partner[win[i]]], 1, 3);
            for (std::size_t i = begin; i < end; ++i) {
                if (i + kAhead < end) __builtin_prefetch(&owner[partner[win[i + kAhead]]], 1, 3);
                const std::uint32_t s = win[i];
                reserve(owner[partner[s]], s);
            }
        });
        // Check (reads only): step s may swap when it holds its partner and
        // no other step is left that has its top as partner (such steps all
        // come before s: a partner lies below its own step's top, and tops
        // fall as steps advance). Its top is then touched by no earlier step
        // still to run, and by no later step before it: the swaps of the
        // steps that pass touch pairwise different positions.
        parallel_each(blocks, [&](std::size_t b) {
            const std::size_t begin = b * kCommitBlock, end = std::min(size, begin + kCommitBlock);
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t s = win[i];
                const std::size_t t = n - 1 - s, k = partner[s];
                // (k = t: a swap with itself, the reservation on t its own.)
                const bool go = owner_of(owner[k]) == s && (k == t || owner_of(owner[t]) == kFree);
                sc.go[i] = go;
            }
        });
        // Swap, free the partners of the steps done, keep the others.
        parallel_each(blocks, [&](std::size_t b) {
            const std::size_t begin = b * kCommitBlock, end = std::min(size, begin + kCommitBlock);
            std::uint32_t* out = sc.failed.data() + begin;
            std::uint32_t c = 0;
            for (std::size_t i = begin; i < std::min(end, begin + kAhead); ++i)
                __builtin_prefetch(&a[partner[win[i]]], 1, 3);
            for (std::size_t i = begin; i < end; ++i) {
                if (i + kAhead < end) __builtin_prefetch(&a[partner[win[i + kAhead]]], 1, 3);
                const std::uint32_t s = win[i];
                if (sc.go[i]) {
                    const std::uint32_t k = partner[s];
                    std::swap(a[n - 1 - s], a[k]);
                    std::atomic_ref<std::uint32_t>(owner[k]).store(kFree, std::memory_order_relaxed);
                } else {
                    out[c++] = s;
                }
            }
            sc.counts[b] = c;
        });
        kept = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint32_t c = sc.counts[b];
            if (c != 0) std::memmove(win + kept, sc.failed.data() + b * kCommitBlock, c * 4);
            kept += c;
        }
    }
}

namespace shuffle_detail {

// shuffle_epoch with the parallel form from `parallel_min` entries on (the
// tests lower it to reach the parallel form on small lists).
template <class T>
void shuffle_epoch_from(std::span<T> v, std::uint64_t state, ShuffleScratch& sc,
                        std::size_t parallel_min) {
    if (sizeof(T) >= kParallelMinBytes && v.size() >= parallel_min && v.size() - 1 <= kFree &&
        pool_threads() > 1 && !serial_only())
        shuffle_parallel(v, state, sc);
    else
        shuffle_serial(v, state);
}

}  // namespace shuffle_detail

// The epoch shuffle: in parallel on a pool of several threads for lists of
// kParallelMin entries or more of kParallelMinBytes bytes or more each,
// sequentially otherwise. The permutation is the same either way.
template <class T>
void shuffle_epoch(std::span<T> v, std::uint64_t state, ShuffleScratch& sc) {
    shuffle_detail::shuffle_epoch_from(v, state, sc, shuffle_detail::kParallelMin);
}
// shuffle_epoch with scratch of its own for this call.
template <class T>
void shuffle_epoch(std::span<T> v, std::uint64_t state) {
    ShuffleScratch sc;
    shuffle_epoch(v, state, sc);
}

}  // namespace lodven
