"""Neighbour graphs (NN-Descent) and the PaCMAP embedding, as Python sees them:
recall against brute force, the argument errors, the result layout, and
results that do not depend on the pool's thread count."""
import numpy as np
import pytest

import _lodven
from helpers import MASK64, XorShift64, knn_recall, same_at_threads

NO_NEIGHBOUR = np.uint32(0xFFFFFFFF)


def brute_knn(x, k):
    """Exact neighbour sets by float64 distances (self excluded)."""
    x = x.astype(np.float64)
    sq = (x * x).sum(1)
    d = sq[:, None] + sq[None, :] - 2.0 * x @ x.T
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def clustered(n, d, centers, seed):
    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centers, d)) * 6.0
    labels = rng.integers(0, centers, n)
    return (c[labels] + rng.standard_normal((n, d))).astype(np.float32), labels


def uniform(n, d, seed):
    return np.random.default_rng(seed).random((n, d), dtype=np.float32)


# ---------------------------------------------------------------------------
# NN-Descent
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("name, data, k, floor", [
    ("clustered", clustered(3000, 16, 12, 1)[0], 10, 0.97),
    ("uniform", uniform(3000, 8, 2), 15, 0.97),
    ("uniform, few neighbours", uniform(2000, 4, 3), 5, 0.85),
])
def test_nn_descent_recall_against_brute_force(name, data, k, floor):
    idx, dist = _lodven.nn_descent_build(data, k)
    assert idx.dtype == np.uint32 and dist.dtype == np.float32
    assert idx.shape == dist.shape == (len(data), k)
    assert idx.flags.c_contiguous and dist.flags.c_contiguous
    r = knn_recall(idx, brute_knn(data, k))
    assert r >= floor, f"{name}: recall {r:.4f}"
    # Rows ascend, hold no repeats and never the point itself, and each
    # distance is the squared distance to the listed neighbour.
    assert (np.diff(dist, axis=1) >= 0).all()
    assert (idx != np.arange(len(data))[:, None]).all()
    assert all(len(set(row)) == k for row in idx.tolist())
    want = ((data[idx].astype(np.float64) - data[:, None, :]) ** 2).sum(-1)
    np.testing.assert_allclose(dist, want, rtol=1e-4, atol=1e-5)


def test_nn_descent_without_iterations_keeps_the_random_start():
    x = uniform(500, 5, 4)
    idx, dist = _lodven.nn_descent_build(x, 8, max_iters=0)
    assert (np.diff(dist, axis=1) >= 0).all()
    # Random neighbours are far worse than the descended graph.
    exact = brute_knn(x, 8)
    assert knn_recall(idx, exact) < 0.2
    assert knn_recall(_lodven.nn_descent_build(x, 8)[0], exact) > 0.9


def test_nn_descent_empty_slots_and_two_points():
    # n = 2, k = 1: a point whose ten initial draws all return itself keeps an
    # empty slot (4294967295, +inf); otherwise its neighbour is the other one.
    x = np.array([[0.0, 1.0], [3.0, 5.0]], np.float32)
    rows = set()
    for seed in range(200):
        idx, dist = _lodven.nn_descent_build(x, 1, seed=seed)
        for i in range(2):
            if idx[i, 0] == NO_NEIGHBOUR:
                assert dist[i, 0] == np.inf
                rows.add("empty")
            else:
                assert idx[i, 0] == 1 - i and dist[i, 0] == 25.0
                rows.add("full")
    assert "full" in rows


def test_nn_descent_k_equals_n_minus_one_finds_everyone():
    x = uniform(40, 3, 5)
    idx, dist = _lodven.nn_descent_build(x, 39)
    for i, row in enumerate(idx.tolist()):
        assert sorted(row) == [j for j in range(40) if j != i]


