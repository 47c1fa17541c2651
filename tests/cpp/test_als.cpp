// ALS internals: each row solver against a double-precision solve of the same
// normal equations (Eigen), the Cholesky kernels, Anderson's bordered system,
// the top-N selection rules, the score and Gram kernels.
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "als.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "rng.hpp"

namespace {

using namespace lodven;

// Quiet NaN and infinity, used below to feed non-finite values into the Cholesky, scan,
// scaled-addition, bias and top-N tests.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Row-major rows x cols matrix of values uniform in [-scale, scale]. The same seed always gives
// the same matrix, so every test is repeatable, and random_matrix(1, n, ...) doubles as a vector.
// Tests that need two unrelated inputs pass different seeds (for example n + 40 and n + 41),
// because equal seeds would give equal streams.
Vec<float> random_matrix(std::size_t rows, std::size_t cols, unsigned seed, float scale = 1.0f) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    Vec<float> m(rows * cols);
    for (auto& v : m) v = u(g);
    return m;
}

// A one-row problem: the row has entries (ids, vals) against `other`.
struct RowProblem {
    // n_other is the number of rows in `other` (the opposite side's factors). The factors default
    // is replaced by the constructor argument.
    std::size_t n_other = 40, factors = 8;
    Vec<float> other;
    // CSR offsets for a single row, {0, 6} after construction. Several tests overwrite it to make
    // the row empty or malformed.
    std::vector<std::int64_t> indptr;
    // Entries of the row: every id must index a row of `other`, so it must lie in [0, n_other).
    // The six ids are distinct.
    std::vector<std::int32_t> ids;
    std::vector<float> vals;
    // other^T other, factors x factors, built by the constructor from `other`. The weighted eALS
    // test replaces it with the weighted Gram matrix.
    Vec<float> gram;
    // Confidence of an entry is 1 + alpha * value, as exact() uses it; for example, value 4 gives
    // 1 + 2 * 4 = 9.
    float lambda = 0.1f, alpha = 2.0f;

    // Order matters: `other` must be filled before the Gram matrix is built from it. The scale 0.5
    // keeps the factors small, so the normal matrix stays well conditioned.
    explicit RowProblem(unsigned seed, std::size_t factors_ = 8) : factors(factors_) {
        other = random_matrix(n_other, factors, seed, 0.5f);
        ids = {3, 17, 5, 29, 11, 38};
        vals = {1.0f, 4.0f, 2.0f, 0.5f, 3.0f, 1.0f};
        indptr = {0, static_cast<std::int64_t>(ids.size())};
        gram = gram_matrix(other, n_other, factors);
    }
    // Bundles this problem's arrays into a solver context. The iteration limits of 100 (CG) and
    // 500 (eALS) are high enough to reach the tolerances of RowMatchesDoublePrecisionSolve. With
    // no weights, eALS runs unweighted.
    AlsRowContext ctx(OptSpan weights = std::nullopt) const {
        AlsRowContext c;
        c.rows = InteractionView{indptr, ids, vals};
        c.other = other;
        c.n_other = n_other;
        c.gram = gram;
        c.regularization = lambda;
        c.alpha = alpha;
        c.cg_iters = 100;
        c.eals_iters = 500;
        c.item_weights = weights;
        c.factors = factors;
        return c;
    }
    // The exact solution in double precision. With weights Q (eALS), the
    // missing-data term of every item is weighted and the observed entries
    // carry c - Q: (sum_i Q_i y y^T + lambda I + sum_k (c_k - Q_k) y y^T) x = sum c_k y.
    Eigen::VectorXd exact(const std::vector<float>* weights = nullptr) const {
        // Builds A and b in double precision and solves with LDLT. A is positive definite through
        // the lambda term, and every observed c - q is >= 0 when q is 1.
        const auto F = static_cast<Eigen::Index>(factors);
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(F, F);
        Eigen::VectorXd b = Eigen::VectorXd::Zero(F);
        for (std::size_t i = 0; i < n_other; ++i) {
            Eigen::VectorXd y(F);
            for (Eigen::Index f = 0; f < F; ++f) y[f] = other[i * factors + f];
            // Without weights q is 1, so the observed term below reduces to alpha * value; for
            // example, value 4 adds 8 y y^T.
            const double q = weights ? (*weights)[i] : 1.0;
            A += q * y * y.transpose();
        }
        A += lambda * Eigen::MatrixXd::Identity(F, F);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            Eigen::VectorXd y(F);
            for (Eigen::Index f = 0; f < F; ++f) y[f] = other[ids[k] * factors + f];
            // Confidence as the solvers use it: value 1 gives 3, and value 0.5 gives 2 (with alpha
            // 2).
            const double c = 1.0 + double(alpha) * vals[k];
            const double q = weights ? (*weights)[ids[k]] : 1.0;
            A += (c - q) * y * y.transpose();
            b += c * y;
        }
        // The right side holds only observed entries, so a row without entries would give the zero
        // vector.
        return A.ldlt().solve(b);
    }
};

// Largest absolute coefficient error divided by the largest absolute reference coefficient. This
// is one scale for the whole vector, so small coefficients may carry a larger per-entry error.
double max_rel_err(const Vec<float>& x, const Eigen::VectorXd& ref) {
    double err = 0, scale = ref.cwiseAbs().maxCoeff();
    for (Eigen::Index f = 0; f < ref.size(); ++f)
        err = std::max(err, std::abs(double(x[f]) - ref[f]));
    return err / scale;
}

using Solver = void (*)(std::span<float>, std::size_t, const AlsRowContext&);

// One solver under test: `name` labels the instantiated tests, and `tol` bounds max_rel_err. The
// direct Cholesky solve gets the tighter bound (1e-5 against 1e-4 for the iterative solvers).
struct SolverCase {
    const char* name;
    Solver solve;
    double tol;
};

// Each TEST_P below runs once per SolverCase in INSTANTIATE_TEST_SUITE_P.
class AlsSolverTest : public ::testing::TestWithParam<SolverCase> {};

// Factor counts 8, 13 and 32 cover both multiples of 8 and a count with a remainder. Each size
// gets its own seed (7 + factors). The start vector is small random data rather than zero, so a
// solver that ignored it would still have to converge.
TEST_P(AlsSolverTest, RowMatchesDoublePrecisionSolve) {
    for (std::size_t factors : {8, 13, 32}) {
        RowProblem p(7 + factors, factors);
        Vec<float> x = random_matrix(1, factors, 99, 0.1f);
        GetParam().solve(x, 0, p.ctx());
        EXPECT_LT(max_rel_err(x, p.exact()), GetParam().tol) << "factors " << factors;
    }
}

// An empty row must come out exactly zero whatever the start (0.7 here) and whatever the iteration
// limit. This holds even at zero iterations, unlike ZeroIterationsKeepTheStart, where a non-empty
// row keeps its start.
TEST_P(AlsSolverTest, RowWithoutEntriesBecomesZero) {
    RowProblem p(3);
    p.indptr = {0, 0};
    for (std::size_t it : {0, 5}) {
        AlsRowContext c = p.ctx();
        c.cg_iters = it;
        c.eals_iters = it;
        Vec<float> x(p.factors, 0.7f);
        GetParam().solve(x, 0, c);
        for (float v : x) EXPECT_EQ(v, 0.0f);
    }
}

