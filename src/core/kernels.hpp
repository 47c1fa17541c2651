// Shared numerical kernels: the process-wide AVX2+FMA flag; the float32 dot
// product and scaled addition the factor models spend their time in; the
// dense float32 kernels built on them (symmetric rank-k update, Gram
// matrices, blocked Cholesky, the product of two row-major matrices, several
// dot products or scaled additions at once, the threshold scan of top-N
// selection); the float64-summed mean of float32 values. The dense kernels'
// bodies live in kernels_dense.cpp.
//
// Kernels or linalg.hpp: these run sequentially on the calling thread in
// float32 (a Cholesky and an A B^T product among them), for the many small
// problems of tasks that are already parallel (one user's k x k system, a
// block of scores); linalg.hpp is for one large product or factorisation
// that spreads over the pool itself.
//
// Every kernel with a wide path has a portable twin named `<kernel>_portable`
// that takes the same arguments in the same order and is reachable whatever
// the CPU, so tests check both. Within one path every element is summed in a
// fixed order, independent of blocking and threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"

// The one CPU-dispatch macro: the target attribute of every wide path,
// defined only where such paths can be compiled (x86-64). Code guarded by
// `#ifdef LODVEN_AVX2` runs only when has_avx2_fma() is set; elsewhere the
// portable paths are the only ones.
#if defined(__x86_64__)
#define LODVEN_AVX2 __attribute__((target("avx2,fma")))
#include <immintrin.h>
#endif

namespace lodven {

// True when the CPU has AVX2 and FMA and the OS saves the YMM state.
// Computed once per process under a run-once guard.
bool has_avx2_fma();

// ---------------------------------------------------------------------------
// Dot product and scaled addition. `a`, `b`, `x`, `y`: n values each.
// ---------------------------------------------------------------------------

// Wide paths (8-lane FMA); call only when has_avx2_fma() is set.
float dot_f32_avx2(const float* a, std::size_t n, const float* b);
void axpy_f32_avx2(const float* x, std::size_t n, float* y, float alpha);

// Portable paths, in a fixed order (two groups of four accumulators for the
// dot product). Expanded inline so that short rows cost no call.
inline float dot_f32_portable(const float* a, std::size_t n, const float* b) {
    float A0 = 0.f, A1 = 0.f, A2 = 0.f, A3 = 0.f, B0 = 0.f, B1 = 0.f, B2 = 0.f, B3 = 0.f;
    const std::size_t m = n / 8;
    for (std::size_t k = 0; k < m; ++k) {
        const float* pa = a + 8 * k;
        const float* pb = b + 8 * k;
        A0 = A0 + pa[0] * pb[0];
        A1 = A1 + pa[1] * pb[1];
        A2 = A2 + pa[2] * pb[2];
        A3 = A3 + pa[3] * pb[3];
        B0 = B0 + pa[4] * pb[4];
        B1 = B1 + pa[5] * pb[5];
        B2 = B2 + pa[6] * pb[6];
        B3 = B3 + pa[7] * pb[7];
    }
    const float hB = ((B0 + B1) + B2) + B3;
    float t = A0;
    for (std::size_t i = 8 * m; i < n; ++i) t = t + a[i] * b[i];
    const float hA = ((t + A1) + A2) + A3;
    return hB + hA;
}

inline void axpy_f32_portable(const float* x, std::size_t n, float* y, float alpha) {
    for (std::size_t i = 0; i < n; ++i) y[i] = y[i] + alpha * x[i];
}

// a . b over n values, on the path has_avx2_fma() selects.
inline float dot_f32(const float* a, std::size_t n, const float* b) {
    return has_avx2_fma() ? dot_f32_avx2(a, n, b) : dot_f32_portable(a, n, b);
}
// y += alpha * x over n values.
inline void axpy_f32(const float* x, std::size_t n, float* y, float alpha) {
    if (has_avx2_fma())
        axpy_f32_avx2(x, n, y, alpha);
    else
        axpy_f32_portable(x, n, y, alpha);
}
// Span forms: the length is that of `a` (of `x`); `b` (`y`) must hold as many.
inline float dot_f32(std::span<const float> a, std::span<const float> b) {
    if (b.size() < a.size()) fail_index(a.size() - 1, b.size());
    return dot_f32(a.data(), a.size(), b.data());
}
inline void axpy_f32(float alpha, std::span<const float> x, std::span<float> y) {
    if (y.size() < x.size()) fail_index(x.size() - 1, y.size());
    axpy_f32(x.data(), x.size(), y.data(), alpha);
}


// a . b over n values in one documented order, the same on every CPU: for
// each full block of eight elements the eight products are added left to
// right and the block's sum is added to the running total (from 0); the
// n mod 8 remaining products are then added one by one. Each product and sum
// is rounded to float32 (no fused multiply-add).
inline float dot_f32_blocks8(const float* a, const float* b, std::size_t n) {
    float total = 0.0f;
    const std::size_t full = n & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) {
        float bs = a[i] * b[i];
        for (std::size_t j = 1; j < 8; ++j) bs = bs + a[i + j] * b[i + j];
        total = total + bs;
    }
    for (std::size_t i = full; i < n; ++i) total = total + a[i] * b[i];
    return total;
}

