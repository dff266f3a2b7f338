"""What a stop costs on a machine that runs other processes: cancels of many runs, the delay they
put on another run, and the end of a host with live agents, each beside `killpg`.

    python3 bench/py_stops.py [--others N] [--repeat R]

Starts N unrelated sleeping processes (2,000 by default) and measures, best and median of R
rounds (the baselines run interleaved with what they stand beside):

- group cancel: `Group.cancel()` of 64 live runs until `wait()` returns (goal <= 150 ms);
  baseline: 64 `killpg` and the reaps of 64 plain sleeping children;
- 500 sessions: 500 live sessions cancelled one after another, until every outcome is in (goal
  <= 1 s); baseline: 500 `killpg` and reaps;
- other run held up: the longest delay of another live run's events (each stamped when its agent
  wrote it) during the 64-run group cancel (goal <= 50 ms), beside its usual delay before;
- one cancel, idle: one session's cancel until `wait()` returns with no other processes started
  (goal <= 2 ms); baseline: one `killpg` and reap;
- host SIGKILLed: a host with 300 live agents killed, until every agent is gone (the watchdog's
  work);
- host exit: a host with 1,000 live sessions that exits normally: until it has exited, and until
  every agent is gone.

Every figure depends on the machine's load: say it (`uptime`) beside them.
"""
import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from py_support import BUILD, FAKE_AGENT, ROOT, Request, fake_runner

STARTED = 'out {"type":"thread.started","thread_id":"t"}'
LIVE = f"{STARTED}\nsleep 600000"


def process_count():
    return sum(entry.isdigit() for entry in os.listdir("/proc"))


class Others:
    """N unrelated sleeping processes, in a session of their own, gone when the block ends."""

    def __init__(self, count):
        self.count = count
        self.leader = None

    def __enter__(self):
        if self.count:
            before = process_count()
            self.leader = subprocess.Popen(
                ["sh", "-c", f"i=0; while [ $i -lt {self.count} ]; do sleep 3600 & i=$((i+1)); done; wait"],
                start_new_session=True)
            while process_count() < before + self.count:
                time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        if self.leader:
            os.killpg(self.leader.pid, signal.SIGKILL)
            self.leader.wait()


def killpg_baseline(count):
    """`count` plain sleeping children, each leading a group: seconds to killpg and reap all."""
    children = [subprocess.Popen(["sleep", "600"], process_group=0) if sys.version_info >= (3, 11)
                else subprocess.Popen(["sleep", "600"], start_new_session=True)
                for _ in range(count)]
    begun = time.perf_counter()
    for child in children:
        os.killpg(child.pid, signal.SIGKILL)
    for child in children:
        child.wait()
    return time.perf_counter() - begun


def started_group(runner, runs):
    group = runner.run_many([Request(prompt="p")] * runs, max_concurrent=runs)
    seen = 0
    for event in group:
        seen += event.event.type == "thread.started"
        if seen == runs:
            return group
    raise AssertionError("the group ended before its runs started")


class OtherRun:
    """A live run whose agent stamps an event every 2 ms; records each event's delay."""

    def __init__(self):
        self.session = fake_runner("stamped 1000000 2").start(Request(prompt="p"))
        self.delays = []  # (received, delay), in seconds
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        for event in self.session:
            now = time.time_ns()
            sent = json.loads(event.raw)["sent_ns"]
            self.delays.append((time.monotonic(), (now - sent) / 1e9))

    def held_up(self, begun, ended):
        return max((d for t, d in self.delays if begun <= t <= ended), default=float("nan"))

    def usual(self, before):
        return statistics.median(d for t, d in self.delays if t < before)

    def stop(self):
        self.session.cancel()
        self.reader.join()


def group_cancel(runs=64):
    group = started_group(fake_runner(LIVE), runs)
    begun = time.perf_counter()
    group.cancel()
    results = group.wait()
    took = time.perf_counter() - begun
    assert all(r.error.kind == "cancelled" for r in results), results
    return took


def group_cancel_beside_another_run(runs=64):
    other = OtherRun()
    group = started_group(fake_runner(LIVE), runs)
    time.sleep(0.2)
    begun = time.monotonic()
    group.cancel()
    group.wait()
    ended = time.monotonic()
    time.sleep(0.05)
    held, usual = other.held_up(begun, ended), other.usual(begun)
    other.stop()
    return held, usual


