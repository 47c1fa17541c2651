// Sequence-model internals: the encoder's forward pass against a plain scalar
// twin written from the formulas (bit for bit), its kernels' wide and
// portable paths, the seeded layer tables, the day-gap bucket, negative
// sampling, and the trainers' single-thread steps against a scalar twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "bert4rec.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "random_data.hpp"
#include "rng.hpp"
#include "sasrec.hpp"
#include "sequence.hpp"
#include "sequence_encoder.hpp"

namespace {

using namespace lodven;

constexpr float kInf = std::numeric_limits<float>::infinity();

using lodven::testing::random_vec;

// ---------------------------------------------------------------------------
// Scalar twin of the forward pass, straight from the formulas.
// ---------------------------------------------------------------------------

using Mat = std::vector<std::vector<float>>;

// Plain row-by-matrix product: y[i][c] starts at 0 and adds w[j * cols + c] * x[i][j] for j
// ascending, so w holds one row of cols outputs per input feature. The fixed order of additions
// matters because the forward test compares floats bit for bit.
Mat twin_project(const Mat& x, const Vec<float>& w, std::size_t cols) {
    Mat y(x.size(), std::vector<float>(cols, 0.0f));
    for (std::size_t i = 0; i < x.size(); ++i)
        for (std::size_t j = 0; j < x[i].size(); ++j)
            for (std::size_t c = 0; c < cols; ++c) y[i][c] = y[i][c] + w[j * cols + c] * x[i][j];
    return y;
}

// Layer norm over one row with the population variance (divided by f, not f - 1), 1e-8 added
// inside the square root and the reciprocal multiplied in. It is only called with f > 0; an empty
// row would give 0 / 0 for the mean.
std::vector<float> twin_ln(const std::vector<float>& x, const Vec<float>& g, const Vec<float>& b) {
    const std::size_t f = x.size();
    float s = 0.0f;
    for (float v : x) s = s + v;
    const float mean = s / static_cast<float>(f);
    float q = 0.0f;
    for (float v : x) q = q + (v - mean) * (v - mean);
    const float r = 1.0f / std::sqrt(q / static_cast<float>(f) + 1e-8f);
    std::vector<float> y(f);
    for (std::size_t k = 0; k < f; ++k) y[k] = (x[k] - mean) * r * g[k] + b[k];
    return y;
}

// Builds each input row from the item embedding plus a positional row counted from the end of the
// window, plus a time row when time_rows is non-empty. Each layer then applies scaled dot-product
// attention, a residual and norm, a 4f-wide ReLU feed-forward, and a second residual and norm. The
// result is n rows of f floats, the shape encoder_forward returns as one flat vector.
Mat twin_forward(const SeqEncoderParams& p, const std::vector<std::uint64_t>& t, bool causal,
                 const std::vector<std::size_t>& time_rows) {
    const std::size_t n = t.size(), f = p.factors;
    Mat x(n, std::vector<float>(f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < f; ++c) {
            // For n = 3 the first token takes positional row 2 and the last takes row 0, so the
            // newest input always uses row 0 whatever the length.
            x[i][c] = p.item_table[t[i] * f + c] + p.pos_table[(n - 1 - i) * f + c];
            if (!time_rows.empty()) x[i][c] = x[i][c] + (*p.time_table)[time_rows[i] * f + c];
        }
    // For f = 4 this is 0.5, the usual 1 / sqrt(f) on each score.
    const float scale = std::pow(static_cast<float>(f), -0.5f);
    for (const TransformerBlock& L : p.layers) {
        Mat q = twin_project(x, L.wq, f), k = twin_project(x, L.wk, f), v = twin_project(x, L.wv, f);
        Mat out(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<float> s(n, -kInf);
            for (std::size_t j = 0; j < n; ++j) {
                // Under causal attention, later positions keep their -inf score and get weight
                // exactly 0 after the exponential. The diagonal is always kept, so every row has
                // at least one finite score.
                if (causal && j > i) continue;
                float acc = 0.0f;
                for (std::size_t c = 0; c < f; ++c) acc = acc + q[i][c] * k[j][c];
                s[j] = acc * scale;
            }
            // Subtracting the row maximum before the exponential keeps every term at most 1, so
            // large scores cannot overflow.
            float m = -kInf;
            for (float e : s)
                if (e > m) m = e;
            float z = 0.0f;
            for (float& e : s) {
                e = std::exp(e - m);
                z = z + e;
            }
            // If the total is 0, the weights are left undivided rather than producing 0 / 0.
            if (z > 0.0f)
                for (float& e : s) e = e / z;
            std::vector<float> a(f, 0.0f);
            for (std::size_t j = 0; j < n; ++j) {
                // Exact-zero weights, masked positions included, are skipped rather than
                // multiplied. This keeps 0 times a non-finite value from producing NaN, which is
                // the same rule encoder_combine is tested for below.
                if (s[j] == 0.0f) continue;
                for (std::size_t c = 0; c < f; ++c) a[c] = a[c] + s[j] * v[j][c];
            }
            for (std::size_t c = 0; c < f; ++c) a[c] = x[i][c] + a[c];
            const std::vector<float> h1 = twin_ln(a, L.ln1_gamma, L.ln1_beta);
            const std::size_t hid = 4 * f;
            std::vector<float> u(L.b1.begin(), L.b1.end());
            for (std::size_t j = 0; j < f; ++j)
                for (std::size_t c = 0; c < hid; ++c) u[c] = u[c] + h1[j] * L.w1[j * hid + c];
            // Written as !(e > 0) so that negatives, -0 and NaN all become 0.
            for (float& e : u)
                if (!(e > 0.0f)) e = 0.0f;
            std::vector<float> w(L.b2.begin(), L.b2.end());
            for (std::size_t j = 0; j < hid; ++j)  // every term, zeros included
                for (std::size_t c = 0; c < f; ++c) w[c] = w[c] + u[j] * L.w2[j * f + c];
            for (std::size_t c = 0; c < f; ++c) w[c] = h1[c] + w[c];
            out[i] = twin_ln(w, L.ln2_gamma, L.ln2_beta);
        }
        // x is replaced only after every row is done, so each row of a layer attends over the
        // previous layer's rows and not over rows already updated.
        x = out;
    }
    return x;
}

// Each layer's five weight tables get their own seed offset. The columns fit a running base that
// starts at 3; for layer l, wq, wk, wv and w1 sit at base + 10l + 13, 20l + 27, 30l + 42 and 40l +
// 58, and w2 sits at the next base, base + 50l + 75. Example: layer 1 starts from base 78, so wq
// is 78 + 10 + 13 = 101 and w2 is 78 + 50 + 75 = 203.
TEST(SequenceEncoder, LayerSeedsFollowTheRunningBase) {
    const std::uint64_t seed = 1000;
    const std::size_t f = 3;
    const auto p = init_seq_encoder(5, f, 4, 6, seed, std::optional<std::size_t>(7));
    // Every table is drawn with scale sqrt(1 / f). With f = 3, wq is 3 × 3 = 9 values and w1 is 3
    // × 12 = 36, matching the sizes below.
    const float s = std::sqrt(1.0f / 3.0f);
    const std::uint64_t expect[4][5] = {{16, 30, 45, 61, 78},
                                        {101, 125, 150, 176, 203},
                                        {236, 270, 305, 341, 378},
                                        {421, 465, 510, 556, 603}};
    ASSERT_EQ(p.layers.size(), 4u);
    for (std::size_t l = 0; l < 4; ++l) {
        const auto& L = p.layers[l];
        EXPECT_EQ(L.wq, gaussian_vector(9, seed + expect[l][0], s)) << l;
        EXPECT_EQ(L.wk, gaussian_vector(9, seed + expect[l][1], s)) << l;
        EXPECT_EQ(L.wv, gaussian_vector(9, seed + expect[l][2], s)) << l;
        EXPECT_EQ(L.w1, gaussian_vector(36, seed + expect[l][3], s)) << l;
        EXPECT_EQ(L.w2, gaussian_vector(36, seed + expect[l][4], s)) << l;
        EXPECT_EQ(L.b1, Vec<float>(12, 0.0f));
        EXPECT_EQ(L.ln1_gamma, Vec<float>(3, 1.0f));
    }
    // Item table: 5 rows × 3 = 15 values. Positional table: 6 × 3 = 18. Time table: 7 × 3 = 21.
    // Their seeds are offset by 1, 3 and 100.
    EXPECT_EQ(p.item_table, gaussian_vector(15, seed + 1, s));
    EXPECT_EQ(p.pos_table, gaussian_vector(18, seed + 3, s));
    EXPECT_EQ(*p.time_table, gaussian_vector(21, seed + 100, s));
    // Sums wrap: seed 2^64 - 1 takes the item table from state 0, i.e. FALLBACK_SEED.
    const auto w = init_seq_encoder(2, 2, 0, 1, ~std::uint64_t{0}, std::nullopt);
    EXPECT_EQ(w.item_table, gaussian_vector(4, FALLBACK_SEED, std::sqrt(0.5f)));
    EXPECT_FALSE(w.time_table.has_value());
}

// f is the factor count, layers the number of transformer blocks and n the sequence length. causal
// picks the attention mask, and time adds a 4-row time table with a random row per token.
struct ForwardCase {
    std::size_t f, layers, n;
    bool causal, time;
};

class Forward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forward, MatchesScalarTwinBitForBit) {
    const ForwardCase c = GetParam();
    const std::size_t rows = 11;
    // Eleven item rows, so token ids run 0..10. Twelve positional rows, enough for the longest
    // case (n = 12).
    auto p = init_seq_encoder(rows, c.f, c.layers, 12, 77, c.time ? std::optional<std::size_t>(4)
                                                                    : std::nullopt);
    // Seeding from f and n gives each shape its own tokens while keeping the test repeatable.
    std::mt19937 g(c.f * 31 + c.n);
    std::vector<std::uint64_t> t(c.n);
    std::vector<std::size_t> tr;
    for (auto& x : t) x = g() % rows;
    if (c.time)
        for (std::size_t i = 0; i < c.n; ++i) tr.push_back(g() % 4);
    EncoderScratch sc;
    const auto out = encoder_forward(p, t, c.causal ? Attention::Causal : Attention::Full, tr, sc);
    const Mat want = twin_forward(p, t, c.causal, tr);
    ASSERT_EQ(out.size(), c.n * c.f);
    for (std::size_t i = 0; i < c.n; ++i)
        for (std::size_t k = 0; k < c.f; ++k)
            ASSERT_EQ(out[i * c.f + k], want[i][k]) << "row " << i << " col " << k;