// The squashing function of the BPR and FPMC steps: 0.5 x / (1 + |x|) + 0.5,
// a value in (0, 1) that costs no exponential.
inline float fast_sigmoid(float x) { return 0.5f * x / (1.0f + (x < 0.0f ? -x : x)) + 0.5f; }

// Mean of the values, summed in float64 in storage order (0 when empty): the
// global mean rating of the factor models.
float mean_f32(std::span<const float> data);

// ---------------------------------------------------------------------------
// Lock-free shared parameters of the parallel SGD trainers (Hogwild!, Recht,
// Re, Wright & Niu 2011). Tasks update the same rows without locks; every
// shared float is read and written as a relaxed atomic 32-bit value (a plain
// move on x86-64), so concurrent steps may overwrite one another but never
// tear, and there is no data race in the C++ sense. A step copies its rows
// into private scratch, computes there with the vector kernels, and stores
// the new values back.
// ---------------------------------------------------------------------------

inline float relaxed_load(const float& x) {
    return std::atomic_ref<float>(const_cast<float&>(x)).load(std::memory_order_relaxed);
}
inline void relaxed_store(float& x, float v) {
    std::atomic_ref<float>(x).store(v, std::memory_order_relaxed);
}
// x += v as one atomic read-modify-write, so no concurrent increment is lost
// (for sums several tasks feed at once, such as the gradient of a shared row).
inline void relaxed_add(float& x, float v) {
    std::atomic_ref<float>(x).fetch_add(v, std::memory_order_relaxed);
}
// dst[0..n) = src[0..n), each source element read once, relaxed. Atomic
// accesses are never merged into vector moves, so the loop is unrolled by
// hand: eight independent moves per step instead of one move and a branch.
inline void relaxed_load_row(const float* src, std::size_t n, float* dst) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float a0 = relaxed_load(src[i]), a1 = relaxed_load(src[i + 1]);
        const float a2 = relaxed_load(src[i + 2]), a3 = relaxed_load(src[i + 3]);
        const float a4 = relaxed_load(src[i + 4]), a5 = relaxed_load(src[i + 5]);
        const float a6 = relaxed_load(src[i + 6]), a7 = relaxed_load(src[i + 7]);
        dst[i] = a0, dst[i + 1] = a1, dst[i + 2] = a2, dst[i + 3] = a3;
        dst[i + 4] = a4, dst[i + 5] = a5, dst[i + 6] = a6, dst[i + 7] = a7;
    }
    for (; i < n; ++i) dst[i] = relaxed_load(src[i]);
}
// dst[0..n) = src[0..n), each destination element written once, relaxed.
inline void relaxed_store_row(float* dst, std::size_t n, const float* src) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float a0 = src[i], a1 = src[i + 1], a2 = src[i + 2], a3 = src[i + 3];
        const float a4 = src[i + 4], a5 = src[i + 5], a6 = src[i + 6], a7 = src[i + 7];
        relaxed_store(dst[i], a0), relaxed_store(dst[i + 1], a1);
        relaxed_store(dst[i + 2], a2), relaxed_store(dst[i + 3], a3);
        relaxed_store(dst[i + 4], a4), relaxed_store(dst[i + 5], a5);
        relaxed_store(dst[i + 6], a6), relaxed_store(dst[i + 7], a7);
    }
    for (; i < n; ++i) relaxed_store(dst[i], src[i]);
}
// Rows moved two floats per relaxed atomic 64-bit access: half the moves,
// and on x86-64 still a plain load or store, so each float of the pair is
// read or written whole (never torn) and nothing is read-modify-written.
// Usable where every row starts on an 8-byte boundary, which holds for all
// rows of a matrix whose base is 8-byte aligned and whose row length is even
// (relaxed_pairs_fit). While tasks share such a matrix, every access to it
// must go through these 64-bit words (never mixed with 32-bit ones). The
// builtins are the ones std::atomic_ref<std::uint64_t> expands to, spelled
// on a may_alias word so the float rows may be accessed through it.
using relaxed_word = std::uint64_t __attribute__((may_alias));
inline bool relaxed_pairs_fit(const float* base, std::size_t row_len) {
    return row_len % 2 == 0 && reinterpret_cast<std::uintptr_t>(base) % 8 == 0;
}
// dst[0..n) = src[0..n), n even, src 8-byte aligned.
inline void relaxed_load_row_pairs(const float* src, std::size_t n, float* dst) {
    const auto* s = reinterpret_cast<const relaxed_word*>(src);
    auto* d = reinterpret_cast<relaxed_word*>(dst);
    for (std::size_t w = 0; w < n / 2; ++w) d[w] = __atomic_load_n(s + w, __ATOMIC_RELAXED);
}
// dst[0..n) = src[0..n), n even, dst 8-byte aligned.
inline void relaxed_store_row_pairs(float* dst, std::size_t n, const float* src) {
    auto* d = reinterpret_cast<relaxed_word*>(dst);
    const auto* s = reinterpret_cast<const relaxed_word*>(src);
    for (std::size_t w = 0; w < n / 2; ++w) __atomic_store_n(d + w, s[w], __ATOMIC_RELAXED);
}
// A[0..n) = a[0..n) and B[0..n) = b[0..n) read as relaxed pairs (n even, a
// and b 8-byte aligned), returning dot_f32(A, n, B) bit for bit. The wide
// path builds its vectors from the 64-bit loads in registers: copying
// through memory first would make each vector load wait on several
// narrower stores that cannot be forwarded to it.
float relaxed_dot_copy_pairs_avx2(const float* a, const float* b, std::size_t n, float* A,
                                  float* B);
