// PCA fit and projection internals: the scatter accumulation on both paths
// against the literal loop (bit for bit), column sums, the row-major product
// and its checks, the sign rule, the solver choice, and the three solvers
// against a double-precision SVD of the centred data.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "pca.hpp"
#include "pool.hpp"

namespace {

using lodven::InternalFailure;

std::vector<float> gaussian(std::size_t n, std::mt19937& gen, float scale = 1.0f) {
    std::normal_distribution<float> nd;
    std::vector<float> v(n);
    for (auto& x : v) x = nd(gen) * scale;
    return v;
}

// n x d data whose column j has spread scale(j) and offset 3 + j.
std::vector<float> spectrum_data(std::size_t n, std::size_t d, std::mt19937& gen,
                                 double (*scale)(std::size_t)) {
    auto x = gaussian(n * d, gen);
    // A random rotation mixes the columns so no axis is a coordinate axis.
    Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(Eigen::MatrixXd::Random(d, d))
                            .householderQ();
    std::vector<float> out(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            double s = 0;
            for (std::size_t t = 0; t < d; ++t) s += x[i * d + t] * scale(t) * q(t, j);
            out[i * d + j] = static_cast<float>(s + 3.0 + double(j));
        }
    return out;
}

double steep(std::size_t t) { return std::pow(10.0, -double(t) / 4.0); }
double flat(std::size_t) { return 1.0; }

// ---------------------------------------------------------------------------

void literal_rows(std::vector<float>& acc, std::size_t lda, const float* x, std::size_t r0,
                  std::size_t r1, std::size_t d, const float* mu) {
    std::vector<float> c(d);
    for (std::size_t i = r0; i < r1; ++i) {
        for (std::size_t j = 0; j < d; ++j) c[j] = x[i * d + j] - mu[j];
        for (std::size_t l = 0; l < d; ++l) {
            if (c[l] == 0.0f) continue;
            for (std::size_t j = l; j < d; ++j) acc[l * lda + j] = std::fma(c[j], c[l], acc[l * lda + j]);
        }
    }
}

// The literal loop per slice of rows (the first in place, each later one
// from zeros), the slices' sums added in order.
void literal_scatter(std::vector<float>& acc, std::size_t lda, const float* x, std::size_t rows,
                     std::size_t d, const float* mu) {
    constexpr std::size_t S = lodven::pca_detail::kScatterSliceRows;
    literal_rows(acc, lda, x, 0, std::min(rows, S), d, mu);
    for (std::size_t r0 = S; r0 < rows; r0 += S) {
        std::vector<float> part(acc.size(), 0.0f);
        literal_rows(part, lda, x, r0, std::min(rows, r0 + S), d, mu);
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += part[i];
    }
}

// Both kernels are one fused multiply-add per row and element, in row order
// within a slice of rows: bit for bit the sliced literal loop, across tile
// tails (d not a multiple of 6 or 16), chunk boundaries (every case spans
// chunks of 384 rows), slices (7,000 and 9,000 rows: two and three slices
// of 4,096) and pool sizes.
TEST(PcaScatter, BothPathsMatchTheLiteralLoopBitForBit) {
    std::mt19937 gen(1);
    struct Case { std::size_t d, rows; };
    for (const Case c : {Case{1, 600}, {5, 600}, {15, 600}, {16, 600}, {17, 600}, {40, 600},
                         {100, 600}, {100, 2500}, {40, 3500}, {24, 7000}, {9, 9000}, {301, 1000}, {520, 700}}) {
        const std::size_t d = c.d, rows = c.rows, lda = (d + 15) / 16 * 16,
                          arows = (d + 5) / 6 * 6;
        auto x = gaussian(rows * d, gen);
        for (std::size_t i = 0; i < rows * d; i += 7) x[i] = 0.0f;  // exact zeros after centring
        std::vector<float> mu(d, 0.0f);
        for (std::size_t j = 0; j < d; j += 3) mu[j] = 0.25f;
        std::vector<float> ref(arows * lda, 0.0f);
        literal_scatter(ref, lda, x.data(), rows, d, mu.data());
        for (bool wide : {false, true}) {
            if (wide && !lodven::has_avx2_fma()) continue;
            for (bool serial : {false, true}) {
                const bool was = std::exchange(lodven::serial_only(), serial);
                std::vector<float> acc(arows * lda, 0.0f);
                lodven::pca_detail::scatter_rows(acc.data(), lda, x.data(), rows, d, mu.data(),
                                                 wide);
                lodven::serial_only() = was;
                for (std::size_t l = 0; l < d; ++l)
                    for (std::size_t j = l; j < d; ++j)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(acc[l * lda + j]),
                                  std::bit_cast<std::uint32_t>(ref[l * lda + j]))
                            << "d=" << d << " rows=" << rows << " wide=" << wide
                            << " serial=" << serial << " l=" << l << " j=" << j;
            }
        }
    }
}

