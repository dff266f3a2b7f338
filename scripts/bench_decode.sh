#!/usr/bin/env bash
# Instructions a line of one run's line decoding (the scan or the reader, and the kept records),
# counted by callgrind: deterministic, so a change's effect shows on a loaded machine too. The
# streams are bench/py_stream.py's: codex lines of ~700 bytes (--stream medium) and claude lines
# of ~650 bytes, the latter read as claude and as grok. Usage: scripts/bench_decode.sh [LINES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
# callgrind counts the instructions; only this benchmark needs it.
ensure_packages valgrind
build_tree build-bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON -DVANTREL_PYTHON=OFF
decode=$root/build-bench/bench/decode_lines
lines=${1:-5000}
work=$(mktemp -d /tmp/vantrel-decode-XXXXXX)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$root/bench" "$work" "$lines" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from py_stream import STREAMS  # noqa: E402
work, count = sys.argv[2], int(sys.argv[3])
for kind in ("medium", "claude"):
    with open(f"{work}/{kind}.jsonl", "w") as out:
        for line in STREAMS[kind](count):
            out.write(line + "\n")
PY

# count AGENT FILE: the instructions of decode_all, a line.
count() {
  valgrind --tool=callgrind --toggle-collect='*decode_all*' --callgrind-out-file="$work/out" \
    "$decode" "$1" "$2" >/dev/null 2>"$work/log" || { cat "$work/log"; exit 1; }
  local total
  total=$(grep -m1 '^summary:' "$work/out" | cut -d' ' -f2)
  printf '%-7s %s lines of %s bytes: %s instructions a line\n' "$1" "$lines" \
    "$(( $(wc -c <"$2") / lines ))" "$(( total / lines ))"
}
count codex "$work/medium.jsonl"
count claude "$work/claude.jsonl"
count grok "$work/claude.jsonl"
