// Entry points of the evaluation family: ranking metrics, train/test splits
// and cross-validation.
#include "frame.hpp"

#include <fmt/format.h>

#include "cross_validate.hpp"
#include "metrics.hpp"
#include "model_selection.hpp"
#include "progress.hpp"

namespace lodven::py {
namespace {

using Core = float (*)(std::span<const std::int32_t>, std::span<const std::int32_t>, std::uint64_t);

// One core over two Python sequences of int32 ids, the lock released
// around the core alone. The float32 score comes back exactly as a float.
Ref score_lists(Args& a, std::size_t actual_i, std::size_t predicted_i, std::size_t k_i, Core core) {
    // The three arguments are converted in this order, actual before predicted before k, so a bad
    // actual list is reported even when predicted is also bad.
    const Vec<std::int32_t> actual = a.list<std::int32_t>(actual_i, to_i32);
    const Vec<std::int32_t> predicted = a.list<std::int32_t>(predicted_i, to_i32);
    const std::uint64_t k = a.usize(k_i);
    // The core sees only owned vectors and a number, so it touches no Python object while the lock
    // is released.
    const float v = a.work([&] { return core(actual, predicted, k); });
    return float_(static_cast<double>(v));
}

}  // namespace

// The four single-list metrics share score_lists and the same argument order. Only the core
// function differs between them.
LODVEN_FUNCTION(ndcg_at_k, Lock::released_serial, "ndcg_at_k(actual, predicted, k)", "") {
    return score_lists(a, arg("actual"), arg("predicted"), arg("k"), compute_ndcg_at_k);
}

LODVEN_FUNCTION(precision_at_k, Lock::released_serial, "precision_at_k(actual, predicted, k)", "") {
    return score_lists(a, arg("actual"), arg("predicted"), arg("k"), compute_precision_at_k);
}

LODVEN_FUNCTION(recall_at_k, Lock::released_serial, "recall_at_k(actual, predicted, k)", "") {
    return score_lists(a, arg("actual"), arg("predicted"), arg("k"), compute_recall_at_k);
}

LODVEN_FUNCTION(hit_rate_at_k, Lock::released_serial, "hit_rate_at_k(actual, predicted, k)", "") {
    return score_lists(a, arg("actual"), arg("predicted"), arg("k"), compute_hit_rate_at_k);
}

// Batch metrics: actual is a CSR of relevant ids per row (indptr into flat), and pred is a rows ×
// width matrix of predicted ids, one row per actual row.
LODVEN_FUNCTION(metrics_batch, Lock::released, "metrics_batch(actual_indptr, actual_flat, pred, k)",
                "") {
    auto actual_indptr = a.array<std::int64_t>(arg("actual_indptr"));
    auto actual_flat = a.array<std::int32_t>(arg("actual_flat"));
    auto pred = a.array<std::int32_t, 2>(arg("pred"));
    const std::uint64_t k = a.usize(arg("k"));
    // Contiguity first (both offsets arrays, in order), then private copies
    // taken with the lock held: the workers read only these.
    actual_indptr.require_flat();
    // A strided offsets array is refused rather than copied, while pred may have any strides
    // because to_vec reads it in logical order.
    actual_flat.require_flat();
    const Vec<std::int64_t> indptr = actual_indptr.to_vec();
    const Vec<std::int32_t> flat = actual_flat.to_vec();
    const Vec<std::int32_t> rows_copy = pred.to_vec();  // rows in order, whatever the strides
    const std::size_t rows = pred.rows(), width = pred.cols();
    // Each returned array holds one value per row of pred.
    BatchMetrics m = a.work([&] { return metrics_batch(indptr, flat, rows_copy, rows, width, k); });
    Ref ndcg = array(std::move(m.ndcg));
    Ref hit = array(std::move(m.hit_rate));
    Ref precision = array(std::move(m.precision));
    Ref recall = array(std::move(m.recall));
    // The tuple order is ndcg, hit rate, precision, recall.
    return tuple_of(ndcg, hit, precision, recall);
}

// Converts both index lists to Python int lists and returns (train, test).
Ref index_split(IndexSplit&& s) {
    Ref train = int_list(s.train);
    Ref test = int_list(s.test);
    return tuple_of(train, test);
}

LODVEN_FUNCTION(leave_one_out, Lock::released_serial,
                "leave_one_out(user_ids, item_ids, timestamps=None)", "") {
    const Vec<std::int32_t> users = a.list<std::int32_t>(arg("user_ids"), to_i32);
    const Vec<std::int32_t> items = a.list<std::int32_t>(arg("item_ids"), to_i32);
    // Timestamps stay float64 (epoch seconds would tie in float32).
    std::optional<Vec<double>> times;
    // An absent timestamps argument leaves `times` empty, so the split is made without times.
    if (!a.absent(arg("timestamps"))) times = a.list<double>(arg("timestamps"), to_f64);
    IndexSplit s = a.work([&] {
        // The span is built inside the lambda from `times`, which lives in the enclosing frame
        // until a.work returns.
        std::optional<std::span<const double>> t;
        if (times) t = std::span<const double>(*times);
        // Only the number of item ids reaches the split, but every item id was still converted, so
        // a non-int32 entry raises.
        return leave_one_out(users, items.size(), t);
    });
    return index_split(std::move(s));
}

LODVEN_FUNCTION(train_test_split, Lock::released_serial, "train_test_split(user_ids, test_ratio)",
                "") {
    // Every user id is converted even though only the count is used, so the call still rejects
    // entries that are not int32.
    const Vec<std::int32_t> users = a.list<std::int32_t>(arg("user_ids"), to_i32);
    const float ratio = a.f32(arg("test_ratio"));
    IndexSplit s = a.work([&] { return train_test_split(users.size(), ratio); });
    return index_split(std::move(s));
}

// ---------------------------------------------------------------------------
// Cross-validation
// ---------------------------------------------------------------------------

namespace {

// The converted arguments of both signatures (what a signature lacks stays
// empty: the ALS-only call has no kind, learning rates or layer counts).
struct CvInputs {
    // Empty unless the signature has a kind parameter, which only the generic call does.
    std::string kind_text;
    Vec<std::int32_t> users, items;
    Vec<float> values, regularization, alpha, learning_rate;
    // factors holds one entry per configuration, and its length sets the configuration count that
    // the other lists are checked against.
    Vec<std::uint64_t> factors, iterations, eals_iters, cg_iters, anderson_m, seed, k_layers;
    Vec<bool> use_eals, use_cholesky, use_biases;
    Vec<std::string> weighting;
    std::uint64_t n_users = 0, n_items = 0, n_folds = 0, k = 0, fold_seed = 0;
    std::string metric_text;
    bool verbose = false;
    // Every configuration list but factors_list, by name and length, in
    // signature order: the order their lengths are checked in.
    Vec<std::pair<std::string_view, std::size_t>> list_lengths;
};

// A false that depends on I, so the static_assert below fires only when that branch is actually
// instantiated.
template <std::size_t I>
inline constexpr bool kNoConverter = false;

// Converts parameter I of signature Sig into its field, chosen by the
// parameter's name at compile time (a name without a converter fails the
// build).
template <const auto& Sig, std::size_t I>
void read_cv_param(Args& a, CvInputs& in) {
    // The name is a compile-time constant, so each instantiation keeps exactly one branch of the
    // chain below.
    constexpr std::string_view name = Sig.params[I].name;
    // The element type is taken from the destination vector, so one helper serves the float,
    // integer, bool and string lists.
    const auto list = [&](auto& field, auto elem) {
        using T = typename std::remove_reference_t<decltype(field)>::value_type;
        field = a.list<T>(I, elem);
        // factors_list is not recorded because its own length defines the configuration count, so
        // it is never checked against itself.
        if constexpr (name != "factors_list") in.list_lengths.emplace_back(name, field.size());
    };
    if constexpr (name == "kind") in.kind_text = a.string(I);
    else if constexpr (name == "users") in.users = a.list<std::int32_t>(I, to_i32);
    else if constexpr (name == "items") in.items = a.list<std::int32_t>(I, to_i32);
    else if constexpr (name == "values") in.values = a.list<float>(I, to_f32);
    else if constexpr (name == "n_users") in.n_users = a.usize(I);
    else if constexpr (name == "n_items") in.n_items = a.usize(I);
    else if constexpr (name == "factors_list") list(in.factors, to_usize);
    else if constexpr (name == "regularization_list") list(in.regularization, to_f32);
    else if constexpr (name == "alpha_list") list(in.alpha, to_f32);
    else if constexpr (name == "iterations_list") list(in.iterations, to_usize);
    else if constexpr (name == "use_eals_list") list(in.use_eals, to_bool);
    else if constexpr (name == "eals_iters_list") list(in.eals_iters, to_usize);
    else if constexpr (name == "cg_iters_list") list(in.cg_iters, to_usize);
    else if constexpr (name == "use_cholesky_list") list(in.use_cholesky, to_bool);
    else if constexpr (name == "seed_list") list(in.seed, to_usize);
    else if constexpr (name == "anderson_m_list") list(in.anderson_m, to_usize);
    else if constexpr (name == "popularity_weighting_list") list(in.weighting, to_string);
    else if constexpr (name == "use_biases_list") list(in.use_biases, to_bool);
    else if constexpr (name == "learning_rate_list") list(in.learning_rate, to_f32);
    else if constexpr (name == "k_layers_list") list(in.k_layers, to_usize);
    else if constexpr (name == "n_folds") in.n_folds = a.usize(I);
    else if constexpr (name == "k") in.k = a.usize(I);
    else if constexpr (name == "metric") in.metric_text = a.string(I);
    else if constexpr (name == "fold_seed") in.fold_seed = a.usize(I);
    else if constexpr (name == "verbose") in.verbose = a.boolean(I);
    else static_assert(kNoConverter<I>, "a cross-validation parameter without a converter");
}

// Every parameter, in signature order (the two signatures order the lists
// differently, and the first argument that fails to convert is the one
// reported).
template <const auto& Sig>
CvInputs read_cv_inputs(Args& a) {
    CvInputs in;
    // The comma fold runs read_cv_param left to right, one call per parameter index, which gives
    // the conversion order its guarantee.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (read_cv_param<Sig, I>(a, in), ...);
    }(std::make_index_sequence<Sig.size()>{});
    return in;
}

// A Python list of floats (float32 values widened).
Ref float_list(const float* v, std::size_t n) {
    // Ref::check is handed the result of PyList_New before any element is set.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        float_(static_cast<double>(v[i])).release());
    return list;
}

Ref scores_list(std::span<const FoldScores> s) {
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(s.size())));
    for (std::size_t i = 0; i < s.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), float_list(s[i].data(), 4).release());
    return list;
}

