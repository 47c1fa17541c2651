// Bayesian Personalized Ranking (Rendle, Freudenthaler, Gantner &
// Schmidt-Thieme 2009) on implicit feedback: stochastic gradient ascent on
// ln sigma(x_ui - x_uj) over sampled triples (user, one of the user's items,
// an item the user does not have), with sigma replaced by fast_sigmoid and an
// L2 penalty. One task per pool thread per epoch, each with its own seeded
// stream, all updating the shared factor rows lock-free (kernels.hpp).
//
// Python-free: callable from a pool task (cross-validation) with verbose off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"
#include "sgd.hpp"

namespace lodven {

using BprSettings = FactorSgdSettings;

struct BprModel {
    Vec<float> user_factors;  // n_users x factors, row-major
    Vec<float> item_factors;  // n_items x factors, row-major
};

// Trains on the user-major interactions `indptr` (offsets) / `indices` (item
// ids, each row sorted ascending for the negative test). Samples per epoch:
// the last offset, split evenly over the pool's threads. Streams: user
// factors from `seed`, item factors from seed + 1, task t of epoch e from
// seed + e + 100 t. Bit-for-bit reproducible with one pool thread.
//
// Before training, ValueError for offsets that decrease or end past
// `indices` and for item ids of rows 0 .. n_users-1 outside 0 .. n_items-1.
// InternalFailure for an empty `indptr` and, while sampling, n_users = 0 or a
// sampled user whose row end is missing from `indptr`.
BprModel bpr_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   const BprSettings& s);

// The input checks of bpr_train (ValueError texts as above).
void bpr_check_input(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                     std::size_t n_users, std::size_t n_items);

}  // namespace lodven
