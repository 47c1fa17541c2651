"""EASE, the neighbour tables and the neighbourhood recommenders against
NumPy and pure-Python references: EASE against the closed form
inv(G + lambda I), tables against a brute-force top-k with the selection's
tie rules, recommenders against a float32 replay of the documented sums."""
import numpy as np
import pytest

import _lodven
from helpers import csr, csr_of, run_python, same_at_threads

NOT_FLAT = "The given array is not contiguous or is misaligned."


def small_ints(rows, cols, density, seed, hi=4):
    rng = np.random.default_rng(seed)
    return ((rng.random((rows, cols)) < density) * rng.integers(1, hi, (rows, cols))).astype(np.float32)


def failure_text(fn, *args):
    """The text of the InternalFailure that `fn(*args)` raises."""
    with pytest.raises(BaseException) as info:
        fn(*args)
    assert type(info.value).__name__ == "InternalFailure", repr(info.value)
    return str(info.value)


# --------------------------------------------------------------------------
# EASE
# --------------------------------------------------------------------------

def ease_reference(dense, lam):
    g = dense.T.astype(np.float64) @ dense.astype(np.float64)
    p = np.linalg.inv(g + np.float64(np.float32(lam)) * np.eye(g.shape[0]))
    w = p / -np.diag(p)[None, :]
    np.fill_diagonal(w, 0.0)
    return w.astype(np.float32)


@pytest.mark.parametrize("users,items,lam", [(30, 12, 0.5), (200, 90, 3.0), (900, 700, 10.0)])
def test_ease_fit_matches_closed_form(users, items, lam):
    dense = small_ints(users, items, 0.08, seed=items)
    w = _lodven.ease_fit(*csr(dense), items, lam)
    assert w.dtype == np.float32 and w.shape == (items, items) and w.flags.c_contiguous
    ref = ease_reference(dense, lam)
    np.testing.assert_allclose(w, ref, rtol=1e-5, atol=1e-6 * np.abs(ref).max())
    diag = np.diag(w)
    assert np.all(diag == 0) and not np.any(np.signbit(diag)), "diagonal must be +0.0"


def test_ease_duplicates_add_up_and_untouched_items_are_zero():
    dense = small_ints(40, 10, 0.3, seed=1)
    dense[:, 4] = 0  # nobody holds item 4
    ip, ix, dt = csr(dense)
    # Row 0's entries stored twice within the row: they add up, as in a row
    # of doubled values.
    ip2 = ip.copy()
    ip2[1:] += ip[1]
    ix2, dt2 = np.concatenate([ix[:ip[1]], ix]), np.concatenate([dt[:ip[1]], dt])
    doubled = dense.copy()
    doubled[0] *= 2
    w = _lodven.ease_fit(ip2, ix2, dt2, 10, 1.0)
    np.testing.assert_allclose(w, ease_reference(doubled, 1.0), rtol=1e-5, atol=1e-7)
    assert np.all(w[4] == 0) and np.all(w[:, 4] == 0)


@pytest.mark.parametrize("layout", ["shuffled", "sorted_repeats"])
def test_ease_row_layouts(layout):
    # Rows in any order, and sorted rows holding runs of one id, give the
    # weights of the summed matrix (large enough for several item blocks).
    dense = small_ints(120, 150, 0.1, seed=4)
    ip, ix, dt = csr(dense)
    rng = np.random.default_rng(5)
    if layout == "shuffled":
        for u in range(120):
            order = rng.permutation(ip[u + 1] - ip[u]) + ip[u]
            ix[ip[u]:ip[u + 1]], dt[ip[u]:ip[u + 1]] = ix[order], dt[order]
        ref = dense
    else:
        reps = rng.integers(1, 4, ix.size)
        ix, dt = np.repeat(ix, reps), np.repeat(dt, reps)
        ip = np.concatenate([[0], np.cumsum(np.add.reduceat(reps, ip[:-1]) * (np.diff(ip) > 0))]).astype(np.int64)
        rows = np.repeat(np.arange(120), np.diff(ip))
        ref = np.zeros_like(dense)
        np.add.at(ref, (rows, ix), dt)
    w = _lodven.ease_fit(ip, ix, dt, 150, 2.0)
    np.testing.assert_allclose(w, ease_reference(ref, 2.0), rtol=1e-5, atol=1e-6)


