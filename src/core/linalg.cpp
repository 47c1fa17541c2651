#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include <Eigen/Dense>

#include "common.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven::linalg {

namespace {

// ---------------------------------------------------------------------------
// Packed matrix product, one driver for both precisions (Goto & van de Geijn
// 2008, "Anatomy of high-performance matrix multiplication"): op(B) is packed
// kc x nc into micro-panels of nr columns, op(A) mc x kc into micro-panels of
// mr rows, and a register-resident mr x nr micro-kernel sweeps them into a
// tile that is then added to C. Operands are strided views (element (i, j)
// at p[i * rs + j * cs]), so transposed, row- and column-major operands are
// all read by the packing. Element (i, j) of C receives, for each kc chunk in
// order, alpha times the chunk's sum accumulated from p = 0 upwards, so its
// rounding depends on k alone.
//
// Sizes: tiles are two vectors of rows by 6 columns, 8 x 6 in float64 and
// 16 x 6 in float32; a packed A block (96 x 256 doubles, 192 KiB, or
// 128 x 256 floats, 128 KiB) stays in L2, a B micro-panel (256 x 6, 12 or
// 6 KiB) in L1.
// ---------------------------------------------------------------------------

template <class T>
struct Strided {
    const T* p;
    std::size_t rs, cs;
    const T* at(std::size_t i, std::size_t j) const { return p + i * rs + j * cs; }
};
template <class T>
struct StridedOut {
    T* p;
    std::size_t rs, cs;
    T* at(std::size_t i, std::size_t j) const { return p + i * rs + j * cs; }
};

template <class T>
struct Blocking;
template <>
struct Blocking<double> {
    static constexpr std::size_t mr = 8, nr = 6, mc = 96, kc = 256, nc = 768;
};
template <>
struct Blocking<float> {
    static constexpr std::size_t mr = 16, nr = 6, mc = 128, kc = 256, nc = 1024;
};

constexpr std::size_t kMr = Blocking<double>::mr;  // the float64 tile height, for the blocked routines

// tile (column-major, tile[j * mr + i]) = sum over kc steps of ap[p] (mr
// values) times bp[p] (nr values).
template <class T>
using MicroKernel = void (*)(std::size_t kc, const T* ap, const T* bp, T* tile);

// Per-thread packing buffers, allocated on first use and freed when the
// thread ends.
template <class T>
struct PackBuffers {
    AlignedVec<T> a, b;
    void ensure() {
        if (!a.empty()) return;
        using B = Blocking<T>;
        a.resize(B::mc * B::kc);
        b.resize(B::kc * B::nc);
    }
};

template <class T>
PackBuffers<T>& pack_buffers() {
    thread_local PackBuffers<T> buffers;
    buffers.ensure();
    return buffers;
}

// Rows [i0, i0 + mc) and depth [p0, p0 + kc) of A into micro-panels: panel q
// holds rows q*mr.. as ap[q*mr*kc + p*mr + i], zero-padded.
template <class T>
void pack_a(const Strided<T>& a, std::size_t i0, std::size_t mc, std::size_t p0, std::size_t kc,
            T* ap) {
    constexpr std::size_t MR = Blocking<T>::mr;
    for (std::size_t ir = 0; ir < mc; ir += MR) {
        const std::size_t mr = std::min(MR, mc - ir);
        T* dst = ap + ir * kc;
        if (a.rs == 1) {
            // mr contiguous values per depth step.
            for (std::size_t p = 0; p < kc; ++p) {
                const T* src = a.at(i0 + ir, p0 + p);
                T* d = dst + p * MR;
                std::size_t i = 0;
                for (; i < mr; ++i) d[i] = src[i];
                for (; i < MR; ++i) d[i] = T(0);
            }
        } else {
            // One run per row (contiguous when cs == 1).
            for (std::size_t i = 0; i < mr; ++i) {
                const T* src = a.at(i0 + ir + i, p0);
                for (std::size_t p = 0; p < kc; ++p) dst[p * MR + i] = src[p * a.cs];
            }
            for (std::size_t i = mr; i < MR; ++i)
                for (std::size_t p = 0; p < kc; ++p) dst[p * MR + i] = T(0);
        }
    }
}

// Depth [p0, p0 + kc) and columns [j0, j0 + nc) of B into micro-panels:
// panel q holds columns q*nr.. as bp[q*nr*kc + p*nr + j], zero-padded.
template <class T>
void pack_b(const Strided<T>& b, std::size_t p0, std::size_t kc, std::size_t j0, std::size_t nc,
            T* bp) {
    constexpr std::size_t NR = Blocking<T>::nr;
    for (std::size_t jr = 0; jr < nc; jr += NR) {
        const std::size_t nr = std::min(NR, nc - jr);
        T* dst = bp + jr * kc;
        if (b.cs == 1) {
            // nr contiguous values per depth step.
            for (std::size_t p = 0; p < kc; ++p) {
                const T* src = b.at(p0 + p, j0 + jr);
                T* d = dst + p * NR;
                std::size_t j = 0;
                for (; j < nr; ++j) d[j] = src[j];
                for (; j < NR; ++j) d[j] = T(0);
            }
        } else {
            // One run per column (contiguous when rs == 1).
            for (std::size_t j = 0; j < nr; ++j) {
                const T* src = b.at(p0, j0 + jr + j);
                for (std::size_t p = 0; p < kc; ++p) dst[p * NR + j] = src[p * b.rs];
            }
            for (std::size_t j = nr; j < NR; ++j)
                for (std::size_t p = 0; p < kc; ++p) dst[p * NR + j] = T(0);
        }
    }
}

// C(i.., j..) = alpha * tile (+ C when `add`) over the mr x nr corner.
template <class T>
void store_tile(const T* tile, const StridedOut<T>& c, std::size_t i, std::size_t j,
                std::size_t mr, std::size_t nr, T alpha, bool add) {
    constexpr std::size_t MR = Blocking<T>::mr;
    for (std::size_t q = 0; q < nr; ++q)
        for (std::size_t r = 0; r < mr; ++r) {
            T* dst = c.at(i + r, j + q);
            const T v = alpha * tile[q * MR + r];
            *dst = add ? *dst + v : v;
        }
}

constexpr std::size_t round_up(std::size_t v, std::size_t r) { return (v + r - 1) / r * r; }

// One operand of a product: a strided view, packed chunk by chunk into the
// thread's buffers as the product runs, or a block packed ahead once and
// shared by several products (pack_ahead). A block packed ahead from r rows
// (columns) over k_total depth steps holds chunks of kc steps, chunk c at
// c * kc * round_up(r, mr or nr), its micro-panels at q * mr * kc_c (nr) with
// kc_c = min(kc, k_total - c * kc); a product may use any prefix of it.
template <class T>
struct Operand {
    Strided<T> view{};
    const T* packed = nullptr;
    std::size_t k_total = 0;

