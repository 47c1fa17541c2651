// Association rules, PrefixSpan and high-utility mining: worked examples,
// metric edge values and orders, through the engines alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "association_rules.hpp"
#include "hupm.hpp"
#include "prefixspan.hpp"

namespace {

using namespace lodven;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AssociationRules, MetricEdgeValues) {
    // The call arguments are the transaction count and three supports; the notes name the third sA
    // and the fourth sC. Slots are read by index from the kRuleMetrics outputs.
    double v[kRuleMetrics];
    rule_metrics(10, 0.1, 0.0, 0.5, v);  // sA = 0
    EXPECT_EQ(v[3], kInf);
    EXPECT_EQ(v[7], kInf);
    EXPECT_EQ(v[11], kInf);
    // Here the second and third supports are both 0.3, so c = 0.3 / 0.3 = 1.
    rule_metrics(10, 0.3, 0.3, 1.0, v);  // sC = 1, c = 1
    EXPECT_EQ(v[10], 0.0);
    EXPECT_EQ(v[7], kInf);
    // A zero transaction count is not rejected: slot 3 is still infinite and slot 5 is NaN.
    rule_metrics(0, 0.2, 0.4, 0.5, v);  // no transactions
    EXPECT_EQ(v[3], kInf);
    EXPECT_TRUE(std::isnan(v[5]));
    // With every support zero, slots 8 and 9 give 0 rather than 0/0.
    rule_metrics(10, 0.0, 0.0, 0.0, v);  // every denominator zero
    EXPECT_EQ(v[8], 0.0);
    EXPECT_EQ(v[9], 0.0);
    rule_metrics(10, 0.2, std::nan(""), 0.5, v);  // NaN falls through
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_TRUE(std::isnan(v[7]));
    // Name lookup is case-sensitive, and an unknown name gives an empty result.
    EXPECT_EQ(*rule_metric_named("zhangs_metric"), RuleMetric::zhangs_metric);
    EXPECT_FALSE(rule_metric_named("Zhangs_metric"));
}

TEST(AssociationRules, RuleOrderAndParts) {
    // [3, 1, 2] and every subset: parts keep the itemset's order.
    const std::vector<std::size_t> off = {0, 3, 4, 5, 6, 8, 10, 12};
    const std::vector<std::uint32_t> items = {3, 1, 2, 1, 2, 3, 1, 2, 1, 3, 2, 3};
    const std::vector<double> sup = {0.1, 0.5, 0.4, 0.3, 0.2, 0.2, 0.2};
    const std::vector<RuleMetric> ret = {RuleMetric::confidence};
    // A support floor of 0.0 keeps every rule, and asking only for confidence leaves one row of
    // values.
    RuleLists r = association_rules(off, items, sup, 10, RuleMetric::support, 0.0, false, ret);
    ASSERT_EQ(r.ante_offsets.size(), 1u + 6 + 6);  // [3,1,2] gives 6, each pair 2
    const std::vector<std::uint32_t> first_ante(r.ante_items.begin(), r.ante_items.begin() + 3);
    EXPECT_EQ(first_ante, (std::vector<std::uint32_t>{3, 1, 2}));
    // Antecedents [3], [1] and [2] get consequents [1,2], [3,2] and [3,1], each being the
    // complement taken in the itemset's order.
    const std::vector<std::uint32_t> first_cons(r.cons_items.begin(), r.cons_items.begin() + 6);
    EXPECT_EQ(first_cons, (std::vector<std::uint32_t>{1, 2, 3, 2, 3, 1}));
    // The confidence of {3} -> {1,2} is 0.1 over the 0.3 support of {3}, written as counts out of
    // 10 transactions.
    EXPECT_DOUBLE_EQ(r.values[0][0], 0.1 * 10 / (0.3 * 10));
}

