#include "distance.hpp"

#include <algorithm>

#include "kernels.hpp"
#include "pool.hpp"

#ifdef LODVEN_AVX2
#include <immintrin.h>
#endif

namespace lodven {

// ---------------------------------------------------------------------------
// Wide paths. A block sum needs its eight squared differences in one lane
// position of eight registers, so the kernels transpose 8 x 8 tiles:
//   - one pair of rows: the tile is 8 consecutive blocks of the row, and the
//     eight block sums (one per lane) are then added to the total in order;
//   - one query against 8 rows: the tile is one block of each row, and the
//     total of every row advances in its own lane.
// Products and sums are separate instructions (no FMA), like the model.
// ---------------------------------------------------------------------------

#ifdef LODVEN_AVX2

namespace {

#define LODVEN_WIDE LODVEN_AVX2 __attribute__((always_inline)) inline

// r[j] lane i  <-  r[i] lane j.
LODVEN_WIDE void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Lane-wise r[0] + r[1] + ... + r[7], left to right.
LODVEN_WIDE __m256 sum_left_to_right(const __m256 r[8]) {
    __m256 s = _mm256_add_ps(r[0], r[1]);
    s = _mm256_add_ps(s, r[2]);
    s = _mm256_add_ps(s, r[3]);
    s = _mm256_add_ps(s, r[4]);
    s = _mm256_add_ps(s, r[5]);
    s = _mm256_add_ps(s, r[6]);
    return _mm256_add_ps(s, r[7]);
}

// The totals of eight row accumulators (lane j of acc[r] a partial sum of
// row r): transposed, summed left to right, the first `count` written out.
LODVEN_WIDE void store_row_totals(__m256 (&acc)[8], float* out, std::size_t count) {
    transpose8(acc);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum_left_to_right(acc));
    for (std::size_t i = 0; i < count; ++i) out[i] = lanes[i];
}

LODVEN_WIDE __m256 sq_diff(__m256 a, __m256 b) {
    const __m256 t = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(t, t);
}

// Mask of the first t lanes (t < 8) for partial-block loads that never touch
// memory past the row.
LODVEN_WIDE __m256i first_lanes(std::size_t t) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(t)), idx);
}

// Block sums of up to 8 consecutive blocks of (p - q), one per lane; blocks
// at or past `nb` contribute lanes of zeros that the caller ignores.
LODVEN_WIDE __m256 block_sums(const float* p, const float* q, std::size_t nb) {
    __m256 e[8];
    for (std::size_t j = 0; j < 8; ++j)
        e[j] = j < nb ? sq_diff(_mm256_loadu_ps(p + 8 * j), _mm256_loadu_ps(q + 8 * j))
                      : _mm256_setzero_ps();
    transpose8(e);
    return sum_left_to_right(e);
}

// total += lanes 0 .. n-1 of v, in lane order.
LODVEN_WIDE float add_lanes(float total, __m256 v, std::size_t n) {
    alignas(32) float l[8];
    _mm256_store_ps(l, v);
    for (std::size_t j = 0; j < n; ++j) total = total + l[j];
    return total;
}

LODVEN_WIDE float tail_sum(float total, const float* p, const float* q, std::size_t from,
                           std::size_t d) {
    for (std::size_t i = from; i < d; ++i) {
        const float t = p[i] - q[i];
        total = total + t * t;
    }
    return total;
}

// Row pointer of row r of a query batch.
inline const float* row_of(const float* base, const std::uint32_t* ids, std::size_t r,
                           std::size_t d) {
    return base + (ids ? static_cast<std::size_t>(ids[r]) : r) * d;
}

// One or two queries against up to 8 rows, one row per lane. Rows past
// `count` repeat row 0 and their lanes are not stored.
template <int NQ>
LODVEN_AVX2 void lanes_kernel(const float* const* qs,
                              const float* const rows[8],
                              std::size_t d, float* const* outs,
                              std::size_t count) {
    const std::size_t nb = d / 8;
    const std::size_t tail = d % 8;
    __m256 tot[NQ];
    for (int k = 0; k < NQ; ++k) tot[k] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t off = 8 * b;
        __m256 v[8];
        for (std::size_t i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(rows[i] + off);
        for (int k = 0; k < NQ; ++k) {
            const __m256 qv = _mm256_loadu_ps(qs[k] + off);
            __m256 e[8];
            for (std::size_t i = 0; i < 8; ++i) e[i] = sq_diff(v[i], qv);
            transpose8(e);
            tot[k] = _mm256_add_ps(tot[k], sum_left_to_right(e));
        }
    }
    if (tail) {
        const std::size_t off = 8 * nb;
        const __m256i m = first_lanes(tail);
        __m256 v[8];
        for (std::size_t i = 0; i < 8; ++i) v[i] = _mm256_maskload_ps(rows[i] + off, m);
        for (int k = 0; k < NQ; ++k) {
            const __m256 qv = _mm256_maskload_ps(qs[k] + off, m);
            __m256 e[8];
            for (std::size_t i = 0; i < 8; ++i) e[i] = sq_diff(v[i], qv);
            transpose8(e);
            for (std::size_t j = 0; j < tail; ++j) tot[k] = _mm256_add_ps(tot[k], e[j]);
        }
    }
    for (int k = 0; k < NQ; ++k) {
        alignas(32) float l[8];
        _mm256_store_ps(l, tot[k]);
        for (std::size_t i = 0; i < count; ++i) outs[k][i] = l[i];
    }
}

