#!/usr/bin/env bash
# Restore benchmark, run by hand: a whole menu-2 run of kuv-br on a few-hundred-MB data set
# against the peer `unzip -o` into a fresh folder followed by `sha256sum` of every file, plus the
# same restore with every fsync turned into a no-op (bench/nofsync.c) to show what flushing costs.
#
#   bench/restore_bench.sh [build-folder]     (default: build-release, made here if missing)
# Environment: KUV_BENCH_DIR (scratch folder, default a new one under /tmp), KUV_BENCH_MB (data
# size, default 300), KUV_BENCH_RUNS (default 5).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$repo/build-release}")
size_mb=${KUV_BENCH_MB:-300}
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

# The data set: a database, a few hundred files of mixed compressibility, many small ones.
dataset=$work/dataset
if [[ ! -d $dataset ]]; then
  python3 - "$dataset" "$size_mb" <<'PY'
import os, random, sqlite3, sys
root, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(42)
os.makedirs(os.path.join(root, "attachments"), exist_ok=True)
os.makedirs(os.path.join(root, "cache", "thumbs"), exist_ok=True)
db = sqlite3.connect(os.path.join(root, "kuv.db"))
db.execute("CREATE TABLE config (key TEXT, value TEXT)")
db.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT)")
words = ["看板", "任务", "进度", "kanban", "status", "done", "todo", "2026", "备注", "lane"]
db.executemany("INSERT INTO rows (body) VALUES (?)",
               ((" ".join(rng.choice(words) for _ in range(40)),) for _ in range(60000)))
db.commit()
db.close()
big = size_mb * 1024 * 1024 * 9 // 10
n = 0
i = 0
while n < big:
    # Half random (incompressible, like images), half text.
    if i % 2:
        data = rng.randbytes(1 << 20)
    else:
        data = (" ".join(rng.choice(words) for _ in range(200)) + "\n").encode() * 60
        data = data[: 1 << 20]
    with open(os.path.join(root, "attachments", "file-%04d.bin" % i), "wb") as f:
        f.write(data)
    n += len(data)
    i += 1
for j in range(2000):
    with open(os.path.join(root, "cache", "thumbs", "t%05d.png" % j), "wb") as f:
        f.write(rng.randbytes(4096))
PY
fi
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
  -n "kuv-br menu 2, existing data (safety backup + read-back)" --prepare "$reset_existing" "$restore"
echo
cat "$work/results.md"
echo "scratch folder: $work (remove it when done)"
