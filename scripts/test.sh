#!/usr/bin/env bash
# Sets up the machine, builds, and runs every C++ test (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), the fuzz targets and every Python test.
# Two builds of the project serve everything: the module's release build (build/wheel) also
# holds the C++ tests and benchmarks, and the clang fuzzing build (build/fuzz) the
# sanitized tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/python_env.sh

echo "== Release build: the Python module, the C++ tests and benchmarks"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation \
  --config-settings=cmake.define.RUVO_BUILD_TESTS=ON --config-settings=cmake.define.RUVO_BUILD_BENCH=ON .

echo "== C++ unit tests"
# One process for the whole suite: a process per test (as ctest runs them) spends most of
# its time loading the libraries the core links, minutes of CPU on a small machine.
build/wheel/ruvo_tests --gtest_brief=1

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/fuzz.sh --build
# Container checks off: OpenCV's codecs load libproj, whose start-up code grows vectors
# through instantiations of this binary that carry the annotations its own lack.
ASAN_OPTIONS=detect_leaks=1:detect_container_overflow=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" build/fuzz/ruvo_tests --gtest_brief=1

echo "== Fuzz targets, a fixed 20000 inputs each, and the leak driver (longer runs: bash scripts/fuzz.sh 600)"
bash scripts/fuzz.sh --runs 20000

echo "== Runtime libraries for the TensorFlow and torch steps"
bash scripts/lib_dir.sh build/lib
echo "== Benchmarks on tiny sizes (they still build and run; figures not checked)"
bash scripts/lleaves_env.sh
RUVO_LIB_DIR="$PWD/build/lib" python3 bench/run_benchmarks.py --smoke --cpp-dir build/wheel \
  >build/bench-smoke.log 2>&1 || { tail -40 build/bench-smoke.log; exit 1; }
echo "== The README's install steps in a fresh virtual environment (reusing this Python's packages and build)"
bash scripts/check_install.sh
status=0
[ -d tests/python ] && { RUVO_LIB_DIR="$PWD/build/lib" python3 -m pytest -q tests/python || status=$?; }
# pytest's 5 means no test was collected: not a failure while the suite is empty.
[ "$status" -eq 0 ] || [ "$status" -eq 5 ] || exit "$status"
