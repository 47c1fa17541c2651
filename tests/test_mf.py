"""BPR, SVD, SVD++, NMF and factorisation machines through the module: seeded
starts, one-thread epochs against float32 Python references (bit for bit,
run twice), training on planted data, the NMF objective, fm_predict against
NumPy, the verbose tables, and the binding's errors."""
import functools
import os
import pickle
import re

import numpy as np
import pytest

import _lodven
import helpers
from helpers import F32, MASK64, XorShift64, csr, csr_of, internal_failure, same_at_threads, uniform_f32


# --------------------------------------------------------------------------
# Helpers and float32 references
# --------------------------------------------------------------------------

def planted(seed=0, nu=120, ni=80, rank=3, density=0.3, noise=0.0):
    """Ratings of a planted low-rank model with user and item effects."""
    rng = np.random.default_rng(seed)
    u, v = rng.normal(0, 0.7, (nu, rank)), rng.normal(0, 0.7, (ni, rank))
    full = 3.0 + rng.normal(0, 0.3, (nu, 1)) + rng.normal(0, 0.3, (1, ni)) + u @ v.T
    full += rng.normal(0, noise, full.shape)
    mask = rng.random((nu, ni)) < density
    mask[7] = False  # a user without ratings
    return np.where(mask, full, 0.0).astype(np.float32), mask


def inv_sqrt(k):
    return F32(1.0) / np.sqrt(F32(k))


def seq_dot(a, b):
    """dot_f32 for fewer than 8 values: one float32 sum in order on both paths."""
    s = F32(0.0)
    for x, y in zip(a, b):
        s = s + x * y
    return s


def portable_dot(a, b):
    """The portable dot_f32: lanes A (8k..8k+3) and B (8k+4..8k+7), tail into A0."""
    A, B = np.zeros(4, np.float32), np.zeros(4, np.float32)
    m = len(a) // 8
    for k in range(m):  # four float32 lanes each, every product and sum rounded
        A = A + a[8 * k:8 * k + 4] * b[8 * k:8 * k + 4]
        B = B + a[8 * k + 4:8 * k + 8] * b[8 * k + 4:8 * k + 8]
    t = A[0]
    for i in range(8 * m, len(a)):
        t = t + a[i] * b[i]
    return (((B[0] + B[1]) + B[2]) + B[3]) + (((t + A[1]) + A[2]) + A[3])


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


# The path dot_f32 takes in this process: the wide one where the CPU (and the
# kernel, which lists avx2 only when it saves the YMM state) offers AVX2 and FMA.
WIDE = {"avx2", "fma"} <= cpu_flags()


def fma32(a, b, c):
    """float32 fma(a, b, c) with one rounding, element-wise. a * b is exact in
    float64 (24 + 24 bits); s = a * b + c in float64 and its error e (TwoSum)
    hold the exact sum; s rounded to odd (moved to its odd neighbour toward
    the exact sum when e != 0) then rounds to float32 as the exact sum does,
    float64 having more than 24 + 2 bits (Boldo & Melquiond, 2008)."""
    p = np.asarray(a, np.float64) * np.asarray(b, np.float64)
    c = np.asarray(c, np.float64)
    s = p + c
    v = s - p
    e = (p - (s - v)) + (c - v)
    move = (e != 0) & ((s.view(np.int64) & 1) == 0)
    s = np.where(move, np.nextafter(s, np.where(e > 0, np.inf, -np.inf)), s)
    return s.astype(np.float32)


def wide_dots(rows, v):
    """dot_f32's wide path of every row of `rows` with v: lane j of the eight
    fuses the products of its column in block order, the lanes are summed
    L0..L7, then the tail products (each rounded) are added in order."""
    m = v.size // 8
    lanes = np.zeros((rows.shape[0], 8), np.float32)
    for k in range(m):
        lanes = fma32(rows[:, 8 * k:8 * k + 8], v[8 * k:8 * k + 8], lanes)
    s = lanes[:, 0]
    for j in range(1, 8):
        s = s + lanes[:, j]
    for i in range(8 * m, v.size):
        s = s + rows[:, i] * v[i]
    return s


def portable_dots(rows, v):
    """portable_dot of every row of `rows` with v."""
    return np.array([portable_dot(r, v) for r in rows], np.float32).reshape(rows.shape[0])


def chain_dots(rows, v):
    """The score product's sums (matmul_nt): each one from 0 in factor order,
    one fused step per factor on the wide path, product then sum otherwise."""
    s = np.zeros(rows.shape[0], np.float32)
    for f in range(v.size):
        s = fma32(rows[:, f], v[f], s) if WIDE else s + rows[:, f] * v[f]
    return s


def shuffle(order, state):
    if len(order) < 2:
        return
    rng = XorShift64(state)
    for j in range(len(order), 1, -1):
        k = rng.next_u64() % j
        order[j - 1], order[k] = order[k], order[j - 1]


def mean32(data):
    return F32(sum(float(x) for x in data) / len(data)) if len(data) else F32(0.0)


def bpr_reference(ip, ix, nu, ni, k, lr, reg, iters, seed):
    """One pool thread: one task per epoch drawing nnz samples."""
    lr, reg = F32(lr), F32(reg)
    U = uniform_f32(nu * k, seed, inv_sqrt(k)).reshape(nu, k)
    V = uniform_f32(ni * k, seed + 1, inv_sqrt(k)).reshape(ni, k)
    lr_reg = lr * reg
    for e in range(iters):
        rng = XorShift64(seed + e)
        for _ in range(int(ip[-1])):
            u = rng.next_u64() % nu
            st, en = int(ip[u]), int(ip[u + 1])
            if st == en:
                continue
            pos = ix[st + rng.next_u64() % (en - st)]
            row = set(ix[st:en].tolist())
            neg = rng.next_u64() % ni
            redraws = 0
            while redraws < 10 and neg in row:
                neg = rng.next_u64() % ni
                redraws += 1
            p, a, b = U[u].copy(), V[pos].copy(), V[neg].copy()
            d = seq_dot(p, a) - seq_dot(p, b)
            g = (F32(1.0) - (((d * F32(0.5)) / (np.abs(d) + F32(1.0))) + F32(0.5))) * lr
            U[u] = ((a - b) * g + p) - lr_reg * p
            V[pos] = (a + p * g) - lr_reg * a
            V[neg] = (b - p * g) - lr_reg * b
    return U, V


def svd_reference(ip, ix, dt, nu, ni, k, lr, reg, iters, seed):
    """One pool thread: one chunk, the shuffled order applied in sequence.
    Returns the model and each epoch's RMSE row value."""
    lr, reg = F32(lr), F32(reg)
    mu = mean32(dt)
    U = uniform_f32(nu * k, seed, inv_sqrt(k)).reshape(nu, k)
    V = uniform_f32(ni * k, seed + 1, inv_sqrt(k)).reshape(ni, k)
    bu, bi = np.zeros(nu, np.float32), np.zeros(ni, np.float32)
    users = np.repeat(np.arange(nu), np.diff(ip))
    order = list(range(len(dt)))
    lr_reg = lr * reg
    rmses = []
    for e in range(iters):
        shuffle(order, seed + 999 + e)
        loss = F32(0.0)
        for t in order:
            u, i, r = users[t], ix[t], dt[t]
            err = r - (((mu + bu[u]) + bi[i]) + seq_dot(U[u], V[i]))
            bu[u] = (err - reg * bu[u]) * lr + bu[u]
            bi[i] = (err - reg * bi[i]) * lr + bi[i]
            g = lr * err
            p, q = U[u].copy(), V[i].copy()
            U[u] = (g * q + p) - lr_reg * p
            V[i] = (p * g + q) - q * lr_reg
            loss = loss + err * err
        rmses.append(np.sqrt(float(loss) / len(dt)))
    return (U, V, bu, bi, float(mu)), rmses


