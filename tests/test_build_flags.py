"""The build's default compiler flags (CMakeLists.txt) replace only CMake's own
value for a build type: flags a packager gives on the command line survive
configuration for every build type, also when they equal CMake's default, and
survive a second configuration of the same tree."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None or shutil.which("g++") is None, reason="no cmake or g++ on PATH")

OURS = {"RELEASE": "-O3 -DNDEBUG", "RELWITHDEBINFO": "-O2 -g"}


def configure(tree, *defs):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(tree), "-DLODVEN_PYTHON=OFF", *defs],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    cache = (tree / "CMakeCache.txt").read_text()
    return {config: re.search(rf"^CMAKE_CXX_FLAGS_{config}:STRING=(.*)$", cache, re.M).group(1) for config in OURS}


CASES = [
    # (build type, flags given for it, the flags the cache must hold)
    ("Release", None, OURS["RELEASE"]),
    ("RelWithDebInfo", None, OURS["RELWITHDEBINFO"]),
    ("Release", "-O2 -g -D_FORTIFY_SOURCE=2", "-O2 -g -D_FORTIFY_SOURCE=2"),
    # CMake's own defaults, asked for on purpose: kept, NDEBUG included.
    ("RelWithDebInfo", "-O2 -g -DNDEBUG", "-O2 -g -DNDEBUG"),
    # Empty on purpose (-DCMAKE_CXX_FLAGS_RELEASE=): kept empty, not taken
    # for this build's default of a type it never set.
    ("Release", "", ""),
    ("RelWithDebInfo", "-O1 -g", "-O1 -g"),
]


@pytest.mark.parametrize("build_type, given, expected", CASES)
def test_flags_given_for_a_build_type_survive(tmp_path, build_type, given, expected):
    config = build_type.upper()
    defs = [f"-DCMAKE_BUILD_TYPE={build_type}"]
    if given is not None:
        defs.append(f"-DCMAKE_CXX_FLAGS_{config}={given}")
    tree = tmp_path / "tree"
    for _ in range(2):  # a new tree, then the same tree configured again
        flags = configure(tree, *defs)
        assert flags[config] == expected
        # The other type, never named, holds this build's default.
        other = next(c for c in OURS if c != config)
        assert flags[other] == OURS[other]
        defs = []


def test_flags_given_to_a_configured_tree_survive(tmp_path):
    tree = tmp_path / "tree"
    assert configure(tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo")["RELWITHDEBINFO"] == OURS["RELWITHDEBINFO"]
    given = "-O2 -g -DNDEBUG"
    assert configure(tree, f"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO={given}")["RELWITHDEBINFO"] == given
    assert configure(tree)["RELWITHDEBINFO"] == given
