# Sourced by the commands: makes `python3` a Python that pip may install into.
# An active virtual environment, or a Python that accepts installs, is used as it is;
# a Python that refuses them (Debian's, "externally-managed-environment") gets the
# project's own .venv, made once and then put first on PATH.
if [ -z "${VIRTUAL_ENV:-}" ] && python3 -c '
import os, sys, sysconfig
managed = os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))
sys.exit(0 if managed and sys.prefix == sys.base_prefix else 1)'; then
  if [ ! -x .venv/bin/python3 ]; then
    echo "setup: $(command -v python3) refuses installs (externally managed): making .venv"
    python3 -m venv .venv
  fi
  export VIRTUAL_ENV="$PWD/.venv"
  export PATH="$VIRTUAL_ENV/bin:$PATH"
fi
