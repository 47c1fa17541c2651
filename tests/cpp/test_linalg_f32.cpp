// Float32 linear algebra: the matrix product (both micro-kernels, every split, strided views) against a
// double-precision reference; thin SVD and the column orthonormalisation.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <random>
#include <variant>
#include <vector>

#include "kernels.hpp"
#include "linalg.hpp"
#include "pool.hpp"

namespace {

namespace la = lodven::linalg;
using la::DenseMatrix;
using la::MatMut;
using la::MatView;

// A row-major or column-major m x n buffer with a view onto it.
struct Mat {
    // Logical shape of the matrix. The buffer always holds exactly rows * cols floats with no
    // padding, so the tight strides below are rows for column-major storage and cols for row-major
    // storage.
    std::size_t rows, cols;
    bool col_major;
    std::vector<float> v;
    Mat(std::size_t r, std::size_t c, bool cm) : rows(r), cols(c), col_major(cm), v(r * c) {}
    // Column-major puts (i, j) at i + j * rows, and row-major puts it at i * cols + j. The checks
    // read c through this accessor, so they do not depend on c's layout.
    float& at(std::size_t i, std::size_t j) { return col_major ? v[i + j * rows] : v[i * cols + j]; }
    // The last two fields are the row stride then the column stride, the order reference() indexes
    // with. Column-major steps 1 between rows and rows between columns. Row-major is the reverse.
    MatView view() const {
        return col_major ? MatView{v.data(), rows, cols, 1, rows}
                         : MatView{v.data(), rows, cols, cols, 1};
    }
    // Same strides as view(), but writable, for the output operand.
    MatMut mut() {
        return col_major ? MatMut{v.data(), rows, cols, 1, rows}
                         : MatMut{v.data(), rows, cols, cols, 1};
    }
};

// Small integers: every product and partial sum is exact in float32, so
// the FMA kernel, the portable kernel and any split agree bit for bit.
void fill_ints(Mat& m, std::mt19937& gen) {
    // Entries lie in [-4, 4], so every product is at most 16. The deepest shape (k = 20000) bounds
    // any partial sum by 320000, well below 2^24, so float32 represents every intermediate
    // exactly.
    std::uniform_int_distribution<int> u(-4, 4);
    for (auto& x : m.v) x = static_cast<float>(u(gen));
}

// Multiplies through the raw strides of both views, so transposed or column-major operands work
// too. Accumulation is in double. The result is dense row-major, indexed i * b.cols + j.
std::vector<double> reference(const MatView& a, const MatView& b) {
    std::vector<double> c(a.rows * b.cols, 0.0);
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < b.cols; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < a.cols; ++k)
                s += double(a.data[i * a.rs + k * a.cs]) * double(b.data[k * b.rs + j * b.cs]);
            c[i * b.cols + j] = s;
        }
    return c;
}

// m and n are the output's rows and columns, and k is the shared depth: a is m x k, b is k x n.
struct Shape {
    std::size_t m, n, k;
};

// Each shape is tried with all eight layout combinations. Each combination goes through the pooled
// entry point and the serial one with each kernel. Exact equality is a fair test only because
// fill_ints keeps all arithmetic exact.
TEST(Matmul, ExactOnIntegersForEveryPathLayoutAndSplit) {
    std::mt19937 gen(5);
    // Shapes hitting partial register tiles, several packed slabs in every
    // direction, the depth split (small output, long depth) and the grid.
    const Shape shapes[] = {{1, 1, 1},   {5, 17, 3},    {6, 16, 256}, {7, 33, 257},
                            {121, 15, 9}, {40, 1030, 30}, {13, 20, 20000}, {700, 60, 100},
                            {60, 100, 3000}};
    for (const Shape& s : shapes)
        for (int layout = 0; layout < 8; ++layout) {
            // Bits 0, 1 and 2 of layout make a, b and c column-major respectively, so the eight
            // values cover every combination.
            Mat a(s.m, s.k, layout & 1), b(s.k, s.n, layout & 2), c(s.m, s.n, layout & 4);
            fill_ints(a, gen);
            fill_ints(b, gen);
            const auto ref = reference(a.view(), b.view());
            auto check = [&](const char* what) {
                for (std::size_t i = 0; i < s.m; ++i)
                    for (std::size_t j = 0; j < s.n; ++j)
                        ASSERT_EQ(c.at(i, j), ref[i * s.n + j])
                            << what << " m=" << s.m << " n=" << s.n << " k=" << s.k
                            << " layout=" << layout;
            };
            // Presetting c to 99 before every call shows that the three-argument form overwrites
            // the output. A stale or accumulated value would fail the exact comparison.
            std::fill(c.v.begin(), c.v.end(), 99.0f);
            la::matmul(c.mut(), a.view(), b.view());
            check("pool");
            std::fill(c.v.begin(), c.v.end(), 99.0f);
            // The last flag chooses the kernel. False is the run labelled portable, and true below
            // is the wide one.
            la::detail::matmul_serial(c.mut(), a.view(), b.view(), false, false);
            check("portable");
            // The wide kernel runs only when the CPU reports AVX2 and FMA; otherwise that check is
            // skipped without failing.
            if (lodven::has_avx2_fma()) {
                std::fill(c.v.begin(), c.v.end(), 99.0f);
                la::detail::matmul_serial(c.mut(), a.view(), b.view(), false, true);
                check("wide");
            }
        }
}

