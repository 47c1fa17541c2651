// The top-N selection module: its order on every kind of float, the one-shot
// and streaming forms against a full sort, the exclusion helpers, and the
// every-row selection over several factor models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "topn.hpp"

namespace {

using namespace lodven;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Brute-force oracle: filter by the policy (and drop the ids in `excluded`),
// sort everything, cut at n.
std::vector<ScoredId> oracle(const std::vector<float>& s, std::size_t n, NonFinite policy,
                             const std::set<std::int64_t>& excluded = {}) {
    std::vector<ScoredId> all;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((policy == NonFinite::Keep || std::isfinite(s[i])) &&
            !excluded.count(static_cast<std::int64_t>(i)))
            all.push_back({s[i], static_cast<std::uint32_t>(i)});
    std::stable_sort(all.begin(), all.end(), [](const ScoredId& a, const ScoredId& b) {
        const bool an = std::isnan(a.score), bn = std::isnan(b.score);
        if (an || bn) return !an && bn;  // numbers first; NaNs keep id order
        return a.score > b.score;        // equal scores keep id order
    });
    all.resize(std::min(n, all.size()));
    return all;
}

void expect_same(const TopNResult& r, const std::vector<ScoredId>& want, const char* what) {
    ASSERT_EQ(r.ids.size(), want.size()) << what;
    ASSERT_EQ(r.scores.size(), want.size()) << what;
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(r.ids[k], static_cast<std::int32_t>(want[k].id)) << what << " at " << k;
        if (std::isnan(want[k].score))
            EXPECT_TRUE(std::isnan(r.scores[k])) << what << " at " << k;
        else
            EXPECT_EQ(r.scores[k], want[k].score) << what << " at " << k;
    }
}

// Scores with many ties, zeros of both signs, infinities and NaN.
std::vector<float> awkward_row(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    const float pool[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, -1.0f, 0.5f};
    std::vector<float> s(n);
    for (float& v : s) {
        const unsigned k = g() % 16;
        v = k < 8 ? pool[k] : static_cast<float>(static_cast<int>(g() % 64) - 32) / 8.0f;
    }
    return s;
}

TEST(TopNOrder, StrictWeakOrderOnEveryKindOfFloat) {
    const float vals[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, -1.0f};
    std::vector<ScoredId> c;
    for (std::uint32_t id = 0; id < 3; ++id)
        for (float v : vals) c.push_back({v, id});
    for (const auto& a : c) {
        EXPECT_FALSE(ranks_before(a, a));
        for (const auto& b : c) {
            if (ranks_before(a, b)) {
                EXPECT_FALSE(ranks_before(b, a));
            }
            for (const auto& d : c) {
                if (ranks_before(a, b) && ranks_before(b, d)) {
                    EXPECT_TRUE(ranks_before(a, d));
                }
            }
        }
    }
    // +inf first, NaN after -inf, -0.0 and +0.0 tie (id decides).
    EXPECT_TRUE(ranks_before({kInf, 9}, {1.0f, 0}));
    EXPECT_TRUE(ranks_before({-kInf, 9}, {kNaN, 0}));
    EXPECT_TRUE(ranks_before({-0.0f, 1}, {0.0f, 2}));
    EXPECT_TRUE(ranks_before({0.0f, 1}, {-0.0f, 2}));
}

TEST(TopNSelect, OneShotAndStreamAgreeWithFullSort) {
    for (NonFinite policy : {NonFinite::Drop, NonFinite::Keep}) {
        for (std::size_t len : {0u, 1u, 7u, 100u, 3000u}) {
            const std::vector<float> s = awkward_row(len, unsigned(len) + 3);
            for (std::size_t n : {0u, 1u, 2u, 5u, 64u, 5000u}) {
                const auto want = oracle(s, n, policy);
                expect_same(top_n_of_row(s, n, policy), want, "row");
                // The stream over uneven chunks gives the same, bit for bit.
                TopNStream st(policy);
                st.reset(n);
                std::mt19937 g(unsigned(n + len));
                for (std::size_t i0 = 0; i0 < len;) {
                    const std::size_t w = std::min<std::size_t>(len - i0, 1 + g() % 97);
                    st.offer(s.data() + i0, w, static_cast<std::uint32_t>(i0));
                    i0 += w;
                }
                TopNResult r;
                st.finish(r.ids, r.scores);
                expect_same(r, want, "stream");
                EXPECT_EQ(st.size(), 0u);
                // One candidate at a time: still the same.
                st.reset(n);
                for (std::size_t i = 0; i < len; ++i) st.offer_one({s[i], static_cast<std::uint32_t>(i)});
                EXPECT_EQ(st.kept().size(), want.size());
                r = TopNResult{};
                st.finish(r.ids, r.scores);
                expect_same(r, want, "one at a time");
                // A candidate list, and the unsorted front of keep_top_n.
                std::vector<ScoredId> c;
                for (std::size_t i = 0; i < len; ++i)
                    if (policy == NonFinite::Keep || std::isfinite(s[i]))
                        c.push_back({s[i], static_cast<std::uint32_t>(i)});
                std::vector<ScoredId> kept = c;
                const std::size_t kk = keep_top_n(kept, n);
                ASSERT_EQ(kk, want.size());
                std::vector<std::uint32_t> got_ids, want_ids;
                for (std::size_t k = 0; k < kk; ++k) got_ids.push_back(kept[k].id);
                for (const auto& w : want) want_ids.push_back(w.id);
                std::sort(got_ids.begin(), got_ids.end());
                std::sort(want_ids.begin(), want_ids.end());
                EXPECT_EQ(got_ids, want_ids);
                const std::size_t k = select_top_n(c, n);
                ASSERT_EQ(k, want.size());
                for (std::size_t j = 0; j < k; ++j) EXPECT_EQ(c[j].id, want[j].id);
            }
        }
    }
}

