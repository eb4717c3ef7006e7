#!/usr/bin/env bash
# Installs what Kelvo needs on Debian 12: with --run only what building and
# running it take (scripts/run.sh), else also what the tests use
# (scripts/test.sh). Safe to run again: it only asks apt for what is missing
# and runs npm ci only when the lock changed.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export KELVO_SETUP_MODE="${1:-}"
. "$top/scripts/common.sh"

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxi-dev libxrandr-dev libsecret-1-dev zlib1g-dev
  ca-certificates
  # What the eyes need: GTK's SVG loader (its theme's icons: check marks, menu
  # arrows), emoji (prompt titles, the language list) and Chinese glyphs.
  librsvg2-common fonts-noto-color-emoji fonts-wqy-microhei
)
if [ "${1:-}" != --run ]; then
  PACKAGES+=(
    uidmap
    git libglib2.0-bin
    xvfb xauth openbox trayer xdotool xclip x11-utils x11-xkb-utils dbus dbus-x11 iproute2 procps
    gnome-keyring libsecret-tools weston gdb xterm sakura
    x11-xserver-utils i3-wm fluxbox picom xfwm4 xfconf
    python3 chromium fonts-noto-color-emoji
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  case " ${missing[*]} " in *" $p "*) continue ;; esac  # named in both sets
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A Node.js that ships its own npm (not Debian's) would conflict with Debian's npm.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
export DEBIAN_FRONTEND=noninteractive
# Several checkouts may set up at once: wait for the package lock instead of failing.
lock=(-o DPkg::Lock::Timeout=600)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
      fail "installing ${missing[*]} needs root, and sudo is not installed" "install sudo and add yourself to the sudo group, or log in as root"
    SUDO="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get "${lock[@]}" update -q ||
    fail "apt-get update failed (see above)" "check the network and the package sources (/etc/apt/sources.list*)"
  $SUDO apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}" ||
    fail "apt-get could not install ${missing[*]} (see above)" "check the network, the package sources and that no other apt is stuck"
fi
exec bash "$top/scripts/setup-web.sh"
