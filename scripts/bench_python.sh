#!/usr/bin/env bash
# The Python-side benchmarks: the interpreter lock during a run, an event's delay from the agent
# to Python, the spawn rate beside a bare posix_spawn loop (with the benchmark build's loop, which
# scripts/bench_engine.sh makes), and a long codex stream beside a pure-Python runner. Arguments
# go to the stream benchmark (for example --lines 20000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages
build_tree build
export VANTREL_BUILD_DIR="$root/build"
/usr/bin/python3 "$root/bench/py_gil.py"
/usr/bin/python3 "$root/bench/py_latency.py"
if [ -x "$root/build-bench/bench/bench_engine" ]; then
  /usr/bin/python3 "$root/bench/py_spawn.py"
else
  echo "py_spawn.py skipped: its bare loop is built by scripts/bench_engine.sh"
fi
/usr/bin/python3 "$root/bench/py_stream.py" "$@"
