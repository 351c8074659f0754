#!/usr/bin/env bash
# Peak memory and time of verify (menu choice 3) and restore (menu choice 2, which verifies the
# archive first) on the largest hostile archives (bench/make_hostile_sets.py), measured with
# /usr/bin/time -v, one run each.
#
#   bench/hostile_bench.sh [CASE.zip ...]
#
# KUV_BR_BIN: the binary (default build-release/kuv-br, built here if missing);
# KUV_BR_BASE_BIN, when set, an earlier build run on the same archives right after it.
# KUV_BENCH_DIR: where the archives and the runs go (default /tmp/kuv-hostile-bench; about
# 1 GB of disk, plus a 4 GiB sparse file; KUV_BENCH_SETS puts the archives elsewhere, so that
# two runs can share them). KUV_BENCH_COMMANDS: "verify restore" by default;
# KUV_BENCH_TIMEOUT: seconds before a run is stopped (default 900; the verdict then says so).
# Prints one line per case, binary and command:
#   case  command  binary  peak-KiB  wall-seconds  cpu-seconds (user + system)  first line of the verdict
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${KUV_BENCH_DIR:-/tmp/kuv-hostile-bench}
bin=${KUV_BR_BIN:-$here/build-release/kuv-br}

if [[ ! -x $bin ]]; then
  cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
  ninja -C "$here/build-release" kuv-br >/dev/null
fi
sets=${KUV_BENCH_SETS:-$work/sets}
python3 "$here/bench/make_hostile_sets.py" "$sets"

cases=("$@")
if [[ ${#cases[@]} -eq 0 ]]; then
  cases=(bare-700k.zip names-2m.zip empty-2m.zip names-64k-4000.zip entries-262143.zip created-at-16m.zip
         bomb-16g.zip claim-2p60.zip sparse-4g.zip path-16m.zip dir-16m.zip one-header-262143.zip
         one-header-control.zip)
fi

run=$work/run
root=$run/澄川看板备份还原
export TMPDIR=$work/elsewhere # the tool would stop to warn about running inside the temp folder
mkdir -p "$TMPDIR"
uptime
printf '%-22s %-8s %-6s %10s %8s %6s  %s\n' case command binary peak-KiB seconds cpu verdict
for c in "${cases[@]}"; do
  for which in after ${KUV_BR_BASE_BIN:+before}; do
    b=$bin
    [[ $which == before ]] && b=$KUV_BR_BASE_BIN
    for cmd in ${KUV_BENCH_COMMANDS:-verify restore}; do
      rm -rf "$run" && mkdir -p "$root/备份目录" "$root/导入备份目录" "$run/appdata/data"
      echo old >"$run/appdata/data/kuv.db"
      if [[ $cmd == verify ]]; then
        ln -s "$sets/$c" "$root/备份目录/$c"
        input='3\n1\n0\n'
      else
        ln -s "$sets/$c" "$root/导入备份目录/$c"
        input='2\ny\ny\n0\n'
      fi
      out=$(cd "$run" && printf "$input" | KUV_BR_DATA_DIR=$run/appdata/data \
        /usr/bin/time -v timeout "${KUV_BENCH_TIMEOUT:-900}" "$b" 2>"$run/time.txt" || true)
      peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$run/time.txt")
      wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$run/time.txt")
      cpu=$(awk -F': ' '/User time \(seconds\)|System time \(seconds\)/ { t += $2 } END { printf "%.2f", t }' \
        "$run/time.txt")
      verdict=$(grep -m1 -E '校验通过|校验未通过|✗' <<<"$out" | cut -c1-110 || true)
      grep -q 'Exit status: 124' "$run/time.txt" && verdict="stopped after ${KUV_BENCH_TIMEOUT:-900} s"
      printf '%-22s %-8s %-6s %10s %8s %6s  %s\n' "$c" "$cmd" "$which" "$peak" "$wall" "$cpu" "$verdict"
    done
  done
done
