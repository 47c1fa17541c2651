#!/usr/bin/env python3
"""NN-Descent k-NN graphs and the PaCMAP embedding of _lodven against
pynndescent and the pacmap package, on Fashion-MNIST (60,000 x 784, the
Debian package dataset-fashion-mnist, read from /usr/share/datasets).

Workloads:
  knn       nn_descent_build(x, 15) against pynndescent.NNDescent with 16
            neighbours (its rows include the point itself; dropped), recall@15
            against exact neighbours of 2,000 sampled points.
  pacmap20  pacmap_fit on the first 20,000 images, defaults (2 components, 10
  pacmap60  neighbours, 450 iterations) against pacmap.PaCMAP with the same
            settings; 5-fold 10-NN accuracy of the labels in the embedding and
            trustworthiness@10 on 5,000 sampled points.

Every contender runs in its own subprocess with the thread count fixed
(LODVEN_NUM_THREADS for ours; NUMBA_NUM_THREADS, n_jobs and the BLAS variables
for the peers) and is warmed up first (a small run for the JIT of the peers).
The parent prints median seconds, peak RSS and the time ratio ours / peer.

    PYTHONPATH=<dir holding _lodven> /work/bench-venv/bin/python bench/embed.py --threads 1,2,8
Options: --only knn,pacmap20,pacmap60  --repeats N (default 1)
"""
from __future__ import annotations

import argparse
import gzip
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

DATA = Path("/usr/share/datasets/fashion-mnist")


def load():
    with gzip.open(DATA / "train-images-idx3-ubyte.gz") as f:
        x = np.frombuffer(f.read(), np.uint8, offset=16).reshape(-1, 784)
    with gzip.open(DATA / "train-labels-idx1-ubyte.gz") as f:
        y = np.frombuffer(f.read(), np.uint8, offset=8)
    return x.astype(np.float32) / np.float32(255.0), y


def exact_neighbours(x, rows, k):
    q = x[rows].astype(np.float64)
    xx = x.astype(np.float64)
    d = (q * q).sum(1)[:, None] + (xx * xx).sum(1)[None, :] - 2.0 * q @ xx.T
    d[np.arange(len(rows)), rows] = np.inf
    return np.argsort(d, axis=1)[:, :k]


def knn_recall(found, exact):
    return float(np.mean([len(set(f) & set(e)) / len(e) for f, e in zip(found.tolist(), exact.tolist())]))


def embed_quality(x, labels, emb):
    from sklearn.manifold import trustworthiness
    from sklearn.model_selection import cross_val_score
    from sklearn.neighbors import KNeighborsClassifier
    acc = cross_val_score(KNeighborsClassifier(10), emb, labels, cv=5).mean()
    s = np.random.default_rng(0).choice(len(x), min(5000, len(x)), replace=False)
    return float(acc), float(trustworthiness(x[s], emb[s], n_neighbors=10))


def worker(work, who, threads, repeats):
    x, labels = load()
    n = {"knn": 60000, "pacmap20": 20000, "pacmap60": 60000}[work]
    x, labels = np.ascontiguousarray(x[:n]), labels[:n]
    if who == "ours":
        import _lodven
        if work == "knn":
            run = lambda: _lodven.nn_descent_build(x, 15)[0]  # noqa: E731
        else:
            run = lambda: _lodven.pacmap_fit(x)  # noqa: E731
        _lodven.nn_descent_build(x[:2000], 15)
    else:
        if work == "knn":
            from pynndescent import NNDescent
            NNDescent(x[:3000], n_neighbors=16, n_jobs=threads)  # JIT warm-up

            def run():
                idx = NNDescent(x, n_neighbors=16, n_jobs=threads).neighbor_graph[0]
                own = idx == np.arange(len(idx))[:, None]
                return np.array([r[~o][:15] for r, o in zip(idx, own)])
        else:
            import pacmap
            pacmap.PaCMAP(n_components=2, n_neighbors=10).fit_transform(x[:2000])  # JIT warm-up

            def run():
                # 450 iterations in all, as ours: an integer n would mean
                # (100, 100, n) phases, 650 for 450.
                return pacmap.PaCMAP(n_components=2, n_neighbors=10, MN_ratio=0.5, FP_ratio=2.0,
                                     num_iters=(100, 100, 250)).fit_transform(x).astype(np.float32)
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - t)
    if work == "knn":
        rows = np.random.default_rng(1).choice(len(x), 2000, replace=False)
        quality = {"recall": knn_recall(out[rows], exact_neighbours(x, rows, 15))}
    else:
        acc, trust = embed_quality(x, labels, out)
        quality = {"knn_acc": acc, "trust": trust}
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": statistics.median(times), "rss_mib": rss, **quality}))


def spawn(work, who, threads, repeats):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), NUMBA_NUM_THREADS=str(threads),
               OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--worker", work, who, str(threads), str(repeats)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else "failed"}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,2,8")
    ap.add_argument("--only", default="knn,pacmap20,pacmap60")
    ap.add_argument("--repeats", type=int, default=1)
    a = ap.parse_args()
    peer = {"knn": "pynndescent", "pacmap20": "pacmap", "pacmap60": "pacmap"}
    print(f"{'workload':<9} {'thr':>3} {'contender':<12} {'seconds':>8} {'RSS MiB':>8}  quality        ratio")
    for work in a.only.split(","):
        for t in [int(s) for s in a.threads.split(",")]:
            res = {who: spawn(work, who, t, a.repeats) for who in ("ours", "peer")}
            for who, r in res.items():
                name = "_lodven" if who == "ours" else peer[work]
                if "error" in r:
                    print(f"{work:<9} {t:>3} {name:<12} failed: {r['error']}")
                    continue
                q = " ".join(f"{k}={v:.4f}" for k, v in r.items() if k not in ("seconds", "rss_mib"))
                ratio = ""
                if who == "peer" and "seconds" in res["ours"]:
                    ratio = f"{res['ours']['seconds'] / r['seconds']:.3f}"
                print(f"{work:<9} {t:>3} {name:<12} {r['seconds']:>8.2f} {r['rss_mib']:>8.0f}  {q:<14} {ratio}",
                      flush=True)


if __name__ == "__main__":
    main()
