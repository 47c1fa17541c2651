// Dense float64 linear algebra: the packed product on both paths against a
// naive product (integer-valued data, so every path must match exactly), the
// blocked Cholesky factorisation against its definition and its failure
// index, and the inverse against A X = I.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "kernels.hpp"
#include "linalg.hpp"

namespace {

using Mat = std::vector<double>;  // column-major

// op(X)(r, c) for a column-major X with leading dimension ld.
double at(const Mat& x, std::size_t ld, bool trans, std::size_t r, std::size_t c) {
    return trans ? x[r * ld + c] : x[c * ld + r];
}

Mat random_ints(std::size_t n, std::mt19937_64& rng, int lo = -3, int hi = 3) {
    std::uniform_int_distribution<int> d(lo, hi);
    Mat m(n);
    for (double& v : m) v = d(rng);
    return m;
}

using GemmFn = void (*)(std::size_t, std::size_t, std::size_t, double, const double*,
                        std::size_t, bool, const double*, std::size_t, bool, double*,
                        std::size_t);

void check_gemm(GemmFn fn, std::size_t m, std::size_t n, std::size_t k, bool ta, bool tb) {
    std::mt19937_64 rng(m * 1000003 + n * 1009 + k * 7 + ta * 2 + tb);
    // Leading dimensions larger than the stored extent, to catch stride bugs.
    const std::size_t lda = (ta ? k : m) + 3, ldb = (tb ? n : k) + 1, ldc = m + 2;
    const Mat a = random_ints(lda * (ta ? m : k), rng);
    const Mat b = random_ints(ldb * (tb ? k : n), rng);
    Mat c = random_ints(ldc * n, rng);
    Mat want = c;
    const double alpha = -2.0;
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < m; ++i) {
            double s = 0.0;
            for (std::size_t p = 0; p < k; ++p) s += at(a, lda, ta, i, p) * at(b, ldb, tb, p, j);
            want[j * ldc + i] += alpha * s;
        }
    fn(m, n, k, alpha, a.data(), lda, ta, b.data(), ldb, tb, c.data(), ldc);
    // Padding rows of C (i >= m) must be untouched too.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < ldc; ++i)
            ASSERT_EQ(c[j * ldc + i], want[j * ldc + i])
                << "m=" << m << " n=" << n << " k=" << k << " ta=" << ta << " tb=" << tb
                << " at (" << i << ", " << j << ")";
}

TEST(LinalgGemm, BothPathsMatchNaiveProductOnIntegers) {
    std::vector<GemmFn> paths = {&lodven::linalg::portable::gemm};
    if (lodven::has_avx2_fma()) paths.push_back(&lodven::linalg::wide::gemm);
    // Sizes around the micro-tile (8 x 6) and block (96, 256, 768) edges.
    const std::size_t ms[] = {1, 7, 8, 9, 97, 130};
    const std::size_t ns[] = {1, 5, 6, 13, 770};
    const std::size_t ks[] = {1, 3, 257, 520};
    for (GemmFn fn : paths)
        for (std::size_t m : ms)
            for (std::size_t n : ns)
                for (std::size_t k : ks) {
                    if (m * n * k > 4'000'000) continue;
                    for (int t = 0; t < 4; ++t) check_gemm(fn, m, n, k, t & 1, t & 2);
                }
}

TEST(LinalgGemm, EmptyDimensionsLeaveCUnchanged) {
    Mat c = {1, 2, 3, 4};
    const Mat a = {5, 6, 7, 8};
    lodven::linalg::gemm(2, 2, 0, 1.0, a.data(), 2, false, a.data(), 2, false, c.data(), 2);
    lodven::linalg::gemm(0, 2, 2, 1.0, a.data(), 2, false, a.data(), 2, false, c.data(), 2);
    EXPECT_EQ(c, (Mat{1, 2, 3, 4}));
}

