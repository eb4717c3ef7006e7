#!/usr/bin/env bash
# Installs what building and running Kelvo take, builds it and starts it on
# the current X display (XWayland in a Wayland session).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$top/scripts/setup.sh" --run
. "$top/scripts/common.sh"
use_own_node
build="${KELVO_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kelvo
exec "$build/src/app/kelvo" "$@"
