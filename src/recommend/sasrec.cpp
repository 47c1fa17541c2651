/*
 * Trains and serves the SASRec-style model. sasrec_train checks the item ids, seeds the encoder
 * tables and hands sasrec_sequence_step to run_sequence_epochs, which calls it once per sequence
 * and epoch with per-task scratch and a tally. Each step runs the causal encoder over a prefix of
 * one sequence, takes the last output row and lets pair_step move the target, negative, positional
 * and day-gap rows. The trained item table, and the time table when time is on, are then moved
 * into the model. Prediction forwards to the shared sequence_predict.
 */
#include "sasrec.hpp"

#include <algorithm>
#include <limits>

namespace lodven {

void sasrec_sequence_step(SeqEncoderParams& params, Sequences sequences,
                          const std::optional<Timestamps>& timestamps, bool time_on,
                          const SasrecSettings& s, std::size_t i, std::size_t e, float lr_e,
                          EncoderScratch& sc, EpochTally& tally) {
    const auto seq = sequences.row(i);
    const std::size_t len = seq.size();
    // Fewer than two items leave no input-target pair, so the step adds nothing to the tally.
    if (len < 2) return;
    std::span<const std::int64_t> ts;
    if (timestamps) ts = timestamps->row(i);  // a missing list fails even with time off
    // The FIRST max_seq + 1 items: inputs 0 .. w-2, target w-1.
    const std::size_t w =
        s.max_seq == std::numeric_limits<std::size_t>::max() ? len : std::min(s.max_seq + 1, len);

    // The stream comes from the seed, i and e alone, so the negative drawn here does not depend on
    // which task runs the step.
    XorShift64 rng = sequence_stream(s.seed, i, e);
    const History history(seq);
    const std::uint64_t neg = sample_negative(rng, s.n_items, history, 5);
    // With max_seq = 0 the window w is 1 and there is no input. Example: max_seq 3 and len 6 give
    // w 4, with inputs seq[0..2] and target seq[3].
    if (w <= 1) return;

    const std::size_t f = s.factors;
    const std::size_t n_in = w - 1;
    const std::uint64_t target = seq[w - 1];
    std::span<const std::size_t> time_rows;
    if (time_on) {
        // Timestamps must reach the target's position, and each input's day gap is measured back
        // from the target's time.
        check_index(w - 1, ts.size());
        sc.time_rows.resize(n_in);
        for (std::size_t p = 0; p < n_in; ++p)
            sc.time_rows[p] = day_gap_bucket(ts[w - 1], ts[p], s.max_time_steps);
        time_rows = {sc.time_rows.data(), n_in};
    }
    // Only the last output row is needed: the last layer computes just that one.
    sc.flags.assign(n_in, 0);
    sc.flags[n_in - 1] = 1;
    const auto out = encoder_forward(params, seq.first(n_in), Attention::Causal, time_rows, sc,
                                     {sc.flags.data(), n_in});
    // h is the encoder output at the last input; with zero factors there is no row, and
    // pair_step's loops do nothing.
    const float* h = f ? out.data() + (n_in - 1) * f : nullptr;

    float* et = params.item_table.data() + row_start(target, params.item_rows, f);
    float* en = params.item_table.data() + row_start(neg, params.item_rows, f);
    // The positional row the forward pass added to the oldest input, and the
    // time row it added to the last input.
    float* pr = f ? params.pos_table.data() + row_start(std::min(s.max_seq - 1, w - 2), s.max_seq, f)
                  : nullptr;
    float* tr = nullptr;
    // This bucket is the gap between the target and the last input, the same one time_rows[n_in -
    // 1] used.
    if (time_on)
        tr = params.time_table->data() +
             row_start(day_gap_bucket(ts[w - 1], ts[w - 2], s.max_time_steps), params.time_rows, f);
    // pair_step returns the loss of the scores before its update; the loss is summed in double
    // beside a count of samples.
    tally.loss += static_cast<double>(pair_step(et, en, h, f, lr_e, s.lambda, pr, tr));
    tally.count += 1;
}

SasrecModel sasrec_train(Sequences sequences, std::optional<Timestamps> timestamps,
                         const SasrecSettings& s) {
    check_sequence_ids(sequences, s.n_items, "sequences");
    std::optional<std::size_t> time_rows;
    // The time table is seeded only when max_time_steps > 0 and timestamps are given; time_on
    // further requires factors > 0.
    if (s.max_time_steps > 0 && timestamps) time_rows = s.max_time_steps;
    // The item table gets a row for each id 0..n_items, the range check_sequence_ids admits.
    SeqEncoderParams params = init_seq_encoder(checked_add(s.n_items, 1), s.factors, s.n_layers,
                                               s.max_seq, s.seed, time_rows);
    const bool time_on = params.time_table.has_value() && s.factors > 0;

    run_sequence_epochs("SASRec", sequences.size(), s.iterations, s.learning_rate, s.verbose,
                        [&](std::size_t i, std::size_t e, float lr_e, EncoderScratch& sc,
                            EpochTally& t) {
                            sasrec_sequence_step(params, sequences, timestamps, time_on, s, i, e,
                                                 lr_e, sc, t);
                        });

    SasrecModel m;
    m.item_emb = std::move(params.item_table);
    // Without time_on the model carries no time table, even if one was seeded.
    if (time_on) m.time_emb = std::move(*params.time_table);
    return m;
}

SequenceTopK sasrec_predict(TableView item_emb, std::optional<TableView> time_emb,
                            Sequences sequences, std::optional<Timestamps> timestamps,
                            std::size_t max_seq, std::size_t max_time_steps, bool exclude_seen,
                            std::uint64_t n_items, std::size_t k) {
    // Packs the arguments into the shared predictor's settings; mask_token keeps its default
    // value.
    SequencePredictSettings s;
    s.max_seq = max_seq;
    s.max_time_steps = max_time_steps;
    s.exclude_seen = exclude_seen;
    s.n_items = n_items;
    s.k = k;
    return sequence_predict(item_emb, time_emb, sequences, timestamps, s);
}

}  // namespace lodven
