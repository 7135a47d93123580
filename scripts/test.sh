#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite in isolation.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh default
export QT_QPA_PLATFORM=offscreen
./scripts/isolated.sh ctest --preset default -j "$(nproc)"
