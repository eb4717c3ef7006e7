# Sourced by the set-up and start scripts (with $top set to the checkout).

# A failed step ends with one line: what failed and how to try again.
# $1 is what failed, $2 what to look at before the next try.
fail() {
  local again="bash scripts/test.sh"
  [ "${KELVO_SETUP_MODE:-}" = --run ] && again="bash scripts/run.sh"
  echo "setup: $1; $2, then run $again again" >&2
  exit 1
}

# An official Node.js build (the one fetched into web/.node, or a system's
# that is not Debian's) trusts only the authorities compiled into it;
# --use-openssl-ca makes it read the system's store as Debian's own Node.js
# does, so a proxy whose authority the system trusts works for it too.
trust_system_authorities() {
  case " ${NODE_OPTIONS:-} " in
    *" --use-openssl-ca "*) ;;
    *) export NODE_OPTIONS="${NODE_OPTIONS:+$NODE_OPTIONS }--use-openssl-ca" ;;
  esac
}

# The Node.js fetched into web/.node, first on the PATH.
use_own_node() {
  [ -x "$top/web/.node/bin/node" ] || return 0
  case ":$PATH:" in *":$top/web/.node/bin:"*) ;; *) export PATH="$top/web/.node/bin:$PATH" ;; esac
  trust_system_authorities
}
