#!/usr/bin/env bash
# Restore benchmark, run by hand: a whole menu-2 run of kuv-br on the benchmark data set
# against the peer `unzip -o` into a fresh folder followed by `sha256sum` of every file, plus the
# same restore with every fsync turned into a no-op (bench/nofsync.c) to show what flushing costs,
# and that followed by one syncfs, the alternative of flushing the whole file system once.
#
#   bench/restore_bench.sh [build-folder]     (default: build-release, made here if missing)
# Environment: KUV_BENCH_DIR (scratch folder, default a new one under /tmp; the data set is
# kept there between runs), KUV_BENCH_RUNS (default 5).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-release}")
runs=${KUV_BENCH_RUNS:-5}
work=${KUV_BENCH_DIR:-$(mktemp -d /tmp/kuv-restore-bench-XXXXXX)}
mkdir -p "$work"

if [[ ! -x $build/kuv-br ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
  ninja -C "$build" kuv-br >/dev/null
fi
bin=$build/kuv-br
shim=$work/nofsync.so
gcc -O2 -shared -fPIC -o "$shim" "$repo/bench/nofsync.c"

# The writer benchmark's data set (about 260 MB), made once in the scratch folder.
dataset=$work/dataset
python3 "$repo/bench/make_dataset.py" "$dataset"
echo "data set: $(du -sh "$dataset" | cut -f1), $(find "$dataset" -type f | wc -l) files"

# The archive, made by the tool's own backup (menu 1), placed in the import folder.
cwd=$work/cwd
rm -rf "$cwd" && mkdir -p "$cwd"
(cd "$cwd" && KUV_BR_DATA_DIR=$dataset TMPDIR=$work/tmp-not-here "$bin" <<<$'1\ny\n0' >/dev/null)
zip=$(ls "$cwd"/澄川看板备份还原/备份目录/*.zip)
mkdir -p "$cwd/澄川看板备份还原/导入备份目录"
mv "$zip" "$cwd/澄川看板备份还原/导入备份目录/backup.zip"
zip=$cwd/澄川看板备份还原/导入备份目录/backup.zip
echo "archive: $(du -h "$zip" | cut -f1)"

target=$work/app/data
export KUV_BR_DATA_DIR=$target TMPDIR=$work/tmp-not-here
restore="cd '$cwd' && printf '2\ny\n0\n' | '$bin' >/dev/null"
reset_absent="rm -rf '$work/app' '$cwd/澄川看板备份还原/还原时自动备份'"
reset_existing="$reset_absent && mkdir -p '$work/app' && cp -a '$dataset' '$target'"
peer="rm -rf '$work/peer' && mkdir '$work/peer' && cd '$work/peer' && unzip -oq '$zip' && find . -type f -print0 | xargs -0 sha256sum >/dev/null"

echo
echo "fsync calls in one restore into an absent data directory:"
eval "$reset_absent"
(cd "$cwd" && printf '2\ny\n0\n' | strace -f -c -e trace=fsync,fdatasync,syncfs "$bin" 2>&1 >/dev/null | tail -n +1 | grep -E "fsync|syscall|total")

hyperfine --runs "$runs" --warmup 1 --export-markdown "$work/results.md" \
  -n "peer: unzip -o + sha256sum" --prepare "rm -rf '$work/peer'" "$peer" \
  -n "kuv-br menu 2, no data directory" --prepare "$reset_absent" "$restore" \
  -n "kuv-br menu 2, no data directory, fsync disabled" --prepare "$reset_absent" "LD_PRELOAD='$shim' bash -c \"$restore\"" \
  -n "the same, then one syncfs (sync -f) of the file system" --prepare "$reset_absent" \
  "LD_PRELOAD='$shim' bash -c \"$restore\" && sync -f '$work/app'" \
  -n "kuv-br menu 2, existing data (safety backup + read-back)" --prepare "$reset_existing" "$restore"
echo
cat "$work/results.md"
echo "scratch folder: $work (remove it when done)"
