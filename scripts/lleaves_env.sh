#!/usr/bin/env bash
# Makes build/lleaves_env, the virtual environment whose python runs lleaves for the tree
# benchmarks, with the pins of requirements.txt's "own-environment: lleaves==..." line
# (lleaves needs an older llvmlite than numba). Idempotent: quick when already in place.
set -euo pipefail
cd "$(dirname "$0")/.."
env=build/lleaves_env
pins=$(grep -E '^# own-environment: lleaves==' requirements.txt | cut -d: -f2-)
[ -n "$pins" ] || { echo "lleaves_env.sh: no own-environment line for lleaves in requirements.txt" >&2; exit 1; }
[ -x "$env/bin/python" ] || python3 -m venv "$env"
# Every pin already installed at its version: nothing to do.
if ! "$env/bin/python" - $pins 2>/dev/null <<'EOF'
import importlib.metadata, sys
sys.exit(any(importlib.metadata.version(name) != version for name, version in (p.split("==") for p in sys.argv[1:])))
EOF
then
  # shellcheck disable=SC2086  # one argument per pin
  "$env/bin/python" -m pip install -q --disable-pip-version-check --root-user-action=ignore $pins
fi
echo "lleaves_env.sh: $PWD/$env ready"
