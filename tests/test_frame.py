"""The module frame: registration, argument binding and conversion texts,
array acceptance, result arrays and the InternalFailure exception, seen
through the entry points that exist."""
import gc
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pytest

import _lodven
from helpers import internal_failure

# The module's names in registration order: each one's kind and the text
# signature that opens its docstring.
REGISTRATION = [
    ("function", "fpgrowth_from_dense(data, min_count, max_len=None)"),
    ("function", "fpgrowth_from_csr(indptr, indices, n_cols, min_count, max_len=None)"),
    ("function", "eclat_from_dense(data, min_count, max_len=None)"),
    ("function", "eclat_from_csr(indptr, indices, n_cols, min_count, max_len=None)"),
    ("function", "fin_from_dense(data, min_count, max_len=None)"),
    ("function", "fin_from_csr(indptr, indices, n_cols, min_count, max_len=None)"),
    ("function", "negfin_from_dense(data, min_count, max_len=None)"),
    ("function", "negfin_from_csr(indptr, indices, n_cols, min_count, max_len=None)"),
    ("function", "lcm_from_dense(data, min_count, max_len=None)"),
    ("function", "lcm_from_csr(indptr, indices, n_cols, min_count, max_len=None)"),
    ("function",
     "association_rules_inner(itemsets, supports, num_itemsets, metric, min_threshold, "
     "support_only, return_metrics)"),
    ("class", "FPMiner(n_items, max_ram_mb=None, hint_n_transactions=None)"),
    ("function",
     "als_fit_implicit(indptr, indices, data, n_users, n_items, factors, regularization, alpha, "
     "iterations, seed, verbose, cg_iters=10, use_cholesky=False, anderson_m=0, use_eals=False, "
     "eals_iters=1, item_pop_weights=None, use_biases=False)"),
    ("function",
     "als_recommend_items(user_factors, item_factors, user_id, n, exclude_indptr, "
     "exclude_indices, global_bias=0.0, user_biases=None, item_biases=None)"),
    ("function",
     "als_recalculate_user(item_factors, indices, data, regularization, alpha, cg_iters=10, "
     "use_cholesky=False, use_eals=False, eals_iters=1, item_pop_weights=None)"),
    ("function",
     "als_recommend_all(user_factors, item_factors, n, exclude_indptr, exclude_indices, "
     "global_bias=0.0, user_biases=None, item_biases=None)"),
    ("function",
     "als_recommend_users(user_factors, item_factors, item_id, n, global_bias=0.0, "
     "user_biases=None, item_biases=None)"),
    ("function",
     "bpr_fit_implicit(indptr, indices, n_users, n_items, factors, learning_rate, "
     "regularization, iterations, seed, verbose)"),
    ("function", "prefixspan_mine_py(indptr, indices, min_count, max_len=None)"),
    ("function", "hupm_mine_py(items_list, utils_list, min_utility, max_len=None)"),
    ("function",
     "ease_recommend_items(weights, user_indptr, user_indices, user_data, user_id, n, "
     "exclude_indptr, exclude_indices)"),
    ("function", "ease_fit(indptr, indices, data, n_items, regularization)"),
    ("function", "itemknn_top_k(indptr, indices, data, k)"),
    ("function",
     "itemknn_gram_top_k(a_indptr, a_indices, a_data, b_indptr, b_indices, b_data, n_users, "
     "n_items, k)"),
    ("function",
     "itemknn_recommend_items(w_indptr, w_indices, w_data, user_indptr, user_indices, "
     "user_data, user_id, n, exclude_indptr, exclude_indices, n_items)"),
    ("function", "userknn_top_k(indptr, indices, data, k)"),
    ("function",
     "userknn_gram_top_k(a_indptr, a_indices, a_data, b_indptr, b_indices, b_data, n_users, "
     "n_items, k)"),
    ("function",
     "userknn_recommend_items(w_indptr, w_indices, w_data, user_indptr, user_indices, "
     "user_data, user_id, n, exclude_indptr, exclude_indices, n_items)"),
    ("function",
     "fpmc_fit(indptr, indices, timestamps, n_users, n_items, factors, max_time_steps, "
     "learning_rate, regularization, iterations, seed, verbose)"),
    ("function",
     "fm_fit(indptr, indices, y, n_samples, n_features, factors, learning_rate, regularization, "
     "iterations, seed, verbose)"),
    ("function", "fm_predict(indptr, indices, w0, w, v, factors, n_samples)"),
    ("function",
     "lightgcn_fit(u_indptr, u_indices, i_indptr, i_indices, n_users, n_items, factors, "
     "k_layers, learning_rate, lambda_, ssl_ratio, ssl_temp, ssl_weight, iterations, seed, "
     "verbose)"),
    ("function",
     "sasrec_fit(sequences, timestamps, n_items, factors, n_layers, max_seq, max_time_steps, "
     "learning_rate, lambda_, iterations, seed, verbose)"),
    ("function",
     "sasrec_predict(item_emb_matrix, time_emb_matrix, sequences, timestamps, max_seq, "
     "max_time_steps, exclude_seen, n_items, k)"),
    ("function",
     "bert4rec_fit(sequences, n_items, factors, n_layers, max_seq, mask_prob, learning_rate, "
     "lambda_, iterations, seed, verbose)"),
    ("function", "bert4rec_predict(item_emb_matrix, sequences, max_seq, exclude_seen, n_items, k)"),
    ("function", "ndcg_at_k(actual, predicted, k)"),
    ("function", "precision_at_k(actual, predicted, k)"),
    ("function", "recall_at_k(actual, predicted, k)"),
    ("function", "hit_rate_at_k(actual, predicted, k)"),
    ("function", "metrics_batch(actual_indptr, actual_flat, pred, k)"),
    ("function", "leave_one_out(user_ids, item_ids, timestamps=None)"),
    ("function", "train_test_split(user_ids, test_ratio)"),
    ("function",
     "svd_fit(indptr, indices, data, n_users, n_items, factors, learning_rate, regularization, "
     "iterations, seed, verbose)"),
    ("function",
     "svd_recommend_items(user_factors, item_factors, user_biases, item_biases, global_mean, "
     "user_id, n, exclude_indptr, exclude_indices)"),
    ("function",
     "svd_recommend_users(user_factors, item_factors, user_biases, item_biases, global_mean, "
     "item_id, n)"),
    ("function",
     "svd_recommend_all(user_factors, item_factors, user_biases, item_biases, global_mean, n, "
     "exclude_indptr, exclude_indices)"),
    ("function",
     "svdpp_fit(indptr, indices, data, n_users, n_items, factors, learning_rate, "
     "regularization, iterations, seed, verbose)"),
    ("function",
     "svdpp_recommend_items(user_factors, item_factors, y_factors, user_biases, item_biases, "
     "global_mean, user_id, n, exclude_indptr, exclude_indices, interact_indptr, "
     "interact_indices)"),
    ("function",
     "svdpp_recommend_users(user_factors, item_factors, y_factors, user_biases, item_biases, "
     "global_mean, item_id, n, interact_indptr, interact_indices)"),
    ("function",
     "svdpp_recommend_all(user_factors, item_factors, y_factors, user_biases, item_biases, "
     "global_mean, n, exclude_indptr, exclude_indices, interact_indptr, interact_indices)"),
    ("function", "pca_fit(data, n_components, svd_solver)"),
    ("function", "pca_transform(data, mean, components)"),
    ("function",
     "pipeline_batch_recommend(retriever_user_factors_list, retriever_item_factors_list, "
     "n_users, n_items_list, k_factors_list, top_k, retrieve_k, merge_strategy, exclude_indptr, "
     "exclude_indices, reranker_user_factors=None, reranker_item_factors=None, "
     "n_reranker_items=0, k_rerank=0)"),
    ("class", "AnnIndex(data, n_trees=10, leaf_size=30, seed=42)"),
    ("class", "KernIncrementalPCA(n_components, n_features)"),
    ("function", "nn_descent_build(data, k, max_iters=12, delta=0.001, seed=42)"),
    ("function",
     "pacmap_fit(data, n_components=2, n_neighbors=10, mn_ratio=0.5, fp_ratio=2.0, "
     "num_iters=450, lr=1.0, seed=42)"),
    ("function",
     "cross_validate_als(users, items, values, n_users, n_items, factors_list, "
     "regularization_list, alpha_list, iterations_list, use_eals_list, eals_iters_list, "
     "cg_iters_list, use_cholesky_list, seed_list, anderson_m_list, popularity_weighting_list, "
     "use_biases_list, n_folds, k, metric, fold_seed, verbose)"),
    ("function",
     "cross_validate_generic(kind, users, items, values, n_users, n_items, factors_list, "
     "regularization_list, iterations_list, seed_list, alpha_list, use_eals_list, "
     "eals_iters_list, cg_iters_list, use_cholesky_list, anderson_m_list, "
     "popularity_weighting_list, use_biases_list, learning_rate_list, k_layers_list, n_folds, "
     "k, metric, fold_seed, verbose)"),
    ("function",
     "nmf_fit(indptr, indices, data, n_users, n_items, factors, iterations, regularization, "
     "seed, verbose)"),
    ("function", "tfidf_cosine_similarity(texts, max_features, ngram_min, ngram_max)"),
]

