// Entry points of dimensionality reduction and neighbour search: PCA fit and
// projection, the incremental PCA model and the approximate nearest-neighbour
// index.
#include "frame.hpp"

#include <string>

#include <fmt/format.h>

#include "ann.hpp"
#include "incremental_pca.hpp"
#include "pca.hpp"

namespace lodven::py {
namespace {

// Aligned and C-contiguous with a data buffer (any empty array qualifies),
// or ValueError with `text`. Fortran order is refused, never read as its
// transpose.
template <class T, int ND>
void require_c_order(const ArrayIn<T, ND>& arr, const char* text) {
    // `info()` supplies the size, the alignment and contiguity flags, and the data pointer checked
    // below.
    const ArrayInfo& i = arr.info();
    // An empty array passes whatever its layout. A 3x5 Fortran-ordered array raises, while a 0x5
    // array passes, even with a null data pointer.
    if (i.size != 0 && !(i.aligned && i.c_contiguous && i.data != nullptr)) value_error(text);
}

// The shared message for the single-matrix inputs of `pca_fit`, `partial_fit`, the `AnnIndex`
// constructor and `kneighbors`.
constexpr const char* kInputNotC = "Input array must be C-contiguous.";

}  // namespace

LODVEN_FUNCTION(pca_fit, Lock::released, "pca_fit(data, n_components, svd_solver)",
                "Fit PCA on the input data matrix.\n\n"
                "1. Computes per-feature means and centers the data (parallel).\n"
                "2. Selects SVD solver: covariance trick, randomized SVD, or full SVD.\n"
                "3. Returns the top `n_components` principal components plus diagnostics.") {
    auto data = a.array<float, 2>(arg("data"));
    const std::uint64_t n_components = a.usize(arg("n_components"));
    const std::string solver = a.string(arg("svd_solver"));
    const std::size_t n = data.rows(), d = data.cols();
    // Checked before the layout check, so `compute_pca` never receives an empty matrix.
    // `n_components` is not bounded here.
    if (n == 0 || d == 0) value_error("Input data must have at least one sample and one feature.");
    require_c_order(data, kInputNotC);
    // A raw pointer with `n` and `d` is enough only because of the C-order check: row i starts at
    // element i*d.
    PcaResult r = a.work([&] { return compute_pca(data.data(), n, d, n_components, solver); });
    // The shape is taken from the result's `k` and `d`, not from `n_components`, so the returned
    // rows follow what `compute_pca` kept.
    Ref components = array2d(std::move(r.components), r.k, r.d);
    Ref variance = array(std::move(r.explained_variance));
    Ref ratio = array(std::move(r.explained_variance_ratio));
    Ref values = array(std::move(r.singular_values));
    Ref mean = array(std::move(r.mean));
    return tuple_of(components, variance, ratio, values, mean);
}

LODVEN_FUNCTION(pca_transform, Lock::released, "pca_transform(data, mean, components)",
                "Transform data using pre-computed PCA components and mean.\n\n"
                "Returns the projected data: (X - mean) @ components.T") {
    auto data = a.array<float, 2>(arg("data"));
    auto mean = a.array<float, 1>(arg("mean"));
    auto components = a.array<float, 2>(arg("components"));
    // The output has shape (n, k). For example, 100x20 data with 5x20 components gives 100x5.
    const std::size_t n = data.rows(), d = data.cols(), k = components.rows();
    // Only the feature count of `components` is compared here. The length of `mean` is passed
    // along as `mean.size()` for `pca_project` to use.
    if (components.cols() != d)
        value_error(fmt::format("Components have {} features but data has {}.", components.cols(), d));
    require_c_order(data, "Data array must be C-contiguous.");
    require_c_order(mean, "Mean array must be C-contiguous.");
    require_c_order(components, "Components array must be C-contiguous.");
    Vec<float> y = a.work([&] {
        return pca_project(data.data(), n, d, mean.data(), mean.size(), components.data(), k);
    });
    return array2d(std::move(y), n, k);
}

// ---------------------------------------------------------------------------
// KernIncrementalPCA
// ---------------------------------------------------------------------------

LODVEN_CLASS(KernIncrementalPCA, ::lodven::IncrementalPca, Lock::held_serial,
             "KernIncrementalPCA(n_components, n_features)") {
    const std::uint64_t n_components = a.usize(arg("n_components"));
    const std::uint64_t n_features = a.usize(arg("n_features"));
    // The model is returned by value as the new object's state. Both sizes come straight from the
    // arguments.
    return IncrementalPca(n_components, n_features);
}

// Declared with exclusive access, unlike `kneighbors`' shared access, because it changes the state
// that the getters read.
LODVEN_METHOD(KernIncrementalPCA, partial_fit, Access::exclusive, Lock::held,
              "partial_fit($self, data)") {
    auto data = a.array<float, 2>(arg("data"));
    // The width is checked before the layout. Any row count is let through, and an empty batch
    // also passes `require_c_order`.
    if (data.cols() != self.n_features()) value_error("Feature dimension mismatch.");
    require_c_order(data, kInputNotC);
    // Nothing is returned besides None. The model is updated in place inside `a.work`.
    a.work([&] { self.partial_fit(data.data(), data.rows(), data.cols()); });
    return none();
}

LODVEN_GETTER(KernIncrementalPCA, n_components) { return int_(self.n_components()); }
LODVEN_GETTER(KernIncrementalPCA, n_features) { return int_(self.n_features()); }
LODVEN_GETTER(KernIncrementalPCA, n_samples_seen) { return int_(self.n_samples_seen()); }
// The local vector owns its data, so the returned array does not alias the model's state, which
// later `partial_fit` calls change. The reshape expects n_components * n_features values.
LODVEN_GETTER(KernIncrementalPCA, components) {
    Vec<float> copy = self.components();
    return array2d(std::move(copy), self.n_components(), self.n_features());
}
LODVEN_GETTER(KernIncrementalPCA, singular_values) {
    Vec<float> copy = self.singular_values();
    return array(std::move(copy));
}
LODVEN_GETTER(KernIncrementalPCA, mean) {
    Vec<float> copy = self.mean();
    return array(std::move(copy));
}

// Registers the three size getters, `partial_fit` and the three array getters on the class.
LODVEN_CLASS_END(KernIncrementalPCA, LODVEN_CLASS_GETTER(KernIncrementalPCA, n_components),
                 LODVEN_CLASS_GETTER(KernIncrementalPCA, n_features),
                 LODVEN_CLASS_GETTER(KernIncrementalPCA, n_samples_seen),
                 LODVEN_CLASS_METHOD(KernIncrementalPCA, partial_fit),
                 LODVEN_CLASS_GETTER(KernIncrementalPCA, components),
                 LODVEN_CLASS_GETTER(KernIncrementalPCA, singular_values),
                 LODVEN_CLASS_GETTER(KernIncrementalPCA, mean));

// ---------------------------------------------------------------------------
// AnnIndex
// ---------------------------------------------------------------------------

LODVEN_CLASS(AnnIndex, ::lodven::AnnIndex, Lock::held,
             "AnnIndex(data, n_trees=10, leaf_size=30, seed=42)") {
    auto data = a.array<float, 2>(arg("data"));
    const std::uint64_t n_trees = a.usize(arg("n_trees"));
    const std::uint64_t leaf_size = a.usize(arg("leaf_size"));
    // The seed is read as an unsigned size; its default of 42 comes from the signature text.
    const std::uint64_t seed = a.usize(arg("seed"));
    require_c_order(data, kInputNotC);
    // The index is built inside `a.work` from the raw C-ordered buffer, and the finished index
    // becomes the object's value.
    return a.work([&] {
        return ::lodven::AnnIndex(data.data(), data.rows(), data.cols(), n_trees, leaf_size, seed);
    });
}

// Declared with shared access, in contrast to the exclusive `partial_fit`.
LODVEN_METHOD(AnnIndex, kneighbors, Access::shared, Lock::held,
              "kneighbors($self, queries, n_neighbors, search_k=None)") {
    auto queries = a.array<float, 2>(arg("queries"));
    const std::uint64_t n_neighbors = a.usize(arg("n_neighbors"));
    const std::optional<std::uint64_t> search_k = a.opt_usize(arg("search_k"));
    // The query width must equal the index's feature count before anything else is checked.
    if (queries.cols() != self.n_features()) value_error("Queries features mismatch");
    // An explicit `search_k`, even 0, replaces the default budget below. For example, 10
    // neighbours with 10 trees gives a default budget of 200.
    require_c_order(queries, kInputNotC);
    // The default budget: 2 * n_neighbors * trees, wrapping.
    const std::uint64_t budget =
        search_k ? *search_k : 2 * n_neighbors * static_cast<std::uint64_t>(self.n_trees());
    const std::size_t q = queries.rows();
    // `len` is the element count of each q x n_neighbors result, computed with `checked_mul`.
    const std::size_t len = checked_mul(q, n_neighbors);
    // Both results, before either is filled.
    ensure_memory_for(checked_mul(len, sizeof(std::uint32_t) + sizeof(float)));
    // Both buffers are allocated here, and `kneighbors` fills them through raw pointers.
    Vec<std::uint32_t> indices = make_vec<std::uint32_t>(len);
    Vec<float> distances = make_vec<float>(len);
    a.work([&] {
        self.kneighbors(queries.data(), q, n_neighbors, budget, indices.data(), distances.data());
    });
    // Both buffers are reshaped to (q, n_neighbors), indices first and distances second.
    Ref idx = array2d(std::move(indices), q, n_neighbors);
    Ref dist = array2d(std::move(distances), q, n_neighbors);
    return tuple_of(idx, dist);
}

// Only `kneighbors` is registered; the class has no getters.
LODVEN_CLASS_END(AnnIndex, LODVEN_CLASS_METHOD(AnnIndex, kneighbors));

}  // namespace lodven::py
