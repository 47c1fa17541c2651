"""Ranking metrics: the four single-list functions against a pure-Python
twin (float32 arithmetic through NumPy), the worked values, and
metrics_batch against the single-list functions over padded rows of any
layout."""
import math

import numpy as np
import pytest

import _lodven
from helpers import csr_of

F = np.float32


def twin(actual, predicted, k):
    """(ndcg, hit_rate, precision, recall) computed in float32 by the formulas
    given: over the first m = min(k, len(predicted)) predictions, the DCG of
    the hits (discount 1 / log2(i + 2) at position i) over the ideal DCG of
    min(distinct actual ids, m) hits; 1 if any hit; hits / k; hits / distinct
    actual ids."""
    if not actual or not predicted or k == 0:
        return (0.0, 0.0, 0.0, 0.0)
    s = set(actual)
    m = min(k, len(predicted))
    hit_pos = [i for i in range(m) if predicted[i] in s]
    # log2 correctly rounded to float32 (NumPy's own float32 log2 may use
    # vectorised approximations a unit in the last place away).
    disc = lambda i: F(1.0) / F(math.log2(float(F(i) + F(2.0))))  # noqa: E731
    dcg, idcg = F(0.0), F(0.0)
    for i in hit_pos:
        dcg = F(dcg + disc(i))
    for i in range(min(len(s), m)):
        idcg = F(idcg + disc(i))
    ndcg = F(dcg / idcg) if idcg != 0 else F(0.0)
    return (float(ndcg), 1.0 if hit_pos else 0.0, float(F(len(hit_pos)) / F(k)),
            float(F(len(hit_pos)) / F(len(s))))


def four(actual, predicted, k):
    return (_lodven.ndcg_at_k(actual, predicted, k), _lodven.hit_rate_at_k(actual, predicted, k),
            _lodven.precision_at_k(actual, predicted, k), _lodven.recall_at_k(actual, predicted, k))


WORKED = [
    # actual, predicted, k, (ndcg, hit, precision, recall)
    ([], [1], 3, (0.0, 0.0, 0.0, 0.0)),
    ([1], [], 3, (0.0, 0.0, 0.0, 0.0)),
    ([1], [1], 0, (0.0, 0.0, 0.0, 0.0)),
    ([1], [1], 10, (1.0, 1.0, float(F(0.1)), 1.0)),
    ([1, 2, 3], [1], 10, (1.0, 1.0, float(F(0.1)), float(F(1) / F(3)))),
    # Two distinct actual ids: the ideal list covers both examined positions.
    ([5, 5, 7], [5, 9], 2, (float(F(1) / (F(1) + F(1) / F(math.log2(3)))), 1.0, 0.5, 0.5)),
    ([1, 2, 3], [9, 1], 2, (float(F(0.38685283)), 1.0, 0.5, float(F(1) / F(3)))),
    ([3], [1, 2, 3], 2, (0.0, 0.0, 0.0, 0.0)),
    ([1], [1, 1], 2, (float(F(1.6309297)), 1.0, 1.0, 2.0)),  # repeats count every time
    ([-4, 2], [-4], 1, (1.0, 1.0, 1.0, 0.5)),               # negative ids are ordinary values
]


@pytest.mark.parametrize("actual,predicted,k,want", WORKED)
def test_worked_values(actual, predicted, k, want):
    assert four(actual, predicted, k) == want


def test_scores_are_float32_values_exactly():
    assert _lodven.precision_at_k([1, 2, 3], [1, 2, 3], 3) == 1.0
    assert _lodven.precision_at_k([1], [1, 2, 3], 3) == 0.3333333432674408


@pytest.mark.parametrize("seed", range(30))
def test_random_lists_match_the_twin(seed):
    rng = np.random.default_rng(seed)
    actual = rng.integers(0, 15, rng.integers(0, 8)).tolist()
    predicted = rng.integers(0, 15, rng.integers(0, 12)).tolist()
    k = int(rng.integers(0, 14))
    assert four(actual, predicted, k) == twin(actual, predicted, k)
    # Any sequence but str: tuples, ranges and NumPy integers are accepted.
    assert four(tuple(actual), np.array(predicted, np.int64), k) == twin(actual, predicted, k)