// The float64 Gram matrix: products of float32 values are exact in float64,
// so the row-order sums of the literal loop are the reference bit for bit,
// on both paths and with or without the pool.
TEST(PcaScatter, GramF64MatchesTheLiteralLoopBitForBit) {
    std::mt19937 gen(4);
    struct Case { std::size_t d, rows; };
    for (const Case c : {Case{1, 10}, {7, 500}, {8, 385}, {13, 1000}, {100, 4500}, {30, 9000}}) {
        const std::size_t d = c.d, rows = c.rows;
        auto x = gaussian(rows * d, gen, 3.0f);
        // Row-order sums per slice of rows, the slices' sums added in order.
        constexpr std::size_t S = lodven::pca_detail::kScatterSliceRows;
        std::vector<double> ref(d * d, 0.0);
        for (std::size_t r0 = 0; r0 < rows; r0 += S) {
            std::vector<double> part(d * d, 0.0);
            for (std::size_t i = r0; i < std::min(rows, r0 + S); ++i)
                for (std::size_t l = 0; l < d; ++l)
                    for (std::size_t j = l; j < d; ++j)
                        part[l * d + j] += double(x[i * d + j]) * double(x[i * d + l]);
            for (std::size_t i = 0; i < d * d; ++i) ref[i] = r0 == 0 ? part[i] : ref[i] + part[i];
        }
        for (bool wide : {false, true}) {
            if (wide && !lodven::has_avx2_fma()) continue;
            for (bool serial : {false, true}) {
                const bool was = std::exchange(lodven::serial_only(), serial);
                const auto g = lodven::pca_detail::gram_f64(x.data(), rows, d, wide);
                lodven::serial_only() = was;
                ASSERT_GE(g.ld, d);
                for (std::size_t l = 0; l < d; ++l)
                    for (std::size_t j = l; j < d; ++j)  // lower triangle, column-major
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(g.g[l * g.ld + j]),
                                  std::bit_cast<std::uint64_t>(ref[l * d + j]))
                            << "d=" << d << " rows=" << rows << " wide=" << wide
                            << " serial=" << serial << " l=" << l << " j=" << j;
            }
        }
    }
}

TEST(PcaScatter, NonFiniteChunksFollowTheSkipRule) {
    // A zero centred value next to an infinite one: the literal loop skips
    // the zero feature, so its entries stay finite where a product would
    // give inf * 0 = NaN. With 300 features the infinite value sits in the
    // second of three chunks, between chunks that take the register tiles;
    // with 9,000 rows it opens the third slice, whose sums start from zero in
    // a buffer the second slice used before (on one thread).
    struct Case { std::size_t d, rows, bad_row; };
    for (const Case c : {Case{20, 300, 5}, Case{300, 1000, 500}, Case{20, 9000, 8200}}) {
        const std::size_t d = c.d, rows = c.rows, lda = (d + 15) / 16 * 16,
                          arows = (d + 5) / 6 * 6;
        std::mt19937 gen(2);
        auto x = gaussian(rows * d, gen);
        std::vector<float> mu(d, 0.0f);
        x[c.bad_row * d + 3] = std::numeric_limits<float>::infinity();
        x[c.bad_row * d + 1] = 0.0f;
        std::vector<float> ref(arows * lda, 0.0f);
        literal_scatter(ref, lda, x.data(), rows, d, mu.data());
        for (bool serial : {false, true}) {
            const bool was = std::exchange(lodven::serial_only(), serial);
            std::vector<float> acc(arows * lda, 0.0f);
            lodven::pca_detail::scatter_rows(acc.data(), lda, x.data(), rows, d, mu.data(),
                                             lodven::has_avx2_fma());
            lodven::serial_only() = was;
            for (std::size_t l = 0; l < d; ++l)
                for (std::size_t j = l; j < d; ++j) {
                    const float a = acc[l * lda + j], b = ref[l * lda + j];
                    ASSERT_TRUE(std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
                                (std::isnan(a) && std::isnan(b)))
                        << "d=" << d << " serial=" << serial << " l=" << l << " j=" << j;
                }
            // The entries of feature 1 stay finite (skipped at the bad row).
            ASSERT_TRUE(std::isfinite(acc[1 * lda + 1]));
        }
    }
}

