#!/usr/bin/env bash
# One entry point for a fresh Debian machine (as root) or a developer's tree:
#
#   bash scripts/dev.sh demo               build if needed, then run the demo
#   bash scripts/dev.sh test               build if needed, then run every test
#   bash scripts/dev.sh build              install what is missing and build
#   bash scripts/dev.sh pytest ARGS        build if needed, run pytest with ARGS
#   bash scripts/dev.sh gtest [asan]       build and run the C++ unit tests
#   bash scripts/dev.sh pytest-asan ARGS   run pytest with ARGS against a build of the
#                                          module with AddressSanitizer and UBSan
#                                          (the same tree as `gtest asan`)
#   bash scripts/dev.sh asan-build         build that tree alone (CI builds it ahead)
#   bash scripts/dev.sh python ARGS        build if needed, run the interpreter with ARGS
#
# PYTHON selects the interpreter (default: python3; where python3 is the
# system's own, which pip may not change (PEP 668), a virtual environment
# build/venv made from it that sees its packages). Packages the interpreter
# already has are never changed: only missing ones (NumPy, pytest) are
# installed. The module is built in a build environment of its own,
# build/buildenv-TAG, holding pyproject.toml's build requirements (so the
# NumPy 2 headers come from there), and installed into the interpreter as a
# wheel without dependencies. The CMake tree build/WHEEL_TAG persists, so a
# rebuild compiles only what changed. The suite's test-only companion module
# _lodven_selftest is built in a tree of its own, build/selftest-TAG, and
# found there through PYTHONPATH: it is never installed.
#
# Everything is idempotent: packages are installed only when missing, and the
# module is rebuilt only when a source file changed since the last build for
# that interpreter. Install and build output goes to build/logs/ and is shown
# when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
mkdir -p "$ROOT/build/logs"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

APT_PACKAGES=(g++ cmake ninja-build pkg-config libtbb-dev libeigen3-dev libmimalloc-dev
              libabsl-dev libfmt-dev libicu-dev libgtest-dev python3 python3-dev python3-venv python3-pip)
# Debian's CMake and Ninja (installed above) build everything, whatever else
# is on PATH, so the build trees never switch tools between runs.
TOOLS_PATH="/usr/bin:$PATH"

log() { printf '[dev] %s\n' "$*" >&2; }

# run_logged NAME CMD...: runs CMD with its output in build/logs/NAME.log;
# on failure prints that log and stops.
run_logged() {
    local name=$1 file
    shift
    file="$ROOT/build/logs/$name.log"
    if ! "$@" >"$file" 2>&1; then
        cat "$file" >&2
        log "step '$name' failed; its output is above and in build/logs/$name.log"
        exit 1
    fi
}

ensure_apt() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -q "${missing[@]}" >"$ROOT/build/logs/apt.log" 2>&1 \
            || { run_logged apt-update apt-get update -q
                 run_logged apt apt-get install -y -q "${missing[@]}"; }
    fi
}

