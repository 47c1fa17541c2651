/*
 * Computes two dense float kernels, each with a portable loop and, on x86 builds, an AVX2+FMA path
 * chosen per call by has_avx2_fma(): the lower-triangle rank-k update C += A^T A, and the score
 * product out = Q Y^T. The score product works in item panels: kNr items at a time are packed
 * factor-major into one scratch panel, and every query row is run against that panel before the
 * next one is built. The wide paths tile rows by MR and columns by 16 lanes held in two 8-float
 * registers. A short last tile is handled by masked loads or a temporary buffer.
 */
#include "als_linalg.hpp"

#include <algorithm>
#include <cstring>

#include "common.hpp"
#include "kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86 targets, where the immintrin intrinsics and target attributes compile; elsewhere
// only the portable paths exist.
#define LODVEN_ALS_X86 1
#else
#define LODVEN_ALS_X86 0
#endif

namespace lodven::als_detail {

namespace {

// ---------------------------------------------------------------------------
// Portable paths.
// ---------------------------------------------------------------------------

void syrk_lower_add_portable(float* c, std::size_t n, const float* a, std::size_t lda,
                             std::size_t k) {
    // Adds the outer products of A's k rows one after another, so each C[i][j] receives its terms
    // in t order. The j <= i bound keeps writes inside the lower triangle, diagonal included. C is
    // indexed with stride n, so it must be a dense n x n block.
    for (std::size_t t = 0; t < k; ++t) {
        const float* row = a + t * lda;
        for (std::size_t i = 0; i < n; ++i) {
            const float ai = row[i];
            float* ci = c + i * n;
            for (std::size_t j = 0; j <= i; ++j) ci[j] = ci[j] + ai * row[j];
        }
    }
}

// Panel width of the score product: items are packed factor-major in groups
// of this many so the inner loop runs over contiguous item lanes.
constexpr std::size_t kNr = 16;

// Packs items [i0, i0 + w) (w <= kNr) factor-major into p (factors x kNr),
// zero-padding the unused lanes.
void pack_panel(const float* y, std::size_t factors, std::size_t i0, std::size_t w, float* p) {
    // Lane j of factor row f takes y[(i0+j)*factors+f]; with factors 3, factor 1 of item i0+2
    // lands at p[1*16+2]. The zero lanes let the score loops always run all 16 lanes, whose extra
    // results are never copied out.
    for (std::size_t f = 0; f < factors; ++f) {
        float* pf = p + f * kNr;
        for (std::size_t j = 0; j < w; ++j) pf[j] = y[(i0 + j) * factors + f];
        for (std::size_t j = w; j < kNr; ++j) pf[j] = 0.f;
    }
}

void score_product_portable(const float* q, std::size_t n_rows, const float* y,
                            std::size_t n_items, std::size_t factors, float* out,
                            std::size_t ldo) {
    // One panel of factors*kNr floats is reused for every item group; checked_mul guards the size
    // product.
    Vec<float> panel = make_vec<float>(checked_mul(factors, kNr));
    for (std::size_t i0 = 0; i0 < n_items; i0 += kNr) {
        // The last group is short when n_items is not a multiple of 16: 40 items give groups of
        // 16, 16 and 8.
        const std::size_t w = std::min(kNr, n_items - i0);
        pack_panel(y, factors, i0, w, panel.data());
        for (std::size_t r = 0; r < n_rows; ++r) {
            const float* qr = q + r * factors;
            // acc restarts at zero for each row and panel, and the factor loop runs f = 0, 1, ...,
            // so each score is summed in factor order.
            float acc[kNr] = {};
            for (std::size_t f = 0; f < factors; ++f) {
                const float a = qr[f];
                const float* pf = panel.data() + f * kNr;
                for (std::size_t j = 0; j < kNr; ++j) acc[j] = acc[j] + a * pf[j];
            }
            // Only the w valid lanes are copied, so out is never written past column n_items; ldo
            // lets a row of out be wider than n_items.
            std::memcpy(out + r * ldo + i0, acc, w * sizeof(float));
        }
    }
}

#if LODVEN_ALS_X86

// ---------------------------------------------------------------------------
// Wide paths. Each output element is one FMA chain over k (or f) from zero.
// ---------------------------------------------------------------------------

// Mask of the first w (0..8) lanes.
__attribute__((target("avx2,fma"))) inline __m256i lane_mask(std::size_t w) {
    // Lane l is all ones when w > l: w = 3 sets lanes 0..2, and w = 0 gives an empty mask, so the
    // matching masked load reads no memory and yields zeros.
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(w)), idx);
}

