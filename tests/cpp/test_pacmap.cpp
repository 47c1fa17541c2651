// PaCMAP pieces: the schedule's integer and float32 rules, and the PCA start
// against a literal sequential twin (means, scatter in row order, projection,
// scaling), bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "linalg.hpp"
#include "pacmap.hpp"

namespace {

namespace pd = lodven::pacmap_detail;

// Each row pairs an iteration count with the two phase bounds that phase_bounds must write. Both
// outputs start at 7, so a row passes only if both are overwritten. For example, 450 iterations
// give bounds 99 and 225, and counts of 1 and 0 collapse both bounds to 0.
TEST(Pacmap, PhaseBoundsAndWeights) {
    struct Row {
        std::uint64_t iters, p1, p2;
    };
    for (const Row r : {Row{450, 99, 225}, Row{100, 22, 50}, Row{10, 2, 5}, Row{4, 0, 2},
                        Row{1, 0, 0}, Row{0, 0, 0}}) {
        std::uint64_t p1 = 7, p2 = 7;
        pd::phase_bounds(r.iters, p1, p2);
        EXPECT_EQ(p1, r.p1) << r.iters;
        EXPECT_EQ(p2, r.p2) << r.iters;
    }
    // At step 0 the first phase starts from weights near 2 and mid_near 1000.
    const auto first = pd::phase_weights(0, 99, 225);
    EXPECT_EQ(first.near, 2.0f);
    EXPECT_EQ(first.mid_near, 1000.0f);
    // At step 98 of a 99-step first phase, mid_near is the float32 blend of 3 and 1000 with r =
    // 98/99. The expected value is built in float32 and compared exactly, so the formula must
    // match term for term.
    const auto late_decay = pd::phase_weights(98, 99, 225);
    const float r = 98.0f / 99.0f;
    EXPECT_EQ(late_decay.mid_near, r * 3.0f + (1.0f - r) * 1000.0f);
    // Reaching step p1 switches to the plateau, where near and mid_near are both 3.
    const auto plateau = pd::phase_weights(99, 99, 225);
    EXPECT_EQ(plateau.near, 3.0f);
    EXPECT_EQ(plateau.mid_near, 3.0f);
    const auto last = pd::phase_weights(0, 0, 0);  // one iteration: final weights
    EXPECT_EQ(last.near, 1.0f);
    EXPECT_EQ(last.mid_near, 3.0f);
    EXPECT_EQ(last.further, 1.0f);
}

// The ratio times 10 gives the pair count with the fraction dropped, so 0.33 gives 3, not 4. Zero,
// negative and NaN ratios give 1, and a product past the uint64 range saturates at its maximum.
TEST(Pacmap, PairCountsAndStepSize) {
    EXPECT_EQ(pd::pairs_per_point(0.5f, 10), 5u);
    EXPECT_EQ(pd::pairs_per_point(2.0f, 10), 20u);
    EXPECT_EQ(pd::pairs_per_point(0.0f, 10), 1u);
    EXPECT_EQ(pd::pairs_per_point(-3.0f, 10), 1u);
    EXPECT_EQ(pd::pairs_per_point(std::nanf(""), 10), 1u);
    EXPECT_EQ(pd::pairs_per_point(0.33f, 10), 3u);
    EXPECT_EQ(pd::pairs_per_point(1e30f, 10), std::numeric_limits<std::uint64_t>::max());
    // Step 0 uses exponent 1 in both bias corrections: sqrt(1 - 0.999) / (1 - 0.9) at rate 1. The
    // result is compared bit for bit.
    const float want = std::sqrt(1.0f - std::pow(0.999f, 1.0f)) * 1.0f / (1.0f - std::pow(0.9f, 1.0f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pd::adam_step_size(0, 1.0f)), std::bit_cast<std::uint32_t>(want));
    // The step number is a 32-bit count.
    EXPECT_EQ(pd::adam_step_size(1ull << 32, 1.0f), pd::adam_step_size(0, 1.0f));
}

// Sequential twin of pca_start. Means are summed in double, and the upper-triangle scatter is
// accumulated row by row in float32. That triangle is mirrored for the thin SVD's V, the data is
// projected onto V's first c columns, and each output column is scaled to RMS 1e-4.
std::vector<float> literal_pca_start(const std::vector<float>& x, std::size_t n, std::size_t d,
                                     std::size_t c) {
    std::vector<double> sum(d, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < d; ++a) sum[a] += static_cast<double>(x[i * d + a]);
    std::vector<float> mean(d);
    // The sum is multiplied by the reciprocal of n rather than divided by n, which can differ in
    // the last bit; the bit-for-bit check depends on this choice.
    for (std::size_t a = 0; a < d; ++a) mean[a] = static_cast<float>(sum[a] * (1.0 / static_cast<double>(n)));
    std::vector<float> C(d * d, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < d; ++a) {
            const float delta = x[i * d + a] - mean[a];
            // A feature whose centred value is exactly zero adds nothing for that row.
            if (delta != 0.0f)
                for (std::size_t b = a; b < d; ++b) C[a * d + b] += (x[i * d + b] - mean[b]) * delta;
        }
    lodven::linalg::DenseMatrix m(d, d);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) m(a, b) = a <= b ? C[a * d + b] : C[b * d + a];
    auto res = lodven::linalg::thin_svd(std::move(m), lodven::linalg::kSvdV);
    const auto& v = std::get<lodven::linalg::ThinSvd>(res).v;
    std::vector<float> y(n * c);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < c; ++j) {
            float acc = 0.0f;
            for (std::size_t k = 0; k < d; ++k) acc += (x[i * d + k] - mean[k]) * v(k, j);
            y[i * c + j] = acc;
        }
    // The RMS of each column is taken in double. A column at or below 1e-10 is left unscaled, so
    // an all-zero column stays zero.
    for (std::size_t j = 0; j < c; ++j) {
        double ss = 0.0;
        for (std::size_t i = 0; i < n; ++i) ss += static_cast<double>(y[i * c + j]) * static_cast<double>(y[i * c + j]);
        const double rms = std::sqrt(ss / static_cast<double>(n));
        if (rms > 1e-10)
            for (std::size_t i = 0; i < n; ++i) y[i * c + j] *= 1e-4f / static_cast<float>(rms);
    }
    return y;
}

