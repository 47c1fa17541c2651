// Non-negative matrix factorisation X ~ W H^T of a sparse user-item matrix
// by multiplicative updates (Lee & Seung 2001) with an L2 term:
//   H <- H * (X^T W) / (reg H + H (W^T W) + eps), then
//   W <- W * (X H)   / (reg W + W (H^T H) + eps),
// element-wise. X is never densified: both numerators come from sparse rows
// (X^T built once), the rest is two k x k Gram matrices and two (rows x k) by
// (k x k) products per iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"

namespace lodven {

struct NmfSettings {
    std::size_t n_users = 0;
    std::size_t n_items = 0;
    std::size_t factors = 0;
    std::size_t iterations = 0;
    float regularization = 0.f;
    std::uint64_t seed = 0;
    bool verbose = false;
};

struct NmfModel {
    Vec<float> user_factors;  // W: n_users x factors, row-major
    Vec<float> item_factors;  // H: n_items x factors, row-major
};

// `data` holds the values already rounded to float32. W then H start from
// one XorShift64 stream from `seed`: next_unit_f32 * 0.01 + 1e-7.
// InternalFailure for ids outside 0 .. n_items-1, `indptr` shorter than
// n_users + 1 or not a valid offset list, rows past `indices` or `data`, and
// factors = 0 with at least one iteration. The result does not depend on the
// pool's size except through the rounding of the dense products.
NmfModel nmf_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                   std::span<const float> data, const NmfSettings& s);

}  // namespace lodven