def svdpp_reference(ip, ix, dt, nu, ni, k, lr, reg, iters, seed):
    lr, reg = F32(lr), F32(reg)
    mu = mean32(dt)
    s = inv_sqrt(k)
    U = uniform_f32(nu * k, seed, s).reshape(nu, k)
    V = uniform_f32(ni * k, seed + 1, s).reshape(ni, k)
    Y = uniform_f32(ni * k, seed + 2, s).reshape(ni, k)
    bu, bi = np.zeros(nu, np.float32), np.zeros(ni, np.float32)
    lr_reg = lr * reg
    lists = [ix[ip[u]:ip[u + 1]] for u in range(nu)]
    norm = [F32(1.0) / np.sqrt(F32(len(n))) if len(n) else F32(0.0) for n in lists]

    def zsum(u):
        z = np.zeros(k, np.float32)
        for j in lists[u]:
            z = z + Y[j]
        return z * norm[u]

    active = [u for u in range(nu) if len(lists[u])]
    rmses = []
    for e in range(iters):
        shuffle(active, seed + 999 + e)
        for u in active:
            z = zsum(u)
            for p in range(ip[u], ip[u + 1]):
                i, r = ix[p], dt[p]
                err = r - (((mu + bu[u]) + bi[i]) + portable_dot(z + U[u], V[i]))
                g = lr * err
                bu[u] = (err - reg * bu[u]) * lr + bu[u]
                bi[i] = (err - reg * bi[i]) * lr + bi[i]
                pv, q = U[u].copy(), V[i].copy()
                V[i] = ((z + pv) * g + q) - lr_reg * q
                U[u] = (q * g + pv) - pv * lr_reg
                c = g * norm[u]
                for j in lists[u]:
                    d = V[i] * c - lr_reg * Y[j]
                    Y[j] = Y[j] + d
                    z = d * norm[u] + z
        total = 0.0
        for u in range(nu):
            z = zsum(u)
            for p in range(ip[u], ip[u + 1]):
                i = ix[p]
                err = dt[p] - (((mu + bu[u]) + bi[i]) + portable_dot(z + U[u], V[i]))
                total += float(err) * float(err)
        rmses.append(np.sqrt(total / len(dt)))
    return (U, V, Y, bu, bi, float(mu)), rmses


def fm_reference(ip, ix, y, n, nf, k, lr, reg, iters, seed):
    lr, reg = F32(lr), F32(reg)
    w0, w = F32(0.0), np.zeros(nf, np.float32)
    v = uniform_f32(nf * k, seed, 0.01).reshape(nf, k)
    S = n + 1
    losses = []
    for e in range(iters):
        rng = XorShift64(seed + e)
        loss = F32(0.0)
        for _ in range(S):
            idx = rng.next_u64() % n
            label, feats = y[idx], ix[ip[idx]:ip[idx + 1]]
            s, q, F = np.zeros(k, np.float32), np.zeros(k, np.float32), w0
            for j in feats:
                F = F + w[j]
                s, q = s + v[j], q + v[j] * v[j]
            inter = F32(0.0)
            for f in range(k):
                inter = inter + (s[f] * s[f] - q[f])
            p = F32(1.0) / (np.exp(-(F + inter * F32(0.5))) + F32(1.0))
            pc = min(F32(0.99999988), max(F32(1e-7), p))
            g = p - label
            w0 = w0 - lr * g
            for j in feats:
                w[j] = w[j] - (reg * w[j] + g) * lr
                v[j] = v[j] - (reg * v[j] + (s - v[j]) * g) * lr
            loss = loss - ((F32(1.0) - label) * np.log(F32(1.0) - pc) + np.log(pc) * label)
        losses.append(loss / F32(S))
    return (float(w0), w, v), losses


# The children write pickles and raw bytes.
run_python = functools.partial(helpers.run_python, binary=True)


# --------------------------------------------------------------------------
# Seeded starts
# --------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 5, MASK64 - 1, MASK64])
def test_seeded_starts(seed):
    dense, _ = planted(1, nu=9, ni=7)
    ip, ix, dt = csr(dense)
    k, s = 4, inv_sqrt(4)
    uf, itf = _lodven.bpr_fit_implicit(ip, ix, 9, 7, k, 0.1, 0.1, 0, seed, False)
    np.testing.assert_array_equal(uf, uniform_f32(36, seed, s).reshape(9, 4))
    np.testing.assert_array_equal(itf, uniform_f32(28, seed + 1, s).reshape(7, 4))
    assert np.abs(itf).max() <= s
    m = _lodven.svd_fit(ip, ix, dt, 9, 7, k, 0.1, 0.1, 0, seed, False)
    np.testing.assert_array_equal(m[0], uf)
    np.testing.assert_array_equal(m[1], itf)
    assert m[2].shape == (9,) and m[3].shape == (7,) and not m[2].any() and not m[3].any()
    assert m[4] == float(mean32(dt))
    p = _lodven.svdpp_fit(ip, ix, dt, 9, 7, k, 0.1, 0.1, 0, seed, False)
    np.testing.assert_array_equal(p[0], uf)
    np.testing.assert_array_equal(p[2], uniform_f32(28, seed + 2, s).reshape(7, 4))
    assert p[5] == m[4]
    w0, w, v = _lodven.fm_fit(ip, ix, np.ones(9, np.float32), 9, 7, 3, 0.1, 0.1, 0, seed, False)
    assert w0 == 0.0 and w.shape == (7,) and not w.any()
    np.testing.assert_array_equal(v, uniform_f32(21, seed, 0.01).reshape(7, 3))
    W, H = _lodven.nmf_fit(ip, ix, dt.astype(np.float64), 9, 7, 2, 0, 0.1, seed, False)
    rng = XorShift64(seed)
    start = np.array([rng.unit_f32() * F32(0.01) + F32(1e-7) for _ in range(32)], np.float32)
    np.testing.assert_array_equal(np.concatenate([W.ravel(), H.ravel()]), start)


def test_zero_factors_train_the_biases_only():
    dense, _ = planted(2, nu=20, ni=15)
    ip, ix, dt = csr(dense)
    m = _lodven.svd_fit(ip, ix, dt, 20, 15, 0, 0.05, 0.02, 5, 1, False)
    assert m[0].shape == (20, 0) and m[1].shape == (15, 0) and m[2].any()
    p = _lodven.svdpp_fit(ip, ix, dt, 20, 15, 0, 0.05, 0.02, 5, 1, False)
    assert p[2].shape == (15, 0) and p[3].any()
    uf, itf = _lodven.bpr_fit_implicit(ip, ix, 20, 15, 0, 0.05, 0.02, 5, 1, False)
    assert uf.shape == (20, 0) and itf.shape == (15, 0)


# --------------------------------------------------------------------------
# One pool thread: bit for bit against the references, and run to run
# --------------------------------------------------------------------------

ONE_THREAD_CODE = """
import pickle, sys
import numpy as np
import _lodven
import test_mf as t
dense, _ = t.planted(3, nu=14, ni=11, density=0.35)
ip, ix, dt = t.csr(dense)
y = (np.arange(14) % 3 == 0).astype(np.float32)
out = {
    "bpr": _lodven.bpr_fit_implicit(ip, ix, 14, 11, 5, 0.05, 0.02, 2, 9, False),
    "svd": _lodven.svd_fit(ip, ix, dt, 14, 11, 5, 0.02, 0.05, 2, 9, False),
    "svdpp": _lodven.svdpp_fit(ip, ix, dt, 14, 11, 10, 0.02, 0.05, 2, 9, False),
    "fm": _lodven.fm_fit(ip, ix, y, 14, 11, 3, 0.1, 0.01, 2, 9, False),
    "big": _lodven.svd_fit(ip, ix, dt, 14, 11, 37, 0.02, 0.05, 3, 9, False)
           + _lodven.bpr_fit_implicit(ip, ix, 14, 11, 37, 0.05, 0.02, 3, 9, False),
}
sys.stdout.buffer.write(pickle.dumps(out))
"""


@pytest.fixture(scope="module")
def one_thread_runs():
    return [pickle.loads(run_python(ONE_THREAD_CODE, threads=1)) for _ in range(2)]


