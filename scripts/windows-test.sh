#!/usr/bin/env bash
# Cross-builds the core, its tests and the stand-ins for 64-bit Windows (MinGW-w64, static)
# and runs the tests under Wine, in the loopback-only test namespace, with a throw-away Wine
# prefix. Installs what it needs (scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
KC_WINDOWS_OPENSSL="$(./scripts/windows-deps.sh | tail -1)"
export KC_WINDOWS_OPENSSL
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || { echo "windows-test.sh: $wine is missing" >&2; exit 1; }
prefix="$(mktemp -d)"
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# The prefix is made once before the tests, so none of them pays for it under its time limit.
./scripts/isolated.sh bash -c "
  '$wine' wineboot -i >/dev/null 2>&1 || true
  ctest --preset windows-cross --no-tests=error -j \"\$(nproc)\"
  status=\$?
  '$wineserver' -w || true
  exit \$status"
