#!/usr/bin/env bash
# Times verification (menu choice 3: every entry inflated, CRC-32 checked and SHA-256 hashed)
# against `unzip -t` and `7z t` (inflate and CRC-32 only) on one large archive.
#
#   bench/verify_bench.sh [ARCHIVE.zip]
#
# Without an argument it builds its own data set (about 320 MB: a large database-like file,
# incompressible attachments, thousands of small text files) and packs it with `zip -5`,
# together with a correct manifest.json. Pass the writer benchmark's archive to time that one.
# KUV_BR_BIN selects the binary (default: build-release/kuv-br, built here if missing);
# KUV_BR_BASE_BIN, when set, adds a second binary (an earlier build) to the same runs, so the
# two are timed in turn under the same load. Peak memory of each is printed first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${KUV_BENCH_DIR:-/tmp/kuv-verify-bench}
bin=${KUV_BR_BIN:-$here/build-release/kuv-br}
seven=$(command -v 7z || command -v 7zz || command -v 7za)

if [[ ! -x $bin ]]; then
  cmake -S "$here" -B "$here/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
  ninja -C "$here/build-release" kuv-br >/dev/null
fi

mkdir -p "$work/run/澄川看板备份还原/备份目录"
archive=$work/run/澄川看板备份还原/备份目录/bench.zip
if [[ $# -ge 1 ]]; then
  cp "$1" "$archive"
elif [[ ! -f $archive ]]; then
  python3 - "$work/src" <<'PY'
import hashlib, json, os, random, sys
root = sys.argv[1]
rnd = random.Random(1)
files = {}
def put(rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
    files["data/" + rel] = data
# A database-like file: 4 KiB pages of repetitive records with some noise, about 3:1.
page = bytearray()
pages = []
for i in range(48000):
    rec = b"".join(b"row%07d|name-%05d|status=%s|" % (i * 40 + k, rnd.randrange(99999), rnd.choice([b"open", b"done"])) for k in range(40))
    pages.append((rec + os.urandom(600))[:4096].ljust(4096, b"\0"))
put("kuv.db", b"SQLite format 3\0" + b"".join(pages))
for k in range(3):
    put("attachments/blob%d.bin" % k, os.urandom(40 << 20))
for k in range(4000):
    put("notes/%02d/note%05d.txt" % (k % 50, k), (b"note %d: " % k) + b"lorem ipsum dolor sit amet " * rnd.randrange(20, 120))
m = {"version": 1, "tool": "kuv-backup", "createdAt": "2024-01-01 00:00:00", "encrypted": False,
     "sourceDirName": "kuv-desktop", "sourceDataDir": root,
     "files": [{"path": p, "size": len(b), "sha256": hashlib.sha256(b).hexdigest()} for p, b in sorted(files.items())],
     "dirs": None}
with open(os.path.join(os.path.dirname(root), "manifest.json"), "w") as f:
    json.dump(m, f, indent=2)
PY
  mkdir -p "$work/pack"
  rm -rf "$work/pack/data" && mv "$work/src" "$work/pack/data" && mv "$work/manifest.json" "$work/pack/"
  (cd "$work/pack" && zip -q -5 -r -X -D "$archive" data manifest.json)
  rm -rf "$work/pack"
fi

ls -l "$archive"
cd "$work/run"
# The tool would stop to warn about running inside the temporary directory.
export TMPDIR=$work/elsewhere
printf '3\n1\n0\n' | "$bin" | grep -E '校验通过|校验未通过|✗' # the archive must pass before it is timed
base=()
for b in "$bin" ${KUV_BR_BASE_BIN:+"$KUV_BR_BASE_BIN"}; do
  printf '3\n1\n0\n' | /usr/bin/time -f "$b: peak memory %M KiB" "$b" >/dev/null
done
if [[ -n ${KUV_BR_BASE_BIN:-} ]]; then
  base=(-n 'kuv-br (base)' "printf '3\\n1\\n0\\n' | '$KUV_BR_BASE_BIN' >/dev/null")
fi
uptime
hyperfine --warmup 1 --runs "${KUV_BENCH_RUNS:-5}" \
  -n kuv-br "printf '3\\n1\\n0\\n' | '$bin' >/dev/null" \
  "${base[@]}" \
  -n 'unzip -t' "unzip -tqq '$archive'" \
  -n '7z t' "'$seven' t -bso0 -bsp0 '$archive'"
uptime
