#!/usr/bin/env bash
# The main job: sets up, builds what the example needs (the module, its watchdog and the fake
# agent; scripts/test.sh builds the rest), then streams one run of the bundled fake codex agent.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
ensure_packages
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
build_configured "$root/build" --target _vantrel vantrel_watchdog fake_agent
PYTHONPATH="$root/build/python:$root/examples" exec /usr/bin/python3 \
  "$root/examples/stream_run.py" --agent "$root/build/fake_agent/fake_agent" \
  --scenario "$root/examples/codex_demo.scenario"