def test_ease_without_users_gives_zero_weights():
    w = _lodven.ease_fit(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 5, 0.5)
    assert w.shape == (5, 5) and np.all(w == 0)


def test_ease_pivot_failure_names_the_item():
    dense = small_ints(50, 8, 0.5, seed=2)
    dense[:, 6] = 0
    text = failure_text(_lodven.ease_fit, *csr(dense), 8, 0.0)
    assert text.startswith("Cholesky decomposition failed: ") and "pivot 6 " in text, text
    # The module stays usable.
    assert _lodven.ease_fit(*csr(dense), 8, 1.0).shape == (8, 8)


def test_ease_fit_bad_input():
    ip, ix, dt = csr(small_ints(6, 5, 0.5, seed=3))
    # An id equal to n_items outside every row still fails the fit.
    ix_tail = np.concatenate([ix, [5]]).astype(np.int32)
    dt_tail = np.concatenate([dt, [1]]).astype(np.float32)
    assert "item id 5" in failure_text(_lodven.ease_fit, ip, ix_tail, dt_tail, 5, 1.0)
    failure_text(_lodven.ease_fit, np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 0, 1.0)
    failure_text(_lodven.ease_fit, np.zeros(0, np.int64), ix, dt, 5, 1.0)
    failure_text(_lodven.ease_fit, ip, ix, dt[:-1], 5, 1.0)  # data shorter than the rows
    bad = ip.copy()
    bad[2] = bad[3] + 1  # decreasing offsets
    failure_text(_lodven.ease_fit, bad, ix, dt, 5, 1.0)
    for n_items in (10**6, 2**40, 2**64 - 1):
        with pytest.raises(MemoryError):
            _lodven.ease_fit(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32),
                             n_items, 1.0)
    with pytest.raises(TypeError, match=NOT_FLAT):
        _lodven.ease_fit(ip, ix[::-1], dt, 5, 1.0)
    with pytest.raises(OverflowError):
        _lodven.ease_fit(ip, ix, dt, -1, 1.0)


def replay_ease_scores(w, ip, ix, dt, u):
    s = np.zeros(w.shape[1], np.float32)
    for p in range(ip[u], ip[u + 1]):
        s = s + w[ix[p]] * np.float32(dt[p])  # float32 product, then float32 sum
    return s


def check_topn(ids, scores, full, n, allowed):
    """ids/scores are the n best of `full` over the ids in `allowed`."""
    assert ids.dtype == np.int32 and scores.dtype == np.float32
    cand = [i for i in allowed]
    m = min(n, len(cand))
    assert len(ids) == m
    np.testing.assert_array_equal(scores, full[ids])
    assert np.all(np.diff(scores) <= 0)
    assert set(ids.tolist()) <= set(cand)
    if m:
        rest = np.array([full[i] for i in cand if i not in set(ids.tolist())], np.float32)
        assert rest.size == 0 or rest.max() <= scores[-1]


def test_ease_recommend_matches_replay():
    dense = small_ints(25, 15, 0.3, seed=5)
    ip, ix, dt = csr(dense)
    w = _lodven.ease_fit(ip, ix, dt, 15, 2.0)
    rng = np.random.default_rng(6)
    ex_lists = [sorted(set(rng.integers(-3, 18, 4).tolist())) for _ in range(25)]
    ep, ei = csr_of(ex_lists, np.int64)
    for u in range(25):
        full = replay_ease_scores(w, ip, ix, dt, u)
        allowed = [i for i in range(15) if i not in ex_lists[u]]
        for n in (0, 1, 4, 40):
            ids, scores = _lodven.ease_recommend_items(w, ip, ix, dt, u, n, ep, ei)
            check_topn(ids, scores, full, n, allowed)


