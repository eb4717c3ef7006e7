#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the native suite (ctest,
# whole-program tests under their own Xvfb) and the pages' suite (node).
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
bash scripts/setup.sh || exit 1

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

# One closing line over both suites.
c_total=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\2/p' "$logs/ctest.txt" | tail -1)
c_failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of.*/\1/p' "$logs/ctest.txt" | tail -1)
n_pass=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$logs/node.txt" | tail -1)
n_fail=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$logs/node.txt" | tail -1)
c_total=${c_total:-0}; c_failed=${c_failed:-0}; n_pass=${n_pass:-0}; n_fail=${n_fail:-0}
passed=$(( c_total - c_failed + n_pass ))
failed=$(( c_failed + n_fail ))
rm -rf "$logs"
echo "tests: $passed passed, $failed failed"
[ "$native" = 0 ] && [ "$pages" = 0 ] && [ "$failed" = 0 ]
