"""NumPy twins of the sequence and graph recommenders, written from their
formulas: the seeded generator and Gaussian tables, the transformer encoder,
one epoch of FPMC, SASRec, BERT4Rec and LightGCN with one pool thread, and
the sequence models' prediction. All arithmetic is float32 where the models
compute in float32; products go through NumPy, so sums may be ordered
differently and the tests compare with a tolerance."""
import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np

from helpers import F32, XorShift64, uniform_f32


def gaussian_vector(n, seed, scale):
    rng = XorShift64(seed)
    u1 = np.empty(n, F32)
    u2 = np.empty(n, F32)
    for k in range(n):
        u1[k] = rng.unit_f32()
        u2[k] = rng.unit_f32()
    a = u1 * F32(0.99999988) + F32(1e-7)
    b = u2 * F32(6.2831855)
    return (np.sqrt(np.log(a) * F32(-2.0)) * np.cos(b)) * F32(scale)


def uniform_table(rows, cols, seed, scale):
    return uniform_f32(rows * cols, seed, scale).reshape(rows, cols)


def day_gap_bucket(later, earlier, steps):
    gap = max(later - earlier, 0)
    return min(steps - 1, math.floor(gap / 86400.0))


def call_in_subprocess(name, *args, threads=1):
    """_lodven.<name>(*args) in a fresh interpreter with the given pool size."""
    code = f"""
        import pickle, sys, _lodven
        args = pickle.loads(bytes.fromhex(sys.stdin.readline()))
        out = getattr(_lodven, {name!r})(*args)
        sys.stdout.write(pickle.dumps(out).hex())
    """
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads))
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=pickle.dumps(args).hex(),
                         capture_output=True, text=True, env=env, timeout=300)
    assert res.returncode == 0, res.stderr
    return pickle.loads(bytes.fromhex(res.stdout))


# --------------------------------------------------------------------------
# Encoder
# --------------------------------------------------------------------------

class Encoder:
    def __init__(self, rows, f, n_layers, max_seq, seed, time_rows=None):
        s = F32(np.sqrt(F32(1.0) / F32(f))) if f else F32(np.inf)
        self.f = f
        self.item = gaussian_vector(rows * f, seed + 1, s).reshape(rows, f)
        self.pos = gaussian_vector(max_seq * f, seed + 3, s).reshape(max_seq, f)
        self.time = (gaussian_vector(time_rows * f, seed + 100, s).reshape(time_rows, f)
                     if time_rows is not None else None)
        self.layers = []
        base = seed + 3
        for l in range(n_layers):
            L = {
                "wq": gaussian_vector(f * f, base + 10 * l + 13, s).reshape(f, f),
                "wk": gaussian_vector(f * f, base + 20 * l + 27, s).reshape(f, f),
                "wv": gaussian_vector(f * f, base + 30 * l + 42, s).reshape(f, f),
                "w1": gaussian_vector(4 * f * f, base + 40 * l + 58, s).reshape(f, 4 * f),
            }
            base = base + 50 * l + 75
            L["w2"] = gaussian_vector(4 * f * f, base, s).reshape(4 * f, f)
            self.layers.append(L)

    def forward(self, tokens, causal, time_rows=None):
        n, f = len(tokens), self.f
        x = self.item[tokens] + self.pos[n - 1 - np.arange(n)]
        if time_rows is not None:
            x = x + self.time[time_rows]
        c = F32(F32(f) ** F32(-0.5))
        for L in self.layers:
            q, k, v = x @ L["wq"], x @ L["wk"], x @ L["wv"]
            s = (q @ k.T) * c
            if causal:
                s[np.triu(np.ones((n, n), bool), 1)] = -np.inf
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s = s / s.sum(axis=1, keepdims=True)
            h1 = layer_norm(x + s @ v)
            u = np.maximum(h1 @ L["w1"], F32(0.0))
            x = layer_norm(h1 + u @ L["w2"])
        return x.astype(F32)


def layer_norm(x):
    mean = x.mean(axis=1, keepdims=True, dtype=F32)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True, dtype=F32)
    return ((x - mean) / np.sqrt(var + F32(1e-8))).astype(F32)


def sample_negative(rng, n_items, history):
    neg = rng.next_u64() % n_items + 1
    r = 0
    while r < 5 and neg in history:
        neg = rng.next_u64() % n_items + 1
        r += 1
    return neg


