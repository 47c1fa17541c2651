// The dense float32 kernels of kernels.hpp: the symmetric rank-k update that
// forms Gram matrices and Cholesky rank updates, the Gram matrices of factor
// rows (on the pool), the blocked Cholesky factorisation and its solve, the
// A B^T product that scores query rows against item rows, and several dot
// products or scaled additions at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common.hpp"
#include "kernels.hpp"
#include "pool.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven {

namespace {

// Panel width of the score product: items are packed factor-major in groups
// of this many so the inner loop runs over contiguous item lanes.
constexpr std::size_t kNr = 16;
// Column block of the Cholesky factorisation.
constexpr std::size_t kNb = 16;

// Packs items [i0, i0 + w) (w <= kNr) factor-major into p (factors x kNr),
// zero-padding the unused lanes.
void pack_panel(const float* y, std::size_t factors, std::size_t i0, std::size_t w, float* p) {
    for (std::size_t f = 0; f < factors; ++f) {
        float* pf = p + f * kNr;
        for (std::size_t j = 0; j < w; ++j) pf[j] = y[(i0 + j) * factors + f];
        for (std::size_t j = w; j < kNr; ++j) pf[j] = 0.f;
    }
}

// The blocked Cholesky, shared by both paths (inlined into each, so the
// element-wise loops vectorise for the caller's target). Column blocks of kNb:
// factor the diagonal block, solve the panel below it (kept transposed in
// `work`, one contiguous row per column of the panel), write it back, and
// subtract its rank-kNb product from the trailing lower triangle.
template <class Syrk>
[[gnu::always_inline]] inline bool cholesky_body(float* a, std::size_t n, float* work,
                                                 Syrk&& syrk) {
    // Column blocks of kNb = 16. For n = 40 the blocks start at 0, 16 and 32 with widths 16, 16
    // and 8. The trailing rows below each block number 24, then 8, then none, and the last block
    // ends the loop through the break below.
    for (std::size_t kb = 0; kb < n; kb += kNb) {
        const std::size_t nb = std::min(kNb, n - kb);
        for (std::size_t i = kb; i < kb + nb; ++i) {
            float* ai = a + i * n;
            // Within the diagonal block, the dot products run only over columns from kb onward.
            // Columns before kb were already subtracted from every later entry by the rank-nb
            // updates of earlier blocks, so starting at kb covers the rest of the sum.
            for (std::size_t j = kb; j < i; ++j) {
                const float* aj = a + j * n;
                float s = ai[j];
                for (std::size_t t = kb; t < j; ++t) s = s - ai[t] * aj[t];
                // L[i][j] = (A[i][j] - sum_t L[i][t] L[j][t]) / L[j][j]. Row j < i is final by
                // now, because rows are done top to bottom.
                ai[j] = s / aj[j];
            }
            float d = ai[i];
            for (std::size_t t = kb; t < i; ++t) d = d - ai[t] * ai[t];
            // Both comparisons fail on NaN, so a NaN pivot is rejected just like zero, a negative
            // value or +inf. Rows already written stay partly factored when false is returned.
            if (!(d > 0.0f) || !(d < std::numeric_limits<float>::infinity())) return false;
            ai[i] = std::sqrt(d);
        }
        // r0 is the first row below the block. m is the number of trailing rows, which the panel
        // and the update below cover.
        const std::size_t r0 = kb + nb;
        if (r0 >= n) break;
        const std::size_t m = n - r0;
        // The panel (rows r0.., columns kb..kb+nb) is copied transposed. work row t holds column
        // kb+t for all m rows, so the solve below sweeps contiguous rows. This takes nb * m <= 16
        // * n floats.
        for (std::size_t r = 0; r < m; ++r) {
            const float* src = a + (r0 + r) * n + kb;
            for (std::size_t t = 0; t < nb; ++t) work[t * m + r] = src[t];
        }
        // Solves X L_bb^T = P column by column, where L_bb is the factored diagonal block. Column
        // j subtracts l[j][t] times each earlier solved column t, then divides by the pivot
        // l[j][j].
        for (std::size_t j = 0; j < nb; ++j) {
            float* pj = work + j * m;
            const float* lj = a + (kb + j) * n + kb;
            for (std::size_t t = 0; t < j; ++t) {
                const float l = lj[t];
                const float* pt = work + t * m;
                for (std::size_t r = 0; r < m; ++r) pj[r] = pj[r] - l * pt[r];
            }
            const float d = lj[j];
            for (std::size_t r = 0; r < m; ++r) pj[r] = pj[r] / d;
        }
        // Writes the solved panel back into a, which is its final place in L.
        for (std::size_t r = 0; r < m; ++r) {
            float* dst = a + (r0 + r) * n + kb;
            for (std::size_t t = 0; t < nb; ++t) dst[t] = work[t * m + r];
        }
        // Trailing update C -= W^T W on the m x m lower triangle starting at (r0, r0). W is the nb
        // x m transposed panel with row stride m, and the update removes this block's contribution
        // from every later entry.
        syrk(a + r0 * n + r0, m, n, work, m, nb);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Portable paths.
// ---------------------------------------------------------------------------

void syrk_lower_portable(float* c, std::size_t n, std::size_t ldc, const float* a,
                         std::size_t lda, std::size_t k, bool subtract) {
    // t runs outermost, so each C element takes its k products one after another in t order, added
    // straight into C.
    for (std::size_t t = 0; t < k; ++t) {
        const float* row = a + t * lda;
        for (std::size_t i = 0; i < n; ++i) {
            // Negating ai is exact, so adding (-ai) * row[j] gives the same bits as subtracting ai
            // * row[j].
            const float ai = subtract ? -row[i] : row[i];
            float* ci = c + i * ldc;
            for (std::size_t j = 0; j <= i; ++j) ci[j] = ci[j] + ai * row[j];
        }
    }
}

bool cholesky_lower_blocked_portable(float* a, std::size_t n, float* work) {
    // The portable factorisation, with its trailing update done by the portable rank-k update in
    // subtract mode.
    return cholesky_body(a, n, work,
                         [](float* c, std::size_t m, std::size_t ldc, const float* p,
                            std::size_t lda, std::size_t k) {
                             syrk_lower_portable(c, m, ldc, p, lda, k, true);
                         });
}

void matmul_nt_portable(const float* q, std::size_t n_rows, const float* y, std::size_t n_items,
                        std::size_t factors, float* out, std::size_t ldo) {
    // Empty output: nothing is written or allocated.
    if (n_rows == 0 || n_items == 0) return;
    // One panel of 16 items, factor-major: factors x kNr floats, reused for every group of items.
    AlignedVec<float> panel(checked_mul(factors, kNr));
    // Groups of 16 items. For n_items = 40 the groups start at 0, 16 and 32, with w = 16, 16 and
    // 8.
    for (std::size_t i0 = 0; i0 < n_items; i0 += kNr) {
        const std::size_t w = std::min(kNr, n_items - i0);
        pack_panel(y, factors, i0, w, panel.data());
        for (std::size_t r = 0; r < n_rows; ++r) {
            const float* qr = q + r * factors;
            // Each row's 16 sums start from zero and take one product per factor in f order. The
            // padded lanes only ever gather zeros.
            float acc[kNr] = {};
            for (std::size_t f = 0; f < factors; ++f) {
                const float s = qr[f];
                const float* pf = panel.data() + f * kNr;
                for (std::size_t j = 0; j < kNr; ++j) acc[j] = acc[j] + s * pf[j];
            }
            // Only the w real item lanes are copied, so a partial last group writes no column past
            // n_items.
            std::memcpy(out + r * ldo + i0, acc, w * sizeof(float));
        }
    }
}

void dot_rows_portable(const float* base, std::size_t stride, const std::int32_t* ids,
                       std::size_t n_rows, const float* v, std::size_t n, float* out) {
    // Row r starts at base + ids[r] * stride, or base + r * stride when ids is null.
    for (std::size_t r = 0; r < n_rows; ++r)
        out[r] = dot_f32_portable(base + (ids ? static_cast<std::size_t>(ids[r]) : r) * stride, n, v);
}

void axpy_rows_portable(const float* base, std::size_t stride, const std::int32_t* ids,
                        std::size_t n_rows, const float* t, bool skip_zero, float* out,
                        std::size_t n) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        // Compares equal to 0.0f, so -0.0f is skipped too. A NaN weight is never equal and is
        // applied.
        if (skip_zero && t[r] == 0.0f) continue;
        axpy_f32_portable(base + (ids ? static_cast<std::size_t>(ids[r]) : r) * stride, n, out,
                          t[r]);
    }
}

void axpy_scatter_portable(const float* src, std::size_t n, const std::int32_t* ids,
                           std::size_t n_rows, const float* t, float* out, std::size_t stride) {
    // Rows are updated in r order. An id that repeats updates the same output row again, after its
    // earlier update.
    for (std::size_t r = 0; r < n_rows; ++r)
        axpy_f32_portable(src, n, out + static_cast<std::size_t>(ids[r]) * stride, t[r]);
}

namespace {

#ifdef LODVEN_AVX2

// ---------------------------------------------------------------------------
// Wide paths. Each output element is one FMA chain from zero over the
// summation index, in index order.
// ---------------------------------------------------------------------------

// Mask of the first w (0..8) lanes.
LODVEN_AVX2 inline __m256i lane_mask(std::size_t w) {
    // Lane indices 0..7. A lane is set when its index is below w. For w = 3, lanes 0..2 are all
    // ones and lanes 3..7 zero; w = 0 gives an empty mask.
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(w)), idx);
}