def sessions_cancel(count=500):
    runner = fake_runner(LIVE)
    sessions = [runner.start(Request(prompt="p")) for _ in range(count)]
    for session in sessions:
        assert session.next_event().type == "thread.started"
    begun = time.perf_counter()
    for session in sessions:
        session.cancel()
    outcomes = [session.wait() for session in sessions]
    took = time.perf_counter() - begun
    assert all(o.error.kind == "cancelled" for o in outcomes)
    return took


def one_cancel():
    session = fake_runner(LIVE).start(Request(prompt="p"))
    assert session.next_event().type == "thread.started"
    begun = time.perf_counter()
    session.cancel()
    session.wait()
    return time.perf_counter() - begun


HOST = """
import os, sys, time
sys.path[:0] = [{module!r}, {tests!r}]
import _vantrel
from conftest import Request
runner = _vantrel.Runner(executable={fake!r}, env={{"VANTREL_FAKE_SCRIPT": {script!r},
                                                   "VANTREL_FAKE_RECORD": {record!r}}})
sessions = [runner.start(Request(prompt="p")) for _ in range({count})]
for s in sessions:
    s.next_event()
print("up", flush=True)
if {wait_for_kill!r}:
    time.sleep(600)
"""


def gone(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def host_end(count, kill):
    """A host with `count` live agents, SIGKILLed (`kill`) or exiting normally: seconds until it
    has exited, and until every agent is gone."""
    with tempfile.TemporaryDirectory() as records:
        code = HOST.format(module=str(BUILD / "python"), tests=str(ROOT / "python" / "tests"),
                           fake=FAKE_AGENT, script=LIVE, record=records + "/agent-%p", count=count,
                           wait_for_kill=kill)
        host = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, VANTREL_BUILD_DIR=str(BUILD)))
        assert host.stdout.readline().strip() == "up"
        pids = [int(name.rsplit("-", 1)[1]) for name in os.listdir(records)]
        assert len(pids) == count
        # A host that is not killed exits as soon as its agents are up.
        begun = time.perf_counter()
        if kill:
            host.kill()
        host.wait()
        exited = time.perf_counter() - begun
        while not all(gone(pid) for pid in pids):
            time.sleep(0.002)
        return exited, time.perf_counter() - begun


def ms(seconds):
    return f"{seconds * 1000:8.1f} ms"


def report(name, values, baseline=None, goal=None):
    line = f"{name:32} best {ms(min(values))}  median {ms(statistics.median(values))}"
    if baseline:
        line += f"   killpg best {ms(min(baseline))}"
    if goal:
        line += f"   (goal <= {goal})"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--others", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"load: {os.getloadavg()}; processes before: {process_count()}", flush=True)

    samples = [one_cancel() for _ in range(5 * args.repeat)]
    report("one cancel, idle", samples, [killpg_baseline(1) for _ in range(5 * args.repeat)],
           "2 ms")

    with Others(args.others):
        print(f"with {args.others} other processes ({process_count()} in all)", flush=True)
        cancels, baseline = [], []
        for _ in range(args.repeat):
            baseline.append(killpg_baseline(64))
            cancels.append(group_cancel())
        report("group cancel of 64", cancels, baseline, "150 ms")

        held, usual = [], []
        for _ in range(args.repeat):
            h, u = group_cancel_beside_another_run()
            held.append(h)
            usual.append(u)
        report("other run held up", held, goal="50 ms")
        report("  (its usual delay)", usual)

        cancels, baseline = [], []
        for _ in range(args.repeat):
            baseline.append(killpg_baseline(500))
            cancels.append(sessions_cancel())
        report("500 sessions cancelled", cancels, baseline, "1 s")

        killed = [host_end(300, kill=True)[1] for _ in range(args.repeat)]
        report("host SIGKILLed, 300 agents", killed, goal="2 s")
        exits = [host_end(1000, kill=False) for _ in range(args.repeat)]
        report("host exit, 1000 sessions: exit", [e[0] for e in exits])
        report("  ... every agent gone", [e[1] for e in exits])
    print(f"load: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
