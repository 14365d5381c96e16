#!/usr/bin/env bash
# Runs the README's install steps in a fresh virtual environment and checks that the module
# imports from there and that mypy checks an example script against the installed stub.
# The environment sees this Python's packages (a .pth file, so it also works when this Python
# is itself a virtual environment) and the build reuses build/wheel, so it is cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
venv=build/install-check-venv
rm -rf "$venv"
parent_sites=$(python3 -c 'import sysconfig; print(sysconfig.get_path("purelib")); print(sysconfig.get_path("platlib"))')
python3 -m venv "$venv"
printf '%s\n' $parent_sites >"$("$venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/parent.pth"
export VIRTUAL_ENV="$PWD/$venv"
export PATH="$VIRTUAL_ENV/bin:$PATH"
source scripts/python_env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
(cd build && python3 -c '
import sys, cppruvo
assert cppruvo.__file__.startswith(sys.prefix + "/"), cppruvo.__file__
print("imported", cppruvo.__file__)')
python3 -m mypy --no-incremental --python-executable "$VIRTUAL_ENV/bin/python3" tests/python/typing_example.py
echo "install check: $((SECONDS - start)) s"
