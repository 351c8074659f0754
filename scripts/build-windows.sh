#!/usr/bin/env bash
# Cross-compiles the Windows .exe with MinGW-w64: build-win/kuv-br.exe, statically linked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-win -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKUV_BR_TESTS=OFF
ninja -C build-win kuv-br kuv_probe
echo "Built $PWD/build-win/kuv-br.exe"
