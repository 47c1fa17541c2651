"""The itemset miners on each path of their bitset kernels: the cross-miner,
twin and brute-force tables of test_miners.py and the miner contract again,
in a child process with LODVEN_DISABLE_CPU_FEATURES turning BMI2 off (the
log-step packing that processors without a fast PEXT take) and with AVX2
off too (the portable build). The path this process takes (PEXT where it is
fast) runs them directly. Which path a processor gets, and the parsing of
the variable, are the C++ suite's (TidPathChoice, CpuFeatures).

The Python-version stages of CI set LODVEN_KERNEL_PATHS=0: the paths are
C++ and do not change with the interpreter or NumPy."""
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
