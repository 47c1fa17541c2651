#!/usr/bin/env python3
"""FP-growth benchmark: _lodven against pyfim and mlxtend.

Workloads: the four FIMI sets (chess, mushroom, retail, T10I4D100K) at two
support levels each, and a 1,000,000-transaction synthetic set of the
T10I4D100K shape made by a small IBM-Quest-like generator with a fixed seed.

Every contender runs in its own subprocess, which builds only the input its
library takes (NumPy CSR or dense arrays for _lodven, a list of lists for
pyfim, a boolean DataFrame for mlxtend), then times the call a few times. The
parent reports the median wall time, the peak RSS of the subprocess
(VmHWM: interpreter + input + mining), the peak RSS growth during the
calls (sampled), and checks that all contenders found the same number of
itemsets.

    bash bench/setup.sh                      # once: build/bench-venv
    PYTHONPATH=<build dir> build/bench-venv/bin/python bench/fpgrowth.py
    LODVEN_NUM_THREADS=2 PYTHONPATH=... build/bench-venv/bin/python bench/fpgrowth.py

Options: --limit SECONDS (per contender per workload, default 120),
--repeats N (default 5), --only NAME[,NAME] (workloads), --contenders
ours-csr,ours-dense,pyfim,mlxtend, --data DIR (default ../shared/data/fimi
next to the repository, or $LODVEN_FIMI_DIR).
"""
from __future__ import annotations

import argparse
import json
import math
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DEFAULT_DATA = Path(os.environ.get("LODVEN_FIMI_DIR", HERE.parent.parent / "shared" / "data" / "fimi"))
CACHE = Path(os.environ.get("LODVEN_BENCH_CACHE", "/tmp/lodven-bench-cache"))

# name -> (source, relative minimum supports)
WORKLOADS = [
    ("chess", "chess.dat", 0.60),
    ("chess", "chess.dat", 0.50),
    ("mushroom", "mushroom.dat", 0.10),
    ("mushroom", "mushroom.dat", 0.05),
    ("retail", "retail.dat", 0.001),
    ("retail", "retail.dat", 0.0002),
    ("T10I4D100K", "T10I4D100K.dat", 0.005),
    ("T10I4D100K", "T10I4D100K.dat", 0.0005),
    ("quest1M", None, 0.0005),
]

# Long-transaction quest shapes (name "TxIyDz-sN": average transaction length
# x, average pattern length y, z transactions, generator seed N), built by
# quest_like; the vertical miners' hard case (bench/miners.py).
# Fewer patterns and less corruption than quest1M, so that long itemsets are
# frequent at 0.5-2% (T40I10D100K-s1: 3,700 / 43,000 / 270,000 itemsets at
# 2% / 1% / 0.5%; T60I20D50K-s2: 1.8 million at 1%).
QUEST_SHAPES = {
    "T40I10D100K": dict(n_trans=100_000, avg_len=40.0, avg_pat=10.0, n_patterns=1000, corruption_mean=0.3),
    "T50I15D80K": dict(n_trans=80_000, avg_len=50.0, avg_pat=15.0, n_patterns=1500, corruption_mean=0.3),
    "T60I20D50K": dict(n_trans=50_000, avg_len=60.0, avg_pat=20.0, n_patterns=1000, corruption_mean=0.3),
}


