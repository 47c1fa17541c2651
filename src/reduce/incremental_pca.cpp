#include "incremental_pca.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "linalg.hpp"
#include "pca.hpp"
#include "pool.hpp"

namespace lodven {

namespace {

// n_features, once the state's tables (mean, components, singular values)
// are known to fit together: a MemoryError before any of them is filled.
std::uint64_t state_fits(std::uint64_t n_components, std::uint64_t n_features) {
    const std::size_t values =
        checked_add(checked_mul(n_components, n_features), checked_add(n_features, n_components));
    ensure_memory_for(checked_mul(values, sizeof(float)));
    return n_features;
}

}  // namespace

IncrementalPca::IncrementalPca(std::uint64_t n_components, std::uint64_t n_features)
    : n_components_(n_components),
      n_features_(state_fits(n_components, n_features)),
      mean_(make_vec<float>(n_features)),
      components_(make_vec<float>(checked_mul(n_components, n_features))),
      singular_values_(make_vec<float>(n_components)) {}

void normalize_first_largest_sign(float* row, std::size_t d) {
    std::size_t p = 0;
    float best = 0.0f;
    for (std::size_t f = 0; f < d; ++f)
        if (std::fabs(row[f]) > best) {
            best = std::fabs(row[f]);
            p = f;
        }
    if (d > 0 && row[p] < 0.0f)
        for (std::size_t f = 0; f < d; ++f) row[f] = -row[f];
}

namespace {

// The `kk` leading singular values and right singular vectors of the
// stacked row-major v x d matrix m. With v >= d, through its Gram matrix:
// G = m^T m in float64 (the products of two float32 values are exact
// there), whose eigenvalues are the squared singular values and whose
// eigenvectors are the right singular vectors; only the kk leading ones are
// computed. An eigenvalue of G carries an error of about eps64 |G|, so a
// singular value s_i is off by about eps64 s_0^2 / s_i, below the float32
// rounding of m down to s_i ~ 1e-8 s_0: as accurate as the SVD of m, at a
// fraction of its work (a d x d reduction in place of a v x d one). When
// the eigensolver declines (non-finite data, a vector failing its residual
// test) the SVD of m runs instead and reports any failure.
std::variant<linalg::ThinSvd, linalg::SvdFailure> stacked_svd(const Vec<float>& m, std::size_t v,
                                                              std::size_t d, std::size_t kk) {
    if (v >= d && d > 0) {
        GramF64 gram = gram_f64(m.data(), v, d);
        linalg::SymmetricTop top;
        if (linalg::symmetric_top(gram.g.data(), d, gram.ld, kk, top)) {
            linalg::ThinSvd out;
            out.s = make_vec<float>(kk);
            for (std::size_t j = 0; j < kk; ++j)
                out.s[j] = static_cast<float>(std::sqrt(std::max(0.0, top.values[j])));
            out.v = std::move(top.vectors);
            return out;
        }
    }
    linalg::DenseMatrix cm(v, d);
    parallel_blocks(v, 512, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t f = 0; f < d; ++f) {
            float* col = cm.col(f);
            for (std::size_t i = r0; i < r1; ++i) col[i] = m[i * d + f];
        }
    });
    return linalg::thin_svd(std::move(cm), linalg::kSvdV);
}

}  // namespace

void IncrementalPca::partial_fit(const float* data, std::size_t rows, std::size_t cols) {
    const std::size_t d = n_features_, k = n_components_;
    if (cols != d) value_error("Feature dimension mismatch.");
    if (rows == 0) return;  // nothing to fold (a mean over no rows would be NaN)
    const std::uint64_t seen = n_samples_seen_;
    const std::uint64_t total = checked_add(seen, rows);

    // Batch mean, from float64 column sums.
    const Vec<double> sums = column_sums(data, rows, d);
    Vec<float> batch_mean = make_vec<float>(d);
    const double inv_b = 1.0 / static_cast<double>(rows);
    for (std::size_t j = 0; j < d; ++j) batch_mean[j] = static_cast<float>(sums[j] * inv_b);

    // Merged mean and the correction row sqrt(X b / (X + b)) (mu_old - mu_batch),
    // computed aside: the model is changed only after the decomposition.
    Vec<float> new_mean;
    Vec<float> correction;
    if (seen > 0) {
        const double x = static_cast<double>(seen), c = static_cast<double>(rows), t = x + c;
        const float f = static_cast<float>(std::sqrt(x * c / t));
        new_mean = make_vec<float>(d);
        correction = make_vec<float>(d);
        for (std::size_t j = 0; j < d; ++j) {
            new_mean[j] = static_cast<float>((c / t) * static_cast<double>(batch_mean[j]) +
                                             (x / t) * static_cast<double>(mean_[j]));
            correction[j] = (mean_[j] - batch_mean[j]) * f;
        }
    } else {
        new_mean = batch_mean;
    }

    // Stacked matrix, row-major: [diag(s) V^T (when fitted); batch - batch
    // mean; correction].
    const std::size_t head = seen > 0 ? k : 0;
    const std::size_t v_rows = checked_add(checked_add(head, rows), seen > 0 ? 1 : 0);
    Vec<float> m = make_vec<float>(checked_mul(v_rows, d));
    for (std::size_t j = 0; j < head; ++j)
        for (std::size_t f = 0; f < d; ++f)
            m[j * d + f] = singular_values_[j] * components_[j * d + f];
    parallel_blocks(rows, 512, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            const float* x = data + i * d;
            float* out = m.data() + (head + i) * d;
            for (std::size_t f = 0; f < d; ++f) out[f] = x[f] - batch_mean[f];
        }
    });
    if (seen > 0)
        for (std::size_t f = 0; f < d; ++f) m[(v_rows - 1) * d + f] = correction[f];

    const std::size_t kk = std::min({v_rows, k, d});
    auto res = stacked_svd(m, v_rows, d, kk);
    if (std::holds_alternative<linalg::SvdFailure>(res)) value_error("SVD failed to converge");
    const auto& svd = std::get<linalg::ThinSvd>(res);

    // New axes: the first kk right singular vectors, signs normalised.
    Vec<float> comps = make_vec<float>(components_.size());
    Vec<float> values = make_vec<float>(k);
    for (std::size_t j = 0; j < kk; ++j) {
        values[j] = svd.s[j];
        float* row = comps.data() + j * d;
        for (std::size_t f = 0; f < d; ++f) row[f] = svd.v(f, j);
        normalize_first_largest_sign(row, d);
    }

    mean_ = std::move(new_mean);
    n_samples_seen_ = total;
    components_ = std::move(comps);
    singular_values_ = std::move(values);
}

}  // namespace lodven
