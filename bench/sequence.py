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

Per model and thread count: the wall time of training (data loading and
model set-up excluded on both sides; each side runs its own number of epochs,
RecBole one by default, ours per OURS), NDCG@10 and hit rate@10 of the test
targets, and the peak RSS of the process. Both sides are ranked by one
evaluator: RecBole's full-sort scores are taken out of its model, moved from
its internal ids to ours, and go through the same top-10 selection and NDCG
as ours (`evaluate`); by default nothing is masked on either side.

SASRec and BERT4Rec: RecBole with the same width (64), layers (2), one
attention head, window (20) and one uniform negative per sample (BPR loss).
RecBole trains on every prefix of every sequence; ours is given the same
samples as sequences of their own (`prefixes`), since our fits train on the
first window of each sequence they get. LightGCN: RecBole's LightGCN with
64 factors and 2 layers; ours is scored, like RecBole's, with the propagated
embeddings (computed here from the returned layer-0 tables). FPMC: one epoch
of the same SGD step in NumPy (a Python loop over steps, one thread).

Each run is its own subprocess, with LODVEN_NUM_THREADS and torch's thread
count set to the same number. RecBole 1.2.1 predates NumPy 2 and SciPy 1.15:
the removed aliases it reads are put back before it is imported (see `recbole_shims`).

    python bench/sequence.py                     # full run (see bench/README.md)
    python bench/sequence.py --small             # smoke run
    python bench/sequence.py --threads 8 --models sasrec lightgcn
    python bench/sequence.py --users 2000 --items 1000 --epochs 0 --peer-epochs 0   # untrained
    python bench/sequence.py --no-prefixes --lightgcn-score base --mask train        # the old set-up
