#!/usr/bin/env bash
# Installs what Kelvo needs on Debian 12: with --run only what building and
# running it take (scripts/run.sh), else also what the tests use
# (scripts/test.sh). Safe to run again: it only asks apt for what is missing
# and runs npm ci only when the lock changed.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxi-dev libsecret-1-dev zlib1g-dev
)
if [ "${1:-}" != --run ]; then
  PACKAGES+=(
    git libglib2.0-bin
    xvfb xauth openbox trayer xdotool xclip x11-utils x11-xkb-utils dbus dbus-x11 iproute2 procps
    gnome-keyring libsecret-tools weston gdb xterm sakura
    python3 chromium fonts-noto-color-emoji
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Several checkouts may set up at once: wait for the package lock instead of failing.
lock=(-o DPkg::Lock::Timeout=600)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get "${lock[@]}" update -q
  $SUDO apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# A Node.js that ships its own npm (not Debian's) would conflict with Debian's npm.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get "${lock[@]}" install -y -q nodejs npm
fi
exec bash "$top/scripts/setup-web.sh"
