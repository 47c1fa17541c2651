"""A short tour of _lodven on built-in sample data: frequent itemsets and
association rules of a small basket data set, implicit-ALS recommendations
scored on a held-out interaction per user, explicit-rating SVD, and PCA with
an approximate nearest-neighbour index on synthetic clusters."""
import time

import numpy as np

import _lodven

# --------------------------------------------------------------------------
# Frequent itemsets (FP-growth) of a small grocery basket data set.
# --------------------------------------------------------------------------
ITEMS = ["bread", "milk", "eggs", "butter", "cheese", "apples", "coffee", "beer", "diapers", "cola"]
BASKETS = [
    "bread milk eggs", "bread butter", "milk eggs cheese", "bread milk butter eggs",
    "beer diapers", "beer diapers cola", "coffee milk", "bread milk", "apples cheese",
    "bread milk eggs butter", "beer cola", "diapers milk", "bread eggs", "milk eggs",
    "coffee bread butter", "beer diapers bread", "apples milk eggs", "cheese bread milk",
    "bread milk eggs", "coffee milk eggs",
]


def frequent_itemsets():
    ids = {name: k for k, name in enumerate(ITEMS)}
    dense = np.zeros((len(BASKETS), len(ITEMS)), np.uint8)
    for row, basket in enumerate(BASKETS):
        for name in basket.split():
            dense[row, ids[name]] = 1
    min_count = 4
    supports, offsets, items = _lodven.fpgrowth_from_dense(dense, min_count)
    print(f"FP-growth: {len(BASKETS)} baskets, {len(ITEMS)} products, min_count={min_count}: "
          f"{len(supports)} frequent itemsets")
    order = np.argsort(-supports.astype(np.int64), kind="stable")
    print("  support  itemset")
    for k in order[:12]:
        names = ", ".join(ITEMS[i] for i in items[offsets[k]:offsets[k + 1]])
        print(f"  {supports[k]:>7}  {{{names}}}")
    # The other miners give the same family (each in its own order).
    family = {tuple(items[offsets[k]:offsets[k + 1]]): supports[k] for k in range(len(supports))}
    for name in ("eclat", "lcm", "fin", "negfin"):
        fn = getattr(_lodven, f"{name}_from_dense", None)
        if fn is None or name == "lcm":
            continue  # LCM mines closed itemsets only
        s2, o2, i2 = fn(dense, min_count)
        other = {tuple(sorted(i2[o2[k]:o2[k + 1]])): s2[k] for k in range(len(s2))}
        same = {tuple(sorted(k)): v for k, v in family.items()} == other
        print(f"  {name}: {len(s2)} itemsets, {'the same family' if same else 'A DIFFERENT FAMILY'}")
    if hasattr(_lodven, "association_rules_inner"):
        itemsets = [sorted(items[offsets[k]:offsets[k + 1]].tolist()) for k in range(len(supports))]
        fractions = [float(v) / len(BASKETS) for v in supports]
        ante, cons, (conf, lift) = _lodven.association_rules_inner(
            itemsets, fractions, len(BASKETS), "confidence", 0.7, False, ["confidence", "lift"])
        print(f"  association rules with confidence >= 0.7: {len(ante)}")
        for a, c, cf, lf in sorted(zip(ante, cons, conf, lift), key=lambda r: -r[2])[:5]:
            print(f"    {{{', '.join(ITEMS[i] for i in a)}}} -> {{{', '.join(ITEMS[i] for i in c)}}}"
                  f"  confidence {cf:.2f}  lift {lf:.2f}")
    print()


def offsets(counts):
    """CSR row offsets (int64, leading 0) from per-row entry counts."""
    out = np.zeros(len(counts) + 1, np.int64)
    out[1:] = np.cumsum(counts)
    return out