Run it with the benchmark virtualenv's interpreter (torch and recbole
installed) and PYTHONPATH pointing at a build directory that holds _lodven.
"""
import argparse
import atexit
import json
import math
import os
import pickle
import shutil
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


def top_from_scores(score_rows, n_users, n_items, exclude=None, k=10, block=2000):
    """The one ranking both sides go through. score_rows(b0, b1) gives the
    (b1 - b0, n_items) scores of users b0..b1-1 for item ids 1..n_items;
    exclude, when given, lists per user the ids masked to -inf. Returns
    the top-k ids per user, best first."""
    top = []
    for b in range(0, n_users, block):
        e = min(b + block, n_users)
        s = np.array(score_rows(b, e), dtype=np.float32, copy=True)
        s[~np.isfinite(s)] = -np.inf
        if exclude is not None:
            for j, u in enumerate(range(b, e)):
                s[j, np.asarray(exclude[u], np.int64) - 1] = -np.inf
        part = np.argpartition(-s, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(s, part, 1), axis=1, kind="stable")
        top.extend((np.take_along_axis(part, order, 1) + 1).tolist())
    return top


def evaluate(score_rows, seqs, n_items, mask):
    """NDCG@10 and HR@10 of the test targets (each sequence's last item)
    over all items, ranked by top_from_scores for both sides.

    mask "none" (the default) ranks every item. "train" masks every item the
    model was trained on (all before the validation item), so a test target
    the user had seen before cannot be hit. "peer" is RecBole's own rule for
    general models: every seen item is masked except the test target itself.
    That rule tells the ranking which seen item is the answer (about 31% of
    targets here are repeats), so its figures are not comparable with the
    other two; it is here to reproduce the numbers RecBole reports."""
    targets = [s[-1] for s in seqs]
    exclude = None
    if mask == "train":
        exclude = [s[:-2] for s in seqs]
    elif mask == "peer":
        exclude = [[i for i in s[:-1] if i != s[-1]] for s in seqs]
    top = top_from_scores(score_rows, len(seqs), n_items, exclude)
    return ndcg_hit(top, targets)


def peak_mb():
    """This process image's peak resident MiB so far (VmHWM; ru_maxrss would
    keep the parent's peak across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024
    return float("nan")


# ---------------------------------------------------------------------------
# Ours
# ---------------------------------------------------------------------------

F, LAYERS, WINDOW = 64, 2, 20


def mean_rep_scores(table, seqs, window, n_items):
    """Scores of sasrec_predict / bert4rec_predict: the mean item row of the
    last `window` tokens, dotted with every item row 1..n_items."""
    items = table[1:n_items + 1]

    def rows(b, e):
        rep = np.zeros((e - b, table.shape[1]), np.float32)
        for j, s in enumerate(seqs[b:e]):
            w = s[-window:] if window else []
            if w:
                rep[j] = table[np.asarray(w)].mean(0)
        return rep @ items.T
    return rows


def lightgcn_propagated(U, I, u_indptr, u_indices, layers):
    """The mean over layers 0..K of the normalised-adjacency propagation that
    LightGCN trains through (the fit returns layer 0, the base tables)."""
    import scipy.sparse as sp
    nu, ni = U.shape[0], I.shape[0]
    R = sp.csr_matrix((np.ones(len(u_indices), np.float32), u_indices, u_indptr), shape=(nu, ni))
    du, di = np.asarray(R.sum(1)).ravel(), np.asarray(R.sum(0)).ravel()
    ru = np.where(du > 0, 1 / np.sqrt(np.maximum(du, 1)), 0).astype(np.float32)
    ri = np.where(di > 0, 1 / np.sqrt(np.maximum(di, 1)), 0).astype(np.float32)
    A = sp.diags(ru) @ R @ sp.diags(ri)
    cu, ci, au, ai = U, I, U.copy(), I.copy()
    for _ in range(layers):
        cu, ci = A @ ci, A.T @ cu
        au += cu
        ai += ci
    return au / (layers + 1), ai / (layers + 1)


# Our settings per model: epochs, SGD/Adam learning rate, the predict window
# (max_seq of sasrec_predict / bert4rec_predict) and whether the sequence
# models train on every prefix. Chosen on the 2,000 x 1,000 set (see
# bench/README.md); each can be overridden on the command line.
OURS = {
    "sasrec": dict(epochs=3, lr=0.02, window=1, prefixes=True),
    "bert4rec": dict(epochs=1, lr=0.01, window=WINDOW, prefixes=True),
    "lightgcn": dict(epochs=10, lr=0.01),
    "fpmc": dict(epochs=5, lr=0.05),
}


def prefixes(train, width, seed=0):
    """RecBole's training samples as sequences of their own: every prefix of
    every training sequence that ends in a target (position 1 onwards), cut
    to its last `width` items, in one fixed shuffled order (RecBole shuffles
    its samples; ours would otherwise take a user's prefixes one after the
    other). The fits train on the FIRST window of each sequence they are
    given, so given whole histories they see one sample per user per epoch
    where RecBole sees one per position."""
    out = [t[max(0, j + 1 - width):j + 1] for t in train for j in range(1, len(t))]
    order = np.random.default_rng(seed).permutation(len(out))
    return [out[i] for i in order]


def run_ours(model, seqs, n_items, epochs, opts):
    import _lodven
    train = [s[:-2] for s in seqs]
    test_in = [s[:-1] for s in seqs]
    lr = opts.lr
    if model == "sasrec":
        if opts.prefixes:
            train = prefixes(train, WINDOW + 1)
        t = time.perf_counter()
        items, _ = _lodven.sasrec_fit(train, None, n_items, F, LAYERS, WINDOW, 0, lr, 1e-4,
                                      epochs, 1, False)
        secs = time.perf_counter() - t
        return secs, mean_rep_scores(items, test_in, opts.predict_window, n_items)
    if model == "bert4rec":
        if opts.prefixes:
            train = prefixes(train, WINDOW)
        t = time.perf_counter()
        items = _lodven.bert4rec_fit(train, n_items, F, LAYERS, WINDOW, 0.2, lr, 1e-4, epochs, 1, False)
        secs = time.perf_counter() - t
        toks = [s + [n_items + 1] for s in test_in]
        return secs, mean_rep_scores(items, toks, opts.predict_window, n_items)
    if model == "lightgcn":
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
                                    lr, 1e-4, 0.0, 0.2, 0.1, epochs, 1, False)
        secs = time.perf_counter() - t
        if opts.lightgcn_score == "propagated":
            U, I = lightgcn_propagated(U, I, u_indptr, u_indices, LAYERS)
        return secs, lambda b, e: U[b:e] @ I.T
    if model == "fpmc":
        nu = len(seqs)
        indptr = np.concatenate([[0], np.cumsum([len(s) for s in train])]).astype(np.int64)
        indices = np.array([i - 1 for s in train for i in s], np.int32)
        t = time.perf_counter()
        UI, IU, IP, PI, _ = _lodven.fpmc_fit(indptr, indices, None, nu, n_items, F, 0, lr, 1e-4,
                                             epochs, 1, False)
        secs = time.perf_counter() - t
        return secs, fpmc_scores(UI, IU, IP, PI, test_in)
    raise ValueError(model)