def test_one_thread_runs_repeat_bit_for_bit(one_thread_runs):
    a, b = one_thread_runs
    for name in a:
        for x, y in zip(a[name], b[name]):
            np.testing.assert_array_equal(np.asarray(x), np.asarray(y), err_msg=name)


def test_one_thread_epochs_match_float32_references(one_thread_runs):
    got = one_thread_runs[0]
    dense, _ = planted(3, nu=14, ni=11, density=0.35)
    ip, ix, dt = csr(dense)
    y = (np.arange(14) % 3 == 0).astype(np.float32)
    for g, r in zip(got["bpr"], bpr_reference(ip, ix, 14, 11, 5, 0.05, 0.02, 2, 9)):
        np.testing.assert_array_equal(g, r)
    ref, _ = svd_reference(ip, ix, dt, 14, 11, 5, 0.02, 0.05, 2, 9)
    for g, r in zip(got["svd"], ref):
        np.testing.assert_array_equal(g, r)
    ref, _ = svdpp_reference(ip, ix, dt, 14, 11, 10, 0.02, 0.05, 2, 9)
    for g, r in zip(got["svdpp"], ref):
        np.testing.assert_array_equal(g, r)
    # The exponential and logarithm of NumPy and of the C library may differ
    # in the last bit, so the machine is compared closely, not bit for bit.
    ref, _ = fm_reference(ip, ix, y, 14, 11, 3, 0.1, 0.01, 2, 9)
    for g, r in zip(got["fm"], ref):
        np.testing.assert_allclose(g, r, rtol=1e-5, atol=1e-7)


DISJOINT_ROWS_CODE = """
import numpy as np
import _lodven
rng = np.random.default_rng(4)
n = 48
ip = np.arange(n + 1, dtype=np.int64)
ix = rng.permutation(n).astype(np.int32)
dt = rng.uniform(1, 5, n).astype(np.float32)
emit(*[_lodven.svd_fit(ip, ix, dt, n, n, k, 0.05, 0.02, 3, 9, False) for k in (0, 2, 10, 37, 100)])
"""


def test_svd_threads_on_disjoint_rows_match_one_thread():
    """Every rating has its own user and its own item, so no step touches
    another's rows and the order of the steps does not matter: several
    threads must give the one-thread model bit for bit (so few ratings run
    their chunks in turn; the shared-row paths on disjoint rows are checked
    in tests/cpp/test_mf.cpp)."""
    same_at_threads(DISJOINT_ROWS_CODE, threads=(1, 3))


SVDPP_DISJOINT_CODE = """
import numpy as np
import _lodven
rng = np.random.default_rng(8)
# 40 users, each with its own 1 to 9 items (one listed twice for user 3).
rows = [list(rng.permutation(9)[: 1 + u % 9] + 9 * u) for u in range(40)]
rows[3] = rows[3] + rows[3][:1]
ip = np.r_[0, np.cumsum([len(r) for r in rows])].astype(np.int64)
ix = np.concatenate(rows).astype(np.int32)
dt = rng.uniform(1, 5, ix.size).astype(np.float32)
emit(*[_lodven.svdpp_fit(ip, ix, dt, 40, 360, k, 0.02, 0.05, 3, 9, False) for k in (0, 3, 4, 8, 12, 20, 32, 37)])
"""


def test_svdpp_threads_on_disjoint_rows_match_one_thread():
    """Users who share no item: no user's step touches another's rows, so
    the users' order does not matter, and several threads (the register form
    on shared rows for 4, 8 .. 32 factors, the element loop otherwise) must
    give the one-thread model (its own register forms) bit for bit."""
    same_at_threads(SVDPP_DISJOINT_CODE, threads=(1, 3))


SVDPP_ROWS_CODE = """
import pickle, sys
import numpy as np
import _lodven
import test_mf as t
ip, ix, dt = t.svdpp_rows_case()
out = _lodven.svdpp_fit(ip, ix, dt, 4, 300, 900, 0.01, 0.05, 1, 5, False)
sys.stdout.buffer.write(pickle.dumps(out))
"""


def svdpp_rows_case():
    """Rows that repeat items (one y row, moved once per listing) and a row
    of 292 entries whose 900-factor y rows (over 1 MiB) are too many for a
    task's private copy, so it works on the shared rows; plus an empty row."""
    rng = np.random.default_rng(11)
    rows = [np.r_[np.arange(40), [5, 5, 39, 0]],
            np.r_[rng.permutation(290), [17, 17]],
            np.zeros(0, np.int64),
            np.r_[[3, 3, 3], np.arange(200, 260), [200]]]
    ip, ix = csr_of(rows, np.int64)
    return ip, ix, rng.uniform(1, 5, ix.size).astype(np.float32)


def test_svdpp_repeated_items_and_long_rows_match_the_reference():
    got = pickle.loads(run_python(SVDPP_ROWS_CODE, threads=1))
    ip, ix, dt = svdpp_rows_case()
    ref, _ = svdpp_reference(ip, ix, dt, 4, 300, 900, 0.01, 0.05, 1, 5)
    for g, r in zip(got, ref):
        np.testing.assert_array_equal(g, r)


SVDPP_WIDTHS = (1, 4, 7, 8, 12, 16, 20, 29, 32, 33, 40)

SVDPP_WIDTHS_CODE = """
import pickle, sys
import _lodven
import test_mf as t
ip, ix, dt = t.svdpp_widths_case()
out = {k: _lodven.svdpp_fit(ip, ix, dt, 6, 30, k, 0.03, 0.05, 2, 13, False)
       for k in t.SVDPP_WIDTHS}
sys.stdout.buffer.write(pickle.dumps(out))
"""


def svdpp_widths_case():
    """Rows of 1 to 17 entries (odd and even lengths), one with a repeated
    item, one empty."""
    rng = np.random.default_rng(17)
    rows = [rng.choice(30, 17, replace=False), rng.choice(30, 6, replace=False),
            np.zeros(0, np.int64), rng.choice(30, 1), np.r_[rng.choice(30, 8, replace=False), [3, 3]],
            rng.choice(30, 11, replace=False)]
    ip, ix = csr_of(rows, np.int64)
    return ip, ix, rng.uniform(1.0, 5.0, len(ix)).astype(np.float32)


def test_svdpp_factor_widths_match_the_reference():
    # Each width takes its own path through the rows: whole 8-value blocks,
    # a partial last block, rows held in registers or not.
    got = pickle.loads(run_python(SVDPP_WIDTHS_CODE, threads=1))
    ip, ix, dt = svdpp_widths_case()
    for k in SVDPP_WIDTHS:
        ref, _ = svdpp_reference(ip, ix, dt, 6, 30, k, 0.03, 0.05, 2, 13)
        for g, r in zip(got[k], ref):
            np.testing.assert_array_equal(g, r, err_msg=f"factors={k}")


# --------------------------------------------------------------------------
# Training on planted data
# --------------------------------------------------------------------------

def rmse(dense, mask, pred):
    return float(np.sqrt(((dense - pred)[mask] ** 2).mean()))


def test_svd_and_svdpp_recover_planted_ratings():
    dense, mask = planted(4, noise=0.05)
    ip, ix, dt = csr(dense)
    m0 = _lodven.svd_fit(ip, ix, dt, 120, 80, 8, 0.02, 0.02, 0, 3, False)
    start = rmse(dense, mask, m0[4] + m0[0] @ m0[1].T)
    uf, itf, ub, ib, mu = _lodven.svd_fit(ip, ix, dt, 120, 80, 8, 0.02, 0.02, 60, 3, False)
    fitted = rmse(dense, mask, mu + ub[:, None] + ib[None, :] + uf @ itf.T)
    assert fitted < 0.15 < 0.9 < start
    assert ub[7] == 0.0  # user 7 has no ratings: its row is untouched
    np.testing.assert_array_equal(uf[7], m0[0][7])
    uf, itf, yf, ub, ib, mu = _lodven.svdpp_fit(ip, ix, dt, 120, 80, 8, 0.02, 0.02, 40, 3, False)
    z = np.stack([yf[ix[ip[u]:ip[u + 1]]].sum(0) / np.sqrt(max(ip[u + 1] - ip[u], 1))
                  for u in range(120)])
    assert rmse(dense, mask, mu + ub[:, None] + ib[None, :] + (uf + z) @ itf.T) < 0.2
    assert ub[7] == 0.0


