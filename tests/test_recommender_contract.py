"""The contract every top-N recommender meets, on one small interaction
matrix: recommending for all users equals one call per user (bit for bit,
or up to the last bits where the two sum in different orders), excluded items
never come back, `n` above the item count returns every candidate, empty
requests give empty results, results are sorted by score, and they do not
depend on the pool size; where a model also lists an item's best users,
those are every user up to `n`, each once, sorted by score; and, where the
model gets it right by construction, the held-out item of a checkerboard
ranks first. Each recommender joins with one entry in RECOMMENDERS; its own
test module checks its scores against a reference."""
import pickle
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

import _lodven
from helpers import csr_of, same_at_threads

N_USERS, N_ITEMS = 37, 53


@dataclass
class Recommender:
    # Trains on the user-major CSR (indptr int64, indices int32, data float32)
    # and returns the model as a tuple (arrays and numbers).
    fit: Callable
    # (model, user_id, n, exclude_indptr, exclude_indices) -> (ids, scores)
    items: Callable
    # (model, n, exclude_indptr, exclude_indices) -> (user_ids, item_ids, scores), or None
    batch: Optional[Callable] = None
    # (model, item_id, n) -> (user ids, scores): an item's best users, or None
    users: Optional[Callable] = None
    # Only strictly positive scores are candidates (neighbourhood models), so
    # n above the item count returns those, not every item.
    positive_only: bool = False
    # The batch sums its scores in the order of the one-user calls, so it
    # returns their bits; False where it does not (SVD and SVD++: the calls
    # use the vector dot kernel, the batch the matrix product).
    batch_bits: bool = True
    # On a checkerboard the held-out item of a user's own group ranks first
    # by construction (see test_checkerboard_held_out_item_ranks_first).
    checkerboard: bool = False


def _als_fit(ip, ix, dt):
    return _lodven.als_fit_implicit(ip, ix, dt, N_USERS, N_ITEMS, 8, 0.1, 2.0, 3, 7, False,
                                    use_biases=True)


def _knn(side):
    gram = getattr(_lodven, f"{side}knn_gram_top_k")
    recommend = getattr(_lodven, f"{side}knn_recommend_items")
    return Recommender(
        fit=lambda ip, ix, dt: gram(ip, ix, dt, ip, ix, dt, N_USERS, N_ITEMS, 10) + (ip, ix, dt),
        items=lambda m, u, n, ep, ei: recommend(*m, u, n, ep, ei, N_ITEMS), positive_only=True,
        checkerboard=side == "user")


def _flat(model):
    return tuple(np.ascontiguousarray(a).ravel() if isinstance(a, np.ndarray) else a for a in model)


def _svd_fit(ip, ix, dt):
    return _flat(_lodven.svd_fit(ip, ix, dt, N_USERS, N_ITEMS, 8, 0.02, 0.02, 5, 7, False))


def _svdpp_fit(ip, ix, dt):  # the model and N(u) for the user vectors
    return _flat(_lodven.svdpp_fit(ip, ix, dt, N_USERS, N_ITEMS, 8, 0.02, 0.02, 5, 7, False)) + (ip, ix)


def _pipeline(model, n_users, users, n, ep, ei):
    """Two retrievers (the ALS factors, and the same with user factors
    halved) merged by the mean, reranked by the ALS factors."""
    uf, itf = model[0][users], model[1]
    k = uf.shape[1]
    return _lodven.pipeline_batch_recommend([uf, uf * np.float32(0.5)], [itf, itf], n_users, [N_ITEMS] * 2,
                                            [k] * 2, n, n, 2, ep, ei, uf, itf, N_ITEMS, k)


def _pipeline_items(m, u, n, ep, ei):
    ex = ei[ep[u]:ep[u + 1]]
    return _pipeline(m, 1, slice(u, u + 1), n, np.array([0, ex.size], np.int64), ex)[1:]


