// SGD trainers (BPR, SVD, SVD++, factorisation machines) and NMF: seeded
// starts, input checks and their texts, the epoch shuffle, training that
// lowers its loss on planted data, prediction against the pairwise formula,
// FM's padded and shared-row steps against its in-place ones bit for bit,
// the NMF objective never rising, and training from inside pool tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bpr.hpp"
#include "dot_twins.hpp"
#include "fm.hpp"
#include "kernels.hpp"
#include "nmf.hpp"
#include "pool.hpp"
#include "rng.hpp"
#include "sgd.hpp"
#include "svd.hpp"
#include "svd_detail.hpp"

namespace {

using namespace lodven;

// The text of the exception `f` throws when it is an E, else "".
template <class E>
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (...) {
    }
    return "";
}

// Explicit ratings of a planted rank-3 model, ~30% of the pairs, user-major.
struct Ratings {
    std::size_t nu = 150, ni = 90;
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> ids;
    std::vector<float> vals;

    explicit Ratings(unsigned seed, double density = 0.3) {
        std::mt19937 g(seed);
        std::normal_distribution<float> n01(0.0f, 1.0f);
        std::uniform_real_distribution<double> u01(0.0, 1.0);
        std::vector<float> U(nu * 3), V(ni * 3);
        for (auto& x : U) x = n01(g) * 0.7f;
        for (auto& x : V) x = n01(g) * 0.7f;
        indptr.assign(nu + 1, 0);
        for (std::size_t u = 0; u < nu; ++u) {
            for (std::size_t i = 0; i < ni; ++i) {
                if (u01(g) >= density) continue;
                float r = 3.0f + 0.2f * float(u % 5) - 0.1f * float(i % 7);
                for (int f = 0; f < 3; ++f) r += U[u * 3 + f] * V[i * 3 + f];
                ids.push_back(std::int32_t(i));
                vals.push_back(r);
            }
            indptr[u + 1] = std::int64_t(ids.size());
        }
    }
};

double svd_rmse(const Ratings& d, const SvdModel& m, std::size_t k) {
    double s = 0.0;
    for (std::size_t u = 0; u < d.nu; ++u)
        for (std::int64_t p = d.indptr[u]; p < d.indptr[u + 1]; ++p) {
            const std::size_t i = std::size_t(d.ids[p]);
            double pred = m.global_mean + m.user_biases[u] + m.item_biases[i];
            for (std::size_t f = 0; f < k; ++f)
                pred += double(m.user_factors[u * k + f]) * m.item_factors[i * k + f];
            s += (d.vals[p] - pred) * (d.vals[p] - pred);
        }
    return std::sqrt(s / double(d.vals.size()));
}

double svdpp_rmse(const Ratings& d, const SvdppModel& m, std::size_t k) {
    double s = 0.0;
    for (std::size_t u = 0; u < d.nu; ++u) {
        const auto b = d.indptr[u], e = d.indptr[u + 1];
        std::vector<double> z(k, 0.0);
        for (auto p = b; p < e; ++p)
            for (std::size_t f = 0; f < k; ++f) z[f] += m.y_factors[std::size_t(d.ids[p]) * k + f];
        const double w = e > b ? 1.0 / std::sqrt(double(e - b)) : 0.0;
        for (auto p = b; p < e; ++p) {
            const std::size_t i = std::size_t(d.ids[p]);
            double pred = m.global_mean + m.user_biases[u] + m.item_biases[i];
            for (std::size_t f = 0; f < k; ++f)
                pred += (m.user_factors[u * k + f] + w * z[f]) * m.item_factors[i * k + f];
            s += (d.vals[p] - pred) * (d.vals[p] - pred);
        }
    }
    return std::sqrt(s / double(d.vals.size()));
}

FactorSgdSettings settings(std::size_t nu, std::size_t ni, std::size_t factors, float lr,
                           float reg, std::size_t iterations, std::uint64_t seed) {
    FactorSgdSettings s;
    s.n_users = nu;
    s.n_items = ni;
    s.factors = factors;
    s.learning_rate = lr;
    s.regularization = reg;
    s.iterations = iterations;
    s.seed = seed;
    return s;
}

SvdSettings svd_settings(const Ratings& d, std::size_t factors, std::size_t iterations) {
    return settings(d.nu, d.ni, factors, 0.02f, 0.02f, iterations, 42);
}

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

TEST(Sgd, EpochShuffleIsTheSeededFisherYates) {
    std::vector<int> v = {0, 1, 2, 3, 4, 5, 6};
    shuffle_epoch(std::span<int>(v), 0);  // state 0 starts from FALLBACK_SEED
    std::vector<int> w = {0, 1, 2, 3, 4, 5, 6};
    XorShift64 rng(FALLBACK_SEED);
    for (std::size_t j = w.size(); j >= 2; --j) std::swap(w[j - 1], w[rng.next_u64() % j]);
    EXPECT_EQ(v, w);
    std::vector<int> one = {9};
    shuffle_epoch(std::span<int>(one), 3);
    EXPECT_EQ(one, std::vector<int>{9});
}

