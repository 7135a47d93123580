#!/usr/bin/env bash
# Installs what is missing, builds, and shows the agent at work on local stand-ins: a viewer
# page (printed address) with live tags, alarms, writes, a LAN scan and a deploy.
#   ./scripts/run.sh               the demo (see scripts/demo.sh)
#   ./scripts/run.sh --cloud URL   only the agent, against a real service
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Only what the demo runs (the agent, the demo program, the stand-ins' library); the test
# command builds the rest.
./scripts/build.sh default kc_demo
exec ./scripts/demo.sh "$@"
