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
    const Vec<std::int32_t> actual = a.list<std::int32_t>(actual_i, to_i32);
    const Vec<std::int32_t> predicted = a.list<std::int32_t>(predicted_i, to_i32);
    const std::uint64_t k = a.usize(k_i);
    const float v = a.work([&] { return core(actual, predicted, k); });
    return float_(static_cast<double>(v));
}

}  // namespace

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

LODVEN_FUNCTION(metrics_batch, Lock::released, "metrics_batch(actual_indptr, actual_flat, pred, k)",
                "") {
    auto actual_indptr = a.array<std::int64_t>(arg("actual_indptr"));
    auto actual_flat = a.array<std::int32_t>(arg("actual_flat"));
    auto pred = a.array<std::int32_t, 2>(arg("pred"));
    const std::uint64_t k = a.usize(arg("k"));
    // Contiguity first (both offsets arrays, in order), then private copies
    // taken with the lock held: the workers read only these.
    actual_indptr.require_flat();
    actual_flat.require_flat();
    const Vec<std::int64_t> indptr = actual_indptr.to_vec();
    const Vec<std::int32_t> flat = actual_flat.to_vec();
    const Vec<std::int32_t> rows_copy = pred.to_vec();  // rows in order, whatever the strides
    const std::size_t rows = pred.rows(), width = pred.cols();
    BatchMetrics m = a.work([&] { return metrics_batch(indptr, flat, rows_copy, rows, width, k); });
    Ref ndcg = array(std::move(m.ndcg));
    Ref hit = array(std::move(m.hit_rate));
    Ref precision = array(std::move(m.precision));
    Ref recall = array(std::move(m.recall));
    return tuple_of(ndcg, hit, precision, recall);
}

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
    if (!a.absent(arg("timestamps"))) times = a.list<double>(arg("timestamps"), to_f64);
    IndexSplit s = a.work([&] {
        std::optional<std::span<const double>> t;
        if (times) t = std::span<const double>(*times);
        return leave_one_out(users, items.size(), t);
    });
    return index_split(std::move(s));
}

LODVEN_FUNCTION(train_test_split, Lock::released_serial, "train_test_split(user_ids, test_ratio)",
                "") {
    const Vec<std::int32_t> users = a.list<std::int32_t>(arg("user_ids"), to_i32);
    const float ratio = a.f32(arg("test_ratio"));
    IndexSplit s = a.work([&] { return train_test_split(users.size(), ratio); });
    return index_split(std::move(s));
}

// ---------------------------------------------------------------------------
// Cross-validation
// ---------------------------------------------------------------------------