TEST(Sgd, FixedModulusIsTheRemainder) {
    std::mt19937_64 g(12);
    const std::uint64_t divisors[] = {1, 2, 3, 7, 6000, 12345, (1ull << 32) - 1, (1ull << 32) + 1,
                                      (1ull << 63) + 5, ~0ull - 1, ~0ull};
    for (std::uint64_t d : divisors) {
        const FixedModulus m(d);
        for (int i = 0; i < 20000; ++i) {
            const std::uint64_t x = i < 8 ? ~0ull - std::uint64_t(i) : i < 16 ? std::uint64_t(i) : g();
            ASSERT_EQ(m(x), x % d) << x << " mod " << d;
        }
    }
}

TEST(Sgd, WideAndBaselineElementwiseLoopsAgree) {
    // The same element-wise body compiled for AVX2 and for the baseline
    // gives the same bits (no contraction into fused multiply-adds).
    Vec<float> a = uniform_vector(1003, 1, 3.0f), b = uniform_vector(1003, 2, 3.0f);
    auto body = [](const Vec<float>& x, const Vec<float>& y, Vec<float>& out) {
        for (std::size_t i = 0; i < x.size(); ++i)
            out[i] = ((x[i] - y[i]) * 0.37f + x[i]) - 0.013f * (y[i] * x[i]);
    };
    Vec<float> wide(a.size()), base(a.size());
    auto f_wide = [&] { body(a, b, wide); };
    auto f_base = [&] { body(a, b, base); };
    if (has_avx2_fma()) run_wide(f_wide); else f_wide();
    f_base();
    EXPECT_EQ(wide, base);
}

TEST(Sgd, FastSigmoidAndFiniteness) {
    EXPECT_EQ(fast_sigmoid(0.0f), 0.5f);
    EXPECT_EQ(fast_sigmoid(1.0f), 0.75f);
    EXPECT_EQ(fast_sigmoid(-3.0f), 0.125f);
    std::vector<float> v(37, 1.5f);
    EXPECT_TRUE(all_finite(v));
    for (std::size_t pos : {0u, 8u, 36u})
        for (float bad : {NAN, INFINITY, -INFINITY}) {
            std::vector<float> w = v;
            w[pos] = bad;
            EXPECT_FALSE(all_finite(w)) << pos << " " << bad;
        }
    EXPECT_TRUE(all_finite({}));
}

TEST(Sgd, InputChecksNameTheFirstBadValue) {
    const std::vector<std::int32_t> ids = {0, 4, -1, 9};
    EXPECT_EQ(thrown<UserError>([&] { check_ids_below(ids, 0, 4, 5, "item", "n_items"); }),
              "indices[2] = -1 is not a valid item id (n_items = 5)");
    EXPECT_EQ(thrown<UserError>([&] { check_ids_below(ids, 3, 4, 9, "feature", "n_features"); }),
              "indices[3] = 9 is not a valid feature id (n_features = 9)");
    EXPECT_EQ(thrown<UserError>([&] { check_ids_below(ids, 0, 2, 5, "item", "n_items"); }), "");
    const std::vector<std::int64_t> ptr = {0, 3, 2, 1};
    EXPECT_EQ(thrown<UserError>([&] { check_offsets_nondecreasing(ptr, 3); }),
              "indptr[2] = 2 is below indptr[1] = 3: offsets must not decrease");
    EXPECT_EQ(thrown<UserError>([&] { check_offsets_nondecreasing(ptr, 1); }), "");
}

// ---------------------------------------------------------------------------
// BPR
// ---------------------------------------------------------------------------

BprSettings bpr_settings(std::size_t nu, std::size_t ni, std::size_t iterations) {
    return settings(nu, ni, 6, 0.05f, 0.01f, iterations, 7);
}

TEST(Bpr, ZeroEpochsGiveTheSeededStart) {
    const std::vector<std::int64_t> ptr = {0, 1, 1};
    const std::vector<std::int32_t> ids = {2};
    const BprModel m = bpr_train(ptr, ids, bpr_settings(2, 3, 0));
    const float s = 1.0f / std::sqrt(6.0f);
    EXPECT_EQ(m.user_factors, uniform_vector(12, 7, s));
    EXPECT_EQ(m.item_factors, uniform_vector(18, 8, s));
    for (float v : m.item_factors) EXPECT_LE(std::abs(v), s);
}

