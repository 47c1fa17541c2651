// k-fold cross-validation of factor-model configurations (implicit ALS, BPR,
// SVD, SVD++, LightGCN) scored by ranking metrics at a cutoff k.
//
// The interactions are cut into folds by a seeded Fisher-Yates shuffle; for
// each fold a model is trained on the other folds and every test user of the
// fold gets its top-k items (its training items excluded) from the dot
// products of the model's user and item factors; the fold's scores are the
// means over its distinct test users of precision, recall, NDCG and hit rate.
// Each configuration is one pool task that trains its folds one after
// another; the trainers' own parallel loops nest inside it.
//
// Python-free: the binding converts the arguments, runs `cv_check_*`, then
// `cv_run` without the interpreter lock, then `cv_aggregate`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common.hpp"
#include "csr.hpp"

namespace lodven {

class ProgressBar;

enum class ModelKind { als, bpr, svd, svdpp, lightgcn };
// Which entry of FoldScores picks the best configuration.
enum class RankingMetric { precision = 0, recall = 1, ndcg = 2, hr = 3 };

// The texts "als", "bpr", "svd", "svdpp", "lightgcn" (byte for byte), or none.
std::optional<ModelKind> parse_model_kind(std::string_view text);
// The texts "precision", "recall", "ndcg", "hr" (byte for byte), or none.
std::optional<RankingMetric> parse_ranking_metric(std::string_view text);

// One configuration: element c of every list argument. Fields a kind does not
// use are ignored (learning_rate and k_layers are 0 in the ALS-only call).
struct CvConfig {
    std::size_t factors = 0;
    float regularization = 0.f;
    float alpha = 0.f;
    float learning_rate = 0.f;
    std::size_t iterations = 0;
    std::uint64_t seed = 0;
    bool use_eals = false;
    std::size_t eals_iters = 0;
    std::size_t cg_iters = 0;
    bool use_cholesky = false;
    std::size_t anderson_m = 0;
    std::string popularity_weighting;  // "none", "log", "linear", "sqrt"; others act as "none"
    bool use_biases = false;
    std::size_t k_layers = 0;
};

// precision, recall, NDCG, hit rate: means over a fold's distinct test users.
using FoldScores = std::array<float, 4>;

// The interactions and the settings every configuration shares.
struct CvProblem {
    std::span<const std::int32_t> users;  // K = users.size() interactions
    std::span<const std::int32_t> items;  // at least K entries (extra ignored)
    std::span<const float> values;        // at least K entries (extra ignored)
    std::size_t n_users = 0;
    std::size_t n_items = 0;
    std::size_t n_folds = 0;
    std::uint64_t k = 0;
    std::uint64_t fold_seed = 0;
};

// ---------------------------------------------------------------------------
// Checks, run with the interpreter lock held before any work (ValueError).
// ---------------------------------------------------------------------------

// n_folds must lie in 2 .. K: fewer than two folds leave nothing to train on
// (or divide by zero), more folds than interactions leave empty folds whose
// zero scores would be averaged in.
void cv_check_n_folds(std::size_t n_folds, std::size_t n_interactions);
// items and values must hold at least one entry per user id.
void cv_check_triplet_lengths(const CvProblem& p);
// A configuration list shorter than factors_list (longer ones are cut).
void cv_check_list_length(std::string_view name, std::size_t len, std::size_t n_configs);
// Every user id below n_users and item id below n_items (negatives included):
// each interaction trains some fold, where an id out of range cannot be used.
void cv_check_ids(const CvProblem& p);

// ---------------------------------------------------------------------------
// Pieces (exposed for the tests).
// ---------------------------------------------------------------------------

// The fold shuffle: order = 0 .. K-1, then for i = K-1 down to 1 one
// XorShift64 step of x (starting at fold_seed; 0 is NOT replaced, so every
// j is 0) and a swap of order[i] with order[x mod (i + 1)].
Vec<std::uint64_t> cv_fold_order(std::size_t n_interactions, std::uint64_t fold_seed);

// Fold f covers order[f * size, end) with size = K / n_folds; the last fold
// ends at K and so also takes the remainder.
inline std::size_t cv_fold_begin(std::size_t f, std::size_t n, std::size_t n_folds) {
    return f * (n / n_folds);
}
inline std::size_t cv_fold_end(std::size_t f, std::size_t n, std::size_t n_folds) {
    return f + 1 == n_folds ? n : (f + 1) * (n / n_folds);
}

// A user-major CSR of the triplets (rows[i], cols[i], values[i]), i in input
// order: each row's entries sorted by column as signed 32-bit ids, equal
// columns kept in input order, duplicates kept. A row id at or past n_rows
// (or negative), or cols/values shorter than rows, is an internal failure.
InteractionCsr build_csr_from_triplets(std::span<const std::int32_t> rows,
                                       std::span<const std::int32_t> cols,
                                       std::span<const float> values, std::size_t n_rows);

// ALS item weights from the training item ids: p_i = count_i / total, then
// "log": ln(1 + p_i n_items) scaled so the largest is 1; "linear": p_i;
// "sqrt": sqrt(p_i); each at least 1e-6. "none", any other text, or no items
// at all: no weights. An item id at or past n_items is an internal failure.
std::optional<Vec<float>> item_popularity_weights(std::span<const std::int32_t> items,
                                                  std::size_t n_items, std::string_view mode);

// One fold's test side: its distinct test users ascending, each with its
// test items (input order, duplicates kept) and its training items (the
// exclusions), as two CSRs over the compact user list.
struct FoldTest {
    Vec<std::int32_t> users;
    Vec<std::int64_t> actual_indptr;
    Vec<std::int32_t> actual_items;
    Vec<std::int64_t> exclude_indptr;
    Vec<std::int32_t> exclude_items;
};

// Scores a model on one fold: each test user's top-k items by the float32 dot
// products of its factor row with every item row (its training items and
// non-finite scores never recommended), against its test items, with the
// four metric cores; the per-user scores summed in float32 in ascending user
// order and divided by the number of users. No test users: all zero.
// `user_factors` holds at least (max user + 1) x factors values, `item_factors`
// exactly n_items x factors.
FoldScores evaluate_fold(std::span<const float> user_factors, std::span<const float> item_factors,
                         std::size_t n_items, std::size_t factors, const FoldTest& test,
                         std::uint64_t k);

// ---------------------------------------------------------------------------
// The run.
// ---------------------------------------------------------------------------

struct CvRunOptions {
    ModelKind kind = ModelKind::als;
    bool generic = false;     // the generic call's per-fold line (and kind text)
    std::string_view kind_text;
    bool verbose = false;     // per-fold lines through `progress`
    ProgressBar* progress = nullptr;
};

// Runs every configuration as one pool task (the trainers' nested loops
// isolated inside it) and returns, per configuration in order, its n_folds
// FoldScores in fold order. The checks above must have passed. A failure in
// any task fails the whole call.
Vec<Vec<FoldScores>> cv_run(const CvProblem& p, std::span<const CvConfig> configs,
                            const CvRunOptions& opts);

struct CvResult {
    std::size_t best_index = 0;  // 0 when there is no configuration
    float best_score = -1.0f;    // -1 when there is none
    Vec<FoldScores> mean;        // per configuration
    Vec<FoldScores> std;         // population standard deviation over the folds
};

// Means (fold-order float32 sums / n_folds) and population standard
// deviations per configuration; the best is the first configuration whose
// mean of `metric` is strictly above every earlier one (and above -1; NaN
// never wins).
CvResult cv_aggregate(const Vec<Vec<FoldScores>>& folds, std::size_t n_folds,
                      RankingMetric metric);

// "\n  Best: {metric}@{k}={score:.4}  config #{index + 1}\n" on standard output.
void cv_print_best(std::string_view metric, std::uint64_t k, const CvResult& r);

}  // namespace lodven
