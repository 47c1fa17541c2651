// Squared Euclidean distance between float32 rows, summed in one fixed order
// so that every engine (and every CPU path) gets the same bits:
//
//   total = 0
//   for each full block of 8 elements:       bs = e0 + e1 + ... + e7 (left to right)
//                                            total = total + bs
//   for each of the d mod 8 last elements:   total = total + e
//
// where e = (p - q) * (p - q), each product and sum rounded to float32 (no
// fused multiply-add). The neighbour-search engines compare these values and
// never take their square root inside.
//
// The wide paths reorder only which independent sums run side by side (blocks
// in vector lanes, or one row per lane), never the additions of one sum, so
// they are bit-identical to the scalar model below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven {

// The scalar model of the order; also the portable path.
inline float squared_distance_portable(const float* p, const float* q, std::size_t d) {
    float total = 0.0f;
    const std::size_t full = d & ~std::size_t{7};
    for (std::size_t b = 0; b < full; b += 8) {
        float bs = (p[b] - q[b]) * (p[b] - q[b]);
        for (std::size_t j = 1; j < 8; ++j) {
            const float t = p[b + j] - q[b + j];
            bs = bs + t * t;
        }
        total = total + bs;
    }
    for (std::size_t i = full; i < d; ++i) {
        const float t = p[i] - q[i];
        total = total + t * t;
    }
    return total;
}

// squared_distance(p, q) over d values, on the path has_avx2_fma() selects.
float squared_distance(const float* p, const float* q, std::size_t d);

// out[r] = squared_distance(q, row r) for r < n_rows, where row r starts at
// base + id_r * d with id_r = ids[r] (or r when ids is null). `out`: n_rows.
void squared_distances(const float* q, const float* base, const std::uint32_t* ids,
                       std::size_t n_rows, std::size_t d, float* out);

// ---------------------------------------------------------------------------
// The same distance over rows stored in a blocked layout, for engines that
// compare many rows (the nearest-neighbour index keeps its points this way).
// Each row's blocks of 8 are taken in groups of 8 blocks (64 values), the
// last group padded with zero blocks, and stored transposed: value j of block
// b of group g sits at g * 64 + j * 8 + b. The d mod 8 tail values follow in
// order. A vector load then holds value j of eight consecutive blocks, so the
// eight block sums of a group need no shuffling; the padding adds zero block
// sums after the real ones, which leaves every total's bits unchanged.
// ---------------------------------------------------------------------------

struct BlockedLayout {
    std::size_t d = 0;       // values of an original row
    std::size_t groups = 0;  // groups of 8 blocks
    std::size_t tail = 0;    // d mod 8
    std::size_t stride = 0;  // floats per stored row: 64 * groups + tail

    explicit BlockedLayout(std::size_t d_);
};

// Writes the d values of `row` into `out` (layout.stride values).
void to_blocked(const BlockedLayout& layout, const float* row, float* out);

// The n rows of the row-major n x d `src` in the blocked layout (n * stride
// values), in parallel on the pool.
Vec<float> blocked_rows(const BlockedLayout& layout, const float* src, std::size_t n);

// out[r] = squared_distance(query, row r) of the original rows, bit for bit,
// for blocked rows base + id_r * stride (id_r = ids[r], or r when ids is
// null) and a blocked query. `out`: n_rows.
void squared_distances_blocked(const BlockedLayout& layout, const float* q, const float* base,
                               const std::uint32_t* ids, std::size_t n_rows, float* out);

// As squared_distances_blocked, for a caller that only needs distances below
// `bound`: out[r] is the exact distance of row r when that is below the
// bound, and otherwise some value at least the bound (the sum may stop early
// once it reaches it, since the running total never decreases).
void squared_distances_blocked_bounded(const BlockedLayout& layout, const float* q,
                                       const float* base, const std::uint32_t* ids,
                                       std::size_t n_rows, float bound, float* out);

// The portable path for one pair of blocked rows (reachable whatever the
// CPU, for tests).
float squared_distance_blocked_portable(const BlockedLayout& layout, const float* p,
                                        const float* q);

