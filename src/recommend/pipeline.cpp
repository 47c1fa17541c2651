// Batch retrieve-merge-rerank (see pipeline.hpp).
#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "csr.hpp"
#include "kernels.hpp"
#include "pool.hpp"

namespace lodven {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Items per chunk of the streamed product: a group's chunk of scores
// (group x 512 floats) stays in the core's cache while it is selected from.
constexpr std::size_t kChunk = 512;

std::size_t mul_or_fail(std::uint64_t a, std::uint64_t b, const char* what) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r) || r > std::numeric_limits<std::size_t>::max())
        fail(fmt::format("{}: {} x {} overflows", what, a, b));
    return static_cast<std::size_t>(r);
}

// One retriever after its checks.
struct Model {
    const float* users;
    const float* items;
    std::size_t n_items;
    std::size_t k;
    std::size_t keep;  // min(retrieve_k, n_items): the most a list can hold
};

// Folds score s into an entry of the merge table.
inline float merge_one(std::uint8_t strategy, float stored, float s) {
    if (strategy == static_cast<std::uint8_t>(MergeStrategy::Max)) {
        if (s != s) return stored;       // a NaN score is ignored
        if (stored != stored) return s;  // a NaN stored value gives way
        return stored < s ? s : stored;
    }
    return stored + s;
}

}  // namespace

