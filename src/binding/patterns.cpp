// Entry points of the rule and pattern miners: association rules,
// sequential patterns (PrefixSpan) and high-utility itemsets.
#include "frame.hpp"
#include "lists.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "association_rules.hpp"
#include "hupm.hpp"
#include "prefixspan.hpp"

namespace lodven::py {

LODVEN_FUNCTION(association_rules_inner, Lock::held_serial,
                "association_rules_inner(itemsets, supports, num_itemsets, metric, min_threshold, support_only, "
                "return_metrics)",
                "") {
    const auto itemsets = a.nested_list<std::uint32_t>(arg("itemsets"), to_u32);
    const Vec<double> supports = a.list<double>(arg("supports"), to_f64);
    const std::uint64_t num_itemsets = a.usize(arg("num_itemsets"));
    const std::string metric = a.string(arg("metric"));
    const double min_threshold = a.f64(arg("min_threshold"));
    const bool support_only = a.boolean(arg("support_only"));
    const Vec<std::string> names = a.list<std::string>(arg("return_metrics"), to_string);

    RuleMetric filter = RuleMetric::support;
    if (!support_only) {
        const auto m = rule_metric_named(metric);
        if (!m) value_error(fmt::format("Unknown metric: '{}'", metric));
        filter = *m;
    }
    const Vec<RuleMetric> returned = parse_rule_metrics(names);
    const std::size_t n_used = std::min(itemsets.offsets.size() - 1, supports.size());

    // The rules go from the engine's batches into the result lists: no
    // second copy of all rules, one object per distinct value (IntCache,
    // FloatCache). The engine forms a batch inside `work` and the lists are
    // built between batches, outside it, so the declaration may release the
    // lock around the engine without a Python object being touched there.
    // The parts' lists stay out of the cycle collector until the result is
    // complete: they hold ints only, and without this each full collection
    // while the lists grow walks every list made so far (two thirds of the
    // time of a few million rules).
    RuleBatches rules = a.work([&] {
        return RuleBatches(itemsets.offsets, itemsets.values, std::span<const double>(supports).first(n_used),
                           num_itemsets, filter, min_threshold, support_only, returned, std::size_t{1} << 12);
    });
    Ref antecedents = Ref::check(PyList_New(0));
    Ref consequents = Ref::check(PyList_New(0));
    Vec<Ref> columns;
    columns.reserve(returned.size());
    for (std::size_t j = 0; j < returned.size(); ++j) columns.push_back(Ref::check(PyList_New(0)));
    IntCache ints;
    FloatCache floats;
    auto part = [&](const Vec<std::uint64_t>& offs, const Vec<std::uint32_t>& items, std::size_t r) {
        const std::span<const std::uint32_t> row =
            RaggedView<std::uint32_t>{offs, items}.row(r, "result offsets out of range");
        Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(row.size())));
        PyObject_GC_UnTrack(list.get());
        for (std::size_t k = 0; k < row.size(); ++k)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), ints.get(row[k]));
        return list.release();
    };
    RuleLists batch;
    while (a.work([&] { return rules.next(batch); })) {
        const std::size_t n = batch.ante_offsets.size() - 1;
        for (std::size_t r = 0; r < n; ++r) {
            list_push(antecedents.get(), part(batch.ante_offsets, batch.ante_items, r));
            list_push(consequents.get(), part(batch.cons_offsets, batch.cons_items, r));
        }
        for (std::size_t j = 0; j < columns.size(); ++j)
            for (const double v : batch.values[j]) list_push(columns[j].get(), floats.get(v));
    }
    for (PyObject* parts : {antecedents.get(), consequents.get()})
        for (Py_ssize_t r = 0, n = PyList_GET_SIZE(parts); r < n; ++r) PyObject_GC_Track(PyList_GET_ITEM(parts, r));
    Ref values = Ref::check(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    for (std::size_t j = 0; j < columns.size(); ++j)
        PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(j), columns[j].release());
    return tuple_of(antecedents, consequents, values);
}

LODVEN_FUNCTION(prefixspan_mine_py, Lock::released_serial, "prefixspan_mine_py(indptr, indices, min_count, max_len=None)",
                "") {
    auto indptr = a.array<std::uint64_t>(arg("indptr"));
    auto indices = a.array<std::uint32_t>(arg("indices"));
    const std::uint64_t min_count = a.usize(arg("min_count"));
    const std::optional<std::uint64_t> max_len = a.opt_usize(arg("max_len"));
    const std::span<const std::uint64_t> ip = indptr.flat();
    const std::span<const std::uint32_t> ix = indices.flat();
    SequentialPatterns r = a.work([&] { return prefixspan_mine(ip, ix, min_count, max_len); });
    Ref supports = int_list_of<std::uint64_t>(r.supports);
    r.supports = Vec<std::uint64_t>();
    Ref patterns = nested_int_list(RaggedView<std::uint32_t>{r.offsets, r.items});
    return tuple_of(supports, patterns);
}

LODVEN_FUNCTION(hupm_mine_py, Lock::released_serial, "hupm_mine_py(items_list, utils_list, min_utility, max_len=None)",
                "") {
    const auto items = a.nested_list<std::uint32_t>(arg("items_list"), to_u32);
    const auto utils = a.nested_list<float>(arg("utils_list"), to_f32);
    const float min_utility = a.f32(arg("min_utility"));
    const std::optional<std::uint64_t> max_len = a.opt_usize(arg("max_len"));
    if (items.offsets.size() != utils.offsets.size())
        value_error("items_list and utils_list must have the same length");
    UtilityItemsets r = a.work(
        [&] { return hupm_mine(items.offsets, items.values, utils.offsets, utils.values, min_utility, max_len); });
    Ref utilities = float_list_of<float>(r.utilities);
    r.utilities = Vec<float>();
    Ref itemsets = nested_int_list(RaggedView<std::uint32_t>{r.offsets, r.items});
    return tuple_of(utilities, itemsets);
}

}  // namespace lodven::py