TEST(Matmul, AccumulateTransposedViewsAndEmptyDepth) {
    std::mt19937 gen(6);
    Mat a(50, 70, false), b(50, 30, false), c(70, 30, false);
    fill_ints(a, gen);
    fill_ints(b, gen);
    fill_ints(c, gen);
    // Keeps the original c, because the accumulating call must add to it rather than replace it.
    const Mat c0 = c;
    // t() turns the 50 x 70 a into a 70 x 50 operand, so the shapes agree with b (50 x 30) and c
    // (70 x 30). The trailing true makes the call add into c.
    la::matmul(c.mut(), a.view().t(), b.view(), true);  // c += a^T b
    const auto ref = reference(a.view().t(), b.view());
    // c is row-major like reference()'s output, so both use i * 30 + j. Depth 50 with entries up
    // to 4 keeps sums at most 800 plus c's own value, which is exact.
    for (std::size_t i = 0; i < 70; ++i)
        for (std::size_t j = 0; j < 30; ++j)
            ASSERT_EQ(c.v[i * 30 + j], c0.v[i * 30 + j] + ref[i * 30 + j]);
    // Depth 0: the product is zero, or c unchanged when accumulating.
    Mat e(3, 0, false), f(0, 4, false), g(3, 4, false);
    std::fill(g.v.begin(), g.v.end(), 7.0f);
    // With depth 0 the product is all zeros, so accumulating must leave every 7 in place.
    la::matmul(g.mut(), e.view(), f.view(), true);
    for (float x : g.v) ASSERT_EQ(x, 7.0f);
    // Without accumulation the same empty product must overwrite g with zeros.
    la::matmul(g.mut(), e.view(), f.view());
    for (float x : g.v) ASSERT_EQ(x, 0.0f);
    // Passing 3 x 0 as both operands puts inner dimensions 0 against 3, which must throw
    // InternalFailure rather than compute anything.
    EXPECT_THROW(la::matmul(g.mut(), e.view(), e.view()), lodven::InternalFailure);
}

// Gaussian data is no longer exact. The tolerance 1e-4 * 64 = 0.0064 grows with the depth of 64
// terms per entry.
TEST(Matmul, RealValuesCloseToReference) {
    std::mt19937 gen(7);
    std::normal_distribution<float> nd;
    Mat a(3000, 64, false), b(64, 50, true), c(3000, 50, false);
    for (auto& x : a.v) x = nd(gen);
    for (auto& x : b.v) x = nd(gen);
    la::matmul(c.mut(), a.view(), b.view());
    const auto ref = reference(a.view(), b.view());
    // Indexing c.v and ref by the same flat i is valid only because c is row-major, matching
    // reference()'s output layout.
    for (std::size_t i = 0; i < c.v.size(); ++i) ASSERT_NEAR(c.v[i], ref[i], 1e-4 * 64);
}

// ---------------------------------------------------------------------------
// thin_svd
// ---------------------------------------------------------------------------

DenseMatrix random_matrix(std::size_t r, std::size_t c, std::mt19937& gen, float scale = 1) {
    std::normal_distribution<float> nd;
    DenseMatrix m(r, c);
    // Standard normal entries multiplied by scale, written straight into the matrix's flat
    // storage.
    for (auto& x : m.data) x = nd(gen) * scale;
    return m;
}

