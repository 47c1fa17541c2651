"""Implicit ALS through the module: training (seeded start, half-steps against
a NumPy solve, loss, solvers, verbose table, thread-count independence), the
recommenders against a NumPy reference, the fold-in of one user, and the
binding's errors."""
import re

import numpy as np
import pytest

import _lodven
from helpers import csr, csr_of, internal_failure, run_python, same_at_threads, uniform_f32

FIT = _lodven.als_fit_implicit


# --------------------------------------------------------------------------
# Helpers
# --------------------------------------------------------------------------

def problem(seed=0, nu=30, ni=25, density=0.25):
    rng = np.random.default_rng(seed)
    dense = (rng.random((nu, ni)) < density) * rng.integers(1, 6, (nu, ni))
    dense[3] = 0  # a user without interactions
    return dense.astype(np.float32)


def fit(dense, factors=6, reg=0.1, alpha=2.0, iterations=3, seed=7, verbose=False, **kw):
    ip, ix, dt = csr(dense)
    nu, ni = dense.shape
    return FIT(ip, ix, dt, nu, ni, factors, reg, alpha, iterations, seed, verbose, **kw)


def initial_factors(rows, factors, seed):
    g = np.float32(1.0) / np.sqrt(np.float32(factors))
    return uniform_f32(rows * factors, seed, g).reshape(rows, factors)


def solve_side(dense, other, reg, alpha, weights=None):
    """Exact rows of one half-step in float64: for each row,
    (sum_i q_i y y^T + reg I + sum_k (c_k - q_k) y_k y_k^T) x = sum_k c_k y_k."""
    other = other.astype(np.float64)
    q = np.ones(other.shape[0]) if weights is None else np.asarray(weights, np.float64)
    gram = (other * q[:, None]).T @ other
    out = np.zeros((dense.shape[0], other.shape[1]))
    for r in range(dense.shape[0]):
        cols = np.nonzero(dense[r])[0]
        if cols.size == 0:
            continue
        y = other[cols]
        c = 1.0 + float(np.float32(alpha)) * dense[r, cols].astype(np.float64)
        a = gram + max(reg, 1e-6) * np.eye(other.shape[1]) + (y * (c - q[cols])[:, None]).T @ y
        out[r] = np.linalg.solve(a, (y * c[:, None]).sum(axis=0))
    return out


def loss(dense, x, y, reg, alpha):
    x, y = x.astype(np.float64), y.astype(np.float64)
    p = (dense != 0).astype(np.float64)
    c = 1.0 + alpha * dense.astype(np.float64)
    return float((c * (p - x @ y.T) ** 2).sum() + reg * ((x ** 2).sum() + (y ** 2).sum()))


# --------------------------------------------------------------------------
# Training
# --------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
def test_seeded_initial_factors(seed):
    dense = problem()
    uf, itf, gb, ub, ib = fit(dense, factors=5, iterations=0, seed=seed)
    assert uf.dtype == np.float32 and uf.shape == (30, 5) and itf.shape == (25, 5)
    np.testing.assert_array_equal(uf, initial_factors(30, 5, seed))
    np.testing.assert_array_equal(itf, initial_factors(25, 5, (seed + 1) % 2**64))
    assert gb == 0.0 and not ub.any() and not ib.any() and ub.shape == (30,) and ib.shape == (25,)


def test_one_iteration_matches_numpy_half_steps():
    dense = problem(1)
    reg, alpha = 0.1, 2.0
    uf0, itf0, *_ = fit(dense, iterations=0)
    uf1, itf1, *_ = fit(dense, iterations=1, use_cholesky=True)
    x = solve_side(dense, itf0, reg, alpha)
    np.testing.assert_allclose(uf1, x, rtol=1e-3, atol=1e-4)
    y = solve_side(dense.T, uf1, reg, alpha)
    np.testing.assert_allclose(itf1, y, rtol=1e-3, atol=1e-4)
    assert not uf1[3].any()  # the user without entries is zero


@pytest.mark.parametrize("kw", [dict(use_cholesky=True), dict(use_eals=True),
                                dict(use_eals=True, eals_iters=3)], ids=["cholesky", "eals", "eals3"])