def test_nn_descent_zero_columns_and_duplicates():
    idx, dist = _lodven.nn_descent_build(np.zeros((30, 0), np.float32), 4)
    assert idx.shape == (30, 4) and (dist == 0.0).all()
    dup = np.repeat(uniform(10, 3, 6), 5, axis=0)  # every point five times
    idx, dist = _lodven.nn_descent_build(dup, 4)
    assert (dist == 0.0).all()
    assert (idx // 5 == np.arange(50)[:, None] // 5).all()


def test_nn_descent_seed_changes_the_start_not_the_answer():
    x = clustered(1500, 8, 6, 7)[0]
    a = _lodven.nn_descent_build(x, 10, seed=1)
    b = _lodven.nn_descent_build(x, 10, seed=1)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    for seed in (0, 2**64 - 1):
        assert knn_recall(_lodven.nn_descent_build(x, 10, seed=seed)[0], brute_knn(x, 10)) > 0.95


def test_nn_descent_nan_point_is_an_internal_failure():
    x = uniform(50, 3, 8)
    x[7, 1] = np.nan
    with pytest.raises(BaseException) as e:
        _lodven.nn_descent_build(x, 5)
    assert type(e.value).__name__ == "InternalFailure"
    # One neighbour per row is never compared: the NaN passes through.
    idx, dist = _lodven.nn_descent_build(x, 1, max_iters=0)
    assert np.isnan(dist[7, 0])


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((np.zeros((1, 3), np.float32), 1), {}, ValueError, "Need at least 2 data points."),
    ((np.zeros((0, 3), np.float32), 1), {}, ValueError, "Need at least 2 data points."),
    ((np.zeros((1, 3), np.float32), 0), {}, ValueError, "Need at least 2 data points."),
    ((np.zeros((5, 3), np.float32), 0), {}, ValueError, "k must be in [1, 5), got 0"),
    ((np.zeros((5, 3), np.float32), 5), {}, ValueError, "k must be in [1, 5), got 5"),
    ((np.zeros((5, 3), np.float32), 2**64 - 1), {}, ValueError,
     "k must be in [1, 5), got 18446744073709551615"),
    ((np.zeros((3, 5), np.float32).T, 1), {}, ValueError, "Input array must be C-contiguous."),
    ((np.zeros((5, 6), np.float32)[:, ::2], 1), {}, ValueError, "Input array must be C-contiguous."),
    # The count check comes before the layout.
    ((np.zeros((3, 5), np.float32).T, 9), {}, ValueError, "k must be in [1, 5), got 9"),
    ((np.zeros((5, 3), np.float64), 1), {}, TypeError, "data"),
    ((np.zeros(5, np.float32), 1), {}, TypeError, "data"),
    ((np.zeros((5, 3), np.float32), -1), {}, OverflowError, ""),
    ((np.zeros((5, 3), np.float32), 1), {"max_iters": None}, TypeError, "max_iters"),
    ((np.zeros((5, 3), np.float32), 1), {"delta": "x"}, TypeError, "delta"),
    ((np.zeros((5, 3), np.float32), 1), {"seed": -1}, OverflowError, ""),
])
def test_nn_descent_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        _lodven.nn_descent_build(*args, **kwargs)
    assert text in str(e.value)


def test_nn_descent_docstring():
    assert _lodven.nn_descent_build.__text_signature__ == (
        "(data, k, max_iters=12, delta=0.001, seed=42)")
    assert _lodven.nn_descent_build.__doc__ == (
        "Build an approximate k-NN graph using NN-Descent.\n\n"
        "Returns (indices, distances) as numpy arrays of shape (n, k).")


def test_nn_descent_same_graph_on_any_thread_count():
    code = """
        import numpy as np, _lodven
        x = np.random.default_rng(11).standard_normal((6000, 12)).astype(np.float32)
        x[1::7] = x[::7][: len(x[1::7])]  # duplicates: ties decided by storage order
        emit(_lodven.nn_descent_build(x, 12, seed=5))
    """
    same_at_threads(code)


# ---------------------------------------------------------------------------
# PaCMAP
# ---------------------------------------------------------------------------

