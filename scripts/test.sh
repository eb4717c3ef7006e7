#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the native suite (ctest,
# whole-program tests under their own Xvfb), the pages' suite (node) and a short
# run of each fuzz target.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
bash scripts/setup.sh || exit 1
# The Node.js the set-up fetched where the system's is too old.
. scripts/common.sh
use_own_node

build="${KELVO_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -G Ninja >/dev/null || exit 1
cmake --build "$build" || exit 1

logs="$(mktemp -d)"
jobs="$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$jobs" 2>&1 | tee "$logs/ctest.txt"
native=${PIPESTATUS[0]}
# The browser tests open the same built pages that are compiled in.
(cd web && KELVO_WEB_DIST="$build/web-dist" npm test --silent) 2>&1 | tee "$logs/node.txt"
pages=${PIPESTATUS[0]}
# The set-up and the pages' build where the system's Node.js is 18 (Debian 12's).
bash tests/setup/node18_build.sh "$build/node18" >"$logs/node18.txt" 2>&1; node18=$?
if [ "$node18" = 0 ]; then echo "setup: the pages built where Node.js is 18, and their tests passed under the Node.js it fetched"
else echo "setup: the pages did not build or their tests failed where Node.js is 18:"; tail -40 "$logs/node18.txt"; fi

# Fuzz targets, in a clang build of their own: a few seconds each from the seeds, with a
# fixed seed; a crash or sanitizer report fails the run and counts as a failed test.
f_pass=0; f_fail=0
fuzz_build="${KELVO_FUZZ_BUILD_DIR:-$top/build-fuzz}"
fuzz_seconds="${KELVO_FUZZ_SECONDS:-5}"
if CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DKELVO_FUZZ=ON >/dev/null &&
   cmake --build "$fuzz_build" --target fuzz_targets >"$logs/fuzz-build.txt" 2>&1; then
  for corpus in "$top"/tests/fuzz/corpus/*/; do
    target=$(basename "$corpus")
    mkdir -p "$logs/$target"
    # New inputs go to a scratch folder; the seeds stay as they are.
    ("$fuzz_build/tests/fuzz/$target" -seed=1 -max_total_time="$fuzz_seconds" -print_final_stats=1 \
       -artifact_prefix="$logs/$target-" "$logs/$target" "$corpus" >"$logs/$target.txt" 2>&1
     echo $? >"$logs/$target.rc") &
  done
  wait
  for corpus in "$top"/tests/fuzz/corpus/*/; do
    target=$(basename "$corpus")
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1/p' "$logs/$target.txt" | tail -1)
    if [ "$(cat "$logs/$target.rc")" = 0 ]; then
      f_pass=$((f_pass + 1)); echo "fuzz: $target: ${runs:-0} runs, nothing found"
    else
      f_fail=$((f_fail + 1)); echo "fuzz: $target FAILED after ${runs:-?} runs:"; tail -40 "$logs/$target.txt"
    fi
  done
else
  f_fail=$((f_fail + 1)); echo "fuzz: the fuzz targets did not build"; tail -40 "$logs/fuzz-build.txt" 2>/dev/null
fi

# The native suite once more, whole-program tests included, in a build with the address and
# undefined-behaviour sanitizers: a report ends the process with an error and fails its test.
# (Leaks are not looked for: the toolkit keeps its allocations until the process ends.)
s_total=0; s_failed=0
san_build="${KELVO_SANITIZE_BUILD_DIR:-$top/build-sanitize}"
# (Test lists are read when ctest runs: listing them at build time can outlast its limit under ASan.)
if cmake -S "$top" -B "$san_build" -G Ninja -DKELVO_SANITIZE=ON -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null &&
   cmake --build "$san_build" >"$logs/sanitize-build.txt" 2>&1; then
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    ctest --test-dir "$san_build" --output-on-failure -j "$jobs" 2>&1 | tee "$logs/sanitize.txt"
  s_total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$logs/sanitize.txt" | tail -1)
  s_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$logs/sanitize.txt" | tail -1)
  s_total=${s_total:-0}; s_failed=${s_failed:-1}
else
  s_failed=1; echo "sanitize: the sanitizer build failed"; tail -40 "$logs/sanitize-build.txt"
fi

# One closing line over all suites.
c_total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$logs/ctest.txt" | tail -1)
c_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$logs/ctest.txt" | tail -1)
n_pass=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$logs/node.txt" | tail -1)
n_fail=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$logs/node.txt" | tail -1)
c_total=${c_total:-0}; c_failed=${c_failed:-0}; n_pass=${n_pass:-0}; n_fail=${n_fail:-0}
passed=$(( c_total - c_failed + n_pass + f_pass + (node18 == 0) + s_total - s_failed ))
failed=$(( c_failed + n_fail + f_fail + (node18 != 0) + s_failed ))
rm -rf "$logs"
echo "tests: $passed passed, $failed failed"
[ "$native" = 0 ] && [ "$pages" = 0 ] && [ "$failed" = 0 ]