def test_training_loss_non_increasing(kw):
    dense = problem(2)
    reg, alpha = 0.1, 2.0
    losses = []
    for it in range(1, 7):
        uf, itf, *_ = fit(dense, iterations=it, reg=reg, alpha=alpha, **kw)
        losses.append(loss(dense, uf, itf, reg, alpha))
    assert all(b <= a * (1 + 1e-5) for a, b in zip(losses, losses[1:])), losses


def test_three_solvers_agree():
    dense = problem(3)
    models = [fit(dense, iterations=4, cg_iters=60),
              fit(dense, iterations=4, use_cholesky=True),
              fit(dense, iterations=4, use_eals=True, eals_iters=300)]
    scores = [m[0].astype(np.float64) @ m[1].T.astype(np.float64) for m in models]
    for s in scores[1:]:
        np.testing.assert_allclose(s, scores[0], atol=2e-3)


def test_eals_with_item_weights_solves_weighted_equations():
    dense = problem(4)
    w = np.linspace(0.5, 1.5, dense.shape[1]).astype(np.float32)
    uf0, itf0, *_ = fit(dense, iterations=0)
    uf1, *_ = fit(dense, iterations=1, use_eals=True, eals_iters=400, item_pop_weights=w)
    np.testing.assert_allclose(uf1, solve_side(dense, itf0, 0.1, 2.0, w), rtol=1e-3, atol=1e-4)
    # Unit weights are exactly no weights; weights without eALS change nothing.
    ones = np.ones(dense.shape[1], np.float32)
    a = fit(dense, use_eals=True, item_pop_weights=ones)
    b = fit(dense, use_eals=True)
    c = fit(dense, item_pop_weights=w)
    d = fit(dense)
    for p, q in [(a, b), (c, d)]:
        np.testing.assert_array_equal(p[0], q[0])
        np.testing.assert_array_equal(p[1], q[1])


def test_anderson_one_pair_is_plain_training():
    dense = problem(5)
    plain = fit(dense, iterations=4, use_cholesky=True)
    aa1 = fit(dense, iterations=4, use_cholesky=True, anderson_m=1)
    np.testing.assert_allclose(aa1[0], plain[0], rtol=1e-4, atol=1e-5)
    aa3 = fit(dense, iterations=6, use_cholesky=True, anderson_m=3)
    assert np.isfinite(aa3[0]).all() and np.isfinite(aa3[1]).all()
    # One iteration: the plain result whatever the history size.
    np.testing.assert_allclose(fit(dense, iterations=1, anderson_m=4)[0],
                               fit(dense, iterations=1)[0], rtol=1e-6, atol=1e-7)


def test_biases():
    dense = problem(6)
    reg, alpha = 0.5, 1.5
    uf, itf, gb, ub, ib = fit(dense, reg=reg, alpha=alpha, use_biases=True)
    vals = dense[dense != 0].astype(np.float64)
    assert gb == pytest.approx(np.float32(vals.mean()), rel=1e-6)
    x, y = uf.astype(np.float64), itf.astype(np.float64)
    # Users first with item biases all zero, then items against those.
    exp_u = np.zeros(dense.shape[0])
    for u in range(dense.shape[0]):
        cols = np.nonzero(dense[u])[0]
        r = dense[u, cols].astype(np.float64)
        c = alpha * r + 1
        exp_u[u] = (c * (r - (y[cols] @ x[u] + gb))).sum() / (reg + c.sum())
    np.testing.assert_allclose(ub, exp_u, rtol=1e-4, atol=1e-5)
    exp_i = np.zeros(dense.shape[1])
    for i in range(dense.shape[1]):
        rows = np.nonzero(dense[:, i])[0]
        r = dense[rows, i].astype(np.float64)
        c = alpha * r + 1
        exp_i[i] = (c * (r - (x[rows] @ y[i] + ub[rows] + gb))).sum() / (reg + c.sum())
    np.testing.assert_allclose(ib, exp_i, rtol=1e-4, atol=1e-5)


