"""pipeline_batch_recommend against a NumPy reference of retrieve, merge and
rerank, per merge strategy, with and without the reranker and exclusions.
Factors are multiples of 1/4, so every score is exact in float32 whatever
the summation order and the two sides must agree bit for bit; the many equal
scores this gives pin the tie rule (score descending, then item id
ascending, NaN last)."""
import numpy as np
import pytest

import _lodven
from helpers import csr_of, internal_failure

NAN = np.float32(np.nan)


def quarters(rng, shape):
    return (rng.integers(-8, 9, shape) / 4).astype(np.float32)


def order(pairs):
    """(item, score) pairs best first: score descending, NaN last, ties by id."""
    return sorted(pairs, key=lambda p: (np.isnan(p[1]), -p[1] if not np.isnan(p[1]) else 0, p[0]))


def dot_blocks8(a, b):
    total = np.float32(0)
    full = len(a) // 8 * 8
    for i in range(0, full, 8):
        bs = np.float32(a[i] * b[i])
        for j in range(1, 8):
            bs = np.float32(bs + np.float32(a[i + j] * b[i + j]))
        total = np.float32(total + bs)
    for i in range(full, len(a)):
        total = np.float32(total + np.float32(a[i] * b[i]))
    return total


def reference(us, vs, n_users, top_k, retrieve_k, strategy, excl, rer=None, n_rer=0, k_rer=0):
    out = []
    for u in range(n_users):
        lists = []
        for U, V in zip(us, vs):
            scores = U[u] @ V.T
            cands = [(i, np.float32(scores[i])) for i in range(len(scores)) if i not in excl[u]]
            lists.append(order(cands)[:retrieve_k])
        if len(lists) == 1:
            merged = lists[0]
        else:
            table = {}
            for lst in lists:
                for item, s in lst:
                    v, c = table.get(item, (np.float32(-np.inf) if strategy == 0 else np.float32(0), np.float32(0)))
                    if strategy == 0:
                        v = v if np.isnan(s) else (s if np.isnan(v) else max(v, s))
                    else:
                        v = np.float32(v + s)
                    table[item] = (v, np.float32(c + 1))
            merged = order([(i, np.float32(v / c) if strategy == 2 else v) for i, (v, c) in table.items()])
        if rer is not None and k_rer and (u + 1) * k_rer <= rer[0].size:
            ru, ri = rer[0].ravel(), rer[1].ravel()
            merged = order([(i, dot_blocks8(ru[u * k_rer:(u + 1) * k_rer], ri[i * k_rer:(i + 1) * k_rer])
                             if i < n_rer else np.float32(-np.inf)) for i, _ in merged])
        out += [(u, i, s) for i, s in merged[:top_k]]
    return out


def problem(seed, n_users=23, n_items=(31, 17, 40), ks=(5, 3, 9), nan_item=None):
    rng = np.random.default_rng(seed)
    us = [quarters(rng, (n_users, k)) for k in ks]
    vs = [quarters(rng, (n, k)) for n, k in zip(n_items, ks)]
    if nan_item is not None:
        vs[0][nan_item, 0] = NAN
    excl = [sorted(set(rng.integers(-3, 45, rng.integers(0, 9)).tolist())) for _ in range(n_users)]
    excl[2] = list(range(45))      # everything excluded
    excl[4] = [1, 1, 1, 2]         # duplicates
    return us, vs, excl


def run(us, vs, n_users, top_k, retrieve_k, strategy, excl, rer=None, n_rer=0, k_rer=0, n_items=None, ks=None):
    ep, ei = csr_of(excl, np.int64)
    n_items = n_items if n_items is not None else [v.shape[0] for v in vs]
    ks = ks if ks is not None else [v.shape[1] for v in vs]
    args = (us, vs, n_users, n_items, ks, top_k, retrieve_k, strategy, ep, ei)
    if rer is None:
        return _lodven.pipeline_batch_recommend(*args)
    return _lodven.pipeline_batch_recommend(*args, rer[0], rer[1], n_rer, k_rer)


def check(got, want):
    users, items, scores = got
    assert users.dtype == np.int32 and items.dtype == np.int32 and scores.dtype == np.float32
    assert len(users) == len(want), (len(users), len(want))
    np.testing.assert_array_equal(users, [w[0] for w in want])
    np.testing.assert_array_equal(items, [w[1] for w in want])
    np.testing.assert_array_equal(scores, np.array([w[2] for w in want], np.float32))