def test_bpr_ranks_the_held_out_items_of_each_group():
    # Two groups of users, each liking 16 items of its own half of the
    # items; about half of every user's likes are held out.
    rng = np.random.default_rng(5)
    nu, ni = 300, 80
    likes = np.zeros((nu, ni), bool)
    for u in range(nu):
        half = (u % 2) * 40
        likes[u, half + rng.choice(40, 16, replace=False)] = True
    train = likes & (rng.random((nu, ni)) < 0.5)
    ip, ix, _ = csr(train)
    uf, itf = _lodven.bpr_fit_implicit(ip, ix, nu, ni, 16, 0.05, 0.01, 40, 1, False)
    scores = uf @ itf.T
    scores[train] = -np.inf
    top = np.argsort(-scores, axis=1)[:, :10]
    in_group = np.mean(top // 40 == (np.arange(nu) % 2)[:, None])
    assert in_group > 0.97  # random guessing: about 0.5
    # Held-out likes among the top 10: at best about 8 of the 32 untrained
    # items of the group, so about 0.25; random guessing about 0.11.
    precision = np.mean([(likes & ~train)[u, top[u]].mean() for u in range(nu)])
    assert precision > 0.2


def test_fm_learns_pairwise_interactions():
    rng = np.random.default_rng(6)
    n, nf = 2000, 30
    a, b = rng.integers(0, nf, n), rng.integers(0, nf, n)
    y = ((a < 15) == (b < 15)).astype(np.float32)
    ip = np.arange(0, 2 * n + 1, 2, dtype=np.int64)
    ix = np.stack([a, b], 1).ravel().astype(np.int32)
    w0, w, v = _lodven.fm_fit(ip, ix, y, n, nf, 4, 0.05, 0.001, 30, 2, False)
    p = _lodven.fm_predict(ip, ix, w0, w, v, 4, n)
    assert np.mean((p > 0.5) == (y > 0.5)) > 0.95


def test_nmf_objective_never_rises_and_matches_numpy():
    dense, _ = planted(8, nu=40, ni=30, density=0.4)
    dense = np.abs(dense).astype(np.float64)
    ip, ix, dt = csr(dense)
    reg, k = 0.05, 5
    prev = np.inf
    for it in range(8):
        W, H = _lodven.nmf_fit(ip, ix, dt.astype(np.float64), 40, 30, k, it, reg, 4, False)
        assert (W >= 0).all() and (H >= 0).all()
        obj = 0.5 * ((dense - W @ H.T) ** 2).sum() + 0.5 * reg * ((W ** 2).sum() + (H ** 2).sum())
        assert obj <= prev * (1 + 1e-6)
        prev = obj
        if it == 0:
            W0, H0 = W.astype(np.float64), H.astype(np.float64)
    # One iteration against the formula in float64.
    W1, H1 = _lodven.nmf_fit(ip, ix, dt.astype(np.float64), 40, 30, k, 1, reg, 4, False)
    H_ref = H0 * (dense.T @ W0) / (reg * H0 + H0 @ (W0.T @ W0) + 1e-7)
    W_ref = W0 * (dense @ H_ref) / (reg * W0 + W0 @ (H_ref.T @ H_ref) + 1e-7)
    np.testing.assert_allclose(H1, H_ref, rtol=2e-4, atol=1e-7)
    np.testing.assert_allclose(W1, W_ref, rtol=2e-4, atol=1e-7)
    assert not W1[7].any()  # user 7 has no entries: its factors become 0


NMF_THREADS_CODE = """
import _lodven
import test_mf as t
ip, ix, dt = t.nmf_tall_case()
emit(_lodven.nmf_fit(ip, ix, dt, 9000, 40, 32, 2, 0.01, 3, False))
"""


def nmf_tall_case():
    """Many users over few items (the user factors pass 1 MiB, so one thread
    forms the item-side numerator by scattering the user rows), rows in no
    particular item order, some listing an item twice, some empty."""
    rng = np.random.default_rng(21)
    rows = [rng.integers(0, 40, rng.integers(0, 9)) for _ in range(9000)]
    ip, ix = csr_of(rows, np.int64)
    return ip, ix, rng.uniform(0.5, 5.0, len(ix))


def test_nmf_is_the_same_with_one_thread_and_with_several():
    # The numerators' terms are summed in the same order whichever way the
    # rows are read, and the products do not depend on the thread count.
    (one,) = same_at_threads(NMF_THREADS_CODE, threads=(1, 3))
    assert one[0].shape == (9000, 32) and one[0].any()


def test_fm_predict_matches_numpy():
    rng = np.random.default_rng(9)
    nf, k = 25, 6
    w, v = rng.normal(0, 0.3, nf).astype(np.float32), rng.normal(0, 0.3, (nf, k)).astype(np.float32)
    rows = [rng.integers(0, nf, rng.integers(0, 6)) for _ in range(40)] + [np.array([3, 3])]
    ip, ix = csr_of(rows, np.int64)
    p = _lodven.fm_predict(ip, ix, 0.3, w, v, k, len(rows))
    x = np.array([0.3 + w[r].sum() + 0.5 * ((v[r].sum(0) ** 2) - (v[r] ** 2).sum(0)).sum()
                  for r in rows], np.float64)
    assert p.dtype == np.float32 and p.shape == (len(rows),)
    np.testing.assert_allclose(p, 1 / (1 + np.exp(-x)), rtol=1e-5)
    lin = _lodven.fm_predict(ip, ix, 0.3, w, np.zeros((nf, 0), np.float32), 0, len(rows))
    np.testing.assert_allclose(lin, 1 / (1 + np.exp(-(0.3 + np.array([w[r].sum() for r in rows])))),
                               rtol=1e-5)
    assert _lodven.fm_predict(ip, ix, 0.3, w, v, k, 0).shape == (0,)


# --------------------------------------------------------------------------
# Verbose tables (written to file descriptor 1 by the module itself)
# --------------------------------------------------------------------------

VERBOSE_CODE = """
import numpy as np, _lodven, test_mf as t
dense, _ = t.planted(3, nu=14, ni=11, density=0.35)
ip, ix, dt = t.csr(dense)
y = (np.arange(14) % 3 == 0).astype(np.float32)
_lodven.bpr_fit_implicit(ip, ix, 14, 11, 5, 0.05, 0.02, {it}, 9, {v})
_lodven.svd_fit(ip, ix, dt, 14, 11, 5, 0.02, 0.05, {it}, 9, {v})
_lodven.svdpp_fit(ip, ix, dt, 14, 11, 10, 0.02, 0.05, {it}, 9, {v})
_lodven.fm_fit(ip, ix, y, 14, 11, 3, 0.1, 0.01, {it}, 9, {v})
_lodven.nmf_fit(ip, ix, dt.astype(np.float64), 14, 11, 3, {nmf_it}, 0.01, 9, {v})
"""

def mask_times(out):
    """The table lines with the time-dependent fields replaced by tokens,
    each checked for its width first: seconds "{:>6.2}s", throughput
    "{:>10.0}", total "{:.1}s"."""
    lines = []
    for line in out.decode().splitlines(keepends=True):
        if re.fullmatch(r"  Total time: \d+\.\ds\n", line):
            lines.append("  Total time: <T>\n")
            continue
        parts = line.rstrip("\n").split(" | ")
        if len(parts) >= 2 and re.fullmatch(r" *\d+\.\d\ds", parts[-1]) and len(parts[-1]) >= 7:
            parts[-1] = "<SECS>"
            if len(parts) >= 3 and re.fullmatch(r" *(\d+|inf)", parts[-2]) and len(parts[-2]) >= 10:
                parts[-2] = "<TPUT>"
            line = " | ".join(parts) + "\n"
        lines.append(line)
    return lines


def test_verbose_tables_byte_for_byte():
    out = run_python(VERBOSE_CODE.format(it=2, nmf_it=25, v=True), threads=1)
    dense, _ = planted(3, nu=14, ni=11, density=0.35)
    ip, ix, dt = csr(dense)
    y = (np.arange(14) % 3 == 0).astype(np.float32)
    _, svd_rmse = svd_reference(ip, ix, dt, 14, 11, 5, 0.02, 0.05, 2, 9)
    _, pp_rmse = svdpp_reference(ip, ix, dt, 14, 11, 10, 0.02, 0.05, 2, 9)
    _, fm_loss = fm_reference(ip, ix, y, 14, 11, 3, 0.1, 0.01, 2, 9)
    mu = f"{float(mean32(dt)):.4f}"
    nnz = len(dt)
    rule38, rule45, rule48 = ("  " + "-" * n + "\n" for n in (38, 45, 48))
    expected = (
        ["  BPR (Bayesian Personalized Ranking)\n",
         f"  Users: 14, Items: 11, Interactions: {nnz}\n",
         "  Factors: 5, lr=0.05, reg=0.02\n",
         "  ITER |  SAMPLES/s | TIME\n", rule38]
        + [f"  {e:>4} | <TPUT> | <SECS>\n" for e in (1, 2)]
        + [rule38, "  Total time: <T>\n"]
        + ["  SVD (Funk SVD / Biased SGD Matrix Factorization)\n",
           f"  Users: 14, Items: 11, Ratings: {nnz}\n",
           f"  Factors: 5, lr=0.02, reg=0.05, \u03bc={mu}\n",
           "  ITER |     RMSE     | SAMPLES/s  | TIME\n", rule48]
        + [f"  {e + 1:>4} | {r:>12.6f} | <TPUT> | <SECS>\n" for e, r in enumerate(svd_rmse)]
        + [rule48, "  Total time: <T>\n"]
        + ["  SVD++ (Koren 2008, Factorization Meets the Neighborhood)\n",
           f"  Users: 14, Items: 11, Ratings: {nnz}\n",
           f"  Factors: 10, lr=0.02, reg=0.05, \u03bc={mu}\n",
           "  ITER |     RMSE     | SAMPLES/s  | TIME\n", rule48]
        + [f"  {e + 1:>4} | {r:>12.6f} | <TPUT> | <SECS>\n" for e, r in enumerate(pp_rmse)]
        + [rule48, "  Total time: <T>\n"]
        + ["  FM (Factorization Machines - Binary Classification)\n",
           "  Samples: 14, Features: 11\n",
           "  Factors: 3, lr=0.1, reg=0.01\n",
           "  ITER |    LOSS    |  SAMPLES/s | TIME\n", rule45]
        + [(e + 1, loss) for e, loss in enumerate(fm_loss)]
        + [rule45, "  Total time: <T>\n"]
        + ["  NMF (Multiplicative Update)\n", "  Users: 14, Items: 11\n",
           "  Factors: 3, reg=0.01\n", "  ITER |  TIME\n", "  " + "-" * 23 + "\n"]
        + [f"  {t:>4} | <SECS>\n" for t in list(range(2, 25, 2)) + [25]]
        + ["  " + "-" * 23 + "\n", "  Total time: <T>\n"])
    got = mask_times(out)
    assert len(got) == len(expected), "".join(got)
    for g, e in zip(got, expected):
        if isinstance(e, tuple):
            # The machine's loss comes from the C library's exp and log,
            # which may differ from NumPy's in the last bit.
            m = re.fullmatch(r"  (.{4}) \| (.{10}) \| <TPUT> \| <SECS>\n", g)
            assert m and m[1] == f"{e[0]:>4}" and re.fullmatch(r" *\d+\.\d{4}", m[2]), g
            assert abs(float(m[2]) - float(e[1])) <= 1.5e-4, g
        else:
            assert g == e


def test_verbose_zero_epochs_and_off():
    out = run_python(VERBOSE_CODE.format(it=0, nmf_it=0, v=True), threads=2)
    got = mask_times(out)
    assert got.count("  Total time: <T>\n") == 5
    assert not any("<TPUT>" in l or "<SECS>" in l for l in got)
    assert all(t == "  Total time: 0.0s" for t in re.findall(r"  Total time: .*s", out.decode()))
    assert run_python(VERBOSE_CODE.format(it=2, nmf_it=3, v=False), threads=2) == b""


def test_nan_ratings_spread_as_computed():
    dense, _ = planted(3, nu=14, ni=11, density=0.35)
    ip, ix, dt = csr(dense)
    dt[0] = np.nan
    m = _lodven.svd_fit(ip, ix, dt, 14, 11, 4, 0.02, 0.05, 2, 9, False)
    assert np.isnan(m[4]) and np.isnan(m[0]).any()
    out = run_python("""
        import numpy as np, _lodven, test_mf as t
        dense, _ = t.planted(3, nu=14, ni=11, density=0.35)
        ip, ix, dt = t.csr(dense)
        dt[0] = np.nan
        _lodven.svd_fit(ip, ix, dt, 14, 11, 4, 0.02, 0.05, 1, 9, True)
        _lodven.svdpp_fit(ip, ix, dt, 14, 11, 4, 0.02, 0.05, 1, 9, True)
        _lodven.svdpp_fit(np.zeros(15, np.int64), ix[:0], dt[:0], 14, 11, 4, 0.02, 0.05, 1, 9, True)
    """, threads=1).decode()
    assert re.search(r"\u03bc=NaN\n", out)
    rows = re.findall(r"^     1 \| +(\S+) \| +(\S+) \|", out, flags=re.M)
    assert [r[0] for r in rows] == ["NaN", "NaN", "NaN"]
    assert rows[2][1] == "0"  # no ratings: no throughput


# --------------------------------------------------------------------------
# Errors
# --------------------------------------------------------------------------

DENSE, _ = planted(3, nu=14, ni=11, density=0.35)
IP, IX, DT = csr(DENSE)
NOT_FLAT = "The given array is not contiguous or is misaligned."
BAD_IX = IX.copy()
BAD_IX[4] = 11
NEG_IX = IX.copy()
NEG_IX[2] = -3
SHORT_IP = IP.copy()
SHORT_IP[-1] -= 1
SHIFTED_IP = IP + 1
DOWN_IP = IP.copy()
DOWN_IP[3] = DOWN_IP[4] + 1
HUGE_IP = IP.copy()
HUGE_IP[-1] = 1 << 60
Y14 = np.ones(14, np.float32)


def svd_args(ip=IP, ix=IX, dt=DT, ni=11, it=1):
    return ip, ix, dt, 14, ni, 4, 0.02, 0.05, it, 9, False


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _lodven.svd_fit(*svd_args(ix=BAD_IX)), ValueError,
     "indices[4] = 11 is not a valid item id (n_items = 11)"),
    (lambda: _lodven.svd_fit(*svd_args(ix=NEG_IX)), ValueError,
     "indices[2] = -3 is not a valid item id (n_items = 11)"),
    (lambda: _lodven.svd_fit(*svd_args(ip=SHORT_IP)), ValueError,
     f"indptr[14] = {len(DT) - 1} but data holds {len(DT)} ratings: the rows must cover every rating"),
    (lambda: _lodven.svd_fit(*svd_args(ip=SHIFTED_IP)), ValueError,
     "indptr[0] = 1 but the first offset must be 0"),
    (lambda: _lodven.svd_fit(*svd_args(ip=DOWN_IP)), ValueError,
     f"indptr[4] = {DOWN_IP[4]} is below indptr[3] = {DOWN_IP[3]}: offsets must not decrease"),
    (lambda: _lodven.svdpp_fit(*svd_args(ix=BAD_IX, it=0)), ValueError,
     "indices[4] = 11 is not a valid item id (n_items = 11)"),
    (lambda: _lodven.bpr_fit_implicit(IP, BAD_IX, 14, 11, 4, 0.1, 0.1, 1, 0, False), ValueError,
     "indices[4] = 11 is not a valid item id (n_items = 11)"),
    (lambda: _lodven.bpr_fit_implicit(HUGE_IP, IX, 14, 11, 4, 0.1, 0.1, 1, 0, False), ValueError,
     f"indptr[14] = {1 << 60} is past the end of indices (length {len(IX)})"),
    (lambda: _lodven.bpr_fit_implicit(DOWN_IP, IX, 14, 11, 4, 0.1, 0.1, 1, 0, False), ValueError,
     f"indptr[4] = {DOWN_IP[4]} is below indptr[3] = {DOWN_IP[3]}: offsets must not decrease"),
    (lambda: _lodven.fm_fit(IP, NEG_IX, Y14, 14, 11, 3, 0.1, 0.1, 1, 0, False), ValueError,
     "indices[2] = -3 is not a valid feature id (n_features = 11)"),
    (lambda: _lodven.fm_predict(IP, IX, 0.0, np.zeros(11, np.float32), np.zeros((11, 3), np.float32),
                                4, 14), ValueError, "factors = 4 but v has 3 columns"),
    (lambda: _lodven.svd_fit(*svd_args()[:6], 50.0, 0.0, 20, 9, False), ValueError,
     "training diverged: the model holds NaN or infinite values; use a smaller learning_rate"),
    (lambda: _lodven.svdpp_fit(*svd_args()[:6], 50.0, 0.0, 20, 9, False), ValueError,
     "training diverged"),
    (lambda: _lodven.bpr_fit_implicit(IP, IX, 14, 11, 4, 1e30, 1e30, 2, 0, False), ValueError,
     "training diverged"),
    (lambda: _lodven.fm_fit(IP, IX, Y14 * 1e30, 14, 11, 3, 1e10, 0.1, 3, 0, False), ValueError,
     "training diverged"),
    (lambda: _lodven.svd_fit(IP.astype(np.int32), IX, DT, 14, 11, 4, 0.1, 0.1, 1, 0, False),
     TypeError, "argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: _lodven.nmf_fit(IP, IX, DT, 14, 11, 3, 1, 0.1, 0, False),
     TypeError, "argument 'data': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: _lodven.svdpp_fit(IP, IX, np.repeat(DT, 2)[::2], 14, 11, 4, 0.1, 0.1, 1, 0, False),
     TypeError, NOT_FLAT),
    (lambda: _lodven.fm_predict(IP, IX, 0.0, np.zeros(11, np.float32),
                                np.asfortranarray(np.zeros((11, 3), np.float32)), 3, 14),
     TypeError, NOT_FLAT),
    (lambda: _lodven.bpr_fit_implicit(IP, IX, 14, 11, -1, 0.1, 0.1, 1, 0, False), OverflowError, None),
    (lambda: _lodven.fm_fit(IP, IX, Y14, 14, 11, 3, 0.1, 0.1, 1, 0, 1), TypeError,
     "argument 'verbose': 'int' object is not an instance of 'bool'"),
])
def test_binding_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("call,text", [
    (lambda: _lodven.svd_fit(*svd_args(ip=IP[:10])), "index out of bounds: the len is 10 but the index is 10"),
    (lambda: _lodven.svd_fit(np.zeros(15, np.int64), IX[:0], DT[:0], 14, 11, 4, 0.1, 0.1, 1, 0, False),
     "chunk_size must not be zero"),
    (lambda: _lodven.svdpp_fit(*svd_args(ip=DOWN_IP)),
     f"slice index starts at {DOWN_IP[3]} but ends at {DOWN_IP[4]}"),
    (lambda: _lodven.svdpp_fit(*svd_args(dt=DT[:-1])),
     f"index out of bounds: the len is {len(DT) - 1} but the index is {len(DT) - 1}"),
    (lambda: _lodven.bpr_fit_implicit(np.zeros(0, np.int64), IX, 14, 11, 4, 0.1, 0.1, 0, 0, False),
     "index out of bounds: the len is 0 but the index is 0"),
    (lambda: _lodven.fm_fit(IP, IX, Y14, 0, 11, 3, 0.1, 0.1, 1, 0, False),
     "attempt to calculate the remainder with a divisor of zero"),
    (lambda: _lodven.fm_predict(IP, IX, 0.0, np.zeros(11, np.float32), np.zeros((10, 3), np.float32),
                                3, 14), "index out of bounds: the len is 30 but the index is"),
    (lambda: _lodven.fm_predict(IP, IX, 0.0, np.zeros(11, np.float32), np.zeros((11, 3), np.float32),
                                3, 15), "index out of bounds: the len is 15 but the index is 15"),
    (lambda: _lodven.nmf_fit(IP, BAD_IX, DT.astype(np.float64), 14, 11, 3, 1, 0.1, 0, False),
     "index out of bounds: the len is 11 but the index is 11"),
    (lambda: _lodven.nmf_fit(IP, IX, DT.astype(np.float64), 14, 11, 0, 1, 0.1, 0, False),
     "chunk_size must not be zero"),
])
def test_internal_failures(call, text):
    with pytest.raises(internal_failure()) as info:
        call()
    assert str(info.value).startswith(text)