def quest_source(name):
    """The quest_like arguments of a source named "quest:SHAPE-sSEED" (a
    shape of QUEST_SHAPES), or of any shape spelt out as
    "quest:TxIyDzK[-Nm][-Pn][-cC|-qC]-sSEED": average transaction length x,
    average pattern length y, z thousand transactions, m items (default
    1000), n patterns (default 1000) and a mean drop level of C per cent (default 30), each item dropped
    with that probability (-c) or items dropped one by one while a draw stays
    below it (-q, the original generator's rule, patterns arrive almost
    whole); None for other names."""
    m = re.fullmatch(r"quest:(\w+)-s(\d+)", name or "")
    if m and m.group(1) in QUEST_SHAPES:
        return dict(QUEST_SHAPES[m.group(1)], seed=int(m.group(2)))
    m = re.fullmatch(r"quest:T(\d+)I(\d+)D(\d+)K(?:-N(\d+))?(?:-P(\d+))?(?:-([cq])(\d+))?-s(\d+)", name or "")
    if not m:
        return None
    t, i, d, n, p, mode, c, seed = m.groups()
    level = int(c or 30) / 100
    return dict(n_trans=int(d) * 1000, avg_len=float(t), avg_pat=float(i), n_patterns=int(p or 1000),
                n_items=int(n or 1000),
                corruption_mean=level, seed=int(seed), drop="quest" if mode == "q" else "item",
                cover=1.0 / max(0.05, 1.0 - level),
                max_draw=max(12, math.ceil(3.0 * int(t) / max(1, int(i)))))


# The second synthetic family: chained patterns (half of each pattern is the
# first half of the one before it, so patterns chain through a few popular
# items; draws often arrive whole). Its generator is read where it lies,
# never copied here.
CHAIN_GEN = Path(os.environ.get("LODVEN_CHAIN_GEN", HERE.parent.parent / "shared" / "data" / "quest_chain.py"))


def generator_at(name, path):
    """A generator script of the shared data, loaded as a module."""
    import importlib.util
    found = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def chain_generator():
    return generator_at("quest_chain", CHAIN_GEN)


def chain_source(name):
    """The quest_chain arguments of a source named "chain:TxIyDzK[-Nm][-sS]":
    average transaction length x, average pattern length y, z thousand
    transactions, m items (default: the generator's own for a shape of its
    SHAPES table, else 1000), generator seed S (default its own, 7); None
    for other names."""
    m = re.fullmatch(r"chain:(T(\d+)I(\d+)D(\d+)K)(?:-N(\d+))?(?:-s(\d+))?", name or "")
    if not m:
        return None
    shape, t, i, d, n, seed = m.groups()
    known = chain_generator().SHAPES.get(shape)
    n_items = int(n) if n else (known[1] if known else 1000)
    args = dict(n_tx=int(d) * 1000, n_items=n_items, avg_len=int(t), avg_pattern=int(i))
    if seed:
        args["seed"] = int(seed)
    return args


def chain_support(name):
    """The relative support the generator's SHAPES table gives the shape of a
    "chain:" source (None for other shapes and sources)."""
    m = re.fullmatch(r"chain:(T\d+I\d+D\d+K)(?:-s\d+)?", name or "")
    known = chain_generator().SHAPES.get(m.group(1)) if m else None
    return known[4] if known else None


def chain_like(**kw):
    """quest_chain's baskets with the items that occur renumbered 0..n-1,
    as its command line writes them."""
    indptr, indices, _ = chain_generator().quest_chain(**kw)
    ids, mapped = np.unique(indices, return_inverse=True)
    return indptr.astype(np.int32), mapped.astype(np.int32), len(ids)


# The third and fourth families: census-like dense rows and click-stream
# sessions, from the generator in ../shared/data (read where it lies). A
# source "census:NAME" or "click:NAME" is a shape of its SHAPES table, or a
# shape spelled as those are: DN<rows>KA<attributes>V<values>K<classes>
# and CK<sessions>(K|M)M<items>KT<topics>K, each with an optional -s<seed>.
CC_GEN = Path(os.environ.get("LODVEN_CC_GEN", HERE.parent.parent / "shared" / "data" / "census_click.py"))


def cc_generator():
    return generator_at("census_click", CC_GEN)


