// Entry points of the neighbour graph and the embedding: NN-Descent k-NN
// graphs and PaCMAP.
#include "frame.hpp"

#include <fmt/format.h>

#include "nn_descent.hpp"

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

}  // namespace lodven::py