# Functions whose docstrings carry prose after the signature, and the prose;
# the other functions have none (`__doc__` None).
PROSE = {
    "nn_descent_build": "Build an approximate k-NN graph using NN-Descent.\n\n"
                        "Returns (indices, distances) as numpy arrays of shape (n, k).",
    "pca_transform": "Transform data using pre-computed PCA components and mean.\n\n"
                     "Returns the projected data: (X - mean) @ components.T",
    "pca_fit": "Fit PCA on the input data matrix.\n\n"
               "1. Computes per-feature means and centers the data (parallel).\n"
               "2. Selects SVD solver: covariance trick, randomized SVD, or full SVD.\n"
               "3. Returns the top `n_components` principal components plus diagnostics.",
}


def pipeline_doc_problems(doc):
    """The batch pipeline's own wording: three paragraphs saying that it
    retrieves, merges and reranks for all users at once through one dense
    product per retriever, then selects and merges in parallel."""
    words = " ".join((doc or "").split())
    problems = [] if len((doc or "").split("\n\n")) == 3 else ["not three paragraphs"]
    return problems + [f"no {p!r}" for p in ("retrieve, merge and rerank", "all users at once",
                                             "one dense matrix product", "in parallel",
                                             "per-user dot-product loops") if p not in words]


CSR = _lodven.fpgrowth_from_csr
DENSE = _lodven.fpgrowth_from_dense


def i32(*v):
    return np.array(v, dtype=np.int32)


# --------------------------------------------------------------------------
# Registration
# --------------------------------------------------------------------------

def test_module_publishes_exactly_the_table():
    assert _lodven.__all__ == [text[:text.index("(")] for _, text in REGISTRATION]
    assert {n for n in dir(_lodven) if not n.startswith("__")} == set(_lodven.__all__)
    assert _lodven.__doc__ == ""


@pytest.mark.parametrize("position,kind,text", [(i, *row) for i, row in enumerate(REGISTRATION)],
                         ids=[text[:text.index("(")] for _, text in REGISTRATION])
def test_registration_table(position, kind, text):
    name, signature = text[:text.index("(")], text[text.index("("):]
    assert _lodven.__all__[position] == name
    obj = getattr(_lodven, name)
    assert obj.__name__ == name
    assert obj.__text_signature__ == signature
    if kind == "class":
        assert isinstance(obj, type) and obj.__module__ == "builtins"
        assert obj.__doc__ == ""  # nothing follows the signature
    else:
        assert isinstance(obj, types.BuiltinFunctionType)
        assert obj.__module__ == "_lodven" and obj.__self__ is None
        if name == "pipeline_batch_recommend":
            assert pipeline_doc_problems(obj.__doc__) == []
        else:
            assert obj.__doc__ == PROSE.get(name)


