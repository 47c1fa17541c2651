#!/usr/bin/env python3
"""Implicit ALS: _lodven against the `implicit` package (CPU).

Both train on the same CSR data with the same factors, regularisation,
iterations and thread count, and with the same objective: our confidence is
1 + alpha * value, so `implicit` (whose confidence is its data times its
alpha) is handed 1 + alpha * value with alpha 1. Reported per configuration:
seconds per iteration (median of the repetitions of (T(N) - T(0)) / N, where
T(k) is the wall time of a fit with k iterations, so set-up and transposes
cancel), precision@10 on a held-out split (same split for both), peak RSS of
the process that trained, and the time of top-10 recommendation for every
user with seen items excluded (`als_recommend_all` against `implicit`'s batch
`recommend`).

Each library runs in its own subprocess (peak memory is per process). The
data set is generated once (fixed seed) and cached under /tmp.

    python bench/als.py                    # full run (see bench/README.md)
    python bench/als.py --small            # quick smoke run
Run it with the benchmark virtualenv's interpreter and PYTHONPATH pointing at
a build directory that holds _lodven.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def power_law_interactions(n_users, n_items, nnz, seed):
    """Unique (user, item) pairs: user activity and item popularity both
    follow a Zipf-like law; the value is the number of times the pair was
    drawn (a play count)."""
    rng = np.random.default_rng(seed)
    pu = 1.0 / np.power(np.arange(1, n_users + 1) + 10.0, 0.7)
    pi = 1.0 / np.power(np.arange(1, n_items + 1) + 20.0, 0.9)
    pu /= pu.sum()
    pi /= pi.sum()
    perm_u = rng.permutation(n_users)
    perm_i = rng.permutation(n_items)
    keys = np.empty(0, dtype=np.int64)
    counts = np.empty(0, dtype=np.int64)
    draw = int(nnz * 1.15)
    while keys.size < nnz:
        u = perm_u[rng.choice(n_users, size=draw, p=pu)]
        i = perm_i[rng.choice(n_items, size=draw, p=pi)]
        k = np.concatenate([keys.repeat(counts), u.astype(np.int64) * n_items + i])
        keys, counts = np.unique(k, return_counts=True)
        draw = int((nnz - keys.size) * 1.3) + 1000
    if keys.size > nnz:
        keep = np.sort(rng.choice(keys.size, size=nnz, replace=False))
        keys, counts = keys[keep], counts[keep]
    users = (keys // n_items).astype(np.int32)
    items = (keys % n_items).astype(np.int32)
    return users, items, counts.astype(np.float32)


def to_csr(users, items, values, n_users):
    order = np.lexsort((items, users))
    users, items, values = users[order], items[order], values[order]
    indptr = np.zeros(n_users + 1, dtype=np.int64)
    np.add.at(indptr, users.astype(np.int64) + 1, 1)
    np.cumsum(indptr, out=indptr)
    return indptr, items.astype(np.int32), values.astype(np.float32)


def load_data(path, n_users, n_items, nnz, seed):
    if os.path.exists(path):
        z = np.load(path)
        return {k: z[k] for k in z.files}
    users, items, values = power_law_interactions(n_users, n_items, nnz, seed)
    # Held-out split: 10% of the interactions at random, same for both.
    rng = np.random.default_rng(seed + 1)
    test = rng.random(users.size) < 0.1
    tr = to_csr(users[~test], items[~test], values[~test], n_users)
    te = to_csr(users[test], items[test], values[test], n_users)
    d = dict(n_users=np.int64(n_users), n_items=np.int64(n_items),
             tr_indptr=tr[0], tr_indices=tr[1], tr_data=tr[2],
             te_indptr=te[0], te_indices=te[1])
    np.savez(path, **d)
    return d


def precision_at_10(rec_items, rec_indptr, te_indptr, te_indices):
    """Mean over users with held-out items of |top10 & held-out| / 10."""
    hits, users = 0.0, 0
    for u in range(te_indptr.size - 1):
        a, b = te_indptr[u], te_indptr[u + 1]
        if a == b:
            continue
        users += 1
        truth = te_indices[a:b]
        rec = rec_items[rec_indptr[u]:rec_indptr[u + 1]]
        hits += np.intersect1d(rec, truth, assume_unique=True).size / 10.0
    return hits / max(users, 1)


# ---------------------------------------------------------------------------
# One library in one process
# ---------------------------------------------------------------------------

def run_ours(d, cfg):
    import _lodven
    ip, ix, dt = d["tr_indptr"], d["tr_indices"], d["tr_data"]
    nu, ni = int(d["n_users"]), int(d["n_items"])

    def fit(iters):
        t = time.perf_counter()
        m = _lodven.als_fit_implicit(ip, ix, dt, nu, ni, cfg["factors"], cfg["reg"], cfg["alpha"],
                                     iters, 42, False, cg_iters=cfg["cg_iters"],
                                     use_cholesky=cfg["solver"] == "cholesky")
        return time.perf_counter() - t, m

    t0 = min(fit(0)[0] for _ in range(2))
    per_iter = []
    model = None
    for _ in range(cfg["reps"]):
        t, model = fit(cfg["iters"])
        per_iter.append((t - t0) / cfg["iters"])
    uf, itf = model[0], model[1]
    t = time.perf_counter()
    users, items, scores = _lodven.als_recommend_all(uf, itf, 10, ip, ix)
    rec_secs = time.perf_counter() - t
    rec_indptr = np.searchsorted(users, np.arange(nu + 1))
    p10 = precision_at_10(items, rec_indptr, d["te_indptr"], d["te_indices"])
    return dict(sec_per_iter=float(np.median(per_iter)), recommend_all=rec_secs, p10=p10)


def run_implicit(d, cfg):
    import scipy.sparse as sp
    from threadpoolctl import threadpool_limits
    from implicit.cpu.als import AlternatingLeastSquares

    ip, ix, dt = d["tr_indptr"], d["tr_indices"], d["tr_data"]
    nu, ni = int(d["n_users"]), int(d["n_items"])
    # implicit's confidence is its data (times its alpha): give it 1 + alpha v.
    conf = sp.csr_matrix(((1.0 + cfg["alpha"] * dt).astype(np.float32), ix, ip), shape=(nu, ni))
    seen = sp.csr_matrix((dt, ix, ip), shape=(nu, ni))

    def fit(iters):
        m = AlternatingLeastSquares(factors=cfg["factors"], regularization=cfg["reg"], alpha=1.0,
                                    iterations=iters, use_cg=cfg["solver"] == "cg",
                                    calculate_training_loss=False, num_threads=cfg["threads"],
                                    random_state=42)
        m.cg_steps = cfg["cg_iters"]
        t = time.perf_counter()
        m.fit(conf, show_progress=False)
        return time.perf_counter() - t, m

    with threadpool_limits(1, "blas"):  # implicit's own advice: BLAS single-threaded
        t0 = min(fit(0)[0] for _ in range(2))
        per_iter = []
        model = None
        for _ in range(cfg["reps"]):
            t, model = fit(cfg["iters"])
            per_iter.append((t - t0) / cfg["iters"])
        t = time.perf_counter()
        ids, _scores = model.recommend(np.arange(nu), seen, N=10, filter_already_liked_items=True)
        rec_secs = time.perf_counter() - t
    # Rows may carry fewer than 10 valid ids (padding with -1 / 0 scores).
    rec_items = ids.reshape(-1).astype(np.int32)
    rec_indptr = np.arange(0, nu * 10 + 1, 10)
    p10 = precision_at_10(rec_items, rec_indptr, d["te_indptr"], d["te_indices"])
    return dict(sec_per_iter=float(np.median(per_iter)), recommend_all=rec_secs, p10=p10)


def peak_rss_mb():
    # VmHWM belongs to this process image (ru_maxrss survives execve on
    # Linux and would report the parent's peak).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def child(args):
    cfg = json.loads(args.child)
    d = load_data(cfg["data"], 0, 0, 0, 0)
    res = run_ours(d, cfg) if cfg["lib"] == "ours" else run_implicit(d, cfg)
    res["peak_rss_mb"] = peak_rss_mb()
    print("RESULT " + json.dumps(res), flush=True)


def spawn(cfg):
    env = dict(os.environ)
    env["LODVEN_NUM_THREADS"] = str(cfg["threads"])
    env["OPENBLAS_NUM_THREADS"] = "1"
    env["MKL_NUM_THREADS"] = "1"
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(cfg)],
                         env=env, capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    sys.stderr.write(out.stdout + out.stderr)
    raise RuntimeError(f"{cfg['lib']} run failed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--small", action="store_true", help="20k users, 5k items, 1M interactions")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--iters", type=int, default=3)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--factors", default="64,128")
    ap.add_argument("--solvers", default="cg,cholesky")
    ap.add_argument("--libs", default="ours,implicit")
    args = ap.parse_args()
    if args.child:
        return child(args)

    if args.small:
        shape, path = (20_000, 5_000, 1_000_000), "/tmp/lodven-als-bench-small.npz"
    else:
        shape, path = (200_000, 50_000, 10_000_000), "/tmp/lodven-als-bench.npz"
    t = time.perf_counter()
    d = load_data(path, *shape, seed=20240601)
    print(f"data: {shape[0]} users, {shape[1]} items, {d['tr_data'].size} training and "
          f"{d['te_indices'].size} held-out interactions ({time.perf_counter() - t:.1f}s to load)")
    del d

    rows = []
    for factors in [int(f) for f in args.factors.split(",")]:
        for solver in args.solvers.split(","):
            res = {}
            for lib in args.libs.split(","):
                cfg = dict(lib=lib, data=path, factors=factors, solver=solver, cg_iters=3,
                           reg=0.1, alpha=2.0, iters=args.iters, reps=args.reps,
                           threads=args.threads)
                res[lib] = spawn(cfg)
                r = res[lib]
                print(f"  {lib:8s} f={factors:<3d} {solver:8s} {r['sec_per_iter']:.3f} s/iter  "
                      f"recommend_all {r['recommend_all']:.2f} s  p@10 {r['p10']:.4f}  "
                      f"peak {r['peak_rss_mb']:.0f} MB", flush=True)
            rows.append((factors, solver, res))

    libs = args.libs.split(",")
    if libs == ["ours", "implicit"]:
        print()
        print("| factors | solver | ours s/iter | implicit s/iter | speed-up | ours recommend_all s "
              "| implicit recommend s | speed-up | ours p@10 | implicit p@10 | ours peak MB "
              "| implicit peak MB |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for factors, solver, res in rows:
            o, m = res["ours"], res["implicit"]
            print(f"| {factors} | {solver} | {o['sec_per_iter']:.3f} | {m['sec_per_iter']:.3f} | "
                  f"{m['sec_per_iter'] / o['sec_per_iter']:.2f}x | {o['recommend_all']:.2f} | "
                  f"{m['recommend_all']:.2f} | {m['recommend_all'] / o['recommend_all']:.1f}x | "
                  f"{o['p10']:.4f} | {m['p10']:.4f} | {o['peak_rss_mb']:.0f} | "
                  f"{m['peak_rss_mb']:.0f} |")


if __name__ == "__main__":
    main()