// Both entry points: convert in signature order, check, run the
// configurations without the lock, aggregate, print the closing line.
template <const auto& Sig>
Ref cross_validate(Args& a) {
    // Every argument is converted before any value check, so a conversion error is reported ahead
    // of, for example, an unknown metric.
    const CvInputs in = read_cv_inputs<Sig>(a);
    // True for cross_validate_generic, whose signature starts with kind, and false for
    // cross_validate_als.
    constexpr bool generic = Sig.has("kind");

    // Checks, the lock held: metric, kind, folds, triplets, lists, ids.
    const auto metric = parse_ranking_metric(in.metric_text);
    if (!metric)
        value_error(fmt::format("Unknown metric: {}. Must be one of: precision, recall, ndcg, hr.",
                                in.metric_text));
    // The ALS-only call has no kind text, so it always runs as ALS.
    ModelKind kind = ModelKind::als;
    if (generic) {
        const auto parsed = parse_model_kind(in.kind_text);
        if (!parsed)
            value_error(fmt::format(
                "Unknown model kind: {}. Must be one of: als, bpr, svd, svdpp, lightgcn.",
                in.kind_text));
        kind = *parsed;
    }
    CvProblem problem;
    problem.users = in.users;
    problem.items = in.items;
    problem.values = in.values;
    problem.n_users = in.n_users;
    problem.n_items = in.n_items;
    problem.n_folds = in.n_folds;
    problem.k = in.k;
    problem.fold_seed = in.fold_seed;
    // The fold count is checked against the number of triplets, taken from the users list.
    cv_check_n_folds(in.n_folds, in.users.size());
    cv_check_triplet_lengths(problem);
    const std::size_t n_configs = in.factors.size();
    // Any list whose length differs from factors_list fails here, before the ids are checked. With
    // three factor sizes, an alpha list of two entries is rejected.
    for (const auto& [name, len] : in.list_lengths) cv_check_list_length(name, len, n_configs);
    cv_check_ids(problem);

    Vec<CvConfig> configs(n_configs);
    for (std::size_t c = 0; c < n_configs; ++c) {
        CvConfig& cfg = configs[c];
        cfg.factors = in.factors[c];
        cfg.regularization = in.regularization[c];
        cfg.alpha = in.alpha[c];
        cfg.iterations = in.iterations[c];
        cfg.seed = in.seed[c];
        cfg.use_eals = in.use_eals[c];
        cfg.eals_iters = in.eals_iters[c];
        cfg.cg_iters = in.cg_iters[c];
        cfg.use_cholesky = in.use_cholesky[c];
        cfg.anderson_m = in.anderson_m[c];
        cfg.popularity_weighting = in.weighting[c];
        cfg.use_biases = in.use_biases[c];
        // In the ALS-only call these two vectors are empty, so reading them is compiled out rather
        // than indexing past their end.
        if constexpr (generic) {
            cfg.learning_rate = in.learning_rate[c];
            cfg.k_layers = in.k_layers[c];
        }
    }

    // The bar counts configurations, not folds, and is labelled with the kind text in the generic
    // call.
    ProgressBar progress(
        n_configs, "{msg} {spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {pos}/{len} ({eta})",
        "#>-", generic ? fmt::format("Cross-validation ({})", in.kind_text) : "Cross-validation (ALS)",
        in.verbose);
    CvRunOptions opts;
    opts.kind = kind;
    opts.generic = generic;
    opts.kind_text = in.kind_text;
    opts.verbose = in.verbose;
    opts.progress = &progress;
    // All configurations and folds run without the lock. The bar is cleared inside the worker,
    // before aggregation and the optional closing line.
    Vec<Vec<FoldScores>> folds = a.work([&] {
        // The result holds one entry per configuration, each a vector of FoldScores.
        Vec<Vec<FoldScores>> r = cv_run(problem, configs, opts);
        progress.finish_and_clear();
        return r;
    });

    // Aggregation runs after the lock is back and picks the best configuration by the parsed
    // metric.
    const CvResult r = cv_aggregate(folds, in.n_folds, *metric);
    // The summary of the best configuration is printed only when verbose is set.
    if (in.verbose) cv_print_best(in.metric_text, in.k, r);

    Ref best_index = int_(r.best_index);
    Ref best_score = float_(static_cast<double>(r.best_score));
    Ref mean = scores_list(r.mean);
    Ref sd = scores_list(r.std);
    // per_fold holds one list per configuration, each holding one four-value list per fold.
    Ref per_fold = Ref::check(PyList_New(static_cast<Py_ssize_t>(n_configs)));
    for (std::size_t c = 0; c < n_configs; ++c)
        PyList_SET_ITEM(per_fold.get(), static_cast<Py_ssize_t>(c), scores_list(folds[c]).release());
    // The tuple order is best index, best score, mean per configuration, standard deviation per
    // configuration, per-fold scores.
    return tuple_of(best_index, best_score, mean, sd, per_fold);
}

}  // namespace

LODVEN_FUNCTION(cross_validate_als, Lock::released,
                "cross_validate_als(users, items, values, n_users, n_items, factors_list, "
                "regularization_list, alpha_list, iterations_list, use_eals_list, eals_iters_list, "
                "cg_iters_list, use_cholesky_list, seed_list, anderson_m_list, "
                "popularity_weighting_list, use_biases_list, n_folds, k, metric, fold_seed, verbose)",
                "") {
    // The template is given this entry point's own signature, which decides which fields are read
    // and that this is not the generic call.
    return cross_validate<sig>(a);
}

// This signature puts alpha_list after seed_list, so its conversion order and list-length check
// order differ from the ALS-only call.
LODVEN_FUNCTION(cross_validate_generic, Lock::released,
                "cross_validate_generic(kind, users, items, values, n_users, n_items, factors_list, "
                "regularization_list, iterations_list, seed_list, alpha_list, use_eals_list, "
                "eals_iters_list, cg_iters_list, use_cholesky_list, anderson_m_list, "
                "popularity_weighting_list, use_biases_list, learning_rate_list, k_layers_list, "
                "n_folds, k, metric, fold_seed, verbose)",
                "") {
    return cross_validate<sig>(a);
}

}  // namespace lodven::py
