"""Eclat, the equal-support miner (negfin_*), LCM and FIN through the module.

Each miner is compared, in exact output order, with a pure-Python twin that
follows its documented walk step by step (over Python ints as tid-bitsets,
and for FIN over an explicit PPC-tree), and, as a set of itemsets with
supports, with brute-force enumeration (all frequent itemsets; all closed
ones for LCM). Plus the worked examples, the CSR counting rules, the
thresholds and the refusals of bad input (the independence of the output
from the pool size is the miner contract's)."""
import numpy as np
import pytest

import _lodven
from helpers import as_dict, as_list, brute_force, csr_of, dense_of, dict_of, internal_failure_name

MINERS = ["eclat", "negfin", "lcm", "fin"]


def entry(miner, layout):
    return getattr(_lodven, f"{miner}_from_{layout}")


def run(miner, rows, n_cols, min_count, max_len=None, layout="dense"):
    if layout == "dense":
        return as_list(entry(miner, "dense")(dense_of(rows, n_cols), min_count, max_len))
    indptr, indices = csr_of(rows)
    return as_list(entry(miner, "csr")(indptr, indices, n_cols, min_count, max_len))


# ---------------------------------------------------------------------------
# Python twins of the documented walks. Input: rows as lists of ids (CSR
# rows may repeat an id or hold ids outside 0..n_cols-1), plus the counts
# the entry point ranks by.
# ---------------------------------------------------------------------------

def rank_items(counts, min_count):
    kept = [(i, c) for i, c in enumerate(counts) if c >= min_count]
    kept.sort(key=lambda p: (-p[1], p[0]))  # ties by ascending id
    return [i for i, _ in kept]


def counts_of(rows, n_cols, rule, extra=()):
    """'rows': entries inside the rows (repeats count); 'all': also the
    entries outside every row (`extra`)."""
    c = [0] * n_cols
    for r in rows:
        for j in r:
            if 0 <= j < n_cols:
                c[j] += 1
    if rule == "all":
        for j in extra:
            if 0 <= j < n_cols:
                c[j] += 1
    return c


def tidsets(rows, order):
    out = []
    for item in order:
        m = 0
        for t, r in enumerate(rows):
            if item in r:
                m |= 1 << t
        out.append((item, m))
    return out


def pc(x):
    return bin(x).count("1")


def twin_eclat(sets, min_count, max_len):
    out = []

    def extend(prefix, cls):
        a = len(prefix)
        if max_len is not None and a >= max_len:
            return
        if max_len is not None and a + 1 >= max_len:
            out.extend((prefix + [it], s) for it, s, _ in cls if s >= min_count)
            return
        for i, (it, s, m) in enumerate(cls):
            out.append((prefix + [it], s))
            child = [(o, pc(m & mo), m & mo) for o, _, mo in cls[i + 1:] if pc(m & mo) >= min_count]
            if child:
                extend(prefix + [it], child)

    for r, (x, mx) in enumerate(sets):
        s = pc(mx)
        if s < min_count:
            continue
        out.append(([x], s))
        if max_len is not None and max_len < 2:
            continue
        cls = [(y, pc(mx & my), mx & my) for y, my in sets[r + 1:] if pc(mx & my) >= min_count]
        if cls:
            extend([x], cls)
    return [(tuple(i), s) for i, s in out]


def twin_negfin(sets, min_count, max_len):
    def ok(items):
        return max_len is None or len(items) <= max_len

    def expand(base, s, eq):
        return [(base + [eq[b] for b in range(len(eq)) if mask >> b & 1], s)
                for mask in range(1 << len(eq)) if ok(base + [0] * pc(mask))]

    def split(bits, s, cands):
        eq, cls = [], []
        for it, m in cands:
            c = pc(bits & m)
            if c < min_count:
                continue
            if c == s:
                eq.append(it)
            else:
                cls.append((it, c, bits & m))
        return eq, cls

    def expand_all(results, eq):
        if not eq:
            return results
        return [x for items, s in results for x in expand(items, s, eq)]

    def extend(prefix, cls):
        out = []
        deeper = max_len is None or len(prefix) + 1 < max_len
        for i, (it, s, m) in enumerate(cls):
            eq, child = split(m, s, [(o, mo) for o, _, mo in cls[i + 1:]])
            q = prefix + [it]
            out.extend(expand(q, s, eq))
            if deeper and child:
                out.extend(expand_all(extend(q, child), eq))
        return out

    out = []
    for r, (x, mx) in enumerate(sets):
        s = pc(mx)
        if s < min_count:
            continue
        eq, cls = split(mx, s, sets[r + 1:])
        out.extend(expand([x], s, eq))
        if (max_len is None or max_len >= 2) and cls:
            out.extend(expand_all(extend([x], cls), eq))
    return [(tuple(i), s) for i, s in out]


