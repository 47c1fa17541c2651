"""Sequential patterns (prefixspan_mine_py) and high-utility itemsets
(hupm_mine_py) against brute force on small inputs, with their exact output
orders, worked examples, sparse ids and bad input."""
import itertools

import numpy as np
import pytest

import _lodven


# --------------------------------------------------------------------------
# PrefixSpan
# --------------------------------------------------------------------------

def seq_arrays(seqs):
    indptr = np.zeros(len(seqs) + 1, np.uint64)
    indptr[1:] = np.cumsum([len(s) for s in seqs])
    return indptr, np.array([x for s in seqs for x in s], np.uint32)


def prefixspan(seqs, min_count, max_len=None):
    return _lodven.prefixspan_mine_py(*seq_arrays(seqs), min_count, max_len)


def brute_patterns(seqs, min_count, max_len=None):
    counts = {}
    for s in seqs:
        subs = set()
        for k in range(1, len(s) + 1):
            if max_len is not None and k > max_len:
                break
            subs.update(itertools.combinations(s, k))
        for p in subs:
            counts[p] = counts.get(p, 0) + 1
    return {p: c for p, c in counts.items() if c >= max(min_count, 1)}


def twin_order(seqs, min_count, max_len=None):
    """The walk's order: depth first; extensions by count, highest first,
    ties in order of first occurrence in the level's scan."""
    out = []

    def extend(db, prefix):
        if max_len is not None and len(prefix) >= max_len:
            return
        counts, first = {}, []
        for s, start in db:
            for x in dict.fromkeys(seqs[s][start:]):
                if x not in counts:
                    first.append(x)
                counts[x] = counts.get(x, 0) + 1
        cands = sorted([(x, counts[x]) for x in first if counts[x] >= min_count], key=lambda c: -c[1])
        for g, c in cands:
            out.append((c, prefix + [g]))
            new = []
            for s, start in db:
                rest = seqs[s][start:]
                if g in rest and start + rest.index(g) + 1 < len(seqs[s]):
                    new.append((s, start + rest.index(g) + 1))
            if new:
                extend(new, prefix + [g])

    extend([(s, 0) for s in range(len(seqs)) if seqs[s]], [])
    return out


def random_sequences(seed):
    rng = np.random.default_rng(seed)
    n_items = int(rng.integers(2, 7))
    return [rng.integers(0, n_items, int(rng.integers(0, 7))).tolist() for _ in range(int(rng.integers(1, 25)))]


@pytest.mark.parametrize("seed", range(30))
def test_prefixspan_against_brute_force_and_order(seed):
    seqs = random_sequences(seed)
    min_count = [0, 1, 2, 3, 5][seed % 5]
    max_len = [None, None, 1, 2, 3][seed % 5 if seed < 25 else 0]
    supports, patterns = prefixspan(seqs, min_count, max_len)
    got = {tuple(p): s for s, p in zip(supports, patterns)}
    assert len(got) == len(patterns), "a pattern is reported twice"
    assert got == brute_patterns(seqs, min_count, max_len)
    assert list(zip(supports, patterns)) == twin_order(seqs, min_count, max_len)


def test_prefixspan_many_candidates_keep_first_occurrence_order():
    # More than 20 candidates at one level, many with equal counts.
    rng = np.random.default_rng(7)
    seqs = [rng.permutation(40)[:12].tolist() for _ in range(30)]
    supports, patterns = prefixspan(seqs, 2, 3)
    assert list(zip(supports, patterns)) == twin_order(seqs, 2, 3)


@pytest.mark.parametrize("n_frequent", [1, 8, 64, 65, 90])
def test_prefixspan_frequent_alphabets_around_64_with_rare_items_between(n_frequent):
    """Items held by fewer than min_count sequences leave before the walk,
    and up to 64 frequent items are counted through bit masks: alphabets on
    both sides of 64, with rare items between the frequent ones and
    sequences of rare items only, keep the twin's patterns and order."""
    rng = np.random.default_rng(n_frequent)
    seqs = [rng.permutation(n_frequent).tolist() for _ in range(3)]  # every item frequent at 3
    for s in range(40):
        seq = rng.integers(0, n_frequent, int(rng.integers(0, 10))).tolist()
        for _ in range(int(rng.integers(0, 4))):
            seq.insert(int(rng.integers(0, len(seq) + 1)), 1000 + s)  # held by this sequence alone
        seqs.append(seq)
    seqs += [[2000, 2001], [2000]]
    for min_count, max_len in [(3, 3), (2, 2)]:
        assert list(zip(*prefixspan(seqs, min_count, max_len))) == twin_order(seqs, min_count, max_len)


