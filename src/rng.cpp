#include "rng.hpp"

#include <cmath>

namespace lodven {

Vec<float> uniform_vector(std::size_t n, std::uint64_t seed, float scale) {
    Vec<float> out = make_vec<float>(n);
    XorShift64 rng(seed);
    for (float& v : out) {
        const float u = rng.next_unit_f32();
        v = ((u + u) + (-1.0f)) * scale;
    }
    return out;
}

Vec<float> seeded_factors(std::size_t rows, std::size_t factors, std::uint64_t seed) {
    return uniform_vector(checked_mul(rows, factors), seed,
                          1.0f / std::sqrt(static_cast<float>(factors)));
}

// Box-Muller, cosine half only, every step in float32. The uniform u1 is
// mapped into [1e-7, 1] before the logarithm so ln never sees 0: with that
// floor |value| <= sqrt(-2 ln 1e-7) ~= 5.68 for scale 1.
Vec<float> gaussian_vector(std::size_t n, std::uint64_t seed, float scale) {
    Vec<float> out = make_vec<float>(n);
    XorShift64 rng(seed);
    constexpr float kShrink = 0.99999988f;  // nearest float32 to 0.9999999
    constexpr float kFloor = 1.0e-7f;
    constexpr float kTwoPi = 6.2831855f;    // nearest float32 to 2 pi
    for (std::size_t i = 0; i < n; ++i) {
        const float u1 = rng.next_unit_f32();
        const float u2 = rng.next_unit_f32();
        const float a = u1 * kShrink + kFloor;  // not fused: -ffp-contract=off
        const float b = u2 * kTwoPi;
        const float r = std::sqrt(std::log(a) * -2.0f);
        out[i] = (r * std::cos(b)) * scale;
    }
    return out;
}

}  // namespace lodven