// With offsets {0, 2, 5, 6}, row 1 owns entries 2..4 and row 2 owns entry 5. first_row = 1 maps
// the two output rows onto them. Each output row is compared bit for bit with a one-row problem
// built from the same slice, so a row's result must not depend on the rows solved next to it.
TEST_P(AlsSolverTest, SeveralRowsSolvedIndependently) {
    // Rows 1 and 2 of a three-row CSR (row 0 skipped by first_row).
    RowProblem p(11);
    std::vector<std::int64_t> indptr = {0, 2, 5, 6};
    InteractionView rows{indptr, p.ids, p.vals};
    AlsRowContext c = p.ctx();
    c.rows = rows;
    Vec<float> two(2 * p.factors, 0.0f);
    GetParam().solve(two, 1, c);
    for (std::size_t r = 0; r < 2; ++r) {
        RowProblem q(11);
        // For r = 0 the slice is [2, 5); for r = 1 it is [5, 6).
        q.ids.assign(p.ids.begin() + indptr[r + 1], p.ids.begin() + indptr[r + 2]);
        q.vals.assign(p.vals.begin() + indptr[r + 1], p.vals.begin() + indptr[r + 2]);
        q.indptr = {0, static_cast<std::int64_t>(q.ids.size())};
        Vec<float> one(p.factors, 0.0f);
        GetParam().solve(one, 0, q.ctx());
        for (std::size_t f = 0; f < p.factors; ++f) EXPECT_EQ(two[r * p.factors + f], one[f]);
    }
}

// Every malformed input must raise InternalFailure rather than read out of range. Each block
// copies the valid problem p, so exactly one defect is present at a time.
TEST_P(AlsSolverTest, BadIdsAndOffsetsAreInternalFailures) {
    RowProblem p(5);
    Vec<float> x(p.factors, 0.0f);
    {
        RowProblem q = p;
        // n_other is 40, the first id past the last row of `other`.
        q.ids[2] = static_cast<std::int32_t>(q.n_other);
        EXPECT_THROW(GetParam().solve(x, 0, q.ctx()), InternalFailure);
        q.ids[2] = -1;
        EXPECT_THROW(GetParam().solve(x, 0, q.ctx()), InternalFailure);
    }
    {
        RowProblem q = p;
        q.indptr = {0, 100};  // past the end of indices and data
        EXPECT_THROW(GetParam().solve(x, 0, q.ctx()), InternalFailure);
        // A single offset gives no end for row 0.
        q.indptr = {0};  // shorter than rows + 1
        EXPECT_THROW(GetParam().solve(x, 0, q.ctx()), InternalFailure);
        q.indptr = {0, -1};  // a negative offset reads as a huge one
        EXPECT_THROW(GetParam().solve(x, 0, q.ctx()), InternalFailure);
    }
    {
        RowProblem q = p;
        // The offsets still claim six entries while only three values exist.
        q.vals.resize(3);  // data shorter than the row
        EXPECT_THROW(GetParam().solve(x, 0, q.ctx()), InternalFailure);
    }
}

// The lambda names each instance after its case ("cg", "eals", "cholesky").
INSTANTIATE_TEST_SUITE_P(
    Solvers, AlsSolverTest,
    ::testing::Values(SolverCase{"cg", &als_solve_rows_cg, 1e-4},
                      SolverCase{"eals", &als_solve_rows_eals, 1e-4},
                      SolverCase{"cholesky", &als_solve_rows_cholesky, 1e-5}),
    [](const auto& info) { return std::string(info.param.name); });

// The solvers disagree on a start offset above the end: Cholesky treats the row as empty and
// writes zeros over the 0.5 start, while CG and eALS throw. A change to range checking must keep
// both behaviours.
TEST(AlsSolvers, ReversedOffsetsEmptyForCholeskyFailureForOthers) {
    RowProblem p(4);
    p.indptr = {-1, 3};  // start reads as 2^64 - 1, above the end
    Vec<float> x(p.factors, 0.5f);
    als_solve_rows_cholesky(x, 0, p.ctx());
    for (float v : x) EXPECT_EQ(v, 0.0f);
    EXPECT_THROW(als_solve_rows_cg(x, 0, p.ctx()), InternalFailure);
    EXPECT_THROW(als_solve_rows_eals(x, 0, p.ctx()), InternalFailure);
}

// For a non-empty row, zero iterations must return the start vector bit for bit. eALS receives the
// output of the CG call, which the first check has shown is still the start.
TEST(AlsSolvers, ZeroIterationsKeepTheStart) {
    RowProblem p(6);
    AlsRowContext c = p.ctx();
    c.cg_iters = 0;
    c.eals_iters = 0;
    Vec<float> start = random_matrix(1, p.factors, 5);
    Vec<float> x = start;
    als_solve_rows_cg(x, 0, c);
    EXPECT_EQ(x, start);
    als_solve_rows_eals(x, 0, c);
    EXPECT_EQ(x, start);
}

TEST(AlsSolvers, CgLeavesAnExactSolutionUnchanged) {
    RowProblem p(8);
    // The double solution rounded to float serves as the start, so CG must stop before taking any
    // step.
    Eigen::VectorXd ref = p.exact();
    Vec<float> x(p.factors);
    for (std::size_t f = 0; f < p.factors; ++f) x[f] = float(ref[f]);
    // Its residual is far below the 1e-10 relative threshold: left as is.
    Vec<float> before = x;
    als_solve_rows_cg(x, 0, p.ctx());
    EXPECT_EQ(x, before);
}

// Weights cycle through 0.5 + 0.05 * (i % 7), which spans [0.5, 0.8]; for example, i = 10 gives
// 0.65. The context's Gram matrix must be the weighted one, so that the missing-data term matches
// exact(&w).
TEST(AlsSolvers, WeightedEalsSolvesTheWeightedNormalEquations) {
    RowProblem p(9);
    std::vector<float> w(p.n_other);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + 0.05f * float(i % 7);
    w[3] = 1.0f;  // an entry with weight 1 uses the unweighted terms
    Vec<float> wv(w.begin(), w.end());
    // Without this replacement, eALS would combine unweighted missing-data terms with weighted
    // observed ones, and the result would not match the reference.
    p.gram = weighted_gram_matrix(p.other, wv, p.n_other, p.factors);
    Vec<float> x(p.factors, 0.0f);
    als_solve_rows_eals(x, 0, p.ctx(std::span<const float>(wv)));
    EXPECT_LT(max_rel_err(x, p.exact(&w)), 1e-4);
}

