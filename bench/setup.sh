#!/usr/bin/env bash
# Creates the benchmark-only virtualenv with the peer libraries the benchmarks
# compare against. Never used by the tests.
#
#   bash bench/setup.sh            # creates /root/bench-venv (or $BENCH_VENV)
#
# The venv sees the system site-packages (numpy, and an installed _lodven if
# there is one). To benchmark a build tree instead, put it on PYTHONPATH:
#   PYTHONPATH=/path/to/build /root/bench-venv/bin/python bench/fpgrowth.py
set -euo pipefail

VENV="${BENCH_VENV:-/root/bench-venv}"
PY="${PYTHON:-python3}"

if [ ! -x "$VENV/bin/python" ]; then
    "$PY" -m venv --system-site-packages "$VENV"
fi
"$VENV/bin/python" -m pip install --upgrade pip >/dev/null

# Frequent itemsets: pyfim (C implementation, builds from source) and
# mlxtend (pandas-based).
"$VENV/bin/python" -m pip install pyfim mlxtend pandas

# Implicit ALS: the CPU AlternatingLeastSquares of implicit (threadpoolctl
# keeps its BLAS single-threaded, as it advises).
"$VENV/bin/python" -m pip install implicit threadpoolctl

"$VENV/bin/python" - <<'PY'
import fim, implicit, mlxtend, pandas
print("bench venv ready: pyfim", getattr(fim, "__version__", "?"), "mlxtend", mlxtend.__version__,
      "pandas", pandas.__version__, "implicit", implicit.__version__)
PY
