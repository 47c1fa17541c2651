/*
 * Forms association rules from itemsets and their supports and scores each with twelve metrics.
 * The RuleBatches constructor copies every itemset's items, sorted, into one buffer and keys a
 * support map on views into it. Each next() call resumes a cursor kept in State (next itemset, its
 * antecedent masks, the mask index) and builds every split of the itemset. It looks up both parts'
 * supports, scores the rule with rule_metrics, filters on one metric and appends the survivors to
 * the batch. association_rules drains one RuleBatches and concatenates its batches, rebasing their
 * offsets.
 */
#include "association_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "hash.hpp"
#include "ragged.hpp"

namespace lodven {
namespace {

// Indexed by RuleMetric, so an entry's position is the enum value that rule_metric_named returns
// for that name.
constexpr std::string_view kMetricNames[kRuleMetrics] = {
    "antecedent support", "consequent support", "support",  "confidence",
    "lift",               "representativity",   "leverage", "conviction",
    "zhangs_metric",      "jaccard",            "certainty", "kulczynski",
};

// An item list viewed in place: the support map's keys point into one
// buffer of sorted itemsets that outlives the map, and lookups pass a view
// of a scratch buffer (no allocation per lookup).
struct ItemsKey {
    const std::uint32_t* p;
    std::size_t n;

