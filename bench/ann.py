#!/usr/bin/env python3
"""Approximate nearest neighbours: _lodven's AnnIndex against annoy (the same
family: a forest of random-projection trees searched best-first within a
node budget), with hnswlib and faiss-cpu (HNSW graphs) side by side.

Data sets: Fashion-MNIST (60,000 x 784 training rows indexed, 1,000 rows of
the test set as queries, pixel values scaled to [0, 1]) and a synthetic
1,000,000 x 64 set (a mixture of 1,000 Gaussian clusters of random scale,
1,000 held-out queries drawn from the same mixture). Exact neighbours come
from a brute-force float64 search, cached under /tmp.

For each library and thread count, in its own subprocess: the build time of
each forest size (or graph), then queries per second and recall@10 over a
sweep of the search parameter (`search_k` for the forests, `ef` for the
graphs). Queries go as one batch where the library has a batch call
(_lodven, hnswlib, faiss); annoy answers one query per call, so its queries
are spread over a thread pool of the same size (annoy releases the GIL while
it searches). The frontier line gives, for recall@10 targets 0.90, 0.95 and
0.99, the best queries per second of any configuration that reached the
target, and the build time of that configuration.

    python bench/ann.py                          # full run, 1, 2 and 8 threads
                                                 # (the graphs at 8 only)
    python bench/ann.py --data fashion --threads 8
    python bench/ann.py --small                  # quick smoke run

Run it with the benchmark virtualenv's interpreter (annoy, hnswlib and
faiss-cpu installed there) and PYTHONPATH pointing at a build directory that
holds _lodven.
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.abspath(__file__)
sys.path.insert(0, os.path.dirname(HERE))
from pca import current_rss_mb, fashion_mnist, peak_rss_mb  # noqa: E402  (shared with the PCA benchmark)

CACHE = "/tmp/lodven_bench_ann"
K = 10
TARGETS = (0.90, 0.95, 0.99)

# Forest sizes and search budgets (as multiples of K * n_trees, annoy's
# default unit) for the two forests; ef values for the graphs. The budgets
# step by about 1.2x: with coarser steps the recall jumps past a target (0.89
# -> 0.99 on the synthetic set with doublings), and the frontier then shows
# the larger budget's rate for both forests.
FORESTS = {"fashion": [10, 25, 50], "synthetic": [10, 25, 50]}
# leaf_size values tried for _lodven (annoy fixes its own leaf capacity, up
# to about d points; on Fashion-MNIST its trees are some 6 levels deep where
# leaf_size 30 makes about 11). Each (leaf_size, forest, budget) is one
# configuration; the frontier takes the best per target, with its own build
# time.
LEAF_SIZES = {"fashion": [30, 50, 100, 200], "synthetic": [30, 40, 50]}
BUDGET_FACTORS = [0.5, 0.6, 0.75, 0.9, 1, 1.2, 1.5, 1.75, 2, 2.5, 3, 3.5, 4, 5, 6, 7, 8, 10, 12, 16, 24, 32, 48, 64]
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384]


# ---------------------------------------------------------------------------
# Data and exact neighbours
# ---------------------------------------------------------------------------

def load(name, small, fashion_dir=None):
    os.makedirs(CACHE, exist_ok=True)
    tag = f"{name}{'_small' if small else ''}"
    path = os.path.join(CACHE, tag + ".npz")
    if os.path.exists(path):
        z = np.load(path)
        return z["data"], z["queries"], z["truth"]
    if name == "fashion":
        x = fashion_mnist(fashion_dir)
        test_dir = os.path.dirname(_fashion_path(fashion_dir))
        q = _idx_images(os.path.join(test_dir, "t10k-images-idx3-ubyte.gz"))[:1000]
        if small:
            x = x[:10_000]
    else:
        n = 100_000 if small else 1_000_000
        rng = np.random.default_rng(1)
        centres = rng.standard_normal((1000, 64)) * 3.0
        spread = rng.uniform(0.3, 1.5, 1000)
        lab = rng.integers(0, 1000, n + 1000)
        pts = centres[lab] + rng.standard_normal((n + 1000, 64)) * spread[lab, None]
        x, q = pts[:n].astype(np.float32), pts[n:].astype(np.float32)
    truth = brute_force(x, q)
    np.savez(path, data=x, queries=q, truth=truth)
    return x, q, truth


def _fashion_path(directory):
    from pca import FASHION_DIRS
    for d in ([directory] if directory else FASHION_DIRS):
        p = os.path.join(d, "train-images-idx3-ubyte.gz")
        if os.path.exists(p):
            return p
    sys.exit("Fashion-MNIST not found")


def _idx_images(path):
    import gzip
    with gzip.open(path, "rb") as f:
        raw = f.read()
    n, r, c = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
    return np.frombuffer(raw, np.uint8, offset=16).reshape(n, r * c).astype(np.float32) / 255.0


def brute_force(x, q):
    q64 = q.astype(np.float64)
    qn = (q64 ** 2).sum(1)
    best_d = np.full((len(q), K), np.inf)
    best_i = np.zeros((len(q), K), np.int64)
    for s in range(0, len(x), 50_000):
        xb = x[s:s + 50_000].astype(np.float64)
        d = qn[:, None] - 2 * q64 @ xb.T + (xb ** 2).sum(1)[None, :]
        cand_d = np.concatenate([best_d, d], 1)
        cand_i = np.concatenate([best_i, np.arange(s, s + len(xb))[None, :].repeat(len(q), 0)], 1)
        part = np.argpartition(cand_d, K, axis=1)[:, :K]
        best_d = np.take_along_axis(cand_d, part, 1)
        best_i = np.take_along_axis(cand_i, part, 1)
    return best_i


def recall(found, truth):
    hits = sum(len(set(f[:K].tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


# ---------------------------------------------------------------------------
# One library at one thread count (run in a subprocess)
# ---------------------------------------------------------------------------

def timed(f):
    t0 = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t0


def cpu_timed(f):
    """Result, wall seconds and CPU seconds (all threads) of f()."""
    c0, t0 = time.process_time(), time.perf_counter()
    r = f()
    return r, time.perf_counter() - t0, time.process_time() - c0


def best_of(f, reps=3):
    """The result and the best wall time of `reps` calls (the machine is
    shared; the first call also warms the caches)."""
    runs = [cpu_timed(f) for _ in range(reps)]
    return runs[0][0], min(t for _, t, _ in runs), min(c for _, _, c in runs)


def run_forest(lib, x, q, truth, threads, forests, leaf_sizes):
    rows = []
    n, d = x.shape
    for n_trees, leaf in [(t, l) for l in (leaf_sizes if lib == "lodven" else [None]) for t in forests]:
        if lib == "lodven":
            import _lodven
            index, build = timed(lambda: _lodven.AnnIndex(x, n_trees, leaf, 42))

            def query(sk):
                return index.kneighbors(q, K, search_k=sk)[0]
        else:
            from annoy import AnnoyIndex

            # Only build() is timed (the add_item loop is the binding's cost).
            index = AnnoyIndex(d, "euclidean")
            for i in range(n):
                index.add_item(i, x[i])
            index.set_seed(42)
            _, build = timed(lambda: index.build(n_trees, n_jobs=threads))
            from concurrent.futures import ThreadPoolExecutor
            pool = ThreadPoolExecutor(threads)
            chunks = np.array_split(np.arange(len(q)), threads)
            ql = [q[i].tolist() for i in range(len(q))]

            def query(sk):
                def part(ids):
                    return [index.get_nns_by_vector(ql[i], K, search_k=sk) for i in ids]
                return [r for rs in pool.map(part, chunks) for r in rs]
        for f in BUDGET_FACTORS:
            sk = int(f * K * n_trees)
            found, secs, cpu = best_of(lambda: query(sk))
            leaf_tag = f"leaf={leaf} " if leaf is not None else ""
            rows.append({"config": f"{leaf_tag}trees={n_trees} search_k={sk}", "build": build,
                         "qps": len(q) / secs, "cpu_us": cpu / len(q) * 1e6, "recall": recall(np.asarray(found), truth)})
            if rows[-1]["recall"] > 0.999:
                break
        del index
    return rows


def run_graph(lib, x, q, truth, threads):
    rows = []
    n, d = x.shape
    if lib == "hnswlib":
        import hnswlib
        index = hnswlib.Index("l2", d)

        def make():
            index.init_index(n, M=16, ef_construction=200, random_seed=42)
            index.add_items(x, num_threads=threads)
        _, build = timed(make)

        def query(ef):
            index.set_ef(max(ef, K))
            return index.knn_query(q, K, num_threads=threads)[0]
    else:
        import faiss
        faiss.omp_set_num_threads(threads)
        index = faiss.IndexHNSWFlat(d, 16)
        index.hnsw.efConstruction = 200
        _, build = timed(lambda: index.add(x))

        def query(ef):
            index.hnsw.efSearch = max(ef, K)
            return index.search(q, K)[1]
    for ef in EFS:
        found, secs, cpu = best_of(lambda: query(ef))
        rows.append({"config": f"M=16 ef={ef}", "build": build, "qps": len(q) / secs,
                     "cpu_us": cpu / len(q) * 1e6,
                     "recall": recall(np.asarray(found), truth)})
        if rows[-1]["recall"] > 0.999:
            break
    return rows


def run_one(job):
    x, q, truth = load(job["data"], job["small"], job["fashion"])
    base = current_rss_mb()
    if job["lib"] in ("lodven", "annoy"):
        rows = run_forest(job["lib"], x, q, truth, job["threads"],
                          job["forests"] or FORESTS[job["data"]],
                          job["leaf_sizes"] or LEAF_SIZES[job["data"]])
    else:
        rows = run_graph(job["lib"], x, q, truth, job["threads"])
    print(json.dumps({"rows": rows, "rss": peak_rss_mb() - base}))


def measure(job):
    env = dict(os.environ)
    t = str(job["threads"])
    env.update(LODVEN_NUM_THREADS=t, OMP_NUM_THREADS=t, OPENBLAS_NUM_THREADS=t)
    out = subprocess.run([sys.executable, HERE, "--one", json.dumps(job)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def frontier(rows):
    """Per target: (qps, build, config) of the fastest row reaching it."""
    best = {}
    for t in TARGETS:
        ok = [r for r in rows if r["recall"] >= t]
        best[t] = max(ok, key=lambda r: r["qps"]) if ok else None
    return best


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    p.add_argument("--data", nargs="+", default=["fashion", "synthetic"])
    p.add_argument("--libs", nargs="+", default=["lodven", "annoy", "hnswlib", "faiss"])
    p.add_argument("--graph-threads", type=int, nargs="+", default=[8],
                   help="thread counts at which hnswlib and faiss run (their builds are long)")
    p.add_argument("--forests", type=int, nargs="+", default=None, help="forest sizes to try")
    p.add_argument("--leaf-sizes", type=int, nargs="+", default=None,
                   help="leaf_size values to try for _lodven")
    p.add_argument("--small", action="store_true")
    p.add_argument("--fashion", default=None)
    p.add_argument("--verbose", action="store_true", help="print every configuration")
    p.add_argument("--one", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.one:
        return run_one(json.loads(args.one))

    import _lodven
    print(f"_lodven from {_lodven.__file__}; {os.cpu_count()} cores", flush=True)
    for data in args.data:
        x, q, _ = load(data, args.small, args.fashion)
        print(f"\n{data}: {x.shape[0]} x {x.shape[1]}, {len(q)} queries, recall@{K}", flush=True)
        print(f"{'lib':8} {'thr':>3} " + " ".join(f"{'qps@' + str(t):>9} {'build s':>7}" for t in TARGETS)
              + f" {'MB':>6}  configurations at the targets", flush=True)
        for threads in args.threads:
            for lib in args.libs:
                if lib in ("hnswlib", "faiss") and threads not in args.graph_threads:
                    continue
                res = measure({"lib": lib, "data": data, "threads": threads, "small": args.small,
                               "fashion": args.fashion, "forests": args.forests,
                               "leaf_sizes": args.leaf_sizes})
                if "error" in res:
                    print(f"{lib:8} {threads:3} error: {res['error']}", flush=True)
                    continue
                best = frontier(res["rows"])
                cells, configs = [], []
                for t in TARGETS:
                    r = best[t]
                    cells.append(f"{r['qps']:9.0f} {r['build']:7.2f}" if r else f"{'-':>9} {'-':>7}")
                    configs.append(r["config"] if r else "-")
                print(f"{lib:8} {threads:3} " + " ".join(cells) + f" {res['rss']:6.0f}  "
                      + " | ".join(configs), flush=True)
                if args.verbose:
                    for r in res["rows"]:
                        print(f"    {r['config']:36} build {r['build']:7.2f}s  "
                              f"recall {r['recall']:.4f}  qps {r['qps']:9.0f}  cpu/query {r['cpu_us']:7.0f} us",
                              flush=True)


if __name__ == "__main__":
    main()
