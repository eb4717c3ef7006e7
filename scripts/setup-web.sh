#!/usr/bin/env bash
# The pages' tools: a Node.js that runs them and the locked npm packages.
# Vite and its Svelte plugin need Node.js ^20.19 or >= 22.12; where the
# system's does not fit (Debian 12's is 18), the Node.js below comes from the npm
# registry into web/.node, which the scripts and the build then use.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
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
    *) echo "setup: no Node.js $version for $(uname -m) on the npm registry" >&2; exit 1 ;;
  esac
  echo "setup: Node.js $(node --version 2>/dev/null || echo "(none)") cannot run the pages' build tools; fetching $version"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "node-linux-$arch@$version" >/dev/null)
  mkdir -p "$tmp/node"
  tar -xzf "$tmp"/node-linux-*.tgz -C "$tmp/node" --strip-components=1 package/bin/node
  fits "$tmp/node/bin/node"
  rm -rf "$own"
  mv "$tmp/node" "$own"
fi
[ -x "$own/bin/node" ] && export PATH="$own/bin:$PATH"

if [ -f "$top/web/package-lock.json" ]; then
  stamp="$top/web/node_modules/.kelvo-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$top/web/package-lock.json" "$stamp"; then
    (cd "$top/web" && npm ci --no-audit --no-fund)
    cp "$top/web/package-lock.json" "$stamp"
  fi
fi
