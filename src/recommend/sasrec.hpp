// SASRec-style next-item model (Kang & McAuley 2018, "Self-Attentive
// Sequential Recommendation"), trained without a framework: for every
// sequence and epoch the causal encoder reads the first max_seq items of the
// sequence and the item after them is scored against one sampled negative;
// one closed-form SGD step then moves the two item rows, the positional row of
// the oldest input and (with timestamps) the day-gap row of the last input.
// The transformer layers stay at their seeded values. Prediction ranks items
// by their dot product with the mean embedding of the last max_seq items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common.hpp"
#include "sequence.hpp"
#include "sequence_encoder.hpp"

namespace lodven {

struct SasrecSettings {
    std::uint64_t n_items = 0;
    std::size_t factors = 0;
    std::size_t n_layers = 0;
    float learning_rate = 0.f;
    float lambda = 0.f;
    std::size_t max_seq = 0;
    std::size_t max_time_steps = 0;
    std::size_t iterations = 0;
    std::uint64_t seed = 0;
    bool verbose = false;
};

struct SasrecModel {
    Vec<float> item_emb;                  // (n_items + 1) x factors
    std::optional<Vec<float>> time_emb;   // max_time_steps x factors, when time is on
};

// Trains the model. Item ids above n_items raise ValueError before any work.
// Runs its epochs on the process-wide pool; with verbose off it prints nothing.
SasrecModel sasrec_train(Sequences sequences, std::optional<Timestamps> timestamps,
                         const SasrecSettings& s);

// One training step of sequence i in epoch e with rate lr_e; adds its sample
// to `tally`. `time_on`: the time table exists and factors > 0.
void sasrec_sequence_step(SeqEncoderParams& params, Sequences sequences,
                          const std::optional<Timestamps>& timestamps, bool time_on,
                          const SasrecSettings& s, std::size_t i, std::size_t e, float lr_e,
                          EncoderScratch& scratch, EpochTally& tally);

// The k best items 1 .. n_items for every sequence: the mean of its last
// max_seq item rows (plus their day-gap rows) scored against every item.
SequenceTopK sasrec_predict(TableView item_emb, std::optional<TableView> time_emb,
                            Sequences sequences, std::optional<Timestamps> timestamps,
                            std::size_t max_seq, std::size_t max_time_steps, bool exclude_seen,
                            std::uint64_t n_items, std::size_t k);

}  // namespace lodven
