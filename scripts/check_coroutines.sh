#!/usr/bin/env bash
# Rejects the coroutine shape g++ 12 compiles wrongly: a co_await inside the condition of an if,
# while, for or switch (an if's init-statement included). The rule and its reason are written
# beside the runtime's coroutine helpers (src/vantrel/runtime/select.h). Prints each offending
# line; fails when there is one.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
found=$(cd "$root" && grep -rnE --include='*.cpp' --include='*.h' \
  '\b(if|while|for|switch)[[:space:]]*\((.*[^[:alnum:]_])?co_await\b' \
  src python bench fuzz fake_agent examples | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
if [ -n "$found" ]; then
  echo "$found"
  echo "co_await inside a condition: await into a local first (see src/vantrel/runtime/select.h)"
  exit 1
fi