template <int NQ>
void lanes_batch(const float* const* qs, const float* base, const std::uint32_t* ids,
                 std::size_t n_rows, std::size_t d, float* const* outs) {
    for (std::size_t r0 = 0; r0 < n_rows; r0 += 8) {
        const std::size_t count = n_rows - r0 < 8 ? n_rows - r0 : 8;
        const float* rows[8];
        for (std::size_t i = 0; i < 8; ++i)
            rows[i] = row_of(base, ids, r0 + (i < count ? i : 0), d);
        float* o[NQ];
        for (int k = 0; k < NQ; ++k) o[k] = outs[k] + r0;
        lanes_kernel<NQ>(qs, rows, d, o, count);
    }
}

namespace wide {

LODVEN_AVX2 float squared_distance(const float* p, const float* q,
                                   std::size_t d) {
    const std::size_t nb = d / 8;
    float total = 0.0f;
    for (std::size_t b = 0; b < nb; b += 8) {
        const std::size_t here = nb - b < 8 ? nb - b : 8;
        total = add_lanes(total, block_sums(p + 8 * b, q + 8 * b, here), here);
    }
    return tail_sum(total, p, q, 8 * nb, d);
}

void squared_distances(const float* q, const float* base, const std::uint32_t* ids,
                       std::size_t n_rows, std::size_t d, float* out) {
    const float* qs[1] = {q};
    float* outs[1] = {out};
    lanes_batch<1>(qs, base, ids, n_rows, d, outs);
}

// An empty statement that takes the running block sums in registers, at
// one point of the instruction stream. Left to itself, g++ emits the eight
// steps of one sum back to back, then the next sum's: the out-of-order
// window then holds one long chain of dependent adds at a time and the
// adders wait. Pinning all sums after each element step interleaves the
// chains in program order (about 20% faster on the joins' kernel); it
// changes no operation and no order of additions within a sum.
template <std::size_t Q, std::size_t G>
LODVEN_WIDE void interleave_sums(__m256 (&bs)[Q][G]) {
#define LODVEN_BS(i) bs[(i) / G][(i) % G]
    constexpr std::size_t n = Q * G;
    static_assert(n == 1 || n == 2 || n == 4, "pin one, two or four sums");
    if constexpr (n == 1)
        __asm__ volatile("" : "+x"(LODVEN_BS(0)));
    else if constexpr (n == 2)
        __asm__ volatile("" : "+x"(LODVEN_BS(0)), "+x"(LODVEN_BS(1)));
    else
        __asm__ volatile("" : "+x"(LODVEN_BS(0)), "+x"(LODVEN_BS(1)), "+x"(LODVEN_BS(2)),
                         "+x"(LODVEN_BS(3)));
#undef LODVEN_BS
}

template <std::size_t Q>
LODVEN_WIDE void interleave_sums(__m128 (&bs)[Q]) {
    static_assert(Q == 1 || Q == 2, "pin one or two sums");
    if constexpr (Q == 1)
        __asm__ volatile("" : "+x"(bs[0]));
    else
        __asm__ volatile("" : "+x"(bs[0]), "+x"(bs[1]));
}

// G groups of packed rows against Q queries: Q x G independent lane sums
// side by side, so the serial additions of one block sum (a chain of eight
// dependent adds per lane) overlap across groups and queries. One chain
// alone leaves the adders idle most of the time; about four keep them busy.
template <std::size_t Q, std::size_t G>
LODVEN_WIDE void packed_groups(const float* const* qs, const float* pk, std::size_t d,
                               float* const* outs) {
    const std::size_t nb = d / 8, stride = 8 * d;
    __m256 tot[Q][G];
    for (std::size_t i = 0; i < Q; ++i)
        for (std::size_t g = 0; g < G; ++g) tot[i][g] = _mm256_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
        const float* rows = pk + 64 * b;
        __m256 bs[Q][G];
        for (std::size_t i = 0; i < Q; ++i) {
            const __m256 q0 = _mm256_broadcast_ss(qs[i] + 8 * b);
            for (std::size_t g = 0; g < G; ++g)
                bs[i][g] = sq_diff(_mm256_loadu_ps(rows + g * stride), q0);
        }
        for (std::size_t j = 1; j < 8; ++j) {
            __m256 v[G];
            for (std::size_t g = 0; g < G; ++g) v[g] = _mm256_loadu_ps(rows + g * stride + 8 * j);
            for (std::size_t i = 0; i < Q; ++i) {
                const __m256 qj = _mm256_broadcast_ss(qs[i] + 8 * b + j);
                for (std::size_t g = 0; g < G; ++g) bs[i][g] = _mm256_add_ps(bs[i][g], sq_diff(v[g], qj));
            }
            interleave_sums(bs);
        }
        for (std::size_t i = 0; i < Q; ++i)
            for (std::size_t g = 0; g < G; ++g) tot[i][g] = _mm256_add_ps(tot[i][g], bs[i][g]);
    }
    for (std::size_t j = 8 * nb; j < d; ++j) {
        for (std::size_t i = 0; i < Q; ++i) {
            const __m256 qj = _mm256_broadcast_ss(qs[i] + j);
            for (std::size_t g = 0; g < G; ++g)
                tot[i][g] = _mm256_add_ps(tot[i][g], sq_diff(_mm256_loadu_ps(pk + g * stride + 8 * j), qj));
        }
    }
    for (std::size_t i = 0; i < Q; ++i)
        for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(outs[i] + 8 * g, tot[i][g]);
}