// MR rows x 16 columns: out[r][j] = sum_{t < K} a(t, r) * b(t, j) with
// a(t, r) = a[t * ak + r * ar] and b(t, j) = b[t * bk + j]. The accumulators
// are named so they stay in registers. `masked`: only the first w columns of
// b are read.
template <int MR, bool Masked>
LODVEN_AVX2 [[gnu::always_inline]] inline void tile16(const float* a, std::ptrdiff_t ak,
                                                  std::ptrdiff_t ar, const float* b,
                                                  std::ptrdiff_t bk, std::size_t kk,
                                                  std::size_t w, float* out,
                                                  std::size_t ldo = 16) {
    // Six rows times two vectors make 12 accumulators. With the two b vectors and the broadcast,
    // that is 15 of the 16 YMM registers.
    static_assert(MR >= 1 && MR <= 6);
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00,
           c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
    // Zeroed only so they are defined on the unmasked instantiation, which never reads them.
    __m256i m0 = _mm256_setzero_si256(), m1 = m0;
    if constexpr (Masked) {
        // Splits w over the two halves. For w = 11, m0 covers 8 lanes and m1 covers 3; for w <= 8,
        // m1 is empty.
        m0 = lane_mask(std::min<std::size_t>(w, 8));
        m1 = lane_mask(w > 8 ? w - 8 : 0);
    }
    for (std::size_t t = 0; t < kk; ++t) {
        const float* bt = b + static_cast<std::ptrdiff_t>(t) * bk;
        const float* at = a + static_cast<std::ptrdiff_t>(t) * ak;
        __m256 b0, b1;
        if constexpr (Masked) {
            // Masked loads read only the selected lanes and give 0 in the others. Columns at or
            // past n are never touched, and their lanes sum to zero.
            b0 = _mm256_maskload_ps(bt, m0);
            b1 = _mm256_maskload_ps(bt + 8, m1);
        } else {
            b0 = _mm256_loadu_ps(bt);
            b1 = _mm256_loadu_ps(bt + 8);
        }
        // One a value is broadcast to all lanes and multiplied into both column halves, so each of
        // the 16 outputs is a single FMA chain over t.
        __m256 av = _mm256_broadcast_ss(at);
        c00 = _mm256_fmadd_ps(av, b0, c00);
        c01 = _mm256_fmadd_ps(av, b1, c01);
        if constexpr (MR > 1) {
            av = _mm256_broadcast_ss(at + ar);
            c10 = _mm256_fmadd_ps(av, b0, c10);
            c11 = _mm256_fmadd_ps(av, b1, c11);
        }
        if constexpr (MR > 2) {
            av = _mm256_broadcast_ss(at + 2 * ar);
            c20 = _mm256_fmadd_ps(av, b0, c20);
            c21 = _mm256_fmadd_ps(av, b1, c21);
        }
        if constexpr (MR > 3) {
            av = _mm256_broadcast_ss(at + 3 * ar);
            c30 = _mm256_fmadd_ps(av, b0, c30);
            c31 = _mm256_fmadd_ps(av, b1, c31);
        }
        if constexpr (MR > 4) {
            av = _mm256_broadcast_ss(at + 4 * ar);
            c40 = _mm256_fmadd_ps(av, b0, c40);
            c41 = _mm256_fmadd_ps(av, b1, c41);
        }
        if constexpr (MR > 5) {
            av = _mm256_broadcast_ss(at + 5 * ar);
            c50 = _mm256_fmadd_ps(av, b0, c50);
            c51 = _mm256_fmadd_ps(av, b1, c51);
        }
    }
    // All 16 columns of every row are stored, masked or not. out therefore needs 16 writable
    // floats per row, which is why callers with fewer columns pass a scratch tile.
    _mm256_storeu_ps(out + 0 * ldo, c00);
    _mm256_storeu_ps(out + 0 * ldo + 8, c01);
    if constexpr (MR > 1) {
        _mm256_storeu_ps(out + 1 * ldo, c10);
        _mm256_storeu_ps(out + 1 * ldo + 8, c11);
    }
    if constexpr (MR > 2) {
        _mm256_storeu_ps(out + 2 * ldo, c20);
        _mm256_storeu_ps(out + 2 * ldo + 8, c21);
    }
    if constexpr (MR > 3) {
        _mm256_storeu_ps(out + 3 * ldo, c30);
        _mm256_storeu_ps(out + 3 * ldo + 8, c31);
    }
    if constexpr (MR > 4) {
        _mm256_storeu_ps(out + 4 * ldo, c40);
        _mm256_storeu_ps(out + 4 * ldo + 8, c41);
    }
    if constexpr (MR > 5) {
        _mm256_storeu_ps(out + 5 * ldo, c50);
        _mm256_storeu_ps(out + 5 * ldo + 8, c51);
    }
}