def test_biases_zero_regularisation_empty_row_is_zero_not_nan():
    dense = problem(7)
    dense[:, 4] = 0  # an item without interactions (user 3 has none either)
    uf, itf, gb, ub, ib = fit(dense, reg=0.0, use_biases=True)
    assert ub[3] == 0.0 and ib[4] == 0.0
    assert np.isfinite(ub).all() and np.isfinite(ib).all()
    # Other rows are untouched by the mend: same as with a tiny regularisation.
    uf2, itf2, gb2, ub2, ib2 = fit(dense, reg=1e-30, use_biases=True)
    mask = np.ones(dense.shape[0], bool)
    mask[3] = False
    np.testing.assert_allclose(ub[mask], ub2[mask], rtol=1e-5)


def test_training_edge_cases():
    dense = problem(8)
    # Empty data: every row becomes zero after one iteration; global bias 0.
    ip = np.zeros(31, np.int64)
    uf, itf, gb, ub, ib = FIT(ip, np.zeros(0, np.int32), np.zeros(0, np.float32), 30, 25, 4,
                              0.1, 1.0, 1, 3, False, use_biases=True)
    assert not uf.any() and not itf.any() and gb == 0.0
    # factors 0: empty matrices without iterations, a failure with one.
    uf, itf, *_ = fit(dense, factors=0, iterations=0)
    assert uf.shape == (30, 0) and itf.shape == (25, 0)
    with pytest.raises(internal_failure(), match="chunk_size must not be zero"):
        fit(dense, factors=0, iterations=1)
    # An item id past n_items and an indptr too short.
    ip, ix, dt = csr(dense)
    with pytest.raises(internal_failure()):
        FIT(ip, ix, dt, 30, 20, 4, 0.1, 1.0, 1, 0, False)
    with pytest.raises(internal_failure()):
        FIT(ip[:10], ix, dt, 30, 25, 4, 0.1, 1.0, 1, 0, False)
    # The module stays usable.
    assert fit(dense, iterations=1)[0].shape == (30, 6)


VERBOSE_CODE = """
import numpy as np, _lodven
dense = np.zeros((6, 5), np.float32); dense[0, 1] = 1; dense[2, 3] = 2; dense[5, 0] = 3
rows, cols = np.nonzero(dense)
ip = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=6))]).astype(np.int64)
_lodven.als_fit_implicit(ip, cols.astype(np.int32), dense[rows, cols], 6, 5, 3, 0.1, 1.0,
                         {iters}, 1, True, {extra})
"""


@pytest.mark.parametrize("iters,extra,banner,marker", [
    (2, "", "  Solver: CG(iters=10)  factors=3\n", "   "),
    (3, "cg_iters=4, anderson_m=2", "  Solver: CG(iters=4)  factors=3\n", " AA"),
    (1, "use_cholesky=True", "  Solver: Cholesky  factors=3\n", "   "),
    (2, "use_cholesky=True, use_eals=True, eals_iters=7", "  Solver: eALS(iters=7)  factors=3\n", "   "),
    (0, "", "  Solver: CG(iters=10)  factors=3\n", "   "),
])
def test_verbose_table(iters, extra, banner, marker):
    out = run_python(VERBOSE_CODE.format(iters=iters, extra=extra))
    rule = "  " + "-" * 48 + "\n"
    header = "  ITER | USER FACTORS | ITEM FACTORS | TOTAL TIME \n"
    assert len(header) == 51
    rows = "".join(f"  {t:>4}{marker} |        T.Ts |        T.Ts |       T.Ts \n"
                   for t in range(1, iters + 1))
    masked = re.sub(r"\d+\.\d", "T.T", out)
    assert masked == banner + header + rule + rows + rule + "  Done in T.Ts\n"
    if iters == 0:
        assert out.endswith("  Done in 0.0s\n")


def test_verbose_off_prints_nothing():
    out = run_python(VERBOSE_CODE.format(iters=2, extra="").replace("True, ", "False, "))
    assert out == ""


