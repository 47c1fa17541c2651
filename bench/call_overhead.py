"""Cost of one call through the binding frame on tiny input (argument
binding, conversions, array checks, lock release, result arrays), against a
NumPy call of similar shape (numpy.add on 1-element arrays).

    python bench/call_overhead.py [--calls N]
"""
import argparse
import statistics
import time

import numpy as np

import _lodven


def per_call(fn, calls, repeats=15):
    samples = []
    for _ in range(repeats):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter_ns() - t0) / calls)
    return statistics.median(samples)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=20000)
    args = ap.parse_args()

    indptr = np.array([0, 1], np.int32)
    indices = np.array([0], np.int32)
    dense = np.ones((1, 1), np.uint8)
    a = np.ones(1)
    b = np.ones(1)

    cases = [
        ("numpy.add(a, b), 1-element arrays", lambda: np.add(a, b)),
        ("fpgrowth_from_csr, 1 row, 1 item", lambda: _lodven.fpgrowth_from_csr(indptr, indices, 1, 1)),
        ("fpgrowth_from_csr, keywords", lambda: _lodven.fpgrowth_from_csr(indptr, indices, n_cols=1, min_count=1)),
        ("fpgrowth_from_dense, 1x1", lambda: _lodven.fpgrowth_from_dense(dense, 1)),
        ("fpgrowth_from_csr, n_cols=0 (early return)", lambda: _lodven.fpgrowth_from_csr(indptr, indices, 0, 1)),
    ]
    if hasattr(_lodven, "als_recommend_items"):
        uf = np.ones((1, 4), np.float32)
        itf = np.ones((2, 4), np.float32)
        ex_ptr = np.array([0, 0], np.int64)
        ex_idx = np.zeros(0, np.int32)
        cases.append(("als_recommend_items, 1 user, 2 items",
                      lambda: _lodven.als_recommend_items(uf, itf, 0, 2, ex_ptr, ex_idx)))

    base = None
    print(f"{'call':<48} {'ns/call':>9} {'vs numpy.add':>13}")
    for name, fn in cases:
        for _ in range(1000):
            fn()
        t = per_call(fn, args.calls)
        base = base or t
        print(f"{name:<48} {t:>9.0f} {t / base:>12.2f}x")


if __name__ == "__main__":
    main()