def test_import_in_a_fresh_interpreter_before_numpy():
    # The module's allocator must never interpose on the interpreter's or
    # NumPy's: import it first, then NumPy, then use both.
    code = textwrap.dedent("""
        import _lodven
        import numpy as np
        r = _lodven.fpgrowth_from_csr(np.array([0, 2], np.int32), np.array([0, 1], np.int32), 2, 1)
        assert [a.tolist() for a in r] == [[1, 1, 1], [0, 1, 2, 4], [0, 1, 0, 1]], r
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# --------------------------------------------------------------------------
# Binding texts
# --------------------------------------------------------------------------

GOOD_CSR = (i32(0, 2), i32(0, 1), 2, 1)

BINDING_CASES = [
    (lambda: CSR(), "fpgrowth_from_csr() missing 4 required positional arguments: "
                    "'indptr', 'indices', 'n_cols', and 'min_count'"),
    (lambda: CSR(i32(0), i32()), "fpgrowth_from_csr() missing 2 required positional arguments: "
                                 "'n_cols' and 'min_count'"),
    (lambda: CSR(i32(0), i32(), 1), "fpgrowth_from_csr() missing 1 required positional argument: "
                                    "'min_count'"),
    (lambda: DENSE(1, 2, 3, 4), "fpgrowth_from_dense() takes from 2 to 3 positional arguments "
                                "but 4 were given"),
    (lambda: CSR(1, 2, 3, 4, 5, 6), "fpgrowth_from_csr() takes from 4 to 5 positional arguments "
                                    "but 6 were given"),
    (lambda: CSR(*GOOD_CSR, foo=1), "fpgrowth_from_csr() got an unexpected keyword argument 'foo'"),
    (lambda: CSR(*GOOD_CSR, n_cols=3), "fpgrowth_from_csr() got multiple values for argument 'n_cols'"),
    (lambda: DENSE(min_count=1), "fpgrowth_from_dense() missing 1 required positional argument: 'data'"),
]


@pytest.mark.parametrize("call,text", BINDING_CASES)
def test_binding_errors(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_binding_by_keyword_equals_by_position():
    indptr, indices = i32(0, 2, 4, 5), i32(0, 1, 0, 2, 1)
    by_pos = CSR(indptr, indices, 3, 1, 2)
    by_kw = CSR(min_count=1, max_len=2, n_cols=3, indices=indices, indptr=indptr)
    for a, b in zip(by_pos, by_kw):
        np.testing.assert_array_equal(a, b)


# --------------------------------------------------------------------------
# Conversions and array acceptance
# --------------------------------------------------------------------------

class Index:
    """An object with __index__ only."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


CONVERSION_CASES = [
    # (args, exception, exact text or None)
    (([0, 2], i32(0, 1), 2, 1), TypeError, "argument 'indptr': 'list' object is not an instance of 'ndarray'"),
    ((None, i32(0, 1), 2, 1), TypeError, "argument 'indptr': 'None' is not an instance of 'ndarray'"),
    ((np.array([0, 2]), i32(0, 1), 2, 1), TypeError,
     "argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"),
    ((i32(0, 2), i32(0, 1).astype(np.uint32), 2, 1), TypeError,
     "argument 'indices': 'ndarray' object is not an instance of 'ndarray'"),
    ((i32(0, 2).reshape(1, 2), i32(0, 1), 2, 1), TypeError,
     "argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"),
    ((i32(0, 2), i32(0, 1), -1, 1), OverflowError, None),
    ((i32(0, 2), i32(0, 1), 2**64, 1), OverflowError, None),
    ((i32(0, 2), i32(0, 1), 1.5, 1), TypeError,
     "argument 'n_cols': 'float' object cannot be interpreted as an integer"),
    ((i32(0, 2), i32(0, 1), "2", 1), TypeError,
     "argument 'n_cols': 'str' object cannot be interpreted as an integer"),
    ((i32(0, 2), i32(0, 1), 2, None), TypeError,
     "argument 'min_count': 'NoneType' object cannot be interpreted as an integer"),
    ((i32(0, 2), i32(0, 1), 2, 1, 2.0), TypeError,
     "argument 'max_len': 'float' object cannot be interpreted as an integer"),
    ((np.arange(4, dtype=np.int32)[::2], i32(0, 1), 2, 1), TypeError,
     "The given array is not contiguous or is misaligned."),
    ((i32(0, 2), np.arange(4, dtype=np.int32)[::2], 2, 1), TypeError,
     "The given array is not contiguous or is misaligned."),
]


@pytest.mark.parametrize("args,exc,text", CONVERSION_CASES)
def test_conversion_errors(args, exc, text):
    with pytest.raises(exc) as e:
        CSR(*args)
    if text is not None:
        assert str(e.value) == text
    if exc is OverflowError:
        assert not str(e.value).startswith("argument")


def test_index_protocol_numpy_ints_and_bools_as_integers():
    ref = [a.tolist() for a in CSR(*GOOD_CSR)]
    for n_cols in (Index(2), np.int64(2), np.uint8(2)):
        assert [a.tolist() for a in CSR(i32(0, 2), i32(0, 1), n_cols, 1)] == ref
    # bool is an int: True means 1.
    assert [a.tolist() for a in CSR(i32(0, 2), i32(0, 1), 2, True)] == ref


def test_dense_arrays_accepted_and_refused():
    a = np.array([[1, 1, 0], [1, 0, 1]], np.uint8)
    ref = [x.tolist() for x in DENSE(a, 1)]
    with pytest.raises(TypeError, match="argument 'data': 'ndarray' object is not an instance"):
        DENSE(a.astype(np.int8), 1)
    with pytest.raises(TypeError, match="argument 'data': 'ndarray' object is not an instance"):
        DENSE(a.ravel(), 1)
    with pytest.raises(TypeError, match="argument 'data': 'list' object is not an instance"):
        DENSE(a.tolist(), 1)
    failure = internal_failure()
    with pytest.raises(failure):
        DENSE(np.asfortranarray(a), 1)
    with pytest.raises(failure):
        DENSE(np.zeros((2, 6), np.uint8)[:, ::2], 1)
    # A single row or column is read whatever its other stride.
    col = np.asfortranarray(np.array([[1], [1], [0]], np.uint8))
    assert [x.tolist() for x in DENSE(col, 1)] == [[2], [0, 1], [0]]
    row = np.zeros((4, 3), np.uint8)
    row[0] = 1
    assert [x.tolist() for x in DENSE(row[:1], 1)] == [x.tolist() for x in DENSE(np.ones((1, 3), np.uint8), 1)]
    # Subclasses of ndarray are accepted.
    class Sub(np.ndarray):
        pass
    assert [x.tolist() for x in DENSE(a.view(Sub), 1)] == ref


def test_empty_arrays_qualify_whatever_their_flags():
    empty = np.zeros(4, np.int32)[::2][:0]
    assert [x.tolist() for x in CSR(i32(0), empty, 3, 1)] == [[], [], []]


# --------------------------------------------------------------------------
# InternalFailure
# --------------------------------------------------------------------------

def test_internal_failure_class_and_recovery(capfd):
    failure = internal_failure()
    assert failure.__name__ == "InternalFailure"
    assert issubclass(failure, BaseException) and not issubclass(failure, Exception)
    assert failure.__doc__
    with pytest.raises(failure) as e:
        DENSE(np.asfortranarray(np.ones((3, 2), np.uint8)), 1)
    assert "C-contiguous" in str(e.value)
    err = capfd.readouterr().err
    assert "failed at src/binding/mining.cpp:" in err
    assert "C-contiguous" in err
    # The module stays usable.
    assert [x.tolist() for x in CSR(*GOOD_CSR)] == [[1, 1, 1], [0, 1, 2, 4], [0, 1, 0, 1]]


def test_caller_sized_buffer_that_cannot_be_allocated_is_a_memory_error():
    # min_count 0 makes every id below n_cols frequent, so the ranking is
    # sized by n_cols (with min_count 1 the tables follow the data).
    with pytest.raises(MemoryError):
        CSR(i32(0, 2), i32(0, 1), 2**50, 0)
    with pytest.raises(MemoryError):
        CSR(i32(0, 2), i32(0, 1), 2**62, 0)
    assert [x.tolist() for x in CSR(*GOOD_CSR)] == [[1, 1, 1], [0, 1, 2, 4], [0, 1, 0, 1]]


# --------------------------------------------------------------------------
# Results and ownership
# --------------------------------------------------------------------------

def test_result_arrays_own_their_buffers():
    supports, offsets, items = CSR(*GOOD_CSR)
    for arr, dtype in ((supports, np.uint64), (offsets, np.uint32), (items, np.uint32)):
        assert arr.dtype == dtype and arr.ndim == 1
        assert arr.flags.c_contiguous and arr.flags.writeable
        assert not arr.flags.owndata
        assert type(arr.base).__name__ == "ResultBuffer"
    items[0] = 42  # writeable, and private to this result
    assert CSR(*GOOD_CSR)[2][0] != 42


def test_arguments_untouched_and_no_reference_leaks():
    indptr, indices = i32(0, 2, 3), i32(0, 1, 1)
    dense = np.array([[1, 0], [1, 1]], np.uint8)
    snapshot = [indptr.copy(), indices.copy(), dense.copy()]
    flags = [a.flags.writeable for a in (indptr, indices, dense)]
    strided = np.arange(6, dtype=np.int32)[::2]
    fortran = np.asfortranarray(np.ones((3, 2), np.uint8))
    failure = internal_failure()

    def calls():
        CSR(indptr, indices, 2, 1)
        DENSE(dense, 1, 1)
        for bad in ((strided, indices, 2, 1), (indptr, indices.astype(np.int64), 2, 1),
                    (indptr, indices, -1, 1), (indptr, indices, 2, 1, 1.5)):
            with pytest.raises((TypeError, OverflowError)):
                CSR(*bad)
        with pytest.raises(failure):
            DENSE(fortran, 1)
        with pytest.raises(TypeError):
            CSR(indptr, indices, 2, 1, foo=3)

    import io
    import contextlib
    with contextlib.redirect_stderr(io.StringIO()):
        calls()  # warm-up: lazily created types and caches
        gc.collect()
        before = [sys.getrefcount(o) for o in (indptr, indices, dense, strided, fortran, failure)]
        for _ in range(200):
            calls()
        gc.collect()
        after = [sys.getrefcount(o) for o in (indptr, indices, dense, strided, fortran, failure)]
    assert before == after
    for a, b in zip((indptr, indices, dense), snapshot):
        np.testing.assert_array_equal(a, b)
    assert flags == [a.flags.writeable for a in (indptr, indices, dense)]


def test_concurrent_calls_from_python_threads_agree():
    rng = np.random.default_rng(7)
    dense = (rng.random((3000, 25)) < 0.3).astype(np.uint8)
    ref = [x.tolist() for x in DENSE(dense, 150)]
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append([x.tolist() for x in DENSE(dense, 150)])
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 20 and all(r == ref for r in results)


def twin(fn):
    """A pure-Python function with the same text signature (body unused)."""
    ns = {}
    exec(f"def {fn.__name__}{fn.__text_signature__}: pass", ns)
    return ns[fn.__name__]


def type_error_text(call):
    try:
        call()
    except TypeError as e:
        return str(e)
    return None


@pytest.mark.parametrize("name", [n for n in _lodven.__all__ if not isinstance(getattr(_lodven, n), type)])
def test_binding_texts_match_a_python_twin(name):
    fn = getattr(_lodven, name)
    py = twin(fn)
    n_params = fn.__text_signature__.count(",") + 1
    first = fn.__text_signature__[1:].split(",")[0].split("=")[0].strip()
    probes = [
        lambda f: f(),
        lambda f: f(*range(n_params + 1)),
        lambda f: f(*range(n_params + 3)),
        lambda f: f(unknown_argument=1),
        lambda f: f(0, **{first: 0}),
    ]
    for probe in probes:
        assert type_error_text(lambda: probe(fn)) == type_error_text(lambda: probe(py))


@pytest.mark.parametrize("value,ok,text", [
    (False, True, None),
    (np.bool_(False), True, None),
    (np.bool_(True), True, None),
    (1, False, "argument 'verbose': 'int' object is not an instance of 'bool'"),
    (0.0, False, "argument 'verbose': 'float' object is not an instance of 'bool'"),
    (None, False, "argument 'verbose': 'None' is not an instance of 'bool'"),
    ("yes", False, "argument 'verbose': 'str' object is not an instance of 'bool'"),
])
def test_booleans_accept_only_bool_and_numpy_bool(value, ok, text, capfd):
    args = (np.array([0, 1], np.int64), np.array([0], np.int32), np.array([1.0], np.float32),
            1, 1, 2, 0.1, 1.0, 0, 42)
    if ok:
        model = _lodven.als_fit_implicit(*args, value)
        assert model[0].shape == (1, 2)
    else:
        with pytest.raises(TypeError) as e:
            _lodven.als_fit_implicit(*args, value)
        assert str(e.value) == text
    capfd.readouterr()


@pytest.mark.parametrize("value,exc", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)])
def test_float_and_unsigned_conversions(value, exc):
    args = [np.array([0, 1], np.int64), np.array([0], np.int32), np.array([1.0], np.float32),
            1, 1, 2, 0.1, 1.0, 0, 42, False]
    args[8] = value  # iterations
    with pytest.raises(exc) as e:
        _lodven.als_fit_implicit(*args)
    assert str(e.value).startswith("argument 'iterations'") == (exc is TypeError)
    # Any real number is a float: ints and objects with __float__ are accepted.
    class Real:
        def __float__(self):
            return 0.25
    args[8] = 0
    for reg in (1, np.float64(0.5), Real()):
        args[6] = reg
        assert _lodven.als_fit_implicit(*args)[0].shape == (1, 2)
    args[6] = "0.1"
    with pytest.raises(TypeError, match=r"^argument 'regularization': must be real number, not str$"):
        _lodven.als_fit_implicit(*args)