// Column sums against the row-order loop: bit for bit while the rows fit one
// block of 2048 (one task, so one running sum per column); within rounding
// beyond (task sums added).
TEST(PcaHelpers, ColumnSumsMatchDoubleLoop) {
    std::mt19937 gen(3);
    for (std::size_t d : {7, 16, 37, 100})
        for (std::size_t n : {1, 700, 2047, 2048, 2049, 20000}) {
            auto x = gaussian(n * d, gen, 100.0f);
            const auto s = lodven::column_sums(x.data(), n, d);
            for (std::size_t j = 0; j < d; ++j) {
                double ref = 0;
                for (std::size_t i = 0; i < n; ++i) ref += x[i * d + j];
                if (n <= 2048)
                    ASSERT_EQ(s[j], ref) << "d=" << d << " n=" << n << " j=" << j;
                else
                    ASSERT_NEAR(s[j], ref, 1e-9 * (1 + std::abs(ref))) << "d=" << d << " n=" << n;
            }
        }
    EXPECT_THROW(lodven::column_sums(nullptr, 3, 0), InternalFailure);
}

TEST(PcaHelpers, MatmulRowMajorTransposesAndChecksLengths) {
    // a (2 x 3), b (3 x 2): every transpose combination through stored forms.
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, at = {1, 4, 2, 5, 3, 6};
    const std::vector<float> b = {1, 0, 0, 1, 1, 1}, bt = {1, 0, 1, 0, 1, 1};
    const std::vector<float> want = {4, 5, 10, 11};
    for (int mode = 0; mode < 4; ++mode) {
        std::vector<float> c(4, 9.0f);
        lodven::matmul_row_major(mode & 1, mode & 2, 2, 2, 3, (mode & 1) ? at : a,
                                 (mode & 2) ? bt : b, c);
        EXPECT_EQ(c, want) << mode;
    }
    std::vector<float> c(4, 9.0f), short_c(3, 9.0f);
    EXPECT_THROW(lodven::matmul_row_major(false, false, 2, 2, 3, std::vector<float>(5), b, c),
                 InternalFailure);
    EXPECT_EQ(c[0], 9.0f);  // a is checked before c is touched
    EXPECT_THROW(lodven::matmul_row_major(false, false, 2, 2, 3, a, std::vector<float>(7), c),
                 InternalFailure);
    EXPECT_THROW(lodven::matmul_row_major(false, false, 2, 2, 3, a, b, short_c), InternalFailure);
    EXPECT_EQ(short_c, std::vector<float>(3, 0.0f));  // zero-filled before its length check
}

TEST(PcaHelpers, SubtractRowVector) {
    std::vector<float> m = {1, 2, 3, 4, 5, 6};
    const std::vector<float> v = {1, 2, 3, 100};
    lodven::subtract_row_vector(m, 3, v);
    EXPECT_EQ(m, (std::vector<float>{0, 0, 0, 3, 3, 3}));
    EXPECT_THROW(lodven::subtract_row_vector(m, 0, v), InternalFailure);
    EXPECT_THROW(lodven::subtract_row_vector(m, 5, v), InternalFailure);
}

TEST(PcaHelpers, SignRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> in, out;
        std::size_t d;
    };
    const Case cases[] = {
        {{0.9f, -0.9f}, {-0.9f, 0.9f}, 2},              // equal magnitudes: the later decides
        {{-0.9f, 0.9f}, {-0.9f, 0.9f}, 2},
        {{0.1f, -0.5f, 0.2f}, {-0.1f, 0.5f, -0.2f}, 3},
        {{-0.0f, 0.0f}, {-0.0f, 0.0f}, 2},              // zero at the best position: no flip
        {{-2.0f, -3.0f}, {2.0f, 3.0f}, 1},              // d = 1: each entry
        {{nan}, {nan}, 1},                              // d = 1: no NaN test
    };
    for (const Case& c : cases) {
        auto v = c.in;
        lodven::normalize_component_signs(v, v.size() / c.d, c.d);
        for (std::size_t i = 0; i < v.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(v[i]), std::bit_cast<std::uint32_t>(c.out[i]));
    }
    std::vector<float> bad = {0.5f, nan, 0.1f};
    EXPECT_THROW(lodven::normalize_component_signs(bad, 1, 3), InternalFailure);
}