f32 = np.float32
# The pair samplers' streams replace a zero seed with this state.
SAMPLER_FALLBACK = 0xCAFEBABEDEADBEEF


def block_distance(a, b):
    """Squared distance summed in float32: blocks of eight left to right, each
    block's sum added to the total, then the rest one by one (cumsum adds in
    order)."""
    sq = (a - b) * (a - b)
    full = len(a) // 8 * 8
    parts = [f32(0.0)]
    if full:
        blocks = sq[:full].reshape(-1, 8)
        s = blocks[:, 0].copy()
        for j in range(1, 8):
            s = s + blocks[:, j]
        parts.append(s)
    parts.append(sq[full:])
    return np.cumsum(np.concatenate([np.atleast_1d(p) for p in parts]), dtype=f32)[-1]


def count(x):
    """float32 truncated to an unsigned count, saturating."""
    return 0 if not x > 0 else min(int(x), MASK64)


def pacmap_twin(x, n_components, n_neighbors, mn_ratio, fp_ratio, num_iters, lr, seed):
    """The embedding step by step for data of more than 500 columns (random
    start), near pairs from nn_descent_build with the same seed."""
    n, d = x.shape
    w = n_components
    k_nb = min(n - 1, n_neighbors)
    gi, gd = _lodven.nn_descent_build(x, k_nb, max_iters=12, delta=0.001, seed=seed)
    n_mn = max(1, count(f32(mn_ratio) * f32(k_nb)))
    n_fp = max(1, count(f32(fp_ratio) * f32(k_nb)))
    near = [(i, int(q)) for i in range(n) for q in gi[i] if q != NO_NEIGHBOUR]
    mid = []
    for e in range(n):
        s = ((seed + 1) + e * 0x9E3779B1) & MASK64
        r = XorShift64(s, fallback=SAMPLER_FALLBACK)
        dk = gd[e, k_nb - 1]
        if not dk >= f32(1e-10):
            dk = f32(1e-10)
        lo, hi = dk + dk, dk * f32(20)
        held = []
        for _ in range(30 * n_mn):
            if len(held) == n_mn:
                break
            q = r.next_u64() % n
            if q != e and lo <= block_distance(x[e], x[q]) <= hi:
                held.append(q)
        while len(held) < n_mn:
            q = r.next_u64() % n
            if q != e:
                held.append(q)
        mid += [(e, q) for q in held]
    further = []
    for e in range(n):
        s = ((seed + 2) + e * 0x5851F42D4C957F2D + 1) & MASK64
        r = XorShift64(s, fallback=SAMPLER_FALLBACK)
        for _ in range(n_fp):
            q = r.next_u64() % n
            if q != e:
                further.append((e, q))
    r = XorShift64(42)
    y = np.array([(r.unit_f32() - f32(0.5)) * f32(0.0002)
                  for _ in range(n * w)], f32).reshape(n, w)
    inv = [f32(1.0) / f32(len(p)) if p else f32(0.0) for p in (near, mid, further)]
    p1, p2 = count(f32(0.22) * f32(num_iters)), count(f32(num_iters) * f32(0.5))
    # Adjacency: each point's entries in list order, near then mid then further.
    adj = [[] for _ in range(n)]
    for kind, pairs in enumerate((near, mid, further)):
        for p, q in pairs:
            adj[p].append((q, kind))
            adj[q].append((p, kind))
    width = max(len(a) for a in adj)
    partner = np.zeros((n, width), np.int64)
    kinds = np.full((n, width), -1)
    for i, a in enumerate(adj):
        partner[i, :len(a)] = [q for q, _ in a]
        kinds[i, :len(a)] = [k for _, k in a]
    F = np.array([20, 20000, -2], f32)
    E = np.array([10, 10000, 1], f32)
    m = np.zeros_like(y)
    v = np.zeros_like(y)
    for it in range(num_iters):
        if it < p1:
            rr = f32(it) / f32(p1)
            wt = [f32(2), rr * f32(3) + (f32(1) - rr) * f32(1000), f32(1)]
        elif it < p2:
            wt = [f32(3), f32(3), f32(1)]
        else:
            wt = [f32(1), f32(3), f32(1)]
        num = np.array([F[k] * (wt[k] * inv[k]) for k in range(3)], f32)
        g = np.zeros_like(y)
        for slot in range(width):  # entry by entry, all points side by side
            live = kinds[:, slot] >= 0
            kk = kinds[live, slot]
            diff = y[live] - y[partner[live, slot]]
            dsq = np.zeros(live.sum(), f32)
            for k in range(w):
                dsq = dsq + diff[:, k] * diff[:, k]
            de = dsq + E[kk]
            coef = num[kk] / (de * de)
            g[live] = g[live] + diff * coef[:, None]
        t = f32(it + 1)
        step = np.sqrt(f32(1) - f32(0.999) ** t) * f32(lr) / (f32(1) - f32(0.9) ** t)
        m = f32(1 - f32(0.9)) * g + m * f32(0.9)
        v = (f32(1 - f32(0.999)) * g) * g + v * f32(0.999)
        y = y - (step * m) / (np.sqrt(v) + f32(1e-7))
    return y