TEST(Pacmap, PcaStartMatchesLiteralLoops) {
    std::mt19937 gen(5);
    std::normal_distribution<float> nd;
    struct Shape {
        std::size_t n, d, c;
    };
    // The last shape has c equal to d, so every column of V is used.
    for (const Shape s : {Shape{200, 13, 2}, Shape{90, 40, 3}, Shape{30, 9, 9}}) {
        std::vector<float> x(s.n * s.d);
        for (auto& v : x) v = nd(gen);
        for (std::size_t i = 0; i < s.n; i += 3) x[i * s.d] = 0.0f;  // skipped deltas
        const auto want = literal_pca_start(x, s.n, s.d, s.c);
        const auto got = pd::pca_start(x.data(), s.n, s.d, s.c);
        ASSERT_EQ(got.size(), want.size());
        // Comparing bit patterns makes any last-bit difference, and also +0 against -0, a failure.
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                << "n=" << s.n << " d=" << s.d << " at " << i;
    }
    // A constant column keeps rms 0 and is left unscaled (zeros).
    std::vector<float> flat(50 * 2, 1.0f);
    // Column 0 becomes 0..49 while column 1 stays at 1.
    for (std::size_t i = 0; i < 50; ++i) flat[2 * i] = static_cast<float>(i);
    const auto y = pd::pca_start(flat.data(), 50, 2, 2);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(y[2 * i + 1], 0.0f);
}

}  // namespace
