#!/usr/bin/env python3
"""association_rules_inner against mlxtend's association_rules on the same
frequent itemsets (mined by our fpgrowth_from_csr): chess at 70% and
mushroom at 10%, all twelve metrics returned, filter confidence >= 0.8.

Each contender runs in its own subprocess, its address space limited to
--mem-gb (the machine is shared), timing only the rule call (mlxtend's
DataFrame is built before the clock starts; ours includes converting the
Python lists). The parent checks that both give the same rules and values
through order-free digests: the rule count, exact sums over the parts'
items, and per metric the counts of infinities and NaNs and the sum of the
finite values (within 1e-6 per rule).
Both are single-threaded: the pool size does not matter.

    PYTHONPATH=<dir of _lodven> /work/bench-venv/bin/python bench/rules.py
"""
import argparse
import json
import math
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

DATA = Path(os.environ.get("LODVEN_FIMI_DIR", Path(__file__).resolve().parents[2] / "shared" / "data" / "fimi"))
if not DATA.exists():
    DATA = Path("/work/shared/data/fimi")
NAMES = ["antecedent support", "consequent support", "support", "confidence", "lift", "representativity",
         "leverage", "conviction", "zhangs_metric", "jaccard", "certainty", "kulczynski"]
# The first two are the named goal workloads (mlxtend runs out of memory on
# both); the last two are small enough for mlxtend, so a time ratio exists.
WORKLOADS = {"chess-70": ("chess.dat", 0.70), "mushroom-10": ("mushroom.dat", 0.10),
             "chess-85": ("chess.dat", 0.85), "mushroom-30": ("mushroom.dat", 0.30),
             "chess-80": ("chess.dat", 0.80), "mushroom-20": ("mushroom.dat", 0.20)}


def itemsets_of(name, frac):
    import _lodven
    rows = [list(map(int, line.split())) for line in open(DATA / name) if line.strip()]
    n_cols = max(max(r) for r in rows) + 1
    indptr = np.zeros(len(rows) + 1, np.int32)
    indptr[1:] = np.cumsum([len(r) for r in rows])
    indices = np.array([x for r in rows for x in r], np.int32)
    min_count = math.ceil(frac * len(rows))
    s, o, it = _lodven.fpgrowth_from_csr(indptr, indices, n_cols, min_count)
    it = it.tolist()
    return [it[a:b] for a, b in zip(o[:-1].tolist(), o[1:].tolist())], (s / len(rows)).tolist(), len(rows)


def checksums(antecedents, consequents, columns):
    """Order-free digests of a rule list: the rule count, sums over the
    parts' items (exact), and per metric the count of infinities and NaNs
    and the sum of the finite values."""
    w = lambda part: sum(x * x + 7 * x + 1 for x in part)  # noqa: E731
    digest = {"n": len(antecedents),
              "parts": sum(w(a) * 1_000_003 + w(c) for a, c in zip(antecedents, consequents))}
    for name, col in zip(NAMES, columns):
        col = np.asarray(col, np.float64)
        finite = np.isfinite(col)
        digest[name] = (int(np.isposinf(col).sum()), int(np.isnan(col).sum()), float(col[finite].sum()))
    return digest


def child(contender, workload, out):
    sets, sup, n = itemsets_of(*WORKLOADS[workload])
    if contender == "ours":
        import _lodven
        t = time.perf_counter()
        a, c, v = _lodven.association_rules_inner(sets, sup, n, "confidence", 0.8, False, NAMES)
        dt = time.perf_counter() - t
        digest = checksums(a, c, v)
    else:
        import pandas as pd
        from mlxtend.frequent_patterns import association_rules
        df = pd.DataFrame({"support": sup, "itemsets": [frozenset(x) for x in sets]})
        t = time.perf_counter()
        r = association_rules(df, num_itemsets=n, metric="confidence", min_threshold=0.8, return_metrics=NAMES)
        dt = time.perf_counter() - t
        digest = checksums(r["antecedents"], r["consequents"], [r[m].to_numpy() for m in NAMES])
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    with open(out, "wb") as f:
        pickle.dump({"time": dt, "peak_mb": peak, "n_itemsets": len(sets), "digest": digest}, f)


def run(contender, workload, mem_gb, limit):
    with tempfile.NamedTemporaryFile(suffix=".pkl", delete=False) as f:
        out = f.name

    def cap():  # the machine is shared: a contender that needs more fails instead
        resource.setrlimit(resource.RLIMIT_AS, (mem_gb << 30, mem_gb << 30))

    try:
        p = subprocess.run([sys.executable, __file__, "--child", contender, workload, out], preexec_fn=cap,
                           capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return {"error": f"over {limit:.0f} s"}
    if p.returncode != 0:
        tail = (p.stderr.strip().splitlines() or ["?"])[-1]
        return {"error": "MemoryError" if "MemoryError" in p.stderr or p.returncode < 0 else tail}
    with open(out, "rb") as f:
        return pickle.load(f)


def same(a, b):
    da, db = a["digest"], b["digest"]
    if da["n"] != db["n"] or da["parts"] != db["parts"]:
        return False
    for name in NAMES:
        (ia, na, sa), (ib, nb, sb) = da[name], db[name]
        if ia != ib or na != nb or abs(sa - sb) > 1e-6 * max(1, da["n"]):
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child", nargs=3)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--mem-gb", type=int, default=8)
    ap.add_argument("--limit", type=float, default=600)
    ap.add_argument("--only", help="comma-separated workloads (default: all)")
    ap.add_argument("--no-peer", action="store_true", help="time ours alone")
    args = ap.parse_args()
    if args.child:
        return child(*args.child)
    for w in (args.only.split(",") if args.only else WORKLOADS):
        ours = [run("ours", w, args.mem_gb, args.limit) for _ in range(args.repeats)]
        peer = [{"error": "not run"}] if args.no_peer else \
            [run("mlxtend", w, args.mem_gb, args.limit) for _ in range(args.repeats)]
        if "error" in ours[0]:
            print(f"{w}: ours failed: {ours[0]['error']} (address space capped at {args.mem_gb} GiB)", flush=True)
            continue
        t_ours = sorted(r["time"] for r in ours)[len(ours) // 2]
        line = f"{w}: {ours[0]['n_itemsets']} itemsets, {ours[0]['digest']['n']} rules; ours {t_ours:.3f} s " \
               f"(peak {max(r['peak_mb'] for r in ours):.0f} MiB)"
        if "error" in peer[0]:
            line += f"; mlxtend failed: {peer[0]['error']} (address space capped at {args.mem_gb} GiB)"
        else:
            t_peer = sorted(r["time"] for r in peer)[len(peer) // 2]
            line += f"; mlxtend {t_peer:.3f} s (peak {max(r['peak_mb'] for r in peer):.0f} MiB); " \
                    f"ratio ours/mlxtend {t_ours / t_peer:.4f}; same rules and values: {same(ours[0], peer[0])}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