def fpmc_scores(UI, IU, IP, PI, test_in):
    last = np.array([s[-1] - 1 for s in test_in])
    return lambda b, e: UI[b:e] @ IU.T + PI[last[b:e]] @ IP.T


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


def run_recbole(model, seqs, n_items, epochs, threads, opts):
    import torch
    torch.set_num_threads(threads)
    recbole_shims()
    from recbole.config import Config
    from recbole.data import create_dataset, data_preparation
    from recbole.model.general_recommender import LightGCN
    from recbole.model.sequential_recommender import BERT4Rec, SASRec
    from recbole.trainer import Trainer

    root = tempfile.mkdtemp(prefix="lodven-recbole-")
    atexit.register(shutil.rmtree, root, ignore_errors=True)  # data, logs and checkpoints go with the run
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
    if opts.peer_lr:
        cfg.update(learning_rate=opts.peer_lr)
    config = Config(model=Model, dataset="synth", config_dict=cfg)
    dataset = create_dataset(config)
    train, _, test = data_preparation(config, dataset)
    net = Model(config, train.dataset)
    trainer = Trainer(config, net)
    t = time.perf_counter()
    for e in range(epochs):
        trainer._train_epoch(train, e, show_progress=False)
    secs = time.perf_counter() - t
    return secs, recbole_scores(net, test, dataset, model, len(seqs), n_items)


def recbole_scores(net, test, dataset, model, n_users, n_items):
    """RecBole's own full-sort scores, moved from its internal ids (0 is
    padding; tokens are remapped in order of appearance) to ours: row u is
    our user u, column j our item id j + 1."""
    import torch
    from recbole.data.interaction import Interaction
    item_tok = dataset.field2id_token["item_id"]
    col = np.zeros(n_items, np.int64)  # padding column for an item RecBole never saw
    for internal, tok in enumerate(item_tok):
        if internal:
            col[int(tok) - 1] = internal
    missing = np.ones(n_items, bool)
    missing[[int(tok) - 1 for tok in item_tok[1:]]] = False
    user_of = {int(tok): internal for internal, tok in enumerate(dataset.field2id_token["user_id"]) if internal}
    uid = dataset.uid_field
    if model == "lightgcn":
        def interactions(b, e):
            return Interaction({uid: torch.tensor([user_of[u] for u in range(b, e)])})
    else:
        data = test._dataset
        row_of = {int(u): r for r, u in enumerate(data.inter_feat[uid].numpy())}

        def interactions(b, e):
            inter = data[np.array([row_of[user_of[u]] for u in range(b, e)])]
            return test.transform(data, inter)
    net.eval()

    def rows(b, e):
        with torch.no_grad():
            s = net.full_sort_predict(interactions(b, e)).view(e - b, -1).numpy()
        s = s[:, col]
        s[:, missing] = -np.inf
        return s
    return rows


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
    return secs, fpmc_scores(UI, IU, IP, PI, [s[:-1] for s in seqs])


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------

def child(args):
    seqs, n_items = load_data(args.small, args.users, args.items)
    if args.impl == "ours":
        secs, scores = run_ours(args.model, seqs, n_items, args.epochs, args)
    elif args.model == "fpmc":
        secs, scores = run_numpy_fpmc(seqs, n_items, args.epochs)
    else:
        secs, scores = run_recbole(args.model, seqs, n_items, args.epochs, args.threads, args)
    # The peak of training (with the data and the model), before the
    # evaluator's score blocks of 2,000 users by every item add theirs.
    trained_mb = peak_mb()
    ndcg, hit = evaluate(scores, seqs, n_items, args.mask)
    print(json.dumps(dict(secs=secs, ndcg=ndcg, hit=hit, peak_mb=trained_mb)))