    // Length is compared first; memcmp runs only for non-empty keys, so two empty parts compare
    // equal whatever their pointers.
    friend bool operator==(const ItemsKey& a, const ItemsKey& b) {
        return a.n == b.n && (a.n == 0 || std::memcmp(a.p, b.p, a.n * sizeof(std::uint32_t)) == 0);
    }
    template <class H>
    friend H AbslHashValue(H h, const ItemsKey& k) {
        // Mixes in the items and then the count, consistent with operator== comparing both.
        return H::combine(H::combine_contiguous(std::move(h), k.p, k.n), k.n);
    }
};

// "[3, 5]": a part as the error texts show it.
std::string bracketed(std::span<const std::uint32_t> part) { return fmt::format("[{}]", fmt::join(part, ", ")); }

// Throws a KeyError naming the part ("antecedent" or "consequent") in bracketed form, e.g. "[3,
// 5]".
[[noreturn]] void missing_support(const char* which, std::span<const std::uint32_t> part) {
    throw UserError(ErrorKind::Key,
                    fmt::format("Missing support for {} {}. You are likely getting this error because the "
                                "DataFrame is missing antecedent and/or consequent information. You can try "
                                "using the `support_only=True` option",
                                which, bracketed(part)));
}

// The larger operand; the other one when either is NaN.
double max_or_other(double a, double b) {
    // Feeds Zhang's denominator, so one NaN term leaves the other as the result; only two NaNs
    // give NaN.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
}

// Every antecedent of an itemset of `len` items as a mask of positions (bit
// p for position p): sizes 1 .. len-1, and within a size the position tuples
// in lexicographic order. All 2^len - 2 rules are formed before any is
// evaluated; an itemset too long for that is a MemoryError.
void antecedent_masks(std::size_t len, Vec<std::uint64_t>& masks) {
    // At 64 or more items a mask no longer fits in 64 bits and the shift below would overflow, so
    // this is reported as an impossible allocation.
    if (len >= 64) throw_out_of_memory(std::numeric_limits<std::size_t>::max());
    // The empty and the full antecedent are excluded; e.g. len 3 gives 8 - 2 = 6 masks.
    const std::size_t n_rules = (std::size_t{1} << len) - 2;
    masks.clear();
    masks.reserve(n_rules);
    std::uint32_t idx[64];
    // idx holds the k chosen positions in ascending order; for len 3 this yields
    // {0},{1},{2},{0,1},{0,2},{1,2}, i.e. masks 1,2,4,3,5,6.
    for (std::size_t k = 1; k < len; ++k) {
        for (std::size_t j = 0; j < k; ++j) idx[j] = static_cast<std::uint32_t>(j);
        for (;;) {
            std::uint64_t m = 0;
            for (std::size_t j = 0; j < k; ++j) m |= std::uint64_t{1} << idx[j];
            masks.push_back(m);
            std::size_t i = k;
            while (i > 0 && idx[i - 1] == len - k + (i - 1)) --i;
            if (i == 0) break;
            ++idx[i - 1];
            for (std::size_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
        }
    }
}

}  // namespace

// Linear search over the twelve names; matching is exact and case-sensitive.
std::optional<RuleMetric> rule_metric_named(std::string_view name) {
    for (std::size_t i = 0; i < kRuleMetrics; ++i)
        if (kMetricNames[i] == name) return static_cast<RuleMetric>(i);
    return std::nullopt;
}

Vec<RuleMetric> parse_rule_metrics(std::span<const std::string> names) {
    Vec<RuleMetric> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        const auto m = rule_metric_named(name);
        // Stops at the first unknown name, so the metrics before it are discarded.
        if (!m) value_error(fmt::format("Unknown metric: '{}'", name));
        out.push_back(*m);
    }
    return out;
}

// Example n=100, s=0.2, sa=0.4, sc=0.25: confidence 0.5, lift 2, leverage 0.1, conviction 1.5,
// Zhang 0.1/0.12≈0.833, Jaccard 0.2/0.45≈0.444, certainty 0.25/0.75≈0.333, Kulczynski
// (0.5+0.8)/2=0.65.
void rule_metrics(double n, double s, double sa, double sc, double (&v)[kRuleMetrics]) {
    const double inf = std::numeric_limits<double>::infinity();
    // Confidences are taken as ratios of the counts s·n, sa·n and sc·n rather than of the
    // fractions directly.
    const double sn = s * n;
    const double san = sa * n;
    const double scn = sc * n;
    const double c = san == 0.0 ? inf : sn / san;            // P(C | A)
    const double c_rev = scn == 0.0 ? inf : sn / scn;        // P(A | C)
    const double leverage = s - sa * sc;
    // Zhang's denominator: max((1-sa)·s, (sc-s)·sa), e.g. max(0.12, 0.02) = 0.12 in the example
    // above.
    const double m = max_or_other((1.0 - sa) * s, (sc - s) * sa);
    const double jac_den = sa + sc - s;
    const double cert_den = 1.0 - sc;
    v[0] = sa;
    v[1] = sc;
    v[2] = s;
    v[3] = c;
    v[4] = sc == 0.0 ? inf : c / sc;
    // Evaluates to 1 for any positive finite n, and to NaN when n is 0.
    v[5] = n / n;
    v[6] = leverage;
    // Confidence of 1 or more would make the denominator zero or negative, so conviction is +inf
    // there.
    v[7] = c >= 1.0 ? inf : (1.0 - sc) / (1.0 - c);
    v[8] = m == 0.0 ? 0.0 : leverage / m;
    v[9] = jac_den == 0.0 ? 0.0 : s / jac_den;
    v[10] = cert_den == 0.0 ? 0.0 : (c - sc) / cert_den;
    v[11] = (c + c_rev) * 0.5;
}

struct RuleBatches::State {
    RaggedView<std::uint32_t> sets;  // the itemsets
    std::span<const double> supports;
    double n = 0;
    RuleMetric filter = RuleMetric::support;
    double min_threshold = 0;
    bool support_only = false;
    std::span<const RuleMetric> returned;
    std::size_t batch_rules = 1;

    // The support map: every itemset under its sorted items (the keys point
    // into sorted_items).
    Vec<std::uint32_t> sorted_items;
    // Keys point into sorted_items, so that buffer must not grow once the map has been filled.
    HashMap<ItemsKey, double> support_of;

    // Where the walk stands: itemset `next_set` is the next to start; the
    // current one (`set`, support s) has handed out its rules up to masks[at].
    std::size_t next_set = 0;
    std::span<const std::uint32_t> set;
    double s = 0;
    Vec<std::uint64_t> masks;
    // Index of the next mask of the current itemset; equal to masks.size() when the itemset is
    // exhausted (including before the first call).
    std::size_t at = 0;
    // Scratch buffers reused across rules so that forming a rule allocates only while they grow.
    Vec<std::uint32_t> order, ante_sorted, cons_sorted, ante_view;

