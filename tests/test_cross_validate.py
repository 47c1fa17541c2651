"""Cross-validation: results against a pure-Python twin that re-runs every
fold by hand with the module's own trainers, the argument checks (n_folds
limits, configuration lists, ids, metric and kind texts), the choice of the
best configuration, the closing line on file descriptor 1, and the progress
display on standard error under a pseudo-terminal with each of TERM,
NO_COLOR, CLICOLOR and CLICOLOR_FORCE."""
import os
import pty
import select
import subprocess
import sys

import pytest

import _lodven
import cv_twin as T

KINDS = ["als", "bpr", "svd", "svdpp", "lightgcn"]


def run(kind, data, configs, n_folds=3, k=5, fold_seed=42, metric="ndcg", verbose=False):
    return T.call_module(kind, *data, configs, n_folds, k, fold_seed, metric, verbose)


# ---------------------------------------------------------------------------
# Results
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("kind", [None, "als", "lightgcn"])
def test_matches_the_twin(kind):
    # ALS and LightGCN train the same factors at any thread count, so every
    # fold's scores must match the twin's bit for bit.
    data = T.random_data(3)
    configs = T.configs_of({}, {"factors": 4, "regularization": 0.3, "popularity_weighting": "log",
                                "use_eals": True, "alpha": 1.0},
                           {"use_cholesky": True, "popularity_weighting": "sqrt", "k_layers": 1})
    for n_folds, k, seed in [(3, 5, 42), (2, 10, 0), (4, 3, 7)]:
        got = run(kind, data, configs, n_folds, k, seed, "recall")
        want = T.cross_validate(kind or "als", *data, configs, n_folds, k, seed, "recall")
        assert got == want, (n_folds, k, seed)


TWIN_ONE_THREAD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import cv_twin as T
data = T.random_data(5)
configs = T.configs_of({}, {"factors": 6, "learning_rate": 0.02, "iterations": 4})
for kind in ["bpr", "svd", "svdpp"]:
    for metric, n_folds in [("precision", 3), ("hr", 2)]:
        got = T.call_module(kind, *data, configs, n_folds, 5, 11, metric)
        want = T.cross_validate(kind, *data, configs, n_folds, 5, 11, metric)
        assert got == want, (kind, metric, got, want)