def test_ease_recommend_edges():
    w = np.zeros((4, 4), np.float32)
    w[0] = [0, 2, 2, 1]
    ip, ix, dt = np.array([0, 1, 1], np.int64), np.array([0], np.int32), np.array([1], np.float32)
    ep, ei = np.zeros(3, np.int64), np.zeros(0, np.int32)
    # n = 1 with a tie: the lower id.
    ids, scores = _lodven.ease_recommend_items(w, ip, ix, dt, 0, 1, ep, ei)
    assert ids.tolist() == [1] and scores.tolist() == [2.0]
    # A user without entries: every item scores 0 and is a candidate.
    ids, scores = _lodven.ease_recommend_items(w, ip, ix, dt, 1, 3, ep, ei)
    assert len(ids) == 3 and np.all(scores == 0)
    # NaN in the user's value: every score NaN, nothing returned.
    ids, _ = _lodven.ease_recommend_items(w, ip, ix, np.array([np.nan], np.float32), 0, 3, ep, ei)
    assert ids.size == 0
    # Fortran order is refused, not read transposed.
    with pytest.raises(TypeError, match=NOT_FLAT):
        _lodven.ease_recommend_items(np.asfortranarray(w), ip, ix, dt, 0, 3, ep, ei)
    # Internal failures: user beyond the offsets, a weights row past the end.
    failure_text(_lodven.ease_recommend_items, w, ip, ix, dt, 2, 3, ep, ei)
    failure_text(_lodven.ease_recommend_items, w, ip, np.array([4], np.int32), dt, 0, 3, ep, ei)
    failure_text(_lodven.ease_recommend_items, w, ip, np.array([-1], np.int32), dt, 0, 3, ep, ei)
    failure_text(_lodven.ease_recommend_items, w, ip, ix, dt, 0, 3, np.array([0, 5, 5], np.int64), ei)


# --------------------------------------------------------------------------
# Neighbour tables
# --------------------------------------------------------------------------

def rank_key(v, pos):
    # Larger value first, NaN after every number, then candidate order.
    return (1, 0.0, pos) if np.isnan(v) else (0, -float(v), pos)


def check_row(cols, vals, cands, k):
    """cands: [(col, value)] in candidate order; (cols, vals) one row result."""
    m = min(k, len(cands))
    assert len(cols) == m
    assert np.all(np.diff(cols.astype(np.int64)) >= 0), "columns not ascending"
    if m == 0:
        return
    ranked = sorted(range(len(cands)), key=lambda p: rank_key(cands[p][1], p))
    if k == 1:
        want = cands[ranked[0]]
        assert cols[0] == want[0] and (vals[0] == want[1] or np.isnan(want[1]))
        return
    # The multiset of kept values equals the m best values; columns belong to them.
    want_vals = np.array([cands[p][1] for p in ranked[:m]], np.float32)
    np.testing.assert_array_equal(np.sort(vals), np.sort(want_vals))
    pairs = {(c, v.tobytes()) for c, v in [(c, np.float32(v)) for c, v in cands]}
    for c, v in zip(cols.tolist(), vals):
        assert (c, v.tobytes()) in pairs


def check_table(table, rows, k):
    indptr, indices, data = table
    assert indptr.dtype == np.int64 and indices.dtype == np.int32 and data.dtype == np.float32
    assert indptr[0] == 0 and len(indptr) == len(rows) + 1
    for r, cands in enumerate(rows):
        check_row(indices[indptr[r]:indptr[r + 1]], data[indptr[r]:indptr[r + 1]], cands, k)


def topk_candidates(ip, ix, dt):
    return [[(int(ix[p]), dt[p]) for p in range(ip[r], ip[r + 1]) if int(ix[p]) != r]
            for r in range(len(ip) - 1)]


@pytest.mark.parametrize("fn", [_lodven.itemknn_top_k, _lodven.userknn_top_k])
@pytest.mark.parametrize("k", [0, 1, 3, 50])
def test_top_k_matches_brute_force(fn, k):
    rng = np.random.default_rng(k)
    lens = rng.integers(0, 12, 60)
    ip = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
    ix = rng.integers(-5, 70, ip[-1]).astype(np.int32)
    ix[::7] = np.repeat(np.arange(60), lens)[::7]  # some diagonal entries
    dt = rng.integers(-3, 4, ip[-1]).astype(np.float32)  # ties, zeros, negatives
    dt[5] = np.nan
    dt[17] = np.inf
    table = fn(ip, ix, dt, k)
    check_table(table, topk_candidates(ip, ix, dt), k)


