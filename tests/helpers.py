"""Helpers shared by the test modules: the seeded XorShift64 generator the
twins replay, a fresh interpreter to run code in (with a pool size) and the
same code run at several pool sizes, the CSR and dense layouts of small
inputs, and the itemset miners' result readers and brute-force oracle."""
import itertools
import os
import pickle
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

F32 = np.float32
MASK64 = (1 << 64) - 1
# The state a zero seed is replaced with (XorShift stays at zero from zero).
FALLBACK_SEED = 0x0BAD5EED


# --------------------------------------------------------------------------
# The seeded generator
# --------------------------------------------------------------------------

class XorShift64:
    """XorShift64 (13, 7, 17) over Python ints. The seed is taken modulo
    2^64; a zero state becomes `fallback` (give 0 to keep raw steps, which
    stay at zero from a zero seed)."""

    def __init__(self, seed, fallback=FALLBACK_SEED):
        seed &= MASK64
        self.x = seed if seed else fallback

    def next_u64(self):
        x = self.x
        x ^= (x << 13) & MASK64
        x ^= x >> 7
        x ^= (x << 17) & MASK64
        self.x = x
        return x

    def next_below(self, n):
        assert n > 0
        return self.next_u64() % n

    def unit_f32(self):
        """The low 24 bits as a float32 in [0, 1]."""
        return F32(self.next_u64() & 0xFFFFFF) / F32(16777215.0)


def uniform_f32(n, seed, scale):
    """n float32 values (2u - 1) * scale, u the unit draws of one stream
    seeded with `seed`: the seeded starts of the factor models."""
    rng = XorShift64(seed)
    u = np.array([rng.unit_f32() for _ in range(n)], F32)
    return (F32(2.0) * u - F32(1.0)) * F32(scale)


# --------------------------------------------------------------------------
# A fresh interpreter
# --------------------------------------------------------------------------

def run_python(code, threads=None, timeout=300, binary=False):
    """Runs `code` (dedented) in a fresh interpreter that can import the test
    modules, with LODVEN_NUM_THREADS=threads when given; asserts success and
    returns standard output (bytes when `binary`)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]))
    if threads is not None:
        env["LODVEN_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=not binary, env=env, timeout=timeout)
    assert out.returncode == 0, out.stderr if not binary else out.stderr.decode()
    return out.stdout


# Defined for the code same_at_threads runs: its results, pickled to a file.
EMIT = """
def emit(*values):
    import pickle
    with open({path!r}, "wb") as f:
        pickle.dump(values, f)
"""


def assert_identical(a, b, where="result"):
    """a and b hold the same values bit for bit: arrays of the same dtype,
    shape and bytes (so NaN payloads and signed zeros too), lists and tuples
    element by element, anything else equal (or, NaN, of equal repr)."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        assert type(a) is type(b), f"{where}: {type(a).__name__} against {type(b).__name__}"
        assert (a.dtype, a.shape) == (b.dtype, b.shape), f"{where}: {a.dtype} {a.shape} against {b.dtype} {b.shape}"
        np.testing.assert_array_equal(a, b, err_msg=where)
        assert a.tobytes() == b.tobytes(), f"{where}: equal values, different bits"
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), f"{where}: {a!r:.200} against {b!r:.200}"
        for i, (x, y) in enumerate(zip(a, b)):
            assert_identical(x, y, f"{where}[{i}]")
    else:
        assert type(a) is type(b) and (a == b or repr(a) == repr(b)), f"{where}: {a!r} against {b!r}"


def same_at_threads(code, threads=(1, 8), timeout=300):
    """Runs `code` (dedented) in a fresh interpreter at each pool size of
    `threads` and asserts that every run gives the first one's results bit
    for bit. The code hands its results over with emit(*values), defined for
    it (printed output is not compared). Returns the first run's values, a
    tuple, for further checks."""
    runs = []
    with tempfile.TemporaryDirectory() as tmp:
        for t in threads:
            path = os.path.join(tmp, f"{t}.pickle")
            run_python(EMIT.format(path=path) + textwrap.dedent(code), threads=t, timeout=timeout)
            with open(path, "rb") as f:
                runs.append(pickle.load(f))
    for t, values in zip(threads[1:], runs[1:]):
        assert_identical(runs[0], values, f"pool size {threads[0]} against {t}")
    return runs[0]


# --------------------------------------------------------------------------
# Layouts
# --------------------------------------------------------------------------

