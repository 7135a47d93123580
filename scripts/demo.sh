#!/usr/bin/env bash
# Runs the built agent on local stand-ins (BUILD/bin/kc_demo): the cloud with a viewer page, a
# small plant, the agent with its own data folder and, unless --cloud is given, its own D-Bus
# session and keyring (the user's real ones are never touched). Without a display the agent
# signs itself in. Ctrl-C stops everything.
#   scripts/demo.sh                 the demo on stand-ins
#   scripts/demo.sh --cloud URL     only the agent, against a real service
# KC_DEMO_BUILD (the build tree, default build), KC_DEMO_DIR (default BUILD/demo),
# KC_DEMO_CLOUD_PORT (8443), KC_DEMO_RUNTIME_PORT (8000).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${KC_DEMO_BUILD:-build}"
demo="$build/bin/kc_demo"
dir="${KC_DEMO_DIR:-$root/$build/demo}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

if [ ! -x "$demo" ]; then
  echo "demo.sh: $demo is missing (run ./scripts/run.sh, which builds it)" >&2
  exit 1
fi

if [ "${1:-}" = "--cloud" ]; then
  [ -n "${2:-}" ] || { echo "demo.sh: --cloud needs the service address" >&2; exit 2; }
  exec "$demo" --cloud "$2" --dir "$dir"
fi

if [ "${KC_DEMO_BUS:-}" != "1" ]; then
  export KC_DEMO_BUS=1
  # Started in the background, the session ignores SIGINT (as background commands of a script
  # do): a Ctrl-C reaches the demo, which stops the agent and then itself, and only then does
  # the session end, taking its bus and keyring daemon with it. This shell just waits.
  dbus-run-session -- "$0" "$@" &
  session=$!
  trap ':' INT
  # A SIGTERM to this shell alone stops the demo as a Ctrl-C would.
  trap 'kill -INT 0' TERM
  status=0
  while :; do
    if wait "$session"; then status=0; else status=$?; fi
    kill -0 "$session" 2>/dev/null || break
  done
  exit "$status"
fi

# A keyring of the demo's own, unlocked with a fixed password.
export XDG_DATA_HOME="$dir/keyring"
mkdir -p "$XDG_DATA_HOME"
if ! printf 'kestrune-demo' | gnome-keyring-daemon --unlock --components=secrets >/dev/null; then
  echo "demo.sh: gnome-keyring-daemon did not start" >&2
  exit 1
fi

args=(--dir "$dir" --cloud-port "${KC_DEMO_CLOUD_PORT:-8443}"
      --runtime-port "${KC_DEMO_RUNTIME_PORT:-8000}")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Nessuno schermo: l'agente accede da solo con l'account demo."
  args+=(--sign-in)
fi
# The keyring daemon leaves with the session bus.
exec "$demo" "${args[@]}"
