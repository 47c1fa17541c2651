// Batch retrieve-merge-rerank (see pipeline.hpp).
#include "pipeline.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"

namespace lodven {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

std::size_t mul_or_fail(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > std::numeric_limits<std::size_t>::max())
        fail(fmt::format("{}: {} x {} overflows", what, a, b));
    return static_cast<std::size_t>(r);
}

// Every retriever's lists and shapes, checked before any work, as the models
// of one every-row selection that keeps each user's best `keep` items.
Vec<FactorModel> retriever_models(const Retrievers& in, std::uint64_t n_users,
                                  std::uint64_t keep) {
    Vec<FactorModel> models;
    for (std::size_t r = 0; r < in.user_factors.size(); ++r) {
        check_index(r, in.item_factors.size());
        check_index(r, in.n_items.size());
        check_index(r, in.k_factors.size());
        const std::uint64_t ni = in.n_items[r], k = in.k_factors[r];
        (void)mul_or_fail(n_users, ni, "score matrix size");
        const std::size_t nu_k = mul_or_fail(n_users, k, "user factor count");
        const std::size_t ni_k = mul_or_fail(ni, k, "item factor count");
        if (in.user_factors[r].size() != nu_k)
            fail(fmt::format("shape check failed: retriever {} user factors hold {} values, expected {} x {}",
                             r, in.user_factors[r].size(), n_users, k));
        if (in.item_factors[r].size() != ni_k)
            fail(fmt::format("shape check failed: retriever {} item factors hold {} values, expected {} x {}",
                             r, in.item_factors[r].size(), ni, k));
        // Item ids leave as int32.
        if (ni > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
            fail(fmt::format("retriever {}: {} items do not fit 32-bit ids", r, ni));
        models.push_back(FactorModel{in.user_factors[r].data(), in.item_factors[r].data(),
                                     static_cast<std::size_t>(ni), static_cast<std::size_t>(k),
                                     static_cast<std::size_t>(keep), nullptr});
    }
    return models;
}

// Folds score s into an entry of the merge table.
inline float merge_one(std::uint8_t strategy, float stored, float s) {
    if (strategy == static_cast<std::uint8_t>(MergeStrategy::Max)) {
        if (s != s) return stored;       // a NaN score is ignored
        if (stored != stored) return s;  // a NaN stored value gives way
        return stored < s ? s : stored;
    }
    return stored + s;
}

// One score of the merge feed.
struct MergeEntry {
    std::uint32_t item;
    std::uint32_t order;  // position in the retriever-ordered feed
    float score;
};

// Merges the retrievers' lists (one after another in `lists`) into one
// entry per item, appended to `out` in ascending item order. The merge
// table, as a sort: entries by item, feed order kept within an item, so each
// item's scores fold in retriever order exactly as a hash map fed in that
// order would.
void merge_lists(std::uint8_t strategy, std::span<const ScoredId> lists, Vec<MergeEntry>& feed,
                 Vec<ScoredId>& out) {
    feed.clear();
    for (std::size_t k = 0; k < lists.size(); ++k)
        feed.push_back(MergeEntry{lists[k].id, static_cast<std::uint32_t>(k), lists[k].score});
    std::sort(feed.begin(), feed.end(), [](const MergeEntry& x, const MergeEntry& y) {
        return x.item != y.item ? x.item < y.item : x.order < y.order;
    });
    const bool is_max = strategy == static_cast<std::uint8_t>(MergeStrategy::Max);
    for (std::size_t k = 0; k < feed.size();) {
        float v = is_max ? kNegInf : 0.0f;
        float count = 0.0f;
        std::size_t e = k;
        for (; e < feed.size() && feed[e].item == feed[k].item; ++e) {
            v = merge_one(strategy, v, feed[e].score);
            count = count + 1.0f;
        }
        if (strategy == static_cast<std::uint8_t>(MergeStrategy::Mean)) v = v / count;
        out.push_back(ScoredId{v, feed[k].item});
        k = e;
    }
}

// Scores user u's list again by the reranker (items it does not know get
// -inf); a user whose reranker row would pass the end of its buffer keeps
// the scores it has.
void rerank(const Reranker& rr, std::size_t u, std::span<ScoredId> list) {
    std::uint64_t row_end;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(u) + 1, rr.k, &row_end) ||
        row_end > rr.user_factors.size())
        return;
    const std::size_t k = static_cast<std::size_t>(rr.k);
    const float* urow = rr.user_factors.data() + u * k;
    for (ScoredId& c : list) {
        if (c.id < rr.n_items) {
            std::uint64_t item_end;
            if (__builtin_mul_overflow(static_cast<std::uint64_t>(c.id) + 1, rr.k, &item_end) ||
                item_end > rr.item_factors.size())
                fail(fmt::format("reranker item row {} lies outside the {} values of the item factors",
                                 c.id, rr.item_factors.size()));
            c.score = dot_f32_blocks8(urow, rr.item_factors.data() + c.id * k, k);
        } else {
            c.score = kNegInf;
        }
    }
}

// What becomes of one user's retrieval lists: merged (two or more
// retrievers) or taken as they are (one), reranked, cut at top_k. Copied
// once per group of users, so the merge feed is one task's scratch.
struct MergeRerankCut {
    std::uint8_t strategy;
    std::size_t n_retrievers;
    const Reranker* reranker;  // null: no rerank
    std::uint64_t top_k;
    Vec<MergeEntry> feed;

    void operator()(std::size_t u, std::span<ScoredId> lists, Vec<ScoredId>& out) {
        const std::size_t at = out.size();
        if (n_retrievers == 1)
            out.insert(out.end(), lists.begin(), lists.end());
        else
            merge_lists(strategy, lists, feed, out);
        const std::span<ScoredId> merged(out.data() + at, out.size() - at);
        if (reranker != nullptr) rerank(*reranker, u, merged);
        out.resize(at + select_top_n(merged, static_cast<std::size_t>(
                                                 std::min<std::uint64_t>(top_k, merged.size()))));
    }
};

}  // namespace

TopNBatchResult pipeline_batch_recommend(const Retrievers& in, std::uint64_t n_users_in,
                                         std::uint64_t top_k, std::uint64_t retrieve_k,
                                         std::uint8_t strategy,
                                         std::span<const std::int64_t> exclude_indptr,
                                         std::span<const std::int32_t> exclude_indices,
                                         const std::optional<Reranker>& reranker) {
    const std::size_t n_retrievers = in.user_factors.size();
    if (n_retrievers == 0) return {};
    // Nothing kept at all: no retrieval, but every user's exclusions are
    // still read and checked.
    const bool nothing_kept = top_k == 0 || retrieve_k == 0;
    const Vec<FactorModel> models = retriever_models(in, n_users_in, nothing_kept ? 0 : retrieve_k);
    const auto n_users = static_cast<std::size_t>(n_users_in);  // fits: n_users x 1 was checked
    if (n_users == 0) return {};
    LODVEN_ENSURE(n_users - 1 <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                  "user ids do not fit 32 bits");

    // Every score is a candidate (-inf and NaN included), so excluded items
    // are skipped, not masked.
    const ExclusionCsr exclusions{exclude_indptr, exclude_indices};
    const bool reranked = reranker && reranker->k != 0;
    return top_n_every_row(
        models, n_users, NonFinite::Keep,
        [&](std::size_t u) { return RowTerms{0.0f, exclusions.ids(exclusions.row(u))}; },
        MergeRerankCut{strategy, n_retrievers, reranked ? &*reranker : nullptr, top_k, {}});
}

}  // namespace lodven
