// Train/test splits of interaction rows, returned as row positions so the
// caller indexes its own arrays. Both draw from the calling thread's
// OS-seeded generator: repeated calls give different splits by design.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"

namespace lodven {

// Row positions: every input row in exactly one of the two lists.
struct IndexSplit {
    Vec<std::uint64_t> train;
    Vec<std::uint64_t> test;
};

// Holds out one row of every user with at least two rows: the latest by
// timestamp (ties and NaN keep the earliest row), or a uniformly random one
// without timestamps. Timestamps are compared in float64: epoch seconds lie
// about 2^30.7, where float32 steps are 128 s apart and would tie events
// minutes apart (float64 keeps every order float32 already separated).
// Users are visited in hash-map order; within a user the remaining rows go
// to train ascending. Mismatched lengths are internal
// failures with the texts callers see.
IndexSplit leave_one_out(std::span<const std::int32_t> user_ids, std::size_t n_item_ids,
                         std::optional<std::span<const double>> timestamps);

// A uniformly random permutation of 0 .. n-1, its first
// round(float32(n) * test_ratio) positions (halves away from zero, capped at
// n) as test. test_ratio outside [0, 1] or NaN is an internal failure.
IndexSplit train_test_split(std::size_t n, float test_ratio);

}  // namespace lodven
