"""FPMC, SASRec and BERT4Rec through Python: seeded initial tables against
the generator's formulas, one-thread training epochs against NumPy twins
(and bit for bit between runs), the verbose lines, edge cases, the errors
of bad input, prediction against a NumPy reference, and hit rate on a
held-out split against a popularity baseline."""
import re

import numpy as np
import pytest

import _lodven
from helpers import run_python, same_at_threads
from seq_twins import (F32, bert4rec_reference, call_in_subprocess, fpmc_reference, gaussian_vector,
                       sasrec_reference, sequence_predict_reference, uniform_table)

DAY = 86400


def tiny_sequences(seed=1, n=9, n_items=12, max_len=9):
    rng = np.random.default_rng(seed)
    seqs = [rng.integers(1, n_items + 1, rng.integers(0, max_len + 1)).tolist() for _ in range(n)]
    ts = [np.cumsum(rng.integers(0, 3 * DAY, len(s))).tolist() for s in seqs]
    return seqs, ts


def csr_of(seqs, ts, shift=1):
    indptr = np.concatenate([[0], np.cumsum([len(s) for s in seqs])]).astype(np.int64)
    indices = np.array([i - shift for s in seqs for i in s], np.int32)
    stamps = np.array([t for x in ts for t in x], np.int64)
    return indptr, indices, stamps


def is_internal_failure(e):
    return type(e).__name__ == "InternalFailure" and not isinstance(e, Exception)


# --------------------------------------------------------------------------
# Initial tables
# --------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [0, 5, 2**64 - 1])
def test_seeded_initial_tables(seed):
    seqs, ts = tiny_sequences()
    f, s = 4, F32(np.sqrt(F32(1) / F32(4)))
    items, time = _lodven.sasrec_fit(seqs, ts, 12, f, 2, 5, 3, 0.1, 0.0, 0, seed, False)
    np.testing.assert_allclose(items, gaussian_vector(13 * f, seed + 1, s).reshape(13, f), rtol=1e-6)
    np.testing.assert_allclose(time, gaussian_vector(3 * f, seed + 100, s).reshape(3, f), rtol=1e-6)
    assert items.shape == (13, 4) and time.shape == (3, 4) and items.dtype == np.float32
    b = _lodven.bert4rec_fit(seqs, 12, f, 1, 5, 0.2, 0.1, 0.0, 0, seed, False)
    np.testing.assert_allclose(b, gaussian_vector(14 * f, seed + 1, s).reshape(14, f), rtol=1e-6)

    ip, ix, st = csr_of(seqs, ts)
    m = _lodven.fpmc_fit(ip, ix, st, 9, 12, 3, 4, 0.1, 0.01, 0, seed, False)
    for k, rows in enumerate([9, 12, 12, 12, 4]):
        np.testing.assert_array_equal(m[k], uniform_table(rows, 3, seed + k, 0.01))


def test_time_tables_only_when_asked():
    seqs, ts = tiny_sequences()
    ip, ix, st = csr_of(seqs, ts)
    assert _lodven.sasrec_fit(seqs, None, 12, 4, 1, 5, 3, 0.1, 0.0, 1, 1, False)[1] is None
    assert _lodven.sasrec_fit(seqs, ts, 12, 4, 1, 5, 0, 0.1, 0.0, 1, 1, False)[1] is None
    items, time = _lodven.sasrec_fit(seqs, ts, 12, 0, 1, 5, 3, 0.1, 0.0, 1, 1, False)
    assert items.shape == (13, 0) and time is None
    assert _lodven.fpmc_fit(ip, ix, None, 9, 12, 3, 4, 0.1, 0.0, 1, 1, False)[4] is None
    assert _lodven.fpmc_fit(ip, ix, st, 9, 12, 3, 0, 0.1, 0.0, 1, 1, False)[4] is None
    assert _lodven.fpmc_fit(ip, ix, st, 9, 12, 0, 4, 0.1, 0.0, 1, 1, False)[4] is None


