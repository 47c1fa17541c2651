// Small dense kernels of the ALS engine: the symmetric rank-k update that
// forms Gram matrices and the Cholesky rank updates, a blocked Cholesky
// factorisation, and the score product of the recommenders. Each has an
// AVX2+FMA path (taken when has_avx2_fma() is set) and a portable path;
// within one path every element is summed in a fixed order, independent of
// blocking and threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lodven::als_detail {

// C[i][j] += sum_{t < k} A[t][i] * A[t][j] (or -= with `subtract`) for j <= i:
// the lower triangle, diagonal included, of the n x n matrix C with row
// stride ldc. A is k x n with row stride lda. The strict upper triangle of C
// is not written.
void syrk_lower(float* c, std::size_t n, std::size_t ldc, const float* a, std::size_t lda,
                std::size_t k, bool subtract);

inline void syrk_lower_add(float* c, std::size_t n, const float* a, std::size_t lda,
                           std::size_t k) {
    syrk_lower(c, n, n, a, lda, k, false);
}

// Right-looking blocked Cholesky A = L L^T on the lower triangle of the
// row-major n x n matrix `a` (in place; the strict upper triangle is neither
// read nor written). `work` holds at least 16 * n floats. False when a pivot
// is not a positive finite number.
bool cholesky_lower_blocked(float* a, std::size_t n, float* work);

// out[r * ldo + i] = sum_f q[r * factors + f] * y[i * factors + f] for
// r < n_rows, i < n_items, summed in factor order from 0 (one fused
// multiply-add per step on the wide path, product then sum on the portable
// path). Sequential.
void score_product(const float* q, std::size_t n_rows, const float* y, std::size_t n_items,
                   std::size_t factors, float* out, std::size_t ldo);

// out[r] = dot_f32(row r, v, n) for n_rows rows, bit for bit what dot_f32
// returns on the same path, with several rows in flight at once (dot_f32 is
// one dependent chain per call). Row r starts at base + id_r * stride with
// id_r = ids[r], or r when ids is null.
void dot_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
              const float* v, std::size_t n, float* out);

// out += t[r] * row r for r = 0 .. n_rows-1 in order (rows addressed as in
// dot_rows), bit for bit what consecutive axpy_f32 calls give; with
// `skip_zero` a row whose t[r] is exactly 0 is skipped (NaN is not 0).
void axpy_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
               const float* t, bool skip_zero, float* out, std::size_t n);

// The first i < n with thr < s[i] < +inf (so never NaN), or n.
std::size_t first_above(const float* s, std::size_t n, float thr);

// The portable paths themselves, whatever the CPU (for tests on machines
// where the wide paths are the ones dispatched).
namespace portable {
void syrk_lower(float* c, std::size_t n, std::size_t ldc, const float* a, std::size_t lda,
                std::size_t k, bool subtract);
bool cholesky_lower_blocked(float* a, std::size_t n, float* work);
void score_product(const float* q, std::size_t n_rows, const float* y, std::size_t n_items,
                   std::size_t factors, float* out, std::size_t ldo);
void dot_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
              const float* v, std::size_t n, float* out);
void axpy_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
               const float* t, bool skip_zero, float* out, std::size_t n);
std::size_t first_above(const float* s, std::size_t n, float thr);
}  // namespace portable

}  // namespace lodven::als_detail
