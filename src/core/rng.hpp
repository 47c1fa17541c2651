// XorShift64 (Marsaglia 2003, shifts 13/7/17): the seeded generator of every
// model with a `seed` argument, and the Box-Muller Gaussian initialiser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven {

inline constexpr std::uint64_t FALLBACK_SEED = 0x0BAD5EED;  // 195911405

// One XorShift64 step of a raw state. 0 stays 0; every other state stays
// non-zero. The generator below and the places that step a bare state (the
// fold shuffle, which keeps a zero seed at 0 on purpose; the start vectors
// of the tridiagonal eigenvector solve) all step with this.
constexpr std::uint64_t xorshift64_step(std::uint64_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

struct XorShift64 {
    std::uint64_t state;

    // A zero seed is replaced by FALLBACK_SEED (the generator never leaves 0).
    explicit XorShift64(std::uint64_t seed) noexcept : state(seed ? seed : FALLBACK_SEED) {}

    std::uint64_t next_u64() noexcept {
        state = xorshift64_step(state);
        return state;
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

// Jump-ahead of XorShift64 by a fixed number of steps. Each step is linear
// over GF(2) (shifts and exclusive ors of the state's bits), so `steps`
// steps are one 64 x 64 bit matrix M^steps, built once by repeated squaring.
// It is applied a byte of the state at a time: eight tables of 256 entries
// hold the matrix's action on each byte value, so a jump costs eight lookups
// and exclusive ors instead of `steps` steps. A stream can then be cut into
// blocks that are drawn in parallel, each from its own starting state.
class XorShift64Jump {
public:
    explicit XorShift64Jump(std::uint64_t steps) noexcept;
    std::uint64_t steps() const noexcept { return steps_; }
    // The state `steps` steps after `state` (0 stays 0).
    std::uint64_t operator()(std::uint64_t state) const noexcept {
        std::uint64_t y = 0;
        for (int b = 0; b < 8; ++b) y ^= table_[b][(state >> (8 * b)) & 0xFF];
        return y;
    }

private:
    std::uint64_t steps_;
    std::uint64_t table_[8][256];
};

// ---------------------------------------------------------------------------
// Stream derivation. A seeded engine starts stream (a, b) of a rule from
//
//     seed + offset + stride_a * a + stride_b * b      (wrapping modulo 2^64)
//
// a and b numbering what the stream serves (a table, tree, point, task,
// chunk, sequence, epoch); a state of 0 becomes `zero_state`. Wrapping sums
// commute, so a formula written in another order is the same rule. The
// parameters are not tuning knobs: each engine's are part of the models its
// seeds reproduce (the tests pin trained values), so they differ between
// engines and never change. Streams numbered by a task or chunk follow the
// pool's thread count (a run repeats with the same count); the others do
// not depend on it.
// ---------------------------------------------------------------------------
struct StreamRule {
    std::uint64_t offset = 0;
    std::uint64_t stride_a = 0;
    std::uint64_t stride_b = 0;
    std::uint64_t zero_state = FALLBACK_SEED;

    // The raw sum, 0 included (the sequence encoder's running base).
    constexpr std::uint64_t state(std::uint64_t seed, std::uint64_t a = 0, std::uint64_t b = 0) const noexcept {
        return seed + offset + stride_a * a + stride_b * b;
    }
    // The seed of stream (a, b), 0 replaced: what a generator or a seeded
    // fill (seeded_factors, gaussian_vector, ...) is started from.
    constexpr std::uint64_t seed_of(std::uint64_t seed, std::uint64_t a = 0, std::uint64_t b = 0) const noexcept {
        const std::uint64_t x = state(seed, a, b);
        return x ? x : zero_state;
    }
    XorShift64 stream(std::uint64_t seed, std::uint64_t a = 0, std::uint64_t b = 0) const noexcept {
        return XorShift64(seed_of(seed, a, b));
    }
};

// Every rule in use. An engine with one stream starts it from `seed`
// itself (NMF, FM's factors, gaussian_vector's callers); two take a fixed
// stream whatever the seed (PaCMAP's random start from 42, and the
// tridiagonal eigenvector solve, which steps a bare state from
// 0x9E3779B97F4A7C15); the cross-validation fold shuffle steps fold_seed
// bare, 0 left at 0.
//
// seed + k: table k of a model. ALS, BPR, SVD, SVD++: user factors 0, item
// factors 1, SVD++'s implicit factors 2. FPMC: its five tables 0 to 4.
// LightGCN: users 0, items 1. The sequence encoder: items 1, positions 3,
// day-gap times 100.
inline constexpr StreamRule kTableStream{.stride_a = 1};
// seed + t: tree t of the ANN index.
inline constexpr StreamRule kTreeStream{.stride_a = 1};
// seed + e + 100 t: SGD task t of epoch e (BPR, FM, FPMC).
inline constexpr StreamRule kTaskEpochStream{.stride_a = 1, .stride_b = 100};
// seed + e + 997 c: LightGCN's BPR chunk c of epoch e.
inline constexpr StreamRule kChunkEpochStream{.stride_a = 1, .stride_b = 997};
// seed + 3 e and seed + 7 e: LightGCN's two edge-drop views of epoch e.
inline constexpr StreamRule kFirstViewStream{.stride_a = 3};
inline constexpr StreamRule kSecondViewStream{.stride_a = 7};
// seed + 131 i + 997 e: sequence i in epoch e (SASRec, BERT4Rec).
inline constexpr StreamRule kSequenceEpochStream{.stride_a = 131, .stride_b = 997};
// seed + 999 + e: the epoch shuffle of SVD and SVD++.
inline constexpr StreamRule kShuffleStream{.offset = 999, .stride_a = 1};
// seed + 0x5851F42D4C957F2D a: NN-Descent's random start of point a.
inline constexpr StreamRule kPointStream{.stride_a = 0x5851F42D4C957F2DULL};
// PaCMAP's pairs of point i, a zero state becoming 0xCAFEBABEDEADBEEF:
// mid-near from seed + 1 + 0x9E3779B1 i, further from
// seed + 3 + 0x5851F42D4C957F2D i.
inline constexpr StreamRule kMidNearStream{.offset = 1, .stride_a = 0x9E3779B1ULL,
                                           .zero_state = 0xCAFEBABEDEADBEEFULL};
inline constexpr StreamRule kFurtherStream{.offset = 3, .stride_a = 0x5851F42D4C957F2DULL,
                                           .zero_state = 0xCAFEBABEDEADBEEFULL};
// The sequence encoder's layer l, from a running base that starts at
// seed + 3 (the positions' stream): wq from base + 13 + 10 l, wk from
// base + 27 + 20 l, wv from base + 42 + 30 l, w1 from base + 58 + 40 l; then
// the base moves to base + 75 + 50 l (kEncoderNextBase.state, 0 kept) and
// w2 takes it.
inline constexpr StreamRule kEncoderQuery{.offset = 13, .stride_a = 10};
inline constexpr StreamRule kEncoderKey{.offset = 27, .stride_a = 20};
inline constexpr StreamRule kEncoderValue{.offset = 42, .stride_a = 30};
inline constexpr StreamRule kEncoderExpand{.offset = 58, .stride_a = 40};
inline constexpr StreamRule kEncoderNextBase{.offset = 75, .stride_a = 50};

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
