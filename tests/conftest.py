import os
from pathlib import Path

import pytest

# NumPy's own BLAS computes the small references of the tests; on a busy
# machine its worker threads spin against the module's pool and turn
# milliseconds into seconds, so it runs single-threaded here (set before any
# test module imports NumPy; subprocesses inherit it).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

# The sanitizer pass of CI runs this suite with AddressSanitizer preloaded into
# the interpreter, against a build that takes its buffers from malloc.
SANITIZED = "libasan" in Path("/proc/self/maps").read_text()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_under_asan(reason): skipped in the AddressSanitizer pass, for the reason given")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        mark = item.get_closest_marker("not_under_asan")
        if mark is not None:
            item.add_marker(pytest.mark.skip(reason=f"under AddressSanitizer: {mark.args[0]}"))
