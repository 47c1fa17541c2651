"""FP-growth through the module: fpgrowth_from_dense and fpgrowth_from_csr.

A brute-force oracle (every itemset's support by enumeration) over small
random inputs, the worked cases in their exact output order, thresholds,
empty inputs, input layouts and malformed inputs (the independence of the
output from the pool size is the miner contract's)."""
import numpy as np
import pytest

import _lodven
from helpers import as_dict, as_list, brute_force, csr_of, dense_of, internal_failure_name

CSR = _lodven.fpgrowth_from_csr
DENSE = _lodven.fpgrowth_from_dense


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------

def assert_arrays(res, supports, offsets, items):
    np.testing.assert_array_equal(res[0], np.array(supports, dtype=np.uint64))
    np.testing.assert_array_equal(res[1], np.array(offsets, dtype=np.uint32))
    np.testing.assert_array_equal(res[2], np.array(items, dtype=np.uint32))
    assert res[0].dtype == np.uint64 and res[1].dtype == np.uint32 and res[2].dtype == np.uint32


def both(rows, n_cols, min_count, max_len=None):
    """Runs both entry points on the same transactions; they must agree
    array for array. Returns the CSR result."""
    indptr, indices = csr_of(rows)
    a = CSR(indptr, indices, n_cols, min_count, max_len)
    b = DENSE(dense_of(rows, n_cols), min_count, max_len)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
    return a


# ---------------------------------------------------------------------------
# oracle
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(40))
def test_matches_brute_force_on_random_inputs(seed):
    rng = np.random.default_rng(seed)
    n_cols = int(rng.integers(1, 10))
    n_rows = int(rng.integers(1, 50))
    density = rng.uniform(0.1, 0.8)
    rows = [[j for j in rng.permutation(n_cols) if rng.random() < density] for _ in range(n_rows)]
    for min_count in (0, 1, 2, int(rng.integers(1, 6))):
        for max_len in (None, 0, 1, 2, 3):
            got = both(rows, n_cols, min_count, max_len)
            assert as_dict(got) == brute_force(rows, n_cols, min_count, max_len), (min_count, max_len)


def test_output_is_depth_first():
    # An itemset is the itemset it was mined from followed by one more item:
    # its first item is its least frequent one, and its items but the last
    # form an itemset listed before it.
    rng = np.random.default_rng(7)
    rows = [[j for j in range(8) if rng.random() < 0.5 + 0.05 * j] for _ in range(60)]
    indptr, indices = csr_of(rows)
    counts = np.bincount(indices, minlength=8)
    rank = {item: k for k, item in enumerate(sorted(range(8), key=lambda i: (-counts[i], i)))}
    seen = set()
    listed = as_list(CSR(indptr, indices, 8, 5))
    assert len(listed) > 30
    for items, _ in listed:
        assert rank[items[0]] == max(rank[i] for i in items)
        if len(items) > 1:
            assert items[:-1] in seen
        seen.add(items)


# ---------------------------------------------------------------------------
# worked cases, exact order
# ---------------------------------------------------------------------------

WORKED = [
    # A single path: all combinations, by size.
    ([[0, 1], [0, 1], [0, 2]], 2, [3, 2, 2], [0, 1, 2, 4], [0, 1, 0, 1]),
    # Least frequent rank first; equal supports ranked by ascending id.
    ([[0, 1], [0, 2], [1, 2]], 2, [2, 2, 2], [0, 1, 2, 3], [2, 1, 0]),
    # The pair comes out in mining order [1, 0].
    ([[0, 1], [0, 1], [0, 2], [1, 2]], 2, [2, 3, 2, 3], [0, 1, 2, 4, 5], [2, 1, 1, 0, 0]),
]


@pytest.mark.parametrize("rows,min_count,supports,offsets,items", WORKED)
def test_worked_cases(rows, min_count, supports, offsets, items):
    assert_arrays(both(rows, 3, min_count), supports, offsets, items)


def test_max_len():
    rows = [[0, 1], [0, 1], [0, 2], [1, 2]]
    assert_arrays(both(rows, 3, 2, 0), [], [0], [])
    assert_arrays(both(rows, 3, 2, 1), [2, 3, 3], [0, 1, 2, 3], [2, 1, 0])
    assert_arrays(both(rows, 3, 2, 2), [2, 3, 2, 3], [0, 1, 2, 4, 5], [2, 1, 1, 0, 0])
    assert_arrays(both(rows, 3, 2, None), [2, 3, 2, 3], [0, 1, 2, 4, 5], [2, 1, 1, 0, 0])
    # max_len omitted and None agree.
    indptr, indices = csr_of(rows)
    for x, y in zip(CSR(indptr, indices, 3, 2), CSR(indptr, indices, 3, 2, None)):
        np.testing.assert_array_equal(x, y)
    # Nothing frequent: the empty result, whatever max_len.
    assert_arrays(both(rows, 3, 5, 0), [], [], [])
    # A single path cut at two items.
    assert_arrays(both([[0, 1, 2]], 3, 1, 2), [1] * 6, [0, 1, 2, 3, 5, 7, 9], [0, 1, 2, 0, 1, 0, 2, 1, 2])