// Batches of any size hand out the whole list's rules, in order, then stop;
// a missing part raises its KeyError when its batch reaches it.
TEST(AssociationRules, BatchesJoinToTheWholeList) {
    // This adds the itemset [2,1] with support 0.2 to the earlier list.
    const std::vector<std::size_t> off = {0, 3, 4, 5, 6, 8, 10, 12, 14};
    const std::vector<std::uint32_t> items = {3, 1, 2, 1, 2, 3, 1, 2, 1, 3, 2, 3, 2, 1};
    const std::vector<double> sup = {0.1, 0.5, 0.4, 0.3, 0.2, 0.2, 0.2, 0.2};
    const std::vector<RuleMetric> ret = {RuleMetric::lift, RuleMetric::support};
    const RuleLists whole = association_rules(off, items, sup, 10, RuleMetric::confidence, 0.3, false, ret);
    ASSERT_GT(whole.ante_offsets.size(), 4u);
    // A size of 100 exceeds the rule count, so that case gives a single batch.
    for (std::size_t size : {1, 2, 5, 100}) {
        RuleBatches rules(off, items, sup, 10, RuleMetric::confidence, 0.3, false, ret, size);
        std::vector<std::uint32_t> ante, cons;
        std::vector<double> lift;
        RuleLists b;
        std::size_t n_batches = 0;
        while (rules.next(b)) {
            ++n_batches;
            ASSERT_LE(b.ante_offsets.size(), size + 1);
            ASSERT_EQ(b.values.size(), 2u);
            ante.insert(ante.end(), b.ante_items.begin(), b.ante_items.end());
            cons.insert(cons.end(), b.cons_items.begin(), b.cons_items.end());
            lift.insert(lift.end(), b.values[0].begin(), b.values[0].end());
        }
        // When next returns false, b holds an empty list with a single offset, and later calls
        // keep returning false.
        EXPECT_EQ(b.ante_offsets.size(), 1u);
        EXPECT_FALSE(rules.next(b));
        const std::size_t n_rules = whole.ante_offsets.size() - 1;
        // The batch count is the rule count divided by size, rounded up.
        EXPECT_EQ(n_batches, (n_rules + size - 1) / size);
        EXPECT_EQ(ante, std::vector<std::uint32_t>(whole.ante_items.begin(), whole.ante_items.end()));
        EXPECT_EQ(cons, std::vector<std::uint32_t>(whole.cons_items.begin(), whole.cons_items.end()));
        EXPECT_EQ(lift, std::vector<double>(whole.values[0].begin(), whole.values[0].end()));
    }
    // Without the support of {3}, the first batch of one rule already fails.
    const std::vector<double> first_two(sup.begin(), sup.begin() + 2);
    RuleBatches missing(off, items, first_two, 10, RuleMetric::confidence, 0.0, false, ret, 1);
    RuleLists b;
    EXPECT_THROW(missing.next(b), UserError);
}

TEST(PrefixSpan, WorkedExample) {
    // The three sequences are [1,2,3], [1,3] and [2,3], mined at minimum support 2.
    const std::vector<std::uint64_t> ip = {0, 3, 5, 7};
    const std::vector<std::uint32_t> ix = {1, 2, 3, 1, 3, 2, 3};
    SequentialPatterns p = prefixspan_mine(ip, ix, 2, std::nullopt);
    // The patterns are <3> with support 3, then <1>, <1,3>, <2> and <2,3> with support 2 each,
    // laid out flat in the items array.
    EXPECT_EQ(std::vector<std::uint64_t>(p.supports.begin(), p.supports.end()),
              (std::vector<std::uint64_t>{3, 2, 2, 2, 2}));
    EXPECT_EQ(std::vector<std::uint32_t>(p.items.begin(), p.items.end()),
              (std::vector<std::uint32_t>{3, 1, 1, 3, 2, 2, 3}));
    // An offset of 9 over a 7-item array throws instead of reading past the end.
    EXPECT_THROW(prefixspan_mine(std::vector<std::uint64_t>{0, 9}, ix, 1, std::nullopt), InternalFailure);
}

TEST(HighUtility, WorkedExampleAndNegativeUtilities) {
    const std::vector<std::size_t> off = {0, 2, 4};
    // The two transactions are {2:1, 1:3} and {2:2, 3:4}. Only {2,3}, worth 2 + 4 = 6, reaches 5;
    // every single item is worth 3 or 4, and {1,2} is worth 4.
    UtilityItemsets r = hupm_mine(off, std::vector<std::uint32_t>{2, 1, 2, 3}, off,
                                  std::vector<float>{1, 3, 2, 4}, 5.0f, std::nullopt);
    ASSERT_EQ(r.utilities.size(), 1u);
    EXPECT_EQ(r.utilities[0], 6.0f);
    // {1, 2, 3} is worth 7 in the second transaction alone; the first one's
    // negative prefix must not prune item 2 below {1}.
    const std::vector<std::size_t> off2 = {0, 2, 5};
    r = hupm_mine(off2, std::vector<std::uint32_t>{1, 2, 1, 2, 3}, off2, std::vector<float>{-10, 1, 5, 1, 1},
                  5.0f, std::nullopt);
    bool found = false;
    // Offsets bound each found itemset. The search takes any three-item set worth 7, so the output
    // order is not assumed.
    for (std::size_t i = 0; i + 1 < r.offsets.size(); ++i)
        found |= r.offsets[i + 1] - r.offsets[i] == 3 && r.utilities[i] == 7.0f;
    EXPECT_TRUE(found);
}

}  // namespace