inline float relaxed_dot_copy_pairs_portable(const float* a, const float* b, std::size_t n,
                                             float* A, float* B) {
    relaxed_load_row_pairs(a, n, A);
    relaxed_load_row_pairs(b, n, B);
    return dot_f32_portable(A, n, B);
}
inline float relaxed_dot_copy_pairs(const float* a, const float* b, std::size_t n, float* A,
                                    float* B) {
    if (has_avx2_fma()) return relaxed_dot_copy_pairs_avx2(a, b, n, A, B);
    return relaxed_dot_copy_pairs_portable(a, b, n, A, B);
}

// How an SGD step reaches the parameter rows: `SharedRows` while several
// tasks update them at once (relaxed atomics, as above), `OwnRows` when one
// task alone runs (a one-thread pool): plain accesses that the compiler
// vectorises. The arithmetic is the same, and so are the bits.
struct SharedRows {
    static float load(const float& x) { return relaxed_load(x); }
    static void store(float& x, float v) { relaxed_store(x, v); }
    static void load_row(const float* src, std::size_t n, float* dst) {
        relaxed_load_row(src, n, dst);
    }
    static void store_row(float* dst, std::size_t n, const float* src) {
        relaxed_store_row(dst, n, src);
    }
    // A = a, B = b (n values each), returning dot_f32(A, n, B).
    static float dot_copy(const float* a, const float* b, std::size_t n, float* A, float* B) {
        relaxed_load_row(a, n, A);
        relaxed_load_row(b, n, B);
        return dot_f32(A, n, B);
    }
};
// SharedRows for matrices whose rows all fit relaxed_pairs_fit: rows move as
// relaxed pairs; single values (the biases) stay 32-bit.
struct SharedPairRows {
    static float load(const float& x) { return relaxed_load(x); }
    static void store(float& x, float v) { relaxed_store(x, v); }
    static void load_row(const float* src, std::size_t n, float* dst) {
        relaxed_load_row_pairs(src, n, dst);
    }
    static void store_row(float* dst, std::size_t n, const float* src) {
        relaxed_store_row_pairs(dst, n, src);
    }
    static float dot_copy(const float* a, const float* b, std::size_t n, float* A, float* B) {
        return relaxed_dot_copy_pairs(a, b, n, A, B);
    }
};
struct OwnRows {
    static float load(const float& x) { return x; }
    static void store(float& x, float v) { x = v; }
    static void load_row(const float* src, std::size_t n, float* dst) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
    static void store_row(float* dst, std::size_t n, const float* src) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
};