# --------------------------------------------------------------------------
# Training against the NumPy twins (one pool thread)
# --------------------------------------------------------------------------

def test_sasrec_epochs_match_numpy_twin():
    seqs, ts = tiny_sequences(2, n=12, max_len=12)
    seqs[3] = [5] * 12  # every negative draw hits the history
    args = (seqs, ts, 12, 8, 2, 4, 5, 0.3, 0.01, 3, 11, False)
    items, time = call_in_subprocess("sasrec_fit", *args)
    enc, _ = sasrec_reference(seqs, ts, 12, 8, 2, 4, 5, 0.3, 0.01, 3, 11)
    np.testing.assert_allclose(items, enc.item, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(time, enc.time, rtol=1e-4, atol=1e-5)
    # Reproducible bit for bit with one pool thread.
    again = call_in_subprocess("sasrec_fit", *args)
    np.testing.assert_array_equal(items, again[0])
    np.testing.assert_array_equal(time, again[1])


def test_bert4rec_epochs_match_numpy_twin():
    seqs, _ = tiny_sequences(3, n=12, max_len=12)
    seqs[0] = [13, 1, 2]  # the mask id inside a sequence trains the mask row
    args = (seqs, 12, 8, 2, 5, 0.4, 0.3, 0.01, 3, 21, False)
    items = call_in_subprocess("bert4rec_fit", *args)
    enc, _ = bert4rec_reference(seqs, 12, 8, 2, 5, 0.4, 0.3, 0.01, 3, 21)
    np.testing.assert_allclose(items, enc.item, rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(items, call_in_subprocess("bert4rec_fit", *args))


def test_fpmc_epochs_match_numpy_twin():
    seqs, ts = tiny_sequences(4, n=8, max_len=8)
    seqs[2] = list(range(1, 13))  # a user holding every item: redraws run out
    ts[2] = [DAY * k * 3 for k in range(12)]
    ip, ix, st = csr_of(seqs, ts)
    args = (ip, ix, st, 8, 12, 6, 3, 0.5, 0.02, 4, 9, False)
    got = call_in_subprocess("fpmc_fit", *args)
    want = fpmc_reference(ip, ix, st, 8, 12, 6, 3, 0.5, 0.02, 4, 9)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-6)
    for g, w in zip(got, call_in_subprocess("fpmc_fit", *args)):
        np.testing.assert_array_equal(g, w)


MANY_THREADS_CODE = """
import numpy as np, _lodven
rng = np.random.default_rng(0)
seqs = [rng.integers(1, 40, rng.integers(2, 30)).tolist() for _ in range(400)]
ts = [np.cumsum(rng.integers(0, 200000, len(s))).tolist() for s in seqs]
a = _lodven.sasrec_fit(seqs, ts, 40, 8, 1, 10, 4, 0.2, 0.01, 2, 1, False)
b = _lodven.bert4rec_fit(seqs, 40, 8, 1, 10, 0.3, 0.2, 0.01, 2, 1, False)
ip = np.concatenate([[0], np.cumsum([len(s) for s in seqs])]).astype(np.int64)
ix = np.array([i - 1 for s in seqs for i in s], np.int32)
st = np.array([t for x in ts for t in x], np.int64)
c = _lodven.fpmc_fit(ip, ix, st, 400, 40, 8, 4, 0.2, 0.01, 3, 1, False)
print(all(np.isfinite(x).all() for x in [a[0], a[1], b] + list(c)))
"""


def test_parallel_training_runs_on_eight_threads():
    # Shared rows updated from eight threads at once (the sanitizer run sees it).
    assert run_python(MANY_THREADS_CODE, threads=8).strip() == "True"


# --------------------------------------------------------------------------
# Verbose lines
# --------------------------------------------------------------------------

VERBOSE_CODE = """
import _lodven, numpy as np
seqs = {seqs!r}
ts = {ts!r}
{call}
"""


def verbose_out(call, seqs, ts):
    return run_python(VERBOSE_CODE.format(seqs=seqs, ts=ts, call=call), threads=1)


def test_sasrec_and_bert4rec_verbose_lines():
    seqs, ts = tiny_sequences(5)
    out = verbose_out("_lodven.sasrec_fit(seqs, ts, 12, 4, 1, 3, 2, 0.1, 0.0, 2, 1, True)", seqs, ts)
    _, losses = sasrec_reference(seqs, ts, 12, 4, 1, 3, 2, 0.1, 0.0, 2, 1)
    lines = out.splitlines(keepends=True)
    assert len(lines) == 2
    for e, (line, loss) in enumerate(zip(lines, losses)):
        m = re.fullmatch(rf"SASRec iter {e + 1:>3}/2 \| loss=(\d+\.\d{{4}}) \| \d+\.\d\ds\n", line)
        assert m, line
        assert abs(float(m.group(1)) - loss) <= 1.5e-4
    out = verbose_out("_lodven.bert4rec_fit(seqs, 12, 4, 1, 3, 0.5, 0.1, 0.0, 1, 1, True)", seqs, ts)
    assert re.fullmatch(r"BERT4Rec iter   1/1 \| loss=\d\.\d{4} \| \d+\.\d\ds\n", out), out
    # No trained sequence: loss 0; factors 0: ln 2 per sample.
    out = verbose_out("_lodven.sasrec_fit(seqs, ts, 12, 4, 1, 0, 2, 0.1, 0.0, 1, 1, True)", seqs, ts)
    assert re.fullmatch(r"SASRec iter   1/1 \| loss=0\.0000 \| \d+\.\d\ds\n", out)
    out = verbose_out("_lodven.bert4rec_fit(seqs, 12, 0, 1, 3, 0.5, 0.1, 0.0, 1, 1, True)", seqs, ts)
    assert "| loss=0.6931 |" in out
    assert verbose_out("_lodven.sasrec_fit(seqs, ts, 12, 4, 1, 3, 2, 0.1, 0.0, 2, 1, False)", seqs, ts) == ""


def test_fpmc_verbose_table():
    seqs, ts = tiny_sequences(6)
    call = ("ip = np.concatenate([[0], np.cumsum([len(s) for s in seqs])]).astype(np.int64)\n"
            "ix = np.array([i - 1 for s in seqs for i in s], np.int32)\n"
            "_lodven.fpmc_fit(ip, ix, None, len(seqs), 12, 4, 0, 0.05, 0.1, {it}, 1, True)")
    n_trans = sum(max(len(s) - 1, 0) for s in seqs)
    for iters in (2, 0):
        out = verbose_out(call.format(it=iters), seqs, ts)
        head = ("  FPMC (Factorized Personalized Markov Chains)\n"
                f"  Users: 9, Items: 12, Transitions: {n_trans}\n"
                "  Factors: 4, lr=0.05, reg=0.1\n"
                "  ITER |  SAMPLES/s | TIME\n"
                "  " + "-" * 38 + "\n")
        assert out.startswith(head)
        rest = out[len(head):].splitlines(keepends=True)
        assert len(rest) == iters + 2
        for e, line in enumerate(rest[:iters]):
            assert re.fullmatch(rf"  {e + 1:>4} \| [ \d]{{9}}(\d|f) \| [ \d]{{2}}\d\.\d\ds\n", line), line
        assert rest[-2] == "  " + "-" * 38 + "\n"
        assert re.fullmatch(r"  Total time: \d+\.\ds\n", rest[-1])


# --------------------------------------------------------------------------
# Edge cases and errors
# --------------------------------------------------------------------------

def test_training_edge_cases():
    seqs, ts = tiny_sequences(7)
    # Windows of one token (max_seq 1 for BERT4Rec, 0 for SASRec trains nothing).
    init = _lodven.sasrec_fit(seqs, ts, 12, 4, 1, 0, 2, 0.1, 0.0, 0, 3, False)[0]
    np.testing.assert_array_equal(_lodven.sasrec_fit(seqs, ts, 12, 4, 1, 0, 2, 0.1, 0.0, 2, 3, False)[0], init)
    b = _lodven.bert4rec_fit(seqs, 12, 4, 1, 1, 0.5, 0.1, 0.0, 2, 3, False)
    assert b.shape == (14, 4) and np.isfinite(b).all()
    # Only short sequences: nothing changes.
    short = [[1], [], [3]]
    np.testing.assert_array_equal(_lodven.sasrec_fit(short, None, 5, 3, 1, 4, 0, 0.1, 0.0, 3, 2, False)[0],
                                  _lodven.sasrec_fit(short, None, 5, 3, 1, 4, 0, 0.1, 0.0, 0, 2, False)[0])
    # Empty input.
    assert _lodven.bert4rec_fit([], 5, 3, 1, 4, 0.2, 0.1, 0.0, 2, 2, False).shape == (7, 3)
    # Tuples and other sequences are accepted.
    _lodven.sasrec_fit(((1, 2, 3), np.array([2, 3])), None, 3, 2, 1, 2, 0, 0.1, 0.0, 1, 0, False)


BAD_SEQ = [[1, 2, 3], [2, 13, 1]]
IP = np.array([0, 3, 5], np.int64)


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _lodven.sasrec_fit(BAD_SEQ, None, 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     ValueError, "sequences: item id 13 is out of range 0..12"),
    (lambda: _lodven.bert4rec_fit([[14]], 12, 4, 1, 3, 0.2, 0.1, 0.0, 1, 1, False),
     ValueError, "sequences: item id 14 is out of range 0..13"),
    (lambda: _lodven.fpmc_fit(IP, np.array([0, 1, 2, 3, 12], np.int32), None, 2, 12, 4, 0, 0.1, 0.0, 1, 1, False),
     ValueError, "indices: item id 12 is out of range for n_items=12"),
    (lambda: _lodven.fpmc_fit(IP, np.array([0, -1, 2, 3, 4], np.int32), None, 2, 12, 4, 0, 0.1, 0.0, 1, 1, False),
     ValueError, "indices: item id -1 is out of range for n_items=12"),
    (lambda: _lodven.sasrec_fit([[1, -2]], None, 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     OverflowError, None),
    (lambda: _lodven.sasrec_fit("abc", None, 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "argument 'sequences': a str cannot be extracted as a list"),
    (lambda: _lodven.sasrec_fit(["ab"], None, 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "argument 'sequences': a str cannot be extracted as a list"),
    (lambda: _lodven.sasrec_fit([1, 2], None, 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "argument 'sequences': 'int' object is not an instance of 'Sequence'"),
    (lambda: _lodven.sasrec_fit([[1.5]], None, 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "argument 'sequences': 'float' object cannot be interpreted as an integer"),
    (lambda: _lodven.sasrec_fit([[1, 2]], [[1, "x"]], 12, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "argument 'timestamps': 'str' object cannot be interpreted as an integer"),
    (lambda: _lodven.bert4rec_fit([[1, 2]], 12, 4, 1, 3, 0.2, 0.1, 0.0, 1, 1, 1),
     TypeError, "argument 'verbose': 'int' object is not an instance of 'bool'"),
    (lambda: _lodven.fpmc_fit(IP, np.arange(10, dtype=np.int32)[::2], None, 2, 12, 4, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "The given array is not contiguous or is misaligned."),
    (lambda: _lodven.fpmc_fit(IP.astype(np.int32), np.arange(5, dtype=np.int32), None, 2, 12, 4, 0, 0.1, 0.0, 1, 1, False),
     TypeError, "argument 'indptr': 'ndarray' object is not an instance of 'ndarray'"),
])
def test_binding_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("call,text", [
    # n_items = 0 with a trainable sequence: remainder by zero at the first draw.
    (lambda: _lodven.sasrec_fit([[0, 0]], None, 0, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     "attempt to calculate the remainder with a divisor of zero"),
    (lambda: _lodven.bert4rec_fit([[1, 1]], 0, 4, 1, 3, 0.2, 0.1, 0.0, 1, 1, False),
     "attempt to calculate the remainder with a divisor of zero"),
    # Fewer timestamp lists than sequences, or a list shorter than the window.
    (lambda: _lodven.sasrec_fit([[1, 2], [1, 2]], [[0, 1]], 3, 4, 1, 3, 0, 0.1, 0.0, 1, 1, False),
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda: _lodven.sasrec_fit([[1, 2, 3]], [[0, 1]], 3, 4, 1, 3, 2, 0.1, 0.0, 1, 1, False),
     "index out of bounds: the len is 2 but the index is 2"),
    # FPMC offsets outside indices, fewer offsets than users, no users.
    (lambda: _lodven.fpmc_fit(np.array([0, 9], np.int64), np.arange(5, dtype=np.int32), None, 1, 12, 4, 0, 0.1, 0.0, 1, 1, False),
     "range end index 9 out of range for slice of length 5"),
    (lambda: _lodven.fpmc_fit(IP, np.arange(5, dtype=np.int32), None, 3, 12, 4, 0, 0.1, 0.0, 0, 1, False),
     "index out of bounds: the len is 3 but the index is 3"),
    (lambda: _lodven.fpmc_fit(IP, np.arange(5, dtype=np.int32), None, 0, 12, 4, 0, 0.1, 0.0, 1, 1, False),
     "attempt to calculate the remainder with a divisor of zero"),
    (lambda: _lodven.fpmc_fit(IP, np.arange(5, dtype=np.int32), np.zeros(0, np.int64), 2, 12, 4, 3, 0.1, 0.0, 1, 1, False),
     r"index out of bounds: the len is 0 but the index is [24]"),
])
def test_internal_failures(call, text, capfd):
    with pytest.raises(BaseException) as info:
        call()
    assert is_internal_failure(info.value), repr(info.value)
    assert re.fullmatch(text, str(info.value)), str(info.value)
    assert str(info.value) in capfd.readouterr().err


# --------------------------------------------------------------------------
# Prediction
# --------------------------------------------------------------------------

def tables(n_items=12, f=5, mts=4, seed=8):
    rng = np.random.default_rng(seed)
    E = rng.standard_normal((n_items + 2, f)).astype(np.float32)
    T = rng.standard_normal((mts, f)).astype(np.float32)
    return E, T


def check_against_reference(got, want, k):
    ids, scores = got
    assert ids.dtype == np.int64 and scores.dtype == np.float32 and ids.shape == scores.shape
    assert ids.shape[1] == k
    for r, (wi, ws) in enumerate(want):
        c = len(wi)
        np.testing.assert_array_equal(ids[r, :c], wi)
        np.testing.assert_allclose(scores[r, :c], ws, rtol=1e-5, atol=1e-6)
        assert np.all(ids[r, c:] == 0) and np.all(scores[r, c:] == -np.inf)


@pytest.mark.parametrize("max_seq,exclude,k", [(3, True, 4), (5, False, 20), (0, True, 3), (1, False, 12)])
def test_sasrec_predict_matches_numpy(max_seq, exclude, k):
    E, T = tables()
    seqs, ts = tiny_sequences(9)
    seqs.append([0, 0, 13, 20])  # padding and ids beyond n_items are skipped
    ts.append([1, 2, 3, 4 * DAY])
    for time, stamps in [(None, None), (T, ts), (T, None)]:
        got = _lodven.sasrec_predict(E[:13], time, seqs, stamps, max_seq, 4, exclude, 12, k)
        want = sequence_predict_reference(E[:13], time, seqs, stamps, max_seq, 4, exclude, 12, k, False)
        check_against_reference(got, want, k)


@pytest.mark.parametrize("max_seq,exclude,k", [(3, True, 4), (6, False, 20), (1, True, 3)])
def test_bert4rec_predict_matches_numpy(max_seq, exclude, k):
    E, _ = tables()
    seqs, _ = tiny_sequences(10)
    got = _lodven.bert4rec_predict(E, seqs, max_seq, exclude, 12, k)
    want = sequence_predict_reference(E, None, seqs, None, max_seq, 0, exclude, 12, k, True)
    check_against_reference(got, want, k)
    if max_seq == 1:  # the mask row alone: the same row for every sequence
        assert (got[0] == got[0][0]).all() or exclude


def test_predict_edge_cases():
    E, T = tables()
    seqs = [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [], [0, 0]]
    ids, scores = _lodven.sasrec_predict(E[:13], None, seqs, None, 3, 0, True, 12, 5)
    # Every candidate excluded; empty and all-padding sequences score 0 everywhere.
    assert (ids[0] == 0).all() and (scores[0] == -np.inf).all()
    np.testing.assert_array_equal(ids[1], [1, 2, 3, 4, 5])
    np.testing.assert_array_equal(scores[1:], 0)
    # k = 0, n_items = 0, no sequences.
    assert _lodven.sasrec_predict(E[:13], None, seqs, None, 3, 0, True, 12, 0)[0].shape == (3, 0)
    ids, scores = _lodven.bert4rec_predict(E, seqs, 3, False, 0, 2)
    assert (ids == 0).all() and (scores == -np.inf).all()
    assert _lodven.bert4rec_predict(E, [], 3, False, 12, 4)[0].shape == (0, 4)
    # An item seen early in a long sequence is still excluded.
    ids, _ = _lodven.sasrec_predict(E[:13], None, [[7, 1, 1, 1, 1]], None, 2, 0, True, 12, 12)
    assert 7 not in ids[0] and 1 not in ids[0]
    # NaN in the table: its scores come last (after every number).
    bad = E[:13].copy()
    bad[4] = np.nan
    ids, scores = _lodven.sasrec_predict(bad, None, [[2, 3]], None, 3, 0, False, 12, 12)
    assert ids[0, -1] == 4 and np.isnan(scores[0, -1]) and np.isfinite(scores[0, :-1]).all()
    # Batch equals one sequence at a time, and n above the item count lists every candidate.
    many, _ = tiny_sequences(12)
    full = _lodven.bert4rec_predict(E, many, 4, True, 12, 30)
    for r, s in enumerate(many):
        one = _lodven.bert4rec_predict(E, [s], 4, True, 12, 30)
        np.testing.assert_array_equal(one[0][0], full[0][r])
        np.testing.assert_array_equal(one[1][0], full[1][r])
        assert (full[0][r] > 0).sum() == 12 - len(set(s))


PREDICT_THREADS_CODE = """
import numpy as np, _lodven
rng = np.random.default_rng(3)
E = rng.standard_normal((502, 16)).astype(np.float32)
T = rng.standard_normal((5, 16)).astype(np.float32)
seqs = [rng.integers(0, 501, rng.integers(0, 40)).tolist() for _ in range(300)]
ts = [sorted(rng.integers(0, 10**7, len(s)).tolist()) for s in seqs]
emit(_lodven.sasrec_predict(E[:501], T, seqs, ts, 10, 5, True, 500, 10),
     _lodven.bert4rec_predict(E, seqs, 10, False, 500, 25))
"""


def test_predict_independent_of_pool_size():
    same_at_threads(PREDICT_THREADS_CODE)


E0, T0 = tables()
SEQ = [[1, 2, 3]]


@pytest.mark.parametrize("call,exc,text", [
    (lambda: _lodven.sasrec_predict(np.asfortranarray(E0[:13]), None, SEQ, None, 3, 0, True, 12, 4),
     TypeError, "The given array is not contiguous or is misaligned."),
    (lambda: _lodven.sasrec_predict(E0[:13], np.asfortranarray(T0), SEQ, [[1, 2, 3]], 3, 4, True, 12, 4),
     TypeError, "The given array is not contiguous or is misaligned."),
    (lambda: _lodven.bert4rec_predict(E0[:, ::2], SEQ, 3, True, 12, 4),
     TypeError, "The given array is not contiguous or is misaligned."),
    (lambda: _lodven.bert4rec_predict(E0.astype(np.float64), SEQ, 3, True, 12, 4),
     TypeError, "argument 'item_emb_matrix': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: _lodven.bert4rec_predict(E0[0], SEQ, 3, True, 12, 4),
     TypeError, "argument 'item_emb_matrix': 'ndarray' object is not an instance of 'ndarray'"),
    (lambda: _lodven.bert4rec_predict(E0, SEQ, 3, True, 12, 2**62), MemoryError, None),
    (lambda: _lodven.bert4rec_predict(np.zeros((3, 0), np.float32), SEQ, 3, True, 2**40, 4),
     ValueError, "n_items: 1099511627776 is above the largest item id 2147483646"),
])
def test_predict_binding_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("call,text", [
    # Fewer timestamp lists than sequences; a window item without a timestamp;
    # a bucket beyond the time table; candidates beyond the item table.
    (lambda: _lodven.sasrec_predict(E0[:13], None, [[1], [2]], [[1]], 3, 4, True, 12, 4),
     "index out of bounds: the len is 1 but the index is 1"),
    (lambda: _lodven.sasrec_predict(E0[:13], T0, [[1, 2, 3]], [[1, 2]], 3, 4, True, 12, 4),
     "index out of bounds: the len is 2 but the index is 2"),
    (lambda: _lodven.sasrec_predict(E0[:13], T0[:2], [[1, 2]], [[0, 9 * DAY]], 3, 4, True, 12, 4),
     "index out of bounds: the len is 2 but the index is 3"),
    (lambda: _lodven.sasrec_predict(E0[:10], None, SEQ, None, 3, 0, True, 12, 4),
     "index out of bounds: the len is 10 but the index is 12"),
    (lambda: _lodven.bert4rec_predict(E0[:13], SEQ, 3, True, 12, 4),
     "index out of bounds: the len is 13 but the index is 13"),
])
def test_predict_internal_failures(call, text, capfd):
    with pytest.raises(BaseException) as info:
        call()
    assert is_internal_failure(info.value), repr(info.value)
    assert str(info.value) == text
    assert text in capfd.readouterr().err


# --------------------------------------------------------------------------
# Hit rate on a held-out split against popularity
# --------------------------------------------------------------------------

def test_hit_rate_above_popularity():
    from seq_twins import hit_rate, markov_taste_data, popularity_hit_rate
    train, held, n_items = markov_taste_data()
    pop = popularity_hit_rate(train, held)
    ts = [[k * DAY for k in range(len(s))] for s in train]  # one day between events

    items, time = _lodven.sasrec_fit(train, ts, n_items, 16, 2, 10, 8, 0.05, 1e-4, 10, 1, False)
    sas = hit_rate(_lodven.sasrec_predict(items, time, train, ts, 10, 8, False, n_items, 10)[0], held)
    table = _lodven.bert4rec_fit(train, n_items, 16, 2, 10, 0.3, 0.05, 1e-4, 10, 1, False)
    bert = hit_rate(_lodven.bert4rec_predict(table, train, 10, False, n_items, 10)[0], held)

    ip, ix, _ = csr_of(train, ts)
    UI, IU, IP, PI, _ = _lodven.fpmc_fit(ip, ix, None, len(train), n_items, 16, 0, 0.05, 1e-4, 20, 1, False)
    last = np.array([s[-1] - 1 for s in train])
    scores = UI @ IU.T + (PI[last] @ IP.T)
    fpmc = hit_rate(np.argsort(-scores, axis=1)[:, :10] + 1, held)

    for name, hr in [("SASRec", sas), ("BERT4Rec", bert), ("FPMC", fpmc)]:
        assert hr > pop + 0.1, f"{name}: hit rate@10 {hr:.3f} vs popularity {pop:.3f}"