# --------------------------------------------------------------------------
# Declared lock behaviour, for every function: a Python thread
# ticks while a long call runs. Where the lock is released for the work it
# ticks during the call; where it is held it cannot.
# --------------------------------------------------------------------------

def _long_fpgrowth_dense():
    rng = np.random.default_rng(3)
    data = (rng.random((20000, 40)) < 0.5).astype(np.uint8)
    return lambda: _lodven.fpgrowth_from_dense(data, 2000)


def _long_fpgrowth_csr():
    rng = np.random.default_rng(3)
    dense = rng.random((20000, 40)) < 0.5
    indptr = np.concatenate([[0], np.cumsum(dense.sum(1))]).astype(np.int32)
    indices = np.nonzero(dense)[1].astype(np.int32)
    return lambda: _lodven.fpgrowth_from_csr(indptr, indices, 40, 2000)


def _long_miner(name, layout, min_count):
    rng = np.random.default_rng(3)
    dense = rng.random((60000, 40)) < 0.5
    if layout == "dense":
        data = dense.astype(np.uint8)
        return lambda: getattr(_lodven, f"{name}_from_dense")(data, min_count)
    indptr = np.concatenate([[0], np.cumsum(dense.sum(1))]).astype(np.int32)
    indices = np.nonzero(dense)[1].astype(np.int32)
    return lambda: getattr(_lodven, f"{name}_from_csr")(indptr, indices, 40, min_count)


