// XorShift64, its stream derivation rules and the Box-Muller Gaussian
// initialiser; the per-thread OS-seeded generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "rng.hpp"

namespace {

using lodven::XorShift64;

// Known values below were computed apart from this code: the XorShift64
// steps with Python integers (the first output of seed 1 by hand: 1 ^ 1 << 13
// = 8193, ^ 8193 >> 7 = 8257, ^ 8257 << 17 = 1082269761), the unit floats
// as float32(low 24 bits) / float32(16777215) in NumPy, and the Gaussian
// values by Box-Muller in float32 with the logarithm, square root and
// cosine evaluated at 200 bits (mpmath) and rounded once to float32.

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(XorShift64, KnownStreams) {
    struct Case {
        std::uint64_t seed;
        std::vector<std::uint64_t> first;
    };
    const Case cases[] = {
        {42, {45454805674ull, 11532217803599905471ull, 10021416941527320954ull}},
        {1, {1082269761ull, 1152992998833853505ull, 11177516664432764457ull,
             17678023832001937445ull, 9659130143999365733ull}},
        {0xFFFFFFFFFFFFFFFFull, {1065361344ull, 1152851127339773951ull, 508277857751731680ull}},
        {0x8000000000000000ull,
         {9295429630892703744ull, 9223934986808197120ull, 14520172546642411520ull}},
    };
    for (const Case& c : cases) {
        XorShift64 g(c.seed);
        for (std::size_t i = 0; i < c.first.size(); ++i)
            EXPECT_EQ(g.next_u64(), c.first[i]) << "seed " << c.seed << " output " << i;
    }
    // Far along the stream, and never 0 on the way.
    XorShift64 g(1);
    std::uint64_t v = 0;
    for (int i = 0; i < 10000; ++i) {
        v = g.next_u64();
        ASSERT_NE(v, 0u);
    }
    EXPECT_EQ(v, 8156879420830493079ull);
}

TEST(XorShift64, ZeroSeedIsFallback) {
    EXPECT_EQ(lodven::FALLBACK_SEED, 195911405u);
    XorShift64 a(0), b(195911405);
    EXPECT_EQ(a.state, 195911405u);
    const std::uint64_t known[] = {211272359537024784ull, 1378199866131610414ull,
                                   17135236575764707160ull};
    for (const std::uint64_t k : known) {
        EXPECT_EQ(a.next_u64(), k);
        EXPECT_EQ(b.next_u64(), k);
    }
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
}

TEST(XorShift64, UnitFloat) {
    // Seed 42: low 24 bits 5327530, 0.31754556.
    EXPECT_EQ(bits(XorShift64(42).next_unit_f32()), 0x3ea29555u);
    // Seed 7: low 24 bits 9363911, 93636, 9739807, 9818339.
    XorShift64 g(7);
    for (const std::uint32_t want : {0x3f0ee1c8u, 0x3bb6e201u, 0x3f149e20u, 0x3f15d0e4u})
        EXPECT_EQ(bits(g.next_unit_f32()), want);
    // Seeds whose first output has low 24 bits all ones, and all zeros (the
    // outputs 0xFFFFFF and 1 << 24 stepped back once): the ends, exactly 1
    // and 0.
    EXPECT_EQ(XorShift64(15173044323024396033ull).next_unit_f32(), 1.0f);
    EXPECT_EQ(XorShift64(4195650124847425100ull).next_unit_f32(), 0.0f);
    XorShift64 h(9);
    for (int i = 0; i < 100000; ++i) {
        const float u = h.next_unit_f32();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
    }
}

TEST(XorShift64, NextBelow) {
    // Seed 42, one draw per bound: its outputs modulo 1, 2, 3, 10, 1000003
    // and 2^64 - 1.
    XorShift64 g(42);
    const std::pair<std::uint64_t, std::uint64_t> known[] = {
        {1, 0}, {2, 1}, {3, 0}, {10, 6}, {1000003, 124277},
        {0xFFFFFFFFFFFFFFFFull, 10094803945545275427ull}};
    for (const auto& [n, want] : known) EXPECT_EQ(g.next_below(n), want) << n;
    EXPECT_THROW(g.next_below(0), lodven::InternalFailure);
}

// ---------------------------------------------------------------------------
// gaussian_vector
// ---------------------------------------------------------------------------

// Distance in units in the last place between two finite floats.
std::int64_t ulps(float a, float b) {
    auto key = [](float f) {
        const auto i = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(f));
        return i < 0 ? std::int64_t{INT32_MIN} - i : i;  // monotonic in f, -0 == +0
    };
    return std::abs(key(a) - key(b));
}