def cc_source(name):
    """(kind, generator arguments) of a "census:" or "click:" source, None
    for other names."""
    m = re.fullmatch(r"(census|click):(\w+?)(?:-s(\d+))?", name or "")
    if not m:
        return None
    kind, shape, seed = m.groups()
    known = cc_generator().SHAPES.get(shape)
    if known and known[0] == kind and not seed:
        return kind, tuple(known[1:-1])
    if kind == "census":
        g = re.fullmatch(r"DN(\d+)KA(\d+)V(\d+)K(\d+)", shape)
        if not g:
            return None
        n, a, v, k = (int(x) for x in g.groups())
        return kind, (n * 1000, a, v, k, int(seed or 1))
    g = re.fullmatch(r"CK(\d+)(K|M)M(\d+)KT(\d+)K", shape)
    if not g:
        return None
    n, unit, items, topics = g.groups()
    return kind, (int(n) * (1000 if unit == "K" else 1_000_000), int(items) * 1000, int(topics) * 1000,
                  int(seed or 1))


def cc_support(name):
    """The relative support of a shape of census_click's SHAPES table (None
    for other shapes and sources)."""
    m = re.fullmatch(r"(census|click):(\w+)", name or "")
    known = cc_generator().SHAPES.get(m.group(2)) if m else None
    return known[-1] if known and known[0] == m.group(1) else None


def cc_like(kind, args):
    """The generator's rows as its command line writes them (items that
    occur renumbered 0..n-1)."""
    gen = cc_generator()
    rows = (gen.census if kind == "census" else gen.click)(*args)
    lens = np.array([len(r) for r in rows], dtype=np.int64)
    ids, mapped = np.unique(np.concatenate(rows).astype(np.int64), return_inverse=True)
    indptr = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(lens, out=indptr[1:])
    return indptr.astype(np.int32), mapped.astype(np.int32), len(ids)