// One row block of the rank-k update: rows i0 .. i0+MR-1, every column tile
// that reaches the lower triangle.
template <int MR>
LODVEN_AVX2 void syrk_rows(float* c, std::size_t n, std::size_t ldc, const float* a, std::size_t lda,
                       std::size_t k, bool subtract, std::size_t i0) {
    // Scratch for up to six rows of 16 sums, 32-byte aligned for the aligned reload below.
    alignas(32) float tile[6 * 16];
    const auto lk = static_cast<std::ptrdiff_t>(lda);
    // Column tiles of 16, up to the one holding the diagonal of the block's last row, i0 + MR - 1.
    // Tiles wholly above the triangle are never computed.
    for (std::size_t j0 = 0; j0 < i0 + MR; j0 += 16) {
        const std::size_t w = std::min<std::size_t>(16, n - j0);
        // A tile that reaches past column n-1 is computed with masked loads. Its sums start from
        // zero, over all k rows of A.
        if (w == 16)
            tile16<MR, false>(a + i0, lk, 1, a + j0, lk, k, w, tile);
        else
            tile16<MR, true>(a + i0, lk, 1, a + j0, lk, k, w, tile);
        for (int r = 0; r < MR; ++r) {
            const std::size_t i = i0 + static_cast<std::size_t>(r);
            float* ci = c + i * ldc + j0;
            const float* tr = tile + 16 * r;
            // The number of tile columns on or below row i's diagonal. For i = 6 and j0 = 0 it is
            // min(w, 7). When j0 > i it is 0, so the strict upper triangle is never written.
            const std::size_t lim = std::min(w, i + 1 - std::min(i + 1, j0));
            // Whole tile row below the diagonal: two vector adds or subtracts. Otherwise a scalar
            // loop covers the first lim columns.
            if (lim == 16) {
                for (int h = 0; h < 2; ++h) {
                    const __m256 cv = _mm256_loadu_ps(ci + 8 * h);
                    const __m256 tv = _mm256_load_ps(tr + 8 * h);
                    _mm256_storeu_ps(ci + 8 * h,
                                     subtract ? _mm256_sub_ps(cv, tv) : _mm256_add_ps(cv, tv));
                }
            } else if (subtract) {
                for (std::size_t j = 0; j < lim; ++j) ci[j] = ci[j] - tr[j];
            } else {
                for (std::size_t j = 0; j < lim; ++j) ci[j] = ci[j] + tr[j];
            }
        }
    }
}

LODVEN_AVX2 void syrk_lower_avx2(float* c, std::size_t n, std::size_t ldc, const float* a,
                             std::size_t lda, std::size_t k, bool subtract) {
    std::size_t i0 = 0;
    // Rows in blocks of six. For n = 20 the blocks start at 0, 6 and 12, and the remaining 2 rows
    // go to syrk_rows<2>.
    for (; i0 + 6 <= n; i0 += 6) syrk_rows<6>(c, n, ldc, a, lda, k, subtract, i0);
    switch (n - i0) {
        case 5: syrk_rows<5>(c, n, ldc, a, lda, k, subtract, i0); break;
        case 4: syrk_rows<4>(c, n, ldc, a, lda, k, subtract, i0); break;
        case 3: syrk_rows<3>(c, n, ldc, a, lda, k, subtract, i0); break;
        case 2: syrk_rows<2>(c, n, ldc, a, lda, k, subtract, i0); break;
        case 1: syrk_rows<1>(c, n, ldc, a, lda, k, subtract, i0); break;
        default: break;
    }
}

LODVEN_AVX2 bool cholesky_avx2(float* a, std::size_t n, float* work) {
    // The same blocked factorisation, with the wide rank-k update subtracting the trailing
    // product.
    return cholesky_body(a, n, work,
                         [](float* c, std::size_t m, std::size_t ldc, const float* p,
                            std::size_t lda, std::size_t k) {
                             syrk_lower_avx2(c, m, ldc, p, lda, k, true);
                         });
}