// Only three eALS sweeps, so the result is far from converged. Any difference between all-one
// weights and no weights would show in the bits before convergence could hide it.
TEST(AlsSolvers, UnitWeightsEqualNoWeightsExactly) {
    RowProblem p(10);
    Vec<float> ones(p.n_other, 1.0f);
    AlsRowContext c = p.ctx();
    c.eals_iters = 3;
    Vec<float> a(p.factors, 0.1f), b(p.factors, 0.1f);
    als_solve_rows_eals(a, 0, c);
    c.item_weights = std::span<const float>(ones);
    als_solve_rows_eals(b, 0, c);
    EXPECT_EQ(a, b);
    // Weights shorter than an id: internal failure.
    Vec<float> short_w(10, 1.0f);
    c.item_weights = std::span<const float>(short_w);
    EXPECT_THROW(als_solve_rows_eals(b, 0, c), InternalFailure);
}

// Offsets {0, 3, 3, 6} give three rows; the middle one is empty. For regularisation 0, -1 and NaN,
// the half step must match a direct solver call with 1e-6 from a zero start, bit for bit. Solver
// index 2 sets both flags, which shows that eALS takes precedence over Cholesky.
TEST(AlsSolvers, HalfStepFloorsRegularisationAndPicksSolver) {
    RowProblem p(12);
    std::vector<std::int64_t> indptr = {0, 3, 3, 6};
    InteractionView rows{indptr, p.ids, p.vals};
    for (float reg : {0.0f, -1.0f, kNaN}) {
        for (int solver = 0; solver < 3; ++solver) {
            AlsSolverOptions o;
            o.factors = p.factors;
            o.regularization = reg;
            o.alpha = p.alpha;
            o.use_eals = solver == 2;
            o.use_cholesky = solver >= 1;  // both set: eALS wins
            o.cg_iters = 100;
            o.eals_iters = 500;
            Vec<float> t(3 * p.factors, 0.0f);
            als_half_step(o, rows, p.other, p.gram, t, std::nullopt);
            AlsRowContext c = p.ctx();
            c.rows = rows;
            c.regularization = 1e-6f;
            Vec<float> ref(3 * p.factors, 0.0f);
            (solver == 2 ? als_solve_rows_eals
                         : solver == 1 ? als_solve_rows_cholesky : als_solve_rows_cg)(ref, 0, c);
            EXPECT_EQ(t, ref) << "solver " << solver << " reg " << reg;
        }
    }
    // Default-constructed options, with an empty output, must be rejected.
    AlsSolverOptions zero;
    Vec<float> t;
    EXPECT_THROW(als_half_step(zero, rows, p.other, p.gram, t, std::nullopt), InternalFailure);
}

// ---------------------------------------------------------------------------
// Cholesky kernels
// ---------------------------------------------------------------------------

TEST(AlsCholesky, FactorAndSolveMatchEigen) {
    // Sizes run from 1 to 64 and include 5 and 33, which are not multiples of 8. m^T m over n + 3
    // rows plus 0.5 on the diagonal makes the matrix positive definite.
    for (std::size_t n : {1, 5, 16, 33, 64}) {
        Vec<float> m = random_matrix(n + 3, n, unsigned(n));
        Vec<float> a(n * n, 0.0f);
        // Fills only the lower triangle, so the Eigen copy below mirrors it into both halves.
        syrk_lower_add(a.data(), n, m.data(), n, n + 3);
        for (std::size_t i = 0; i < n; ++i) a[i * n + i] += 0.5f;
        Eigen::MatrixXd ad(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) ad(i, j) = a[std::max(i, j) * n + std::min(i, j)];
        Vec<float> b = random_matrix(1, n, 3);
        Eigen::VectorXd bd(n);
        for (std::size_t i = 0; i < n; ++i) bd[i] = b[i];
        Eigen::VectorXd ref = ad.llt().solve(bd);
        // cholesky_lower factors in place and reports success. cholesky_solve then overwrites b
        // with the solution.
        ASSERT_TRUE(cholesky_lower(a.data(), n));
        cholesky_solve(a.data(), n, b.data());
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(b[i], ref[i], 1e-3 * (1 + std::abs(ref[i])));
    }
}

TEST(AlsCholesky, FailsOnIndefiniteOrNaN) {
    Vec<float> a = {1, 0, 2, 1};  // lower [[1], [2, 1]]: 1 - 4 < 0
    EXPECT_FALSE(cholesky_lower(a.data(), 2));
    // A NaN pivot must be reported as failure, not passed on into the factor.
    Vec<float> b = {kNaN, 0, 0, 1};
    EXPECT_FALSE(cholesky_lower(b.data(), 2));
}

TEST(AlsCholesky, FailedFactorisationFallsBackSilently) {
    // A NaN in the Gram matrix makes the factorisation fail: the row still
    // receives a vector and nothing is thrown.
    RowProblem p(13);
    // Poisoning one Gram entry is enough to make the factorisation fail, while the CG reference
    // still runs on the same context.
    p.gram[0] = kNaN;
    Vec<float> x(p.factors, 0.0f);
    Vec<float> cg = x;
    als_solve_rows_cholesky(x, 0, p.ctx());
    // What conjugate gradient gives from the same starting vector.
    als_solve_rows_cg(cg, 0, p.ctx());
    ASSERT_EQ(x.size(), cg.size());
    // Bit patterns are compared, so NaN results still count as equal; EXPECT_EQ on floats would
    // fail for any NaN.
    for (std::size_t f = 0; f < x.size(); ++f) EXPECT_EQ(std::bit_cast<std::uint32_t>(x[f]), std::bit_cast<std::uint32_t>(cg[f])) << f;
}

// ---------------------------------------------------------------------------
// Gram and score kernels
// ---------------------------------------------------------------------------

TEST(AlsGram, MatchesDoubleReferenceAndIsSymmetric) {
    // Zero rows must give the zero matrix. With 5000 rows, the sum spans more than one 2048-row
    // block. Each result is checked against a double sum and for exact symmetry.
    for (std::size_t rows : {0, 1, 7, 5000}) {
        for (std::size_t f : {1, 3, 16, 21}) {
            Vec<float> m = random_matrix(rows, f, unsigned(rows + f));
            Vec<float> g = gram_matrix(m, rows, f);
            ASSERT_EQ(g.size(), f * f);
            for (std::size_t i = 0; i < f; ++i)
                for (std::size_t j = 0; j < f; ++j) {
                    double ref = 0;
                    for (std::size_t r = 0; r < rows; ++r)
                        ref += double(m[r * f + i]) * m[r * f + j];
                    EXPECT_NEAR(g[i * f + j], ref, 1e-4 * (1 + std::abs(ref)));
                    EXPECT_EQ(g[i * f + j], g[j * f + i]);
                }
        }
    }
}