THREADS_CODE = """
import hashlib, numpy as np, _lodven
rng = np.random.default_rng(11)
dense = ((rng.random((700, 300)) < 0.05) * rng.integers(1, 5, (700, 300))).astype(np.float32)
rows, cols = np.nonzero(dense)
ip = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=700))]).astype(np.int64)
ix, dt = cols.astype(np.int32), dense[rows, cols]
h = hashlib.sha256()
for kw in [dict(), dict(use_cholesky=True), dict(use_eals=True, eals_iters=2),
           dict(anderson_m=3, use_biases=True),
           dict(use_eals=True, item_pop_weights=np.linspace(0.5, 2, 300).astype(np.float32))]:
    m = _lodven.als_fit_implicit(ip, ix, dt, 700, 300, 16, 0.1, 2.0, 4, 5, False, **kw)
    for a in (m[0], m[1], m[3], m[4]):
        h.update(np.ascontiguousarray(a).tobytes())
    h.update(repr(m[2]).encode())
    r = _lodven.als_recommend_all(m[0], m[1], 10, ip, ix, 0.5, m[3], m[4])
    for a in r:
        h.update(a.tobytes())
    h.update(_lodven.als_recalculate_user(m[1], ix[:20], dt[:20], 0.1, 2.0).tobytes())
emit(h.hexdigest())
"""


def test_results_independent_of_pool_size():
    same_at_threads(THREADS_CODE)


# --------------------------------------------------------------------------
# Recommenders
# --------------------------------------------------------------------------

def model(seed=9, nu=40, ni=60, f=8):
    rng = np.random.default_rng(seed)
    uf = rng.standard_normal((nu, f)).astype(np.float32)
    itf = rng.standard_normal((ni, f)).astype(np.float32)
    ub = rng.standard_normal(nu).astype(np.float32)
    ib = rng.standard_normal(ni).astype(np.float32)
    return uf, itf, ub, ib


def reference_items(uf, itf, u, n, excl, gb=0.0, ub=None, ib=None):
    s = itf.astype(np.float64) @ uf[u].astype(np.float64)
    s += (0.0 if ib is None else ib) + gb + (0.0 if ub is None else ub[u])
    s[[e for e in excl if 0 <= e < itf.shape[0]]] = -np.inf
    ids = [i for i in np.lexsort((np.arange(s.size), -s)) if np.isfinite(s[i])][:n]
    return np.array(ids, np.int32), s[ids]


def exclusions(nu, ni, seed=1):
    rng = np.random.default_rng(seed)
    lists = [list(rng.integers(-2, ni + 2, rng.integers(0, 8))) for _ in range(nu)]
    return (lists, *csr_of(lists, np.int64))


@pytest.mark.parametrize("biases", [False, True])
@pytest.mark.parametrize("n", [1, 5, 100])
def test_recommend_items_matches_numpy(biases, n):
    uf, itf, ub, ib = model()
    lists, ip, flat = exclusions(40, 60)
    gb = 0.75 if biases else 0.0
    kw = dict(global_bias=gb, user_biases=ub, item_biases=ib) if biases else {}
    for u in range(40):
        ids, scores = _lodven.als_recommend_items(uf, itf, u, n, ip, flat, **kw)
        rid, rs = reference_items(uf, itf, u, n, lists[u], gb, ub if biases else None,
                                  ib if biases else None)
        assert ids.dtype == np.int32 and scores.dtype == np.float32
        np.testing.assert_array_equal(ids, rid)
        np.testing.assert_allclose(scores, rs, rtol=1e-5, atol=1e-5)
        assert not set(ids) & set(lists[u])


def test_recommend_items_ties_non_finite_and_strided_biases():
    uf = np.ones((1, 2), np.float32)
    itf = np.array([[1, 0], [0, 1], [1, 0], [np.inf, 0], [np.nan, 0], [0.5, 0]], np.float32)
    ip, flat = np.array([0, 0], np.int64), np.zeros(0, np.int32)
    ids, scores = _lodven.als_recommend_items(uf, itf, 0, 1, ip, flat)
    assert ids.tolist() == [0] and scores.tolist() == [1.0]  # lowest id among equal maxima
    ids, _ = _lodven.als_recommend_items(uf, itf, 0, 10, ip, flat)
    assert sorted(ids.tolist()[:3]) == [0, 1, 2] and ids.tolist()[3] == 5 and len(ids) == 4
    ids, _ = _lodven.als_recommend_items(uf, itf, 0, 0, ip, flat)
    assert ids.size == 0
    # A NaN global bias without item biases empties the result.
    assert _lodven.als_recommend_items(uf, itf, 0, 3, ip, flat, float("nan"))[0].size == 0


