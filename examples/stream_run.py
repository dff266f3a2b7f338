"""Streams one agent run through `_vantrel`: prints its events as they arrive, then the outcome.

    python3 examples/stream_run.py [--agent PATH] [--scenario FILE] [--prompt TEXT]

Without `--agent` it runs `codex` from PATH. With the bundled fake agent
(`build/fake_agent/fake_agent`) and a scenario file it needs no real agent: the scenario is handed
to the fake agent through the runner's environment.
"""
from __future__ import annotations

import argparse
import time

import _vantrel
from request import RunRequest


def describe(event: _vantrel.PyEvent) -> str:
    """One line for an event: its kind and what it carries."""
    item = event.item
    if item is not None:
        if item.type == "command_execution":
            detail = f"$ {item.command} [{item.status}]"
        elif item.type in ("agent_message", "reasoning"):
            detail = repr(item.text)
        elif item.type == "file_change":
            detail = ", ".join(f"{c.kind} {c.path}" for c in item.changes)
        else:
            detail = item.id
        return f"{event.type:15} {item.type}: {detail}"
    if event.usage is not None:
        return f"{event.type:15} input {event.usage.input_tokens}, output {event.usage.output_tokens}"
    if event.error is not None:
        return f"{event.type:15} {event.error}"
    return event.type


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--agent", help="the codex executable to run (default: codex from PATH)")
    parser.add_argument("--scenario", help="scenario file for the fake agent")
    parser.add_argument("--prompt", default="List the files of this repository.")
    args = parser.parse_args()

    env = {"VANTREL_FAKE_SCENARIO": args.scenario} if args.scenario else None
    runner = _vantrel.Runner(executable=args.agent, env=env)

    session = runner.start(RunRequest(args.prompt))
    print(f"run {session.id or '(not started)'}")
    start = time.monotonic()
    done = 0
    for event in session:  # blocks for each event; ends when the agent has ended
        if event.type == "item.completed":
            done += 1
        elapsed = (time.monotonic() - start) * 1000
        print(f"  +{elapsed:5.0f} ms  [{done} done]  {describe(event)}")
    print(f"thread: {session.thread_id()}")

    outcome = session.wait()
    result = outcome.result
    print(f"final message: {result.final_message}")
    print(f"usage: input {result.usage.input_tokens} (cached {result.usage.cached_input_tokens}), "
          f"output {result.usage.output_tokens}")
    print(f"events kept: {len(result.events)}, "
          f"took {result.finished_at_ms - result.started_at_ms:.0f} ms")
    if result.stderr:
        print(f"stderr: {result.stderr.rstrip()}")
    error = outcome.error
    print(f"error: {f'{error.kind}: {error.message}' if error else None}")
    raise SystemExit(1 if error else 0)


if __name__ == "__main__":
    main()
