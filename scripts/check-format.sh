#!/usr/bin/env bash
# Fails when a C++ file under src, tests, bench or fuzz is not as clang-format-19 would write it
# (the style is .clang-format at the root), or when an include climbs out of its folder. Lists the
# files; `--fix` rewrites the formatting in place (the includes are left to the reader).
#
# The layers are enforced by the build: a layer compiles against a folder holding links to its
# own headers only. A quoted include is looked up beside the including file first, though, so
# `#include "../console/prompt.h"` in hostenv/ would reach a header of another layer past that
# folder; an absolute path would too. Neither has a place in this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format-19 -i "${files[@]}"
  exit 0
fi
status=0
if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](/|([^">]*/)?\.\.(/|[">]))' "${files[@]}"; then
  echo "An include above names a path outside the layer's own headers (a \"..\" element or an" >&2
  echo "absolute path): include the lower layer's header by its layer name, as \"platform/fs.h\"." >&2
  status=1
fi
clang-format-19 --dry-run -Werror "${files[@]}" || status=1
exit $status
