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

}  // namespace lodven