def _als_model(nu, ni, f):
    rng = np.random.default_rng(1)
    return (rng.standard_normal((nu, f)).astype(np.float32),
            rng.standard_normal((ni, f)).astype(np.float32))


def _long_als_fit():
    rng = np.random.default_rng(2)
    nu, ni, nnz = 3000, 2000, 60000
    rows = np.sort(rng.integers(0, nu, nnz))
    indptr = np.searchsorted(rows, np.arange(nu + 1)).astype(np.int64)
    indices = rng.integers(0, ni, nnz).astype(np.int32)
    data = np.ones(nnz, np.float32)
    return lambda: _lodven.als_fit_implicit(indptr, indices, data, nu, ni, 64, 0.1, 1.0, 20, 1, False)


def _long_als_recommend_items():
    uf, itf = _als_model(1, 100000, 64)
    ip, ix = np.zeros(2, np.int64), np.zeros(0, np.int32)
    return lambda: _lodven.als_recommend_items(uf, itf, 0, 10, ip, ix)


def _long_als_recommend_users():
    uf, itf = _als_model(100000, 1, 64)
    return lambda: _lodven.als_recommend_users(uf, itf, 0, 10)


def _long_als_recommend_all():
    uf, itf = _als_model(2000, 20000, 64)
    ip, ix = np.zeros(2001, np.int64), np.zeros(0, np.int32)
    return lambda: _lodven.als_recommend_all(uf, itf, 10, ip, ix)


def _long_als_recalculate_user():
    _, itf = _als_model(1, 50000, 64)
    ix = np.arange(0, 50000, 2, dtype=np.int32)
    d = np.ones(ix.size, np.float32)
    return lambda: _lodven.als_recalculate_user(itf, ix, d, 0.1, 1.0, cg_iters=200)


def _long_single_list(fn):
    def factory():
        actual = list(range(0, 1_500_000, 3))
        predicted = list(range(1_000_000))
        return lambda: fn(actual, predicted, 1_000_000)
    return factory


def _long_metrics_batch():
    rng = np.random.default_rng(4)
    n, w = 1_000_000, 20
    indptr = np.arange(0, 10 * n + 1, 10, dtype=np.int64)
    flat = rng.integers(0, 100, 10 * n).astype(np.int32)
    pred = rng.integers(0, 100, (n, w)).astype(np.int32)
    return lambda: _lodven.metrics_batch(indptr, flat, pred, 10)