@pytest.mark.parametrize("n_actual", [47, 48, 49, 127, 128, 129, 400])
def test_long_lists_match_the_twin(n_actual):
    # Around the length where the actual ids stop fitting the small sorted
    # buffer (with repeats, so the distinct count differs from the length),
    # and predictions past the tabulated discounts.
    rng = np.random.default_rng(n_actual)
    actual = rng.integers(-50, 250, n_actual).tolist()
    predicted = rng.integers(-50, 250, 300).tolist()
    for k in (1, 10, 255, 256, 257, 300, 10**6):
        assert four(actual, predicted, k) == twin(actual, predicted, k), k
    indptr = np.array([0, n_actual, n_actual], np.int64)
    row = [abs(p) for p in predicted[:280]]  # a negative entry would end the row
    pred = np.array([row, [5] * 280], np.int32)
    got = _lodven.metrics_batch(indptr, np.array(actual, np.int32), pred, 270)
    assert [a[0] for a in got] == list(twin(actual, row, 270))
    assert [a[1] for a in got] == [0.0] * 4

@pytest.mark.parametrize("call,exc,text", [
    (lambda: _lodven.ndcg_at_k("12", [1], 1), TypeError, None),
    (lambda: _lodven.recall_at_k([1], 5, 1), TypeError,
     "argument 'predicted': 'int' object is not an instance of 'Sequence'"),
    (lambda: _lodven.precision_at_k([2**31], [1], 1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: _lodven.hit_rate_at_k([1], [1], -1), OverflowError, None),
    (lambda: _lodven.hit_rate_at_k([1], [1.5], 1), TypeError,
     "argument 'predicted': 'float' object cannot be interpreted as an integer"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text
    if exc is TypeError:
        assert str(e.value).startswith("argument '")


def batch_reference(lists, rows, k):
    out = [twin(a, [x for x in _until_negative(r)], k) for a, r in zip(lists, rows)]
    return [np.array([o[j] for o in out], np.float32) for j in range(4)]


def _until_negative(row):
    for x in row:
        if x < 0:
            return
        yield int(x)


@pytest.mark.parametrize("layout", [
    lambda p: p,
    np.asfortranarray,
    lambda p: np.ascontiguousarray(p[::-1])[::-1],
    lambda p: np.ascontiguousarray(np.repeat(p, 2, axis=1))[:, ::2],
])
def test_batch_matches_single_lists_for_every_layout(layout):
    rng = np.random.default_rng(1)
    n, w = 50, 9
    lists = [rng.integers(0, 20, rng.integers(0, 6)).tolist() for _ in range(n)]
    pred = rng.integers(-1, 20, (n, w)).astype(np.int32)
    pred[3] = [4, -1, 7, 1, 2, 3, 5, 6, 8]
    pred[4, 0] = -1
    indptr, flat = csr_of(lists, np.int64)
    got = _lodven.metrics_batch(indptr, flat, layout(pred), 5)
    want = batch_reference(lists, pred, 5)
    for g, x in zip(got, want):
        assert g.dtype == np.float32 and g.shape == (n,)
        np.testing.assert_array_equal(g, x)
    assert all(g[4] == 0.0 for g in got)


def test_batch_edge_shapes_and_errors(capfd):
    e64, e32 = np.zeros(0, np.int64), np.zeros(0, np.int32)
    for arr in _lodven.metrics_batch(e64, e32, np.zeros((0, 4), np.int32), 3):
        assert arr.dtype == np.float32 and arr.shape == (0,)
    got = _lodven.metrics_batch(np.array([0, 1, 1], np.int64), np.array([3], np.int32),
                                np.zeros((2, 0), np.int32), 3)
    assert all(g.tolist() == [0.0, 0.0] for g in got)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        _lodven.metrics_batch(np.array([0, 1], np.int64), np.arange(4, dtype=np.int32)[::2],
                              np.zeros((1, 2), np.int32), 1)
    with pytest.raises(TypeError, match="^argument 'pred': 'ndarray' object is not an instance"):
        _lodven.metrics_batch(np.array([0, 1], np.int64), e32, np.zeros(2, np.int32), 1)
    failure = None
    for indptr, text in [([0], "index out of bounds: the len is 1 but the index is 1"),
                         ([0, 2], "range end index 2 out of range for slice of length 1"),
                         ([1, 0], "slice index starts at 1 but ends at 0"),
                         ([-1, 0], "slice index starts at 18446744073709551615 but ends at 0")]:
        with pytest.raises(BaseException) as e:
            _lodven.metrics_batch(np.array(indptr, np.int64), np.array([3], np.int32),
                                  np.zeros((1, 2), np.int32), 1)
        assert type(e.value).__name__ == "InternalFailure" and str(e.value) == text
        assert text in capfd.readouterr().err