@pytest.mark.parametrize("n_retrievers", [1, 2, 3])
@pytest.mark.parametrize("strategy", [0, 1, 2, 7, 255])
@pytest.mark.parametrize("reranked", [False, True])
def test_against_numpy_reference(n_retrievers, strategy, reranked):
    us, vs, excl = problem(11 + n_retrievers, nan_item=3)
    us, vs = us[:n_retrievers], vs[:n_retrievers]
    n_users = us[0].shape[0]
    rer, n_rer, k_rer = None, 0, 0
    if reranked:
        rng = np.random.default_rng(99)
        k_rer = 11  # one block of eight and a tail
        # rows for the first 20 of 23 users only; 35 of 40 items known
        rer = (quarters(rng, (20, k_rer)), quarters(rng, (40, k_rer)))
        n_rer = 35
    for top_k, retrieve_k in [(5, 7), (1, 1), (60, 60), (4, 2)]:
        got = run(us, vs, n_users, top_k, retrieve_k, strategy, excl, rer, n_rer, k_rer)
        check(got, reference(us, vs, n_users, top_k, retrieve_k, strategy, excl, rer, n_rer, k_rer))


def test_layouts_are_read_by_logical_index():
    us, vs, excl = problem(5)
    rng = np.random.default_rng(3)
    rer = (quarters(rng, (23, 6)), quarters(rng, (40, 6)))
    want = run(us, vs, 23, 6, 8, 2, excl, rer, 40, 6)
    fortran = run([np.asfortranarray(u) for u in us], [np.asfortranarray(v) for v in vs], 23, 6, 8, 2,
                  excl, tuple(np.asfortranarray(x) for x in rer), 40, 6)
    strided = run([np.repeat(u, 2, axis=1)[:, ::2] for u in us], [np.repeat(v, 2, axis=0)[::2] for v in vs],
                  23, 6, 8, 2, excl, rer, 40, 6)
    for got in (fortran, strided):
        for x, y in zip(got, want):
            np.testing.assert_array_equal(x, y)


def test_merge_rules_by_hand():
    # Two retrievers over four items, one user; retrieve_k 2.
    u = [np.ones((1, 1), np.float32)] * 2
    v = [np.array([[3], [1], [2], [np.nan]], np.float32), np.array([[np.nan], [5], [2], [0]], np.float32)]
    ep, ei = np.array([0, 0], np.int64), np.zeros(0, np.int32)

    def merged(strategy, retrieve_k=2):
        r = _lodven.pipeline_batch_recommend(u, v, 1, [4, 4], [1, 1], 10, retrieve_k, strategy, ep, ei)
        return dict(zip(r[1].tolist(), r[2].tolist()))

    # lists: r0 = [0:3, 2:2], r1 = [1:5, 2:2]
    assert merged(0) == {1: 5.0, 0: 3.0, 2: 2.0}
    assert merged(1) == {2: 4.0, 1: 5.0, 0: 3.0}
    assert merged(2) == {1: 5.0, 0: 3.0, 2: 2.0}  # mean of 2 and 2; singles keep their score
    # NaN scores are candidates (last): with every item retrieved, item 3 is
    # NaN in r0 and 0 in r1, item 0 NaN in r1.
    m = merged(0, retrieve_k=4)
    assert m[3] == 0.0 and m[0] == 3.0
    assert np.isnan(merged(1, retrieve_k=4)[3])
    # An item whose only score is NaN ends at -inf under the max.
    v2 = [np.array([[1], [np.nan]], np.float32), np.array([[1]], np.float32)]
    r = _lodven.pipeline_batch_recommend(u, v2, 1, [2, 1], [1, 1], 10, 2, 0, ep, ei)
    assert dict(zip(r[1].tolist(), r[2].tolist())) == {0: 1.0, 1: -np.inf}
    # One retriever: its raw scores, whatever the strategy.
    r = _lodven.pipeline_batch_recommend(u[:1], v[:1], 1, [4], [1], 10, 2, 2, ep, ei)
    assert r[2].tolist() == [3.0, 2.0]


def test_empty_results():
    ep, ei = np.zeros(6, np.int64), np.zeros(0, np.int32)
    u, v = [np.ones((5, 2), np.float32)], [np.ones((4, 2), np.float32)]
    cases = [
        ([], [], 5, [], [], 3, 3, 0, ep[:1], ei),  # no retriever: exclusions not even read
        ([np.ones((0, 2), np.float32)], v, 0, [4], [2], 3, 3, 0, ep[:1], ei),
        (u, v, 5, [4], [2], 0, 3, 0, ep, ei),
        (u, v, 5, [4], [2], 3, 0, 0, ep, ei),
    ]
    for args in cases:
        r = _lodven.pipeline_batch_recommend(*args)
        assert [x.size for x in r] == [0, 0, 0] and r[0].dtype == np.int32


