#!/usr/bin/env bash
# Installs everything Kelvo needs to build, run and test. Safe to run again:
# it only asks apt for what is missing and runs npm ci only when the lock changed.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev nlohmann-json3-dev libbrotli-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxtst-dev libxi-dev libsecret-1-dev zlib1g-dev libglib2.0-bin
  xvfb xauth openbox trayer xdotool xclip x11-utils x11-xkb-utils dbus dbus-x11 iproute2 procps
  gnome-keyring libsecret-tools
  python3 chromium fonts-noto-color-emoji
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Several checkouts may set up at once: wait for the package lock instead of failing.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -q
  $SUDO apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# The machine's Node.js ships its own npm; Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q nodejs npm
fi

if [ -f "$top/web/package-lock.json" ]; then
  stamp="$top/web/node_modules/.kelvo-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$top/web/package-lock.json" "$stamp"; then
    (cd "$top/web" && npm ci --no-audit --no-fund)
    cp "$top/web/package-lock.json" "$stamp"
  fi
fi