print("ok")
"""


def test_sgd_kinds_match_the_twin_on_one_thread():
    # The SGD trainers update shared rows from several threads at once; on
    # one thread they are deterministic and must match the twin exactly.
    env = dict(os.environ, LODVEN_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", TWIN_ONE_THREAD, os.path.dirname(__file__)],
                         env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("kind", KINDS)
def test_result_shape_and_range(kind):
    data = T.random_data(8)
    configs = T.configs_of({}, {"factors": 3})
    best, score, means, stds, folds = run(kind, data, configs, n_folds=4, k=4, metric="hr")
    assert len(means) == len(stds) == len(folds) == 2
    assert all(len(f) == 4 and all(len(s) == 4 for s in f) for f in folds)
    assert all(0.0 <= v <= 1.0 for f in folds for s in f for v in s[:2] + s[3:])
    assert score == means[best][3] == max(m[3] for m in means)


def test_equal_means_pick_the_lower_index():
    data = T.random_data(1)
    configs = T.configs_of({}, {}, {})
    for kind in [None, "lightgcn"]:
        best, score, means, _, _ = run(kind, data, configs)
        assert best == 0 and means[0] == means[1] == means[2] and score == means[0][2]


def test_longer_lists_are_cut_to_factors_list():
    data = T.random_data(2)
    configs = T.configs_of({}, {"factors": 5})
    lists = T.list_args(configs, T.GENERIC_LISTS)
    longer = [lst + lst[:1] if i else lst for i, lst in enumerate(lists)]
    base = _lodven.cross_validate_generic("als", *data, *lists, 3, 5, "ndcg", 1, False)
    assert _lodven.cross_validate_generic("als", *data, *longer, 3, 5, "ndcg", 1, False) == base


def test_no_configurations():
    data = T.random_data(2)
    assert run(None, data, []) == (0, -1.0, [], [], [])
    assert run("svd", data, []) == (0, -1.0, [], [], [])


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

def als_args(data, configs, **kw):
    args = dict(zip(["users", "items", "values", "n_users", "n_items"], data))
    args.update({n + "_list": v for n, v in zip(T.ALS_LISTS, T.list_args(configs, T.ALS_LISTS))})
    args.update(n_folds=3, k=5, metric="ndcg", fold_seed=1, verbose=False)
    args.update(kw)
    return args


def generic_args(data, configs, **kw):
    args = als_args(data, configs)
    args.update({n + "_list": v
                 for n, v in zip(T.GENERIC_LISTS, T.list_args(configs, T.GENERIC_LISTS))})
    args.update(kind="als")
    args.update(kw)
    return args


@pytest.mark.parametrize("generic", [False, True])
@pytest.mark.parametrize("n_folds", [0, 1, 241, 2**64 - 1])
def test_n_folds_outside_2_to_k(generic, n_folds):
    # Fewer than two folds leave nothing to train on (or divide by zero); more
    # folds than the 240 interactions leave empty folds whose zero scores
    # would be averaged in.
    data = T.random_data(0)
    make, fn = (generic_args, _lodven.cross_validate_generic) if generic else \
        (als_args, _lodven.cross_validate_als)
    with pytest.raises(ValueError, match=rf"^n_folds must be between 2 and the number of "
                                         rf"interactions \(240\), got {n_folds}$"):
        fn(**make(data, T.configs_of({}), n_folds=n_folds))
    # Also before anything else when there is no configuration.
    with pytest.raises(ValueError, match="n_folds"):
        fn(**make(data, [], n_folds=n_folds))
    assert fn(**make(data, T.configs_of({}), n_folds=240))[0] == 0


def test_metric_and_kind_texts():
    data = T.random_data(0)
    cfg = T.configs_of({})
    metric = r"^Unknown metric: HR\. Must be one of: precision, recall, ndcg, hr\.$"
    kind = r"^Unknown model kind: ALS\. Must be one of: als, bpr, svd, svdpp, lightgcn\.$"
    with pytest.raises(ValueError, match=metric):
        _lodven.cross_validate_generic(**generic_args(data, cfg, metric="HR", kind="ALS"))
    with pytest.raises(ValueError, match=metric):
        _lodven.cross_validate_als(**als_args(data, cfg, metric="HR"))
    with pytest.raises(ValueError, match=kind):
        _lodven.cross_validate_generic(**generic_args(data, cfg, kind="ALS"))


@pytest.mark.parametrize("generic", [False, True])
def test_every_short_list_is_named(generic):
    data = T.random_data(0)
    configs = T.configs_of({}, {"factors": 2})
    make, fn, names = (generic_args, _lodven.cross_validate_generic, T.GENERIC_LISTS) if generic \
        else (als_args, _lodven.cross_validate_als, T.ALS_LISTS)
    for name in names[1:]:
        args = make(data, configs)
        args[name + "_list"] = args[name + "_list"][:1]
        with pytest.raises(ValueError, match=rf"^{name}_list has 1 entries but factors_list has 2"):
            fn(**args)


@pytest.mark.parametrize("change, pattern", [
    (dict(users=[0, 1, 25] + [0] * 7), r"users\[2\] = 25 is not a valid user id \(n_users = 25\)"),
    (dict(users=[0, -1] + [0] * 8), r"users\[1\] = -1 "),
    (dict(items=[0] * 9 + [20]), r"items\[9\] = 20 is not a valid item id \(n_items = 20\)"),
    (dict(items=[0] * 9), r"items must have at least as many entries as users \(10\), got 9"),
    (dict(values=[1.0] * 9), r"values must have at least as many entries as users \(10\), got 9"),
])
def test_bad_interactions(change, pattern):
    data = ([0] * 10, [0] * 10, [1.0] * 10, 25, 20)
    args = generic_args(data, T.configs_of({}), **change)
    with pytest.raises(ValueError, match=pattern):
        _lodven.cross_validate_generic(**args)


def test_conversion_errors_name_the_argument():
    data = T.random_data(0)
    cfg = T.configs_of({})
    with pytest.raises(TypeError, match="seed_list"):
        _lodven.cross_validate_als(**als_args(data, cfg, seed_list="1"))
    with pytest.raises(OverflowError):
        _lodven.cross_validate_als(**als_args(data, cfg, n_folds=-1))
    with pytest.raises(TypeError, match="use_biases_list"):
        _lodven.cross_validate_generic(**generic_args(data, cfg, use_biases_list=[1]))


# ---------------------------------------------------------------------------
# Output: the closing line on fd 1, the display on a terminal
# ---------------------------------------------------------------------------

def test_closing_line_on_fd_1_and_nothing_when_quiet(capfd):
    data = T.random_data(4)
    configs = T.configs_of({}, {"factors": 4})
    best, score, *_ = run(None, data, configs, verbose=True, metric="precision", k=7)
    out, err = capfd.readouterr()
    assert out == f"\n  Best: precision@7={score:.4f}  config #{best + 1}\n"
    assert err == ""  # standard error is not a terminal here: no bar, no fold lines
    run("svd", data, [], verbose=True, metric="ndcg", k=10)
    assert capfd.readouterr() == ("\n  Best: ndcg@10=-1.0000  config #1\n", "")
    run("bpr", data, configs, verbose=False)
    assert capfd.readouterr() == ("", "")


DISPLAY = r"""
import sys
sys.path.insert(0, sys.argv[1])
import cv_twin as T
data = T.random_data(6)
configs = T.configs_of({}, {"factors": 4, "alpha": 0.5, "use_eals": True})
kind = None if sys.argv[2] == "-" else sys.argv[2]
if sys.argv[3] == "fail":
    configs = T.configs_of({"factors": 0}, {"factors": 0})
