#!/usr/bin/env bash
# A restore over an existing data directory (the usual case), run by hand: two builds of kuv-br
# side by side, each run a whole menu 2 (verification, safety backup and its read-back,
# extraction, re-check, swap, and the deletion of the old data, which the later build checks
# file by file against the safety backup). The old data is the very set the archive was made
# from, so every file of it is deleted.
#
#   bench/restore_existing_bench.sh BEFORE_BIN AFTER_BIN
# A second pair holds the later build's restore over existing data against its own restore of the
# same archive into an absent data directory (no safety backup, nothing to remove): what the usual
# restore costs beyond the plain extraction.
# Environment: KUV_BENCH_DIR (scratch folder, default a new one under /tmp; the sets are kept
# there between runs), KUV_BENCH_SETS (default "dataset many": the writer's data set of about
# 5 000 files, and 100 000 small files), KUV_BENCH_RUNS (default 3). The two builds run in turn
# (bench/interleave.py), so a change of load on a shared machine hits both alike; each run is
# preceded, untimed, by a fresh copy of the set as the data directory.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
before=$(realpath "$1")
after=$(realpath "$2")
runs=${KUV_BENCH_RUNS:-3}
work=${KUV_BENCH_DIR:-$(mktemp -d /tmp/kuv-existing-bench-XXXXXX)}
mkdir -p "$work"
export TMPDIR=$work/tmp-not-here

for set in ${KUV_BENCH_SETS:-dataset many}; do
  data=$work/sets/$set
  if [[ $set == dataset ]]; then
    python3 "$repo/bench/make_dataset.py" "$data"
  else
    python3 "$repo/bench/make_bench_sets.py" "$set" "$data"
  fi
  echo "set $set: $(du -sh "$data" | cut -f1), $(find "$data" -type f | wc -l) files"

  # The archive, by the later build's own backup (menu 1), in the import folder of each cwd.
  cwd=$work/cwd-$set
  rm -rf "$cwd" && mkdir -p "$cwd"
  (cd "$cwd" && KUV_BR_DATA_DIR=$data "$after" <<<$'1\ny\n0' >/dev/null)
  mkdir -p "$cwd/澄川看板备份还原/导入备份目录"
  mv "$cwd"/澄川看板备份还原/备份目录/*.zip "$cwd/澄川看板备份还原/导入备份目录/backup.zip"

  target=$work/app/data
  reset="rm -rf '$work/app' '$cwd/澄川看板备份还原/还原时自动备份' && mkdir -p '$work/app' && cp -a '$data' '$target' && sync"
  run() { echo "cd '$cwd' && printf '2\ny\n0\n' | KUV_BR_DATA_DIR='$target' '$1' >/dev/null"; }
  python3 "$repo/bench/interleave.py" --runs "$runs" --out "$work/results.md" \
    --label "restore over existing data, $set" \
    --tool after "$reset" "$(run "$after")" --peer before "$reset" "$(run "$before")"
  # What is left beside the data directory: nothing, when every old file was deleted.
  ls "$work/app"
  empty="rm -rf '$work/app' '$cwd/澄川看板备份还原/还原时自动备份' && mkdir -p '$work/app' && sync"
  python3 "$repo/bench/interleave.py" --runs "$runs" --out "$work/results.md" \
    --label "restore, $set: over existing data against into an absent data directory" \
    --tool existing "$reset" "$(run "$after")" --peer empty "$empty" "$(run "$after")"
done
cat "$work/results.md"
echo "scratch folder: $work (remove it when done)"
