"""A pure-Python twin of cross-validation, written from its rules: the
seeded fold shuffle, the folds' training and test triplets, the user-major
training CSR (stable per-row sort by item), the ALS popularity weights, the
float32 aggregation. Models are trained with
the module's own fit functions (so the twin checks the driver, not the
trainers) and each test user's top k comes from `als_recommend_items` with
the user's training items excluded."""
import math

import numpy as np

import _lodven
from helpers import XorShift64

F32 = np.float32


def fold_order(n, seed):
    """Fisher-Yates over 0..n-1 driven by raw XorShift64 steps of `seed` (a
    zero seed stays zero)."""
    order = list(range(n))
    rng = XorShift64(seed, fallback=0)
    for i in range(n - 1, 0, -1):
        j = rng.next_below(i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def folds_of(n, n_folds, seed):
    order = fold_order(n, seed)
    size = n // n_folds
    return [order[f * size:(n if f == n_folds - 1 else (f + 1) * size)] for f in range(n_folds)]


def csr_of(rows, cols, vals, n_rows):
    per_row = [[] for _ in range(n_rows)]
    for r, c, v in zip(rows, cols, vals):
        per_row[r].append((c, v))
    indptr, indices, data = [0], [], []
    for entries in per_row:
        entries.sort(key=lambda e: e[0])  # stable: equal items keep input order
        indices += [c for c, _ in entries]
        data += [v for _, v in entries]
        indptr.append(len(indices))
    return (np.array(indptr, np.int64), np.array(indices, np.int32), np.array(data, np.float32))


def transpose(indptr, indices, n_rows, n_cols):
    rows = np.repeat(np.arange(n_rows), np.diff(indptr))
    order = np.argsort(indices, kind="stable")
    ip = np.zeros(n_cols + 1, np.int64)
    np.add.at(ip, indices.astype(np.int64) + 1, 1)
    return np.cumsum(ip).astype(np.int64), rows[order].astype(np.int32)


def popularity_weights(items, n_items, mode):
    if mode == "none":
        return None
    counts = np.bincount(np.asarray(items, np.int64), minlength=n_items).astype(np.float64)
    total = counts.sum()
    if total == 0 or mode not in ("log", "linear", "sqrt"):
        return None
    p = counts / total
    if mode == "log":
        w = np.array([F32(math.log(1.0 + q * n_items)) for q in p], F32)
        w = (w / max(F32(1e-9), w.max())).astype(F32)
    elif mode == "linear":
        w = p.astype(F32)
    else:
        w = np.sqrt(p.astype(F32)).astype(F32)
    return np.where(w > F32(1e-6), w, F32(1e-6)).astype(F32)


def metrics(actual, predicted, k):
    """(precision, recall, ndcg, hit rate) of one user, from the module's
    single-list metrics (tested on their own against worked examples and
    NumPy): NumPy's float32 log2 may differ from the C library's in the last
    bit, which would hide the driver's faults behind rounding noise."""
    return [F32(f(actual, predicted, k)) for f in (_lodven.precision_at_k, _lodven.recall_at_k,
                                                   _lodven.ndcg_at_k, _lodven.hit_rate_at_k)]


def train(kind, cfg, ip, ix, dt, n_users, n_items):
    f = cfg["factors"]
    if kind == "als":
        w = popularity_weights(ix, n_items, cfg["popularity_weighting"])
        m = _lodven.als_fit_implicit(ip, ix, dt, n_users, n_items, f, cfg["regularization"],
                                     cfg["alpha"], cfg["iterations"], cfg["seed"], False,
                                     cfg["cg_iters"], cfg["use_cholesky"], cfg["anderson_m"],
                                     cfg["use_eals"], cfg["eals_iters"], w, cfg["use_biases"])
    elif kind == "bpr":
        m = _lodven.bpr_fit_implicit(ip, ix, n_users, n_items, f, cfg["learning_rate"],
                                     cfg["regularization"], cfg["iterations"], cfg["seed"], False)
    elif kind in ("svd", "svdpp"):
        fit = _lodven.svd_fit if kind == "svd" else _lodven.svdpp_fit
        m = fit(ip, ix, dt, n_users, n_items, f, cfg["learning_rate"], cfg["regularization"],
                cfg["iterations"], cfg["seed"], False)
    else:
        iip, iix = transpose(ip, ix, n_users, n_items)
        m = _lodven.lightgcn_fit(ip, ix, iip, iix, n_users, n_items, f, cfg["k_layers"],
                                 cfg["learning_rate"], cfg["regularization"], 0.0, 0.2, 0.1,
                                 cfg["iterations"], cfg["seed"], False)
    return m[0], m[1]


def fold_scores(uf, itf, ip, ix, test_users, test_items, k):
    actual = {}
    for u, i in zip(test_users, test_items):
        actual.setdefault(u, []).append(i)
    if not actual:
        return [F32(0)] * 4
    sums = [F32(0)] * 4
    for u in sorted(actual):
        pred = _lodven.als_recommend_items(uf, itf, u, k, ip, ix)[0].tolist() if k else []
        sums = [F32(a + b) for a, b in zip(sums, metrics(actual[u], pred, k))]
    d = F32(len(actual))
    return [F32(s / d) for s in sums]


def cross_validate(kind, users, items, values, n_users, n_items, configs, n_folds, k, fold_seed,
                   metric):
    """The CvResult 5-tuple, floats as float32 values widened."""
    n = len(users)
    folds = folds_of(n, n_folds, fold_seed)
    per_config = []
    for cfg in configs:
        scores = []
        for f, test in enumerate(folds):
            train_pos = [p for g, fold in enumerate(folds) if g != f for p in fold]
            ip, ix, dt = csr_of([users[p] for p in train_pos], [items[p] for p in train_pos],
                                [values[p] for p in train_pos], n_users)
            uf, itf = train(kind, cfg, ip, ix, dt, n_users, n_items)
            scores.append(fold_scores(uf, itf, ip, ix, [users[p] for p in test],
                                      [items[p] for p in test], k))
        per_config.append(scores)
    nf = F32(n_folds)
    means, stds = [], []
    best, best_score = 0, F32(-1.0)
    lane = {"precision": 0, "recall": 1, "ndcg": 2, "hr": 3}[metric]
    for c, scores in enumerate(per_config):
        mean = []
        for m in range(4):
            s = F32(0)
            for fs in scores:
                s = F32(s + fs[m])
            mean.append(F32(s / nf))
        std = []
        for m in range(4):
            s = F32(0)
            for fs in scores:
                d = F32(fs[m] - mean[m])
                s = F32(s + F32(d * d))
            std.append(F32(np.sqrt(F32(s / nf))))
        means.append(mean)
        stds.append(std)
        if mean[lane] > best_score:
            best, best_score = c, mean[lane]
    widen = lambda rows: [[float(v) for v in r] for r in rows]  # noqa: E731
    return (best, float(best_score), widen(means), widen(stds),
            [widen(scores) for scores in per_config])


ALS_LISTS = ["factors", "regularization", "alpha", "iterations", "use_eals", "eals_iters",
             "cg_iters", "use_cholesky", "seed", "anderson_m", "popularity_weighting",
             "use_biases"]
GENERIC_LISTS = ["factors", "regularization", "iterations", "seed", "alpha", "use_eals",
                 "eals_iters", "cg_iters", "use_cholesky", "anderson_m", "popularity_weighting",
                 "use_biases", "learning_rate", "k_layers"]

DEFAULTS = dict(factors=8, regularization=0.05, alpha=2.0, iterations=3, use_eals=False,
                eals_iters=1, cg_iters=3, use_cholesky=False, seed=1, anderson_m=0,
                popularity_weighting="none", use_biases=False, learning_rate=0.05, k_layers=2)


def configs_of(*overrides):
    return [dict(DEFAULTS, **o) for o in overrides]


def list_args(configs, names):
    return [[c[n] for c in configs] for n in names]


def call_module(kind, users, items, values, n_users, n_items, configs, n_folds, k, fold_seed,
                metric, verbose=False):
    if kind is None:
        return _lodven.cross_validate_als(users, items, values, n_users, n_items,
                                          *list_args(configs, ALS_LISTS), n_folds, k, metric,
                                          fold_seed, verbose)
    return _lodven.cross_validate_generic(kind, users, items, values, n_users, n_items,
                                          *list_args(configs, GENERIC_LISTS), n_folds, k, metric,
                                          fold_seed, verbose)


def random_data(seed, n_users=25, n_items=20, n=240):
    """Interactions with repeats (the same pair in training and test)."""
    rng = np.random.default_rng(seed)
    users = rng.integers(0, n_users, n).tolist()
    items = rng.integers(0, n_items, n).tolist()
    values = rng.integers(1, 5, n).astype(float).tolist()
    return users, items, values, n_users, n_items