// Calls f(SharedRows{}) or, when the steps run on `tasks` = 1 thread,
// f(OwnRows{}).
template <class F>
decltype(auto) with_row_access(std::size_t tasks, F&& f) {
    if (tasks <= 1) return f(OwnRows{});
    return f(SharedRows{});
}
// The same, with f(SharedPairRows{}) in place of SharedRows when every
// matrix the steps share fits relaxed_pairs_fit (`pairs_fit`).
template <class F>
decltype(auto) with_row_access(std::size_t tasks, bool pairs_fit, F&& f) {
    if (tasks <= 1) return f(OwnRows{});
    if (pairs_fit) return f(SharedPairRows{});
    return f(SharedRows{});
}

// Element-wise float32 loops compiled twice from one body: `f` runs as
// generated for the baseline CPU, or, through `run_wide`, with AVX2 code
// generation (inlined into the wide function). Each element is one
// separately rounded operation after another (no contraction), so both give
// the same bits; the choice is only speed.
#ifdef LODVEN_AVX2
template <class F>
LODVEN_AVX2 __attribute__((flatten)) void run_wide(F& f) {
    f();
}
#else
template <class F>
void run_wide(F& f) {
    f();
}
#endif
template <class F>
inline void run_elementwise(F&& f) {
    if (has_avx2_fma())
        run_wide(f);
    else
        f();
}

// ---------------------------------------------------------------------------
// Padded training copies of shared parameter rows. While several tasks step
// on a matrix, two rows that share a cache line make every write to one of
// them take the line away from whoever works on the other (false sharing),
// and a row that straddles lines costs an extra line per access. A padded
// copy gives every row whole 64-byte lines of its own, with room for one
// extra value after the row (its bias, so a step touches no separate bias
// array), and lets a step move its rows as aligned vectors; it is made from
// the model before training and written back after it, one pass each.
// ---------------------------------------------------------------------------
struct PaddedRows {
    AlignedVec<float> buf;
    std::size_t cols = 0;    // values per row, before the extra one
    std::size_t stride = 0;  // floats from one row to the next: a multiple of 16
    float* row(std::size_t r) { return buf.data() + r * stride; }
    const float* row(std::size_t r) const { return buf.data() + r * stride; }
};
// Rows of `values` (rows x cols, row-major) with extra[r] after row r (none
// when `extra` is null: the slot stays 0), the padding 0.
PaddedRows make_padded_rows(const float* values, std::size_t rows, std::size_t cols,
                            const float* extra);
