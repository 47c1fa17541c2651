"""The process-wide pool and the environment the module reads, each case in a
fresh interpreter (the pool is sized once, at the first parallel call).

The pool's size comes from LODVEN_NUM_THREADS, or the older LODVEN_THREADS
when the first is absent or not a number; LODVEN_BACKTRACE adds a backtrace
to each internal-failure report. And a size the machine cannot give: oneTBB
starts its workers lazily from inside its scheduler, where a failed
pthread_create ends the process, so the pool is sized, once, to what the
process can really start. Those cases make the child's thread limit small
first, then ask for LODVEN_NUM_THREADS=65535 and run a parallel FP-growth
call.
"""
import json
import os
import re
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
    # 1200 free maps would hold about 600 thread stacks; asked for 65534 workers,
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


# --------------------------------------------------------------------------
# The environment
# --------------------------------------------------------------------------

# The child is kept to two CPUs, so the default size (one thread per CPU
# available to the process) is two whatever the machine, and told apart from
# the sizes the variables give. The selftest module's pool is the module's
# pool code; a loop of slow items shows its size as the number of distinct
# threads that ran items (never more than the pool holds; the most over a
# few loops, in case a worker woke late for one).
CPUS = sorted(os.sched_getaffinity(0))[:2]
DEFAULT = len(CPUS)
POOL_SIZE_CHILD = textwrap.dedent("""
    import _lodven_selftest as st
    print(max(st.loop_threads_pool(64) for _ in range(6)))
""")
ABSENT = None

# (LODVEN_NUM_THREADS, LODVEN_THREADS, pool size): the second is read only
# when the first is absent or not a number (0 is a number: the default).
THREAD_VARIABLES = [
    (ABSENT, ABSENT, DEFAULT),
    ("3", ABSENT, 3),
    ("5", "3", 5),
    ("0", ABSENT, DEFAULT),
    ("0", "3", DEFAULT),
    ("abc", ABSENT, DEFAULT),
    ("abc", "3", 3),
    ("+4", ABSENT, DEFAULT),  # a sign makes it not a number
    ("+4", "3", 3),
    ("-2", "3", 3),
    ("4x", "3", 3),
    ("", "3", 3),  # empty reads as absent
    ("99999999999999999999", "3", 3),  # beyond 64 bits: not a number
    (ABSENT, "3", 3),
    (ABSENT, "0", DEFAULT),
    (ABSENT, "abc", DEFAULT),
    (ABSENT, "+4", DEFAULT),
]


def child_env(**variables):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LODVEN_NUM_THREADS", "LODVEN_THREADS", "LODVEN_BACKTRACE")}
    env.update({k: v for k, v in variables.items() if v is not ABSENT})
    return env


@pytest.mark.parametrize("num_threads,threads,size", THREAD_VARIABLES)
def test_pool_size_from_the_environment(num_threads, threads, size):
    env = child_env(LODVEN_NUM_THREADS=num_threads, LODVEN_THREADS=threads)
    out = subprocess.run([sys.executable, "-c", POOL_SIZE_CHILD], env=env, capture_output=True,
                         text=True, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, CPUS))
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == size


FAILING_CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import _lodven
    for _ in range(2):
        try:
            _lodven.fpgrowth_from_csr(np.array([0, 3, 2, 4], np.int32),
                                      np.array([0, 1, 0, 1], np.int32), 2, 1)
        except BaseException as e:
            assert type(e).__name__ == "InternalFailure", e
        sys.stderr.write("END OF CALL\\n")
        sys.stderr.flush()
""")
REPORT = re.compile(r"^\nthread '[^']+' \(\d+\) failed at src/\S+:\d+:\d+:\n"
                    r"indptr: row 1 has the decreasing or negative range 3\.\.2\n")
NOTE = "note: set LODVEN_BACKTRACE=1 to print a backtrace of the failing thread\n"
FRAME = re.compile(r"^\S.*\[0x[0-9a-f]+\]$")  # as backtrace_symbols_fd writes them


# LODVEN_BACKTRACE -> whether each report carries a backtrace. Without one,
# the first report of the process ends with the note saying how to get one.
BACKTRACE_VARIABLE = [(ABSENT, False), ("0", False), ("", False), ("1", True)]


@pytest.mark.parametrize("value,backtrace", BACKTRACE_VARIABLE)
def test_backtrace_in_the_internal_failure_report(value, backtrace):
    env = child_env(LODVEN_BACKTRACE=value)
    out = subprocess.run([sys.executable, "-c", FAILING_CHILD], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    reports = out.stderr.split("END OF CALL\n")
    assert len(reports) == 3 and reports[2] == "", out.stderr
    for k, report in enumerate(reports[:2]):
        head = REPORT.match(report)
        assert head, report
        rest = report[head.end():]
        if backtrace:
            frames = rest.splitlines()
            assert len(frames) >= 3 and all(FRAME.match(f) for f in frames), rest
            assert any("_lodven" in f for f in frames), rest
        else:
            assert rest == (NOTE if k == 0 else ""), rest