@pytest.mark.parametrize("n, w, nb, mn, fp, iters, lr, seed", [
    (60, 2, 6, 0.5, 2.0, 30, 1.0, 42),    # every phase: decay to 6, plateau to 15
    (40, 3, 50, 0.0, 0.0, 8, 0.5, 0),     # n_neighbors >= n, one mid and one further pair
    (30, 2, 4, 1.5, 0.4, 1, 2.0, 7),      # one iteration: the final weights only
])
def test_pacmap_matches_a_step_by_step_model(n, w, nb, mn, fp, iters, lr, seed):
    rng = np.random.default_rng(n)
    x = (rng.standard_normal((n, 505)) + 3 * rng.integers(0, 3, (n, 1))).astype(np.float32)
    x[5] = x[4]  # a duplicate: a k-th neighbour distance of 0
    got = _lodven.pacmap_fit(x, w, nb, mn, fp, iters, lr, seed)
    want = pacmap_twin(x, w, nb, mn, fp, iters, lr, seed)
    np.testing.assert_array_equal(got, want)


def test_pacmap_starts():
    # Above 500 columns: one fixed stream scaled into [-1e-4, 1e-4], whatever the seed.
    x = np.random.default_rng(1).random((20, 501), dtype=np.float32)
    a = _lodven.pacmap_fit(x, num_iters=0, seed=1)
    b = _lodven.pacmap_fit(x, num_iters=0, seed=2)
    np.testing.assert_array_equal(a, b)
    assert np.abs(a).max() <= 1e-4
    # At most 500: the PCA projection, each column at a root-mean-square of 1e-4.
    x, _ = clustered(300, 20, 4, 2)
    y = _lodven.pacmap_fit(x, n_components=3, num_iters=0)
    assert y.shape == (300, 3) and y.dtype == np.float32 and y.flags.c_contiguous
    np.testing.assert_allclose(np.sqrt((y.astype(np.float64) ** 2).mean(0)), 1e-4, rtol=1e-4)
    xc = x.astype(np.float64) - x.mean(0)
    vt = np.linalg.svd(xc, full_matrices=False)[2][:3]
    ref = xc @ vt.T
    for j in range(3):  # the same axes as NumPy's PCA, up to sign
        assert abs(np.corrcoef(ref[:, j], y[:, j])[0, 1]) > 0.999


def knn_accuracy(emb, labels):
    from sklearn.model_selection import cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    return cross_val_score(KNeighborsClassifier(10), emb, labels, cv=5).mean()