    // Asking for some rows of the last layer gives exactly those rows.
    std::vector<std::uint8_t> wanted(c.n, 0);
    // Every third row plus the last. For n = 5 that is rows 0, 3 and 4. Only the wanted rows are
    // compared, since the others are not promised to hold anything.
    for (std::size_t i = 0; i < c.n; i += 3) wanted[i] = 1;
    wanted[c.n - 1] = 1;
    EncoderScratch sc2;
    const auto part = encoder_forward(p, t, c.causal ? Attention::Causal : Attention::Full, tr, sc2, wanted);
    for (std::size_t i = 0; i < c.n; ++i)
        if (wanted[i]) {
            for (std::size_t k = 0; k < c.f; ++k) ASSERT_EQ(part[i * c.f + k], want[i][k]);
        }
}

// The shapes cover a single token, no layers at all, odd widths, and widths of 33 and 64, with
// causal and full attention and with and without time rows.
INSTANTIATE_TEST_SUITE_P(Shapes, Forward,
                         ::testing::Values(ForwardCase{8, 2, 5, true, false},
                                           ForwardCase{8, 2, 5, false, false},
                                           ForwardCase{7, 1, 9, true, true},
                                           ForwardCase{20, 3, 12, false, false},
                                           ForwardCase{33, 2, 1, true, true},
                                           ForwardCase{64, 2, 12, true, false},
                                           ForwardCase{5, 0, 4, true, true}));

// With no layers, the output is the summed input rows. Tokens {2, 3} start at offsets 6 and 9. The
// first token uses positional row 1 and time row 1 (offset 3), the second uses row 0 of each. The
// additions follow the twin's order: item, positional, then time.
TEST(SequenceEncoder, NoLayersGivesInputRows) {
    auto p = init_seq_encoder(4, 3, 0, 5, 9, std::optional<std::size_t>(2));
    EncoderScratch sc;
    const std::vector<std::uint64_t> t = {2, 3};
    const std::vector<std::size_t> tr = {1, 0};
    const auto out = encoder_forward(p, t, Attention::Causal, tr, sc);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(out[k], p.item_table[6 + k] + p.pos_table[3 + k] + (*p.time_table)[3 + k]);
        EXPECT_EQ(out[3 + k], p.item_table[9 + k] + p.pos_table[k] + (*p.time_table)[k]);
    }
}