namespace {

constexpr std::size_t kNoArg = static_cast<std::size_t>(-1);

// Parameter positions of the two signatures (kNoArg: not in the ALS call).
struct CvArgs {
    std::size_t kind = kNoArg, users, items, values, n_users, n_items, factors_list,
                regularization_list, alpha_list, iterations_list, use_eals_list, eals_iters_list,
                cg_iters_list, use_cholesky_list, seed_list, anderson_m_list,
                popularity_weighting_list, use_biases_list, learning_rate_list = kNoArg,
                k_layers_list = kNoArg, n_folds, k, metric, fold_seed, verbose;
};

// A Python list of floats (float32 values widened).
Ref float_list(const float* v, std::size_t n) {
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
Ref cross_validate(Args& a, const CvArgs& ix) {
    // Conversion, in signature order (the two signatures order the lists
    // differently, so every list is read by its own position).
    std::string kind_text;
    Vec<std::int32_t> users, items;
    Vec<float> values, regularization, alpha, learning_rate;
    Vec<std::uint64_t> factors, iterations, eals_iters, cg_iters, anderson_m, seed, k_layers;
    Vec<bool> use_eals, use_cholesky, use_biases;
    Vec<std::string> weighting;
    std::uint64_t n_users = 0, n_items = 0, n_folds = 0, k = 0, fold_seed = 0;
    std::string metric_text;
    bool verbose = false;
    const std::size_t n_params = a.binding().n_params;
    for (std::size_t i = 0; i < n_params; ++i) {
        if (i == ix.kind) kind_text = a.string(i);
        else if (i == ix.users) users = a.list<std::int32_t>(i, to_i32);
        else if (i == ix.items) items = a.list<std::int32_t>(i, to_i32);
        else if (i == ix.values) values = a.list<float>(i, to_f32);
        else if (i == ix.n_users) n_users = a.usize(i);
        else if (i == ix.n_items) n_items = a.usize(i);
        else if (i == ix.factors_list) factors = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.regularization_list) regularization = a.list<float>(i, to_f32);
        else if (i == ix.alpha_list) alpha = a.list<float>(i, to_f32);
        else if (i == ix.iterations_list) iterations = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.use_eals_list) use_eals = a.list<bool>(i, to_bool);
        else if (i == ix.eals_iters_list) eals_iters = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.cg_iters_list) cg_iters = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.use_cholesky_list) use_cholesky = a.list<bool>(i, to_bool);
        else if (i == ix.seed_list) seed = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.anderson_m_list) anderson_m = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.popularity_weighting_list) weighting = a.list<std::string>(i, to_string);
        else if (i == ix.use_biases_list) use_biases = a.list<bool>(i, to_bool);
        else if (i == ix.learning_rate_list) learning_rate = a.list<float>(i, to_f32);
        else if (i == ix.k_layers_list) k_layers = a.list<std::uint64_t>(i, to_usize);
        else if (i == ix.n_folds) n_folds = a.usize(i);
        else if (i == ix.k) k = a.usize(i);
        else if (i == ix.metric) metric_text = a.string(i);
        else if (i == ix.fold_seed) fold_seed = a.usize(i);
        else if (i == ix.verbose) verbose = a.boolean(i);
    }
    const bool generic = ix.kind != kNoArg;

    // Checks, the lock held: metric, kind, folds, triplets, lists, ids.
    const auto metric = parse_ranking_metric(metric_text);
    if (!metric)
        value_error(fmt::format("Unknown metric: {}. Must be one of: precision, recall, ndcg, hr.",
                                metric_text));
    ModelKind kind = ModelKind::als;
    if (generic) {
        const auto parsed = parse_model_kind(kind_text);
        if (!parsed)
            value_error(fmt::format(
                "Unknown model kind: {}. Must be one of: als, bpr, svd, svdpp, lightgcn.", kind_text));
        kind = *parsed;
    }
    CvProblem problem;
    problem.users = users;
    problem.items = items;
    problem.values = values;
    problem.n_users = n_users;
    problem.n_items = n_items;
    problem.n_folds = n_folds;
    problem.k = k;
    problem.fold_seed = fold_seed;
    cv_check_n_folds(n_folds, users.size());
    cv_check_triplet_lengths(problem);
    const std::size_t n_configs = factors.size();
    struct Named {
        std::size_t pos;
        const char* name;
        std::size_t len;
    };
    const Named lists[] = {
        {ix.regularization_list, "regularization_list", regularization.size()},
        {ix.alpha_list, "alpha_list", alpha.size()},
        {ix.iterations_list, "iterations_list", iterations.size()},
        {ix.use_eals_list, "use_eals_list", use_eals.size()},
        {ix.eals_iters_list, "eals_iters_list", eals_iters.size()},
        {ix.cg_iters_list, "cg_iters_list", cg_iters.size()},
        {ix.use_cholesky_list, "use_cholesky_list", use_cholesky.size()},
        {ix.seed_list, "seed_list", seed.size()},
        {ix.anderson_m_list, "anderson_m_list", anderson_m.size()},
        {ix.popularity_weighting_list, "popularity_weighting_list", weighting.size()},
        {ix.use_biases_list, "use_biases_list", use_biases.size()},
        {ix.learning_rate_list, "learning_rate_list", learning_rate.size()},
        {ix.k_layers_list, "k_layers_list", k_layers.size()},
    };
    for (std::size_t i = 0; i < n_params; ++i)  // named in signature order
        for (const Named& l : lists)
            if (l.pos == i) cv_check_list_length(l.name, l.len, n_configs);
    cv_check_ids(problem);

    Vec<CvConfig> configs(n_configs);
    for (std::size_t c = 0; c < n_configs; ++c) {
        CvConfig& cfg = configs[c];
        cfg.factors = factors[c];
        cfg.regularization = regularization[c];
        cfg.alpha = alpha[c];
        cfg.iterations = iterations[c];
        cfg.seed = seed[c];
        cfg.use_eals = use_eals[c];
        cfg.eals_iters = eals_iters[c];
        cfg.cg_iters = cg_iters[c];
        cfg.use_cholesky = use_cholesky[c];
        cfg.anderson_m = anderson_m[c];
        cfg.popularity_weighting = weighting[c];
        cfg.use_biases = use_biases[c];
        if (generic) {
            cfg.learning_rate = learning_rate[c];
            cfg.k_layers = k_layers[c];
        }
    }

    ProgressBar progress(
        n_configs, "{msg} {spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {pos}/{len} ({eta})",
        "#>-", generic ? fmt::format("Cross-validation ({})", kind_text) : "Cross-validation (ALS)",
        verbose);
    CvRunOptions opts;
    opts.kind = kind;
    opts.generic = generic;
    opts.kind_text = kind_text;
    opts.verbose = verbose;
    opts.progress = &progress;
    Vec<Vec<FoldScores>> folds = a.work([&] {
        Vec<Vec<FoldScores>> r = cv_run(problem, configs, opts);
        progress.finish_and_clear();
        return r;
    });

    const CvResult r = cv_aggregate(folds, n_folds, *metric);
    if (verbose) cv_print_best(metric_text, k, r);

    Ref best_index = int_(r.best_index);
    Ref best_score = float_(static_cast<double>(r.best_score));
    Ref mean = scores_list(r.mean);
    Ref sd = scores_list(r.std);
    Ref per_fold = Ref::check(PyList_New(static_cast<Py_ssize_t>(n_configs)));
    for (std::size_t c = 0; c < n_configs; ++c)
        PyList_SET_ITEM(per_fold.get(), static_cast<Py_ssize_t>(c), scores_list(folds[c]).release());
    return tuple_of(best_index, best_score, mean, sd, per_fold);
}

}  // namespace

