// Principal component analysis of a dense float32 point set, with three
// decompositions: the d x d scatter matrix (tall, narrow data), a randomized
// sketch with one power step (Halko, Martinsson & Tropp 2011), and the thin
// SVD of the centred data; the projection of new points onto the axes; and
// the routines the incremental model shares (column sums, row-major product,
// row-vector subtraction).
//
// Python-free: the engines take pointers and sizes and return plain buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common.hpp"

namespace lodven {

// The five results of a fit, k = min(n_components, n, d) axes over d features.
struct PcaResult {
    std::size_t k = 0, d = 0;
    Vec<float> components;                // k x d, row-major, signs normalised
    Vec<float> explained_variance;        // k
    Vec<float> explained_variance_ratio;  // k
    Vec<float> singular_values;           // k
    Vec<float> mean;                      // d
};

// Fits PCA on the row-major n x d `data` (n * d values). `solver`:
// "randomized", "exact" (the scatter matrix), "auto" (chosen from the
// shape), anything else the full SVD. n == 0 or d == 0 raises ValueError.
// A failed decomposition or a NaN met by the sign rule is an internal
// failure. The randomized sketch draws from this thread's OS-seeded
// generator, so its results differ from call to call.
PcaResult compute_pca(const float* data, std::size_t n, std::size_t d, std::uint64_t n_components,
                      std::string_view solver);

// (data - mean) components^T for the row-major n x d `data` and the k x d
// `components`: an n x k row-major result. `mean` holds at least d values
// (fewer is an internal failure); k == 0 gives an empty result.
Vec<float> pca_project(const float* data, std::size_t n, std::size_t d, const float* mean,
                       std::size_t mean_len, const float* components, std::size_t k);

// Column sums of a row-major n x d buffer in float64: blocks of 2048 rows in
// parallel tasks, each adding its rows in order; the task sums are added in
// task order.
Vec<double> column_sums(const float* data, std::size_t n, std::size_t d);

// c = op(a) op(b) for row-major buffers: op(a) is m x k (a stored m x k, or
// k x m read transposed), op(b) is k x n (b stored k x n, or n x k read
// transposed), c is m x n. Lengths must be exactly m*k, k*n and m*n (checked
// in the order a, b, then c after c is zero-filled): a mismatch is an
// internal failure. On the pool.
void matmul_row_major(bool transpose_a, bool transpose_b, std::size_t m, std::size_t n,
                      std::size_t k, std::span<const float> a, std::span<const float> b,
                      std::span<float> c);

// row[i] -= v[i] for i < r on every row of the row-major matrix `m` with
// rows of length r, in parallel over the rows. r == 0 or fewer than r values
// in v is an internal failure.
void subtract_row_vector(std::span<float> m, std::size_t r, std::span<const float> v);

// The sign rule of the fit, per row of the k x d buffer: the position of the
// largest magnitude (the later one among equals) must not hold a negative
// value, else the row is negated. A NaN in a row of two or more values is an
// internal failure.
void normalize_component_signs(std::span<float> components, std::size_t k, std::size_t d);

// The Gram matrix X^T X of the row-major n x d float32 `data`, in float64:
// each product of two float32 values is exact there, and each sum runs in
// row order per slice of 4096 rows, the slices' sums added in order
// (whatever the thread count). `g` holds d x d values in
// column-major order with leading dimension `ld` >= d; only its lower
// triangle (r >= c) is the result, the rest is scratch.
struct GramF64 {
    Vec<double> g;
    std::size_t ld = 0;
};
GramF64 gram_f64(const float* data, std::size_t n, std::size_t d);

namespace pca_detail {
// Rows per slice of the scatter and Gram sums: each slice of rows sums in
// row order from zero (the first in place), and the slices' sums are added
// in slice order. At 4096 rows the add is about 2% of a slice's work at one
// thread, and 60,000 rows give 15 slices to share out (the column groups
// even out the last round).
constexpr std::size_t kScatterSliceRows = 4096;

// gram_f64 on one path (the wide one needs has_avx2_fma()).
GramF64 gram_f64(const float* data, std::size_t n, std::size_t d, bool wide);

// The scatter accumulation on one path: acc (rows at least round_up(d, 6),
// row stride `lda` >= round_up(d, 16)) += the upper triangle of the centred
// rows' products, acc[l][j] = fma(c_j, c_l, acc[l][j]) row after row within
// each slice of kScatterSliceRows rows, for `rows` rows of `data` (stride d)
// centred by mu. Entries below the diagonal
// and past d hold scratch. Exposed to compare the paths with the literal loop.
void scatter_rows(float* acc, std::size_t lda, const float* data, std::size_t rows,
                  std::size_t d, const float* mu, bool wide);
// The solver that compute_pca takes for a shape and a solver text:
// 0 covariance, 1 randomized, 2 full.
int choose_solver(std::size_t n, std::size_t d, std::size_t k, std::string_view solver);
}  // namespace pca_detail

}  // namespace lodven
