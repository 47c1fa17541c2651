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

// Both distances of x to a and to b (the two pivots of a split), in one pass.
void squared_distance_pair(const float* x, const float* a, const float* b, std::size_t d,
                           float* da, float* db);

// out[r] = squared_distance(q, row r) for r < n_rows, where row r starts at
// base + id_r * d with id_r = ids[r] (or r when ids is null). `out`: n_rows.
void squared_distances(const float* q, const float* base, const std::uint32_t* ids,
                       std::size_t n_rows, std::size_t d, float* out);

// The same for two query rows at once: oa[r] = distance(a, row r),
// ob[r] = distance(b, row r). `oa`, `ob`: n_rows each.
void squared_distances2(const float* a, const float* b, const float* base,
                        const std::uint32_t* ids, std::size_t n_rows, std::size_t d, float* oa,
                        float* ob);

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
// n_rows in the last group hold zeros.
void pack_rows(const float* base, const std::uint32_t* ids, std::size_t n_rows, std::size_t d,
               float* packed);

// out[8 (g - g0) + r] = squared_distance(q, packed row 8 g + r) for the
// groups g0 <= g < g1 (lanes past the packed rows give distances to zero rows,
// for the caller to ignore). `out`: 8 (g1 - g0) values.
void squared_distances_packed(const float* q, const float* packed, std::size_t g0,
                              std::size_t g1, std::size_t d, float* out);

// The portable path of squared_distances_packed, whatever the CPU (for tests).
void squared_distances_packed_portable(const float* q, const float* packed, std::size_t g0,
                                       std::size_t g1, std::size_t d, float* out);

}  // namespace lodven
