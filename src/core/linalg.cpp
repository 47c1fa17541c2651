// The products and Cholesky routines of linalg.hpp: one packed product
// driver for float64 and float32, the blocked Cholesky factorisation and
// inverse, and the float32 product split over the pool. The decompositions
// are in linalg_decompositions.cpp.
#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common.hpp"
#include "kernels.hpp"
#include "pool.hpp"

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

}  // namespace lodven::linalg
