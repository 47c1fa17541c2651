"""The README's demo runs to the end on the installed module, and what it
prints about agreement is true."""
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "demo.py"


def test_demo_runs_and_the_miners_agree():
    out = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "FP-growth:" in out.stdout
    assert "A DIFFERENT FAMILY" not in out.stdout
    assert out.stdout.count("the same family") >= 3
