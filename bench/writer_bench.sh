#!/usr/bin/env bash
# Times createBackupZip against Info-ZIP's "zip -5 -r -X" on the same data directory, with hyperfine.
# Run by hand: bench/writer_bench.sh [WORK_DIR]   (default /tmp/kuv-writer-bench; about 600 MB)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/tmp/kuv-writer-bench}
mkdir -p "$work"

cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
ninja -C "$work/build" backup_zip_driver >/dev/null
cp "$work/build/backup_zip_driver" "$work/backup_zip_driver"

python3 "$root/bench/make_dataset.py" "$work/data"
echo "data set: $(du -sb "$work/data" | cut -f1) bytes in $(find "$work/data" -type f | wc -l) files"

hyperfine --warmup 1 --runs 5 \
  --prepare "rm -f '$work/kuv.zip' '$work/info.zip'" \
  --export-markdown "$work/result.md" \
  -n createBackupZip "'$work/backup_zip_driver' '$work/data' '$work/kuv.zip'" \
  -n "zip -5 -r -X" "cd '$work/data' && zip -5 -r -X -q '$work/info.zip' ."

# hyperfine's --prepare removed the last archives; make one of each to measure.
rm -f "$work/kuv.zip" "$work/info.zip"
"$work/backup_zip_driver" "$work/data" "$work/kuv.zip" >/dev/null
(cd "$work/data" && zip -5 -r -X -q "$work/info.zip" .)
echo "archive sizes: createBackupZip $(stat -c %s "$work/kuv.zip") bytes, zip -5 $(stat -c %s "$work/info.zip") bytes"
