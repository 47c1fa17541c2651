"""The allocator library is resolved when the module is imported."""
import glob
import os
import shlex
import shutil
import subprocess
import sys

import pytest


def installed_allocator_library():
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("libmimalloc.so") and "=>" in line:
            return os.path.realpath(line.split("=>")[1].strip())
    return None


@pytest.mark.not_under_asan("that build takes its buffers from malloc and loads no allocator library")
def test_import_without_the_allocator_library_is_an_import_error():
    lib = installed_allocator_library()
    assert lib is not None, ("ldconfig -p lists no libmimalloc: this test hides the library the module "
                             "opens at import, so it needs it installed (libmimalloc-dev)")
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("hiding the library needs root and unshare")
    # In a private mount namespace every libmimalloc file of that folder is
    # covered by an empty file, as if the package were not installed.
    hidden = sorted(set(glob.glob(os.path.join(os.path.dirname(lib), "libmimalloc*"))))
    mounts = " && ".join(f"mount --bind /dev/null {shlex.quote(p)}" for p in hidden)
    probe = subprocess.run(["unshare", "-m", "sh", "-c", mounts], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.decode()[-200:]}")
    child = f"{mounts} && exec {shlex.quote(sys.executable)} -c 'import _lodven'"
    out = subprocess.run(["unshare", "-m", "sh", "-c", child], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 1, out.stderr[-2000:]
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: _lodven cannot load its allocator library libmimalloc ("), last
    assert last.endswith("install the Debian package libmimalloc2.0 (or libmimalloc-dev)"), last