def twin_lcm(sets, min_count, max_len):
    n = len(sets)
    T = [m for _, m in sets]
    item = [i for i, _ in sets]
    out = []

    def inside(g, q):
        return g & ~T[q] == 0

    def extend(P, ranks, tp, core):
        for e in range(core + 1, n):
            if e in ranks:
                continue
            g = tp & T[e]
            sup = pc(g)
            if sup < min_count:
                continue
            if any(q not in ranks and inside(g, q) for q in range(e)):
                continue
            Q, qr = P + [item[e]], ranks | {e}
            for k in range(e + 1, n):
                if k not in ranks and inside(g, k):
                    Q.append(item[k])
                    qr = qr | {k}
            if max_len is not None and len(Q) > max_len:
                continue
            out.append((tuple(Q), sup))
            if max_len is None or len(Q) < max_len:
                extend(Q, qr, g, e)

    for s in range(n):
        ts = T[s]
        sup = pc(ts)
        if sup < min_count or any(ts & ~T[j] == 0 for j in range(s)):
            continue
        C, cr = [item[s]], {s}
        for k in range(s + 1, n):
            if ts & ~T[k] == 0:
                C.append(item[k])
                cr.add(k)
        if max_len is not None and len(C) > max_len:
            continue
        out.append((tuple(C), sup))
        if max_len is None or len(C) < max_len:
            extend(C, cr, ts, s)
    return out


def twin_fin(ranked_rows, order, min_count, max_len):
    """ranked_rows: each transaction's ranks ascending (repeats kept)."""
    n = len(order)
    # PPC-tree by insertion; children in creation order.
    nodes = [{"count": 0, "rank": None, "children": []}]
    header = [[] for _ in range(n)]
    for path in ranked_rows:
        cur = 0
        nodes[0]["count"] += 1
        for x in path:
            nxt = next((c for c in nodes[cur]["children"] if nodes[c]["rank"] == x), None)
            if nxt is None:
                nodes.append({"count": 0, "rank": x, "children": []})
                nxt = len(nodes) - 1
                nodes[cur]["children"].append(nxt)
                header[x].append(nxt)
            nodes[nxt]["count"] += 1
            cur = nxt
    pre, post = {}, {}
    counter = [0, 0]

    def number(v):
        pre[v] = counter[0]
        counter[0] += 1
        for c in nodes[v]["children"]:
            number(c)
        post[v] = counter[1]
        counter[1] += 1

    number(0)
    nl = [sorted(((nodes[v]["count"], pre[v], post[v]) for v in header[r]), key=lambda e: e[1]) for r in range(n)]
    out = []

    def extend(prefix, S, first):
        a = len(prefix)
        for x in range(first, n):
            Q = nl[x]
            if not Q or not S:
                continue
            j = k = 0
            kept = []
            while k < len(Q):
                if Q[k][1] < S[j][1]:
                    k += 1
                elif Q[k][2] > S[j][2]:
                    j += 1
                    if j == len(S):
                        break
                else:
                    kept.append(Q[k])
                    k += 1
            sup = sum(e[0] for e in kept)
            if sup == 0:
                continue
            if sup >= min_count and (max_len is None or a < max_len):
                out.append((tuple(prefix + [order[x]]), sup))
                if (max_len is None or a + 1 < max_len) and x + 1 < n:
                    extend(prefix + [order[x]], kept, x + 1)

    for r in range(n):
        sup = sum(e[0] for e in nl[r])
        if sup < min_count:
            continue
        out.append(((order[r],), sup))
        if (max_len is None or max_len >= 2) and r + 1 < n:
            extend([order[r]], nl[r], r + 1)
    return out


