"""Reference counts and memory over repeated calls, for every function of the
module and the three classes' constructors, methods and getters: each call
leaves its arguments' reference counts as they were (list arguments and
their elements included), returns objects held only by the result (arrays
by their result buffer), frees every result buffer and instance it made,
and keeps the interpreter's traced memory flat. A few calls that raise in
the middle of converting a list argument are in the table too: the part
already converted must be let go. And, one call of each family with results
of megabytes, the resident memory stays flat (result buffers given back)."""
import array
import collections
import gc
import operator
import os
import sys
import tracemalloc

import numpy as np
import pytest

import _lodven
from helpers import csr, csr_of, dense_of

CALLS = 60  # calls measured, after a warm-up
F32 = np.float32


def i32(*v):
    return np.array(v, np.int32)


def i64(*v):
    return np.array(v, np.int64)


def interactions(nu=6, ni=5, seed=0, density=0.5):
    rng = np.random.default_rng(seed)
    dense = (rng.random((nu, ni)) < density) * rng.integers(1, 5, (nu, ni))
    dense[:, 0] = 1  # every user holds an item
    return csr(dense)


def factors(rows, f=3, seed=1):
    return np.random.default_rng(seed).standard_normal((rows, f)).astype(F32)


def sequences(n=5, n_items=7, length=6, seed=2):
    rng = np.random.default_rng(seed)
    return [rng.integers(1, n_items + 1, length).tolist() for _ in range(n)]


def stamps(seqs):
    return [[86400 * k for k in range(len(s))] for s in seqs]


ROWS = [[0, 1, 2], [0, 1], [1, 2, 3], [0, 2], [0, 1, 2, 3]]
NO_EXCLUSIONS = (np.zeros(6, np.int64), i32())  # five users


def mining(name, layout):
    def case():
        if layout == "dense":
            return getattr(_lodven, f"{name}_from_dense"), (dense_of(ROWS, 4), 2, None)
        return getattr(_lodven, f"{name}_from_csr"), (*csr_of(ROWS), 4, 2, 3)
    return case


def als_fit():
    ip, ix, dt = interactions()
    return _lodven.als_fit_implicit, (ip, ix, dt, 6, 5, 3, 0.1, 1.0, 2, 7, False), \
        dict(item_pop_weights=np.ones(5, F32), use_biases=True)


def svd_model(nu=6, ni=5, f=3, plus=False):
    rng = np.random.default_rng(3)
    uf, itf = factors(nu, f).ravel(), factors(ni, f, 2).ravel()
    y = (rng.standard_normal(ni * f).astype(F32),) if plus else ()
    return (uf, itf) + y + (rng.standard_normal(nu).astype(F32), rng.standard_normal(ni).astype(F32), 3.5)


def svd_recommend(kind, plus):
    def case():
        ip, ix, _ = interactions()
        m = svd_model(plus=plus)
        inter = (ip, ix) if plus else ()
        fn = getattr(_lodven, f"{'svdpp' if plus else 'svd'}_recommend_{kind}")
        if kind == "items":
            return fn, (*m, 1, 3, ip, ix, *inter)
        if kind == "users":
            return fn, (*m, 1, 3, *inter)
        return fn, (*m, 3, ip, ix, *inter)
    return case


def knn_recommend(fn):
    def case():
        w = interactions(5, 5, seed=4)  # item-item or user-user weights
        user = interactions(5, 5, seed=5)
        return fn, (*w, *user, 1, 3, *NO_EXCLUSIONS, 5)
    return case


