// Cross-validation pieces below the Python surface: the fold shuffle, the
// triplet CSR, the ALS popularity weights, one fold's scoring, the
// aggregation rules, and the progress bar's rendering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cross_validate.hpp"
#include "progress.hpp"

namespace {

using lodven::FoldScores;
using lodven::Vec;

TEST(CrossValidate, FoldOrderAndBounds) {
    // A zero seed is not replaced: every draw is 0, so 0 rotates to the end.
    EXPECT_EQ(lodven::cv_fold_order(4, 0), (Vec<std::uint64_t>{1, 2, 3, 0}));
    EXPECT_EQ(lodven::cv_fold_order(5, 42), (Vec<std::uint64_t>{1, 2, 0, 3, 4}));
    EXPECT_EQ(lodven::cv_fold_order(1, 7), (Vec<std::uint64_t>{0}));
    EXPECT_TRUE(lodven::cv_fold_order(0, 7).empty());
    // K = 5, two folds: [0, 2) and [2, 5) (the last takes the remainder).
    EXPECT_EQ(lodven::cv_fold_begin(0, 5, 2), 0u);
    EXPECT_EQ(lodven::cv_fold_end(0, 5, 2), 2u);
    EXPECT_EQ(lodven::cv_fold_begin(1, 5, 2), 2u);
    EXPECT_EQ(lodven::cv_fold_end(1, 5, 2), 5u);
}

TEST(CrossValidate, CsrFromTripletsSortsRowsStably) {
    const std::int32_t rows[] = {1, 0, 1, 1};
    const std::int32_t cols[] = {5, 2, 3, 3};
    const float vals[] = {1.f, 2.f, 3.f, 4.f};
    const auto csr = lodven::build_csr_from_triplets(rows, cols, vals, 2);
    EXPECT_EQ(csr.indptr, (Vec<std::int64_t>{0, 1, 4}));
    EXPECT_EQ(csr.indices, (Vec<std::int32_t>{2, 3, 3, 5}));
    EXPECT_EQ(csr.data, (Vec<float>{2.f, 3.f, 4.f, 1.f}));  // equal columns keep input order
    const std::int32_t bad[] = {0, 2};
    EXPECT_THROW(lodven::build_csr_from_triplets(bad, cols, vals, 2), lodven::InternalFailure);
    const std::int32_t negative[] = {-1};
    EXPECT_THROW(lodven::build_csr_from_triplets(negative, cols, vals, 2), lodven::InternalFailure);
}

TEST(CrossValidate, PopularityWeights) {
    const std::int32_t items[] = {0, 0, 1};
    auto linear = lodven::item_popularity_weights(items, 3, "linear");
    ASSERT_TRUE(linear);
    EXPECT_EQ(*linear, (Vec<float>{0.6666667f, 0.33333334f, 1e-6f}));
    auto sqrt = lodven::item_popularity_weights(items, 3, "sqrt");
    ASSERT_TRUE(sqrt);
    EXPECT_EQ(*sqrt, (Vec<float>{0.8164966f, 0.57735026f, 1e-6f}));
    auto log = lodven::item_popularity_weights(items, 3, "log");
    ASSERT_TRUE(log);
    EXPECT_EQ(*log, (Vec<float>{1.0f, 0.63092977f, 1e-6f}));
    for (const char* none : {"none", "", "Log", "LINEAR"})
        EXPECT_FALSE(lodven::item_popularity_weights(items, 3, none)) << none;
    EXPECT_FALSE(lodven::item_popularity_weights({}, 3, "log"));  // no items at all
    const std::int32_t out_of_range[] = {3};
    EXPECT_THROW(lodven::item_popularity_weights(out_of_range, 3, "log"), lodven::InternalFailure);
}

TEST(CrossValidate, EvaluateFoldWeightsUsersEqually) {
    // One factor: user 0 scores items 4, 3, 2, 1, 0 (item 0 best), user 1 the
    // reverse.
    const float users[] = {1.f, -1.f};
    const float items[] = {5.f, 4.f, 3.f, 2.f, 1.f};
    lodven::FoldTest t;
    t.users = {0, 1};
    // User 0: items 0 (rank 1) and 9 (outside the items: never recommended);
    // user 1: item 0, which its training row excludes.
    t.actual_indptr = {0, 2, 3};
    t.actual_items = {0, 9, 0};
    t.exclude_indptr = {0, 0, 1};
    t.exclude_items = {0};
    const FoldScores s = lodven::evaluate_fold(users, items, 5, 1, t, 2);
    // User 0: precision 1/2, recall 1/2, NDCG 1 / (1 + 1/log2 3), hit 1;
    // user 1: all zero. Means over the two users.
    const float ndcg0 = 1.0f / (1.0f + 1.0f / std::log2(3.0f));
    EXPECT_FLOAT_EQ(s[0], 0.25f);
    EXPECT_FLOAT_EQ(s[1], 0.25f);
    EXPECT_FLOAT_EQ(s[2], ndcg0 / 2.0f);
    EXPECT_FLOAT_EQ(s[3], 0.5f);
    // k = 0 and a fold without test users score zero.
    EXPECT_EQ(lodven::evaluate_fold(users, items, 5, 1, t, 0), (FoldScores{0, 0, 0, 0}));
    EXPECT_EQ(lodven::evaluate_fold(users, items, 5, 1, lodven::FoldTest{}, 5),
              (FoldScores{0, 0, 0, 0}));
}

TEST(CrossValidate, AggregationIsPopulationStdAndFirstBestWins) {
    const Vec<Vec<FoldScores>> folds = {
        {{0.1f, 0, 0, 0}, {0.2f, 0, 0, 0}, {0.3f, 0, 0, 0}},
        {{0.2f, 0, 0, 0}, {0.2f, 0, 0, 0}, {0.2f, 0, 0, 0}},
        {{0.3f, 0, 0, 0}, {0.1f, 0, 0, 0}, {0.2f, 0, 0, 0}},
    };
    const auto r = lodven::cv_aggregate(folds, 3, lodven::RankingMetric::precision);
    // (0.1 + 0.2 + 0.3) / 3 in float32 and sqrt(0.02 / 3), not sqrt(0.02 / 2).
    EXPECT_FLOAT_EQ(r.mean[0][0], 0.2f);
    EXPECT_NEAR(r.std[0][0], 0.08164966f, 1e-7f);
    EXPECT_EQ(r.best_index, r.mean[1][0] > r.mean[0][0] ? 1u : 0u);
    const auto none = lodven::cv_aggregate({}, 3, lodven::RankingMetric::ndcg);
    EXPECT_EQ(none.best_index, 0u);
    EXPECT_EQ(none.best_score, -1.0f);
    // A NaN mean never wins; equal means keep the lower index.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Vec<Vec<FoldScores>> ties = {{{0, 0, nan, 0}}, {{0, 0, 0.5f, 0}}, {{0, 0, 0.5f, 0}}};
    const auto t = lodven::cv_aggregate(ties, 1, lodven::RankingMetric::ndcg);
    EXPECT_EQ(t.best_index, 1u);
    EXPECT_EQ(t.best_score, 0.5f);
}

TEST(CrossValidate, ChecksNameTheArgument) {
    auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const lodven::UserError& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message([] { lodven::cv_check_n_folds(1, 10); }),
              "n_folds must be between 2 and the number of interactions (10), got 1");
    EXPECT_EQ(message([] { lodven::cv_check_n_folds(11, 10); }),
              "n_folds must be between 2 and the number of interactions (10), got 11");
    EXPECT_EQ(message([] { lodven::cv_check_n_folds(10, 10); }), "");
    EXPECT_NE(message([] { lodven::cv_check_list_length("alpha_list", 1, 2); }).find("alpha_list"),
              std::string::npos);
    EXPECT_EQ(message([] { lodven::cv_check_list_length("alpha_list", 3, 2); }), "");
}

