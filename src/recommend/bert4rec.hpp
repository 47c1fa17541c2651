// BERT4Rec-style masked-item model (Sun et al. 2019, "BERT4Rec: Sequential
// Recommendation with Bidirectional Encoder Representations from
// Transformer"), trained without a framework: for every sequence and epoch
// some positions of the first max_seq items (always the last of them) are
// replaced by the mask token, the full-attention encoder reads the window, and
// each masked position scores its hidden item against one sampled negative;
// one closed-form SGD step per masked position moves the two item rows and
// one positional row. The transformer layers stay at their seeded values.
// Prediction ranks items against the mean embedding of the last max_seq
// tokens of the sequence followed by the mask token.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "sequence.hpp"
#include "sequence_encoder.hpp"

namespace lodven {

struct Bert4recSettings {
    std::uint64_t n_items = 0;
    std::size_t factors = 0;
    std::size_t n_layers = 0;
    std::size_t max_seq = 0;
    float mask_prob = 0.f;
    float learning_rate = 0.f;
    float lambda = 0.f;
    std::size_t iterations = 0;
    std::uint64_t seed = 0;
    bool verbose = false;
};

// A masked window position: its target (the sequence's own id) and negative.
struct MaskedSample {
    std::size_t pos = 0;
    std::uint64_t target = 0;
    std::uint64_t negative = 0;
};

// Trains the model and returns the item table, (n_items + 2) x factors, row
// n_items + 1 being the mask token. Item ids above n_items + 1 raise
// ValueError before any work.
Vec<float> bert4rec_train(Sequences sequences, const Bert4recSettings& s);

// One training step of sequence i in epoch e with rate lr_e.
void bert4rec_sequence_step(SeqEncoderParams& params, Sequences sequences,
                            const Bert4recSettings& s, std::size_t i, std::size_t e, float lr_e,
                            EncoderScratch& scratch, EpochTally& tally);

// The k best items 1 .. n_items for every sequence: the mean of the rows of
// its last max_seq tokens after the mask token is appended, scored against
// every item.
SequenceTopK bert4rec_predict(TableView item_emb, Sequences sequences, std::size_t max_seq,
                              bool exclude_seen, std::uint64_t n_items, std::size_t k);

}  // namespace lodven
