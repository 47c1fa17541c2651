#!/usr/bin/env python3
"""The SGD and multiplicative-update factor models of _lodven against their
peers, on synthetic explicit ratings of 100,000 and 1,000,000 entries (fixed
seed; user activity and item popularity both Zipf-like; ratings from a
planted rank-8 model with user and item effects plus noise, clipped to
[1, 5]). 10% of the ratings, drawn at random, are held out (the same split
for both sides).

- SVD and SVD++ against Surprise's `SVD` and `SVDpp`: the same factors,
  epochs, learning rate and regularisation; fit time and test RMSE (both
  computed as Surprise does: predictions clipped to [1, 5], an unknown user
  or item contributes neither its bias nor the dot product).
- NMF against scikit-learn's multiplicative-update `NMF` (Frobenius loss, no
  regularisation, `tol=0` so every iteration runs) started from the same W
  and H; fit time and the objective 1/2 ||X - W H^T||^2 over the full matrix.
- BPR against `implicit`'s CPU `BayesianPersonalizedRanking` on the rating
  pairs taken as implicit feedback: the same factors, epochs, learning rate
  and regularisation; fit time and precision@10 on the held-out pairs
  (training pairs excluded).
- Factorisation machines: a click-like task built from the ratings (label 1
  for a rating of 4 or more; features: the user id and the item id), against
  `myfm`'s Gibbs-sampled FM (another objective: Bayesian, probit) and
  scikit-learn's logistic regression on the same one-hot features; fit time
  and test AUC.

With --scaling it measures instead how the SGD trainers gain from threads:
`svd_fit` (50 factors), `svdpp_fit` (20 factors) and `fm_fit` (16 factors,
features the user id and the item id, label rating >= 4) for five epochs on
ratings with a MovieLens-like popularity tail (item weight 1/(rank+20)^1.1,
user weight 1/(rank+100)^0.9, distinct pairs): 1M ratings of 20,000 users on
5,000 items and 10M of 200,000 users on 20,000 items (and, with --sets,
100,000 of 2,000 users on 1,000 items); and on 1M ratings
where one item holds about a quarter of them (item weight 1/(rank+1)^1.3,
pairs may repeat). Each thread count (1, 2, 4, 8) runs in its own process;
the time is the median of the repetitions and the speed-up is against our
own one-thread time.

Each library runs in its own subprocess with the thread count fixed
(LODVEN_NUM_THREADS for ours; `num_threads` / threadpoolctl for the peers;
Surprise is single-threaded). Fit times are the median of the repetitions.

    python bench/mf.py                  # full run (see bench/README.md)
    python bench/mf.py --small          # smoke run
    python bench/mf.py --only svd,nmf --threads 1,8
    python bench/mf.py --scaling        # thread scaling of svd, svdpp, fm
Run it with the benchmark virtualenv's interpreter and PYTHONPATH pointing at
a directory that holds _lodven.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SIZES = {"100k": (6_000, 3_000, 100_000), "1m": (40_000, 12_000, 1_000_000)}


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def power_law_pairs(n_users, n_items, nnz, rng):
    """Unique (user, item) pairs, user activity and item popularity Zipf-like."""
    pu = 1.0 / np.power(np.arange(1, n_users + 1) + 10.0, 0.8)
    pi = 1.0 / np.power(np.arange(1, n_items + 1) + 20.0, 0.9)
    pu /= pu.sum()
    pi /= pi.sum()
    perm_u, perm_i = rng.permutation(n_users), rng.permutation(n_items)
    keys = distinct_keys(pu, pi, perm_u, perm_i, nnz, rng, 1.2)
    return (keys // n_items).astype(np.int32), (keys % n_items).astype(np.int32)


def distinct_keys(pu, pi, perm_u, perm_i, nnz, rng, over):
    """nnz distinct keys user * n_items + item, ascending: users drawn by pu
    and items by pi (through the permutations), over * nnz draws first and
    more until enough are distinct, then a uniform subset."""
    n_items = len(pi)
    keys = np.empty(0, np.int64)
    draw = int(nnz * over)
    while keys.size < nnz:
        u = perm_u[rng.choice(len(pu), size=draw, p=pu)].astype(np.int64)
        i = perm_i[rng.choice(n_items, size=draw, p=pi)]
        keys = np.unique(np.concatenate([keys, u * n_items + i]))
        draw = int((nnz - keys.size) * 1.5) + 1000
    return np.sort(rng.choice(keys, size=nnz, replace=False))


def make_data(size, seed=20240607):
    path = f"/tmp/lodven-mf-bench-{size}.npz"
    if os.path.exists(path):
        z = np.load(path)
        return {k: z[k] for k in z.files}
    nu, ni, nnz = SIZES[size]
    rng = np.random.default_rng(seed)
    users, items = power_law_pairs(nu, ni, nnz, rng)
    rank = 8
    U, V = rng.normal(0, 0.45, (nu, rank)), rng.normal(0, 0.45, (ni, rank))
    bu, bi = rng.normal(0, 0.4, nu), rng.normal(0, 0.4, ni)
    r = 3.5 + bu[users] + bi[items] + np.einsum("ij,ij->i", U[users], V[items])
    r = np.clip(r + rng.normal(0, 0.5, nnz), 1.0, 5.0).astype(np.float32)
    test = rng.random(nnz) < 0.1
    d = dict(n_users=np.int64(nu), n_items=np.int64(ni),
             tr_u=users[~test], tr_i=items[~test], tr_r=r[~test],
             te_u=users[test], te_i=items[test], te_r=r[test])
    np.savez(path, **d)
    return d


# Thread-scaling sets: (users, items, ratings, item exponent, item shift,
# distinct pairs).
SCALING_SETS = {"100k-tail": (2_000, 1_000, 100_000, 1.1, 20.0, True),
                "1m-tail": (20_000, 5_000, 1_000_000, 1.1, 20.0, True),
                "10m-tail": (200_000, 20_000, 10_000_000, 1.1, 20.0, True),
                "1m-one-item": (20_000, 5_000, 1_000_000, 1.3, 1.0, False)}


def tail_data(name, seed=1):
    """User-major CSR ratings (indptr, indices, data, n_users, n_items) of a
    SCALING_SETS entry, cached in /tmp."""
    path = f"/tmp/lodven-mf-scaling-{name}.npz"
    if os.path.exists(path):
        z = np.load(path)
        return z["ip"], z["ix"], z["r"], int(z["nu"]), int(z["ni"])
    nu, ni, nnz, item_exp, item_shift, distinct = SCALING_SETS[name]
    rng = np.random.default_rng(seed)
    pu = 1.0 / np.power(np.arange(nu) + 100.0, 0.9)
    pi = 1.0 / np.power(np.arange(ni) + item_shift, item_exp)
    pu /= pu.sum()
    pi /= pi.sum()
    perm_u, perm_i = rng.permutation(nu), rng.permutation(ni)
    if distinct:
        keys = distinct_keys(pu, pi, perm_u, perm_i, nnz, rng, 1.15)
    else:
        u = perm_u[rng.choice(nu, size=nnz, p=pu)].astype(np.int64)
        keys = np.sort(u * ni + perm_i[rng.choice(ni, size=nnz, p=pi)])
    users, ix = keys // ni, (keys % ni).astype(np.int32)
    ip = np.zeros(nu + 1, np.int64)
    np.add.at(ip, users + 1, 1)
    ip = np.cumsum(ip)
    r = np.clip(np.round(3.5 + rng.normal(0, 1, nnz)), 1, 5).astype(np.float32)
    np.savez(path, ip=ip, ix=ix, r=r, nu=nu, ni=ni)
    return ip, ix, r, nu, ni


def scaling_child(cfg):
    import _lodven
    ip, ix, r, nu, ni = tail_data(cfg["set"])
    if cfg["model"] == "fm":
        users = np.repeat(np.arange(nu), np.diff(ip))
        fx = np.stack([users, nu + ix], 1).ravel().astype(np.int32)
        fp = np.arange(0, fx.size + 1, 2, dtype=np.int64)
        y = (r >= 4.0).astype(np.float32)
        fit = lambda: _lodven.fm_fit(fp, fx, y, y.size, nu + ni, 16, 0.05, 0.001, 5, 7, False)
    elif cfg["model"] == "svdpp":
        fit = lambda: _lodven.svdpp_fit(ip, ix, r, nu, ni, 20, 0.007, 0.02, 5, 7, False)
    else:
        fit = lambda: _lodven.svd_fit(ip, ix, r, nu, ni, 50, 0.005, 0.02, 5, 7, False)
    secs, _ = timed(fit, cfg["reps"])
    print("RESULT " + json.dumps(dict(secs=secs)), flush=True)


def scaling(args):
    threads = [int(t) for t in args.threads.split(",")]
    sets = args.sets.split(",")
    models = [m for m in args.only.split(",") if m in ("svd", "svdpp", "fm")]
    print(f"cores: {os.cpu_count()}; shared machine; median of {args.reps} fits; five epochs")
    print("| set | trainer | " + " | ".join(f"{t} thread{'s' if t > 1 else ''}" for t in threads) + " |")
    print("|---|---|" + "---|" * len(threads))
    for name in sets:
        tail_data(name)
        for model in models:
            secs = [spawn(dict(set=name, model=model, threads=t, reps=args.reps, scaling=True))["secs"]
                    for t in threads]
            cells = [f"{s:.3f} s" + ("" if t == threads[0] else f" (x{secs[0] / s:.2f})")
                     for t, s in zip(threads, secs)]
            print(f"| {name} | {model} | " + " | ".join(cells) + " |", flush=True)


def to_csr(u, i, v, n_rows):
    order = np.lexsort((i, u))
    u, i, v = u[order], i[order], v[order]
    indptr = np.zeros(n_rows + 1, np.int64)
    np.add.at(indptr, u.astype(np.int64) + 1, 1)
    return np.cumsum(indptr), i.astype(np.int32), v


def surprise_rmse(pred_fn, d, known_u, known_i):
    """RMSE as Surprise computes it: clipped to [1, 5]; an unknown user or
    item adds neither its bias nor the dot product."""
    est = pred_fn(d["te_u"], d["te_i"], known_u[d["te_u"]], known_i[d["te_i"]])
    est = np.clip(est, 1.0, 5.0)
    return float(np.sqrt(np.mean((est - d["te_r"]) ** 2)))


def precision_at_10(top, d):
    """Mean over users with held-out pairs of |top10 & held-out| / 10."""
    te = {}
    for u, i in zip(d["te_u"].tolist(), d["te_i"].tolist()):
        te.setdefault(u, set()).add(i)
    return float(np.mean([len(te[u] & set(top[u])) / 10.0 for u in te]))


def auc(scores, labels):
    order = np.argsort(scores, kind="mergesort")
    ranks = np.empty(len(scores))
    ranks[order] = np.arange(1, len(scores) + 1)
    pos = labels > 0.5
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def timed(fn, reps):
    times, out = [], None
    for _ in range(reps):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), out


# ---------------------------------------------------------------------------
# Workloads: each returns {"secs": ..., quality...}
# ---------------------------------------------------------------------------

def ours_svd(d, cfg, plus):
    import _lodven
    nu, ni = int(d["n_users"]), int(d["n_items"])
    ip, ix, dt = to_csr(d["tr_u"], d["tr_i"], d["tr_r"], nu)
    fit = _lodven.svdpp_fit if plus else _lodven.svd_fit
    secs, m = timed(lambda: fit(ip, ix, dt, nu, ni, cfg["factors"], cfg["lr"], cfg["reg"],
                                cfg["epochs"], 7, False), cfg["reps"])
    known_u = np.diff(ip) > 0
    known_i = np.bincount(ix, minlength=ni) > 0
    if plus:
        uf, itf, yf, ub, ib, mu = m
        z = np.zeros_like(uf)
        np.add.at(z, np.repeat(np.arange(nu), np.diff(ip)), yf[ix])
        uf = uf + z / np.sqrt(np.maximum(np.diff(ip), 1))[:, None]
    else:
        uf, itf, ub, ib, mu = m

    def pred(u, i, ku, ki):
        both = ku & ki
        return mu + np.where(ku, ub[u], 0) + np.where(ki, ib[i], 0) + np.where(
            both, np.einsum("ij,ij->i", uf[u], itf[i]), 0)
    return dict(secs=secs, rmse=surprise_rmse(pred, d, known_u, known_i))


def surprise_svd(d, cfg, plus):
    import pandas as pd
    from surprise import SVD, SVDpp, Dataset, Reader
    df = pd.DataFrame({"u": d["tr_u"], "i": d["tr_i"], "r": d["tr_r"].astype(np.float64)})
    trainset = Dataset.load_from_df(df, Reader(rating_scale=(1, 5))).build_full_trainset()
    Algo = SVDpp if plus else SVD

    def fit():
        algo = Algo(n_factors=cfg["factors"], n_epochs=cfg["epochs"], lr_all=cfg["lr"],
                    reg_all=cfg["reg"], random_state=7)
        return algo.fit(trainset)
    secs, algo = timed(fit, cfg["reps"])
    nu, ni = int(d["n_users"]), int(d["n_items"])
    inner_u = np.full(nu, -1)
    inner_i = np.full(ni, -1)
    for raw, inner in trainset._raw2inner_id_users.items():
        inner_u[raw] = inner
    for raw, inner in trainset._raw2inner_id_items.items():
        inner_i[raw] = inner
    mu = trainset.global_mean
    pu = algo.pu
    if plus:  # the user's effective vector p_u + |N(u)|^-1/2 sum y_j
        pu = pu.copy()
        for uu in range(trainset.n_users):
            js = [j for j, _ in trainset.ur[uu]]
            pu[uu] += algo.yj[js].sum(0) / np.sqrt(len(js))

    def pred(u, i, ku, ki):
        iu, ii = inner_u[u], inner_i[i]
        both = ku & ki
        return mu + np.where(ku, algo.bu[iu], 0) + np.where(ki, algo.bi[ii], 0) + np.where(
            both, np.einsum("ij,ij->i", pu[iu], algo.qi[ii]), 0)
    return dict(secs=secs, rmse=surprise_rmse(pred, d, inner_u >= 0, inner_i >= 0))


def nmf_start(nu, ni, k, seed):
    """Our seeded start (XorShift64, next_unit_f32 * 0.01 + 1e-7), so the peer
    can start from the same W and H."""
    out = np.empty((nu + ni) * k, np.float32)
    x = seed or 0x0BAD5EED
    m = (1 << 64) - 1
    for n in range(out.size):
        x ^= (x << 13) & m
        x ^= x >> 7
        x ^= (x << 17) & m
        out[n] = np.float32(x & 0xFFFFFF) / np.float32(16777215.0) * np.float32(0.01) + np.float32(1e-7)
    return out[:nu * k].reshape(nu, k), out[nu * k:].reshape(ni, k)


def nmf_objective(ip, ix, dt, W, H):
    """1/2 ||X - W H^T||^2 with X sparse: ||X||^2 - 2 <X, W H^T> + <W^T W, H^T H>."""
    W, H = W.astype(np.float64), H.astype(np.float64)
    rows = np.repeat(np.arange(ip.size - 1), np.diff(ip))
    cross = np.einsum("ij,ij->i", W[rows], H[ix])
    x = dt.astype(np.float64)
    return 0.5 * float((x ** 2).sum() - 2 * (x * cross).sum() + ((W.T @ W) * (H.T @ H)).sum())


def ours_nmf(d, cfg):
    import _lodven
    nu, ni = int(d["n_users"]), int(d["n_items"])
    ip, ix, dt = to_csr(d["tr_u"], d["tr_i"], d["tr_r"], nu)
    secs, (W, H) = timed(lambda: _lodven.nmf_fit(ip, ix, dt.astype(np.float64), nu, ni,
                                                 cfg["factors"], cfg["epochs"], 0.0, 7, False),
                         cfg["reps"])
    return dict(secs=secs, objective=nmf_objective(ip, ix, dt, W, H))


def sklearn_nmf(d, cfg):
    import scipy.sparse as sp
    from sklearn.decomposition import NMF
    from threadpoolctl import threadpool_limits
    nu, ni = int(d["n_users"]), int(d["n_items"])
    ip, ix, dt = to_csr(d["tr_u"], d["tr_i"], d["tr_r"], nu)
    X = sp.csr_matrix((dt, ix, ip), shape=(nu, ni))
    W0, H0 = nmf_start(nu, ni, cfg["factors"], 7)

    def fit():
        model = NMF(n_components=cfg["factors"], init="custom", solver="mu", beta_loss="frobenius",
                    max_iter=cfg["epochs"], tol=0.0, alpha_W=0.0, alpha_H=0.0)
        W = model.fit_transform(X, W=W0.copy(), H=np.ascontiguousarray(H0.T))
        return W, model.components_.T
    with threadpool_limits(cfg["threads"]):
        secs, (W, H) = timed(fit, cfg["reps"])
    return dict(secs=secs, objective=nmf_objective(ip, ix, dt, W, H))


def ours_bpr(d, cfg):
    import _lodven
    nu, ni = int(d["n_users"]), int(d["n_items"])
    ip, ix, _ = to_csr(d["tr_u"], d["tr_i"], d["tr_r"], nu)
    secs, (uf, itf) = timed(lambda: _lodven.bpr_fit_implicit(ip, ix, nu, ni, cfg["factors"], cfg["lr"],
                                                             cfg["reg"], cfg["epochs"], 7, False),
                            cfg["reps"])
    users, items, _ = _lodven.als_recommend_all(uf, itf, 10, ip, ix)
    top = np.split(items, np.searchsorted(users, np.arange(1, nu)))
    return dict(secs=secs, p10=precision_at_10(top, d))


def implicit_bpr(d, cfg):
    import scipy.sparse as sp
    from implicit.cpu.bpr import BayesianPersonalizedRanking
    from threadpoolctl import threadpool_limits
    nu, ni = int(d["n_users"]), int(d["n_items"])
    ip, ix, _ = to_csr(d["tr_u"], d["tr_i"], d["tr_r"], nu)
    X = sp.csr_matrix((np.ones(ix.size, np.float32), ix, ip), shape=(nu, ni))

    def fit():
        m = BayesianPersonalizedRanking(factors=cfg["factors"], learning_rate=cfg["lr"],
                                        regularization=cfg["reg"], iterations=cfg["epochs"],
                                        num_threads=cfg["threads"], random_state=7)
        m.fit(X, show_progress=False)
        return m
    with threadpool_limits(1, "blas"):
        secs, m = timed(fit, cfg["reps"])
        ids, _ = m.recommend(np.arange(nu), X, N=10, filter_already_liked_items=True)
    return dict(secs=secs, p10=precision_at_10(ids, d))


def fm_task(d):
    """Samples: one per rating, features user id and n_users + item id."""
    nu = int(d["n_users"])

    def part(u, i, r):
        ix = np.stack([u, nu + i], 1).ravel().astype(np.int32)
        return np.arange(0, ix.size + 1, 2, dtype=np.int64), ix, (r >= 4.0).astype(np.float32)
    return part(d["tr_u"], d["tr_i"], d["tr_r"]), part(d["te_u"], d["te_i"], d["te_r"])


def ours_fm(d, cfg):
    import _lodven
    (ip, ix, y), (tip, tix, ty) = fm_task(d)
    nf = int(d["n_users"] + d["n_items"])
    secs, (w0, w, v) = timed(lambda: _lodven.fm_fit(ip, ix, y, y.size, nf, cfg["factors"], cfg["lr"],
                                                    cfg["reg"], cfg["epochs"], 7, False), cfg["reps"])
    p = _lodven.fm_predict(tip, tix, w0, w, v, cfg["factors"], ty.size)
    return dict(secs=secs, auc=auc(p, ty))


def myfm_fm(d, cfg):
    import myfm
    import scipy.sparse as sp
    (ip, ix, y), (tip, tix, ty) = fm_task(d)
    nf = int(d["n_users"] + d["n_items"])
    X = sp.csr_matrix((np.ones(ix.size), ix, ip), shape=(y.size, nf))
    Xt = sp.csr_matrix((np.ones(tix.size), tix, tip), shape=(ty.size, nf))

    def fit():
        m = myfm.MyFMClassifier(rank=cfg["factors"], random_seed=7)
        m.fit(X, y, n_iter=cfg["epochs"], n_kept_samples=cfg["epochs"] // 2)
        return m
    secs, m = timed(fit, cfg["reps"])
    return dict(secs=secs, auc=auc(m.predict_proba(Xt), ty))


def logreg(d, cfg):
    import scipy.sparse as sp
    from sklearn.linear_model import LogisticRegression
    from threadpoolctl import threadpool_limits
    (ip, ix, y), (tip, tix, ty) = fm_task(d)
    nf = int(d["n_users"] + d["n_items"])
    X = sp.csr_matrix((np.ones(ix.size), ix, ip), shape=(y.size, nf))
    Xt = sp.csr_matrix((np.ones(tix.size), tix, tip), shape=(ty.size, nf))
    with threadpool_limits(cfg["threads"]):
        secs, m = timed(lambda: LogisticRegression(C=1.0, max_iter=200).fit(X, y), cfg["reps"])
    return dict(secs=secs, auc=auc(m.predict_proba(Xt)[:, 1], ty))


RUNNERS = {
    ("svd", "ours"): lambda d, c: ours_svd(d, c, False),
    ("svd", "peer"): lambda d, c: surprise_svd(d, c, False),
    ("svdpp", "ours"): lambda d, c: ours_svd(d, c, True),
    ("svdpp", "peer"): lambda d, c: surprise_svd(d, c, True),
    ("nmf", "ours"): ours_nmf,
    ("nmf", "peer"): sklearn_nmf,
    ("bpr", "ours"): ours_bpr,
    ("bpr", "peer"): implicit_bpr,
    ("fm", "ours"): ours_fm,
    ("fm", "peer"): myfm_fm,
    ("fm", "logreg"): logreg,
}

# Settings per model: the peer's own defaults where it has them (Surprise's
# SVD: 100 factors, 20 epochs, lr 0.005, reg 0.02; SVDpp: 20 factors, lr
# 0.007), fewer SVD++ epochs on the large set (Surprise's SVDpp is slow).
SETTINGS = {
    "svd": dict(factors=100, epochs=20, lr=0.005, reg=0.02),
    "svdpp": dict(factors=20, epochs=20, lr=0.007, reg=0.02),
    "nmf": dict(factors=32, epochs=50),
    "bpr": dict(factors=64, epochs=50, lr=0.01, reg=0.01),  # implicit's lr and reg
    "fm": dict(factors=16, epochs=20, lr=0.05, reg=0.001),
}


def child(cfg):
    if cfg.get("scaling"):
        scaling_child(cfg)
        return
    d = make_data(cfg["size"])
    res = RUNNERS[(cfg["model"], cfg["lib"])](d, cfg)
    print("RESULT " + json.dumps(res), flush=True)


def spawn(cfg):
    # NumPy's own BLAS threads stay at one for our runs: left spinning after a
    # product they took cores from the pool (a profile of svd_fit at eight
    # threads spent 44% of its samples in them).
    blas = "1" if cfg.get("lib", "ours") == "ours" else str(cfg["threads"])
    env = dict(os.environ, LODVEN_NUM_THREADS=str(cfg["threads"]), OMP_NUM_THREADS=blas,
               OPENBLAS_NUM_THREADS=blas, MKL_NUM_THREADS=blas)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(cfg)],
                         env=env, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"{cfg['model']}/{cfg.get('lib', 'ours')} failed:\n{out.stderr[-3000:]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--only", default="svd,svdpp,nmf,bpr,fm")
    ap.add_argument("--sizes", default="100k,1m")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--scaling", action="store_true")
    ap.add_argument("--sets", default="1m-tail,10m-tail,1m-one-item")
    args = ap.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    if args.scaling:
        scaling(args)
        return
    sizes = ["100k"] if args.small else args.sizes.split(",")
    threads = [int(t) for t in args.threads.split(",")]
    print(f"cores: {os.cpu_count()}; shared machine; median of {args.reps} fits")
    peer_single = {}  # Surprise's one-thread result, reused at every thread count
    for size in sizes:
        make_data(size)
        for model in args.only.split(","):
            base = dict(SETTINGS[model], size=size, model=model, reps=args.reps)
            if model == "svdpp" and size == "1m":
                base["epochs"] = 3
            if args.small:
                base["epochs"] = max(1, base["epochs"] // 5)
            for t in threads:
                libs = ["ours", "peer"] + (["logreg"] if model == "fm" else [])
                if model in ("svd", "svdpp") and t != threads[0]:
                    libs = ["ours"]  # Surprise is single-threaded: one run serves
                res = {lib: spawn(dict(base, lib=lib, threads=t)) for lib in libs}
                if "peer" in res:
                    peer_single[model] = res["peer"]
                else:
                    res["peer"] = peer_single[model]
                ratio = res["ours"]["secs"] / res["peer"]["secs"]
                quality = {k: v for k, v in res["ours"].items() if k != "secs"}
                pq = {k: v for k, v in res["peer"].items() if k != "secs"}
                extra = ""
                if "logreg" in res:
                    extra = f" logreg {res['logreg']['secs']:.2f}s auc {res['logreg']['auc']:.4f}"
                print(f"{size:>5} {model:>6} T={t}: ours {res['ours']['secs']:.3f}s peer "
                      f"{res['peer']['secs']:.3f}s ratio {ratio:.3f}  ours {quality} peer {pq}"
                      f"{extra}", flush=True)


if __name__ == "__main__":
    main()
