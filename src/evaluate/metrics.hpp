// Ranking metrics of one recommendation list against the items a user
// really interacted with, at a cutoff k: precision, recall, hit rate and
// NDCG with binary gains and base-2 logarithmic discounts (Jarvelin &
// Kekalainen 2002). Pure functions: they keep nothing between calls and run
// concurrently on any thread (cross-validation scores every fold's users
// with them inside pool tasks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"

namespace lodven {

// Each core scores `predicted` (best first) against the distinct values of
// `actual` over the first m = min(k, predicted.size()) positions; a repeated
// prediction of an actual id counts at every position it holds. Empty
// `actual`, empty `predicted` or k = 0 give 0.
float compute_precision_at_k(std::span<const std::int32_t> actual,
                             std::span<const std::int32_t> predicted, std::uint64_t k);
float compute_recall_at_k(std::span<const std::int32_t> actual,
                          std::span<const std::int32_t> predicted, std::uint64_t k);
float compute_hit_rate_at_k(std::span<const std::int32_t> actual,
                            std::span<const std::int32_t> predicted, std::uint64_t k);
float compute_ndcg_at_k(std::span<const std::int32_t> actual,
                        std::span<const std::int32_t> predicted, std::uint64_t k);

// The four scores in one pass over the lists (the values the four cores
// give one by one).
struct UserScores {
    float precision, recall, ndcg, hit_rate;
};
UserScores compute_all_at_k(std::span<const std::int32_t> actual,
                            std::span<const std::int32_t> predicted, std::uint64_t k);

// The four scores of every user (ndcg, hit rate, precision, recall: the
// order of `metrics_batch`'s result), one array each.
struct BatchMetrics {
    Vec<float> ndcg, hit_rate, precision, recall;  // one value per row of `pred`
};

// Scores n_rows users in parallel. Row u's actual ids are
// actual_flat[actual_indptr[u] .. actual_indptr[u+1]); its prediction is row
// u of `pred` (n_rows x width, row-major) up to its first negative entry.
// Offsets are read as unsigned; a missing or inconsistent offset is an
// internal failure.
BatchMetrics metrics_batch(std::span<const std::int64_t> actual_indptr,
                           std::span<const std::int32_t> actual_flat,
                           std::span<const std::int32_t> pred, std::size_t n_rows,
                           std::size_t width, std::uint64_t k);

}  // namespace lodven
