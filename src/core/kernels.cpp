// The CPU-feature flag, the vector kernels (dot product, scaled addition,
// threshold scan) and the mean. The matrix kernels are in kernels_dense.cpp.
#include "kernels.hpp"

#include <algorithm>
#include <limits>

#ifdef LODVEN_AVX2
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace lodven {

// ---------------------------------------------------------------------------
// CPU-feature flag
// ---------------------------------------------------------------------------

namespace {

bool detect_avx2_fma() {
#ifdef LODVEN_AVX2
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned max_leaf = eax;
    if (max_leaf < 7) return false;

    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool fma = (ecx >> 12) & 1u;
    const bool osxsave = (ecx >> 27) & 1u;
    if (!fma || !osxsave) return false;

    // XCR0 bit 1 (SSE state) and bit 2 (AVX upper halves): the OS saves YMM.
    // xgetbv is only legal once OSXSAVE is known to be set.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0u));
    if ((xcr0_lo & 0x6u) != 0x6u) return false;

    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const bool avx2 = (ebx >> 5) & 1u;
    return avx2;
#else
    return false;
#endif
}

}  // namespace

bool has_avx2_fma() {
    // Function-local static: initialised once, concurrent first callers wait.
    static const bool flag = detect_avx2_fma();
    return flag;
}

bool has_prefetchw() {
    static const bool flag = [] {
#if defined(__x86_64__)
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // CPUID 0x80000001: ECX bit 8 (PRFCHW, "3dnowprefetch").
        if (!__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) return false;
        return ((ecx >> 8) & 1u) != 0;
#else
        return false;
#endif
    }();
    return flag;
}

// ---------------------------------------------------------------------------
// Wide kernels. Rounding order (fixed, so a machine always gives the same
// bits): one vector accumulator, lane j sums block after block with one FMA
// rounding per step; lanes are added L0..L7 left to right; the tail is added
// one product at a time, the product rounded before the addition
// (-ffp-contract=off keeps the compiler from fusing it).
// ---------------------------------------------------------------------------

#ifdef LODVEN_AVX2

LODVEN_AVX2 float dot_f32_avx2(const float* a, std::size_t n, const float* b) {
    const std::size_t m = n / 8;
    __m256 acc = _mm256_setzero_ps();
    std::size_t k = 0;
    if (n >= 32) {
        // Four blocks per step; one accumulator keeps each lane in block order.
        for (; k + 4 <= m; k += 4) {
            const float* pa = a + 8 * k;
            const float* pb = b + 8 * k;
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa), _mm256_loadu_ps(pb), acc);
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + 8), _mm256_loadu_ps(pb + 8), acc);
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + 16), _mm256_loadu_ps(pb + 16), acc);
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(pa + 24), _mm256_loadu_ps(pb + 24), acc);
        }
    }
    for (; k < m; ++k)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + 8 * k), _mm256_loadu_ps(b + 8 * k), acc);

    alignas(32) float lane[8];
    _mm256_store_ps(lane, acc);
    float s = lane[0];
    for (int j = 1; j < 8; ++j) s = s + lane[j];

    for (std::size_t i = 8 * m; i < n; ++i) {
        const float p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

LODVEN_AVX2 void axpy_f32_avx2(const float* x, std::size_t n, float* y, float alpha) {
    const std::size_t m = n / 8;
    const __m256 va = _mm256_set1_ps(alpha);
    std::size_t k = 0;
    for (; k + 2 <= m; k += 2) {
        float* py = y + 8 * k;
        const float* px = x + 8 * k;
        const __m256 y0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(px), _mm256_loadu_ps(py));
        const __m256 y1 = _mm256_fmadd_ps(va, _mm256_loadu_ps(px + 8), _mm256_loadu_ps(py + 8));
        _mm256_storeu_ps(py, y0);
        _mm256_storeu_ps(py + 8, y1);
    }
    for (; k < m; ++k) {
        float* py = y + 8 * k;
        _mm256_storeu_ps(py, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + 8 * k), _mm256_loadu_ps(py)));
    }
    for (std::size_t i = 8 * m; i < n; ++i) {
        const float p = alpha * x[i];
        y[i] = y[i] + p;
    }
}

namespace {

// Four floats from two relaxed 64-bit loads, joined in a register.
LODVEN_AVX2 inline __m128 relaxed_load4(const relaxed_word* w) {
    const auto l0 = static_cast<long long>(__atomic_load_n(w, __ATOMIC_RELAXED));
    const auto l1 = static_cast<long long>(__atomic_load_n(w + 1, __ATOMIC_RELAXED));
    return _mm_castsi128_ps(_mm_set_epi64x(l1, l0));
}

}  // namespace

