"""The contract every frequent-itemset miner meets, over dense and CSR input:
the itemsets and supports of a brute-force enumeration (closed itemsets for
the closed miners), dense and CSR inputs agreeing, and output independent of
the pool size. Each miner joins with one line in MINERS; its own test module
checks its exact output order."""
import numpy as np
import pytest

import _lodven
from helpers import as_dict, assert_identical, brute_force, csr_of, dense_of, same_at_threads

# name -> (dense entry point name, CSR entry point name, closed itemsets only)
MINERS = {
    "fpgrowth": ("fpgrowth_from_dense", "fpgrowth_from_csr", False),
    "eclat": ("eclat_from_dense", "eclat_from_csr", False),
    "negfin": ("negfin_from_dense", "negfin_from_csr", False),
    "lcm": ("lcm_from_dense", "lcm_from_csr", True),
    "fin": ("fin_from_dense", "fin_from_csr", False),
}


def entry_points(name):
    dense, csr, closed = MINERS[name]
    return getattr(_lodven, dense), getattr(_lodven, csr), closed


def random_rows(seed):
    rng = np.random.default_rng(seed)
    n_rows, n_cols = int(rng.integers(1, 40)), int(rng.integers(1, 9))
    p = rng.uniform(0.1, 0.8)
    rows = [sorted(set(np.nonzero(rng.random(n_cols) < p)[0].tolist())) for _ in range(n_rows)]
    return rows, n_cols, int(rng.integers(1, max(2, n_rows // 2)))


@pytest.mark.parametrize("name", sorted(MINERS))
@pytest.mark.parametrize("seed", range(25))
def test_matches_brute_force_dense_and_csr(name, seed):
    dense_fn, csr_fn, closed = entry_points(name)
    rows, n_cols, min_count = random_rows(seed)
    max_len = None if seed % 3 else 2
    want = brute_force(rows, n_cols, min_count, max_len, closed)
    indptr, indices = csr_of(rows)
    assert as_dict(csr_fn(indptr, indices, n_cols, min_count, max_len)) == want
    assert as_dict(dense_fn(dense_of(rows, n_cols), min_count, max_len)) == want


POOL_SCRIPT = """
    import numpy as np
    import _lodven
    dense_fn, csr_fn = _lodven.{dense}, _lodven.{csr}
    rng = np.random.default_rng(2024)
    # Mushroom-like: a few thousand rows of correlated attributes, large
    # enough that the miners' parallel paths split at nested levels.
    n_rows, n_cols = 6000, 48
    base = rng.random((n_rows, 1))
    p = np.linspace(0.7, 0.08, n_cols)
    d = ((rng.random((n_rows, n_cols)) * 0.7 + base * 0.3) < p).astype(np.uint8)
    indptr = np.zeros(n_rows + 1, np.int32)
    indptr[1:] = np.cumsum(np.count_nonzero(d, axis=1))
    indices = np.nonzero(d)[1].astype(np.int32)
    emit(dense_fn(d, 450), csr_fn(indptr, indices, n_cols, 450), csr_fn(indptr, indices, n_cols, 450, 3))
"""


@pytest.mark.parametrize("name", sorted(MINERS))
def test_output_identical_for_pool_sizes_one_and_eight(name):
    dense, csr, _ = MINERS[name]
    whole_dense, whole_csr, _ = same_at_threads(POOL_SCRIPT.format(dense=dense, csr=csr))
    assert len(whole_dense[0]) > 1000, "the input should be big enough to exercise the parallel paths"
    assert_identical(whole_dense, whole_csr, "dense against CSR")  # order included
