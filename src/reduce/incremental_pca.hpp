// Incremental PCA (Ross, Lim, Lin & Yang 2008): the running mean, the
// principal axes and their singular values are updated batch by batch from
// the stacked matrix [S V^T; batch - batch mean; mean correction], so data
// larger than memory can be fitted one batch at a time. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.hpp"

namespace lodven {

class IncrementalPca {
public:
    // Zero-filled mean, axes and singular values; no value is refused (a
    // size whose buffers cannot be allocated raises MemoryError).
    IncrementalPca(std::uint64_t n_components, std::uint64_t n_features);

    // Folds the row-major rows x cols batch into the model. cols must equal
    // n_features (ValueError "Feature dimension mismatch."); an empty batch
    // changes nothing; n_features == 0 is an internal failure. A failed
    // decomposition raises ValueError "SVD failed to converge". The model
    // changes only when the call succeeds.
    void partial_fit(const float* data, std::size_t rows, std::size_t cols);

    std::uint64_t n_components() const { return n_components_; }
    std::uint64_t n_features() const { return n_features_; }
    std::uint64_t n_samples_seen() const { return n_samples_seen_; }
    const Vec<float>& mean() const { return mean_; }                        // n_features
    const Vec<float>& components() const { return components_; }            // n_components x n_features, row-major
    const Vec<float>& singular_values() const { return singular_values_; }  // n_components

private:
    std::uint64_t n_components_;
    std::uint64_t n_features_;
    std::uint64_t n_samples_seen_ = 0;
    Vec<float> mean_;
    Vec<float> components_;
    Vec<float> singular_values_;
};

// The sign rule of the incremental model: the row is negated when its first
// strictly largest magnitude (scanning from 0 with a best of 0.0, so a NaN
// never wins and a row of zeros and NaNs keeps position 0) is negative.
// Unlike the batch fit's rule, ties go to the earlier position.
void normalize_first_largest_sign(float* row, std::size_t d);

}  // namespace lodven