def assert_internal_failure(call):
    with pytest.raises(internal_failure()):
        call()


def test_internal_failures():
    u, v = [np.ones((5, 2), np.float32)], [np.ones((4, 2), np.float32)]
    ep, ei = np.zeros(6, np.int64), np.zeros(0, np.int32)
    P = _lodven.pipeline_batch_recommend
    assert_internal_failure(lambda: P(u * 2, v, 5, [4], [2], 3, 3, 0, ep, ei))        # lists shorter than users'
    assert_internal_failure(lambda: P(u, v, 5, [4], [3], 3, 3, 0, ep, ei))            # element count != shape
    assert_internal_failure(lambda: P(u, v, 5, [5], [2], 3, 3, 0, ep, ei))
    assert_internal_failure(lambda: P(u, v, 5, [4], [2], 3, 3, 0, ep[:5], ei))        # exclude_indptr too short
    assert_internal_failure(lambda: P(u, v, 5, [4], [2], 3, 3, 0, np.array([0, 0, 2, 1, 1, 1]), np.zeros(2, np.int32)))
    assert_internal_failure(lambda: P(u, v, 5, [4], [2], 3, 3, 0, np.array([0, 0, 9, 9, 9, 9]), np.zeros(2, np.int32)))
    # a reranker item row past its buffer
    assert_internal_failure(lambda: P(u, v, 5, [4], [2], 3, 3, 0, ep, ei, np.ones((5, 2), np.float32),
                               np.ones((2, 2), np.float32), 4, 2))
    # sizes whose products overflow 64 bits: refused, never allocated or looped on
    big = 2**62
    assert_internal_failure(lambda: P([np.ones((0, 0), np.float32)], [np.ones((0, 0), np.float32)], big, [8], [0],
                               3, 3, 0, ep, ei))
    assert_internal_failure(lambda: P(u, v, big, [4], [8], 3, 3, 0, ep, ei))


def test_reranker_bounds_that_overflow_leave_users_unreranked():
    u, v = [np.ones((2, 1), np.float32)], [np.arange(3, dtype=np.float32).reshape(3, 1)]
    ep, ei = np.zeros(3, np.int64), np.zeros(0, np.int32)
    # (u + 1) * k_rerank overflows 64 bits for every user: nobody is reranked
    r = _lodven.pipeline_batch_recommend(u, v, 2, [3], [1], 3, 3, 0, ep, ei, np.ones((1, 1), np.float32),
                                         np.ones((1, 1), np.float32), 3, 2**63)
    np.testing.assert_array_equal(r[1], [2, 1, 0, 2, 1, 0])


@pytest.mark.parametrize("args,exc,text", [
    (("xy", [], 1, [], [], 1, 1, 0), TypeError, "retriever_user_factors_list"),
    (([np.ones((1, 1))], [], 1, [], [], 1, 1, 0), TypeError, "retriever_user_factors_list"),  # float64
    (([np.ones(1, np.float32)], [], 1, [], [], 1, 1, 0), TypeError, "retriever_user_factors_list"),
    (([], [None], 1, [], [], 1, 1, 0), TypeError, "retriever_item_factors_list"),
    (([], [], 1, "12", [], 1, 1, 0), TypeError, "n_items_list"),
    (([], [], 1, [], [-1], 1, 1, 0), OverflowError, None),
    (([], [], 1, [], [], 1, 1, 256), OverflowError, "out of range integral type conversion attempted"),
    (([], [], 1, [], [], 1, 1, -1), OverflowError, "out of range integral type conversion attempted"),
])
def test_argument_errors(args, exc, text):
    ep, ei = np.zeros(2, np.int64), np.zeros(0, np.int32)
    with pytest.raises(exc, match=text):
        _lodven.pipeline_batch_recommend(*args, ep, ei)


def test_non_contiguous_exclusions_are_refused():
    u, v = [np.ones((1, 1), np.float32)], [np.ones((2, 1), np.float32)]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        _lodven.pipeline_batch_recommend(u, v, 1, [2], [1], 1, 1, 0, np.zeros(4, np.int64)[::2],
                                         np.zeros(0, np.int32))


def test_docstring():
    doc = _lodven.pipeline_batch_recommend.__doc__
    assert _lodven.pipeline_batch_recommend.__text_signature__.startswith("(retriever_user_factors_list,")
    assert "matrix product" in doc and len(doc.strip().split("\n\n")) == 3
