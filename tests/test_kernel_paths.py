"""The itemset miners on each path of their bitset kernels: the cross-miner,
twin and brute-force tables of test_miners.py and the miner contract again,
in a child process with LODVEN_DISABLE_CPU_FEATURES turning BMI2 off (the
log-step packing that processors without a fast PEXT take) and with AVX2
off too (the portable build). The path this process takes (PEXT where it is
fast) runs them directly. That a process given the variable takes the path
asked for is the C++ suite's TidPathChoice.EachSettingTakesItsPath (a child
of the test binary reports what it read and the path it took); here, that
the module reads the same variable: it warns once, as it loads, of the
entries it cannot act on.

The Python-version stages of CI set LODVEN_KERNEL_PATHS=0 for the tables:
the paths are C++ and do not change with the interpreter or NumPy."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.skipif(os.environ.get("LODVEN_KERNEL_PATHS", "1") == "0", reason="kernel paths checked in another stage")
@pytest.mark.parametrize("disable", ["bmi2", "avx2,bmi2"])
def test_miner_tables_on_each_kernel_path(disable):
    env = dict(os.environ, LODVEN_DISABLE_CPU_FEATURES=disable)
    files = [os.path.join(HERE, f) for f in ("test_miners.py", "test_miner_contract.py")]
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *files],
                       env=env, capture_output=True, text=True, cwd=HERE)
    assert r.returncode == 0, f"with LODVEN_DISABLE_CPU_FEATURES={disable}:\n{r.stdout[-4000:]}\n{r.stderr[-2000:]}"


IMPORT = """
import warnings
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    import _lodven
for w in seen:
    print(w.category.__name__, repr(str(w.message)))
_lodven.eclat_from_dense(__import__("numpy").ones((3, 2), "uint8"), 1)
"""


def warning_text(unknown):
    return ("During parsing environment variable: 'LODVEN_DISABLE_CPU_FEATURES':\n"
            f"You cannot disable CPU features ({unknown}), since they are not part of the dispatched "
            "optimizations\n(avx2 bmi2).")


@pytest.mark.parametrize("value, unknown", [
    (None, None), ("", None), ("bmi2\n", None), (" AVX2 ,\tbmi2 ", None), (",,", None),
    ("avx2;bmi2", "avx2;bmi2"),
    ("AVX-2", "AVX-2"),
    ("avx512f", "avx512f"),
    ("avx512f, bmi2,  sse4.2 ", "avx512f sse4.2"),
])
def test_entries_the_variable_does_not_know_are_named_once_at_load(value, unknown):
    env = {k: v for k, v in os.environ.items() if k != "LODVEN_DISABLE_CPU_FEATURES"}
    if value is not None:
        env["LODVEN_DISABLE_CPU_FEATURES"] = value
    r = subprocess.run([sys.executable, "-c", IMPORT], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    want = [] if unknown is None else [f"RuntimeWarning {warning_text(unknown)!r}"]
    assert r.stdout.splitlines() == want


def test_the_warning_is_shown_by_default_and_fails_the_import_as_an_error():
    env = dict(os.environ, LODVEN_DISABLE_CPU_FEATURES="avx-512")
    env.pop("PYTHONWARNINGS", None)
    shown = subprocess.run([sys.executable, "-c", "import _lodven"], env=env, capture_output=True, text=True)
    assert shown.returncode == 0 and "RuntimeWarning" in shown.stderr and "(avx-512)" in shown.stderr
    strict = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", "import _lodven"], env=env,
                            capture_output=True, text=True)
    assert strict.returncode != 0 and "RuntimeWarning" in strict.stderr and "(avx-512)" in strict.stderr
