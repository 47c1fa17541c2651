"""A short tour of _lodven on built-in sample data: frequent itemsets of a
small basket data set, and implicit-ALS recommendations."""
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
    print()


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
    indptr = np.zeros(n_users + 1, np.int64)
    indptr[1:] = np.cumsum([len(r) for r in rows])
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
    print()


if __name__ == "__main__":
    frequent_itemsets()
    als_recommendations()
