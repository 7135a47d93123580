#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh default
exec ./build/bin/kestrune-connect
