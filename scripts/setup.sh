#!/usr/bin/env bash
# Installs every system and Python package the build, the tests and the demo need.
# Idempotent: quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  g++ make pkg-config git
  protobuf-compiler libprotobuf-dev
  libminizip-dev zlib1g-dev
  libdouble-conversion-dev
  libicu-dev libsentencepiece-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  valgrind
)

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

python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore -r requirements.txt