// The bare step: what the generator does to its state, and 0 kept at 0
// (the fold shuffle relies on it).
TEST(XorShift64, BareStep) {
    EXPECT_EQ(lodven::xorshift64_step(0), 0u);
    EXPECT_EQ(lodven::xorshift64_step(1), 1082269761u);
    XorShift64 g(42);
    std::uint64_t x = 42;
    for (int i = 0; i < 100; ++i) {
        x = lodven::xorshift64_step(x);
        ASSERT_EQ(g.next_u64(), x);
    }
}

// Every derivation rule against the engines' formulas written out with
// wrapping uint64 arithmetic, at seeds that wrap past 2^64 and at the
// states that sum to 0 (replaced by the rule's zero state; `state` keeps 0).
TEST(StreamRule, EveryRuleIsItsFormula) {
    using lodven::StreamRule;
    using U = std::uint64_t;
    constexpr U kPhi = 0x5851F42D4C957F2DULL, kCafe = 0xCAFEBABEDEADBEEFULL;
    struct Case {
        const char* name;
        const StreamRule& rule;
        U (*formula)(U seed, U a, U b);
        U zero;
    };
    const Case cases[] = {
        {"table", lodven::kTableStream, [](U s, U k, U) { return s + k; }, lodven::FALLBACK_SEED},
        {"tree", lodven::kTreeStream, [](U s, U t, U) { return s + t; }, lodven::FALLBACK_SEED},
        {"task/epoch", lodven::kTaskEpochStream, [](U s, U e, U t) { return s + e + 100 * t; }, lodven::FALLBACK_SEED},
        {"chunk/epoch", lodven::kChunkEpochStream, [](U s, U e, U c) { return s + e + 997 * c; }, lodven::FALLBACK_SEED},
        {"view 1", lodven::kFirstViewStream, [](U s, U e, U) { return s + 3 * e; }, lodven::FALLBACK_SEED},
        {"view 2", lodven::kSecondViewStream, [](U s, U e, U) { return s + 7 * e; }, lodven::FALLBACK_SEED},
        {"sequence/epoch", lodven::kSequenceEpochStream, [](U s, U i, U e) { return s + 131 * i + 997 * e; },
         lodven::FALLBACK_SEED},
        {"shuffle", lodven::kShuffleStream, [](U s, U e, U) { return s + 999 + e; }, lodven::FALLBACK_SEED},
        {"point", lodven::kPointStream, [](U s, U a, U) { return s + a * kPhi; }, lodven::FALLBACK_SEED},
        {"mid-near", lodven::kMidNearStream, [](U s, U e, U) { return (s + 1) + e * U{0x9E3779B1}; }, kCafe},
        {"further", lodven::kFurtherStream, [](U s, U e, U) { return (s + 2) + e * kPhi + 1; }, kCafe},
        {"encoder wq", lodven::kEncoderQuery, [](U b, U l, U) { return b + 10 * l + 13; }, lodven::FALLBACK_SEED},
        {"encoder wk", lodven::kEncoderKey, [](U b, U l, U) { return b + 20 * l + 27; }, lodven::FALLBACK_SEED},
        {"encoder wv", lodven::kEncoderValue, [](U b, U l, U) { return b + 30 * l + 42; }, lodven::FALLBACK_SEED},
        {"encoder w1", lodven::kEncoderExpand, [](U b, U l, U) { return b + 40 * l + 58; }, lodven::FALLBACK_SEED},
        {"encoder base", lodven::kEncoderNextBase, [](U b, U l, U) { return b + 50 * l + 75; },
         lodven::FALLBACK_SEED},
    };
    const U seeds[] = {0, 1, 42, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull};
    const U indices[] = {0, 1, 2, 7, 1000003, 0xFFFFFFFFull};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const U seed : seeds)
            for (const U a : indices)
                for (const U b : indices) {
                    const U want = c.formula(seed, a, b);
                    ASSERT_EQ(c.rule.state(seed, a, b), want) << seed << " " << a << " " << b;
                    ASSERT_EQ(c.rule.seed_of(seed, a, b), want ? want : c.zero);
                }
        // The seed whose stream (5, 3) sums to 0.
        const U seed = 0 - c.formula(0, 5, 3);
        EXPECT_EQ(c.rule.state(seed, 5, 3), 0u);
        EXPECT_EQ(c.rule.seed_of(seed, 5, 3), c.zero);
        XorShift64 g = c.rule.stream(seed, 5, 3), want(c.zero);
        EXPECT_EQ(g.next_u64(), want.next_u64());
    }
}