def test_pacmap_quality_on_digits():
    pytest.importorskip("sklearn")
    from sklearn.datasets import load_digits
    from sklearn.manifold import trustworthiness
    x, labels = load_digits(return_X_y=True)
    x = x.astype(np.float32)
    emb = _lodven.pacmap_fit(x)
    assert emb.shape == (len(x), 2)
    assert trustworthiness(x, emb, n_neighbors=10) >= 0.95
    assert knn_accuracy(emb, labels) >= 0.93
    # Far better than the trivial baseline of its own start (two PCA axes).
    start = _lodven.pacmap_fit(x, num_iters=0)
    assert knn_accuracy(start, labels) < 0.75


def test_pacmap_edge_inputs():
    # Three points, neighbours capped at n - 1; duplicates; one column.
    y = _lodven.pacmap_fit(np.array([[0, 0], [1, 0], [0, 1]], np.float32), n_neighbors=10)
    assert y.shape == (3, 2) and np.isfinite(y).all()
    dup = np.repeat(np.random.default_rng(3).random((10, 4), dtype=np.float32), 4, axis=0)
    assert np.isfinite(_lodven.pacmap_fit(dup, num_iters=50)).all()
    one = np.random.default_rng(4).random((50, 1), dtype=np.float32)
    y = _lodven.pacmap_fit(one, n_components=1, num_iters=100)
    assert y.shape == (50, 1) and np.isfinite(y).all()


def test_pacmap_nan_point_is_an_internal_failure():
    x = uniform(40, 3, 9)
    x[3, 0] = np.nan
    with pytest.raises(BaseException) as e:
        _lodven.pacmap_fit(x)
    assert type(e.value).__name__ == "InternalFailure"


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((np.zeros((2, 4), np.float32),), {"n_components": 0}, ValueError,
     "PaCMAP requires at least 3 data points."),
    ((np.zeros((5, 4), np.float32),), {"n_components": 0}, ValueError, "n_components must be >= 1."),
    ((np.zeros((4, 5), np.float32).T,), {"n_neighbors": 0}, ValueError,
     "Input array must be C-contiguous."),
    ((np.zeros((5, 8), np.float32)[:, ::2],), {}, ValueError, "Input array must be C-contiguous."),
    # Mended: these failed inside the engine.
    ((np.zeros((5, 4), np.float32),), {"n_neighbors": 0}, ValueError, "n_neighbors must be >= 1."),
    ((np.zeros((5, 2), np.float32),), {"n_components": 3}, ValueError,
     "n_components must be <= min(n_samples, n_features) = 2, got 3"),
    ((np.zeros((5, 2), np.float32),), {"n_components": 3, "num_iters": 0}, ValueError,
     "n_components must be <= min(n_samples, n_features) = 2, got 3"),
    ((np.zeros((5, 0), np.float32),), {}, ValueError,
     "n_components must be <= min(n_samples, n_features) = 0, got 2"),
    # Pair counts no memory can hold.
    ((np.ones((5, 4), np.float32),), {"mn_ratio": 1e30}, MemoryError, ""),
    ((np.ones((5, 4), np.float32),), {"fp_ratio": float("inf")}, MemoryError, ""),
    ((np.zeros((5, 4), np.float64),), {}, TypeError, "data"),
    ((np.zeros((5, 4), np.float32),), {"lr": None}, TypeError, "lr"),
    ((np.zeros((5, 4), np.float32),), {"seed": -1}, OverflowError, ""),
])
def test_pacmap_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        _lodven.pacmap_fit(*args, **kwargs)
    assert text in str(e.value)


def test_pacmap_signature():
    assert _lodven.pacmap_fit.__text_signature__ == (
        "(data, n_components=2, n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, num_iters=450, "
        "lr=1.0, seed=42)")


def test_pacmap_same_embedding_on_any_thread_count():
    code = """
        import numpy as np, _lodven
        rng = np.random.default_rng(12)
        wide = rng.standard_normal((3000, 520)).astype(np.float32)
        narrow = rng.standard_normal((4000, 30)).astype(np.float32)
        emit(_lodven.pacmap_fit(wide, num_iters=60, seed=3), _lodven.pacmap_fit(narrow, n_components=3, num_iters=60))
    """
    same_at_threads(code)
