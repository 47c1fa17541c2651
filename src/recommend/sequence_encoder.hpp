// The transformer encoder of the two sequence models (SASRec: Kang & McAuley
// 2018, causal attention with optional day-gap rows; BERT4Rec: Sun et al.
// 2019, full attention over a window with mask tokens).
//
// Only the item, positional and time tables are trained (by the trainers'
// closed-form row updates); the transformer layers keep their seeded random
// values. Every sum of the forward pass runs in ascending index order in
// float32 with separate multiply and add, so the wide path (AVX2, mul then
// add, no FMA) gives the same bits as the portable one.
//
// The tables are shared by parallel SGD tasks: the forward pass reads their
// rows with relaxed atomic loads (sequence.hpp); the layers are read-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_reduce.h>

#include "common.hpp"
#include "pool.hpp"
#include "sequence.hpp"
#include "writer.hpp"

namespace lodven {

enum class Attention { Causal, Full };

struct TransformerBlock {
    Vec<float> wq, wk, wv;  // f x f, row-major
    Vec<float> w1, b1;      // f rows x 4f columns, 4f
    Vec<float> w2, b2;      // 4f rows x f columns, f
    Vec<float> ln1_gamma, ln1_beta, ln2_gamma, ln2_beta;  // f each
};

struct SeqEncoderParams {
    std::size_t factors = 0;
    std::size_t item_rows = 0;  // R
    std::size_t max_seq = 0;    // rows of pos_table
    std::size_t time_rows = 0;  // rows of time_table (0 when absent)
    Vec<float> item_table;      // R x f
    Vec<float> pos_table;       // max_seq x f; row r is added r places before the last input
    std::optional<Vec<float>> time_table;  // time_rows x f
    Vec<TransformerBlock> layers;
};

// Seeded tables (gaussian_vector with scale sqrt(1/f)): items from seed + 1,
// positions from seed + 3, layer l from a running base that starts at
// seed + 3 (wq +10l+13, wk +20l+27, wv +30l+42, w1 +40l+58, then the base
// moves by 50l+75 and w2 takes it), the time table from seed + 100. All sums
// wrap modulo 2^64. Sizes are overflow-checked.
SeqEncoderParams init_seq_encoder(std::size_t item_rows, std::size_t factors, std::size_t n_layers,
                                  std::size_t max_seq, std::uint64_t seed,
                                  std::optional<std::size_t> time_rows);

// Buffers of one task's passes, grown on demand and reused window after window.
struct EncoderScratch {
    Vec<float> x, xq, q, k, kt, v, s, a, h1, u, out;
    Vec<std::size_t> query_rows;
    Vec<std::size_t> time_rows;  // the caller's: one time row per input
    Vec<std::uint8_t> flags;     // the caller's: wanted output rows
};

// Y = X W for X of n rows x kd (row stride ldx) and W of kd rows x m (row
// stride ldw): Y[i] starts at `init` (m values, or zeros when null) and gains
// X[i][j] * W[j] for j = 0 .. kd-1 in order. Y has row stride ldy.
void encoder_project(const float* x, std::size_t n, std::size_t kd, std::size_t ldx,
                     const float* w, std::size_t ldw, std::size_t m, const float* init, float* y,
                     std::size_t ldy);

// y = init (or zeros) plus coef[j] * W[j] for j = 0 .. kd-1 in order, where a
// coefficient exactly equal to 0 is skipped.
void encoder_combine(const float* coef, std::size_t kd, const float* w, std::size_t ldw,
                     std::size_t m, const float* init, float* y);

// The forward pass over n = tokens.size() tokens (1 <= n <= max_seq), oldest
// first. Input p is item_table[t_p] + pos_table[n-1-p] (+ time_table[time_rows[p]]
// when time_rows is not empty). Returns n output rows of f values (row-major,
// inside `scratch`). When `wanted` is not empty only the rows p with
// wanted[p] != 0 are computed in the last layer; the others hold unspecified
// values. A token or time row outside its table is an internal failure.
std::span<const float> encoder_forward(const SeqEncoderParams& p,
                                       std::span<const std::uint64_t> tokens, Attention attention,
                                       std::span<const std::size_t> time_rows,
                                       EncoderScratch& scratch,
                                       std::span<const std::uint8_t> wanted = {});

// The portable path of the two kernels, whatever the CPU (for tests).
namespace encoder_portable {
void project(const float* x, std::size_t n, std::size_t kd, std::size_t ldx, const float* w,
             std::size_t ldw, std::size_t m, const float* init, float* y, std::size_t ldy);
void combine(const float* coef, std::size_t kd, const float* w, std::size_t ldw, std::size_t m,
             const float* init, float* y);
}  // namespace encoder_portable

}  // namespace lodven

// ---------------------------------------------------------------------------
// The epoch loop the two trainers share.
// ---------------------------------------------------------------------------


namespace lodven {

// What one task of an epoch adds up: trained samples and their loss.
struct EpochTally {
    std::uint64_t count = 0;
    double loss = 0.0;
};

// For e = 0 .. iterations-1: step(i, e, lr_e, scratch, tally) for every
// sequence index i in one parallel loop (ascending indices within a task),
// then, when verbose, "{title} iter {:>3}/{} | loss={:.4} | {:.2}s". The
// partition of the indices is fixed, so the printed loss is the same for
// every pool size when training is.
template <class Step>
void run_sequence_epochs(const char* title, std::size_t n_sequences, std::size_t iterations,
                         float learning_rate, bool verbose, Step&& step) {
    using clock = std::chrono::steady_clock;
    tbb::enumerable_thread_specific<EncoderScratch, MiAllocator<EncoderScratch>> scratch;
    constexpr std::size_t kGrain = 16;
    for (std::size_t e = 0; e < iterations; ++e) {
        const auto start = clock::now();
        const float lr_e = decayed_rate(learning_rate, e);
        auto body = [&](const tbb::blocked_range<std::size_t>& r, EpochTally t) {
            EncoderScratch& sc = scratch.local();
            for (std::size_t i = r.begin(); i < r.end(); ++i) step(i, e, lr_e, sc, t);
            return t;
        };
        auto join = [](EpochTally a, const EpochTally& b) {
            a.count += b.count;
            a.loss += b.loss;
            return a;
        };
        EpochTally total;
        if (n_sequences <= kGrain) {
            total = body(tbb::blocked_range<std::size_t>(0, n_sequences), total);
        } else {
            total = in_pool([&] {
                return tbb::parallel_deterministic_reduce(
                    tbb::blocked_range<std::size_t>(0, n_sequences, kGrain), EpochTally{}, body,
                    join, tbb::simple_partitioner());
            });
        }
        if (verbose) {
            const double secs = std::chrono::duration<double>(clock::now() - start).count();
            const double mean = total.loss / static_cast<double>(std::max<std::uint64_t>(total.count, 1));
            stdout_write(fmt::format("{} iter {:>3}/{} | loss={} | {}s\n", title, e + 1, iterations,
                                     num_fixed(mean, 4), num_fixed(secs, 2)));
        }
    }
}

}  // namespace lodven