def cross_validate(kind):
    def case():
        rng = np.random.default_rng(6)
        n = 60
        data = ([int(u) for u in rng.integers(0, 8, n)], [int(i) for i in rng.integers(0, 6, n)],
                [float(v) for v in rng.integers(1, 5, n)], 8, 6)
        c = 2
        f, reg, alpha, it = [3] * c, [0.05] * c, [2.0] * c, [2] * c
        eals, eals_it, cg, chol = [False] * c, [1] * c, [2] * c, [False] * c
        seed, anderson, pop, bias = [1, 2], [0] * c, ["none", "log"], [False, True]
        if kind is None:
            return _lodven.cross_validate_als, (*data, f, reg, alpha, it, eals, eals_it, cg, chol, seed,
                                                anderson, pop, bias, 2, 3, "ndcg", 1, False)
        return _lodven.cross_validate_generic, (kind, *data, f, reg, it, seed, alpha, eals, eals_it, cg,
                                                chol, anderson, pop, bias, [0.05] * c, [2] * c, 2, 3,
                                                "precision", 1, False)
    return case


def lightgcn_fit():
    up, ux, _ = interactions(6, 5, seed=7)
    dense = np.zeros((6, 5), bool)
    for u in range(6):
        dense[u, ux[up[u]:up[u + 1]]] = True
    ip, ix, _ = csr(dense.T)
    return _lodven.lightgcn_fit, (up, ux, ip, ix, 6, 5, 3, 2, 0.01, 1e-4, 0.2, 0.2, 0.1, 2, 1, False)


def fm(predict):
    def case():
        ip, ix, _ = interactions(8, 6, seed=8)
        y = (np.arange(8) % 2).astype(F32)
        if not predict:
            return _lodven.fm_fit, (ip, ix, y, 8, 6, 3, 0.01, 0.01, 2, 1, False)
        w0, w, v = _lodven.fm_fit(ip, ix, y, 8, 6, 3, 0.01, 0.01, 1, 1, False)
        return _lodven.fm_predict, (ip, ix, w0, w, v, 3, 8)
    return case


def pipeline():
    us = [factors(6, 3, s) for s in (1, 2)]
    vs = [factors(8, 3, s) for s in (3, 4)]
    return _lodven.pipeline_batch_recommend, (us, vs, 6, [8, 8], [3, 3], 3, 5, 2, *interactions(6, 8)[:2],
                                              us[0], vs[0], 8, 3)


def points(n=40, d=5, seed=9):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(F32)


