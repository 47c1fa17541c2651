// Scalar twins of the two documented orders of dot_f32, written from the
// order alone (no kernel code), for the tests of the kernels and of the
// engines that score with them.
#pragma once

#include <cmath>
#include <cstddef>

namespace lodven::testing {

// Wide path: 8 lanes, each summing its blocks in order with one fused step,
// lanes added L0..L7, then the tail with the product rounded first.
inline float twin_dot_wide(const float* a, std::size_t n, const float* b) {
    const std::size_t m = n / 8;
    float L[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t j = 0; j < 8; ++j) L[j] = std::fma(a[8 * k + j], b[8 * k + j], L[j]);
    float s = L[0];
    for (std::size_t j = 1; j < 8; ++j) s = s + L[j];
    for (std::size_t i = 8 * m; i < n; ++i) {
        const float p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

// Portable path: accumulators A0..A3 for lanes 0..3 and B0..B3 for 4..7,
// hB summed first, the tail continues A0, then hA, then hB + hA.
inline float twin_dot_portable(const float* a, std::size_t n, const float* b) {
    const std::size_t m = n / 8;
    float A[4] = {0, 0, 0, 0}, B[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < m; ++k)
        for (std::size_t j = 0; j < 4; ++j) {
            const float pa = a[8 * k + j] * b[8 * k + j];
            A[j] = A[j] + pa;
            const float pb = a[8 * k + 4 + j] * b[8 * k + 4 + j];
            B[j] = B[j] + pb;
        }
    const float hB = ((B[0] + B[1]) + B[2]) + B[3];
    float t = A[0];
    for (std::size_t i = 8 * m; i < n; ++i) {
        const float p = a[i] * b[i];
        t = t + p;
    }
    const float hA = ((t + A[1]) + A[2]) + A[3];
    return hB + hA;
}

}  // namespace lodven::testing