    std::span<const std::uint32_t> itemset(std::size_t i) const {
        return sets.row(i, "association rules: itemset offsets out of range");
    }

    // Starts the next itemset of two or more items; false when none is left.
    bool start_next_set() {
        // Itemsets of fewer than two items yield no rule and are skipped.
        for (; next_set < supports.size(); ++next_set) {
            set = itemset(next_set);
            if (set.size() < 2) continue;
            // next_set is advanced before returning, so the following call resumes after this
            // itemset.
            s = supports[next_set++];
            const std::size_t len = set.size();
            antecedent_masks(len, masks);
            at = 0;
            // Positions in ascending item order: a part's sorted key is its
            // positions taken in this order.
            order.resize(len);
            for (std::size_t p = 0; p < len; ++p) order[p] = static_cast<std::uint32_t>(p);
            // Ties on equal items are broken by position, giving a fixed order even when an
            // itemset repeats an item.
            std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                return set[a] < set[b] || (set[a] == set[b] && a < b);
            });
            return true;
        }
        return false;
    }
};

RuleBatches::RuleBatches(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items,
                         std::span<const double> supports, std::uint64_t num_itemsets, RuleMetric filter,
                         double min_threshold, bool support_only, std::span<const RuleMetric> returned,
                         std::size_t batch_rules)
    : st_(make_owned<State>()) {
    State& st = *st_;
    const std::size_t n_sets = supports.size();
    // offsets needs one more entry than there are itemsets, for the end of the last one.
    LODVEN_ENSURE(offsets.size() > n_sets, "association rules: itemset offsets too short");
    st.sets = {offsets, items};
    st.supports = supports;
    st.n = static_cast<double>(num_itemsets);
    st.filter = filter;
    st.min_threshold = min_threshold;
    st.support_only = support_only;
    st.returned = returned;
    st.batch_rules = std::max<std::size_t>(batch_rules, 1);
    // In support_only mode no part is ever looked up, so the map is not built.
    if (support_only) return;
    st.sorted_items.reserve(offsets[n_sets]);
    for (std::size_t i = 0; i < n_sets; ++i) {
        const auto set = st.itemset(i);
        const std::size_t at = st.sorted_items.size();
        st.sorted_items.insert(st.sorted_items.end(), set.begin(), set.end());
        // Sorts only this itemset's newly appended slice, so each map key is independent of the
        // input item order.
        std::sort(st.sorted_items.begin() + static_cast<std::ptrdiff_t>(at), st.sorted_items.end());
    }
    // The keys are made in a second pass, after sorted_items has stopped growing; taking pointers
    // during the first pass could leave them dangling after a reallocation.
    st.support_of.reserve(n_sets);
    std::size_t at = 0;
    for (std::size_t i = 0; i < n_sets; ++i) {
        const std::size_t len = offsets[i + 1] - offsets[i];
        // A later itemset with the same sorted items overwrites the earlier support.
        st.support_of.insert_or_assign(ItemsKey{st.sorted_items.data() + at, len}, supports[i]);
        at += len;
    }
}

RuleBatches::~RuleBatches() = default;
RuleBatches::RuleBatches(RuleBatches&&) noexcept = default;
RuleBatches& RuleBatches::operator=(RuleBatches&&) noexcept = default;