# name -> factory of (callable, positional arguments[, keyword arguments])
FUNCTIONS = {
    # patterns
    **{f"{m}_from_{layout}": mining(m, layout)
       for m in ("fpgrowth", "eclat", "negfin", "lcm", "fin") for layout in ("dense", "csr")},
    "association_rules_inner": lambda: (_lodven.association_rules_inner, (
        [[1, 300], [1], [300], [2], [2, 1]], [0.3, 0.5, 0.6, 0.4, 0.25], 10, "lift", 0.0, False,
        ["support", "confidence", "lift"])),
    "prefixspan_mine_py": lambda: (_lodven.prefixspan_mine_py, (
        np.array([0, 3, 5, 9], np.uint64), np.array([1, 2, 3, 1, 3, 1, 2, 3, 300], np.uint32), 2, None)),
    "hupm_mine_py": lambda: (_lodven.hupm_mine_py, (
        [[1, 2, 3], [1, 3], [2, 3, 300]], [[1.5, 2.0, 3.0], [4.0, 1.25], [2.0, 2.0, 7.5]], 3.0, None)),
    # recommend
    "als_fit_implicit": als_fit,
    "als_recommend_items": lambda: (_lodven.als_recommend_items, (
        factors(6), factors(5, seed=2), 1, 3, *interactions()[:2]), dict(user_biases=np.ones(6, F32))),
    "als_recommend_users": lambda: (_lodven.als_recommend_users, (factors(6), factors(5, seed=2), 1, 3)),
    "als_recommend_all": lambda: (_lodven.als_recommend_all, (
        factors(6), factors(5, seed=2), 3, *interactions()[:2])),
    "als_recalculate_user": lambda: (_lodven.als_recalculate_user, (
        factors(5, seed=2), i32(0, 2, 4), np.ones(3, F32), 0.1, 1.0)),
    "bpr_fit_implicit": lambda: (_lodven.bpr_fit_implicit, (*interactions()[:2], 6, 5, 3, 0.05, 0.01, 2, 1, False)),
    "svd_fit": lambda: (_lodven.svd_fit, (*interactions(), 6, 5, 3, 0.01, 0.02, 2, 1, False)),
    "svdpp_fit": lambda: (_lodven.svdpp_fit, (*interactions(), 6, 5, 3, 0.01, 0.02, 2, 1, False)),
    "nmf_fit": lambda: (_lodven.nmf_fit, (*interactions()[:2], interactions()[2].astype(np.float64),
                                         6, 5, 2, 3, 0.01, 1, False)),
    "fm_fit": fm(False),
    "fm_predict": fm(True),
    **{f"svd{'pp' if plus else ''}_recommend_{kind}": svd_recommend(kind, plus)
       for kind in ("items", "users", "all") for plus in (False, True)},
    "ease_fit": lambda: (_lodven.ease_fit, (*interactions(), 5, 10.0)),
    "ease_recommend_items": lambda: (_lodven.ease_recommend_items, (
        np.full((5, 5), 0.5, F32), *interactions(), 1, 3, *interactions()[:2])),
    "itemknn_top_k": lambda: (_lodven.itemknn_top_k, (*interactions(), 2)),
    "userknn_top_k": lambda: (_lodven.userknn_top_k, (*interactions(), 2)),
    "itemknn_gram_top_k": lambda: (_lodven.itemknn_gram_top_k, (*interactions(), *interactions(), 6, 5, 2)),
    "userknn_gram_top_k": lambda: (_lodven.userknn_gram_top_k, (*interactions(), *interactions(), 6, 5, 2)),
    "itemknn_recommend_items": knn_recommend(_lodven.itemknn_recommend_items),
    "userknn_recommend_items": knn_recommend(_lodven.userknn_recommend_items),
    "fpmc_fit": lambda: (_lodven.fpmc_fit, (
        *interactions()[:2], np.arange(len(interactions()[1]), dtype=np.int64) * 86400, 6, 5, 3, 4, 0.05,
        0.01, 2, 1, False)),
    "sasrec_fit": lambda: (_lodven.sasrec_fit, (
        sequences(), stamps(sequences()), 7, 4, 1, 5, 3, 0.05, 0.0, 2, 1, False)),
    "sasrec_predict": lambda: (_lodven.sasrec_predict, (
        factors(9, 4), factors(3, 4, seed=3), sequences(), stamps(sequences()), 5, 3, True, 7, 3)),
    "bert4rec_fit": lambda: (_lodven.bert4rec_fit, (sequences(), 7, 4, 1, 5, 0.3, 0.05, 0.0, 2, 1, False)),
    "bert4rec_predict": lambda: (_lodven.bert4rec_predict, (factors(9, 4), sequences(), 5, True, 7, 3)),
    "lightgcn_fit": lightgcn_fit,
    "tfidf_cosine_similarity": lambda: (_lodven.tfidf_cosine_similarity, (
        [f"red apple {k}" for k in range(3)] + ["green pear", "apple pie pie"], 100, 1, 2)),
    "pipeline_batch_recommend": pipeline,
    # reduce
    "pca_fit": lambda: (_lodven.pca_fit, (points(), 2, "full")),
    "pca_transform": lambda: (_lodven.pca_transform, (points(), np.zeros(5, F32), factors(2, 5))),
    "nn_descent_build": lambda: (_lodven.nn_descent_build, (points(), 4), dict(max_iters=3)),
    "pacmap_fit": lambda: (_lodven.pacmap_fit, (points(),), dict(n_neighbors=4, num_iters=5)),
    # evaluate
    **{name: (lambda name=name: (getattr(_lodven, name), ([1, 3, 5, 1000], [3, 2, 1000, 7], 3)))
       for name in ("ndcg_at_k", "precision_at_k", "recall_at_k", "hit_rate_at_k")},
    "metrics_batch": lambda: (_lodven.metrics_batch, (
        i64(0, 2, 3), i32(1, 2, 4), np.array([[1, 3], [4, 0]], np.int32), 2)),
    "leave_one_out": lambda: (_lodven.leave_one_out, (
        [0, 0, 1, 1, 1, 2, 300], [5, 6, 5, 7, 8, 9, 400], [1.5, 0.5, 3.0, 2.0, 2.5, 1.0, 9.0])),
    "train_test_split": lambda: (_lodven.train_test_split, ([0, 0, 1, 1, 1, 2, 300, 300], 0.5)),
    "cross_validate_als": cross_validate(None),
    "cross_validate_generic": cross_validate("svd"),
}