def twin(miner, rows, n_cols, min_count, max_len, layout, extra=()):
    """The expected result list, None for the empty result."""
    valid_rows = [[j for j in r if 0 <= j < n_cols] for r in rows]
    if miner in ("eclat", "negfin"):
        rule = "all" if layout == "csr" else "rows"
    else:
        rule = "rows"
    if layout == "dense":
        valid_rows = [sorted(set(r)) for r in valid_rows]
    order = rank_items(counts_of(valid_rows, n_cols, rule, extra), min_count)
    if not order:
        return None
    if miner == "fin":
        pos = {it: k for k, it in enumerate(order)}
        ranked = [sorted(pos[j] for j in r if j in pos) for r in valid_rows]
        return twin_fin([r for r in ranked if r], order, min_count, max_len)
    sets = tidsets([set(r) for r in valid_rows], order)
    return {"eclat": twin_eclat, "negfin": twin_negfin, "lcm": twin_lcm}[miner](sets, min_count, max_len)


# ---------------------------------------------------------------------------
# against the twins and brute force
# ---------------------------------------------------------------------------

CASES = [  # (n_rows, n_cols, p, min_count, max_len)
    (30, 6, 0.5, 3, None), (30, 6, 0.5, 3, 2), (40, 7, 0.6, 8, 3), (129, 8, 0.5, 20, None),
    (12, 5, 0.7, 1, None), (12, 5, 0.3, 1, 1), (8, 4, 0.5, 0, None), (8, 4, 0.5, 0, 2),
    (60, 7, 0.8, 30, 0), (200, 6, 0.9, 150, None),
]


@pytest.mark.parametrize("miner", MINERS)
@pytest.mark.parametrize("case", CASES)
def test_matches_twin_and_brute_force(miner, case):
    n_rows, n_cols, p, min_count, max_len = case
    rng = np.random.default_rng(hash((miner, case)) % 2**32)
    for _ in range(3):
        d = (rng.random((n_rows, n_cols)) < p).astype(np.uint8)
        rows = [list(np.nonzero(r)[0]) for r in d]
        want = twin(miner, rows, n_cols, min_count, max_len, "dense")
        got_dense = run(miner, rows, n_cols, min_count, max_len, "dense")
        got_csr = run(miner, rows, n_cols, min_count, max_len, "csr")
        assert got_dense == want
        assert got_csr == want  # no repeats: the CSR rules agree with dense
        if want is None:
            continue
        if miner == "lcm":
            expect = brute_force(rows, n_cols, min_count, max_len, closed=True, unseen_sets=True)
        else:
            ml = max_len
            if miner in ("eclat", "fin") and max_len == 0:
                ml = 1  # the single items are emitted whatever max_len is
            expect = brute_force(rows, n_cols, min_count, ml, unseen_sets=True)
            if miner in ("eclat", "fin") and max_len is not None and max_len <= 1:
                expect = {k: v for k, v in expect.items() if len(k) == 1}
            if miner == "fin":
                expect = {k: v for k, v in expect.items() if len(k) == 1 or v >= 1}
        assert dict_of(want) == expect


SPARSE_SHAPES = [  # (seed, n_rows, n_cols, p_hi, p_lo, min_count)
    # Thousands of rows over items of falling frequency: rare branches leave
    # the bitsets for cut rows (merged rows in LCM).
    (13, 4000, 30, 0.3, 0.004, 3),
    # Many long rows (about 18 items): FIN's class walk, its classes on
    # bitsets packed to their branches' rows.
    (6, 4200, 34, 0.9, 0.25, 1150),
]


