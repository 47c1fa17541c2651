"""association_rules_inner against a pure-Python twin of its formulas, over a
table of itemset families: every metric as the filter and as a returned
column, support_only, the KeyError texts, zero denominators, infinities and
NaN."""
import itertools
import math

import numpy as np
import pytest

import _lodven
from helpers import brute_force

rules = _lodven.association_rules_inner
NAMES = ["antecedent support", "consequent support", "support", "confidence", "lift",
         "representativity", "leverage", "conviction", "zhangs_metric", "jaccard", "certainty",
         "kulczynski"]
INF, NAN = math.inf, math.nan


def metrics(n, s, sa, sc):
    c = INF if sa * n == 0 else (s * n) / (sa * n)
    c_rev = INF if sc * n == 0 else (s * n) / (sc * n)
    leverage = s - sa * sc
    a, b = (1 - sa) * s, (sc - s) * sa
    m = b if math.isnan(a) else a if math.isnan(b) else max(a, b)
    return {
        "antecedent support": sa,
        "consequent support": sc,
        "support": s,
        "confidence": c,
        "lift": INF if sc == 0 else c / sc,
        "representativity": n / n if n else NAN,
        "leverage": leverage,
        "conviction": INF if c >= 1 else (1 - sc) / (1 - c),
        "zhangs_metric": 0.0 if m == 0 else leverage / m,
        "jaccard": 0.0 if sa + sc - s == 0 else s / (sa + sc - s),
        "certainty": 0.0 if 1 - sc == 0 else (c - sc) / (1 - sc),
        "kulczynski": (c + c_rev) * 0.5,
    }


def twin(itemsets, supports, n, metric, threshold, support_only, returned):
    used = list(zip(itemsets, supports))
    table = {tuple(sorted(items)): s for items, s in used}
    out = ([], [], [[] for _ in returned])
    for items, s in used:
        for k in range(1, len(items)):
            for pos in itertools.combinations(range(len(items)), k):
                ante = [items[p] for p in pos]
                cons = [items[p] for p in range(len(items)) if p not in pos]
                if support_only:
                    values = {name: (s if name == "support" else NAN) for name in NAMES}
                    value = s
                else:
                    for which, part in (("antecedent", ante), ("consequent", cons)):
                        if tuple(sorted(part)) not in table:
                            raise KeyError(f"Missing support for {which} {part}")
                    values = metrics(n, s, table[tuple(sorted(ante))], table[tuple(sorted(cons))])
                    value = values[metric]
                if value >= threshold:
                    out[0].append(ante)
                    out[1].append(cons)
                    for j, name in enumerate(returned):
                        out[2][j].append(values[name])
    return out


def same_floats(x, y):
    return len(x) == len(y) and all((a == b) or (math.isnan(a) and math.isnan(b)) for a, b in zip(x, y))


def assert_same(got, want):
    assert got[0] == want[0] and got[1] == want[1]
    assert len(got[2]) == len(want[2])
    for g, w in zip(got[2], want[2]):
        assert all(type(v) is float for v in g)
        assert same_floats(g, w), (g, w)


def mined_family(seed):
    """All frequent itemsets (every subset present) of random transactions,
    as support fractions, with each itemset's items shuffled."""
    rng = np.random.default_rng(seed)
    n_rows, n_items = 30, 6
    rows = [np.nonzero(rng.random(n_items) < 0.5)[0].tolist() for _ in range(n_rows)]
    itemsets, supports = [], []
    for combo, count in brute_force(rows, n_items, 3).items():  # by size, then combination
        items = list(combo)
        rng.shuffle(items)
        itemsets.append([int(x) for x in items])
        supports.append(count / n_rows)
    return itemsets, supports, n_rows


