#!/usr/bin/env bash
# Installs the system and Python packages the project needs, idempotently (quick when they are there).
#   bash scripts/setup.sh          what building the module and scoring the sample need
#   bash scripts/setup.sh --test   that, and the test, fuzz and benchmark toolchain
# Python packages go into the active virtual environment, or into python3 when it accepts
# installs, or else (Debian's externally managed Python) into the project's own .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

# Building the module and scoring: the compiler, the libraries it links, the Python headers.
debian_packages=(
  g++ make pkg-config git
  python3 python3-dev python3-venv
  protobuf-compiler libprotobuf-dev
  libminizip-dev zlib1g-dev
  libdouble-conversion-dev
  libicu-dev libsentencepiece-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
)
# Only for the C++ tests, the sanitizer and fuzz builds and the C++ benchmarks.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  valgrind
)
requirements=requirements-scoring.txt
case "${1:-}" in
  --test) debian_packages+=("${test_packages[@]}"); requirements=requirements.txt ;;
  "") ;;
  *) echo "usage: bash scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for package in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# CImg is a single header; Debian's cimg-dev drags in the whole X11 and OpenCV
# development stack, so only the header is taken out of the package.
if [ ! -f /usr/local/include/CImg.h ]; then
  echo "setup: extracting CImg.h"
  tmp=$(mktemp -d)
  (cd "$tmp" && { apt-get download cimg-dev >/dev/null 2>&1 || { apt-get update -qq && apt-get download cimg-dev >/dev/null; }; } \
     && dpkg-deb -x cimg-dev_*.deb root)
  install -m 644 "$tmp/root/usr/include/CImg.h" /usr/local/include/CImg.h
  rm -rf "$tmp"
fi

source scripts/python_env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore -r "$requirements"
