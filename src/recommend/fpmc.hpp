// FPMC, factorised personalised Markov chains (Rendle, Freudenthaler &
// Schmidt-Thieme 2010): the score of item i for user u right after item prev
// (and, optionally, after a gap in day bucket b) is
//     <UI[u], IU[i]> + <IP[i], PI[prev] + TF[b]>,
// trained by stochastic gradient ascent on ln sigma(x_pos - x_neg) (BPR over
// transitions) with the cheap squashing function fast_sigmoid in place of
// the logistic function. Parallel tasks sample transitions and update the
// shared tables at once; each step locks the rows it touches (striped spin
// locks taken in ascending order), so no update is lost and no access races.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.hpp"

namespace lodven {

struct FpmcSettings {
    std::size_t n_users = 0;
    std::size_t n_items = 0;
    std::size_t factors = 0;
    std::size_t max_time_steps = 0;
    float learning_rate = 0.f;
    float regularization = 0.f;
    std::size_t iterations = 0;
    std::uint64_t seed = 0;
    bool verbose = false;
};

// Five row-major tables of `factors` values per row.
struct FpmcModel {
    Vec<float> user_item;                 // n_users rows
    Vec<float> item_user;                 // n_items rows
    Vec<float> item_prev;                 // n_items rows
    Vec<float> prev_item;                 // n_items rows
    std::optional<Vec<float>> time;       // max_time_steps rows, when the model has time factors
};

// `indptr`: at least n_users + 1 offsets into `indices` (read as unsigned);
// `indices`: each user's items in the order they happened; `timestamps`:
// parallel to `indices`. Inconsistent offsets are an internal failure; item
// ids outside 0 .. n_items-1 raise ValueError before any work.
FpmcModel fpmc_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                     std::optional<std::span<const std::int64_t>> timestamps,
                     const FpmcSettings& s);

}  // namespace lodven