TEST(Gaussian, EmptyAndZeroScale) {
    EXPECT_TRUE(lodven::gaussian_vector(0, 42, 1.0f).empty());
    const auto z = lodven::gaussian_vector(1000, 42, 0.0f);
    ASSERT_EQ(z.size(), 1000u);
    for (float v : z) EXPECT_EQ(v, 0.0f);
}

TEST(Gaussian, KnownValuesAndDeterminism) {
    // The library's logarithm and cosine may differ from the correctly
    // rounded ones in the last bit, and that may carry one place further.
    struct Case {
        std::uint64_t seed;
        float scale;
        std::vector<std::uint32_t> want;
    };
    const Case cases[] = {
        {42, 1.0f, {0x3fc1a4bdu, 0x3ee5948eu, 0xbfd34313u, 0x3f0b5e3du}},  // 1.5128399 ...
        {0, 1.0f, {0xbe6aec51u, 0x3f26ff06u, 0x3f600beeu, 0xbf483ebbu}},   // -0.2294171 ...
        {1, -3.5f, {0xc0823f71u, 0x4028b0fau, 0x40129f93u, 0xbfca4930u}},  // -4.0702443 ...
        // u1 = 0: a at its floor 1e-7, the largest radius (5.670853 here).
        {4195650124847425100ull, 1.0f, {0x40b577a1u, 0xc07bc628u}},
        // u1 = 1: a rounds to 1, ln a = 0, so the value is 0.
        {15173044323024396033ull, 1.0f, {0x00000000u, 0x404a7c28u}},
    };
    for (const Case& c : cases) {
        const auto g = lodven::gaussian_vector(c.want.size(), c.seed, c.scale);
        ASSERT_EQ(g.size(), c.want.size());
        for (std::size_t i = 0; i < g.size(); ++i)
            EXPECT_LE(ulps(g[i], std::bit_cast<float>(c.want[i])), 2)
                << "seed " << c.seed << " value " << i << ": " << g[i];
    }
    for (std::uint64_t seed : {0ull, 42ull, 0xDEADBEEFCAFEull}) {
        const auto g = lodven::gaussian_vector(5000, seed, 1.0f);
        const auto again = lodven::gaussian_vector(5000, seed, 1.0f);
        for (std::size_t i = 0; i < g.size(); ++i) ASSERT_EQ(bits(g[i]), bits(again[i]));
    }
    // A shorter call is a prefix of a longer one.
    const auto a = lodven::gaussian_vector(10, 9, 1.0f);
    const auto b = lodven::gaussian_vector(100, 9, 1.0f);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(bits(a[i]), bits(b[i]));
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
