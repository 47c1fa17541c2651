#!/usr/bin/env python3
"""Sequence and graph recommenders: _lodven against RecBole (PyTorch, CPU).

Data: a synthetic next-item set (fixed seed): 50,000 users, 20,000 items in
200 groups of 100. Each user keeps to one group (a taste) and walks it as a
Markov chain: with probability 0.6 the next item is the current item's fixed
successor in the group, otherwise an item of the group drawn by a Zipf-like
popularity. Sequences hold 10 to 50 items, so order matters. Leave-last-out:
the last item is the test target, the second-to-last the validation target;
training sees the rest (RecBole's "LS valid_and_test" split on the same
timestamps), and the test ranking reads the sequence without its last item.

Per model and thread count: the wall time of a fixed number of training
epochs (data loading and model set-up excluded on both sides), NDCG@10 and
hit rate@10 of the test targets over all items, and the peak RSS of the
process. SASRec and BERT4Rec: RecBole with the same width (64), layers (2),
one attention head, window (20) and one uniform negative per sample (BPR
loss); sequential models are ranked without masking seen items on both
sides. LightGCN: RecBole's LightGCN with 64 factors and 2 layers; general
models are ranked with the training items masked on both sides. FPMC: one
epoch of the same SGD step in NumPy (a Python loop over steps, one thread).

Each run is its own subprocess, with LODVEN_NUM_THREADS and torch's thread
count set to the same number. RecBole 1.2.1 predates NumPy 2 and SciPy 1.15:
the removed aliases it reads are put back before it is imported (see `recbole_shims`).

    python bench/sequence.py                     # full run (see bench/README.md)
    python bench/sequence.py --small             # smoke run
    python bench/sequence.py --threads 8 --models sasrec lightgcn
Run it with the benchmark virtualenv's interpreter (torch and recbole
installed) and PYTHONPATH pointing at a build directory that holds _lodven.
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

import numpy as np

HERE = os.path.abspath(__file__)
CACHE = "/tmp/lodven-seq-bench-{}.pkl"


# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

def markov_taste(n_users, n_items, group_size=100, min_len=10, max_len=50, seed=0):
    rng = np.random.default_rng(seed)
    n_groups = n_items // group_size
    successor = np.array([rng.permutation(group_size) for _ in range(n_groups)])
    w = 1.0 / np.arange(1, group_size + 1) ** 0.8
    w /= w.sum()
    lens = rng.integers(min_len, max_len + 1, n_users)
    groups = rng.integers(0, n_groups, n_users)
    seqs = []
    for u in range(n_users):
        g, L = groups[u], lens[u]
        cur = rng.choice(group_size, p=w)
        jumps = rng.random(L) < 0.4
        rnd = rng.choice(group_size, size=L, p=w)
        s = []
        for t in range(L):
            s.append(int(g * group_size + cur + 1))  # ids 1 .. n_items
            cur = rnd[t] if jumps[t] else successor[g, cur]
        seqs.append(s)
    return seqs


def load_data(small, users=None, items=None):
    n_users, n_items = (5000, 2000) if small else (50000, 20000)
    if users:
        n_users, n_items = users, items
    path = CACHE.format(f"{n_users}x{n_items}")
    if not os.path.exists(path):
        seqs = markov_taste(n_users, n_items)
        with open(path, "wb") as f:
            pickle.dump((seqs, n_items), f)
    with open(path, "rb") as f:
        return pickle.load(f)


def ndcg_hit(top, targets):
    ndcg = hit = 0.0
    for row, t in zip(top, targets):
        hits = np.nonzero(np.asarray(row) == t)[0]
        if hits.size:
            hit += 1
            ndcg += 1.0 / math.log2(hits[0] + 2)
    return ndcg / len(targets), hit / len(targets)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# ---------------------------------------------------------------------------
# Ours
# ---------------------------------------------------------------------------

F, LAYERS, WINDOW = 64, 2, 20


def run_ours(model, seqs, n_items, epochs):
    import _lodven
    train = [s[:-2] for s in seqs]
    test_in = [s[:-1] for s in seqs]
    targets = [s[-1] for s in seqs]
    if model == "sasrec":
        t = time.perf_counter()
        items, _ = _lodven.sasrec_fit(train, None, n_items, F, LAYERS, WINDOW, 0, 0.05, 1e-4, epochs, 1, False)
        secs = time.perf_counter() - t
        # The last item alone represents the sequence best on Markov data.
        top = _lodven.sasrec_predict(items, None, test_in, None, 1, 0, False, n_items, 10)[0]
    elif model == "bert4rec":
        t = time.perf_counter()
        items = _lodven.bert4rec_fit(train, n_items, F, LAYERS, WINDOW, 0.2, 0.05, 1e-4, epochs, 1, False)
        secs = time.perf_counter() - t
        top = _lodven.bert4rec_predict(items, test_in, 2, False, n_items, 10)[0]
    elif model == "lightgcn":
        nu = len(seqs)
        rows = [np.unique(np.array(s, np.int64) - 1) for s in train]
        u_indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
        u_indices = np.concatenate(rows).astype(np.int32)
        users = np.repeat(np.arange(nu), np.diff(u_indptr))
        order = np.lexsort((users, u_indices))
        i_indptr = np.concatenate([[0], np.cumsum(np.bincount(u_indices, minlength=n_items))]).astype(np.int64)
        i_indices = users[order].astype(np.int32)
        t = time.perf_counter()
        U, I = _lodven.lightgcn_fit(u_indptr, u_indices, i_indptr, i_indices, nu, n_items, F, LAYERS,
                                    0.01, 1e-4, 0.0, 0.2, 0.1, epochs, 1, False)
        secs = time.perf_counter() - t
        top = []
        for b in range(0, nu, 2000):
            s = U[b:b + 2000] @ I.T
            for j, u in enumerate(range(b, min(b + 2000, nu))):
                s[j, np.array(test_in[u]) - 1] = -np.inf  # training and validation items masked
            top.extend((np.argsort(-s, axis=1)[:, :10] + 1).tolist())
    elif model == "fpmc":
        nu = len(seqs)
        indptr = np.concatenate([[0], np.cumsum([len(s) for s in train])]).astype(np.int64)
        indices = np.array([i - 1 for s in train for i in s], np.int32)
        t = time.perf_counter()
        UI, IU, IP, PI, _ = _lodven.fpmc_fit(indptr, indices, None, nu, n_items, F, 0, 0.05, 1e-4, epochs, 1, False)
        secs = time.perf_counter() - t
        top = fpmc_top(UI, IU, IP, PI, test_in)
    return secs, ndcg_hit(top, targets)


def fpmc_top(UI, IU, IP, PI, test_in):
    top = []
    last = np.array([s[-1] - 1 for s in test_in])
    for b in range(0, len(test_in), 2000):
        s = UI[b:b + 2000] @ IU.T + PI[last[b:b + 2000]] @ IP.T
        top.extend((np.argsort(-s, axis=1)[:, :10] + 1).tolist())
    return top


# ---------------------------------------------------------------------------
# Peers
# ---------------------------------------------------------------------------

def recbole_shims():
    """RecBole 1.2.1 reads aliases that NumPy 2 and SciPy 1.15 removed."""
    for name, value in (("float_", np.float64), ("complex_", np.complex128), ("unicode_", np.str_),
                        ("NaN", np.nan), ("Inf", np.inf)):
        if not hasattr(np, name):
            setattr(np, name, value)
    import scipy.sparse as sp
    if not hasattr(sp.dok_matrix, "_update"):
        sp.dok_matrix._update = lambda self, d: self._dict.update(d)


def run_recbole(model, seqs, n_items, epochs, threads):
    import torch
    torch.set_num_threads(threads)
    recbole_shims()
    from recbole.config import Config
    from recbole.data import create_dataset, data_preparation
    from recbole.model.general_recommender import LightGCN
    from recbole.model.sequential_recommender import BERT4Rec, SASRec
    from recbole.trainer import Trainer

    root = tempfile.mkdtemp(prefix="lodven-recbole-")
    os.chdir(root)  # RecBole writes log_tensorboard/ into the working directory
    os.makedirs(os.path.join(root, "synth"))
    with open(os.path.join(root, "synth", "synth.inter"), "w") as f:
        f.write("user_id:token\titem_id:token\ttimestamp:float\n")
        for u, s in enumerate(seqs):
            f.write("".join(f"{u}\t{i}\t{t}\n" for t, i in enumerate(s)))
    cfg = dict(data_path=root, epochs=epochs, train_batch_size=2048, eval_batch_size=4096,
               device="cpu", use_gpu=False, seed=1, reproducibility=True, state="WARNING",
               show_progress=False, save_dataset=False, save_dataloaders=False,
               checkpoint_dir=os.path.join(root, "ckpt"), log_wandb=False,
               load_col={"inter": ["user_id", "item_id", "timestamp"]},
               eval_args={"split": {"LS": "valid_and_test"}, "order": "TO", "mode": "full",
                          "group_by": "user"},
               metrics=["NDCG", "Hit"], topk=[10], valid_metric="NDCG@10",
               embedding_size=F, hidden_size=F, inner_size=4 * F, n_layers=LAYERS, n_heads=1,
               MAX_ITEM_LIST_LENGTH=WINDOW, loss_type="BPR",
               train_neg_sample_args={"distribution": "uniform", "sample_num": 1})
    Model = {"sasrec": SASRec, "bert4rec": BERT4Rec, "lightgcn": LightGCN}[model]
    if model == "bert4rec":
        cfg.update(mask_ratio=0.2, train_neg_sample_args=None)
    config = Config(model=Model, dataset="synth", config_dict=cfg)
    dataset = create_dataset(config)
    train, _, test = data_preparation(config, dataset)
    net = Model(config, train.dataset)
    trainer = Trainer(config, net)
    t = time.perf_counter()
    for e in range(epochs):
        trainer._train_epoch(train, e, show_progress=False)
    secs = time.perf_counter() - t
    res = trainer.evaluate(test, load_best_model=False, show_progress=False)
    return secs, (float(res["ndcg@10"]), float(res["hit@10"]))


def run_numpy_fpmc(seqs, n_items, epochs):
    """The FPMC step of _lodven in NumPy: one sampled transition and one
    negative per step, n_transitions + 1 steps per epoch (one task)."""
    rng = np.random.default_rng(1)
    train = [np.array(s[:-2]) - 1 for s in seqs]
    nu = len(seqs)
    tables = [((rng.random((n, F)) * 2 - 1) * 0.01).astype(np.float32) for n in (nu, n_items, n_items, n_items)]
    UI, IU, IP, PI = tables
    lr, reg = np.float32(0.05), np.float32(1e-4)
    n_trans = sum(max(len(s) - 1, 0) for s in train)
    t = time.perf_counter()
    for _ in range(epochs):
        us = rng.integers(0, nu, n_trans + 1)
        for u in us:
            row = train[u]
            if len(row) < 2:
                continue
            p = rng.integers(0, len(row) - 1)
            prev, nxt = row[p], row[p + 1]
            neg = rng.integers(0, n_items)
            r = 0
            while r < 10 and neg in row:
                neg = rng.integers(0, n_items)
                r += 1
            d = UI[u] @ (IU[nxt] - IU[neg]) + PI[prev] @ (IP[nxt] - IP[neg])
            a = np.float32(1) - (np.float32(0.5) * d / (1 + abs(d)) + np.float32(0.5))
            u_k, n_k, g_k, q_k, h_k, p_k = UI[u].copy(), IU[nxt].copy(), IU[neg].copy(), IP[nxt].copy(), IP[neg].copy(), PI[prev].copy()
            UI[u] += lr * (a * (n_k - g_k) - reg * u_k)
            IU[nxt] += lr * (a * u_k - reg * n_k)
            IU[neg] += lr * (-a * u_k - reg * g_k)
            PI[prev] += lr * (a * (q_k - h_k) - reg * p_k)
            IP[nxt] += lr * (a * p_k - reg * q_k)
            IP[neg] += lr * (-a * p_k - reg * h_k)
    secs = time.perf_counter() - t
    return secs, ndcg_hit(fpmc_top(UI, IU, IP, PI, [s[:-1] for s in seqs]), [s[-1] for s in seqs])


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def child(args):
    seqs, n_items = load_data(args.small, args.users, args.items)
    if args.impl == "ours":
        secs, (ndcg, hit) = run_ours(args.model, seqs, n_items, args.epochs)
    elif args.model == "fpmc":
        secs, (ndcg, hit) = run_numpy_fpmc(seqs, n_items, args.epochs)
    else:
        secs, (ndcg, hit) = run_recbole(args.model, seqs, n_items, args.epochs, args.threads)
    print(json.dumps(dict(secs=secs, ndcg=ndcg, hit=hit, peak_mb=peak_mb())))


def run_child(model, impl, threads, epochs, small, size=()):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    cmd = [sys.executable, HERE, "--child", "--model", model, "--impl", impl, "--threads", str(threads),
           "--epochs", str(epochs)] + (["--small"] if small else []) + list(size)
    out = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-3000:])
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--small", action="store_true")
    p.add_argument("--models", nargs="+", default=["sasrec", "bert4rec", "lightgcn", "fpmc"])
    p.add_argument("--threads", nargs="+", type=int, default=[1, 2, 8])
    p.add_argument("--epochs", type=int, default=None, help="training epochs (default per model)")
    p.add_argument("--peer-epochs", type=int, default=None)
    p.add_argument("--users", type=int, default=None, help="with --items: another data size")
    p.add_argument("--items", type=int, default=None)
    p.add_argument("--child", action="store_true")
    p.add_argument("--model")
    p.add_argument("--impl")
    args = p.parse_args()
    if args.child:
        args.threads = args.threads[0]
        return child(args)
    load_data(args.small, args.users, args.items)
    size = ("--users", str(args.users), "--items", str(args.items)) if args.users else ()
    default_epochs = {"sasrec": 5, "bert4rec": 5, "lightgcn": 5, "fpmc": 5}
    print("| model | threads | epochs | ours s | peer | peer s | time ratio | ours NDCG@10 | peer NDCG@10 "
          "| ours HR@10 | peer HR@10 | ours peak MB | peer peak MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for model in args.models:
        epochs = args.epochs or default_epochs[model]
        peer_epochs = args.peer_epochs or (1 if model == "fpmc" else epochs)
        peer = "NumPy (1 thread)" if model == "fpmc" else f"RecBole {model}"
        for threads in args.threads:
            ours = run_child(model, "ours", threads, epochs, args.small, size)
            theirs = run_child(model, "peer", threads, peer_epochs, args.small, size) \
                if model != "fpmc" or threads == args.threads[0] else None
            if ours is None:
                continue
            ours_per_epoch = ours["secs"] / epochs
            if theirs is None:
                print(f"| {model} | {threads} | {epochs} | {ours['secs']:.3g} | {peer} | - | - | "
                      f"{ours['ndcg']:.4f} | - | {ours['hit']:.4f} | - | {ours['peak_mb']:.0f} | - |")
                continue
            ratio = ours_per_epoch / (theirs["secs"] / peer_epochs)
            print(f"| {model} | {threads} | {epochs}/{peer_epochs} | {ours['secs']:.3g} | {peer} | "
                  f"{theirs['secs']:.3g} | {ratio:.2g}x | {ours['ndcg']:.4f} | {theirs['ndcg']:.4f} | "
                  f"{ours['hit']:.4f} | {theirs['hit']:.4f} | {ours['peak_mb']:.0f} | "
                  f"{theirs['peak_mb']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
