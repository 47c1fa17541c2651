"""Train/test splits: partitions of the row positions, the leave-one-out
rules (latest timestamp, ties and NaN keep the earliest row, float64
timestamps, a uniform choice without timestamps), the float32 test-size
rounding, and the internal failures with their texts."""
import collections

import numpy as np
import pytest

import _lodven

LOO = _lodven.leave_one_out
TTS = _lodven.train_test_split


def assert_partition(train, test, n):
    assert sorted(train + test) == list(range(n))


def by_user(users, rows):
    out = collections.defaultdict(list)
    for r in rows:
        out[users[r]].append(r)
    return out


def test_leave_one_out_with_timestamps():
    assert LOO([], []) == ([], [])
    assert LOO([], [], []) == ([], [])
    train, test = LOO([7, 7, 8], [1, 2, 3], [5.0, 9.0, 1.0])
    assert test == [1] and sorted(train) == [0, 2]
    # Ties keep the earliest row; a NaN never replaces; a NaN first stays held out.
    assert LOO([1, 1, 1], [0, 0, 0], [3.0, 3.0, 2.0])[1] == [0]
    assert LOO([1, 1, 1], [0, 0, 0], [1.0, float("nan"), 2.0])[1] == [2]
    assert LOO([1, 1], [0, 0], [float("nan"), 5.0])[1] == [0]
    # Timestamps compare in float64: epoch seconds 50 (or 1) apart, which
    # float32 would tie, hold out the later row, wherever it stands.
    assert LOO([4, 4], [0, 0], [1.7e9, 1.7e9 + 50])[1] == [1]
    assert LOO([4, 4], [0, 0], [1.7e9 + 1, 1.7e9])[1] == [0]
    assert LOO([4, 4, 4], [0, 0, 0], [1_700_000_000, 1_700_000_001, 1_700_000_000])[1] == [1]
    assert LOO([4, 4], [0, 0], [1.7e9, 1.7e9 + 256])[1] == [1]
    # Equal float64 values still tie (earliest row).
    assert LOO([4, 4], [0, 0], [1.7e9 + 3, 1.7e9 + 3])[1] == [0]


@pytest.mark.parametrize("seed", range(5))
def test_leave_one_out_structure(seed):
    rng = np.random.default_rng(seed)
    n = 300
    users = rng.integers(0, 60, n).tolist()
    times = rng.integers(0, 50, n).astype(float).tolist()
    for ts in (None, times):
        train, test = LOO(users, list(range(n)), ts)
        assert_partition(train, test, n)
        counts = collections.Counter(users)
        assert sorted(users[r] for r in test) == sorted(u for u, c in counts.items() if c >= 2)
        # Train holds each user's other rows together and ascending, users in
        # the order of their held-out rows (one visiting order).
        groups = [users[r] for r in train]
        runs = [u for i, u in enumerate(groups) if i == 0 or groups[i - 1] != u]
        assert len(runs) == len(set(runs))
        for u, rows in by_user(users, train).items():
            assert rows == sorted(rows)
        order = [u for u in runs if counts[u] >= 2]
        assert order == [users[r] for r in test]
        if ts is not None:
            for r in test:
                mine = [q for q in range(n) if users[q] == users[r]]
                latest = max(times[q] for q in mine)
                assert r == min(q for q in mine if times[q] == latest)



def test_leave_one_out_float64_keeps_every_float32_decision():
    # Epoch seconds a few minutes apart: where float32 already told a user's
    # rows apart, the held-out row is the one float32 picked; where float32
    # tied them, it is the latest in float64.
    rng = np.random.default_rng(11)
    n = 2000
    users = rng.integers(0, 300, n).tolist()
    times = (1.7e9 + rng.integers(0, 2000, n)).astype(float).tolist()
    t32 = np.float32(times)
    train, test = LOO(users, [0] * n, times)
    assert_partition(train, test, n)
    separated = 0
    for r in test:
        mine = [q for q in range(n) if users[q] == users[r]]
        assert r == min(q for q in mine if times[q] == max(times[q] for q in mine))
        if len({t32[q] for q in mine}) == len(mine):
            separated += 1
            assert r == min(q for q in mine if t32[q] == max(t32[q] for q in mine))
    assert separated > 20 and separated < len(test)

def test_leave_one_out_without_timestamps_is_uniform():
    counts = collections.Counter()
    trials = 4000
    for _ in range(trials):
        counts[LOO([3, 3, 3, 3, 9], [0] * 5)[1][0]] += 1
    assert set(counts) <= {0, 1, 2, 3}
    for r in range(4):  # each row with probability 1/4: far inside 6 sigma
        assert abs(counts[r] - trials / 4) < 6 * (trials * 3 / 16) ** 0.5, counts


def test_train_test_split_sizes_and_partition():
    assert TTS([], 0.3) == ([], [])
    for n, ratio, n_test in [(10, 0.25, 3), (10, 0.0, 0), (10, 1.0, 10), (7, 0.5, 4),
                             (3, 1 + 1e-9, 3), (3, -1e-60, 0)]:
        train, test = TTS(list(range(n)), ratio)
        assert len(test) == n_test and len(train) == n - n_test, (n, ratio)
        assert_partition(train, test, n)
    # Only the length of user_ids matters.
    assert len(TTS([5] * 8, 0.5)[1]) == 4
    # Different calls shuffle differently (odds of equality 1/20! twice).
    assert TTS(list(range(20)), 0.5) != TTS(list(range(20)), 0.5) or \
        TTS(list(range(20)), 0.5) != TTS(list(range(20)), 0.5)


@pytest.mark.parametrize("call,text", [
    (lambda: LOO([1, 2], [1]), "User and item arrays must have the same length."),
    (lambda: LOO([1], [1, 2], [1.0]), "User and item arrays must have the same length."),
    (lambda: LOO([1, 2], [1, 2], [1.0]),
     "Timestamps array must have the same length as user and item arrays."),
    (lambda: TTS([1, 2], -0.1), "test_ratio must be between 0 and 1."),
    (lambda: TTS([1, 2], 1.5), "test_ratio must be between 0 and 1."),
    (lambda: TTS([1, 2], float("nan")), "test_ratio must be between 0 and 1."),
])
def test_internal_failures(call, text, capfd):
    with pytest.raises(BaseException) as e:
        call()
    assert type(e.value).__name__ == "InternalFailure" and str(e.value) == text
    assert text in capfd.readouterr().err


@pytest.mark.parametrize("call,exc,text", [
    (lambda: LOO("ab", [1, 2]), TypeError, None),
    (lambda: LOO([2**31], [1]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: LOO([1], [1], ["x"]), TypeError, "argument 'timestamps': must be real number, not str"),
    (lambda: TTS(None, 0.5), TypeError, "argument 'user_ids': 'None' is not an instance of 'Sequence'"),
    (lambda: TTS([1], "0.5"), TypeError, "argument 'test_ratio': must be real number, not str"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text
