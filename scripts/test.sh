#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite in isolation.
# Under CI the "ci" preset builds the same tree with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
preset=default
[ -n "${CI:-}" ] && preset=ci
./scripts/build.sh "$preset"
./scripts/run-ctest.sh "$preset"