def csr(dense):
    """A matrix (zeros absent) as (int64 indptr, int32 indices, float32 data)."""
    dense = np.asarray(dense, np.float32)
    rows, cols = np.nonzero(dense)
    indptr = np.zeros(dense.shape[0] + 1, np.int64)
    np.cumsum(np.bincount(rows, minlength=dense.shape[0]), out=indptr[1:])
    return indptr, cols.astype(np.int32), dense[rows, cols]


def csr_of(rows, indptr_dtype=np.int32):
    """Rows of ids (kept as they are: repeats and ids out of range included)
    as (indptr, int32 indices): the miners' transactions, the recommenders'
    exclusion lists (int64 indptr)."""
    indptr = np.zeros(len(rows) + 1, indptr_dtype)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    return indptr, np.array([x for r in rows for x in r], np.int32)


def dense_of(rows, n_cols):
    """Transactions as a uint8 0/1 matrix; ids outside 0..n_cols-1 dropped."""
    d = np.zeros((len(rows), n_cols), np.uint8)
    for i, r in enumerate(rows):
        for j in r:
            if 0 <= j < n_cols:
                d[i, j] = 1
    return d


# --------------------------------------------------------------------------
# Itemset miners' results and the brute-force oracle
# --------------------------------------------------------------------------

def as_list(res):
    """A miner's (supports, offsets, items) as [(items in output order,
    support)], after checking the layout; None for the empty result (three
    empty arrays), which differs from nothing listed (offsets [0])."""
    supports, offsets, items = res
    assert (supports.dtype, offsets.dtype, items.dtype) == (np.uint64, np.uint32, np.uint32)
    if len(offsets) == 0:
        assert len(supports) == 0 and len(items) == 0
        return None
    assert len(offsets) == len(supports) + 1 and offsets[0] == 0 and offsets[-1] == len(items)
    assert np.all(np.diff(offsets.astype(np.int64)) >= 1), "an empty itemset"
    return [(tuple(int(x) for x in items[offsets[i]:offsets[i + 1]]), int(supports[i]))
            for i in range(len(supports))]


def dict_of(listed):
    """[(items, support)] (or None, the empty result) as {sorted items:
    support}; no itemset may list an item twice or come twice."""
    out = {}
    for items, support in listed or ():
        key = tuple(sorted(items))
        assert len(set(key)) == len(key), f"itemset {items} repeats an item"
        assert key not in out, f"itemset {key} listed twice"
        out[key] = support
    return out


def as_dict(res):
    """A miner's result arrays as {sorted items: support}."""
    return dict_of(as_list(res))


def brute_force(rows, n_cols, min_count, max_len=None, closed=False, unseen_sets=False):
    """{sorted itemset: support} by enumeration, ids outside 0..n_cols-1
    ignored: every itemset of at most max_len items whose support reaches
    min_count; beyond single items only those seen in some row, unless
    `unseen_sets` (min_count 0 then lists every itemset). closed: only those
    without a superset of equal support (judged against every superset,
    whatever max_len keeps)."""
    masks = [sum(1 << j for j in set(r) if 0 <= j < n_cols) for r in rows]
    limit = None if closed else max_len
    support = {}
    for size in range(1, n_cols + 1):
        if limit is not None and size > limit:
            break
        for combo in itertools.combinations(range(n_cols), size):
            m = sum(1 << j for j in combo)
            support[combo] = sum(1 for x in masks if x & m == m)
    found = {c: s for c, s in support.items()
             if s >= min_count and (s > 0 or len(c) == 1 or unseen_sets)}
    if closed:
        found = {c: s for c, s in found.items()
                 if not any(support[tuple(sorted(c + (j,)))] == s for j in range(n_cols) if j not in c)}
        if max_len is not None:
            found = {c: s for c, s in found.items() if len(c) <= max_len}
    return found


# --------------------------------------------------------------------------
# Neighbour search
# --------------------------------------------------------------------------

def knn_recall(found, exact):
    """The share of the exact neighbours (the rows of `exact`, k each) that
    the rows of `found` list: hits over all rows together, which for rows of
    equal length is also the mean of each row's recall@k."""
    hits = sum(len(set(f.tolist()) & set(e.tolist())) for f, e in zip(found, exact))
    return hits / np.asarray(exact).size


def internal_failure_name(excinfo):
    return type(excinfo.value).__name__


def internal_failure():
    """The InternalFailure class, obtained by provoking one (a Fortran-ordered
    array where a row-major one is read)."""
    import _lodven
    try:
        _lodven.fpgrowth_from_dense(np.asfortranarray(np.ones((3, 2), np.uint8)), 1)
    except BaseException as e:  # noqa: BLE001 - that is the point
        return type(e)
    raise AssertionError("no failure raised")
