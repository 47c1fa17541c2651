"""The installed module is a release build: the libraries' assertions are
compiled out (abseil's hash tables otherwise check themselves and shuffle
their insertion order in every map), so it imports no assertion handler."""
import subprocess

import pytest

import _lodven


@pytest.mark.not_under_asan("the sanitizer build keeps its assertions")
def test_module_imports_no_assertion_handler():
    out = subprocess.run(["nm", "--dynamic", "--undefined-only", _lodven.__file__],
                         capture_output=True, text=True, check=True, timeout=60).stdout
    imported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert any(name.startswith("PyLong_") for name in imported), "the symbol table was not read"
    # The C library's handler of assert() and {fmt}'s of FMT_ASSERT.
    assert [name for name in imported if "assert_fail" in name] == []