def miner():
    m = _lodven.FPMiner(4, hint_n_transactions=10)
    m.add_chunk(i64(10, 10, 11, 11, 12, 12, 12), i32(0, 1, 0, 1, 1, 2, 3))
    return m


def ann_index():
    return _lodven.AnnIndex(points(), n_trees=3, leaf_size=5, seed=1)


def incremental_pca():
    p = _lodven.KernIncrementalPCA(2, 5)
    p.partial_fit(points(10))
    return p


def getter(name, make):
    return lambda: (operator.attrgetter(name), (make(),))


CLASSES = {
    "FPMiner": lambda: (_lodven.FPMiner, (4,), dict(max_ram_mb=64, hint_n_transactions=10)),
    "FPMiner.add_chunk": lambda: (_lodven.FPMiner.add_chunk, (_lodven.FPMiner(4), i64(1, 1, 2, 900), i32(0, 1, 1, 2))),
    **{f"FPMiner.{m}": (lambda m=m: (getattr(_lodven.FPMiner, m), (miner(), 0.3, None)))
       for m in ("mine_fpgrowth", "mine_eclat", "mine_negfin")},
    "FPMiner.reset": lambda: (_lodven.FPMiner.reset, (miner(),)),
    **{f"FPMiner.{g}": getter(g, miner) for g in ("n_rows", "n_items", "n_transactions", "max_ram_mb")},
    "AnnIndex": lambda: (_lodven.AnnIndex, (points(),), dict(n_trees=3, leaf_size=5, seed=1)),
    "AnnIndex.kneighbors": lambda: (_lodven.AnnIndex.kneighbors, (ann_index(), points(4, seed=3), 3), dict(search_k=20)),
    "KernIncrementalPCA": lambda: (_lodven.KernIncrementalPCA, (2, 5)),
    "KernIncrementalPCA.partial_fit": lambda: (_lodven.KernIncrementalPCA.partial_fit, (incremental_pca(), points(6))),
    **{f"KernIncrementalPCA.{g}": getter(g, incremental_pca)
       for g in ("n_components", "n_features", "n_samples_seen", "components", "singular_values", "mean")},
}

# Calls that fail while a list argument is being converted (the element
# converter refuses an element after others were taken) or just after.
FAILING = {
    "hupm_mine_py, an item list holding a str": lambda: (_lodven.hupm_mine_py, (
        [[1, 2], [3, "4", 5]], [[1.0, 2.0], [1.0, 2.0, 3.0]], 1.0), TypeError),
    "hupm_mine_py, lists of different lengths": lambda: (_lodven.hupm_mine_py, (
        [[1, 2], [3]], [[1.0, 2.0]], 1.0), ValueError),
    "association_rules_inner, a negative id": lambda: (_lodven.association_rules_inner, (
        [[1, 2], [1, -2]], [0.5, 0.4], 10, "lift", 0.0, False, ["support"]), OverflowError),
    "sasrec_fit, a float among the ids": lambda: (_lodven.sasrec_fit, (
        [[1, 2, 3], [1, 2.5]], None, 7, 4, 1, 5, 0, 0.05, 0.0, 1, 1, False), TypeError),
    "tfidf_cosine_similarity, a bytes text": lambda: (_lodven.tfidf_cosine_similarity, (
        ["red apple", "green apple", b"pear"], 100, 1, 1), TypeError),
    "pipeline_batch_recommend, a list among the arrays": lambda: (_lodven.pipeline_batch_recommend, (
        [factors(6), [[1.0]]], [factors(8), factors(8)], 6, [8, 8], [3, 3], 3, 5, 2,
        *interactions(6, 8)[:2]), TypeError),
    "cross_validate_als, None among the weighting names": lambda: (_lodven.cross_validate_als, (
        [0, 1, 2], [0, 1, 2], [1.0, 1.0, 1.0], 3, 3, [2], [0.1], [1.0], [1], [False], [1], [1], [False],
        [1], [0], [None], [False], 2, 3, "ndcg", 1, False), TypeError),
    "FPMiner.add_chunk, arrays of different lengths": lambda: (_lodven.FPMiner.add_chunk, (
        _lodven.FPMiner(4), i64(1, 2, 3), i32(0, 1)), ValueError),
}


