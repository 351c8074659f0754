#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, with ASan and UBSan) and runs each for a bounded
# time from its committed seeds. A crash leaves its input in build-fuzz/artifacts/ and fails.
#
#   fuzz/run_fuzzers.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
build=$here/build-fuzz
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
  -DKUV_BR_FUZZ=ON -DKUV_BR_TESTS=OFF -DKUV_BR_SANITIZE=ON >/dev/null
mkdir -p "$build/artifacts"
status=0
for seeds in "$here"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  ninja -C "$build" "$target" >/dev/null
  # New inputs go to a scratch corpus; the committed seeds stay small.
  scratch=$build/corpus-$target
  mkdir -p "$scratch"
  echo "== $target (${secs}s)"
  if ! "$build/$target" "$scratch" "$seeds" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 2>"$build/$target.log"; then
    tail -n 30 "$build/$target.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
  fi
done
exit $status
