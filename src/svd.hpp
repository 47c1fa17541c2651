// Biased matrix factorisation of explicit ratings trained by SGD ("SVD",
// Funk 2006; Koren, Bell & Volinsky 2009): r ~ mu + b_u + b_i + p_u . q_i,
// and SVD++ (Koren 2008), which adds implicit item factors y_j to the user:
// r ~ mu + b_u + b_i + (p_u + |N(u)|^-1/2 sum_{j in N(u)} y_j) . q_i.
// Both train lock-free on the pool (kernels.hpp); SVD over the shuffled
// ratings cut into one chunk per thread, SVD++ user by user over the shuffled
// users. The recommenders score either model for one user, one item, or all
// users.
//
// The trainers are Python-free and callable from a pool task with verbose
// off (cross-validation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"
#include "sgd.hpp"

namespace lodven {

// Settings of svd_train and svdpp_train.
using SvdSettings = FactorSgdSettings;

struct SvdModel {
    Vec<float> user_factors;  // n_users x factors, row-major
    Vec<float> item_factors;  // n_items x factors, row-major
    Vec<float> user_biases;   // n_users
    Vec<float> item_biases;   // n_items
    float global_mean = 0.f;
};

struct SvdppModel {
    Vec<float> user_factors;  // n_users x factors, row-major
    Vec<float> item_factors;  // n_items x factors, row-major
    Vec<float> y_factors;     // n_items x factors, row-major: the implicit factors
    Vec<float> user_biases;   // n_users
    Vec<float> item_biases;   // n_items
    float global_mean = 0.f;
};

// Trains on the user-major ratings (`indptr` offsets, `indices` item ids,
// `data` ratings); N = len(data). Streams: user factors from `seed`, item
// factors from seed + 1, the shuffle of epoch e from seed + 999 + e. The
// chunk length is ceil(N / pool threads), so a run is bit-for-bit
// reproducible with one pool thread.
//
// InternalFailure: `indptr` shorter than n_users + 1; a row position at or
// past len(indices) or len(data); N = 0 with iterations >= 1. ValueError:
// indptr[0] != 0, decreasing offsets, rows that do not cover all N ratings,
// item ids outside 0 .. n_items-1.
SvdModel svd_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   std::span<const float> data, const SvdSettings& s);

// Same arguments. Streams: user, item and implicit factors from seed,
// seed + 1, seed + 2; the user shuffle of epoch e from seed + 999 + e. The
// dot product is the portable one on every machine, so a one-thread run is
// reproducible everywhere.
//
// InternalFailure: `indptr` shorter than n_users + 1, a row whose end lies
// before its start or past len(indices), and (when training) a position past
// len(data). ValueError: item ids of rows 0 .. n_users-1 outside 0 .. n_items-1.
SvdppModel svdpp_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                       std::span<const float> data, const SvdSettings& s);

}  // namespace lodven
