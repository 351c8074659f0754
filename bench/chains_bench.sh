#!/usr/bin/env bash
# Peak memory and time of a restore (menu 2, into an absent data directory) of the folder
# shapes of bench/make_chain_sets.py, one run each under /usr/bin/time -v.
#
#   bench/chains_bench.sh [SHAPE ...]     (flat chains-25 chains-100 chains-132 chains-4000)
#
# KUV_BR_BIN: the binary (default build-release/kuv-br); KUV_BENCH_DIR: scratch folder (default
# /tmp/kuv-chains-bench); KUV_BENCH_TIMEOUT: seconds before a run is stopped (default 900).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${KUV_BENCH_DIR:-/tmp/kuv-chains-bench}
bin=${KUV_BR_BIN:-$here/build-release/kuv-br}
limit=${KUV_BENCH_TIMEOUT:-900}
python3 "$here/bench/make_chain_sets.py" "$work/sets" >/dev/null
shapes=("$@")
[[ ${#shapes[@]} -gt 0 ]] || shapes=(flat chains-25 chains-100 chains-132 chains-4000)
export TMPDIR=$work/elsewhere
mkdir -p "$TMPDIR"
uptime
printf '%-12s %10s %8s  %s\n' shape peak-KiB seconds verdict
for shape in "${shapes[@]}"; do
  run=$work/run
  rm -rf "$run" && mkdir -p "$run/澄川看板备份还原/导入备份目录"
  cp "$work/sets/$shape.zip" "$run/澄川看板备份还原/导入备份目录/"
  (cd "$run" && printf '2\ny\n0\n' | KUV_BR_DATA_DIR=$run/app/data /usr/bin/time -v -o "$work/time.txt" \
    timeout "$limit" "$bin" >"$work/out.txt" 2>&1) || true
  peak=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall/ {print $2}' "$work/time.txt")
  verdict=$(grep -E '还原完成|失败|未通过|不能' "$work/out.txt" | head -1 || true)
  printf '%-12s %10s %8s  %s\n' "$shape" "$peak" "$wall" "${verdict:-stopped after ${limit} s}"
  rm -rf "$run"
done