// The inverse: row r's values into values[r * cols ..], its extra value into
// extra[r] (skipped when null).
void unpad_rows(const PaddedRows& p, std::size_t rows, float* values, float* extra);

#ifdef LODVEN_AVX2
// Eight floats of a padded row (p 32-byte aligned) moved between memory and a
// register as two aligned 16-byte accesses. On processors with AVX an
// aligned 16-byte VMOVAPS load or store is carried out as one atomic access
// (Intel SDM vol. 3A, 9.1.1), so every float in it is read or written whole,
// like a relaxed 32-bit access, and nothing is read-modify-written. The
// moves are volatile asm: the compiler neither merges, repeats nor drops
// them (a second read of shared memory could see another value).
LODVEN_AVX2 inline __m256 shared_load8(const float* p) {
    __m128 lo, hi;
    asm volatile("vmovaps %1, %0" : "=x"(lo) : "m"(*reinterpret_cast<const __m128*>(p)));
    asm volatile("vmovaps %1, %0" : "=x"(hi) : "m"(*reinterpret_cast<const __m128*>(p + 4)));
    return _mm256_set_m128(hi, lo);
}
LODVEN_AVX2 inline void shared_store8(float* p, __m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
    asm volatile("vmovaps %1, %0" : "=m"(*reinterpret_cast<__m128*>(p)) : "x"(lo));
    asm volatile("vmovaps %1, %0" : "=m"(*reinterpret_cast<__m128*>(p + 4)) : "x"(hi));
}
// Four floats (p 16-byte aligned) the same way.
LODVEN_AVX2 inline __m128 shared_load4(const float* p) {
    __m128 x;
    asm volatile("vmovaps %1, %0" : "=x"(x) : "m"(*reinterpret_cast<const __m128*>(p)));
    return x;
}
LODVEN_AVX2 inline void shared_store4(float* p, __m128 x) {
    asm volatile("vmovaps %1, %0" : "=m"(*reinterpret_cast<__m128*>(p)) : "x"(x));
}
#endif

// True when the CPU has PREFETCHW (a prefetch for writing). Computed once.
bool has_prefetchw();

// prefetch_row for rows that other threads write too, about to be written
// here: PREFETCHW asks for each line in the exclusive state, so a line
// another core has just written comes over once, instead of as a shared copy
// followed by a request for ownership at the store. Only a hint; call it
// only when has_prefetchw() is set.
inline void prefetch_row_for_write(const float* p, std::size_t n) {
#if defined(__x86_64__)
    auto line = [](const char* c) { asm volatile("prefetchw %0" : : "m"(*c)); };
    const char* c = reinterpret_cast<const char*>(p);
    const std::size_t bytes = n * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64) line(c + b);
    if (bytes != 0) line(c + bytes - 1);  // the last line of an unaligned row
#else
    (void)p, (void)n;
#endif
}

// Asks for the cache lines of n floats from p ahead of their use.
inline void prefetch_row(const float* p, std::size_t n) {
    const char* c = reinterpret_cast<const char*>(p);
    const std::size_t bytes = n * sizeof(float);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b, 1, 3);
    if (bytes != 0) __builtin_prefetch(c + bytes - 1, 1, 3);  // the last line of an unaligned row
}

// ---------------------------------------------------------------------------
// Dense float32 kernels. Matrices are row-major with an explicit row stride.
// ---------------------------------------------------------------------------

// C[i][j] += sum_{t < k} A[t][i] * A[t][j] (or -= with `subtract`) for j <= i:
// the lower triangle, diagonal included, of the n x n matrix C with row
// stride ldc. A is k x n with row stride lda. The strict upper triangle of C
// is not written.
void syrk_lower(float* c, std::size_t n, std::size_t ldc, const float* a, std::size_t lda,
                std::size_t k, bool subtract);
void syrk_lower_portable(float* c, std::size_t n, std::size_t ldc, const float* a,
                         std::size_t lda, std::size_t k, bool subtract);

