"""The process-wide pool under a size the machine cannot give.

oneTBB starts its workers lazily from inside its scheduler, where a failed
pthread_create ends the process. The pool is therefore sized, once, to what
the process can really start. Each case runs in a fresh interpreter (the pool
is sized at the first parallel call) whose thread limit is made small first,
then asks for LODVEN_NUM_THREADS=65535 and runs a parallel FP-growth call.
"""
import json
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pytest

import _lodven

ROWS, COLS, MIN_COUNT = 60000, 24, 600


def mining_input():
    rng = np.random.default_rng(7)
    return (rng.random((ROWS, COLS)) < 0.3).astype(np.uint8)


CHILD = textwrap.dedent(f"""
    import ctypes, json, mmap, os, sys
    import numpy as np
    import _lodven

    def hold_memory_maps(leave):
        # Takes memory maps until only `leave` of the process's allowance
        # (vm.max_map_count) are free: one map per page of a region whose
        # pages alternate in protection. Every thread stack needs two.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        limit = int(open("/proc/sys/vm/max_map_count").read())
        used = sum(1 for _ in open("/proc/self/maps"))
        pages = max(0, (limit - used - leave) // 2 * 2)
        page = mmap.PAGESIZE
        base = libc.mmap(None, pages * page, mmap.PROT_READ | mmap.PROT_WRITE,
                         mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | 0x4000, -1, 0)  # MAP_NORESERVE
        assert base not in (None, ctypes.c_void_p(-1).value), ctypes.get_errno()
        for i in range(0, pages, 2):
            libc.mprotect(base + i * page, page, mmap.PROT_READ)

    if sys.argv[1] == "maps":
        hold_memory_maps(int(sys.argv[2]))
    rng = np.random.default_rng(7)
    data = (rng.random(({ROWS}, {COLS})) < 0.3).astype(np.uint8)
    supports, offsets, items = _lodven.fpgrowth_from_dense(data, {MIN_COUNT})
    threads = len(os.listdir("/proc/self/task"))
    print(json.dumps([supports.tolist(), offsets.tolist(), items.tolist(), threads]))
""")


def run_child(*args, preexec_fn=None):
    env = dict(os.environ, LODVEN_NUM_THREADS="65535")
    out = subprocess.run([sys.executable, "-c", CHILD, *args], env=env, capture_output=True,
                         text=True, timeout=300, preexec_fn=preexec_fn)
    assert out.returncode == 0, out.stderr[-2000:]
    *result, threads = json.loads(out.stdout)
    return result, threads


def expected():
    return [a.tolist() for a in _lodven.fpgrowth_from_dense(mining_input(), MIN_COUNT)]


def test_pool_fits_the_memory_maps_left_to_the_process():
    # 1200 free maps hold about 600 thread stacks; asked for 65534 workers,
    # oneTBB would fail to start the 600th and end the process.
    result, threads = run_child("maps", "1200")
    assert result == expected()
    assert 8 <= threads <= 400


PIDS_ROOT = Path("/sys/fs/cgroup/pids")


@pytest.fixture
def pids_cgroup():
    """A pids cgroup (v1) allowing its members 120 tasks; skipped where none can be made."""
    group = PIDS_ROOT / f"lodven-test-{uuid.uuid4().hex[:12]}"
    try:
        group.mkdir()
        (group / "pids.max").write_text("120")
    except OSError as e:
        if group.exists():
            group.rmdir()
        pytest.skip(f"no pids cgroup can be made here: {e}")
    yield group
    group.rmdir()


def test_pool_fits_a_task_limit_the_kernel_counters_do_not_show(pids_cgroup):
    # The limit is invisible to pid_max, threads-max and the memory maps: only
    # starting threads finds it.
    procs = pids_cgroup / "cgroup.procs"
    result, threads = run_child("plain", preexec_fn=lambda: procs.write_text(str(os.getpid())))
    assert result == expected()
    assert 8 <= threads <= 70