TopNBatchResult pipeline_batch_recommend(const Retrievers& in, std::uint64_t n_users_in,
                                         std::uint64_t top_k, std::uint64_t retrieve_k,
                                         std::uint8_t strategy,
                                         std::span<const std::int64_t> exclude_indptr,
                                         std::span<const std::int32_t> exclude_indices,
                                         const std::optional<Reranker>& reranker) {
    TopNBatchResult out;
    const std::size_t n_models = in.user_factors.size();
    if (n_models == 0) return out;

    // Every retriever's lists and shapes, before any work.
    Vec<Model> models;
    for (std::size_t r = 0; r < n_models; ++r) {
        check_index(r, in.item_factors.size());
        check_index(r, in.n_items.size());
        check_index(r, in.k_factors.size());
        const std::uint64_t ni = in.n_items[r], k = in.k_factors[r];
        (void)mul_or_fail(n_users_in, ni, "score matrix size");
        const std::size_t nu_k = mul_or_fail(n_users_in, k, "user factor count");
        const std::size_t ni_k = mul_or_fail(ni, k, "item factor count");
        if (in.user_factors[r].size() != nu_k)
            fail(fmt::format("shape check failed: retriever {} user factors hold {} values, expected {} x {}",
                             r, in.user_factors[r].size(), n_users_in, k));
        if (in.item_factors[r].size() != ni_k)
            fail(fmt::format("shape check failed: retriever {} item factors hold {} values, expected {} x {}",
                             r, in.item_factors[r].size(), ni, k));
        // Item ids leave as int32.
        if (ni > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
            fail(fmt::format("retriever {}: {} items do not fit 32-bit ids", r, ni));
        models.push_back(Model{in.user_factors[r].data(), in.item_factors[r].data(),
                               static_cast<std::size_t>(ni), static_cast<std::size_t>(k),
                               static_cast<std::size_t>(std::min<std::uint64_t>(retrieve_k, ni))});
    }
    const auto n_users = static_cast<std::size_t>(n_users_in);  // fits: n_users x 1 was checked
    if (n_users == 0) return out;
    LODVEN_ENSURE(n_users - 1 <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
                  "user ids do not fit 32 bits");

    const ExclusionCsr exclusions{exclude_indptr, exclude_indices};
    const bool nothing_kept = top_k == 0 || retrieve_k == 0;
    const bool rerank = reranker && reranker->k != 0;

    // Users in groups (256 at most, fewer while that keeps every thread
    // busy); results are assembled in group order, so in user order.
    const std::size_t threads = pool_threads();
    std::size_t group = 256;
    while (group > 8 && (n_users + group - 1) / group < 4 * threads) group /= 2;
    const std::size_t n_groups = (n_users + group - 1) / group;

    struct GroupResult {
        Vec<std::int32_t> users, items;
        Vec<float> scores;
    };
    Vec<GroupResult> results(n_groups);

    parallel_each(n_groups, [&](std::size_t g) {
        const std::size_t u0 = g * group;
        const std::size_t gu = std::min(group, n_users - u0);

        // Each user's exclusions, read once: in-range ids sorted ascending
        // (ids outside every retriever's range never match).
        Vec<std::size_t> ex_ptr(gu + 1);
        Vec<std::uint64_t> ex_ids;
        for (std::size_t r = 0; r < gu; ++r) {
            const CsrRow row = exclusions.row(u0 + r);
            const std::size_t first = ex_ids.size();
            for (std::size_t k = row.begin; k < row.end; ++k) ex_ids.push_back(exclusions.id(k));
            std::sort(ex_ids.begin() + static_cast<std::ptrdiff_t>(first), ex_ids.end());
            ex_ptr[r + 1] = ex_ids.size();
        }
        if (nothing_kept) return;

        // Retrieval: per retriever, the items streamed in chunks through the
        // product and one running selection per user.
        Vec<Vec<ScoredId>> lists(gu);  // per user: the retrievers' lists one after another
        Vec<TopNStream> tops(gu, TopNStream(NonFinite::Keep));
        Vec<float> buf;
        Vec<std::size_t> ex_pos(gu);
        for (std::size_t m = 0; m < n_models; ++m) {
            const Model& mod = models[m];
            for (auto& t : tops) t.reset(mod.keep);
            if (mod.keep != 0) {
                for (std::size_t r = 0; r < gu; ++r) ex_pos[r] = ex_ptr[r];
                const std::size_t width = std::min(kChunk, mod.n_items);
                buf.resize(gu * width);
                for (std::size_t i0 = 0; i0 < mod.n_items; i0 += kChunk) {
                    const std::size_t w = std::min(kChunk, mod.n_items - i0);
                    matmul_nt(mod.users + u0 * mod.k, gu, mod.items + i0 * mod.k, w, mod.k,
                              buf.data(), w);
                    for (std::size_t r = 0; r < gu; ++r) {
                        const float* s = buf.data() + r * w;
                        // Offer the runs between excluded ids of this chunk.
                        std::size_t a = i0;
                        std::size_t& p = ex_pos[r];
                        const std::size_t end = i0 + w;
                        while (p < ex_ptr[r + 1] && ex_ids[p] < end) {
                            const std::size_t e = static_cast<std::size_t>(ex_ids[p++]);
                            if (e < a) continue;  // a duplicate, or below the chunk
                            if (e > a) tops[r].offer(s + (a - i0), e - a, static_cast<std::uint32_t>(a));
                            a = e + 1;
                        }
                        if (a < end) tops[r].offer(s + (a - i0), end - a, static_cast<std::uint32_t>(a));
                    }
                }
            }
            for (std::size_t r = 0; r < gu; ++r) {
                const auto kept = tops[r].kept();
                lists[r].insert(lists[r].end(), kept.begin(), kept.end());
                const std::size_t at = lists[r].size() - kept.size();
                // Each retrieval list best first (its own order matters to
                // a single retriever's pass-through and to the merge).
                select_top_n(std::span<ScoredId>(lists[r]).subspan(at), kept.size());
            }
        }

        // Merge, rerank, cut, per user.
        GroupResult& res = results[g];
        struct Entry {
            std::uint32_t item;
            std::uint32_t order;  // position in the retriever-ordered feed
            float score;
        };
        Vec<Entry> feed;
        Vec<ScoredId> merged;
        for (std::size_t r = 0; r < gu; ++r) {
            const std::size_t u = u0 + r;
            Vec<ScoredId>& all = lists[r];
            merged.clear();
            if (n_models == 1) {
                merged.assign(all.begin(), all.end());
            } else {
                // The merge table, as a sort: entries by item, feed order kept
                // within an item, so each item's scores fold in retriever
                // order exactly as a hash map fed in that order would.
                feed.clear();
                for (std::size_t k = 0; k < all.size(); ++k)
                    feed.push_back(Entry{all[k].id, static_cast<std::uint32_t>(k), all[k].score});
                std::sort(feed.begin(), feed.end(), [](const Entry& x, const Entry& y) {
                    return x.item != y.item ? x.item < y.item : x.order < y.order;
                });
                for (std::size_t k = 0; k < feed.size();) {
                    const bool is_max = strategy == static_cast<std::uint8_t>(MergeStrategy::Max);
                    float v = is_max ? kNegInf : 0.0f;
                    float count = 0.0f;
                    std::size_t e = k;
                    for (; e < feed.size() && feed[e].item == feed[k].item; ++e) {
                        v = merge_one(strategy, v, feed[e].score);
                        count = count + 1.0f;
                    }
                    if (strategy == static_cast<std::uint8_t>(MergeStrategy::Mean)) v = v / count;
                    merged.push_back(ScoredId{v, feed[k].item});
                    k = e;
                }
            }
            // Rerank: only users whose reranker row lies inside its buffer.
            if (rerank) {
                std::uint64_t row_end;
                const bool covered = !__builtin_mul_overflow(static_cast<std::uint64_t>(u) + 1, reranker->k, &row_end) &&
                                     row_end <= reranker->user_factors.size();
                if (covered) {
                    const std::size_t k = static_cast<std::size_t>(reranker->k);
                    const float* urow = reranker->user_factors.data() + u * k;
                    for (ScoredId& c : merged) {
                        if (c.id < reranker->n_items) {
                            std::uint64_t item_end;
                            if (__builtin_mul_overflow(static_cast<std::uint64_t>(c.id) + 1, reranker->k, &item_end) ||
                                item_end > reranker->item_factors.size())
                                fail(fmt::format("reranker item row {} lies outside the {} values of the item factors",
                                                 c.id, reranker->item_factors.size()));
                            c.score = dot_f32_blocks8(urow, reranker->item_factors.data() + c.id * k, k);
                        } else {
                            c.score = kNegInf;
                        }
                    }
                }
            }
            const std::size_t kept = select_top_n(merged, static_cast<std::size_t>(std::min<std::uint64_t>(top_k, merged.size())));
            for (std::size_t k = 0; k < kept; ++k) {
                res.users.push_back(static_cast<std::int32_t>(u));
                res.items.push_back(static_cast<std::int32_t>(merged[k].id));
                res.scores.push_back(merged[k].score);
            }
        }
    });

    std::size_t total = 0;
    for (const auto& r : results) total += r.users.size();
    out.user_ids.reserve(total);
    out.item_ids.reserve(total);
    out.scores.reserve(total);
    for (auto& r : results) {
        out.user_ids.insert(out.user_ids.end(), r.users.begin(), r.users.end());
        out.item_ids.insert(out.item_ids.end(), r.items.begin(), r.items.end());
        out.scores.insert(out.scores.end(), r.scores.begin(), r.scores.end());
        r = GroupResult{};
    }
    return out;
}

}  // namespace lodven