FM_ROWS_PAST_CODE = """
import numpy as np, _lodven, test_mf as t
from helpers import internal_failure
ip, ix = t.IP, t.IX
for y, n in {cases!r}:
    y = np.ones(y, np.float32)
    try:
        m = _lodven.fm_fit(ip, ix, y, n, 11, 3, 0.1, 0.1, 1, 0, False)
        print("returned", float(m[0]), float(abs(m[1]).sum()))
    except internal_failure() as e:
        print("InternalFailure", str(e))
"""


def test_fm_samples_past_the_rows_fail_at_any_pool_size():
    # n_samples beyond the rows fails before training, the same way at one
    # thread and at eight: once a draws-per-task count of n_samples / T + 1
    # wrapped to 0 at one thread and returned an untrained model.
    rows = len(IP) - 1
    cases = [  # (labels, n_samples, the text): labels are checked first, then indptr
        (rows, rows + 1, f"index out of bounds: the len is {rows} but the index is {rows}"),
        (rows + 6, rows + 1, f"index out of bounds: the len is {rows + 1} but the index is {rows + 1}"),
        (rows, 2**63, f"index out of bounds: the len is {rows} but the index is {rows}"),
        (rows, 2**64 - 1, f"index out of bounds: the len is {rows} but the index is {rows}"),
        (rows + 6, 2**64 - 1, f"index out of bounds: the len is {rows + 6} but the index is {rows + 6}"),
    ]
    code = FM_ROWS_PAST_CODE.format(cases=[(y, n) for y, n, _ in cases])
    for threads in (1, 8):
        lines = helpers.run_python(code, threads=threads).splitlines()
        assert len(lines) == len(cases), lines
        for (y, n, text), line in zip(cases, lines):
            assert line.startswith("InternalFailure " + text), (threads, y, n, line)
    # At the rows exactly, training runs; with no epoch nothing is drawn.
    w0, w, _ = _lodven.fm_fit(IP, IX, Y14, rows, 11, 3, 0.1, 0.1, 1, 0, False)
    assert w0 != 0.0 and abs(w).sum() > 0
    w0, w, _ = _lodven.fm_fit(IP, IX, Y14, 2**64 - 1, 11, 3, 0.1, 0.1, 0, 0, False)
    assert w0 == 0.0 and not w.any()