TEST(Progress, RendersTheTemplateToTheWidth) {
    // Created hidden (never draws), so the text comes without colours.
    lodven::ProgressBar bar(4,
                            "{msg} {spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] "
                            "{pos}/{len} ({eta})",
                            "#>-", "Cross-validation (ALS)", false);
    EXPECT_FALSE(bar.drawing());
    bar.inc();  // no effect, no output
    bar.println("never shown");
    const std::string prefix = "Cross-validation (ALS) \xe2\xa0\x8b [00:01:05] [";
    const std::string suffix = "] 1/4 (3m)";
    const std::string line = bar.render(1, 65.0, 60, 0);
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    ASSERT_EQ(line.substr(line.size() - suffix.size()), suffix);
    const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // 60 columns: the spinner is one column in three bytes.
    const std::size_t width = 60 - (prefix.size() - 2) - suffix.size();
    ASSERT_EQ(body.size(), width);
    const std::size_t filled = width / 4;
    EXPECT_EQ(body, std::string(filled, '#') + ">" + std::string(width - filled - 1, '-'));
    // Full bar, unknown eta at 0, and narrow terminals cut the line.
    EXPECT_NE(bar.render(4, 1.0, 60, 1).find(std::string(10, '#') + "]"), std::string::npos);
    EXPECT_NE(bar.render(0, 0.0, 60, 2).find("0/4 (?)"), std::string::npos);
    EXPECT_EQ(bar.render(2, 3700.0, 10, 3), "Cross-vali");
    EXPECT_NE(bar.render(2, 3700.0, 80, 3).find("[01:01:40]"), std::string::npos);
}

}  // namespace
