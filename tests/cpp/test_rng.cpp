// XorShift64 and the Box-Muller Gaussian initialiser; the per-thread OS-seeded generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "rng.hpp"

namespace {

using lodven::XorShift64;

// Independent twin of the generator step.
std::uint64_t twin_step(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

TEST(XorShift64, Seed42KnownOutputs) {
    XorShift64 g(42);
    EXPECT_EQ(g.next_u64(), 45454805674ull);
    EXPECT_EQ(g.next_u64(), 11532217803599905471ull);
    EXPECT_EQ(g.next_u64(), 10021416941527320954ull);
}

TEST(XorShift64, MatchesTwinOverManySteps) {
    for (std::uint64_t seed : {1ull, 42ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull}) {
        XorShift64 g(seed);
        std::uint64_t x = seed;
        for (int i = 0; i < 10000; ++i) {
            const std::uint64_t v = g.next_u64();
            ASSERT_EQ(v, twin_step(x));
            ASSERT_NE(v, 0u);
        }
    }
}

TEST(XorShift64, ZeroSeedIsFallback) {
    EXPECT_EQ(lodven::FALLBACK_SEED, 195911405u);
    XorShift64 a(0), b(195911405);
    EXPECT_EQ(a.state, 195911405u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
}

TEST(XorShift64, UnitFloat) {
    XorShift64 g(42);
    const float first = g.next_unit_f32();
    EXPECT_EQ(45454805674ull & 0xFFFFFFu, 5327530u);
    EXPECT_EQ(first, 5327530.0f / 16777215.0f);
    EXPECT_FLOAT_EQ(first, 0.31754556f);

    // Every draw is the low 24 bits over 16777215, inside [0, 1]; the
    // extremes map to exactly 0 and 1.
    XorShift64 h(7);
    std::uint64_t x = 7;
    for (int i = 0; i < 100000; ++i) {
        const float u = h.next_unit_f32();
        const float want = static_cast<float>(twin_step(x) & 0xFFFFFFu) / 16777215.0f;
        ASSERT_EQ(u, want);
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
    }
    EXPECT_EQ(static_cast<float>(0xFFFFFFu) / 16777215.0f, 1.0f);
}

TEST(XorShift64, NextBelow) {
    XorShift64 g(42), h(42);
    for (std::uint64_t n : {1ull, 2ull, 3ull, 10ull, 1000003ull, 0xFFFFFFFFFFFFFFFFull}) {
        const std::uint64_t v = g.next_below(n);
        EXPECT_EQ(v, h.next_u64() % n);
        EXPECT_LT(v, n);
    }
    EXPECT_THROW(g.next_below(0), lodven::InternalFailure);
}

// ---------------------------------------------------------------------------
// gaussian_vector
// ---------------------------------------------------------------------------

std::vector<float> twin_gaussian(std::size_t n, std::uint64_t seed, float scale) {
    std::uint64_t x = seed ? seed : 195911405u;
    auto unit = [&] { return static_cast<float>(twin_step(x) & 0xFFFFFFu) / 16777215.0f; };
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float u1 = unit();
        const float u2 = unit();
        const float p = u1 * 0.99999988f;
        const float a = p + 1.0e-7f;
        const float b = u2 * 6.2831855f;
        const float l = std::log(a) * -2.0f;
        const float r = std::sqrt(l);
        const float c = r * std::cos(b);
        out[i] = c * scale;
    }
    return out;
}

TEST(Gaussian, EmptyAndZeroScale) {
    EXPECT_TRUE(lodven::gaussian_vector(0, 42, 1.0f).empty());
    const auto z = lodven::gaussian_vector(1000, 42, 0.0f);
    ASSERT_EQ(z.size(), 1000u);
    for (float v : z) EXPECT_EQ(v, 0.0f);
}

TEST(Gaussian, MatchesRecipeAndIsDeterministic) {
    for (std::uint64_t seed : {0ull, 1ull, 42ull, 195911405ull, 0xDEADBEEFCAFEull})
        for (float scale : {1.0f, 0.01f, -3.5f}) {
            const auto g = lodven::gaussian_vector(5000, seed, scale);
            const auto again = lodven::gaussian_vector(5000, seed, scale);
            const auto twin = twin_gaussian(5000, seed, scale);
            ASSERT_EQ(g.size(), 5000u);
            for (std::size_t i = 0; i < g.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(again[i]));
                ASSERT_EQ(std::bit_cast<std::uint32_t>(g[i]), std::bit_cast<std::uint32_t>(twin[i]))
                    << "seed " << seed << " scale " << scale << " i " << i;
            }
        }
    // A shorter call is a prefix of a longer one.
    const auto a = lodven::gaussian_vector(10, 9, 1.0f);
    const auto b = lodven::gaussian_vector(100, 9, 1.0f);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(a[i], b[i]);
}

TEST(Gaussian, SeedZeroIsFallbackAndScaleIsLastFactor) {
    const auto a = lodven::gaussian_vector(1000, 0, 1.0f);
    const auto b = lodven::gaussian_vector(1000, 195911405, 1.0f);
    const auto s = lodven::gaussian_vector(1000, 0, 2.5f);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i], b[i]);
        ASSERT_EQ(s[i], a[i] * 2.5f);
    }
}

