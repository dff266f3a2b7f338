"""Runs several prompts at once from a pool of threads, printing each outcome as it arrives.

    python3 examples/fan_out.py [--agent PATH] [--scenario FILE] [--workers N] PROMPT...

A thread blocked in `Runner.run` has released the interpreter lock, so the runs go on side by
side. (`Runner.run_many` does the same without threads and streams the runs' events.)
"""
from __future__ import annotations

import argparse
from concurrent.futures import ThreadPoolExecutor, as_completed

import _vantrel
from request import RunRequest


def summary(prompt: str, outcome: _vantrel.PyOutcome) -> str:
    """One line for a finished run."""
    if outcome.error is not None:
        return f"{prompt!r}: {outcome.error.kind}: {outcome.error.message}"
    usage = outcome.result.usage
    return (f"{prompt!r}: {outcome.result.final_message!r} "
            f"({usage.input_tokens} in, {usage.output_tokens} out)")


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--agent", help="the codex executable to run (default: codex from PATH)")
    parser.add_argument("--scenario", help="scenario file for the fake agent")
    parser.add_argument("--workers", type=int, default=4, help="runs at once")
    parser.add_argument("prompts", nargs="+")
    args = parser.parse_args()

    env = {"VANTREL_FAKE_SCENARIO": args.scenario} if args.scenario else None
    runner = _vantrel.Runner(executable=args.agent, env=env)  # one runner serves every thread
    failed = 0
    with ThreadPoolExecutor(max_workers=args.workers) as pool:
        runs = {pool.submit(runner.run, RunRequest(prompt)): prompt for prompt in args.prompts}
        for done in as_completed(runs):
            outcome = done.result()
            failed += outcome.error is not None
            print(summary(runs[done], outcome))
    raise SystemExit(1 if failed else 0)


if __name__ == "__main__":
    main()