// C += A^T A for C n x n (stride n): the Gram matrix of A's rows.
inline void syrk_lower_add(float* c, std::size_t n, const float* a, std::size_t lda,
                           std::size_t k) {
    syrk_lower(c, n, n, a, lda, k, false);
}

// F^T F of an n_rows x factors row-major matrix, on the pool. Rows are summed
// in blocks of a fixed size and the block partials added in block order, so
// the result does not depend on the number of threads.
Vec<float> gram_matrix(std::span<const float> F, std::size_t n_rows, std::size_t factors);
// sum_i weights[i] * F_i F_i^T, as the Gram matrix of the rows scaled by sqrt(weights[i]).
Vec<float> weighted_gram_matrix(std::span<const float> F, std::span<const float> weights,
                                std::size_t n_rows, std::size_t factors);

// Right-looking blocked Cholesky A = L L^T on the lower triangle of the
// row-major n x n matrix `a` (in place; the strict upper triangle is neither
// read nor written). `work` holds at least 16 * n floats. False when a pivot
// is not a positive finite number.
bool cholesky_lower_blocked(float* a, std::size_t n, float* work);
bool cholesky_lower_blocked_portable(float* a, std::size_t n, float* work);

// cholesky_lower_blocked with this thread's workspace (aligned, grown on
// demand, freed when the thread ends).
bool cholesky_lower(float* a, std::size_t n);
// Solves L L^T x = b in place on b, L the factor of cholesky_lower.
void cholesky_solve(const float* l, std::size_t n, float* b);

// out[r * ldo + i] = sum_f a[r * k + f] * b[i * k + f] for r < m, i < n: the
// product A B^T of an m x k and an n x k matrix, both row-major and packed.
// Each element is summed in f order from 0 (one fused multiply-add per step
// on the wide path, product then sum on the portable path), so it does not
// depend on how the rows or columns are blocked. Sequential.
void matmul_nt(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t k,
               float* out, std::size_t ldo);
void matmul_nt_portable(const float* a, std::size_t m, const float* b, std::size_t n,
                        std::size_t k, float* out, std::size_t ldo);

// out[r] = dot_f32(row r, n, v) for n_rows rows, bit for bit what dot_f32
// returns on the same path, with several rows in flight at once (dot_f32 is
// one dependent chain per call). Row r starts at base + id_r * stride with
// id_r = ids[r], or r when ids is null.
void dot_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
              const float* v, std::size_t n, float* out);
void dot_rows_portable(const float* base, std::size_t stride, const std::int32_t* ids,
                       std::size_t n_rows, const float* v, std::size_t n, float* out);

// out += t[r] * row r for r = 0 .. n_rows-1 in order (rows addressed as in
// dot_rows), bit for bit what consecutive axpy_f32 calls give; with
// `skip_zero` a row whose t[r] is exactly 0 is skipped (NaN is not 0).
void axpy_rows(const float* base, std::size_t stride, const std::int32_t* ids, std::size_t n_rows,
               const float* t, bool skip_zero, float* out, std::size_t n);
void axpy_rows_portable(const float* base, std::size_t stride, const std::int32_t* ids,
                        std::size_t n_rows, const float* t, bool skip_zero, float* out,
                        std::size_t n);

// The transposed form: out row ids[r] += t[r] * src for r = 0 .. n_rows-1 in
// order (output rows `stride` apart), bit for bit the calls
// axpy_f32(src, n, out + ids[r] * stride, t[r]). One source row meets many
// output rows (a sparse product read by the rows of its transpose), so the
// source stays in registers and only the output rows move.
void axpy_scatter(const float* src, std::size_t n, const std::int32_t* ids, std::size_t n_rows,
                  const float* t, float* out, std::size_t stride);
void axpy_scatter_portable(const float* src, std::size_t n, const std::int32_t* ids,
                           std::size_t n_rows, const float* t, float* out, std::size_t stride);

// The first i < n with thr < s[i] < +inf (so never NaN), or n.
std::size_t first_above(const float* s, std::size_t n, float thr);
std::size_t first_above_portable(const float* s, std::size_t n, float thr);

}  // namespace lodven