LODVEN_FUNCTION(cross_validate_als, Lock::released,
                "cross_validate_als(users, items, values, n_users, n_items, factors_list, "
                "regularization_list, alpha_list, iterations_list, use_eals_list, eals_iters_list, "
                "cg_iters_list, use_cholesky_list, seed_list, anderson_m_list, "
                "popularity_weighting_list, use_biases_list, n_folds, k, metric, fold_seed, verbose)",
                "") {
    CvArgs ix;
    ix.users = arg("users");
    ix.items = arg("items");
    ix.values = arg("values");
    ix.n_users = arg("n_users");
    ix.n_items = arg("n_items");
    ix.factors_list = arg("factors_list");
    ix.regularization_list = arg("regularization_list");
    ix.alpha_list = arg("alpha_list");
    ix.iterations_list = arg("iterations_list");
    ix.use_eals_list = arg("use_eals_list");
    ix.eals_iters_list = arg("eals_iters_list");
    ix.cg_iters_list = arg("cg_iters_list");
    ix.use_cholesky_list = arg("use_cholesky_list");
    ix.seed_list = arg("seed_list");
    ix.anderson_m_list = arg("anderson_m_list");
    ix.popularity_weighting_list = arg("popularity_weighting_list");
    ix.use_biases_list = arg("use_biases_list");
    ix.n_folds = arg("n_folds");
    ix.k = arg("k");
    ix.metric = arg("metric");
    ix.fold_seed = arg("fold_seed");
    ix.verbose = arg("verbose");
    return cross_validate(a, ix);
}

LODVEN_FUNCTION(cross_validate_generic, Lock::released,
                "cross_validate_generic(kind, users, items, values, n_users, n_items, factors_list, "
                "regularization_list, iterations_list, seed_list, alpha_list, use_eals_list, "
                "eals_iters_list, cg_iters_list, use_cholesky_list, anderson_m_list, "
                "popularity_weighting_list, use_biases_list, learning_rate_list, k_layers_list, "
                "n_folds, k, metric, fold_seed, verbose)",
                "") {
    CvArgs ix;
    ix.kind = arg("kind");
    ix.users = arg("users");
    ix.items = arg("items");
    ix.values = arg("values");
    ix.n_users = arg("n_users");
    ix.n_items = arg("n_items");
    ix.factors_list = arg("factors_list");
    ix.regularization_list = arg("regularization_list");
    ix.iterations_list = arg("iterations_list");
    ix.seed_list = arg("seed_list");
    ix.alpha_list = arg("alpha_list");
    ix.use_eals_list = arg("use_eals_list");
    ix.eals_iters_list = arg("eals_iters_list");
    ix.cg_iters_list = arg("cg_iters_list");
    ix.use_cholesky_list = arg("use_cholesky_list");
    ix.anderson_m_list = arg("anderson_m_list");
    ix.popularity_weighting_list = arg("popularity_weighting_list");
    ix.use_biases_list = arg("use_biases_list");
    ix.learning_rate_list = arg("learning_rate_list");
    ix.k_layers_list = arg("k_layers_list");
    ix.n_folds = arg("n_folds");
    ix.k = arg("k");
    ix.metric = arg("metric");
    ix.fold_seed = arg("fold_seed");
    ix.verbose = arg("verbose");
    return cross_validate(a, ix);
}

}  // namespace lodven::py