    Operand(const Strided<T>& v) : view(v) {}  // NOLINT: a view is an operand
    static Operand ahead(const T* p, std::size_t k_total) {
        Operand o(Strided<T>{nullptr, 0, 0});
        o.packed = p;
        o.k_total = k_total;
        return o;
    }
};

// Chunk c (depth [c * kc, ...)) of rows [0, m) of A over depth k, into the
// block packed ahead at dst.
template <class T>
void pack_ahead_a(const Strided<T>& a, std::size_t m, std::size_t k, std::size_t c, T* dst) {
    using B = Blocking<T>;
    const std::size_t pc = c * B::kc;
    pack_a(a, 0, m, pc, std::min(B::kc, k - pc), dst + pc * round_up(m, B::mr));
}
// Chunk c of columns [0, n) of B over depth k.
template <class T>
void pack_ahead_b(const Strided<T>& b, std::size_t k, std::size_t n, std::size_t c, T* dst) {
    using B = Blocking<T>;
    const std::size_t pc = c * B::kc;
    pack_b(b, pc, std::min(B::kc, k - pc), 0, n, dst + pc * round_up(n, B::nr));
}

// C = alpha op(A) op(B) (+ C with `accumulate`) for an m x n C over depth k,
// on the calling thread.
template <class T>
void gemm_driver(MicroKernel<T> kernel, std::size_t m, std::size_t n, std::size_t k, T alpha,
                 const Operand<T>& a, const Operand<T>& b, const StridedOut<T>& c,
                 bool accumulate) {
    using B = Blocking<T>;
    if (m == 0 || n == 0) return;
    if (k == 0) {
        if (!accumulate)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < n; ++j) *c.at(i, j) = T(0);
        return;
    }
    LODVEN_ENSURE((!a.packed || a.k_total >= k) && (!b.packed || b.k_total >= k),
                  "matrix product: an operand packed ahead is shorter than the product");
    PackBuffers<T>& pb = pack_buffers<T>();
    alignas(64) T tile[B::mr * B::nr];
    // An operand packed ahead is used whole (its chunks already fit the caches).
    const std::size_t nc_step = b.packed ? n : B::nc;
    const std::size_t mc_step = a.packed ? m : B::mc;
    for (std::size_t jc = 0; jc < n; jc += nc_step) {
        const std::size_t nc = std::min(nc_step, n - jc);
        for (std::size_t pc = 0; pc < k; pc += B::kc) {
            const std::size_t kc = std::min(B::kc, k - pc);
            const bool add = accumulate || pc != 0;
            const T* bp = pb.b.data();
            std::size_t b_kc = kc;  // depth steps per micro-panel in the chunk's layout
            if (b.packed) {
                bp = b.packed + pc * round_up(n, B::nr);
                b_kc = std::min(B::kc, b.k_total - pc);
            } else {
                pack_b(b.view, pc, kc, jc, nc, pb.b.data());
            }
            for (std::size_t ic = 0; ic < m; ic += mc_step) {
                const std::size_t mc = std::min(mc_step, m - ic);
                const T* ap = pb.a.data();
                std::size_t a_kc = kc;
                if (a.packed) {
                    ap = a.packed + pc * round_up(m, B::mr);
                    a_kc = std::min(B::kc, a.k_total - pc);
                } else {
                    pack_a(a.view, ic, mc, pc, kc, pb.a.data());
                }
                for (std::size_t jr = 0; jr < nc; jr += B::nr) {
                    const std::size_t nr = std::min(B::nr, nc - jr);
                    for (std::size_t ir = 0; ir < mc; ir += B::mr) {
                        const std::size_t mr = std::min(B::mr, mc - ir);
                        kernel(kc, ap + ir * a_kc, bp + jr * b_kc, tile);
                        store_tile(tile, c, ic + ir, jc + jr, mr, nr, alpha, add);
                    }
                }
            }
        }
    }
}

// Micro-kernels: two vectors of rows times six broadcast columns, the tile
// stored column-major (tile[j * mr + i]). Portable path: plain loops.
template <class T>
void micro_portable(std::size_t kc, const T* ap, const T* bp, T* tile) {
    constexpr std::size_t MR = Blocking<T>::mr, NR = Blocking<T>::nr;
    T acc[NR][MR] = {};
    for (std::size_t p = 0; p < kc; ++p) {
        const T* a = ap + p * MR;
        const T* b = bp + p * NR;
        for (std::size_t j = 0; j < NR; ++j) {
            const T bj = b[j];
            for (std::size_t i = 0; i < MR; ++i) acc[j][i] = acc[j][i] + a[i] * bj;
        }
    }
    std::memcpy(tile, acc, sizeof(acc));
}

#ifdef LODVEN_AVX2
#define LODVEN_AVX2_INLINE LODVEN_AVX2 __attribute__((always_inline)) static inline
template <class T>
struct Avx;
template <>
struct Avx<double> {
    using V = __m256d;
    static constexpr std::size_t width = 4;
    LODVEN_AVX2_INLINE V zero() { return _mm256_setzero_pd(); }
    LODVEN_AVX2_INLINE V load(const double* p) { return _mm256_loadu_pd(p); }
    LODVEN_AVX2_INLINE V bcast(const double* p) { return _mm256_broadcast_sd(p); }
    LODVEN_AVX2_INLINE V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
    LODVEN_AVX2_INLINE void store(double* p, V v) { _mm256_storeu_pd(p, v); }
};
template <>
struct Avx<float> {
    using V = __m256;
    static constexpr std::size_t width = 8;
    LODVEN_AVX2_INLINE V zero() { return _mm256_setzero_ps(); }
    LODVEN_AVX2_INLINE V load(const float* p) { return _mm256_loadu_ps(p); }
    LODVEN_AVX2_INLINE V bcast(const float* p) { return _mm256_broadcast_ss(p); }
    LODVEN_AVX2_INLINE V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    LODVEN_AVX2_INLINE void store(float* p, V v) { _mm256_storeu_ps(p, v); }
};
#undef LODVEN_AVX2_INLINE

// Twelve vector accumulators, two loads and six broadcasts per step: 12
// independent FMA chains cover the FMA latency on two ports.
template <class T>
LODVEN_AVX2 void micro_avx2(std::size_t kc, const T* ap, const T* bp,
                                                    T* tile) {
    using A = Avx<T>;
    constexpr std::size_t MR = Blocking<T>::mr, NR = Blocking<T>::nr, W = A::width;
    static_assert(MR == 2 * W, "two vectors of rows per tile");
    typename A::V c[NR][2];
    for (std::size_t j = 0; j < NR; ++j) c[j][0] = c[j][1] = A::zero();
    for (std::size_t p = 0; p < kc; ++p) {
        const typename A::V a0 = A::load(ap), a1 = A::load(ap + W);
#pragma GCC unroll 6
        for (std::size_t j = 0; j < NR; ++j) {
            const typename A::V b = A::bcast(bp + j);
            c[j][0] = A::fma(a0, b, c[j][0]);
            c[j][1] = A::fma(a1, b, c[j][1]);
        }
        ap += MR;
        bp += NR;
    }
    for (std::size_t j = 0; j < NR; ++j) {
        A::store(tile + j * MR, c[j][0]);
        A::store(tile + j * MR + W, c[j][1]);
    }
}
#endif

// The float64 column-major interface over the driver: C += alpha op(A) op(B).
void gemm_with(MicroKernel<double> kernel, std::size_t m, std::size_t n, std::size_t k,
               double alpha, const double* a, std::size_t lda, bool trans_a, const double* b,
               std::size_t ldb, bool trans_b, double* c, std::size_t ldc) {
    if (k == 0) return;
    // op(A)(i, p) is a[p * lda + i], or a[i * lda + p] transposed; likewise B.
    const Strided<double> av = trans_a ? Strided<double>{a, lda, 1} : Strided<double>{a, 1, lda};
    const Strided<double> bv = trans_b ? Strided<double>{b, ldb, 1} : Strided<double>{b, 1, ldb};
    gemm_driver<double>(kernel, m, n, k, alpha, av, bv, StridedOut<double>{c, 1, ldc}, true);
}

MicroKernel<double> pick_f64() {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) return &micro_avx2<double>;
#endif
    return &micro_portable<double>;
}

// C = alpha op(A) op(B) (+ C with `accumulate`) for the blocked float64
// routines, on the dispatched path. C is column-major with leading dimension ldc.
void gemm_op(std::size_t m, std::size_t n, std::size_t k, double alpha, const Operand<double>& a,
             const Operand<double>& b, double* c, std::size_t ldc, bool accumulate) {
    gemm_driver<double>(pick_f64(), m, n, k, alpha, a, b, StridedOut<double>{c, 1, ldc}, accumulate);
}

// Column-major views: element (i, j) at p[i + j * ld], or its transpose.
Strided<double> col_major(const double* p, std::size_t ld) { return {p, 1, ld}; }
Strided<double> transposed(const double* p, std::size_t ld) { return {p, ld, 1}; }

std::size_t chunks_of(std::size_t k) { return (k + Blocking<double>::kc - 1) / Blocking<double>::kc; }
std::size_t packed_a_size(std::size_t m, std::size_t k) { return checked_mul(round_up(m, kMr), k); }
std::size_t packed_b_size(std::size_t n, std::size_t k) {
    return checked_mul(round_up(n, Blocking<double>::nr), k);
}

MicroKernel<float> pick_f32(bool wide) {
#ifdef LODVEN_AVX2
    if (wide) return &micro_avx2<float>;
#endif
    return &micro_portable<float>;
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
    gemm_with(&micro_portable<double>, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
}
}  // namespace portable

