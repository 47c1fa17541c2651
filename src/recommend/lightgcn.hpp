// LightGCN (He et al. 2020, "LightGCN: Simplifying and Powering Graph
// Convolution Network for Recommendation") with the optional self-supervised
// term of SGL (Wu et al. 2021, "Self-supervised Graph Learning for
// Recommendation"): base embeddings are propagated K times over the
// symmetrically normalised user-item graph and averaged; a BPR sample per user
// and, optionally, an InfoNCE loss between two edge-dropped views give the
// gradients, which flow back through the same propagation (the normalised
// adjacency is symmetric) to one Adam step per epoch.
//
// Everything here is Python-free and may run inside a pool task (the
// cross-validation driver trains from its configuration tasks). With verbose
// off nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common.hpp"

namespace lodven {

// Both sides of the same edges: user-major rows of item ids and item-major
// rows of user ids, with the degrees the propagation normalises by.
struct GraphView {
    std::span<const std::int64_t> u_indptr;   // n_users + 1 offsets into u_indices
    std::span<const std::int32_t> u_indices;  // item ids, each row ascending
    std::span<const std::int64_t> i_indptr;   // n_items + 1 offsets into i_indices
    std::span<const std::int32_t> i_indices;  // user ids
    std::span<const float> user_degree;       // n_users
    std::span<const float> item_degree;       // n_items
};

// A graph that owns its vectors (the edge-dropped views).
struct OwnedGraph {
    Vec<std::int64_t> u_indptr;
    Vec<std::int32_t> u_indices;
    Vec<std::int64_t> i_indptr;
    Vec<std::int32_t> i_indices;
    Vec<float> user_degree;
    Vec<float> item_degree;
    GraphView view() const {
        return {u_indptr, u_indices, i_indptr, i_indices, user_degree, item_degree};
    }
};

// A user table and an item table of `factors` values per row, row-major.
struct EmbeddingPair {
    Vec<float> users;  // n_users x factors
    Vec<float> items;  // n_items x factors
};

// The mean of layers 0 .. K, layer l+1 being the normalised neighbour sums of
// layer l (weights 1/sqrt(d_u) * 1/sqrt(d_i), 0 for a zero degree). Each
// element's sum runs in the row's entry order (result independent of the pool
// size). factors = 0 with k_layers >= 1, an id or offset outside its array
// is an internal failure.
EmbeddingPair lightgcn_propagate(std::span<const float> users, std::span<const float> items,
                                 const GraphView& g, std::size_t factors, std::size_t n_users,
                                 std::size_t n_items, std::size_t k_layers);

// One view: every edge of the user-major side is kept when ssl_ratio <= v for
// its own draw v = next_unit_f32 of one stream (state `seed`); the item side
// is rebuilt from the kept edges, each item's users ascending.
OwnedGraph lightgcn_drop_edges(std::span<const std::int64_t> u_indptr,
                               std::span<const std::int32_t> u_indices, std::size_t n_users,
                               float ssl_ratio, std::size_t n_items, std::uint64_t seed);

struct SslLoss {
    Vec<float> g1;     // d loss / d z1, n x factors
    float loss = 0.f;  // sum over all anchors
    Vec<float> g2;     // d loss / d z2, n x factors
};

// InfoNCE between two views of the same n rows, negatives from the anchor's
// batch of 512 consecutive rows: for anchor a, s_ab = <z1_a, z2_b> / temp and
// loss_a = -ln(exp(s_aa) / sum_b exp(s_ab)), computed with the row maximum
// subtracted so that large similarities do not overflow.
SslLoss lightgcn_ssl_loss(std::span<const float> z1, std::span<const float> z2,
                          std::size_t factors, float ssl_temp, std::size_t n);

struct LightgcnSettings {
    std::size_t n_users = 0;
    std::size_t n_items = 0;
    std::size_t factors = 0;
    std::size_t k_layers = 0;
    float learning_rate = 0.f;
    float lambda = 0.f;
    float ssl_ratio = 0.f;
    float ssl_temp = 0.f;
    float ssl_weight = 0.f;
    std::size_t iterations = 0;
    std::uint64_t seed = 0;
    bool verbose = false;
};

// The layer-0 (base) embeddings after training: the model as cross-validation
// scores it.
struct LightgcnModel {
    Vec<float> users;  // n_users x factors
    Vec<float> items;  // n_items x factors
};

// Trains from the two sides of the interaction graph (`i_*` the transpose of
// `u_*`). Offsets outside their arrays are an internal failure; ids outside
// 0 .. n_items-1 (in u_indices) or 0 .. n_users-1 (in i_indices) raise
// ValueError before any work.
LightgcnModel lightgcn_train(std::span<const std::int64_t> u_indptr,
                             std::span<const std::int32_t> u_indices,
                             std::span<const std::int64_t> i_indptr,
                             std::span<const std::int32_t> i_indices, const LightgcnSettings& s);

}  // namespace lodven