// Checks a = u s v^T (or, without u, a^T a = v s^2 v^T), orthonormal v,
// values non-negative and non-increasing.
void check_svd(const DenseMatrix& a, const la::ThinSvd& svd, bool with_u, double tol) {
    // A thin SVD of an r x c matrix has min(r, c) singular values and V columns.
    const std::size_t r = std::min(a.rows, a.cols);
    ASSERT_EQ(svd.s.size(), r);
    for (std::size_t i = 0; i < r; ++i) {
        ASSERT_GE(svd.s[i], 0.0f);
        if (i) ASSERT_LE(svd.s[i], svd.s[i - 1]);
    }
    ASSERT_EQ(svd.v.rows, a.cols);
    ASSERT_EQ(svd.v.cols, r);
    // Tolerances become relative to the largest singular value when it exceeds 1, and stay
    // absolute below that.
    double scale = svd.s.empty() ? 1.0 : std::max(1.0, double(svd.s[0]));
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < r; ++j) {
            double dot = 0;
            // Each entry of V^T V is computed in double and must match the identity within tol.
            for (std::size_t t = 0; t < a.cols; ++t) dot += double(svd.v(t, i)) * svd.v(t, j);
            ASSERT_NEAR(dot, i == j ? 1.0 : 0.0, tol);
        }
    // ||a v_i|| = s_i, and with u: a v_i = s_i u_i.
    for (std::size_t i = 0; i < r; ++i) {
        double norm2 = 0;
        for (std::size_t row = 0; row < a.rows; ++row) {
            double av = 0;
            // av is row `row` of a times column i of V. Its squared sum gives ||a v_i||, and with
            // U requested each entry must also equal s_i times u(row, i).
            for (std::size_t t = 0; t < a.cols; ++t) av += double(a(row, t)) * svd.v(t, i);
            norm2 += av * av;
            if (with_u) ASSERT_NEAR(av, double(svd.s[i]) * svd.u(row, i), tol * scale);
        }
        // Without U, this norm check is the only thing tying the singular values to a itself.
        ASSERT_NEAR(std::sqrt(norm2), svd.s[i], tol * scale);
    }
}

TEST(ThinSvd, ShapesPathsAndFactors) {
    std::mt19937 gen(8);
    // Square, wide, small (Jacobi inside), tall through the R factor
    // (serial and blocked), tall with U requested.
    const std::pair<std::size_t, std::size_t> shapes[] = {{30, 30}, {20, 50}, {9, 4},
                                                          {400, 30}, {9000, 40}, {300, 20}};
    for (auto [r, c] : shapes) {
        const DenseMatrix a = random_matrix(r, c, gen);
        // Each shape is decomposed twice: once asking for V only, and once for both U and V.
        // check_svd tests U only when its bit was set.
        for (unsigned parts : {unsigned(la::kSvdV), unsigned(la::kSvdU | la::kSvdV)}) {
            auto res = la::thin_svd(a, parts);
            // thin_svd returns a variant holding either a ThinSvd or an SvdFailure, and these
            // inputs must all succeed.
            ASSERT_TRUE(std::holds_alternative<la::ThinSvd>(res));
            check_svd(a, std::get<la::ThinSvd>(res), parts & la::kSvdU, 2e-4);
        }
    }
}

TEST(ThinSvd, TallPathGivesTheSameValuesAsTheDirectOne) {
    std::mt19937 gen(9);
    const DenseMatrix a = random_matrix(5000, 24, gen);
    auto tall = std::get<la::ThinSvd>(la::thin_svd(a, la::kSvdV));
    // The same 5000 x 24 matrix, once with V only (the result named tall) and once with U as well
    // (named direct).
    auto direct = std::get<la::ThinSvd>(la::thin_svd(a, la::kSvdU | la::kSvdV));
    // Values must agree within 1e-4 of the largest one, so small values are only checked to that
    // absolute level.
    for (std::size_t i = 0; i < 24; ++i) ASSERT_NEAR(tall.s[i], direct.s[i], 1e-4 * direct.s[0]);
}

