"""LightGCN through Python: seeded initial tables, one-thread training epochs
(propagation, BPR sampling, the contrastive views and loss, Adam) against a
NumPy twin, the verbose table, edge cases, the errors of bad input, and hit
rate on a held-out split against a popularity baseline."""
import re

import numpy as np
import pytest

import _lodven
from helpers import run_python
from seq_twins import F32, call_in_subprocess, lightgcn_reference, uniform_table


def graph(nu=14, ni=11, density=0.3, seed=0):
    rng = np.random.default_rng(seed)
    dense = rng.random((nu, ni)) < density
    if nu > 4:
        dense[3] = False  # a user without edges
        dense[4] = True   # a user holding every item
    rows, cols = np.nonzero(dense)
    u_indptr = np.concatenate([[0], np.cumsum(dense.sum(1))]).astype(np.int64)
    u_indices = cols.astype(np.int32)
    order = np.lexsort((rows, cols))
    i_indptr = np.concatenate([[0], np.cumsum(dense.sum(0))]).astype(np.int64)
    i_indices = rows[order].astype(np.int32)
    return u_indptr, u_indices, i_indptr, i_indices


def fit(g, nu=14, ni=11, f=6, K=2, lr=0.05, lam=1e-3, ratio=0.0, temp=0.2, weight=0.1, iters=3,
        seed=7, verbose=False):
    return _lodven.lightgcn_fit(*g, nu, ni, f, K, lr, lam, ratio, temp, weight, iters, seed, verbose)


@pytest.mark.parametrize("seed", [0, 9, 2**64 - 1])
def test_seeded_initial_tables(seed):
    U, I = fit(graph(), iters=0, seed=seed)
    scale = F32(np.sqrt(F32(1) / F32(6))) * F32(0.1)
    np.testing.assert_array_equal(U, uniform_table(14, 6, seed, scale))
    np.testing.assert_array_equal(I, uniform_table(11, 6, seed + 1, scale))
    assert U.dtype == np.float32 and U.shape == (14, 6) and I.shape == (11, 6)


@pytest.mark.parametrize("ratio,weight", [(0.0, 0.1), (0.3, 0.5), (0.5, 0.0)])
def test_epochs_match_numpy_twin(ratio, weight):
    g = graph()
    args = (*g, 14, 11, 6, 2, 0.05, 1e-3, ratio, 0.2, weight, 3, 7, False)
    U, I = call_in_subprocess("lightgcn_fit", *args)
    rU, rI, _ = lightgcn_reference(g[0], g[1], 14, 11, 6, 2, 0.05, 1e-3, ratio, 0.2, weight, 3, 7)
    np.testing.assert_allclose(U, rU, rtol=1e-3, atol=2e-5)
    np.testing.assert_allclose(I, rI, rtol=1e-3, atol=2e-5)
    init = fit(g, iters=0)
    assert np.abs(U - init[0]).max() > 0.05  # training moved the tables
    # Reproducible bit for bit with one pool thread.
    U2, I2 = call_in_subprocess("lightgcn_fit", *args)
    np.testing.assert_array_equal(U, U2)
    np.testing.assert_array_equal(I, I2)


def test_more_than_one_batch_of_contrastive_rows():
    # 600 users: two InfoNCE batches (512 + 88).
    g = graph(600, 30, 0.1, seed=2)
    args = (*g, 600, 30, 4, 1, 0.05, 1e-3, 0.2, 0.5, 0.2, 2, 3, False)
    U, I = call_in_subprocess("lightgcn_fit", *args)
    rU, rI, _ = lightgcn_reference(g[0], g[1], 600, 30, 4, 1, 0.05, 1e-3, 0.2, 0.5, 0.2, 2, 3)
    np.testing.assert_allclose(U, rU, rtol=1e-3, atol=2e-5)
    np.testing.assert_allclose(I, rI, rtol=1e-3, atol=2e-5)


def test_contrastive_term_with_large_similarities_stays_finite():
    # A tiny temperature makes exp(s) overflow in float32 unless the row
    # maximum is subtracted first.
    g = graph()
    U, I = fit(g, f=4, lr=1.0, ratio=0.2, temp=1e-4, weight=1.0, iters=5)
    assert np.isfinite(U).all() and np.isfinite(I).all()


def test_pool_size_changes_only_the_sampling():
    g = graph(40, 25, 0.2, seed=5)
    args = (*g, 40, 25, 4, 2, 0.05, 1e-3, 0.3, 0.2, 0.1, 2, 1, False)
    a = call_in_subprocess("lightgcn_fit", *args, threads=3)
    b = call_in_subprocess("lightgcn_fit", *args, threads=3)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


VERBOSE_CODE = """
import numpy as np, _lodven
g = [np.array(x, dtype) for x, dtype in zip({g!r}, (np.int64, np.int32, np.int64, np.int32))]
_lodven.lightgcn_fit(*g, 14, 11, 6, 2, 0.05, 1e-3, {ratio}, 0.2, {weight}, 2, 7, {verbose})
"""