// Packs 8 items x 8 factors at a time with an in-register transpose.
LODVEN_AVX2 void pack_panel_avx2(const float* y, std::size_t factors, std::size_t i0, std::size_t w,
                             float* p) {
    // Partial panels go to the scalar packer, which also zero-pads the empty lanes.
    if (w != kNr) {
        pack_panel(y, factors, i0, w, p);
        return;
    }
    // Factors handled in 8 x 8 blocks. For 20 factors, f8 = 16 and factors 16..19 go to the scalar
    // loop below.
    const std::size_t f8 = factors / 8 * 8;
    for (std::size_t half = 0; half < 2; ++half) {
        // Two halves of eight items each, filling panel lanes 0..7 and 8..15.
        const float* base = y + (i0 + 8 * half) * factors;
        for (std::size_t f = 0; f < f8; f += 8) {
            const __m256 r0 = _mm256_loadu_ps(base + 0 * factors + f);
            const __m256 r1 = _mm256_loadu_ps(base + 1 * factors + f);
            const __m256 r2 = _mm256_loadu_ps(base + 2 * factors + f);
            const __m256 r3 = _mm256_loadu_ps(base + 3 * factors + f);
            const __m256 r4 = _mm256_loadu_ps(base + 4 * factors + f);
            const __m256 r5 = _mm256_loadu_ps(base + 5 * factors + f);
            const __m256 r6 = _mm256_loadu_ps(base + 6 * factors + f);
            const __m256 r7 = _mm256_loadu_ps(base + 7 * factors + f);
            // 8 x 8 in-register transpose. Vector j of the result holds factor f+j of the eight
            // items, in item order, ready to store as one panel row.
            const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
            const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
            const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
            const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
            const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            // Aligned stores. Every offset is a multiple of eight floats, so p must be 32-byte
            // aligned.
            float* dst = p + f * kNr + 8 * half;
            _mm256_store_ps(dst + 0 * kNr, _mm256_permute2f128_ps(s0, s4, 0x20));
            _mm256_store_ps(dst + 1 * kNr, _mm256_permute2f128_ps(s1, s5, 0x20));
            _mm256_store_ps(dst + 2 * kNr, _mm256_permute2f128_ps(s2, s6, 0x20));
            _mm256_store_ps(dst + 3 * kNr, _mm256_permute2f128_ps(s3, s7, 0x20));
            _mm256_store_ps(dst + 4 * kNr, _mm256_permute2f128_ps(s0, s4, 0x31));
            _mm256_store_ps(dst + 5 * kNr, _mm256_permute2f128_ps(s1, s5, 0x31));
            _mm256_store_ps(dst + 6 * kNr, _mm256_permute2f128_ps(s2, s6, 0x31));
            _mm256_store_ps(dst + 7 * kNr, _mm256_permute2f128_ps(s3, s7, 0x31));
        }
        // Leftover factors are copied item by item into the same lanes.
        for (std::size_t f = f8; f < factors; ++f)
            for (std::size_t j = 0; j < 8; ++j) p[f * kNr + 8 * half + j] = base[j * factors + f];
    }
}

// One query row against 4 packed panels (64 items): eight independent FMA
// chains keep the unit busy where a single row has only two per panel.
LODVEN_AVX2 void row_x64(const float* q, std::size_t factors, const float* panels, float* out) {
    // ps is the float count of one panel. The four panels lie back to back, ps apart.
    const std::size_t ps = factors * kNr;
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
    // Each factor is one broadcast of q[f] and eight FMAs, two per panel, all in f order from
    // zero. The sums match what tile16 would give for the same items.
    for (std::size_t f = 0; f < factors; ++f) {
        const __m256 av = _mm256_broadcast_ss(q + f);
        const float* p = panels + f * kNr;
        c0 = _mm256_fmadd_ps(av, _mm256_load_ps(p), c0);
        c1 = _mm256_fmadd_ps(av, _mm256_load_ps(p + 8), c1);
        c2 = _mm256_fmadd_ps(av, _mm256_load_ps(p + ps), c2);
        c3 = _mm256_fmadd_ps(av, _mm256_load_ps(p + ps + 8), c3);
        c4 = _mm256_fmadd_ps(av, _mm256_load_ps(p + 2 * ps), c4);
        c5 = _mm256_fmadd_ps(av, _mm256_load_ps(p + 2 * ps + 8), c5);
        c6 = _mm256_fmadd_ps(av, _mm256_load_ps(p + 3 * ps), c6);
        c7 = _mm256_fmadd_ps(av, _mm256_load_ps(p + 3 * ps + 8), c7);
    }
    _mm256_storeu_ps(out + 0, c0);
    _mm256_storeu_ps(out + 8, c1);
    _mm256_storeu_ps(out + 16, c2);
    _mm256_storeu_ps(out + 24, c3);
    _mm256_storeu_ps(out + 32, c4);
    _mm256_storeu_ps(out + 40, c5);
    _mm256_storeu_ps(out + 48, c6);
    _mm256_storeu_ps(out + 56, c7);
}

template <int MR>
LODVEN_AVX2 void score_rows(const float* q, std::size_t factors, const float* panel, float* out,
                        std::size_t ldo, std::size_t w) {
    // Full panel: the tile is written straight into out, six rows ldo apart.
    if (w == kNr) {
        tile16<MR, false>(q, 1, static_cast<std::ptrdiff_t>(factors), panel,
                          static_cast<std::ptrdiff_t>(kNr), factors, kNr, out, ldo);
        return;
    }
    // Partial panel: the full 16-lane tile goes to scratch, because tile16 stores 16 columns, and
    // only w columns are copied out. The zero padding lets the unmasked loads run over the panel.
    alignas(32) float tile[6 * 16];
    tile16<MR, false>(q, 1, static_cast<std::ptrdiff_t>(factors), panel,
                      static_cast<std::ptrdiff_t>(kNr), factors, kNr, tile);
    for (int r = 0; r < MR; ++r) std::memcpy(out + r * ldo, tile + 16 * r, w * sizeof(float));
}

