// Seeded random inputs for the C++ tests.
#pragma once

#include <cstddef>
#include <random>

#include "common.hpp"

namespace lodven::testing {

// n values uniform in [-scale, scale] from a Mersenne twister seeded with `seed`.
inline Vec<float> random_vec(std::size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    Vec<float> v(n);
    for (auto& x : v) x = u(g);
    return v;
}

}  // namespace lodven::testing
