/*
 * Shared helpers of the sequence models: id checks, day-gap buckets, history lookups, negative
 * sampling, the pairwise logistic SGD step with its rate decay, and the top-k predictor.
 * sequence_predict takes sequences in groups of 16 on the pool. For each member, represent
 * averages the window's item and day-gap rows into one vector. Item ids are then scored in blocks
 * of 512, so each block of rows is read once for the whole group, and offer_block skips each
 * member's seen ids and feeds its TopNStream, whose results fill fixed k-wide output rows.
 */
#include "sequence.hpp"

#include "kernels.hpp"
#include "pool.hpp"
#include "topn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

namespace lodven {

void check_sequence_ids(Sequences seqs, std::uint64_t max_id, std::string_view arg) {
    // Only ids above max_id fail; id 0 passes.
    for (std::uint64_t id : seqs.values)
        if (id > max_id) [[unlikely]]
            value_error(fmt::format("{}: item id {} is out of range 0..{}", arg, id, max_id));
}

std::size_t day_gap_bucket(std::int64_t later, std::int64_t earlier, std::size_t max_time_steps) {
    LODVEN_ENSURE(max_time_steps > 0, "day-gap bucket of an empty time table");
    std::int64_t gap;
    // An overflowing difference saturates: to the largest gap when later is ahead, to 0 otherwise.
    if (__builtin_sub_overflow(later, earlier, &gap))
        gap = later > earlier ? std::numeric_limits<std::int64_t>::max() : 0;
    // Negative gaps count as 0 days and whole days are floored; a 200000 s gap is 2.31 days,
    // bucket 2.
    const double days = std::floor(static_cast<double>(std::max<std::int64_t>(gap, 0)) / 86400.0);
    // Saturating conversion: 2^64 and above become the largest index.
    const std::uint64_t b = days >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(days);
    // The last bucket absorbs every longer gap: with max_time_steps 2, that 2-day gap maps to
    // bucket 1.
    return static_cast<std::size_t>(std::min<std::uint64_t>(b, max_time_steps - 1));
}

namespace {
// Above this many ids a membership test sorts a copy once (a step makes up
// to six tests per masked position; a scan of a short list is cheaper).
constexpr std::size_t kScanLimit = 48;
}  // namespace

History::History(std::span<const std::uint64_t> ids) : ids_(ids) {
    // Short histories are scanned in place; longer ones keep a sorted copy for binary search.
    if (ids.size() > kScanLimit) {
        sorted_.assign(ids.begin(), ids.end());
        std::sort(sorted_.begin(), sorted_.end());
    }
}

bool History::contains(std::uint64_t id) const {
    if (!sorted_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    bool found = false;
    // Every id is compared, with no early exit.
    for (std::uint64_t x : ids_) found |= (x == id);
    return found;
}

std::uint64_t sample_negative(XorShift64& rng, std::uint64_t n_items, const History& history,
                              int max_redraws) {
    if (n_items == 0) [[unlikely]]
        fail("attempt to calculate the remainder with a divisor of zero");
    // Draws fall in 1..n_items; once max_redraws redraws are used up, a seen item is returned as
    // it is.
    std::uint64_t neg = rng.next_u64() % n_items + 1;
    for (int r = 0; r < max_redraws && history.contains(neg); ++r)
        neg = rng.next_u64() % n_items + 1;
    return neg;
}

// Softplus of -d: d = 0 gives ln 2 (about 0.693), and the loss falls as the target outscores the
// negative.
float pair_loss(float d) { return std::log(std::exp(-d) + 1.0f); }
// Equals sigmoid(-d), the gradient factor of pair_loss: 0.5 at d = 0 and near 0 once d is large.
float pair_weight(float d) { return 1.0f / (std::exp(d) + 1.0f); }

float pair_step(float* et, float* en, const float* h, std::size_t f, float lr, float lambda,
                float* extra0, float* extra1) {
    float sum_t = 0.0f, sum_n = 0.0f;
    for (std::size_t k = 0; k < f; ++k) {
        sum_t = sum_t + relaxed_load(et[k]) * h[k];
        sum_n = sum_n + relaxed_load(en[k]) * h[k];
    }
    const float d = sum_t - sum_n;
    const float g = pair_weight(d);
    for (std::size_t k = 0; k < f; ++k) {
        const float a = relaxed_load(et[k]);
        const float b = relaxed_load(en[k]);
        // L2-decayed gradient steps: the target moves toward h and the negative away from it, both
        // scaled by lr times g; every update in this loop uses the old values a and b.
        relaxed_store(et[k], a - lr * (lambda * a - h[k] * g));
        relaxed_store(en[k], b - lr * (lambda * b + h[k] * g));
        // The extra rows (positional and day-gap) receive lr*(a-b)*g from the rows before the
        // update, added rather than stored.
        const float step = lr * ((a - b) * g);
        if (extra0) relaxed_add(extra0[k], step);
        if (extra1) relaxed_add(extra1[k], step);
    }
    return pair_loss(d);
}

float decayed_rate(float learning_rate, std::size_t epoch) {
    // Inverse-time decay: epoch 0 keeps the rate, epoch 100 halves it.
    return learning_rate / (static_cast<float>(epoch) * 0.01f + 1.0f);
}

namespace {

// Per-thread buffers of the predictors.
struct PredictScratch {
    // The window's mean row, f values wide.
    Vec<float> rep;
    // The seen ids to skip, sorted and unique, when exclude_seen is set.
    Vec<std::uint64_t> excluded;
    // ids and top receive the stream's results at finish.
    Vec<std::int32_t> ids;
    Vec<float> top;
    TopNStream stream{NonFinite::Keep};
};

// Item ids per scoring block, which is also the length of a group's score buffer.
constexpr std::size_t kScoreBlock = 512;

// The mean of the window's rows into sc.rep.
void represent(TableView items, const std::optional<TableView>& time, std::span<const std::uint64_t> seq,
               std::span<const std::int64_t> ts, bool use_time, const SequencePredictSettings& s,
               PredictScratch& sc) {
    const std::size_t f = items.cols;
    sc.rep.assign(f, 0.0f);
    float* rep = sc.rep.data();
    // With a mask token the window gains one position past the sequence's end, holding id n_items
    // + 1.
    const std::size_t len = seq.size() + (s.mask_token ? 1 : 0);
    const std::size_t wlen = std::min(s.max_seq, len);
    const std::uint64_t hi = s.mask_token ? s.n_items + 1 : s.n_items;
    // Timestamps are indexed by window position l within their own last max_seq entries, and each
    // bucket is measured back from the last of them.
    const std::span<const std::int64_t> tslice = ts.last(std::min(s.max_seq, ts.size()));
    std::size_t count = 0;
    for (std::size_t l = 0; l < wlen; ++l) {
        const std::size_t p = len - wlen + l;
        const std::uint64_t id = p < seq.size() ? seq[p] : s.n_items + 1;  // the mask token
        // Ids outside 1..hi are skipped and not counted, so an id 0 leaves the mean unchanged.
        if (id < 1 || id > hi) continue;
        ++count;
        const float* row = items.values.data() + row_start(id, items.rows, f);
        for (std::size_t k = 0; k < f; ++k) rep[k] = rep[k] + row[k];
        if (use_time) {
            check_index(l, tslice.size());
            const std::size_t b = day_gap_bucket(tslice.back(), tslice[l], s.max_time_steps);
            const float* trow = time->values.data() + row_start(b, time->rows, f);
            for (std::size_t k = 0; k < f; ++k) rep[k] = rep[k] + trow[k];
        }
    }
    // Item and day-gap rows are divided by the same count; when nothing is counted, rep stays
    // zero.
    if (count > 0) {
        const float inv = 1.0f / static_cast<float>(count);
        for (std::size_t k = 0; k < f; ++k) rep[k] = rep[k] * inv;
    }
}

// Sequences scored together: each block of item rows is read once from
// memory and scored against every sequence of the group while it is in cache.
constexpr std::size_t kGroup = 16;

struct GroupScratch {
    PredictScratch member[kGroup];
    Vec<float> scores;
};

// Offers the scores of ids [b0, b1) minus the member's excluded ids (sorted,
// unique; `cursor` walks them) to its stream, in runs of consecutive ids.
void offer_block(TableView items, std::uint64_t b0, std::uint64_t b1, PredictScratch& m,
                 std::size_t& cursor, float* scores) {
    const std::size_t f = items.cols;
    std::uint64_t pos = b0;
    // Example: ids [1, 10) with excluded {3, 4} offer 1..2, skip 3 and 4, then offer 5..9.
    while (pos < b1) {
        while (cursor < m.excluded.size() && m.excluded[cursor] < pos) ++cursor;
        if (cursor < m.excluded.size() && m.excluded[cursor] == pos) {
            ++pos;
            continue;
        }
        const std::uint64_t end =
            cursor < m.excluded.size() ? std::min<std::uint64_t>(b1, m.excluded[cursor]) : b1;
        const auto cnt = static_cast<std::size_t>(end - pos);
        // The row index equals the item id, so row 0 is never scored; a run fills at most b1 - b0
        // entries, and b1 - b0 never exceeds kScoreBlock.
        dot_rows(items.values.data() + static_cast<std::size_t>(pos) * f, f, nullptr, cnt,
                             m.rep.data(), f, scores);
        // pos is the id of the run's first score.
        m.stream.offer(scores, cnt, static_cast<std::uint32_t>(pos));
        pos = end;
    }
}

}  // namespace

SequenceTopK sequence_predict(TableView items, std::optional<TableView> time, Sequences seqs,
                              std::optional<Timestamps> timestamps,
                              const SequencePredictSettings& s) {
    constexpr std::uint64_t kMaxId = std::numeric_limits<std::int32_t>::max();
    // This also keeps n_items + 1, the mask token's id, inside int32.
    if (s.n_items > kMaxId - 1)
        value_error(fmt::format("n_items: {} is above the largest item id {}", s.n_items, kMaxId - 1));
    const std::size_t n = seqs.size();
    SequenceTopK out;
    const std::size_t total = checked_mul(n, s.k);
    // Rows with fewer than k candidates keep id 0 and -inf past their last result.
    out.ids = make_vec<std::int64_t>(total, 0);
    out.scores = make_vec<float>(total, -std::numeric_limits<float>::infinity());
    if (n == 0) return out;
    const std::size_t f = items.cols;
    LODVEN_ENSURE(items.values.size() == checked_mul(items.rows, f), "item table shape");
    // Every candidate row must exist.
    if (s.n_items > 0) check_index(static_cast<std::size_t>(s.n_items), items.rows);
    // Day-gap rows are used only without a mask token and with a time table, timestamps and
    // max_time_steps > 0.
    const bool use_time = !s.mask_token && time.has_value() && timestamps.has_value() && s.max_time_steps > 0;
    if (use_time)
        LODVEN_ENSURE(time->cols == f && time->values.size() == checked_mul(time->rows, f),
                      "time table shape");

    tbb::enumerable_thread_specific<GroupScratch, MiAllocator<GroupScratch>> scratch;
    const std::size_t n_groups = (n + kGroup - 1) / kGroup;
    parallel_each(n_groups, [&](std::size_t gi) {
        GroupScratch& g = scratch.local();
        const std::size_t r0 = gi * kGroup, nr = std::min(kGroup, n - r0);
        // Each member's cursor into its excluded ids starts at 0 for the group and moves forward
        // as the blocks ascend.
        std::size_t cursor[kGroup] = {};
        for (std::size_t j = 0; j < nr; ++j) {
            PredictScratch& m = g.member[j];
            const auto seq = seqs.row(r0 + j);
            std::span<const std::int64_t> ts;
            if (timestamps && !s.mask_token) ts = timestamps->row(r0 + j);  // every sequence, empty ones too
            represent(items, time, seq, ts, use_time, s, m);
            m.excluded.clear();
            if (s.exclude_seen) {
                for (std::uint64_t id : seq)
                    if (id >= 1 && id <= s.n_items) m.excluded.push_back(id);
                std::sort(m.excluded.begin(), m.excluded.end());
                m.excluded.erase(std::unique(m.excluded.begin(), m.excluded.end()), m.excluded.end());
            }
            // The stream restarts before any block of this group is offered.
            m.stream.reset(s.k);
        }
        g.scores.resize(kScoreBlock);
        // With k = 0 no item is scored and the output holds no entries.
        if (s.k > 0)
            for (std::uint64_t b0 = 1; b0 <= s.n_items; b0 += kScoreBlock) {
                // The last block stops at id n_items.
                const std::uint64_t b1 = std::min<std::uint64_t>(s.n_items + 1, b0 + kScoreBlock);
                for (std::size_t j = 0; j < nr; ++j)
                    offer_block(items, b0, b1, g.member[j], cursor[j], g.scores.data());
            }
        for (std::size_t j = 0; j < nr; ++j) {
            PredictScratch& m = g.member[j];
            m.ids.clear();
            m.top.clear();
            // finish yields at most k results, which are copied into the member's output row.
            m.stream.finish(m.ids, m.top);
            std::int64_t* ids = out.ids.data() + (r0 + j) * s.k;
            float* scores = out.scores.data() + (r0 + j) * s.k;
            for (std::size_t c = 0; c < m.ids.size(); ++c) {
                ids[c] = m.ids[c];
                scores[c] = m.top[c];
            }
        }
    });
    return out;
}

}  // namespace lodven
