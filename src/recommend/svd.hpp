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
#include "csr.hpp"
#include "kernels.hpp"
#include "sgd.hpp"
#include "topn.hpp"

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

// ---------------------------------------------------------------------------
// Recommenders. The model comes back flattened: k = len(user_factors) /
// len(user_biases) (a remainder is never read), n_users = len(user_biases),
// n_items = len(item_biases). Scores: ((b_u + mu) + b_i) + v_u . q_i with
// v_u = p_u (SVD) or z_u = svdpp_user_vector (SVD++). The one-user and
// one-item functions take each v_u . q_i from dot_f32 (through dot_rows,
// several rows in flight, the same bits); the all-users functions from the
// shared score product, whose sums run in factor order, so their scores can
// differ from the one-user ones in the last bits and near-ties can order
// differently. Selection: the shared top-N (score descending, ties by
// ascending id, NaN last).
// ---------------------------------------------------------------------------

// out[r] = dot_f32(row r, n, v): the signature of dot_rows and
// dot_rows_portable (kernels.hpp).
using DotRowsFn = void (*)(const float* base, std::size_t stride, const std::int32_t* ids,
                           std::size_t n_rows, const float* v, std::size_t n, float* out);

struct SvdScoring {
    std::span<const float> user_factors, item_factors, user_biases, item_biases;
    float global_mean = 0.f;
    std::size_t k = 0, n_users = 0, n_items = 0;
    // The one-row dot products: dot_rows, on the path has_avx2_fma() picks.
    // Tests set dot_rows_portable to score on the other path.
    DotRowsFn dots = &dot_rows;
};

// The sizes above; len(user_biases) = 0 is an internal failure ("attempt to
// divide by zero").
SvdScoring svd_scoring(std::span<const float> user_factors, std::span<const float> item_factors,
                       std::span<const float> user_biases, std::span<const float> item_biases,
                       float global_mean);

// A user's items or an item's users, best first, and every user's items.
// Excluded items (ExclusionCsr; ids outside 0 .. n_items-1 ignored) and
// non-finite scores are dropped by the item functions; the user functions
// keep every score.
TopNResult svd_recommend_items(const SvdScoring& m, std::uint64_t user_id, std::size_t n,
                               std::span<const std::int64_t> exclude_indptr,
                               std::span<const std::int32_t> exclude_indices);
TopNResult svd_recommend_users(const SvdScoring& m, std::uint64_t item_id, std::size_t n);
TopNBatchResult svd_recommend_all(const SvdScoring& m, std::size_t n,
                                  std::span<const std::int64_t> exclude_indptr,
                                  std::span<const std::int32_t> exclude_indices);

// N(u) = interact_indices[interact_indptr[u] .. interact_indptr[u+1]): ids
// without values, whose rows are checked (and fail) like exclusion rows.
using InteractCsr = ExclusionCsr;

// z_u = p_u + sum_{j in N(u)} w y_j, w = 1 / sqrt(|N(u)|) (duplicates count),
// each term scaled before it is added, float32 in list order; p_u alone for
// an empty N(u) or k = 0. Writes k values to `z`. `row` is N(u) as checked
// by interact.row(u); a y element past `y_factors` is an internal failure.
void svdpp_user_vector(const SvdScoring& m, std::span<const float> y_factors,
                       const InteractCsr& interact, const CsrRow& row, std::uint64_t u,
                       float* z);

// As the SVD functions with v_u = z_u. The one-user function skips excluded
// items before scoring and keeps non-finite scores; the all-users one drops
// both, like svd_recommend_all.
TopNResult svdpp_recommend_items(const SvdScoring& m, std::span<const float> y_factors,
                                 std::uint64_t user_id, std::size_t n,
                                 std::span<const std::int64_t> exclude_indptr,
                                 std::span<const std::int32_t> exclude_indices,
                                 const InteractCsr& interact);
TopNResult svdpp_recommend_users(const SvdScoring& m, std::span<const float> y_factors,
                                 std::uint64_t item_id, std::size_t n, const InteractCsr& interact);
TopNBatchResult svdpp_recommend_all(const SvdScoring& m, std::span<const float> y_factors,
                                    std::size_t n, std::span<const std::int64_t> exclude_indptr,
                                    std::span<const std::int32_t> exclude_indices,
                                    const InteractCsr& interact);

}  // namespace lodven