TEST(TopNSelect, FirstMaximumForOneAndNaNPlacement) {
    const std::vector<float> s = {0.2f, 0.7f, kNaN, 0.7f, kInf, 0.7f};
    // Drop: +inf and NaN are gone; the lowest id among the maxima wins.
    EXPECT_EQ(top_n_of_row(s, 1, NonFinite::Drop).ids[0], 1);
    // Keep: +inf ranks first, NaN last.
    const TopNResult all = top_n_of_row(s, 6, NonFinite::Keep);
    EXPECT_EQ(std::vector<std::int32_t>(all.ids.begin(), all.ids.end()),
              (std::vector<std::int32_t>{4, 1, 3, 5, 0, 2}));
    // Ids numbered by position: the first maximum in that order.
    std::vector<ScoredId> c = {{0.5f, 0}, {0.9f, 1}, {0.9f, 2}};
    EXPECT_EQ(keep_top_n(c, 1), 1u);
    EXPECT_EQ(c[0].id, 1u);
    // All NaN under Keep: lowest ids first.
    const std::vector<float> nan3 = {kNaN, kNaN, kNaN};
    EXPECT_EQ(top_n_of_row(nan3, 2, NonFinite::Keep).ids[1], 1);
    EXPECT_TRUE(top_n_of_row(nan3, 2, NonFinite::Drop).ids.empty());
}

TEST(TopNExclusions, RowBoundsAndMasking) {
    const std::vector<std::int32_t> ex = {-1, 2, 7, 2, 4};
    EXPECT_EQ(exclusion_row(ex, 1, 4).size(), 3u);
    EXPECT_EQ(exclusion_row(ex, 5, 5).size(), 0u);
    struct Bad {
        std::uint64_t start, end;
        const char* text;
    };
    for (const Bad& b : {Bad{6, 6, "range start index 6 out of range for slice of length 5"},
                         Bad{1, 6, "range end index 6 out of range for slice of length 5"},
                         Bad{3, 2, "slice index starts at 3 but ends at 2"},
                         Bad{~0ull, 1, "range start index 18446744073709551615 out of range for "
                                       "slice of length 5"}}) {
        try {
            exclusion_row(ex, b.start, b.end);
            ADD_FAILURE() << b.text;
        } catch (const InternalFailure& e) {
            EXPECT_EQ(e.text(), b.text);
        }
    }
    // Ids outside [id0, id0 + n) change nothing, duplicates are harmless.
    std::vector<float> s = {1.0f, 1.0f, 1.0f};
    mask_excluded(s.data(), s.size(), 2, ex);  // ids 2..4: 2 and 4 hit
    EXPECT_EQ(s, (std::vector<float>{-kInf, 1.0f, -kInf}));
}