bool RuleBatches::next(RuleLists& out) {
    State& st = *st_;
    const std::span<const RuleMetric> returned = st.returned;
    out.ante_offsets.clear();
    out.ante_items.clear();
    out.cons_offsets.clear();
    out.cons_items.clear();
    out.ante_offsets.push_back(0);
    out.cons_offsets.push_back(0);
    out.values.resize(returned.size());
    for (Vec<double>& col : out.values) col.clear();

    const double nan = std::numeric_limits<double>::quiet_NaN();
    double v[kRuleMetrics];
    for (;;) {
        // Starts the next itemset only when the current masks are used up; when no itemset is
        // left, the walk ends.
        if (st.at == st.masks.size() && !st.start_next_set()) break;
        const auto set = st.set;
        const std::size_t len = set.size();
        const double s = st.s;
        while (st.at < st.masks.size()) {
            const std::uint64_t mask = st.masks[st.at++];
            double value;
            if (st.support_only) {
                value = s;
            } else {
                st.ante_sorted.clear();
                st.cons_sorted.clear();
                // Walking positions in ascending item order yields both parts already sorted,
                // matching the map's keys.
                for (const std::uint32_t p : st.order)
                    ((mask >> p) & 1 ? st.ante_sorted : st.cons_sorted).push_back(set[p]);
                // Rebuilds a part in itemset order for the error message only; it is called only
                // when a lookup fails.
                auto part_in_order = [&](bool ante) {
                    st.ante_view.clear();
                    for (std::size_t p = 0; p < len; ++p)
                        if (((mask >> p) & 1) == static_cast<std::uint64_t>(ante)) st.ante_view.push_back(set[p]);
                    return std::span<const std::uint32_t>(st.ante_view);
                };
                const auto a_it = st.support_of.find(ItemsKey{st.ante_sorted.data(), st.ante_sorted.size()});
                if (a_it == st.support_of.end()) missing_support("antecedent", part_in_order(true));
                const auto c_it = st.support_of.find(ItemsKey{st.cons_sorted.data(), st.cons_sorted.size()});
                if (c_it == st.support_of.end()) missing_support("consequent", part_in_order(false));
                rule_metrics(st.n, s, a_it->second, c_it->second, v);
                value = v[static_cast<std::size_t>(st.filter)];
            }
            // Written as a negation so that NaN values are dropped as well.
            if (!(value >= st.min_threshold)) continue;

            // Output parts keep the itemset's own order, unlike the sorted lookup keys.
            for (std::size_t p = 0; p < len; ++p) ((mask >> p) & 1 ? out.ante_items : out.cons_items).push_back(set[p]);
            out.ante_offsets.push_back(out.ante_items.size());
            out.cons_offsets.push_back(out.cons_items.size());
            for (std::size_t j = 0; j < returned.size(); ++j) {
                const auto m = static_cast<std::size_t>(returned[j]);
                // support_only has only s, so every requested column other than support gets NaN.
                out.values[j].push_back(st.support_only ? (returned[j] == RuleMetric::support ? s : nan) : v[m]);
            }
            // ante_offsets holds rules + 1 entries, so this returns once batch_rules rules are
            // held; `at` has already moved past this mask, so the next call continues from there.
            if (out.ante_offsets.size() > st.batch_rules) return true;
        }
    }
    // True only when the final, partial batch holds at least one rule.
    return out.ante_offsets.size() > 1;
}

RuleLists association_rules(std::span<const std::size_t> offsets, std::span<const std::uint32_t> items,
                            std::span<const double> supports, std::uint64_t num_itemsets,
                            RuleMetric filter, double min_threshold, bool support_only,
                            std::span<const RuleMetric> returned) {
    RuleLists all;
    all.ante_offsets.push_back(0);
    all.cons_offsets.push_back(0);
    all.values.resize(returned.size());
    // Appends a batch's items and shifts its offsets by the items already held, skipping the
    // batch's leading 0.
    auto append = [](Vec<std::uint64_t>& offs, Vec<std::uint32_t>& to, const Vec<std::uint64_t>& batch_offs,
                     const Vec<std::uint32_t>& from) {
        const std::uint64_t base = to.size();
        to.insert(to.end(), from.begin(), from.end());
        for (std::size_t r = 1; r < batch_offs.size(); ++r) offs.push_back(base + batch_offs[r]);
    };
    RuleBatches rules(offsets, items, supports, num_itemsets, filter, min_threshold, support_only, returned,
                      std::size_t{1} << 16);
    RuleLists b;
    while (rules.next(b)) {
        append(all.ante_offsets, all.ante_items, b.ante_offsets, b.ante_items);
        append(all.cons_offsets, all.cons_items, b.cons_offsets, b.cons_items);
        for (std::size_t j = 0; j < b.values.size(); ++j)
            all.values[j].insert(all.values[j].end(), b.values[j].begin(), b.values[j].end());
    }
    return all;
}

}  // namespace lodven
