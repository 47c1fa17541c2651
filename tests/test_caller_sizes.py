"""Counts a caller passes (n_cols, n_items, n_features ...) far beyond what the
data needs. Per-item tables of the CSR miners follow the largest id the data
holds, so a huge n_cols costs nothing; tables that could never be held
together are a MemoryError before any page of them is touched, instead of a
process the out-of-memory killer ends.

Each group of calls runs in a child interpreter, which reports its own peak
resident memory (VmHWM: it belongs to the process image, whereas ru_maxrss
keeps the parent's peak across fork and exec): what matters is real memory,
which an address-space limit would not show. Sizes that must be
refused are scaled to the machine (its memory plus swap), so a large machine
refuses them too instead of filling them."""
import json
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

# Peak resident memory a child may reach: the interpreter, NumPy and the
# module take a few tens of MB (more under AddressSanitizer); a table filled
# by mistake takes gigabytes.
PEAK_LIMIT_MB = 512
TIME_LIMIT_S = 60

PRELUDE = r"""
import json, os, sys, numpy as np, _lodven as m

def memory_and_swap():
    with open("/proc/meminfo") as f:
        kb = {line.split(":")[0]: int(line.split()[1]) for line in f}
    return (kb["MemTotal"] + kb.get("SwapTotal", 0)) * 1024

LIMIT = memory_and_swap()
i32 = lambda *v: np.array(v, np.int32)
i64 = lambda *v: np.array(v, np.int64)
f32 = lambda *v: np.array(v, np.float32)
out = {}

def outcome(f):
    try:
        r = f()
    except MemoryError as e:
        return ["MemoryError", str(e)]
    return ["ok", [a.tolist() for a in r] if isinstance(r, tuple) else None]

def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
"""


def run_child(body):
    """Runs PRELUDE + body in a child; returns (its JSON `out`, peak MB, seconds)."""
    with tempfile.TemporaryFile("w+") as stdout:
        t = time.monotonic()
        p = subprocess.run([sys.executable, "-c", PRELUDE + body +
                            "\nprint(json.dumps([out, peak_kb()]))\n"],
                           stdout=stdout, stderr=subprocess.PIPE, text=True)
        seconds = time.monotonic() - t
        stdout.seek(0)
        text = stdout.read()
    assert p.returncode == 0, p.stderr[-3000:]
    out, kb = json.loads(text.strip().splitlines()[-1])
    return out, kb / 1024, seconds


def check_cheap(peak_mb, seconds):
    assert peak_mb < PEAK_LIMIT_MB, f"the child's peak resident memory was {peak_mb:.0f} MB"
    assert seconds < TIME_LIMIT_S, f"the child took {seconds:.1f} s"


MINERS = ["fpgrowth", "eclat", "negfin", "lcm", "fin"]


def test_csr_miners_with_a_huge_n_cols_mine_the_data_alone():
    # Three transactions, ids 0..2 and a skipped -1; n_cols 2^31 (and 2^62)
    # must give what n_cols 3 gives, without tables of n_cols entries.
    out, peak, seconds = run_child(r"""
ip, ix = i32(0, 2, 5, 7), i32(0, 1, 0, 1, -1, 0, 2)
for name in %r:
    f = getattr(m, name + "_from_csr")
    out[name] = [outcome(lambda: f(ip, ix, n_cols, 2)) for n_cols in (3, 2**31, 2**62)]
""" % MINERS)
    check_cheap(peak, seconds)
    for name in MINERS:
        small, wide, widest = out[name]
        assert small[0] == "ok" and small[1][0], (name, small)
        assert wide == small and widest == small, name


def test_min_count_zero_still_ranks_every_id_below_n_cols():
    # Every id is frequent then, those absent from the data too: the CSR
    # result equals the dense one over all n_cols columns (max_len 2 keeps
    # the pairs of 40 items few).
    rows = [[0, 1], [0, 1], [0, 2]]
    n_cols = 40
    dense = np.zeros((3, n_cols), np.uint8)
    for r, items in enumerate(rows):
        dense[r, items] = 1
    ip = np.array([0, 2, 4, 6], np.int32)
    ix = np.array([x for r in rows for x in r], np.int32)
    import _lodven as m
    for name in MINERS:
        got = getattr(m, name + "_from_csr")(ip, ix, n_cols, 0, 2)
        want = getattr(m, name + "_from_dense")(dense, 0, 2)
        assert [a.tolist() for a in got] == [a.tolist() for a in want], name
        if name != "lcm":  # closed itemsets: the absent ids close into one set past max_len
            assert set(got[2].tolist()) == set(range(n_cols)), name


def test_tables_that_cannot_be_held_are_refused_before_they_are_filled():
    # Each size is at least 2^31 and large enough that the call's tables
    # together pass this machine's memory plus swap.
    out, peak, seconds = run_child(r"""
ip, ix = i32(0, 2, 4, 6), i32(0, 1, 0, 1, 0, 2)
ip64, d = i64(0, 2, 4, 6), f32(1, 1, 1, 1, 1, 1)
users, items = i32(0, 0, 1, 1, 2, 2), ix
big = max(2**31, LIMIT // 8)
calls = {
    # min_count 0: every one of n_cols ids is ranked (40 bytes each).
    "fpgrowth min_count 0": lambda: m.fpgrowth_from_csr(ip, ix, big, 0),
    "fin min_count 0": lambda: m.fin_from_csr(ip, ix, big, 0),
    # Factors (36 bytes per item with 8 factors) and the item-major copy.
    "als_fit_implicit": lambda: m.als_fit_implicit(ip64, ix, d, 3, big, 8, 0.1, 1.0, 1, 1, False),
    # Item factors, implicit factors, biases and list tables: 24 bytes per
    # item with one factor, in five tables of at most 8 bytes per item.
    "svdpp_fit": lambda: m.svdpp_fit(ip64, ix, d, 3, big, 1, 0.01, 0.02, 1, 1, False),
    # Two folds' item-major copies and the sort's item offsets.
    "cross_validate_generic": lambda: m.cross_validate_generic(
        "lightgcn", users, items, d, 3, big, [4], [0.1], [1], [1], [1.0], [False], [1], [3], [False], [0],
        ["none"], [False], [0.01], [1], 2, 2, "ndcg", 1, False),
    # Mean and components of 3 x n_features values.
    "KernIncrementalPCA": lambda: m.KernIncrementalPCA(3, big),
}
for name, call in calls.items():
    out[name] = outcome(call)
""")
    check_cheap(peak, seconds)
    for name, (kind, text) in out.items():
        assert kind == "MemoryError", (name, kind, text)
        assert text.startswith("memory allocation of ") and text.endswith(" bytes failed"), (name, text)
