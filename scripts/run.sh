#!/usr/bin/env bash
# Installs what is missing, builds, and shows the agent at work on local stand-ins: a viewer
# page (printed address) with live tags, alarms, writes, a LAN scan and a deploy.
#   ./scripts/run.sh               the demo (see scripts/demo.sh)
#   ./scripts/run.sh --cloud URL   only the agent, against a real service
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --demo
# Only what the demo runs (the agent, the demo program, the stand-ins' library), in a tree of
# its own built for a quick first look (-O1, no debug info); the test command builds the rest.
./scripts/build.sh demo kc_demo
KC_DEMO_BUILD=build-demo exec ./scripts/demo.sh "$@"