LODVEN_AVX2 void matmul_nt_avx2(const float* q, std::size_t n_rows, const float* y,
                                std::size_t n_items, std::size_t factors, float* out,
                                std::size_t ldo) {
    // ps = factors * 16 floats per panel, checked for overflow.
    const std::size_t ps = checked_mul(factors, kNr);
    // Both branches sum every element as one FMA chain over f from zero, so the result does not
    // depend on which branch n_rows selects.
    if (n_rows < 6) {
        // Few rows (the single-user scorers): 64 items per pass.
        AlignedVec<float> panels(checked_mul(ps, 4));
        alignas(32) float tmp[64];
        // Groups of 64 items as four panels. For n_items = 70, the second group has w = 6: panel 0
        // holds 6 items and panels 1..3 are zeroed.
        for (std::size_t i0 = 0; i0 < n_items; i0 += 4 * kNr) {
            const std::size_t w = std::min(4 * kNr, n_items - i0);
            for (std::size_t p = 0; p < 4; ++p) {
                const std::size_t s = i0 + p * kNr;
                const std::size_t wp = s < n_items ? std::min(kNr, n_items - s) : 0;
                // Panels past the last item are cleared, so row_x64 reads zeros rather than stale
                // values from the previous group.
                if (wp == 0)
                    std::memset(panels.data() + p * ps, 0, ps * sizeof(float));
                else
                    pack_panel_avx2(y, factors, s, wp, panels.data() + p * ps);
            }
            for (std::size_t r = 0; r < n_rows; ++r) {
                row_x64(q + r * factors, factors, panels.data(), tmp);
                // Only the w real items of the group are copied into the output row.
                std::memcpy(out + r * ldo + i0, tmp, w * sizeof(float));
            }
        }
        return;
    }
    // Many rows: one 16-item panel, then blocks of six query rows against it. The remaining 1..5
    // rows are handled by the switch.
    AlignedVec<float> panel(ps);
    for (std::size_t i0 = 0; i0 < n_items; i0 += kNr) {
        const std::size_t w = std::min(kNr, n_items - i0);
        pack_panel_avx2(y, factors, i0, w, panel.data());
        std::size_t r = 0;
        for (; r + 6 <= n_rows; r += 6)
            score_rows<6>(q + r * factors, factors, panel.data(), out + r * ldo + i0, ldo, w);
        float* o = out + r * ldo + i0;
        const float* qr = q + r * factors;
        switch (n_rows - r) {
            case 5: score_rows<5>(qr, factors, panel.data(), o, ldo, w); break;
            case 4: score_rows<4>(qr, factors, panel.data(), o, ldo, w); break;
            case 3: score_rows<3>(qr, factors, panel.data(), o, ldo, w); break;
            case 2: score_rows<2>(qr, factors, panel.data(), o, ldo, w); break;
            case 1: score_rows<1>(qr, factors, panel.data(), o, ldo, w); break;
            default: break;
        }
    }
}

// Eight rows at a time, each the same chain as dot_f32_avx2: one 8-lane
// accumulator over the full blocks with one FMA per block, lanes summed
// L0..L7 in order, then the tail with the product rounded first.
LODVEN_AVX2 void dot_rows_avx2(const float* base, std::size_t stride, const std::int32_t* ids,
                           std::size_t n_rows, const float* v, std::size_t n, float* out) {
    // m full blocks of eight. Elements 8m..n-1 form the tail.
    const std::size_t m = n / 8;
    auto row = [&](std::size_t r) {
        return base + (ids ? static_cast<std::size_t>(ids[r]) : r) * stride;
    };
    // Lane staging, one aligned row of eight per output row, so each lane sum can run L0..L7 in
    // order.
    alignas(32) float lanes[8][8];
    std::size_t r = 0;
    // Groups of eight rows share each load of v. Rows left after the last full group go to
    // dot_f32_avx2 one at a time.
    for (; r + 8 <= n_rows; r += 8) {
        const float* p0 = row(r + 0);
        const float* p1 = row(r + 1);
        const float* p2 = row(r + 2);
        const float* p3 = row(r + 3);
        const float* p4 = row(r + 4);
        const float* p5 = row(r + 5);
        const float* p6 = row(r + 6);
        const float* p7 = row(r + 7);
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0,
               a7 = a0;
        for (std::size_t k = 0; k < m; ++k) {
            const __m256 vv = _mm256_loadu_ps(v + 8 * k);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p0 + 8 * k), vv, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p1 + 8 * k), vv, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p2 + 8 * k), vv, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p3 + 8 * k), vv, a3);
            a4 = _mm256_fmadd_ps(_mm256_loadu_ps(p4 + 8 * k), vv, a4);
            a5 = _mm256_fmadd_ps(_mm256_loadu_ps(p5 + 8 * k), vv, a5);
            a6 = _mm256_fmadd_ps(_mm256_loadu_ps(p6 + 8 * k), vv, a6);
            a7 = _mm256_fmadd_ps(_mm256_loadu_ps(p7 + 8 * k), vv, a7);
        }
        _mm256_store_ps(lanes[0], a0);
        _mm256_store_ps(lanes[1], a1);
        _mm256_store_ps(lanes[2], a2);
        _mm256_store_ps(lanes[3], a3);
        _mm256_store_ps(lanes[4], a4);
        _mm256_store_ps(lanes[5], a5);
        _mm256_store_ps(lanes[6], a6);
        _mm256_store_ps(lanes[7], a7);
        const float* ps[8] = {p0, p1, p2, p3, p4, p5, p6, p7};
        // Per row: sum of the lanes in order, then the tail one product at a time. This is the
        // chain dot_f32_avx2 follows for one row.
        for (std::size_t j = 0; j < 8; ++j) {
            float s = lanes[j][0];
            for (std::size_t l = 1; l < 8; ++l) s = s + lanes[j][l];
            for (std::size_t i = 8 * m; i < n; ++i) {
                const float p = ps[j][i] * v[i];
                s = s + p;
            }
            out[r + j] = s;
        }
    }
    // Fewer than eight rows left: one call per row, same chain and same bits.
    for (; r < n_rows; ++r) out[r] = dot_f32_avx2(row(r), n, v);
}