// Under causal attention, row 0 sees only itself, so two windows of the same length that share
// their first token must agree on row 0. Full attention mixes in the later tokens, so the same row
// must differ. The scratch objects are reused across both modes.
TEST(SequenceEncoder, CausalRowsIgnoreLaterTokensFullRowsDoNot) {
    auto p = init_seq_encoder(6, 8, 2, 6, 3, std::nullopt);
    EncoderScratch a, b;
    // The same first token and the same length (so the same positional rows
    // would be needed for equality only through attention).
    const std::vector<std::uint64_t> t1 = {1, 2, 3}, t2 = {1, 4, 5};
    const auto c1 = encoder_forward(p, t1, Attention::Causal, {}, a);
    const std::vector<float> row0(c1.begin(), c1.begin() + 8);
    const auto c2 = encoder_forward(p, t2, Attention::Causal, {}, b);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(row0[k], c2[k]);
    const auto f1 = encoder_forward(p, t1, Attention::Full, {}, a);
    const std::vector<float> frow0(f1.begin(), f1.begin() + 8);
    const auto f2 = encoder_forward(p, t2, Attention::Full, {}, b);
    bool differs = false;
    for (std::size_t k = 0; k < 8; ++k) differs |= frow0[k] != f2[k];
    EXPECT_TRUE(differs);
}

