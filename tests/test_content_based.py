"""tfidf_cosine_similarity against a pure-Python twin of its rules (exact
bits) on a table of texts that hits each rule, against scikit-learn's
TfidfVectorizer where the two agree, and its argument errors."""
import ctypes
import ctypes.util
import glob
import math
import os
import unicodedata

import numpy as np
import pytest

import _lodven
from helpers import same_at_threads

STOP_WORDS = (
    "a an the and or but in on at to for of with by from is are was were be been being have has "
    "had do does did will would could should may might shall can need dare ought used not no nor "
    "so if than too very just about above after again all also am any because before between "
    "both each few further get got her here him his how i into it its me more most my new now "
    "only other our out over own s same she some still such t that their them then there these "
    "they this those through under up us we what when where which while who whom why you your"
).split()


def _icu_alphabetic():
    """The Alphabetic property from the system's ICU library (the same
    tables the module uses; the rules around them are the twin's own)."""
    paths = sorted(glob.glob("/usr/lib/*/libicuuc.so.*[0-9]")) or [ctypes.util.find_library("icuuc")]
    lib = ctypes.CDLL(paths[0])
    major = os.path.basename(paths[0]).split(".so.")[1].split(".")[0]
    f = getattr(lib, f"u_hasBinaryProperty_{major}")
    f.restype = ctypes.c_byte
    f.argtypes = [ctypes.c_int32, ctypes.c_int]
    return lambda cp: bool(f(cp, 0))  # UCHAR_ALPHABETIC = 0


alphabetic = _icu_alphabetic()


def word_char(ch):
    if ord(ch) < 0x80:
        return ch.isalnum()
    return alphabetic(ord(ch)) or unicodedata.category(ch) in ("Nd", "Nl", "No")


def tokens(text):
    pieces, cur = [], []
    for ch in text.lower():  # Python's full mapping, final sigma included
        if word_char(ch):
            cur.append(ch)
        else:
            pieces.append("".join(cur))
            cur = []
    pieces.append("".join(cur))
    return [p for p in pieces if len(p.encode()) >= 2 and p not in STOP_WORDS]


def grams(text, lo, hi):
    toks = tokens(text)
    out = []
    if lo > hi:
        return out
    n = lo
    while n <= hi and n <= max(len(toks), 0):
        if n == 0:
            out += [""] * (len(toks) + 1)
        else:
            out += [" ".join(toks[s:s + n]) for s in range(len(toks) - n + 1)]
        n += 1
    return out


def twin(texts, max_features, lo, hi):
    """The rules step by step, float64 sums in column order over the dense
    weight matrix, rounded once to float32."""
    docs = [grams(t, lo, hi) for t in texts]
    df = {}
    for g in docs:
        for term in set(g):
            df[term] = df.get(term, 0) + 1
    vocab = sorted(df, key=lambda t: (-df[t], t.encode()))[:max_features]
    col = {t: c for c, t in enumerate(vocab)}
    n = len(texts)
    rows = []
    for g in docs:
        x = [0.0] * len(vocab)
        for term in g:
            if term in col:
                x[col[term]] += 1.0
        for c, tf in enumerate(x):
            if tf > 0:
                x[c] = (math.log((n + 1.0) / (df[vocab[c]] + 1.0)) + 1.0) * tf
        s = 0.0
        for v in x:
            s += v * v
        if s > 0:
            x = [v / math.sqrt(s) for v in x]
        rows.append(x)
    sim = np.zeros((n, n), np.float32)
    for i in range(n):
        for j in range(n):
            if i != j:
                acc = 0.0
                for a, b in zip(rows[i], rows[j]):
                    acc += a * b
                sim[i, j] = np.float32(acc)
    return sim


TEXTS = [
    "The Cat sat on the mat",
    "the CAT sat; the dog didn't",
    "ΣΟΦΟΣ ΟΔΟΣ ΣΟΦΟΣ",            # capital sigma at a word's end and inside
    "σοφος οδος κόσμος",
    "İSTANBUL istanbul İzmir",       # dotted capital I: i + U+0307, which separates
    "١٢٣ ٤٥ and ²³ Ⅻ ½",             # Arabic-Indic digits, superscripts, Roman numeral
    "snake_case don't well-known",   # underscore, apostrophe, hyphen separate
    "é x y2 ab",                     # one 2-byte letter is a token, one ASCII letter not
    "नमस्ते दुनिया",                      # virama separates, vowel signs are Alphabetic
    "東京 大阪 東京",
    "the and of a !!! ...",          # stop words, one-byte pieces, punctuation only
    "",
    "red apple pie, red apple",
    "Zeta éclair ab ab cd",
]

CONFIGS = [
    (1000, 1, 1), (1000, 1, 2), (1000, 2, 3), (1000, 0, 0), (1000, 0, 2), (1000, 3, 1),
    (0, 1, 2), (1, 1, 1), (3, 1, 2), (5, 0, 1), (2**64 - 1, 1, 3), (7, 2, 2**64 - 1),
]


@pytest.mark.parametrize("max_features,lo,hi", CONFIGS)
def test_matches_twin_exactly(max_features, lo, hi):
    got = _lodven.tfidf_cosine_similarity(TEXTS, max_features, lo, hi)
    assert got.dtype == np.float32 and got.shape == (len(TEXTS), len(TEXTS)) and got.flags.c_contiguous
    want = twin(TEXTS, max_features, lo, min(hi, 50))
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got, got.T)


