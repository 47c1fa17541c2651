#!/usr/bin/env python3
"""PCA: _lodven against scikit-learn.

Workloads (k = 50 components):
  * `pca_fit` with each solver against scikit-learn's `PCA` with the
    corresponding solver (exact <-> covariance_eigh, full <-> full,
    randomized <-> randomized), on Fashion-MNIST (60,000 x 784, pixel values
    scaled to [0, 1]) and on a synthetic 1,000,000 x 100 set (rank-40 signal
    with a decaying spectrum plus isotropic noise);
  * `KernIncrementalPCA.partial_fit` over 12 batches of 5,000 Fashion-MNIST
    rows against scikit-learn's `IncrementalPCA.partial_fit` on the same
    batches.

Reported per configuration: the best wall time over the repetitions (the
machine is shared), the time ratio (ours / scikit-learn), the largest
difference of the explained-variance ratios between the two, and the peak RSS
over the loaded data (each library runs in its own subprocess), and the CPU
seconds of the best run (all threads; at one thread a load-independent
measure of the work). Thread counts are set with
LODVEN_NUM_THREADS for _lodven and with threadpoolctl (BLAS) plus
OMP_NUM_THREADS for scikit-learn.

    python bench/pca.py                      # full run, 1, 2 and 8 threads
    python bench/pca.py --threads 8 --reps 1 # one thread count, one run
    python bench/pca.py --small              # quick smoke run

Fashion-MNIST is read from the Debian package dataset-fashion-mnist
(/usr/share/datasets/fashion-mnist) or from --fashion DIR. Run it with the
benchmark virtualenv's interpreter and PYTHONPATH pointing at a build
directory that holds _lodven.
"""
import argparse
import gzip
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.abspath(__file__)
FASHION_DIRS = ["/work/shared/data/fashion-mnist", "/usr/share/datasets/fashion-mnist"]
CACHE = "/tmp/lodven_bench_pca"
SOLVERS = [("exact", "covariance_eigh"), ("full", "full"), ("randomized", "randomized")]


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def fashion_mnist(directory):
    for d in ([directory] if directory else FASHION_DIRS):
        path = os.path.join(d, "train-images-idx3-ubyte.gz")
        if os.path.exists(path):
            with gzip.open(path, "rb") as f:
                raw = f.read()
            n, rows, cols = (int.from_bytes(raw[i:i + 4], "big") for i in (4, 8, 12))
            pixels = np.frombuffer(raw, np.uint8, offset=16).reshape(n, rows * cols)
            x = pixels.astype(np.float32)
            x /= 255.0
            return x
    sys.exit("Fashion-MNIST not found: install dataset-fashion-mnist or pass --fashion DIR")


def synthetic(n, d, seed=0):
    path = os.path.join(CACHE, f"synthetic_{n}x{d}.npy")
    if os.path.exists(path):
        return np.load(path)
    rng = np.random.default_rng(seed)
    rank = 40
    basis, _ = np.linalg.qr(rng.standard_normal((d, rank)))
    scales = 10.0 * 0.9 ** np.arange(rank)
    x = np.empty((n, d), np.float32)
    for s in range(0, n, 100_000):
        e = min(n, s + 100_000)
        z = rng.standard_normal((e - s, rank)) * scales
        x[s:e] = z @ basis.T + rng.standard_normal((e - s, d)) + 3.0
    os.makedirs(CACHE, exist_ok=True)
    np.save(path, x)
    return x


def load(name, args):
    if name == "fashion":
        return fashion_mnist(args.fashion)
    n = 100_000 if args.small else 1_000_000
    return synthetic(n, 100)


# ---------------------------------------------------------------------------
# One measurement (run in a subprocess)
# ---------------------------------------------------------------------------