# Sets PYTHON and the facts about it the other steps use.
select_python() {
    if [ -z "${PYTHON:-}" ]; then
        PYTHON=python3
        if python3 -c 'import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)'; then
            PYTHON="$ROOT/build/venv/bin/python"
            if ! "$PYTHON" -c "" 2>/dev/null; then
                log "python3 belongs to the system (PEP 668): creating build/venv for the module"
                run_logged venv python3 -m venv --system-site-packages "$ROOT/build/venv"
            fi
        fi
    fi
    local facts
    facts=$("$PYTHON" -c 'import hashlib, sys
print(f"cp{sys.version_info[0]}{sys.version_info[1]}", hashlib.sha1(sys.prefix.encode()).hexdigest()[:10], sys.executable)') \
        || { log "cannot run PYTHON=$PYTHON"; exit 2; }
    read -r PY_TAG PY_ID PY_EXE <<<"$facts"
    BUILD_ENV="$ROOT/build/buildenv-$PY_TAG"
    SELFTEST_DIR="$ROOT/build/selftest-$PY_TAG"
}

# Installs what running the module (and with "tests", its tests) needs and the
# interpreter lacks; never upgrades what is there.
ensure_runtime() {
    local need=()
    "$PYTHON" -m pip --version >/dev/null 2>&1 || { log "pip is missing for $PY_EXE"; exit 2; }
    "$PYTHON" -c "import numpy" 2>/dev/null || need+=("numpy>=1.26")
    if [ "${1:-}" = tests ]; then
        "$PYTHON" -c "import pytest" 2>/dev/null || need+=("pytest")
        "$PYTHON" -c "import sklearn" 2>/dev/null || need+=("scikit-learn")
    fi
    if [ ${#need[@]} -gt 0 ]; then
        log "installing for $PY_EXE: ${need[*]}"
        run_logged "pip-$PY_TAG" "$PYTHON" -m pip install "${need[@]}"
    fi
}

# The build environment: pyproject.toml's build requirements in a virtual
# environment of the interpreter's version, kept between builds (a fresh one
# per build, as pip's build isolation makes, would make scikit-build-core
# clear the CMake tree every time).
ensure_build_env() {
    local reqs
    reqs=$("$PYTHON" -c 'import tomllib
print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
    if [ "$(cat "$BUILD_ENV/requires.txt" 2>/dev/null)" = "$reqs" ] && "$BUILD_ENV/bin/python" -c "" 2>/dev/null; then
        return 0
    fi
    log "preparing the build environment build/buildenv-$PY_TAG: $reqs"
    rm -rf "$BUILD_ENV"
    run_logged "buildenv-$PY_TAG" "$PYTHON" -m venv --without-pip "$BUILD_ENV"
    # shellcheck disable=SC2086
    run_logged "buildenv-$PY_TAG" "$PYTHON" -m pip --python "$BUILD_ENV/bin/python" install $reqs
    echo "$reqs" >"$BUILD_ENV/requires.txt"
}

sources_newer_than() {
    [ ! -f "$1" ] || [ -n "$(find src cmake CMakeLists.txt pyproject.toml -newer "$1" -print -quit)" ]
}

build() {
    ensure_apt
    select_python
    ensure_runtime "${1:-}"
    local stamp="$ROOT/build/.installed-$PY_TAG-$PY_ID" wheels="$ROOT/build/wheel-$PY_TAG"
    if ! sources_newer_than "$stamp" && "$PYTHON" -c "import _lodven" 2>/dev/null; then
        return 0
    fi
    ensure_build_env
    log "building _lodven for $PY_EXE"
    rm -rf "$wheels"
    run_logged "build-$PY_TAG" env PATH="$TOOLS_PATH" "$BUILD_ENV/bin/python" -c '
import sys
from scikit_build_core.build import build_wheel
build_wheel(sys.argv[1])' "$wheels"
    run_logged "install-$PY_TAG" "$PYTHON" -m pip install --no-deps --force-reinstall "$wheels"/*.whl
    touch "$stamp"
}

# The test-only companion module in build/selftest-TAG: a tree that builds it
# alone (the frame and the pool, no engine), with the wheel's build type and
# the build environment's NumPy headers. Ninja rebuilds only what changed.
build_selftest() {
    ensure_build_env
    if ! grep -q "^LODVEN_SELFTEST:BOOL=ON" "$SELFTEST_DIR/CMakeCache.txt" 2>/dev/null; then
        run_logged "selftest-$PY_TAG" env PATH="$TOOLS_PATH" cmake -S "$ROOT" -B "$SELFTEST_DIR" -G Ninja \
            -DLODVEN_SELFTEST=ON -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$BUILD_ENV/bin/python"
    fi
    run_logged "selftest-$PY_TAG" env PATH="$TOOLS_PATH" cmake --build "$SELFTEST_DIR" --target _lodven_selftest
}

# The GoogleTest binary's own tree, build/gtest (no Python).
gtest_build() {
    ensure_apt
    if [ ! -f "$ROOT/build/gtest/build.ninja" ]; then
        run_logged gtest env PATH="$TOOLS_PATH" cmake -S "$ROOT" -B "$ROOT/build/gtest" -G Ninja \
            -DLODVEN_PYTHON=OFF -DLODVEN_TESTS=ON
    fi
    run_logged gtest env PATH="$TOOLS_PATH" cmake --build "$ROOT/build/gtest"
}

gtest() {
    local dir="$ROOT/build/gtest"
    if [ "${1:-}" = asan ]; then
        asan_tree lodven_tests
        dir=$ASAN_DIR
    else
        gtest_build
    fi
    # Tests ask for impossible sizes on purpose: the allocator must answer null.
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
        "$dir/lodven_tests" --gtest_brief=1
}

# run_pytest DIR ARGS: pytest with ARGS, DIR (which holds _lodven_selftest)
# first on PYTHONPATH.
run_pytest() {
    local dir=$1 rc=0
    shift
    PYTHONPATH="$dir${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m pytest -q "$@" || rc=$?
    # 5 means no test was collected: nothing to fail on.
    if [ $rc -eq 5 ]; then rc=0; fi
    return $rc
}

# The sanitizer tree build/asan-TAG (never installed): the module, its
# test-only companion and the GoogleTest binary built with AddressSanitizer
# and UBSan, buffers taken from malloc so the sanitizer sees each one, and
# the libraries' assertions kept (the release build drops them). One
# tree serves `pytest-asan` and `gtest asan`, so the engine is compiled with
# the sanitizers once. -O1 with line tables (-g1): half the compile time of
# -O2 -g with the sanitizers (Eigen's decompositions alone took 4 minutes
# of one core), reports still name file and line. Builds the targets given
# (all without); sets ASAN_DIR.
asan_tree() {
    ensure_apt
    select_python
    ensure_build_env
    ASAN_DIR="$ROOT/build/asan-$PY_TAG"
    if ! grep -q "^LODVEN_SELFTEST:BOOL=ON" "$ASAN_DIR/CMakeCache.txt" 2>/dev/null; then
        run_logged "asan-$PY_TAG" env PATH="$TOOLS_PATH" cmake -S "$ROOT" -B "$ASAN_DIR" -G Ninja \
            -DLODVEN_SANITIZE=ON -DLODVEN_TESTS=ON -DLODVEN_SELFTEST=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPython_EXECUTABLE="$BUILD_ENV/bin/python"
    fi
    log "building ${*:-everything} with AddressSanitizer and UBSan in build/asan-$PY_TAG"
    run_logged "asan-$PY_TAG" env PATH="$TOOLS_PATH" cmake --build "$ASAN_DIR" ${1:+--target "$@"}
}

# The Python suite against the sanitizer tree's module. The interpreter is
# not instrumented, so the sanitizer runtime is preloaded, with the C++
# runtime beside it (the module's exceptions are thrown through it, and the
# sanitizer finds it only if it is loaded at start). The interpreter's own
# allocations at exit are not leaks of ours. Reports go to
# build/logs/sanitizer.PID (pytest holds the standard error of a test); errors
# among them are printed when the run ends and fail it.
pytest_asan() {
    asan_tree
    ensure_runtime tests
    local dir=$ASAN_DIR reports="$ROOT/build/logs/sanitizer" preload rc=0
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    rm -f "$reports".*
    LD_PRELOAD="$preload" \
        ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:log_path=$reports" \
        UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports" \
        run_pytest "$dir" "$@" || rc=$?
    # Warnings (an impossible size refused with null, as asked) are not errors.
    local errors
    errors=$(grep -l -e "ERROR: " -e "runtime error:" -e "SUMMARY: " "$reports".* 2>/dev/null || true)
    if [ -n "$errors" ]; then
        # shellcheck disable=SC2086
        cat $errors >&2
        log "the sanitizers reported the errors above (kept in build/logs/)"
        rc=1
    fi
    return $rc
}

cmd=${1:-test}
shift || true
case "$cmd" in
    build) build ;;
    demo) build; "$PYTHON" scripts/demo.py ;;
    pytest) build tests; build_selftest; run_pytest "$SELFTEST_DIR" "$@" ;;
    pytest-asan) pytest_asan "$@" ;;
    asan-build) asan_tree ;;
    gtest) gtest "$@" ;;
    test)
        build tests
        build_selftest
        # The GoogleTest tree compiles while the Python suite runs (its
        # failure is reported after the suite, with its log).
        gtest_build >/dev/null 2>&1 &
        gtest_pid=$!
        rc=0
        run_pytest "$SELFTEST_DIR" tests "$@" || rc=$?
        wait "$gtest_pid" || { cat "$ROOT/build/logs/gtest.log" >&2; log "building the C++ tests failed"; exit 1; }
        [ $rc -eq 0 ] || exit $rc
        gtest ;;
    python) build; exec "$PYTHON" "$@" ;;
    *) echo "usage: bash scripts/dev.sh {demo|test|build|pytest|pytest-asan|asan-build|gtest|python}" >&2; exit 2 ;;
esac
