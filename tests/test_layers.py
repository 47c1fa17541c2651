"""The include check the build runs before compiling (cmake/check_layers.cmake):
the tree as it stands passes, and a copy of it with one include added
against the layers fails, naming the file and the reason."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "cmake" / "check_layers.cmake"
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None, reason="no cmake on PATH")


def check(src):
    # The sanitizer pass preloads its runtime into the interpreter; cmake is
    # not ours to check.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([CMAKE, f"-DLODVEN_SRC={src}", "-P", str(CHECK)], capture_output=True, text=True,
                          env=env, timeout=120)


def test_the_tree_keeps_its_layers():
    out = check(ROOT / "src")
    assert out.returncode == 0, out.stderr


BAD = "a project header is included by its bare name, never by a path"
CASES = [
    # (file, added line, the offence reported; None: no offence)
    ("patterns/hupm.cpp", '#include "../recommend/als.hpp"', f'src/patterns/hupm.cpp: #include "../recommend/als.hpp": {BAD}'),
    ("binding/module.cpp", '#include "core/csr.hpp"', f'src/binding/module.cpp: #include "core/csr.hpp": {BAD}'),
    ("base/pool.cpp", '#include "csr.hpp"', 'src/base/pool.cpp: #include "csr.hpp": csr.hpp is in core/, and base/ sees base only'),
    # A header no file of its own layer includes: the compiler would search
    # the directories of the layer that includes it, and find the file.
    ("core/hash.hpp", '#include "als.hpp"', 'src/core/hash.hpp: #include "als.hpp": als.hpp is in recommend/, and core/ sees core, base only'),
    ("evaluate/metrics.cpp", '#  include "pca.hpp"', "pca.hpp is in reduce/, and evaluate/ sees evaluate, recommend, core, base only"),
    ("recommend/als.hpp", '#include "metrics.hpp"', "metrics.hpp is in evaluate/"),
    # Angle brackets: the compiler searches its -I directories for these, and
    # a ".." from one of them reaches every layer.
    ("patterns/hupm.cpp", "#include <../recommend/als.hpp>",
     "src/patterns/hupm.cpp: #include <../recommend/als.hpp>: a path that climbs out of its folder"),
    ("base/pool.cpp", "#include <../core/csr.hpp>", "src/base/pool.cpp: #include <../core/csr.hpp>: a path that climbs"),
    ("core/csr.cpp", "#include <tbb/../tbb/parallel_for.h>", "a path that climbs out of its folder"),
    ("binding/module.cpp", "#include <core/csr.hpp>",
     "src/binding/module.cpp: #include <core/csr.hpp>: a project header is included in quotes by its bare name, "
     "never in angle brackets"),
    ("core/topn.cpp", "#  include <csr.hpp>", "#include <csr.hpp>: a project header is included in quotes"),
    # What the layers allow: a layer further down, the standard library.
    ("evaluate/metrics.cpp", '#include "als.hpp"', None),
    ("binding/module.cpp", '#include "pca.hpp"', None),
    ("base/pool.cpp", "#include <vector>", None),
    ("core/csr.cpp", "#include <oneapi/tbb/parallel_for.h>", None),
]


@pytest.mark.parametrize("path, line, offence", CASES)
def test_an_include_against_the_layers_fails(tmp_path, path, line, offence):
    src = tmp_path / "src"
    shutil.copytree(ROOT / "src", src)
    with open(src / path, "a") as f:
        f.write(line + "\n")
    out = check(src)
    if offence is None:
        assert out.returncode == 0, out.stderr
    else:
        assert out.returncode != 0
        # CMake wraps long messages: compare the text without its line breaks.
        assert offence in " ".join(out.stderr.split()), out.stderr


def test_a_folder_outside_the_table_fails(tmp_path):
    src = tmp_path / "src"
    shutil.copytree(ROOT / "src", src)
    (src / "graphs").mkdir()
    (src / "graphs" / "walk.cpp").write_text('#include "common.hpp"\n')
    out = check(src)
    assert out.returncode != 0
    assert "src/graphs/: a folder that is no layer" in out.stderr