// Rows i0 .. i0+MR-1 against columns j0 .. j0+15 (w valid columns), summed
// over k; adds the lower-triangle part of the tile into C.
template <int MR>
__attribute__((target("avx2,fma"))) void syrk_tile(float* c, std::size_t n, const float* a,
                                                   std::size_t lda, std::size_t k, std::size_t i0,
                                                   std::size_t j0, std::size_t w) {
    // Each of the MR rows keeps two 8-lane accumulators that cover columns j0..j0+15.
    __m256 acc0[MR], acc1[MR];
    for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
    // m0 covers the first min(w, 8) columns and m1 the rest; w = 11 gives 8 and 3 lanes. The masks
    // keep a short tile from reading past column n-1 of each A row.
    const __m256i m0 = lane_mask(std::min<std::size_t>(w, 8));
    const __m256i m1 = lane_mask(w > 8 ? w - 8 : 0);
    // Full tiles use plain unaligned loads; only the last column tile can be narrower than 16.
    if (w == 16) {
        for (std::size_t t = 0; t < k; ++t) {
            const float* row = a + t * lda;
            const __m256 b0 = _mm256_loadu_ps(row + j0);
            const __m256 b1 = _mm256_loadu_ps(row + j0 + 8);
            for (int r = 0; r < MR; ++r) {
                // A[t][i0+r] is broadcast against 16 columns of the same row t, so lane j of row r
                // gathers A[t][i]*A[t][j] over t.
                const __m256 av = _mm256_broadcast_ss(row + i0 + r);
                acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
                acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
            }
        }
    } else {
        for (std::size_t t = 0; t < k; ++t) {
            const float* row = a + t * lda;
            const __m256 b0 = _mm256_maskload_ps(row + j0, m0);
            const __m256 b1 = _mm256_maskload_ps(row + j0 + 8, m1);
            for (int r = 0; r < MR; ++r) {
                const __m256 av = _mm256_broadcast_ss(row + i0 + r);
                acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
                acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
            }
        }
    }
    for (int r = 0; r < MR; ++r) {
        const std::size_t i = i0 + r;
        float* ci = c + i * n;
        // A tile lies wholly on or below the diagonal when its last column j0+15 <= i, and is then
        // added with full-width stores. Otherwise the lanes are spilled and only columns with j <
        // w and j0+j <= i are added.
        if (j0 + 16 <= i + 1 && w == 16) {
            _mm256_storeu_ps(ci + j0, _mm256_add_ps(_mm256_loadu_ps(ci + j0), acc0[r]));
            _mm256_storeu_ps(ci + j0 + 8, _mm256_add_ps(_mm256_loadu_ps(ci + j0 + 8), acc1[r]));
        } else {
            alignas(32) float tmp[16];
            _mm256_store_ps(tmp, acc0[r]);
            _mm256_store_ps(tmp + 8, acc1[r]);
            // lim is min(w, i+1-j0), clamped at zero: for i = 5, j0 = 0 and w = 16 it is 6, so
            // columns 0..5 are added.
            const std::size_t lim = std::min(w, i + 1 - std::min(i + 1, j0));
            for (std::size_t j = 0; j < lim; ++j) ci[j0 + j] = ci[j0 + j] + tmp[j];
        }
    }
}

