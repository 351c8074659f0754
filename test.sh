#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test. Each build is there
# for a test that runs on it:
#   build-release  Release, as users get it: the end-to-end suite runs against its kuv-br, and
#                  the unit tests named Slow* (4 GiB of data and the like) run here, once, where
#                  they are cheapest
#   build-asan     Debug with AddressSanitizer and UBSan: every other unit test
#   build-tsan     ThreadSanitizer: every unit test but the slow ones, since any of them may start
#                  a thread through the code it calls
#   build-win      the Release .exe: the end-to-end suite again under Wine
#   build-fuzz     libFuzzer targets: the committed corpus replayed, then a fixed number of new
#                  inputs from a fixed seed, so the outcome does not depend on chance
# Goes on after a failing step and exits non-zero if any step failed. Each step's wall time is
# printed with its result. The three unit-test runs go side by side (see together), the
# end-to-end suites one after the other, since some of them time a signal against the tool's work.
#
# Variables:
#   KUV_BR_CHECK_FORMAT=0   skips the format check while a change is still in progress
#   KUV_BR_FUZZ_RUNS=N      new inputs per fuzz target (default 50000)
#   KUV_BR_FUZZ_SECONDS=S   fuzz each target for S seconds instead, from a seed of the clock: a
#                           longer search by hand, whose outcome depends on chance
set -uo pipefail
cd "$(dirname "$0")"
repo=$PWD
fuzz_runs=${KUV_BR_FUZZ_RUNS:-50000}
fuzz_seconds=${KUV_BR_FUZZ_SECONDS:-}
check_format=${KUV_BR_CHECK_FORMAT:-1}

scripts/install-deps.sh || exit 1