// Lanes 0-3 of one group against Q queries, in 4-lane vectors: for a
// last group holding at most four real rows, at half the work.
template <std::size_t Q>
LODVEN_WIDE void packed_half(const float* const* qs, const float* pk, std::size_t d,
                             float* const* outs) {
    const std::size_t nb = d / 8;
    __m128 tot[Q];
    for (std::size_t i = 0; i < Q; ++i) tot[i] = _mm_setzero_ps();
    for (std::size_t b = 0; b < nb; ++b) {
        const float* rows = pk + 64 * b;
        __m128 bs[Q];
        for (std::size_t i = 0; i < Q; ++i) {
            const __m128 t = _mm_sub_ps(_mm_loadu_ps(rows), _mm_broadcast_ss(qs[i] + 8 * b));
            bs[i] = _mm_mul_ps(t, t);
        }
        for (std::size_t j = 1; j < 8; ++j) {
            const __m128 v = _mm_loadu_ps(rows + 8 * j);
            for (std::size_t i = 0; i < Q; ++i) {
                const __m128 t = _mm_sub_ps(v, _mm_broadcast_ss(qs[i] + 8 * b + j));
                bs[i] = _mm_add_ps(bs[i], _mm_mul_ps(t, t));
            }
            interleave_sums(bs);
        }
        for (std::size_t i = 0; i < Q; ++i) tot[i] = _mm_add_ps(tot[i], bs[i]);
    }
    for (std::size_t j = 8 * nb; j < d; ++j) {
        const __m128 v = _mm_loadu_ps(pk + 8 * j);
        for (std::size_t i = 0; i < Q; ++i) {
            const __m128 t = _mm_sub_ps(v, _mm_broadcast_ss(qs[i] + j));
            tot[i] = _mm_add_ps(tot[i], _mm_mul_ps(t, t));
        }
    }
    for (std::size_t i = 0; i < Q; ++i) _mm_storeu_ps(outs[i], tot[i]);
}

// One query, groups g0 .. g1 - 1, into out[8 (g - g0) ..].
LODVEN_WIDE void packed_one(const float* q, const float* packed, std::size_t g0, std::size_t g1,
                            std::size_t d, float* out) {
    const std::size_t stride = 8 * d;
    const float* qs[1] = {q};
    std::size_t g = g0;
    for (; g + 4 <= g1; g += 4) {
        float* o[1] = {out + 8 * (g - g0)};
        packed_groups<1, 4>(qs, packed + g * stride, d, o);
    }
    for (; g + 2 <= g1; g += 2) {
        float* o[1] = {out + 8 * (g - g0)};
        packed_groups<1, 2>(qs, packed + g * stride, d, o);
    }
    if (g < g1) {
        float* o[1] = {out + 8 * (g - g0)};
        packed_groups<1, 1>(qs, packed + g * stride, d, o);
    }
}

// Whether the last of the groups that `rows` rows occupy holds at most four.
inline bool half_last(std::size_t rows) { return rows % 8 != 0 && rows % 8 <= 4; }

// One query against packed rows 0 .. rows - 1 from group g0 on.
LODVEN_WIDE void packed_rows_from(const float* q, const float* packed, std::size_t g0,
                                  std::size_t rows, std::size_t d, float* out) {
    const std::size_t groups = (rows + 7) / 8;
    if (g0 >= groups) return;
    if (!half_last(rows)) return packed_one(q, packed, g0, groups, d, out + 8 * g0);
    packed_one(q, packed, g0, groups - 1, d, out + 8 * g0);
    const float* qs[1] = {q};
    float* o[1] = {out + 8 * (groups - 1)};
    packed_half<1>(qs, packed + (groups - 1) * 8 * d, d, o);
}

