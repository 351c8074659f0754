#!/usr/bin/env bash
# Installs what the build lacks, builds a release binary and starts the tool in the folder
# this script was called from, with the terminal's input attached.
set -euo pipefail
here=$PWD
repo="$(cd "$(dirname "$0")" && pwd)"
"$repo/scripts/install-deps.sh" --build
cmake -S "$repo" -B "$repo/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=OFF >/dev/null
ninja -C "$repo/build-release" kuv-br >/dev/null
cd "$here"
exec "$repo/build-release/kuv-br"