TEST(PcaSolver, Choice) {
    using lodven::pca_detail::choose_solver;
    EXPECT_EQ(choose_solver(1000, 10, 5, "auto"), 0);
    EXPECT_EQ(choose_solver(100, 100, 5, "auto"), 2);
    EXPECT_EQ(choose_solver(1000, 600, 5, "auto"), 1);
    EXPECT_EQ(choose_solver(100000, 2049, 5, "auto"), 1);
    EXPECT_EQ(choose_solver(100000, 2048, 5, "auto"), 0);
    EXPECT_EQ(choose_solver(1000, 600, 600, "auto"), 2);
    EXPECT_EQ(choose_solver(10, 1000, 5, "exact"), 0);
    EXPECT_EQ(choose_solver(10, 10, 5, "randomized"), 1);
    EXPECT_EQ(choose_solver(1000, 10, 5, "AUTO"), 2);
    EXPECT_EQ(choose_solver(1000, 10, 5, "full"), 2);
}

// ---------------------------------------------------------------------------
// The fit against a double-precision SVD of the centred data.
// ---------------------------------------------------------------------------

struct Reference {
    Eigen::VectorXd s;
    Eigen::MatrixXd v;
    double total;
};

Reference reference_svd(const std::vector<float>& x, std::size_t n, std::size_t d) {
    Eigen::MatrixXd m(n, d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) m(i, j) = x[i * d + j];
    m.rowwise() -= m.colwise().mean();
    Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinV);
    return {svd.singularValues(), svd.matrixV(), m.squaredNorm()};
}

void check_fit(const lodven::PcaResult& r, const Reference& ref, std::size_t n, std::size_t d,
               std::size_t k, double rel, const char* what) {
    ASSERT_EQ(r.k, k);
    ASSERT_EQ(r.components.size(), k * d);
    const double w = n > 1 ? double(n - 1) : 1.0;
    for (std::size_t i = 0; i < k; ++i) {
        EXPECT_NEAR(r.singular_values[i], ref.s(i), rel * ref.s(0)) << what << " i=" << i;
        EXPECT_NEAR(r.explained_variance[i], ref.s(i) * ref.s(i) / w, 2 * rel * ref.s(0) * ref.s(0) / w)
            << what;
        EXPECT_NEAR(r.explained_variance_ratio[i], ref.s(i) * ref.s(i) / ref.total, 2 * rel) << what;
        // The axis up to sign, then the sign by the rule (largest magnitude
        // non-negative).
        double dot = 0, big = 0;
        for (std::size_t m = 0; m < d; ++m) {
            dot += r.components[i * d + m] * ref.v(m, i);
            if (std::fabs(r.components[i * d + m]) >= std::fabs(big)) big = r.components[i * d + m];
        }
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-3) << what << " i=" << i;
        EXPECT_GE(big, 0.0);
    }
}

TEST(PcaFit, ThreeSolversOnSteepAndFlatSpectra) {
    std::mt19937 gen(4);
    const std::size_t n = 3000, d = 24, k = 4;
    for (auto scale : {&steep, &flat}) {
        const auto x = spectrum_data(n, d, gen, scale);
        const Reference ref = reference_svd(x, n, d);
        const bool is_flat = scale == &flat;
        for (const char* solver : {"exact", "full", "randomized"}) {
            const auto r = lodven::compute_pca(x.data(), n, d, k, solver);
            // The sketch with one power step resolves a steep spectrum well;
            // on a flat one its values are only approximate.
            const bool rough = is_flat && std::string_view(solver) == "randomized";
            if (rough) {
                for (std::size_t i = 0; i < k; ++i) {
                    EXPECT_LE(r.singular_values[i], ref.s(0) * 1.0001);
                    EXPECT_GE(r.singular_values[i], ref.s(d - 1) * 0.9999);
                }
            } else {
                check_fit(r, ref, n, d, k, is_flat ? 2e-4 : 1e-4, solver);
            }
            for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(r.mean[j], 3.0 + j, 0.2);
        }
    }
}

TEST(PcaFit, WideScatterSplitsTilesOverTheChunks) {
    // d > 256 takes the chunk-ordered, tile-parallel accumulation.
    std::mt19937 gen(9);
    const std::size_t n = 1500, d = 300;
    const auto x = spectrum_data(n, d, gen, [](std::size_t t) { return 1.0 / (1.0 + double(t)); });
    const Reference ref = reference_svd(x, n, d);
    check_fit(lodven::compute_pca(x.data(), n, d, 3, "exact"), ref, n, d, 3, 2e-4, "exact wide");
}