// Each 8-lane block of `out` is loaded once and takes the rows' FMAs in row
// order, as consecutive axpy_f32_avx2 calls would; the tail takes the
// rounded product then the sum, row by row.
// axpy_rows_avx2 for NB full blocks of eight (n from 8 NB to 8 NB + 7): the
// whole output row stays in registers across the rows, one FMA per block and
// row, so each block is one chain with no store and reload between rows;
// the n mod 8 tail elements take the rounded product then the sum, row by
// row, as axpy_f32_avx2 does.
// Skip and Ids fix `skip_zero` and whether `ids` is given, so the loop over
// the rows carries no test that does not change.
template <int NB, bool Skip, bool Ids>
LODVEN_AVX2 [[gnu::always_inline]] inline void axpy_rows_held(
    const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
    const float* t, float* out, std::size_t n) {
    static_assert(NB >= 1 && NB <= 4);
    // Unused accumulators are copied from a0 only so they are defined. Only the first NB are
    // stored back.
    __m256 a0 = _mm256_loadu_ps(out), a1 = a0, a2 = a0, a3 = a0;
    if constexpr (NB > 1) a1 = _mm256_loadu_ps(out + 8);
    if constexpr (NB > 2) a2 = _mm256_loadu_ps(out + 16);
    if constexpr (NB > 3) a3 = _mm256_loadu_ps(out + 24);
    constexpr std::size_t m8 = 8 * NB;
    // 0..7 elements past the held blocks. For n = 20: NB = 2, m8 = 16, tail = 4.
    const std::size_t tail = n - m8;
    float tl[8];
    // The tail is held in a local array across all rows and written back once at the end.
    for (std::size_t i = 0; i < tail; ++i) tl[i] = out[m8 + i];
    for (std::size_t r = 0; r < n_rows; ++r) {
        const float tr = t[r];
        // With Skip, rows whose weight is exactly 0 (including -0) add nothing, just as the
        // skipped calls would.
        if (Skip && tr == 0.0f) continue;
        const float* row = base + (Ids ? static_cast<std::size_t>(ids[r]) : r) * stride;
        const __m256 vt = _mm256_set1_ps(tr);
        a0 = _mm256_fmadd_ps(vt, _mm256_loadu_ps(row), a0);
        if constexpr (NB > 1) a1 = _mm256_fmadd_ps(vt, _mm256_loadu_ps(row + 8), a1);
        if constexpr (NB > 2) a2 = _mm256_fmadd_ps(vt, _mm256_loadu_ps(row + 16), a2);
        if constexpr (NB > 3) a3 = _mm256_fmadd_ps(vt, _mm256_loadu_ps(row + 24), a3);
        for (std::size_t i = 0; i < tail; ++i) {
            const float p = tr * row[m8 + i];
            tl[i] = tl[i] + p;
        }
    }
    // Each block is stored once, after every row has taken its turn.
    _mm256_storeu_ps(out, a0);
    if constexpr (NB > 1) _mm256_storeu_ps(out + 8, a1);
    if constexpr (NB > 2) _mm256_storeu_ps(out + 16, a2);
    if constexpr (NB > 3) _mm256_storeu_ps(out + 24, a3);
    for (std::size_t i = 0; i < tail; ++i) out[m8 + i] = tl[i];
}

// axpy_rows_held for 8 <= n < 40.
template <bool Skip, bool Ids>
LODVEN_AVX2 void axpy_rows_held_n(const float* base, std::size_t stride, const std::int32_t* ids,
                                  std::size_t n_rows, const float* t, float* out, std::size_t n) {
    // n / 8 picks the number of held blocks. For n from 8 to 39 it is 1..4, and n = 39 takes four
    // blocks and a tail of 7.
    switch (n / 8) {
        case 1: return axpy_rows_held<1, Skip, Ids>(base, stride, ids, n_rows, t, out, n);
        case 2: return axpy_rows_held<2, Skip, Ids>(base, stride, ids, n_rows, t, out, n);
        case 3: return axpy_rows_held<3, Skip, Ids>(base, stride, ids, n_rows, t, out, n);
        default: return axpy_rows_held<4, Skip, Ids>(base, stride, ids, n_rows, t, out, n);
    }
}

LODVEN_AVX2 void axpy_rows_avx2(const float* base, std::size_t stride, const std::int32_t* ids,
                            std::size_t n_rows, const float* t, bool skip_zero, float* out,
                            std::size_t n) {
    // Rows of up to 39 values (the factor counts of most models) are summed
    // in registers.
    if (n >= 8 && n < 40) {
        // The flag and the presence of ids are fixed per instantiation, so the row loop carries
        // neither test.
        if (skip_zero)
            return ids ? axpy_rows_held_n<true, true>(base, stride, ids, n_rows, t, out, n)
                       : axpy_rows_held_n<true, false>(base, stride, ids, n_rows, t, out, n);
        return ids ? axpy_rows_held_n<false, true>(base, stride, ids, n_rows, t, out, n)
                   : axpy_rows_held_n<false, false>(base, stride, ids, n_rows, t, out, n);
    }
    // Width covered by 8-lane blocks. For n < 8 it is 0, and only the scalar tail loop runs.
    const std::size_t m8 = n / 8 * 8;
    // Rows in groups of eight. Each out block is loaded once per group, and each element still
    // takes the rows in order across groups.
    for (std::size_t r0 = 0; r0 < n_rows; r0 += 8) {
        const std::size_t cnt = std::min<std::size_t>(8, n_rows - r0);
        const float* rows[8];
        float ts[8];
        std::size_t used = 0;
        // Skipped rows are dropped here, so used may be fewer than cnt, even 0.
        for (std::size_t j = 0; j < cnt; ++j) {
            const float tj = t[r0 + j];
            if (skip_zero && tj == 0.0f) continue;
            rows[used] = base + (ids ? static_cast<std::size_t>(ids[r0 + j]) : r0 + j) * stride;
            ts[used] = tj;
            ++used;
        }
        // Each block of out takes one FMA per kept row in row order, then one store.
        for (std::size_t i = 0; i < m8; i += 8) {
            __m256 acc = _mm256_loadu_ps(out + i);
            for (std::size_t j = 0; j < used; ++j)
                acc = _mm256_fmadd_ps(_mm256_set1_ps(ts[j]), _mm256_loadu_ps(rows[j] + i), acc);
            _mm256_storeu_ps(out + i, acc);
        }
        // Tail elements: rounded product, then sum, row by row.
        for (std::size_t i = m8; i < n; ++i) {
            float o = out[i];
            for (std::size_t j = 0; j < used; ++j) {
                const float p = ts[j] * rows[j][i];
                o = o + p;
            }
            out[i] = o;
        }
    }
}

