#!/usr/bin/env bash
# Installs every Debian package the build, the agent and the tests need; with --demo only what
# building and running the demo needs (the first look: no sanitizer compilers, test
# frameworks, X server or browser to download).
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config g++
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  qt6-base-dev libgl-dev
  libspdlog-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus dbus-x11
  fonts-dejavu-core procps ccache
)
if [ "${1:-}" != "--demo" ]; then
  PACKAGES+=(
    git python3 clang llvm libclang-rt-14-dev
    libsecret-tools
    googletest libgtest-dev libgmock-dev
    xvfb xauth xdotool iproute2 util-linux systemd
    tinyproxy chromium
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