# Optional bias and weight arrays are read by logical index: a strided,
# reversed or misaligned view gives exactly what its contiguous copy gives.
def misaligned(a):
    buf = np.zeros(a.nbytes + 1, np.uint8)
    out = buf[1:].view(a.dtype)
    out[:] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("layout", [
    lambda a: np.repeat(a, 2)[::2],
    lambda a: a[::-1].copy()[::-1],
    misaligned,
])
def test_optional_arrays_read_by_logical_index(layout):
    uf, itf, ub, ib = model(nu=30, ni=60, f=8)
    lists, ip, flat = exclusions(30, 60, seed=5)
    for u in (0, 7):
        want = _lodven.als_recommend_items(uf, itf, u, 5, ip, flat, 0.1, ub, ib)
        got = _lodven.als_recommend_items(uf, itf, u, 5, ip, flat, 0.1, layout(ub), layout(ib))
        for x, y in zip(got, want):
            np.testing.assert_array_equal(x, y)
    want = _lodven.als_recommend_users(uf, itf, 3, 5, 0.1, ub, ib)
    got = _lodven.als_recommend_users(uf, itf, 3, 5, 0.1, layout(ub), layout(ib))
    for x, y in zip(got, want):
        np.testing.assert_array_equal(x, y)
    want = _lodven.als_recommend_all(uf, itf, 4, ip, flat, 0.1, ub, ib)
    got = _lodven.als_recommend_all(uf, itf, 4, ip, flat, 0.1, layout(ub), layout(ib))
    for x, y in zip(got, want):
        np.testing.assert_array_equal(x, y)
    w = np.linspace(0.5, 2, 60).astype(np.float32)
    ix, dt = np.array([3, 7], np.int32), np.array([1.0, 2.0], np.float32)
    np.testing.assert_array_equal(
        _lodven.als_recalculate_user(itf, ix, dt, 0.1, 1.0, use_eals=True, item_pop_weights=layout(w)),
        _lodven.als_recalculate_user(itf, ix, dt, 0.1, 1.0, use_eals=True, item_pop_weights=w))


def test_recommend_all_equals_per_user_calls():
    uf, itf, ub, ib = model(nu=257, ni=90, f=24)
    lists, ip, flat = exclusions(257, 90, seed=3)
    users, items, scores = _lodven.als_recommend_all(uf, itf, 7, ip, flat, 0.3, ub, ib)
    exp_u, exp_i, exp_s = [], [], []
    for u in range(257):
        ids, s = _lodven.als_recommend_items(uf, itf, u, 7, ip, flat, 0.3, ub, ib)
        exp_u += [u] * len(ids)
        exp_i += ids.tolist()
        exp_s += s.tolist()
    assert users.tolist() == exp_u and items.tolist() == exp_i
    np.testing.assert_array_equal(scores, np.array(exp_s, np.float32))
    assert users.dtype == np.int32 and items.dtype == np.int32 and scores.dtype == np.float32


def test_recommend_all_edge_cases():
    f = np.zeros((0, 4), np.float32)
    r = _lodven.als_recommend_all(f, np.zeros((0, 4), np.float32), 5, np.zeros(1, np.int64),
                                  np.zeros(0, np.int32))
    assert [a.size for a in r] == [0, 0, 0]
    uf, itf, *_ = model()
    with pytest.raises(internal_failure(), match="chunk_size must not be zero"):
        _lodven.als_recommend_all(uf, np.zeros((0, 8), np.float32), 5, np.zeros(41, np.int64),
                                  np.zeros(0, np.int32))
    # A large n returns every finite candidate without failing.
    r = _lodven.als_recommend_all(uf, itf, 2**40, np.zeros(41, np.int64), np.zeros(0, np.int32))
    assert r[0].size == 40 * 60


def test_recommend_users_matches_numpy():
    uf, itf, ub, ib = model()
    for item in [0, 17, 59]:
        for kw, gb in [({}, 0.0), (dict(global_bias=0.4, user_biases=ub, item_biases=ib), 0.4)]:
            ids, scores = _lodven.als_recommend_users(uf, itf, item, 6, **kw)
            s = uf.astype(np.float64) @ itf[item].astype(np.float64)
            if kw:
                s += ub + ib[item] + gb
            order = np.lexsort((np.arange(s.size), -s))[:6]
            np.testing.assert_array_equal(ids, order.astype(np.int32))
            np.testing.assert_allclose(scores, s[order], rtol=1e-5, atol=1e-5)