@pytest.mark.parametrize("miner", MINERS)
@pytest.mark.parametrize("max_len", [None, 3])
@pytest.mark.parametrize("shape", SPARSE_SHAPES)
def test_sparse_branches_match_twin(miner, max_len, shape):
    # Some columns follow the previous one: promotions and multi-item
    # closures deep in the walk.
    seed, n_rows, n_cols, p_hi, p_lo, min_count = shape
    rng = np.random.default_rng(seed)  # no two frequent items tie
    d = rng.random((n_rows, n_cols)) < np.geomspace(p_hi, p_lo, n_cols)
    for j in range(1, n_cols, 3):
        d[:, j] = np.where(rng.random(n_rows) < 0.6, d[:, j - 1], d[:, j])
    rows = [list(np.nonzero(r)[0]) for r in d]
    want = twin(miner, rows, n_cols, min_count, max_len, "csr")
    got = run(miner, rows, n_cols, min_count, max_len, "csr")
    frequent = d.sum(axis=0)
    frequent = frequent[frequent >= min_count]
    assert len(set(frequent.tolist())) == len(frequent)  # one ranking, one exact order
    assert len(want) > 300
    assert got == want
    if miner != "lcm":  # the same itemsets as FP-growth
        assert dict_of(got) == dict_of(run("fpgrowth", rows, n_cols, min_count, max_len, "csr"))


# Shapes that take Eclat's and the equal-support miner's classes through
# each form they can have: long baskets over planted patterns (every rank's
# class packed to its own transactions, pairs counted first and classes
# dropping candidates of infrequent pairs), sparse rows whose runs of
# consecutive items make dense classes (rows at the first level, those
# classes delivered into bitsets over their rows, some from cut rows), and
# categorical rows (dense classes, packed again where that halves them).
# Both miners must find FP-growth's itemsets with its supports.

def quest_rows(n_rows, n_items, avg_len, n_patterns, avg_pattern, corruption, seed):
    """Baskets drawn from weighted patterns, each pattern item dropped with
    probability `corruption`, until the basket's Poisson length is met."""
    rng = np.random.default_rng(seed)
    patterns = [rng.choice(n_items, size=max(1, rng.poisson(avg_pattern)), replace=False)
                for _ in range(n_patterns)]
    weight = rng.exponential(1.0, n_patterns)
    weight /= weight.sum()
    rows = []
    for _ in range(n_rows):
        target, row = max(1, rng.poisson(avg_len)), set()
        while len(row) < target:
            p = patterns[rng.choice(n_patterns, p=weight)]
            row.update(p[rng.random(len(p)) >= corruption].tolist())
        rows.append(sorted(row))
    return rows


def chained_rows(n_rows, n_cols, p_first, p_last, copy, seed):
    """Column j holds column j-1's bit with probability `copy`, else its own
    draw (probability falling from p_first to p_last): runs of items."""
    rng = np.random.default_rng(seed)
    d = np.zeros((n_rows, n_cols), bool)
    for j in range(n_cols):
        own = rng.random(n_rows) < p_first + (p_last - p_first) * j / (n_cols - 1)
        d[:, j] = np.where(rng.random(n_rows) < copy, d[:, j - 1], own) if j else own
    return [np.nonzero(r)[0].tolist() for r in d]


def categorical_rows(n_rows, n_attr, n_val, copy, seed):
    """One column every row holds, then one value of each attribute (the
    first values likeliest), an attribute repeating the previous one's value
    with probability `copy`."""
    rng = np.random.default_rng(seed)
    weight = 1.0 / np.arange(1, n_val + 1) ** 2
    weight /= weight.sum()
    rows = []
    for _ in range(n_rows):
        row, prev = [0], 0
        for a in range(n_attr):
            v = prev if a and rng.random() < copy else int(rng.choice(n_val, p=weight))
            row.append(1 + a * n_val + v)
            prev = v
        rows.append(row)
    return rows


CLASS_FORM_SHAPES = {  # name -> (rows, n_cols, min_count, max_len)
    "long-baskets": (lambda: quest_rows(3000, 120, 25, 60, 8, 0.3, seed=1), 120, 150, None),
    "long-baskets-max3": (lambda: quest_rows(3000, 120, 25, 60, 8, 0.3, seed=1), 120, 150, 3),
    "sparse-runs": (lambda: chained_rows(30000, 400, 0.05, 0.002, 0.6, seed=2), 400, 30, None),
    "categorical": (lambda: categorical_rows(4000, 12, 3, 0.6, seed=3), 37, 200, None),
}


