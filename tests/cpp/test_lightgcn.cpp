// LightGCN internals: propagation against a double-precision twin, its
// gradient use (adjoint identity), edge dropping, the InfoNCE loss and its
// gradients against finite differences (also where the unshifted form
// overflows), and FPMC's checks before training.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "fpmc.hpp"
#include "kernels.hpp"
#include "lightgcn.hpp"
#include "pool.hpp"
#include "random_data.hpp"
#include "rng.hpp"

namespace {

using namespace lodven;

using lodven::testing::random_vec;

// A random bipartite graph with both sides and the base degrees.
struct Graph {
    // Both sides of one edge set in compressed rows: the user side lists items per user and the
    // item side lists users per item. u_indptr starts as {0}, while i_indptr gets its leading 0 in
    // the constructor.
    std::size_t nu, ni;
    Vec<std::int64_t> u_indptr{0}, i_indptr;
    Vec<std::int32_t> u_indices, i_indices;
    Vec<float> du, di;

    // Each user-item pair is kept with probability density, drawn in user-then-item order, so the
    // same seed gives the same graph. Both sides hold the same edges, and the degrees are the row
    // lengths stored as floats.
    Graph(std::size_t nu_, std::size_t ni_, double density, unsigned seed) : nu(nu_), ni(ni_) {
        std::mt19937 g(seed);
        std::bernoulli_distribution keep(density);
        // Users are visited in increasing order, so each item's list of users comes out sorted by
        // user id.
        std::vector<std::vector<std::int32_t>> cols(ni);
        for (std::size_t u = 0; u < nu; ++u) {
            for (std::size_t i = 0; i < ni; ++i)
                if (keep(g)) {
                    u_indices.push_back(static_cast<std::int32_t>(i));
                    cols[i].push_back(static_cast<std::int32_t>(u));
                }
            // Row u spans [u_indptr[u], u_indptr[u + 1]). Pushing the running edge count after
            // each user keeps the offsets non-decreasing, ending at u_indices.size().
            u_indptr.push_back(static_cast<std::int64_t>(u_indices.size()));
        }
        i_indptr.push_back(0);
        for (auto& c : cols) {
            i_indices.insert(i_indices.end(), c.begin(), c.end());
            i_indptr.push_back(static_cast<std::int64_t>(i_indices.size()));
        }
        // For example, a user with three kept items gets du = 3.0 and a user with none gets 0.
        for (std::size_t u = 0; u < nu; ++u) du.push_back(static_cast<float>(u_indptr[u + 1] - u_indptr[u]));
        for (std::size_t i = 0; i < ni; ++i) di.push_back(static_cast<float>(i_indptr[i + 1] - i_indptr[i]));
    }
    GraphView view() const { return {u_indptr, u_indices, i_indptr, i_indices, du, di}; }
};

// Mean of the K+1 layers in double precision.
std::pair<std::vector<double>, std::vector<double>> twin_propagate(const Graph& G, const Vec<float>& U,
                                                                   const Vec<float>& I, std::size_t f,
                                                                   std::size_t K) {
    // cu and ci hold the current layer. au and ai are running sums that start at layer 0, the base
    // embeddings themselves.
    std::vector<double> cu(U.begin(), U.end()), ci(I.begin(), I.end()), au = cu, ai = ci;
    // Edge weight is 1 / sqrt(du * di), taken as a product of roots. A degree of 0 maps to 0
    // rather than infinity, though such a node has no edges to weight.
    auto root = [](double d) { return d > 0 ? 1.0 / std::sqrt(d) : 0.0; };
    // Each layer spreads along every edge both ways: the user row gains w times the item row, and
    // the item row gains w times the user row, both read from the previous layer.
    for (std::size_t l = 0; l < K; ++l) {
        std::vector<double> nu_(cu.size(), 0.0), ni_(ci.size(), 0.0);
        for (std::size_t u = 0; u < G.nu; ++u)
            for (auto j = G.u_indptr[u]; j < G.u_indptr[u + 1]; ++j) {
                const std::size_t i = static_cast<std::size_t>(G.u_indices[static_cast<std::size_t>(j)]);
                const double w = root(G.du[u]) * root(G.di[i]);
                for (std::size_t k = 0; k < f; ++k) {
                    nu_[u * f + k] += w * ci[i * f + k];
                    ni_[i * f + k] += w * cu[u * f + k];
                }
            }
        // The new layer fully replaces the old one before being added to the sums, so layer l + 1
        // depends only on layer l.
        cu = nu_;
        ci = ni_;
        for (std::size_t x = 0; x < cu.size(); ++x) au[x] += cu[x];
        for (std::size_t x = 0; x < ci.size(); ++x) ai[x] += ci[x];
    }
    // Dividing by K + 1 gives the layer mean. With K = 0 this returns the base embeddings
    // unchanged, which the test checks bit for bit.
    for (auto& x : au) x /= static_cast<double>(K + 1);
    for (auto& x : ai) x /= static_cast<double>(K + 1);
    return {au, ai};
}

TEST(LightgcnPropagate, MatchesDoubleTwin) {
    for (std::size_t K : {0u, 1u, 3u}) {
        const Graph G(37, 23, 0.2, 11);
        const std::size_t f = 13;
        const Vec<float> U = random_vec(37 * f, 1), I = random_vec(23 * f, 2);
        const EmbeddingPair P = lightgcn_propagate(U, I, G.view(), f, 37, 23, K);
        const auto [wu, wi] = twin_propagate(G, U, I, f, K);
        // Absolute tolerance 1e-5 between the float result and the double twin, element by
        // element.
        for (std::size_t x = 0; x < wu.size(); ++x) ASSERT_NEAR(P.users[x], wu[x], 1e-5) << K;
        for (std::size_t x = 0; x < wi.size(); ++x) ASSERT_NEAR(P.items[x], wi[x], 1e-5) << K;
        if (K == 0) {
            EXPECT_EQ(P.users, U);
            EXPECT_EQ(P.items, I);
        }
        // The same call twice gives the same bits.
        const EmbeddingPair Q = lightgcn_propagate(U, I, G.view(), f, 37, 23, K);
        EXPECT_EQ(P.users, Q.users);
        EXPECT_EQ(P.items, Q.items);
    }
}

// The backward use relies on <A x, y> = <x, A y> for the propagation A.
TEST(LightgcnPropagate, IsSelfAdjoint) {
    // The symmetric normalization makes each layer step, and so the layer mean, symmetric. l =
    // <Ax, y> and r = <x, Ay> are summed over the user and item blocks together, in double.
    const Graph G(30, 40, 0.15, 4);
    const std::size_t f = 4;
    const Vec<float> xu = random_vec(30 * f, 5), xi = random_vec(40 * f, 6);
    const Vec<float> yu = random_vec(30 * f, 7), yi = random_vec(40 * f, 8);
    const auto Ax = lightgcn_propagate(xu, xi, G.view(), f, 30, 40, 3);
    const auto Ay = lightgcn_propagate(yu, yi, G.view(), f, 30, 40, 3);
    double l = 0, r = 0;
    for (std::size_t x = 0; x < xu.size(); ++x) l += double(Ax.users[x]) * yu[x], r += double(xu[x]) * Ay.users[x];
    for (std::size_t x = 0; x < xi.size(); ++x) l += double(Ax.items[x]) * yi[x], r += double(xi[x]) * Ay.items[x];
    EXPECT_NEAR(l, r, 1e-4 * std::abs(l));
}

// Worked case with 2 users, 3 items, f = 2 and K = 3. User 0 has items 0 and 1, while user 1 and
// item 2 have no edges, so every propagated layer of their rows is zero. That leaves only the base
// row in the mean: U[2] = 3 gives 3 / 4, and I[5] = 10 gives 10 / 4.
TEST(LightgcnPropagate, ZeroDegreeAndBadInput) {
    // User 1 and item 2 have no edges: their rows are base / (K + 1).
    const Vec<std::int64_t> uptr = {0, 2, 2}, iptr = {0, 1, 2, 2};
    const Vec<std::int32_t> uidx = {0, 1}, iidx = {0, 0};
    const Vec<float> du = {2, 0}, di = {1, 1, 0};
    const GraphView g{uptr, uidx, iptr, iidx, du, di};
    const Vec<float> U = {1, 2, 3, 4}, I = {5, 6, 7, 8, 9, 10};
    const auto P = lightgcn_propagate(U, I, g, 2, 2, 3, 3);
    EXPECT_FLOAT_EQ(P.users[2], 3.0f / 4.0f);
    EXPECT_FLOAT_EQ(P.items[5], 10.0f / 4.0f);
    // factors = 0 with layers, an id beyond the other side, short offsets.
    EXPECT_THROW(lightgcn_propagate({}, {}, g, 0, 2, 3, 1), InternalFailure);
    const Vec<std::int32_t> bad = {0, 3};
    EXPECT_THROW(lightgcn_propagate(U, I, GraphView{uptr, bad, iptr, iidx, du, di}, 2, 2, 3, 1),
                 InternalFailure);
    const Vec<std::int64_t> shortp = {0, 2};
    EXPECT_THROW(lightgcn_propagate(U, I, GraphView{shortp, uidx, iptr, iidx, du, di}, 2, 2, 3, 1),
                 InternalFailure);
}

// The test replays XorShift64 from the same seed with one draw per edge, in user-row order,
// keeping an edge when ratio <= draw. An exact match therefore fixes both the draw order and the
// comparison direction.
TEST(LightgcnDropEdges, DrawsOncePerEdgeAndRebuildsItemSide) {
    const Graph G(50, 30, 0.3, 9);
    const float ratio = 0.4f;
    const OwnedGraph v = lightgcn_drop_edges(G.u_indptr, G.u_indices, 50, ratio, 30, 1234);
    XorShift64 rng(1234);
    Vec<std::int32_t> kept;
    Vec<std::int64_t> ptr = {0};
    for (std::size_t u = 0; u < 50; ++u) {
        for (auto j = G.u_indptr[u]; j < G.u_indptr[u + 1]; ++j)
            if (ratio <= rng.next_unit_f32()) kept.push_back(G.u_indices[static_cast<std::size_t>(j)]);
        ptr.push_back(static_cast<std::int64_t>(kept.size()));
    }
    EXPECT_EQ(v.u_indices, kept);
    EXPECT_EQ(v.u_indptr, ptr);
    // The item side has n_items + 1 offsets, and its last one equals the number of kept edges.
    ASSERT_EQ(v.i_indptr.size(), 31u);
    EXPECT_EQ(v.i_indptr.back(), static_cast<std::int64_t>(kept.size()));
    // Each item's users are rebuilt by scanning the kept edges in user order, so the dropped
    // graph's item rows must list users in increasing order too.
    for (std::size_t i = 0; i < 30; ++i) {
        std::vector<std::int32_t> want;
        for (std::size_t u = 0; u < 50; ++u)
            for (auto j = ptr[u]; j < ptr[u + 1]; ++j)
                if (kept[static_cast<std::size_t>(j)] == static_cast<std::int32_t>(i))
                    want.push_back(static_cast<std::int32_t>(u));
        std::vector<std::int32_t> got(v.i_indices.begin() + v.i_indptr[i], v.i_indices.begin() + v.i_indptr[i + 1]);
        EXPECT_EQ(got, want);
        EXPECT_EQ(v.item_degree[i], static_cast<float>(want.size()));
    }
    for (std::size_t u = 0; u < 50; ++u) EXPECT_EQ(v.user_degree[u], static_cast<float>(ptr[u + 1] - ptr[u]));
    // Ratio 0 keeps the whole graph.
    const OwnedGraph all = lightgcn_drop_edges(G.u_indptr, G.u_indices, 50, 0.0f, 30, 0);
    EXPECT_EQ(all.u_indices, G.u_indices);
    EXPECT_EQ(all.i_indices, G.i_indices);
}

// The loss as a double function of (z1, z2), for finite differences.
double ssl_loss_double(const std::vector<double>& z1, const std::vector<double>& z2, std::size_t f,
                       double temp, std::size_t n) {
    // Rows are cut into batches of 512. Anchor a is scored against every z2 row of its own batch
    // only, using the dot product over temp. The loss sums log-sum-exp minus the positive logit
    // over all anchors, with no averaging.
    double total = 0;
    for (std::size_t b0 = 0; b0 < n; b0 += 512) {
        const std::size_t nb = std::min<std::size_t>(512, n - b0);
        for (std::size_t a = b0; a < b0 + nb; ++a) {
            std::vector<double> s(nb);
            double m = -1e300;
            for (std::size_t b = 0; b < nb; ++b) {
                double d = 0;
                for (std::size_t k = 0; k < f; ++k) d += z1[a * f + k] * z2[(b0 + b) * f + k];
                s[b] = d / temp;
                m = std::max(m, s[b]);
            }
            double S = 0;
            for (double x : s) S += std::exp(x - m);
            // Subtracting the row maximum m before exp keeps every exponent at or below 0. log S -
            // (s_pos - m) equals log sum exp(s) - s_pos exactly, because the shifts cancel.
            total += std::log(S) - (s[a - b0] - m);
        }
    }
    return total;
}

TEST(LightgcnSsl, GradientMatchesFiniteDifferences) {
    // 515 rows: a full batch and a batch of three.
    const std::size_t n = 515, f = 3;
    const float temp = 0.5f;
    const Vec<float> z1 = random_vec(n * f, 21, 0.5f), z2 = random_vec(n * f, 22, 0.5f);
    const SslLoss L = lightgcn_ssl_loss(z1, z2, f, temp, n);
    std::vector<double> d1(z1.begin(), z1.end()), d2(z2.begin(), z2.end());
    EXPECT_NEAR(L.loss, ssl_loss_double(d1, d2, f, temp, n), 1e-3 * std::abs(L.loss));
    // Central differences with h = 1e-5 in double, whose truncation error is of order h squared.
    const double h = 1e-5;
    // With f = 3, index 1535 is the last element of row 511, the end of the first batch. Indices
    // 1541 and 1544 lie in rows 513 and 514 of the three-row batch, and 1544 is the last element
    // overall.
    for (std::size_t x : {0u, 5u, 700u, 1535u, 1541u, 1544u}) {
        for (int side = 0; side < 2; ++side) {
            std::vector<double>& z = side == 0 ? d1 : d2;
            const double keep = z[x];
            z[x] = keep + h;
            const double up = ssl_loss_double(d1, d2, f, temp, n);
            z[x] = keep - h;
            const double down = ssl_loss_double(d1, d2, f, temp, n);
            // Restoring the element keeps later probes, and the other side's probes, measured at
            // the original point.
            z[x] = keep;
            const double fd = (up - down) / (2 * h);
            const float got = side == 0 ? L.g1[x] : L.g2[x];
            EXPECT_NEAR(got, fd, 1e-3 + 1e-3 * std::abs(fd)) << "side " << side << " element " << x;
        }
    }
}

// Row 0 gives a dot product of 900, and 900 / 0.2 = 4500, far past where exp overflows. Only the
// shifted twin can serve as the reference here.
TEST(LightgcnSsl, LargeSimilaritiesStayFinite) {
    // exp(s) of these similarities overflows float32 (s ~ 4e3): the unshifted
    // form gives inf / inf = NaN; the shifted one a finite loss and gradient.
    const std::size_t n = 4, f = 2;
    const Vec<float> z1 = {30, 0, 0, 30, 21, 21, -30, 0}, z2 = {30, 1, 1, 30, 20, 22, -29, 0};
    const SslLoss L = lightgcn_ssl_loss(z1, z2, f, 0.2f, n);
    EXPECT_TRUE(std::isfinite(L.loss));
    for (float g : L.g1) EXPECT_TRUE(std::isfinite(g));
    for (float g : L.g2) EXPECT_TRUE(std::isfinite(g));
    std::vector<double> d1(z1.begin(), z1.end()), d2(z2.begin(), z2.end());
    EXPECT_NEAR(L.loss, ssl_loss_double(d1, d2, f, 0.2, n), 1e-2 + 1e-4 * std::abs(L.loss));
}

// With 513 rows, row 512 sits alone in its batch. Its only logit is its own positive, so the
// log-sum-exp minus the positive is exactly 0, and so is its gradient.
TEST(LightgcnSsl, SingleRowBatchAndEmpty) {
    // 513 rows: the last batch holds one anchor, whose loss and gradients are 0.
    const std::size_t n = 513, f = 2;
    const Vec<float> z1 = random_vec(n * f, 1), z2 = random_vec(n * f, 2);
    const SslLoss L = lightgcn_ssl_loss(z1, z2, f, 0.3f, n);
    EXPECT_EQ(L.g1[512 * f], 0.0f);
    EXPECT_EQ(L.g2[512 * f + 1], 0.0f);
    const SslLoss one = lightgcn_ssl_loss(Vec<float>(z1.begin() + 512 * f, z1.end()),
                                          Vec<float>(z2.begin() + 512 * f, z2.end()), f, 0.3f, 1);
    EXPECT_EQ(one.loss, 0.0f);
    // n = 0 gives zero loss and empty gradient arrays rather than an error.
    const SslLoss none = lightgcn_ssl_loss({}, {}, f, 0.3f, 0);
    EXPECT_EQ(none.loss, 0.0f);
    EXPECT_TRUE(none.g1.empty());
}

TEST(LightgcnTrain, InitialTablesAndInputChecks) {
    const Graph G(6, 5, 0.5, 3);
    LightgcnSettings s;
    s.n_users = 6;
    s.n_items = 5;
    s.factors = 4;
    s.k_layers = 2;
    s.seed = 0;
    const LightgcnModel m = lightgcn_train(G.u_indptr, G.u_indices, G.i_indptr, G.i_indices, s);
    const float scale = std::sqrt(1.0f / 4.0f) * 0.1f;
    XorShift64 a(FALLBACK_SEED), b(1);
    for (float x : m.users) ASSERT_EQ(x, (2.0f * a.next_unit_f32() - 1.0f) * scale);
    for (float x : m.items) ASSERT_EQ(x, (2.0f * b.next_unit_f32() - 1.0f) * scale);

    // Item id 5 is one past n_items = 5. This is a user error, and its message names the array,
    // the id and the bound.
    Vec<std::int32_t> bad = G.u_indices;
    bad[0] = 5;
    try {
        lightgcn_train(G.u_indptr, bad, G.i_indptr, G.i_indices, s);
        FAIL();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "u_indices: item id 5 is out of range for n_items=5");
    }
    Vec<std::int32_t> badu = G.i_indices;
    // A negative user id in the item side is also a user error. Structural faults below it, namely
    // an empty offset array, a last offset past the indices and zero factors, are internal
    // failures.
    badu[0] = -1;
    EXPECT_THROW(lightgcn_train(G.u_indptr, G.u_indices, G.i_indptr, badu, s), UserError);
    EXPECT_THROW(lightgcn_train({}, G.u_indices, G.i_indptr, G.i_indices, s), InternalFailure);
    Vec<std::int64_t> over = G.u_indptr;
    over.back() += 1;
    EXPECT_THROW(lightgcn_train(over, G.u_indices, G.i_indptr, G.i_indices, s), InternalFailure);
    s.factors = 0;
    EXPECT_THROW(lightgcn_train(G.u_indptr, G.u_indices, G.i_indptr, G.i_indices, s), InternalFailure);
}

