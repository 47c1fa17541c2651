// Approximate k-nearest-neighbour graphs by NN-Descent (Dong, Moses & Li 2011,
// "Efficient k-nearest neighbor graph construction for generic similarity
// measures"): every point starts from k random neighbours; each iteration
// compares, around every point, the pairs among its neighbours and reverse
// neighbours (a neighbour of a neighbour is likely a neighbour) and offers
// each pair to both points' lists, until an iteration changes almost nothing.
//
// Distances are the squared Euclidean distances of distance.hpp, in their
// fixed block order, never square-rooted. The graph is a pure function of
// (data, k, max_iters, delta, seed): every random stream belongs to one point,
// the parallel phases only read shared state, and every change to the
// neighbour lists happens in one sequential order (proposing point ascending,
// then the order the proposals were made), so the thread count changes
// nothing. Python-free: pointers and sizes in, plain buffers out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven {

// The index of an empty slot of a graph row (-1 read as int32).
inline constexpr std::uint32_t kNoNeighbour = 0xFFFFFFFFu;

// Point ids are 32-bit: at most this many points.
inline constexpr std::size_t kMaxPoints = 0xFFFFFFFFu;

struct KnnGraph {
    std::size_t n = 0, k = 0;
    Vec<std::uint32_t> indices;  // n x k, row-major; kNoNeighbour in an empty slot
    Vec<float> distances;        // n x k, ascending per row (stable); +inf in an empty slot
};

// ValueError when n points do not fit 32-bit ids.
void check_point_count(std::size_t n);

// The k-NN graph of the n x d row-major float32 `data` (n * d values).
// Requires n >= 2 and k <= n - 1 (an internal failure otherwise; k = 0 gives
// an empty graph). Iterations stop once one inserts at most
// T = (delta * n) * k entries (float32, truncated, saturating) or after
// max_iters. A row holding a NaN distance among two or more entries cannot be
// ordered: an internal failure. Parallel on the pool.
KnnGraph build_knn_graph(const float* data, std::size_t n, std::size_t d, std::size_t k,
                         float delta, std::uint64_t max_iters, std::uint64_t seed);

// float32 x converted to an unsigned 64-bit count by truncation toward zero:
// negative or NaN gives 0, beyond the range 2^64 - 1.
std::uint64_t saturating_count(float x);

}  // namespace lodven