TEST(Bpr, RanksHeldPositivesAboveOtherItems) {
    // Two user groups, each liking its own half of the items.
    const std::size_t nu = 200, ni = 60;
    std::vector<std::int64_t> ptr(nu + 1, 0);
    std::vector<std::int32_t> ids;
    std::mt19937 g(3);
    for (std::size_t u = 0; u < nu; ++u) {
        const std::int32_t half = std::int32_t(u % 2) * 30;
        for (std::int32_t i = 0; i < 30; ++i)
            if (g() % 3 == 0) ids.push_back(half + i);
        ptr[u + 1] = std::int64_t(ids.size());
    }
    auto auc = [&](const BprModel& m) {
        double wins = 0, total = 0;
        for (std::size_t u = 0; u < nu; ++u)
            for (std::size_t i = 0; i < ni; ++i)
                for (std::size_t j = 0; j < ni; ++j) {
                    if ((i / 30) != (u % 2) || (j / 30) == (u % 2)) continue;
                    const float a = dot_f32(&m.user_factors[u * 6], 6, &m.item_factors[i * 6]);
                    const float b = dot_f32(&m.user_factors[u * 6], 6, &m.item_factors[j * 6]);
                    wins += a > b;
                    total += 1;
                }
        return wins / total;
    };
    const double before = auc(bpr_train(ptr, ids, bpr_settings(nu, ni, 0)));
    const BprModel trained = bpr_train(ptr, ids, bpr_settings(nu, ni, 30));
    EXPECT_NEAR(before, 0.5, 0.15);
    EXPECT_GT(auc(trained), 0.95);
    EXPECT_TRUE(all_finite(trained.user_factors) && all_finite(trained.item_factors));
}