CONTENDERS = ["ours-csr", "ours-dense", "pyfim", "mlxtend"]


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def read_fimi(path: Path):
    """Transactions of a FIMI .dat file as CSR over ids mapped to 0..n-1."""
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts:
                rows.append(sorted(set(int(x) for x in parts)))
    lengths = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
    flat = np.fromiter((x for r in rows for x in r), dtype=np.int64, count=int(lengths.sum()))
    ids, mapped = np.unique(flat, return_inverse=True)
    indptr = np.zeros(len(rows) + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    return indptr.astype(np.int32), mapped.astype(np.int32), len(ids)


def quest_like(n_trans=1_000_000, n_items=1000, avg_len=10.0, n_patterns=2000, avg_pat=4.0, seed=20240611,
               corruption_mean=0.5, drop="item", cover=1.6, max_draw=12):
    """Synthetic baskets after the IBM Quest generator (Agrawal & Srikant,
    VLDB 1994): a pool of potentially frequent patterns (Poisson sizes around
    `avg_pat`, half of each taken from the previous pattern, exponential
    weights, a corruption level c each, normal around `corruption_mean`); a
    transaction draws patterns by weight until its Poisson length is covered.

    drop="item": each item of a drawn pattern is dropped with probability c,
    so a pattern arrives with 1 - c of its items (the transaction draws
    `cover` times its length to make up for them; at most `max_draw`
    patterns). drop="quest": the original
    generator's rule, items dropped one at a time while a uniform draw stays
    below c (a geometric number, c / (1 - c) on average: one item at c = 0.5),
    so patterns arrive almost whole; the pattern that overflows the length
    is kept half the time."""
    rng = np.random.default_rng(seed)
    sizes = np.maximum(1, rng.poisson(avg_pat - 1, n_patterns) + 1)
    pat_items = []
    prev = rng.choice(n_items, size=sizes[0], replace=False)
    for s in sizes:
        n_old = min(len(prev), int(round(s * min(1.0, max(0.0, rng.exponential(0.5))))))
        old = rng.choice(prev, size=n_old, replace=False) if n_old else np.empty(0, np.int64)
        new = rng.choice(n_items, size=s, replace=False)
        cur = np.unique(np.concatenate([old, new]))[:s]
        if len(cur) < s:
            extra = np.setdiff1d(rng.permutation(n_items), cur)[: s - len(cur)]
            cur = np.concatenate([cur, extra])
        pat_items.append(cur)
        prev = cur
    sizes = np.array([len(p) for p in pat_items])
    pat_ptr = np.zeros(n_patterns + 1, np.int64)
    np.cumsum(sizes, out=pat_ptr[1:])
    pat_flat = np.concatenate(pat_items)
    weights = rng.exponential(1.0, n_patterns)
    weights /= weights.sum()
    corruption = np.clip(rng.normal(corruption_mean, 0.1, n_patterns), 0.0, 1.0)

    lengths = np.maximum(1, rng.poisson(avg_len, n_trans))
    draws = rng.choice(n_patterns, size=(n_trans, max_draw), p=weights)
    cum = np.cumsum(sizes[draws], axis=1)
    # A pattern is taken while the items so far fall short of the length.
    if drop == "item":
        take = (cum - sizes[draws]) < lengths[:, None] * cover
    else:
        coin = rng.random(draws.shape) < 0.5
        take = (cum <= lengths[:, None]) | (((cum - sizes[draws]) < lengths[:, None]) & coin)
        # The first pattern of a transaction is always taken.
        take[:, 0] = True
        take = np.cumprod(take, axis=1).astype(bool)
    t_idx, d_idx = np.nonzero(take)
    pids = draws[t_idx, d_idx]
    rep = sizes[pids]
    trans = np.repeat(t_idx, rep)
    starts = np.repeat(pat_ptr[pids], rep)
    within = np.arange(rep.sum()) - np.repeat(np.cumsum(rep) - rep, rep)
    items = pat_flat[starts + within]
    if drop == "item":
        keep = rng.random(items.size) >= np.repeat(corruption[pids], rep)
    else:
        # n_drop of an instance: the draws below c before the first above.
        c = np.minimum(corruption[pids], 0.99)
        n_drop = rng.geometric(1.0 - c) - 1
        # Drop the n_drop items of lowest random key within each instance.
        inst = np.repeat(np.arange(len(pids)), rep)
        order = np.lexsort((rng.random(items.size), inst))
        rank = np.empty(items.size, np.int64)
        rank[order] = np.arange(items.size) - np.repeat(np.cumsum(rep) - rep, rep)
        keep = rank >= np.repeat(n_drop, rep)
    trans, items = trans[keep], items[keep]
    key = np.unique(trans.astype(np.int64) * n_items + items)
    trans, items = key // n_items, key % n_items
    counts = np.bincount(trans, minlength=n_trans)
    indptr = np.zeros(n_trans + 1, np.int64)
    np.cumsum(counts, out=indptr[1:])
    # Keep only the items that occur, ids 0..n-1.
    ids, mapped = np.unique(items, return_inverse=True)
    return indptr.astype(np.int32), mapped.astype(np.int32), len(ids)


def load_csr(source, data_dir: Path):
    CACHE.mkdir(parents=True, exist_ok=True)
    name = source or "quest1M"
    cached = CACHE / f"{name.replace(':', '-')}.npz"
    if cached.exists():
        z = np.load(cached)
        return z["indptr"], z["indices"], int(z["n_cols"])
    if source is None:
        indptr, indices, n_cols = quest_like()
    elif quest_source(source):
        indptr, indices, n_cols = quest_like(**quest_source(source))
    elif chain_source(source):
        indptr, indices, n_cols = chain_like(**chain_source(source))
    elif cc_source(source):
        indptr, indices, n_cols = cc_like(*cc_source(source))
    else:
        indptr, indices, n_cols = read_fimi(data_dir / source)
    np.savez(cached, indptr=indptr, indices=indices, n_cols=n_cols)
    return indptr, indices, n_cols


def to_dense(indptr, indices, n_cols):
    n_rows = len(indptr) - 1
    dense = np.zeros((n_rows, n_cols), dtype=np.uint8)
    rows = np.repeat(np.arange(n_rows), np.diff(indptr))
    dense[rows, indices] = 1
    return dense


# ---------------------------------------------------------------------------
# Worker: one contender on one workload, in its own process
# ---------------------------------------------------------------------------

def cpu_line():
    """The CPU the figures belong to: model name, vendor and family as
    /proc/cpuinfo gives them (the family decides the kernels' path on AMD)."""
    info = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            k, _, v = line.partition(":")
            info.setdefault(k.strip(), v.strip())
    except OSError:
        pass
    fam = info.get("cpu family")
    return (f"CPU {info.get('model name', '?')} ({info.get('vendor_id', '?')}, family "
            f"{hex(int(fam)) if fam and fam.isdigit() else '?'}, model {info.get('model', '?')})")


def current_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss():
    """This process image's peak resident bytes (VmHWM). ru_maxrss would keep
    the parent's peak across fork and exec: a parent that generated a large
    data set would show its own size in every contender's column."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


class RssSampler:
    def __init__(self, period=0.002):
        self.period = period
        self.peak = current_rss()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, current_rss())
            time.sleep(self.period)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()
        self.peak = max(self.peak, current_rss())


def worker(args):
    indptr, indices, n_cols = load_csr(args.source if args.source != "-" else None, Path(args.data))
    n_rows = len(indptr) - 1
    min_count = args.min_count

    if args.contender == "ours-csr":
        import _lodven
        run = lambda: len(_lodven.fpgrowth_from_csr(indptr, indices, n_cols, min_count)[0])
    elif args.contender == "ours-dense":
        import _lodven
        dense = to_dense(indptr, indices, n_cols)
        del indptr, indices
        run = lambda: len(_lodven.fpgrowth_from_dense(dense, min_count)[0])
    elif args.contender == "pyfim":
        import fim
        tracts = [indices[indptr[r]:indptr[r + 1]].tolist() for r in range(n_rows)]
        del indptr, indices
        run = lambda: len(fim.fpgrowth(tracts, target="s", supp=-min_count, zmin=1, report="a"))
    elif args.contender == "mlxtend":
        import pandas as pd
        from mlxtend.frequent_patterns import fpgrowth
        df = pd.DataFrame(to_dense(indptr, indices, n_cols).astype(bool))
        del indptr, indices
        # mlxtend keeps itemsets with support >= min_support, a fraction of
        # the rows; half a row below min_count selects exactly min_count.
        frac = (min_count - 0.5) / n_rows
        run = lambda: len(fpgrowth(df, min_support=frac, use_colnames=False))
    else:
        raise SystemExit(f"unknown contender {args.contender}")

    import gc
    gc.collect()
    base = current_rss()
    print(f"ready {base}", flush=True)
    times, count, peak = [], None, base
    budget_start = time.perf_counter()
    for i in range(args.repeats):
        with RssSampler() as s:
            t0 = time.perf_counter()
            c = run()
            dt = time.perf_counter() - t0
        peak = max(peak, s.peak)
        times.append(dt)
        if count is not None and c != count:
            raise SystemExit(f"itemset count changed between runs: {count} vs {c}")
        count = c
        gc.collect()
        # Slow contenders: fewer repeats (but at least one).
        if time.perf_counter() - budget_start > args.limit * 0.6:
            break
    print(json.dumps({"times": times, "count": count, "maxrss": peak_rss(), "delta": peak - base}), flush=True)


# ---------------------------------------------------------------------------
# Parent
# ---------------------------------------------------------------------------

def run_contender(contender, source, min_count, args):
    cmd = [sys.executable, __file__, "--worker", contender, "--source", source or "-",
           "--min-count", str(min_count), "--repeats", str(args.repeats), "--limit", str(args.limit),
           "--data", str(args.data)]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if not line.startswith("ready"):
        p.wait()
        return {"error": (line + p.stderr.read()).strip()[-400:]}
    ready_rss = int(line.split()[1])
    deadline = time.monotonic() + args.limit * max(1, args.repeats)
    result = {}

    def reader():
        result["line"] = p.stdout.readline()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    t.join(timeout=args.limit)
    if t.is_alive() and not result:
        # The first call alone ran past the limit.
        p.kill()
        p.wait()
        return {"timeout": True, "input_rss": ready_rss}
    t.join(timeout=max(0.0, deadline - time.monotonic()))
    if t.is_alive():
        p.kill()
        p.wait()
        return {"timeout": True, "input_rss": ready_rss}
    p.wait()
    try:
        return json.loads(result.get("line", ""))
    except json.JSONDecodeError:
        return {"error": (result.get("line", "") + p.stderr.read()).strip()[-400:]}


def fmt_time(r, limit):
    if "timeout" in r:
        return f"> {limit:.0f} s"
    if "error" in r:
        return "error"
    return f"{statistics.median(r['times']):.4f}"


def fmt_mib(b):
    return f"{b / 2**20:.0f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker")
    ap.add_argument("--source")
    ap.add_argument("--min-count", type=int)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--limit", type=float, default=120.0)
    ap.add_argument("--data", default=str(DEFAULT_DATA))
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
    print(f"# FP-growth benchmark, LODVEN_NUM_THREADS={threads}, limit {args.limit:.0f} s, "
          f"median of up to {args.repeats} runs; times in seconds, memory in MiB")
    print("# peak = VmHWM of the contender's process (interpreter + its input + mining); "
          "grow = peak RSS growth during the calls")
    head = ["workload", "min_count", "itemsets"]
    for c in contenders:
        head += [f"{c} s", f"{c} peak", f"{c} grow"]
    if "pyfim" in contenders:
        head += ["pyfim/ours"]
    if "mlxtend" in contenders:
        head += ["mlxtend/ours"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    mismatches = 0
    for name, source, rel in WORKLOADS:
        tag = f"{name}@{rel * 100:g}%"
        if only and name not in only and tag not in only:
            continue
        indptr, _, _ = load_csr(source, Path(args.data))
        n_rows = len(indptr) - 1
        min_count = max(1, math.ceil(rel * n_rows - 1e-9))
        res = {c: run_contender(c, source, min_count, args) for c in contenders}
        counts = {c: r["count"] for c, r in res.items() if "count" in r}
        # pyfim does not report an item that every transaction holds as an
        # itemset of its own (it treats it as an extension of the empty set);
        # its pairs and larger sets are reported. Count those singletons back.
        if "pyfim" in counts:
            _, indices, n_cols = load_csr(source, Path(args.data))
            universal = int(np.count_nonzero(np.bincount(indices, minlength=n_cols) == n_rows))
            if universal:
                counts["pyfim"] += universal
                print(f"#   {tag}: {universal} item(s) in every transaction, not listed alone by pyfim",
                      flush=True)
        distinct = set(counts.values())
        if len(distinct) > 1:
            mismatches += 1
        count_txt = str(next(iter(distinct))) if len(distinct) == 1 else "MISMATCH " + json.dumps(counts)
        row = [tag, str(min_count), count_txt]
        for c in contenders:
            r = res[c]
            if "maxrss" in r:
                peak = fmt_mib(r["maxrss"])
            elif "input_rss" in r:
                peak = "> " + fmt_mib(r["input_rss"])  # killed: at least its input
            else:
                peak = "-"
            row += [fmt_time(r, args.limit), peak, fmt_mib(r["delta"]) if "delta" in r else "-"]
        ours = [statistics.median(res[c]["times"]) for c in ("ours-csr", "ours-dense")
                if c in res and "times" in res[c]]
        best = min(ours) if ours else None
        for peer in ("pyfim", "mlxtend"):
            if peer not in contenders:
                continue
            r = res[peer]
            if best is None or "error" in r:
                row.append("-")
            elif "timeout" in r:
                row.append(f"> {args.limit / best:.0f}x")
            else:
                row.append(f"{statistics.median(r['times']) / best:.1f}x")
        print("| " + " | ".join(row) + " |", flush=True)
        for c in contenders:
            if "error" in res[c]:
                print(f"#   {c} failed: {res[c]['error']}", flush=True)
    if mismatches:
        print(f"# {mismatches} workload(s) with differing itemset counts")
        sys.exit(1)


if __name__ == "__main__":
    main()