TEST(AlsGram, BlockPartialsSummedInBlockOrder) {
    // The result is defined by fixed 2048-row blocks added in order, whatever
    // the number of threads: rebuild it sequentially and compare bit for bit.
    const std::size_t rows = 5000, f = 12;
    Vec<float> m = random_matrix(rows, f, 77);
    Vec<float> g = gram_matrix(m, rows, f);
    Vec<float> ref(f * f, 0.0f);
    std::vector<Vec<float>> parts;
    // Blocks start at rows 0, 2048 and 4096; the last block holds 5000 - 4096 = 904 rows.
    for (std::size_t r0 = 0; r0 < rows; r0 += 2048) {
        Vec<float> part(f * f, 0.0f);
        syrk_lower_add(part.data(), f, m.data() + r0 * f, f, std::min<std::size_t>(2048, rows - r0));
        parts.push_back(part);
    }
    for (std::size_t i = 0; i < f; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            // Float addition from block 0 upward, in the same left-to-right order that gram_matrix
            // must follow. The upper triangle must hold the same value.
            float s = parts[0][i * f + j];
            for (std::size_t b = 1; b < parts.size(); ++b) s = s + parts[b][i * f + j];
            EXPECT_EQ(g[i * f + j], s);
            EXPECT_EQ(g[j * f + i], s);
        }
    // A second call must reproduce the matrix exactly.
    EXPECT_EQ(gram_matrix(m, rows, f), g);
}

// Ten values cannot form a 3 x 4 matrix, and two weights cannot cover five rows; both calls must
// throw. Weights beyond the row count are simply unused.
TEST(AlsGram, ShapeAndWeightChecks) {
    Vec<float> m(10, 1.0f);
    EXPECT_THROW(gram_matrix(m, 3, 4), InternalFailure);
    Vec<float> w(2, 1.0f);
    EXPECT_THROW(weighted_gram_matrix(m, w, 5, 2), InternalFailure);
    Vec<float> w4 = {1.0f, 4.0f, 0.0f, 9.0f, 100.0f};  // extra weights ignored
    Vec<float> m2 = {1, 0, 0, 1, 1, 1, 2, 0};
    // Rows (1,0), (0,1), (1,1), (2,0) with weights 1, 4, 0, 9. For g[0]: 1*1 + 4*0 + 0*1 + 9*4 =
    // 37. For g[3]: 0 + 4*1 + 0*1 + 9*0 = 4. The fifth weight (100) is never read.
    Vec<float> g = weighted_gram_matrix(m2, w4, 4, 2);
    EXPECT_FLOAT_EQ(g[0], 1 + 0 + 0 + 9 * 4);
    EXPECT_FLOAT_EQ(g[3], 0 + 4 + 0 + 0);
}

// matmul_nt writes q_r . y_i at all[r * ni + i]. The output starts at -1, so an unwritten entry
// would show. A query scored alone must equal the same query scored in a batch, bit for bit.
TEST(AlsScores, BlockedEqualsRowByRowAndReference) {
    for (std::size_t f : {1, 7, 8, 64, 67}) {
        const std::size_t nq = 13, ni = 70;
        Vec<float> q = random_matrix(nq, f, 1);
        Vec<float> y = random_matrix(ni, f, 2);
        Vec<float> all(nq * ni, -1.0f);
        matmul_nt(q.data(), nq, y.data(), ni, f, all.data(), ni);
        for (std::size_t r = 0; r < nq; ++r) {
            Vec<float> one(ni);
            matmul_nt(q.data() + r * f, 1, y.data(), ni, f, one.data(), ni);
            for (std::size_t i = 0; i < ni; ++i) {
                EXPECT_EQ(one[i], all[r * ni + i]);
                double ref = 0;
                for (std::size_t k = 0; k < f; ++k) ref += double(q[r * f + k]) * y[i * f + k];
                EXPECT_NEAR(one[i], ref, 1e-5 * (1 + f));
            }
        }
    }
}

// The row stride is n + 3, so the extra columns must stay out of each dot product. The ids repeat
// (4 twice) and come in no order. n = 0 is included.
TEST(AlsScores, DotRowsIsDotF32BitForBit) {
    // The solvers compute their dot products several rows at a time; each
    // must be exactly what dot_f32 returns.
    for (std::size_t n : {0, 1, 7, 8, 9, 31, 32, 33, 64, 100, 128}) {
        const std::size_t rows = 19;
        Vec<float> m = random_matrix(rows, n + 3, unsigned(n) + 40);
        Vec<float> v = random_matrix(1, n, unsigned(n) + 41);
        std::vector<std::int32_t> ids = {4, 0, 18, 4, 7, 3, 2, 1, 11, 12, 13};
        Vec<float> out(rows), out_ids(ids.size());
        dot_rows(m.data(), n + 3, nullptr, rows, v.data(), n, out.data());
        dot_rows(m.data(), n + 3, ids.data(), ids.size(), v.data(), n, out_ids.data());
        for (std::size_t r = 0; r < rows; ++r)
            EXPECT_EQ(out[r], dot_f32(m.data() + r * (n + 3), n, v.data())) << n << " " << r;
        for (std::size_t r = 0; r < ids.size(); ++r)
            EXPECT_EQ(out_ids[r], dot_f32(m.data() + ids[r] * (n + 3), n, v.data()));
    }
}

// ids are (r * 5) % 9, so 23 source updates fall on 9 output rows, several on each. t[4] = 0 is
// applied rather than skipped. With stride n + 2, comparing whole buffers also shows that the
// padding columns keep their start values.
TEST(AlsScores, AxpyScatterIsConsecutiveAxpyF32BitForBit) {
    // One source row into output rows picked by ids, repeats included (a
    // repeated row takes its updates in order), on both paths.
    for (std::size_t n : {0, 1, 7, 8, 9, 16, 20, 24, 31, 32, 39, 40, 64, 100}) {
        const std::size_t out_rows = 9, stride = n + 2, rows = 23;
        Vec<float> src = random_matrix(1, n, unsigned(n) + 60);
        Vec<float> t = random_matrix(1, rows, unsigned(n) + 61);
        t[4] = 0.0f;
        std::vector<std::int32_t> ids(rows);
        for (std::size_t r = 0; r < rows; ++r) ids[r] = std::int32_t((r * 5) % out_rows);
        const Vec<float> start = random_matrix(out_rows, stride, unsigned(n) + 62);
        Vec<float> out = start, ref = start, outp = start, refp = start;
        axpy_scatter(src.data(), n, ids.data(), rows, t.data(), out.data(), stride);
        axpy_scatter_portable(src.data(), n, ids.data(), rows, t.data(), outp.data(), stride);
        for (std::size_t r = 0; r < rows; ++r) {
            axpy_f32(src.data(), n, ref.data() + ids[r] * stride, t[r]);
            axpy_f32_portable(src.data(), n, refp.data() + ids[r] * stride, t[r]);
        }
        EXPECT_EQ(out, ref) << n;
        EXPECT_EQ(outp, refp) << n;
    }
}