@pytest.mark.parametrize("ratio,weight", [(0.0, 0.1), (0.3, 0.5), (0.5, 0.0)])
def test_verbose_table(ratio, weight):
    g = graph()
    out = run_python(VERBOSE_CODE.format(g=[x.tolist() for x in g], ratio=ratio, weight=weight,
                                         verbose=True), threads=1)
    _, _, losses = lightgcn_reference(g[0], g[1], 14, 11, 6, 2, 0.05, 1e-3, ratio, 0.2, weight, 2, 7)
    lines = out.splitlines(keepends=True)
    assert lines[:2] == ["LightGCN | users=14 items=11 k=6 layers=2\n", "ITER |    LOSS | TIME\n"]
    assert len(lines) == 4
    nnz = float(g[0][-1])
    for e, (line, (bpr, ssl)) in enumerate(zip(lines[2:], losses)):
        if ratio > 0:
            m = re.fullmatch(rf"{e + 1:>4} \| BPR: ([ \d.]{{6}}) SSL: ([ \d.]{{6}}) \| \d+\.\d\ds\n", line)
            assert m, line
            assert abs(float(m.group(2)) - ssl / 25) <= 2e-4
        else:
            m = re.fullmatch(rf"{e + 1:>4} \| ([ \d.]{{7}}) \| \d+\.\d\ds\n", line)
            assert m, line
        assert abs(float(m.group(1)) - bpr / nnz) <= 2e-4
    if weight == 0.0:
        assert all(" SSL: 0.0000 |" in line for line in lines[2:])
    quiet = run_python(VERBOSE_CODE.format(g=[x.tolist() for x in g], ratio=ratio, weight=weight,
                                           verbose=False), threads=1)
    assert quiet == ""


def test_edge_cases():
    g = graph()
    # No layers: plain matrix factorisation by BPR.
    U, I = fit(g, K=0)
    assert np.isfinite(U).all()
    # More threads than users: chunks of one user.
    small = graph(2, 5, 0.5, seed=1)
    U, I = call_in_subprocess("lightgcn_fit", *small, 2, 5, 3, 1, 0.1, 0.0, 0.0, 0.2, 0.1, 2, 1, False,
                              threads=8)
    assert np.abs(U - fit(small, 2, 5, 3, 1, iters=0, seed=1)[0]).max() > 0
    # No users, no items, no edges.
    e64, e32 = np.zeros(1, np.int64), np.zeros(0, np.int32)
    U, I = _lodven.lightgcn_fit(e64, e32, e64, e32, 0, 0, 4, 2, 0.1, 0.0, 0.5, 0.2, 0.1, 2, 1, False)
    assert U.shape == (0, 4) and I.shape == (0, 4)


NOT_FLAT = "The given array is not contiguous or is misaligned."
G = graph()


@pytest.mark.parametrize("call,exc,text", [
    (lambda: fit((G[0], np.where(G[1] == 3, 11, G[1]).astype(np.int32), G[2], G[3])),
     ValueError, "u_indices: item id 11 is out of range for n_items=11"),
    (lambda: fit((G[0], G[1], G[2], np.where(G[3] == 2, -5, G[3]).astype(np.int32))),
     ValueError, "i_indices: user id -5 is out of range for n_users=14"),
    (lambda: fit((G[0], np.repeat(G[1], 2)[::2], G[2], G[3])), TypeError, NOT_FLAT),
    (lambda: fit((G[0], G[1], G[2].astype(np.int32), G[3])), TypeError,
     "argument 'i_indptr': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: fit(G, iters=-1), OverflowError, None),
])
def test_binding_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("call,text", [
    (lambda: fit((np.zeros(0, np.int64), G[1], G[2], G[3])), "u_indptr is empty"),
    (lambda: fit((G[0][:-1], G[1], G[2], G[3])), "index out of bounds: the len is 14 but the index is 14"),
    (lambda: fit((G[0], G[1][:-1], G[2], G[3])),
     f"range end index {G[0][-1]} out of range for slice of length {G[0][-1] - 1}"),
    (lambda: fit(G, f=0), "chunk size must be non-zero"),
])
def test_internal_failures(call, text, capfd):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value) == text
    assert text in capfd.readouterr().err


def test_hit_rate_above_popularity():
    from seq_twins import hit_rate, markov_taste_data, popularity_hit_rate
    train, held, n_items = markov_taste_data(seed=1)
    nu = len(train)
    dense = np.zeros((nu, n_items), bool)
    for u, s in enumerate(train):
        dense[u, np.array(s) - 1] = True
    rows, cols = np.nonzero(dense)
    order = np.lexsort((rows, cols))
    g = (np.concatenate([[0], np.cumsum(dense.sum(1))]).astype(np.int64), cols.astype(np.int32),
         np.concatenate([[0], np.cumsum(dense.sum(0))]).astype(np.int64), rows[order].astype(np.int32))
    U, I = fit(g, nu, n_items, f=16, K=2, lr=0.05, lam=1e-4, ratio=0.1, temp=0.2, weight=0.05, iters=30)
    top = np.argsort(-(U @ I.T), axis=1)[:, :10] + 1
    hr, pop = hit_rate(top, held), popularity_hit_rate(train, held)
    assert hr > pop + 0.1, f"hit rate@10 {hr:.3f} vs popularity {pop:.3f}"
