#include "metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "csr.hpp"
#include "hash.hpp"
#include "pool.hpp"

namespace lodven {
namespace {

// The discount of position i: 1 / log2(i + 2), in float32.
float discount_of(std::size_t i) { return 1.0f / std::log2(static_cast<float>(i) + 2.0f); }

// The first positions' discounts, computed once by the same expression (so
// the table gives the same bits as computing them).
constexpr std::size_t kTabled = 256;
const std::array<float, kTabled>& discount_table() {
    static const std::array<float, kTabled> t = [] {
        std::array<float, kTabled> d{};
        for (std::size_t i = 0; i < kTabled; ++i) d[i] = discount_of(i);
        return d;
    }();
    return t;
}

float discount(std::size_t i) { return i < kTabled ? discount_table()[i] : discount_of(i); }

// Hit positions and distinct actual ids of one (actual, predicted, k); the
// four scores follow from them. A user's actual list is usually short: up
// to kSmall ids are compared against whole (branch-free loops the compiler
// turns into vector compares, no mispredicted searches); longer lists go
// into a hash set.
constexpr std::size_t kSmall = 48;

struct Hits {
    std::size_t m = 0;          // examined positions: min(k, |predicted|)
    std::size_t distinct = 0;   // |S|
    std::size_t count = 0;      // hit positions among the first m
    float dcg = 0.0f;           // their discounts summed in position order
    bool trivial = true;
};

// Whether v is among a[0 .. n).
inline bool among(const std::int32_t* a, std::size_t n, std::int32_t v) {
    int found = 0;
    for (std::size_t i = 0; i < n; ++i) found |= a[i] == v;
    return found != 0;
}

Hits find_hits(std::span<const std::int32_t> actual, std::span<const std::int32_t> predicted,
               std::uint64_t k) {
    Hits h;
    if (actual.empty() || predicted.empty() || k == 0) return h;
    h.trivial = false;
    h.m = static_cast<std::size_t>(std::min<std::uint64_t>(k, predicted.size()));
    const std::int32_t* a = actual.data();
    const std::size_t n = actual.size();
    if (n <= kSmall) {
        // Distinct ids: those with no equal id before them.
        std::size_t distinct = 1;
        for (std::size_t j = 1; j < n; ++j) distinct += !among(a, j, a[j]);
        h.distinct = distinct;
        for (std::size_t i = 0; i < h.m; ++i)
            if (among(a, n, predicted[i])) {
                ++h.count;
                h.dcg = h.dcg + discount(i);
            }
        return h;
    }
    HashSet<std::int32_t> s;
    s.reserve(n);
    s.insert(actual.begin(), actual.end());
    h.distinct = s.size();
    for (std::size_t i = 0; i < h.m; ++i)
        if (s.contains(predicted[i])) {
            ++h.count;
            h.dcg = h.dcg + discount(i);
        }
    return h;
}

float precision_of(const Hits& h, std::uint64_t k) {
    // The divisor is k even when fewer predictions were given.
    return h.trivial ? 0.0f : static_cast<float>(h.count) / static_cast<float>(k);
}
float recall_of(const Hits& h) {
    return h.trivial ? 0.0f : static_cast<float>(h.count) / static_cast<float>(h.distinct);
}
float hit_rate_of(const Hits& h) { return h.count > 0 ? 1.0f : 0.0f; }
float ndcg_of(const Hits& h) {
    if (h.trivial) return 0.0f;
    // The ideal list is as long as the examined prefix allows: min(|S|, m).
    float idcg = 0.0f;
    const std::size_t ideal = std::min(h.distinct, h.m);
    for (std::size_t i = 0; i < ideal; ++i) idcg = idcg + discount(i);
    return idcg == 0.0f ? 0.0f : h.dcg / idcg;
}

}  // namespace

float compute_precision_at_k(std::span<const std::int32_t> actual,
                             std::span<const std::int32_t> predicted, std::uint64_t k) {
    return precision_of(find_hits(actual, predicted, k), k);
}

float compute_recall_at_k(std::span<const std::int32_t> actual,
                          std::span<const std::int32_t> predicted, std::uint64_t k) {
    return recall_of(find_hits(actual, predicted, k));
}

float compute_hit_rate_at_k(std::span<const std::int32_t> actual,
                            std::span<const std::int32_t> predicted, std::uint64_t k) {
    return hit_rate_of(find_hits(actual, predicted, k));
}

float compute_ndcg_at_k(std::span<const std::int32_t> actual,
                        std::span<const std::int32_t> predicted, std::uint64_t k) {
    return ndcg_of(find_hits(actual, predicted, k));
}

UserScores compute_all_at_k(std::span<const std::int32_t> actual,
                            std::span<const std::int32_t> predicted, std::uint64_t k) {
    const Hits h = find_hits(actual, predicted, k);
    return UserScores{precision_of(h, k), recall_of(h), ndcg_of(h), hit_rate_of(h)};
}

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
    const InteractionIds actual_rows{actual_indptr, actual_flat};
    parallel_blocks(n_rows, 512, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t u = r0; u < r1; ++u) {
            const auto actual = actual_rows.ids(actual_rows.row(u));
            const std::int32_t* row = pred.data() + u * width;
            std::size_t len = 0;
            while (len < width && row[len] >= 0) ++len;
            // One pass gives all four scores, the same values the four cores
            // give one by one.
            const UserScores s = compute_all_at_k(actual, std::span<const std::int32_t>(row, len), k);
            out.ndcg[u] = s.ndcg;
            out.hit_rate[u] = s.hit_rate;
            out.precision[u] = s.precision;
            out.recall[u] = s.recall;
        }
    });
    return out;
}

}  // namespace lodven
