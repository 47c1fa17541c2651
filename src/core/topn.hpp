// Top-N selection: the n best of a set of scored candidates, best first. Every
// recommender of the module selects through this one routine, so every one of
// them orders, drops and ties in the same way.
//
// Order (`ranks_before`): score descending; equal scores by ascending id; NaN
// after every number, NaNs among themselves by ascending id. That is a strict
// weak order whatever the scores hold, so the sorts and partial selections
// below are defined on NaN, and the kept set and its order follow from the
// scores alone. With candidates numbered in the order they are offered (item
// or user ids ascending), n = 1 gives the first, that is the lowest, id among
// the maximal scores. A caller whose candidates come in another order (stored
// or first-touch order) and whose first-maximum rule follows that order
// numbers them by position and maps the positions back.
//
// What happens to scores that are not finite is the caller's choice
// (`NonFinite`): the item recommenders drop NaN and both infinities (an
// excluded item is one whose score was set to -inf), the user recommenders
// keep every score, NaN last.
//
// Two forms: one-shot over a candidate list or a whole score row, and a
// stream that takes a row in chunks of consecutive ids (ascending across
// calls) and keeps only a heap of the n best, so neither a full score row nor
// a candidate list has to exist. Both give the same result bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "common.hpp"

namespace lodven {

struct ScoredId {
    float score;
    std::uint32_t id;
};

// True when `a` ranks strictly before `b` (see the order above).
inline bool ranks_before(const ScoredId& a, const ScoredId& b) {
    if (a.score > b.score) return true;
    if (a.score == b.score) return a.id < b.id;
    // a below b, or a NaN on either side: b a number means a ranks after it.
    if (b.score == b.score) return false;
    return a.score == a.score || a.id < b.id;
}

enum class NonFinite {
    Drop,  // NaN, +inf and -inf are not candidates
    Keep,  // every score is a candidate; +inf first, -inf after numbers, NaN last
};

// At most n ids with their scores, best first.
struct TopNResult {
    Vec<std::int32_t> ids;
    Vec<float> scores;
};

// Per-user results of a batch, users ascending, each user's entries best first.
struct TopNBatchResult {
    Vec<std::int32_t> user_ids;
    Vec<std::int32_t> item_ids;
    Vec<float> scores;
};

// Moves k = min(n, cands.size()) best candidates to the front of `cands`, in
// no particular order (a partial selection, linear on average; for k = 1 one
// scan). Returns k. For callers that order the kept ones by another key.
std::size_t keep_top_n(std::span<ScoredId> cands, std::size_t n);

// keep_top_n, then the k kept ones sorted best first. Returns k.
std::size_t select_top_n(std::span<ScoredId> cands, std::size_t n);

// The n best of a score row whose candidate i has id i (ids must fit 32
// bits), as a result.
TopNResult top_n_of_row(std::span<const float> scores, std::size_t n, NonFinite policy);

// The n best of a row offered in chunks. Usage: reset(n); offer(...) for
// consecutive chunks of ids in ascending order; finish(...). Keeps a heap of
// at most n candidates whose front is the worst kept one; a later candidate
// enters only when it ranks before that one, and runs of losers are skipped
// by a vector scan.
class TopNStream {
public:
    explicit TopNStream(NonFinite policy = NonFinite::Drop) : policy_(policy) {}
    // Starts a selection of the n best (policy kept).
    void reset(std::size_t n);
    // Candidates id0, id0 + 1, ..., id0 + count - 1 with scores s[0 .. count-1];
    // id0 is at least one past the last id offered since reset.
    void offer(const float* s, std::size_t count, std::uint32_t id0);
    // One candidate, for callers whose candidates are not a run of
    // consecutive ids; c.id is above every id offered since reset. Inline:
    // a loser costs one comparison with the worst kept candidate.
    void offer_one(ScoredId c) {
        if (policy_ == NonFinite::Drop && !(c.score > -kInfinity && c.score < kInfinity)) return;
        if (heap_.size() < cap_)
            push(c);
        else if (cap_ != 0 && ranks_before(c, heap_.front()))
            replace_worst(c);
    }
    // Number of candidates kept so far (at most n).
    std::size_t size() const { return heap_.size(); }
    // The kept candidates, in no particular order (valid until the next call).
    std::span<const ScoredId> kept() const { return heap_; }
    // Appends the kept candidates, best first, to `ids` and `scores`, and
    // leaves the stream empty.
    void finish(Vec<std::int32_t>& ids, Vec<float>& scores);
    // The same as one list of candidates.
    void finish(Vec<ScoredId>& out);

private:
    static constexpr float kInfinity = std::numeric_limits<float>::infinity();
    void push(ScoredId c);
    void replace_worst(ScoredId c);
    void sort_kept();

