#!/usr/bin/env bash
# Sets everything up, builds Kelvo and starts it on the current X display.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/setup.sh"
build="${KELVO_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kelvo
exec "$build/src/shell/kelvo" "$@"