@pytest.mark.parametrize("miner", ["eclat", "negfin"])
@pytest.mark.parametrize("shape", sorted(CLASS_FORM_SHAPES))
def test_class_forms_agree_with_fpgrowth(miner, shape):
    make, n_cols, min_count, max_len = CLASS_FORM_SHAPES[shape]
    rows = make()
    indptr, indices = csr_of(rows)
    want = as_dict(_lodven.fpgrowth_from_csr(indptr, indices, n_cols, min_count, max_len))
    assert len(want) > 1000
    assert dict_of(run(miner, rows, n_cols, min_count, max_len, "csr")) == want
    assert dict_of(run(miner, rows, n_cols, min_count, max_len, "dense")) == want


def basket_rows(seed, n_rows, n_items, n_patterns, pattern_len, row_len, keep, repeat):
    """Quest-like baskets: a row draws patterns (skewed weights) until it
    holds its length, each pattern item kept with probability `keep`; each
    row is listed 1 to `repeat` times in a row."""
    rng = np.random.default_rng(seed)
    patterns = [rng.choice(n_items, max(1, rng.poisson(pattern_len)), replace=False) for _ in range(n_patterns)]
    weights = rng.exponential(1.0, n_patterns)
    weights /= weights.sum()
    rows = []
    for _ in range(n_rows):
        length, row = max(1, rng.poisson(row_len)), set()
        while len(row) < length:
            p = patterns[rng.choice(n_patterns, p=weights)]
            row.update(int(x) for x in p[rng.random(len(p)) < keep])
        rows += [sorted(row)] * int(rng.integers(1, repeat + 1))
    return rows


def closed_of_frequent(frequent, max_len):
    """The closed itemsets among all frequent ones: no item added keeps the
    support."""
    closed = dict(frequent)
    for items, s in frequent.items():
        for i in items:
            if len(items) > 1 and frequent[tuple(j for j in items if j != i)] == s:
                closed.pop(tuple(j for j in items if j != i), None)
    return {k: v for k, v in closed.items() if max_len is None or len(k) <= max_len}


# (basket_rows arguments, min_count): thousands of rows, tens of thousands
# of closed sets, each shape driving LCM's walk through other forms.
LCM_BASKETS = [
    # Rows of about 20 items: every branch on bitsets packed to its rows
    # (rows would not pay here, so none are built).
    ((1, 3000, 200, 100, 5, 20, 0.7, 1), 30),
    # Short rows, most listed two or three times: the walk starts from rows
    # read off the input (no first-level tidsets); nodes on rows merge equal
    # rows and hand their children bitsets packed from the merged rows.
    ((3, 4000, 300, 200, 4, 6, 0.7, 3), 8),
]


@pytest.mark.parametrize("max_len", [None, 3])
@pytest.mark.parametrize("shape,min_count", LCM_BASKETS)
def test_lcm_baskets_match_closed_sets_of_fpgrowth(shape, min_count, max_len):
    rows = basket_rows(*shape)
    n_cols = shape[2]
    indptr, indices = csr_of(rows)
    frequent = as_dict(_lodven.fpgrowth_from_csr(indptr, indices, n_cols, min_count))
    want = closed_of_frequent(frequent, max_len)
    assert len(want) > 5000
    got = run("lcm", rows, n_cols, min_count, max_len, "csr")
    assert dict_of(got) == want
    assert run("lcm", rows, n_cols, min_count, max_len, "dense") == got


