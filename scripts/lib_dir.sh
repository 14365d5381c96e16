#!/usr/bin/env bash
# Fills DIR with the runtime libraries the TensorFlow and torch steps load from lib_dir:
#   DIR/tf_2.4.4/libtensorflow.so        the TensorFlow C API (links into DIR/tf_env)
#   DIR/pytorch_1.9.0/libtorchlink_c.so  our torch bridge, built against the torch wheel
# TensorFlow lives in the virtual environment DIR/tf_env (its protobuf differs from the
# tests' pin); its python runs the TensorFlow side of the tests. Idempotent.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash scripts/lib_dir.sh DIR" >&2; exit 2; }
cd "$(dirname "$0")/.."
mkdir -p "$1"
dir=$(cd "$1" && pwd)
pip_install() { "$1" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${@:2}"; }
pin() { grep -oE "(^|[ :])$1==[^ ]+" requirements.txt | tr -d ' :'; }

# TensorFlow: libtensorflow_cc.so.2 exports the C API and needs libtensorflow_framework.so.2
# beside it; both are linked, so the loader finds the framework library next to the first.
tf_env="$dir/tf_env"
[ -x "$tf_env/bin/python" ] || python3 -m venv "$tf_env"
"$tf_env/bin/python" -c "import importlib.metadata as m; assert '$(pin tensorflow-cpu)'.endswith(m.version('tensorflow-cpu'))" \
  2>/dev/null || pip_install "$tf_env/bin/python" "$(pin tensorflow-cpu)"
tf_lib="$tf_env/lib/python$("$tf_env/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')/site-packages/tensorflow"
mkdir -p "$dir/tf_2.4.4"
ln -sfn "$tf_lib/libtensorflow_cc.so.2" "$dir/tf_2.4.4/libtensorflow.so"
ln -sfn "$tf_lib/libtensorflow_framework.so.2" "$dir/tf_2.4.4/libtensorflow_framework.so.2"

# Torch: the bridge is built by CMake against the wheel's C++ library and headers.
python3 -c "import importlib.metadata as m; assert '$(pin torch)'.endswith(m.version('torch').split('+')[0])" \
  2>/dev/null || pip_install python3 "$(pin torch)"
build="build/torch_bridge"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BUILD_MODULE=OFF -DRUVO_BUILD_TESTS=OFF \
  -DRUVO_BUILD_TORCH_BRIDGE=ON -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" --target torchlink_c -j "${RUVO_BUILD_JOBS:-3}"
mkdir -p "$dir/pytorch_1.9.0"
install -m 755 "$build/libtorchlink_c.so" "$dir/pytorch_1.9.0/libtorchlink_c.so"
echo "lib_dir.sh: $dir ready"
