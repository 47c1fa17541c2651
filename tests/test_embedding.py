"""Neighbour graphs (NN-Descent) and the PaCMAP embedding, as Python sees them:
recall against brute force, the argument errors, the result layout, and
results that do not depend on the pool's thread count."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _lodven

NO_NEIGHBOUR = np.uint32(0xFFFFFFFF)


def run_python(code, threads):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def brute_knn(x, k):
    """Exact neighbour sets by float64 distances (self excluded)."""
    x = x.astype(np.float64)
    sq = (x * x).sum(1)
    d = sq[:, None] + sq[None, :] - 2.0 * x @ x.T
    np.fill_diagonal(d, np.inf)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def recall(found, exact):
    hits = sum(len(set(f.tolist()) & set(e.tolist())) for f, e in zip(found, exact))
    return hits / exact.size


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
    r = recall(idx, brute_knn(data, k))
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
    assert recall(idx, exact) < 0.2
    assert recall(_lodven.nn_descent_build(x, 8)[0], exact) > 0.9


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
        assert recall(_lodven.nn_descent_build(x, 10, seed=seed)[0], brute_knn(x, 10)) > 0.95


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
        import hashlib, numpy as np, _lodven
        x = np.random.default_rng(11).standard_normal((6000, 12)).astype(np.float32)
        x[1::7] = x[::7][: len(x[1::7])]  # duplicates: ties decided by storage order
        i, d = _lodven.nn_descent_build(x, 12, seed=5)
        print(hashlib.sha256(i.tobytes() + d.tobytes()).hexdigest())
    """
    assert run_python(code, 1) == run_python(code, 8)
