// PaCMAP embedding (Wang, Huang, Rudin & Shaposhnik 2021, "Understanding how
// dimension reduction tools work"): three kinds of point pairs are drawn
// once -- near pairs from a k-NN graph (NN-Descent), mid-near pairs at a
// moderate distance and further pairs at random -- and the embedding then
// follows Adam steps along the gradient of a pair loss whose per-kind
// weights follow a three-phase schedule.
//
// Every step is a pure function of the arguments: the samplers draw from one
// XorShift64 stream per point, the gradient of a point reads the embedding as
// it stood at the start of the iteration and writes only its own row, and the
// Adam step is element-wise. So the thread count changes nothing (the PCA
// start's decomposition is Eigen's, single-threaded). Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven {

// The settings of one embedding, every one set by the caller (the binding
// passes each argument; the defaults are those of its text signature).
struct PacmapParams {
    std::size_t n_components = 0;
    std::size_t n_neighbors = 0;
    float mn_ratio = 0.0f;
    float fp_ratio = 0.0f;
    std::uint64_t num_iters = 0;
    float lr = 0.0f;
    std::uint64_t seed = 0;
};

// Embeds the row-major n x d float32 `data` into n x n_components values
// (row-major). The caller has checked n >= 3, 1 <= n_components <= min(n, d)
// and n_neighbors >= 1 (internal failures otherwise). Pair counts and buffers
// that cannot be allocated raise MemoryError. Parallel on the pool.
Vec<float> pacmap_embed(const float* data, std::size_t n, std::size_t d, const PacmapParams& p);

namespace pacmap_detail {

// The pieces below, exposed for tests.

// The phase weights of iteration `it` with phase boundaries p1 <= p2.
struct PhaseWeights {
    float near, mid_near, further;
};
PhaseWeights phase_weights(std::uint64_t it, std::uint64_t p1, std::uint64_t p2);

// Phase boundaries of `num_iters` iterations: 0.22 and 0.5 of it in float32,
// truncated.
void phase_bounds(std::uint64_t num_iters, std::uint64_t& p1, std::uint64_t& p2);

// The step size of Adam step t (1-based): sqrt(1 - 0.999^t) * lr / (1 - 0.9^t).
float adam_step_size(std::uint64_t it, float lr);

// Pairs per point of a kind: ratio * k_nb in float32, truncated, at least 1.
std::uint64_t pairs_per_point(float ratio, std::size_t k_nb);

// The start of the optimisation: n x c values.
Vec<float> pca_start(const float* data, std::size_t n, std::size_t d, std::size_t c);
Vec<float> random_start(std::size_t n, std::size_t c);

}  // namespace pacmap_detail

}  // namespace lodven