TEST(PcaFit, RandomizedRatioIsRelativeToTheDataTotalVariance) {
    // 5 of 1000 isotropic dimensions: the ratio must be near 5/1000 scale,
    // not relative to the 15 computed values alone.
    std::mt19937 gen(5);
    const std::size_t n = 1000, d = 1000;
    const auto x = gaussian(n * d, gen);
    const auto r = lodven::compute_pca(x.data(), n, d, 5, "randomized");
    double total = 0;
    for (std::size_t j = 0; j < d; ++j) {
        double s = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) s += x[i * d + j];
        const double m = s / n;
        for (std::size_t i = 0; i < n; ++i) s2 += (x[i * d + j] - m) * (x[i * d + j] - m);
        total += s2 / (n - 1);
    }
    float sum = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(r.explained_variance_ratio[i], r.explained_variance[i] / total, 1e-6);
        sum += r.explained_variance_ratio[i];
    }
    EXPECT_LT(sum, 0.05f);
}

TEST(PcaFit, RandomizedTopValueOnSteepSmallProblems) {
    // 600 x 40 with a spectrum falling over many decades: squaring a float32
    // sketch loses the leading value; the orthonormalised sketch keeps it.
    std::mt19937 gen(6);
    for (int trial = 0; trial < 30; ++trial) {
        const auto x = spectrum_data(600, 40, gen, [](std::size_t t) { return std::pow(10.0, -double(t) / 2.0); });
        const Reference ref = reference_svd(x, 600, 40);
        const auto r = lodven::compute_pca(x.data(), 600, 40, 5, "randomized");
        EXPECT_NEAR(r.singular_values[0], ref.s(0), 1e-3 * ref.s(0)) << trial;
    }
}

TEST(PcaFit, EdgeShapes) {
    std::mt19937 gen(7);
    const auto x = gaussian(50 * 6, gen);
    // n_components 0: empty axes, full mean.
    auto r = lodven::compute_pca(x.data(), 50, 6, 0, "auto");
    EXPECT_EQ(r.k, 0u);
    EXPECT_TRUE(r.components.empty());
    EXPECT_EQ(r.mean.size(), 6u);
    // Above the rank: reduced to min(n, d).
    r = lodven::compute_pca(x.data(), 50, 6, 99, "full");
    EXPECT_EQ(r.k, 6u);
    // One sample: w = 1, values zero.
    r = lodven::compute_pca(x.data(), 1, 6, 3, "full");
    EXPECT_EQ(r.k, 1u);
    EXPECT_EQ(r.explained_variance[0], r.singular_values[0] * r.singular_values[0]);
    EXPECT_EQ(r.explained_variance_ratio[0], 0.0f);
    // "exact" with n < d keeps n values.
    r = lodven::compute_pca(x.data(), 4, 6, 10, "exact");
    EXPECT_EQ(r.k, 4u);
    // d = 1: the single entry is never negative.
    for (const char* s : {"exact", "full", "randomized"}) {
        r = lodven::compute_pca(x.data(), 50, 1, 1, s);
        EXPECT_EQ(r.components[0], 1.0f) << s;
    }
    EXPECT_THROW(lodven::compute_pca(x.data(), 0, 6, 1, "auto"), lodven::UserError);
    EXPECT_THROW(lodven::compute_pca(x.data(), 6, 0, 1, "auto"), lodven::UserError);
    // NaN: each path ends with an internal failure naming its decomposition.
    auto y = x;
    y[7] = std::nanf("");
    for (const char* s : {"exact", "full", "randomized"})
        EXPECT_THROW(lodven::compute_pca(y.data(), 50, 6, 2, s), InternalFailure) << s;
}

TEST(PcaProject, MatchesDefinitionAndCentresTrainingData) {
    std::mt19937 gen(8);
    const std::size_t n = 500, d = 9;
    const auto x = spectrum_data(n, d, gen, &steep);
    const auto r = lodven::compute_pca(x.data(), n, d, 3, "full");
    const auto y = lodven::pca_project(x.data(), n, d, r.mean.data(), d, r.components.data(), 3);
    ASSERT_EQ(y.size(), n * 3);
    for (std::size_t c = 0; c < 3; ++c) {
        double mean = 0;
        for (std::size_t i = 0; i < n; ++i) {
            double ref = 0;
            for (std::size_t l = 0; l < d; ++l)
                ref += (double(x[i * d + l]) - r.mean[l]) * r.components[c * d + l];
            ASSERT_NEAR(y[i * 3 + c], ref, 1e-3);
            mean += y[i * 3 + c];
        }
        EXPECT_NEAR(mean / n, 0.0, 1e-3);
    }
    EXPECT_TRUE(lodven::pca_project(x.data(), n, d, r.mean.data(), d, r.components.data(), 0).empty());
    EXPECT_THROW(lodven::pca_project(x.data(), n, d, r.mean.data(), d - 1, r.components.data(), 3),
                 InternalFailure);
}

}  // namespace
