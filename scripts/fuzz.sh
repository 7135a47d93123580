#!/usr/bin/env bash
# Builds the libFuzzer target of the JSON reader with clang and runs it for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
./scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target json_reader_fuzz
corpus=build-fuzz/corpus
mkdir -p "$corpus"
# Seeds: every text input of the wire vectors.
python3 - "$corpus" <<'PY'
import json, sys, os
d = json.load(open("tests/data/json-wire-vectors.json"))
for i, c in enumerate(d["text_ok"]):
    open(os.path.join(sys.argv[1], "seed%03d" % i), "w", encoding="utf-8").write(c["in"])
    # The same value as a tag of a tags frame, for the one-pass tags scan.
    open(os.path.join(sys.argv[1], "tags%03d" % i), "w", encoding="utf-8").write(
        '{"type": "tags", "values": {"A": %s, "B": 1, "A": %s}}' % (c["in"], c["in"]))
for i, c in enumerate(d["binary_ok"]):
    open(os.path.join(sys.argv[1], "bin%03d" % i), "wb").write(bytes.fromhex(c["in_hex"]))
PY
./build-fuzz/bin/json_reader_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
  -print_final_stats=1 "$corpus"
