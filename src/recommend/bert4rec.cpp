#include "bert4rec.hpp"

#include <algorithm>

namespace lodven {

void bert4rec_sequence_step(SeqEncoderParams& params, Sequences sequences,
                            const Bert4recSettings& s, std::size_t i, std::size_t e, float lr_e,
                            EncoderScratch& sc, EpochTally& tally) {
    const auto seq = sequences.row(i);
    const std::size_t len = seq.size();
    if (len < 2) return;
    XorShift64 rng = sequence_stream(s.seed, i, e);
    const History history(seq);
    // The FIRST max_seq items.
    const std::size_t n = std::min(s.max_seq, len);
    if (n == 0) return;

    // Masking in window order: the last position always, the others when
    // mask_prob > u; each masked position draws its negative at once, so
    // the decisions and the negatives interleave on one stream.
    const std::uint64_t mask_id = s.n_items + 1;
    Vec<std::uint64_t> tokens(seq.begin(), seq.begin() + static_cast<std::ptrdiff_t>(n));
    Vec<MaskedSample> samples;
    sc.flags.assign(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        const bool masked = p + 1 == n || s.mask_prob > rng.next_unit_f32();
        if (!masked) continue;
        tokens[p] = mask_id;
        sc.flags[p] = 1;
        samples.push_back({p, seq[p], sample_negative(rng, s.n_items, history, 5)});
    }

    const std::size_t f = s.factors;
    const auto out = encoder_forward(params, tokens, Attention::Full, {}, sc, {sc.flags.data(), n});
    for (const MaskedSample& m : samples) {
        const float* h = f ? out.data() + m.pos * f : nullptr;
        float* et = params.item_table.data() + row_start(m.target, params.item_rows, f);
        float* en = params.item_table.data() + row_start(m.negative, params.item_rows, f);
        // Counted from the end of the whole sequence and capped at the last
        // row: for a sequence longer than the window not the row the forward
        // pass used.
        float* pr = f ? params.pos_table.data() +
                            row_start(std::min(s.max_seq - 1, len - 1 - m.pos), s.max_seq, f)
                      : nullptr;
        tally.loss += static_cast<double>(pair_step(et, en, h, f, lr_e, s.lambda, pr, nullptr));
        tally.count += 1;
    }
}

Vec<float> bert4rec_train(Sequences sequences, const Bert4recSettings& s) {
    const std::uint64_t rows = checked_add(checked_add(s.n_items, 1), 1);
    check_sequence_ids(sequences, rows - 1, "sequences");
    SeqEncoderParams params =
        init_seq_encoder(rows, s.factors, s.n_layers, s.max_seq, s.seed, std::nullopt);
    run_sequence_epochs("BERT4Rec", sequences.size(), s.iterations, s.learning_rate, s.verbose,
                        [&](std::size_t i, std::size_t e, float lr_e, EncoderScratch& sc,
                            EpochTally& t) {
                            bert4rec_sequence_step(params, sequences, s, i, e, lr_e, sc, t);
                        });
    return std::move(params.item_table);
}

SequenceTopK bert4rec_predict(TableView item_emb, Sequences sequences, std::size_t max_seq,
                              bool exclude_seen, std::uint64_t n_items, std::size_t k) {
    SequencePredictSettings s;
    s.max_seq = max_seq;
    s.exclude_seen = exclude_seen;
    s.n_items = n_items;
    s.k = k;
    s.mask_token = true;
    return sequence_predict(item_emb, std::nullopt, sequences, std::nullopt, s);
}

}  // namespace lodven
