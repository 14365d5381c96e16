#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs each from its seed corpus, several at once; then runs the leak driver
# (fuzz/leak_check.cpp) under LeakSanitizer.
# The same configuration builds the unit tests, which scripts/test.sh runs under the sanitizers.
# Usage: bash scripts/fuzz.sh [SECONDS per target, default 600 | --runs N | --build]
# --runs N gives each target N inputs from a fixed seed: the same inputs on every machine,
# so a test run never fails on what a faster machine happened to reach. --build only builds.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  --runs) limit=(-runs="$2" -seed=1) ;;
  --build) limit=() ;;
  *) limit=(-max_total_time="${1:-600}") ;;
esac
build=build/fuzz
jobs=$(nproc)
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DRUVO_BUILD_FUZZ=ON -DRUVO_BUILD_TESTS=ON -DRUVO_BUILD_MODULE=OFF >/dev/null
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { cat "$build/build.log"; exit 1; }
[ "${1:-}" = --build ] && exit 0

targets=()
for source in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
mkdir -p "$build/logs" "$build/artifacts"

# One target: a working corpus in the build tree (new inputs land there), the committed
# seeds and the inputs of past findings (fuzz/regressions) read alongside; a crash, leak,
# timeout or out-of-memory input is kept as an artifact.
# No input is over 16 KiB, so an allocation over 256 MiB means a size taken on trust.
run_target() {
  local target=$1 corpus="$build/corpus/$1" seeds="fuzz/corpus/${1%_fuzzer}" found="fuzz/regressions/${1%_fuzzer}"
  mkdir -p "$corpus" "$seeds"
  [ -d "$found" ] || found=""
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/$target" "$corpus" "$seeds" $found "${limit[@]}" -timeout=25 \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -max_len=16384 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" >"$build/logs/$target.log" 2>&1
}

status=0
pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_target "$target" &
  pids+=($!)
done
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  # The last status line carries the coverage figures; the final statistics the run count.
  stats=$(grep -E '^#[0-9]+' "$build/logs/$target.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' || true)
  runs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$build/logs/$target.log" | grep -oE '[0-9]+$' || echo "?")
  printf '%-28s %-6s runs: %-10s %s\n' "$target" "$result" "$runs" "$stats"
  [ "$result" = ok ] || tail -60 "$build/logs/$target.log"
done

echo "== leak driver: 1000 loads and 10000 scoring calls under LeakSanitizer"
# Steps that fail write an ERROR line per call: the log keeps them, and the sanitizer's report.
# Container checks are off here: OpenCV's codecs load libproj, whose start-up code runs
# vector members this driver instantiated with annotations and its own without, a false
# report; the fuzz targets above keep the checks.
if ! ASAN_OPTIONS=detect_leaks=1:detect_container_overflow=0 "$build/leak_check" fuzz/corpus/score 1000 10000 2>"$build/logs/leak_check.log"; then
  tail -60 "$build/logs/leak_check.log"
  status=1
fi
exit "$status"