@pytest.mark.parametrize("miner", MINERS)
def test_csr_rules_with_repeats_bad_ids_and_entries_outside_rows(miner):
    rng = np.random.default_rng(7)
    for trial in range(30):
        n_cols = 6
        rows = [list(rng.integers(-1, n_cols + 1, rng.integers(0, 6))) for _ in range(rng.integers(1, 25))]
        extra = list(rng.integers(-1, n_cols + 1, rng.integers(0, 4)))
        indptr, indices = csr_of(rows)
        # Entries before the first row and after the last are outside every row.
        head = extra[: len(extra) // 2]
        tail = extra[len(extra) // 2:]
        indices = np.concatenate([np.array(head, np.int32), indices, np.array(tail, np.int32)]).astype(np.int32)
        indptr = (indptr + len(head)).astype(np.int32)
        for min_count in (1, 2, 4):
            for max_len in (None, 2):
                got = as_list(entry(miner, "csr")(indptr, indices, n_cols, min_count, max_len))
                assert got == twin(miner, rows, n_cols, min_count, max_len, "csr", extra), (trial, min_count)


# ---------------------------------------------------------------------------
# worked examples, exact arrays
# ---------------------------------------------------------------------------

def arrays(res):
    return [a.tolist() for a in res]


def test_eclat_worked_example():
    rows = [[0, 1], [0, 1], [0], [2]]
    assert arrays(_lodven.eclat_from_dense(dense_of(rows, 3), 1)) == [[3, 2, 2, 1], [0, 1, 3, 4, 5], [0, 0, 1, 1, 2]]
    # Ranked by its count, but one row: nothing emitted, offsets [0].
    assert arrays(_lodven.eclat_from_csr(np.array([0, 2], np.int32), np.array([3, 3], np.int32), 4, 2)) == [[], [0], []]


def test_negfin_worked_example():
    d = dense_of([[0, 1, 2], [0, 1, 2], [0, 1], [2]], 3)
    assert arrays(_lodven.negfin_from_dense(d, 1)) == [
        [3, 3, 2, 2, 3, 2, 3], [0, 1, 3, 5, 8, 9, 11, 12], [0, 0, 1, 0, 2, 0, 2, 1, 1, 1, 2, 2]]
    assert run("negfin", [[0, 1, 2], [0, 1, 2], [0, 1], [2]], 3, 1, 2) == [
        ((0,), 3), ((0, 1), 3), ((0, 2), 2), ((1,), 3), ((1, 2), 2), ((2,), 3)]


def test_lcm_worked_example():
    A, B, C = 0, 1, 2
    rows = [[A, B, C], [A, B, C], [A], [A], [A], [B]]
    assert run("lcm", rows, 3, 2) == [((A,), 5), ((A, B, C), 2), ((B,), 3)]


def test_fin_worked_example():
    A, B, C = 0, 1, 2
    assert run("fin", [[A, B], [A, B], [A], [B, C]], 3, 2) == [((A,), 3), ((A, B), 2), ((B,), 3)]


# ---------------------------------------------------------------------------
# thresholds and empty inputs
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("miner", MINERS)
def test_empty_inputs_give_three_empty_arrays(miner):
    dense, csr = entry(miner, "dense"), entry(miner, "csr")
    for shape in [(0, 3), (3, 0)]:
        assert arrays(dense(np.zeros(shape, np.uint8), 1)) == [[], [], []]
    ix = np.array([0, 1], np.int32)
    assert arrays(csr(np.array([0, 2], np.int32), ix, 0, 1)) == [[], [], []]
    assert arrays(csr(np.array([0], np.int32), ix, 3, 1)) == [[], [], []]
    assert arrays(csr(np.array([], np.int32), ix, 3, 1)) == [[], [], []]
    # No item reaches min_count.
    assert arrays(dense(dense_of([[0], [1]], 2), 2)) == [[], [], []]


@pytest.mark.parametrize("miner,singles", [("eclat", True), ("fin", True), ("negfin", False), ("lcm", False)])
def test_max_len_zero(miner, singles):
    rows = [[0, 1], [0, 1], [1]]
    got = run(miner, rows, 2, 1, 0)
    if singles:
        assert got == [((1,), 3), ((0,), 2)]
    else:
        assert got == []


def test_negfin_identical_columns_promote():
    rows = [[0, 1], [0, 1], [0, 1, 2], [2]]
    assert run("negfin", rows, 3, 1) == [
        ((0,), 3), ((0, 1), 3), ((0, 2), 1), ((0, 2, 1), 1), ((1,), 3), ((1, 2), 1), ((2,), 2)]


@pytest.mark.parametrize("n_items", [64, 65])
def test_negfin_equal_support_lists_of_64_and_more(n_items):
    d = np.ones((3, n_items), np.uint8)
    got = as_list(_lodven.negfin_from_dense(d, 2, 2))
    assert dict_of(got) == as_dict(_lodven.eclat_from_dense(d, 2, 2))
    assert len(got) == n_items + n_items * (n_items - 1) // 2
    # Every subset cannot be listed: refused at once, before any writing.
    with pytest.raises(OverflowError, match="32-bit offset range"):
        _lodven.negfin_from_dense(d, 2)
    assert len(_lodven.negfin_from_dense(d, 2, 1)[0]) == n_items


def test_lcm_lists_only_the_closed_sets_of_a_huge_lattice():
    # 40 items in one row, 39 of them in a second: 2^40 frequent itemsets,
    # two closed ones.
    assert run("lcm", [list(range(40)), list(range(1, 40))], 40, 1) == [
        (tuple(range(1, 40)), 2), (tuple(range(1, 40)) + (0,), 1)]


# ---------------------------------------------------------------------------
# bad input
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("miner", MINERS)
def test_non_contiguous_inputs(miner):
    dense, csr = entry(miner, "dense"), entry(miner, "csr")
    d = np.asfortranarray(dense_of([[0, 1], [0, 1], [0, 2]], 3))
    with pytest.raises(BaseException) as e:
        dense(d, 1)
    assert internal_failure_name(e) == "InternalFailure" and not isinstance(e.value, Exception)
    # One row or one column: read normally.
    assert run(miner, [[0, 2, 3]], 4, 1, 1) == as_list(dense(np.asfortranarray(dense_of([[0, 2, 3]], 4)), 1, 1))
    indptr = np.array([0, 2, 4], np.int32)
    strided = np.array([0, 9, 1, 9, 0, 9, 1, 9], np.int32)[::2]
    if miner == "fin":
        with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
            csr(indptr, strided, 2, 1)
    else:
        with pytest.raises(BaseException) as e:
            csr(indptr, strided, 2, 1)
        assert internal_failure_name(e) == "InternalFailure"
        # The layout is refused before the early return for n_cols 0.
        with pytest.raises(BaseException) as e:
            csr(indptr, strided, 0, 1)
        assert internal_failure_name(e) == "InternalFailure"
    # The module stays usable.
    assert run(miner, [[0, 1], [0, 1]], 2, 2)[0] == ((0, 1), 2) if miner in ("lcm",) else True


@pytest.mark.parametrize("miner", MINERS)
@pytest.mark.parametrize("indptr", [[0, 3, 2, 4], [0, 2, 5], [-1, 2, 4], [0, 2, 4, 9], [2, 1]])
def test_malformed_indptr_is_an_internal_failure(miner, indptr):
    with pytest.raises(BaseException) as e:
        entry(miner, "csr")(np.array(indptr, np.int32), np.array([0, 1, 0, 1], np.int32), 2, 1)
    assert internal_failure_name(e) == "InternalFailure"
    assert "indptr" in str(e.value) or "index" in str(e.value)


@pytest.mark.parametrize("miner", MINERS)
def test_argument_errors(miner):
    dense, csr = entry(miner, "dense"), entry(miner, "csr")
    # The docstring is the text signature alone (Python shows no text).
    assert dense.__text_signature__ == "(data, min_count, max_len=None)" and dense.__doc__ is None
    assert csr.__text_signature__ == "(indptr, indices, n_cols, min_count, max_len=None)" and csr.__doc__ is None
    with pytest.raises(OverflowError):
        dense(np.ones((2, 2), np.uint8), -1)
    with pytest.raises(TypeError, match="argument 'data'"):
        dense(np.ones((2, 2), np.int32), 1)
    with pytest.raises(TypeError, match="argument 'indices'"):
        csr(np.array([0, 1], np.int32), np.array([0], np.int64), 2, 1)
    with pytest.raises(OverflowError):
        csr(np.array([0, 1], np.int32), np.array([0], np.int32), 2, 1, -1)
