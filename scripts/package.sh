#!/usr/bin/env bash
# Builds the release programs and writes the archives handed to users:
#   dist/kuv-br-<version>-windows-x64.zip     kuv-br-<version>/ with kuv-br.exe, 使用说明.txt, SHA256SUMS
#   dist/kuv-br-<version>-linux-x64.tar.gz    kuv-br-<version>/ with kuv-br, 使用说明.txt, SHA256SUMS
#   dist/SHA256SUMS                           over the two archives
# Reproducible: the same sources give the same bytes (fixed entry order, times, owners and
# modes; the time is SOURCE_DATE_EPOCH, else the last commit's).
#
#   scripts/package.sh [--linux-build DIR] [--windows-build DIR] [--out DIR]
# A build folder that is already configured is only brought up to date (a test can reuse the
# folders of test.sh); a missing one is configured as a Release build.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
linux_build="$repo/build-release"
windows_build="$repo/build-win"
out="$repo/dist"
while [[ $# -gt 0 ]]; do
  case $1 in
  --linux-build) linux_build=$(realpath -m "$2"); shift 2 ;;
  --windows-build) windows_build=$(realpath -m "$2"); shift 2 ;;
  --out) out=$(realpath -m "$2"); shift 2 ;;
  *) echo "usage: $0 [--linux-build DIR] [--windows-build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

"$repo/scripts/install-deps.sh"

if [[ ! -f $linux_build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
fi
if [[ ! -f $windows_build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
fi
ninja -C "$linux_build" kuv-br >/dev/null
ninja -C "$windows_build" kuv-br >/dev/null

version_of() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }
version=$(version_of "$linux_build")
if [[ -z $version || $version != "$(version_of "$windows_build")" ]]; then
  echo "The two builds disagree on the version (re-run cmake in both folders)." >&2
  exit 1
fi
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null || echo 1767225600)}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out"

# The Windows guide for Notepad: UTF-8 with a byte-order mark, CRLF line ends. The Linux
# tarball gets its own guide as it stands (UTF-8, LF).
guide="$stage/guide.txt"
printf '\xEF\xBB\xBF' >"$guide"
sed 's/\r$//; s/$/\r/' "$repo/docs/使用说明.txt" >>"$guide"

# Both archives unpack into one folder named for the version: "Extract here" in a download
# folder gives that folder, not three loose files.
top="kuv-br-$version"

# Windows.
win_name="kuv-br-$version-windows-x64"
mkdir -p "$stage/win/$top"
cp "$windows_build/kuv-br.exe" "$stage/win/$top/kuv-br.exe"
cp "$guide" "$stage/win/$top/使用说明.txt"
(cd "$stage/win/$top" && sha256sum kuv-br.exe 使用说明.txt >SHA256SUMS)
python3 - "$stage/win" "$top" "$out/$win_name.zip" "$epoch" <<'EOF'
import os, sys, time, zipfile
src, top, dest, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# ZIP keeps local times at two-second steps from 1980 on; the same instant on every machine.
stamp = time.gmtime(max(epoch, 315532800))[:6]
tmp = dest + ".tmp"
with zipfile.ZipFile(tmp, "w") as z:
    folder = zipfile.ZipInfo(top + "/", date_time=stamp)
    folder.create_system = 3
    folder.external_attr = (0o40755 << 16) | 0x10  # plus the MS-DOS "directory" attribute
    z.writestr(folder, b"")
    for name in sorted(os.listdir(os.path.join(src, top)), key=lambda n: n.encode("utf-8")):
        info = zipfile.ZipInfo(top + "/" + name, date_time=stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        # Made on Unix: Info-ZIP's unzip reads the UTF-8 name flag only then (for an MS-DOS
        # origin it decodes names as code page 437); Windows tools read the flag either way.
        info.create_system = 3
        mode = 0o100755 if name.endswith(".exe") else 0o100644
        info.external_attr = (mode << 16) | 0x20  # plus the MS-DOS "archive" attribute
        with open(os.path.join(src, top, name), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
os.replace(tmp, dest)
EOF

# Linux: the usual tarball with one top folder, and the Linux guide.
lin_name="kuv-br-$version-linux-x64"
mkdir -p "$stage/lin/$top"
strip -o "$stage/lin/$top/kuv-br" "$linux_build/kuv-br"
cp "$repo/docs/使用说明-Linux.txt" "$stage/lin/$top/使用说明.txt"
(cd "$stage/lin/$top" && sha256sum kuv-br 使用说明.txt >SHA256SUMS)
chmod 755 "$stage/lin/$top" "$stage/lin/$top/kuv-br"
chmod 644 "$stage/lin/$top/使用说明.txt" "$stage/lin/$top/SHA256SUMS"
LC_ALL=C tar -C "$stage/lin" --sort=name --format=gnu --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  -cf - "$top" | gzip -n -9 >"$out/$lin_name.tar.gz.tmp"
mv "$out/$lin_name.tar.gz.tmp" "$out/$lin_name.tar.gz"

(cd "$out" && sha256sum "$win_name.zip" "$lin_name.tar.gz" >SHA256SUMS)
echo "Wrote $out/$win_name.zip, $out/$lin_name.tar.gz and $out/SHA256SUMS"