// axpy_scatter for NB full blocks of eight (n from 8 NB to 8 NB + 7): the
// source's blocks are loaded once; each output row takes one FMA per block
// and its n mod 8 tail the rounded product then the sum, as axpy_f32_avx2.
template <int NB>
LODVEN_AVX2 [[gnu::always_inline]] inline void axpy_scatter_held(
    const float* src, std::size_t n, const std::int32_t* ids, std::size_t n_rows, const float* t,
    float* out, std::size_t stride) {
    static_assert(NB >= 1 && NB <= 4);
    // The source blocks are loaded once and kept in registers for every output row.
    const __m256 s0 = _mm256_loadu_ps(src);
    // Unused blocks are copied from s0 only so they are defined.
    __m256 s1 = s0, s2 = s0, s3 = s0;
    if constexpr (NB > 1) s1 = _mm256_loadu_ps(src + 8);
    if constexpr (NB > 2) s2 = _mm256_loadu_ps(src + 16);
    if constexpr (NB > 3) s3 = _mm256_loadu_ps(src + 24);
    constexpr std::size_t m8 = 8 * NB;
    const std::size_t tail = n - m8;
    // Each output row is loaded, updated and stored before the next row is read. A repeated id
    // therefore sees its earlier update, as consecutive calls would.
    for (std::size_t r = 0; r < n_rows; ++r) {
        const float tr = t[r];
        float* row = out + static_cast<std::size_t>(ids[r]) * stride;
        const __m256 vt = _mm256_set1_ps(tr);
        _mm256_storeu_ps(row, _mm256_fmadd_ps(vt, s0, _mm256_loadu_ps(row)));
        if constexpr (NB > 1) _mm256_storeu_ps(row + 8, _mm256_fmadd_ps(vt, s1, _mm256_loadu_ps(row + 8)));
        if constexpr (NB > 2) _mm256_storeu_ps(row + 16, _mm256_fmadd_ps(vt, s2, _mm256_loadu_ps(row + 16)));
        if constexpr (NB > 3) _mm256_storeu_ps(row + 24, _mm256_fmadd_ps(vt, s3, _mm256_loadu_ps(row + 24)));
        for (std::size_t i = 0; i < tail; ++i) {
            const float p = tr * src[m8 + i];
            row[m8 + i] = row[m8 + i] + p;
        }
    }
}

LODVEN_AVX2 void axpy_scatter_avx2(const float* src, std::size_t n, const std::int32_t* ids,
                                   std::size_t n_rows, const float* t, float* out,
                                   std::size_t stride) {
    // Held paths for n from 8 to 39. Shorter or longer rows fall through to one axpy_f32_avx2 call
    // per output row.
    switch (n / 8) {
        case 0: break;
        case 1: return axpy_scatter_held<1>(src, n, ids, n_rows, t, out, stride);
        case 2: return axpy_scatter_held<2>(src, n, ids, n_rows, t, out, stride);
        case 3: return axpy_scatter_held<3>(src, n, ids, n_rows, t, out, stride);
        case 4: return axpy_scatter_held<4>(src, n, ids, n_rows, t, out, stride);
        default: break;
    }
    for (std::size_t r = 0; r < n_rows; ++r)
        axpy_f32_avx2(src, n, out + static_cast<std::size_t>(ids[r]) * stride, t[r]);
}

#endif  // LODVEN_AVX2

// The factorisation workspace of this thread: at least 16 x n floats (one
// transposed panel), grown on demand, freed when the thread ends.
thread_local AlignedVec<float> tls_cholesky_work;

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch.
// ---------------------------------------------------------------------------

void syrk_lower(float* c, std::size_t n, std::size_t ldc, const float* a, std::size_t lda,
                std::size_t k, bool subtract) {
    // An empty triangle or zero rank leaves C untouched on either path.
    if (n == 0 || k == 0) return;
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        syrk_lower_avx2(c, n, ldc, a, lda, k, subtract);
        return;
    }
#endif
    syrk_lower_portable(c, n, ldc, a, lda, k, subtract);
}

bool cholesky_lower_blocked(float* a, std::size_t n, float* work) {
#ifdef LODVEN_AVX2
    // The wide factorisation exists only where LODVEN_AVX2 is defined. Elsewhere the portable one
    // is the only path.
    if (has_avx2_fma()) return cholesky_avx2(a, n, work);
#endif
    return cholesky_lower_blocked_portable(a, n, work);
}

void matmul_nt(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t k,
               float* out, std::size_t ldo) {
    // No rows or no columns: nothing is written.
    if (m == 0 || n == 0) return;
    if (k == 0) {  // empty sums; the packing buffers would be empty too
        for (std::size_t r = 0; r < m; ++r) std::fill(out + r * ldo, out + r * ldo + n, 0.0f);
        return;
    }
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        matmul_nt_avx2(a, m, b, n, k, out, ldo);
        return;
    }
#endif
    matmul_nt_portable(a, m, b, n, k, out, ldo);
}

void dot_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
              const float* v, std::size_t n, float* out) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        dot_rows_avx2(base, stride, ids, n_rows, v, n, out);
        return;
    }
#endif
    dot_rows_portable(base, stride, ids, n_rows, v, n, out);
}

void axpy_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
               const float* t, bool skip_zero, float* out, std::size_t n) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        axpy_rows_avx2(base, stride, ids, n_rows, t, skip_zero, out, n);
        return;
    }
#endif
    axpy_rows_portable(base, stride, ids, n_rows, t, skip_zero, out, n);
}