TEST(Bpr, BadInputAndSamplingFailures) {
    const std::vector<std::int32_t> ids = {0, 1, 2, 1};
    struct Case {
        std::vector<std::int64_t> ptr;
        std::size_t nu, ni;
        std::string value_error;
    } cases[] = {
        {{0, 2, 1, 4}, 3, 3, "indptr[2] = 1 is below indptr[1] = 2: offsets must not decrease"},
        {{0, 2, 1000000000000}, 2, 3, "indptr[2] = 1000000000000 is past the end of indices (length 4)"},
        {{0, 2, 4}, 2, 2, "indices[2] = 2 is not a valid item id (n_items = 2)"},
        {{-1, 2, 4}, 2, 3, "indptr[1] = 2 is below indptr[0] = -1: offsets must not decrease"},
        // Ids of rows past n_users are never sampled, so never checked.
        {{0, 2, 4}, 1, 2, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrown<UserError>([&] { bpr_train(c.ptr, ids, bpr_settings(c.nu, c.ni, 1)); }),
                  c.value_error);
    EXPECT_EQ(thrown<InternalFailure>([&] { bpr_train({}, ids, bpr_settings(2, 3, 0)); }),
              "index out of bounds: the len is 0 but the index is 0");
    // n_users = 0 with samples to draw: the user draw divides by zero.
    const std::size_t T = pool_threads();
    const std::vector<std::int64_t> ptr40 = {0, 40};
    const std::vector<std::int32_t> ids40(40, 1);
    EXPECT_EQ(thrown<InternalFailure>([&] { bpr_train(ptr40, ids40, bpr_settings(0, 3, 1)); }),
              "attempt to calculate the remainder with a divisor of zero");
    // An indptr shorter than n_users + 1 fails when a missing row is drawn.
    std::vector<std::int64_t> many(41, 40);
    many[0] = 0;
    EXPECT_EQ(thrown<InternalFailure>([&] { bpr_train(many, ids40, bpr_settings(4000, 3, 3)); })
                  .rfind("index out of bounds: the len is 41 but the index is ", 0),
              0u);
    // nnz below the thread count: no sample, the start is returned.
    if (T > 1) {
        const std::vector<std::int64_t> one = {0, 1};
        const BprModel m = bpr_train(one, ids, bpr_settings(1, 3, 5));
        EXPECT_EQ(m.item_factors, bpr_train(one, ids, bpr_settings(1, 3, 0)).item_factors);
    }
}

// ---------------------------------------------------------------------------
// SVD and SVD++
// ---------------------------------------------------------------------------

TEST(Svd, ZeroEpochsGiveTheSeededStartAndTheMean) {
    const Ratings d(1);
    const SvdModel m = svd_train(d.indptr, d.ids, d.vals, svd_settings(d, 5, 0));
    const float s = 1.0f / std::sqrt(5.0f);
    EXPECT_EQ(m.user_factors, uniform_vector(d.nu * 5, 42, s));
    EXPECT_EQ(m.item_factors, uniform_vector(d.ni * 5, 43, s));
    double sum = 0.0;
    for (float v : d.vals) sum += v;
    EXPECT_EQ(m.global_mean, float(sum / double(d.vals.size())));
    EXPECT_EQ(m.user_biases, Vec<float>(d.nu, 0.0f));
    const SvdppModel p = svdpp_train(d.indptr, d.ids, d.vals, svd_settings(d, 5, 0));
    EXPECT_EQ(p.user_factors, m.user_factors);
    EXPECT_EQ(p.item_factors, m.item_factors);
    EXPECT_EQ(p.y_factors, uniform_vector(d.ni * 5, 44, s));
    EXPECT_EQ(p.global_mean, m.global_mean);
}

// One chunk through the steps of several threads (shared rows moved as
// relaxed single floats for an odd factor count, as pairs for an even one,
// the next rating's dot product taken ahead when it shares no row) against
// the in-place steps of a one-thread pool: the same arithmetic, so the same
// bits. About one rating in sixty shares a row with the one before it.
TEST(Svd, SharedRowStepsMatchTheInPlaceSteps) {
    const Ratings d(3);
    for (std::size_t k : {0, 1, 2, 5, 8, 10, 37, 100}) {
        const SvdSettings s = svd_settings(d, k, 3);
        const SvdModel a = svd_detail::svd_train_with(d.indptr, d.ids, d.vals, s, 1, false);
        const SvdModel b = svd_detail::svd_train_with(d.indptr, d.ids, d.vals, s, 1, true);
        EXPECT_EQ(a.user_factors, b.user_factors) << k;
        EXPECT_EQ(a.item_factors, b.item_factors) << k;
        EXPECT_EQ(a.user_biases, b.user_biases) << k;
        EXPECT_EQ(a.item_biases, b.item_biases) << k;
    }
}

// Chunks of three tasks running at once on the shared-row paths (padded
// rows moved as vectors up to 127 factors, pairs or single floats beyond),
// on ratings that each have their own user and item: no step touches
// another's rows, so the steps' order does not matter and the model must be
// the one-thread model, bit for bit.
TEST(Svd, ConcurrentChunksOnDisjointRowsMatchOneThread) {
    ensure_pool();
    const std::size_t n = 3000;
    std::mt19937 g(4);
    std::vector<std::int64_t> indptr(n + 1);
    std::vector<std::int32_t> ids(n);
    std::vector<float> vals(n);
    for (std::size_t u = 0; u <= n; ++u) indptr[u] = std::int64_t(u);
    for (std::size_t p = 0; p < n; ++p) ids[p] = std::int32_t(p);
    std::shuffle(ids.begin(), ids.end(), g);
    for (float& v : vals) v = 1.0f + float(g() % 400) / 100.0f;
    for (std::size_t k : {0, 1, 2, 5, 8, 10, 37, 100, 130}) {
        const SvdSettings s = settings(n, n, k, 0.05f, 0.02f, 3, 9);
        const SvdModel a = svd_detail::svd_train_with(indptr, ids, vals, s, 1, false);
        const SvdModel b = svd_detail::svd_train_with(indptr, ids, vals, s, 3, true);
        EXPECT_EQ(a.user_factors, b.user_factors) << k;
        EXPECT_EQ(a.item_factors, b.item_factors) << k;
        EXPECT_EQ(a.user_biases, b.user_biases) << k;
        EXPECT_EQ(a.item_biases, b.item_biases) << k;
    }
}

TEST(Svd, TrainingLowersTheRmseOnPlantedData) {
    const Ratings d(2);
    for (std::size_t k : {0u, 4u, 13u}) {
        const double r0 = svd_rmse(d, svd_train(d.indptr, d.ids, d.vals, svd_settings(d, k, 0)), k);
        const SvdModel m = svd_train(d.indptr, d.ids, d.vals, svd_settings(d, k, 40));
        const double r1 = svd_rmse(d, m, k);
        const SvdppModel p = svdpp_train(d.indptr, d.ids, d.vals, svd_settings(d, k, 25));
        const double r2 = svdpp_rmse(d, p, k);
        // Biases alone explain little of the planted data; rank 3 is found.
        EXPECT_LT(r1, k ? 0.1 : 0.95 * r0) << "factors " << k;
        EXPECT_LT(r2, k ? 0.1 : 0.95 * r0) << "factors " << k;
    }
}

TEST(Svd, InputChecks) {
    const std::vector<std::int32_t> ids = {0, 1, 2, 1};
    const std::vector<float> vals = {1, 2, 3, 4};
    SvdSettings s;
    s.n_users = 2;
    s.n_items = 3;
    s.factors = 2;
    s.iterations = 1;
    struct Case {
        std::vector<std::int64_t> ptr;
        std::size_t ni;
        std::string value_error, internal;
    } cases[] = {
        {{1, 2, 4}, 3, "indptr[0] = 1 but the first offset must be 0", ""},
        {{0, 3, 2}, 3, "indptr[2] = 2 is below indptr[1] = 3: offsets must not decrease", ""},
        {{0, 2, 3}, 3, "indptr[2] = 3 but data holds 4 ratings: the rows must cover every rating", ""},
        {{0, 2, 4}, 2, "indices[2] = 2 is not a valid item id (n_items = 2)", ""},
        {{0, 2, 5}, 3, "", "index out of bounds: the len is 4 but the index is 4"},
        {{0, 2}, 3, "", "index out of bounds: the len is 2 but the index is 2"},
    };
    for (const auto& c : cases) {
        s.n_items = c.ni;
        EXPECT_EQ(thrown<UserError>([&] { svd_train(c.ptr, ids, vals, s); }), c.value_error);
        EXPECT_EQ(thrown<InternalFailure>([&] { svd_train(c.ptr, ids, vals, s); }), c.internal);
    }
    // No ratings: the chunk length would be 0.
    const std::vector<std::int64_t> zero = {0, 0, 0};
    EXPECT_EQ(thrown<InternalFailure>([&] { svd_train(zero, {}, {}, s); }),
              "chunk_size must not be zero");
    s.iterations = 0;
    EXPECT_EQ(svd_train(zero, {}, {}, s).global_mean, 0.0f);
}

TEST(Svdpp, InputChecks) {
    const std::vector<std::int32_t> ids = {0, 1, 2, 1};
    const std::vector<float> vals = {1, 2, 3, 4};
    SvdSettings s;
    s.n_users = 2;
    s.n_items = 3;
    s.factors = 2;
    s.iterations = 1;
    struct Case {
        std::vector<std::int64_t> ptr;
        std::vector<float> data;
        std::size_t ni;
        std::string value_error, internal;
    } cases[] = {
        {{0, 2}, vals, 3, "", "index out of bounds: the len is 2 but the index is 2"},
        {{0, 3, 2}, vals, 3, "", "slice index starts at 3 but ends at 2"},
        {{0, 2, 5}, vals, 3, "", "range end index 5 out of range for slice of length 4"},
        {{0, 2, 4}, vals, 2, "indices[2] = 2 is not a valid item id (n_items = 2)", ""},
        {{0, 2, 4}, {1, 2, 3}, 3, "", "index out of bounds: the len is 3 but the index is 3"},
        // Rows need not start at 0 nor cover data.
        {{1, 2, 3}, vals, 3, "", ""},
    };
    for (const auto& c : cases) {
        s.n_items = c.ni;
        EXPECT_EQ(thrown<UserError>([&] { svdpp_train(c.ptr, ids, c.data, s); }), c.value_error);
        EXPECT_EQ(thrown<InternalFailure>([&] { svdpp_train(c.ptr, ids, c.data, s); }), c.internal);
    }
    // No ratings at all is no failure: the start comes back.
    const std::vector<std::int64_t> zero = {0, 0, 0};
    const SvdppModel m = svdpp_train(zero, {}, {}, s);
    s.iterations = 0;
    EXPECT_EQ(m.item_factors, svdpp_train(zero, {}, {}, s).item_factors);
}

TEST(Svd, TrainersRunInsidePoolTasks) {
    // Cross-validation trains from inside pool tasks; the nested loops must
    // finish and give working models.
    const Ratings d(4);
    std::vector<double> rmse(6);
    parallel_each(rmse.size(), [&](std::size_t t) {
        SvdSettings s = svd_settings(d, 4, 10);
        if (t % 2 == 0)
            rmse[t] = svd_rmse(d, svd_train(d.indptr, d.ids, d.vals, s), 4);
        else
            rmse[t] = svdpp_rmse(d, svdpp_train(d.indptr, d.ids, d.vals, s), 4);
    });
    for (double r : rmse) EXPECT_LT(r, 1.0);
}

// ---------------------------------------------------------------------------
// SVD and SVD++ recommenders: the one-user and one-item scorers on each path
// of dot_f32 (Python reaches only the path of its machine)
// ---------------------------------------------------------------------------

struct DotPath {
    const char* name;
    DotRowsFn dots;
    float (*twin)(const float*, std::size_t, const float*);
};

// `r` ranks every candidate by the float32 scores `want` (descending, ties
// by ascending id) and carries exactly those scores.
void expect_ranked(const TopNResult& r, const std::vector<float>& want, const char* what) {
    std::vector<std::int32_t> order(want.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::int32_t(i);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return want[a] > want[b] || (want[a] == want[b] && a < b);
    });
    ASSERT_EQ(r.ids.size(), order.size()) << what;
    for (std::size_t p = 0; p < order.size(); ++p) {
        ASSERT_EQ(r.ids[p], order[p]) << what << " rank " << p;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(r.scores[p]),
                  std::bit_cast<std::uint32_t>(want[std::size_t(order[p])]))
            << what << " rank " << p;
    }
}

