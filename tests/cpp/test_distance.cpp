// squared_distance: the portable model and the dispatched (wide, where the
// CPU has it) paths against an independent scalar model of the
// fixed block order, bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "distance.hpp"

namespace {

// The documented order, written out: blocks of 8 summed left to right, each
// block sum added to the running total, then the tail one by one.
float model(const float* p, const float* q, std::size_t d) {
    float total = 0.0f;
    std::size_t i = 0;
    for (; i + 8 <= d; i += 8) {
        float e[8];
        for (int j = 0; j < 8; ++j) {
            const float t = p[i + j] - q[i + j];
            e[j] = t * t;
        }
        const float bs = ((((((e[0] + e[1]) + e[2]) + e[3]) + e[4]) + e[5]) + e[6]) + e[7];
        total = total + bs;
    }
    for (; i < d; ++i) {
        const float t = p[i] - q[i];
        total = total + t * t;
    }
    return total;
}

bool same_bits(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Lengths that hit every tail and every count of trailing blocks (< 8 of a
// group of 8 blocks), plus widths the engines meet.
std::vector<std::size_t> lengths() {
    std::vector<std::size_t> v;
    for (std::size_t d = 0; d <= 140; ++d) v.push_back(d);
    for (std::size_t d : {255, 256, 257, 511, 784, 1000, 1023}) v.push_back(d);
    return v;
}

// Values spread over many magnitudes, so a changed order changes the bits.
std::vector<float> random_values(std::size_t n, std::mt19937& gen) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-6, 6);
    std::vector<float> v(n);
    for (auto& x : v) x = std::ldexp(u(gen), e(gen));
    return v;
}

TEST(SquaredDistance, PortableMatchesModel) {
    std::mt19937 gen(1);
    for (std::size_t d : lengths()) {
        const auto p = random_values(d, gen), q = random_values(d, gen);
        ASSERT_TRUE(same_bits(lodven::squared_distance_portable(p.data(), q.data(), d),
                              model(p.data(), q.data(), d)))
            << "d=" << d;
    }
}

TEST(SquaredDistance, EveryPathMatchesModel) {
    std::mt19937 gen(2);
    for (std::size_t d : lengths()) {
        // 21 rows: two full groups of 8 lanes and a partial one.
        const std::size_t n = 21;
        const auto base = random_values(n * d + 1, gen);
        const auto a = random_values(d, gen), b = random_values(d, gen);
        std::vector<std::uint32_t> ids(n);
        for (std::size_t r = 0; r < n; ++r) ids[r] = static_cast<std::uint32_t>((r * 7) % n);
        std::vector<float> oa(n), ob(n), o1(n);
        lodven::squared_distances2(a.data(), b.data(), base.data(), ids.data(), n, d, oa.data(),
                                   ob.data());
        lodven::squared_distances(a.data(), base.data(), nullptr, n, d, o1.data());
        for (std::size_t r = 0; r < n; ++r) {
            const float* row = base.data() + ids[r] * d;
            ASSERT_TRUE(same_bits(oa[r], model(a.data(), row, d))) << "d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(ob[r], model(b.data(), row, d))) << "d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(o1[r], model(a.data(), base.data() + r * d, d)))
                << "d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(lodven::squared_distance(row, a.data(), d),
                                  model(row, a.data(), d)));
            float da = 0, db = 0;
            lodven::squared_distance_pair(row, a.data(), b.data(), d, &da, &db);
            ASSERT_TRUE(same_bits(da, model(row, a.data(), d)));
            ASSERT_TRUE(same_bits(db, model(row, b.data(), d)));
        }
    }
}

// Packed rows: every group range of a packing of rows that ends mid-group,
// on both paths, against the model bit for bit.
TEST(SquaredDistance, PackedRowsMatchModel) {
    std::mt19937 gen(3);
    for (std::size_t d : lengths()) {
        for (std::size_t n : {1, 7, 8, 13, 45}) {
            const auto base = random_values(50 * d + 1, gen);
            const auto q = random_values(d, gen);
            std::vector<std::uint32_t> ids(n);
            for (std::size_t r = 0; r < n; ++r) ids[r] = static_cast<std::uint32_t>((r * 11 + 3) % 50);
            std::vector<float> packed(lodven::packed_rows_size(n, d) + 1, -1.0f);
            lodven::pack_rows(base.data(), ids.data(), n, d, packed.data());
            ASSERT_EQ(packed.back(), -1.0f) << "packing wrote past its size";
            const std::size_t groups = (n + 7) / 8;
            for (std::size_t g0 = 0; g0 < groups; ++g0) {
                std::vector<float> wide(8 * (groups - g0)), port(8 * (groups - g0));
                lodven::squared_distances_packed(q.data(), packed.data(), g0, groups, d, wide.data());
                lodven::squared_distances_packed_portable(q.data(), packed.data(), g0, groups, d,
                                                          port.data());
                for (std::size_t r = 8 * g0; r < n; ++r) {
                    const float want = model(q.data(), base.data() + ids[r] * d, d);
                    ASSERT_TRUE(same_bits(wide[r - 8 * g0], want)) << "d=" << d << " n=" << n << " r=" << r;
                    ASSERT_TRUE(same_bits(port[r - 8 * g0], want)) << "d=" << d << " n=" << n << " r=" << r;
                }
            }
        }
    }
}

TEST(SquaredDistance, NonFiniteAndOrderSensitiveValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e8 + 1 + ... : the small terms vanish or not depending on the order.
    std::vector<float> p(19, 0.0f), q(19, 0.0f);
    p[0] = 1e4f;
    for (std::size_t i = 1; i < 19; ++i) p[i] = 1.0f;
    EXPECT_TRUE(same_bits(lodven::squared_distance(p.data(), q.data(), 19),
                          model(p.data(), q.data(), 19)));
    p[3] = inf;
    EXPECT_EQ(lodven::squared_distance(p.data(), q.data(), 19), inf);
    p[17] = nan;
    EXPECT_TRUE(std::isnan(lodven::squared_distance(p.data(), q.data(), 19)));
    // A point's distance to itself is 0 when finite.
    const std::vector<float> r(37, 3.25f);
    EXPECT_EQ(lodven::squared_distance(r.data(), r.data(), 37), 0.0f);
}

}  // namespace
