"""How long an event takes from the agent's write to the Python caller.

    python3 bench/py_latency.py [--lines N] [--ms MS] [--rounds R]

The fake agent writes N stamped lines, MS milliseconds apart, each carrying the wall-clock time
of its write. Read by iterating a `Session`, by iterating a one-run `Group`, and by a bare
Python loop over the agent's standard output (`subprocess.Popen`, `readline`), taking turns
round by round. Prints each one's p50, p99 and max delay and what the module adds over the bare
loop. Goal: p50 <= 60 us and p99 <= 1 ms above a C read loop (`bench_engine latency`).
"""
import argparse
import os
import subprocess
import time

from py_support import FAKE_AGENT, Request, fake_runner


def delay_us(raw):
    at = raw.index('"sent_ns":') + len('"sent_ns":')
    end = raw.index("}", at)
    return (time.time_ns() - int(raw[at:end])) / 1000.0


def session_delays(script):
    return [delay_us(event.raw) for event in fake_runner(script).start(Request(prompt="go"))]


def group_delays(script):
    group = fake_runner(script).run_many([Request(prompt="go")], max_concurrent=1)
    return [delay_us(event.event.raw) for event in group]


def bare_delays(script):
    env = dict(os.environ, VANTREL_FAKE_SCRIPT=script)
    with subprocess.Popen([FAKE_AGENT, "exec"], stdout=subprocess.PIPE, env=env,
                          bufsize=0) as agent:
        return [delay_us(line.decode()) for line in agent.stdout]


def quantiles(delays):
    delays = sorted(delays)
    return tuple(delays[int(q * (len(delays) - 1))] for q in (0.5, 0.99)) + (delays[-1],)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=400)
    parser.add_argument("--ms", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    script = f"stamped {args.lines} {args.ms}\n"
    # The runtime and the watchdog start with the first run, before any figure is taken.
    fake_runner("stamped 1 0\n").run(Request(prompt="warm up"))
    readers = (("bare", bare_delays), ("session", session_delays), ("group", group_delays))
    for round_ in range(1, args.rounds + 1):
        figures = {name: quantiles(read(script)) for name, read in readers}
        bare = figures["bare"]
        for name, (p50, p99, worst) in figures.items():
            added = ""
            if name != "bare":
                added = f"; added p50 {p50 - bare[0]:.0f} us, p99 {p99 - bare[1]:.0f} us"
            print(f"latency round {round_}, {name}: {args.lines} events, one per {args.ms} ms: "
                  f"p50 {p50:.0f} us, p99 {p99:.0f} us, max {worst:.0f} us{added}")
    print(f"load: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
