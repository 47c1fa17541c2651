"""The streaming miner FPMiner: streams added in chunks mine exactly like the
same transactions handed to the one-shot engines (the layout of the mining
run built in Python: ranks by ascending count, rows by transaction id, repeats
dropped), whatever the chunking and pair order; getters, errors and instance
borrows; output independent of the pool size."""
import collections
import math

import numpy as np
import pytest

import _lodven
from _lodven import FPMiner
from helpers import as_dict, brute_force, csr_of, same_at_threads
from test_frame import assert_lock

ENGINES = {  # method -> one-shot CSR entry point over the same layout
    "mine_fpgrowth": _lodven.fpgrowth_from_csr,
    "mine_eclat": _lodven.eclat_from_csr,
    "mine_negfin": _lodven.negfin_from_csr,
}
EMPTY = (0, [], [], [])


def min_count_of(min_support, n):
    x = math.ceil(min_support * n) if math.isfinite(min_support * n) else (
        0 if math.isnan(min_support) or min_support * n < 0 else 2 ** 64 - 1)
    return max(1, min(max(x, 0), 2 ** 64 - 1))


def twin(pairs, n_items, method, min_support, max_len):
    """What a mining run hands its engine, built in Python, mined by the
    one-shot CSR entry point, ranks mapped back."""
    txns = {}
    for t, i in pairs:
        if 0 <= i < n_items:
            txns.setdefault(t, []).append(i)
    if not txns:
        return EMPTY
    min_count = min_count_of(min_support, len(txns))
    counts = collections.Counter(i for items in txns.values() for i in items)
    freq = sorted((i for i in counts if counts[i] >= min_count), key=lambda i: (counts[i], i))
    if not freq:
        return EMPTY
    rank = {i: r for r, i in enumerate(freq)}
    rows = [sorted({rank[i] for i in txns[t] if i in rank}) for t in sorted(txns)]
    s, o, it = ENGINES[method](*csr_of(rows), len(freq), min_count, max_len)
    return len(txns), s.tolist(), o.tolist(), [freq[r] for r in it.tolist()]


def random_stream(seed):
    """(txn id, item id) pairs: sparse and negative transaction ids, some
    repeated items, some ids out of range; n_items."""
    rng = np.random.default_rng(seed)
    n_items = int(rng.integers(21, 30)) if seed % 4 == 0 else int(rng.integers(1, 9))
    n_txn = int(rng.integers(1, 60))
    ids = rng.permutation(200_000)[:n_txn].astype(np.int64) * 10_000_019 - 10**12
    pairs = []
    for t in ids:
        row = np.nonzero(rng.random(n_items) < rng.uniform(0.2, 0.8))[0].tolist()
        if row and rng.random() < 0.2:
            row.append(row[0])  # a repeated pair
        if rng.random() < 0.1:
            row.append(int(rng.choice([-1, n_items, 2 ** 31 - 1])))  # skipped
        pairs += [(int(t), int(i)) for i in row]
    return pairs, n_items


def add_in_chunks(miner, pairs, rng, shuffle):
    pairs = list(pairs)
    if shuffle:
        rng.shuffle(pairs)
    cuts = sorted(rng.integers(0, len(pairs) + 1, int(rng.integers(0, 5))).tolist())
    for a, b in zip([0] + cuts, cuts + [len(pairs)]):
        chunk = pairs[a:b]
        miner.add_chunk(np.array([p[0] for p in chunk], np.int64), np.array([p[1] for p in chunk], np.int32))


