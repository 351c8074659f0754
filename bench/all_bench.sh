#!/usr/bin/env bash
# The three jobs of the tool against their peers, on three data sets, run by hand:
#   backup  (menu 1)                       against  zip -5 -r -X, and tar | pigz -5 -p2
#   verify  (menu 3) on the tool's archive against  7zz t on the same archive
#   verify  (menu 3) on a zip -5 archive   against  7zz t on that archive
#            with a manifest added
#   restore (menu 2) into an absent        against  unzip -o into a fresh folder, then sha256sum
#            data directory                         of every file
# Each comparison is interleaved (bench/interleave.py): wall-time ratio tool/peer per round, its
# median, and the peak resident memory of both sides. Archive sizes are printed too.
#
#   bench/all_bench.sh [KUV_BR_BINARY]     (default: build-release/kuv-br, built here if missing)
# Environment: KUV_BENCH_DIR (scratch folder, default /tmp/kuv-bench; the data sets, about
# 1 GB, are kept there between runs), KUV_BENCH_RUNS (rounds per comparison, default 5),
# KUV_BENCH_SETS (default "mixed compressible many"; "large", about 4 GiB in files of up to
# 1 GiB, runs only when named: a round takes minutes), KUV_BENCH_JOBS (default "backup verify
# restore"; verify and restore use the archive that the backup job made, so backup always runs).
# KUV_BENCH_DURABLE=1 adds the restore's peer made durable: unzip, sync, sha256sum.
# Needs zip, unzip, 7zz, pigz and GNU time.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath -m "${1:-$repo/build-release/kuv-br}")
runs=${KUV_BENCH_RUNS:-5}
work=${KUV_BENCH_DIR:-/tmp/kuv-bench}
sets=${KUV_BENCH_SETS:-mixed compressible many}
jobs=${KUV_BENCH_JOBS:-backup verify restore}
seven=$(command -v 7zz || command -v 7z)
mkdir -p "$work"
results=$work/results-$(date +%Y%m%d-%H%M%S).md

if [[ ! -x $bin ]]; then
  cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
  nice ninja -C "$repo/build-release" kuv-br >/dev/null
  bin=$repo/build-release/kuv-br
fi
# The tool would stop to warn about running inside the temporary directory.
export TMPDIR=$work/not-a-parent
root=澄川看板备份还原
{
  echo "binary: $bin, $(stat -c %y "$bin" | cut -d. -f1)"
  echo "$(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg); $runs rounds per comparison"
} | tee "$results.head"

for set in $sets; do
  data=$work/$set
  python3 "$repo/bench/make_bench_sets.py" "$set" "$data"
  echo
  echo "== $set: $(du -sb "$data" | cut -f1) bytes in $(find "$data" -type f | wc -l) files"
  run=$work/run-$set
  rm -rf "$run" && mkdir -p "$run"

  # backup: the tool's archive lands in the backup folder under a time-stamped name.
  bcwd=$run/backup
  mkdir -p "$bcwd"
  python3 "$repo/bench/interleave.py" --runs "$runs" --out "$results" --label "backup, $set" \
    --tool "kuv-br" "rm -rf '$bcwd/$root'" \
    "cd '$bcwd' && KUV_BR_DATA_DIR='$data' '$bin' <<<\$'1\\ny\\n0'" \
    --peer "zip -5" "rm -f '$run/zip5.zip'" "cd '$data' && zip -q -5 -r -X '$run/zip5.zip' ."
  python3 "$repo/bench/interleave.py" --runs "$runs" --out "$results" --label "backup, $set" \
    --tool "kuv-br" "rm -rf '$bcwd/$root'" \
    "cd '$bcwd' && KUV_BR_DATA_DIR='$data' '$bin' <<<\$'1\\ny\\n0'" \
    --peer "tar | pigz -5 -p2" "rm -f '$run/data.tgz'" "cd '$data' && tar -cf - . | pigz -5 -p2 >'$run/data.tgz'"
  tool_zip=$(ls "$bcwd/$root/备份目录/"*.zip)
  echo "[$set] archive sizes: kuv-br $(stat -c %s "$tool_zip") bytes, zip -5 $(stat -c %s "$run/zip5.zip") bytes" \
    | tee -a "$results.sizes"

  # A zip -5 archive of the same data with the manifest the tool would write (names under data/).
  pack=$run/pack
  mkdir -p "$pack"
  ln -sfn "$data" "$pack/data"
  cp "$data.manifest.json" "$pack/manifest.json"
  (cd "$pack" && zip -q -5 -r -X -D "$run/zip5-manifest.zip" data manifest.json)

  if [[ " $jobs " == *" verify "* ]]; then
    # verify: one archive per work root, so the menu's number 1 is always it.
    for which in tool zip5; do
      vcwd=$run/verify-$which
      mkdir -p "$vcwd/$root/备份目录"
      if [[ $which == tool ]]; then src=$tool_zip; else src=$run/zip5-manifest.zip; fi
      cp "$src" "$vcwd/$root/备份目录/a.zip"
      archive=$vcwd/$root/备份目录/a.zip
      (cd "$vcwd" && "$bin" <<<$'3\n1\n0' | grep -q '校验通过') || {
        echo "verify of $src does not pass"
        exit 1
      }
      python3 "$repo/bench/interleave.py" --runs "$runs" --out "$results" --label "verify, $set, $which archive" \
        --tool "kuv-br" ":" "cd '$vcwd' && '$bin' <<<\$'3\\n1\\n0'" \
        --peer "7zz t" ":" "'$seven' t -bso0 -bsp0 '$archive'"
    done
  fi

  [[ " $jobs " == *" restore "* ]] || continue
  # restore of the tool's archive into an absent data directory.
  rcwd=$run/restore
  mkdir -p "$rcwd/$root/导入备份目录"
  cp "$tool_zip" "$rcwd/$root/导入备份目录/backup.zip"
  target=$run/app/data
  python3 "$repo/bench/interleave.py" --runs "$runs" --out "$results" --label "restore, $set" \
    --tool "kuv-br" "rm -rf '$run/app' '$rcwd/$root/还原时自动备份'" \
    "cd '$rcwd' && KUV_BR_DATA_DIR='$target' '$bin' <<<\$'2\\ny\\n0'" \
    --peer "unzip + sha256sum" "rm -rf '$run/peer'" \
    "mkdir '$run/peer' && cd '$run/peer' && unzip -oq '$rcwd/$root/导入备份目录/backup.zip' && find . -type f -print0 | xargs -0 sha256sum >/dev/null"
  if [[ ${KUV_BENCH_DURABLE:-0} == 1 ]]; then
    python3 "$repo/bench/interleave.py" --runs "$runs" --out "$results" --label "restore, $set" \
      --tool "kuv-br" "rm -rf '$run/app' '$rcwd/$root/还原时自动备份'" \
      "cd '$rcwd' && KUV_BR_DATA_DIR='$target' '$bin' <<<\$'2\\ny\\n0'" \
      --peer "unzip + sync + sha256sum" "rm -rf '$run/peer'" \
      "mkdir '$run/peer' && cd '$run/peer' && unzip -oq '$rcwd/$root/导入备份目录/backup.zip' && sync -f . && find . -type f -print0 | xargs -0 sha256sum >/dev/null"
  fi
  diff -r "$data" "$target" >/dev/null || {
    echo "the restored data differ from the data set"
    exit 1
  }
  rm -rf "$run/app" "$run/peer"
done

echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$results.tail"
echo
cat "$results.head" "$results" "$results.sizes" "$results.tail" >"$results.all"
cat "$results.all"
echo "(saved in $results.all)"
