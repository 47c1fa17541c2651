#!/usr/bin/env python3
"""FPMiner on a stream against our one-shot FP-growth on the same data.

A synthetic stream of 1,000,000 transactions (about 10 distinct items each,
Zipf-like popularity over 2,000 items) arrives in 100 chunks of
(transaction id, item id) pairs, listed transaction by transaction. The
stream contender adds the chunks to an FPMiner (each chunk generated just
before it is added) and mines with mine_fpgrowth; the one-shot contender
builds the whole CSR and calls fpgrowth_from_csr. Each runs in its own
subprocess; the parent reports median times, peak RSS (MiB) and the ratios,
and checks that both find the same number of itemsets with the same support
total.

    PYTHONPATH=<dir of _lodven> LODVEN_NUM_THREADS=8 /work/bench-venv/bin/python bench/stream.py
"""
import argparse
import json
import math
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

N_TXN, N_CHUNKS, N_ITEMS = 1_000_000, 100, 2000


def chunk(k):
    """Transactions k*10000 .. of chunk k as sorted unique (txn, item) pairs."""
    rng = np.random.default_rng(1000 + k)
    per = N_TXN // N_CHUNKS
    lengths = rng.poisson(10, per) + 1
    txn = np.repeat(np.arange(k * per, (k + 1) * per, dtype=np.int64), lengths)
    items = (rng.zipf(1.25, len(txn)) - 1) % N_ITEMS
    keys = np.unique(txn * N_ITEMS + items)
    return keys // N_ITEMS, (keys % N_ITEMS).astype(np.int32)


def child(mode, min_support):
    import _lodven
    if mode == "stream":
        t = time.perf_counter()
        m = _lodven.FPMiner(N_ITEMS)
        gen = 0.0
        for k in range(N_CHUNKS):
            g = time.perf_counter()
            txn, items = chunk(k)
            gen += time.perf_counter() - g
            m.add_chunk(txn, items)
        n, s, o, it = m.mine_fpgrowth(min_support, None)
        dt = time.perf_counter() - t - gen
        count, total = len(s), sum(s)
    else:
        parts = [chunk(k) for k in range(N_CHUNKS)]
        txn = np.concatenate([p[0] for p in parts])
        indices = np.concatenate([p[1] for p in parts])
        del parts
        indptr = np.zeros(N_TXN + 1, np.int32)
        indptr[1:] = np.cumsum(np.bincount(txn, minlength=N_TXN))
        del txn
        t = time.perf_counter()
        s, o, it = _lodven.fpgrowth_from_csr(indptr, indices, N_ITEMS, math.ceil(min_support * N_TXN))
        dt = time.perf_counter() - t
        count, total = len(s), int(s.sum())
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"time": dt, "peak": peak, "count": count, "total": int(total)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=2)
    ap.add_argument("--min-support", type=float, default=0.001)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    if args.child:
        return child(args.child[0], float(args.child[1]))
    res = {}
    for _ in range(args.repeats):
        for mode in ("oneshot", "stream"):
            out = subprocess.run([sys.executable, __file__, "--child", mode, str(args.min_support)],
                                 capture_output=True, text=True, check=True).stdout
            res.setdefault(mode, []).append(json.loads(out))
    a, b = res["oneshot"], res["stream"]
    assert {(r["count"], r["total"]) for r in a + b} == {(a[0]["count"], a[0]["total"])}, "results differ"
    ta, tb = statistics.median(r["time"] for r in a), statistics.median(r["time"] for r in b)
    pa, pb = max(r["peak"] for r in a), max(r["peak"] for r in b)
    print(f"{a[0]['count']} itemsets at min_support {args.min_support}: one-shot {ta:.3f} s, peak {pa:.0f} MiB; "
          f"stream (adds + mining) {tb:.3f} s, peak {pb:.0f} MiB; time ratio {tb / ta:.2f}, "
          f"memory ratio {pb / pa:.2f}")


if __name__ == "__main__":
    main()