@pytest.mark.parametrize("seed", range(24))
def test_chunks_mine_like_the_one_shot_engines(seed):
    pairs, n_items = random_stream(seed)
    rng = np.random.default_rng(seed)
    min_support = [0.0, 0.1, 0.3, 0.5, 0.05, -1.0][seed % 6]
    max_len = [None, None, 2, 1, 0, 3][(seed // 6) % 6]
    if seed % 4 == 0 and max_len is None:
        max_len = 2  # more than 20 frequent items: ties of the ranking, kept short
    a, b = FPMiner(n_items), FPMiner(n_items, hint_n_transactions=100)
    add_in_chunks(a, pairs, rng, shuffle=False)
    add_in_chunks(b, pairs, rng, shuffle=True)
    assert a.n_rows == b.n_rows == len(pairs)
    assert a.n_transactions == len({t for t, i in pairs if 0 <= i < n_items})
    for method in ENGINES:
        got = getattr(a, method)(min_support, max_len)
        assert got == twin(pairs, n_items, method, min_support, max_len), method
        assert getattr(b, method)(min_support, max_len) == got  # arrival order does not matter
        if got[0] and max_len != 0 and n_items <= 10:
            # The itemsets and supports are those of the transactions as sets.
            rows = {}
            for t, i in pairs:
                if 0 <= i < n_items:
                    rows.setdefault(t, set()).add(i)
            want = brute_force([sorted(r) for r in rows.values()], n_items,
                               min_count_of(min_support, len(rows)), max_len)
            flat = (np.array(got[1], np.uint64), np.array(got[2], np.uint32), np.array(got[3], np.uint32))
            assert as_dict(flat) == want, method


def _straggler(pairs):
    """Ascending ids, except that the smallest transaction comes in the middle."""
    pairs = sorted(pairs, key=lambda p: p[0])
    first = [p for p in pairs if p[0] == pairs[0][0]]
    rest = pairs[len(first):]
    return rest[:len(rest) // 2] + first + rest[len(rest) // 2:]


# Transactions listed in ascending id order are kept without a hash table
# until the first id out of order: orders on both sides of that path.
ARRANGEMENTS = {
    "ascending": lambda pairs: sorted(pairs, key=lambda p: p[0]),
    "ascending twice": lambda pairs: sorted(pairs[::2], key=lambda p: p[0]) + sorted(pairs[1::2], key=lambda p: p[0]),
    "descending": lambda pairs: sorted(pairs, key=lambda p: -p[0]),
    "ascending with a straggler": _straggler,
}


@pytest.mark.parametrize("arrangement", sorted(ARRANGEMENTS))
@pytest.mark.parametrize("seed", [1, 2, 4, 7])
@pytest.mark.parametrize("repeats", [True, False])
def test_transaction_orders_mine_like_the_one_shot_engines(arrangement, seed, repeats):
    """Also with no item twice in a transaction, where FP-growth's ranking
    is known before the rows are laid out."""
    pairs, n_items = random_stream(seed)
    if not repeats:
        pairs = list(dict.fromkeys(pairs))
    pairs = ARRANGEMENTS[arrangement](pairs)
    rng = np.random.default_rng(seed)
    m = FPMiner(n_items)
    add_in_chunks(m, pairs, rng, shuffle=False)
    assert m.n_transactions == len({t for t, i in pairs if 0 <= i < n_items})
    for method in ENGINES:
        assert getattr(m, method)(0.1, 3) == twin(pairs, n_items, method, 0.1, 3), method


@pytest.mark.parametrize("method", ["mine_eclat", "mine_negfin"])
def test_long_baskets_mine_like_the_one_shot_engines_and_fpgrowth(method):
    """Baskets long enough that the classes are packed to their transactions
    and the pairs counted first (the long-basket shape of test_miners)."""
    from test_miners import quest_rows
    rows = quest_rows(2000, 120, 25, 60, 8, 0.3, seed=5)
    pairs = [(7 * t - 1000, i) for t, row in enumerate(rows) for i in row]
    m = FPMiner(120)
    add_in_chunks(m, pairs, np.random.default_rng(5), shuffle=True)
    got = getattr(m, method)(0.06, None)
    assert got == twin(pairs, 120, method, 0.06, None)

    def itemsets(res):
        _, supports, offsets, items = res
        return {frozenset(items[offsets[k]:offsets[k + 1]]): s for k, s in enumerate(supports)}

    want = m.mine_fpgrowth(0.06, None)
    assert got[0] == want[0] and len(want[1]) > 1000
    assert itemsets(got) == itemsets(want)


def test_result_shapes_and_thresholds():
    m = FPMiner(5)
    for method in ENGINES:
        assert getattr(m, method)(0.5, None) == EMPTY
    # Every transaction holds item 1 twice: it counts twice toward the
    # layout's ranking but once in every support.
    m.add_chunk(np.array([1, 1, 2, 2, 3, 3, 3], np.int64), np.array([1, 1, 1, 1, 1, 4, 1], np.int32))
    assert m.mine_fpgrowth(0.6, None) == (3, [3], [0, 1], [1])
    for method in ENGINES:
        assert getattr(m, method)(1.5, None) == (3, [], [], []), method   # ranked only by repeats
        assert getattr(m, method)(2.5, None) == EMPTY, method              # nothing reaches the count
        assert getattr(m, method)(math.inf, None) == EMPTY
        for low in (0.0, -3.0, math.nan):
            assert getattr(m, method)(low, None) == getattr(m, method)(1e-9, None)
        got = getattr(m, method)(0.0, None)
        assert sorted(zip(got[1], [tuple(sorted(got[3][a:b])) for a, b in zip(got[2], got[2][1:])])) == \
            [(1, (1, 4)), (1, (4,)), (3, (1,))]
    assert m.mine_fpgrowth(0.0, 0) == (3, [], [0], [])
    assert m.mine_negfin(0.0, 0) == (3, [], [0], [])


def test_getters_ids_and_reset():
    m = FPMiner(4, max_ram_mb=None)
    assert (m.n_rows, m.n_items, m.n_transactions, m.max_ram_mb) == (0, 4, 0, None)
    assert FPMiner(4, 0).max_ram_mb == 0
    assert FPMiner(4, 123).max_ram_mb == 123
    assert FPMiner(4, 2 ** 44).max_ram_mb == 2 ** 44 - 1
    assert FPMiner(4, max_ram_mb=2 ** 64 - 1).max_ram_mb == 2 ** 44 - 1
    m.add_chunk(np.array([7, 7, 8, 9], np.int64), np.array([-1, 4, 0, 3], np.int32))
    assert (m.n_rows, m.n_transactions) == (4, 2)
    m.add_chunk(np.array([], np.int64), np.array([], np.int32))
    assert m.n_rows == 4
    # A transaction id seen in two chunks is one transaction.
    m.add_chunk(np.array([8], np.int64), np.array([3], np.int32))
    assert m.n_transactions == 2 and m.mine_eclat(1.0, None) == (2, [2], [0, 1], [3])
    m.reset()
    assert (m.n_rows, m.n_transactions, m.n_items) == (0, 0, 4)
    assert m.mine_eclat(0.0, None) == EMPTY
    m.add_chunk(np.array([5], np.int64), np.array([2], np.int32))
    assert m.mine_eclat(0.0, None) == (1, [1], [0, 1], [2])
    z = FPMiner(0)
    z.add_chunk(np.array([1, 2], np.int64), np.array([0, 1], np.int32))
    assert (z.n_rows, z.n_transactions, z.mine_fpgrowth(0.0, None)) == (2, 0, EMPTY)
    big = FPMiner(2 ** 64 - 1)  # only stored ids size the run
    big.add_chunk(np.array([1, 1, 2], np.int64), np.array([2 ** 31 - 1, 5, 2 ** 31 - 1], np.int32))
    assert big.mine_fpgrowth(1.0, None) == (2, [2], [0, 1], [2 ** 31 - 1])


def test_class_object_and_signatures():
    assert _lodven.__all__[11] == "FPMiner"
    assert FPMiner.__module__ == "builtins" and FPMiner.__name__ == "FPMiner"
    assert FPMiner.__text_signature__ == "(n_items, max_ram_mb=None, hint_n_transactions=None)"
    assert FPMiner.add_chunk.__text_signature__ == "($self, txn_ids, item_ids)"
    for method in ENGINES:
        assert getattr(FPMiner, method).__text_signature__ == "($self, min_support, max_len)"
    assert FPMiner.reset.__text_signature__ == "($self)"


ERROR_CASES = [
    (lambda m: m.add_chunk(np.zeros(2, np.int64), np.zeros(3, np.int32)), ValueError,
     "txn_ids and item_ids must have the same length"),
    (lambda m: m.add_chunk(np.zeros(2, np.int32), np.zeros(2, np.int32)), TypeError,
     "argument 'txn_ids': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.add_chunk(np.zeros(2, np.int64), [1, 2]), TypeError,
     "argument 'item_ids': 'list' object is not an instance of 'ndarray'"),
    (lambda m: m.add_chunk(np.zeros((2, 1), np.int64), np.zeros(2, np.int32)), TypeError,
     "argument 'txn_ids': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda m: m.add_chunk(np.zeros(4, np.int64)[::2], np.zeros(2, np.int32)), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda m: m.add_chunk(np.zeros(2, np.int64), np.zeros(4, np.int32)[::2]), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda m: m.mine_fpgrowth(0.5), TypeError,
     "FPMiner.mine_fpgrowth() missing 1 required positional argument: 'max_len'"),
    (lambda m: m.mine_eclat("0.5", None), TypeError, "argument 'min_support': must be real number, not str"),
    (lambda m: m.mine_negfin(0.5, 1.5), TypeError,
     "argument 'max_len': 'float' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("call,kind,text", ERROR_CASES)
def test_errors_leave_the_miner_unchanged(call, kind, text):
    m = FPMiner(3)
    m.add_chunk(np.array([1, 2], np.int64), np.array([0, 1], np.int32))
    before = (m.n_rows, m.n_transactions, m.mine_fpgrowth(0.0, None))
    with pytest.raises(kind) as e:
        call(m)
    assert str(e.value) == text
    assert (m.n_rows, m.n_transactions, m.mine_fpgrowth(0.0, None)) == before
    with pytest.raises(OverflowError):
        FPMiner(-1)
    with pytest.raises(OverflowError):
        m.mine_fpgrowth(0.5, -1)


class Reenter:
    """A number whose conversion uses the miner being called."""

    def __init__(self, action, value):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def test_instance_borrows():
    m = FPMiner(3)
    m.add_chunk(np.array([1, 1], np.int64), np.array([0, 1], np.int32))
    add = lambda: m.add_chunk(np.array([2], np.int64), np.array([2], np.int32))  # noqa: E731
    for method in ENGINES:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            getattr(m, method)(Reenter(add, 0.5), None)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            getattr(m, method)(0.5, Reenter(m.reset, 2))
        # Shared uses coexist: getters and mining inside mining.
        assert getattr(m, method)(Reenter(lambda: (m.n_rows, m.mine_eclat(0.5, None)), 0.5), None)[0] == 1
    assert (m.n_rows, m.n_transactions) == (2, 1)


def test_huge_sizes_raise_instead_of_ending_the_interpreter():
    for hint in (2 ** 64 - 1, 2 ** 62, 2 ** 48):
        with pytest.raises(BaseException) as e:
            FPMiner(3, hint_n_transactions=hint)
        assert type(e.value).__name__ in ("MemoryError", "InternalFailure"), repr(e.value)
        if type(e.value).__name__ == "InternalFailure":
            assert e.value.args == ("Hash table capacity overflow",)
    m = FPMiner(3, hint_n_transactions=1000)
    m.add_chunk(np.arange(5000, dtype=np.int64), np.zeros(5000, np.int32))
    assert m.n_transactions == 5000
    m.reset()
    assert m.n_transactions == 0


def test_mining_holds_the_lock_and_add_chunk_runs_on_the_caller():
    rng = np.random.default_rng(3)
    n = 150_000
    txn = np.repeat(np.arange(n, dtype=np.int64), 12)
    items = rng.integers(0, 40, 12 * n).astype(np.int32)
    m = FPMiner(40)
    m.add_chunk(txn, items)
    for call in (lambda: m.mine_eclat(0.01, 3), lambda: FPMiner(40).add_chunk(txn, items)):
        call()
        assert_lock(call, released=False)


POOL_SCRIPT = """
    import numpy as np
    import _lodven
    rng = np.random.default_rng(11)
    n = 6000
    base = rng.random((n, 1))
    d = (rng.random((n, 40)) * 0.7 + base * 0.3) < np.linspace(0.7, 0.1, 40)
    t, i = np.nonzero(d)
    order = rng.permutation(len(t))
    m = _lodven.FPMiner(40)
    for part in np.array_split(order, 7):
        m.add_chunk((t[part] * 13 - 5000).astype(np.int64), i[part].astype(np.int32))
    out = [m.mine_fpgrowth(0.08, None), m.mine_eclat(0.08, None), m.mine_negfin(0.08, 4)]
    seqs = rng.integers(0, 30, 20000).astype(np.uint32)
    indptr = np.arange(0, 20001, 10, dtype=np.uint64)
    out.append(_lodven.prefixspan_mine_py(indptr, seqs, 40))
    out.append(_lodven.hupm_mine_py(np.split(seqs[:3000], 300), [[1.0] * 10] * 300, 12.0))
    emit(*out)
"""


def test_output_identical_for_pool_sizes_one_and_eight():
    fpgrowth = same_at_threads(POOL_SCRIPT)[0]
    assert len(fpgrowth[1]) > 1000, "big enough for the parallel paths"