def test_no_ratings_and_no_epochs():
    empty = np.zeros(15, np.int64), IX[:0], DT[:0]
    m = _lodven.svd_fit(*empty, 14, 11, 4, 0.1, 0.1, 0, 0, False)
    assert m[4] == 0.0 and m[0].shape == (14, 4)
    p0 = _lodven.svdpp_fit(*empty, 14, 11, 4, 0.1, 0.1, 0, 0, False)
    p3 = _lodven.svdpp_fit(*empty, 14, 11, 4, 0.1, 0.1, 3, 0, False)
    for a, b in zip(p0, p3):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    # Fewer interactions than pool threads: no sample is drawn.
    one = np.array([0, 1] + [1] * 13, np.int64)
    a = _lodven.bpr_fit_implicit(one, IX[:1], 14, 11, 4, 0.1, 0.1, 0, 3, False)
    b = _lodven.bpr_fit_implicit(one, IX[:1], 14, 11, 4, 0.1, 0.1, 5, 3, False)
    if os.cpu_count() > 1 and "LODVEN_NUM_THREADS" not in os.environ:
        np.testing.assert_array_equal(a[1], b[1])


# --------------------------------------------------------------------------
# Recommenders
# --------------------------------------------------------------------------

def svd_model(plus=False, seed=12, nu=40, ni=30, k=6):
    dense, _ = planted(seed, nu=nu, ni=ni, density=0.3)
    ip, ix, dt = csr(dense)
    fit = _lodven.svdpp_fit if plus else _lodven.svd_fit
    m = fit(ip, ix, dt, nu, ni, k, 0.02, 0.02, 15, 3, False)
    flat = tuple(np.ascontiguousarray(a).ravel() if isinstance(a, np.ndarray) else a for a in m)
    return flat, (ip, ix)