def test_top_k_edges():
    f = _lodven.itemknn_top_k
    one = f(np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 5)
    assert [a.tolist() for a in one] == [[0], [], []]
    # Diagonal never kept; k = 1 with a tie keeps the first stored.
    ip, ix = np.array([0, 1, 4], np.int64), np.array([0, 7, 3, -2], np.int32)
    dt = np.array([9, 5, 5, 1], np.float32)
    t = f(ip, ix, dt, 1)
    assert t[0].tolist() == [0, 0, 1] and t[1].tolist() == [7] and t[2].tolist() == [5]
    t = f(ip, ix, dt, 5)
    assert t[1].tolist() == [-2, 3, 7] and t[2].tolist() == [1, 5, 5]
    failure_text(f, np.zeros(0, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32), 1)
    failure_text(f, np.array([0, 3, 1], np.int64), ix, dt, 1)
    failure_text(f, np.array([0, 5], np.int64), ix, dt, 1)
    failure_text(f, np.array([0, 4], np.int64), ix, dt[:3], 1)
    with pytest.raises(TypeError, match=NOT_FLAT):
        f(ip, ix, np.zeros(8, np.float32)[::2], 1)


def gram_rows(side, A, B, n_users, n_items):
    """Candidates of every co-occurrence row in first-touch order: the
    touched columns other than the row whose float32 sum is not 0."""
    (ap, ai, ad), (bp, bi, bd) = A, B
    def users_of(ip, ix, dt, item):  # (user, value), users ascending
        return [(u, dt[p]) for u in range(n_users) for p in range(ip[u], ip[u + 1]) if ix[p] == item]
    rows = []
    for r in range(n_items if side == "item" else n_users):
        acc = {}
        if side == "item":
            for x, av in users_of(ap, ai, ad, r):
                for q in range(bp[x], bp[x + 1]):
                    acc[int(bi[q])] = np.float32(acc.get(int(bi[q]), np.float32(0)) + np.float32(bd[q] * av))
        else:
            for p in range(ap[r], ap[r + 1]):
                for v, bv in users_of(bp, bi, bd, ai[p]):
                    acc[v] = np.float32(acc.get(v, np.float32(0)) + np.float32(bv * ad[p]))
        rows.append([(j, v) for j, v in acc.items() if j != r and v != 0])
    return rows


@pytest.mark.parametrize("k", [1, 4, 100])
def test_gram_tables_match_brute_force(k):
    a = small_ints(50, 30, 0.2, seed=11)
    b = small_ints(50, 30, 0.2, seed=12)
    A, B = csr(a), csr(b)
    item = _lodven.itemknn_gram_top_k(*A, *B, 50, 30, k)
    check_table(item, gram_rows("item", A, B, 50, 30), k)
    user = _lodven.userknn_gram_top_k(*A, *B, 50, 30, k)
    check_table(user, gram_rows("user", A, B, 50, 30), k)
    # The sums are those of the dense products.
    dense_item, dense_user = a.T.astype(np.float64) @ b, a.astype(np.float64) @ b.T
    for (ip, ix, dt), dense in ((item, dense_item), (user, dense_user)):
        rows = np.repeat(np.arange(len(ip) - 1), np.diff(ip))
        np.testing.assert_array_equal(dt, dense[rows, ix])


def test_gram_symmetric_operands_and_cancellation():
    a = small_ints(40, 20, 0.3, seed=13)
    A = csr(a)
    ip, ix, dt = _lodven.itemknn_gram_top_k(*A, *A, 40, 20, 50)
    s = {}
    for r in range(20):
        for p in range(ip[r], ip[r + 1]):
            s[(r, ix[p])] = dt[p]
    assert all(s[(j, i)] == v for (i, j), v in s.items() if (j, i) in s)
    assert all(i != j for i, j in s)
    # +1 and -1 cancel to 0.0: not returned; NaN sums are returned.
    ip = np.array([0, 2, 4], np.int64)
    ix = np.array([0, 1, 0, 1], np.int32)
    t = _lodven.itemknn_gram_top_k(ip, ix, np.array([1, 1, 1, -1], np.float32),
                                   ip, ix, np.array([1, 1, 1, -1], np.float32), 2, 2, 5)
    assert t[0].tolist() == [0, 0, 0]
    t = _lodven.itemknn_gram_top_k(ip, ix, np.array([1, np.nan, 1, 1], np.float32),
                                   ip, ix, np.array([1, 1, 1, 1], np.float32), 2, 2, 5)
    assert t[1].tolist() == [1, 0] and t[2][0] == 2 and np.isnan(t[2][1])