# name -> (itemsets, supports, num_itemsets)
FAMILIES = {
    "mined-1": mined_family(1),
    "mined-2": mined_family(2),
    "unsorted": ([[3, 1, 2], [1], [2], [3], [1, 2], [1, 3], [2, 3]],
                 [0.2, 0.5, 0.4, 0.3, 0.3, 0.25, 0.2], 20),
    "zero-antecedent": ([[1, 2], [1], [2]], [0.1, 0.0, 0.5], 10),
    "consequent-one": ([[1, 2], [1], [2]], [0.3, 0.3, 1.0], 10),
    "all-zero": ([[1, 2], [1], [2]], [0.0, 0.0, 0.0], 10),
    "no-transactions": ([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 0),
    "nan-support": ([[1, 2], [1], [2]], [0.2, NAN, 0.5], 10),
    "inf-support": ([[1, 2], [1], [2]], [INF, 0.4, 0.5], 10),
    "equal-parts": ([[1, 2], [1], [2]], [0.5, 0.5, 0.5], 4),
    "repeated-later-wins": ([[1, 2], [2, 1], [1], [2], [2]], [0.2, 0.3, 0.4, 0.9, 0.5], 10),
}


@pytest.mark.parametrize("family", sorted(FAMILIES))
@pytest.mark.parametrize("metric", NAMES)
def test_every_metric_against_the_twin(family, metric):
    itemsets, supports, n = FAMILIES[family]
    for threshold in (-INF, 0.0, 0.5, 0.8, INF):
        want = twin(itemsets, supports, n, metric, threshold, False, NAMES)
        got = rules(itemsets, supports, n, metric, threshold, False, NAMES)
        assert_same(got, want)


def test_worked_examples():
    a, c, v = rules([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 10, "confidence", 0.0, False, ["confidence"])
    assert (a, c, v) == ([[1], [2]], [[2], [1]], [[0.5, 0.4]])
    a, c, _ = rules(*FAMILIES["unsorted"][:2], 20, "support", 0.0, False, [])
    assert (a[:3], c[:3]) == ([[3], [1], [2]], [[1, 2], [3, 2], [3, 1]])
    # sA = 0: confidence, conviction and kulczynski are infinite.
    _, _, (conf, conv, kul) = rules([[1, 2], [1], [2]], [0.1, 0.0, 0.5], 10, "support", 0.0, False,
                                    ["confidence", "conviction", "kulczynski"])
    assert conf[0] == conv[0] == kul[0] == INF
    # sC = 1: certainty 0, conviction inf once c >= 1.
    _, _, (cert,) = rules([[1, 2], [1], [2]], [0.3, 0.3, 1.0], 10, "support", 0.0, False, ["certainty"])
    assert cert[0] == 0.0
    # No transactions: confidence and kulczynski inf, representativity NaN.
    _, _, (conf, kul, rep) = rules([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 0, "support", 0.0, False,
                                   ["confidence", "kulczynski", "representativity"])
    assert conf == kul == [INF, INF] and all(math.isnan(x) for x in rep)


def test_support_only_needs_no_parts_and_ignores_the_metric():
    itemsets, supports = [[1, 2, 3], [4, 5]], [0.3, 0.1]
    a, c, (s, lift) = rules(itemsets, supports, 10, "no such metric", 0.2, True, ["support", "lift"])
    assert a == [[1], [2], [3], [1, 2], [1, 3], [2, 3]]
    assert c == [[2, 3], [1, 3], [1, 2], [3], [2], [1]]
    assert s == [0.3] * 6 and all(math.isnan(x) for x in lift)
    for family in ("mined-1", "unsorted"):
        itemsets, supports, n = FAMILIES[family]
        assert_same(rules(itemsets, supports, n, "x", 0.25, True, NAMES),
                    twin(itemsets, supports, n, "support", 0.25, True, NAMES))


KEY_TEXT = ("Missing support for {} {}. You are likely getting this error because the DataFrame is "
            "missing antecedent and/or consequent information. You can try using the "
            "`support_only=True` option")


@pytest.mark.parametrize("itemsets,supports,which,part", [
    ([[7, 1], [1]], [0.2, 0.5], "antecedent", "[7]"),
    ([[1, 7], [1]], [0.2, 0.5], "consequent", "[7]"),
    # The part is shown in the itemset's order, looked up sorted.
    ([[5, 3, 9], [3], [5], [9], [3, 5], [3, 9]], [0.1] * 6, "consequent", "[5, 9]"),
    # The metric "support" still looks both parts up.
    ([[2, 1], [2]], [0.2, 0.5], "consequent", "[1]"),
])
def test_missing_support_key_error(itemsets, supports, which, part):
    with pytest.raises(KeyError) as e:
        rules(itemsets, supports, 10, "support", 0.0, False, ["support"])
    assert e.value.args == (KEY_TEXT.format(which, part),)


def test_only_the_common_prefix_is_used():
    itemsets = [[1, 2], [1], [2], [1, 3]]
    got = rules(itemsets, [0.2, 0.4, 0.5], 10, "confidence", 0.0, False, ["support"])
    assert got == ([[1], [2]], [[2], [1]], [[0.2, 0.2]])
    got = rules(itemsets[:1], [0.2, 0.4, 0.5], 10, "support", 0.0, True, [])
    assert got == ([[1], [2]], [[2], [1]], [])


def test_nan_threshold_and_metric_lists():
    assert rules([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 10, "lift", NAN, False, ["lift", "support"]) == \
        ([], [], [[], []])
    a, _, (x, y) = rules([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 10, "lift", 0.0, False, ["lift", "lift"])
    assert x == y and len(x) == 2
    assert rules([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 10, "lift", 0.0, False, [])[2] == []
    # Single items and empty itemsets make no rule but answer lookups.
    assert rules([[], [1]], [0.1, 0.2], 10, "lift", -INF, False, NAMES) == ([], [], [[]] * 12)


def test_errors_in_their_order():
    base = ([[1, 2], [1], [2]], [0.2, 0.4, 0.5], 10)
    with pytest.raises(ValueError, match=r"^Unknown metric: 'Confidence'$"):
        rules(*base, "Confidence", 0.0, False, ["nope"])
    with pytest.raises(ValueError, match=r"^Unknown metric: 'nope'$"):
        rules(*base, "confidence", 0.0, False, ["lift", "nope", "worse"])
    with pytest.raises(ValueError, match=r"^Unknown metric: 'nope'$"):
        rules(*base, "ignored", 0.0, True, ["nope"])
    # Unknown metric names come before missing supports.
    with pytest.raises(ValueError):
        rules([[1, 2]], [0.2], 10, "confidence", 0.0, False, ["nope"])
    for args, text in [
        (("12", [0.1], 1, "lift", 0.0, False, []), "argument 'itemsets': "),
        (([[1]], "0.1", 1, "lift", 0.0, False, []), "argument 'supports': "),
        (([[1]], [0.1], 1, "lift", 0.0, False, "lift"), "argument 'return_metrics': "),
        (([[1]], [0.1], 1, 5, 0.0, False, []), "argument 'metric': 'int' object is not an instance of 'str'"),
        (([[1]], [0.1], 1, "lift", 0.0, 1, []), "argument 'support_only': 'int' object is not an instance of 'bool'"),
        (([["a"]], [0.1], 1, "lift", 0.0, False, []), "argument 'itemsets': "),
    ]:
        with pytest.raises(TypeError) as e:
            rules(*args)
        assert str(e.value).startswith(text), str(e.value)
    with pytest.raises(OverflowError):
        rules([[-1, 2]], [0.1], 1, "lift", 0.0, False, [])
    with pytest.raises(OverflowError):
        rules([[1, 2]], [0.1], -1, "lift", 0.0, False, [])
    with pytest.raises(TypeError, match="missing 7 required positional arguments"):
        rules()


def test_an_itemset_too_long_to_form_its_rules_is_a_memory_error():
    with pytest.raises(MemoryError):
        rules([list(range(64))], [0.1], 10, "lift", 0.0, True, [])


def test_many_rules_with_large_ids_match_the_twin_and_stay_separate_lists():
    """Results of thousands of rules are built in batches with shared int and
    float objects: all subsets of 9 ids (18,660 rules, supports from a small
    set of fractions, so values repeat) and one 13-item itemset (8,190 rules)
    match the twin; ids collide in any small table (5, 4101, 8197 ...) and
    pass the small-int range. Every part is a list of its own that the cycle
    collector tracks, so changing one changes no other."""
    import gc

    ids = [5, 4101, 300, 8197, 70000, 2**31, 12, 4108, 2**32 - 1]
    rng = np.random.default_rng(3)
    itemsets = [list(c) for k in range(1, 10) for c in itertools.combinations(ids, k)]
    supports = (rng.integers(1, 18, len(itemsets)) / 17).tolist()
    for metric in ("confidence", "zhangs_metric"):
        got = rules(itemsets, supports, 17, metric, 0.0, False, NAMES)
        assert_same(got, twin(itemsets, supports, 17, metric, 0.0, False, NAMES))
        assert len(got[0]) > 4096
    long_set = [[9000 + 4096 * k for k in range(13)]]
    got = rules(long_set, [0.25], 4, "x", 0.0, True, ["support", "lift"])
    assert_same(got, twin(long_set, [0.25], 4, "support", 0.0, True, ["support", "lift"]))
    parts = got[0] + got[1]
    assert len(parts) == 2 * 8190 and len({id(p) for p in parts}) == len(parts)
    assert all(gc.is_tracked(p) for p in parts)
    got[0][0].append(1)
    assert got[0][1:] == twin(long_set, [0.25], 4, "support", 0.0, True, [])[0][1:]
