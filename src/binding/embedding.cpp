// Entry points of the neighbour graph and the embedding: NN-Descent k-NN
// graphs and PaCMAP.
#include "frame.hpp"

#include <fmt/format.h>

#include "nn_descent.hpp"
#include "pacmap.hpp"

namespace lodven::py {

LODVEN_FUNCTION(nn_descent_build, Lock::released,
                "nn_descent_build(data, k, max_iters=12, delta=0.001, seed=42)",
                "Build an approximate k-NN graph using NN-Descent.\n\n"
                "Returns (indices, distances) as numpy arrays of shape (n, k).") {
    auto data = a.array<float, 2>(arg("data"));
    const std::uint64_t k = a.usize(arg("k"));
    const std::uint64_t max_iters = a.usize(arg("max_iters"));
    const float delta = a.f32(arg("delta"));
    const std::uint64_t seed = a.usize(arg("seed"));
    const std::size_t n = data.rows(), d = data.cols();
    if (n < 2) value_error("Need at least 2 data points.");
    if (k == 0 || k >= n) value_error(fmt::format("k must be in [1, {}), got {}", n, k));
    // Read row-major: Fortran order is refused, never read as its transpose.
    if (!data.is_flat()) value_error("Input array must be C-contiguous.");
    check_point_count(n);
    KnnGraph g = a.work([&] {
        return build_knn_graph(data.data(), n, d, static_cast<std::size_t>(k), delta, max_iters, seed);
    });
    Ref indices = array2d(std::move(g.indices), n, g.k);
    Ref distances = array2d(std::move(g.distances), n, g.k);
    return tuple_of(indices, distances);
}

// The pool works with the interpreter lock held; worker tasks never touch
// Python objects.
LODVEN_FUNCTION(pacmap_fit, Lock::held,
                "pacmap_fit(data, n_components=2, n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, "
                "num_iters=450, lr=1.0, seed=42)",
                "") {
    auto data = a.array<float, 2>(arg("data"));
    PacmapParams p;
    const std::uint64_t n_components = a.usize(arg("n_components"));
    const std::uint64_t n_neighbors = a.usize(arg("n_neighbors"));
    p.mn_ratio = a.f32(arg("mn_ratio"));
    p.fp_ratio = a.f32(arg("fp_ratio"));
    p.num_iters = a.usize(arg("num_iters"));
    p.lr = a.f32(arg("lr"));
    p.seed = a.usize(arg("seed"));
    const std::size_t n = data.rows(), d = data.cols();
    if (n < 3) value_error("PaCMAP requires at least 3 data points.");
    if (n_components == 0) value_error("n_components must be >= 1.");
    if (!data.is_flat()) value_error("Input array must be C-contiguous.");
    // Refused here rather than failing inside: no neighbours leave no
    // k-th neighbour distance to sample mid-near pairs around, and an
    // embedding wider than min(n, d) has no PCA or random start to read.
    if (n_neighbors == 0) value_error("n_neighbors must be >= 1.");
    if (n_components > std::min(n, d))
        value_error(fmt::format("n_components must be <= min(n_samples, n_features) = {}, got {}",
                                std::min(n, d), n_components));
    check_point_count(n);
    p.n_components = static_cast<std::size_t>(n_components);
    p.n_neighbors = static_cast<std::size_t>(n_neighbors);
    Vec<float> y = a.work([&] { return pacmap_embed(data.data(), n, d, p); });
    return array2d(std::move(y), n, p.n_components);
}

}  // namespace lodven::py