def _mf_data(nu=20000, ni=2000, per_user=20):
    rng = np.random.default_rng(6)
    ix = np.sort(rng.integers(0, ni, (nu, per_user)), axis=1).astype(np.int32).ravel()
    ip = np.arange(0, nu * per_user + 1, per_user, dtype=np.int64)
    return ip, ix, rng.integers(1, 6, ix.size).astype(np.float32)


def _long_bpr_fit():
    ip, ix, _ = _mf_data()
    return lambda: _lodven.bpr_fit_implicit(ip, ix, 20000, 2000, 32, 0.01, 0.01, 2, 1, False)


def _long_svd_fit(fn, nu):
    def factory():
        ip, ix, dt = _mf_data(nu)
        return lambda: fn(ip, ix, dt, nu, 2000, 32, 0.005, 0.02, 2, 1, False)
    return factory


def _long_nmf_fit():
    ip, ix, dt = _mf_data()
    return lambda: _lodven.nmf_fit(ip, ix, dt.astype(np.float64), 20000, 2000, 32, 10, 0.01, 1, False)


def _long_fm(predict):
    def factory():
        ip, ix, _ = _mf_data(per_user=10)
        y = (np.arange(20000) % 2).astype(np.float32)
        if not predict:
            return lambda: _lodven.fm_fit(ip, ix, y, 20000, 2000, 16, 0.01, 0.01, 8, 1, False)
        # Wide factors and a million rows: tens of milliseconds on a quiet
        # machine (0.4M rows of 16 factors took 6 ms, too short to see ticks).
        w0, w, v = _lodven.fm_fit(ip, ix, y, 20000, 2000, 128, 0.01, 0.01, 0, 1, False)
        rows = 1_000_000
        big_ip = np.arange(0, 10 * rows + 1, 10, dtype=np.int64)
        big_ix = np.resize(ix, 10 * rows)
        return lambda: _lodven.fm_predict(big_ip, big_ix, w0, w, v, 128, rows)
    return factory


def _sequences(n, n_items, length, seed=4):
    rng = np.random.default_rng(seed)
    return [rng.integers(1, n_items + 1, length).tolist() for _ in range(n)]


def _long_fpmc_fit():
    rng = np.random.default_rng(5)
    nu, ni, nnz = 2000, 500, 60000
    indptr = np.linspace(0, nnz, nu + 1).astype(np.int64)
    indices = rng.integers(0, ni, nnz).astype(np.int32)
    return lambda: _lodven.fpmc_fit(indptr, indices, None, nu, ni, 32, 0, 0.05, 0.01, 12, 1, False)


def _long_sasrec_fit():
    seqs = _sequences(2000, 300, 20)
    return lambda: _lodven.sasrec_fit(seqs, None, 300, 32, 2, 20, 0, 0.05, 0.0, 2, 1, False)


def _long_bert4rec_fit():
    seqs = _sequences(2000, 300, 20)
    return lambda: _lodven.bert4rec_fit(seqs, 300, 32, 2, 20, 0.2, 0.05, 0.0, 2, 1, False)


def _long_sequence_predict(fn):
    def factory():
        rng = np.random.default_rng(7)
        table = rng.standard_normal((20002, 32)).astype(np.float32)
        seqs = _sequences(1500, 20000, 30)
        if fn == "sasrec":
            return lambda: _lodven.sasrec_predict(table, None, seqs, None, 20, 0, True, 20000, 10)
        return lambda: _lodven.bert4rec_predict(table, seqs, 20, True, 20000, 10)
    return factory


def _long_lightgcn_fit():
    rng = np.random.default_rng(6)
    nu, ni = 3000, 1000
    dense = rng.random((nu, ni)) < 0.02
    rows, cols = np.nonzero(dense)
    up = np.concatenate([[0], np.cumsum(dense.sum(1))]).astype(np.int64)
    ip = np.concatenate([[0], np.cumsum(dense.sum(0))]).astype(np.int64)
    order = np.lexsort((rows, cols))
    args = (up, cols.astype(np.int32), ip, rows[order].astype(np.int32), nu, ni, 32, 2)
    return lambda: _lodven.lightgcn_fit(*args, 0.01, 1e-4, 0.2, 0.2, 0.1, 3, 1, False)


def _long_leave_one_out():
    rng = np.random.default_rng(5)
    users = rng.integers(0, 50_000, 600_000).tolist()
    items = [0] * len(users)
    return lambda: _lodven.leave_one_out(users, items)


def _long_train_test_split():
    users = [0] * 3_000_000
    return lambda: _lodven.train_test_split(users, 0.2)


def _long_association_rules():
    # Two itemsets of 16 items: 2 x 65534 rules, no lookups.
    sets = [list(range(16)), list(range(20, 36))]
    return lambda: _lodven.association_rules_inner(sets, [0.5, 0.4], 10, "x", 0.0, True, ["support"])


def _long_prefixspan():
    rng = np.random.default_rng(8)
    lengths = rng.integers(5, 25, 20000)
    indptr = np.zeros(len(lengths) + 1, np.uint64)
    indptr[1:] = np.cumsum(lengths)
    indices = rng.integers(0, 60, int(indptr[-1])).astype(np.uint32)
    return lambda: _lodven.prefixspan_mine_py(indptr, indices, 200)


def _long_hupm():
    rng = np.random.default_rng(9)
    items = [rng.permutation(40)[:12].tolist() for _ in range(4000)]
    utils = [[float(u) for u in rng.integers(1, 10, 12)] for _ in items]
    return lambda: _lodven.hupm_mine_py(items, utils, 3000.0)

def _long_pca_fit():
    x = np.random.default_rng(7).standard_normal((200_000, 40)).astype(np.float32)
    return lambda: _lodven.pca_fit(x, 5, "full")


def _long_pca_transform():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((1_000_000, 64)).astype(np.float32)
    comps = rng.standard_normal((32, 64)).astype(np.float32)
    return lambda: _lodven.pca_transform(x, np.zeros(64, np.float32), comps)


