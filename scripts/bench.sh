#!/usr/bin/env bash
# Sets up the machine, builds the module and the C++ benchmarks, runs every benchmark and
# prints one table of our figures against the references' from the same run (also written
# to build/bench/results.md).
#   bash scripts/bench.sh           full sizes, several samples per side (minutes)
#   bash scripts/bench.sh --smoke   tiny sizes, one sample: checks that every benchmark runs
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/python_env.sh

# These pin OpenBLAS to a slow code path on some machines, which would slow numpy down.
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE

# The module of this tree, beside any installed one, so the figures are this tree's; its
# release build (build/wheel) also holds the C++ benchmarks.
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation \
  --no-deps --upgrade --target build/bench/module --config-settings=cmake.define.RUVO_BUILD_BENCH=ON .
bash scripts/lib_dir.sh build/lib >/dev/null
bash scripts/lleaves_env.sh >/dev/null
PYTHONPATH="$PWD/build/bench/module${PYTHONPATH:+:$PYTHONPATH}" RUVO_LIB_DIR="$PWD/build/lib" \
  python3 bench/run_benchmarks.py --cpp-dir build/wheel "$@"