def test_max_len_one_lists_exactly_the_frequent_items():
    rng = np.random.default_rng(3)
    d = (rng.random((500, 30)) < 0.3).astype(np.uint8)
    res = DENSE(d, 150, 1)
    counts = d.sum(axis=0)
    want = {(j,): int(c) for j, c in enumerate(counts) if c >= 150}
    assert as_dict(res) == want
    assert len(want) > 3


def test_min_count_zero_lists_unseen_items_alone_with_support_zero():
    # Items 2 and 3 occur in no row: listed alone with support 0, ahead of
    # everything else, least frequent rank (the higher id among ties) first.
    assert_arrays(both([[0, 1], [0, 1]], 4, 0), [0, 0, 2, 2, 2], [0, 1, 2, 3, 4, 6], [3, 2, 0, 1, 0, 1])
    # A branching tree places them the same way.
    assert_arrays(both([[0, 1], [0, 2], [1, 2], [0, 1]], 4, 0),
                  [0, 2, 1, 1, 3, 2, 3], [0, 1, 2, 4, 6, 7, 9, 10], [3, 2, 2, 1, 2, 0, 1, 1, 0, 0])
    # No row holds anything.
    assert_arrays(both([[], []], 2, 0), [0, 0], [0, 1, 2], [1, 0])
    assert_arrays(both([[], []], 2, 0, 0), [], [0], [])


def test_min_count_zero_with_many_items():
    # Thousands of ranks, most of them without any node.
    rng = np.random.default_rng(5)
    n_cols = 10000
    rows = [sorted(rng.choice(300, size=6, replace=False).tolist()) for _ in range(80)]
    zero = as_list(both(rows, n_cols, 0))
    one = as_list(both(rows, n_cols, 1))
    seen = {j for r in rows for j in r}
    unseen = sorted(set(range(n_cols)) - seen, reverse=True)
    assert zero[:len(unseen)] == [((j,), 0) for j in unseen]
    assert zero[len(unseen):] == one
    counts = np.bincount([j for r in rows for j in r], minlength=n_cols)
    singles = {items[0]: sup for items, sup in one if len(items) == 1}
    assert singles == {j: int(counts[j]) for j in seen}


def test_min_count_zero_and_one_differ_only_by_support_zero_singletons():
    rows = [[0, 1, 2], [1, 2], [0, 3], [2, 3], [0, 1, 2, 3]]
    zero = as_list(both(rows, 6, 0))
    one = as_list(both(rows, 6, 1))
    assert zero[:2] == [((5,), 0), ((4,), 0)]
    assert zero[2:] == one


# ---------------------------------------------------------------------------
# empty inputs
# ---------------------------------------------------------------------------

def test_empty_inputs_give_three_empty_arrays():
    empty = [], [], []
    assert_arrays(CSR(np.array([0, 2], np.int32), np.array([0, 1], np.int32), 0, 1), *empty)
    assert_arrays(CSR(np.array([0], np.int32), np.array([], np.int32), 5, 1), *empty)
    assert_arrays(CSR(np.array([], np.int32), np.array([], np.int32), 5, 0), *empty)
    assert_arrays(DENSE(np.zeros((0, 4), np.uint8), 1), *empty)
    assert_arrays(DENSE(np.zeros((4, 0), np.uint8), 0), *empty)
    # Nothing reaches min_count.
    assert_arrays(CSR(*csr_of([[0], [1]]), 2, 2), *empty)
    assert_arrays(DENSE(np.zeros((3, 3), np.uint8), 1), *empty)
    # Rows without items at all.
    assert_arrays(CSR(*csr_of([[], [], []]), 3, 1), *empty)


def test_frequent_items_but_nothing_emitted_gives_offsets_zero():
    assert_arrays(CSR(*csr_of([[0, 1], [0]]), 2, 1, 0), [], [0], [])
    assert_arrays(DENSE(np.ones((2, 2), np.uint8), 1, 0), [], [0], [])


# ---------------------------------------------------------------------------
# input forms
# ---------------------------------------------------------------------------

def test_ids_outside_the_item_range_are_skipped():
    rows = [[0, -1, 1], [3, 0, 1], [0, 2, -7], [2**31 - 1, 1]]
    indptr, indices = csr_of(rows)
    got = CSR(indptr, indices, 3, 2)
    clean = [[0, 1], [0, 1], [0, 2], [1]]
    for x, y in zip(got, CSR(*csr_of(clean), 3, 2)):
        np.testing.assert_array_equal(x, y)
    assert as_dict(got) == brute_force(clean, 3, 2)