// axpy_rows adds t[r] times a source row into one output vector. When `skip` is set, rows whose t
// equals zero are passed over, and that includes t[9] = -0.0, because -0.0 == 0.0.
TEST(AlsScores, AxpyRowsIsConsecutiveAxpyF32BitForBit) {
    for (std::size_t n : {0, 1, 7, 8, 9, 16, 17, 20, 24, 31, 32, 39, 40, 64, 100}) {
        const std::size_t rows = 21;
        Vec<float> m = random_matrix(rows, n, unsigned(n) + 50);
        Vec<float> t = random_matrix(1, rows, unsigned(n) + 51);
        t[3] = 0.0f;
        t[9] = -0.0f;
        if (n > 0) m[3 * n] = kInf;  // skipped: 0 * inf would be NaN
        std::vector<std::int32_t> ids(rows);
        // (r * 7) % 21 takes only the values 0, 7 and 14. The infinity in row 3 therefore reaches
        // only the in-order pass, where its coefficient t[3] is zero.
        for (std::size_t r = 0; r < rows; ++r) ids[r] = std::int32_t((r * 7) % rows);
        for (bool skip : {true, false}) {
            Vec<float> out = random_matrix(1, n, 5), ref = out;
            axpy_rows(m.data(), n, ids.data(), rows, t.data(), skip, out.data(), n);
            for (std::size_t r = 0; r < rows; ++r) {
                if (skip && t[r] == 0.0f) continue;
                axpy_f32(m.data() + ids[r] * n, n, ref.data(), t[r]);
            }
            for (std::size_t i = 0; i < n; ++i) {
                // Without skipping, 0 * inf makes NaN in the reference. Any NaN counts as a match,
                // since NaN never compares equal.
                if (std::isnan(ref[i])) {
                    EXPECT_TRUE(std::isnan(out[i]));
                } else {
                    EXPECT_EQ(out[i], ref[i]) << n << " " << i << " skip " << skip;
                }
            }
            // Rows taken in order (no ids).
            Vec<float> outn = random_matrix(1, n, 6), refn = outn;
            axpy_rows(m.data(), n, nullptr, rows, t.data(), skip, outn.data(), n);
            for (std::size_t r = 0; r < rows; ++r) {
                if (skip && t[r] == 0.0f) continue;
                axpy_f32(m.data() + r * n, n, refn.data(), t[r]);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (std::isnan(refn[i])) {
                    EXPECT_TRUE(std::isnan(outn[i]));
                } else {
                    EXPECT_EQ(outn[i], refn[i]) << n << " " << i << " no ids, skip " << skip;
                }
            }
            // The portable twin against the portable scaled addition.
            Vec<float> outp = random_matrix(1, n, 5), refp = outp;
            axpy_rows_portable(m.data(), n, ids.data(), rows, t.data(), skip, outp.data(), n);
            for (std::size_t r = 0; r < rows; ++r) {
                if (skip && t[r] == 0.0f) continue;
                axpy_f32_portable(m.data() + ids[r] * n, n, refp.data(), t[r]);
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (std::isnan(refp[i])) {
                    EXPECT_TRUE(std::isnan(outp[i]));
                } else {
                    EXPECT_EQ(outp[i], refp[i]) << n << " " << i << " skip " << skip;
                }
            }
        }
    }
}

// Both paths of every kernel: the dispatched one (wide on this machine, as a
// rule) and the portable one, against references.
struct KernelPath {
    // One path's kernels as plain function pointers. The dispatched and portable variants share
    // each signature, so one test body covers both.
    const char* name;
    // Arguments are C, n, leading dimension of C, A, columns and rows of A, and a flag. With the
    // flag set, the same update is taken back off, as SyrkAndCholeskyAgainstDouble shows.
    void (*syrk)(float*, std::size_t, std::size_t, const float*, std::size_t, std::size_t, bool);
    bool (*chol)(float*, std::size_t, float*);
    void (*score)(const float*, std::size_t, const float*, std::size_t, std::size_t, float*,
                  std::size_t);
    void (*dots)(const float*, std::size_t, const std::int32_t*, std::size_t, const float*,
                 std::size_t, float*);
    // Returns the index of the first finite value above the threshold, or the count when there is
    // none (see ScoresDotsAndScan).
    std::size_t (*above)(const float*, std::size_t, float);
    float (*dot1)(const float*, std::size_t, const float*);
};

// Wraps dot_f32 so that the dispatched dot fits the dot1 slot.
float dispatched_dot(const float* a, std::size_t n, const float* b) { return dot_f32(a, n, b); }

class AlsKernelPaths : public ::testing::TestWithParam<KernelPath> {};

// With ldc = n + 3, C starts at 7 everywhere and 2 on the diagonal. The strict upper triangle and
// the padding must stay 7, and the lower triangle must become its start value plus A^T A.
TEST_P(AlsKernelPaths, SyrkAndCholeskyAgainstDouble) {
    const KernelPath& k = GetParam();
    for (std::size_t n : {1, 6, 16, 17, 40, 70}) {
        const std::size_t rows = n + 5, ldc = n + 3;
        Vec<float> a = random_matrix(rows, n, unsigned(n) + 60);
        Vec<float> c(n * ldc, 7.0f);  // the strict upper triangle must stay 7
        for (std::size_t i = 0; i < n; ++i) c[i * ldc + i] = 2.0f;
        k.syrk(c.data(), n, ldc, a.data(), n, rows, false);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                if (j > i) {
                    EXPECT_EQ(c[i * ldc + j], 7.0f);
                    continue;
                }
                double ref = (i == j) ? 2.0 : 7.0;
                for (std::size_t t = 0; t < rows; ++t) ref += double(a[t * n + i]) * a[t * n + j];
                EXPECT_NEAR(c[i * ldc + j], ref, 1e-4 * (1 + std::abs(ref)));
            }
        // Applying the update with the flag set returns the diagonal to 2. Float cancellation
        // grows with the row count, hence the tolerance 1e-3 * (1 + rows).
        k.syrk(c.data(), n, ldc, a.data(), n, rows, true);  // and back
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(c[i * ldc + i], 2.0f, 1e-3 * (1 + rows));
        // Cholesky of S^T S + I (packed to ldc = n).
        Vec<float> m(n * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0f;
        k.syrk(m.data(), n, n, a.data(), n, rows, false);
        Eigen::MatrixXd md(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) md(i, j) = m[std::max(i, j) * n + std::min(i, j)];
        // Eigen's lower factor of the mirrored matrix is the reference for the blocked factor. The
        // blocked kernel also gets a work buffer of 16 * n floats.
        Eigen::MatrixXd l = md.llt().matrixL();
        Vec<float> work(16 * n);
        ASSERT_TRUE(k.chol(m.data(), n, work.data()));
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j)
                EXPECT_NEAR(m[i * n + j], l(i, j), 1e-3 * (1 + std::abs(l(i, j))));
    }
    Vec<float> bad = {1, 0, 2, 1}, work(32);
    EXPECT_FALSE(k.chol(bad.data(), 2, work.data()));
}