def test_prefixspan_worked_examples():
    assert prefixspan([[1, 2, 3], [1, 3], [2, 3]], 2) == ([3, 2, 2, 2, 2], [[3], [1], [1, 3], [2], [2, 3]])
    assert prefixspan([[1, 2, 3], [1, 3], [2, 3]], 2, 1) == ([3, 2, 2], [[3], [1], [2]])
    assert prefixspan([[5, 5, 5]], 1) == ([1, 1, 1], [[5], [5, 5], [5, 5, 5]])
    assert prefixspan([[5, 5, 5], [5]], 2) == ([2], [[5]])
    for empty in ([], [[]], [[], []]):
        assert prefixspan(empty, 1) == ([], [])
    assert prefixspan([[1, 2]], 1, 0) == ([], [])
    assert _lodven.prefixspan_mine_py(np.zeros(1, np.uint64), np.zeros(0, np.uint32), 1) == ([], [])
    assert _lodven.prefixspan_mine_py(np.zeros(0, np.uint64), np.zeros(3, np.uint32), 1) == ([], [])
    assert prefixspan([[1, 2, 3], [1, 3]], 0) == prefixspan([[1, 2, 3], [1, 3]], 1)


def test_prefixspan_sparse_ids_give_the_dense_output():
    seqs = [[0, 1, 2, 0], [2, 1, 0], [1, 1, 2]]
    big = {0: 7, 1: 4_000_000_000, 2: 4_294_967_295}
    supports, patterns = prefixspan(seqs, 1)
    sparse = prefixspan([[big[x] for x in s] for s in seqs], 1)
    assert sparse == (supports, [[big[x] for x in p] for p in patterns])


def test_prefixspan_long_patterns_do_not_recurse_on_the_stack():
    n = 3000
    supports, patterns = prefixspan([[9] * n], 1)
    assert supports == [1] * n and [len(p) for p in patterns] == list(range(1, n + 1))


def test_prefixspan_bad_input():
    ip, ix = seq_arrays([[1, 2], [3]])
    with pytest.raises(TypeError, match=r"^argument 'indptr': 'ndarray' object is not an instance of 'ndarray'$"):
        _lodven.prefixspan_mine_py(ip.astype(np.int64), ix, 1)
    with pytest.raises(TypeError, match=r"^argument 'indices': 'list' object is not an instance of 'ndarray'$"):
        _lodven.prefixspan_mine_py(ip, [1, 2, 3], 1)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        _lodven.prefixspan_mine_py(np.zeros(6, np.uint64)[::2], ix, 1)
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        _lodven.prefixspan_mine_py(ip, np.zeros(6, np.uint32)[::2], 1)
    with pytest.raises(OverflowError):
        _lodven.prefixspan_mine_py(ip, ix, -1)
    for bad in ([0, 5, 3], [0, 2, 1], [2, 1, 3]):
        with pytest.raises(BaseException) as e:
            _lodven.prefixspan_mine_py(np.array(bad, np.uint64), ix, 1)
        assert type(e.value).__name__ == "InternalFailure"
    assert prefixspan([[1, 2], [3]], 1)[1] == [[1], [1, 2], [2], [3]]


# --------------------------------------------------------------------------
# High-utility itemsets
# --------------------------------------------------------------------------

def hupm(items, utils, min_utility, max_len=None):
    return _lodven.hupm_mine_py(items, utils, min_utility, max_len)


def brute_utility(items, utils, min_utility, max_len=None):
    txns = [dict(zip(i, u)) for i, u in zip(items, utils)]
    found = {}
    for t in txns:
        for k in range(1, len(t) + 1):
            if max_len is not None and k > max_len:
                break
            for combo in itertools.combinations(sorted(t), k):
                if combo in found:
                    continue
                total = sum(sum(x[i] for i in combo) for x in txns if all(i in x for i in combo))
                found[combo] = total
    return {k: v for k, v in found.items() if v >= min_utility}


def random_utility_db(seed, negative=False):
    rng = np.random.default_rng(seed)
    n_items = int(rng.integers(2, 8))
    items, utils = [], []
    for _ in range(int(rng.integers(1, 15))):
        row = rng.permutation(n_items)[:int(rng.integers(0, n_items + 1))].tolist()
        low = -6 if negative else 0
        items.append(row)
        utils.append([float(rng.integers(low, 10)) for _ in row])
    return items, utils