// A = B B^T + shift I, symmetric, stored whole (column-major), with some
// rows of B zero when `zero_rows` names them.
Mat spd(std::size_t n, double shift, std::mt19937_64& rng, std::vector<std::size_t> zero_rows = {}) {
    std::uniform_int_distribution<int> d(0, 2);
    const std::size_t k = n / 2 + 3;
    Mat b(n * k);
    for (double& v : b) v = d(rng);
    for (std::size_t r : zero_rows)
        for (std::size_t t = 0; t < k; ++t) b[t * n + r] = 0.0;
    Mat a(n * n, 0.0);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::size_t t = 0; t < k; ++t) s += b[t * n + i] * b[t * n + j];
            a[j * n + i] = s + (i == j ? shift : 0.0);
        }
    return a;
}

class LinalgCholesky : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LinalgCholesky, FactorReproducesMatrixAndInverseSolves) {
    const std::size_t n = GetParam();
    std::mt19937_64 rng(n);
    const Mat a = spd(n, 0.5, rng);
    Mat f = a;
    // Garbage in the strict upper triangle must not matter.
    for (std::size_t j = 1; j < n; ++j)
        for (std::size_t i = 0; i < j; ++i) f[j * n + i] = std::numeric_limits<double>::quiet_NaN();
    const auto r = lodven::linalg::cholesky_factor(f.data(), n, n);
    ASSERT_TRUE(r.ok) << "pivot " << r.pivot;
    double scale = 0.0;
    for (double v : a) scale = std::max(scale, std::abs(v));
    for (std::size_t j = 0; j < n; j += n > 200 ? n / 37 : 1)
        for (std::size_t i = j; i < n; ++i) {
            double s = 0.0;
            for (std::size_t t = 0; t <= j; ++t) s += f[t * n + i] * f[t * n + j];
            ASSERT_NEAR(s, a[j * n + i], 1e-12 * scale * n) << "(" << i << ", " << j << ")";
        }

    lodven::linalg::cholesky_inverse(f.data(), n, n);
    // Full symmetric inverse from its lower triangle; A P must be I.
    auto p = [&](std::size_t i, std::size_t j) { return i >= j ? f[j * n + i] : f[i * n + j]; };
    // Every column for small n, an evenly spread sample for large n.
    const std::size_t step = n > 200 ? n / 37 : 1;
    double worst = 0.0;
    for (std::size_t j = 0; j < n; j += step)
        for (std::size_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::size_t t = 0; t < n; ++t) s += a[t * n + i] * p(t, j);
            worst = std::max(worst, std::abs(s - (i == j ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 1e-8) << "n=" << n;
}

// Single tile, recursion edges, several 64- and 128-wide tiles, ragged last tile.
INSTANTIATE_TEST_SUITE_P(Sizes, LinalgCholesky,
                         ::testing::Values(1, 2, 16, 17, 40, 64, 65, 200, 1100));

TEST(LinalgCholeskyFailure, NamesFirstNonPositivePivot) {
    // No ridge and a zero row: the pivot of that row is exactly zero.
    for (std::size_t n : {5, 70, 300}) {
        for (std::size_t bad : {std::size_t{0}, n / 3, n - 1}) {
            std::mt19937_64 rng(n + bad);
            Mat a = spd(n, 0.0, rng, {bad});
            for (std::size_t i = 0; i < n; ++i) a[i * n + i] += (i == bad ? 0.0 : 1.0);
            const auto r = lodven::linalg::cholesky_factor(a.data(), n, n);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.pivot, bad) << "n=" << n;
        }
    }
    // A NaN pivot is not positive.
    Mat a = {4.0, 2.0, 2.0, std::numeric_limits<double>::quiet_NaN()};
    const auto r = lodven::linalg::cholesky_factor(a.data(), 2, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.pivot, 1u);
    // A negative one neither.
    Mat b = {-1.0};
    EXPECT_FALSE(lodven::linalg::cholesky_factor(b.data(), 1, 1).ok);
}

}  // namespace
