#!/usr/bin/env python3
"""Evaluation and model selection of _lodven against its peers, each timed in
the same child process as ours, with the same thread count:

- Ranking metrics: `metrics_batch` over 200,000 users at k = 10 (actual
  items 1-30 per user out of 20,000, ten predictions per user with a few
  planted hits and some rows padded with -1) against `implicit`'s
  `ranking_metrics_at_k` (given the same top-10 lists by a stub model, so
  only its metric loop and batching are timed) and `ranx`'s `evaluate`
  (precision, recall, ndcg and hit rate at 10, after a warm-up call compiled
  its kernels; building its Qrels and Run from data frames is timed
  separately and left out of the ratio; it takes minutes at 200,000 users
  on a busy machine, so ranx and ours are compared on the first 50,000). Quality: the mean NDCG@10 of each.
- Cross-validation: `cross_validate_generic("svd", ...)` with 5 folds and 4
  configurations (factors 16/32 x regularisation 0.02/0.05, 20 epochs,
  learning rate 0.005) against Surprise's `GridSearchCV(SVD, ...)` with the
  same grid, folds and epochs (`n_jobs` = the thread count), on 100,000
  synthetic ratings (bench/mf.py's set). Both train 20 SVD models; they
  score them differently (ours: ranking metrics at 10 of every test user's
  top 10; Surprise: RMSE of the held-out ratings). Quality: the best
  configuration and its score on each side.
- Splits: `train_test_split` (ratio 0.2) and `leave_one_out` with float64
  timestamps on 10 million triplets against NumPy (a permutation and a cut;
  a lexsort by user and time that keeps each user's last row). Ours is timed
  from Python lists to Python lists (its interface), NumPy from arrays to
  arrays; the time to make the lists is not counted.

    python bench/evaluation.py                     # 1, 2 and 8 threads
    python bench/evaluation.py --threads 1,8 --only metrics,splits --small

Run it with the benchmark virtualenv's interpreter (implicit, ranx, Surprise)
and PYTHONPATH pointing at a directory that holds _lodven.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(fn, reps):
    """(median seconds, last result) over `reps` calls."""
    times, out = [], None
    for _ in range(reps):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), out


# ---------------------------------------------------------------------------
# Ranking metrics
# ---------------------------------------------------------------------------

def metrics_data(n_users, n_items=20_000, k=10, seed=5):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(1, 31, n_users)
    indptr = np.zeros(n_users + 1, np.int64)
    indptr[1:] = np.cumsum(lengths)
    flat = np.empty(int(indptr[-1]), np.int32)
    for u in range(n_users):  # distinct items per user
        flat[indptr[u]:indptr[u + 1]] = rng.choice(n_items, lengths[u], replace=False)
    pred = rng.integers(0, n_items, (n_users, k)).astype(np.int32)
    # A planted hit in a random slot for two users in three.
    hit = rng.random(n_users) < 2 / 3
    slot = rng.integers(0, k, n_users)
    pred[hit, slot[hit]] = flat[indptr[:-1][hit]]
    # Distinct predictions per row (both peers assume a ranking without
    # repeats): redraw duplicates until there are none.
    for u in range(n_users):
        row = pred[u]
        while len(set(row.tolist())) < k:
            seen, fresh = set(), []
            for v in row.tolist():
                fresh.append(v if v not in seen else int(rng.integers(0, n_items)))
                seen.add(fresh[-1])
            row[:] = fresh
    return indptr, flat, pred


RANX_USERS = 50_000


def bench_metrics(threads, small):
    import _lodven
    n_users = 20_000 if small else 200_000
    indptr, flat, pred = metrics_data(n_users)
    k = 10
    res = {}
    t_ours, out = timed(lambda: _lodven.metrics_batch(indptr, flat, pred, k), 5)
    res["ours_s"] = t_ours
    res["ours_ndcg"] = float(np.mean(out[0], dtype=np.float64))

    # implicit: a stub model hands back our top-10 lists.
    import scipy.sparse as sp
    from implicit.evaluation import ranking_metrics_at_k
    n_items = int(flat.max()) + 1

    class Stub:
        def recommend(self, userid, user_items, N=10, filter_already_liked_items=True, **kw):
            ids = pred[np.asarray(userid)]
            return ids, np.ones(ids.shape, np.float32)

    test = sp.csr_matrix((np.ones(len(flat), np.float32), flat, indptr), shape=(n_users, n_items))
    train = sp.csr_matrix((n_users, n_items), dtype=np.float32)
    t_imp, m = timed(lambda: ranking_metrics_at_k(Stub(), train, test, K=k, show_progress=False,
                                                  num_threads=threads), 3)
    res["implicit_s"] = t_imp
    res["implicit_ndcg"] = float(m["ndcg"])

    # ranx: Qrels and Run from data frames (timed apart), then evaluate.
    import pandas as pd
    from ranx import Qrels, Run, evaluate

    def ids(a):
        return pd.Series(np.asarray(a).astype(str), dtype=object)

    # Its Qrels and Run take minutes to build at 200,000 users on a busy
    # machine: it scores the first RANX_USERS users, ours the same rows.
    n_r = min(n_users, RANX_USERS)
    r_indptr, r_flat, r_pred = indptr[:n_r + 1], flat[:indptr[n_r]], pred[:n_r]
    res["ours_sub_s"], sub = timed(lambda: _lodven.metrics_batch(r_indptr, r_flat, r_pred, k), 5)
    res["ours_sub_ndcg"] = float(np.mean(sub[0], dtype=np.float64))
    t0 = time.perf_counter()
    q = np.repeat(np.arange(n_r), np.diff(r_indptr))
    qrels = Qrels.from_df(pd.DataFrame({"q_id": ids(q), "doc_id": ids(r_flat),
                                        "score": np.ones(len(r_flat), np.int64)}))
    rq = np.repeat(np.arange(n_r), k)
    run = Run.from_df(pd.DataFrame({"q_id": ids(rq), "doc_id": ids(r_pred.ravel()),
                                    "score": np.tile(np.arange(k, 0, -1).astype(float), n_r)}))
    res["ranx_build_s"] = time.perf_counter() - t0
    names = [f"precision@{k}", f"recall@{k}", f"ndcg@{k}", f"hit_rate@{k}"]
    evaluate(qrels, run, names)  # compiles its kernels
    t_ranx, m = timed(lambda: evaluate(qrels, run, names, make_comparable=False), 3)
    res["ranx_s"] = t_ranx
    res["ranx_ndcg"] = float(m[f"ndcg@{k}"])
    return res


# ---------------------------------------------------------------------------
# Cross-validation
# ---------------------------------------------------------------------------

GRID = [(16, 0.02), (16, 0.05), (32, 0.02), (32, 0.05)]
EPOCHS, LR, FOLDS = 20, 0.005, 5


def bench_cv(threads, small):
    import _lodven
    sys.path.insert(0, HERE)
    from mf import make_data
    d = make_data("100k")
    users = np.concatenate([d["tr_u"], d["te_u"]])
    items = np.concatenate([d["tr_i"], d["te_i"]])
    ratings = np.concatenate([d["tr_r"], d["te_r"]])
    if small:
        users, items, ratings = users[:20_000], items[:20_000], ratings[:20_000]
    nu, ni = int(d["n_users"]), int(d["n_items"])
    u_l, i_l, r_l = users.tolist(), items.tolist(), ratings.astype(float).tolist()
    c = len(GRID)
    lists = dict(factors=[f for f, _ in GRID], reg=[r for _, r in GRID], iters=[EPOCHS] * c,
                 seed=list(range(1, c + 1)))

    def ours():
        return _lodven.cross_validate_generic(
            "svd", u_l, i_l, r_l, nu, ni, lists["factors"], lists["reg"], lists["iters"],
            lists["seed"], [1.0] * c, [False] * c, [1] * c, [3] * c, [False] * c, [0] * c,
            ["none"] * c, [False] * c, [LR] * c, [1] * c, FOLDS, 10, "ndcg", 7, False)

    res = {}
    t_ours, out = timed(ours, 2)
    res["ours_s"] = t_ours
    res["ours_best"] = [GRID[out[0]], out[1]]

    import pandas as pd
    from surprise import SVD, Dataset, Reader
    from surprise.model_selection import GridSearchCV, KFold
    df = pd.DataFrame({"u": users, "i": items, "r": ratings})
    data = Dataset.load_from_df(df, Reader(rating_scale=(1, 5)))
    grid = {"n_factors": [16, 32], "reg_all": [0.02, 0.05], "n_epochs": [EPOCHS], "lr_all": [LR]}

    def peer():
        gs = GridSearchCV(SVD, grid, measures=["rmse"], cv=KFold(FOLDS, random_state=7),
                          n_jobs=threads)
        gs.fit(data)
        return gs

    t_peer, gs = timed(peer, 1)
    res["surprise_s"] = t_peer
    bp = gs.best_params["rmse"]
    res["surprise_best"] = [[bp["n_factors"], bp["reg_all"]], float(gs.best_score["rmse"])]
    return res


# ---------------------------------------------------------------------------
# Splits
# ---------------------------------------------------------------------------

def numpy_train_test_split(n, ratio, rng):
    perm = rng.permutation(n)
    n_test = min(n, int(np.floor(np.float32(n) * np.float32(ratio) + 0.5)))
    return perm[n_test:], perm[:n_test]


def numpy_leave_one_out(users, times):
    # By user, then time, then row descending: each user's last entry is its
    # latest time, the earliest row among equal times (ties keep the earliest).
    order = np.lexsort((-np.arange(len(users)), times, users))
    su = users[order]
    last = np.ones(len(users), bool)
    last[:-1] = su[1:] != su[:-1]
    first = np.ones(len(users), bool)
    first[1:] = su[1:] != su[:-1]
    held = last & ~first  # users with at least two rows
    return order[~held], order[held]


def bench_splits(threads, small):
    import _lodven
    n = 1_000_000 if small else 10_000_000
    rng = np.random.default_rng(3)
    users = rng.integers(0, n // 20, n).astype(np.int32)
    times = 1.7e9 + rng.integers(0, 10**7, n).astype(np.float64)
    u_l, t_l, i_l = users.tolist(), times.tolist(), [0] * n
    res = {}
    res["ours_tts_s"], out = timed(lambda: _lodven.train_test_split(u_l, 0.2), 3)
    res["ours_tts_test"] = len(out[1])
    res["numpy_tts_s"], out = timed(lambda: numpy_train_test_split(n, 0.2, rng), 3)
    res["numpy_tts_test"] = len(out[1])
    res["ours_loo_s"], out = timed(lambda: _lodven.leave_one_out(u_l, i_l, t_l), 3)
    ours_test = out[1]
    res["numpy_loo_s"], out = timed(lambda: numpy_leave_one_out(users, times), 3)
    # The latest row of every user with two or more rows, ties to the
    # earliest row on both sides: the same rows.
    res["loo_same_rows"] = sorted(ours_test) == sorted(out[1].tolist())
    return res


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

PARTS = {"metrics": bench_metrics, "cv": bench_cv, "splits": bench_splits}


def child(part, threads, small):
    print(json.dumps(PARTS[part](threads, small)))


def spawn(part, threads, small):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads),
               OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--child", part, "--threads", str(threads)]
    if small:
        cmd.append("--small")
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        raise SystemExit(f"{part} at {threads} threads failed")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,2,8")
    ap.add_argument("--only", default="metrics,cv,splits")
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--child")
    a = ap.parse_args()
    if a.child:
        child(a.child, int(a.threads), a.small)
        return
    print(f"cores: {os.cpu_count()}, affinity: {len(os.sched_getaffinity(0))}")
    for part in a.only.split(","):
        for t in [int(x) for x in a.threads.split(",")]:
            r = spawn(part, t, a.small)
            if part == "metrics":
                print(f"metrics_batch  threads={t}: ours {r['ours_s']:.4f}s  "
                      f"implicit {r['implicit_s']:.4f}s (ratio {r['ours_s'] / r['implicit_s']:.3f})  "
                      f"on {RANX_USERS} users: ours {r['ours_sub_s']:.4f}s ranx {r['ranx_s']:.4f}s "
                      f"(ratio {r['ours_sub_s'] / r['ranx_s']:.3f}; its build "
                      f"{r['ranx_build_s']:.1f}s)  ndcg@10 ours "
                      f"{r['ours_ndcg']:.4f} implicit {r['implicit_ndcg']:.4f} "
                      f"(first {RANX_USERS}: ours {r['ours_sub_ndcg']:.4f} ranx {r['ranx_ndcg']:.4f})")
            elif part == "cv":
                print(f"cross-validation threads={t}: ours {r['ours_s']:.2f}s  Surprise "
                      f"{r['surprise_s']:.2f}s (ratio {r['ours_s'] / r['surprise_s']:.3f})  "
                      f"best ours {r['ours_best']} (ndcg@10)  Surprise {r['surprise_best']} (rmse)")
            else:
                print(f"splits threads={t}: train_test_split ours {r['ours_tts_s']:.3f}s numpy "
                      f"{r['numpy_tts_s']:.3f}s (ratio {r['ours_tts_s'] / r['numpy_tts_s']:.2f}, "
                      f"test sizes {r['ours_tts_test']}/{r['numpy_tts_test']})  leave_one_out "
                      f"ours {r['ours_loo_s']:.3f}s numpy {r['numpy_loo_s']:.3f}s (ratio "
                      f"{r['ours_loo_s'] / r['numpy_loo_s']:.2f}, same rows: "
                      f"{r['loo_same_rows']})")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