# --------------------------------------------------------------------------
# The measures
# --------------------------------------------------------------------------

def shared(obj):
    """Objects the interpreter shares between unrelated code (their counts
    move with whatever else runs): None, booleans, cached small ints, str
    (constants are interned), the empty tuple."""
    return (obj is None or type(obj) in (bool, str) or (type(obj) is int and -5 <= obj <= 256)
            or (type(obj) is tuple and not obj))


def tree(root):
    """{id: object} of `root` and everything it holds through tuples, lists,
    dicts and array bases, and {id: references held inside the tree}."""
    objects, held = {}, collections.Counter()
    stack = [root]
    while stack:
        obj = stack.pop()
        if id(obj) in objects:
            continue
        objects[id(obj)] = obj
        inner = ()
        if type(obj) in (tuple, list):
            inner = list(obj)
        elif type(obj) is dict:
            inner = list(obj.keys()) + list(obj.values())
        elif isinstance(obj, np.ndarray) and obj.base is not None:
            inner = [obj.base]
        for x in inner:
            held[id(x)] += 1
            stack.append(x)
        del inner
    return objects, held


def _argument_reference():
    # 1 where getrefcount's argument holds a reference of its own, 0 where
    # the interpreter passes a local borrowed (CPython 3.14).
    probe = object()
    return sys.getrefcount(probe) - 1


ARGUMENT = _argument_reference()


def excess_references(root):
    """[(type name, references beyond those the tree holds)] for the
    unshared objects of `root` that something outside it also holds."""
    objects, held = tree(root)
    out = []
    for key in list(objects):
        obj = objects[key]
        if shared(obj) or obj is root:
            continue
        # Outside the tree: the dict `objects`, `obj` and (where it holds
        # one) the argument of getrefcount.
        extra = sys.getrefcount(obj) - 2 - ARGUMENT - held[key]
        if extra:
            out.append((type(obj).__name__, extra))
    return out


def _self_check():
    # The measure on a tree made here, repeats and an array's base included.
    f = float(sys.maxsize) * 1.5
    base = np.arange(6.0)
    probe = ([f, f, [int(f)]], (base.reshape(2, 3), []), {"k": [f]})
    del f, base
    assert excess_references(probe) == [], excess_references(probe)
    leaked = probe[0][2]
    assert excess_references(probe) == [("list", 1)]
    del leaked


_self_check()


def counts(objs):
    # Kept as machine integers: a list of counts would hold small ints whose
    # own counts are being taken.
    return array.array("q", (sys.getrefcount(o) for o in objs))


def assert_same_counts(before, after, objs):
    for b, a, o in zip(before, after, objs):
        if shared(o):
            # Other code moves these a little; a leak moves them by a
            # reference or more per call.
            assert abs(a - b) < CALLS // 2, (type(o).__name__, repr(o)[:40], b, a)
        else:
            assert a == b, (type(o).__name__, repr(o)[:60], b, a)


def result_buffer_type():
    return type(_lodven.fpgrowth_from_csr(i32(0, 1), i32(0), 1, 1)[0].base)