T.call_module(kind, *data, configs, 3, 5, 9, "ndcg", verbose=True)
"""


def display(env_changes, kind="-", mode="ok"):
    """Runs a verbose cross-validation with standard error on a pseudo-
    terminal; returns (exit status, standard output, what the terminal got)."""
    env = dict(os.environ)
    for name in ("TERM", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"):
        env.pop(name, None)
    env.update(env_changes)
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", DISPLAY, os.path.dirname(__file__), kind, mode],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=slave)
    os.close(slave)
    got = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        got += chunk
    os.close(master)
    out = proc.stdout.read().decode()
    return proc.wait(timeout=60), out, got.decode()


def fold_lines(terminal):
    # The terminal turns each "\n" into "\r\n"; a line may follow the bar's
    # erasure on the same row.
    return [line.rstrip("\r").split("\x1b[K")[-1] for line in terminal.split("\n")
            if "fold " in line]


def test_display_on_a_terminal():
    code, out, term = display({"TERM": "xterm"})
    assert code == 0 and out.startswith("\n  Best: ndcg@5=")
    assert "Cross-validation (ALS)" in term
    assert "\x1b[32m" in term and "\x1b[36m#" in term  # green spinner, cyan bar
    assert term.endswith("\r\x1b[K")  # cleared at the end
    lines = fold_lines(term)
    assert len(lines) == 6, lines  # two configurations x three folds
    head1 = "  [1/2] factors=8 alpha=2 reg=0.05 iter=3 eals=false  "
    head2 = "  [2/2] factors=4 alpha=0.5 reg=0.05 iter=3 eals=true  "
    assert sorted(line[len(head1):][:8] for line in lines if line.startswith(head1)) == \
        ["fold 1/3", "fold 2/3", "fold 3/3"]
    assert sum(line.startswith(head2) for line in lines) == 3
    for line in lines:
        groups = line.split("  ")[-4:]
        assert [g.split("=")[0] for g in groups] == ["precision@5", "recall@5", "ndcg@5", "hr@5"]
        assert all(len(g.split("=")[1].split(".")[1]) == 4 for g in groups)
    assert "[00:00:0" in term and "/2 (" in term


def test_generic_fold_line_on_a_terminal():
    code, out, term = display({"TERM": "xterm-256color", "CLICOLOR": "0"}, kind="svd")
    assert code == 0
    assert "Cross-validation (svd)" in term and "\x1b[3" not in term  # CLICOLOR=0: plain
    lines = fold_lines(term)
    assert len(lines) == 6, lines
    assert any(line.startswith("  [2/2] kind=svd factors=4 reg=0.05 iter=3 lr=0.05  fold ")
               for line in lines)
    assert all(line.split("  ")[-4:][0].startswith("p@5=") for line in lines)


@pytest.mark.parametrize("env, drawn, coloured", [
    ({"TERM": "xterm"}, True, True),
    ({"TERM": "xterm", "CLICOLOR": "0"}, True, False),
    ({"TERM": "xterm", "CLICOLOR": "0", "CLICOLOR_FORCE": "1"}, True, True),
    ({"TERM": "xterm", "CLICOLOR_FORCE": "0"}, True, True),
    ({"TERM": "xterm", "NO_COLOR": "1"}, False, False),
    ({"TERM": "xterm", "NO_COLOR": ""}, False, False),  # set, even empty
    ({"TERM": "dumb"}, False, False),
    ({"TERM": ""}, False, False),
    ({}, False, False),  # TERM unset
])
def test_display_follows_the_environment(env, drawn, coloured):
    code, out, term = display(env)
    assert code == 0 and "Best: ndcg@5=" in out  # the closing line never depends on it
    assert ("Cross-validation (ALS)" in term) == drawn
    assert (len(fold_lines(term)) == 6) == drawn
    assert ("\x1b[32m" in term) == coloured
    if not drawn:
        assert term == ""


def test_failure_leaves_no_bar_behind():
    # Zero factors with propagation layers are an internal failure of
    # LightGCN's training inside each pool task: the call fails, its report
    # starts on a clean line and the bar does not come back under it.
    code, out, term = display({"TERM": "xterm"}, kind="lightgcn", mode="fail")
    assert code != 0 and "Best" not in out
    assert "Cross-validation (lightgcn)" in term and "chunk size must be non-zero" in term
    report = term.index("chunk size must be non-zero")
    assert term.rfind("\r\x1b[K", 0, report) > term.rfind("Cross-validation", 0, report)
    assert term.endswith("\r\x1b[K") or term.endswith("\n"), repr(term[-300:])