namespace wide {
void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc) {
#ifdef LODVEN_AVX2
    LODVEN_ENSURE(has_avx2_fma(), "wide matrix product called without AVX2 and FMA");
    gemm_with(&micro_avx2<double>, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
#else
    fail("wide matrix product is not built for this processor");
#endif
}
}  // namespace wide

void gemm(std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
          std::size_t lda, bool trans_a, const double* b, std::size_t ldb, bool trans_b,
          double* c, std::size_t ldc) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        gemm_with(&micro_avx2<double>, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
        return;
    }
#endif
    gemm_with(&micro_portable<double>, m, n, k, alpha, a, lda, trans_a, b, ldb, trans_b, c, ldc);
}

// Right-looking blocked Cholesky: factor the diagonal tile, solve the panel
// below it and pack each of its row tiles once in both operand layouts (one
// task per row tile), then subtract the panel's product from the trailing
// lower triangle (one task per tile, on the packed tiles).
CholeskyResult cholesky_factor(double* a, std::size_t n, std::size_t lda) {
    const std::size_t nb = block_size(n);
    const std::size_t sa = packed_a_size(nb, nb), sb = packed_b_size(nb, nb);
    const std::size_t max_tiles = n > nb ? (n - 1) / nb : 0;
    AlignedVec<double> packed(checked_mul(max_tiles, sa + sb));
    double* const pa = packed.data();
    double* const pb = packed.data() + max_tiles * sa;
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
        double* panel = a + k0 * lda;  // column tile k
        parallel_each(nrb, [&](std::size_t ib) {
            const std::size_t i0 = r0 + ib * nb, bi = std::min(nb, n - i0);
            trsm_right_lower_t(bi, bk, akk, lda, panel + i0, lda);
            for (std::size_t c = 0; c < chunks_of(bk); ++c) {
                pack_ahead_a(col_major(panel + i0, lda), bi, bk, c, pa + ib * sa);
                pack_ahead_b(transposed(panel + i0, lda), bk, bi, c, pb + ib * sb);
            }
        });
        parallel_each(nrb * (nrb + 1) / 2, [&](std::size_t t) {
            std::size_t ib, jb;
            tile_of(t, ib, jb);
            const std::size_t i0 = r0 + ib * nb, j0 = r0 + jb * nb;
            gemm_op(std::min(nb, n - i0), std::min(nb, n - j0), bk, -1.0,
                    Operand<double>::ahead(pa + ib * sa, bk), Operand<double>::ahead(pb + jb * sb, bk),
                    a + j0 * lda + i0, lda, true);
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
    // X(T, T) already inverted. L(T, j) is packed once for all row tiles; the
    // product runs into `tmp` before any tile of column j is overwritten.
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
        AlignedVec<double> packed(packed_b_size(nb, n));
        for (std::size_t jb = nblk - 1; jb-- > 0;) {
            const std::size_t j0 = jb * nb, bj = nb;  // every tile column but the last is full
            const std::size_t r0 = j0 + bj, m_below = n - r0;
            const std::size_t nrb = nblk - jb - 1;
            parallel_each(chunks_of(m_below), [&](std::size_t c) {
                pack_ahead_b(col_major(a + j0 * lda + r0, lda), m_below, bj, c, packed.data());
            });
            const auto l_below = Operand<double>::ahead(packed.data(), m_below);
            parallel_each(nrb, [&](std::size_t t) {
                const std::size_t i0 = r0 + t * nb, i1 = std::min(n, i0 + nb);
                gemm_op(i1 - i0, bj, i1 - r0, 1.0, col_major(a + r0 * lda + i0, lda), l_below,
                        tmp.data() + (i0 - r0), m_below, false);
            });
            parallel_each(nrb, [&](std::size_t t) {
                const std::size_t i0 = r0 + t * nb, i1 = std::min(n, i0 + nb);
                gemm_op(i1 - i0, bj, bj, -1.0, col_major(tmp.data() + (i0 - r0), m_below),
                        col_major(a + j0 * lda + j0, lda), a + j0 * lda + i0, lda, false);
            });
        }
    }

    // 2. A^{-1} = X^T X (X = L^{-1}, the solve L^T Z = Y), tile row by tile
    // row from the top: P(i, j) = sum over k >= i of X(k, i)^T X(k, j), which
    // reads only rows at or below tile row i, so row i can be overwritten once
    // its tiles are computed. X(i.., i)^T is packed once per tile row. Rows
    // with few tiles split the k range into parts of whole chunks (a count
    // that depends on n alone), summed in part order.
    constexpr std::size_t kc = Blocking<double>::kc;
    const std::size_t max_parts = 16;
    Vec<double> acc = make_vec<double>(checked_mul(nb, checked_add(n, max_parts * nb)));
    AlignedVec<double> packed(packed_a_size(nb, n));
    for (std::size_t ib = 0; ib < nblk; ++ib) {
        const std::size_t i0 = ib * nb, i1 = std::min(n, i0 + nb), bi = i1 - i0;
        const std::size_t depth = n - i0;
        const std::size_t ntile = ib + 1;
        parallel_each(chunks_of(depth), [&](std::size_t c) {
            pack_ahead_a(transposed(a + i0 * lda + i0, lda), bi, depth, c, packed.data());
        });
        std::size_t parts = (max_parts + ntile - 1) / ntile;
        parts = std::max<std::size_t>(1, std::min(parts, depth / (2 * kc)));
        const std::size_t part_len = round_up((depth + parts - 1) / parts, kc);
        const std::size_t part_size = bi * i1;
        const std::size_t bi_pad = round_up(bi, kMr);
        parallel_each(ntile * parts, [&](std::size_t t) {
            const std::size_t jb = t % ntile, part = t / ntile;
            const std::size_t j0 = jb * nb, bj = std::min(nb, n - j0);
            const std::size_t k0 = std::min(depth, part * part_len);
            const std::size_t k1 = part + 1 == parts ? depth : std::min(depth, k0 + part_len);
            gemm_op(bi, bj, k1 - k0, 1.0,
                    Operand<double>::ahead(packed.data() + k0 * bi_pad, depth - k0),
                    col_major(a + j0 * lda + i0 + k0, lda), acc.data() + part * part_size + j0 * bi,
                    bi, false);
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

// ---------------------------------------------------------------------------
// Float32 product over strided views, split over the pool.
// ---------------------------------------------------------------------------

namespace {

void check_shapes(const MatMut& c, const MatView& a, const MatView& b) {
    LODVEN_ENSURE(a.rows == c.rows && b.cols == c.cols && a.cols == b.rows,
                  "matmul: shape mismatch");
}

// Rows [i0, i1) x columns [j0, j1) of c = a b over the depth [p0, p1), on the
// calling thread.
void gemm_block(const MatMut& c, const MatView& a, const MatView& b, std::size_t i0,
                std::size_t i1, std::size_t j0, std::size_t j1, std::size_t p0, std::size_t p1,
                bool accumulate, MicroKernel<float> kernel) {
    const Strided<float> av{a.data + i0 * a.rs + p0 * a.cs, a.rs, a.cs};
    const Strided<float> bv{b.data + p0 * b.rs + j0 * b.cs, b.rs, b.cs};
    const StridedOut<float> cv{c.data + i0 * c.rs + j0 * c.cs, c.rs, c.cs};
    gemm_driver<float>(kernel, i1 - i0, j1 - j0, p1 - p0, 1.0f, av, bv, cv, accumulate);
}

}  // namespace

namespace detail {
void matmul_serial(MatMut c, MatView a, MatView b, bool accumulate, bool wide) {
    check_shapes(c, a, b);
    gemm_block(c, a, b, 0, c.rows, 0, c.cols, 0, a.cols, accumulate, pick_f32(wide));
}
}  // namespace detail

void matmul(MatMut c, MatView a, MatView b, bool accumulate) {
    using B = Blocking<float>;
    check_shapes(c, a, b);
    const std::size_t m = c.rows, n = c.cols, k = a.cols;
    if (m == 0 || n == 0) return;
    const MicroKernel<float> kernel = pick_f32(has_avx2_fma());
    const std::size_t threads = pool_threads();
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (threads == 1 || work < 4.0e6) {
        gemm_block(c, a, b, 0, m, 0, n, 0, k, accumulate, kernel);
        return;
    }
    const std::size_t m_tiles = (m + B::mr - 1) / B::mr;
    const std::size_t n_tiles = (n + B::nr - 1) / B::nr;
    const std::size_t want = 4 * threads;

    // A small output over a long depth (X^T Y in a sketch): split the depth,
    // each task reading only its own rows of both operands and writing its
    // own partial product; then add the partials in task order.
    if (k >= 16 * std::max(m, n) && m * n <= (std::size_t{1} << 20) && k >= 4 * B::kc) {
        const std::size_t chunks = std::min(threads, k / (2 * B::kc));
        if (chunks >= 2) {
            const std::size_t mn = checked_mul(m, n);
            Vec<float> part = make_vec<float>(checked_mul(mn, chunks));
            parallel_each(chunks, [&](std::size_t t) {
                const std::size_t p0 = k * t / chunks, p1 = k * (t + 1) / chunks;
                const MatMut dst = MatMut::row_major(part.data() + t * mn, m, n);
                gemm_block(dst, a, b, 0, m, 0, n, p0, p1, false, kernel);
            });
            parallel_blocks(m, 16, [&](std::size_t r0, std::size_t r1) {
                for (std::size_t i = r0; i < r1; ++i)
                    for (std::size_t j = 0; j < n; ++j) {
                        float& dst = c.data[i * c.rs + j * c.cs];
                        float s = accumulate ? dst + part[i * n + j] : part[i * n + j];
                        for (std::size_t t = 1; t < chunks; ++t) s = s + part[t * mn + i * n + j];
                        dst = s;
                    }
            });
            return;
        }
    }

    // Otherwise a grid of output blocks, rows first (each task packs the B
    // columns it needs; its A rows are packed once).
    std::size_t row_blocks = std::min(m_tiles, want);
    std::size_t col_blocks = std::max<std::size_t>(
        1, std::min(n_tiles, (want + row_blocks - 1) / row_blocks));
    const std::size_t tiles_per_rb = (m_tiles + row_blocks - 1) / row_blocks;
    const std::size_t tiles_per_cb = (n_tiles + col_blocks - 1) / col_blocks;
    row_blocks = (m_tiles + tiles_per_rb - 1) / tiles_per_rb;
    col_blocks = (n_tiles + tiles_per_cb - 1) / tiles_per_cb;
    parallel_each(row_blocks * col_blocks, [&](std::size_t t) {
        const std::size_t rb = t / col_blocks, cb = t % col_blocks;
        const std::size_t i0 = rb * tiles_per_rb * B::mr;
        const std::size_t i1 = std::min(m, i0 + tiles_per_rb * B::mr);
        const std::size_t j0 = cb * tiles_per_cb * B::nr;
        const std::size_t j1 = std::min(n, j0 + tiles_per_cb * B::nr);
        gemm_block(c, a, b, i0, i1, j0, j1, 0, k, accumulate, kernel);
    });
}

// ---------------------------------------------------------------------------
// Decompositions (Eigen; EIGEN_DONT_PARALLELIZE keeps each single-threaded,
// the parallel split is ours).
// ---------------------------------------------------------------------------

namespace {

using EMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using ERowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Number of row blocks for a tall-skinny QR of a rows x cols matrix: one per
// pool thread, each at least 4 * cols rows and 1024 rows tall, so that the
// final QR of the stacked R factors stays small next to the blocks.
std::size_t tsqr_blocks(std::size_t rows, std::size_t cols) {
    const std::size_t min_rows = std::max<std::size_t>(4 * cols, 1024);
    return std::max<std::size_t>(1, std::min(pool_threads(), rows / min_rows));
}

// Upper-triangular R (cols x cols) of a tall matrix (rows >= cols), which
// the factorisation overwrites: row blocks are factored in place in
// parallel, then their stacked R factors once more.
EMat tall_r(Eigen::Ref<EMat> a) {
    const std::size_t rows = static_cast<std::size_t>(a.rows());
    const std::size_t cols = static_cast<std::size_t>(a.cols());
    const Eigen::Index n = a.cols();
    const std::size_t blocks = tsqr_blocks(rows, cols);
    if (blocks == 1) {
        Eigen::HouseholderQR<Eigen::Ref<EMat>> qr(a);
        return qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    }
    EMat stacked(static_cast<Eigen::Index>(blocks) * n, n);
    parallel_each(blocks, [&](std::size_t t) {
        const std::size_t r0 = rows * t / blocks, r1 = rows * (t + 1) / blocks;
        Eigen::Ref<EMat> block =
            a.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(r1 - r0));
        Eigen::HouseholderQR<Eigen::Ref<EMat>> qr(block);
        stacked.middleRows(static_cast<Eigen::Index>(t) * n, n) =
            qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
    });
    Eigen::HouseholderQR<EMat> qr(stacked);
    return qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
}

template <class Svd>
std::variant<ThinSvd, SvdFailure> collect(const Svd& svd, std::size_t rows, std::size_t cols,
                                          std::size_t r, unsigned parts) {
    if (svd.info() != Eigen::Success) return static_cast<SvdFailure>(svd.info());
    ThinSvd out;
    out.s = make_vec<float>(r);
    const auto& sv = svd.singularValues();
    for (std::size_t i = 0; i < r; ++i) out.s[i] = sv(static_cast<Eigen::Index>(i));
    if (parts & kSvdU) {
        out.u = DenseMatrix(rows, r);
        Eigen::Map<EMat>(out.u.data.data(), static_cast<Eigen::Index>(rows),
                         static_cast<Eigen::Index>(r)) = svd.matrixU().leftCols(r);
    }
    if (parts & kSvdV) {
        out.v = DenseMatrix(cols, r);
        Eigen::Map<EMat>(out.v.data.data(), static_cast<Eigen::Index>(cols),
                         static_cast<Eigen::Index>(r)) = svd.matrixV().leftCols(r);
    }
    return out;
}

unsigned eigen_options(unsigned parts) {
    unsigned o = 0;
    if (parts & kSvdU) o |= Eigen::ComputeThinU;
    if (parts & kSvdV) o |= Eigen::ComputeThinV;
    return o;
}

}  // namespace

const char* svd_failure_name(SvdFailure f) {
    switch (f) {
        case SvdFailure::NumericalIssue: return "NumericalIssue";
        case SvdFailure::NoConvergence: return "NoConvergence";
        case SvdFailure::InvalidInput: return "InvalidInput";
    }
    return "Unknown";
}

std::variant<ThinSvd, SvdFailure> thin_svd(DenseMatrix a, unsigned parts) {
    const std::size_t rows = a.rows, cols = a.cols;
    LODVEN_ENSURE(a.data.size() == rows * cols, "thin_svd: buffer length mismatch");
    const std::size_t r = std::min(rows, cols);
    if (r == 0) {
        ThinSvd out;
        if (parts & kSvdU) out.u = DenseMatrix(rows, 0);
        if (parts & kSvdV) out.v = DenseMatrix(cols, 0);
        return out;
    }
    Eigen::Map<EMat> m(a.data.data(), static_cast<Eigen::Index>(rows),
                       static_cast<Eigen::Index>(cols));
    // Values and right vectors of a tall matrix are those of its R factor:
    // the bidiagonalisation then works on cols x cols instead of rows x cols.
    if (!(parts & kSvdU) && rows >= cols + cols / 4 + 16) {
        if (!m.allFinite()) return SvdFailure::InvalidInput;
        const EMat rf = tall_r(m);
        Eigen::BDCSVD<EMat> svd(rf, eigen_options(parts));
        return collect(svd, rows, cols, r, parts);
    }
    Eigen::BDCSVD<EMat> svd(m, eigen_options(parts));
    return collect(svd, rows, cols, r, parts);
}

void orthonormalize_columns(float* a, std::size_t rows, std::size_t cols) {
    LODVEN_ENSURE(rows >= cols, "orthonormalize_columns: fewer rows than columns");
    if (cols == 0) return;
    const Eigen::Index n = static_cast<Eigen::Index>(cols);
    Eigen::Map<ERowMat> y(a, static_cast<Eigen::Index>(rows), n);
    const std::size_t blocks = tsqr_blocks(rows, cols);
    if (blocks == 1) {
        Eigen::HouseholderQR<EMat> qr(y);
        y = qr.householderQ() * EMat::Identity(static_cast<Eigen::Index>(rows), n);
        return;
    }
    // Q = diag(Q_1 .. Q_b) * Q_s, where Q_t comes from the QR of row block t
    // and Q_s from the QR of the stacked R factors (Demmel et al. 2012).
    EMat stacked(static_cast<Eigen::Index>(blocks) * n, n);
    Vec<EMat> q_blocks(blocks);
    parallel_each(blocks, [&](std::size_t t) {
        const std::size_t r0 = rows * t / blocks, r1 = rows * (t + 1) / blocks;
        const Eigen::Index len = static_cast<Eigen::Index>(r1 - r0);
        Eigen::HouseholderQR<EMat> qr(y.middleRows(static_cast<Eigen::Index>(r0), len));
        stacked.middleRows(static_cast<Eigen::Index>(t) * n, n) =
            qr.matrixQR().topRows(n).triangularView<Eigen::Upper>();
        q_blocks[t] = qr.householderQ() * EMat::Identity(len, n);
    });
    Eigen::HouseholderQR<EMat> qs(stacked);
    const EMat q_small = qs.householderQ() * EMat::Identity(stacked.rows(), n);
    parallel_each(blocks, [&](std::size_t t) {
        const std::size_t r0 = rows * t / blocks, r1 = rows * (t + 1) / blocks;
        y.middleRows(static_cast<Eigen::Index>(r0), static_cast<Eigen::Index>(r1 - r0)).noalias() =
            q_blocks[t] * q_small.middleRows(static_cast<Eigen::Index>(t) * n, n);
    });
}


// ---------------------------------------------------------------------------
// Eigenvalues of a symmetric tridiagonal matrix
// ---------------------------------------------------------------------------

namespace {

// Eigenvalues of [[a, b], [b, c]]: rt1 the larger in magnitude (LAPACK's
// dlae2, which avoids overflow and cancellation in the discriminant).
void values_2x2(double a, double b, double c, double& rt1, double& rt2) {
    const double sm = a + c, adf = std::fabs(a - c), ab = std::fabs(b + b);
    const double acmx = std::fabs(a) > std::fabs(c) ? a : c;
    const double acmn = std::fabs(a) > std::fabs(c) ? c : a;
    double rt;
    if (adf > ab) {
        const double q = ab / adf;
        rt = adf * std::sqrt(1.0 + q * q);
    } else if (adf < ab) {
        const double q = adf / ab;
        rt = ab * std::sqrt(1.0 + q * q);
    } else {
        rt = ab * std::sqrt(2.0);
    }
    if (sm != 0.0) {
        rt1 = 0.5 * (sm < 0.0 ? sm - rt : sm + rt);
        rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
    } else {
        rt1 = 0.5 * rt;
        rt2 = -0.5 * rt;
    }
}

}  // namespace

// The root-free QL / QR iteration of Pal, Walker and Kahan (Parlett, The
// Symmetric Eigenvalue Problem, section 8.15; the method of LAPACK's
// dsterf): it works on the squares of the off-diagonal entries, so a
// rotation takes two divisions and no square root, about half the time of an
// implicit QL step with Givens rotations. Each unreduced block is scaled
// into a safe range first, and iterated from its end with the smaller
// diagonal entry (QL when that is the top, QR otherwise).
bool detail::tridiagonal_values(double* d, double* e, std::size_t n) {
    using I = std::ptrdiff_t;
    const I N = static_cast<I>(n);
    if (N <= 1) return true;
    const double eps = std::numeric_limits<double>::epsilon() / 2, eps2 = eps * eps;
    const double safmin = std::numeric_limits<double>::min();
    const double ssfmax = std::sqrt(1.0 / safmin) / 3.0, ssfmin = std::sqrt(safmin) / eps2;
    const I max_steps = 30 * N;
    I steps = 0;
    for (I l1 = 0; l1 < N;) {
        if (l1 > 0) e[l1 - 1] = 0.0;
        I m = l1;
        while (m < N - 1 &&
               !(std::fabs(e[m]) <= std::sqrt(std::fabs(d[m])) * std::sqrt(std::fabs(d[m + 1])) * eps))
            ++m;
        if (m < N - 1) e[m] = 0.0;
        I l = l1, lend = m;
        const I lsv = l, lendsv = lend;
        l1 = m + 1;
        if (lend == l) continue;
        double anorm = 0.0;
        for (I i = l; i <= lend; ++i) anorm = std::max(anorm, std::fabs(d[i]));
        for (I i = l; i < lend; ++i) anorm = std::max(anorm, std::fabs(e[i]));
        if (anorm == 0.0) continue;
        double scaled = 0.0;  // the block's scale target, 0 when unscaled
        if (anorm > ssfmax) scaled = ssfmax;
        if (anorm < ssfmin) scaled = ssfmin;
        if (scaled != 0.0) {
            const double f = scaled / anorm;
            for (I i = l; i <= lend; ++i) d[i] *= f;
            for (I i = l; i < lend; ++i) e[i] *= f;
        }
        for (I i = l; i < lend; ++i) e[i] = e[i] * e[i];
        if (std::fabs(d[lend]) < std::fabs(d[l])) std::swap(l, lend);
        if (lend >= l) {
            // QL: deflate at the top.
            for (;;) {
                I mm = l;
                while (mm < lend && !(std::fabs(e[mm]) <= eps2 * std::fabs(d[mm] * d[mm + 1]))) ++mm;
                if (mm < lend) e[mm] = 0.0;
                double p = d[l];
                if (mm == l) {
                    ++l;
                    if (l <= lend) continue;
                    break;
                }
                if (mm == l + 1) {
                    double rt1, rt2;
                    values_2x2(d[l], std::sqrt(e[l]), d[l + 1], rt1, rt2);
                    d[l] = rt1;
                    d[l + 1] = rt2;
                    e[l] = 0.0;
                    l += 2;
                    if (l <= lend) continue;
                    break;
                }
                if (steps == max_steps) break;
                ++steps;
                const double rte = std::sqrt(e[l]);
                double sigma = (d[l + 1] - p) / (2.0 * rte);
                const double r0 = std::hypot(sigma, 1.0);
                sigma = p - rte / (sigma + std::copysign(r0, sigma));
                double c = 1.0, s = 0.0, gamma = d[mm] - sigma;
                p = gamma * gamma;
                for (I i = mm - 1; i >= l; --i) {
                    const double bb = e[i], r = p + bb;
                    if (i != mm - 1) e[i + 1] = s * r;
                    const double oldc = c, oldgam = gamma, alpha = d[i];
                    c = p / r;
                    s = bb / r;
                    gamma = c * (alpha - sigma) - s * oldgam;
                    d[i + 1] = oldgam + (alpha - gamma);
                    p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
                }
                e[l] = s * p;
                d[l] = sigma + gamma;
            }
        } else {
            // QR: deflate at the bottom.
            for (;;) {
                I mm = l;
                while (mm > lend && !(std::fabs(e[mm - 1]) <= eps2 * std::fabs(d[mm] * d[mm - 1]))) --mm;
                if (mm > lend) e[mm - 1] = 0.0;
                double p = d[l];
                if (mm == l) {
                    --l;
                    if (l >= lend) continue;
                    break;
                }
                if (mm == l - 1) {
                    double rt1, rt2;
                    values_2x2(d[l], std::sqrt(e[l - 1]), d[l - 1], rt1, rt2);
                    d[l] = rt1;
                    d[l - 1] = rt2;
                    e[l - 1] = 0.0;
                    l -= 2;
                    if (l >= lend) continue;
                    break;
                }
                if (steps == max_steps) break;
                ++steps;
                const double rte = std::sqrt(e[l - 1]);
                double sigma = (d[l - 1] - p) / (2.0 * rte);
                const double r0 = std::hypot(sigma, 1.0);
                sigma = p - rte / (sigma + std::copysign(r0, sigma));
                double c = 1.0, s = 0.0, gamma = d[mm] - sigma;
                p = gamma * gamma;
                for (I i = mm; i <= l - 1; ++i) {
                    const double bb = e[i], r = p + bb;
                    if (i != mm) e[i - 1] = s * r;
                    const double oldc = c, oldgam = gamma, alpha = d[i + 1];
                    c = p / r;
                    s = bb / r;
                    gamma = c * (alpha - sigma) - s * oldgam;
                    d[i] = oldgam + (alpha - gamma);
                    p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
                }
                e[l - 1] = s * p;
                d[l] = sigma + gamma;
            }
        }
        if (scaled != 0.0) {
            const double f = anorm / scaled;
            for (I i = lsv; i <= lendsv; ++i) d[i] *= f;
        }
        if (steps == max_steps) {
            for (I i = 0; i < N - 1; ++i)
                if (e[i] != 0.0) return false;
            break;
        }
    }
    std::sort(d, d + n);
    return true;
}

// ---------------------------------------------------------------------------
// Leading eigenpairs of a symmetric matrix
// ---------------------------------------------------------------------------

namespace {

// LU with partial pivoting of the tridiagonal T - lambda I (LAPACK's
// dgttrf/dgttrs layout: multipliers dl, diagonal d, first and second
// superdiagonals du and du2, swap flags). Exact zero pivots are replaced by
// `tiny`, so the solve always runs (inverse iteration wants the huge growth
// a near-singular factor gives).
struct TridiagonalLu {
    Vec<double> dl, d, du, du2;
    Vec<unsigned char> swapped;

    void factor(std::span<const double> diag, std::span<const double> off, double lambda,
                double tiny) {
        const std::size_t n = diag.size();
        d.resize(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = diag[i] - lambda;
        dl.assign(off.begin(), off.end());
        du.assign(off.begin(), off.end());
        du2.assign(n > 2 ? n - 2 : 0, 0.0);
        swapped.assign(n, 0);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (std::fabs(d[i]) >= std::fabs(dl[i])) {
                if (d[i] == 0.0) d[i] = tiny;
                const double fact = dl[i] / d[i];
                dl[i] = fact;
                d[i + 1] -= fact * du[i];
            } else {
                const double fact = d[i] / dl[i];
                d[i] = dl[i];
                dl[i] = fact;
                const double temp = du[i];
                du[i] = d[i + 1];
                d[i + 1] = temp - fact * d[i + 1];
                if (i + 2 < n) {
                    du2[i] = du[i + 1];
                    du[i + 1] = -fact * du[i + 1];
                }
                swapped[i] = 1;
            }
        }
        if (n > 0 && d[n - 1] == 0.0) d[n - 1] = tiny;
    }

    void solve(Vec<double>& x) const {
        const std::size_t n = d.size();
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (!swapped[i]) {
                x[i + 1] -= dl[i] * x[i];
            } else {
                const double t = x[i];
                x[i] = x[i + 1];
                x[i + 1] = t - dl[i] * x[i];
            }
        }
        x[n - 1] /= d[n - 1];
        if (n > 1) x[n - 2] = (x[n - 2] - du[n - 2] * x[n - 1]) / d[n - 2];
        for (std::size_t i = n >= 3 ? n - 2 : 0; i-- > 0;)
            x[i] = (x[i] - du[i] * x[i + 1] - du2[i] * x[i + 2]) / d[i];
    }
};

// x . y over n values in four interleaved sums, added pairwise: a fixed
// order that the compiler may still vectorise (one running sum waits on the
// adder's latency at every entry).
double dot4(const double* x, const double* y, std::size_t n) {
    double l[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (std::size_t r = 0; r < 4; ++r) l[r] = l[r] + x[i + r] * y[i + r];
    for (std::size_t r = 0; i < n; ++i, ++r) l[r] = l[r] + x[i] * y[i];
    return (l[0] + l[1]) + (l[2] + l[3]);
}

double dot(const Vec<double>& a, const Vec<double>& b) {
    return dot4(a.data(), b.data(), a.size());
}

// Householder reduction of a symmetric matrix to tridiagonal form, unblocked
// (Golub & Van Loan, Matrix Computations, 4th ed., Algorithm 8.3.1; LAPACK's
// dsytd2), on the lower triangle. Step c reflects column c below its
// subdiagonal onto e1 with H_c = I - tau_c u_c u_c^T, then updates the
// trailing matrix A by A - u w^T - w u^T, where p = tau A u and
// w = p - (tau / 2) (p . u) u.
//
// The update of step c and the product A u of step c + 1 read the same
// trailing triangle, so they share one sweep over it: column c + 1 is
// updated alone first and gives the next reflector, then every later column
// is updated and, while it sits in L1, multiplied into the product (its dot
// with u for its own entry, its scaled copy for the entries below). The
// sweep is cut into column blocks of equal area chosen from the trailing
// size alone; a block adds its scaled copies into a partial of its own, and
// the partials are added in block order, so every value is the same whatever
// the pool's size. At d = 784 this reads the trailing triangle once a step
// where a product and a separate rank-2 update read it twice.

// One column of the sweep. `a` is the column from its diagonal down (len
// entries); v, w (the pending update), u (the next reflector) and q (the
// block's partial) start at the same row, and vj, wj, uj are their entries
// on the diagonal's row. Applies a -= v wj + w vj, adds a[1:] uj into q[1:]
// and returns a[0] uj + a[1:] . u[1:], the dot product summed in eight
// interleaved lanes (lane r takes entries 1 + r, 9 + r, ...) added pairwise.
// Both paths do the same multiplications and additions in the same order,
// so they agree bit for bit.
inline double sum_lanes(const double* l) {
    return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Entries [i, len) of a column after its groups of eight (lane r takes the
// r-th of them), then the column's total: its first entry's product and
// the lanes. Shared by both sweep kernels.
inline double sweep_tail(double* a, std::size_t i, std::size_t len, const double* v,
                         const double* w, const double* u, double* q, double vj, double wj,
                         double uj, double a0, double* lane) {
    for (std::size_t r = 0; i < len; ++i, ++r) {
        const double x = a[i] - (v[i] * wj + w[i] * vj);
        a[i] = x;
        lane[r] = lane[r] + x * u[i];
        q[i] = q[i] + x * uj;
    }
    return a0 * uj + sum_lanes(lane);
}

double sweep_column_portable(double* a, std::size_t len, const double* v, const double* w,
                             const double* u, double* q, double vj, double wj, double uj) {
    const double a0 = a[0] - (v[0] * wj + w[0] * vj);
    a[0] = a0;
    double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 1;
    for (; i + 8 <= len; i += 8)
        for (std::size_t r = 0; r < 8; ++r) {
            const double x = a[i + r] - (v[i + r] * wj + w[i + r] * vj);
            a[i + r] = x;
            lane[r] = lane[r] + x * u[i + r];
            q[i + r] = q[i + r] + x * uj;
        }
    return sweep_tail(a, i, len, v, w, u, q, vj, wj, uj, a0, lane);
}

#ifdef LODVEN_AVX2
LODVEN_AVX2 double sweep_column_avx2(double* a, std::size_t len, const double* v, const double* w,
                                     const double* u, double* q, double vj, double wj, double uj) {
    const double a0 = a[0] - (v[0] * wj + w[0] * vj);
    a[0] = a0;
    const __m256d WJ = _mm256_set1_pd(wj), VJ = _mm256_set1_pd(vj), UJ = _mm256_set1_pd(uj);
    __m256d l0 = _mm256_setzero_pd(), l1 = _mm256_setzero_pd();
    std::size_t i = 1;
    for (; i + 8 <= len; i += 8) {
        const __m256d x0 = _mm256_sub_pd(
            _mm256_loadu_pd(a + i), _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(v + i), WJ),
                                                  _mm256_mul_pd(_mm256_loadu_pd(w + i), VJ)));
        const __m256d x1 = _mm256_sub_pd(
            _mm256_loadu_pd(a + i + 4),
            _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(v + i + 4), WJ),
                          _mm256_mul_pd(_mm256_loadu_pd(w + i + 4), VJ)));
        _mm256_storeu_pd(a + i, x0);
        _mm256_storeu_pd(a + i + 4, x1);
        l0 = _mm256_add_pd(l0, _mm256_mul_pd(x0, _mm256_loadu_pd(u + i)));
        l1 = _mm256_add_pd(l1, _mm256_mul_pd(x1, _mm256_loadu_pd(u + i + 4)));
        _mm256_storeu_pd(q + i, _mm256_add_pd(_mm256_loadu_pd(q + i), _mm256_mul_pd(x0, UJ)));
        _mm256_storeu_pd(q + i + 4, _mm256_add_pd(_mm256_loadu_pd(q + i + 4), _mm256_mul_pd(x1, UJ)));
    }
    alignas(32) double lane[8];
    _mm256_store_pd(lane, l0);
    _mm256_store_pd(lane + 4, l1);
    return sweep_tail(a, i, len, v, w, u, q, vj, wj, uj, a0, lane);
}
#endif

using SweepColumn = double (*)(double*, std::size_t, const double*, const double*, const double*,
                               double*, double, double, double);

// Blocks of a sweep over m trailing columns: one below 200 columns (the
// whole sweep then costs little more than handing it to the pool's
// threads), else one per ~8,000 entries of the triangle (~64 KiB), at most
// 8. At d = 784 a step then takes ~25-60 us on one thread; at 8 threads 12,
// 16 or 24 blocks made the steps' barriers dearer than the balance they won.
constexpr std::size_t kSweepMaxBlocks = 8;
std::size_t sweep_blocks(std::size_t m) {
    if (m < 200) return 1;
    return std::clamp<std::size_t>(m * (m + 1) / 2 / 8192, 1, kSweepMaxBlocks);
}
// First column of block b: column i has m - i entries, so the columns from
// s on hold about (m - s)^2 / 2, and equal areas put s at m (1 - sqrt(1 - b / blocks)).
std::size_t sweep_block_start(std::size_t m, std::size_t blocks, std::size_t b) {
    if (b >= blocks) return m;
    const double rest = std::sqrt(1.0 - static_cast<double>(b) / static_cast<double>(blocks));
    return m - std::min(m, static_cast<std::size_t>(std::ceil(static_cast<double>(m) * rest)));
}

// The reduction's results: diagonal, subdiagonal and the reflectors' scales;
// reflector c is stored below the subdiagonal of column c of `a` (its
// leading 1 implied), as LAPACK stores it.
struct Tridiagonal {
    Vec<double> diag, off, tau;
};

Tridiagonal tridiagonalize(double* a, std::size_t n, std::size_t lda, bool wide) {
    Tridiagonal t{make_vec<double>(n), make_vec<double>(n > 0 ? n - 1 : 0),
                  make_vec<double>(n > 0 ? n - 1 : 0)};
    if (n == 0) return t;
    SweepColumn sweep = &sweep_column_portable;
#ifdef LODVEN_AVX2
    if (wide) sweep = &sweep_column_avx2;
#else
    (void)wide;
#endif
    // v, w: the pending update (zero before the first step); u: the new
    // reflector; p: the product. All indexed by row.
    Vec<double> v = make_vec<double>(n), w = make_vec<double>(n), u = make_vec<double>(n),
                p = make_vec<double>(n);
    Vec<double> partial = make_vec<double>(checked_mul(std::min(n, kSweepMaxBlocks), n));
    PoolAffinity affinity;  // a block's columns stay on one core from step to step
    for (std::size_t c = 0; c + 1 < n; ++c) {
        double* col = a + c * lda;
        const double vc = v[c], wc = w[c];
        for (std::size_t i = c; i < n; ++i) col[i] = col[i] - (v[i] * wc + w[i] * vc);
        t.diag[c] = col[c];
        // (I - tau u u^T) col[c+1:] = beta e1, u = (1, col[c+2:] / (alpha - beta)).
        const double alpha = col[c + 1];
        const double tail = dot4(col + c + 2, col + c + 2, n - c - 2);
        double beta = alpha, tau = 0.0;
        u[c + 1] = 1.0;
        if (tail <= std::numeric_limits<double>::min()) {
            for (std::size_t i = c + 2; i < n; ++i) col[i] = u[i] = 0.0;
        } else {
            beta = std::sqrt(alpha * alpha + tail);
            if (alpha >= 0.0) beta = -beta;
            const double den = alpha - beta;
            const double scale = 1.0 / den;
            for (std::size_t i = c + 2; i < n; ++i) col[i] = u[i] = col[i] * scale;
            tau = (beta - alpha) / beta;
        }
        col[c + 1] = beta;
        t.off[c] = beta;
        t.tau[c] = tau;

        const std::size_t m = n - c - 1, blocks = sweep_blocks(m);
        parallel_tasks_affine(blocks, affinity, [&](std::size_t b) {
            const std::size_t j0 = c + 1 + sweep_block_start(m, blocks, b);
            const std::size_t j1 = c + 1 + sweep_block_start(m, blocks, b + 1);
            double* q = partial.data() + b * n;
            std::fill(q + j0, q + n, 0.0);
            for (std::size_t j = j0; j < j1; ++j)
                p[j] = sweep(a + j * lda + j, n - j, v.data() + j, w.data() + j, u.data() + j,
                             q + j, v[j], w[j], u[j]);
        });
        for (std::size_t b = 0; b < blocks; ++b) {
            const double* q = partial.data() + b * n;
            for (std::size_t i = c + 2 + sweep_block_start(m, blocks, b); i < n; ++i)
                p[i] = p[i] + q[i];
        }
        for (std::size_t i = c + 1; i < n; ++i) p[i] = tau * p[i];
        const double pu = dot4(p.data() + c + 1, u.data() + c + 1, n - c - 1);
        const double half = -0.5 * tau * pu;
        for (std::size_t i = c + 1; i < n; ++i) w[i] = p[i] + half * u[i];
        std::swap(v, u);  // the pending update is now (u, w) over rows c + 1 on
    }
    double* last = a + (n - 1) * lda + (n - 1);
    *last = *last - (v[n - 1] * w[n - 1] + w[n - 1] * v[n - 1]);
    t.diag[n - 1] = *last;
    return t;
}

// z (n x k, column-major) becomes Q z, Q = H_0 H_1 ... H_{n-2}: the
// reflectors applied last to first. Columns go in fixed groups of eight,
// one task each, copied row-major so that a reflector meets all of a group's
// columns along a row. A column's product with a reflector is summed in two
// chains, even and odd rows from the reflector's first, added at the end;
// each column's sums run on their own, so its value depends neither on its
// group nor on the pool, and both paths agree bit for bit.
constexpr std::size_t kBackGroup = 8;

void apply_reflectors_portable(const double* a, std::size_t n, std::size_t lda, const double* taus,
                               double* y) {
    constexpr std::size_t g = kBackGroup;
    for (std::size_t c = n - 1; c-- > 0;) {
        const double tau = taus[c];
        if (tau == 0.0) continue;
        const double* col = a + c * lda;
        double* y1 = y + (c + 1) * g;
        double se[g], so[g];
        for (std::size_t j = 0; j < g; ++j) {
            se[j] = y1[j];
            so[j] = 0.0;
        }
        std::size_t i = c + 2;
        for (; i + 1 < n; i += 2) {
            const double ue = col[i], uo = col[i + 1];
            for (std::size_t j = 0; j < g; ++j) {
                so[j] = so[j] + ue * y[i * g + j];
                se[j] = se[j] + uo * y[(i + 1) * g + j];
            }
        }
        if (i < n)
            for (std::size_t j = 0; j < g; ++j) so[j] = so[j] + col[i] * y[i * g + j];
        for (std::size_t j = 0; j < g; ++j) {
            se[j] = tau * (se[j] + so[j]);
            y1[j] = y1[j] - se[j];
        }
        for (i = c + 2; i < n; ++i) {
            const double ui = col[i];
            for (std::size_t j = 0; j < g; ++j) y[i * g + j] = y[i * g + j] - ui * se[j];
        }
    }
}

#ifdef LODVEN_AVX2
LODVEN_AVX2 void apply_reflectors_avx2(const double* a, std::size_t n, std::size_t lda,
                                       const double* taus, double* y) {
    static_assert(kBackGroup == 8);
    for (std::size_t c = n - 1; c-- > 0;) {
        const double tau = taus[c];
        if (tau == 0.0) continue;
        const double* col = a + c * lda;
        double* y1 = y + (c + 1) * 8;
        __m256d e0 = _mm256_loadu_pd(y1), e1 = _mm256_loadu_pd(y1 + 4);
        __m256d o0 = _mm256_setzero_pd(), o1 = _mm256_setzero_pd();
        std::size_t i = c + 2;
        for (; i + 1 < n; i += 2) {
            const __m256d ue = _mm256_broadcast_sd(col + i), uo = _mm256_broadcast_sd(col + i + 1);
            const double* r = y + i * 8;
            o0 = _mm256_add_pd(o0, _mm256_mul_pd(ue, _mm256_loadu_pd(r)));
            o1 = _mm256_add_pd(o1, _mm256_mul_pd(ue, _mm256_loadu_pd(r + 4)));
            e0 = _mm256_add_pd(e0, _mm256_mul_pd(uo, _mm256_loadu_pd(r + 8)));
            e1 = _mm256_add_pd(e1, _mm256_mul_pd(uo, _mm256_loadu_pd(r + 12)));
        }
        if (i < n) {
            const __m256d ue = _mm256_broadcast_sd(col + i);
            o0 = _mm256_add_pd(o0, _mm256_mul_pd(ue, _mm256_loadu_pd(y + i * 8)));
            o1 = _mm256_add_pd(o1, _mm256_mul_pd(ue, _mm256_loadu_pd(y + i * 8 + 4)));
        }
        const __m256d T = _mm256_set1_pd(tau);
        const __m256d s0 = _mm256_mul_pd(T, _mm256_add_pd(e0, o0));
        const __m256d s1 = _mm256_mul_pd(T, _mm256_add_pd(e1, o1));
        _mm256_storeu_pd(y1, _mm256_sub_pd(_mm256_loadu_pd(y1), s0));
        _mm256_storeu_pd(y1 + 4, _mm256_sub_pd(_mm256_loadu_pd(y1 + 4), s1));
        for (i = c + 2; i < n; ++i) {
            const __m256d ui = _mm256_broadcast_sd(col + i);
            double* r = y + i * 8;
            _mm256_storeu_pd(r, _mm256_sub_pd(_mm256_loadu_pd(r), _mm256_mul_pd(ui, s0)));
            _mm256_storeu_pd(r + 4, _mm256_sub_pd(_mm256_loadu_pd(r + 4), _mm256_mul_pd(ui, s1)));
        }
    }
}
#endif

void apply_reflectors(const double* a, std::size_t n, std::size_t lda, const Tridiagonal& t,
                      double* z, std::size_t k, bool wide) {
    constexpr std::size_t g = kBackGroup;
    auto group = &apply_reflectors_portable;
#ifdef LODVEN_AVX2
    if (wide) group = &apply_reflectors_avx2;
#else
    (void)wide;
#endif
    if (n < 2) return;
    parallel_tasks((k + g - 1) / g, [&](std::size_t b) {
        const std::size_t c0 = b * g, width = std::min(g, k - c0);
        Vec<double> y = make_vec<double>(checked_mul(n, g));
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t i = 0; i < n; ++i) y[i * g + j] = z[(c0 + j) * n + i];
        group(a, n, lda, t.tau.data(), y.data());
        for (std::size_t j = 0; j < width; ++j)
            for (std::size_t i = 0; i < n; ++i) z[(c0 + j) * n + i] = y[i * g + j];
    });
}

}  // namespace

bool symmetric_top(double* a, std::size_t n, std::size_t lda, std::size_t k, SymmetricTop& out) {
    return detail::symmetric_top(a, n, lda, k, out, has_avx2_fma());
}

bool detail::symmetric_top(double* a, std::size_t n, std::size_t lda, std::size_t k,
                           SymmetricTop& out, bool wide) {
    LODVEN_ENSURE(k <= n && lda >= n, "symmetric_top: bad shape");
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = c; r < n; ++r)
            if (!std::isfinite(a[c * lda + r])) return false;
    const Tridiagonal tri = tridiagonalize(a, n, lda, wide);
    Vec<double> ev(tri.diag), scratch(tri.off);
    if (!tridiagonal_values(ev.data(), scratch.data(), n)) return false;  // ascending

    // Order by magnitude, largest first (ties: the larger value first).
    Vec<std::size_t> order = make_vec<std::size_t>(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = n - 1 - i;
    merge_sort(std::span<std::size_t>(order), [&](std::size_t x, std::size_t y) {
        return std::fabs(ev[x]) > std::fabs(ev[y]);
    });
    out.values = make_vec<double>(n);
    for (std::size_t i = 0; i < n; ++i) out.values[i] = ev[order[i]];

    const Vec<double>& diag = tri.diag;
    const Vec<double>& off = tri.off;
    double tnorm = 0.0;  // the one-norm of T
    for (std::size_t i = 0; i < n; ++i)
        tnorm = std::max(tnorm, std::fabs(diag[i]) + (i > 0 ? std::fabs(off[i - 1]) : 0.0) +
                                    (i + 1 < n ? std::fabs(off[i]) : 0.0));
    if (tnorm == 0.0) tnorm = 1.0;
    const double eps = std::numeric_limits<double>::epsilon();
    const double tiny = eps * tnorm;
    const double cluster_gap = 1e-3 * tnorm;  // dstein's ortol
    const double separation = 10.0 * eps * tnorm;

    // Wanted eigenvalues in ascending order of value (clusters are runs of
    // neighbours), each remembering its place in the magnitude order.
    Vec<std::size_t> wanted(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
    std::sort(wanted.begin(), wanted.end());
    Vec<double> z = make_vec<double>(checked_mul(n, k));  // column-major, n x k
    Vec<Vec<double>> cluster;  // vectors of the current cluster
    Vec<double> x = make_vec<double>(n), tx = make_vec<double>(n);
    TridiagonalLu lu;
    double prev_value = 0.0, prev_shift = 0.0;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;  // fixed start vectors: reproducible
    for (std::size_t w = 0; w < k; ++w) {
        const double lambda = ev[wanted[w]];
        double shift = lambda;
        if (w > 0 && lambda - prev_value <= cluster_gap) {
            if (shift <= prev_shift + separation) shift = prev_shift + separation;
        } else {
            cluster.clear();
        }
        prev_value = lambda;
        prev_shift = shift;
        lu.factor(diag, off, shift, tiny);
        for (std::size_t i = 0; i < n; ++i) {
            state = xorshift64_step(state);
            x[i] = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
        }
        for (int it = 0; it < 4; ++it) {
            double nrm = std::sqrt(dot(x, x));
            if (!(nrm > 0.0)) return false;
            for (double& v : x) v /= nrm;
            lu.solve(x);
            for (const auto& c : cluster) {
                const double p = dot(x, c);
                for (std::size_t i = 0; i < n; ++i) x[i] -= p * c[i];
            }
        }
        const double nrm = std::sqrt(dot(x, x));
        if (!(nrm > 0.0) || !std::isfinite(nrm)) return false;
        for (double& v : x) v /= nrm;
        // Residual |T x - lambda x| against the accuracy of the eigenvalue.
        for (std::size_t i = 0; i < n; ++i) {
            double t = (diag[i] - lambda) * x[i];
            if (i > 0) t += off[i - 1] * x[i - 1];
            if (i + 1 < n) t += off[i] * x[i + 1];
            tx[i] = t;
        }
        if (std::sqrt(dot(tx, tx)) > 1e3 * static_cast<double>(n) * eps * tnorm) return false;
        cluster.push_back(x);
        const std::size_t slot = static_cast<std::size_t>(
            std::find(order.begin(), order.begin() + k, wanted[w]) - order.begin());
        std::copy(x.begin(), x.end(), z.begin() + static_cast<std::ptrdiff_t>(slot * n));
    }
    apply_reflectors(a, n, lda, tri, z.data(), k, wide);
    out.vectors = DenseMatrix(n, k);
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < n; ++i) out.vectors(i, j) = static_cast<float>(z[j * n + i]);
    return true;
}

}  // namespace lodven::linalg