def z_vectors(m, ip, ix, k):
    """z_u = p_u + sum_j (y_j * w) in float32, each term scaled, list order."""
    uf, _, yf, ub = m[0].reshape(-1, k), m[1], m[2].reshape(-1, k), m[3]
    z = uf[:ub.size].copy()
    for u in range(ub.size):
        js = ix[ip[u]:ip[u + 1]]
        if len(js) and k:
            w = F32(1.0) / np.sqrt(F32(len(js)))
            for j in js:
                z[u] = (yf[j] * w) + z[u]
    return z


def reference_scores(m, plus, ip=None, ix=None):
    k = m[0].size // (m[3] if plus else m[2]).size
    if plus:
        uf, itf, _, ub, ib, mu = m
        v = z_vectors(m, ip, ix, k)
    else:
        uf, itf, ub, ib, mu = m
        v = uf.reshape(-1, k)[:ub.size]
    dots = v.astype(np.float64) @ itf.reshape(-1, k)[:ib.size].T.astype(np.float64)
    return ((ub[:, None] + F32(mu)) + ib[None, :]).astype(np.float64) + dots


def top(scores, n, keep=None):
    ids = np.arange(scores.size) if keep is None else np.nonzero(keep)[0]
    order = ids[np.lexsort((ids, -scores[ids]))][:n]
    return order


@pytest.mark.parametrize("plus", [False, True])
def test_recommenders_against_numpy(plus):
    m, (ip, ix) = svd_model(plus)
    nu, ni = 40, 30
    ref = reference_scores(m, plus, ip, ix)
    rng = np.random.default_rng(2)
    lists = [sorted(set(rng.integers(-2, ni + 2, rng.integers(0, 6)).tolist())) for _ in range(nu)]
    ep, ei = csr_of(lists, np.int64)
    inter = (ip, ix) if plus else ()
    items = _lodven.svdpp_recommend_items if plus else _lodven.svd_recommend_items
    users = _lodven.svdpp_recommend_users if plus else _lodven.svd_recommend_users
    every = _lodven.svdpp_recommend_all if plus else _lodven.svd_recommend_all
    for u in [0, 1, 7, 39]:
        for n in [1, 5, ni + 3]:
            ids, scores = items(*m, u, n, ep, ei, *inter)
            keep = np.ones(ni, bool)
            keep[[i for i in lists[u] if 0 <= i < ni]] = False
            expect = top(ref[u], n, keep)
            assert ids.dtype == np.int32 and scores.dtype == np.float32
            np.testing.assert_array_equal(ids, expect)
            np.testing.assert_allclose(scores, ref[u, expect], rtol=1e-5, atol=1e-5)
    for i in [0, 3, 29]:
        ids, scores = users(*m, i, 7, *inter)
        expect = top(ref[:, i], 7)
        np.testing.assert_array_equal(ids, expect)
        np.testing.assert_allclose(scores, ref[expect, i], rtol=1e-5, atol=1e-5)
    # Every user at once: each user's best items by the same scores (their
    # sums run in another order, so only up to the last bits).
    U, I, S = every(*m, 4, ep, ei, *inter)
    assert np.all(np.diff(U) >= 0)
    for u in range(nu):
        keep = np.ones(ni, bool)
        keep[[i for i in lists[u] if 0 <= i < ni]] = False
        np.testing.assert_array_equal(I[U == u], top(ref[u], 4, keep))
        np.testing.assert_allclose(S[U == u], ref[u, I[U == u]], rtol=1e-5, atol=1e-5)


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def expect_ranked(ids, scores, want, keep=None):
    """ids and scores are the candidates of `keep` (all by default) ranked by
    the float32 scores `want`, descending, ties by id, with exactly those
    scores."""
    cand = np.arange(want.size) if keep is None else np.nonzero(keep)[0]
    order = cand[np.lexsort((cand, -want[cand]))]
    np.testing.assert_array_equal(ids, order)
    np.testing.assert_array_equal(bits(scores), bits(want[order]))


@pytest.mark.parametrize("plus", [False, True])
def test_one_row_scores_are_dot_f32_bit_for_bit(plus):
    """Random, non-integer factors at every width from 1 to 40: the one-user
    and one-item functions score with dot_f32 on this machine's path, the
    all-users ones with the score product, each bit for bit its NumPy twin,
    and rank by those scores. Row counts that are not multiples of eight take
    both the grouped rows and the rest."""
    dots = wide_dots if WIDE else portable_dots
    rng = np.random.default_rng(23 + plus)
    nu, ni, mu = 21, 35, 3.3
    items = _lodven.svdpp_recommend_items if plus else _lodven.svd_recommend_items
    users = _lodven.svdpp_recommend_users if plus else _lodven.svd_recommend_users
    every = _lodven.svdpp_recommend_all if plus else _lodven.svd_recommend_all
    lists = [rng.choice(ni, rng.integers(0, 4), replace=False).tolist() for _ in range(nu)]
    ep, ei = csr_of(lists, np.int64)
    for k in range(1, 41):
        uf, itf, yf = (rng.normal(0, 0.6, (r, k)).astype(F32) for r in (nu, ni, ni))
        ub, ib = rng.normal(0, 0.4, nu).astype(F32), rng.normal(0, 0.4, ni).astype(F32)
        if plus:
            ip, ix = csr_of([rng.integers(0, ni, rng.integers(0, 5)).tolist() for _ in range(nu)],
                            np.int64)
            m = (uf.ravel(), itf.ravel(), yf.ravel(), ub, ib, mu)
            V = z_vectors(m, ip, ix, k)
            inter = (ip, ix)
        else:
            m = (uf.ravel(), itf.ravel(), ub, ib, mu)
            V, inter = uf, ()
        base = (ub + F32(mu))[:, None] + ib[None, :]  # (b_u + mu) + b_i
        for u in (0, 12, nu - 1):
            keep = np.ones(ni, bool)
            keep[lists[u]] = False
            ids, scores = items(*m, u, ni, ep, ei, *inter)
            expect_ranked(ids, scores, base[u] + dots(itf, V[u]), keep)
        for i in (0, 17, ni - 1):
            ids, scores = users(*m, i, nu, *inter)
            expect_ranked(ids, scores, base[:, i] + dots(V, itf[i]))
        U, I, S = every(*m, ni, ep, ei, *inter)
        for u in range(nu):
            keep = np.ones(ni, bool)
            keep[lists[u]] = False
            want = chain_dots(itf, V[u]) + (ib + (F32(mu) + ub[u]))
            expect_ranked(I[U == u], S[U == u], want, keep)


def test_svdpp_user_vector_is_summed_term_by_term():
    m, (ip, ix) = svd_model(True, k=5)
    z = z_vectors(m, ip, ix, 5)
    ep = np.zeros(41, np.int64)
    # With one item and its bias known, the score recovers z_u . q_i exactly
    # in float32 when item factors are unit vectors.
    itf = np.zeros((5, 5), np.float32)
    itf[np.arange(5), np.arange(5)] = 1.0
    model = (m[0], itf.ravel(), m[2], m[3], np.zeros(5, np.float32), 0.0)
    for u in [0, 5, 33]:
        ids, scores = _lodven.svdpp_recommend_items(*model, u, 5, ep, ep[:0].astype(np.int32), ip, ix)
        got = np.empty(5, np.float32)
        got[ids] = scores - m[3][u]
        np.testing.assert_allclose(got, z[u], rtol=0, atol=2e-6)


