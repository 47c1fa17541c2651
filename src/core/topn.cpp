#include "topn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"

namespace lodven {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

inline bool is_candidate(float v, NonFinite policy) {
    return policy == NonFinite::Keep || (v > -kInf && v < kInf);
}

TopNResult result_of(std::span<const ScoredId> best) {
    TopNResult out;
    out.ids.reserve(best.size());
    out.scores.reserve(best.size());
    for (const ScoredId& c : best) {
        out.ids.push_back(static_cast<std::int32_t>(c.id));
        out.scores.push_back(c.score);
    }
    return out;
}

}  // namespace

std::size_t keep_top_n(std::span<ScoredId> cands, std::size_t n) {
    const std::size_t k = std::min(n, cands.size());
    if (k == 0 || cands.size() == k) return k;
    const auto before = [](const ScoredId& a, const ScoredId& b) { return ranks_before(a, b); };
    if (k == 1) {
        // One scan: a later candidate replaces the best only when it ranks
        // before it, so among equal maxima the lowest id stays.
        std::size_t best = 0;
        for (std::size_t i = 1; i < cands.size(); ++i)
            if (before(cands[i], cands[best])) best = i;
        std::swap(cands[0], cands[best]);
    } else if (k * 16 < cands.size()) {
        // Few kept against many: a heap of the k best so far whose front is
        // the worst of them; most later candidates lose to it in one or two
        // comparisons and are never moved. The order is total, so the kept
        // set is the one the partial selection below keeps.
        const auto head = cands.begin() + static_cast<std::ptrdiff_t>(k);
        std::make_heap(cands.begin(), head, before);
        for (std::size_t i = k; i < cands.size(); ++i) {
            if (!before(cands[i], cands[0])) continue;
            std::pop_heap(cands.begin(), head, before);
            std::swap(cands[k - 1], cands[i]);
            std::push_heap(cands.begin(), head, before);
        }
    } else {
        std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         cands.end(), before);
    }
    return k;
}

std::size_t select_top_n(std::span<ScoredId> cands, std::size_t n) {
    const std::size_t k = keep_top_n(cands, n);
    std::sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k),
              [](const ScoredId& a, const ScoredId& b) { return ranks_before(a, b); });
    return k;
}

TopNResult top_n_of_row(std::span<const float> scores, std::size_t n, NonFinite policy) {
    const std::size_t len = scores.size();
    const std::size_t cap = std::min(n, len);
    if (cap == 0) return {};
    // Few kept against a long row: one streaming pass through a small heap.
    // Otherwise a candidate list and a partial selection. Both give the same
    // answer (the order is total).
    if (cap * 16 < len) {
        TopNStream stream(policy);
        stream.reset(cap);
        stream.offer(scores.data(), len, 0);
        TopNResult out;
        out.ids.reserve(stream.size());
        out.scores.reserve(stream.size());
        stream.finish(out.ids, out.scores);
        return out;
    }
    Vec<ScoredId> cands;
    cands.reserve(len);
    for (std::size_t i = 0; i < len; ++i)
        if (is_candidate(scores[i], policy))
            cands.push_back({scores[i], static_cast<std::uint32_t>(i)});
    const std::size_t k = select_top_n(cands, n);
    return result_of(std::span<const ScoredId>(cands.data(), k));
}

// ---------------------------------------------------------------------------
// Streaming selection. The heap is ordered by ranks_before, so its front is
// the worst kept candidate.
// ---------------------------------------------------------------------------

void TopNStream::reset(std::size_t n) {
    cap_ = n;
    heap_.clear();
}

void TopNStream::push(ScoredId c) {
    heap_.push_back(c);
    std::push_heap(heap_.begin(), heap_.end(), ranks_before);
}

// The front (worst kept) gives way to `c`, which then sinks below every
// child that ranks after it: one pass down the heap, where a pop and a push
// would take two.
void TopNStream::replace_worst(ScoredId c) {
    ScoredId* h = heap_.data();
    const std::size_t n = heap_.size();
    std::size_t i = 0;
    for (;;) {
        const std::size_t l = 2 * i + 1;
        if (l >= n) break;
        const std::size_t worse = (l + 1 < n && ranks_before(h[l], h[l + 1])) ? l + 1 : l;
        if (!ranks_before(c, h[worse])) break;
        h[i] = h[worse];
        i = worse;
    }
    h[i] = c;
}

void TopNStream::offer(const float* s, std::size_t count, std::uint32_t id0) {
    if (cap_ == 0) return;
    std::size_t i = 0;
    for (; heap_.size() < cap_ && i < count; ++i)
        if (is_candidate(s[i], policy_)) push({s[i], static_cast<std::uint32_t>(id0 + i)});
    if (i == count) return;
    // Full heap. Ids only rise, so a later candidate ranks before the worst
    // kept one exactly when its score does (a tie keeps the earlier id).
    if (policy_ == NonFinite::Drop) {
        // Kept scores are finite: a winner is a score above the threshold
        // and below +inf (NaN fails both tests). Runs of losers are skipped
        // eight lanes at a time.
        while (i < count) {
            i += first_above(s + i, count - i, heap_.front().score);
            if (i >= count) break;
            replace_worst({s[i], static_cast<std::uint32_t>(id0 + i)});
            ++i;
        }
    } else {
        for (; i < count; ++i) {
            const ScoredId c{s[i], static_cast<std::uint32_t>(id0 + i)};
            if (ranks_before(c, heap_.front())) replace_worst(c);
        }
    }
}

