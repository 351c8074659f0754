#!/usr/bin/env bash
# Fails when a C++ file under src, tests, bench or fuzz is not as clang-format-19 would write it
# (the style is .clang-format at the root). Lists the files; `--fix` rewrites them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format-19 -i "${files[@]}"
  exit 0
fi
clang-format-19 --dry-run -Werror "${files[@]}"