void axpy_scatter(const float* src, std::size_t n, const std::int32_t* ids, std::size_t n_rows,
                  const float* t, float* out, std::size_t stride) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        axpy_scatter_avx2(src, n, ids, n_rows, t, out, stride);
        return;
    }
#endif
    axpy_scatter_portable(src, n, ids, n_rows, t, out, stride);
}

bool cholesky_lower(float* a, std::size_t n) {
    // An empty matrix is factored trivially, without touching the workspace.
    if (n == 0) return true;
    const std::size_t need = checked_mul(n, 16);
    // The workspace only grows, so a thread reuses its largest buffer for later, smaller systems.
    if (tls_cholesky_work.size() < need) tls_cholesky_work.resize(need);
    return cholesky_lower_blocked(a, n, tls_cholesky_work.data());
}

void cholesky_solve(const float* l, std::size_t n, float* b) {
    // L z = b (forward, row prefixes), then L^T x = z (backward, columns of L
    // applied as row updates).
    for (std::size_t i = 0; i < n; ++i) {
        const float* li = l + i * n;
        // Forward substitution: z_i = (b_i - L[i][0..i) . z[0..i)) / L[i][i]. Only the lower
        // triangle of l is read.
        b[i] = (b[i] - dot_f32(li, i, b)) / li[i];
    }
    // Backward substitution over i = n-1 down to 0. The i-- > 0 form stops after i = 0 without
    // wrapping the unsigned counter.
    for (std::size_t i = n; i-- > 0;) {
        const float* li = l + i * n;
        // x_i is final once divided by the pivot, because every later x has already been
        // subtracted from b_i.
        b[i] = b[i] / li[i];
        // Removes x_i times column i of L^T, which is row i of L, from the entries still to solve.
        // Example: L = [[2,0],[1,3]] and b = [4,5] give z = [2,1], then x1 = 1/3, b0 = 2 - 1/3 =
        // 5/3, and x0 = 5/6.
        axpy_f32(li, i, b, -b[i]);
    }
}

// ---------------------------------------------------------------------------
// Gram matrices of factor rows, on the pool.
// ---------------------------------------------------------------------------

namespace {

// Rows per Gram block. Fixed, so the block partials (and their sum in block
// order) do not depend on the thread count.
constexpr std::size_t kGramBlock = 2048;

Vec<float> gram_of(std::span<const float> f, std::size_t n_rows, std::size_t factors,
                   const float* row_scale) {
    // ff = factors * factors, checked for overflow: the size of g and of each block partial.
    const std::size_t ff = checked_mul(factors, factors);
    Vec<float> g = make_vec<float>(ff);
    // No rows or no factors: g is returned as made, and no pool work is started.
    if (factors == 0 || n_rows == 0) return g;
    // Number of blocks, rounded up. For 5000 rows: blocks of 2048, 2048 and 904 rows.
    const std::size_t n_blocks = (n_rows + kGramBlock - 1) / kGramBlock;
    Vec<float> partial = make_vec<float>(checked_mul(n_blocks, ff));
    // Each block writes only its own partial slice, so the tasks share no output.
    parallel_each(n_blocks, [&](std::size_t b) {
        const std::size_t r0 = b * kGramBlock;
        const std::size_t r1 = std::min(n_rows, r0 + kGramBlock);
        float* c = partial.data() + b * ff;
        if (row_scale == nullptr) {
            // Unweighted: rank update of the block's rows, straight from the caller's matrix.
            syrk_lower_add(c, factors, f.data() + r0 * factors, factors, r1 - r0);
        } else {
            // The scaled copy of this block only.
            Vec<float> scaled = make_vec<float>((r1 - r0) * factors);
            for (std::size_t r = r0; r < r1; ++r) {
                // Scaling a row by sqrt(w) makes its outer product w times the unscaled one. A
                // negative weight gives NaN here.
                const float s = std::sqrt(row_scale[r]);
                const float* src = f.data() + r * factors;
                float* dst = scaled.data() + (r - r0) * factors;
                for (std::size_t j = 0; j < factors; ++j) dst[j] = src[j] * s;
            }
            syrk_lower_add(c, factors, scaled.data(), factors, r1 - r0);
        }
    });
    // Block partials added in block order, element by element.
    parallel_blocks(factors, 1, [&](std::size_t i0, std::size_t i1) {
        // Each task owns a range of rows i of g, so no element is written by two tasks.
        for (std::size_t i = i0; i < i1; ++i) {
            for (std::size_t j = 0; j <= i; ++j) {
                float s = partial[i * factors + j];
                // Block partials are added in block order from block 0, the same order for any
                // thread count.
                for (std::size_t b = 1; b < n_blocks; ++b) s = s + partial[b * ff + i * factors + j];
                g[i * factors + j] = s;
            }
        }
    });
    // Mirrors the lower triangle into the upper one, because the rank update writes only j <= i.
    for (std::size_t i = 0; i < factors; ++i)
        for (std::size_t j = i + 1; j < factors; ++j) g[i * factors + j] = g[j * factors + i];
    return g;
}

}  // namespace

Vec<float> gram_matrix(std::span<const float> F, std::size_t n_rows, std::size_t factors) {
    // The span must hold exactly n_rows * factors values. Otherwise fail is called with both
    // sizes.
    if (F.size() != checked_mul(n_rows, factors))
        fail(fmt::format("gram_matrix: factor matrix holds {} values, expected {} x {}", F.size(),
                         n_rows, factors));
    return gram_of(F, n_rows, factors, nullptr);
}

Vec<float> weighted_gram_matrix(std::span<const float> F, std::span<const float> weights,
                                std::size_t n_rows, std::size_t factors) {
    if (F.size() != checked_mul(n_rows, factors))
        fail(fmt::format("gram_matrix: factor matrix holds {} values, expected {} x {}", F.size(),
                         n_rows, factors));
    // At least n_rows weights are needed. Weights past n_rows are never read.
    if (weights.size() < n_rows) fail_index(weights.size(), weights.size());
    return gram_of(F, n_rows, factors, weights.data());
}

}  // namespace lodven