TEST(ThinSvd, EmptyRankDeficientAndNonFinite) {
    DenseMatrix e(0, 5);
    // With zero rows there are no singular values, yet V keeps a.cols rows and zero columns.
    auto r0 = std::get<la::ThinSvd>(la::thin_svd(e, la::kSvdV));
    EXPECT_TRUE(r0.s.empty());
    EXPECT_EQ(r0.v.rows, 5u);
    EXPECT_EQ(r0.v.cols, 0u);
    // Rank one: one value, the rest zero.
    DenseMatrix one(200, 6);
    for (std::size_t i = 0; i < 200; ++i)
        for (std::size_t j = 0; j < 6; ++j) one(i, j) = float(i % 7) * float(j + 1);
    auto r1 = std::get<la::ThinSvd>(la::thin_svd(one, la::kSvdV));
    EXPECT_GT(r1.s[0], 1.0f);
    // The five remaining values must fall below 1e-4 of the leading one, not to exactly zero.
    for (std::size_t i = 1; i < 6; ++i) EXPECT_LT(r1.s[i], 1e-4f * r1.s[0]);
    // Two row counts, so non-finite input is checked on both a short and a tall matrix.
    for (std::size_t rows : {5, 300}) {
        DenseMatrix bad(rows, 4);
        // A single NaN must be reported as the InvalidInput failure, not decomposed.
        bad(2, 1) = std::nanf("");
        auto res = la::thin_svd(bad, la::kSvdV);
        ASSERT_TRUE(std::holds_alternative<la::SvdFailure>(res));
        EXPECT_STREQ(la::svd_failure_name(std::get<la::SvdFailure>(res)), "InvalidInput");
        bad(2, 1) = INFINITY;
        // An infinity must fail too, even with parts 0, which requests neither U nor V.
        EXPECT_TRUE(std::holds_alternative<la::SvdFailure>(la::thin_svd(bad, 0)));
    }
    // svd_failure_name also maps the other failure value to its own name.
    EXPECT_STREQ(la::svd_failure_name(la::SvdFailure::NoConvergence), "NoConvergence");
}

// ---------------------------------------------------------------------------
// orthonormalize_columns
// ---------------------------------------------------------------------------

TEST(Orthonormalize, SpansTheColumnsAndIsOrthonormalEvenWhenIllConditioned) {
    std::mt19937 gen(10);
    std::normal_distribution<float> nd;
    for (std::size_t rows : {40, 3000, 40000}) {
        const std::size_t cols = 12;
        // Columns scaled from 1 down to 1e-9: a Gram matrix in float32
        // would lose the small ones entirely.
        std::vector<float> y(rows * cols);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j)
                y[i * cols + j] = nd(gen) * std::pow(10.0f, -float(j) * 9 / 11);
        for (std::size_t i = 0; i < rows; ++i) y[i * cols + 5] = 0.0f;  // one zero column
        std::vector<float> q = y;
        // Works in place on the row-major rows x cols buffer. y keeps the original for the span
        // check.
        la::orthonormalize_columns(q.data(), rows, cols);
        for (std::size_t a = 0; a < cols; ++a)
            for (std::size_t b = 0; b < cols; ++b) {
                double dot = 0;
                for (std::size_t i = 0; i < rows; ++i) dot += double(q[i * cols + a]) * q[i * cols + b];
                // All 12 columns are checked, so the zeroed column 5 must still come out as a unit
                // vector orthogonal to the rest.
                ASSERT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-5) << rows << " " << a << " " << b;
            }
        // Column 0 of y lies in the span: its residual after projection is tiny.
        std::vector<double> res(rows);
        for (std::size_t i = 0; i < rows; ++i) res[i] = y[i * cols];
        for (std::size_t a = 0; a < cols; ++a) {
            double dot = 0;
            for (std::size_t i = 0; i < rows; ++i) dot += double(q[i * cols + a]) * y[i * cols];
            // Removes column 0's component along each q column in turn, leaving the part of y's
            // first column outside the span.
            for (std::size_t i = 0; i < rows; ++i) res[i] -= dot * q[i * cols + a];
        }
        double r2 = 0, y2 = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            r2 += res[i] * res[i];
            y2 += double(y[i * cols]) * y[i * cols];
        }
        // The leftover must be under 1e-5 of column 0's own norm.
        EXPECT_LT(std::sqrt(r2 / y2), 1e-5);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// symmetric_top: the k eigenpairs of largest magnitude, against Eigen's full
// symmetric eigensolver on spectra built to be awkward: distinct, clustered
// (exactly repeated values, where only the invariant subspace is defined),
// indefinite (a negative value among the largest magnitudes), all zero, one
// by one, and a non-finite entry (declined).
// ---------------------------------------------------------------------------