TEST(SequenceEncoder, BadWindowOrTokenIsInternalFailure) {
    // Three item rows (ids 0..2) and a window of 2. The cases are: three tokens (too long), id 3
    // (past the table), an empty window, and time rows given with no time table.
    auto p = init_seq_encoder(3, 4, 1, 2, 1, std::nullopt);
    EncoderScratch sc;
    const std::vector<std::uint64_t> too_long = {1, 1, 1}, bad_id = {3}, empty = {};
    EXPECT_THROW(encoder_forward(p, too_long, Attention::Full, {}, sc), InternalFailure);
    EXPECT_THROW(encoder_forward(p, bad_id, Attention::Full, {}, sc), InternalFailure);
    EXPECT_THROW(encoder_forward(p, empty, Attention::Full, {}, sc), InternalFailure);
    const std::vector<std::uint64_t> ok = {1};
    const std::vector<std::size_t> no_table = {0};
    EXPECT_THROW(encoder_forward(p, ok, Attention::Full, no_table, sc), InternalFailure);
}

// The dispatched kernels against their portable twins over shapes that hit
// every block and tail (including NaN/inf inputs and zero coefficients).
TEST(SequenceEncoder, KernelPathsAgreeBitForBit) {
    // n, kd and m are chosen so that output widths below, at and past 8, 16 and 64 are all
    // covered, to reach whole blocks and leftover tails.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 9u})
        for (std::size_t kd : {1u, 7u, 16u})
            for (std::size_t m : {1u, 7u, 8u, 15u, 16u, 17u, 40u, 64u, 65u, 130u}) {
                Vec<float> x = random_vec(n * kd, 1 + n + kd, 2.0f), w = random_vec(kd * m, 7 + m);
                Vec<float> init = random_vec(m, 3);
                // A zero coefficient exercises the skip of exact zeros, and an infinite input,
                // when kd > 1, makes non-finite values travel through both paths.
                x[0] = 0.0f;
                if (kd > 1) x[1] = kInf;
                // Each shape runs twice: once with no starting row (nullptr) and once starting
                // from init. The results are compared as raw bits, so NaN payloads and the sign of
                // zero must match too.
                for (const float* ip : {static_cast<const float*>(nullptr), static_cast<const float*>(init.data())}) {
                    Vec<float> y1(n * m), y2(n * m);
                    encoder_project(x.data(), n, kd, kd, w.data(), m, m, ip, y1.data(), m);
                    encoder_portable::project(x.data(), n, kd, kd, w.data(), m, m, ip, y2.data(), m);
                    for (std::size_t i = 0; i < y1.size(); ++i)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(y1[i]), std::bit_cast<std::uint32_t>(y2[i]))
                            << n << " " << kd << " " << m << " at " << i;
                    Vec<float> c1(m), c2(m);
                    encoder_combine(x.data(), kd, w.data(), m, m, ip, c1.data());
                    encoder_portable::combine(x.data(), kd, w.data(), m, m, ip, c2.data());
                    for (std::size_t i = 0; i < m; ++i)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(c1[i]), std::bit_cast<std::uint32_t>(c2[i]));
                }
            }
}

