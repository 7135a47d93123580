#!/usr/bin/env bash
# Runs a command where the tests may run: a network namespace with loopback only (so nothing
# can reach the machine's real network), name lookups sent to 127.0.0.1 (where a test may play
# a name server that never answers) and a private D-Bus session with an unlocked keyring.
# Every piece is required: a missing one stops here instead of letting tests skip.
set -euo pipefail

need() {
  if ! command -v "$1" >/dev/null; then
    echo "isolated.sh: $1 is missing (run ./scripts/install-deps.sh)" >&2
    exit 1
  fi
}

if [ "${KC_ISOLATED:-}" != "netns" ]; then
  need unshare
  need ip
  export KC_ISOLATED=netns
  need mount
  if unshare -nm true 2>/dev/null; then
    exec unshare -nm "$0" "$@"
  elif unshare -rnm true 2>/dev/null; then
    exec unshare -rnm "$0" "$@"
  else
    echo "isolated.sh: cannot create network and mount namespaces (needs root or user namespaces)" >&2
    exit 1
  fi
fi

ip link set lo up

if [ "${KC_RESOLV_SET:-}" != "1" ]; then
  # Seen only inside this mount namespace; a silent name server costs a lookup 2 s at most.
  resolv="$(mktemp)"
  printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:1\n' >"$resolv"
  mount --bind "$resolv" /etc/resolv.conf
  export KC_RESOLV_SET=1
fi

if [ "${KC_DBUS_STARTED:-}" != "1" ]; then
  need dbus-run-session
  export KC_DBUS_STARTED=1
  exec dbus-run-session -- "$0" "$@"
fi

need gnome-keyring-daemon
# A fixed password creates and unlocks a fresh login keyring in a throw-away home for the secrets.
export XDG_DATA_HOME="${XDG_DATA_HOME:-$(mktemp -d)}"
if ! printf 'kestrune-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
  echo "isolated.sh: gnome-keyring-daemon did not start" >&2
  exit 1
fi

exec "$@"
