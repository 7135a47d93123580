#!/usr/bin/env bash
# Builds the core (non-UI) tests with a sanitizer preset ("asan" or "tsan") and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
./scripts/install-deps.sh
./scripts/build.sh "$preset"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 suppressions=$PWD/tests/tsan.supp}"
./scripts/run-ctest.sh "$preset"
