#!/usr/bin/env bash
# The stop benchmark: cancels of many runs, the delay they put on another run, and the end of a
# host with live agents, among N other processes, beside killpg. Arguments go to the benchmark
# (for example --others 5000 --repeat 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages
build_tree build
export VANTREL_BUILD_DIR="$root/build"
/usr/bin/python3 "$root/bench/py_stops.py" "$@"