TEST(SequenceEncoder, CombineSkipsExactZeros) {
    // The weights form three rows of two values. The coefficients 0 and -0 sit on the rows holding
    // inf and NaN, so only 2 × {1, 2} = {2, 4} survives. Multiplying those rows instead would give
    // NaN.
    const float coef[3] = {0.0f, 2.0f, -0.0f};
    const float w[6] = {kInf, kInf, 1.0f, 2.0f, std::nanf(""), 3.0f};
    float y[2];
    encoder_combine(coef, 3, w, 2, 2, nullptr, y);
    EXPECT_EQ(y[0], 2.0f);
    EXPECT_EQ(y[1], 4.0f);
}

// ---------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------

TEST(Sequence, DayGapBucket) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t later, earlier;
        std::size_t steps, want;
    } cases[] = {
        {86399, 0, 10, 0},   {86400, 0, 10, 1},   {5 * 86400 + 7, 7, 10, 5},
        {0, 86400 * 3, 10, 0},                       // negative gap: bucket 0
        {86400 * 50, 0, 10, 9},                      // beyond the table: last row
        {kMax, kMin, 4, 3},                          // overflowing difference saturates
        {kMin, kMax, 4, 0},
        {kMax, 0, std::numeric_limits<std::size_t>::max(), 106751991167300ull},
        {100, 0, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(day_gap_bucket(c.later, c.earlier, c.steps), c.want);
    EXPECT_THROW(day_gap_bucket(1, 0, 0), InternalFailure);
}

TEST(Sequence, HistoryScanAndSortedAgree) {
    std::mt19937 g(5);
    // The lengths include 0 and both 48 and 49, and reach 300. Queries run to 209, past every
    // drawn id (all below 200), so hits and misses are both checked against a linear search.
    for (std::size_t len : {0u, 1u, 10u, 48u, 49u, 300u}) {
        Vec<std::uint64_t> ids(len);
        for (auto& x : ids) x = g() % 200;
        const History h(ids);
        for (std::uint64_t q = 0; q < 210; ++q) {
            bool want = false;
            for (auto x : ids) want |= x == q;
            ASSERT_EQ(h.contains(q), want) << len << " " << q;
        }
    }
}

TEST(Sequence, NegativeSampling) {
    // Every item in the history: five redraws, the sixth value used as is.
    const Vec<std::uint64_t> all = {1, 2, 3};
    XorShift64 a(99), b(99);
    const std::uint64_t neg = sample_negative(a, 3, History(all), 5);
    for (int i = 0; i < 5; ++i) b.next_u64();
    EXPECT_EQ(neg, b.next_u64() % 3 + 1);
    EXPECT_EQ(a.state, b.state);
    // An empty history draws once.
    XorShift64 c(7), d(7);
    EXPECT_EQ(sample_negative(c, 1000, History({}), 5), d.next_u64() % 1000 + 1);
    // n_items = 0 would mean a modulus of 0, which is refused instead.
    EXPECT_THROW(sample_negative(c, 0, History({}), 5), InternalFailure);
}

TEST(Sequence, IdsBeyondTheTableAreRefused) {
    Ragged<std::uint64_t> r;
    const std::uint64_t a[] = {1, 2}, b[] = {3, 9};
    r.push_row(a);
    r.push_row(b);
    // The limit is inclusive: id 9 passes with limit 9 and fails with limit 8, as the message
    // "0..8" shows.
    EXPECT_NO_THROW(check_sequence_ids(r.view(), 9, "sequences"));
    try {
        check_sequence_ids(r.view(), 8, "sequences");
        FAIL();
    } catch (const UserError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Value);
        EXPECT_STREQ(e.what(), "sequences: item id 9 is out of range 0..8");
    }
}

