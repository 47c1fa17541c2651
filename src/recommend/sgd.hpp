// Pieces shared by the stochastic-gradient trainers (BPR, SVD, SVD++,
// factorisation machines): the input checks that keep ids and offsets the
// steps would index with inside their arrays, the seeded epoch shuffle, and
// the finiteness test of a trained model.
//
// The shared-parameter access itself (relaxed atomic rows) is in kernels.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common.hpp"
#include "rng.hpp"

namespace lodven {

// The settings of the factor trainers on user-item data (BPR, SVD, SVD++):
// the roles of the Python arguments of the same names.
struct FactorSgdSettings {
    std::size_t n_users = 0;
    std::size_t n_items = 0;
    std::size_t factors = 0;
    float learning_rate = 0.f;
    float regularization = 0.f;
    std::size_t iterations = 0;  // epochs
    std::uint64_t seed = 0;
    bool verbose = false;
};

// ValueError "indices[p] = id is not a valid {kind} id ({count_name} = n)" for
// the first position p in [begin, end) whose id lies outside 0 .. n-1.
// The range must lie inside `ids`.
void check_ids_below(std::span<const std::int32_t> ids, std::uint64_t begin, std::uint64_t end,
                     std::size_t n, const char* kind, const char* count_name);

// That ValueError for the id `id` read at position p (for a reader that
// checks each id as it copies it).
[[noreturn]] void invalid_id(std::uint64_t p, std::int32_t id, std::size_t n, const char* kind,
                             const char* count_name);

// ValueError naming the first r with indptr[r + 1] < indptr[r], the offsets
// compared as unsigned 64-bit values, over entries 0 .. last (inclusive).
void check_offsets_nondecreasing(std::span<const std::int64_t> indptr, std::size_t last);

// The epoch shuffle of the SGD trainers (Fisher & Yates, Durstenfeld's form):
// one XorShift64 stream from `state` (0 becomes FALLBACK_SEED); for j from
// the length down to 2, k = next_u64() mod j and entries j-1 and k swap.
// Lists shorter than 2 are left alone and draw nothing.
//
// The partners k do not depend on the data, so each is drawn kAhead swaps
// before its own and its entry prefetched: on a list larger than the cache
// the random swaps then overlap their misses instead of taking them in turn.
template <class T>
void shuffle_epoch(std::span<T> v, std::uint64_t state) {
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

// True when every value is finite (no NaN, no infinity).
bool all_finite(std::span<const float> v);

}  // namespace lodven