RECOMMENDERS = {
    "als": Recommender(
        fit=_als_fit,
        items=lambda m, u, n, ep, ei: _lodven.als_recommend_items(m[0], m[1], u, n, ep, ei, m[2], m[3], m[4]),
        batch=lambda m, n, ep, ei: _lodven.als_recommend_all(m[0], m[1], n, ep, ei, m[2], m[3], m[4]),
        users=lambda m, i, n: _lodven.als_recommend_users(m[0], m[1], i, n, m[2], m[3], m[4])),
    "ease": Recommender(
        fit=lambda ip, ix, dt: (_lodven.ease_fit(ip, ix, dt, N_ITEMS, 5.0), ip, ix, dt),
        items=lambda m, u, n, ep, ei: _lodven.ease_recommend_items(*m, u, n, ep, ei),
        checkerboard=True),
    "itemknn": _knn("item"),
    "userknn": _knn("user"),
    "svd": Recommender(
        fit=_svd_fit,
        items=lambda m, u, n, ep, ei: _lodven.svd_recommend_items(*m, u, n, ep, ei),
        batch=lambda m, n, ep, ei: _lodven.svd_recommend_all(*m, n, ep, ei),
        users=lambda m, i, n: _lodven.svd_recommend_users(*m, i, n),
        batch_bits=False),
    "svdpp": Recommender(
        fit=_svdpp_fit,
        items=lambda m, u, n, ep, ei: _lodven.svdpp_recommend_items(*m[:6], u, n, ep, ei, *m[6:]),
        batch=lambda m, n, ep, ei: _lodven.svdpp_recommend_all(*m[:6], n, ep, ei, *m[6:]),
        users=lambda m, i, n: _lodven.svdpp_recommend_users(*m[:6], i, n, *m[6:]),
        batch_bits=False),
    "pipeline": Recommender(
        fit=_als_fit,
        items=_pipeline_items,
        batch=lambda m, n, ep, ei: _pipeline(m, N_USERS, slice(None), n, ep, ei)),
}


def interactions(seed=3):
    rng = np.random.default_rng(seed)
    dense = (rng.random((N_USERS, N_ITEMS)) < 0.15) * rng.integers(1, 5, (N_USERS, N_ITEMS))
    dense[5] = 0  # a user without interactions
    indptr = np.zeros(N_USERS + 1, np.int64)
    indptr[1:] = np.cumsum(np.count_nonzero(dense, axis=1))
    indices = np.nonzero(dense)[1].astype(np.int32)
    data = dense[dense != 0].astype(np.float32)
    return indptr, indices, data


def exclusions(seed=4):
    """Per user a few item ids to exclude, some out of range (ignored)."""
    rng = np.random.default_rng(seed)
    lists = [sorted(set(rng.integers(0, N_ITEMS + 3, rng.integers(0, 8)).tolist())) for _ in range(N_USERS)]
    lists[0] = list(range(N_ITEMS))  # everything excluded
    return (lists, *csr_of(lists, np.int64))


_models = {}


def trained(name):
    rec = RECOMMENDERS[name]
    if name not in _models:
        _models[name] = rec.fit(*interactions())
    return rec, _models[name]


def check_list(ids, scores, n, excluded):
    assert ids.dtype == np.int32 and scores.dtype == np.float32 and len(ids) == len(scores)
    assert len(ids) <= n
    assert len(set(ids.tolist())) == len(ids), "an item is listed twice"
    assert np.all((ids >= 0) & (ids < N_ITEMS))
    assert not set(ids.tolist()) & set(excluded), "an excluded item came back"
    assert np.all(np.diff(scores) <= 0), "scores are not in descending order"


@pytest.mark.parametrize("name", sorted(RECOMMENDERS))
@pytest.mark.parametrize("n", [1, 5, N_ITEMS + 7])
def test_single_user_results(name, n):
    rec, model = trained(name)
    lists, ep, ei = exclusions()
    for u in range(N_USERS):
        ids, scores = rec.items(model, u, n, ep, ei)
        check_list(ids, scores, n, lists[u])
        if n > N_ITEMS and rec.positive_only:
            assert np.all(scores > 0)
        elif n > N_ITEMS:  # every finite candidate is returned
            allowed = N_ITEMS - len([i for i in lists[u] if i < N_ITEMS])
            assert len(ids) == allowed if np.all(np.isfinite(scores)) else len(ids) <= allowed
    assert rec.items(model, 1, 0, ep, ei)[0].size == 0
    assert rec.items(model, 0, 10, ep, ei)[0].size == 0  # user 0 excluded everything


