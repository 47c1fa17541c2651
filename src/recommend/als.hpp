// Implicit-feedback matrix factorisation by alternating least squares
// (Hu, Koren & Volinsky 2008), with three row solvers: conjugate gradient
// (Takacs, Pilaszy & Tikk 2011), element-wise ALS (He et al. 2016) and an
// exact Cholesky solve; Anderson acceleration of the alternating iteration
// (Walker & Ni 2011); an optional bias model fitted after training; top-N
// recommendation from the factors; and the fold-in of one user.
//
// Everything here is Python-free: the engines take spans and sizes, return
// plain buffers, and may run inside a task of the process-wide pool (their
// own parallel loops then nest in it). With `verbose` off nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "common.hpp"
#include "csr.hpp"
#include "topn.hpp"

namespace lodven {

using OptSpan = std::optional<std::span<const float>>;

// ---------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------

// Everything `als_train` needs besides the two CSR matrices, every field
// set by the caller (the binding passes each argument; the defaults are
// those of its text signature).
struct AlsSettings {
    std::size_t n_users = 0;
    std::size_t n_items = 0;
    std::size_t factors = 0;
    float regularization = 0.f;
    float alpha = 0.f;
    std::size_t iterations = 0;
    std::uint64_t seed = 0;
    bool verbose = false;
    std::size_t cg_iters = 0;
    bool use_cholesky = false;
    std::size_t anderson_m = 0;
    bool use_eals = false;
    std::size_t eals_iters = 0;
    OptSpan item_pop_weights;  // one weight per item; read only by eALS
    bool use_biases = false;
};

struct AlsModel {
    Vec<float> user_factors;  // n_users x factors, row-major
    Vec<float> item_factors;  // n_items x factors, row-major
    float global_bias = 0.f;
    Vec<float> user_biases;
    Vec<float> item_biases;
};

// The bytes of the model als_train returns: both factor matrices and both
// bias lists. Callers that build the item-major copy first ask for it
// together with that copy (ensure_memory_for), so a model that cannot be
// held is refused before anything is filled.
std::size_t als_model_bytes(const AlsSettings& s);

// Trains the model. `item_major` must be the transpose of `user_major`
// (csr_transpose). Safe to call from a pool task with verbose off.
AlsModel als_train(const InteractionView& user_major, const InteractionView& item_major,
                   const AlsSettings& s);

// The seeded initial factors: rows x factors values (u + u - 1) * g with
// u = next_unit_f32 of one XorShift64 stream and g = 1/sqrt(factors).
Vec<float> als_initial_factors(std::size_t rows, std::size_t factors, std::uint64_t seed);

// ---------------------------------------------------------------------------
// Row solvers
// ---------------------------------------------------------------------------

struct AlsSolverOptions {
    std::size_t factors = 0;
    float regularization = 0.f;  // as the caller passed it (floored per half-step)
    float alpha = 0.f;
    bool use_eals = false;
    bool use_cholesky = false;
    std::size_t eals_iters = 0;
    std::size_t cg_iters = 0;
};

// Read-only inputs of one half-step, shared by every row.
struct AlsRowContext {
    InteractionView rows;           // the side being solved
    std::span<const float> other;   // the fixed side, n_other x factors
    std::size_t n_other = 0;
    std::span<const float> gram;    // factors x factors, row-major
    float regularization = 1e-6f;   // already floored at 1e-6
    float alpha = 0.f;
    std::size_t cg_iters = 0;
    std::size_t eals_iters = 0;
    OptSpan item_weights;           // eALS only
    std::size_t factors = 0;
};

// max(reg, 1e-6), with NaN also becoming 1e-6.
float als_floor_regularization(float reg);

// Solves every row of `target` in place, in parallel over the rows.
void als_half_step(const AlsSolverOptions& opts, const InteractionView& rows,
                   std::span<const float> other, std::span<const float> gram,
                   std::span<float> target, OptSpan item_weights);

// The three solvers: `target` holds consecutive rows starting at row
// `first_row` of ctx.rows; each row is solved independently in place.
void als_solve_rows_cg(std::span<float> target, std::size_t first_row, const AlsRowContext& ctx);
void als_solve_rows_eals(std::span<float> target, std::size_t first_row, const AlsRowContext& ctx);
void als_solve_rows_cholesky(std::span<float> target, std::size_t first_row,
                             const AlsRowContext& ctx);

// out = (G + lambda I + sum_k coef_k y_k y_k^T) v for one row whose entries
// have the (already checked) ids `ids` and coefficients alpha * value.
void als_apply_normal_matrix(const AlsRowContext& ctx, std::span<const std::int32_t> ids,
                             std::span<const float> coefs, const float* v, float* out);

// ---------------------------------------------------------------------------
// Anderson acceleration and biases
// ---------------------------------------------------------------------------

struct AndersonHistory {
    std::size_t m = 0;
    std::deque<Vec<float>, MiAllocator<Vec<float>>> iterates;   // oldest first
    std::deque<Vec<float>, MiAllocator<Vec<float>>> residuals;  // same length and order
};

// Mixes the newest iterate x_t (the factors at the start of this iteration,
// users then items) with the history; overwrites both factor matrices.
void anderson_mix(AndersonHistory& h, Vec<float> x_t, std::span<float> user_factors,
                  std::span<float> item_factors);

// Solves the bordered system [H 1; 1^T 0] [a; mu] = [0; 1] (order R + 1) by
// Gaussian elimination with partial pivoting. `h` is R x R row-major. Returns
// false (and leaves `a` unspecified) when a pivot is below 1e-12.
bool anderson_coefficients(std::span<const float> h, std::size_t r, Vec<float>& a);

// bias[u] = sum c (r - x_u.y_i - b_i - mu) / (lambda + sum c) over the row's
// entries, c = alpha r + 1; a row without entries gets 0 / lambda, except that
// lambda = 0 gives it 0 rather than NaN.
void als_fit_user_biases(const InteractionView& rows, std::span<const float> own,
                         std::span<const float> other, std::span<const float> other_biases,
                         std::size_t factors, float regularization, float alpha,
                         float global_bias, std::span<float> out);
void als_fit_item_biases(const InteractionView& rows, std::span<const float> own,
                         std::span<const float> other, std::span<const float> other_biases,
                         std::size_t factors, float regularization, float alpha,
                         float global_bias, std::span<float> out);

// ---------------------------------------------------------------------------
// Top-N and recommenders
// ---------------------------------------------------------------------------

// Adds the biases to the row (score[i] += item_biases[i] + c, or += c when
// there are no item biases and c != 0), sets the in-range excluded ids of
// exclude_ids[start, end) to -inf, and returns the k = min(n, finite scores)
// best, scores descending; equal scores are ordered by ascending id (so n = 1
// gives the lowest id among the maxima).
TopNResult als_select_top_n(std::span<float> scores, std::size_t n,
                            std::span<const std::int32_t> exclude_ids, std::uint64_t exclude_start,
                            std::uint64_t exclude_end, float c, OptSpan item_biases);

// One user against every item; sequential, no pool, no state.
TopNResult als_top_n_items(std::span<const float> user_factors, std::span<const float> item_factors,
                           std::uint64_t user_id, float global_bias, std::size_t n_items,
                           std::size_t factors, std::size_t n,
                           std::span<const std::int32_t> exclude_ids, std::uint64_t exclude_start,
                           std::uint64_t exclude_end, OptSpan user_biases, OptSpan item_biases);

// One item against every user; no exclusions, no finite filter (NaN scores
// rank last). Sequential.
TopNResult als_top_n_users(std::span<const float> user_factors, std::span<const float> item_factors,
                           std::uint64_t item_id, std::size_t n_users, std::size_t factors,
                           std::size_t n, float global_bias, OptSpan user_biases,
                           OptSpan item_biases);

// Every user, in blocks of 256; block products and selections on the pool.
TopNBatchResult als_recommend_all(std::span<const float> user_factors, std::size_t n_users,
                                  std::span<const float> item_factors, std::size_t n_items,
                                  std::size_t factors, std::size_t n,
                                  std::span<const std::int64_t> exclude_indptr,
                                  std::span<const std::int32_t> exclude_indices, float global_bias,
                                  OptSpan user_biases, OptSpan item_biases);

// ValueError unless both factor matrices have the same number of columns.
void als_check_factor_columns(std::size_t user_cols, std::size_t item_cols);

// The factor vector of one user from its interactions against fixed item
// factors (n_items x factors), by the solver the flags choose.
Vec<float> als_recalculate_user(std::span<const float> item_factors, std::size_t n_items,
                                std::size_t factors, std::span<const std::int32_t> indices,
                                std::span<const float> data, float regularization, float alpha,
                                std::size_t cg_iters, bool use_cholesky, bool use_eals,
                                std::size_t eals_iters, OptSpan item_pop_weights);

}  // namespace lodven
