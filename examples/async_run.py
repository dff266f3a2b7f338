"""Runs prompts from asyncio, each with a time limit; a run whose task is cancelled (its time
limit, a cancelled `gather`, Ctrl-C) stops its agent.

    python3 examples/async_run.py [--agent PATH] [--scenario FILE] [--timeout SECONDS] PROMPT...

`asyncio.to_thread(runner.run, ...)` alone would not do: cancelling the task leaves the thread
blocked in `run` and the agent running to its end. The pattern is to start the run, wait for it in
a thread, and cancel the session when the waiting task is cancelled.
"""
from __future__ import annotations

import argparse
import asyncio
from concurrent.futures import ThreadPoolExecutor

import _vantrel
from request import RunRequest


async def run(runner: _vantrel.Runner, request: RunRequest) -> _vantrel.PyOutcome:
    """Runs one request; cancelling the calling task stops the agent."""
    session = runner.start(request)
    try:
        return await asyncio.to_thread(session.wait)
    except asyncio.CancelledError:
        session.cancel()  # kills the agent; the waiting thread then returns at once
        raise


async def run_with_timeout(runner: _vantrel.Runner, prompt: str, timeout: float) -> str:
    """One line for the run of one prompt, stopped after `timeout` seconds."""
    try:
        outcome = await asyncio.wait_for(run(runner, RunRequest(prompt)), timeout)
    except asyncio.TimeoutError:
        return f"{prompt!r}: stopped after {timeout} s"
    if outcome.error is not None:
        return f"{prompt!r}: {outcome.error.kind}: {outcome.error.message}"
    return f"{prompt!r}: {outcome.result.final_message!r}"


async def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--agent", help="the codex executable to run (default: codex from PATH)")
    parser.add_argument("--scenario", help="scenario file for the fake agent")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds a run may take")
    parser.add_argument("prompts", nargs="+")
    args = parser.parse_args()

    # Each waiting run holds one thread of the loop's default executor, which has only
    # min(32, CPUs + 4) of them: give it one per run.
    loop = asyncio.get_running_loop()
    loop.set_default_executor(ThreadPoolExecutor(max_workers=len(args.prompts)))

    env = {"VANTREL_FAKE_SCENARIO": args.scenario} if args.scenario else None
    runner = _vantrel.Runner(executable=args.agent, env=env)
    lines = await asyncio.gather(
        *(run_with_timeout(runner, prompt, args.timeout) for prompt in args.prompts))
    print("\n".join(lines))


if __name__ == "__main__":
    asyncio.run(main())
