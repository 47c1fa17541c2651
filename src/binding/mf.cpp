// Entry points of the SGD factor models (BPR, SVD, SVD++, factorisation
// machines) and of NMF: training, and the machines' prediction.
#include "frame.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "bpr.hpp"
#include "fm.hpp"
#include "nmf.hpp"
#include "sgd.hpp"
#include "svd.hpp"

namespace lodven::py {
namespace {

// SGD with too large a step overflows to infinity and then NaN. From finite
// inputs that is a failure, not a model: it is reported instead of returned.
void check_converged(bool inputs_finite, std::initializer_list<std::span<const float>> parts) {
    // When the learning rate, the regularization or the data is itself NaN or infinite, non-finite
    // factors are an expected outcome and not a divergence, so the parts are not scanned at all.
    if (!inputs_finite) return;  // non-finite input gives what it gives
    for (auto p : parts)
        if (!all_finite(p))
            value_error("training diverged: the model holds NaN or infinite values; use a "
                        "smaller learning_rate");
}

// std::isfinite is false for NaN and for both infinities, so one call rejects all three non-finite
// kinds of setting.
bool finite(float x) { return std::isfinite(x); }

}  // namespace

// BPR trains on implicit interactions only: indptr and indices give each user's items and there is
// no data array; the result is (user factors n_users × factors, item factors n_items × factors).
LODVEN_FUNCTION(bpr_fit_implicit, Lock::released,
                "bpr_fit_implicit(indptr, indices, n_users, n_items, factors, learning_rate, "
                "regularization, iterations, seed, verbose)",
                "") {
    auto indptr = a.array<std::int64_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    BprSettings s;
    s.n_users = a.usize(arg("n_users"));
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.learning_rate = a.f32(arg("learning_rate"));
    s.regularization = a.f32(arg("regularization"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));
    // The flat blocks are taken only after every argument has been converted, so a bad scalar is
    // reported before any layout problem of the arrays.
    const auto ip = indptr.flat();
    const auto ix = indices.flat();
    // The spans ip and ix point into indptr and indices, which stay alive as locals until the
    // training returns; the settings are captured by reference and only read.
    BprModel m = a.work([&] { return bpr_train(ip, ix, s); });
    // Only the two step settings decide whether the check runs: with no rating values there is no
    // input that could legitimately carry NaN into the factors.
    check_converged(finite(s.learning_rate) && finite(s.regularization),
                    {m.user_factors, m.item_factors});
    // The vectors are moved into the result arrays and are not touched afterwards; the shape is
    // rows × factors with the counts given by the caller.
    Ref uf = array2d(std::move(m.user_factors), s.n_users, s.factors);
    Ref itf = array2d(std::move(m.item_factors), s.n_items, s.factors);
    return tuple_of(uf, itf);
}

namespace {

// svd_fit and svdpp_fit: the same eleven arguments in the same order, the
// same engine call and checks; the SVD++ model adds its implicit factors.
#define LODVEN_SVD_SIGNATURE(NAME)                                                             \
    #NAME "(indptr, indices, data, n_users, n_items, factors, learning_rate, regularization, " \
          "iterations, seed, verbose)"

// Sig is the signature object of the calling entry point, so Sig.index resolves each argument name
// in that entry's own order; Train is the engine, and Model chooses the result shape at compile
// time.
template <class Model, const auto& Sig, class Train>
Ref fit_biased_mf(Args& a, Train train) {
    auto indptr = a.array<std::int64_t>(Sig.index("indptr"));
    auto indices = a.array<std::int32_t>(Sig.index("indices"));
    auto data = a.array<float>(Sig.index("data"));
    SvdSettings s;
    s.n_users = a.usize(Sig.index("n_users"));
    s.n_items = a.usize(Sig.index("n_items"));
    s.factors = a.usize(Sig.index("factors"));
    s.learning_rate = a.f32(Sig.index("learning_rate"));
    s.regularization = a.f32(Sig.index("regularization"));
    s.iterations = a.usize(Sig.index("iterations"));
    s.seed = a.usize(Sig.index("seed"));
    s.verbose = a.boolean(Sig.index("verbose"));
    const auto ip = indptr.flat();
    const auto ix = indices.flat();
    const auto dt = data.flat();
    Model m = a.work([&] { return train(ip, ix, dt, s); });
    // Here the ratings count as input too: a NaN or infinite rating in dt may spread into the
    // factors by itself, and then no divergence is reported.
    const bool inputs_finite = finite(s.learning_rate) && finite(s.regularization) && all_finite(dt);
    // The biases are updated by the same steps as the factors, so they can overflow the same way
    // and are scanned with them.
    check_converged(inputs_finite, {m.user_factors, m.item_factors, m.user_biases, m.item_biases});
    Ref uf = array2d(std::move(m.user_factors), s.n_users, s.factors);
    Ref itf = array2d(std::move(m.item_factors), s.n_items, s.factors);
    Ref ub = array(std::move(m.user_biases));
    Ref ib = array(std::move(m.item_biases));
    Ref mu = float_(static_cast<double>(m.global_mean));
    // Only the SVD++ branch names y_factors; the discarded branch of if constexpr is never
    // instantiated, so SvdModel needs no such field.
    if constexpr (std::is_same_v<Model, SvdppModel>) {
        check_converged(inputs_finite, {m.y_factors});
        Ref yf = array2d(std::move(m.y_factors), s.n_items, s.factors);
        // SVD++ gives six values with the implicit factors third, after the item factors; plain
        // SVD gives five, ending in the global mean.
        return tuple_of(uf, itf, yf, ub, ib, mu);
    } else {
        return tuple_of(uf, itf, ub, ib, mu);
    }
}

}  // namespace

LODVEN_FUNCTION(svd_fit, Lock::released, LODVEN_SVD_SIGNATURE(svd_fit), "") {
    // sig is this entry's own signature, passed by reference as the template argument so its
    // argument positions are used.
    return fit_biased_mf<SvdModel, sig>(a, svd_train);
}

LODVEN_FUNCTION(svdpp_fit, Lock::released, LODVEN_SVD_SIGNATURE(svdpp_fit), "") {
    return fit_biased_mf<SvdppModel, sig>(a, svdpp_train);
}

// NMF takes no learning rate, and iterations comes before regularization here, unlike the SVD
// signature.
LODVEN_FUNCTION(nmf_fit, Lock::released,
                "nmf_fit(indptr, indices, data, n_users, n_items, factors, iterations, "
                "regularization, seed, verbose)",
                "") {
    auto indptr = a.array<std::int64_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    // The data arrive as float64 but the engine works on float32, hence the converted copy below.
    auto data = a.array<double>(arg("data"));
    NmfSettings s;
    s.n_users = a.usize(arg("n_users"));
    s.n_items = a.usize(arg("n_items"));
    s.factors = a.usize(arg("factors"));
    s.iterations = a.usize(arg("iterations"));
    s.regularization = a.f32(arg("regularization"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));
    const auto ip = indptr.flat();
    const auto ix = indices.flat();
    const auto dt = data.flat();
    // The values, rounded to float32, with the lock held.
    Vec<float> values = make_vec<float>(dt.size());
    // plain stays true only if the regularization is finite and non-negative and every rounded
    // value is finite and non-negative; for example a value of 1e39 rounds to float infinity,
    // clears plain, and so turns the divergence check off.
    bool plain = finite(s.regularization) && s.regularization >= 0.0f;
    for (std::size_t p = 0; p < dt.size(); ++p) {
        values[p] = static_cast<float>(dt[p]);
        plain = plain && std::isfinite(values[p]) && values[p] >= 0.0f;
    }
    // The engine reads the float32 copy, never the float64 input; the copy is made before the lock
    // is released.
    NmfModel m = a.work([&] { return nmf_train(ip, ix, values, s); });
    // Non-negative finite values keep every update finite unless the
    // products overflow; negative values may give NaN, returned as computed.
    check_converged(plain, {m.user_factors, m.item_factors});
    Ref w = array2d(std::move(m.user_factors), s.n_users, s.factors);
    Ref h = array2d(std::move(m.item_factors), s.n_items, s.factors);
    return tuple_of(w, h);
}

LODVEN_FUNCTION(fm_fit, Lock::released,
                "fm_fit(indptr, indices, y, n_samples, n_features, factors, learning_rate, "
                "regularization, iterations, seed, verbose)",
                "") {
    auto indptr = a.array<std::int64_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    auto y = a.array<float>(arg("y"));
    FmSettings s;
    s.n_samples = a.usize(arg("n_samples"));
    s.n_features = a.usize(arg("n_features"));
    s.factors = a.usize(arg("factors"));
    s.learning_rate = a.f32(arg("learning_rate"));
    s.regularization = a.f32(arg("regularization"));
    s.iterations = a.usize(arg("iterations"));
    s.seed = a.usize(arg("seed"));
    s.verbose = a.boolean(arg("verbose"));
    const auto ip = indptr.flat();
    const auto ix = indices.flat();
    const auto ly = y.flat();
    FmModel m = a.work([&] { return fm_train(ip, ix, ly, s); });
    // A span of length one over the bias lets the single float join the list of parts scanned for
    // non-finite values.
    const std::span<const float> w0(&m.w0, 1);
    // The targets y count as input, as the ratings do for SVD: non-finite labels switch the check
    // off.
    check_converged(finite(s.learning_rate) && finite(s.regularization) && all_finite(ly),
                    {w0, m.w, m.v});
    Ref b = float_(static_cast<double>(m.w0));
    Ref w = array(std::move(m.w));
    Ref v = array2d(std::move(m.v), s.n_features, s.factors);
    return tuple_of(b, w, v);
}

// Scores n_samples rows given as CSR feature rows against a trained machine (w0, w, v) and returns
// one float per row as an array.
LODVEN_FUNCTION(fm_predict, Lock::released,
                "fm_predict(indptr, indices, w0, w, v, factors, n_samples)", "") {
    auto indptr = a.array<std::int64_t>(arg("indptr"));
    auto indices = a.array<std::int32_t>(arg("indices"));
    const float w0 = a.f32(arg("w0"));
    auto w = a.array<float>(arg("w"));
    auto v = a.array<float, 2>(arg("v"));
    // factors sets how many values of v make up one feature's row, which is why it is compared
    // with the width of v below.
    const std::uint64_t factors = a.usize(arg("factors"));
    const std::uint64_t n_samples = a.usize(arg("n_samples"));
    const auto ip = indptr.flat();
    const auto ix = indices.flat();
    const auto wf = w.flat();
    const auto vf = v.flat();
    // A v row is read as `factors` values: any other width would read the
    // rows at the wrong places.
    if (v.cols() != factors)
        value_error(fmt::format("factors = {} but v has {} columns", factors, v.cols()));
    Vec<float> p = a.work([&] { return fm_predict_rows(ip, ix, w0, wf, vf, factors, n_samples); });
    return array(std::move(p));
}

}  // namespace lodven::py
