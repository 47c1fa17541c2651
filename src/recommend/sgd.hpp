// Pieces shared by the stochastic-gradient trainers (BPR, SVD, SVD++,
// factorisation machines): the input checks that keep ids and offsets the
// steps would index with inside their arrays and the finiteness test of a
// trained model. The seeded epoch shuffle is in shuffle.hpp.
//
// The shared-parameter access itself (relaxed atomic rows) is in kernels.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common.hpp"
#include "rng.hpp"
#include "shuffle.hpp"  // the epoch shuffle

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

// True when every value is finite (no NaN, no infinity).
bool all_finite(std::span<const float> v);

}  // namespace lodven