TEST(SvdRecommend, OneRowScorersFollowEachDotPath) {
    const DotPath paths[] = {
        {"portable", &dot_rows_portable, &lodven::testing::twin_dot_portable},
        {"dispatched", &dot_rows,
         has_avx2_fma() ? &lodven::testing::twin_dot_wide : &lodven::testing::twin_dot_portable},
    };
    const std::size_t nu = 21, ni = 35;
    const float mu = 3.3f;
    std::mt19937 g(8);
    std::normal_distribution<float> n01(0.0f, 0.6f);
    auto normal = [&](std::size_t n) {
        Vec<float> v(n);
        for (auto& x : v) x = n01(g);
        return v;
    };
    // N(u): three ids for even users, none for odd ones.
    Vec<std::int64_t> ip(nu + 1, 0);
    Vec<std::int32_t> ix;
    for (std::size_t u = 0; u < nu; ++u) {
        if (u % 2 == 0)
            for (int t = 0; t < 3; ++t) ix.push_back(std::int32_t((u * 7 + std::size_t(t) * 5) % ni));
        ip[u + 1] = std::int64_t(ix.size());
    }
    const InteractCsr inter{ip, ix};
    const Vec<std::int64_t> no_ex(nu + 1, 0);
    for (const DotPath& path : paths) {
        for (std::size_t k = 1; k <= 40; ++k) {
            SCOPED_TRACE(std::string(path.name) + " k " + std::to_string(k));
            const Vec<float> uf = normal(nu * k), itf = normal(ni * k), yf = normal(ni * k);
            const Vec<float> ub = normal(nu), ib = normal(ni);
            SvdScoring m = svd_scoring(uf, itf, ub, ib, mu);
            m.dots = path.dots;
            // The user vectors: p_u, and z_u as the engine builds it.
            Vec<float> Z(nu * k);
            for (std::size_t u = 0; u < nu; ++u)
                svdpp_user_vector(m, yf, inter, inter.row(u), u, Z.data() + u * k);
            for (const bool plus : {false, true}) {
                const float* V = plus ? Z.data() : uf.data();
                for (const std::size_t u : {std::size_t{0}, std::size_t{13}}) {
                    std::vector<float> want(ni);
                    for (std::size_t i = 0; i < ni; ++i)
                        want[i] = ((ub[u] + mu) + ib[i]) + path.twin(V + u * k, k, &itf[i * k]);
                    expect_ranked(plus ? svdpp_recommend_items(m, yf, u, ni, no_ex, {}, inter)
                                       : svd_recommend_items(m, u, ni, no_ex, {}),
                                  want, plus ? "svdpp items" : "svd items");
                }
                for (const std::size_t i : {std::size_t{0}, std::size_t{30}}) {
                    std::vector<float> want(nu);
                    for (std::size_t u = 0; u < nu; ++u)
                        want[u] = ((ub[u] + mu) + ib[i]) + path.twin(V + u * k, k, &itf[i * k]);
                    expect_ranked(plus ? svdpp_recommend_users(m, yf, i, nu, inter)
                                       : svd_recommend_users(m, i, nu),
                                  want, plus ? "svdpp users" : "svd users");
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Factorisation machines
// ---------------------------------------------------------------------------

// The logit by the definition: every pair of active positions once.
double fm_logit_pairs(const std::vector<std::int32_t>& row, float w0, const Vec<float>& w,
                      const Vec<float>& v, std::size_t k) {
    double x = w0;
    for (auto j : row) x += w[std::size_t(j)];
    for (std::size_t a = 0; a < row.size(); ++a)
        for (std::size_t b = a + 1; b < row.size(); ++b)
            for (std::size_t f = 0; f < k; ++f)
                x += double(v[std::size_t(row[a]) * k + f]) * v[std::size_t(row[b]) * k + f];
    return x;
}

TEST(Fm, PredictionMatchesThePairwiseDefinition) {
    const std::size_t nf = 12, k = 5;
    Vec<float> w = uniform_vector(nf, 3, 0.5f), v = uniform_vector(nf * k, 4, 0.4f);
    std::vector<std::vector<std::int32_t>> rows = {{}, {3}, {0, 5, 11}, {2, 2, 7}, {1, 4, 6, 8, 9}};
    std::vector<std::int64_t> ptr = {0};
    std::vector<std::int32_t> ids;
    for (const auto& r : rows) {
        ids.insert(ids.end(), r.begin(), r.end());
        ptr.push_back(std::int64_t(ids.size()));
    }
    for (std::size_t kk : {k, std::size_t{0}}) {
        const Vec<float> p = fm_predict_rows(ptr, ids, 0.25f, w, kk ? std::span<const float>(v)
                                                                    : std::span<const float>(),
                                             kk, rows.size());
        for (std::size_t s = 0; s < rows.size(); ++s) {
            const double x = fm_logit_pairs(rows[s], 0.25f, w, v, kk);
            EXPECT_NEAR(p[s], 1.0 / (1.0 + std::exp(-x)), 1e-6) << s << " k=" << kk;
        }
    }
    // A feature id past w, a v row past its end, missing offsets.
    const std::vector<std::int64_t> p1 = {0, 1};
    const std::vector<std::int32_t> bad = {12};
    EXPECT_EQ(thrown<InternalFailure>([&] { fm_predict_rows(p1, bad, 0, w, v, k, 1); }),
              "index out of bounds: the len is 12 but the index is 12");
    const std::vector<std::int32_t> last = {11};
    EXPECT_EQ(thrown<InternalFailure>(
                  [&] { fm_predict_rows(p1, last, 0, w, std::span<const float>(v).first(57), k, 1); }),
              "index out of bounds: the len is 57 but the index is 57");
    EXPECT_EQ(thrown<InternalFailure>([&] { fm_predict_rows(p1, last, 0, w, v, k, 2); }),
              "index out of bounds: the len is 2 but the index is 2");
    EXPECT_TRUE(fm_predict_rows({}, {}, 0, w, v, k, 0).empty());
}

TEST(Fm, TrainingSeparatesPlantedClasses) {
    // Label 1 when the sample holds features from the same half of 20.
    const std::size_t n = 400, nf = 20;
    std::vector<std::int64_t> ptr = {0};
    std::vector<std::int32_t> ids;
    std::vector<float> y;
    std::mt19937 g(9);
    for (std::size_t s = 0; s < n; ++s) {
        const std::int32_t a = std::int32_t(g() % nf), b = std::int32_t(g() % nf);
        ids.push_back(a);
        ids.push_back(b);
        ptr.push_back(std::int64_t(ids.size()));
        y.push_back((a < 10) == (b < 10) ? 1.0f : 0.0f);
    }
    FmSettings st;
    st.n_samples = n;
    st.n_features = nf;
    st.factors = 4;
    st.learning_rate = 0.1f;
    st.regularization = 0.001f;
    st.seed = 5;
    auto logloss = [&](const FmModel& m) {
        const Vec<float> p = fm_predict_rows(ptr, ids, m.w0, m.w, m.v, 4, n);
        double l = 0;
        for (std::size_t s = 0; s < n; ++s)
            l -= y[s] ? std::log(std::max(p[s], 1e-7f)) : std::log(std::max(1 - p[s], 1e-7f));
        return l / double(n);
    };
    st.iterations = 0;
    const FmModel m0 = fm_train(ptr, ids, y, st);
    EXPECT_EQ(m0.w0, 0.0f);
    EXPECT_EQ(m0.v, uniform_vector(nf * 4, 5, 0.01f));
    st.iterations = 60;
    const FmModel m = fm_train(ptr, ids, y, st);
    EXPECT_NEAR(logloss(m0), std::log(2.0), 0.01);
    EXPECT_LT(logloss(m), 0.3);

    // Checks: a bad feature id (ValueError), no samples to draw from.
    std::vector<std::int32_t> bad = ids;
    bad[5] = 20;
    EXPECT_EQ(thrown<UserError>([&] { fm_train(ptr, bad, y, st); }),
              "indices[5] = 20 is not a valid feature id (n_features = 20)");
    st.n_samples = 0;
    EXPECT_EQ(thrown<InternalFailure>([&] { fm_train(ptr, ids, y, st); }),
              "attempt to calculate the remainder with a divisor of zero");
    st.n_samples = n + 5;  // draws past y and indptr fail
    EXPECT_NE(thrown<InternalFailure>([&] { fm_train(ptr, ids, y, st); }), "");
}

// The padded steps (rows of v_j and w_j moved as vectors, up to 71 factors)
// and the element steps on shared rows, each run by one task, against the
// in-place element steps of a lone task: the same operations in the same
// order, so the same bits. k crosses the padded forms' vector counts (k / 8 + 1
// = 1, 2, 3, 9, with w_j alone in the last vector at 8, 16 and 64) and the
// limit past which only the element steps serve (72, 100). Samples list up to
// six features, some twice (updated twice in one step), some none.
TEST(Fm, PaddedAndSharedStepsMatchTheInPlaceStepsBitForBit) {
    const std::size_t n = 500, nf = 60;
    std::mt19937 g(12);
    std::vector<std::int64_t> ptr = {0};
    std::vector<std::int32_t> ids;
    std::vector<float> y;
    for (std::size_t s = 0; s < n; ++s) {
        // Label 1 when the first two features come from the same half: v
        // must grow to fit it, so the rounding of the pairwise sums reaches
        // the logit and every update after it.
        const std::size_t c = g() % 7;
        for (std::size_t i = 0; i < c; ++i) ids.push_back(std::int32_t(g() % nf));
        ptr.push_back(std::int64_t(ids.size()));
        const bool same = c >= 2 && (ids[ids.size() - c] < 30) == (ids[ids.size() - c + 1] < 30);
        y.push_back(same ? 1.0f : 0.0f);
    }
    auto bits = [](std::span<const float> x) {
        std::vector<std::uint32_t> b(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) b[i] = std::bit_cast<std::uint32_t>(x[i]);
        return b;
    };
    using fm_detail::Steps;
    for (std::size_t k : {1, 3, 7, 8, 13, 16, 64, 71, 72, 100}) {
        EXPECT_EQ(fm_detail::padded_steps(k), has_avx2_fma() && k <= 71) << "k " << k;
        for (std::uint64_t seed : {3, 11}) {
            FmSettings st;
            st.n_samples = n;
            st.n_features = nf;
            st.factors = k;
            st.learning_rate = 0.2f;
            st.regularization = 0.001f;
            st.iterations = 8;
            st.seed = seed;
            const FmModel want = fm_detail::fm_train_with(ptr, ids, y, st, 1, Steps::element);
            // Trained: every parameter family moved from its start.
            ASSERT_NE(want.w0, 0.0f);
            ASSERT_NE(bits(want.w), bits(Vec<float>(nf, 0.0f)));
            ASSERT_NE(bits(want.v), bits(uniform_vector(nf * k, seed, 0.01f)));
            for (Steps steps : {Steps::chosen, Steps::shared}) {
                const FmModel got = fm_detail::fm_train_with(ptr, ids, y, st, 1, steps);
                const char* name = steps == Steps::chosen ? "chosen" : "shared";
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got.w0), std::bit_cast<std::uint32_t>(want.w0))
                    << name << " k " << k << " seed " << seed;
                EXPECT_EQ(bits(got.w), bits(want.w)) << name << " k " << k << " seed " << seed;
                EXPECT_EQ(bits(got.v), bits(want.v)) << name << " k " << k << " seed " << seed;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// NMF
// ---------------------------------------------------------------------------

TEST(Nmf, ObjectiveNeverRises) {
    const Ratings d(6, 0.4);
    std::vector<float> x(d.vals.size());
    for (std::size_t p = 0; p < x.size(); ++p) x[p] = std::abs(d.vals[p]);
    NmfSettings s;
    s.n_users = d.nu;
    s.n_items = d.ni;
    s.factors = 6;
    s.regularization = 0.05f;
    s.seed = 11;
    auto objective = [&](const NmfModel& m) {
        // 1/2 ||X - W H^T||^2 + reg/2 (||W||^2 + ||H||^2), X dense.
        double o = 0;
        std::vector<double> dense(d.nu * d.ni, 0.0);
        for (std::size_t u = 0; u < d.nu; ++u)
            for (auto p = d.indptr[u]; p < d.indptr[u + 1]; ++p)
                dense[u * d.ni + std::size_t(d.ids[p])] = x[std::size_t(p)];
        for (std::size_t u = 0; u < d.nu; ++u)
            for (std::size_t i = 0; i < d.ni; ++i) {
                double r = dense[u * d.ni + i];
                for (std::size_t f = 0; f < 6; ++f)
                    r -= double(m.user_factors[u * 6 + f]) * m.item_factors[i * 6 + f];
                o += 0.5 * r * r;
            }
        for (float v : m.user_factors) o += 0.5 * s.regularization * v * v;
        for (float v : m.item_factors) o += 0.5 * s.regularization * v * v;
        return o;
    };
    double prev = INFINITY;
    for (std::size_t t = 0; t <= 12; ++t) {
        s.iterations = t;
        const NmfModel m = nmf_train(d.indptr, d.ids, x, s);
        for (float v : m.user_factors) ASSERT_GE(v, 0.0f);
        const double o = objective(m);
        EXPECT_LE(o, prev * (1 + 1e-6)) << "iteration " << t;
        prev = o;
    }
    // The first iterate lies in the seeded range.
    s.iterations = 0;
    const NmfModel m0 = nmf_train(d.indptr, d.ids, x, s);
    XorShift64 rng(11);
    EXPECT_EQ(m0.user_factors[0], rng.next_unit_f32() * 0.01f + 1e-7f);
}

TEST(Nmf, EmptyRowsAndFailures) {
    // User 1 and item 2 have no entries: their factors become exactly 0.
    const std::vector<std::int64_t> ptr = {0, 2, 2, 3};
    const std::vector<std::int32_t> ids = {0, 1, 1};
    const std::vector<float> x = {1, 2, 3};
    NmfSettings s;
    s.n_users = 3;
    s.n_items = 3;
    s.factors = 2;
    s.iterations = 1;
    s.seed = 1;
    const NmfModel m = nmf_train(ptr, ids, x, s);
    EXPECT_EQ(m.user_factors[2], 0.0f);
    EXPECT_EQ(m.user_factors[3], 0.0f);
    EXPECT_EQ(m.item_factors[4], 0.0f);
    EXPECT_EQ(m.item_factors[5], 0.0f);
    s.factors = 0;
    EXPECT_EQ(thrown<InternalFailure>([&] { nmf_train(ptr, ids, x, s); }),
              "chunk_size must not be zero");
    s.factors = 2;
    s.n_items = 1;
    EXPECT_NE(thrown<InternalFailure>([&] { nmf_train(ptr, ids, x, s); }), "");
}

}  // namespace
