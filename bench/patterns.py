#!/usr/bin/env python3
"""Sequential patterns and high-utility itemsets.

PrefixSpan: prefixspan_mine_py against the `prefixspan` package (PyPI) on
synthetic sequence databases of 10,000 and 100,000 sequences (lengths 5-15,
Zipf-like item popularity over 500 items), min_count 2% of the sequences;
the pattern sets and supports must be identical. High-utility itemsets: no
PyPI peer, so hupm_mine_py against a brute-force count on small data
(identical results required), then its time from 1,000 to 100,000
transactions. Both functions run on the calling thread alone (the pool size
does not matter).

    PYTHONPATH=<dir of _lodven> /work/bench-venv/bin/python bench/patterns.py
"""
import itertools
import statistics
import time

import numpy as np

import _lodven


def sequences(n, seed=5):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(5, 16, n)
    items = (rng.zipf(1.3, int(lengths.sum())) - 1) % 500
    indptr = np.zeros(n + 1, np.uint64)
    indptr[1:] = np.cumsum(lengths)
    return indptr, items.astype(np.uint32)


def timed(f, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def prefixspan_bench():
    from prefixspan import PrefixSpan
    for n in (10_000, 100_000):
        indptr, items = sequences(n)
        min_count = n // 50
        t_ours, (sup, pats) = timed(lambda: _lodven.prefixspan_mine_py(indptr, items, min_count), 5)
        db = [items[a:b].tolist() for a, b in zip(indptr[:-1].tolist(), indptr[1:].tolist())]
        t_peer, peer = timed(lambda: PrefixSpan(db).frequent(min_count), 1)
        same = {tuple(p): s for s, p in zip(sup, pats)} == {tuple(p): s for s, p in peer}
        print(f"prefixspan {n} sequences, min_count {min_count}: {len(pats)} patterns; ours {t_ours:.4f} s, "
              f"prefixspan {t_peer:.2f} s, speed-up {t_peer / t_ours:.0f}x, identical: {same}", flush=True)


def utility_db(n, n_items=200, seed=6):
    rng = np.random.default_rng(seed)
    items, utils = [], []
    for _ in range(n):
        k = int(rng.integers(2, 9))
        row = np.unique((rng.zipf(1.4, k) - 1) % n_items).tolist()
        items.append(row)
        utils.append([float(u) for u in rng.integers(1, 20, len(row))])
    return items, utils


def brute_utility(items, utils, min_utility):
    txns = [dict(zip(i, u)) for i, u in zip(items, utils)]
    totals = {}
    for t in txns:
        keys = sorted(t)
        for k in range(1, len(keys) + 1):
            for combo in itertools.combinations(keys, k):
                totals[combo] = totals.get(combo, 0.0) + sum(t[i] for i in combo)
    return {k: v for k, v in totals.items() if v >= min_utility}


def hupm_bench():
    items, utils = utility_db(2000, n_items=40)
    min_u = 400.0
    t_ours, (u, s) = timed(lambda: _lodven.hupm_mine_py(items, utils, min_u), 5)
    t_brute, want = timed(lambda: brute_utility(items, utils, min_u), 1)
    same = {tuple(x): y for x, y in zip(s, u)} == want
    print(f"hupm 2,000 transactions (40 items), min_utility {min_u:.0f}: {len(s)} itemsets; ours {t_ours:.4f} s, "
          f"brute force {t_brute:.2f} s, speed-up {t_brute / t_ours:.0f}x, identical: {same}", flush=True)
    for n in (1_000, 10_000, 100_000):
        items, utils = utility_db(n)
        min_u = 0.005 * sum(map(sum, utils))
        t, (u, s) = timed(lambda: _lodven.hupm_mine_py(items, utils, min_u), 3)
        print(f"hupm {n} transactions, min_utility 0.5% of the total: {len(s)} itemsets in {t:.4f} s", flush=True)


if __name__ == "__main__":
    prefixspan_bench()
    hupm_bench()
