from pathlib import Path

import pytest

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
