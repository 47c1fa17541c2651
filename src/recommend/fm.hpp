// Second-order factorisation machines (Rendle 2010) for binary
// classification over sparse binary features:
//   logit = w0 + sum_j w_j + 1/2 sum_f ((sum_j v_jf)^2 - sum_j v_jf^2),
// the sums over a sample's active features (repeats included), in O(k n)
// per sample. Training is SGD on the log loss with samples drawn with
// replacement, one task per pool thread, the parameters shared lock-free
// (kernels.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"

namespace lodven {

struct FmSettings {
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::size_t factors = 0;
    float learning_rate = 0.f;
    float regularization = 0.f;
    std::size_t iterations = 0;  // epochs
    std::uint64_t seed = 0;
    bool verbose = false;
};

struct FmModel {
    float w0 = 0.f;
    Vec<float> w;  // n_features
    Vec<float> v;  // n_features x factors, row-major
};

// Trains on samples `indptr` / `indices` (feature ids) with labels `y`
// (0 or 1). Streams: v from `seed`, task t of epoch e from seed + e + 100 t;
// n_samples / T + 1 draws per task. Bit-for-bit reproducible with one pool
// thread.
//
// ValueError before training for a feature id outside 0 .. n_features-1 in a
// row whose offsets are in order (rows 0 .. n_samples-1). InternalFailure
// while sampling: n_samples = 0, a drawn sample missing from `y` or
// `indptr`, or offsets outside `indices`.
FmModel fm_train(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                 std::span<const float> y, const FmSettings& s);

namespace fm_detail {

// The steps fm_train_with runs.
enum class Steps {
    chosen,   // fm_train's: the padded rows where padded_steps(k), else element by element
    element,  // element by element: in place for a lone task, on shared rows for several
    shared,   // element by element on shared rows, even for a lone task
};

// Whether the padded steps serve k factors on this CPU: AVX2 and FMA, and at
// most 9 vectors of 8 a row with w_j after v_j (k / 8 + 1 <= 9: k <= 71).
bool padded_steps(std::size_t k);

// fm_train with T tasks per epoch (fm_train passes the pool's thread count)
// on the steps given. With T = 1 every choice must give the same bits.
FmModel fm_train_with(std::span<const std::int64_t> indptr, std::span<const std::int32_t> indices,
                      std::span<const float> y, const FmSettings& s, std::size_t T, Steps steps);

}  // namespace fm_detail

// Probabilities of samples 0 .. n_samples-1 (no clipping), in parallel.
// `v` holds rows of `factors` values. InternalFailure for missing offsets,
// offsets outside `indices`, a feature id outside 0 .. len(w)-1, or a v row
// past its end.
Vec<float> fm_predict_rows(std::span<const std::int64_t> indptr,
                           std::span<const std::int32_t> indices, float w0,
                           std::span<const float> w, std::span<const float> v,
                           std::size_t factors, std::size_t n_samples);

}  // namespace lodven
