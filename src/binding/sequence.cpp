// Entry points of the sequence and graph recommenders: FPMC, SASRec and
// BERT4Rec (training and prediction) and LightGCN.
#include "frame.hpp"

#include "bert4rec.hpp"
#include "fpmc.hpp"
#include "lightgcn.hpp"
#include "sasrec.hpp"

namespace lodven::py {
namespace {

// Moves a parsed nested list's offsets and values into a `Ragged`. The argument is taken as an
// rvalue, so the parsed list is consumed.
template <class T>
Ragged<T> ragged(Args::NestedList<T>&& l) {
    Ragged<T> r;
    r.offsets = std::move(l.offsets);
    r.values = std::move(l.values);
    return r;
}

// Reads argument i as a list of lists converted with `to_usize`.
Ragged<std::uint64_t> read_sequences(Args& a, std::size_t i) {
    return ragged(a.nested_list<std::uint64_t>(i, to_usize));
}

// Returns nullopt when `a.absent(i)` reports the argument absent. Otherwise the values go through
// `to_i64`, so negative timestamps are accepted.
std::optional<Ragged<std::int64_t>> read_timestamps(Args& a, std::size_t i) {
    if (a.absent(i)) return std::nullopt;
    return ragged(a.nested_list<std::int64_t>(i, to_i64));
}

// Wraps the array's flat buffer with its row and column counts.
TableView table(const ArrayIn<float, 2>& a) { return {a.flat(), a.rows(), a.cols()}; }

// Both vectors are reshaped to (n, k), so each must hold n*k values. Both predict functions pass n
// = the number of sequences.
Ref topk_result(SequenceTopK&& r, std::size_t n, std::size_t k) {
    Ref ids = array2d(std::move(r.ids), n, k);
    Ref scores = array2d(std::move(r.scores), n, k);
    return tuple_of(ids, scores);
}

}  // namespace

LODVEN_FUNCTION(fpmc_fit, Lock::released,
                "fpmc_fit(indptr, indices, timestamps, n_users, n_items, factors, max_time_steps, "
                "learning_rate, regularization, iterations, seed, verbose)",
                "") {
    auto indptr = a.array<std::int64_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    // Optional; when absent, `ts` below stays empty and `fpmc_train` receives nullopt.
    auto timestamps = a.opt_array<std::int64_t>(arg("timestamps"));
    FpmcSettings s;
    s.n_users = a.usize(arg("n_users"));
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.max_time_steps = a.usize(arg("max_time_steps"));
    s.learning_rate = a.f32(arg("learning_rate"));
    s.regularization = a.f32(arg("regularization"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));

    const auto ip = indptr.flat();
    const auto ix = indices.flat();
    std::optional<std::span<const std::int64_t>> ts;
    if (timestamps) ts = timestamps->flat();
    // All arguments are read into spans and `s` before training, so the lambda works on plain data
    // only.
    FpmcModel m = a.work([&] { return fpmc_train(ip, ix, ts, s); });

    // Shapes come from the settings, not from the model. For example, n_users=100, n_items=50 and
    // factors=16 give one 100x16 table followed by three 50x16 tables.
    Ref ui = array2d(std::move(m.user_item), s.n_users, s.factors);
    Ref iu = array2d(std::move(m.item_user), s.n_items, s.factors);
    Ref ipf = array2d(std::move(m.item_prev), s.n_items, s.factors);
    Ref pi = array2d(std::move(m.prev_item), s.n_items, s.factors);
    // None when the model has no time table, otherwise shaped max_time_steps x factors.
    Ref tf = m.time ? array2d(std::move(*m.time), s.max_time_steps, s.factors) : none();
    return tuple_of(ui, iu, ipf, pi, tf);
}

LODVEN_FUNCTION(sasrec_fit, Lock::released,
                "sasrec_fit(sequences, timestamps, n_items, factors, n_layers, max_seq, "
                "max_time_steps, learning_rate, lambda_, iterations, seed, verbose)",
                "") {
    // Sequences and timestamps are parsed into owning ragged lists here. `view()` later gives
    // read-only views into them.
    const Ragged<std::uint64_t> seqs = read_sequences(a, arg("sequences"));
    const std::optional<Ragged<std::int64_t>> ts = read_timestamps(a, arg("timestamps"));
    SasrecSettings s;
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.n_layers = a.usize(arg("n_layers"));
    s.max_seq = a.usize(arg("max_seq"));
    s.max_time_steps = a.usize(arg("max_time_steps"));
    s.learning_rate = a.f32(arg("learning_rate"));
    s.lambda = a.f32(arg("lambda_"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));

    std::optional<Timestamps> tv;
    // `tv` views `ts`, which lives until the function returns, past the `a.work` call.
    if (ts) tv = ts->view();
    SasrecModel m = a.work([&] { return sasrec_train(seqs.view(), tv, s); });

    Ref time = m.time_emb ? array2d(std::move(*m.time_emb), s.max_time_steps, s.factors) : none();
    // The item table has n_items + 1 rows, so n_items=1000 gives 1001 x factors. The tuple puts
    // items first and time second.
    Ref items = array2d(std::move(m.item_emb), s.n_items + 1, s.factors);
    return tuple_of(items, time);
}

LODVEN_FUNCTION(sasrec_predict, Lock::released,
                "sasrec_predict(item_emb_matrix, time_emb_matrix, sequences, timestamps, max_seq, "
                "max_time_steps, exclude_seen, n_items, k)",
                "") {
    auto item_emb = a.array<float, 2>(arg("item_emb_matrix"));
    auto time_emb = a.opt_array<float, 2>(arg("time_emb_matrix"));
    const Ragged<std::uint64_t> seqs = read_sequences(a, arg("sequences"));
    const std::optional<Ragged<std::int64_t>> ts = read_timestamps(a, arg("timestamps"));
    const std::uint64_t max_seq = a.usize(arg("max_seq"));
    const std::uint64_t max_time_steps = a.usize(arg("max_time_steps"));
    const bool exclude_seen = a.boolean(arg("exclude_seen"));
    const std::uint64_t n_items = a.usize(arg("n_items"));
    const std::uint64_t k = a.usize(arg("k"));

    // C order only: a Fortran-ordered table would be read transposed.
    const TableView items = table(item_emb);
    // The time table is optional and is viewed only when given.
    std::optional<TableView> time;
    if (time_emb) time = table(*time_emb);
    std::optional<Timestamps> tv;
    if (ts) tv = ts->view();
    SequenceTopK r = a.work([&] {
        return sasrec_predict(items, time, seqs.view(), tv, max_seq, max_time_steps, exclude_seen,
                              n_items, k);
    });
    // The result shape is (number of sequences, k).
    return topk_result(std::move(r), seqs.view().size(), k);
}

LODVEN_FUNCTION(bert4rec_predict, Lock::released,
                "bert4rec_predict(item_emb_matrix, sequences, max_seq, exclude_seen, n_items, k)",
                "") {
    auto item_emb = a.array<float, 2>(arg("item_emb_matrix"));
    const Ragged<std::uint64_t> seqs = read_sequences(a, arg("sequences"));
    const std::uint64_t max_seq = a.usize(arg("max_seq"));
    const bool exclude_seen = a.boolean(arg("exclude_seen"));
    const std::uint64_t n_items = a.usize(arg("n_items"));
    const std::uint64_t k = a.usize(arg("k"));

    // Same layout as in `sasrec_predict`, with no time table or timestamps.
    const TableView items = table(item_emb);
    SequenceTopK r = a.work([&] {
        return bert4rec_predict(items, seqs.view(), max_seq, exclude_seen, n_items, k);
    });
    // Reshaped like `sasrec_predict`'s result.
    return topk_result(std::move(r), seqs.view().size(), k);
}

LODVEN_FUNCTION(bert4rec_fit, Lock::released,
                "bert4rec_fit(sequences, n_items, factors, n_layers, max_seq, mask_prob, "
                "learning_rate, lambda_, iterations, seed, verbose)",
                "") {
    const Ragged<std::uint64_t> seqs = read_sequences(a, arg("sequences"));
    Bert4recSettings s;
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.n_layers = a.usize(arg("n_layers"));
    s.max_seq = a.usize(arg("max_seq"));
    s.mask_prob = a.f32(arg("mask_prob"));
    s.learning_rate = a.f32(arg("learning_rate"));
    s.lambda = a.f32(arg("lambda_"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));

    // Training returns only the item table, as a flat vector.
    Vec<float> items = a.work([&] { return bert4rec_train(seqs.view(), s); });
    // The table has n_items + 2 rows, one more than SASRec's. For example, n_items=1000 gives 1002
    // x factors.
    return array2d(std::move(items), s.n_items + 2, s.factors);
}

LODVEN_FUNCTION(lightgcn_fit, Lock::released,
                "lightgcn_fit(u_indptr, u_indices, i_indptr, i_indices, n_users, n_items, "
                "factors, k_layers, learning_rate, lambda_, ssl_ratio, ssl_temp, ssl_weight, "
                "iterations, seed, verbose)",
                "") {
    // Two pointer and index pairs, one per side, handed to `lightgcn_train` as four flat spans in
    // the order up, ux, ip, ix.
    auto u_indptr = a.array<std::int64_t>(arg("u_indptr"));
    auto u_indices = a.array<std::int32_t>(arg("u_indices"));
    auto i_indptr = a.array<std::int64_t>(arg("i_indptr"));
    auto i_indices = a.array<std::int32_t>(arg("i_indices"));
    LightgcnSettings s;
    s.n_users = a.usize(arg("n_users"));
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.k_layers = a.usize(arg("k_layers"));
    s.learning_rate = a.f32(arg("learning_rate"));
    s.lambda = a.f32(arg("lambda_"));
    // The three ssl settings are passed through as floats, with no range check here.
    s.ssl_ratio = a.f32(arg("ssl_ratio"));
    s.ssl_temp = a.f32(arg("ssl_temp"));
    s.ssl_weight = a.f32(arg("ssl_weight"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));

    const auto up = u_indptr.flat();
    const auto ux = u_indices.flat();
    const auto ip = i_indptr.flat();
    const auto ix = i_indices.flat();
    LightgcnModel m = a.work([&] { return lightgcn_train(up, ux, ip, ix, s); });
    // Shaped n_users x factors and n_items x factors from the settings, users first in the
    // returned tuple.
    Ref users = array2d(std::move(m.users), s.n_users, s.factors);
    Ref items = array2d(std::move(m.items), s.n_items, s.factors);
    return tuple_of(users, items);
}

}  // namespace lodven::py