// Lanes 0-3 and 4-7 of one vector from two 4-value loads.
LODVEN_WIDE __m256 load_halves(const float* lo, const float* hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

// A 4 x 4 transpose in each 128-bit lane: element e of x[i] lane half h
// moves to element i of out[e] (in-lane shuffles only).
LODVEN_WIDE void transpose4x2(const __m256 x[4], __m256 out[4]) {
    const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]);
    const __m256 t1 = _mm256_unpackhi_ps(x[0], x[1]);
    const __m256 t2 = _mm256_unpacklo_ps(x[2], x[3]);
    const __m256 t3 = _mm256_unpackhi_ps(x[2], x[3]);
    out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Eight full rows into one packed group, the d mod 8 trailing elements one
// by one. Each 8 x 8 tile is loaded as half-rows (rows i and i + 4 side by
// side in one vector), so two in-lane 4 x 4 transposes finish it with no
// lane-crossing shuffle.
LODVEN_AVX2 void pack_group(const float* const src[8], std::size_t d, float* dst) {
    const std::size_t full = d & ~std::size_t{7};
    for (std::size_t j = 0; j < full; j += 8) {
        __m256 lo[4], hi[4], out[4];
        for (std::size_t i = 0; i < 4; ++i) {
            lo[i] = load_halves(src[i] + j, src[i + 4] + j);
            hi[i] = load_halves(src[i] + j + 4, src[i + 4] + j + 4);
        }
        transpose4x2(lo, out);
        for (std::size_t t = 0; t < 4; ++t) _mm256_storeu_ps(dst + 8 * (j + t), out[t]);
        transpose4x2(hi, out);
        for (std::size_t t = 0; t < 4; ++t) _mm256_storeu_ps(dst + 8 * (j + 4 + t), out[t]);
    }
    for (std::size_t j = full; j < d; ++j)
        for (std::size_t i = 0; i < 8; ++i) dst[8 * j + i] = src[i][j];
}

LODVEN_AVX2 void squared_distances_packed(const float* q, const float* packed, std::size_t g0,
                                          std::size_t g1, std::size_t d, float* out) {
    packed_one(q, packed, g0, g1, d, out);
}

// Queries two at a time over the groups both need (two groups, or one, per
// pass: four or two chains), then the rest of each alone; a last group of
// at most four rows in 4-lane vectors.
LODVEN_AVX2 void squared_distances_packed_batch(const float* const* qs, const std::size_t* rows,
                                                std::size_t nq, const float* packed, std::size_t d,
                                                float* out, std::size_t out_stride) {
    const std::size_t stride = 8 * d;
    std::size_t i = 0;
    for (; i + 2 <= nq; i += 2) {
        const std::size_t g0 = (rows[i] + 7) / 8, g1 = (rows[i + 1] + 7) / 8;
        const std::size_t common = std::min(g0, g1);
        // The last common group in 4-lane vectors when it is the last, half
        // empty group of both.
        const bool both_half = common != 0 && g0 == g1 && half_last(rows[i]) && half_last(rows[i + 1]);
        const std::size_t full = both_half ? common - 1 : common;
        float* o0 = out + i * out_stride;
        float* o1 = o0 + out_stride;
        std::size_t g = 0;
        for (; g + 2 <= full; g += 2) {
            float* o[2] = {o0 + 8 * g, o1 + 8 * g};
            packed_groups<2, 2>(qs + i, packed + g * stride, d, o);
        }
        if (g < full) {
            float* o[2] = {o0 + 8 * g, o1 + 8 * g};
            packed_groups<2, 1>(qs + i, packed + g * stride, d, o);
            ++g;
        }
        if (both_half) {
            float* o[2] = {o0 + 8 * g, o1 + 8 * g};
            packed_half<2>(qs + i, packed + g * stride, d, o);
            ++g;
        }
        packed_rows_from(qs[i], packed, g, rows[i], d, o0);
        packed_rows_from(qs[i + 1], packed, g, rows[i + 1], d, o1);
    }
    if (i < nq) packed_rows_from(qs[i], packed, 0, rows[i], d, out + i * out_stride);
}

}  // namespace wide
}  // namespace

#endif  // LODVEN_AVX2

// ---------------------------------------------------------------------------
// Dispatch.
// ---------------------------------------------------------------------------

namespace {
inline const float* portable_row(const float* base, const std::uint32_t* ids, std::size_t r,
                                 std::size_t d) {
    return base + (ids ? static_cast<std::size_t>(ids[r]) : r) * d;
}
}  // namespace

float squared_distance(const float* p, const float* q, std::size_t d) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) return wide::squared_distance(p, q, d);
#endif
    return squared_distance_portable(p, q, d);
}

void squared_distances(const float* q, const float* base, const std::uint32_t* ids,
                       std::size_t n_rows, std::size_t d, float* out) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) return wide::squared_distances(q, base, ids, n_rows, d, out);
#endif
    for (std::size_t r = 0; r < n_rows; ++r)
        out[r] = squared_distance_portable(q, portable_row(base, ids, r, d), d);
}

// ---------------------------------------------------------------------------
// Blocked layout.
// ---------------------------------------------------------------------------

BlockedLayout::BlockedLayout(std::size_t d_)
    : d(d_), groups((d_ / 8 + 7) / 8), tail(d_ % 8),
      stride(checked_add(checked_mul(groups, 64), tail)) {}