    NonFinite policy_;
    std::size_t cap_ = 0;
    Vec<ScoredId> heap_;
};

// ---------------------------------------------------------------------------
// Exclusions: one row of an ExclusionCsr, exclude_ids[start, end).
// ---------------------------------------------------------------------------

// The row's bounds checked (start <= end <= exclude_ids.size(), offsets as
// unsigned values); an internal failure otherwise.
std::span<const std::int32_t> exclusion_row(std::span<const std::int32_t> exclude_ids,
                                            std::uint64_t start, std::uint64_t end);

// Sets to -inf the score of every excluded id in [id0, id0 + n): s[e - id0]
// for each id e of `row`, sign-extended and compared unsigned (ids outside
// the range, negative ones included, change nothing; duplicates are harmless).
void mask_excluded(float* s, std::size_t n, std::size_t id0, std::span<const std::int32_t> row);

// ---------------------------------------------------------------------------
// Factor models: a row of scores, and the best items of every row at once.
// Scores come from matmul_nt (each summed in factor order from 0), so a row's
// scores are the same bits whether it is scored alone or in a group.
// ---------------------------------------------------------------------------

// What one row adds to its scores and what it must not return: score(i) =
// dot + (item_biases[i] + c) with item biases, else dot + c (skipped when c
// is 0); the in-range ids of `excluded` are never returned.
struct RowTerms {
    float c = 0.0f;
    std::span<const std::int32_t> excluded;
};

// The raw scores q . items_i of one query row (`factors` values) against
// n_items item rows (row-major, at least n_items * factors values), on the
// calling thread.
Vec<float> score_row(const float* q, const float* items, std::size_t n_items, std::size_t factors);

// Adds the row terms' constant and the item biases (null: none) to the
// scores of ids [id0, id0 + n), then sets the excluded ones to -inf.
void apply_row_terms(float* s, std::size_t n, std::size_t id0, const RowTerms& terms,
                     const float* item_biases);

// One factor model of an every-row selection: the rows of `queries` (n_rows x
// factors) against the rows of `items` (n_items x factors), both row-major;
// the n best items of each row are kept. `item_biases` (null: none) holds at
// least n_items values.
struct FactorModel {
    const float* queries = nullptr;
    const float* items = nullptr;
    std::size_t n_items = 0;
    std::size_t factors = 0;
    std::size_t n = 0;
    const float* item_biases = nullptr;
};

// The best items of every row under each of several models, and what the
// caller makes of them. For each row and each model in order, the row's
// scores with row_terms(row) applied are selected under `policy` (the
// model's n best); then finish_row(row, kept, out) receives `kept`, the
// models' selections one after another, each best first (it may reorder or
// change them), and appends the row's entries, in their final order, to
// `out`. The result holds those entries, rows ascending; ids must fit 32
// bits.
//
// Excluded ids: under Drop their scores are set to -inf and so dropped with
// the other non-finite ones; under Keep, where -inf is a candidate, each
// row's excluded ids are sorted once and only the runs of ids between them
// are offered.
//
// Rows are scored in groups of up to 256 against chunks of 512 items and
// streamed into one selection per row, so neither a full score row nor a
// full block of rows leaves the cache; the groups run on the pool and the
// output does not depend on the thread count. Within a group, row_terms runs
// for every row before any is scored, and finish_row for each row in order
// after all are; both run inside pool tasks, and a failure in either ends the
// call. finish_row is copied once per group, so scratch it carries by value
// is reused by the rows of one task. A model with n = 0 or no items selects
// nothing and is not scored.
template <class Terms, class Finish>
TopNBatchResult top_n_every_row(std::span<const FactorModel> models, std::size_t n_rows,
                                NonFinite policy, Terms&& row_terms, Finish&& finish_row);

// The n best items of each row r of `queries` (n_rows x factors) against
// `items` (n_items x factors): scores with row_terms(r) applied (biases,
// exclusions), non-finite ones dropped; rows in ascending order, each one's
// entries best first. `item_biases` (null: none) holds at least n_items
// values. n_items = 0 with at least one row is an internal failure
// ("chunk_size must not be zero").
template <class Terms>
TopNBatchResult top_n_every_row(const float* queries, std::size_t n_rows, const float* items,
                                std::size_t n_items, std::size_t factors, std::size_t n,
                                const float* item_biases, Terms&& row_terms);

namespace topn_detail {

// One group's rows: how many entries each one has, and the entries.
struct GroupOut {
    Vec<std::size_t> counts;
    Vec<ScoredId> entries;
};

using TermsFn = RowTerms (*)(const void* ctx, std::size_t row);
// Finishes the rows row0, row0 + 1, ... of one group, one per list of `kept`.
using FinishFn = void (*)(const void* ctx, std::size_t row0, std::span<Vec<ScoredId>> kept,
                          GroupOut& out);

TopNBatchResult top_n_every_row(std::span<const FactorModel> models, std::size_t n_rows,
                                NonFinite policy, TermsFn terms, const void* terms_ctx,
                                FinishFn finish, const void* finish_ctx);

void require_items(std::size_t n_rows, std::size_t n_items);

}  // namespace topn_detail

template <class Terms, class Finish>
TopNBatchResult top_n_every_row(std::span<const FactorModel> models, std::size_t n_rows,
                                NonFinite policy, Terms&& row_terms, Finish&& finish_row) {
    using T = std::remove_reference_t<Terms>;
    using F = std::remove_cvref_t<Finish>;
    return topn_detail::top_n_every_row(
        models, n_rows, policy,
        [](const void* ctx, std::size_t row) { return (*static_cast<const T*>(ctx))(row); },
        static_cast<const void*>(&row_terms),
        [](const void* ctx, std::size_t row0, std::span<Vec<ScoredId>> kept,
           topn_detail::GroupOut& out) {
            F finish = *static_cast<const F*>(ctx);  // this group's copy
            out.counts.reserve(kept.size());
            for (std::size_t r = 0; r < kept.size(); ++r) {
                const std::size_t before = out.entries.size();
                finish(row0 + r, std::span<ScoredId>(kept[r]), out.entries);
                out.counts.push_back(out.entries.size() - before);
            }
        },
        static_cast<const void*>(&finish_row));
}

template <class Terms>
TopNBatchResult top_n_every_row(const float* queries, std::size_t n_rows, const float* items,
                                std::size_t n_items, std::size_t factors, std::size_t n,
                                const float* item_biases, Terms&& row_terms) {
    topn_detail::require_items(n_rows, n_items);
    const FactorModel model{queries, items, n_items, factors, n, item_biases};
    return top_n_every_row(std::span<const FactorModel>(&model, 1), n_rows, NonFinite::Drop,
                           row_terms,
                           [](std::size_t, std::span<ScoredId> kept, Vec<ScoredId>& out) {
                               out.insert(out.end(), kept.begin(), kept.end());
                           });
}

}  // namespace lodven