def test_any_non_zero_dense_cell_counts_as_present():
    rows = [[0, 1], [0, 1], [0, 2], [1, 2]]
    ones = dense_of(rows, 3)
    rng = np.random.default_rng(0)
    other = ones * rng.integers(1, 256, size=ones.shape).astype(np.uint8)
    assert set(np.unique(other)) - {0} != {1}
    for x, y in zip(DENSE(ones, 2), DENSE(other, 2)):
        np.testing.assert_array_equal(x, y)
    twos = ones * 2
    for x, y in zip(DENSE(ones, 1), DENSE(twos, 1)):
        np.testing.assert_array_equal(x, y)


def test_dense_over_many_row_chunks_equals_csr():
    rng = np.random.default_rng(1)
    n_rows, n_cols = 20000, 24  # more than two chunks of 8192 rows
    d = (rng.random((n_rows, n_cols)) < np.linspace(0.05, 0.5, n_cols)).astype(np.uint8)
    d[rng.random(d.shape) < 0.05] *= 3
    indptr = np.zeros(n_rows + 1, np.int32)
    indptr[1:] = np.cumsum(np.count_nonzero(d, axis=1))
    indices = np.nonzero(d)[1].astype(np.int32)
    for max_len in (None, 2):
        a = DENSE(d, 400, max_len)
        b = CSR(indptr, indices, n_cols, 400, max_len)
        assert len(a[0]) > 50
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)


def test_fortran_ordered_dense_is_an_internal_failure():
    d = np.asfortranarray(dense_of([[0, 1], [0, 1], [0, 2]], 3))
    with pytest.raises(BaseException) as e:
        DENSE(d, 1)
    assert internal_failure_name(e) == "InternalFailure"
    assert not isinstance(e.value, Exception)
    # A strided view is refused the same way.
    wide = dense_of([[0, 2, 4], [0, 2], [4]], 6)
    with pytest.raises(BaseException) as e:
        DENSE(wide[:, ::2], 1)
    assert internal_failure_name(e) == "InternalFailure"
    # The module stays usable.
    assert_arrays(DENSE(np.ascontiguousarray(d), 2), [3, 2, 2], [0, 1, 2, 4], [0, 1, 0, 1])


def test_single_row_or_column_fortran_arrays_are_read_normally():
    row = np.asfortranarray(np.array([[1, 0, 1, 1]], np.uint8))
    assert as_dict(DENSE(row, 1)) == brute_force([[0, 2, 3]], 4, 1)
    col = np.asfortranarray(np.array([[1], [0], [1]], np.uint8))
    assert_arrays(DENSE(col, 1), [2], [0, 1], [0])


def test_strided_indices_raise_the_contiguity_type_error():
    indptr = np.array([0, 2, 4], np.int32)
    indices = np.array([0, 9, 1, 9, 0, 9, 1, 9], np.int32)[::2]
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        CSR(indptr, indices, 2, 1)


# ---------------------------------------------------------------------------
# malformed inputs
# ---------------------------------------------------------------------------

def test_repeated_id_in_a_row_is_a_value_error():
    with pytest.raises(ValueError, match=r"^indices: row 1 lists item 1 more than once$"):
        CSR(*csr_of([[0, 1], [2, 1, 0, 1], [1, 1]]), 3, 1)
    # The module stays usable; a repeat of an item that is not frequent
    # never reaches the tree.
    assert_arrays(CSR(*csr_of([[0, 2, 2], [0], [0]]), 3, 3), [3], [0, 1], [0])


@pytest.mark.parametrize("indptr,text", [
    ([0, 3, 2, 4], "indptr: row 1 has the decreasing or negative range 3..2"),
    ([0, 2, 5], "indptr: row 1 ends at 5, past the 4 entries of indices"),
    ([-1, 2, 4], "indptr: row 0 has the decreasing or negative range -1..2"),
    ([0, 2, 4, 9], "indptr: row 2 ends at 9, past the 4 entries of indices"),
    ([2, 1], "indptr: row 0 has the decreasing or negative range 2..1"),
])
def test_malformed_indptr_is_an_internal_failure(indptr, text, capfd):
    with pytest.raises(BaseException) as e:
        CSR(np.array(indptr, np.int32), np.array([0, 1, 0, 1], np.int32), 2, 1)
    assert internal_failure_name(e) == "InternalFailure"
    assert str(e.value) == text
    assert text in capfd.readouterr().err


def test_result_beyond_32_bit_offsets_is_an_overflow_error():
    # One transaction of 40 items: 2^40 - 1 itemsets cannot be listed.
    indptr = np.array([0, 40], np.int32)
    indices = np.arange(40, dtype=np.int32)
    with pytest.raises(OverflowError, match="32-bit offset range"):
        CSR(indptr, indices, 40, 1)
    with pytest.raises(OverflowError, match="32-bit offset range"):
        DENSE(np.ones((1, 40), np.uint8), 1)
    # With max_len 1 they are just the 40 items.
    assert len(CSR(indptr, indices, 40, 1, 1)[0]) == 40
    # Raised from inside a parallel task as well (the tree branches at the
    # root, the long path is a conditional tree).
    with pytest.raises(OverflowError, match="32-bit offset range"):
        CSR(*csr_of([list(range(40)), [40], [41]]), 42, 1)
