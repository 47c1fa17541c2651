// Pieces the next-item models share (FPMC, SASRec, BERT4Rec): ragged lists of
// ids and timestamps, the day-gap bucket of two timestamps, relaxed access to
// parameter tables that parallel SGD tasks update at once, negative sampling
// against a user's history, and the prediction of the two sequence models
// (mean of the window's embeddings scored against every item).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common.hpp"
#include "ragged.hpp"
#include "rng.hpp"

namespace lodven {

using Sequences = RaggedView<std::uint64_t>;
using Timestamps = RaggedView<std::int64_t>;

// Refuses ids above `max_id` (ValueError "{arg}: item id {} is out of range
// 0..{max_id}") so that no table row outside the model is ever touched.
void check_sequence_ids(Sequences seqs, std::uint64_t max_id, std::string_view arg);

// min(max_time_steps - 1, floor(max(later - earlier, 0) / 86400)) in float64,
// as an unsigned index (saturating). The difference of two int64 timestamps
// saturates instead of wrapping. max_time_steps must be at least 1.
std::size_t day_gap_bucket(std::int64_t later, std::int64_t earlier, std::size_t max_time_steps);

// A row of `factors` values of a table of `rows` rows, or an internal failure.
inline std::size_t row_start(std::uint64_t id, std::size_t rows, std::size_t factors) {
    check_index(static_cast<std::size_t>(id), rows);
    return static_cast<std::size_t>(id) * factors;
}

// ---------------------------------------------------------------------------
// A user's history as a membership test for negative sampling: a linear scan
// for short histories, a sorted copy for long ones (the answer is the same).
// ---------------------------------------------------------------------------

class History {
public:
    explicit History(std::span<const std::uint64_t> ids);
    bool contains(std::uint64_t id) const;

private:
    std::span<const std::uint64_t> ids_;
    Vec<std::uint64_t> sorted_;
};

// neg = next_u64() % n_items + 1, redrawn while it is in the history, at most
// `max_redraws` times; the last draw is used unchecked. n_items = 0 is an
// internal failure (remainder by zero).
std::uint64_t sample_negative(XorShift64& rng, std::uint64_t n_items, const History& history,
                              int max_redraws);

// The per-sequence stream of the sequence trainers: sequence i in epoch e
// (kSequenceEpochStream).
inline XorShift64 sequence_stream(std::uint64_t seed, std::size_t i, std::size_t e) {
    return kSequenceEpochStream.stream(seed, i, e);
}

// ln(exp(-d) + 1) and 1 / (exp(d) + 1) in float32: the loss and the gradient
// weight of one (target, negative) pair with score difference d.
float pair_loss(float d);
float pair_weight(float d);

// One (target, negative) step of the sequence trainers on shared rows:
// d = sum_k E[t][k] h[k] - sum_k E[neg][k] h[k] (two ascending float32
// sums), loss ln(exp(-d) + 1) and g = 1 / (exp(d) + 1); then for each k, with
// a, b the two item elements read before either is written,
//   E[t][k]   = a - lr (lambda a - h[k] g)
//   E[neg][k] = b - lr (lambda b + h[k] g)
// and each of `extra_rows` (positional, time; null when absent) gains
// lr ((a - b) g). The target is written first, so neg == t leaves the
// negative's value. Returns the loss.
float pair_step(float* target, float* negative, const float* h, std::size_t f, float lr,
                float lambda, float* extra_row0, float* extra_row1);

// learning_rate / (e * 0.01 + 1), all in float32.
float decayed_rate(float learning_rate, std::size_t epoch);

// ---------------------------------------------------------------------------
// Prediction of the two sequence models: a sequence is the mean of its
// window's embedding rows (no encoder pass), every item 1 .. n_items not
// excluded is scored by its dot product with that mean, and the k best are
// kept (top-N selection; ties by ascending id, NaN last).
// ---------------------------------------------------------------------------

// A row-major float32 table of `rows` rows of `cols` values.
struct TableView {
    std::span<const float> values;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// (number of sequences) x k results, row-major; slots without a candidate
// hold id 0 and score -inf.
struct SequenceTopK {
    Vec<std::int64_t> ids;
    Vec<float> scores;
};

struct SequencePredictSettings {
    std::size_t max_seq = 0;
    std::size_t max_time_steps = 0;
    bool exclude_seen = false;
    std::uint64_t n_items = 0;
    std::size_t k = 0;
    // BERT4Rec: the token list is the sequence followed by the mask token
    // n_items + 1, which counts in the window; no time rows.
    bool mask_token = false;
};

// SASRec form (mask_token false): the window is the last max_seq items;
// with `time`, `timestamps` and max_time_steps > 0 each counted item also
// adds the day-gap row of its timestamp to the last one of the sequence's
// last max_seq timestamps. Ids outside the candidate range are skipped. Rows
// outside the tables, missing timestamp lists or entries are internal
// failures; n_items above the largest 32-bit candidate id is a ValueError.
SequenceTopK sequence_predict(TableView items, std::optional<TableView> time, Sequences seqs,
                              std::optional<Timestamps> timestamps,
                              const SequencePredictSettings& s);

}  // namespace lodven
