// squared_distance: the portable model and the dispatched (wide, where the
// CPU has it) paths against an independent scalar model of the
// fixed block order, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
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
        std::vector<float> o1(n);
        lodven::squared_distances(a.data(), base.data(), ids.data(), n, d, o1.data());

        // The same rows and queries in the blocked layout.
        const lodven::BlockedLayout layout(d);
        const auto blocked = lodven::blocked_rows(layout, base.data(), n);
        std::vector<float> qa(layout.stride), qb(layout.stride);
        lodven::to_blocked(layout, a.data(), qa.data());
        lodven::to_blocked(layout, b.data(), qb.data());
        std::vector<float> ba(n), bb(n), b1(n), pair(2), bounded(n);
        lodven::squared_distances_blocked(layout, qa.data(), blocked.data(), ids.data(), n,
                                          ba.data());
        lodven::squared_distances_blocked(layout, qb.data(), blocked.data(), ids.data(), n,
                                          bb.data());
        lodven::squared_distances_blocked(layout, qa.data(), blocked.data(), nullptr, n,
                                          b1.data());
        lodven::squared_distances_blocked(layout, qa.data(), blocked.data(), ids.data(), 2,
                                          pair.data());
        // A bound at the median distance: rows below it exact, the rest at
        // least the bound (their sums may stop early).
        std::vector<float> sorted(ba);
        std::sort(sorted.begin(), sorted.end());
        const float bound = sorted[n / 2];
        lodven::squared_distances_blocked_bounded(layout, qa.data(), blocked.data(), ids.data(), n,
                                                  bound, bounded.data());
        for (std::size_t r = 0; r < n; ++r) {
            const float* row = base.data() + ids[r] * d;
            const float want_a = model(a.data(), row, d), want_b = model(b.data(), row, d);
            ASSERT_TRUE(same_bits(o1[r], want_a)) << "d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(lodven::squared_distance(row, a.data(), d),
                                  model(row, a.data(), d)));
            if (want_a < bound)
                ASSERT_TRUE(same_bits(bounded[r], want_a)) << "bounded d=" << d << " r=" << r;
            else
                ASSERT_GE(bounded[r], bound) << "bounded d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(ba[r], want_a)) << "blocked d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(bb[r], want_b)) << "blocked d=" << d << " r=" << r;
            ASSERT_TRUE(same_bits(b1[r], model(a.data(), base.data() + r * d, d)));
            if (r < 2) ASSERT_TRUE(same_bits(pair[r], want_a)) << "pair d=" << d;
            ASSERT_TRUE(same_bits(lodven::squared_distance_blocked_portable(
                                      layout, qb.data(), blocked.data() + ids[r] * layout.stride),
                                  want_b))
                << "blocked portable d=" << d;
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
            for (std::size_t r = 0; r < n; ++r)  // the layout itself (filler lanes aside)
                for (std::size_t j = 0; j < d; ++j)
                    ASSERT_EQ(packed[(r / 8 * d + j) * 8 + r % 8], base[ids[r] * d + j])
                        << "d=" << d << " n=" << n << " row " << r << " element " << j;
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
            // Several queries at once, their row counts non-increasing as
            // the joins ask (pairs ending in the same group or not, last
            // groups of at most four rows or more, one odd query out), each
            // against the model; nothing past a query's last group is
            // written.
            for (std::size_t nq : {1, 2, 3, 6}) {
                std::vector<const float*> qs(nq);
                std::vector<std::size_t> rows(nq);
                for (std::size_t i = 0; i < nq; ++i) {
                    qs[i] = base.data() + ((i * 7 + 1) % 50) * d;
                    rows[i] = n - std::min(n - 1, i * (i % 2 ? 5 : 1));
                }
                const std::size_t stride = 8 * groups;
                std::vector<float> out(nq * stride, -1.0f);
                lodven::squared_distances_packed_batch(qs.data(), rows.data(), nq, packed.data(), d,
                                                       out.data(), stride);
                for (std::size_t i = 0; i < nq; ++i) {
                    for (std::size_t r = 0; r < rows[i]; ++r)
                        ASSERT_TRUE(same_bits(out[i * stride + r], model(qs[i], base.data() + ids[r] * d, d)))
                            << "batch d=" << d << " n=" << n << " query " << i << " r=" << r;
                    for (std::size_t r = 8 * ((rows[i] + 7) / 8); r < stride; ++r)
                        ASSERT_EQ(out[i * stride + r], -1.0f) << "batch wrote past query " << i << "'s groups";
                }
            }
        }
    }
}