void to_blocked(const BlockedLayout& l, const float* row, float* out) {
    const std::size_t nb = l.d / 8;
    for (std::size_t g = 0; g < l.groups; ++g)
        for (std::size_t b = 0; b < 8; ++b) {
            const std::size_t block = g * 8 + b;
            for (std::size_t j = 0; j < 8; ++j)
                out[g * 64 + j * 8 + b] = block < nb ? row[block * 8 + j] : 0.0f;
        }
    for (std::size_t t = 0; t < l.tail; ++t) out[l.groups * 64 + t] = row[nb * 8 + t];
}

Vec<float> blocked_rows(const BlockedLayout& l, const float* src, std::size_t n) {
    // Read at random rows: huge pages spare a TLB miss per row.
    Vec<float> out = make_table<float>(checked_mul(n, l.stride));
    parallel_blocks(n, 1024, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r)
            to_blocked(l, src + r * l.d, out.data() + r * l.stride);
    });
    return out;
}

// The model's order on blocked rows: each group's eight block sums in block
// order (padding blocks add zero), then the tail.
float squared_distance_blocked_portable(const BlockedLayout& l, const float* p, const float* q) {
    float total = 0.0f;
    for (std::size_t g = 0; g < l.groups; ++g)
        for (std::size_t b = 0; b < 8; ++b) {
            float bs = 0.0f;
            for (std::size_t j = 0; j < 8; ++j) {
                const float t = p[g * 64 + j * 8 + b] - q[g * 64 + j * 8 + b];
                bs = bs + t * t;
            }
            total = total + bs;
        }
    for (std::size_t t = 0; t < l.tail; ++t) {
        const float e = p[l.groups * 64 + t] - q[l.groups * 64 + t];
        total = total + e * e;
    }
    return total;
}

namespace {

inline const float* blocked_row(const BlockedLayout& l, const float* base,
                                const std::uint32_t* ids, std::size_t r) {
    return base + (ids ? static_cast<std::size_t>(ids[r]) : r) * l.stride;
}

#ifdef LODVEN_AVX2
// One or two queries against up to 8 rows (ROWS of them loaded), one row per
// lane of the totals. Within a group, vector j of a row holds value j of its
// eight blocks, so the block sums accumulate lane-wise; an 8 x 8 transpose
// then turns "one row per register, one block per lane" into "one block per
// register, one row per lane", and the totals take the blocks in order. Rows
// are visited 8 / NQ at a time so the accumulators stay in registers.
//
// Rows are scattered over the index, so each group also prefetches the same
// group of the next batch's rows (`next`, or null): by the time the next
// call starts, its lines are on their way from memory.
//
// With a `bound`, the sum stops after a group once every real row's running
// total is at least the bound (totals of non-negative terms never decrease).
template <int NQ, std::size_t ROWS>
LODVEN_AVX2 void blocked_kernel(const BlockedLayout& l, const float* const* qs,
                                const float* const* rows, const float* const* next,
                                float* const* outs, std::size_t count, const float* bound) {
    constexpr std::size_t R = 8 / NQ < ROWS ? 8 / NQ : ROWS;
    __m256 tot[NQ];
    for (int k = 0; k < NQ; ++k) tot[k] = _mm256_setzero_ps();
    const int real = (1 << count) - 1;
    const __m256 limit = _mm256_set1_ps(bound ? *bound : 0.0f);
    bool stopped = false;
    for (std::size_t g = 0; g < l.groups && !stopped; ++g) {
        const std::size_t off = g * 64;
        if (next)
            for (std::size_t r = 0; r < 8; ++r)
                for (std::size_t line = 0; line < 64; line += 16)
                    _mm_prefetch(reinterpret_cast<const char*>(next[r] + off + line), _MM_HINT_T0);
        __m256 bs[NQ][8];
        for (int k = 0; k < NQ; ++k)
            for (std::size_t r = 0; r < 8; ++r) bs[k][r] = _mm256_setzero_ps();
        for (std::size_t r0 = 0; r0 < ROWS; r0 += R) {
            for (std::size_t j = 0; j < 8; ++j) {
                __m256 qv[NQ];
                for (int k = 0; k < NQ; ++k) qv[k] = _mm256_loadu_ps(qs[k] + off + 8 * j);
                for (std::size_t r = 0; r < R; ++r) {
                    const __m256 v = _mm256_loadu_ps(rows[r0 + r] + off + 8 * j);
                    for (int k = 0; k < NQ; ++k)
                        bs[k][r0 + r] = _mm256_add_ps(bs[k][r0 + r], sq_diff(v, qv[k]));
                }
            }
        }
        for (int k = 0; k < NQ; ++k) {
            transpose8(bs[k]);
            for (std::size_t b = 0; b < 8; ++b) tot[k] = _mm256_add_ps(tot[k], bs[k][b]);
        }
        if (bound) {
            const int reached = _mm256_movemask_ps(_mm256_cmp_ps(tot[0], limit, _CMP_GE_OQ));
            stopped = (reached & real) == real;
        }
    }
    if (l.tail && !stopped) {
        const std::size_t off = l.groups * 64;
        const __m256i m = first_lanes(l.tail);
        __m256 v[8];
        for (std::size_t i = 0; i < 8; ++i)
            v[i] = i < ROWS ? _mm256_maskload_ps(rows[i] + off, m) : _mm256_setzero_ps();
        for (int k = 0; k < NQ; ++k) {
            const __m256 qv = _mm256_maskload_ps(qs[k] + off, m);
            __m256 e[8];
            for (std::size_t i = 0; i < 8; ++i) e[i] = sq_diff(v[i], qv);
            transpose8(e);
            for (std::size_t j = 0; j < l.tail; ++j) tot[k] = _mm256_add_ps(tot[k], e[j]);
        }
    }
    for (int k = 0; k < NQ; ++k) {
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, tot[k]);
        for (std::size_t i = 0; i < count; ++i) outs[k][i] = lanes[i];
    }
}
#endif

