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

// x mod d for a divisor fixed in advance, without a division instruction
// (Lemire, Kaser & Kurz 2019, "Faster remainder by direct computation"):
// with M = floor((2^128 - 1) / d) + 1, x mod d is the high 64 bits of
// (M x mod 2^128) * d. Exact for every 64-bit x and d >= 1; the samplers draw
// `next_u64() mod n` millions of times with the same n.
class FixedModulus {
public:
    explicit FixedModulus(std::uint64_t d) noexcept
        : d_(d), m_(d == 0 ? 0 : ~static_cast<unsigned __int128>(0) / d + 1) {}
    std::uint64_t divisor() const noexcept { return d_; }
    // x mod d; d must not be 0.
    std::uint64_t operator()(std::uint64_t x) const noexcept {
        const unsigned __int128 low = m_ * x;
        const unsigned __int128 bottom = (static_cast<unsigned __int128>(static_cast<std::uint64_t>(low)) * d_) >> 64;
        const unsigned __int128 top = static_cast<unsigned __int128>(static_cast<std::uint64_t>(low >> 64)) * d_;
        return static_cast<std::uint64_t>((bottom + top) >> 64);
    }

private:
    std::uint64_t d_;
    unsigned __int128 m_;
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

namespace lodven {

// ---------------------------------------------------------------------------
// The per-thread generator seeded from the operating system, for the places
// whose results are meant to differ from run to run (the randomized PCA
// sketch, random splits). Callers cannot seed it. xoshiro256++ (Blackman and
// Vigna 2019), seeded from getrandom(2) at each thread's first use and again
// in a forked child, so parent and child never share a stream.
// ---------------------------------------------------------------------------
class ThreadRng {
public:
    std::uint64_t next_u64() noexcept;
    // The high 32 bits of next_u64().
    std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next_u64() >> 32); }
    // (x >> 8) * 2^-24 of the next 32-bit output x: in [0, 1), 0 can occur.
    float unit_f32() noexcept {
        return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f);
    }
    // Unbiased uniform integer in [0, n) (Lemire 2019, multiply and reject).
    // n == 0 is an internal failure.
    std::uint64_t below(std::uint64_t n);
    // Uniform permutation of v[0 .. n) in place (Fisher-Yates, from the end).
    template <class T>
    void shuffle(T* v, std::size_t n) {
        for (std::size_t i = n; i > 1; --i) {
            const std::size_t j = static_cast<std::size_t>(below(i));
            T tmp = static_cast<T&&>(v[i - 1]);
            v[i - 1] = static_cast<T&&>(v[j]);
            v[j] = static_cast<T&&>(tmp);
        }
    }

private:
    friend ThreadRng& thread_local_rng();
    void reseed() noexcept;
    std::uint64_t s_[4] = {0, 0, 0, 0};
    long generation_ = -1;  // fork generation of the seed; -1 before the first use
};

// This thread's generator.
ThreadRng& thread_local_rng();

}  // namespace lodven