def test_recommender_edge_cases():
    m, (ip, ix) = svd_model(False)
    uf, itf, ub, ib, mu = m
    none_p, none_i = np.zeros(41, np.int64), np.zeros(0, np.int32)
    # n = 0 and excluding everything give nothing; ids out of range are ignored.
    assert _lodven.svd_recommend_items(*m, 3, 0, none_p, none_i)[0].size == 0
    all_p, all_i = csr_of([list(range(-1, 31))] * 40, np.int64)
    assert _lodven.svd_recommend_items(*m, 3, 10, all_p, all_i)[0].size == 0
    assert _lodven.svd_recommend_all(*m, 10, all_p, all_i)[0].size == 0
    # Ties: n = 1 gives the lowest id among the maxima.
    flat = (np.zeros(40 * 6, np.float32), np.zeros(30 * 6, np.float32), ub * 0, ib * 0, 1.0)
    assert _lodven.svd_recommend_items(*flat, 2, 1, none_p, none_i)[0].tolist() == [0]
    assert _lodven.svd_recommend_users(*flat, 2, 1)[0].tolist() == [0]
    # A NaN mean: the item lists and the batch drop every score, the user
    # lists keep them.
    nan = (uf, itf, ub, ib, float("nan"))
    assert _lodven.svd_recommend_items(*nan, 3, 5, none_p, none_i)[0].size == 0
    assert _lodven.svd_recommend_all(*nan, 5, none_p, none_i)[0].size == 0
    ids, scores = _lodven.svd_recommend_users(*nan, 3, 5)
    assert ids.size == 5 and np.isnan(scores).all()
    mp, (pip, pix) = svd_model(True)
    nanp = mp[:5] + (float("nan"),)
    ids, scores = _lodven.svdpp_recommend_items(*nanp, 3, 5, none_p, none_i, pip, pix)
    assert ids.size == 5 and np.isnan(scores).all()
    # k = 0 (fewer user factors than users): biases alone.
    short = (uf[:20], np.zeros(0, np.float32), ub, ib, mu)
    ids, scores = _lodven.svd_recommend_items(*short, 4, 3, none_p, none_i)
    expect = top(((ub[4] + F32(mu)) + ib).astype(np.float64), 3)
    np.testing.assert_array_equal(ids, expect)
    np.testing.assert_array_equal(scores, ((ub[4] + F32(mu)) + ib)[expect])
    # Longer item factors are read only by the one-row functions.
    longer = (uf, np.concatenate([itf, itf[:6]]), ub, ib, mu)
    np.testing.assert_array_equal(_lodven.svd_recommend_items(*longer, 2, 4, none_p, none_i)[0],
                                  _lodven.svd_recommend_items(*m, 2, 4, none_p, none_i)[0])
    with pytest.raises(internal_failure(), match="^shape check failed"):
        _lodven.svd_recommend_all(*longer, 4, none_p, none_i)
    # A user without interactions is scored with p_u alone.
    empty_ip = np.zeros(41, np.int64)
    k = 6
    ids, scores = _lodven.svdpp_recommend_items(*mp, 9, 30, none_p, none_i, empty_ip, pix[:0])
    ref = (mp[3][9] + F32(mp[5])) + mp[4] + mp[0].reshape(-1, k)[9] @ mp[1].reshape(-1, k).T
    np.testing.assert_allclose(np.sort(scores), np.sort(ref.astype(np.float32)), rtol=1e-5)


@pytest.mark.parametrize("call,text", [
    (lambda m, p, e: _lodven.svd_recommend_items(m[0], m[1], m[2][:0], m[3], m[4], 0, 3, *e),
     "attempt to divide by zero"),
    (lambda m, p, e: _lodven.svd_recommend_items(*m, 40, 3, np.zeros(42, np.int64), e[1]),
     "range end index 246 out of range for slice of length 240"),
    (lambda m, p, e: _lodven.svd_recommend_items(m[0], m[1], m[2][:39], *m[3:], 39, 3, *e),
     "index out of bounds: the len is 39 but the index is 39"),
    (lambda m, p, e: _lodven.svd_recommend_items(*m, 40, 3, *e),
     "index out of bounds: the len is 41 but the index is 41"),
    (lambda m, p, e: _lodven.svd_recommend_items(*m, 0, 3, np.array([0, 5], np.int64), e[1]),
     "range end index 5 out of range for slice of length 0"),
    (lambda m, p, e: _lodven.svd_recommend_items(*m, 0, 3, np.array([7, 5], np.int64), e[1]),
     "range start index 7 out of range for slice of length 0"),
    (lambda m, p, e: _lodven.svd_recommend_items(m[0], m[1][:-1], *m[2:], 0, 3, *e),
     "range end index 180 out of range for slice of length 179"),
    (lambda m, p, e: _lodven.svd_recommend_users(*m, 30, 3),
     "range end index 186 out of range for slice of length 180"),
    (lambda m, p, e: _lodven.svd_recommend_users(m[0], m[1], m[2], m[3][:29], m[4], 29, 3),
     "index out of bounds: the len is 29 but the index is 29"),
    (lambda m, p, e: _lodven.svd_recommend_all(*m, 3, e[0][:40], e[1]),
     "index out of bounds: the len is 40 but the index is 40"),
    (lambda m, p, e: _lodven.svd_recommend_all(m[0], np.zeros(0, np.float32), m[2], m[3][:0], m[4], 3, *e),
     "chunk_size must not be zero"),
    (lambda m, p, e: _lodven.svdpp_recommend_items(*p[0], 0, 3, *e, p[1][0][:1], p[1][1]),
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda m, p, e: _lodven.svdpp_recommend_items(*p[0], 0, 3, *e, np.array([0, 2], np.int64),
                                                   np.array([0, -1], np.int32)),
     "index out of bounds: the len is 180 but the index is 18446744073709551610"),
    (lambda m, p, e: _lodven.svdpp_recommend_users(*p[0], 0, 3, p[1][0][:30], p[1][1]),
     "index out of bounds: the len is 30 but the index is 30"),
    (lambda m, p, e: _lodven.svdpp_recommend_all(p[0][0][:39], *p[0][1:], 3, *e, *p[1]),
     "chunk_size must not be zero"),
])
def test_recommender_failures(call, text):
    m, _ = svd_model(False)
    p = svd_model(True)
    e = (np.zeros(41, np.int64), np.zeros(0, np.int32))
    with pytest.raises(internal_failure()) as info:
        call(m, p, e)
    assert str(info.value) == text


def test_recommender_binding_errors():
    m, (ip, ix) = svd_model(True)
    e = (np.zeros(41, np.int64), np.zeros(0, np.int32))
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        _lodven.svdpp_recommend_items(m[0], m[1][::2], *m[2:], 0, 3, *e, ip, ix)
    with pytest.raises(TypeError, match="argument 'user_factors': 'ndarray' object is not an "
                                        "instance of 'ndarray'"):
        _lodven.svd_recommend_users(m[0].reshape(40, 6), m[1], m[3], m[4], m[5], 0, 3)
    with pytest.raises(OverflowError):
        _lodven.svd_recommend_users(m[0], m[1], m[3], m[4], m[5], -1, 3)
    # The float arrays are checked first, then k, then the index arrays.
    with pytest.raises(internal_failure(), match="attempt to divide by zero"):
        _lodven.svd_recommend_all(m[0], m[1], m[3][:0], m[4], m[5], 3, e[0][::2], e[1])
    with pytest.raises(TypeError, match="not contiguous"):
        _lodven.svd_recommend_all(m[0], m[1], m[3], m[4], m[5], 3, np.zeros(84, np.int64)[::2], e[1])