namespace {

// Builds the symmetric matrix Q diag(values) Q^T, which has exactly the given spectrum up to
// rounding.
Eigen::MatrixXd with_spectrum(const std::vector<double>& values, std::mt19937& gen) {
    const auto n = static_cast<Eigen::Index>(values.size());
    std::normal_distribution<double> nd;
    Eigen::MatrixXd g(n, n);
    for (Eigen::Index i = 0; i < n * n; ++i) g.data()[i] = nd(gen);
    // The Q of a Householder QR of a square Gaussian matrix is an orthogonal n x n matrix, so the
    // conjugation keeps the eigenvalues.
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(g).householderQ();
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v(i) = values[static_cast<std::size_t>(i)];
    return q * v.asDiagonal() * q.transpose();
}

}  // namespace

TEST(SymmetricTop, LeadingEigenpairsAgainstTheFullSolver) {
    std::mt19937 gen(21);
    struct Case {
        const char* name;
        std::vector<double> spectrum;
        std::size_t k;
    };
    std::vector<double> decaying(60), flat(40, 1.0), clustered(50);
    // decaying is 0.8^i. nearly flat is 1 + 1e-7 i. clustered has five 7s, fifteen 2s and thirty
    // zeros.
    for (std::size_t i = 0; i < decaying.size(); ++i) decaying[i] = std::pow(0.8, double(i));
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] += 1e-7 * double(i);
    for (std::size_t i = 0; i < clustered.size(); ++i) clustered[i] = i < 5 ? 7.0 : i < 20 ? 2.0 : 0.0;
    const std::vector<Case> cases = {
        {"decaying", decaying, 10},
        {"nearly flat", flat, 12},
        {"clusters and a null space", clustered, 25},
        {"indefinite", {5.0, -6.0, 1.0, -0.5, 3.0, 0.0, 2.0}, 4},
        {"zero", std::vector<double>(9, 0.0), 3},
        {"one by one", {-2.5}, 1},
        {"k = 0", decaying, 0},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.spectrum.size(), k = c.k;
        const Eigen::MatrixXd a = with_spectrum(c.spectrum, gen);
        // Only the lower triangle, column-major with leading dimension n, is filled. The NaN upper
        // triangle would poison the result if it were read.
        std::vector<double> lower(n * n, std::nan(""));  // the upper triangle is never read
        for (std::size_t col = 0; col < n; ++col)
            for (std::size_t r = col; r < n; ++r)
                lower[col * n + r] = a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(col));
        lodven::linalg::SymmetricTop top;
        // symmetric_top reports success as a bool and fills top. Every finite case here must
        // succeed.
        ASSERT_TRUE(lodven::linalg::symmetric_top(lower.data(), n, n, k, top)) << c.name;
        std::vector<double> expect(c.spectrum);
        std::stable_sort(expect.begin(), expect.end(),
                         [](double x, double y) { return std::fabs(x) > std::fabs(y); });
        // All n eigenvalues come back, but only k eigenvectors, stored as an n x k matrix.
        ASSERT_EQ(top.values.size(), n);
        ASSERT_EQ(top.vectors.rows, n);
        ASSERT_EQ(top.vectors.cols, k);
        const double scale = std::max(1.0, std::fabs(expect[0]));
        // Values are checked to double accuracy, 1e-12 of the largest magnitude, which is floored
        // at 1.
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(top.values[i], expect[i], 1e-12 * scale) << c.name << " value " << i;
        // Each vector: unit, an eigenvector of its value, orthogonal to the
        // others (float32 storage bounds the accuracy).
        Eigen::MatrixXd v(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(k));
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t i = 0; i < n; ++i)
                v(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = top.vectors(i, j);
        // The size checks above still apply for k = 0. Only the vector checks are skipped.
        if (k == 0) continue;
        const Eigen::MatrixXd gram = v.transpose() * v;
        EXPECT_LT((gram - Eigen::MatrixXd::Identity(gram.rows(), gram.cols())).cwiseAbs().maxCoeff(),
                  1e-6)
            << c.name;
        for (std::size_t j = 0; j < k; ++j) {
            const auto jj = static_cast<Eigen::Index>(j);
            // A residual test rather than a comparison with Eigen's vectors. Within a repeated
            // eigenvalue any orthonormal basis of its subspace passes, which is all that is
            // defined there.
            const double res = (a * v.col(jj) - top.values[j] * v.col(jj)).norm();
            EXPECT_LT(res, 1e-6 * scale) << c.name << " vector " << j;
        }
    }
}

