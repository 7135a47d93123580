#!/usr/bin/env bash
# Cross-builds the agent (with Qt), its installers (NSIS per user, MSI per machine), the core's
# tests and the stand-ins for 64-bit Windows (MinGW-w64), then runs under Wine, in the
# loopback-only test namespace with throw-away Wine prefixes: the core's tests, the installed
# agent driven as a user would on an X server of its own (tests/wine_agent_test.cpp, a Linux
# program with the stand-in cloud), and the MSI as IT uses it (tests/wine_msi_test.sh).
# Installs what it needs (scripts/windows-deps.sh, scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
step() { echo "== windows: $1"; SECONDS=0; }
took() { echo "== windows: $1 took ${SECONDS} s"; }

step "dependencies (MinGW, Wine, NSIS; OpenSSL and Qt built once per machine)"
eval "$(./scripts/windows-deps.sh | tail -2)"
export KC_WINDOWS_OPENSSL KC_WINDOWS_QT
took "dependencies"

step "cross build"
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross
took "cross build"

step "installer"
rm -f build-windows/KestruneConnect-*-setup.exe
(cd build-windows && cpack -G NSIS >/dev/null)
installer="$(ls "$PWD"/build-windows/KestruneConnect-*-setup.exe)"
echo "windows: $installer ($(du -h "$installer" | cut -f1))"
took "installer"

step "MSI (wixl)"
msi="$(./scripts/build-msi.sh build-windows)"
# For the upgrade cases: an older version, and the same version built again (another product
# code), from the same files.
mkdir -p build-windows/msi-test
msi_older="$(./scripts/build-msi.sh build-windows 0.0.1 build-windows/msi-test/KestruneConnect-0.0.1.msi)"
msi_same="$(./scripts/build-msi.sh build-windows "$(basename "$msi" .msi | sed 's/^KestruneConnect-//')" \
  build-windows/msi-test/KestruneConnect-same.msi)"
echo "windows: $msi ($(du -h "$msi" | cut -f1))"
took "MSI"

# The Linux side of the agent test: the tree the README's test command builds.
./scripts/install-deps.sh >/dev/null
linux_preset=default
[ -n "${CI:-}" ] && linux_preset=ci
[ -f build/build.ninja ] || cmake --preset "$linux_preset" >/dev/null
cmake --build build --target wine_agent_test >/dev/null

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || { echo "windows-test.sh: $wine is missing" >&2; exit 1; }
core_prefix="$(mktemp -d)"
agent_prefix="$(mktemp -d)"
msi_prefix="$(mktemp -d)"
cleanup() {
  for p in "$core_prefix" "$agent_prefix" "$msi_prefix"; do
    WINEPREFIX="$p" "$wineserver" -k 2>/dev/null || true
    rm -rf "$p"
  done
}
trap cleanup EXIT
export WINEDEBUG=-all

step "core tests under Wine"
# Each prefix is made once before its tests, so none of them pays for it under its time limit.
(
  unset DISPLAY WAYLAND_DISPLAY
  export WINEPREFIX="$core_prefix"
  ./scripts/isolated.sh bash -c "
    '$wine' wineboot -i >/dev/null 2>&1 || true
    ctest --preset windows-cross --no-tests=error -j \"\$(nproc)\"
    status=\$?
    '$wineserver' -w || true
    exit \$status"
)
took "core tests"

step "the installed agent under Wine on Xvfb"
(
  export WINEPREFIX="$agent_prefix" KC_WINE="$wine" KC_WINESERVER="$wineserver" KC_WINE_INSTALLER="$installer"
  export KC_WINE_MSI="$msi"
  ./scripts/isolated.sh xvfb-run -a -s "-screen 0 1280x800x24" bash -c "
    '$wine' wineboot -i >/dev/null 2>&1 || true
    '$wineserver' -w || true
    build/bin/wine_agent_test
    status=\$?
    '$wineserver' -k || true
    exit \$status"
)
took "agent under Wine"

step "the MSI under Wine"
(
  unset DISPLAY WAYLAND_DISPLAY
  export WINEPREFIX="$msi_prefix"
  ./scripts/isolated.sh bash -c "
    '$wine' wineboot -i >/dev/null 2>&1 || true
    '$wineserver' -w || true
    tests/wine_msi_test.sh '$wine' '$wineserver' '$msi_older' '$msi' '$msi_same'
    status=\$?
    '$wineserver' -k || true
    exit \$status"
)
took "MSI under Wine"
