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

namespace {

// ranks_before as a comparator the standard algorithms inline (a function
// pointer is called out of line on every comparison).
constexpr auto kBefore = [](const ScoredId& a, const ScoredId& b) { return ranks_before(a, b); };

}  // namespace

void TopNStream::push(ScoredId c) {
    heap_.push_back(c);
    std::push_heap(heap_.begin(), heap_.end(), kBefore);
}

// The front (worst kept) gives way to `c`, which then sinks below every
// child that ranks after it: one pass down the heap, where a pop and a push
// would take two. This loop is where every selection spends most of its
// time, and its speed moves with where it lands against 64-byte fetch
// blocks; the alignment keeps that from depending on the code before it.
__attribute__((aligned(64))) void TopNStream::replace_worst(ScoredId c) {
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

// The kept candidates best first. The ids are distinct, so the order is
// total and any sort gives the same list; an introsort with the comparison
// inlined beats sort_heap through a function pointer.
void TopNStream::sort_kept() { std::sort(heap_.begin(), heap_.end(), kBefore); }

void TopNStream::finish(Vec<std::int32_t>& ids, Vec<float>& scores) {
    sort_kept();
    for (const ScoredId& c : heap_) {
        ids.push_back(static_cast<std::int32_t>(c.id));
        scores.push_back(c.score);
    }
    heap_.clear();
}

void TopNStream::finish(Vec<ScoredId>& out) {
    sort_kept();
    out.insert(out.end(), heap_.begin(), heap_.end());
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

namespace {

// The row terms' constant and the item biases, without the exclusions.
void add_row_terms(float* s, std::size_t n, std::size_t id0, float c, const float* item_biases) {
    if (item_biases != nullptr) {
        const float* ib = item_biases + id0;
        for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + (ib[i] + c);
    } else if (!(c == 0.0f)) {
        for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + c;
    }
}

// Items per chunk of the streamed product: a group's chunk of scores
// (group x 512 floats) stays in the core's cache while it is selected from.
constexpr std::size_t kChunk = 512;

// Each row's excluded ids of one group, read once and sorted ascending as
// unsigned values (a negative id sorts last and matches no item).
struct SortedExclusions {
    Vec<std::size_t> ptr;  // row r: ids[ptr[r] .. ptr[r+1])
    Vec<std::uint64_t> ids;
    Vec<std::size_t> pos;  // per row, the next id not yet passed by the scan

    void read(std::span<const RowTerms> rows) {
        ptr.assign(rows.size() + 1, 0);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::span<const std::int32_t> ex = rows[r].excluded;
            const std::size_t first = ids.size();
            for (std::size_t k = 0; k < ex.size(); ++k) ids.push_back(csr_id(load_once(ex.data() + k)));
            std::sort(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
            ptr[r + 1] = ids.size();
        }
    }

    // Starts a scan of the items from id 0.
    void rewind() { pos.assign(ptr.begin(), ptr.end() - 1); }

    // Offers row r's scores s of ids [i0, i0 + w) to `top`, less the
    // excluded ids: the runs between them. Chunks come in ascending order.
    void offer(std::size_t r, const float* s, std::size_t i0, std::size_t w, TopNStream& top) {
        std::size_t a = i0;
        std::size_t& p = pos[r];
        const std::size_t end = i0 + w;
        while (p < ptr[r + 1] && ids[p] < end) {
            const auto e = static_cast<std::size_t>(ids[p++]);
            if (e < a) continue;  // a duplicate, or below the chunk
            if (e > a) top.offer(s + (a - i0), e - a, static_cast<std::uint32_t>(a));
            a = e + 1;
        }
        if (a < end) top.offer(s + (a - i0), end - a, static_cast<std::uint32_t>(a));
    }
};

}  // namespace

void apply_row_terms(float* s, std::size_t n, std::size_t id0, const RowTerms& terms,
                     const float* item_biases) {
    add_row_terms(s, n, id0, terms.c, item_biases);
    mask_excluded(s, n, id0, terms.excluded);
}

namespace topn_detail {

void require_items(std::size_t n_rows, std::size_t n_items) {
    if (n_rows != 0 && n_items == 0) fail("chunk_size must not be zero");
}

TopNBatchResult top_n_every_row(std::span<const FactorModel> models, std::size_t n_rows,
                                NonFinite policy, TermsFn terms, const void* terms_ctx,
                                FinishFn finish, const void* finish_ctx) {
    TopNBatchResult out;
    if (n_rows == 0) return out;

    // Groups of 256 rows at most, fewer when that keeps every thread busy.
    // Every row's result depends only on its own scores, so the grouping
    // changes nothing in the output, which is assembled in row order.
    const std::size_t threads = pool_threads();
    std::size_t group = 256;
    while (group > 8 && (n_rows + group - 1) / group < 4 * threads) group /= 2;
    const std::size_t n_groups = (n_rows + group - 1) / group;
    const bool runs = policy == NonFinite::Keep;  // exclusions as runs, not -inf

    Vec<GroupOut> results(n_groups);
    parallel_each(n_groups, [&](std::size_t g) {
        const std::size_t r0 = g * group;
        const std::size_t gr = std::min(group, n_rows - r0);
        Vec<RowTerms> row(gr);
        for (std::size_t r = 0; r < gr; ++r) row[r] = terms(terms_ctx, r0 + r);
        SortedExclusions ex;
        if (runs) ex.read(row);

        Vec<Vec<ScoredId>> kept(gr);
        Vec<TopNStream> tops(gr, TopNStream(policy));
        Vec<float> buf;
        for (const FactorModel& m : models) {
            const std::size_t cap = std::min(m.n, m.n_items);
            if (cap == 0) continue;
            for (auto& t : tops) t.reset(cap);
            if (runs) ex.rewind();
            buf.resize(gr * std::min(kChunk, m.n_items));
            for (std::size_t i0 = 0; i0 < m.n_items; i0 += kChunk) {
                const std::size_t w = std::min(kChunk, m.n_items - i0);
                if (m.factors == 0)
                    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(gr * w), 0.0f);
                else
                    matmul_nt(m.queries + r0 * m.factors, gr, m.items + i0 * m.factors, w,
                              m.factors, buf.data(), w);
                for (std::size_t r = 0; r < gr; ++r) {
                    float* s = buf.data() + r * w;
                    add_row_terms(s, w, i0, row[r].c, m.item_biases);
                    if (runs) {
                        ex.offer(r, s, i0, w, tops[r]);
                    } else {
                        mask_excluded(s, w, i0, row[r].excluded);
                        tops[r].offer(s, w, static_cast<std::uint32_t>(i0));
                    }
                }
            }
            for (std::size_t r = 0; r < gr; ++r) tops[r].finish(kept[r]);
        }
        finish(finish_ctx, r0, kept, results[g]);
    });

    std::size_t total = 0;
    for (const GroupOut& res : results) total += res.entries.size();
    out.user_ids.reserve(total);
    out.item_ids.reserve(total);
    out.scores.reserve(total);
    for (std::size_t g = 0; g < n_groups; ++g) {
        GroupOut& res = results[g];
        std::size_t p = 0;
        for (std::size_t r = 0; r < res.counts.size(); ++r) {
            const auto u = static_cast<std::int32_t>(g * group + r);
            for (std::size_t j = 0; j < res.counts[r]; ++j, ++p) {
                out.user_ids.push_back(u);
                out.item_ids.push_back(static_cast<std::int32_t>(res.entries[p].id));
                out.scores.push_back(res.entries[p].score);
            }
        }
        res = GroupOut{};
    }
    return out;
}

}  // namespace topn_detail

}  // namespace lodven