def test_twin_reads_the_rules_as_intended():
    # The twin is the oracle above, so its reading of the table is pinned here.
    assert tokens("ΣΟΦΟΣ") == ["σοφος"]
    assert tokens("İSTANBUL") == ["stanbul"]
    assert tokens("snake_case don't well-known") == ["snake", "case", "don", "well", "known"]
    assert tokens("é x y2") == ["é", "y2"]
    assert tokens("١٢٣ ²³ Ⅻ ½") == ["١٢٣", "²³", "ⅻ", "½"]
    assert grams("red apple pie", 1, 2) == ["red", "apple", "pie", "red apple", "apple pie"]
    assert grams("", 0, 0) == [""]


@pytest.mark.parametrize("texts,max_features,lo,hi,want", [
    ([], 10, 1, 1, np.zeros((0, 0))),
    (["only one text"], 10, 1, 1, [[0.0]]),
    (["The Cat", "the CAT"], 10, 1, 1, [[0, 1], [1, 0]]),
    # the empty term is in every text, tokens or not
    (["", "a b", "some words here"], 10, 0, 0, [[0, 1, 1], [1, 0, 1], [1, 1, 0]]),
    # equal document frequencies: the byte-wise smaller term wins the cut
    (["alpha beta", "alpha gamma", "beta gamma"], 1, 1, 1, [[0, 1, 0], [1, 0, 0], [0, 0, 0]]),
    (["zeta éclair", "zeta", "éclair"], 1, 1, 1, [[0, 1, 0], [1, 0, 0], [0, 0, 0]]),
])
def test_edge_cases(texts, max_features, lo, hi, want):
    got = _lodven.tfidf_cosine_similarity(texts, max_features, lo, hi)
    assert got.shape == (len(texts), len(texts))
    np.testing.assert_allclose(got, np.asarray(want, np.float32), rtol=1e-6, atol=1e-7)


def test_huge_ngram_max_stops_at_the_token_count():
    long_text = " ".join(f"w{k}" for k in range(300))
    texts = [long_text, long_text[:500], "w1 w2 w3"]
    a = _lodven.tfidf_cosine_similarity(texts, 10**9, 1, 2**64 - 1)
    b = _lodven.tfidf_cosine_similarity(texts, 10**9, 1, 300)
    np.testing.assert_array_equal(a, b)


def test_against_scikit_learn():
    sk = pytest.importorskip("sklearn.feature_extraction.text")
    from sklearn.metrics.pairwise import linear_kernel
    rng = np.random.default_rng(5)
    words = ["apple", "Banana", "cherry", "DATE", "elder", "fig", "grape", "honey", "iris",
             "jade", "kiwi", "lemon", "the", "and", "of", "x", "y", "mango", "Nut", "olive"]
    texts = [" ".join(rng.choice(words, rng.integers(0, 12))) + rng.choice(["", ".", "!", " ?"])
             for _ in range(150)]
    for lo, hi in [(1, 1), (1, 2), (2, 3)]:
        vec = sk.TfidfVectorizer(ngram_range=(lo, hi), stop_words=STOP_WORDS,
                                 token_pattern=r"(?u)\b\w\w+\b")
        x = vec.fit_transform(texts)
        want = linear_kernel(x, x)
        np.fill_diagonal(want, 0.0)
        got = _lodven.tfidf_cosine_similarity(texts, 10**6, lo, hi)
        np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-6)


def test_same_bits_for_one_and_eight_threads():
    same_at_threads("""
        import numpy as np, _lodven
        rng = np.random.default_rng(1)
        words = [f"w{k}" for k in range(400)] + ["ΣΟΦΟΣ", "İzmir", "١٢٣"]
        texts = [" ".join(rng.choice(words, rng.integers(0, 30))) for _ in range(3000)]
        emit(_lodven.tfidf_cosine_similarity(texts, 2000, 1, 2))
    """)


@pytest.mark.parametrize("args,exc,text", [
    (("some text", 10, 1, 1), TypeError, "argument 'texts'"),
    ((5, 10, 1, 1), TypeError, "argument 'texts'"),
    (((t for t in ["a"]), 10, 1, 1), TypeError, "argument 'texts'"),
    ((["ok", 3], 10, 1, 1), TypeError, "argument 'texts'"),
    ((["ok", b"bytes"], 10, 1, 1), TypeError, "argument 'texts'"),
    ((["ok"], -1, 1, 1), OverflowError, None),
    ((["ok"], 10, -1, 1), OverflowError, None),
    ((["ok"], 10, 1, 2**64), OverflowError, None),
    ((["ok"], 10, 1.5, 1), TypeError, "argument 'ngram_min'"),
])
def test_argument_errors(args, exc, text):
    with pytest.raises(exc, match=text):
        _lodven.tfidf_cosine_similarity(*args)


def test_a_tuple_of_texts_is_a_sequence():
    want = _lodven.tfidf_cosine_similarity(["red apple", "green apple"], 10, 1, 1)
    np.testing.assert_array_equal(_lodven.tfidf_cosine_similarity(("red apple", "green apple"), 10, 1, 1), want)