def test_gram_edges_and_failures():
    z64, z32, zf = np.zeros(1, np.int64), np.zeros(0, np.int32), np.zeros(0, np.float32)
    for fn in (_lodven.itemknn_gram_top_k, _lodven.userknn_gram_top_k):
        t = fn(z64, z32, zf, z64, z32, zf, 0, 0, 3)
        assert [x.tolist() for x in t] == [[0], [], []]
    ip, ix, dt = csr(small_ints(6, 4, 0.5, seed=14))
    # k = 0: every row empty.
    t = _lodven.itemknn_gram_top_k(ip, ix, dt, ip, ix, dt, 6, 4, 0)
    assert t[0].tolist() == [0] * 5 and t[1].size == 0
    # An item id beyond n_items in B (item side) or in A (user side).
    bad = ix.copy()
    bad[0] = 4
    failure_text(_lodven.itemknn_gram_top_k, ip, ix, dt, ip, bad, dt, 6, 4, 2)
    failure_text(_lodven.userknn_gram_top_k, ip, bad, dt, ip, ix, dt, 6, 4, 2)
    # A missing row of B (item side), too few offsets in A (user side).
    failure_text(_lodven.itemknn_gram_top_k, ip, ix, dt, ip[:3], ix, dt, 6, 4, 2)
    failure_text(_lodven.userknn_gram_top_k, ip[:3], ix, dt, ip, ix, dt, 6, 4, 2)
    # The transposed operand (A item side, B user side) is checked before
    # anything is scattered: too few offsets, a row that goes back over
    # entries already placed, offsets past indices or data.
    back = ip.copy()
    back[2] = 0
    for fn, side in ((_lodven.itemknn_gram_top_k, 0), (_lodven.userknn_gram_top_k, 1)):
        for bad_op in ((ip[:3], ix, dt), (back, ix, dt), (ip, ix[:-1], dt), (ip, ix, dt[:-1])):
            ops = (bad_op, (ip, ix, dt)) if side == 0 else ((ip, ix, dt), bad_op)
            failure_text(fn, *ops[0], *ops[1], 6, 4, 2)
    # Still usable, and a wide call followed by a narrow one gives what the
    # narrow one gives alone.
    wide = csr(small_ints(30, 3000, 0.05, seed=15))
    _lodven.itemknn_gram_top_k(*wide, *wide, 30, 3000, 5)
    again = _lodven.itemknn_gram_top_k(ip, ix, dt, ip, ix, dt, 6, 4, 2)
    fresh = run_python(f"""
        import numpy as np, _lodven
        ip = np.array({ip.tolist()}, np.int64); ix = np.array({ix.tolist()}, np.int32)
        dt = np.array({dt.tolist()}, np.float32)
        print([x.tolist() for x in _lodven.itemknn_gram_top_k(ip, ix, dt, ip, ix, dt, 6, 4, 2)])
    """, 2)
    assert fresh.strip() == str([x.tolist() for x in again])


POOL_SCRIPT = """
    import numpy as np, _lodven
    rng = np.random.default_rng(21)
    dense = (rng.random((400, 300)) < 0.05) * rng.integers(1, 5, (400, 300)) / np.float32(3)
    rows, cols = np.nonzero(dense)
    A = (np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=400))]).astype(np.int64),
         cols.astype(np.int32), dense[rows, cols].astype(np.float32))
    emit(_lodven.itemknn_gram_top_k(*A, *A, 400, 300, 7),
         _lodven.userknn_gram_top_k(*A, *A, 400, 300, 7),
         _lodven.itemknn_top_k(*_lodven.itemknn_gram_top_k(*A, *A, 400, 300, 50), 5),
         _lodven.ease_fit(*A, 300, 0.7))
"""


def test_identical_for_pool_sizes_one_and_eight():
    same_at_threads(POOL_SCRIPT)