def pair_step(E, t, neg, h, lr, lam, extra_rows):
    """The (target, negative) SGD step; returns the loss."""
    d = F32(np.dot(E[t], h)) - F32(np.dot(E[neg], h))
    loss = np.log(np.exp(-d) + F32(1.0))
    g = F32(1.0) / (np.exp(d) + F32(1.0))
    a, b = E[t].copy(), E[neg].copy()
    E[t] = a - lr * (lam * a - h * g)
    E[neg] = b - lr * (lam * b + h * g)
    for table, row in extra_rows:
        table[row] += lr * ((a - b) * g)
    return float(loss)


def decayed(lr, e):
    return F32(lr) / (F32(e) * F32(0.01) + F32(1.0))


def sasrec_reference(seqs, ts, n_items, f, n_layers, max_seq, mts, lr, lam, iters, seed):
    time_on = mts > 0 and ts is not None
    enc = Encoder(n_items + 1, f, n_layers, max_seq, seed, mts if time_on else None)
    losses = []
    for e in range(iters):
        lr_e, total, count = decayed(lr, e), 0.0, 0
        for i, seq in enumerate(seqs):
            if len(seq) < 2:
                continue
            w = min(max_seq + 1, len(seq))
            rng = XorShift64(seed + 131 * i + 997 * e)
            neg = sample_negative(rng, n_items, set(seq))
            if w <= 1:
                continue
            rows = None
            extra = [(enc.pos, min(max_seq - 1, w - 2))]
            if time_on and f > 0:
                rows = [day_gap_bucket(ts[i][w - 1], ts[i][p], mts) for p in range(w - 1)]
                extra.append((enc.time, day_gap_bucket(ts[i][w - 1], ts[i][w - 2], mts)))
            h = enc.forward(list(seq[:w - 1]), True, rows)[-1]
            total += pair_step(enc.item, seq[w - 1], neg, h, lr_e, F32(lam), extra)
            count += 1
        losses.append(total / max(count, 1))
    return enc, losses


def bert4rec_reference(seqs, n_items, f, n_layers, max_seq, mask_prob, lr, lam, iters, seed):
    enc = Encoder(n_items + 2, f, n_layers, max_seq, seed)
    losses = []
    for e in range(iters):
        lr_e, total, count = decayed(lr, e), 0.0, 0
        for i, seq in enumerate(seqs):
            if len(seq) < 2:
                continue
            rng = XorShift64(seed + 131 * i + 997 * e)
            n = min(max_seq, len(seq))
            if n == 0:
                continue
            tokens, samples = list(seq[:n]), []
            for p in range(n):
                if p == n - 1 or F32(mask_prob) > rng.unit_f32():
                    tokens[p] = n_items + 1
                    samples.append((p, seq[p], sample_negative(rng, n_items, set(seq))))
            out = enc.forward(tokens, False)
            for p, t, neg in samples:
                r = min(max_seq - 1, len(seq) - 1 - p)
                total += pair_step(enc.item, t, neg, out[p], lr_e, F32(lam), [(enc.pos, r)])
                count += 1
        losses.append(total / max(count, 1))
    return enc, losses


def fast_sigmoid(x):
    return F32(0.5) * x / (F32(1.0) + abs(x)) + F32(0.5)


def fpmc_reference(indptr, indices, ts, nu, ni, f, mts, lr, reg, iters, seed):
    """One pool thread: one task per epoch of n_transitions + 1 steps."""
    UI = uniform_table(nu, f, seed, 0.01)
    IU = uniform_table(ni, f, seed + 1, 0.01)
    IP = uniform_table(ni, f, seed + 2, 0.01)
    PI = uniform_table(ni, f, seed + 3, 0.01)
    TF = uniform_table(mts, f, seed + 4, 0.01) if (mts > 0 and ts is not None and f > 0) else None
    lr, reg = F32(lr), F32(reg)
    n_trans = sum(max(int(indptr[u + 1] - indptr[u]) - 1, 0) for u in range(nu))
    for e in range(iters):
        rng = XorShift64(seed + e)
        for _ in range(n_trans + 1):
            u = rng.next_below(nu)
            s0, s1 = int(indptr[u]), int(indptr[u + 1])
            row = [int(x) for x in indices[s0:s1]]
            if len(row) < 2:
                continue
            p = rng.next_below(len(row) - 1)
            prev, nxt = row[p], row[p + 1]
            b = day_gap_bucket(int(ts[s0 + p + 1]), int(ts[s0 + p]), mts) if TF is not None else None
            neg = rng.next_below(ni)
            r = 0
            while r < 10 and neg in row:
                neg = rng.next_below(ni)
                r += 1
            xp = F32(np.dot(UI[u], IU[nxt])) + F32(np.dot(IP[nxt], PI[prev]))
            xn = F32(np.dot(UI[u], IU[neg])) + F32(np.dot(IP[neg], PI[prev]))
            if TF is not None:
                xp = xp + F32(np.dot(IP[nxt], TF[b]))
                xn = xn + F32(np.dot(IP[neg], TF[b]))
            a = F32(1.0) - fast_sigmoid(F32(xp - xn))
            uk, nk, gk, qk, hk, pk = (UI[u].copy(), IU[nxt].copy(), IU[neg].copy(), IP[nxt].copy(),
                                      IP[neg].copy(), PI[prev].copy())
            ck = pk + TF[b] if TF is not None else pk
            UI[u] += lr * (a * (nk - gk) - reg * uk)
            IU[nxt] += lr * (a * uk - reg * nk)
            IU[neg] += lr * (-a * uk - reg * gk)
            if TF is not None:
                tk = TF[b].copy()
                TF[b] += lr * (a * (qk - hk) - reg * tk)
            PI[prev] += lr * (a * (qk - hk) - reg * pk)
            IP[nxt] += lr * (a * ck - reg * qk)
            IP[neg] += lr * (-a * ck - reg * hk)
    return UI, IU, IP, PI, TF