failed=()
step() {
  local name=$1
  shift
  echo
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

# Steps that share nothing (each its own build, its own temporary folders, no real process list)
# run at the same time, each into a log of its own; the logs are then printed whole, one after
# the other, with each step's result and wall time, as if the steps had run in turn.
together() {
  local names=() funcs=() pids=() i
  while [[ $# -gt 0 ]]; do
    names+=("$1")
    funcs+=("$2")
    shift 2
  done
  mkdir -p build-logs
  for i in "${!names[@]}"; do
    (
      start=$SECONDS
      "${funcs[$i]}" >"build-logs/together-$i.log" 2>&1
      status=$?
      echo $((SECONDS - start)) >"build-logs/together-$i.time"
      exit $status
    ) &
    pids+=($!)
  done
  for i in "${!names[@]}"; do
    local status=0
    wait "${pids[$i]}" || status=$?
    echo
    echo "=== ${names[$i]}"
    cat "build-logs/together-$i.log"
    local took
    took=$(cat "build-logs/together-$i.time" 2>/dev/null || echo "?")
    if [[ $status == 0 ]]; then
      echo "=== ${names[$i]}: ok ($took s, alongside the others of its group)"
    else
      echo "=== ${names[$i]}: FAILED ($took s, alongside the others of its group)"
      failed+=("${names[$i]}")
    fi
  done
}

build_release() {
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BR_TESTS=ON && ninja -C build-release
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

# A unit test whose name starts with "Slow" runs only in the Release build.
slow_filter='*.Slow*'
unit_tests_slow() {
  build-release/kuv_unit_tests --gtest_filter="$slow_filter"
}
unit_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 build-asan/kuv_unit_tests \
    --gtest_filter="-$slow_filter"
}
# ThreadSanitizer gets every test but the slow ones: a suite that starts threads, directly or
# through the code it calls, cannot be left out by forgetting to list it.
unit_tests_tsan() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/kuv_unit_tests \
    --gtest_filter="-$slow_filter"
}
e2e_linux() {
  KUV_BR_TARGET=linux KUV_BR_BIN="$repo/build-release/kuv-br" python3 -m unittest discover -s tests/e2e -v
}
# Under Wine a process start now and then fails inside Wine itself ("tasklist: Internal error."),
# which the tool rightly reports as a failure. A failed case is run once more, alone, only when
# its report carries such a known signature of Wine's (tests/e2e/wine_failures.py); any other
# failure fails the step at once, so an intermittent fault of the .exe is never passed on a
# second try. The step says which cases it took twice.
e2e_wine() {
  local log=build-logs/e2e-wine.log
  mkdir -p build-logs
  KUV_BR_TARGET=wine KUV_BR_BIN="$repo/build-win/kuv-br.exe" python3 -m unittest discover -s tests/e2e -v \
    2>&1 | tee "$log"
  [[ ${PIPESTATUS[0]} == 0 ]] && return 0
  local listed ids
  listed=$(python3 tests/e2e/wine_failures.py "$log") || return 1
  mapfile -t ids <<<"$listed"
  echo "--- failed inside Wine (a known signature); once more, alone: ${ids[*]}"
  (cd tests/e2e && KUV_BR_TARGET=wine KUV_BR_BIN="$repo/build-win/kuv-br.exe" python3 -m unittest -v "${ids[@]}") ||
    return 1
  echo "--- passed on the second run (a failure of Wine's, not of the tool): ${ids[*]}"
}
run_fuzzers() {
  local status=0 src name scratch
  for src in $(fuzz_sources); do
    name=$(basename "$src" .cpp)
    local seeds=()
    if [[ -d "fuzz/corpus/$name" ]]; then
      mapfile -t seeds < <(find "fuzz/corpus/$name" -type f | LC_ALL=C sort)
    fi
    # Every committed input once, in a fixed order: a fault that one of them shows always shows.
    if [[ ${#seeds[@]} -gt 0 ]]; then
      echo "--- $name: ${#seeds[@]} committed inputs"
      if ! "build-fuzz/$name" -timeout=25 -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$name-" \
        "${seeds[@]}" </dev/null >"build-fuzz/$name-replay.log" 2>&1; then
        tail -n 40 "build-fuzz/$name-replay.log"
        echo "--- $name FAILED on a committed input (build-fuzz/$name-replay.log)"
        status=1
        continue
      fi
    fi
    # New inputs grow from the committed ones in a folder that starts empty each time, so a
    # pass never depends on what an earlier one found; the committed seeds are only read.
    scratch="build-fuzz/corpus/$name"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    local budget=(-seed=1 -runs="$fuzz_runs")
    [[ -n $fuzz_seconds ]] && budget=(-seed=0 -max_total_time="$fuzz_seconds")
    echo "--- $name: ${budget[*]}"
    if ! "build-fuzz/$name" "${budget[@]}" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$name-" "$scratch" ${seeds:+"fuzz/corpus/$name"} </dev/null \
      >"build-fuzz/$name-fuzz.log" 2>&1; then
      tail -n 40 "build-fuzz/$name-fuzz.log"
      echo "--- $name FAILED (crash input under build-fuzz/$name-*)"
      status=1
    else
      grep -E '^stat::number_of_executed_units|^Done ' "build-fuzz/$name-fuzz.log" || true
    fi
  done
  return $status
}

if [[ $check_format == 1 ]]; then
  step "format (clang-format-19) and includes" scripts/check-format.sh
fi
step "design document against the code" python3 scripts/check_design.py
step "build Linux (Release, with the unit tests)" build_release
step "build unit tests (ASan/UBSan)" build_asan
step "build unit tests (ThreadSanitizer)" build_tsan
step "build Windows .exe (Release)" scripts/build-windows.sh
if [[ -n "$(fuzz_sources)" ]]; then
  step "build fuzz targets (clang-19)" build_fuzz
fi

together "unit tests (ASan/UBSan)" unit_tests \
  "unit tests (ThreadSanitizer)" unit_tests_tsan \
  "slow unit tests (Release)" unit_tests_slow
step "end-to-end (Linux, Release)" e2e_linux
step "end-to-end (Windows .exe under Wine)" e2e_wine
if [[ -n "$(fuzz_sources)" ]]; then
  step "fuzz (committed corpus, then ${fuzz_seconds:+${fuzz_seconds}s}${fuzz_seconds:-${fuzz_runs} runs} per target)" run_fuzzers
fi

echo
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All tests passed."