TEST(SymmetricTop, NonFiniteMatrixIsDeclined) {
    std::vector<double> a = {4.0, 1.0, 1.0, 3.0};
    // Index 1 in column-major order is entry (1, 0), which lies in the lower triangle, so it is
    // actually read.
    a[1] = std::numeric_limits<double>::infinity();
    lodven::linalg::SymmetricTop top;
    EXPECT_FALSE(lodven::linalg::symmetric_top(a.data(), 2, 2, 1, top));
    a[1] = std::nan("");
    // A NaN must be declined as well, with a different k.
    EXPECT_FALSE(lodven::linalg::symmetric_top(a.data(), 2, 2, 2, top));
}

// A size whose reduction runs its sweeps in several column blocks on the
// pool (trailing sizes from 160 up), then in one: the same bits from the
// wide and the portable kernels, with and without the pool's workers, and
// the eigenpairs still accurate. The leading dimension exceeds n and k
// leaves a partial group of columns in the back-transformation.
TEST(SymmetricTop, SameBitsOnEveryPathAndPoolSize) {
    // lda = 303 leaves three padding rows per column. k = 21 is the number of eigenpairs kept.
    const std::size_t n = 300, lda = 303, k = 21;
    std::mt19937 gen(5);
    std::vector<double> spectrum(n);
    // Values are 40 * 0.97^i, with every seventh replaced by 0.5. 0.97^20 * 40 is about 21.8, so
    // the three 25s rank inside the 21 wanted.
    for (std::size_t i = 0; i < n; ++i) spectrum[i] = i % 7 == 3 ? 0.5 : 40.0 * std::pow(0.97, double(i));
    spectrum[11] = -30.0;
    spectrum[15] = spectrum[16] = spectrum[18] = 25.0;  // a cluster among the wanted
    const Eigen::MatrixXd a = with_spectrum(spectrum, gen);
    // The padding rows and upper triangle are NaN, so any read of them would show up in the
    // results.
    std::vector<double> lower(lda * n, std::nan(""));
    for (std::size_t col = 0; col < n; ++col)
        for (std::size_t r = col; r < n; ++r)
            lower[col * lda + r] = a(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(col));

    std::vector<lodven::linalg::SymmetricTop> runs;
    for (bool wide : {false, true}) {
        if (wide && !lodven::has_avx2_fma()) continue;
        for (bool serial : {false, true}) {
            // A fresh copy per run, so every run starts from identical input whatever the call
            // does to the writable buffer.
            std::vector<double> work(lower);
            // serial_only() returns a modifiable flag. exchange sets it for this run and keeps the
            // old value to restore right after the call.
            const bool was = std::exchange(lodven::serial_only(), serial);
            lodven::linalg::SymmetricTop top;
            const bool ok = lodven::linalg::detail::symmetric_top(work.data(), n, lda, k, top, wide);
            lodven::serial_only() = was;
            ASSERT_TRUE(ok) << "wide=" << wide << " serial=" << serial;
            runs.push_back(std::move(top));
        }
    }
    // The first run is the reference: the portable kernel with the pool in use.
    const auto& ref = runs.front();
    for (const auto& run : runs) {
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(run.values[i]),
                      std::bit_cast<std::uint64_t>(ref.values[i])) << "value " << i;
        for (std::size_t i = 0; i < n * k; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(run.vectors.data[i]),
                      std::bit_cast<std::uint32_t>(ref.vectors.data[i])) << "vector entry " << i;
    }
    std::vector<double> expect(spectrum);
    std::stable_sort(expect.begin(), expect.end(),
                     [](double x, double y) { return std::fabs(x) > std::fabs(y); });
    // The shared result must also be accurate: values within 1e-12 of the largest magnitude 40.
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(ref.values[i], expect[i], 1e-12 * 40.0) << i;
    for (std::size_t j = 0; j < k; ++j) {
        Eigen::VectorXd v(static_cast<Eigen::Index>(n));
        for (std::size_t i = 0; i < n; ++i) v(static_cast<Eigen::Index>(i)) = ref.vectors(i, j);
        // Each of the k vectors must satisfy A v = lambda v within 1e-6 * 40, since the vectors
        // are stored in float32.
        EXPECT_LT((a * v - ref.values[j] * v).norm(), 1e-6 * 40.0) << "vector " << j;
    }
}

