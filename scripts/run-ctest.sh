#!/usr/bin/env bash
# Runs CTest for one preset inside the isolated namespace. A preset that finds no test fails;
# under CI a skipped test fails the run too, so nothing can pass by not running.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="$1"
shift
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
./scripts/isolated.sh ctest --preset "$preset" --no-tests=error --output-on-failure -j "$(nproc)" "$@" 2>&1 | tee "$log" || status=$?
[ "$status" -eq 0 ] || exit "$status"
if [ -n "${CI:-}" ] && grep -q -E '\(Skipped\)|\*\*\*Skipped' "$log"; then
  echo "run-ctest.sh: tests were skipped; in CI every test must run" >&2
  exit 1
fi
