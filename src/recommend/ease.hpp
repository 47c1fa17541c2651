// EASE (Steck 2019, "Embarrassingly Shallow Autoencoders for Sparse Data"):
// the item-item weights of the closed-form ridge regression of every item's
// column on all other items' columns, with a zero diagonal:
//   P = (G + lambda I)^{-1},  G = X^T X,  W[a][b] = P(a, b) / (-P(b, b)),  W[b][b] = 0,
// and top-N recommendation from one user's row of X times W.
//
// The fit is dense in n_items: one n_items^2 float64 buffer (G, factored and
// inverted in place) and the n_items^2 float32 result, about 12 n_items^2
// bytes at the peak (4.8 GB for 20,000 items).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"
#include "topn.hpp"

namespace lodven {

// Weights (n_items x n_items, row-major float32: row a is the source item,
// column b the target) of the user-major CSR (indptr, indices, data) with
// len(indptr) - 1 users and ridge `lambda`. Every id of `indices`, inside a
// row or not, must be below n_items; n_items 0, an empty indptr and a
// failed factorisation ("Cholesky decomposition failed: ...") are internal
// failures. Runs on the pool.
Vec<float> ease_fit(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                    std::span<const float> data, std::size_t n_items, float lambda);

// The n best items for `user_id`: scores = sum over the user's stored
// entries (j, x) of x * W[j] (each product and sum rounded to float32), the
// excluded ids set to -inf, finite scores only, best first. `weights` is
// read as rows of n_items values. Calling thread only.
TopNResult ease_recommend_items(std::span<const float> weights, std::size_t n_items,
                                std::span<const std::int64_t> user_indptr,
                                std::span<const std::int32_t> user_indices,
                                std::span<const float> user_data, std::uint64_t user_id,
                                std::size_t n, std::span<const std::int64_t> exclude_indptr,
                                std::span<const std::int32_t> exclude_indices);

}  // namespace lodven
