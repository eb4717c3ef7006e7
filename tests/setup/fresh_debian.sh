#!/usr/bin/env bash
# The README's two commands as a newcomer meets them: a fresh debootstrap of
# Debian 12 with only git and sudo added, a user with sudo rights and a clone
# of this checkout's HEAD. The tree is entered in a mount namespace of its own
# through pivot_root (not chroot, so the tests' user namespaces work inside);
# it shares this machine's network. Run as root; not part of CI. Prints the
# time, the packages and the closing line of each command.
# Usage: fresh_debian.sh <tree folder> [--ca <file>]... [--run-only]
#   --ca       adds an authority to the tree's store as an administrator would
#              (the one of a proxy this machine goes through, say)
#   --run-only runs bash scripts/run.sh only
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ "$(id -u)" = 0 ] || { echo "fresh_debian.sh: run it as root"; exit 1; }
tree="$(mkdir -p "$1" && cd "$1" && pwd)"; shift
cas=(); commands=(run test)
while [ $# -gt 0 ]; do
  case "$1" in
    --ca) cas+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"); shift 2 ;;
    --run-only) commands=(run); shift ;;
    *) echo "fresh_debian.sh: unknown option $1"; exit 1 ;;
  esac
done
command -v debootstrap >/dev/null || { echo "fresh_debian.sh: debootstrap is missing (apt-get install debootstrap)"; exit 1; }

if [ ! -x "$tree/usr/bin/apt-get" ]; then
  start=$(date +%s)
  debootstrap bookworm "$tree" "${KELVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
  echo "fresh: debootstrap took $(( $(date +%s) - start )) s"
fi
git -C "$top" bundle create "$tree/tmp/kelvo.bundle" HEAD
chmod 0644 "$tree/tmp/kelvo.bundle"
mkdir -p "$tree/tmp/cas"
for ca in "${cas[@]}"; do cp "$ca" "$tree/tmp/cas/$(basename "${ca%.*}").crt"; done

cat >"$tree/tmp/inside.sh" <<'INSIDE'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8
packages() { dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii'; }
installed_mb() { dpkg-query -W -f='${db:Status-Abbrev} ${Installed-Size}\n' | awk '$1 == "ii" { s += $2 } END { print int(s / 1024) }'; }
if ! id newcomer >/dev/null 2>&1; then
  apt-get update -q
  apt-get install -y -q git sudo
  if ls /tmp/cas/*.crt >/dev/null 2>&1; then
    cp /tmp/cas/*.crt /usr/local/share/ca-certificates/
    update-ca-certificates
  fi
  useradd -m -s /bin/bash -G sudo newcomer
  echo 'newcomer ALL=(ALL) NOPASSWD:ALL' >/etc/sudoers.d/newcomer
  chmod 0440 /etc/sudoers.d/newcomer
  sudo -u newcomer -H git clone -q /tmp/kelvo.bundle /home/newcomer/kelvo
fi
echo "fresh: the newcomer's subordinate ids: $(grep '^newcomer:' /etc/subuid || echo none)"
for cmd in $KELVO_FRESH_COMMANDS; do
  before=$(packages); before_mb=$(installed_mb); start=$(date +%s)
  set +e
  sudo -u newcomer -H bash -c "cd ~/kelvo && bash scripts/$cmd.sh" 2>&1 </dev/null | tee "/tmp/$cmd.log"
  rc=${PIPESTATUS[0]}
  set -e
  echo "fresh: bash scripts/$cmd.sh: exit $rc after $(( $(date +%s) - start )) s;" \
    "$(( $(packages) - before )) packages added ($before to $(packages)), $(( $(installed_mb) - before_mb )) MB;" \
    "the checkout now takes $(du -sm /home/newcomer/kelvo | cut -f1) MB"
  echo "fresh: its closing line: $(grep -v '^[[:space:]]*$' "/tmp/$cmd.log" | tail -1)"
done
INSIDE

# A mount namespace of its own: the tree's root becomes /, with /proc, /sys,
# /dev and a /run of its own; nothing mounted here is seen outside.
KELVO_FRESH_COMMANDS="${commands[*]}" unshare -m --propagation private -- bash -c '
  set -e
  tree=$1
  mount --bind "$tree" "$tree"
  mount -t proc proc "$tree/proc"
  mount --rbind /sys "$tree/sys"
  mount --rbind /dev "$tree/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$tree/run"
  cp /etc/resolv.conf "$tree/etc/resolv.conf"
  cd "$tree"
  mkdir -p .old-root
  pivot_root . .old-root
  cd /
  umount -l /.old-root
  rmdir /.old-root
  exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb KELVO_FRESH_COMMANDS="$KELVO_FRESH_COMMANDS" bash /tmp/inside.sh
' fresh "$tree"