TEST(SquaredDistance, BlockedLayoutPlacesValuesAndPadsWithZeros) {
    // d = 75: 9 full blocks (two groups, the second holding one real block),
    // then a tail of 3.
    const lodven::BlockedLayout l(75);
    EXPECT_EQ(l.groups, 2u);
    EXPECT_EQ(l.tail, 3u);
    EXPECT_EQ(l.stride, 131u);
    std::vector<float> row(75), out(l.stride, -1.0f);
    for (std::size_t i = 0; i < 75; ++i) row[i] = float(i + 1);
    lodven::to_blocked(l, row.data(), out.data());
    EXPECT_EQ(out[0 * 8 + 0], 1.0f);     // block 0, value 0
    EXPECT_EQ(out[1 * 8 + 0], 2.0f);     // block 0, value 1
    EXPECT_EQ(out[0 * 8 + 1], 9.0f);     // block 1, value 0
    EXPECT_EQ(out[64 + 7 * 8 + 0], 72.0f);  // block 8, value 7
    EXPECT_EQ(out[64 + 0 * 8 + 1], 0.0f);   // padding block 9
    EXPECT_EQ(out[128], 73.0f);          // the tail
    EXPECT_EQ(out[130], 75.0f);
    const lodven::BlockedLayout empty(0);
    EXPECT_EQ(empty.stride, 0u);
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

// The order-free dot products of the index build: wide and portable paths
// against a float64 reference, within the rounding bound their callers
// assume (gamma_{len+1} times the sum of |w_k row_k|), over gathered rows.
TEST(DotProducts, Int8AndFloatRowsWithinTheRoundingBound) {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> byte(-127, 127);
    for (std::size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 100, 784, 1000}) {
        const std::size_t n = 37;
        const auto w = random_values(len + 8, gen);  // room for the int8 lengths' padding
        const auto f = random_values(n * len, gen);
        const std::size_t len8 = (len + 7) & ~std::size_t{7};
        std::vector<std::int8_t> q(n * len8);
        for (auto& v : q) v = static_cast<std::int8_t>(byte(gen));
        std::vector<std::uint32_t> ids(n);
        for (std::size_t i = 0; i < n; ++i) ids[i] = std::uint32_t((i * 17) % n);
        const double u = std::ldexp(1.0, -24);
        const double gamma = (len8 + 1) * u / (1 - (len8 + 1) * u);
        std::vector<float> out(n);
        for (int path = 0; path < 4; ++path) {
            if (path == 0) lodven::dots_i8(w.data(), q.data(), len8, ids.data(), n, out.data());
            if (path == 1) lodven::dots_i8_portable(w.data(), q.data(), len8, ids.data(), n, out.data());
            if (path == 2) lodven::dots_f32(w.data(), f.data(), len, ids.data(), n, out.data());
            if (path == 3) lodven::dots_f32_portable(w.data(), f.data(), len, ids.data(), n, out.data());
            for (std::size_t r = 0; r < n; ++r) {
                double exact = 0.0, abs_sum = 0.0;
                const std::size_t m = path < 2 ? len8 : len;
                for (std::size_t k = 0; k < m; ++k) {
                    const double x = path < 2 ? double(q[ids[r] * len8 + k]) : double(f[ids[r] * len + k]);
                    exact += double(w[k]) * x;
                    abs_sum += std::fabs(double(w[k]) * x);
                }
                EXPECT_LE(std::fabs(double(out[r]) - exact), gamma * abs_sum + 1e-30)
                    << "len " << len << " path " << path << " row " << r;
            }
        }
    }
}

// The int8 copy's distance sums on both paths, against the exact sum of the
// squared differences to the values fl(scale * v) they read back: within the
// rounding bound of a sum of squares in any order.
TEST(SquaredDistances, Int8CopyWithinTheRoundingBound) {
    std::mt19937 gen(12);
    std::uniform_int_distribution<int> byte(-127, 127);
    for (std::size_t len : {8, 16, 64, 72, 784, 1000}) {
        const std::size_t n = 37;  // a last batch of five rows
        const auto q = random_values(len, gen);
        std::vector<std::int8_t> v(n * len);
        for (auto& b : v) b = static_cast<std::int8_t>(byte(gen));
        std::vector<float> scales(n);
        for (std::size_t r = 0; r < n; ++r) scales[r] = std::ldexp(0.9f + 0.01f * r, int(r % 7) - 9);
        std::vector<std::uint32_t> rows(n);
        for (std::size_t i = 0; i < n; ++i) rows[i] = std::uint32_t((i * 17) % n);
        const double u = std::ldexp(1.0, -24), gamma = (len + 2) * u / (1 - (len + 2) * u);
        std::vector<float> wide(n), portable(n);
        lodven::squared_distances_i8(q.data(), v.data(), len, rows.data(), scales.data(), n, wide.data());
        lodven::squared_distances_i8_portable(q.data(), v.data(), len, rows.data(), scales.data(), n,
                                              portable.data());
        for (std::size_t r = 0; r < n; ++r) {
            double exact = 0.0;
            for (std::size_t k = 0; k < len; ++k) {
                const double t = double(q[k]) - double(scales[r] * float(v[rows[r] * len + k]));
                exact += t * t;
            }
            EXPECT_LE(std::fabs(double(wide[r]) - exact), gamma * exact) << "len " << len << " row " << r;
            EXPECT_LE(std::fabs(double(portable[r]) - exact), gamma * exact) << "len " << len << " row " << r;
        }
    }
}

}  // namespace
