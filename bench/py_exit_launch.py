"""Hosts that exit while daemon threads launch runs, on a loaded machine: what is left of theirs.

    python3 bench/py_exit_launch.py [--exits N] [--busy B] [--after SECONDS]

Starts B busy loops (8 by default), then N hosts (20 by default) one after another. Each host's
daemon threads start runs, groups and sessions of the fake agent (each with an output schema, so
each makes a temporary file) in a loop; once 40 have started the host exits normally. SECONDS
(3 by default) after the host has ended, the benchmark counts what is left in the host's session
(agents, the watchdog's relay) and in its temporary folder. Goal: nothing, every exit.
"""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time

from py_support import BUILD, FAKE_AGENT, ROOT

HOST = textwrap.dedent("""
    import sys, threading, time
    sys.path[:0] = [{module!r}, {examples!r}]
    import _vantrel
    from request import RunRequest

    runner = _vantrel.Runner(executable={agent!r}, env={{"VANTREL_FAKE_SCRIPT": "sleep 60000"}})
    schema = '{{"type":"object"}}'
    started = []

    def launching(launch):
        while True:
            launch()
            started.append(1)

    launches = [
        lambda: runner.start(RunRequest("p", output_schema=schema)),
        lambda: runner.run_many([RunRequest("p", output_schema=schema)] * 2, 2),
        lambda: runner.run(RunRequest("p", output_schema=schema)),
    ]
    for launch in launches * 3:
        threading.Thread(target=launching, args=(launch,), daemon=True).start()
    while len(started) < 40:
        time.sleep(0.01)
    print(len(started), "launched", file=sys.stderr)
""")


def session_members(leader):
    """The processes of the session `leader` leads, the leader aside."""
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == leader:
            continue
        try:
            fields = pathlib.Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == leader:
            left.append(int(entry))
    return left


def one_exit(after):
    with tempfile.TemporaryDirectory() as temp:
        program = HOST.format(module=str(BUILD / "python"), examples=str(ROOT / "examples"),
                              agent=FAKE_AGENT)
        host = subprocess.Popen([sys.executable, "-c", program], env={**os.environ, "TMPDIR": temp},
                                start_new_session=True)
        if host.wait(timeout=120) != 0:
            raise SystemExit(f"the host failed with code {host.returncode}")
        time.sleep(after)
        left = session_members(host.pid)
        files = os.listdir(temp)
        for pid in left:  # so that one bad exit does not spoil the next
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        return len(left), len(files)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exits", type=int, default=20)
    parser.add_argument("--busy", type=int, default=8)
    parser.add_argument("--after", type=float, default=3.0)
    args = parser.parse_args()
    busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(args.busy)]
    try:
        time.sleep(0.5)
        print(f"load {os.getloadavg()[0]:.1f}, {args.busy} busy loops")
        clean = 0
        for round_ in range(args.exits):
            processes, files = one_exit(args.after)
            clean += processes == 0 and files == 0
            print(f"exit {round_ + 1}: {processes} processes and {files} files left "
                  f"{args.after:g} s after the host ended")
        print(f"{clean} of {args.exits} exits left nothing (goal: all); "
              f"load {os.getloadavg()[0]:.1f} at the end")
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()


if __name__ == "__main__":
    main()