# --------------------------------------------------------------------------
# Neighbourhood recommendation
# --------------------------------------------------------------------------

def replay_knn(side, w, x, u, n_items):
    wp, wi, wd = w
    xp, xi, xd = x
    s = np.zeros(n_items, np.float32)
    if side == "item":
        for p in range(xp[u], xp[u + 1]):
            for q in range(wp[xi[p]], wp[xi[p] + 1]):
                s[wi[q]] = np.float32(s[wi[q]] + np.float32(wd[q] * xd[p]))
    else:
        for p in range(wp[u], wp[u + 1]):
            for q in range(xp[wi[p]], xp[wi[p] + 1]):
                s[xi[q]] = np.float32(s[xi[q]] + np.float32(xd[q] * wd[p]))
    return s


RECOMMEND = {"item": _lodven.itemknn_recommend_items, "user": _lodven.userknn_recommend_items}


@pytest.mark.parametrize("side", ["item", "user"])
def test_knn_recommend_matches_replay(side):
    rng = np.random.default_rng(31)
    x_dense = small_ints(30, 25, 0.25, seed=32)
    X = csr(x_dense)
    width = 25 if side == "item" else 30
    w_dense = (rng.random((width, width)) < 0.3) * rng.normal(size=(width, width))
    W = csr(w_dense.astype(np.float32))
    ex_lists = [sorted(set(rng.integers(-2, 28, 3).tolist())) for _ in range(30)]
    ep, ei = csr_of(ex_lists, np.int64)
    for u in range(30):
        full = replay_knn(side, W, X, u, 25)
        allowed = [i for i in range(25) if full[i] > 0 and i not in ex_lists[u]]
        for n in (0, 1, 3, 30):
            ids, scores = RECOMMEND[side](*W, *X, u, n, ep, ei, 25)
            check_topn(ids, scores, full, n, allowed)
            assert np.all(scores > 0)


@pytest.mark.parametrize("side", ["item", "user"])
def test_knn_recommend_edges(side):
    f = RECOMMEND[side]
    # One user, items 0..3; W maps row 0 to items 1 and 2 equally, 3 cancels.
    W = (np.array([0, 4, 4, 4, 4], np.int64), np.array([1, 2, 3, 3], np.int32),
         np.array([2, 2, 1, -1], np.float32))
    X = (np.array([0, 1], np.int64), np.array([0], np.int32), np.array([1], np.float32))
    if side == "user":
        W = (np.array([0, 1], np.int64), np.array([0], np.int32), np.array([1], np.float32))
        X = (np.array([0, 4], np.int64), np.array([1, 2, 3, 3], np.int32), np.array([2, 2, 1, -1], np.float32))
    ep, ei = np.array([0, 0], np.int64), np.zeros(0, np.int32)
    ids, scores = f(*W, *X, 0, 1, ep, ei, 4)
    assert ids.tolist() == [1] and scores.tolist() == [2.0]  # tie: the lower id
    ids, scores = f(*W, *X, 0, 10, ep, ei, 4)
    assert sorted(ids.tolist()) == [1, 2] and scores.tolist() == [2.0, 2.0]  # 3 cancels to 0
    ids, _ = f(*W, *X, 0, 10, np.array([0, 3], np.int64), np.array([2, 2, -7], np.int32), 4)
    assert ids.tolist() == [1]
    assert f(*W, *X, 0, 0, ep, ei, 4)[0].size == 0
    # user_id beyond the exclusion rows fails even though W and X have the row.
    failure_text(f, *W, *X, 1, 3, ep, ei, 4)
    failure_text(f, *W, *X, 0, 3, np.array([0, 2], np.int64), ei, 4)  # past exclude_indices
    failure_text(f, *W, *X, 0, 3, ep, ei, 3)  # an item id beyond n_items
    # A neighbour (item side: an item) without a row.
    short = (np.array([0, 1], np.int64), np.array([5], np.int32), np.array([1], np.float32))
    failure_text(f, *(short if side == "user" else W), *(X if side == "user" else short), 0, 3, ep, ei, 6)
    with pytest.raises(TypeError, match=NOT_FLAT):
        f(*W, X[0], X[1], np.ones(8, np.float32)[::2], 0, 3, ep, ei, 4)