# --------------------------------------------------------------------------
# Prediction
# --------------------------------------------------------------------------

def sequence_predict_reference(E, T, seqs, ts, max_seq, mts, exclude_seen, n_items, k, mask):
    """Per sequence: the candidate ids and scores (descending score)."""
    out = []
    for r, seq in enumerate(seqs):
        rep, count = np.zeros(E.shape[1], F32), 0
        toks = list(seq) + ([n_items + 1] if mask else [])
        win = toks[len(toks) - min(max_seq, len(toks)):]
        hi = n_items + 1 if mask else n_items
        tslice = None
        if ts is not None and T is not None and mts > 0 and not mask:
            lst = ts[r]
            tslice = lst[len(lst) - min(max_seq, len(lst)):]
        for l, t in enumerate(win):
            if not 1 <= t <= hi:
                continue
            count += 1
            rep = rep + E[t]
            if tslice is not None:
                rep = rep + T[day_gap_bucket(tslice[-1], tslice[l], mts)]
        if count:
            rep = rep * (F32(1.0) / F32(count))
        excl = {t for t in seq if 1 <= t <= n_items} if exclude_seen else set()
        cand = [i for i in range(1, n_items + 1) if i not in excl]
        scores = (E[cand] @ rep).astype(F32) if cand else np.zeros(0, F32)
        order = np.argsort(-scores, kind="stable")[:k]
        out.append((np.array(cand, np.int64)[order], scores[order]))
    return out


# --------------------------------------------------------------------------
# LightGCN
# --------------------------------------------------------------------------

def norm_adjacency(u_indptr, u_indices, nu, ni):
    R = np.zeros((nu, ni), np.float64)
    for u in range(nu):
        R[u, u_indices[u_indptr[u]:u_indptr[u + 1]]] = 1.0
    du, di = R.sum(1), R.sum(0)
    ru = np.where(du > 0, 1 / np.sqrt(np.maximum(du, 1)), 0)
    ri = np.where(di > 0, 1 / np.sqrt(np.maximum(di, 1)), 0)
    return ru[:, None] * R * ri[None, :]


def propagate(A, U, I, K):
    acc_u, acc_i, cu, ci = U.astype(np.float64), I.astype(np.float64), U.astype(np.float64), I.astype(np.float64)
    for _ in range(K):
        cu, ci = A @ ci, A.T @ cu
        acc_u, acc_i = acc_u + cu, acc_i + ci
    return acc_u / (K + 1), acc_i / (K + 1)


def drop_edges(u_indptr, u_indices, nu, ratio, seed):
    rng = XorShift64(seed)
    ptr, idx = [0], []
    for u in range(nu):
        for j in range(u_indptr[u], u_indptr[u + 1]):
            if F32(ratio) <= rng.unit_f32():
                idx.append(int(u_indices[j]))
        ptr.append(len(idx))
    return np.array(ptr), np.array(idx, np.int64)


def info_nce(z1, z2, temp):
    """Loss and gradients over batches of 512 rows."""
    g1, g2, loss = np.zeros_like(z1), np.zeros_like(z2), 0.0
    for b0 in range(0, z1.shape[0], 512):
        a, b = z1[b0:b0 + 512], z2[b0:b0 + 512]
        s = a @ b.T / temp
        s = s - s.max(axis=1, keepdims=True)
        p = np.exp(s) / np.exp(s).sum(axis=1, keepdims=True)
        loss += float(-np.log(np.diag(p)).sum())
        G = (p - np.eye(len(a))) / temp
        g1[b0:b0 + 512] = G @ b
        g2[b0:b0 + 512] = G.T @ a
    return g1, loss, g2