template <int NQ>
void blocked_batch(const BlockedLayout& l, const float* const* qs, const float* base,
                   const std::uint32_t* ids, std::size_t n_rows, float* const* outs,
                   const float* bound = nullptr) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        const float* batch[2][8];
        auto fill = [&](const float** rows, std::size_t r0) {
            const std::size_t count = n_rows - r0 < 8 ? n_rows - r0 : 8;
            for (std::size_t i = 0; i < 8; ++i)
                rows[i] = blocked_row(l, base, ids, r0 + (i < count ? i : 0));
        };
        fill(batch[0], 0);
        for (std::size_t r0 = 0, cur = 0; r0 < n_rows; r0 += 8, cur ^= 1) {
            const std::size_t count = n_rows - r0 < 8 ? n_rows - r0 : 8;
            const bool more = r0 + 8 < n_rows;
            if (more) fill(batch[cur ^ 1], r0 + 8);
            float* o[NQ];
            for (int k = 0; k < NQ; ++k) o[k] = outs[k] + r0;
            // A pair of rows (the two pivots of a split) loads only those.
            if (count <= 2)
                blocked_kernel<NQ, 2>(l, qs, batch[cur], nullptr, o, count, bound);
            else
                blocked_kernel<NQ, 8>(l, qs, batch[cur], more ? batch[cur ^ 1] : nullptr, o, count,
                                      bound);
        }
        return;
    }
#endif
    for (std::size_t r = 0; r < n_rows; ++r)
        for (int k = 0; k < NQ; ++k)
            outs[k][r] = squared_distance_blocked_portable(l, qs[k], blocked_row(l, base, ids, r));
}

}  // namespace

void squared_distances_blocked(const BlockedLayout& l, const float* q, const float* base,
                               const std::uint32_t* ids, std::size_t n_rows, float* out) {
    const float* qs[1] = {q};
    float* outs[1] = {out};
    blocked_batch<1>(l, qs, base, ids, n_rows, outs);
}

void squared_distances_blocked_bounded(const BlockedLayout& l, const float* q,
                                       const float* base, const std::uint32_t* ids,
                                       std::size_t n_rows, float bound, float* out) {
    const float* qs[1] = {q};
    float* outs[1] = {out};
    blocked_batch<1>(l, qs, base, ids, n_rows, outs, &bound);
}

namespace {
#ifdef LODVEN_AVX2
// Eight rows at a time, one accumulator of eight lanes per row; a transpose
// then gives the eight totals side by side. The rows sit at random places,
// so each 64-byte line of the current rows prefetches the same line of the
// next eight (`next`, or null).
LODVEN_AVX2 void dots_i8_kernel(const float* w, const std::int8_t* const rows[8],
                                const std::int8_t* const* next, std::size_t len, float* out,
                                std::size_t count) {
    __m256 acc[8];
    for (std::size_t r = 0; r < 8; ++r) acc[r] = _mm256_setzero_ps();
    for (std::size_t off = 0; off < len; off += 8) {
        if (next && off % 64 == 0)
            for (std::size_t r = 0; r < 8; ++r) _mm_prefetch(reinterpret_cast<const char*>(next[r] + off), _MM_HINT_T0);
        const __m256 wv = _mm256_loadu_ps(w + off);
        for (std::size_t r = 0; r < 8; ++r) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + off));
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), wv, acc[r]);
        }
    }
    store_row_totals(acc, out, count);
}
// One float32 row per accumulator, eight rows at a time, the last partial
// vector of each row by a masked load.
LODVEN_AVX2 void dots_f32_kernel(const float* w, const float* const rows[8], std::size_t len,
                                 float* out, std::size_t count) {
    __m256 acc[8];
    for (std::size_t r = 0; r < 8; ++r) acc[r] = _mm256_setzero_ps();
    const std::size_t full = len & ~std::size_t{7};
    for (std::size_t off = 0; off < full; off += 8) {
        const __m256 wv = _mm256_loadu_ps(w + off);
        for (std::size_t r = 0; r < 8; ++r)
            acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(rows[r] + off), wv, acc[r]);
    }
    if (full < len) {
        const __m256i m = first_lanes(len - full);
        const __m256 wv = _mm256_maskload_ps(w + full, m);
        for (std::size_t r = 0; r < 8; ++r)
            acc[r] = _mm256_fmadd_ps(_mm256_maskload_ps(rows[r] + full, m), wv, acc[r]);
    }
    store_row_totals(acc, out, count);
}
#endif
}  // namespace