__attribute__((target("avx2,fma"))) void syrk_lower_add_avx2(float* c, std::size_t n,
                                                             const float* a, std::size_t lda,
                                                             std::size_t k) {
    // Rows go four at a time, and each block visits the column tiles up to the one holding column
    // i0+3, the block's largest diagonal column. Rows left over after the last multiple of four
    // take single-row tiles.
    constexpr std::size_t MR = 4;
    std::size_t i0 = 0;
    for (; i0 + MR <= n; i0 += MR) {
        for (std::size_t j0 = 0; j0 < i0 + MR; j0 += 16) {
            // w never exceeds n - j0, so reads of A stay inside its n columns even when a tile
            // extends past the diagonal.
            const std::size_t w = std::min<std::size_t>(16, n - j0);
            syrk_tile<4>(c, n, a, lda, k, i0, j0, w);
        }
    }
    for (; i0 < n; ++i0) {
        for (std::size_t j0 = 0; j0 <= i0; j0 += 16) {
            const std::size_t w = std::min<std::size_t>(16, n - j0);
            syrk_tile<1>(c, n, a, lda, k, i0, j0, w);
        }
    }
}

// MR query rows against one packed panel of 16 items.
template <int MR>
__attribute__((target("avx2,fma"))) void score_tile(const float* q, std::size_t factors,
                                                    const float* panel, float* out,
                                                    std::size_t ldo, std::size_t w) {
    __m256 acc0[MR], acc1[MR];
    for (int r = 0; r < MR; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
    for (std::size_t f = 0; f < factors; ++f) {
        // Aligned loads need a 32-byte-aligned panel and kNr a multiple of 8. score_product_avx2
        // provides the first, and the second holds with kNr = 16.
        const __m256 b0 = _mm256_load_ps(panel + f * kNr);
        const __m256 b1 = _mm256_load_ps(panel + f * kNr + 8);
        for (int r = 0; r < MR; ++r) {
            // Query rows are read at stride factors; all MR rows share each pair of panel loads,
            // so six rows keep twelve accumulators.
            const __m256 av = _mm256_broadcast_ss(q + r * factors + f);
            acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
            acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
        }
    }
    for (int r = 0; r < MR; ++r) {
        float* o = out + r * ldo;
        // A full panel stores its 16 results directly. A short one spills to tmp and copies only w
        // values, so out is never written past n_items.
        if (w == kNr) {
            _mm256_storeu_ps(o, acc0[r]);
            _mm256_storeu_ps(o + 8, acc1[r]);
        } else {
            alignas(32) float tmp[16];
            _mm256_store_ps(tmp, acc0[r]);
            _mm256_store_ps(tmp + 8, acc1[r]);
            std::memcpy(o, tmp, w * sizeof(float));
        }
    }
}

// Packs 8 items x 8 factors at a time with an in-register transpose.
__attribute__((target("avx2,fma"))) void pack_panel_avx2(const float* y, std::size_t factors,
                                                         std::size_t i0, std::size_t w, float* p) {
    // Short panels fall back to the scalar packer, which also zero-fills the unused lanes.
    if (w != kNr) {
        pack_panel(y, factors, i0, w, p);
        return;
    }
    // f8 is factors rounded down to a multiple of 8: factors 50 gives 48 factors through the
    // transpose and 2 through the scalar loop below.
    const std::size_t f8 = factors / 8 * 8;
    for (std::size_t half = 0; half < 2; ++half) {
        // Each half packs items i0+8*half .. i0+8*half+7 into lanes 8*half .. 8*half+7 of every
        // factor row.
        const float* base = y + (i0 + 8 * half) * factors;
        for (std::size_t f = 0; f < f8; f += 8) {
            __m256 r0 = _mm256_loadu_ps(base + 0 * factors + f);
            __m256 r1 = _mm256_loadu_ps(base + 1 * factors + f);
            __m256 r2 = _mm256_loadu_ps(base + 2 * factors + f);
            __m256 r3 = _mm256_loadu_ps(base + 3 * factors + f);
            __m256 r4 = _mm256_loadu_ps(base + 4 * factors + f);
            __m256 r5 = _mm256_loadu_ps(base + 5 * factors + f);
            __m256 r6 = _mm256_loadu_ps(base + 6 * factors + f);
            __m256 r7 = _mm256_loadu_ps(base + 7 * factors + f);
            // The unpack, shuffle and 128-bit permute steps form an 8x8 transpose. Each stored
            // register then holds one factor of the eight items, in item order.
            __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
            __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
            __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
            __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
            __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
            __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
            // These stores stay aligned: p is 32-byte aligned, each factor row is 16 floats (64
            // bytes), and 8*half adds 0 or 32 bytes.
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
        for (std::size_t f = f8; f < factors; ++f)
            for (std::size_t j = 0; j < 8; ++j) p[f * kNr + 8 * half + j] = base[j * factors + f];
    }
}

__attribute__((target("avx2,fma"))) void score_product_avx2(const float* q, std::size_t n_rows,
                                                            const float* y, std::size_t n_items,
                                                            std::size_t factors, float* out,
                                                            std::size_t ldo) {
    // 32-byte aligned panel (mimalloc aligns larger blocks to 16; ask for 32).
    const std::size_t panel_len = checked_mul(factors, kNr);
    float* panel = static_cast<float*>(mem_alloc_aligned(panel_len * sizeof(float) + 32, 32));
    if (panel == nullptr) throw_out_of_memory(panel_len * sizeof(float) + 32);
    // The guard frees the panel on every exit from the function once the allocation has succeeded.
    struct Free {
        float* p;
        ~Free() { mem_free(p); }
    } guard{panel};
    // Six rows per tile need 12 accumulators, 2 panel registers and 1 broadcast, which fits in the
    // 16 ymm registers.
    constexpr std::size_t MR = 6;
    for (std::size_t i0 = 0; i0 < n_items; i0 += kNr) {
        const std::size_t w = std::min(kNr, n_items - i0);
        pack_panel_avx2(y, factors, i0, w, panel);
        std::size_t r = 0;
        for (; r + MR <= n_rows; r += MR)
            score_tile<6>(q + r * factors, factors, panel, out + r * ldo + i0, ldo, w);
        // The 0 to 5 remaining rows take one tile of matching height: n_rows 20 gives three tiles
        // of 6, then one of 2.
        switch (n_rows - r) {
            case 5: score_tile<5>(q + r * factors, factors, panel, out + r * ldo + i0, ldo, w); break;
            case 4: score_tile<4>(q + r * factors, factors, panel, out + r * ldo + i0, ldo, w); break;
            case 3: score_tile<3>(q + r * factors, factors, panel, out + r * ldo + i0, ldo, w); break;
            case 2: score_tile<2>(q + r * factors, factors, panel, out + r * ldo + i0, ldo, w); break;
            case 1: score_tile<1>(q + r * factors, factors, panel, out + r * ldo + i0, ldo, w); break;
            default: break;
        }
    }
}

#endif  // LODVEN_ALS_X86

}  // namespace

void syrk_lower_add(float* c, std::size_t n, const float* a, std::size_t lda, std::size_t k) {
    // With an empty matrix or no rows of A there is nothing to add, and C is left as it was.
    if (n == 0 || k == 0) return;
#if LODVEN_ALS_X86
    // The wide path uses fused multiply-adds while the portable one multiplies then adds. Results
    // can therefore differ in the last bits between the two paths, but each path is repeatable.
    if (has_avx2_fma()) {
        syrk_lower_add_avx2(c, n, a, lda, k);
        return;
    }
#endif
    syrk_lower_add_portable(c, n, a, lda, k);
}

void score_product(const float* q, std::size_t n_rows, const float* y, std::size_t n_items,
                   std::size_t factors, float* out, std::size_t ldo) {
    // With no rows or no items there is nothing to write, and out is untouched. With factors 0,
    // every score is written as 0 on either path.
    if (n_rows == 0 || n_items == 0) return;
#if LODVEN_ALS_X86
    if (has_avx2_fma()) {
        score_product_avx2(q, n_rows, y, n_items, factors, out, ldo);
        return;
    }
#endif
    score_product_portable(q, n_rows, y, n_items, factors, out, ldo);
}

}  // namespace lodven::als_detail