def run_child(model, impl, threads, epochs, args, settings=None):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads))
    cmd = [sys.executable, HERE, "--child", "--model", model, "--impl", impl, "--threads", str(threads),
           "--epochs", str(epochs), "--mask", args.mask] + (["--small"] if args.small else [])
    if args.users:
        cmd += ["--users", str(args.users), "--items", str(args.items)]
    if settings:
        cmd += ["--lr", str(settings["lr"]), "--lightgcn-score", args.lightgcn_score]
        if "window" in settings:
            cmd += ["--predict-window", str(settings["window"])]
        if settings.get("prefixes"):
            cmd += ["--prefixes"]
    if args.peer_lr:
        cmd += ["--peer-lr", str(args.peer_lr)]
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
    p.add_argument("--epochs", type=int, default=None, help="our training epochs (default per model)")
    p.add_argument("--peer-epochs", type=int, default=1)
    p.add_argument("--no-peer", action="store_true", help="ours only")
    p.add_argument("--users", type=int, default=None, help="with --items: another data size")
    p.add_argument("--items", type=int, default=None)
    p.add_argument("--mask", choices=["none", "train", "peer"], default="none",
                   help="items masked in the ranking, the same on both sides (see evaluate)")
    p.add_argument("--lr", type=float, default=None, help="our learning rate (default per model)")
    p.add_argument("--peer-lr", type=float, default=None, help="RecBole's learning rate (default its own)")
    p.add_argument("--predict-window", type=int, default=None, help="our predict max_seq (default per model)")
    p.add_argument("--prefixes", action=argparse.BooleanOptionalAction, default=None,
                   help="train our sequence models on every prefix (default: yes)")
    p.add_argument("--lightgcn-score", choices=["propagated", "base"], default="propagated",
                   help="score our LightGCN with propagated (default) or the returned layer-0 tables")
    p.add_argument("--child", action="store_true")
    p.add_argument("--model")
    p.add_argument("--impl")
    args = p.parse_args()
    if args.child:
        args.threads = args.threads[0]
        return child(args)
    load_data(args.small, args.users, args.items)
    print("| model | threads | epochs ours/peer | ours s | peer | peer s | time ratio | ours NDCG@10 "
          "| peer NDCG@10 | ours HR@10 | peer HR@10 | ours peak MB | peer peak MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for model in args.models:
        settings = dict(OURS[model])
        for key in ("epochs", "lr", "prefixes"):
            if getattr(args, key) is not None:
                settings[key] = getattr(args, key)
        if args.predict_window is not None:
            settings["window"] = args.predict_window
        epochs = settings["epochs"]
        peer = "NumPy (1 thread)" if model == "fpmc" else f"RecBole {model}"
        for threads in args.threads:
            ours = run_child(model, "ours", threads, epochs, args, settings)
            theirs = None
            if not args.no_peer and (model != "fpmc" or threads == args.threads[0]):
                theirs = run_child(model, "peer", threads, args.peer_epochs, args)
            if ours is None:
                continue
            if theirs is None:
                print(f"| {model} | {threads} | {epochs} | {ours['secs']:.3g} | {peer} | - | - | "
                      f"{ours['ndcg']:.4f} | - | {ours['hit']:.4f} | - | {ours['peak_mb']:.0f} | - |",
                      flush=True)
                continue
            # Total training time against total training time: each side runs
            # its own number of epochs (ours are cheap and learn less each).
            ratio = ours["secs"] / theirs["secs"] if theirs["secs"] > 0 else float("nan")
            print(f"| {model} | {threads} | {epochs}/{args.peer_epochs} | {ours['secs']:.3g} | {peer} | "
                  f"{theirs['secs']:.3g} | {ratio:.2g}x | {ours['ndcg']:.4f} | {theirs['ndcg']:.4f} | "
                  f"{ours['hit']:.4f} | {theirs['hit']:.4f} | {ours['peak_mb']:.0f} | "
                  f"{theirs['peak_mb']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
