/*
 * Scores ranked predictions against a set of relevant ids with four top-k metrics, for one row or
 * a batch of rows. Each metric returns 0 when the relevant ids or the predictions are empty or k
 * is zero. Otherwise it builds a hash set of the relevant ids, so a repeated id counts once, and
 * checks the first min(k, number of predictions) predictions against it. The batch routine takes
 * each row's relevant ids from offsets into one flat array, cuts each fixed-width prediction row
 * at its first negative id, and fills four per-row result vectors in parallel.
 */
#include "metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "hash.hpp"
#include "pool.hpp"

namespace lodven {
namespace {

bool trivial(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted,
             std::uint64_t k) {
    return actual.empty() || predicted.empty() || k == 0;
}

HashSet<std::int32_t> actual_set(std::span<const std::int32_t> actual) {
    HashSet<std::int32_t> s;
    s.reserve(actual.size());
    s.insert(actual.begin(), actual.end());
    return s;
}

// Clamps k to the predictions given: k = 10 with 4 predictions examines 4.
std::size_t examined(std::span<const std::int32_t> predicted, std::uint64_t k) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(k, predicted.size()));
}

std::size_t hits(const HashSet<std::int32_t>& s, std::span<const std::int32_t> predicted,
                 std::size_t m) {
    std::size_t h = 0;
    for (std::size_t i = 0; i < m; ++i) h += s.contains(predicted[i]);
    return h;
}

// The discount of position i: 1 / log2(i + 2), in float32.
float discount(std::size_t i) { return 1.0f / std::log2(static_cast<float>(i) + 2.0f); }

}  // namespace

float compute_precision_at_k(std::span<const std::int32_t> actual,
                             std::span<const std::int32_t> predicted, std::uint64_t k) {
    if (trivial(actual, predicted, k)) return 0.0f;
    const auto s = actual_set(actual);
    // The divisor is k even when fewer predictions were given.
    return static_cast<float>(hits(s, predicted, examined(predicted, k))) / static_cast<float>(k);
}

// Divides by the number of distinct relevant ids, not by k. For example, actual [4, 4, 9] gives a
// divisor of 2.
float compute_recall_at_k(std::span<const std::int32_t> actual,
                          std::span<const std::int32_t> predicted, std::uint64_t k) {
    if (trivial(actual, predicted, k)) return 0.0f;
    const auto s = actual_set(actual);
    return static_cast<float>(hits(s, predicted, examined(predicted, k))) /
           static_cast<float>(s.size());
}

// Stops at the first examined prediction found in the set.
float compute_hit_rate_at_k(std::span<const std::int32_t> actual,
                            std::span<const std::int32_t> predicted, std::uint64_t k) {
    if (trivial(actual, predicted, k)) return 0.0f;
    const auto s = actual_set(actual);
    const std::size_t m = examined(predicted, k);
    for (std::size_t i = 0; i < m; ++i)
        if (s.contains(predicted[i])) return 1.0f;
    return 0.0f;
}

// Example: actual {3, 7}, predicted [7, 9, 3], k = 3 gives dcg = 1 + 1/log2(4) = 1.5 and idcg = 1
// + 1/log2(3) ≈ 1.631, so the result is about 0.92.
float compute_ndcg_at_k(std::span<const std::int32_t> actual,
                        std::span<const std::int32_t> predicted, std::uint64_t k) {
    if (trivial(actual, predicted, k)) return 0.0f;
    const auto s = actual_set(actual);
    const std::size_t m = examined(predicted, k);
    float dcg = 0.0f;
    for (std::size_t i = 0; i < m; ++i)
        if (s.contains(predicted[i])) dcg = dcg + discount(i);
    // The ideal list is as long as the examined prefix allows: min(|S|, m).
    float idcg = 0.0f;
    const std::size_t ideal = std::min(s.size(), m);
    for (std::size_t i = 0; i < ideal; ++i) idcg = idcg + discount(i);
    return idcg == 0.0f ? 0.0f : dcg / idcg;
}

// pred is n_rows rows of width ids each, stored row after row. Row u's relevant ids are
// actual_flat[actual_indptr[u], actual_indptr[u + 1]).
BatchMetrics metrics_batch(std::span<const std::int64_t> actual_indptr,
                           std::span<const std::int32_t> actual_flat,
                           std::span<const std::int32_t> pred, std::size_t n_rows,
                           std::size_t width, std::uint64_t k) {
    LODVEN_ENSURE(pred.size() == checked_mul(n_rows, width), "pred shape does not match its size");
    BatchMetrics out;
    out.ndcg = make_vec<float>(n_rows);
    out.hit_rate = make_vec<float>(n_rows);
    out.precision = make_vec<float>(n_rows);
    out.recall = make_vec<float>(n_rows);
    // Rows are split into blocks of 64. Each row writes only its own slot in the four output
    // vectors, so the blocks share no written state.
    parallel_blocks(n_rows, 64, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t u = r0; u < r1; ++u) {
            check_index(u + 1, actual_indptr.size());
            const auto start = static_cast<std::uint64_t>(actual_indptr[u]);
            const auto end = static_cast<std::uint64_t>(actual_indptr[u + 1]);
            // A decreasing offset pair or an end past the flat array stops the whole batch with an
            // error rather than skipping the row.
            if (start > end)
                fail(fmt::format("slice index starts at {} but ends at {}", start, end));
            if (end > actual_flat.size())
                fail(fmt::format("range end index {} out of range for slice of length {}", end,
                                 actual_flat.size()));
            const auto actual = actual_flat.subspan(static_cast<std::size_t>(start),
                                                    static_cast<std::size_t>(end - start));
            const std::int32_t* row = pred.data() + u * width;
            // Predictions end at the first negative id or at width. For example, a row [5, 2, -1,
            // 8] is scored as [5, 2].
            std::size_t len = 0;
            while (len < width && row[len] >= 0) ++len;
            const std::span<const std::int32_t> predicted(row, len);
            out.ndcg[u] = compute_ndcg_at_k(actual, predicted, k);
            out.hit_rate[u] = compute_hit_rate_at_k(actual, predicted, k);
            out.precision[u] = compute_precision_at_k(actual, predicted, k);
            out.recall[u] = compute_recall_at_k(actual, predicted, k);
        }
    });
    return out;
}

}  // namespace lodven