// The root-free iteration against Eigen's implicit QL on tridiagonal
// matrices that split, grade, repeat, cancel and sit near the ends of the
// float64 range (where each block is scaled before its entries are squared).
TEST(TridiagonalValues, AgainstImplicitQl) {
    std::mt19937 gen(9);
    std::normal_distribution<double> nd;
    struct Case {
        const char* name;
        std::vector<double> d, e;
    };
    std::vector<Case> cases;
    for (std::size_t n : {1, 2, 3, 7, 64, 300}) {
        // A tridiagonal of order n has n - 1 off-diagonal entries. The guard avoids wrapping when
        // n is zero.
        Case c{"random", std::vector<double>(n), std::vector<double>(n > 0 ? n - 1 : 0)};
        for (auto& x : c.d) x = nd(gen);
        for (auto& x : c.e) x = nd(gen);
        cases.push_back(c);
    }
    {
        Case c{"graded", std::vector<double>(40), std::vector<double>(39)};
        for (std::size_t i = 0; i < 40; ++i) c.d[i] = std::pow(10.0, -double(i) / 3.0);
        // The diagonal falls from 1 to 10^-13 over 40 entries, with off-diagonals half the
        // neighbouring diagonal.
        for (std::size_t i = 0; i < 39; ++i) c.e[i] = 0.5 * std::pow(10.0, -double(i) / 3.0);
        cases.push_back(c);
        std::reverse(c.d.begin(), c.d.end());  // the other end first: QR instead of QL
        std::reverse(c.e.begin(), c.e.end());
        c.name = "graded upwards";
        cases.push_back(c);
    }
    // Zero off-diagonals split the matrix into independent blocks. 1e-300 is a coupling tiny
    // enough to test the splitting decision.
    cases.push_back({"split with zero blocks", {1, 2, 0, 0, 5, 3, 3}, {0.5, 0, 0, 0, 1e-300, 2}});
    cases.push_back({"Wilkinson 21", std::vector<double>(21), std::vector<double>(20, 1.0)});
    // d = |10 - i| with unit off-diagonals, a standard matrix whose eigenvalues come in nearly
    // equal pairs.
    for (std::size_t i = 0; i < 21; ++i) cases.back().d[i] = std::fabs(10.0 - double(i));
    cases.push_back({"repeated", std::vector<double>(30, 2.0), std::vector<double>(29, 1e-9)});
    cases.push_back({"zero", std::vector<double>(5, 0.0), std::vector<double>(4, 0.0)});
    // Squaring 1e250 would reach 1e500, beyond double range, and 1e-250 squared would underflow.
    // These cases test the per-block scaling.
    for (double scale : {1e250, 1e-250}) {
        Case c{scale > 1 ? "huge" : "tiny", std::vector<double>(25), std::vector<double>(24)};
        for (auto& x : c.d) x = scale * nd(gen);
        for (auto& x : c.e) x = scale * nd(gen);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        const std::size_t n = c.d.size();
        // Copies, because the call receives d and e writable and the values are read back from d.
        std::vector<double> d(c.d), e(c.e);
        // On success d holds the eigenvalues in the same ascending order as Eigen's solver, since
        // they are compared index by index.
        ASSERT_TRUE(lodven::linalg::detail::tridiagonal_values(d.data(), e.data(), n)) << c.name;
        Eigen::MatrixXd t = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const auto ii = static_cast<Eigen::Index>(i);
            t(ii, ii) = c.d[i];
            // The full symmetric tridiagonal for Eigen is built from the untouched case data, not
            // from the overwritten copies.
            if (i + 1 < n) t(ii + 1, ii) = t(ii, ii + 1) = c.e[i];
        }
        const Eigen::VectorXd ref = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(t, Eigen::EigenvaluesOnly).eigenvalues();
        // The tolerance is based on the largest eigenvalue magnitude. It is floored at the
        // smallest normal double so the all-zero case still has a positive, tiny bound.
        const double scale = std::max(ref.cwiseAbs().maxCoeff(), std::numeric_limits<double>::min());
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(d[i], ref(static_cast<Eigen::Index>(i)), 1e-13 * scale) << c.name << " " << i;
    }
}
