#!/usr/bin/env bash
# Installs, with one apt-get line, every Debian package the build, the tests, the Wine runs,
# the fuzzers and the benchmarks need, but only when one of them is missing. As root it runs
# the line; otherwise it prints the line to run and fails.
#   scripts/install-deps.sh           everything
#   scripts/install-deps.sh --build   only what the Linux build of the tool needs (run.sh)
set -euo pipefail

# package:probe — the probe is a command that must be on PATH or a file that must exist.
# Probing files rather than package status lets equivalents installed another way count
# (npm, for instance, also comes with the nodejs packages of other repositories).
needs=(
  "cmake:cmake"
  "ninja-build:ninja"
  "g++:g++"
  "zlib1g-dev:/usr/include/zlib.h"
  "libsqlite3-dev:/usr/include/sqlite3.h"
  "libssl-dev:/usr/include/openssl/evp.h"
  "rapidjson-dev:/usr/include/rapidjson/reader.h"
)
if [[ ${1:-} != --build ]]; then
  needs+=(
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "python3:python3"
  "zip:zip"
  "unzip:unzip"
  "7zip:7zz"
  "libarchive-tools:bsdtar"
  "sqlite3:sqlite3"
  "g++-mingw-w64-x86-64-posix:x86_64-w64-mingw32-g++-posix"
  "gcc-mingw-w64-x86-64-posix:x86_64-w64-mingw32-gcc-posix"
  "libz-mingw-w64-dev:/usr/x86_64-w64-mingw32/lib/libz.a"
  "ca-certificates:/etc/ssl/certs/ca-certificates.crt"
  "npm:npm"
  "wine:wine"
  "wine64:/usr/lib/wine/wine64"
  "clang-19:clang++-19"
  "clang-format-19:clang-format-19"
  "libclang-rt-19-dev:/usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a"
  "hyperfine:hyperfine"
  "pigz:pigz"
  "python3-pefile:/usr/lib/python3/dist-packages/pefile.py"
  "python3-pyte:/usr/lib/python3/dist-packages/pyte/__init__.py"
  "dosfstools:/usr/sbin/mkfs.vfat"
  "unicode-data:/usr/share/unicode/UnicodeData.txt"
  )
fi

missing=()
for entry in "${needs[@]}"; do
  pkg=${entry%%:*}
  probe=${entry#*:}
  if [[ $probe == /* ]]; then
    [[ -e $probe ]] && continue
  else
    command -v "$probe" >/dev/null 2>&1 && continue
  fi
  missing+=("$pkg")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

line="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:" >&2
  echo "  $line" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
eval "$line" </dev/null