def run_case(factory, raises=None):
    made = factory()
    fn, args = made[0], made[1]
    kwargs = made[2] if len(made) > 2 and isinstance(made[2], dict) else {}
    watched = list(tree((args, kwargs))[0].values())
    types = [result_buffer_type(), _lodven.FPMiner, _lodven.AnnIndex, _lodven.KernIncrementalPCA]

    def call():
        if raises is None:
            return fn(*args, **kwargs)
        with pytest.raises(raises):
            fn(*args, **kwargs)
        return None

    for _ in range(3):  # warm-up: lazily made types, caches, the pool
        result = call()
    # The result is held by `result` alone, and what it holds by it alone.
    assert excess_references(result) == [], excess_references(result)
    if not shared(result):
        assert sys.getrefcount(result) == 1 + ARGUMENT  # `result` (and getrefcount's argument)
    del result

    gc.collect()
    tracemalloc.start()
    try:
        call()
        gc.collect()
        before, types_before = counts(watched), counts(types)
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            call()
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
        after, types_after = counts(watched), counts(types)
    finally:
        tracemalloc.stop()
    assert_same_counts(before, after, watched)
    # Every result buffer and instance made was freed: each holds its type.
    assert types_after == types_before, list(zip(types, types_before, types_after))
    # An object leaked per call would add 16 bytes a call or more.
    assert traced_after - traced_before < 8 * CALLS, traced_after - traced_before


def test_every_function_and_class_is_in_the_table():
    names = {n for n in _lodven.__all__ if not isinstance(getattr(_lodven, n), type)}
    assert set(FUNCTIONS) == names, sorted(set(FUNCTIONS) ^ names)
    classes = {n for n in _lodven.__all__ if isinstance(getattr(_lodven, n), type)}
    members = {f"{c}.{m}" for c in classes for m in vars(getattr(_lodven, c)) if not m.startswith("_")}
    assert set(CLASSES) == classes | members, sorted(set(CLASSES) ^ (classes | members))


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_calls_keep_reference_counts(name):
    run_case(FUNCTIONS[name])


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_calls_keep_reference_counts(name):
    run_case(CLASSES[name])


@pytest.mark.parametrize("name", sorted(FAILING))
def test_failing_conversions_keep_reference_counts(name):
    fn, args, exc = FAILING[name]()
    run_case(lambda: (fn, args), raises=exc)


# --------------------------------------------------------------------------
# Resident memory over large results: a result buffer whose memory is never
# given back leaks outside the interpreter's view.
# --------------------------------------------------------------------------

def one_path():
    # 2^17 - 1 itemsets from a tree of one path: the result, not the
    # mining, takes the memory.
    d = np.ones((6, 17), np.uint8)
    d[0, 0] = 0
    return d


# name -> factory of a call whose results take megabytes
LARGE_RESULTS = {
    "fpgrowth_from_dense": lambda: (_lodven.fpgrowth_from_dense, (one_path(), 1)),
    "als_recommend_all": lambda: (_lodven.als_recommend_all, (
        factors(4000, 8), factors(3000, 8, seed=2), 100, np.zeros(4001, np.int64), i32())),
    "pca_transform": lambda: (_lodven.pca_transform, (points(40000, 32), np.zeros(32, F32), factors(32, 32))),
    "leave_one_out": lambda: (_lodven.leave_one_out, (
        [u // 3 + 1000 for u in range(60000)], list(range(60000)))),
}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def result_bytes(result):
    objects, _ = tree(result)
    return sum(o.nbytes if isinstance(o, np.ndarray) and not isinstance(o.base, np.ndarray) else sys.getsizeof(o)
               for o in objects.values())


@pytest.mark.not_under_asan("freed memory stays resident in the sanitizer's quarantine")
@pytest.mark.parametrize("name", sorted(LARGE_RESULTS))
def test_resident_memory_stays_flat_over_large_results(name):
    fn, args = LARGE_RESULTS[name]()
    size = result_bytes(fn(*args))
    assert size > 2 << 20
    for _ in range(5):  # the allocator's pages settle
        fn(*args)
    gc.collect()
    before = resident_bytes()
    for _ in range(20):
        fn(*args)
    gc.collect()
    # Twenty leaked results would add 20 x size; the allocator keeping
    # pages of its own has added up to 4 x size here.
    assert resident_bytes() - before < 10 * size, (resident_bytes() - before, size)