void dots_f32_portable(const float* w, const float* base, std::size_t len,
                       const std::uint32_t* ids, std::size_t n_rows, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const float* row = base + static_cast<std::size_t>(ids[r]) * len;
        float s = 0.0f;
        for (std::size_t k = 0; k < len; ++k) s = s + w[k] * row[k];
        out[r] = s;
    }
}

void dots_f32(const float* w, const float* base, std::size_t len, const std::uint32_t* ids,
              std::size_t n_rows, float* out) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        for (std::size_t r0 = 0; r0 < n_rows; r0 += 8) {
            const std::size_t count = n_rows - r0 < 8 ? n_rows - r0 : 8;
            const float* rows[8];
            for (std::size_t i = 0; i < 8; ++i)
                rows[i] = base + static_cast<std::size_t>(ids[r0 + (i < count ? i : 0)]) * len;
            dots_f32_kernel(w, rows, len, out + r0, count);
        }
        return;
    }
#endif
    dots_f32_portable(w, base, len, ids, n_rows, out);
}

void dots_i8_portable(const float* w, const std::int8_t* base, std::size_t len,
                      const std::uint32_t* ids, std::size_t n_rows, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::int8_t* row = base + static_cast<std::size_t>(ids[r]) * len;
        float s = 0.0f;
        for (std::size_t k = 0; k < len; ++k) s = s + w[k] * static_cast<float>(row[k]);
        out[r] = s;
    }
}

#ifdef LODVEN_AVX2
namespace {
// Rows `ids` of an int8 copy (rows of `len` values) in batches of eight for
// kernel(batch, next batch or null, first row, count); the kernels prefetch
// the next batch line by line. Short rows take little time each, too little
// for the next batch's lines to arrive: their first lines are also asked for
// `ahead` rows in advance (about 4 KB of rows).
template <class Kernel>
void i8_batches(const std::int8_t* base, std::size_t len, const std::uint32_t* ids,
                std::size_t n_rows, Kernel&& kernel) {
    auto row = [&](std::size_t r) { return base + static_cast<std::size_t>(ids[r]) * len; };
    const std::int8_t* batch[2][8];
    auto fill = [&](const std::int8_t** rows, std::size_t r0) {
        const std::size_t count = n_rows - r0 < 8 ? n_rows - r0 : 8;
        for (std::size_t i = 0; i < 8; ++i) rows[i] = row(r0 + (i < count ? i : 0));
    };
    const std::size_t ahead = len >= 512 ? 0 : 8 * std::min<std::size_t>(8, 512 / (len + 1) + 1);
    for (std::size_t r = 8; r < std::min(ahead, n_rows); ++r)
        _mm_prefetch(reinterpret_cast<const char*>(row(r)), _MM_HINT_T0);
    if (n_rows != 0) fill(batch[0], 0);
    for (std::size_t r0 = 0, cur = 0; r0 < n_rows; r0 += 8, cur ^= 1) {
        const std::size_t count = n_rows - r0 < 8 ? n_rows - r0 : 8;
        const bool more = r0 + 8 < n_rows;
        if (more) fill(batch[cur ^ 1], r0 + 8);
        if (ahead != 0)
            for (std::size_t r = r0 + ahead; r < std::min(r0 + ahead + 8, n_rows); ++r)
                _mm_prefetch(reinterpret_cast<const char*>(row(r)), _MM_HINT_T0);
        kernel(batch[cur], more ? batch[cur ^ 1] : nullptr, r0, count);
    }
}
}  // namespace
#endif

void dots_i8(const float* w, const std::int8_t* base, std::size_t len, const std::uint32_t* ids,
             std::size_t n_rows, float* out) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        i8_batches(base, len, ids, n_rows,
                   [&](const std::int8_t* const* rows, const std::int8_t* const* next,
                       std::size_t r0, std::size_t count) {
                       dots_i8_kernel(w, rows, next, len, out + r0, count);
                   });
        return;
    }
#endif
    dots_i8_portable(w, base, len, ids, n_rows, out);
}