def test_recommend_users_keeps_non_finite():
    uf = np.array([[1.0], [np.inf], [2.0]], np.float32)
    itf = np.array([[1.0]], np.float32)
    ids, scores = _lodven.als_recommend_users(uf, itf, 0, 5)
    assert ids.tolist() == [1, 2, 0]
    ids, scores = _lodven.als_recommend_users(uf, itf, 0, 2, float("nan"))
    assert len(ids) == 2 and np.isnan(scores).all()


# --------------------------------------------------------------------------
# Fold-in of one user
# --------------------------------------------------------------------------

def test_recalculate_user_matches_training_half_step():
    dense = problem(10)
    uf0, itf0, *_ = fit(dense, iterations=0)
    uf1, *_ = fit(dense, iterations=1, use_cholesky=True)
    for u in [0, 1, 5]:
        cols = np.nonzero(dense[u])[0].astype(np.int32)
        x = _lodven.als_recalculate_user(itf0, cols, dense[u, cols], 0.1, 2.0, use_cholesky=True)
        assert x.dtype == np.float32 and x.shape == (6,)
        np.testing.assert_array_equal(x, uf1[u])  # same Gram, same exact solver
        for kw in [dict(cg_iters=60), dict(use_eals=True, eals_iters=300),
                   dict(use_eals=True, use_cholesky=True, eals_iters=300)]:
            y = _lodven.als_recalculate_user(itf0, cols, dense[u, cols], 0.1, 2.0, **kw)
            np.testing.assert_allclose(y, x, rtol=1e-3, atol=1e-4)


def test_recalculate_user_edge_cases():
    _, itf, *_ = model()
    empty_i, empty_d = np.zeros(0, np.int32), np.zeros(0, np.float32)
    for kw in [{}, dict(use_cholesky=True), dict(use_eals=True)]:
        assert not _lodven.als_recalculate_user(itf, empty_i, empty_d, 0.1, 1.0, **kw).any()
    ix, dt = np.array([3, 7], np.int32), np.array([1.0, 2.0], np.float32)
    base = _lodven.als_recalculate_user(itf, ix, dt, 0.0, 1.0, use_cholesky=True)
    for reg in [-1.0, float("nan"), 1e-6]:
        np.testing.assert_array_equal(
            _lodven.als_recalculate_user(itf, ix, dt, reg, 1.0, use_cholesky=True), base)
    w = np.linspace(0.5, 2, 60).astype(np.float32)
    np.testing.assert_array_equal(
        _lodven.als_recalculate_user(itf, ix, dt, 0.1, 1.0, item_pop_weights=w),
        _lodven.als_recalculate_user(itf, ix, dt, 0.1, 1.0))
    failure = internal_failure()
    with pytest.raises(failure, match="chunk_size must not be zero"):
        _lodven.als_recalculate_user(np.zeros((5, 0), np.float32), ix, dt, 0.1, 1.0)
    for bad in [np.array([60], np.int32), np.array([-1], np.int32)]:
        with pytest.raises(failure):
            _lodven.als_recalculate_user(itf, bad, dt[:1], 0.1, 1.0)
    with pytest.raises(failure):
        _lodven.als_recalculate_user(itf, ix, dt[:1], 0.1, 1.0)
    with pytest.raises(failure):
        _lodven.als_recalculate_user(itf, ix, dt, 0.1, 1.0, use_eals=True, item_pop_weights=w[:5])


# --------------------------------------------------------------------------
# Binding errors
# --------------------------------------------------------------------------

def test_internal_failure_class():
    failure = internal_failure()
    assert failure.__name__ == "InternalFailure"
    assert issubclass(failure, BaseException) and not issubclass(failure, Exception)


UF, ITF = model()[:2]
IP41, NONE_I32 = np.zeros(41, np.int64), np.zeros(0, np.int32)
DENSE = problem(11)
CSR3 = csr(DENSE)
NOT_FLAT = "The given array is not contiguous or is misaligned."