// The scoring kernel must not depend on batch size, and the dots kernel must match the same path's
// single dot exactly.
TEST_P(AlsKernelPaths, ScoresDotsAndScan) {
    const KernelPath& k = GetParam();
    for (std::size_t f : {1, 8, 13, 64}) {
        const std::size_t nq = 8, ni = 83;
        Vec<float> q = random_matrix(nq, f, 70), y = random_matrix(ni, f, 71);
        Vec<float> all(nq * ni), one(ni);
        k.score(q.data(), nq, y.data(), ni, f, all.data(), ni);
        for (std::size_t r = 0; r < nq; ++r) {
            k.score(q.data() + r * f, 1, y.data(), ni, f, one.data(), ni);
            for (std::size_t i = 0; i < ni; ++i) {
                EXPECT_EQ(one[i], all[r * ni + i]);
                double ref = 0;
                for (std::size_t t = 0; t < f; ++t) ref += double(q[r * f + t]) * y[i * f + t];
                EXPECT_NEAR(one[i], ref, 1e-5 * (1 + f));
            }
        }
        Vec<float> d(ni);
        k.dots(y.data(), f, nullptr, ni, q.data(), f, d.data());
        for (std::size_t i = 0; i < ni; ++i) EXPECT_EQ(d[i], k.dot1(y.data() + i * f, f, q.data()));
    }
    Vec<float> s = {0.1f, kNaN, kInf, 0.3f, -kInf, 0.2f, 0.9f, 0.0f, 0.5f, 0.95f};
    // Scanning from index 0 with threshold 0.25: 0.1 fails, NaN and inf are passed over, and 0.3
    // at index 3 is the first hit. With 0.92, only 0.95 at index 9 qualifies. With 1.0, nothing
    // does, so the count (10) is returned.
    EXPECT_EQ(k.above(s.data(), s.size(), 0.25f), 3u);
    EXPECT_EQ(k.above(s.data(), s.size(), 0.92f), 9u);
    EXPECT_EQ(k.above(s.data(), s.size(), 1.0f), s.size());
    Vec<float> big(100, 0.0f);
    big[77] = 1.0f;
    // A hit at index 77 of 100 checks that the scan continues well past its first few values.
    EXPECT_EQ(k.above(big.data(), big.size(), 0.5f), 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, AlsKernelPaths,
    ::testing::Values(KernelPath{"dispatched", &syrk_lower, &cholesky_lower_blocked, &matmul_nt,
                                 &dot_rows, &first_above, &dispatched_dot},
                      KernelPath{"portable", &syrk_lower_portable,
                                 &cholesky_lower_blocked_portable, &matmul_nt_portable,
                                 &dot_rows_portable, &first_above_portable, &dot_f32_portable}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Anderson acceleration
// ---------------------------------------------------------------------------

TEST(AlsAnderson, BorderedSystemTinyCase) {
    // min a^T H a subject to sum a = 1: a = H^-1 1 / (1^T H^-1 1) = [2/3, 1/3].
    Vec<float> h = {2, 1, 1, 3};
    // The result holds one value more than the number of pairs; the first two are the weights.
    // Worked case: H^-1 1 is proportional to [3 - 1, -1 + 2] = [2, 1], and dividing by its sum 3
    // gives [2/3, 1/3].
    Vec<float> a;
    ASSERT_TRUE(anderson_coefficients(h, 2, a));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NEAR(a[0], 2.0 / 3.0, 1e-6);
    EXPECT_NEAR(a[1], 1.0 / 3.0, 1e-6);
    // One pair: the only coefficient is 1.
    Vec<float> h1 = {5};
    ASSERT_TRUE(anderson_coefficients(h1, 1, a));
    EXPECT_FLOAT_EQ(a[0], 1.0f);
    // A zero residual Gram matrix and identical residuals have no pivot.
    Vec<float> z = {0, 0, 0, 0};
    // Both matrices are singular: the second has rank one, so the second pivot vanishes, and false
    // is returned instead of coefficients.
    EXPECT_FALSE(anderson_coefficients(z, 2, a));
    Vec<float> same = {4, 4, 4, 4};
    EXPECT_FALSE(anderson_coefficients(same, 2, a));
}

TEST(AlsAnderson, MixKeepsPlainResultUntilTwoPairsThenCombines) {
    // With history m = 2, the mix works on u followed by i as one vector of length 3. The first
    // argument is the previous iterate; u and i come in as the plain update and leave as the mixed
    // one. The residual is the update minus the iterate, e.g. f0 = (1,2,3) - (0,0,0).
    AndersonHistory h;
    h.m = 2;
    Vec<float> u = {1.0f, 2.0f}, i = {3.0f};
    anderson_mix(h, Vec<float>{0.0f, 0.0f, 0.0f}, u, i);  // R = 1: plain x + f
    EXPECT_EQ(u, (Vec<float>{1.0f, 2.0f}));
    EXPECT_EQ(i, (Vec<float>{3.0f}));
    // Second pair: x1 = (1,2,3), new y = (2,2,4): f1 = (1,0,1), f0 = (1,2,3).
    u = {2.0f, 2.0f};
    i = {4.0f};
    anderson_mix(h, Vec<float>{1.0f, 2.0f, 3.0f}, u, i);
    // H = [[14, 4], [4, 2]]; a = H^-1 1 normalised = [-1/4, 5/4]... computed:
    // H^-1 1 ∝ [2 - 4, 14 - 4] = [-2, 10] -> a = [-1/4, 5/4].
    // z = -1/4 (x0 + f0) + 5/4 (x1 + f1) = -1/4 (1,2,3) + 5/4 (2,2,4) = (2.25, 2, 4.25).
    EXPECT_NEAR(u[0], 2.25f, 1e-5);
    EXPECT_NEAR(u[1], 2.0f, 1e-5);
    EXPECT_NEAR(i[0], 4.25f, 1e-5);
    EXPECT_EQ(h.iterates.size(), 2u);
    // A third pair exceeds m = 2.
    anderson_mix(h, Vec<float>{2.25f, 2.0f, 4.25f}, u, i);
    EXPECT_EQ(h.iterates.size(), 2u);  // the oldest pair was dropped
}

// ---------------------------------------------------------------------------
// Top-N selection
// ---------------------------------------------------------------------------

std::vector<std::int32_t> ids_of(const TopNResult& r) { return {r.ids.begin(), r.ids.end()}; }

// Each case gives scores, n, exclusion ids, a constant added to every score, and the expected ids.
// The whole exclusion list is passed as the range [0, size).
TEST(AlsTopN, SelectionRules) {
    struct Case {
        const char* what;
        std::vector<float> scores;
        std::size_t n;
        std::vector<std::int32_t> excl;
        float c;
        std::vector<std::int32_t> want;
    };
    const std::vector<Case> cases = {
        {"plain order", {0.1f, 0.5f, 0.3f, 0.9f}, 3, {}, 0.0f, {3, 1, 2}},
        {"n larger than candidates", {0.1f, 0.5f}, 10, {}, 0.0f, {1, 0}},
        {"n zero", {0.1f, 0.5f}, 0, {}, 0.0f, {}},
        {"exclusions -1 and n_items ignored, duplicates fine",
         {0.1f, 0.5f, 0.3f, 0.9f}, 4, {-1, 3, 4, 3, 1}, 0.0f, {2, 0}},
        {"n = 1 gives the lowest id among maxima", {0.2f, 0.7f, 0.1f, 0.7f, 0.7f}, 1, {}, 0.0f, {1}},
        {"n = 1 lowest id after exclusion", {0.2f, 0.7f, 0.1f, 0.7f, 0.7f}, 1, {1}, 0.0f, {3}},
        {"non-finite dropped", {kNaN, 0.5f, kInf, -kInf, 0.2f}, 5, {}, 0.0f, {1, 4}},
        {"negative and zero kept", {-1.0f, 0.0f, -0.5f}, 3, {}, 0.0f, {1, 2, 0}},
        {"constant bias keeps the order", {0.1f, 0.5f, 0.3f}, 2, {}, 1.5f, {1, 2}},
        {"NaN constant empties the row", {0.1f, 0.5f, 0.3f}, 2, {}, kNaN, {}},
        {"ties ordered by id", {0.5f, 0.5f, 0.5f, 0.1f}, 3, {}, 0.0f, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        Vec<float> s(c.scores.begin(), c.scores.end());
        // Item biases are absent here. The check below also requires the returned scores to be
        // non-increasing.
        TopNResult r = als_select_top_n(s, c.n, c.excl, 0, c.excl.size(), c.c, std::nullopt);
        EXPECT_EQ(ids_of(r), c.want) << c.what;
        ASSERT_EQ(r.ids.size(), r.scores.size());
        for (std::size_t k = 1; k < r.scores.size(); ++k) EXPECT_GE(r.scores[k - 1], r.scores[k]);
    }
}

TEST(AlsTopN, LargeRowsSameResultBothSelectionPaths) {
    // n small relative to the row goes through a heap, large n through a
    // partial selection; both give the same (total) order.
    Vec<float> base = random_matrix(1, 5000, 4);
    // Every 7th score is set to 0.25, which creates hundreds of ties that must be broken by
    // ascending id on both selection paths.
    for (std::size_t k = 0; k < base.size(); k += 7) base[k] = 0.25f;  // many ties
    for (std::size_t n : {1, 5, 100, 400, 4000}) {
        Vec<float> s = base;
        TopNResult r = als_select_top_n(s, n, {}, 0, 0, 0.0f, std::nullopt);
        std::vector<std::pair<float, std::int32_t>> ref;
        for (std::size_t i = 0; i < base.size(); ++i) ref.push_back({base[i], std::int32_t(i)});
        // Reference order: higher score first, then lower id.
        std::sort(ref.begin(), ref.end(), [](auto& a, auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        ASSERT_EQ(r.ids.size(), n);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(r.ids[k], ref[k].second) << "n " << n << " k " << k;
            EXPECT_EQ(r.scores[k], ref[k].first);
        }
    }
}

TEST(AlsTopN, BiasesAndRangeChecks) {
    Vec<float> s = {1.0f, 2.0f, 3.0f};
    // Each score becomes s + (bias + constant): 1 + (5 + 0.5) = 6.5, 2 + (0 + 0.5) = 2.5, 3 + (-10
    // + 0.5) = -6.5. These keep ids 0, 1, 2 in order. The fourth bias (99) lies past the three
    // items and is never read.
    Vec<float> ib = {5.0f, 0.0f, -10.0f, 99.0f};  // longer than the row: read up to n_items
    TopNResult r = als_select_top_n(s, 3, {}, 0, 0, 0.5f, std::span<const float>(ib));
    EXPECT_EQ(ids_of(r), (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_FLOAT_EQ(r.scores[0], 1.0f + (5.0f + 0.5f));
    EXPECT_FLOAT_EQ(r.scores[2], 3.0f + (-10.0f + 0.5f));
    Vec<float> short_ib = {1.0f};
    Vec<float> s2 = {1.0f, 2.0f};
    // One item bias for two items must throw.
    EXPECT_THROW(als_select_top_n(s2, 1, {}, 0, 0, 0.0f, std::span<const float>(short_ib)),
                 InternalFailure);
    std::vector<std::int32_t> ex = {0, 1};
    // An exclusion range whose start (2) is above its end (1), and an end (3) past the two
    // exclusion ids, must both throw.
    EXPECT_THROW(als_select_top_n(s2, 1, ex, 2, 1, 0.0f, std::nullopt), InternalFailure);
    EXPECT_THROW(als_select_top_n(s2, 1, ex, 0, 3, 0.0f, std::nullopt), InternalFailure);
}

TEST(AlsTopN, UsersVariantKeepsNonFiniteAndRanksNaNLast) {
    // Two users, one item; user 0 scores NaN through its bias.
    Vec<float> uf = {1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f};
    Vec<float> itf = {1.0f, 1.0f};
    Vec<float> ub = {kNaN, 0.0f, kInf};
    // Users score 2, 4 and 6 against the item (1,1); their biases make these NaN, 4 and inf.
    // Unlike item selection, non-finite scores are kept: inf ranks first and NaN last. n = 5
    // exceeds the 3 users, so all come back.
    TopNResult r = als_top_n_users(uf, itf, 0, 3, 2, 5, 0.0f, std::span<const float>(ub), std::nullopt);
    EXPECT_EQ(ids_of(r), (std::vector<std::int32_t>{2, 1, 0}));
    EXPECT_TRUE(std::isinf(r.scores[0]));
    EXPECT_TRUE(std::isnan(r.scores[2]));
    // A NaN global bias: every user comes back, all NaN, lowest ids first.
    TopNResult all_nan = als_top_n_users(uf, itf, 0, 3, 2, 2, kNaN, std::nullopt, std::nullopt);
    EXPECT_EQ(ids_of(all_nan), (std::vector<std::int32_t>{0, 1}));
    // The item factors hold a single item of two factors, so item index 1 is out of range.
    EXPECT_THROW(als_top_n_users(uf, itf, 1, 3, 2, 2, 0.0f, std::nullopt, std::nullopt),
                 InternalFailure);
}

// User u has u % 9 exclusions drawn from [-1, ni + 1], so out-of-range ids occur and must be
// passed over. The batch result is flat: user_ids, item_ids and scores in user order, each user's
// entries in rank order. It must match the per-user call entry for entry, and the total count must
// match too.
TEST(AlsTopN, RecommendAllEqualsPerUserAndChecksInputs) {
    const std::size_t nu = 300, ni = 1100, f = 16;
    Vec<float> uf = random_matrix(nu, f, 21), itf = random_matrix(ni, f, 22);
    Vec<float> ub = random_matrix(1, nu, 23), ib = random_matrix(1, ni, 24);
    std::vector<std::int64_t> ptr(nu + 1, 0);
    std::vector<std::int32_t> ex;
    std::mt19937 g(5);
    for (std::size_t u = 0; u < nu; ++u) {
        for (int k = 0; k < int(u % 9); ++k) ex.push_back(std::int32_t(g() % (ni + 3)) - 1);
        ptr[u + 1] = std::int64_t(ex.size());
    }
    TopNBatchResult all = als_recommend_all(uf, nu, itf, ni, f, 7, ptr, ex, 0.25f,
                                            std::span<const float>(ub), std::span<const float>(ib));
    std::size_t p = 0;
    for (std::size_t u = 0; u < nu; ++u) {
        TopNResult one = als_top_n_items(uf, itf, u, 0.25f, ni, f, 7, ex, ptr[u], ptr[u + 1],
                                         std::span<const float>(ub), std::span<const float>(ib));
        for (std::size_t k = 0; k < one.ids.size(); ++k, ++p) {
            ASSERT_LT(p, all.user_ids.size());
            EXPECT_EQ(all.user_ids[p], std::int32_t(u));
            EXPECT_EQ(all.item_ids[p], one.ids[k]);
            EXPECT_EQ(all.scores[p], one.scores[k]);
        }
    }
    EXPECT_EQ(p, all.user_ids.size());
    // Failures: too few offsets, reversed range, n_items 0 with users.
    std::vector<std::int64_t> short_ptr(ptr.begin(), ptr.begin() + 10);
    EXPECT_THROW(als_recommend_all(uf, nu, itf, ni, f, 7, short_ptr, ex, 0.0f, std::nullopt,
                                   std::nullopt),
                 InternalFailure);
    // Users with zero items must throw, while zero users with zero items gives an empty result.
    Vec<float> none;
    EXPECT_THROW(als_recommend_all(uf, nu, none, 0, f, 7, ptr, ex, 0.0f, std::nullopt, std::nullopt),
                 InternalFailure);
    TopNBatchResult empty =
        als_recommend_all(none, 0, none, 0, f, 7, {}, {}, 0.0f, std::nullopt, std::nullopt);
    EXPECT_TRUE(empty.user_ids.empty());
}

// ---------------------------------------------------------------------------
// Training pieces
// ---------------------------------------------------------------------------

TEST(AlsTrain, InitialFactorsFollowTheSeededStream) {
    // Seed 0 yields the FALLBACK_SEED stream. Each value is (2u - 1) / sqrt(factors), written as u
    // + u + (-1) to reproduce the exact float steps. With 4 factors the scale is 0.5, so every
    // value lies in [-0.5, 0.5].
    Vec<float> a = als_initial_factors(3, 4, 0);
    XorShift64 rng(FALLBACK_SEED);
    const float g = 1.0f / std::sqrt(4.0f);
    for (float v : a) {
        const float u = rng.next_unit_f32();
        EXPECT_EQ(v, (u + u + (-1.0f)) * g);
        EXPECT_LE(std::abs(v), g);
    }
}

TEST(AlsTrain, BiasesWithZeroRegularisationGiveEmptyRowsZero) {
    // Row 0 has entries, row 1 has none.
    std::vector<std::int64_t> indptr = {0, 2, 2};
    std::vector<std::int32_t> ids = {0, 1};
    std::vector<float> vals = {1.0f, 3.0f};
    Vec<float> own = {0.0f, 0.0f, 0.0f, 0.0f}, other = {1.0f, 0.0f, 0.0f, 1.0f};
    // Zero factors drop the dot terms, so each bias depends only on the entries. The output starts
    // at -7, so an unwritten entry would show.
    Vec<float> ob = {0.0f, 0.0f}, out(2, -7.0f);
    als_fit_user_biases(InteractionView{indptr, ids, vals}, own, other, ob, 2, 0.0f, 1.0f, 0.0f, out);
    // c = r + 1: (1 * 2 + 3 * 4) / (2 + 4)
    EXPECT_FLOAT_EQ(out[0], (1.0f * 2.0f + 3.0f * 4.0f) / 6.0f);
    // The empty row gets 0 rather than 0 / 0, even with zero regularisation.
    EXPECT_EQ(out[1], 0.0f);
    als_fit_user_biases(InteractionView{indptr, ids, vals}, own, other, ob, 2, 2.0f, 1.0f, 0.0f, out);
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_FLOAT_EQ(out[0], 14.0f / 8.0f);
}

TEST(AlsTrain, GlobalMeanInDoublePrecision) {
    std::vector<float> v = {1e8f, 1.0f, -1e8f, 1.0f};
    // In float, 1e8 + 1 rounds back to 1e8 (the spacing there is 8), which would make the mean 0.
    // In double, the sum is exactly 2, and 2 / 4 = 0.5. An empty input gives 0.
    EXPECT_EQ(mean_f32(v), 0.5f);
    EXPECT_EQ(mean_f32({}), 0.0f);
}

TEST(AlsTrain, RunsInsidePoolTasksWithTheSameResult) {
    // Cross-validation trains from inside pool tasks; the engine's own loops
    // then nest there, and the model is the same as from the calling thread.
    const std::size_t nu = 120, ni = 70;
    // About one item in seven per user, with values 1 to 4. The transposed copy supplies the
    // item-side rows.
    std::vector<std::int64_t> indptr(nu + 1, 0);
    std::vector<std::int32_t> ids;
    std::vector<float> vals;
    std::mt19937 g(8);
    for (std::size_t u = 0; u < nu; ++u) {
        for (std::size_t i = 0; i < ni; ++i)
            if (g() % 7 == 0) {
                ids.push_back(std::int32_t(i));
                vals.push_back(float(1 + g() % 4));
            }
        indptr[u + 1] = std::int64_t(ids.size());
    }
    InteractionCsr t = csr_transpose(indptr, ids, vals, nu, ni);
    const InteractionView um{indptr, ids, vals}, im{t.indptr, t.indices, t.data};
    // Variant 0 is CG with Anderson history 2, variant 1 is Cholesky, and variant 2 is eALS; all
    // three fit biases.
    for (int variant = 0; variant < 3; ++variant) {
        AlsSettings s;
        s.n_users = nu;
        s.n_items = ni;
        s.factors = 8;
        s.regularization = 0.05f;
        s.alpha = 1.5f;
        s.iterations = 3;
        s.seed = 17;
        s.cg_iters = 10;
        s.use_cholesky = variant == 1;
        s.use_eals = variant == 2;
        s.anderson_m = variant == 0 ? 2 : 0;
        s.eals_iters = 1;
        s.use_biases = true;
        const AlsModel direct = als_train(um, im, s);
        std::vector<AlsModel> nested(4);
        // Four trainings run at once inside pool tasks. Each must equal the direct model bit for
        // bit in factors, biases and global bias.
        parallel_each(nested.size(), [&](std::size_t k) { nested[k] = als_train(um, im, s); });
        for (const AlsModel& m : nested) {
            EXPECT_EQ(m.user_factors, direct.user_factors);
            EXPECT_EQ(m.item_factors, direct.item_factors);
            EXPECT_EQ(m.user_biases, direct.user_biases);
            EXPECT_EQ(m.item_biases, direct.item_biases);
            EXPECT_EQ(m.global_bias, direct.global_bias);
        }
    }
}

}  // namespace