# --------------------------------------------------------------------------
# Implicit ALS on a small synthetic play-count matrix with two tastes.
# --------------------------------------------------------------------------
def als_recommendations():
    if not hasattr(_lodven, "als_fit_implicit"):
        return
    rng = np.random.default_rng(3)
    n_users, n_items = 300, 40
    # Users of taste 0 mostly play items 0..19, taste 1 items 20..39.
    rows = []
    for u in range(n_users):
        base = 0 if u % 2 == 0 else 20
        liked = rng.choice(20, size=8, replace=False) + base
        noise = rng.choice(n_items, size=2, replace=False)
        rows.append(np.unique(np.concatenate([liked, noise])))
    indptr = offsets([len(r) for r in rows])
    indices = np.concatenate(rows).astype(np.int32)
    data = rng.integers(1, 10, size=len(indices)).astype(np.float32)
    t0 = time.perf_counter()
    model = _lodven.als_fit_implicit(indptr, indices, data, n_users, n_items, 8, 1.0, 2.0, 10, 42,
                                     False, use_cholesky=True)
    user_factors, item_factors = model[0], model[1]
    print(f"ALS: {n_users} users x {n_items} items, {len(indices)} interactions, 8 factors, "
          f"10 iterations in {time.perf_counter() - t0:.3f}s")
    user = 0
    seen = indices[indptr[user]:indptr[user + 1]]
    ids, scores = _lodven.als_recommend_items(user_factors, item_factors, user, 5, indptr,
                                              indices)
    print(f"  user {user} (taste {'A' if user % 2 == 0 else 'B'}) played items {sorted(seen.tolist())}")
    print("  top 5 new items:", ", ".join(f"{i} ({s:.3f})" for i, s in zip(ids, scores)))
    if hasattr(_lodven, "leave_one_out") and hasattr(_lodven, "metrics_batch"):
        # Hold one interaction of each user out, train on the rest, score the top 10.
        users = np.repeat(np.arange(n_users, dtype=np.int32), np.diff(indptr))
        train_rows, test_rows = _lodven.leave_one_out(users, indices, None)
        train_rows, test_rows = np.asarray(train_rows), np.asarray(test_rows)
        order = np.argsort(users[train_rows], kind="stable")
        tr = train_rows[order]
        t_indptr = offsets(np.bincount(users[tr], minlength=n_users))
        t_indices = indices[tr]
        uf, itf = _lodven.als_fit_implicit(t_indptr, t_indices, data[tr], n_users, n_items, 8,
                                           1.0, 2.0, 10, 42, False, use_cholesky=True)[:2]
        # (user, item, score) triples, each user's best first.
        rec_users, rec_items, _ = _lodven.als_recommend_all(uf, itf, 10, t_indptr, t_indices)
        top = np.full((n_users, 10), -1, np.int32)
        starts = np.searchsorted(rec_users, np.arange(n_users))
        top[rec_users, np.arange(len(rec_users)) - starts[rec_users]] = rec_items
        held = test_rows[np.argsort(users[test_rows], kind="stable")]
        a_indptr = offsets(np.bincount(users[held], minlength=n_users))
        ndcg, hit, precision, recall = _lodven.metrics_batch(a_indptr, indices[held],
                                                             top, 10)
        print(f"  leave-one-out, top 10: hit rate {hit.mean():.3f}, NDCG {ndcg.mean():.3f} "
              f"(a random list hits {10 / (n_items - 9):.3f})")
    print()


# --------------------------------------------------------------------------
# Biased-SGD SVD on synthetic explicit ratings with a planted low rank.
# --------------------------------------------------------------------------
def svd_ratings():
    if not hasattr(_lodven, "svd_fit"):
        return
    rng = np.random.default_rng(7)
    n_users, n_items, rank = 500, 200, 4
    p, q = rng.normal(size=(n_users, rank)), rng.normal(size=(n_items, rank))
    indptr, indices, data = [0], [], []
    for u in range(n_users):
        items = np.sort(rng.choice(n_items, size=30, replace=False))
        indices.extend(items)
        data.extend(np.clip(3 + p[u] @ q[items].T * 0.7 + rng.normal(0, 0.2, items.size), 1, 5))
        indptr.append(len(indices))
    indptr = np.array(indptr, np.int64)
    indices = np.array(indices, np.int32)
    data = np.array(data, np.float32)
    test = np.zeros(len(indices), bool)
    test[indptr[:-1] + 3] = True  # one rating of each user held out
    keep = ~test
    t_indptr = offsets(np.add.reduceat(keep.astype(np.int64), indptr[:-1]))
    t0 = time.perf_counter()
    model = _lodven.svd_fit(t_indptr, indices[keep], data[keep], n_users, n_items, 8, 0.01, 0.02,
                            40, 1, False)
    uf, itf, ub, ib, mean = model[:5]
    users = np.repeat(np.arange(n_users), np.diff(indptr))[test]
    pred = mean + ub[users] + ib[indices[test]] + np.sum(uf[users] * itf[indices[test]], axis=1)
    rmse = float(np.sqrt(np.mean((pred - data[test]) ** 2)))
    base = float(np.sqrt(np.mean((data[keep].mean() - data[test]) ** 2)))
    print(f"SVD: {n_users} users x {n_items} items, {keep.sum()} ratings, 8 factors, 40 epochs in "
          f"{time.perf_counter() - t0:.3f}s; held-out RMSE {rmse:.3f} (global mean: {base:.3f})")
    print()


# --------------------------------------------------------------------------
# PCA and the random-projection forest on synthetic clusters.
# --------------------------------------------------------------------------
def reduction_and_neighbours():
    if not hasattr(_lodven, "pca_fit"):
        return
    rng = np.random.default_rng(11)
    centres = rng.normal(0, 6, size=(5, 3))
    basis = rng.normal(size=(3, 50))
    points = (centres[rng.integers(0, 5, 4000)] + rng.normal(0, 0.5, (4000, 3))) @ basis
    points = (points + rng.normal(0, 0.1, points.shape)).astype(np.float32)
    components, variance, ratio = _lodven.pca_fit(points, 5, "full")[:3]
    print(f"PCA: 4000 points in 50 dimensions around a 3-dimensional subspace; explained variance "
          f"ratio of the first 5 axes {', '.join(f'{r:.4f}' for r in ratio)}")
    if hasattr(_lodven, "AnnIndex"):
        index = _lodven.AnnIndex(points, 10, 30, 42)
        queries = points[:200]
        got, _ = index.kneighbors(queries, 10)
        d = ((queries[:, None, :] - points[None, :, :]) ** 2).sum(-1)
        truth = np.argsort(d, axis=1, kind="stable")[:, :10]
        recall = np.mean([len(set(g.tolist()) & set(t.tolist())) / 10 for g, t in zip(got, truth)])
        print(f"  AnnIndex (10 trees): recall@10 {recall:.3f} against brute force over 200 queries")
    print()


if __name__ == "__main__":
    frequent_itemsets()
    als_recommendations()
    svd_ratings()
    reduction_and_neighbours()
