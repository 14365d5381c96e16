#!/usr/bin/env bash
# Sets up the machine, builds and installs the cppruvo module, then writes a
# sample pipeline archive and scores it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/python_env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
python3 scripts/make_sample.py "$@"
