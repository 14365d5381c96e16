#!/usr/bin/env bash
# Sets up the machine, builds, and runs every C++ test (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer) and every Python test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/python_env.sh

jobs=$(nproc)
configure() { cmake -S . -B "$1" -G Ninja -DRUVO_BUILD_MODULE=OFF -DPython_EXECUTABLE="$(command -v python3)" "${@:2}" >/dev/null; }

echo "== C++ unit tests"
configure build/release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
# One process for the whole suite: a process per test (as ctest runs them) spends most of
# its time loading the libraries the core links, minutes of CPU on a small machine.
build/release/ruvo_tests --gtest_brief=1

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/sanitize -DCMAKE_BUILD_TYPE=Release -DRUVO_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build/sanitize/ruvo_tests --gtest_brief=1

echo "== Fuzz targets, 30 seconds each, and the leak driver (longer runs: bash scripts/fuzz.sh 600)"
bash scripts/fuzz.sh 30

echo "== Python module and end-to-end tests"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
echo "== The README's install steps in a fresh virtual environment (reusing this Python's packages and build)"
bash scripts/check_install.sh
echo "== Benchmarks on tiny sizes (they still build and run; figures not checked)"
bash scripts/bench.sh --smoke >build/bench-smoke.log 2>&1 || { tail -40 build/bench-smoke.log; exit 1; }
echo "== Runtime libraries for the TensorFlow and torch steps"
bash scripts/lib_dir.sh build/lib
status=0
[ -d tests/python ] && { RUVO_LIB_DIR="$PWD/build/lib" python3 -m pytest -q tests/python || status=$?; }
# pytest's 5 means no test was collected: not a failure while the suite is empty.
[ "$status" -eq 0 ] || [ "$status" -eq 5 ] || exit "$status"