def _long_nn_descent():
    x = np.random.default_rng(7).standard_normal((20_000, 32)).astype(np.float32)
    return lambda: _lodven.nn_descent_build(x, 15)


def _interactions(nu, ni, per_user, seed):
    rng = np.random.default_rng(seed)
    indptr = np.arange(0, per_user * nu + 1, per_user, dtype=np.int64)
    indices = rng.integers(0, ni, per_user * nu).astype(np.int32)
    return indptr, indices, np.ones(indices.size, np.float32)


def _long_ease_fit():
    ip, ix, dt = _interactions(3000, 1500, 30, 5)
    return lambda: _lodven.ease_fit(ip, ix, dt, 1500, 10.0)


def _long_ease_recommend_items():
    # One user holding every item four times: 4 x 6000 weight rows added
    # (long against the edges a loaded machine adds around the call).
    w = np.full((6000, 6000), 0.5, np.float32)
    ix = np.tile(np.arange(6000, dtype=np.int32), 4)
    ip, dt = np.array([0, ix.size], np.int64), np.ones(ix.size, np.float32)
    ep, ei = np.zeros(2, np.int64), np.zeros(0, np.int32)
    return lambda: _lodven.ease_recommend_items(w, ip, ix, dt, 0, 10, ep, ei)


def _long_top_k(fn):
    def factory():
        ip, ix, dt = _interactions(50000, 50000, 200, 6)
        dt = np.random.default_rng(7).random(dt.size).astype(np.float32)
        return lambda: fn(ip, ix, dt, 100)
    return factory


def _long_gram(fn, per_user):
    def factory():
        ip, ix, dt = _interactions(20000, 5000, per_user, 8)
        return lambda: fn(ip, ix, dt, ip, ix, dt, 20000, 5000, 20)
    return factory


def _long_knn_recommend(fn, side):
    def factory():
        many = _interactions(20000, 20000, 200, 9)  # 20000 rows of 200 entries
        one = _interactions(1, 20000, 200_000, 10)  # one row of 200000 (ids repeat)
        w, x = (many, one) if side == "item" else (one, many)
        ep, ei = np.zeros(2, np.int64), np.zeros(0, np.int32)
        return lambda: fn(*w, *x, 0, 10, ep, ei, 20000)
    return factory


def _long_pacmap():
    x = np.random.default_rng(7).standard_normal((5_000, 20)).astype(np.float32)
    return lambda: _lodven.pacmap_fit(x, num_iters=200)


def _long_tfidf():
    rng = np.random.default_rng(8)
    words = [f"w{k}" for k in range(3000)]
    texts = [" ".join(rng.choice(words, 40)) for _ in range(4000)]
    return lambda: _lodven.tfidf_cosine_similarity(texts, 20000, 1, 2)


def _long_cross_validate(kind):
    rng = np.random.default_rng(10)
    n, n_users, n_items = 30_000, 2000, 500
    data = (rng.integers(0, n_users, n).tolist(), rng.integers(0, n_items, n).tolist(), [1.0] * n,
            n_users, n_items)
    c = 4  # configurations, one seed each
    als_lists = ([16] * c, [0.05] * c, [2.0] * c, [3] * c, [False] * c, [1] * c, [3] * c,
                 [False] * c, list(range(c)), [0] * c, ["none"] * c, [False] * c)
    if kind is None:
        return lambda: _lodven.cross_validate_als(*data, *als_lists, 3, 10, "ndcg", 1, False)
    f, reg, alpha, it, eals, eals_it, cg, chol, seed, anderson, pop, bias = als_lists
    generic_lists = (f, reg, it, seed, alpha, eals, eals_it, cg, chol, anderson, pop, bias,
                     [0.05] * c, [2] * c)
    return lambda: _lodven.cross_validate_generic(kind, *data, *generic_lists, 3, 10, "ndcg", 1,
                                                  False)


def _svd_model(nu, ni, f, plus):
    uf, itf = _als_model(nu, ni, f)
    rng = np.random.default_rng(2)
    ub, ib = rng.standard_normal(nu).astype(np.float32), rng.standard_normal(ni).astype(np.float32)
    y = (rng.standard_normal(ni * f).astype(np.float32),) if plus else ()
    return (uf.ravel(), itf.ravel()) + y + (ub, ib, 3.5)


def _long_svd_recommend(kind, plus):
    def factory():
        # N(u): 40 items per user, for the SVD++ user vectors.
        sizes = {"items": (1, 100000), "users": (100000, 1), "all": (2000, 20000)}[kind]
        nu, ni = sizes
        m = _svd_model(nu, ni, 64, plus)
        inter = (np.arange(0, 40 * nu + 1, 40, dtype=np.int64),
                 (np.arange(40 * nu) % ni).astype(np.int32)) if plus else ()
        ip, ix = np.zeros(nu + 1, np.int64), np.zeros(0, np.int32)
        prefix = "svdpp" if plus else "svd"
        fn = getattr(_lodven, f"{prefix}_recommend_{kind}")
        if kind == "items":
            return lambda: fn(*m, 0, 10, ip, ix, *inter)
        if kind == "users":
            return lambda: fn(*m, 0, 10, *inter)
        return lambda: fn(*m, 10, ip, ix, *inter)
    return factory


def _long_pipeline():
    rng = np.random.default_rng(9)
    us = [rng.standard_normal((8000, 32)).astype(np.float32) for _ in range(2)]
    vs = [rng.standard_normal((5000, 32)).astype(np.float32) for _ in range(2)]
    ep, ei = np.zeros(8001, np.int64), np.zeros(0, np.int32)
    return lambda: _lodven.pipeline_batch_recommend(us, vs, 8000, [5000, 5000], [32, 32], 10, 50, 2,
                                                    ep, ei, us[0], vs[0], 5000, 32)


