#!/usr/bin/env python3
"""Eclat, the equal-support miner (negfin_*), LCM and FIN of _lodven against
pyfim's eclat, fpgrowth and closed-itemset mining (target='c').

Workloads and data as bench/fpgrowth.py (the four FIMI sets at two supports
each, plus the 1,000,000-transaction synthetic set). Every contender runs in
its own subprocess on the CSR input (pyfim on a list of lists), the same
absolute support; the parent checks that the frequent-itemset miners agree on
the number of itemsets (and LCM with pyfim's closed count) before reporting
median times, the subprocess's peak RSS (MiB) and ratios.

    PYTHONPATH=<build dir> /work/bench-venv/bin/python bench/miners.py
    LODVEN_NUM_THREADS=2 PYTHONPATH=... /work/bench-venv/bin/python bench/miners.py

Options: --limit SECONDS (per contender per workload, default 60),
--repeats N (default 3), --only NAME[,NAME], --contenders a,b,...
"""
from __future__ import annotations

import argparse
import json
import math
import os
import resource
import statistics
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import fpgrowth as fpb  # noqa: E402  (data, workloads, subprocess runner)

OURS = ["eclat", "negfin", "lcm", "fin", "fpgrowth"]
PEERS = ["pyfim-eclat", "pyfim-fpgrowth", "pyfim-closed"]
CONTENDERS = OURS + PEERS


def worker(args):
    indptr, indices, n_cols = fpb.load_csr(args.source if args.source != "-" else None, Path(args.data))
    n_rows = len(indptr) - 1
    k = args.min_count
    c = args.contender
    if c in OURS:
        import _lodven
        f = getattr(_lodven, f"{c}_from_csr")
        run = lambda: len(f(indptr, indices, n_cols, k)[0])
    else:
        import fim
        tracts = [indices[indptr[r]:indptr[r + 1]].tolist() for r in range(n_rows)]
        del indptr, indices
        algo, target = {"pyfim-eclat": ("eclat", "s"), "pyfim-fpgrowth": ("fpgrowth", "s"),
                        "pyfim-closed": ("fpgrowth", "c")}[c]
        fn = getattr(fim, algo)
        run = lambda: len(fn(tracts, target=target, supp=-k, zmin=1, report="a"))
    import gc
    import time
    gc.collect()
    print(f"ready {fpb.current_rss()}", flush=True)
    times, count = [], None
    start = time.perf_counter()
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        got = run()
        times.append(time.perf_counter() - t0)
        if count is not None and got != count:
            raise SystemExit(f"itemset count changed between runs: {count} vs {got}")
        count = got
        gc.collect()
        if time.perf_counter() - start > args.limit * 0.6:
            break
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"times": times, "count": count, "maxrss": maxrss, "delta": 0}), flush=True)


def run_contender(c, source, min_count, args):
    saved = sys.argv[0]
    cmd_file = fpb.__file__
    # Reuse the runner of bench/fpgrowth.py with this file as the worker.
    fpb.__file__ = __file__
    try:
        return fpb.run_contender(c, source, min_count, args)
    finally:
        fpb.__file__ = cmd_file
        sys.argv[0] = saved


def med(r):
    return statistics.median(r["times"]) if "times" in r else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker")
    ap.add_argument("--source")
    ap.add_argument("--min-count", type=int)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--limit", type=float, default=60.0)
    ap.add_argument("--data", default=str(fpb.DEFAULT_DATA))
    ap.add_argument("--only", default="")
    ap.add_argument("--contenders", default=",".join(CONTENDERS))
    args = ap.parse_args()
    if args.worker:
        args.contender = args.worker
        worker(args)
        return
    contenders = [c for c in args.contenders.split(",") if c]
    only = {x for x in args.only.split(",") if x}
    threads = os.environ.get("LODVEN_NUM_THREADS", "default (all CPUs)")
    print(f"# miners benchmark, LODVEN_NUM_THREADS={threads}, {os.cpu_count()} CPUs, median of up to "
          f"{args.repeats} runs; seconds; peak RSS MiB; best pyfim = fastest of its eclat and fpgrowth")
    head = ["workload", "min_count", "frequent", "closed"] + [f"{c} s" for c in contenders] + \
           [f"{c} MiB" for c in contenders] + [f"{c}/best-pyfim" for c in contenders if c in OURS]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    bad = 0
    for name, source, rel in fpb.WORKLOADS:
        tag = f"{name}@{rel * 100:g}%"
        if only and name not in only and tag not in only:
            continue
        indptr, indices, n_cols = fpb.load_csr(source, Path(args.data))
        n_rows = len(indptr) - 1
        min_count = max(1, math.ceil(rel * n_rows - 1e-9))
        res = {c: run_contender(c, source, min_count, args) for c in contenders}
        universal = int(np.count_nonzero(np.bincount(indices, minlength=n_cols) == n_rows))
        freq = {c: res[c]["count"] + (universal if c.startswith("pyfim") and c != "pyfim-closed" else 0)
                for c in contenders if "count" in res[c] and c not in ("lcm", "pyfim-closed")}
        closed = {c: res[c]["count"] for c in ("lcm", "pyfim-closed") if c in res and "count" in res[c]}
        if "pyfim-closed" in closed and universal:
            # pyfim leaves out the closure of the empty set when it is not empty.
            closed["pyfim-closed"] += 1
        ok_f, ok_c = len(set(freq.values())) <= 1, len(set(closed.values())) <= 1
        bad += (not ok_f) + (not ok_c)
        best = min([t for t in (med(res.get("pyfim-eclat", {})), med(res.get("pyfim-fpgrowth", {}))) if t] or [0])
        row = [tag, str(min_count), str(next(iter(freq.values()))) if ok_f and freq else "MISMATCH " + json.dumps(freq),
               str(next(iter(closed.values()))) if ok_c and closed else "MISMATCH " + json.dumps(closed)]
        row += [fpb.fmt_time(res[c], args.limit) for c in contenders]
        row += [fpb.fmt_mib(res[c]["maxrss"]) if "maxrss" in res[c] else "-" for c in contenders]
        for c in contenders:
            if c not in OURS:
                continue
            t = med(res[c])
            row.append(f"{t / best:.2f}" if t and best else "-")
        print("| " + " | ".join(row) + " |", flush=True)
        for c in contenders:
            if "error" in res[c]:
                print(f"#   {c} failed: {res[c]['error']}", flush=True)
    if bad:
        print(f"# {bad} count mismatch(es)")
        sys.exit(1)


if __name__ == "__main__":
    main()
