#!/usr/bin/env python3
"""Neighbourhood and linear item models: _lodven against the peers.

- Item KNN, top-100 cosine neighbours per item on a 200,000 x 50,000
  synthetic implicit matrix (10M interactions, power-law users and items,
  fixed seed; the generator of bench/als.py): `itemknn_gram_top_k` on the
  column-normalised matrix (A = B) against `implicit`'s CosineRecommender
  (K = 101: its lists hold the item itself). Both fits include the same
  scipy normalisation. Quality: the share of items whose neighbour values
  (sorted) match implicit's list without the item itself to 1e-5, and the
  mean overlap of the two id sets (ties at the 100th value may differ).
- User KNN, top-100 on the same data (`userknn_gram_top_k`), time only;
  implicit's CosineRecommender on the transposed matrix as the reference.
- EASE at 2,000 / 10,000 / 20,000 items (the most popular items of the same
  matrix, lambda = 200): `ease_fit` (Gram matrix, Cholesky, inverse,
  weights) against NumPy's `inv(G + lambda I)` alone (OpenBLAS, limited by
  threadpoolctl to the same thread count; G is formed by scipy beforehand
  and not timed), and against NumPy's whole closed form (G, inverse,
  weights).
- Recommendations per second, top 10 with the user's items excluded, one
  call per user: `ease_recommend_items` against NumPy (row times weights,
  mask, argpartition), and `itemknn_recommend_items` against implicit's
  `recommend`.

Each measurement runs in its own subprocess (peak RSS per process), ours
with LODVEN_NUM_THREADS=t, the peers limited to t threads. Times are the
best of --reps runs.

    python bench/neighbours.py                       # everything, 1, 2 and 8 threads
    python bench/neighbours.py --small               # quick smoke run
    python bench/neighbours.py --part ease --sizes 2000 --threads 8
Run it with the benchmark virtualenv's interpreter and PYTHONPATH pointing at
a build directory that holds _lodven.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from als import power_law_interactions, to_csr  # noqa: E402  (one generator for the benchmarks)

LAMBDA = 200.0


def load(n_users, n_items, nnz, seed=7):
    path = f"/tmp/lodven-knn-bench-{n_users}x{n_items}-{nnz}.npz"
    if not os.path.exists(path):
        users, items, values = power_law_interactions(n_users, n_items, nnz, seed)
        ip, ix, dt = to_csr(users, items, values, n_users)
        np.savez(path, indptr=ip, indices=ix, data=dt, n_items=np.int64(n_items))
    z = np.load(path)
    return z["indptr"], z["indices"], z["data"], int(z["n_items"])


def matrix(d):
    import scipy.sparse as sp
    ip, ix, dt, ni = d
    return sp.csr_matrix((dt, ix, ip), shape=(ip.size - 1, ni))


def normalised_columns(x):
    """x with every column scaled to unit L2 norm (float32), as implicit's
    CosineRecommender normalises the item vectors."""
    import scipy.sparse as sp
    norms = np.sqrt(np.asarray(x.multiply(x).sum(axis=0)).ravel())
    inv = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    return (x @ sp.diags(inv.astype(np.float32))).tocsr().astype(np.float32)


def arrays(x):
    return x.indptr.astype(np.int64), x.indices.astype(np.int32), x.data.astype(np.float32)


def top_items(x, n):
    pop = np.asarray((x != 0).sum(axis=0)).ravel()
    keep = np.sort(np.argsort(-pop, kind="stable")[:n])
    return x[:, keep].tocsr()


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def best_of(reps, fn):
    times, out = [], None
    for _ in range(reps):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


# ---------------------------------------------------------------------------
# Workers: one measurement in this process, a JSON line on stdout.
# ---------------------------------------------------------------------------

def work_knn(cfg):
    d = load(*cfg["shape"])
    x = matrix(d)
    if cfg["side"] == "user":
        x = x.T.tocsr()  # the peer: item-item on the transpose is user-user
    k, threads = cfg["k"], cfg["threads"]
    out = {}
    if cfg["lib"] == "ours":
        import _lodven
        side_fn = _lodven.itemknn_gram_top_k if cfg["side"] == "item" else _lodven.userknn_gram_top_k
        base = matrix(d)
        nu, ni = base.shape

        def fit():
            xn = normalised_columns(base) if cfg["side"] == "item" else normalised_columns(base.T.tocsr()).T.tocsr()
            a = arrays(xn)
            t = time.perf_counter()
            table = side_fn(*a, *a, nu, ni, k)
            out["engine_s"] = min(out.get("engine_s", 1e9), time.perf_counter() - t)
            return table

        secs, table = best_of(cfg["reps"], fit)
        np.savez(cfg["lists"], *table)
    else:
        from implicit.nearest_neighbours import CosineRecommender

        def fit():
            m = CosineRecommender(K=k + 1, num_threads=threads)
            m.fit(x, show_progress=False)
            return m.similarity

        secs, sim = best_of(cfg["reps"], fit)
        sim = sim.tocsr()
        np.savez(cfg["lists"], sim.indptr.astype(np.int64), sim.indices.astype(np.int32),
                 sim.data.astype(np.float32))
    out.update(fit_s=secs, peak_mb=peak_mb())
    return out


def work_ease(cfg):
    d = load(*cfg["shape"])
    x = top_items(matrix(d), cfg["items"])
    n = x.shape[1]
    if cfg["lib"] == "ours":
        import _lodven
        a = arrays(x)
        secs, w = best_of(cfg["reps"], lambda: _lodven.ease_fit(*a, n, LAMBDA))
        out = dict(fit_s=secs)
        if cfg.get("save"):
            np.save(cfg["save"], w)
    else:
        from threadpoolctl import threadpool_limits
        with threadpool_limits(cfg["threads"]):
            g_s, g = best_of(1, lambda: (x.T @ x).toarray().astype(np.float64))
            reg = g + LAMBDA * np.eye(n)
            del g
            inv_s, p = best_of(cfg["reps"], lambda: np.linalg.inv(reg))
            del reg

            def weights():
                w = p / -np.diag(p)
                np.fill_diagonal(w, 0.0)
                return w.astype(np.float32)

            w_s, w = best_of(1, weights)
        out = dict(gram_s=g_s, inv_s=inv_s, closed_form_s=g_s + inv_s + w_s)
        if cfg.get("save"):
            np.save(cfg["save"], w)
    out["peak_mb"] = peak_mb()
    return out


def work_recs(cfg):
    """Top-10 for cfg['users'] users, one call each, their items excluded."""
    d = load(*cfg["shape"])
    x = matrix(d)
    rng = np.random.default_rng(5)
    if cfg["model"] == "ease":
        x = top_items(x, cfg["items"])
    users = rng.choice(x.shape[0], cfg["users"], replace=False)
    ip, ix, dt = arrays(x)
    ni = x.shape[1]
    if cfg["model"] == "ease":
        w = np.load(cfg["weights"])
        if cfg["lib"] == "ours":
            import _lodven
            fn = lambda u: _lodven.ease_recommend_items(w, ip, ix, dt, int(u), 10, ip, ix)  # noqa: E731
        else:
            def fn(u):
                a, b = ip[u], ip[u + 1]
                s = dt[a:b] @ w[ix[a:b]]
                s[ix[a:b]] = -np.inf
                top = np.argpartition(-s, 10)[:10]
                return top[np.argsort(-s[top])]
    else:
        if cfg["lib"] == "ours":
            import _lodven
            z = np.load(cfg["lists"] + ".npz")
            table = (z["arr_0"], z["arr_1"], z["arr_2"])
            fn = lambda u: _lodven.itemknn_recommend_items(*table, ip, ix, dt, int(u), 10, ip, ix, ni)  # noqa: E731
        else:
            from implicit.nearest_neighbours import CosineRecommender
            m = CosineRecommender(K=101, num_threads=1)
            m.fit(x, show_progress=False)
            fn = lambda u: m.recommend(int(u), x[u], N=10, filter_already_liked_items=True)  # noqa: E731
    for u in users[:20]:
        fn(u)  # warm-up
    t = time.perf_counter()
    for u in users:
        fn(u)
    secs = time.perf_counter() - t
    return dict(recs_per_s=len(users) / secs)


WORKERS = {"knn": work_knn, "ease": work_ease, "recs": work_recs}


def run(cfg, threads):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads))
    cfg = dict(cfg, threads=threads)
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(cfg)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Comparisons
# ---------------------------------------------------------------------------

def compare_lists(ours_path, peer_path, k):
    a, b = np.load(ours_path + ".npz"), np.load(peer_path + ".npz")
    ap, ai, ad = a["arr_0"], a["arr_1"], a["arr_2"]
    bp, bi, bd = b["arr_0"], b["arr_1"], b["arr_2"]
    same_values, overlap, rows = 0, 0.0, ap.size - 1
    for r in range(rows):
        oi, ov = ai[ap[r]:ap[r + 1]], ad[ap[r]:ap[r + 1]]
        pi, pv = bi[bp[r]:bp[r + 1]], bd[bp[r]:bp[r + 1]]
        keep = pi != r
        pi, pv = pi[keep], pv[keep]
        order = np.argsort(-pv, kind="stable")[:k]
        pi, pv = pi[order], pv[order]
        if oi.size == pi.size and np.allclose(np.sort(ov), np.sort(pv), atol=1e-5, rtol=1e-4):
            same_values += 1
        if max(oi.size, pi.size):
            overlap += np.intersect1d(oi, pi).size / max(oi.size, pi.size)
        else:
            overlap += 1.0
    return same_values / rows, overlap / rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--part", choices=["knn", "ease", "recs", "all"], default="all")
    ap.add_argument("--threads", default="1,2,8")
    ap.add_argument("--sizes", default="2000,10000,20000")
    ap.add_argument("--reps", type=int, default=2)
    args = ap.parse_args()
    if args.worker:
        cfg = json.loads(args.worker)
        print(json.dumps(WORKERS[cfg["part"]](cfg)))
        return

    shape = (20000, 5000, 500000) if args.small else (200000, 50000, 10000000)
    sizes = [500, 1000] if args.small else [int(s) for s in args.sizes.split(",")]
    threads = [int(t) for t in args.threads.split(",")]
    load(*shape)
    print(f"data: {shape[0]} x {shape[1]}, {shape[2]} interactions; {os.cpu_count()} CPUs; "
          f"best of {args.reps}", flush=True)
    lists = lambda who, side: f"/tmp/lodven-knn-bench-lists-{who}-{side}-{shape[0]}"  # noqa: E731

    if args.part in ("knn", "all"):
        for side in ("item", "user"):
            print(f"\n{side} KNN top-100: fit seconds (ours engine-only), ratio ours/implicit, peak MB")
            for t in threads:
                base = dict(part="knn", shape=shape, k=100, side=side, reps=args.reps)
                o = run(dict(base, lib="ours", lists=lists("ours", side)), t)
                p = run(dict(base, lib="implicit", lists=lists("implicit", side)), t)
                if o is None or p is None:
                    print(f"  threads {t}: failed")
                    continue
                same, over = compare_lists(lists("ours", side), lists("implicit", side), 100)
                print(f"  threads {t}: ours {o['fit_s']:.2f} s ({o['engine_s']:.2f} s) "
                      f"implicit {p['fit_s']:.2f} s ratio {o['fit_s'] / p['fit_s']:.2f} | "
                      f"same values {same:.4f} id overlap {over:.4f} | "
                      f"peak {o['peak_mb']:.0f} / {p['peak_mb']:.0f} MB", flush=True)

    if args.part in ("ease", "all"):
        print(f"\nEASE (lambda {LAMBDA}): ours fit vs NumPy inv(G + lambda I) and whole closed form")
        for n in sizes:
            for t in threads:
                base = dict(part="ease", shape=shape, items=n, reps=1 if n >= 10000 else args.reps)
                o = run(dict(base, lib="ours", save=f"/tmp/lodven-ease-ours-{n}.npy"), t)
                p = run(dict(base, lib="numpy", save=f"/tmp/lodven-ease-numpy-{n}.npy"), t)
                if o is None or p is None:
                    print(f"  {n} items, threads {t}: failed")
                    continue
                wo, wp = np.load(f"/tmp/lodven-ease-ours-{n}.npy"), np.load(f"/tmp/lodven-ease-numpy-{n}.npy")
                err = float(np.abs(wo - wp).max() / max(np.abs(wp).max(), 1e-30))
                print(f"  {n} items, threads {t}: ours {o['fit_s']:.2f} s | numpy inv {p['inv_s']:.2f} s "
                      f"(ratio {o['fit_s'] / p['inv_s']:.2f}), closed form {p['closed_form_s']:.2f} s "
                      f"(ratio {o['fit_s'] / p['closed_form_s']:.2f}) | max rel diff {err:.1e} | "
                      f"peak {o['peak_mb']:.0f} / {p['peak_mb']:.0f} MB", flush=True)

    if args.part in ("recs", "all"):
        n = sizes[0]
        print("\nrecommendations per second (top 10, own items excluded, one call per user)")
        if not os.path.exists(f"/tmp/lodven-ease-ours-{n}.npy"):
            run(dict(part="ease", shape=shape, items=n, reps=1, lib="ours",
                     save=f"/tmp/lodven-ease-ours-{n}.npy"), threads[-1])
        if not os.path.exists(lists("ours", "item") + ".npz"):
            run(dict(part="knn", shape=shape, k=100, side="item", reps=1, lib="ours",
                     lists=lists("ours", "item")), threads[-1])
        for model, peer in (("ease", "numpy"), ("knn", "implicit")):
            base = dict(part="recs", shape=shape, model=model, items=n, users=2000,
                        weights=f"/tmp/lodven-ease-ours-{n}.npy", lists=lists("ours", "item"))
            o = run(dict(base, lib="ours"), 1)
            p = run(dict(base, lib=peer), 1)
            if o and p:
                print(f"  {model}: ours {o['recs_per_s']:.0f}/s, {peer} {p['recs_per_s']:.0f}/s "
                      f"(x{o['recs_per_s'] / p['recs_per_s']:.1f})", flush=True)


if __name__ == "__main__":
    main()
