// XorShift64 (Marsaglia 2003, shifts 13/7/17): the seeded generator of every
// model with a `seed` argument, and the Box-Muller Gaussian initialiser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven {

inline constexpr std::uint64_t FALLBACK_SEED = 0x0BAD5EED;  // 195911405

struct XorShift64 {
    std::uint64_t state;

    // A zero seed is replaced by FALLBACK_SEED (the generator never leaves 0).
    explicit XorShift64(std::uint64_t seed) noexcept : state(seed ? seed : FALLBACK_SEED) {}

    std::uint64_t next_u64() noexcept {
        std::uint64_t x = state;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        state = x;
        return x;
    }
    // Not bias-corrected. n == 0 is an internal failure.
    std::uint64_t next_below(std::uint64_t n) {
        if (n == 0) [[unlikely]]
            fail("attempt to calculate the remainder with a divisor of zero");
        return next_u64() % n;
    }
    // Low 24 bits / 16777215: lies in [0, 1], 1.0 included.
    float next_unit_f32() noexcept {
        return static_cast<float>(next_u64() & 0xFFFFFFu) / 16777215.0f;
    }
};

// n values ((u + u) + (-1)) * scale in float32, in that order, with u =
// next_unit_f32 of one stream started from `seed`: uniform in [-scale, scale].
// The seeded start of the factor models (scale 1/sqrt(factors), or 0.01).
Vec<float> uniform_vector(std::size_t n, std::uint64_t seed, float scale);

// The seeded start of a factor matrix: rows x factors values of
// uniform_vector with scale 1/sqrt(factors) (never applied when factors = 0).
Vec<float> seeded_factors(std::size_t rows, std::size_t factors, std::uint64_t seed);

// n normal values (cosine half of Box-Muller) times `scale`, all in float32.
Vec<float> gaussian_vector(std::size_t n, std::uint64_t seed, float scale);

}  // namespace lodven
