"""Spawn rate from Python: `Runner.run_many` of trivial runs beside a bare posix_spawn loop.

    python3 bench/py_spawn.py [--runs N] [--limits 8,64] [--rounds R] [--program /bin/true]

Each run's agent is PROGRAM (/bin/true: it reads nothing, writes nothing and exits at once), so
a run costs what starting, watching and reaping a process costs. The baseline is the bare loop of
`bench_engine spawn-bare` (posix_spawn + waitpid, its pipes as a run's, one thread per CPU) from
the benchmark build (`scripts/bench_engine.sh` makes it; VANTREL_BENCH_DIR names another). The
two take turns, R rounds at each limit, so that both see the same machine load; the ratio is of
the rates summed over the rounds (goal: >= 0.85 at limits 8 and 64).
"""
import argparse
import os
import pathlib
import re
import resource
import subprocess
import time

from py_support import ROOT, Request, _vantrel

BENCH_DIR = pathlib.Path(os.environ.get("VANTREL_BENCH_DIR", ROOT / "build-bench"))


def bare_rate(runs, limit, program):
    out = subprocess.run([str(BENCH_DIR / "bench" / "bench_engine"), "spawn-bare", str(runs),
                          str(limit), program], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"([\d.]+) runs/s", out).group(1))


def cpu_seconds():
    """The CPU this process has used so far, all its threads (not its children)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_many_rate(runner, reqs, limit):
    """Runs per second, and the microseconds of this process's CPU a run."""
    cpu = cpu_seconds()
    start = time.perf_counter()
    results = runner.run_many(reqs, limit).wait()
    elapsed = time.perf_counter() - start
    assert all(r.error is None for r in results), [r.error for r in results if r.error][:1]
    return len(reqs) / elapsed, (cpu_seconds() - cpu) * 1e6 / len(reqs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--limits", default="8,64")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--program", default="/bin/true")
    args = parser.parse_args()

    runner = _vantrel.Runner(executable=args.program)
    reqs = [Request(prompt="go") for _ in range(args.runs)]
    print(f"load {os.getloadavg()[0]:.2f}; {args.runs} runs of {args.program}")
    for limit in (int(x) for x in args.limits.split(",")):
        ours = bare = cpu = 0.0
        for round_ in range(args.rounds):
            b = bare_rate(args.runs, limit, args.program)
            r, c = run_many_rate(runner, reqs, limit)
            ours += r
            bare += b
            cpu += c
            print(f"  limit {limit:3} round {round_ + 1}: run_many {r:7,.0f} runs/s ({c:.0f} us "
                  f"CPU a run), bare posix_spawn {b:7,.0f} runs/s: {r / b:.2f}")
        ratio = ours / bare
        print(f"limit {limit:3}: run_many {ours / args.rounds:7,.0f} runs/s = {ratio:.2f} of the "
              f"bare loop, {cpu / args.rounds:.0f} us CPU a run  "
              f"goal >= 0.85: {'met' if ratio >= 0.85 else 'MISSED'}")


if __name__ == "__main__":
    main()
