// Entry points of the evaluation family: ranking metrics, train/test splits
// (and cross-validation).
#include "frame.hpp"

#include "metrics.hpp"
#include "model_selection.hpp"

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
    std::optional<Vec<float>> times;
    if (!a.absent(arg("timestamps"))) times = a.list<float>(arg("timestamps"), to_f32);
    IndexSplit s = a.work([&] {
        std::optional<std::span<const float>> t;
        if (times) t = std::span<const float>(*times);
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

}  // namespace lodven::py