def lightgcn_reference(u_indptr, u_indices, nu, ni, f, K, lr, lam, ssl_ratio, ssl_temp, ssl_weight,
                       iters, seed):
    """One pool thread (one BPR chunk); float64 arithmetic."""
    scale = F32(np.sqrt(F32(1.0) / F32(f))) * F32(0.1)
    U = uniform_table(nu, f, seed, scale).astype(np.float64)
    I = uniform_table(ni, f, seed + 1, scale).astype(np.float64)
    mU, vU, mI, vI = (np.zeros_like(U), np.zeros_like(U), np.zeros_like(I), np.zeros_like(I))
    A = norm_adjacency(u_indptr, u_indices, nu, ni)
    rows = [list(u_indices[u_indptr[u]:u_indptr[u + 1]]) for u in range(nu)]
    losses = []
    for e in range(iters):
        Pu, Pi = propagate(A, U, I, K)
        rng = XorShift64(seed + e)
        Gu, Gi, bpr = np.zeros_like(U), np.zeros_like(I), 0.0
        for u in range(nu):
            if not rows[u]:
                continue
            pos = rows[u][rng.next_below(len(rows[u]))]
            neg = rng.next_below(ni)
            r = 0
            while r < 10 and neg in rows[u]:
                neg = rng.next_below(ni)
                r += 1
            d = Pu[u] @ Pi[pos] - Pu[u] @ Pi[neg]
            bpr += math.log1p(math.exp(-d)) if d >= 0 else math.log1p(math.exp(d)) - d
            w = 1 / (1 + math.exp(-d)) - 1
            Gu[u] += (Pi[pos] - Pi[neg]) * w
            Gi[pos] += Pu[u] * w
            Gi[neg] -= Pu[u] * w
        SU, SI, ssl = 0.0, 0.0, 0.0
        if ssl_ratio > 0 and ssl_weight > 0:
            views = [drop_edges(u_indptr, u_indices, nu, ssl_ratio, seed + m * e) for m in (3, 7)]
            As = [norm_adjacency(p, x, nu, ni) for p, x in views]
            P1, P2 = (propagate(Av, U, I, K) for Av in As)
            g1u, lu, g2u = info_nce(P1[0], P2[0], ssl_temp)
            g1i, li, g2i = info_nce(P1[1], P2[1], ssl_temp)
            ssl = (lu + li) * ssl_weight
            B1 = propagate(As[0], g1u, g1i, K)
            B2 = propagate(As[1], g2u, g2i, K)
            SU, SI = (B1[0] + B2[0]) * ssl_weight, (B1[1] + B2[1]) * ssl_weight
        Bu, Bi = propagate(A, Gu, Gi, K)
        t = e + 1
        step = math.sqrt(1 - 0.999 ** t) * lr / (1 - 0.9 ** t)
        for theta, m, v, g in ((U, mU, vU, lam * U + Bu + SU), (I, mI, vI, lam * I + Bi + SI)):
            m *= 0.9
            m += 0.1 * g
            v *= 0.999
            v += 0.001 * g * g
            theta -= step * m / (np.sqrt(v) + 1e-8)
        losses.append((bpr, ssl))
    return U, I, losses


# --------------------------------------------------------------------------
# A held-out next-item split with structure: users have a taste (one of a
# few item groups, popularity skewed inside a group) and walk a Markov chain
# inside it (mostly to the next item of the group).
# --------------------------------------------------------------------------

def markov_taste_data(n_users=400, n_groups=4, group_size=15, min_len=12, max_len=24, seed=0):
    rng = np.random.default_rng(seed)
    n_items = n_groups * group_size
    weights = 1.0 / np.arange(1, group_size + 1)
    weights /= weights.sum()
    seqs = []
    for _ in range(n_users):
        g = rng.integers(n_groups)
        cur = rng.choice(group_size, p=weights)
        seq = []
        for _ in range(rng.integers(min_len, max_len + 1)):
            seq.append(g * group_size + cur + 1)  # ids 1 .. n_items
            cur = (cur + 1) % group_size if rng.random() < 0.7 else rng.choice(group_size, p=weights)
        seqs.append(seq)
    train = [s[:-1] for s in seqs]
    held_out = [s[-1] for s in seqs]
    return train, held_out, n_items


def hit_rate(top, held_out):
    return float(np.mean([h in set(row) for row, h in zip(top, held_out)]))


def popularity_hit_rate(train, held_out, k=10):
    counts = np.bincount([i for s in train for i in s])
    top = np.argsort(-counts, kind="stable")[:k]
    return hit_rate([top] * len(held_out), held_out)
