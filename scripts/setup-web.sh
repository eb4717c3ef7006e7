#!/usr/bin/env bash
# The pages' tools: a Node.js that runs them and the locked npm packages.
# Vite and its Svelte plugin need Node.js ^20.19 or >= 22.12; where the
# system's does not fit (Debian 12's is 18), the Node.js below comes from the npm
# registry into web/.node, which the scripts and the build then use.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$top/scripts/common.sh"
own="$top/web/.node"
version=22.24.0

fits() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit((a === 20 && b >= 19) || (a === 22 && b >= 12) || a > 22 ? 0 : 1)' 2>/dev/null
}

if [ ! -x "$own/bin/node" ] && ! fits node; then
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) fail "the npm registry has no Node.js $version for $(uname -m)" "install Node.js 20.19 or 22.12 or later yourself (first on the PATH)" ;;
  esac
  echo "setup: Node.js $(node --version 2>/dev/null || echo "(none)") cannot run the pages' build tools; fetching $version"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  # npm's errors stay on stderr; stdout only names the file.
  (cd "$tmp" && trust_system_authorities && npm pack --loglevel=error "node-linux-$arch@$version" >/dev/null) ||
    fail "fetching Node.js $version (node-linux-$arch) from the npm registry failed (see above)" "check the network and npm's registry and proxy settings (npm config list)"
  mkdir -p "$tmp/node"
  tar -xzf "$tmp"/node-linux-*.tgz -C "$tmp/node" --strip-components=1 package/bin/node ||
    fail "the fetched Node.js $version could not be unpacked (see above)" "check the free space in ${TMPDIR:-/tmp}"
  fits "$tmp/node/bin/node" || fail "the fetched Node.js $version does not run here" "check that ${TMPDIR:-/tmp} allows programs to run"
  rm -rf "$own"
  mv "$tmp/node" "$own"
fi
use_own_node

if [ -f "$top/web/package-lock.json" ]; then
  stamp="$top/web/node_modules/.kelvo-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$top/web/package-lock.json" "$stamp"; then
    (cd "$top/web" && npm ci --no-audit --no-fund) ||
      fail "npm ci in web/ failed (see above)" "check the network and npm's registry and proxy settings (npm config list)"
    cp "$top/web/package-lock.json" "$stamp"
  fi
fi