@pytest.mark.parametrize("call,exc,text", [
    (lambda: FIT(CSR3[0].astype(np.int32), *CSR3[1:], 30, 25, 4, 0.1, 1.0, 1, 0, False),
     TypeError, "argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: FIT(list(CSR3[0]), *CSR3[1:], 30, 25, 4, 0.1, 1.0, 1, 0, False),
     TypeError, "argument 'indptr': 'list' object is not an instance of 'ndarray'"),
    (lambda: FIT(*CSR3, 30, 25, 4, 0.1, 1.0, 1, 0, 1),
     TypeError, "argument 'verbose': 'int' object is not an instance of 'bool'"),
    (lambda: FIT(*CSR3, 30, 25, -4, 0.1, 1.0, 1, 0, False), OverflowError, None),
    (lambda: FIT(CSR3[0], CSR3[1], np.repeat(CSR3[2], 2)[::2], 30, 25, 4, 0.1, 1.0, 1, 0, False),
     TypeError, NOT_FLAT),
    (lambda: _lodven.als_recommend_items(np.asfortranarray(UF), ITF, 0, 3, IP41, NONE_I32),
     TypeError, NOT_FLAT),
    (lambda: _lodven.als_recommend_items(UF, ITF.astype(np.float64), 0, 3, IP41, NONE_I32),
     TypeError, "argument 'item_factors': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: _lodven.als_recommend_items(UF, ITF[:, :4].copy(), 0, 3, IP41, NONE_I32),
     ValueError, "user_factors and item_factors must have the same number of columns "
                 "(got 8 and 4)"),
    (lambda: _lodven.als_recommend_users(UF, ITF[:, :4].copy(), 0, 3),
     ValueError, r"same number of columns \(got 8 and 4\)"),
    (lambda: _lodven.als_recommend_all(UF[:, :5].copy(), ITF, 3, IP41, NONE_I32),
     ValueError, r"same number of columns \(got 5 and 8\)"),
    (lambda: _lodven.als_recalculate_user(ITF, NONE_I32, np.zeros(0, np.float32), 0.1, 1.0,
                                          use_eals=1),
     TypeError, "argument 'use_eals': 'int' object is not an instance of 'bool'"),
])
def test_binding_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert re.search(text, str(info.value)) or str(info.value) == text


@pytest.mark.parametrize("call,text", [
    # Exclusion offsets past the end of exclude_indices, reversed, or missing.
    (lambda: _lodven.als_recommend_items(UF, ITF, 0, 3, np.array([0, 5], np.int64), NONE_I32),
     "range end index 5 out of range for slice of length 0"),
    (lambda: _lodven.als_recommend_items(UF, ITF, 0, 3, np.array([2, 1], np.int64),
                                         np.zeros(3, np.int32)),
     "slice index starts at 2 but ends at 1"),
    (lambda: _lodven.als_recommend_items(UF, ITF, 1, 3, np.array([0, 0], np.int64), NONE_I32),
     "index out of bounds: the len is 2 but the index is 2"),
    (lambda: _lodven.als_recommend_items(UF, ITF, 40, 3, IP41, NONE_I32),
     "index out of bounds: the len is 41 but the index is 41"),
    (lambda: _lodven.als_recommend_all(UF, ITF, 3, np.array([0] * 40 + [9], np.int64), NONE_I32),
     "range end index 9 out of range for slice of length 0"),
    (lambda: _lodven.als_recommend_users(UF, ITF, 60, 3),
     "range end index 488 out of range for slice of length 480"),
    (lambda: _lodven.als_recommend_items(UF, ITF, 0, 3, IP41, NONE_I32, 0.0, None,
                                         np.zeros(5, np.float32)),
     "index out of bounds: the len is 5 but the index is 5"),
    # A strided item_pop_weights is a failure of the fit, not a TypeError.
    (lambda: FIT(*CSR3, 30, 25, 4, 0.1, 1.0, 1, 0, False,
                 item_pop_weights=np.ones(50, np.float32)[::2]),
     "item_pop_weights is not contiguous or is misaligned"),
])
def test_internal_failures(call, text, capfd):
    with pytest.raises(internal_failure()) as e:
        call()
    assert str(e.value) == text
    assert text in capfd.readouterr().err
    # ... and the module stays usable.
    assert _lodven.als_recommend_items(UF, ITF, 0, 3, IP41, NONE_I32)[0].size == 3