// ---------------------------------------------------------------------------
// Trainer steps against a scalar twin (one sequence at a time, so the
// comparison is exact whatever the pool size).
// ---------------------------------------------------------------------------

TEST(Sasrec, StepMatchesTwin) {
    SasrecSettings s;
    s.n_items = 9;
    s.factors = 6;
    s.n_layers = 2;
    s.max_seq = 3;
    s.max_time_steps = 4;
    s.learning_rate = 0.5f;
    s.lambda = 0.01f;
    s.seed = 17;
    Ragged<std::uint64_t> seqs;
    Ragged<std::int64_t> ts;
    const std::uint64_t row[] = {3, 5, 1, 7, 2, 8};
    const std::int64_t t[] = {0, 86400, 3 * 86400, 3 * 86400 + 5, 10 * 86400, 11 * 86400};
    seqs.push_row(row);
    ts.push_row(t);
    auto p = init_seq_encoder(10, 6, 2, 3, 17, std::optional<std::size_t>(4));
    auto before = init_seq_encoder(10, 6, 2, 3, 17, std::optional<std::size_t>(4));
    EncoderScratch sc;
    EpochTally tally;
    const std::optional<Timestamps> tv = ts.view();
    // The step is called with sequence 0, epoch 2 and rate 0.25. The twin uses 0.25, not
    // s.learning_rate (0.5), so the passed rate is the one applied. One window gives a count of 1.
    sasrec_sequence_step(p, seqs.view(), tv, true, s, 0, 2, 0.25f, sc, tally);
    EXPECT_EQ(tally.count, 1u);

    // Window: items 3 5 1 -> target 7; time rows relative to the target's day 3.
    const std::vector<std::size_t> tr = {3, 2, 0};
    const Mat h = twin_forward(before, {3, 5, 1}, true, tr);
    // Seeded seed + 131 × sequence + 997 × epoch, the sequence/epoch stream rule: 17 + 0 + 1994.
    // Negatives are redrawn up to five times while they appear anywhere in the whole row, not only
    // in the window.
    XorShift64 rng(17 + 131 * 0 + 997 * 2);
    std::uint64_t neg = rng.next_u64() % 9 + 1;
    for (int r = 0; r < 5 && (neg == 3 || neg == 5 || neg == 1 || neg == 7 || neg == 2 || neg == 8); ++r)
        neg = rng.next_u64() % 9 + 1;
    float st = 0.0f, sn = 0.0f;
    for (std::size_t k = 0; k < 6; ++k) {
        st = st + before.item_table[7 * 6 + k] * h[2][k];
        sn = sn + before.item_table[neg * 6 + k] * h[2][k];
    }
    // The loss is softplus(-d) and g = 1 / (1 + e^d), the gradient's weight. Both item rows move
    // using their values from before the step (a and b), and the last row of h is the only output
    // used.
    const float d = st - sn;
    EXPECT_EQ(tally.loss, static_cast<double>(std::log(std::exp(-d) + 1.0f)));
    const float g = 1.0f / (std::exp(d) + 1.0f);
    for (std::size_t k = 0; k < 6; ++k) {
        const float a = before.item_table[7 * 6 + k], b = before.item_table[neg * 6 + k];
        EXPECT_EQ(p.item_table[7 * 6 + k], a - 0.25f * (0.01f * a - h[2][k] * g));
        EXPECT_EQ(p.item_table[neg * 6 + k], b - 0.25f * (0.01f * b + h[2][k] * g));
        // Positional row 2 (the oldest input), time row of the last input (gap 0).
        EXPECT_EQ(p.pos_table[2 * 6 + k], before.pos_table[2 * 6 + k] + 0.25f * ((a - b) * g));
        EXPECT_EQ((*p.time_table)[0 * 6 + k], (*before.time_table)[k] + 0.25f * ((a - b) * g));
        EXPECT_EQ(p.pos_table[k], before.pos_table[k]);
    }
    // The step leaves the layer weights as they were; only the embedding tables change.
    for (std::size_t l = 0; l < 2; ++l) EXPECT_EQ(p.layers[l].wq, before.layers[l].wq);
}