# name -> (lock kind, factory of a call that takes tens of milliseconds)
LOCK_CASES = {
    "fpgrowth_from_dense": ("released", _long_fpgrowth_dense),
    "fpgrowth_from_csr": ("released", _long_fpgrowth_csr),
    **{f"{m}_from_{layout}": ("released", lambda m=m, layout=layout, k=k: _long_miner(m, layout, k))
       for m, k in [("eclat", 3000), ("negfin", 3000), ("lcm", 3000), ("fin", 2000)]
       for layout in ("dense", "csr")},
    "association_rules_inner": ("held", _long_association_rules),
    "prefixspan_mine_py": ("released", _long_prefixspan),
    "hupm_mine_py": ("released", _long_hupm),
    "als_fit_implicit": ("released", _long_als_fit),
    "als_recommend_items": ("held", _long_als_recommend_items),
    "als_recommend_users": ("held", _long_als_recommend_users),
    "als_recommend_all": ("held", _long_als_recommend_all),
    "als_recalculate_user": ("held", _long_als_recalculate_user),
    "ndcg_at_k": ("released", _long_single_list(_lodven.ndcg_at_k)),
    "precision_at_k": ("released", _long_single_list(_lodven.precision_at_k)),
    "recall_at_k": ("released", _long_single_list(_lodven.recall_at_k)),
    "hit_rate_at_k": ("released", _long_single_list(_lodven.hit_rate_at_k)),
    "metrics_batch": ("released", _long_metrics_batch),
    "leave_one_out": ("released", _long_leave_one_out),
    "train_test_split": ("released", _long_train_test_split),
    "cross_validate_als": ("released", lambda: _long_cross_validate(None)),
    "cross_validate_generic": ("released", lambda: _long_cross_validate("svd")),
    "bpr_fit_implicit": ("released", _long_bpr_fit),
    "svd_fit": ("released", _long_svd_fit(_lodven.svd_fit, 20000)),
    "svdpp_fit": ("released", _long_svd_fit(_lodven.svdpp_fit, 4000)),
    "nmf_fit": ("released", _long_nmf_fit),
    "fm_fit": ("released", _long_fm(False)),
    "fm_predict": ("released", _long_fm(True)),
    "svd_recommend_items": ("held", _long_svd_recommend("items", False)),
    "svd_recommend_users": ("held", _long_svd_recommend("users", False)),
    "svd_recommend_all": ("held", _long_svd_recommend("all", False)),
    "svdpp_recommend_items": ("held", _long_svd_recommend("items", True)),
    "svdpp_recommend_users": ("held", _long_svd_recommend("users", True)),
    "svdpp_recommend_all": ("held", _long_svd_recommend("all", True)),
    "fpmc_fit": ("released", _long_fpmc_fit),
    "sasrec_fit": ("released", _long_sasrec_fit),
    "bert4rec_fit": ("released", _long_bert4rec_fit),
    "lightgcn_fit": ("released", _long_lightgcn_fit),
    "sasrec_predict": ("released", _long_sequence_predict("sasrec")),
    "bert4rec_predict": ("released", _long_sequence_predict("bert4rec")),
    "pca_fit": ("released", _long_pca_fit),
    "pca_transform": ("released", _long_pca_transform),
    "nn_descent_build": ("released", _long_nn_descent),
    "ease_fit": ("released", _long_ease_fit),
    "ease_recommend_items": ("held", _long_ease_recommend_items),
    "itemknn_top_k": ("released", _long_top_k(_lodven.itemknn_top_k)),
    "userknn_top_k": ("released", _long_top_k(_lodven.userknn_top_k)),
    "itemknn_gram_top_k": ("released", _long_gram(_lodven.itemknn_gram_top_k, 40)),
    "userknn_gram_top_k": ("released", _long_gram(_lodven.userknn_gram_top_k, 20)),
    "itemknn_recommend_items": ("released", _long_knn_recommend(_lodven.itemknn_recommend_items, "item")),
    "userknn_recommend_items": ("released", _long_knn_recommend(_lodven.userknn_recommend_items, "user")),
    "pacmap_fit": ("held", _long_pacmap),
    "tfidf_cosine_similarity": ("released", _long_tfidf),
    "pipeline_batch_recommend": ("released", _long_pipeline),
}


def observe_ticker(call):
    """Runs `call` while a Python thread ticks every half millisecond.
    Returns the ticks made in the middle 80% of the time the call ran (the
    edges are left out: the ticker may run between reading the clock and
    entering the call), that time, and the longest stretch of it in which the
    ticker made no tick at all."""
    import time
    stop = threading.Event()
    stamps = []

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.01)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    t.join()
    lo, hi = start + 0.1 * (end - start), end - 0.1 * (end - start)
    inside = [s for s in stamps if start < s < end]
    edges = [start] + inside + [end]
    silent = max(b - a for a, b in zip(edges, edges[1:]))
    return sum(lo < s < hi for s in stamps), end - start, silent


def assert_lock(call, released, name=""):
    """A released lock lets the ticker tick throughout the call (given a core:
    on a saturated machine it may get none for a while); a held one keeps it
    silent for the whole call, except where the process itself was descheduled
    around the call's edges (the clock is read outside it). Either is tried up
    to three times before it counts as seen wrongly."""
    for _ in range(3):
        ticks, seconds, silent = observe_ticker(call)
        if (ticks >= 3) if released else (silent >= 0.5 * seconds):
            return seconds
    state = "released" if released else "held"
    raise AssertionError(f"{name}: {ticks} ticks in {seconds:.3f} s (longest silence {silent:.3f} s) "
                         f"with the lock {state}")


def test_every_function_declares_its_lock_behaviour():
    functions = {text[:text.index("(")] for kind, text in REGISTRATION if kind == "function"}
    assert functions == set(LOCK_CASES), sorted(functions ^ set(LOCK_CASES))


@pytest.mark.parametrize("name", sorted(LOCK_CASES))
def test_lock_behaviour(name):
    kind, factory = LOCK_CASES[name]
    call = factory()
    call()  # warm-up: pool start, lazily made types
    seconds = assert_lock(call, kind == "released", name)
    if kind == "released":
        assert seconds > 0.005, f"{name}: the long call took only {seconds:.4f} s"
