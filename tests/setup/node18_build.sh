#!/usr/bin/env bash
# The set-up and the pages' build on a machine whose Node.js is Debian 12's
# (18.20): a copy of the checkout is set up and its pages built with that
# Node.js first on the PATH; then the pages' suite runs under the Node.js the
# set-up fetched, which also has to trust the OpenSSL store.
# Usage: node18_build.sh <scratch folder>
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
old="$work/node-18"
case "$(uname -m)" in x86_64) arch=x64 ;; aarch64) arch=arm64 ;; *) echo "no Node.js 18 for $(uname -m)"; exit 1 ;; esac
if [ ! -x "$old/bin/node" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --loglevel=error "node-linux-$arch@18.20.4" >/dev/null) ||
    { echo "fetching Node.js 18.20.4 from the npm registry failed (see above); check the network, then run bash scripts/test.sh again"; exit 1; }
  mkdir -p "$old"
  tar -xzf "$tmp"/node-linux-*.tgz -C "$old" --strip-components=1 package/bin/node
  rm -rf "$tmp"
fi
export PATH="$old/bin:$PATH"
echo "the system's Node.js: $(node --version)"
[ "$(node --version)" = v18.20.4 ]

copy="$work/checkout"
rm -rf "$copy"
mkdir -p "$copy"
tar -C "$top" --exclude=./.git --exclude=./build --exclude='./build-*' \
  --exclude=./web/node_modules --exclude=./web/.node -cf - . | tar -C "$copy" -xf -
bash "$copy/scripts/setup.sh" --run
cmake -S "$copy" -B "$copy/build" -G Ninja >/dev/null
cmake --build "$copy/build" --target kelvo_web_dist
for page in index.html overlay.html; do test -s "$copy/build/web-dist/$page"; done
node_used="$(sed -n 's/^KELVO_NODE:[A-Z]*=//p' "$copy/build/CMakeCache.txt")"
echo "the pages were built with $node_used $("$node_used" --version)"
[ -x "$copy/web/.node/bin/node" ]
bash "$top/tests/setup/system_ca.sh" "$copy"
(top="$copy" && . "$copy/scripts/common.sh" && use_own_node &&
 echo "the pages' suite under $(command -v node) $(node --version)" &&
 cd "$copy/web" && KELVO_WEB_DIST="$copy/build/web-dist" npm test --silent)
rm -rf "$copy"
