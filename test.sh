#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   unit tests (AddressSanitizer + UBSan build, and the threaded ones again under ThreadSanitizer),
#   the end-to-end suite against the Linux binary
#   and against the Windows .exe under Wine, and each fuzz target for about a minute.
# Goes on after a failing step and exits non-zero if any step failed.
set -uo pipefail
cd "$(dirname "$0")"
repo=$PWD
fuzz_seconds=${KUV_BR_FUZZ_SECONDS:-60}
# The format check (scripts/check-format.sh); KUV_BR_CHECK_FORMAT=0 skips it while a change is
# still in progress.
check_format=${KUV_BR_CHECK_FORMAT:-1}

scripts/install-deps.sh || exit 1

failed=()
step() {
  local name=$1
  shift
  echo
  echo "=== $name"
  if "$@"; then
    echo "=== $name: ok"
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

build_linux() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug && ninja -C build
}
build_asan() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUV_BR_SANITIZE=ON &&
    ninja -C build-asan kuv_unit_tests
}
build_tsan() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUV_BR_TSAN=ON &&
    ninja -C build-tsan kuv_unit_tests
}
fuzz_sources() {
  compgen -G "fuzz/*_fuzz.cpp" || true
}
build_fuzz() {
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DKUV_BR_FUZZ=ON -DKUV_BR_SANITIZE=ON -DKUV_BR_TESTS=OFF &&
    ninja -C build-fuzz
}
unit_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build-asan/kuv_unit_tests
}
# Every suite that starts threads; the single-threaded ones (path rules, manifest text, formatting,
# ...) would only spend minutes ThreadSanitizer has nothing to look at in.
tsan_suites='OrderedPool*:PulledInOrder*:Pool*:ThreadGroup*:Workers*:ForEachOrdered*:EntryDigests*:VerifyZipFile*:ParallelBackup*:CreateBackupZip*:RestoreTransaction*:CrashConsistency*:RestoreEntryCap*:Sha256File*:-*.Slow*:*ExactlyTheLimit*'
unit_tests_tsan() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/kuv_unit_tests --gtest_filter="$tsan_suites"
}
e2e_linux() {
  KUV_BR_TARGET=linux KUV_BR_BIN="$repo/build/kuv-br" python3 -m unittest discover -s tests/e2e -v
}
e2e_wine() {
  KUV_BR_TARGET=wine KUV_BR_BIN="$repo/build-win/kuv-br.exe" python3 -m unittest discover -s tests/e2e -v
}
run_fuzzers() {
  local status=0 src name corpus
  for src in $(fuzz_sources); do
    name=$(basename "$src" .cpp)
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    local seeds=()
    [[ -d "fuzz/corpus/$name" ]] && seeds=("fuzz/corpus/$name")
    echo "--- $name for ${fuzz_seconds}s"
    # New inputs go to the build folder; the committed seeds are only read.
    if ! "build-fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" "$corpus" "${seeds[@]}" </dev/null; then
      echo "--- $name FAILED (crash input under build-fuzz/$name-*)"
      status=1
    fi
  done
  return $status
}

if [[ $check_format == 1 ]]; then
  step "format (clang-format-19)" scripts/check-format.sh
fi
step "build Linux (Debug)" build_linux
step "build unit tests (ASan/UBSan)" build_asan
step "build unit tests (ThreadSanitizer)" build_tsan
step "build Windows .exe" scripts/build-windows.sh
if [[ -n "$(fuzz_sources)" ]]; then
  step "build fuzz targets (clang-19)" build_fuzz
fi

step "unit tests (ASan/UBSan)" unit_tests
step "unit tests (ThreadSanitizer)" unit_tests_tsan
step "end-to-end (Linux)" e2e_linux
step "end-to-end (Windows .exe under Wine)" e2e_wine
if [[ -n "$(fuzz_sources)" ]]; then
  step "fuzz (${fuzz_seconds}s per target)" run_fuzzers
fi

echo
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
