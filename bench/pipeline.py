"""Batch retrieve-merge-rerank: _lodven's pipeline_batch_recommend against a
NumPy implementation of the same pipeline (per chunk of users: the score
matrix by one BLAS product, excluded items masked, argpartition to the
retrieve_k best, the two lists merged by the mean, reranked by a gathered
dot product, the top_k kept).

Problem (synthetic, fixed seed): n_users x 50,000 items, two retrievers of
64 and 32 factors, a reranker of 64 factors, retrieve_k 100, top_k 10, 20
excluded items per user. The full problem is 200,000 users (--users).

Each side runs in its own process at LODVEN_NUM_THREADS / OPENBLAS_NUM_THREADS
= 1, 2 and 8; agreement is the share of (user, item) pairs both return.

    python bench/pipeline.py                  # 200,000 users
    python bench/pipeline.py --users 20000    # a tenth
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

N_ITEMS, K1, K2, KR, RETRIEVE_K, TOP_K, N_EXCL = 50_000, 64, 32, 64, 100, 10, 20


def problem(n_users):
    rng = np.random.default_rng(12)
    f = lambda n, k: (rng.standard_normal((n, k)) / np.sqrt(k)).astype(np.float32)
    us, vs = [f(n_users, K1), f(n_users, K2)], [f(N_ITEMS, K1), f(N_ITEMS, K2)]
    ru, ri = f(n_users, KR), f(N_ITEMS, KR)
    ep = np.arange(0, N_EXCL * n_users + 1, N_EXCL, dtype=np.int64)
    ei = rng.integers(0, N_ITEMS, N_EXCL * n_users).astype(np.int32)
    return us, vs, ru, ri, ep, ei


def numpy_pipeline(us, vs, ru, ri, ep, ei, n_users, chunk=2048):
    users_out, items_out, scores_out = [], [], []
    excl = ei.reshape(n_users, N_EXCL)
    for c0 in range(0, n_users, chunk):
        c1 = min(n_users, c0 + chunk)
        rows = np.arange(c1 - c0)[:, None]
        got_i, got_s = [], []
        for U, V in zip(us, vs):
            s = U[c0:c1] @ V.T
            s[rows, excl[c0:c1]] = -np.inf
            top = np.argpartition(-s, RETRIEVE_K, axis=1)[:, :RETRIEVE_K]
            got_i.append(top)
            got_s.append(np.take_along_axis(s, top, axis=1))
        items = np.concatenate(got_i, axis=1)
        scores = np.concatenate(got_s, axis=1)
        o = np.argsort(items, axis=1, kind="stable")
        items = np.take_along_axis(items, o, axis=1)
        scores = np.take_along_axis(scores, o, axis=1)
        dup = np.zeros(items.shape, bool)
        dup[:, :-1] = items[:, 1:] == items[:, :-1]
        later = np.zeros(items.shape, bool)
        later[:, 1:] = dup[:, :-1]
        nxt = np.zeros_like(scores)
        nxt[:, :-1] = scores[:, 1:]
        merged = np.where(dup, (scores + nxt) / np.float32(2), scores)
        # rerank every merged item; the later copy of a pair is not an entry
        new = np.matmul(ri[items], ru[c0:c1][:, :, None])[:, :, 0]
        new[later] = -np.inf
        top = np.argpartition(-new, TOP_K, axis=1)[:, :TOP_K]
        ts = np.take_along_axis(new, top, axis=1)
        o = np.argsort(-ts, axis=1, kind="stable")
        items_out.append(np.take_along_axis(np.take_along_axis(items, top, axis=1), o, axis=1).ravel())
        scores_out.append(np.take_along_axis(ts, o, axis=1).ravel())
        users_out.append(np.repeat(np.arange(c0, c1, dtype=np.int32), TOP_K))
        del merged
    return np.concatenate(users_out), np.concatenate(items_out).astype(np.int32), np.concatenate(scores_out)


def child(side, n_users, out):
    us, vs, ru, ri, ep, ei = problem(n_users)
    t = time.perf_counter()
    if side == "ours":
        import _lodven
        r = _lodven.pipeline_batch_recommend(us, vs, n_users, [N_ITEMS] * 2, [K1, K2], TOP_K, RETRIEVE_K, 2,
                                             ep, ei, ru, ri, N_ITEMS, KR)
    else:
        r = numpy_pipeline(us, vs, ru, ri, ep, ei, n_users)
    seconds = time.perf_counter() - t
    np.savez(out, users=r[0], items=r[1])
    print(json.dumps({"seconds": seconds}))


def run(side, threads, n_users, out):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               OMP_NUM_THREADS=str(threads))
    res = subprocess.run([sys.executable, __file__, "--child", side, "--users", str(n_users), "--out", out],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(res.strip().splitlines()[-1])["seconds"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--out")
    ap.add_argument("--users", type=int, default=200_000)
    ap.add_argument("--threads", default="1,2,8")
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.users, a.out)
    tmp = f"/tmp/lodven-pipeline-bench-{os.getpid()}"
    print(f"{'threads':>7} {'users':>7} {'ours s':>8} {'numpy s':>8} {'ratio':>6} {'agreement':>9}")
    for threads in [int(t) for t in a.threads.split(",")]:
        ours = min(run("ours", threads, a.users, tmp + "-ours.npz") for _ in range(a.repeat))
        peer = min(run("numpy", threads, a.users, tmp + "-numpy.npz") for _ in range(a.repeat))
        x, y = np.load(tmp + "-ours.npz"), np.load(tmp + "-numpy.npz")
        pairs = lambda z: set(zip(z["users"].tolist(), z["items"].tolist()))
        agree = len(pairs(x) & pairs(y)) / max(1, len(pairs(y)))
        print(f"{threads:>7} {a.users:>7} {ours:>8.2f} {peer:>8.2f} {ours / peer:>6.2f} {agree:>9.4f}", flush=True)
    for s in ("-ours.npz", "-numpy.npz"):
        if os.path.exists(tmp + s):
            os.remove(tmp + s)


if __name__ == "__main__":
    main()
