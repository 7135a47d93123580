#!/usr/bin/env bash
# Redraws the committed artwork in assets_img/ with the project's own generator.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build build --target make_artwork
build/bin/make_artwork assets_img