namespace {
#ifdef LODVEN_AVX2
// Eight int8 rows at a time, one accumulator per row, prefetching the rows
// of the next eight (`next`, or null) line by line.
LODVEN_AVX2 void squared_i8_kernel(const float* q, const std::int8_t* const rows[8],
                                   const float* scales, const std::int8_t* const* next,
                                   std::size_t len, float* out, std::size_t count) {
    __m256 acc[8], sc[8];
    for (std::size_t r = 0; r < 8; ++r) {
        acc[r] = _mm256_setzero_ps();
        sc[r] = _mm256_set1_ps(scales[r < count ? r : 0]);
    }
    for (std::size_t off = 0; off < len; off += 8) {
        if (next && off % 64 == 0)
            for (std::size_t r = 0; r < 8; ++r)
                _mm_prefetch(reinterpret_cast<const char*>(next[r] + off), _MM_HINT_T0);
        const __m256 qv = _mm256_loadu_ps(q + off);
        for (std::size_t r = 0; r < 8; ++r) {
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[r] + off));
            const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), sc[r]);
            const __m256 t = _mm256_sub_ps(qv, y);
            acc[r] = _mm256_fmadd_ps(t, t, acc[r]);
        }
    }
    store_row_totals(acc, out, count);
}
#endif
}  // namespace

void squared_distances_i8_portable(const float* q, const std::int8_t* base, std::size_t len,
                                   const std::uint32_t* rows, const float* scales,
                                   std::size_t n_rows, float* out) {
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::int8_t* row = base + static_cast<std::size_t>(rows[r]) * len;
        float s = 0.0f;
        for (std::size_t k = 0; k < len; ++k) {
            const float t = q[k] - scales[r] * static_cast<float>(row[k]);
            s = s + t * t;
        }
        out[r] = s;
    }
}

void squared_distances_i8(const float* q, const std::int8_t* base, std::size_t len,
                          const std::uint32_t* rows, const float* scales, std::size_t n_rows,
                          float* out) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        i8_batches(base, len, rows, n_rows,
                   [&](const std::int8_t* const* batch, const std::int8_t* const* next,
                       std::size_t r0, std::size_t count) {
                       squared_i8_kernel(q, batch, scales + r0, next, len, out + r0, count);
                   });
        return;
    }
#endif
    squared_distances_i8_portable(q, base, len, rows, scales, n_rows, out);
}

std::size_t packed_rows_size(std::size_t n_rows, std::size_t d) {
    return checked_mul(checked_mul((n_rows + 7) / 8, 8), d);
}

void pack_rows(const float* base, const std::uint32_t* ids, std::size_t n_rows, std::size_t d,
               float* packed) {
    const std::size_t groups = (n_rows + 7) / 8;
    std::size_t g = 0;
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) {
        // The last group's missing lanes repeat its first row.
        for (; g < groups; ++g) {
            const float* src[8];
            for (std::size_t r = 0; r < 8; ++r)
                src[r] = portable_row(base, ids, 8 * g + r < n_rows ? 8 * g + r : 8 * g, d);
            wide::pack_group(src, d, packed + g * 8 * d);
        }
    }
#endif
    for (; g < groups; ++g) {
        float* dst = packed + g * 8 * d;
        for (std::size_t r = 0; r < 8; ++r) {
            const std::size_t row = 8 * g + r;
            if (row < n_rows) {
                const float* src = portable_row(base, ids, row, d);
                for (std::size_t j = 0; j < d; ++j) dst[8 * j + r] = src[j];
            } else {
                for (std::size_t j = 0; j < d; ++j) dst[8 * j + r] = 0.0f;
            }
        }
    }
}

void squared_distances_packed_portable(const float* q, const float* packed, std::size_t g0,
                                       std::size_t g1, std::size_t d, float* out) {
    const std::size_t full = d & ~std::size_t{7};
    for (std::size_t g = g0; g < g1; ++g) {
        const float* pk = packed + g * 8 * d;
        for (std::size_t r = 0; r < 8; ++r) {
            float total = 0.0f;
            for (std::size_t b = 0; b < full; b += 8) {
                float bs = (pk[8 * b + r] - q[b]) * (pk[8 * b + r] - q[b]);
                for (std::size_t j = 1; j < 8; ++j) {
                    const float t = pk[8 * (b + j) + r] - q[b + j];
                    bs = bs + t * t;
                }
                total = total + bs;
            }
            for (std::size_t i = full; i < d; ++i) {
                const float t = pk[8 * i + r] - q[i];
                total = total + t * t;
            }
            out[8 * (g - g0) + r] = total;
        }
    }
}

void squared_distances_packed(const float* q, const float* packed, std::size_t g0,
                              std::size_t g1, std::size_t d, float* out) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma()) return wide::squared_distances_packed(q, packed, g0, g1, d, out);
#endif
    squared_distances_packed_portable(q, packed, g0, g1, d, out);
}

void squared_distances_packed_batch(const float* const* qs, const std::size_t* rows,
                                    std::size_t nq, const float* packed, std::size_t d, float* out,
                                    std::size_t out_stride) {
#ifdef LODVEN_AVX2
    if (has_avx2_fma())
        return wide::squared_distances_packed_batch(qs, rows, nq, packed, d, out, out_stride);
#endif
    for (std::size_t i = 0; i < nq; ++i)
        squared_distances_packed_portable(qs[i], packed, 0, (rows[i] + 7) / 8, d, out + i * out_stride);
}

}  // namespace lodven
