#!/usr/bin/env bash
# Builds the libFuzzer targets (the JSON reader, the WebSocket frame checks) with clang and runs
# each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
./scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target json_reader_fuzz ws_frame_fuzz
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
# The frame checks' inputs are a few bytes: half the time finds what there is to find.
mkdir -p build-fuzz/ws-corpus
printf '\x81\x05hello' > build-fuzz/ws-corpus/text
printf '\x82\x7e\x01\x00' > build-fuzz/ws-corpus/len16
printf '\x88\x02\x03\xe8' > build-fuzz/ws-corpus/close
printf 'caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e' > build-fuzz/ws-corpus/utf8
./build-fuzz/bin/ws_frame_fuzz -max_total_time="$(( (seconds + 1) / 2 ))" -max_len=4096 \
  -print_final_stats=1 build-fuzz/ws-corpus