// Every row against several models at once, under both policies, against
// the oracle row by row: scores q_r * v_i (one factor, exact) or, for a
// model of no factors, 0; the row's constant and a model's item biases
// added as the recommenders add them; exclusions with ids below 0, past the
// items, repeated. The finisher sees each row's selections one model after
// another, best first, and what it appends is that row's result.
TEST(TopNEveryRow, SeveralModelsPoliciesAndExclusionsAgainstBruteForce) {
    const std::vector<float> v1 = awkward_row(1100, 5);  // 3 chunks, the last short
    const std::vector<float> ib = awkward_row(513, 6);
    for (NonFinite policy : {NonFinite::Drop, NonFinite::Keep}) {
        for (std::size_t n_rows : {1u, 300u}) {
            std::mt19937 g(unsigned(n_rows) + (policy == NonFinite::Keep ? 100 : 0));
            const float qs[] = {1.0f, -1.0f, 0.5f, 2.0f};
            std::vector<float> q(n_rows);
            std::vector<float> c(n_rows);
            std::vector<std::int64_t> ptr = {0};
            std::vector<std::int32_t> ids;
            for (std::size_t r = 0; r < n_rows; ++r) {
                q[r] = qs[g() % 4];
                c[r] = r % 3 == 0 ? 0.0f : 0.25f * float(r % 5);
                const std::size_t len = g() % 40;
                for (std::size_t k = 0; k < len; ++k) ids.push_back(int(g() % 1210) - 3);
                if (len > 2) ids.push_back(ids.back());  // a duplicate
                ptr.push_back(static_cast<std::int64_t>(ids.size()));
            }
            const FactorModel models[] = {
                {q.data(), v1.data(), v1.size(), 1, 7, nullptr},
                {nullptr, nullptr, 513, 0, 4, ib.data()},  // scores 0 + biases
                {q.data(), v1.data(), v1.size(), 1, 0, nullptr},  // keeps nothing
                {q.data(), v1.data(), 3, 1, 50, nullptr},  // fewer items than n
            };
            std::vector<int> terms_calls(n_rows, 0);
            std::vector<std::vector<ScoredId>> seen(n_rows);
            const TopNBatchResult res = top_n_every_row(
                models, n_rows, policy,
                [&](std::size_t r) {
                    ++terms_calls[r];
                    return RowTerms{c[r], std::span<const std::int32_t>(ids).subspan(
                                              ptr[r], ptr[r + 1] - ptr[r])};
                },
                [&](std::size_t r, std::span<ScoredId> kept, Vec<ScoredId>& out) {
                    seen[r].assign(kept.begin(), kept.end());
                    out.insert(out.end(), kept.rbegin(), kept.rend());
                });

            std::size_t p = 0;
            for (std::size_t r = 0; r < n_rows; ++r) {
                ASSERT_EQ(terms_calls[r], 1) << r;
                const std::set<std::int64_t> ex(ids.begin() + ptr[r], ids.begin() + ptr[r + 1]);
                std::vector<ScoredId> want;
                for (const FactorModel& m : models) {
                    std::vector<float> s(m.n_items);
                    for (std::size_t i = 0; i < m.n_items; ++i) {
                        const float dot = m.factors == 0 ? 0.0f : 0.0f + q[r] * v1[i];
                        s[i] = m.item_biases ? dot + (m.item_biases[i] + c[r])
                                             : (c[r] == 0.0f ? dot : dot + c[r]);
                    }
                    const auto best = oracle(s, m.n, policy, ex);
                    want.insert(want.end(), best.begin(), best.end());
                }
                ASSERT_EQ(seen[r].size(), want.size()) << r;
                TopNResult got;
                for (std::size_t k = 0; k < want.size(); ++k) {
                    got.ids.push_back(static_cast<std::int32_t>(seen[r][k].id));
                    got.scores.push_back(seen[r][k].score);
                }
                expect_same(got, want, "kept");
                // The result: this row's entries as the finisher appended them.
                for (std::size_t k = want.size(); k-- > 0; ++p) {
                    ASSERT_LT(p, res.user_ids.size());
                    EXPECT_EQ(res.user_ids[p], static_cast<std::int32_t>(r));
                    EXPECT_EQ(res.item_ids[p], static_cast<std::int32_t>(want[k].id));
                }
            }
            EXPECT_EQ(p, res.user_ids.size());
            EXPECT_EQ(res.item_ids.size(), p);
            EXPECT_EQ(res.scores.size(), p);
        }
    }
}

TEST(TopNEveryRow, FailuresOfEitherCallbackEndTheCall) {
    const std::vector<float> v(600, 1.0f), q(40, 1.0f);
    const FactorModel model{q.data(), v.data(), v.size(), 1, 3, nullptr};
    const auto no_terms = [](std::size_t) { return RowTerms{}; };
    const auto copy = [](std::size_t, std::span<ScoredId> kept, Vec<ScoredId>& out) {
        out.insert(out.end(), kept.begin(), kept.end());
    };
    for (NonFinite policy : {NonFinite::Drop, NonFinite::Keep}) {
        EXPECT_THROW(top_n_every_row(std::span(&model, 1), q.size(), policy,
                                     [](std::size_t r) {
                                         if (r == 37) fail("row 37");
                                         return RowTerms{};
                                     },
                                     copy),
                     InternalFailure);
        EXPECT_THROW(top_n_every_row(std::span(&model, 1), q.size(), policy, no_terms,
                                     [](std::size_t r, std::span<ScoredId>, Vec<ScoredId>&) {
                                         if (r == 21) fail("row 21");
                                     }),
                     InternalFailure);
        // No rows: nothing is called, nothing returned.
        EXPECT_TRUE(top_n_every_row(std::span(&model, 1), 0, policy, no_terms, copy).user_ids.empty());
    }
    // The one-model form refuses a model without items.
    EXPECT_THROW(top_n_every_row(q.data(), 1, v.data(), 0, 1, 3, nullptr, no_terms),
                 InternalFailure);
}

}  // namespace
