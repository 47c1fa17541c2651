#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common.hpp"
#include "kernels.hpp"
#include "pool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LODVEN_LINALG_X86 1
#else
#define LODVEN_LINALG_X86 0
#endif

namespace lodven::linalg {

namespace {

// ---------------------------------------------------------------------------
// Packed matrix product (Goto & van de Geijn 2008, "Anatomy of
// high-performance matrix multiplication"): op(B) is packed kc x nc into
// micro-panels of kNr columns, op(A) mc x kc into micro-panels of kMr rows,
// and a register-resident kMr x kNr micro-kernel sweeps them. Sizes: a packed
// A block (96 x 256 doubles, 192 KiB) stays in L2, a B micro-panel
// (256 x 6, 12 KiB) in L1. Element (i, j) of C receives, for each kc chunk in
// order, alpha times the chunk's sum accumulated from p = 0 upwards, so its
// rounding depends on k alone.
// ---------------------------------------------------------------------------

constexpr std::size_t kMr = 8;  // rows per micro-tile (two 4-lane vectors)
constexpr std::size_t kNr = 6;  // columns per micro-tile (broadcast lanes)
constexpr std::size_t kKc = 256;
constexpr std::size_t kMc = 96;
constexpr std::size_t kNc = 768;

// Per-thread packing buffers, 64-byte aligned, allocated on first use and
// freed when the thread ends.
struct PackBuffers {
    double* a = nullptr;
    double* b = nullptr;
    PackBuffers() = default;
    PackBuffers(const PackBuffers&) = delete;
    PackBuffers& operator=(const PackBuffers&) = delete;
    ~PackBuffers() {
        mem_free(a);
        mem_free(b);
    }
    void ensure() {
        if (a != nullptr) return;
        constexpr std::size_t a_bytes = kMc * kKc * sizeof(double);
        constexpr std::size_t b_bytes = kKc * kNc * sizeof(double);
        a = static_cast<double*>(mem_alloc_aligned(a_bytes, 64));
        if (a == nullptr) throw_out_of_memory(a_bytes);
        b = static_cast<double*>(mem_alloc_aligned(b_bytes, 64));
        if (b == nullptr) throw_out_of_memory(b_bytes);
    }
};

thread_local PackBuffers tl_pack;

// Rows [i0, i0 + mc) and columns [p0, p0 + kc) of op(A) into micro-panels:
// panel q holds rows q*kMr.. as ap[q*kMr*kc + p*kMr + i], zero-padded.
void pack_a(std::size_t mc, std::size_t kc, const double* a, std::size_t lda, bool trans,
            std::size_t i0, std::size_t p0, double* ap) {
    for (std::size_t ir = 0; ir < mc; ir += kMr) {
        const std::size_t mr = std::min(kMr, mc - ir);
        double* dst = ap + ir * kc;
        if (!trans) {
            // op(A)(i, p) = a[p * lda + i]: kMr contiguous values per p.
            for (std::size_t p = 0; p < kc; ++p) {
                const double* src = a + (p0 + p) * lda + i0 + ir;
                double* d = dst + p * kMr;
                std::size_t i = 0;
                for (; i < mr; ++i) d[i] = src[i];
                for (; i < kMr; ++i) d[i] = 0.0;
            }
        } else {
            // op(A)(i, p) = a[i * lda + p]: one contiguous run per row.
            for (std::size_t i = 0; i < mr; ++i) {
                const double* src = a + (i0 + ir + i) * lda + p0;
                for (std::size_t p = 0; p < kc; ++p) dst[p * kMr + i] = src[p];
            }
            for (std::size_t i = mr; i < kMr; ++i)
                for (std::size_t p = 0; p < kc; ++p) dst[p * kMr + i] = 0.0;
        }
    }
}

// Rows [p0, p0 + kc) and columns [j0, j0 + nc) of op(B) into micro-panels:
// panel q holds columns q*kNr.. as bp[q*kNr*kc + p*kNr + j], zero-padded.
void pack_b(std::size_t kc, std::size_t nc, const double* b, std::size_t ldb, bool trans,
            std::size_t p0, std::size_t j0, double* bp) {
    for (std::size_t jr = 0; jr < nc; jr += kNr) {
        const std::size_t nr = std::min(kNr, nc - jr);
        double* dst = bp + jr * kc;
        if (!trans) {
            // op(B)(p, j) = b[j * ldb + p]: one contiguous run per column.
            for (std::size_t j = 0; j < nr; ++j) {
                const double* src = b + (j0 + jr + j) * ldb + p0;
                for (std::size_t p = 0; p < kc; ++p) dst[p * kNr + j] = src[p];
            }
            for (std::size_t j = nr; j < kNr; ++j)
                for (std::size_t p = 0; p < kc; ++p) dst[p * kNr + j] = 0.0;
        } else {
            // op(B)(p, j) = b[p * ldb + j]: kNr contiguous values per p.
            for (std::size_t p = 0; p < kc; ++p) {
                const double* src = b + (p0 + p) * ldb + j0 + jr;
                double* d = dst + p * kNr;
                std::size_t j = 0;
                for (; j < nr; ++j) d[j] = src[j];
                for (; j < kNr; ++j) d[j] = 0.0;
            }
        }
    }
}

// C[0..mr) x [0..nr) += alpha * sum_p ap[p][i] * bp[p][j].
using MicroKernel = void (*)(std::size_t kc, const double* ap, const double* bp, double* c,
                             std::size_t ldc, double alpha, std::size_t mr, std::size_t nr);

void micro_portable(std::size_t kc, const double* ap, const double* bp, double* c,
                    std::size_t ldc, double alpha, std::size_t mr, std::size_t nr) {
    double acc[kNr][kMr] = {};
    for (std::size_t p = 0; p < kc; ++p) {
        const double* a = ap + p * kMr;
        const double* b = bp + p * kNr;
        for (std::size_t j = 0; j < kNr; ++j) {
            const double bj = b[j];
            for (std::size_t i = 0; i < kMr; ++i) acc[j][i] = acc[j][i] + a[i] * bj;
        }
    }
    for (std::size_t j = 0; j < nr; ++j) {
        double* cj = c + j * ldc;
        for (std::size_t i = 0; i < mr; ++i) cj[i] = cj[i] + alpha * acc[j][i];
    }
}

#if LODVEN_LINALG_X86
// Twelve 4-lane accumulators (8 rows x 6 columns), two loads and six
// broadcasts per step: 12 independent FMA chains cover the FMA latency on
// two ports.
__attribute__((target("avx2,fma"))) void micro_avx2(std::size_t kc, const double* ap,
                                                    const double* bp, double* c,
                                                    std::size_t ldc, double alpha,
                                                    std::size_t mr, std::size_t nr) {
    __m256d c0a = _mm256_setzero_pd(), c0b = _mm256_setzero_pd();
    __m256d c1a = _mm256_setzero_pd(), c1b = _mm256_setzero_pd();
    __m256d c2a = _mm256_setzero_pd(), c2b = _mm256_setzero_pd();
    __m256d c3a = _mm256_setzero_pd(), c3b = _mm256_setzero_pd();
    __m256d c4a = _mm256_setzero_pd(), c4b = _mm256_setzero_pd();
    __m256d c5a = _mm256_setzero_pd(), c5b = _mm256_setzero_pd();
    for (std::size_t p = 0; p < kc; ++p) {
        const __m256d a0 = _mm256_load_pd(ap);
        const __m256d a1 = _mm256_load_pd(ap + 4);
        __m256d b = _mm256_broadcast_sd(bp + 0);
        c0a = _mm256_fmadd_pd(a0, b, c0a);
        c0b = _mm256_fmadd_pd(a1, b, c0b);
        b = _mm256_broadcast_sd(bp + 1);
        c1a = _mm256_fmadd_pd(a0, b, c1a);
        c1b = _mm256_fmadd_pd(a1, b, c1b);
        b = _mm256_broadcast_sd(bp + 2);
        c2a = _mm256_fmadd_pd(a0, b, c2a);
        c2b = _mm256_fmadd_pd(a1, b, c2b);
        b = _mm256_broadcast_sd(bp + 3);
        c3a = _mm256_fmadd_pd(a0, b, c3a);
        c3b = _mm256_fmadd_pd(a1, b, c3b);
        b = _mm256_broadcast_sd(bp + 4);
        c4a = _mm256_fmadd_pd(a0, b, c4a);
        c4b = _mm256_fmadd_pd(a1, b, c4b);
        b = _mm256_broadcast_sd(bp + 5);
        c5a = _mm256_fmadd_pd(a0, b, c5a);
        c5b = _mm256_fmadd_pd(a1, b, c5b);
        ap += kMr;
        bp += kNr;
    }
    const __m256d al = _mm256_set1_pd(alpha);
    if (mr == kMr && nr == kNr) {
        const __m256d acc[kNr][2] = {{c0a, c0b}, {c1a, c1b}, {c2a, c2b},
                                     {c3a, c3b}, {c4a, c4b}, {c5a, c5b}};
        for (std::size_t j = 0; j < kNr; ++j) {
            double* cj = c + j * ldc;
            _mm256_storeu_pd(cj, _mm256_fmadd_pd(al, acc[j][0], _mm256_loadu_pd(cj)));
            _mm256_storeu_pd(cj + 4, _mm256_fmadd_pd(al, acc[j][1], _mm256_loadu_pd(cj + 4)));
        }
        return;
    }
    alignas(32) double t[kNr][kMr];
    _mm256_store_pd(t[0], c0a), _mm256_store_pd(t[0] + 4, c0b);
    _mm256_store_pd(t[1], c1a), _mm256_store_pd(t[1] + 4, c1b);
    _mm256_store_pd(t[2], c2a), _mm256_store_pd(t[2] + 4, c2b);
    _mm256_store_pd(t[3], c3a), _mm256_store_pd(t[3] + 4, c3b);
    _mm256_store_pd(t[4], c4a), _mm256_store_pd(t[4] + 4, c4b);
    _mm256_store_pd(t[5], c5a), _mm256_store_pd(t[5] + 4, c5b);
    for (std::size_t j = 0; j < nr; ++j) {
        double* cj = c + j * ldc;
        for (std::size_t i = 0; i < mr; ++i) cj[i] = std::fma(alpha, t[j][i], cj[i]);
    }
}
#endif

void gemm_with(MicroKernel kernel, std::size_t m, std::size_t n, std::size_t k, double alpha,
               const double* a, std::size_t lda, bool trans_a, const double* b,
               std::size_t ldb, bool trans_b, double* c, std::size_t ldc) {
    if (m == 0 || n == 0 || k == 0) return;
    tl_pack.ensure();
    double* const ap = tl_pack.a;
    double* const bp = tl_pack.b;
    for (std::size_t jc = 0; jc < n; jc += kNc) {
        const std::size_t nc = std::min(kNc, n - jc);
        for (std::size_t pc = 0; pc < k; pc += kKc) {
            const std::size_t kc = std::min(kKc, k - pc);
            pack_b(kc, nc, b, ldb, trans_b, pc, jc, bp);
            for (std::size_t ic = 0; ic < m; ic += kMc) {
                const std::size_t mc = std::min(kMc, m - ic);
                pack_a(mc, kc, a, lda, trans_a, ic, pc, ap);
                for (std::size_t jr = 0; jr < nc; jr += kNr) {
                    const std::size_t nr = std::min(kNr, nc - jr);
                    for (std::size_t ir = 0; ir < mc; ir += kMr) {
                        const std::size_t mr = std::min(kMr, mc - ir);
                        kernel(kc, ap + ir * kc, bp + jr * kc, c + (jc + jr) * ldc + ic + ir, ldc,
                               alpha, mr, nr);
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Recursive kernels on one diagonal block (at most a few hundred wide):
// halves until kBase columns, matrix products in between.
// ---------------------------------------------------------------------------

constexpr std::size_t kBase = 16;

// Split of a width above kBase: about half, a multiple of kMr.
std::size_t split_at(std::size_t n) {
    const std::size_t h = (n / 2 + kMr - 1) / kMr * kMr;
    return h < n ? h : n / 2;
}

void zero_block(double* a, std::size_t rows, std::size_t cols, std::size_t lda) {
    for (std::size_t c = 0; c < cols; ++c) std::memset(a + c * lda, 0, rows * sizeof(double));
}

void zero_strict_upper(double* a, std::size_t n, std::size_t lda) {
    for (std::size_t c = 1; c < n; ++c) std::memset(a + c * lda, 0, c * sizeof(double));
}

// B := B L^{-T}: solves X L^T = B for the m x nb block B (ldb), L the lower
// nb x nb factor (ldl). Column t of X is column t of B divided by L(t, t);
// it is then removed from the columns after it.
void trsm_right_lower_t(std::size_t m, std::size_t nb, const double* l, std::size_t ldl,
                        double* b, std::size_t ldb) {
    if (nb <= kBase) {
        for (std::size_t t = 0; t < nb; ++t) {
            double* bt = b + t * ldb;
            const double d = l[t * ldl + t];
            for (std::size_t r = 0; r < m; ++r) bt[r] = bt[r] / d;
            for (std::size_t u = t + 1; u < nb; ++u) {
                const double lut = l[t * ldl + u];
                double* bu = b + u * ldb;
                for (std::size_t r = 0; r < m; ++r) bu[r] = bu[r] - bt[r] * lut;
            }
        }
        return;
    }
    const std::size_t n1 = split_at(nb), n2 = nb - n1;
    trsm_right_lower_t(m, n1, l, ldl, b, ldb);
    // [X1 X2] [L11^T L21^T; 0 L22^T] = [B1 B2]: B2 -= X1 L21^T, then X2 L22^T = B2.
    gemm(m, n2, n1, -1.0, b, ldb, false, l + n1, ldl, true, b + n1 * ldb, ldb);
    trsm_right_lower_t(m, n2, l + n1 * ldl + n1, ldl, b + n1 * ldb, ldb);
}

// Cholesky of one diagonal block; the pivot index is local to the block.
CholeskyResult potrf_block(double* a, std::size_t n, std::size_t lda) {
    if (n <= kBase) {
        for (std::size_t j = 0; j < n; ++j) {
            double* cj = a + j * lda;
            double d = cj[j];
            for (std::size_t t = 0; t < j; ++t) {
                const double l = a[t * lda + j];
                d = d - l * l;
            }
            if (!(d > 0.0)) return {false, j};
            d = std::sqrt(d);
            cj[j] = d;
            for (std::size_t i = j + 1; i < n; ++i) {
                double s = cj[i];
                for (std::size_t t = 0; t < j; ++t) s = s - a[t * lda + i] * a[t * lda + j];
                cj[i] = s / d;
            }
        }
        return {};
    }
    const std::size_t n1 = split_at(n), n2 = n - n1;
    CholeskyResult r = potrf_block(a, n1, lda);
    if (!r.ok) return r;
    trsm_right_lower_t(n2, n1, a, lda, a + n1, lda);
    gemm(n2, n2, n1, -1.0, a + n1, lda, false, a + n1, lda, true, a + n1 * lda + n1, lda);
    r = potrf_block(a + n1 * lda + n1, n2, lda);
    if (!r.ok) r.pivot += n1;
    return r;
}

// In-place inverse of a lower-triangular diagonal block whose strict upper
// triangle is zero (and stays zero). `tmp` holds at least (n/2 + kMr)^2.
void invert_lower_block(double* a, std::size_t n, std::size_t lda, double* tmp) {
    if (n <= kBase) {
        // Columns right to left: X(j, j) = 1 / L(j, j) and
        // X(j+1.., j) = -X(j, j) * X22 * L(j+1.., j) with X22 already inverted.
        double y[kBase];
        for (std::size_t jj = n; jj-- > 0;) {
            double* cj = a + jj * lda;
            const double xjj = 1.0 / cj[jj];
            for (std::size_t i = jj + 1; i < n; ++i) {
                double s = 0.0;
                for (std::size_t k = jj + 1; k <= i; ++k) s = s + a[k * lda + i] * cj[k];
                y[i] = s;
            }
            cj[jj] = xjj;
            for (std::size_t i = jj + 1; i < n; ++i) cj[i] = -(y[i] * xjj);
        }
        return;
    }
    const std::size_t n1 = split_at(n), n2 = n - n1;
    invert_lower_block(a, n1, lda, tmp);
    invert_lower_block(a + n1 * lda + n1, n2, lda, tmp);
    // X21 = -X22 L21 X11.
    double* l21 = a + n1;
    zero_block(tmp, n2, n1, n2);
    gemm(n2, n1, n1, 1.0, l21, lda, false, a, lda, false, tmp, n2);
    zero_block(l21, n2, n1, lda);
    gemm(n2, n1, n2, -1.0, a + n1 * lda + n1, lda, false, tmp, n2, false, l21, lda);
}

// Tile width of the blocked routines: a function of n alone, so the order of
// every element's operations does not depend on the number of threads.
std::size_t block_size(std::size_t n) {
    if (n >= 4096) return 256;
    if (n >= 1024) return 128;
    return 64;
}

// The (i, j), j <= i, of lower-triangle tile t = i (i + 1) / 2 + j.
void tile_of(std::size_t t, std::size_t& i, std::size_t& j) {
    std::size_t r = static_cast<std::size_t>((std::sqrt(8.0 * static_cast<double>(t) + 1.0) - 1.0) / 2.0);
    while (r * (r + 1) / 2 > t) --r;
    while ((r + 1) * (r + 2) / 2 <= t) ++r;
    i = r;
    j = t - r * (r + 1) / 2;
}

}  // namespace

namespace portable {
void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc) {
    gemm_with(&micro_portable, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
}
}  // namespace portable

namespace wide {
void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc) {
#if LODVEN_LINALG_X86
    LODVEN_ENSURE(has_avx2_fma(), "wide matrix product called without AVX2 and FMA");
    gemm_with(&micro_avx2, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
#else
    fail("wide matrix product is not built for this processor");
#endif
}
}  // namespace wide

void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc) {
#if LODVEN_LINALG_X86
    if (has_avx2_fma()) {
        gemm_with(&micro_avx2, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
        return;
    }
#endif
    gemm_with(&micro_portable, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
}

// Right-looking blocked Cholesky: factor the diagonal tile, solve the panel
// below it (one task per row tile), subtract the panel's product from the
// trailing lower triangle (one task per tile).
CholeskyResult cholesky_factor(double* a, std::size_t n, std::size_t lda) {
    const std::size_t nb = block_size(n);
    for (std::size_t k0 = 0; k0 < n; k0 += nb) {
        const std::size_t bk = std::min(nb, n - k0);
        double* akk = a + k0 * lda + k0;
        CholeskyResult r = potrf_block(akk, bk, lda);
        if (!r.ok) {
            r.pivot += k0;
            return r;
        }
        const std::size_t r0 = k0 + bk;
        if (r0 >= n) break;
        const std::size_t nrb = (n - r0 + nb - 1) / nb;
        double* panel = a + k0 * lda;  // column block k
        parallel_each(nrb, [&](std::size_t ib) {
            const std::size_t i0 = r0 + ib * nb;
            trsm_right_lower_t(std::min(nb, n - i0), bk, akk, lda, panel + i0, lda);
        });
        parallel_each(nrb * (nrb + 1) / 2, [&](std::size_t t) {
            std::size_t ib, jb;
            tile_of(t, ib, jb);
            const std::size_t i0 = r0 + ib * nb, j0 = r0 + jb * nb;
            gemm(std::min(nb, n - i0), std::min(nb, n - j0), bk, -1.0, panel + i0, lda, false,
                 panel + j0, lda, true, a + j0 * lda + i0, lda);
        });
    }
    return {};
}

void cholesky_inverse(double* a, std::size_t n, std::size_t lda) {
    if (n == 0) return;
    const std::size_t nb = block_size(n);
    const std::size_t nblk = (n + nb - 1) / nb;

    // 1. Invert L in place (Y = L^{-1} solves L Y = I). Diagonal tiles first,
    // independently; then the tile columns from right to left:
    // X(T, j) = -X(T, T) L(T, j) X(j, j) over the rows T below tile j, with
    // X(T, T) already inverted. The product runs into `tmp` before any tile
    // of column j is overwritten.
    {
        const std::size_t half = nb / 2 + kMr;
        parallel_each(nblk, [&](std::size_t jb) {
            const std::size_t j0 = jb * nb, bj = std::min(nb, n - j0);
            double* ajj = a + j0 * lda + j0;
            zero_strict_upper(ajj, bj, lda);
            Vec<double> tmp = make_vec<double>(half * half);
            invert_lower_block(ajj, bj, lda, tmp.data());
        });
    }
    if (nblk > 1) {
        Vec<double> tmp = make_vec<double>(checked_mul(n, nb));
        for (std::size_t jb = nblk - 1; jb-- > 0;) {
            const std::size_t j0 = jb * nb, bj = nb;  // every tile column but the last is full
            const std::size_t r0 = j0 + bj, m_below = n - r0;
            const std::size_t nrb = nblk - jb - 1;
            parallel_each(nrb, [&](std::size_t t) {
                const std::size_t i0 = r0 + t * nb, i1 = std::min(n, i0 + nb);
                double* ti = tmp.data() + (i0 - r0);
                zero_block(ti, i1 - i0, bj, m_below);
                gemm(i1 - i0, bj, i1 - r0, 1.0, a + r0 * lda + i0, lda, false, a + j0 * lda + r0,
                     lda, false, ti, m_below);
            });
            parallel_each(nrb, [&](std::size_t t) {
                const std::size_t i0 = r0 + t * nb, i1 = std::min(n, i0 + nb);
                double* lij = a + j0 * lda + i0;
                zero_block(lij, i1 - i0, bj, lda);
                gemm(i1 - i0, bj, bj, -1.0, tmp.data() + (i0 - r0), m_below, false,
                     a + j0 * lda + j0, lda, false, lij, lda);
            });
        }
    }

    // 2. A^{-1} = X^T X (X = L^{-1}, the solve L^T Z = Y), tile row by tile
    // row from the top: P(i, j) = sum over k >= i of X(k, i)^T X(k, j), which
    // reads only rows at or below tile row i, so row i can be overwritten once
    // its tiles are computed. Rows with few tiles split the k range into
    // parts (a count that depends on n alone), summed in part order.
    const std::size_t max_parts = 16;
    Vec<double> acc = make_vec<double>(checked_mul(nb, checked_add(n, max_parts * nb)));
    for (std::size_t ib = 0; ib < nblk; ++ib) {
        const std::size_t i0 = ib * nb, i1 = std::min(n, i0 + nb), bi = i1 - i0;
        const std::size_t depth = n - i0;
        const std::size_t ntile = ib + 1;
        std::size_t parts = (max_parts + ntile - 1) / ntile;
        parts = std::max<std::size_t>(1, std::min(parts, depth / 512));
        const std::size_t part_len = (depth / parts + kMr - 1) / kMr * kMr;
        const std::size_t part_size = bi * i1;
        parallel_each(ntile * parts, [&](std::size_t t) {
            const std::size_t jb = t % ntile, part = t / ntile;
            const std::size_t j0 = jb * nb, bj = std::min(nb, n - j0);
            const std::size_t k0 = i0 + std::min(depth, part * part_len);
            const std::size_t k1 = part + 1 == parts ? n : i0 + std::min(depth, (part + 1) * part_len);
            double* dst = acc.data() + part * part_size + j0 * bi;
            zero_block(dst, bi, bj, bi);
            gemm(bi, bj, k1 - k0, 1.0, a + i0 * lda + k0, lda, true, a + j0 * lda + k0, lda, false,
                 dst, bi);
        });
        parallel_each(ntile, [&](std::size_t jb) {
            const std::size_t j0 = jb * nb, j1 = std::min(n, j0 + nb);
            for (std::size_t c = j0; c < j1; ++c) {
                double* out = a + c * lda + i0;
                const double* src = acc.data() + c * bi;
                for (std::size_t r = 0; r < bi; ++r) {
                    double s = src[r];
                    for (std::size_t part = 1; part < parts; ++part) s = s + src[part * part_size + r];
                    out[r] = i0 + r >= c ? s : 0.0;
                }
            }
        });
    }
}

}  // namespace lodven::linalg