TEST(Bert4rec, StepMatchesTwin) {
    Bert4recSettings s;
    s.n_items = 12;
    s.factors = 5;
    s.n_layers = 1;
    s.max_seq = 4;
    s.mask_prob = 0.5f;
    s.lambda = 0.02f;
    s.seed = 3;
    Ragged<std::uint64_t> seqs;
    const std::uint64_t row[] = {4, 9, 2, 11, 6, 1};
    seqs.push_row(row);
    // The table has 14 rows: ids 0..12 plus 13, the token written over masked positions below.
    auto p = init_seq_encoder(14, 5, 1, 4, 3, std::nullopt);
    const auto before = init_seq_encoder(14, 5, 1, 4, 3, std::nullopt);
    EncoderScratch sc;
    EpochTally tally;
    bert4rec_sequence_step(p, seqs.view(), s, 0, 1, 0.1f, sc, tally);

    // Twin: masking decisions and negatives on one stream in window order.
    XorShift64 rng(3 + 997);
    std::vector<std::uint64_t> tokens = {4, 9, 2, 11};
    struct Sample {
        std::size_t pos;
        std::uint64_t t, n;
    };
    std::vector<Sample> samples;
    auto in_hist = [&](std::uint64_t x) {
        for (auto y : row)
            if (y == x) return true;
        return false;
    };
    for (std::size_t q = 0; q < 4; ++q) {
        const bool masked = q == 3 || 0.5f > rng.next_unit_f32();
        if (!masked) continue;
        std::uint64_t neg = rng.next_u64() % 12 + 1;
        for (int r = 0; r < 5 && in_hist(neg); ++r) neg = rng.next_u64() % 12 + 1;
        samples.push_back({q, tokens[q], neg});
        tokens[q] = 13;
    }
    ASSERT_EQ(tally.count, samples.size());
    // The outputs come from one full-attention pass over the masked window with the old tables.
    // The scores, however, read E as earlier samples have already updated it.
    const Mat O = twin_forward(before, tokens, false, {});
    Vec<float> E = before.item_table, P = before.pos_table;
    double loss = 0.0;
    for (const Sample& m : samples) {
        float st = 0.0f, sn = 0.0f;
        for (std::size_t k = 0; k < 5; ++k) {
            st = st + E[m.t * 5 + k] * O[m.pos][k];
            sn = sn + E[m.n * 5 + k] * O[m.pos][k];
        }
        const float d = st - sn;
        loss += std::log(std::exp(-d) + 1.0f);
        const float g = 1.0f / (std::exp(d) + 1.0f);
        // The positional row counts from the end of the whole six-item row, capped at 3. Position
        // 0 gives min(3, 5) = 3 and position 3 gives 2.
        const std::size_t r = std::min<std::size_t>(3, 6 - 1 - m.pos);
        for (std::size_t k = 0; k < 5; ++k) {
            const float a = E[m.t * 5 + k], b = E[m.n * 5 + k];
            E[m.t * 5 + k] = a - 0.1f * (0.02f * a - O[m.pos][k] * g);
            E[m.n * 5 + k] = b - 0.1f * (0.02f * b + O[m.pos][k] * g);
            P[r * 5 + k] = P[r * 5 + k] + 0.1f * ((a - b) * g);
        }
    }
    // The loss is a double sum of float terms in sample order, so the order must match exactly.
    EXPECT_EQ(tally.loss, loss);
    EXPECT_EQ(p.item_table, E);
    EXPECT_EQ(p.pos_table, P);
}