// The order of dot_f32_avx2: one accumulator, block after block, lanes added
// left to right, then the tail product by product.
LODVEN_AVX2 float relaxed_dot_copy_pairs_avx2(const float* a, const float* b, std::size_t n,
                                              float* A, float* B) {
    const auto* wa = reinterpret_cast<const relaxed_word*>(a);
    const auto* wb = reinterpret_cast<const relaxed_word*>(b);
    const std::size_t m = n / 8;
    // The eight lanes of the 8-wide accumulator as two 4-wide halves (lanes
    // 0-3 and 4-7): each lane sees the same FMAs in the same order, and no
    // lane-crossing insert is needed to join the halves.
    __m128 lo = _mm_setzero_ps(), hi = lo;
    for (std::size_t k = 0; k < m; ++k) {
        const __m128 a0 = relaxed_load4(wa + 4 * k), a1 = relaxed_load4(wa + 4 * k + 2);
        const __m128 b0 = relaxed_load4(wb + 4 * k), b1 = relaxed_load4(wb + 4 * k + 2);
        _mm_storeu_ps(A + 8 * k, a0);
        _mm_storeu_ps(A + 8 * k + 4, a1);
        _mm_storeu_ps(B + 8 * k, b0);
        _mm_storeu_ps(B + 8 * k + 4, b1);
        lo = _mm_fmadd_ps(a0, b0, lo);
        hi = _mm_fmadd_ps(a1, b1, hi);
    }
    alignas(16) float lane[8];
    _mm_store_ps(lane, lo);
    _mm_store_ps(lane + 4, hi);
    float s = lane[0];
    for (int j = 1; j < 8; ++j) s = s + lane[j];

    // The n mod 8 (even) remaining floats, a pair per load.
    auto* WA = reinterpret_cast<relaxed_word*>(A);
    auto* WB = reinterpret_cast<relaxed_word*>(B);
    for (std::size_t w = 4 * m; w < n / 2; ++w) {
        WA[w] = __atomic_load_n(wa + w, __ATOMIC_RELAXED);
        WB[w] = __atomic_load_n(wb + w, __ATOMIC_RELAXED);
    }
    for (std::size_t i = 8 * m; i < n; ++i) {
        const float p = A[i] * B[i];
        s = s + p;
    }
    return s;
}

namespace {

// Runs of scores that cannot enter a top-N heap are skipped 32 lanes at a
// time; the lane that stops the run is found by the scalar loop.
LODVEN_AVX2 std::size_t first_above_avx2(const float* s, std::size_t n, float thr) {
    const __m256 t = _mm256_set1_ps(thr);
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 v0 = _mm256_loadu_ps(s + i), v1 = _mm256_loadu_ps(s + i + 8);
        const __m256 v2 = _mm256_loadu_ps(s + i + 16), v3 = _mm256_loadu_ps(s + i + 24);
        const __m256 m0 = _mm256_and_ps(_mm256_cmp_ps(v0, t, _CMP_GT_OQ), _mm256_cmp_ps(v0, inf, _CMP_LT_OQ));
        const __m256 m1 = _mm256_and_ps(_mm256_cmp_ps(v1, t, _CMP_GT_OQ), _mm256_cmp_ps(v1, inf, _CMP_LT_OQ));
        const __m256 m2 = _mm256_and_ps(_mm256_cmp_ps(v2, t, _CMP_GT_OQ), _mm256_cmp_ps(v2, inf, _CMP_LT_OQ));
        const __m256 m3 = _mm256_and_ps(_mm256_cmp_ps(v3, t, _CMP_GT_OQ), _mm256_cmp_ps(v3, inf, _CMP_LT_OQ));
        const __m256 any = _mm256_or_ps(_mm256_or_ps(m0, m1), _mm256_or_ps(m2, m3));
        if (_mm256_movemask_ps(any) != 0) break;
    }
    for (; i < n; ++i)
        if (s[i] > thr && s[i] < std::numeric_limits<float>::infinity()) return i;
    return n;
}

}  // namespace

#else  // no wide paths: the flag is never set; keep the symbols for the linker.

float dot_f32_avx2(const float* a, std::size_t n, const float* b) {
    return dot_f32_portable(a, n, b);
}
void axpy_f32_avx2(const float* x, std::size_t n, float* y, float alpha) {
    axpy_f32_portable(x, n, y, alpha);
}
float relaxed_dot_copy_pairs_avx2(const float* a, const float* b, std::size_t n, float* A,
                                  float* B) {
    return relaxed_dot_copy_pairs_portable(a, b, n, A, B);
}

#endif

PaddedRows make_padded_rows(const float* values, std::size_t rows, std::size_t cols,
                            const float* extra) {
    PaddedRows p;
    p.cols = cols;
    p.stride = (checked_add(cols, 16)) / 16 * 16;  // cols + 1, rounded up to 16
    p.buf = AlignedVec<float>(checked_mul(rows, p.stride), 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        float* d = p.row(r);
        std::copy(values + r * cols, values + (r + 1) * cols, d);
        if (extra != nullptr) d[cols] = extra[r];
    }
    return p;
}

void unpad_rows(const PaddedRows& p, std::size_t rows, float* values, float* extra) {
    for (std::size_t r = 0; r < rows; ++r) {
        const float* s = p.row(r);
        std::copy(s, s + p.cols, values + r * p.cols);
        if (extra != nullptr) extra[r] = s[p.cols];
    }
}

std::size_t first_above_portable(const float* s, std::size_t n, float thr) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        bool any = false;
        for (std::size_t j = 0; j < 8; ++j) any |= (s[i + j] > thr) & (s[i + j] < inf);
        if (any) break;
    }
    for (; i < n; ++i)
        if (s[i] > thr && s[i] < inf) return i;
    return n;
}

std::size_t first_above(const float* s, std::size_t n, float thr) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) return first_above_avx2(s, n, thr);
#endif
    return first_above_portable(s, n, thr);
}

// ---------------------------------------------------------------------------
// Mean
// ---------------------------------------------------------------------------

float mean_f32(std::span<const float> data) {
    if (data.empty()) return 0.0f;
    double sum = -0.0;  // the additive identity: all-negative-zero data keeps its sign
    for (float v : data) sum += static_cast<double>(v);
    return static_cast<float>(sum / static_cast<double>(data.size()));
}

}  // namespace lodven