// Dot products of one float32 vector `w` with many rows of int8 values:
// out[r] = sum over k < len of w[k] * row_r[k], row_r = base + id_r * len
// (id_r = ids[r]); `len` a multiple of 8. For estimates on a small copy of
// the points. Unlike the distances these sums follow no fixed order (lanes
// of fused multiply-adds on the wide path, products and sums one by one on
// the portable one): a caller uses them only through an error bound that
// holds for any order.
void dots_i8(const float* w, const std::int8_t* base, std::size_t len, const std::uint32_t* ids,
             std::size_t n_rows, float* out);

// The same over float32 rows of `len` values (any len): out[r] = w . row_r.
void dots_f32(const float* w, const float* base, std::size_t len, const std::uint32_t* ids,
              std::size_t n_rows, float* out);
void dots_f32_portable(const float* w, const float* base, std::size_t len,
                       const std::uint32_t* ids, std::size_t n_rows, float* out);

// The portable path of dots_i8, whatever the CPU (for tests).
void dots_i8_portable(const float* w, const std::int8_t* base, std::size_t len,
                      const std::uint32_t* ids, std::size_t n_rows, float* out);

// Squared distances of one float32 query `q` (len values) to rows of an
// int8 copy read back as float32 values fl(scale_r * v): out[r] = sum over
// k < len of (q[k] - fl(scales[r] * row_r[k]))^2, row_r = base + rows[r] *
// len, `len` a multiple of 8. Like dots_i8 the sums follow no fixed order
// (lanes and fused multiply-adds on the wide path): for lower bounds that
// hold for any order.
void squared_distances_i8(const float* q, const std::int8_t* base, std::size_t len,
                          const std::uint32_t* rows, const float* scales, std::size_t n_rows,
                          float* out);
// The portable path of squared_distances_i8, whatever the CPU (for tests).
void squared_distances_i8_portable(const float* q, const std::int8_t* base, std::size_t len,
                                   const std::uint32_t* rows, const float* scales,
                                   std::size_t n_rows, float* out);

// ---------------------------------------------------------------------------
// One query against many rows packed eight to a group, element-major inside
// the group: lane r of element j of group g sits at packed[(g * d + j) * 8 + r].
// A query then meets eight rows per vector operation with no transpose, each
// lane summing its own row in the fixed order above (bit-identical to
// squared_distance). For the local joins of NN-Descent, where every new
// candidate is measured against the same candidate rows.
// ---------------------------------------------------------------------------

// Floats that n_rows packed rows of d values occupy: ceil(n_rows / 8) groups
// of 8 * d.
std::size_t packed_rows_size(std::size_t n_rows, std::size_t d);

// Packs rows ids[0 .. n_rows) of `base` (row stride d; rows 0 .. n_rows when
// ids is null) into `packed` (packed_rows_size(n_rows, d) floats). Lanes past
// n_rows in the last group hold filler (zeros, or a copy of a packed row) for
// the caller to ignore.
void pack_rows(const float* base, const std::uint32_t* ids, std::size_t n_rows, std::size_t d,
               float* packed);

// out[8 (g - g0) + r] = squared_distance(q, packed row 8 g + r) for the
// groups g0 <= g < g1 (lanes past the packed rows give distances to the
// filler, for the caller to ignore). `out`: 8 (g1 - g0) values.
void squared_distances_packed(const float* q, const float* packed, std::size_t g0,
                              std::size_t g1, std::size_t d, float* out);

// Several queries against the same packed rows: query i (qs[i]) against
// packed rows 0 .. rows[i] - 1, out[i * out_stride + r] = the distance to
// packed row r (out_stride >= the most rows, rounded up to a multiple of
// 8). Bit-identical to squared_distances_packed per query and faster: the
// sums of two queries interleave, and a last group of at most four rows is
// summed at half width. Other lanes of a query's last group of eight may be
// written or not; nothing beyond it is.
void squared_distances_packed_batch(const float* const* qs, const std::size_t* rows,
                                    std::size_t nq, const float* packed, std::size_t d, float* out,
                                    std::size_t out_stride);

// The portable path of squared_distances_packed, whatever the CPU (for tests).
void squared_distances_packed_portable(const float* q, const float* packed, std::size_t g0,
                                       std::size_t g1, std::size_t d, float* out);

}  // namespace lodven
