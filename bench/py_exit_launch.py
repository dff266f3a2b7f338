"""Hosts that exit while daemon threads launch runs, on a loaded machine: what is left of theirs.

    python3 bench/py_exit_launch.py [--exits N] [--busy B] [--after SECONDS]

Starts B busy loops (8 by default), then N hosts (20 by default) one after another: the test
suite's host whose daemon threads start runs, groups, sessions and account queries of the fake
agent in a loop (each with a temporary file), and that exits normally once 40 have started. SECONDS
(3 by default) after the host has ended, the benchmark counts what is left in the host's session
(agents, the watchdog's relay) and in its temporary folder. Goal: nothing, every exit.
"""
import argparse
import os
import pathlib
import subprocess
import tempfile
import time

import py_support  # noqa: F401  (puts the module and the tests' helpers on sys.path)
from test_host import LAUNCHING_AT_EXIT, finish, host, read_report, session_members


def one_exit(after):
    """What one host leaves `after` seconds after its exit: processes in its session, files in
    its temporary folder."""
    with tempfile.TemporaryDirectory() as folder:
        temp = pathlib.Path(folder) / "tmp"
        temp.mkdir()
        child = host(LAUNCHING_AT_EXIT, folder, TMPDIR=str(temp))
        if read_report(child) != {"exiting": True} or finish(child, timeout=120) != []:
            raise SystemExit("the host did not launch and exit as it should")
        time.sleep(after)
        left = session_members(child.pid)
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