@pytest.mark.parametrize("name", sorted(n for n, r in RECOMMENDERS.items() if r.batch))
@pytest.mark.parametrize("n", [1, 6, N_ITEMS + 7])
def test_batch_equals_single_user_calls(name, n):
    rec, model = trained(name)
    _, ep, ei = exclusions()
    users, items, scores = rec.batch(model, n, ep, ei)
    assert users.dtype == np.int32 and items.dtype == np.int32 and scores.dtype == np.float32
    assert np.all(np.diff(users) >= 0), "users are not in ascending order"
    for u in range(N_USERS):
        block = users == u
        ids, sc = rec.items(model, u, n, ep, ei)
        if rec.batch_bits:
            np.testing.assert_array_equal(items[block], ids)
            np.testing.assert_array_equal(scores[block], sc)
            continue
        # Up to the last bits: only near-equal scores may change places.
        np.testing.assert_allclose(scores[block], sc, rtol=1e-6)
        tied = np.isclose(sc[:, None], sc[None, :], rtol=1e-6).sum(axis=1) > 1
        np.testing.assert_array_equal(items[block][~tied], ids[~tied])
    assert rec.batch(model, 0, ep, ei)[0].size == 0


@pytest.mark.parametrize("name", sorted(n for n, r in RECOMMENDERS.items() if r.users))
@pytest.mark.parametrize("n", [1, 5, N_USERS + 4])
def test_users_of_an_item(name, n):
    # Every user is a candidate (nothing is excluded, no score dropped).
    rec, model = trained(name)
    for i in range(N_ITEMS):
        ids, scores = rec.users(model, i, n)
        assert ids.dtype == np.int32 and scores.dtype == np.float32
        assert len(ids) == len(scores) == min(n, N_USERS)
        assert len(set(ids.tolist())) == len(ids), "a user is listed twice"
        assert np.all((ids >= 0) & (ids < N_USERS))
        assert np.all(np.diff(scores) <= 0), "scores are not in descending order"
    assert rec.users(model, 0, 0)[0].size == 0


def checkerboard(shift, value):
    """Two groups of users and two of items, each user with every item of
    its own group but one (the one `shift` places on from its own index,
    so each user of a group holds out a different item), all of `value`.
    Returns the user-major CSR and each user's held-out item."""
    groups = [(range(0, N_USERS // 2), range(0, N_ITEMS // 2)),
              (range(N_USERS // 2, N_USERS), range(N_ITEMS // 2, N_ITEMS))]
    rows, held = [], []
    for users, items in groups:
        for u in users:
            held.append(items[(u + shift) % len(items)])
            rows.append([i for i in items if i != held[-1]])
    indptr, indices = csr_of(rows, np.int64)
    return indptr, indices, np.full(len(indices), value, np.float32), held


# The held-out item shares every user but one with the rest of its group
# and none with the other group's items, so it must come first among what
# the user has not seen. That holds by construction for EASE (the weights
# of a block-diagonal Gram matrix are block-diagonal: the other group scores
# 0) and user-kNN (a user's neighbours are its group, who all have the
# item). Not for item-kNN (the held-out item co-occurs once less with each
# item of its group, so the others fill every item's 10 nearest and leave
# it out), implicit ALS and the pipeline on its factors (an unseen pair is a
# zero it fits: 8 factors on a board of rank 2 can push a user's own
# held-out item below the other group's items, as some boards show), nor
# SVD and SVD++ (rating predictors: ratings all equal hold no contrast).
@pytest.mark.parametrize("name", sorted(n for n, r in RECOMMENDERS.items() if r.checkerboard))
@pytest.mark.parametrize("shift, value", [(0, 1.0), (7, 3.0)])
def test_checkerboard_held_out_item_ranks_first(name, shift, value):
    rec = RECOMMENDERS[name]
    ip, ix, dt, held = checkerboard(shift, value)
    model = rec.fit(ip, ix, dt)
    for u in range(N_USERS):
        ids, _ = rec.items(model, u, 3, ip, ix)  # what the user has is excluded
        assert ids.size > 0 and ids[0] == held[u], (u, held[u], ids)


POOL_SCRIPT = """
    import pickle
    import test_recommender_contract as c
    with open({path!r}, "rb") as f:
        model = pickle.load(f)
    rec = c.RECOMMENDERS[{name!r}]
    _, ep, ei = c.exclusions()
    out = [rec.items(model, u, 7, ep, ei) for u in range(c.N_USERS)]
    if rec.batch is not None:
        out.append(rec.batch(model, 7, ep, ei))
    if rec.users is not None:
        out += [rec.users(model, i, 9) for i in range(c.N_ITEMS)]
    emit(*out)
"""


@pytest.mark.parametrize("name", sorted(RECOMMENDERS))
def test_identical_for_pool_sizes_one_and_eight(name, tmp_path):
    _, model = trained(name)
    path = tmp_path / f"{name}.pkl"
    with open(path, "wb") as f:
        pickle.dump(model, f)
    same_at_threads(POOL_SCRIPT.format(path=str(path), name=name))
