// Association rules A -> C from itemsets and their supports (Agrawal,
// Imielinski & Swami, SIGMOD 1993), with twelve interestingness metrics:
// the supports of the parts and of the rule, confidence, lift,
// representativity, leverage (Piatetsky-Shapiro), conviction (Brin et al.
// 1997), Zhang's metric (Zhang 2000), Jaccard, certainty factor and
// Kulczynski. Runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common.hpp"

namespace lodven {

// The metrics by index, named as callers name them.
enum class RuleMetric : std::uint8_t {
    antecedent_support,
    consequent_support,
    support,
    confidence,
    lift,
    representativity,
    leverage,
    conviction,
    zhangs_metric,
    jaccard,
    certainty,
    kulczynski,
};
inline constexpr std::size_t kRuleMetrics = 12;

// The metric of an exact name ("antecedent support", ..., "kulczynski"), or
// absent.
std::optional<RuleMetric> rule_metric_named(std::string_view name);

// The metrics of `names`, in order; the first unknown name raises ValueError
// "Unknown metric: '{}'".
Vec<RuleMetric> parse_rule_metrics(std::span<const std::string> names);

// The twelve values of one rule, indexed by RuleMetric. n is the number of
// transactions the supports are fractions of, s the support of the whole
// itemset, sa and sc those of the antecedent and the consequent. Divisions
// by an exact zero give +inf (confidence, lift, kulczynski's halves) or 0
// (Zhang, Jaccard, certainty); NaN operands stay NaN.
void rule_metrics(double n, double s, double sa, double sc, double (&out)[kRuleMetrics]);

// The retained rules, in rule order: rule r's antecedent is
// ante_items[ante_offsets[r] .. ante_offsets[r+1]), its consequent likewise;
// values[j] holds the j-th requested metric of every rule.
struct RuleLists {
    Vec<std::uint64_t> ante_offsets;
    Vec<std::uint32_t> ante_items;
    Vec<std::uint64_t> cons_offsets;
    Vec<std::uint32_t> cons_items;
    Vec<Vec<double>> values;
};

// Itemset i is items[offsets[i] .. offsets[i+1]) with support supports[i],
// for i below supports.size() (offsets holds supports.size() + 1 entries).
// Every itemset enters the support map under its items sorted ascending (a
// later equal itemset replaces an earlier one). For every itemset of two or
// more items, every split into a non-empty antecedent and consequent is a
// rule: antecedent sizes 1 .. L-1, and within a size the position tuples in
// lexicographic order; both parts keep the itemset's order. A rule is kept
// when its `filter` value is at least `min_threshold` (NaN never passes).
// support_only: the filter value is the itemset's support, no part is looked
// up, and every requested metric other than "support" is NaN. Otherwise a
// part missing from the map raises KeyError "Missing support for antecedent
// [3, 5]. ..." (or "consequent"; the part's items in the itemset's order,
// followed by a hint at `support_only=True`), the antecedent looked up first.
RuleLists association_rules(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items,
                            std::span<const double> supports, std::uint64_t num_itemsets,
                            RuleMetric filter, double min_threshold, bool support_only,
                            std::span<const RuleMetric> returned);

// The same rules handed out in batches of at most `batch_rules` (at least
// one), in rule order: the support map is built at construction, and each
// next() forms and evaluates rules up to the end of the next batch. A caller
// that turns rules into objects of its own never holds a second copy of all
// of them (tens of millions of rules cost about 150 bytes each in this
// form), and it does so between the calls, outside the engine: the engine
// touches only its inputs and its batch. The inputs must outlive the object.
class RuleBatches {
public:
    RuleBatches(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items,
                std::span<const double> supports, std::uint64_t num_itemsets, RuleMetric filter,
                double min_threshold, bool support_only, std::span<const RuleMetric> returned,
                std::size_t batch_rules);
    ~RuleBatches();
    RuleBatches(RuleBatches&&) noexcept;
    RuleBatches& operator=(RuleBatches&&) noexcept;

    // Fills `out` (its offsets from 0, one value list per returned metric)
    // with the next batch; false, with `out` empty, once every rule has been
    // handed out. Raises the KeyError of a missing part when it reaches it.
    bool next(RuleLists& out);

private:
    struct State;
    Owned<State> st_;
};

}  // namespace lodven