TEST(Gaussian, BoundedAndRoughlyStandardNormal) {
    const std::size_t n = 1'000'000;
    const auto g = lodven::gaussian_vector(n, 123, 1.0f);
    double sum = 0, sq = 0;
    float mx = 0;
    for (float v : g) {
        ASSERT_TRUE(std::isfinite(v));
        mx = std::max(mx, std::fabs(v));
        sum += v;
        sq += double(v) * v;
    }
    EXPECT_LE(mx, 5.68f);
    const double mean = sum / n, var = sq / n - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.005);
    EXPECT_NEAR(var, 1.0, 0.01);
    // The bound itself: the smallest a is 1e-7 (u1 = 0).
    const float worst = std::sqrt(std::log(0.0f * 0.99999988f + 1.0e-7f) * -2.0f);
    EXPECT_LE(worst, 5.68f);
    EXPECT_GT(worst, 5.67f);
}

}  // namespace

// ---------------------------------------------------------------------------
// The per-thread, OS-seeded generator.
// ---------------------------------------------------------------------------


namespace {

TEST(ThreadRng, UnitFloatsInHalfOpenRangeOn24Bits) {
    auto& g = lodven::thread_local_rng();
    double sum = 0;
    for (int i = 0; i < 100000; ++i) {
        const float u = g.unit_f32();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        ASSERT_EQ(u, std::ldexp(std::floor(std::ldexp(u, 24)), -24));
        sum += u;
    }
    EXPECT_NEAR(sum / 100000, 0.5, 0.01);
}

TEST(ThreadRng, BelowIsUniformAndInRange) {
    auto& g = lodven::thread_local_rng();
    std::vector<int> counts(7, 0);
    for (int i = 0; i < 70000; ++i) {
        const auto v = g.below(7);
        ASSERT_LT(v, 7u);
        ++counts[v];
    }
    for (int c : counts) EXPECT_NEAR(c, 10000, 500);
    // A bound just above 2^63 would be biased by a plain modulus (values
    // below 2^64 - n would come up twice as often); rejection keeps both
    // halves equally likely.
    const std::uint64_t n = (1ull << 63) + (1ull << 62);
    int low = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto v = g.below(n);
        ASSERT_LT(v, n);
        low += v < n / 2;
    }
    EXPECT_NEAR(low, 10000, 400);
    EXPECT_EQ(g.below(1), 0u);
    EXPECT_THROW(g.below(0), lodven::InternalFailure);
}

TEST(ThreadRng, ShuffleIsAPermutationAndUniform) {
    auto& g = lodven::thread_local_rng();
    // Every one of the 6 orders of 3 elements about equally often.
    std::vector<int> seen(6, 0);
    for (int i = 0; i < 60000; ++i) {
        int v[3] = {0, 1, 2};
        g.shuffle(v, 3);
        ++seen[v[0] * 2 + (v[1] > v[2] ? 1 : 0)];
    }
    for (int c : seen) EXPECT_NEAR(c, 10000, 500);
    std::vector<int> big(1000);
    std::iota(big.begin(), big.end(), 0);
    g.shuffle(big.data(), big.size());
    std::vector<int> sorted = big;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
    g.shuffle(big.data(), 0);
}

TEST(ThreadRng, ThreadsDrawDifferentStreams) {
    std::uint64_t a = 0, b = 0;
    std::thread t1([&] { a = lodven::thread_local_rng().next_u64(); });
    std::thread t2([&] { b = lodven::thread_local_rng().next_u64(); });
    t1.join();
    t2.join();
    EXPECT_NE(a, b);
}

}  // namespace
