"""PCA fit and projection, KernIncrementalPCA and AnnIndex through the module:
the three solvers against a float64 SVD of the centred data (and against
scikit-learn where it is installed), the sign rule, the diagnostics, the
incremental model against the batch decomposition and scikit-learn, the
index's recall against brute force, reproducibility across runs and thread
counts, and every binding error."""
import numpy as np
import pytest

import _lodven
from helpers import internal_failure, knn_recall, same_at_threads

FIT = _lodven.pca_fit
TRANSFORM = _lodven.pca_transform
FILL = np.float32(3.4028235e38)


def spectrum_data(n, d, decay, seed=0, offset=5.0):
    """n x d float32 data with singular values falling as decay**i along
    randomly rotated axes, shifted away from the origin."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((d, d)))
    scales = decay ** np.arange(d)
    x = (rng.standard_normal((n, d)) * scales) @ q.T + offset * (1 + np.arange(d) / 5)
    return x.astype(np.float32)


def reference(x):
    """Float64 singular values, right vectors (rows) and total variance, from
    the eigenvectors of the float64 scatter matrix (accurate for the leading
    values, which are all the tests compare; and cheap, with no threads)."""
    xc = x.astype(np.float64) - x.astype(np.float64).mean(0)
    w, v = np.linalg.eigh(xc.T @ xc)
    order = np.argsort(w)[::-1]
    return np.sqrt(np.maximum(w[order], 0)), v[:, order].T, (xc ** 2).sum()


@pytest.fixture
def sklearn_decomposition():
    """scikit-learn's decomposition module, its BLAS on one thread (the
    suite runs on a shared machine), or a skip where it is not installed."""
    decomposition = pytest.importorskip("sklearn.decomposition")
    from threadpoolctl import threadpool_limits
    with threadpool_limits(1):
        yield decomposition


def signed_like_fit(vt):
    """Rows signed by the fit's rule: the largest magnitude (the later one
    among equals) is non-negative."""
    out = vt.copy()
    for row in out:
        best = len(row) - 1 - np.argmax(np.abs(row)[::-1])
        if row[best] < 0:
            row *= -1
    return out


# --------------------------------------------------------------------------
# pca_fit
# --------------------------------------------------------------------------

SOLVERS = ["exact", "full", "randomized"]


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("spectrum", ["steep", "flat"])
def test_fit_against_float64_svd(solver, spectrum):
    n, d, k = 3000, 40, 5
    x = spectrum_data(n, d, 0.6 if spectrum == "steep" else 0.999, seed=1)
    s, vt, total = reference(x)
    comps, var, ratio, values, mean = FIT(x, k, solver)
    for arr, shape in [(comps, (k, d)), (var, (k,)), (ratio, (k,)), (values, (k,)), (mean, (d,))]:
        assert arr.dtype == np.float32 and arr.shape == shape
    assert comps.flags.c_contiguous
    np.testing.assert_allclose(mean, x.astype(np.float64).mean(0), rtol=0, atol=1e-4)
    np.testing.assert_allclose(var, values.astype(np.float64) ** 2 / (n - 1), rtol=1e-6)
    if solver == "randomized" and spectrum == "flat":
        # One power step only brackets the values of an almost flat spectrum.
        assert np.all(values <= s[0] * 1.001) and np.all(values >= s[-1] * 0.999)
        np.testing.assert_allclose(ratio, var / (total / (n - 1)), rtol=1e-4)
        return
    np.testing.assert_allclose(values, s[:k], rtol=2e-4)
    np.testing.assert_allclose(ratio, s[:k] ** 2 / total, rtol=5e-4, atol=1e-7)
    if spectrum == "steep":  # well separated axes: compare them, signs included
        np.testing.assert_allclose(comps, signed_like_fit(vt[:k]), atol=2e-3)


@pytest.mark.parametrize("solver,sk_solver", [("exact", "covariance_eigh"), ("full", "full"),
                                              ("randomized", "randomized")])
@pytest.mark.parametrize("decay", [0.6, 0.97])
def test_fit_against_scikit_learn(solver, sk_solver, decay, sklearn_decomposition):
    decomposition = sklearn_decomposition
    # Centred data: scikit-learn's covariance solver forms X^T X - n mu mu^T
    # in float32, which cancels badly when the mean is large.
    x = spectrum_data(2000, 30, decay, seed=2, offset=0.0)
    k = 4
    comps, var, ratio, values, mean = FIT(x, k, solver)
    sk = decomposition.PCA(k, svd_solver=sk_solver, random_state=0).fit(x)
    np.testing.assert_allclose(mean, sk.mean_, atol=1e-4)
    # The sketch takes one power step where scikit-learn takes several: on a
    # flat spectrum its values are low by up to about 8% (never high; its
    # stream differs per call), and the variances, their squares, by twice that.
    tol, var_tol = (2e-4, 2e-4) if solver != "randomized" or decay < 0.9 else (0.15, 0.3)
    if tol > 2e-4:
        assert np.all(values <= sk.singular_values_ * 1.001)
    np.testing.assert_allclose(var, sk.explained_variance_, rtol=var_tol)
    np.testing.assert_allclose(ratio, sk.explained_variance_ratio_, rtol=var_tol)
    np.testing.assert_allclose(values, sk.singular_values_, rtol=tol)
    if decay < 0.9:
        # Up to sign, then the rule fixes it.
        dots = np.abs(np.sum(comps * sk.components_, axis=1))
        np.testing.assert_allclose(dots, 1.0, atol=1e-3)
        big = comps[np.arange(k), np.argmax(np.abs(comps), axis=1)]
        assert np.all(big > 0)


def test_exact_solver_same_bytes_at_every_thread_count():
    # d = 400: the decomposition's reduction splits its sweeps over the pool.
    same_at_threads("""
        import numpy as np, _lodven
        rng = np.random.default_rng(8)
        x = (rng.standard_normal((3000, 400)) * 0.99 ** np.arange(400)).astype(np.float32)
        emit(_lodven.pca_fit(x, 30, "exact"))
    """, threads=(1, 3))


def test_randomized_ratio_against_total_variance_of_isotropic_data():
    # 5 of 1000 isotropic dimensions: about 5/1000 of the variance, not the
    # share of the 15 values the sketch computed.
    x = np.random.default_rng(3).standard_normal((1000, 1000)).astype(np.float32)
    _, var, ratio, _, _ = FIT(x, 5, "randomized")
    total = x.astype(np.float64).var(axis=0, ddof=1).sum()
    np.testing.assert_allclose(ratio, var / total, rtol=1e-4)
    assert ratio.sum() < 0.03


def test_randomized_accurate_on_steep_small_problems():
    # Squaring a float32 sketch loses the top value on steep spectra.
    for seed in range(15):
        x = spectrum_data(600, 40, 0.3, seed=100 + seed, offset=0)
        s, _, _ = reference(x)
        values = FIT(x, 5, "randomized")[3]
        assert abs(values[0] - s[0]) <= 1e-3 * s[0], seed


def test_randomized_calls_differ():
    x = spectrum_data(800, 30, 0.99, seed=4)
    a, b = FIT(x, 3, "randomized")[3], FIT(x, 3, "randomized")[3]
    assert not np.array_equal(a, b)


def test_fit_shapes_and_edge_cases():
    x = spectrum_data(50, 6, 0.8, seed=5)
    comps, var, ratio, values, mean = FIT(x, 0, "auto")
    assert comps.shape == (0, 6) and var.shape == ratio.shape == values.shape == (0,)
    assert mean.shape == (6,)
    assert FIT(x, 99, "full")[0].shape == (6, 6)  # above the rank: min(n, d)
    assert FIT(x[:4], 10, "exact")[0].shape == (4, 6)  # n < d on the d x d matrix
    one = FIT(x[:1], 3, "full")
    assert one[0].shape == (1, 6)
    np.testing.assert_array_equal(one[1], one[3] ** 2)  # w = 1
    for solver in SOLVERS + ["AUTO"]:
        assert FIT(x[:, :1].copy(), 1, solver)[0][0, 0] == 1.0  # d = 1: never negative
    # Two "auto" shapes that take different solvers agree with each other.
    np.testing.assert_allclose(FIT(x, 2, "auto")[3], FIT(x, 2, "full")[3], rtol=1e-4)


def test_fit_errors():
    x = spectrum_data(20, 4, 0.8)
    with pytest.raises(ValueError, match=r"^Input data must have at least one sample and one feature\.$"):
        FIT(np.zeros((0, 3), np.float32), 1, "auto")
    with pytest.raises(ValueError, match=r"^Input data must have at least one sample and one feature\.$"):
        FIT(np.zeros((3, 0), np.float32), 1, "auto")
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        FIT(np.asfortranarray(x), 1, "auto")
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        FIT(x[:, ::2], 1, "auto")
    with pytest.raises(TypeError, match=r"^argument 'data': 'ndarray' object is not an instance of 'ndarray'$"):
        FIT(x.astype(np.float64), 1, "auto")
    with pytest.raises(TypeError, match=r"^argument 'data': 'list' object"):
        FIT([[1.0]], 1, "auto")
    with pytest.raises(OverflowError):
        FIT(x, -1, "auto")
    with pytest.raises(TypeError, match=r"^argument 'svd_solver': 'int' object is not an instance of 'str'$"):
        FIT(x, 1, 3)
    bad = x.copy()
    bad[2, 1] = np.nan
    for solver, text in [("exact", "SVD failed on covariance matrix: InvalidInput"),
                         ("full", r"SVD failed \(data may contain NaNs or Infs\)\.: InvalidInput"),
                         ("randomized", "SVD failed on randomized B matrix: InvalidInput")]:
        with pytest.raises(internal_failure(), match=f"^{text}$"):
            FIT(bad, 2, solver)
    assert FIT(x, 2, "full")[0].shape == (2, 4)  # still usable


def test_fit_text_signature_and_doc():
    assert FIT.__text_signature__ == "(data, n_components, svd_solver)"
    assert FIT.__doc__.splitlines()[0] == "Fit PCA on the input data matrix."
    assert TRANSFORM.__text_signature__ == "(data, mean, components)"
    assert TRANSFORM.__doc__ == ("Transform data using pre-computed PCA components and mean.\n\n"
                                 "Returns the projected data: (X - mean) @ components.T")


# --------------------------------------------------------------------------
# pca_transform
# --------------------------------------------------------------------------

def test_transform_matches_numpy_and_centres_training_data():
    x = spectrum_data(700, 12, 0.7, seed=6)
    comps, _, _, _, mean = FIT(x, 4, "exact")
    y = TRANSFORM(x, mean, comps)
    assert y.dtype == np.float32 and y.shape == (700, 4) and y.flags.c_contiguous
    ref = (x.astype(np.float64) - mean) @ comps.T.astype(np.float64)
    np.testing.assert_allclose(y, ref, atol=2e-4)
    np.testing.assert_allclose(y.mean(0), 0, atol=1e-3)
    # A longer mean: extra entries ignored.
    np.testing.assert_array_equal(TRANSFORM(x, np.concatenate([mean, [9, 9]]).astype(np.float32), comps), y)


def test_transform_edge_shapes():
    comps = np.ones((2, 3), np.float32)
    mean = np.zeros(3, np.float32)
    assert TRANSFORM(np.zeros((0, 3), np.float32), mean, comps).shape == (0, 2)
    np.testing.assert_array_equal(
        TRANSFORM(np.zeros((4, 0), np.float32), np.zeros(0, np.float32), np.zeros((2, 0), np.float32)),
        np.zeros((4, 2), np.float32))
    # No components: an empty projection.
    assert TRANSFORM(np.ones((5, 3), np.float32), mean, np.zeros((0, 3), np.float32)).shape == (5, 0)


def test_transform_errors():
    x = np.ones((4, 3), np.float32)
    with pytest.raises(ValueError, match=r"^Components have 4 features but data has 3\.$"):
        TRANSFORM(x, np.zeros(3, np.float32), np.zeros((2, 4), np.float32))
    with pytest.raises(ValueError, match=r"^Data array must be C-contiguous\.$"):
        TRANSFORM(np.asfortranarray(x), np.zeros(3, np.float32), np.zeros((2, 3), np.float32))
    with pytest.raises(ValueError, match=r"^Mean array must be C-contiguous\.$"):
        TRANSFORM(x, np.zeros(6, np.float32)[::2], np.zeros((2, 3), np.float32))
    with pytest.raises(ValueError, match=r"^Components array must be C-contiguous\.$"):
        TRANSFORM(x, np.zeros(3, np.float32), np.asfortranarray(np.zeros((2, 3), np.float32)))
    with pytest.raises(TypeError, match=r"^argument 'mean': 'ndarray' object is not an instance of 'ndarray'$"):
        TRANSFORM(x, np.zeros(3), np.zeros((2, 3), np.float32))
    with pytest.raises(internal_failure()):  # a mean shorter than the features
        TRANSFORM(x, np.zeros(2, np.float32), np.zeros((2, 3), np.float32))


# --------------------------------------------------------------------------
# KernIncrementalPCA
# --------------------------------------------------------------------------

IPCA = _lodven.KernIncrementalPCA


def test_incremental_fresh_model_and_getters():
    m = IPCA(3, 5)
    assert (m.n_components, m.n_features, m.n_samples_seen) == (3, 5, 0)
    for arr, shape in [(m.components, (3, 5)), (m.singular_values, (3,)), (m.mean, (5,))]:
        assert arr.dtype == np.float32 and arr.shape == shape and not arr.any()
    # Getters hand out copies.
    c = m.components
    c[:] = 7
    assert not m.components.any()
    assert IPCA.__text_signature__ == "(n_components, n_features)"
    assert IPCA.partial_fit.__text_signature__ == "($self, data)"
    assert IPCA(n_features=2, n_components=0).components.shape == (0, 2)


def test_incremental_all_axes_equal_the_batch_decomposition():
    # Keeping every axis loses nothing: the merged model is the SVD of all rows.
    x = spectrum_data(600, 8, 0.7, seed=7)
    m = IPCA(8, 8)
    for part in np.array_split(x, 5):
        m.partial_fit(np.ascontiguousarray(part))
    s, vt, _ = reference(x)
    assert m.n_samples_seen == 600
    np.testing.assert_allclose(m.mean, x.astype(np.float64).mean(0), atol=1e-4)
    np.testing.assert_allclose(m.singular_values, s, rtol=1e-3, atol=1e-4 * s[0])
    np.testing.assert_allclose(np.abs(np.sum(m.components[:4] * vt[:4], axis=1)), 1, atol=1e-3)


def test_incremental_against_scikit_learn(sklearn_decomposition):
    decomposition = sklearn_decomposition
    x = spectrum_data(1500, 20, 0.75, seed=8)
    m = IPCA(5, 20)
    sk = decomposition.IncrementalPCA(5)
    for part in np.array_split(x, 6):
        part = np.ascontiguousarray(part)
        m.partial_fit(part)
        sk.partial_fit(part)
    np.testing.assert_allclose(m.mean, sk.mean_, atol=1e-4)
    np.testing.assert_allclose(m.singular_values, sk.singular_values_, rtol=1e-3)
    np.testing.assert_allclose(np.abs(np.sum(m.components * sk.components_, axis=1)), 1, atol=1e-3)


def test_incremental_shapes_and_sign_rule():
    rng = np.random.default_rng(9)
    m = IPCA(3, 5)
    m.partial_fit(rng.standard_normal((2, 5)).astype(np.float32))
    assert m.singular_values[2] == 0 and not m.components[2].any()  # kk = 2
    comps = m.components[:2]
    first_max = comps[np.arange(2), np.argmax(np.abs(comps), axis=1)]
    assert np.all(first_max > 0)
    wide = IPCA(6, 3)
    wide.partial_fit(rng.standard_normal((10, 3)).astype(np.float32))
    assert not wide.singular_values[3:].any()
    none = IPCA(0, 3)
    for _ in range(2):
        none.partial_fit(rng.standard_normal((10, 3)).astype(np.float32))
    assert none.n_samples_seen == 20 and none.components.shape == (0, 3)


def test_incremental_errors_leave_the_model_unchanged():
    rng = np.random.default_rng(10)
    m = IPCA(2, 4)
    m.partial_fit(rng.standard_normal((30, 4)).astype(np.float32))
    before = (m.n_samples_seen, m.mean, m.components, m.singular_values)

    def unchanged():
        assert m.n_samples_seen == before[0]
        for got, want in zip((m.mean, m.components, m.singular_values), before[1:]):
            np.testing.assert_array_equal(got, want)

    with pytest.raises(ValueError, match=r"^Feature dimension mismatch\.$"):
        m.partial_fit(np.zeros((3, 5), np.float32))
    unchanged()
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        m.partial_fit(np.asfortranarray(rng.standard_normal((6, 4)).astype(np.float32)))
    unchanged()
    bad = rng.standard_normal((6, 4)).astype(np.float32)
    bad[1, 1] = np.inf
    with pytest.raises(ValueError, match=r"^SVD failed to converge$"):
        m.partial_fit(bad)
    unchanged()
    assert m.partial_fit(np.zeros((0, 4), np.float32)) is None  # empty batch: nothing changes
    unchanged()
    with pytest.raises(TypeError, match=r"^argument 'data': 'ndarray' object is not an instance of 'ndarray'$"):
        m.partial_fit(np.zeros((3, 4)))
    with pytest.raises(OverflowError):
        IPCA(-1, 3)
    with pytest.raises(internal_failure()):
        IPCA(2, 0).partial_fit(np.zeros((3, 0), np.float32))
    m.partial_fit(rng.standard_normal((5, 4)).astype(np.float32))
    assert m.n_samples_seen == before[0] + 5


def test_incremental_huge_sizes_raise_memory_error():
    with pytest.raises(MemoryError):
        IPCA(2 ** 40, 2 ** 40)


# --------------------------------------------------------------------------
# AnnIndex
# --------------------------------------------------------------------------

ANN = _lodven.AnnIndex


def brute_force(data, queries, k):
    d2 = ((queries[:, None, :].astype(np.float64) - data[None, :, :]) ** 2).sum(-1)
    return np.argsort(d2, axis=1, kind="stable")[:, :k]


def test_ann_recall_against_brute_force():
    rng = np.random.default_rng(11)
    data = rng.standard_normal((4000, 16)).astype(np.float32)
    queries = rng.standard_normal((200, 16)).astype(np.float32)
    truth = brute_force(data, queries, 10)
    index = ANN(data, n_trees=10, leaf_size=30, seed=42)
    idx, dist = index.kneighbors(queries, 10, search_k=20000)
    r = knn_recall(idx, truth)
    assert r >= 0.99, f"recall@10 with search_k=20000 is {r:.3f}, expected at least 0.99"
    idx_default, _ = index.kneighbors(queries, 10)
    r_default = knn_recall(idx_default, truth)
    assert r_default >= 0.3, f"recall@10 with the default budget is {r_default:.3f}, expected at least 0.3"
    assert idx.dtype == np.uint32 and dist.dtype == np.float32
    assert idx.shape == dist.shape == (200, 10) and idx.flags.c_contiguous
    np.testing.assert_allclose(dist, np.linalg.norm(data[idx] - queries[:, None, :], axis=-1), rtol=1e-5)
    assert np.all(np.diff(dist, axis=1) >= 0)


def test_ann_exact_cases_and_fill_values():
    rng = np.random.default_rng(12)
    data = rng.standard_normal((300, 5)).astype(np.float32)
    whole = ANN(data, 2, 300, 1)  # leaf_size >= n: exact with the default budget
    idx, dist = whole.kneighbors(data[:20], 4)
    np.testing.assert_array_equal(idx, brute_force(data, data[:20], 4))
    assert np.all(dist[:, 0] == 0) and np.array_equal(idx[:, 0], np.arange(20))
    for index, kw in [(whole, {"search_k": 0}), (ANN(data, 0), {})]:
        idx, dist = index.kneighbors(data[:3], 4, **kw)
        assert not idx.any() and np.all(dist == FILL)
    # Fewer points than neighbours: the rest is fill.
    idx, dist = ANN(data[:3], 1, 10).kneighbors(data[:1], 5)
    assert sorted(idx[0, :3]) == [0, 1, 2] and np.all(dist[0, 3:] == FILL) and np.all(idx[0, 3:] == 0)
    # One point, zero rows, zero neighbours, zero queries.
    assert ANN(data[:1]).kneighbors(data[5:6], 1)[0][0, 0] == 0
    empty = ANN(np.zeros((0, 5), np.float32))
    assert np.all(empty.kneighbors(data[:2], 3)[1] == FILL)
    idx, dist = whole.kneighbors(data[:4], 0)
    assert idx.shape == dist.shape == (4, 0)
    idx, dist = whole.kneighbors(np.zeros((0, 5), np.float32), 3)
    assert idx.shape == dist.shape == (0, 3)


def test_ann_seeds_and_thread_counts():
    rng = np.random.default_rng(13)
    data = rng.standard_normal((3000, 8)).astype(np.float32)
    q = rng.standard_normal((100, 8)).astype(np.float32)
    a = ANN(data, 5, 20, 7).kneighbors(q, 5, search_k=60)
    b = ANN(data, 5, 20, 7).kneighbors(q, 5, search_k=60)
    c = ANN(data, 5, 20, 8).kneighbors(q, 5, search_k=60)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    assert not np.array_equal(a[0], c[0])
    same_at_threads("""
        import numpy as np, _lodven
        rng = np.random.default_rng(13)
        data = rng.standard_normal((40000, 8)).astype(np.float32)
        q = rng.standard_normal((300, 8)).astype(np.float32)
        emit(_lodven.AnnIndex(data, 6, 10, 3).kneighbors(q, 7, search_k=200))
    """, threads=(1, 4))


def test_ann_non_finite_points_and_leaf_size_zero():
    data = np.array([[0, 0], [np.nan, 1], [2, 2], [np.nan, np.nan], [5, 5], [np.inf, 0]], np.float32)
    index = ANN(data, 3, 0, 4)  # must end: one-point leaves for NaN points
    idx, _ = index.kneighbors(data[[0, 2, 4]], 1, search_k=1000)
    assert idx.shape == (3, 1)
    ident = ANN(np.ones((50, 3), np.float32), 2, 0)
    assert np.all(ident.kneighbors(np.ones((1, 3), np.float32), 2)[1] == 0)


def test_ann_errors_and_signatures():
    data = np.random.default_rng(14).standard_normal((50, 4)).astype(np.float32)
    index = ANN(data)
    with pytest.raises(ValueError, match=r"^Queries features mismatch$"):
        index.kneighbors(np.zeros((2, 3), np.float32), 1)
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        index.kneighbors(np.asfortranarray(data[:5]), 1)
    with pytest.raises(ValueError, match=r"^Input array must be C-contiguous\.$"):
        ANN(np.asfortranarray(data))
    with pytest.raises(TypeError, match=r"^argument 'data': 'ndarray' object is not an instance of 'ndarray'$"):
        ANN(data.astype(np.float64))
    with pytest.raises(TypeError, match=r"^argument 'n_trees'"):
        ANN(data, None)
    with pytest.raises(OverflowError):
        ANN(data, leaf_size=-1)
    with pytest.raises(OverflowError):
        index.kneighbors(data, -1)
    with pytest.raises(TypeError, match=r"^argument 'queries': 'list' object"):
        index.kneighbors([[0.0] * 4], 1)
    assert ANN.__text_signature__ == "(data, n_trees=10, leaf_size=30, seed=42)"
    assert ANN.kneighbors.__text_signature__ == "($self, queries, n_neighbors, search_k=None)"
    assert index.kneighbors(data[:2], 2, None)[0].shape == (2, 2)  # still usable
