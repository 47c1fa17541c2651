// Incremental PCA: the model against a double-precision twin of the update
// over several batches, its edge shapes, and that a failed batch changes
// nothing.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "incremental_pca.hpp"

namespace {

using lodven::IncrementalPca;

std::vector<float> batch(std::size_t n, std::size_t d, std::mt19937& gen) {
    std::normal_distribution<float> nd;
    std::vector<float> v(n * d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) v[i * d + j] = nd(gen) * float(d - j) + float(j);
    return v;
}

// The same update in float64 with Eigen: mean, correction row, stacked SVD.
struct Twin {
    std::size_t k, d, seen = 0;
    Eigen::VectorXd mean;
    Eigen::MatrixXd comps;  // k x d
    Eigen::VectorXd sv;
    Twin(std::size_t k_, std::size_t d_)
        : k(k_), d(d_), mean(Eigen::VectorXd::Zero(d_)), comps(Eigen::MatrixXd::Zero(k_, d_)),
          sv(Eigen::VectorXd::Zero(k_)) {}
    void fit(const std::vector<float>& x, std::size_t b) {
        Eigen::MatrixXd xb(b, d);
        for (std::size_t i = 0; i < b; ++i)
            for (std::size_t j = 0; j < d; ++j) xb(i, j) = x[i * d + j];
        const Eigen::VectorXd bm = xb.colwise().mean();
        const std::size_t head = seen ? k : 0;
        Eigen::MatrixXd m(head + b + (seen ? 1 : 0), d);
        for (std::size_t j = 0; j < head; ++j) m.row(j) = sv(j) * comps.row(j);
        m.middleRows(head, b) = xb.rowwise() - bm.transpose();
        Eigen::VectorXd nm = bm;
        if (seen) {
            const double xs = double(seen), c = double(b), t = xs + c;
            m.row(head + b) = (mean - bm).transpose() * std::sqrt(xs * c / t);
            nm = (c / t) * bm + (xs / t) * mean;
        }
        Eigen::BDCSVD<Eigen::MatrixXd> svd(m, Eigen::ComputeThinV);
        const std::size_t kk = std::min({std::size_t(m.rows()), k, d});
        comps.setZero();
        sv.setZero();
        for (std::size_t j = 0; j < kk; ++j) {
            sv(j) = svd.singularValues()(j);
            comps.row(j) = svd.matrixV().col(j).transpose();
        }
        mean = nm;
        seen += b;
    }
};

// Batches of at least d stacked rows go through the eigenvectors of the
// float64 Gram matrix, short batches (3 rows) through the SVD of the stacked
// rows; a constant feature and a repeated one make the Gram matrix singular
// (a null space next to the leading axes).
TEST(IncrementalPca, MatchesDoublePrecisionTwinOverBatches) {
    for (const bool singular : {false, true}) {
        std::mt19937 gen(1);
        const std::size_t d = 12, k = 4;
        IncrementalPca model(k, d);
        Twin twin(k, d);
        for (std::size_t b : {50, 120, 3, 200, 77}) {
            auto x = batch(b, d, gen);
            if (singular)
                for (std::size_t i = 0; i < b; ++i) {
                    x[i * d + 5] = 2.0f;
                    x[i * d + 7] = x[i * d + 3];
                }
            model.partial_fit(x.data(), b, d);
            twin.fit(x, b);
        }
        EXPECT_EQ(model.n_samples_seen(), 450u);
        for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(model.mean()[j], twin.mean(j), 1e-4);
        for (std::size_t c = 0; c < k; ++c) {
            EXPECT_NEAR(model.singular_values()[c], twin.sv(c), 1e-4 * twin.sv(0))
                << "singular=" << singular;
            double dot = 0;
            for (std::size_t j = 0; j < d; ++j)
                dot += model.components()[c * d + j] * twin.comps(c, j);
            EXPECT_NEAR(std::fabs(dot), 1.0, 1e-3) << c << " singular=" << singular;
        }
    }
}

TEST(IncrementalPca, EdgeShapesAndFailures) {
    std::mt19937 gen(2);
    // A first batch of 2 rows with 3 axes: the third stays zero.
    IncrementalPca m(3, 5);
    auto x = batch(2, 5, gen);
    m.partial_fit(x.data(), 2, 5);
    EXPECT_EQ(m.singular_values()[2], 0.0f);
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(m.components()[2 * 5 + j], 0.0f);
    EXPECT_GT(m.singular_values()[0], 0.0f);

    // Wrong width: ValueError, nothing changed.
    EXPECT_THROW(m.partial_fit(x.data(), 1, 4), lodven::UserError);
    EXPECT_EQ(m.n_samples_seen(), 2u);

    // Empty batch: nothing changes (no NaN mean).
    const auto mean0 = m.mean();
    m.partial_fit(nullptr, 0, 5);
    EXPECT_EQ(m.n_samples_seen(), 2u);
    EXPECT_EQ(m.mean(), mean0);

    // A batch whose decomposition fails (NaN): ValueError, model unchanged.
    const auto comps0 = m.components();
    auto bad = batch(4, 5, gen);
    bad[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(m.partial_fit(bad.data(), 4, 5), lodven::UserError);
    EXPECT_EQ(m.n_samples_seen(), 2u);
    EXPECT_EQ(m.mean(), mean0);
    EXPECT_EQ(m.components(), comps0);

    // More axes than features: rows past n_features stay zero.
    IncrementalPca wide(6, 3);
    x = batch(10, 3, gen);
    wide.partial_fit(x.data(), 10, 3);
    wide.partial_fit(x.data(), 10, 3);
    for (std::size_t c = 3; c < 6; ++c) EXPECT_EQ(wide.singular_values()[c], 0.0f);

    // No axes: the mean and count still move.
    IncrementalPca none(0, 3);
    none.partial_fit(x.data(), 10, 3);
    none.partial_fit(x.data(), 10, 3);
    EXPECT_EQ(none.n_samples_seen(), 20u);
    EXPECT_TRUE(none.components().empty());

    // No features: an internal failure, the count unchanged.
    IncrementalPca zero(2, 0);
    EXPECT_THROW(zero.partial_fit(x.data(), 3, 0), lodven::InternalFailure);
    EXPECT_EQ(zero.n_samples_seen(), 0u);
}

TEST(IncrementalPca, TwoBatchesGiveTheMeanOfAllRows) {
    std::mt19937 gen(3);
    const auto a = batch(100, 6, gen), b = batch(100, 6, gen);
    IncrementalPca m(2, 6);
    m.partial_fit(a.data(), 100, 6);
    m.partial_fit(b.data(), 100, 6);
    for (std::size_t j = 0; j < 6; ++j) {
        double s = 0;
        for (std::size_t i = 0; i < 100; ++i) s += double(a[i * 6 + j]) + b[i * 6 + j];
        EXPECT_NEAR(m.mean()[j], s / 200, 1e-4);
    }
}

TEST(IncrementalPca, SignRuleTakesTheFirstOfEqualMagnitudes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float a[] = {-0.9f, 0.9f};
    lodven::normalize_first_largest_sign(a, 2);
    EXPECT_EQ(a[0], 0.9f);
    EXPECT_EQ(a[1], -0.9f);
    float b[] = {0.1f, -0.5f, 0.5f};
    lodven::normalize_first_largest_sign(b, 3);
    EXPECT_EQ(b[1], 0.5f);
    float c[] = {nan, -0.0f, -1.0f};  // NaN never wins
    lodven::normalize_first_largest_sign(c, 3);
    EXPECT_EQ(c[2], 1.0f);
    float z[] = {-0.0f, nan};  // zeros and NaN keep position 0: -0 is not below 0
    lodven::normalize_first_largest_sign(z, 2);
    EXPECT_TRUE(std::signbit(z[0]));
}

}  // namespace