def _status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def current_rss_mb():
    """Resident set now; also resets the peak (VmHWM) to it, so that
    peak_rss_mb() afterwards sees the work that follows, not the loading."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return _status_mb("VmRSS")


def peak_rss_mb():
    return _status_mb("VmHWM")


def run_one(job):
    """Fits `job` (library, task, data, solver) `reps` times; prints JSON."""
    args = argparse.Namespace(**job["args"])
    x = load(job["data"], args)
    if job["task"] != "fit":  # the total variance for our ratio, outside the measures
        seen = x[:60_000]
        mean = np.zeros(seen.shape[1])
        for s in range(0, len(seen), 5000):
            mean += seen[s:s + 5000].sum(axis=0, dtype=np.float64)
        mean /= len(seen)
        total = sum(float(((seen[s:s + 5000] - mean) ** 2).sum()) for s in range(0, len(seen), 5000))
        total /= len(seen) - 1
    base_rss = current_rss_mb()
    k, lib, task = job["k"], job["lib"], job["task"]
    times, cpus, ratio = [], [], None
    if lib == "sklearn":
        from threadpoolctl import threadpool_limits
        from sklearn.decomposition import PCA, IncrementalPCA
        limit = threadpool_limits(job["threads"])
    else:
        import _lodven
    for _ in range(job["reps"]):
        c0 = time.process_time()
        if task == "fit":
            t0 = time.perf_counter()
            if lib == "sklearn":
                m = PCA(k, svd_solver=job["solver"], random_state=0).fit(x)
                ratio = m.explained_variance_ratio_
            else:
                ratio = _lodven.pca_fit(x, k, job["solver"])[2]
            times.append(time.perf_counter() - t0)
            cpus.append(time.process_time() - c0)
        else:  # incremental: 12 batches of 5,000
            batches = [x[s:s + 5000] for s in range(0, 60_000, 5000)]
            t0 = time.perf_counter()
            if lib == "sklearn":
                m = IncrementalPCA(k)
                for b in batches:
                    m.partial_fit(b)
                ratio = m.explained_variance_ratio_
            else:
                m = _lodven.KernIncrementalPCA(k, x.shape[1])
                for b in batches:
                    m.partial_fit(b)
                # The model keeps singular values; the ratio against the total
                # variance of the rows seen (outside the timing).
            times.append(time.perf_counter() - t0)
            cpus.append(time.process_time() - c0)
            if lib != "sklearn":
                ratio = m.singular_values.astype(np.float64) ** 2 / (60_000 - 1) / total
    print(json.dumps({"time": float(np.min(times)), "cpu": float(np.min(cpus)), "ratio": [float(r) for r in ratio],
                      "rss": peak_rss_mb() - base_rss}))


def measure(job):
    env = dict(os.environ)
    t = str(job["threads"])
    env.update(LODVEN_NUM_THREADS=t, OMP_NUM_THREADS=t, OPENBLAS_NUM_THREADS=t, MKL_NUM_THREADS=t)
    out = subprocess.run([sys.executable, HERE, "--one", json.dumps(job)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr else "failed"}
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--threads", type=int, nargs="+", default=[1, 2, 8])
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--small", action="store_true")
    p.add_argument("--fashion", default=None)
    p.add_argument("--data", nargs="+", default=["fashion", "synthetic"])
    p.add_argument("--tasks", nargs="+", default=["exact", "full", "randomized", "incremental"])
    p.add_argument("--one", default=None, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.one:
        return run_one(json.loads(args.one))

    import _lodven
    print(f"_lodven from {_lodven.__file__}; {os.cpu_count()} cores", flush=True)
    load("synthetic", args) if "synthetic" in args.data else None  # build the cache once
    common = {"small": args.small, "fashion": args.fashion}
    print(f"{'data':10} {'task':12} {'thr':>3} {'ours s':>8} {'sklearn s':>9} {'ratio':>6} "
          f"{'max |dEVR|':>10} {'ours MB':>8} {'skl MB':>7} {'ours cpu':>8} {'skl cpu':>7}", flush=True)
    for data in args.data:
        for task in args.tasks:
            if task == "incremental" and data != "fashion":
                continue
            solver = dict(SOLVERS).get(task)
            for threads in args.threads:
                res = {}
                for lib in ("lodven", "sklearn"):
                    job = {"lib": lib, "data": data, "k": 50, "threads": threads,
                            "reps": args.reps, "args": common,
                            "task": "incremental" if task == "incremental" else "fit",
                            "solver": task if lib == "lodven" else solver}
                    res[lib] = measure(job)
                a, b = res["lodven"], res["sklearn"]
                if "error" in a or "error" in b:
                    print(f"{data:10} {task:12} {threads:3} error: {a.get('error')} / {b.get('error')}")
                    continue
                dev = float(np.max(np.abs(np.array(a["ratio"]) - np.array(b["ratio"]))))
                print(f"{data:10} {task:12} {threads:3} {a['time']:8.3f} {b['time']:9.3f} "
                      f"{a['time'] / b['time']:6.2f} {dev:10.2e} {a['rss']:8.0f} {b['rss']:7.0f} "
                      f"{a['cpu']:8.2f} {b['cpu']:7.2f}",
                      flush=True)


if __name__ == "__main__":
    main()