// Cross-validation trains from inside pool tasks: the same model comes out.
TEST(LightgcnTrain, InsidePoolTasksGivesTheSameModel) {
    // The same settings, trained directly and inside four pool tasks, must give identical tables.
    // The result must not depend on whether training runs nested in the pool.
    const Graph G(120, 60, 0.08, 12);
    LightgcnSettings s;
    s.n_users = 120;
    s.n_items = 60;
    s.factors = 8;
    s.k_layers = 2;
    s.learning_rate = 0.05f;
    s.lambda = 1e-4f;
    s.ssl_temp = 0.2f;
    s.ssl_weight = 0.1f;
    s.iterations = 3;
    s.seed = 5;
    const LightgcnModel direct = lightgcn_train(G.u_indptr, G.u_indices, G.i_indptr, G.i_indices, s);
    std::vector<LightgcnModel> nested(4);
    // Each task writes only its own slot in nested, so the tasks share no output.
    parallel_each(4, [&](std::size_t t) {
        nested[t] = lightgcn_train(G.u_indptr, G.u_indices, G.i_indptr, G.i_indices, s);
    });
    for (const auto& m : nested) {
        EXPECT_EQ(m.users, direct.users);
        EXPECT_EQ(m.items, direct.items);
    }
}

// Three users: user 0 has items {0, 2, 1}, user 1 none, user 2 {3, 0}. The timestamps give one
// step per interaction.
TEST(Fpmc, InitialTablesAndInputChecks) {
    const Vec<std::int64_t> indptr = {0, 3, 3, 5};
    const Vec<std::int32_t> indices = {0, 2, 1, 3, 0};
    FpmcSettings s;
    s.n_users = 3;
    s.n_items = 4;
    s.factors = 2;
    s.max_time_steps = 3;
    s.seed = 10;
    const Vec<std::int64_t> ts = {0, 1, 2, 3, 4};
    const FpmcModel m = fpmc_train(indptr, indices, std::span<const std::int64_t>(ts), s);
    // Each table is filled from its own XorShift64 stream with values (2u - 1) times 0.01. Seeds
    // run from seed to seed + 4 in the order user_item, item_user, item_prev, prev_item, time.
    // Sizes are rows times factors: 3 × 2, 4 × 2 three times, and max_time_steps × 2.
    auto table = [](std::size_t n, std::uint64_t seed) {
        XorShift64 r(seed);
        Vec<float> t(n);
        for (auto& x : t) x = (2.0f * r.next_unit_f32() - 1.0f) * 0.01f;
        return t;
    };
    EXPECT_EQ(m.user_item, table(6, 10));
    EXPECT_EQ(m.item_user, table(8, 11));
    EXPECT_EQ(m.item_prev, table(8, 12));
    EXPECT_EQ(m.prev_item, table(8, 13));
    ASSERT_TRUE(m.time.has_value());
    EXPECT_EQ(*m.time, table(6, 14));
    // No time table without timestamps, with max_time_steps 0 or factors 0.
    EXPECT_FALSE(fpmc_train(indptr, indices, std::nullopt, s).time.has_value());

    // Item id 4 equals n_items, so it is out of range and rejected as a user error with a fixed
    // message.
    const Vec<std::int32_t> bad = {0, 2, 1, 4, 0};
    try {
        fpmc_train(indptr, bad, std::nullopt, s);
        FAIL();
    } catch (const UserError& e) {
        EXPECT_STREQ(e.what(), "indices: item id 4 is out of range for n_items=4");
    }
    // Three bad offset arrays: decreasing, ending past the 5 indices, and one entry short for
    // three users. Each fails before training as an internal failure.
    const Vec<std::int64_t> backwards = {0, 3, 2, 5}, beyond = {0, 3, 3, 6}, short_ = {0, 3, 3};
    EXPECT_THROW(fpmc_train(backwards, indices, std::nullopt, s), InternalFailure);
    EXPECT_THROW(fpmc_train(beyond, indices, std::nullopt, s), InternalFailure);
    EXPECT_THROW(fpmc_train(short_, indices, std::nullopt, s), InternalFailure);
    // An empty timestamps array counts as given: the first sampled row of two
    // or more items fails.
    s.iterations = 1;
    EXPECT_THROW(fpmc_train(indptr, indices, std::span<const std::int64_t>(), s), InternalFailure);
    // No users with iterations: a remainder by zero.
    s.n_users = 0;
    EXPECT_THROW(fpmc_train(indptr, indices, std::nullopt, s), InternalFailure);
}

}  // namespace