void TopNStream::finish(Vec<std::int32_t>& ids, Vec<float>& scores) {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    for (const ScoredId& c : heap_) {
        ids.push_back(static_cast<std::int32_t>(c.id));
        scores.push_back(c.score);
    }
    heap_.clear();
}

// ---------------------------------------------------------------------------
// Exclusions
// ---------------------------------------------------------------------------

std::span<const std::int32_t> exclusion_row(std::span<const std::int32_t> exclude_ids,
                                            std::uint64_t start, std::uint64_t end) {
    ExclusionCsr rows;
    rows.indices = exclude_ids;
    return rows.ids(rows.check_row(0, static_cast<std::int64_t>(start),
                                   static_cast<std::int64_t>(end)));
}

void mask_excluded(float* s, std::size_t n, std::size_t id0, std::span<const std::int32_t> row) {
    for (const std::int32_t id : row) {
        const auto e = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
        if (e >= id0 && e - id0 < n) s[e - id0] = -kInf;
    }
}

Vec<float> score_row(const float* q, const float* items, std::size_t n_items,
                     std::size_t factors) {
    Vec<float> s = make_vec<float>(n_items);
    if (n_items != 0 && factors != 0) matmul_nt(q, 1, items, n_items, factors, s.data(), n_items);
    return s;
}

void apply_row_terms(float* s, std::size_t n, std::size_t id0, const RowTerms& terms,
                     const float* item_biases) {
    const float c = terms.c;
    if (item_biases != nullptr) {
        const float* ib = item_biases + id0;
        for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + (ib[i] + c);
    } else if (!(c == 0.0f)) {
        for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + c;
    }
    mask_excluded(s, n, id0, terms.excluded);
}

namespace topn_detail {

TopNBatchResult top_n_every_row(const float* queries, std::size_t n_rows, const float* items,
                                std::size_t n_items, std::size_t factors, std::size_t n,
                                const float* item_biases, TermsFn terms, const void* ctx) {
    TopNBatchResult out;
    if (n_rows == 0) return out;
    if (n_items == 0) fail("chunk_size must not be zero");

    // Groups of 256 rows at most, fewer when that keeps every thread busy.
    // Every row's result depends only on its own scores, so the grouping
    // changes nothing in the output, which is assembled in row order.
    const std::size_t threads = pool_threads();
    std::size_t group = 256;
    while (group > 8 && (n_rows + group - 1) / group < 4 * threads) group /= 2;
    const std::size_t n_groups = (n_rows + group - 1) / group;
    const std::size_t cap = std::min(n, n_items);
    constexpr std::size_t kChunk = 512;

    struct GroupResult {
        Vec<std::int32_t> counts;
        Vec<std::int32_t> ids;
        Vec<float> scores;
    };
    Vec<GroupResult> results(n_groups);

    parallel_each(n_groups, [&](std::size_t g) {
        const std::size_t r0 = g * group;
        const std::size_t gr = std::min(group, n_rows - r0);
        Vec<RowTerms> row(gr);
        for (std::size_t r = 0; r < gr; ++r) row[r] = terms(ctx, r0 + r);
        Vec<TopNStream> tops(gr, TopNStream(NonFinite::Drop));
        for (auto& t : tops) t.reset(cap);
        Vec<float> buf = make_vec<float>(gr * std::min(kChunk, n_items));
        for (std::size_t i0 = 0; i0 < n_items; i0 += kChunk) {
            const std::size_t w = std::min(kChunk, n_items - i0);
            if (factors == 0)
                std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(gr * w), 0.0f);
            else
                matmul_nt(queries + r0 * factors, gr, items + i0 * factors, w, factors,
                          buf.data(), w);
            for (std::size_t r = 0; r < gr; ++r) {
                float* s = buf.data() + r * w;
                apply_row_terms(s, w, i0, row[r], item_biases);
                tops[r].offer(s, w, static_cast<std::uint32_t>(i0));
            }
        }
        GroupResult& res = results[g];
        res.counts.resize(gr);
        for (std::size_t r = 0; r < gr; ++r) {
            const std::size_t before = res.ids.size();
            tops[r].finish(res.ids, res.scores);
            res.counts[r] = static_cast<std::int32_t>(res.ids.size() - before);
        }
    });

    std::size_t total = 0;
    for (const auto& r : results) total += r.ids.size();
    out.user_ids.reserve(total);
    out.item_ids.reserve(total);
    out.scores.reserve(total);
    for (std::size_t g = 0; g < n_groups; ++g) {
        const GroupResult& res = results[g];
        std::size_t p = 0;
        for (std::size_t r = 0; r < res.counts.size(); ++r) {
            const auto u = static_cast<std::int32_t>(g * group + r);
            for (std::int32_t j = 0; j < res.counts[r]; ++j, ++p) {
                out.user_ids.push_back(u);
                out.item_ids.push_back(res.ids[p]);
                out.scores.push_back(res.scores[p]);
            }
        }
    }
    return out;
}

}  // namespace topn_detail

}  // namespace lodven
