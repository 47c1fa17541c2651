"""TF-IDF cosine similarity of texts: _lodven against scikit-learn's
TfidfVectorizer plus linear_kernel (diagonal zeroed), same texts, (1,2)-grams,
20,000 features, the module's stop words and a two-character token pattern.

Texts: the fortunes of the Debian package `fortunes` (installed by
bench/setup.sh; read from /usr/share/games/fortunes, never copied). With
--joined N, N texts made by joining consecutive fortunes two and three at a
time (the result is N^2 float32 values: 100,000 texts need 40 GB).

Each side runs in its own process (peak memory is that process's VmHWM), at
LODVEN_NUM_THREADS / OPENBLAS_NUM_THREADS = 1, 2 and 8.

    python bench/text.py                 # fortunes, 1, 2 and 8 threads
    python bench/text.py --joined 30000  # a larger set (ours only above --peer-max)
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import time

FORTUNES = "/usr/share/games/fortunes"

STOP_WORDS = (
    "a an the and or but in on at to for of with by from is are was were be been being have has "
    "had do does did will would could should may might shall can need dare ought used not no nor "
    "so if than too very just about above after again all also am any because before between "
    "both each few further get got her here him his how i into it its me more most my new now "
    "only other our out over own s same she some still such t that their them then there these "
    "they this those through under up us we what when where which while who whom why you your"
).split()


def fortunes():
    texts = []
    for path in sorted(glob.glob(os.path.join(FORTUNES, "*"))):
        if "." in os.path.basename(path) or os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            texts += [t.strip() for t in f.read().split("\n%\n") if t.strip()]
    if not texts:
        sys.exit(f"no fortunes under {FORTUNES}: run bench/setup.sh (Debian package 'fortunes')")
    return texts


def corpus(joined):
    base = fortunes()
    if not joined:
        return base
    out, k = [], 0
    while len(out) < joined:
        width = 2 + len(out) % 2
        out.append(" ".join(base[(k + j) % len(base)] for j in range(width)))
        k += width
    return out


def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM"):
                return int(line.split()[1]) / 1024
    return float("nan")


def child(side, joined):
    texts = corpus(joined)
    # Imports before the clock: the time is the work, on both sides.
    if side == "ours":
        import _lodven
    else:
        from sklearn.feature_extraction.text import TfidfVectorizer
        from sklearn.metrics.pairwise import linear_kernel
    t = time.perf_counter()
    if side == "ours":
        sim = _lodven.tfidf_cosine_similarity(texts, 20000, 1, 2)
        vocab = None
    else:
        vec = TfidfVectorizer(ngram_range=(1, 2), max_features=20000, stop_words=STOP_WORDS,
                              token_pattern=r"(?u)\b\w\w+\b")
        x = vec.fit_transform(texts)
        sim = linear_kernel(x, x)
        sim[range(len(texts)), range(len(texts))] = 0.0
        vocab = len(vec.vocabulary_)
    seconds = time.perf_counter() - t
    import numpy as np
    print(json.dumps({"seconds": seconds, "peak_mb": peak_mb(), "n": len(texts), "vocab": vocab,
                      "mean": float(np.mean(sim, dtype=np.float64))}))


def run(side, threads, joined):
    env = dict(os.environ, LODVEN_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", side, "--joined", str(joined)],
                         env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--joined", type=int, default=0)
    ap.add_argument("--threads", default="1,2,8")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--peer-max", type=int, default=20000, help="largest n the peer is run at")
    a = ap.parse_args()
    if a.child:
        return child(a.child, a.joined)
    print(f"{'threads':>7} {'n':>7} {'ours s':>8} {'sklearn s':>9} {'ratio':>6} {'ours MB':>8} {'sklearn MB':>10}"
          f" {'sk vocab':>8} {'mean ours':>9} {'mean sk':>8}")
    for threads in [int(t) for t in a.threads.split(",")]:
        ours = min((run("ours", threads, a.joined) for _ in range(a.repeat)), key=lambda r: r["seconds"])
        if ours["n"] <= a.peer_max:
            peer = min((run("sklearn", threads, a.joined) for _ in range(a.repeat)), key=lambda r: r["seconds"])
        else:
            peer = {"seconds": float("nan"), "peak_mb": float("nan"), "vocab": None, "mean": float("nan")}
        print(f"{threads:>7} {ours['n']:>7} {ours['seconds']:>8.2f} {peer['seconds']:>9.2f} "
              f"{ours['seconds'] / peer['seconds']:>6.2f} {ours['peak_mb']:>8.0f} {peer['peak_mb']:>10.0f} "
              f"{str(peer['vocab']):>8} {ours['mean']:>9.5f} {peer['mean']:>8.5f}", flush=True)


if __name__ == "__main__":
    main()
