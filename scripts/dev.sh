#!/usr/bin/env bash
# One entry point for a fresh Debian machine (as root) or a developer's tree:
#
#   bash scripts/dev.sh demo          build if needed, then run the demo
#   bash scripts/dev.sh test          build if needed, then run every test
#   bash scripts/dev.sh build         install what is missing and build
#   bash scripts/dev.sh pytest ARGS   build if needed, run pytest with ARGS
#   bash scripts/dev.sh gtest [asan]  build and run the C++ unit tests
#
# PYTHON selects the interpreter (default: python3). Everything is idempotent:
# packages are installed only when missing, and the module is rebuilt only
# when a source file changed since the last build for that interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

APT_PACKAGES=(g++ cmake ninja-build pkg-config libtbb-dev libeigen3-dev libmimalloc-dev
              libabsl-dev libfmt-dev libgtest-dev)

log() { printf '[dev] %s\n' "$*" >&2; }

ensure_apt() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 || {
            apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
    fi
}

ensure_pip() {
    local need=()
    "$PYTHON" -c "import numpy" 2>/dev/null || need+=("numpy>=1.26")
    "$PYTHON" -c "import pytest" 2>/dev/null || need+=("pytest")
    "$PYTHON" -c "import scikit_build_core" 2>/dev/null || need+=("scikit-build-core>=0.10")
    "$PYTHON" -m pip --version >/dev/null 2>&1 || { log "pip missing for $PYTHON"; exit 2; }
    if [ ${#need[@]} -gt 0 ]; then
        log "installing Python packages for $PYTHON: ${need[*]}"
        "$PYTHON" -m pip install -q "${need[@]}"
    fi
    # The module is built against NumPy 2 headers (it then loads under 1.x too).
    if ! "$PYTHON" -c "import numpy, sys; sys.exit(int(numpy.__version__.split('.')[0]) < 2)"; then
        log "NumPy 2 headers are needed to build; installing numpy>=2 for $PYTHON"
        "$PYTHON" -m pip install -q "numpy>=2"
    fi
}

py_tag() { "$PYTHON" -c "import sys; print(f'cp{sys.version_info[0]}{sys.version_info[1]}')"; }

build() {
    ensure_apt
    ensure_pip
    local tag stamp
    tag=$(py_tag)
    stamp="$ROOT/build/.installed-$tag"
    if [ -f "$stamp" ] && [ -z "$(find src tests/selftest CMakeLists.txt pyproject.toml -newer "$stamp" -print -quit)" ] \
        && "$PYTHON" -c "import _lodven" 2>/dev/null; then
        return 0
    fi
    log "building _lodven for $("$PYTHON" -c 'import sys; print(sys.executable)')"
    mkdir -p build
    "$PYTHON" -m pip install -q --no-build-isolation --no-deps . \
        || { log "build failed"; exit 1; }
    touch "$stamp"
}

gtest() {
    ensure_apt
    local dir="$ROOT/build/gtest" extra=()
    if [ "${1:-}" = asan ]; then
        dir="$ROOT/build/gtest-asan"
        extra=(-DLODVEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    fi
    cmake -S "$ROOT" -B "$dir" -G Ninja -DLODVEN_PYTHON=OFF -DLODVEN_TESTS=ON "${extra[@]}" >/dev/null
    cmake --build "$dir" >/dev/null
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} "$dir/lodven_tests" --gtest_brief=1
}

run_pytest() {
    local rc=0
    "$PYTHON" -m pytest -q "$@" || rc=$?
    # 5 means no test was collected: nothing to fail on.
    if [ $rc -eq 5 ]; then rc=0; fi
    return $rc
}

cmd=${1:-test}
shift || true
case "$cmd" in
    build) build ;;
    demo) build; "$PYTHON" scripts/demo.py ;;
    pytest) build; run_pytest "$@" ;;
    gtest) gtest "$@" ;;
    test) build; run_pytest tests "$@"; gtest ;;
    *) echo "usage: bash scripts/dev.sh {demo|test|build|pytest|gtest}" >&2; exit 2 ;;
esac