def check_hupm(items, utils, min_utility, max_len=None):
    utilities, itemsets = hupm(items, utils, min_utility, max_len)
    got = {tuple(s): u for u, s in zip(utilities, itemsets)}
    assert len(got) == len(itemsets), "an itemset is reported twice"
    assert got == brute_utility(items, utils, min_utility, max_len)
    # Depth first with ascending extensions: lexicographic order of the
    # ascending item tuples.
    assert [tuple(s) for s in itemsets] == sorted(tuple(s) for s in itemsets)
    assert all(list(s) == sorted(s) for s in itemsets)
    return utilities, itemsets


@pytest.mark.parametrize("seed", range(30))
def test_hupm_against_brute_force(seed):
    items, utils = random_utility_db(seed)
    min_utility = [0.0, 5.0, 15.0, 30.0, -1.0][seed % 5]
    max_len = [None, None, 1, 2, 3][seed % 5]
    check_hupm(items, utils, min_utility, max_len)


@pytest.mark.parametrize("seed", range(30))
def test_hupm_negative_utilities_against_brute_force(seed):
    items, utils = random_utility_db(100 + seed, negative=True)
    check_hupm(items, utils, [0.0, 4.0, 10.0, -3.0, 20.0][seed % 5])


def test_hupm_negative_utility_case_the_unbounded_prune_missed():
    # {1, 2, 3} has utility 7 (only the second transaction holds 3), but the
    # first transaction's negative prefix would sum item 2's bound to -2.
    items, utils = [[1, 2], [1, 2, 3]], [[-10.0, 1.0], [5.0, 1.0, 1.0]]
    utilities, itemsets = check_hupm(items, utils, 5.0)
    assert [1, 2, 3] in itemsets and [1, 3] in itemsets


def test_hupm_worked_examples():
    assert hupm([[2, 1], [2, 3]], [[1.0, 3.0], [2.0, 4.0]], 5.0) == ([6.0], [[2, 3]])
    for empty in (([], []), ([[]], [[]]), ([[], []], [[], []])):
        assert hupm(*empty, 0.0) == ([], [])
    assert hupm([[1, 2]], [[1.0, 2.0]], 0.0, 0) == ([], [])
    assert hupm([[1, 2]], [[1.0, 2.0]], 0.0, 1) == ([1.0, 2.0], [[1], [2]])
    assert hupm([[1, 2]], [[1.0, 2.0]], float("nan")) == ([], [])
    # Sparse ids give the output of dense ones.
    dense = hupm([[0, 1, 2], [1, 2]], [[1.0, 2.0, 3.0], [4.0, 5.0]], 0.0)
    ids = [7, 4_000_000_000, 4_294_967_295]
    sparse = hupm([[7, 4_000_000_000, 4_294_967_295], [4_000_000_000, 4_294_967_295]],
                  [[1.0, 2.0, 3.0], [4.0, 5.0]], 0.0)
    assert sparse == (dense[0], [[ids[x] for x in s] for s in dense[1]])
    # An item listed twice: both occurrences count, and the pair can repeat it.
    utilities, itemsets = hupm([[4, 4]], [[1.0, 2.0]], 0.0)
    assert itemsets == [[4], [4, 4]] and utilities[0] == 3.0
    # float32 sums; results widened exactly.
    assert hupm([[1]], [[0.1]], 0.0) == ([float(np.float32(0.1))], [[1]])


def test_hupm_long_itemset():
    n = 300
    utilities, itemsets = hupm([list(range(n))], [[1.0] * n], float(n))
    assert itemsets == [list(range(n))] and utilities == [float(n)]


def test_hupm_bad_input():
    with pytest.raises(ValueError, match=r"^items_list and utils_list must have the same length$"):
        hupm([[1]], [[1.0], [2.0]], 0.0)
    with pytest.raises(ValueError, match=r"^Each inner list of items and utils must have the same length$"):
        hupm([[1], [1, 2]], [[1.0], [2.0]], 0.0)
    with pytest.raises(TypeError, match=r"^argument 'items_list': "):
        hupm("12", [[1.0]], 0.0)
    with pytest.raises(TypeError, match=r"^argument 'utils_list': "):
        hupm([[1]], [["x"]], 0.0)
    with pytest.raises(TypeError, match=r"^argument 'min_utility': "):
        hupm([[1]], [[1.0]], "0")
    with pytest.raises(OverflowError):
        hupm([[2 ** 32]], [[1.0]], 0.0)
    with pytest.raises(OverflowError):
        hupm([[1]], [[1.0]], 0.0, -1)