TEST(Sasrec, ShortSequencesAndZeroWindowAreNotCounted) {
    SasrecSettings s;
    s.n_items = 5;
    s.factors = 4;
    s.n_layers = 1;
    // A window of 0 yields no training sample, and the one-item row has no target either, so
    // nothing is counted or changed.
    s.max_seq = 0;
    s.iterations = 0;
    Ragged<std::uint64_t> seqs;
    const std::uint64_t a[] = {1, 2, 3}, b[] = {4};
    seqs.push_row(a);
    seqs.push_row(b);
    auto p = init_seq_encoder(6, 4, 1, 0, 0, std::nullopt);
    const Vec<float> before = p.item_table;
    EncoderScratch sc;
    EpochTally t;
    for (std::size_t i = 0; i < 2; ++i) sasrec_sequence_step(p, seqs.view(), std::nullopt, false, s, i, 0, 0.1f, sc, t);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(p.item_table, before);
    // n_items = 0 fails at the first negative draw, even with max_seq = 0.
    s.n_items = 0;
    EXPECT_THROW(sasrec_sequence_step(p, seqs.view(), std::nullopt, false, s, 0, 0, 0.1f, sc, t),
                 InternalFailure);
}

TEST(Sasrec, TrainRefusesIdsBeyondTheTable) {
    SasrecSettings s;
    s.n_items = 3;
    s.factors = 2;
    s.max_seq = 2;
    s.iterations = 1;
    Ragged<std::uint64_t> seqs;
    // With n_items = 3, id 4 is past SASRec's table. BERT4Rec accepts it and refuses 5, so its
    // limit sits one higher.
    const std::uint64_t a[] = {1, 4};
    seqs.push_row(a);
    EXPECT_THROW(sasrec_train(seqs.view(), std::nullopt, s), UserError);
    Bert4recSettings b;
    b.n_items = 3;
    b.factors = 2;
    b.max_seq = 2;
    b.iterations = 1;
    EXPECT_NO_THROW(bert4rec_train(seqs.view(), b));  // 4 is the mask token
    const std::uint64_t c[] = {1, 5};
    Ragged<std::uint64_t> bad;
    bad.push_row(c);
    EXPECT_THROW(bert4rec_train(bad.view(), b), UserError);
}

}  // namespace
