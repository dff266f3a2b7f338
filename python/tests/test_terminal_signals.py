"""The terminal's signals in a host whose agents lead process groups of their own: what the
terminal sends the host's job (Ctrl-C, Ctrl-Z, the SIGCONT of `fg`) reaches the agents too, as it
would reach a child in the host's group; a signal sent to the host's pid alone does not.

Each host program runs as the foreground job of a pseudo-terminal of its own, and the test types
the control characters on the terminal's other side. The time bounds guard against a hang."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from test_host import HANG, PRELUDE, gone, killed_after, read_report

# The host takes the terminal as its controlling one, which makes its group the foreground job,
# and can wait for its agents to have started.
TERMINAL_PRELUDE = """
import fcntl, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)

def watched_agents():
    # The pids in this host's record of its agents for the watchdog: a memory file of 16-byte
    # slots, each a pid (0 when free), 4 bytes unused and a start time.
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:vantrel-agents"):
                table = open(f"/proc/self/fd/{fd}", "rb").read()
                return {int.from_bytes(table[at:at + 4], "little")
                        for at in range(0, len(table), 16)}
        except OSError:
            pass
    return set()

def started(records, count):
    # The pids of the first `count` agents to record theirs in the folder `records`, once the
    # host has recorded them for its watchdog too: an agent may run a moment before that.
    end = time.monotonic() + 20
    while len(os.listdir(records)) < count and time.monotonic() < end:
        time.sleep(0.01)
    pids = [agent_pid(os.path.join(records, name)) for name in os.listdir(records)]
    while not set(pids) <= watched_agents() and time.monotonic() < end:
        time.sleep(0.01)
    return pids
"""


# Every host's runner, and a run that reports how it ended.
RUN_AND_REPORT = f"""
r = runner({HANG!r}, RECORDS + "/%p")

def run():
    error = r.run(Request(prompt="p")).error
    report(error=error and [error.kind, error.message])
"""


def terminal_host(program, tmp_path):
    """Starts `program` after the preludes and RUN_AND_REPORT, as the foreground job of a new
    pseudo-terminal, its agents recording in the folder RECORDS: the host and the terminal's
    other side."""
    records = tmp_path / "records"
    records.mkdir()
    terminal, side = os.openpty()
    source = (PRELUDE + TERMINAL_PRELUDE + f"RECORDS = {str(records)!r}\n" + RUN_AND_REPORT +
              textwrap.dedent(program))
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", source], stdin=side, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, cwd=tmp_path, start_new_session=True)
    finally:
        os.close(side)
    return child, terminal


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def within(seconds, condition):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.01)
    return condition()


def ended_within(child, seconds):
    """The host's standard output and error once it has ended; fails when it has not ended within
    `seconds` (then it is killed)."""
    try:
        out, err = child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        pytest.fail(f"the host did not end within {seconds} s")
    return out, err


# Hosts whose agents are waited on in three ways; each reports the agents' pids once they run.
CTRL_C_HOSTS = {
    "ThreadPoolExecutor": """
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(4) as pool:
            for _ in range(3):
                pool.submit(run)
            report(pids=started(RECORDS, 3))
    """,
    "asyncio.run and to_thread": """
        import asyncio

        async def main():
            runs = [asyncio.to_thread(run) for _ in range(3)]
            await asyncio.gather(*runs, asyncio.to_thread(
                lambda: report(pids=started(RECORDS, 3))))

        asyncio.run(main())
    """,
    "Session iteration": """
        sessions = [r.start(Request(prompt="p")) for _ in range(2)]
        report(pids=started(RECORDS, 2))
        for event in sessions[0]:
            pass
    """,
}


@pytest.mark.parametrize("name", CTRL_C_HOSTS)
def test_one_ctrl_c_ends_the_host_and_every_agent(name, tmp_path):
    child, terminal = terminal_host(CTRL_C_HOSTS[name], tmp_path)
    try:
        pids = read_report(child)["pids"]
        os.write(terminal, b"\x03")
        out, err = ended_within(child, 3)
    finally:
        os.close(terminal)
    assert "KeyboardInterrupt" in err
    assert within(5, lambda: all(gone(pid) for pid in pids))
    # A run that a thread waited on ended by the Ctrl-C its agent got, or by the module's cancel at
    # the interpreter's end, which may come first.
    reports = [json.loads(line) for line in out.splitlines()]
    assert {tuple(report["error"]) for report in reports} <= {
        ("exit", "agent exited with code -1"), ("cancelled", "agent run cancelled")}, out


def test_a_signal_to_the_hosts_group_ends_the_agents_as_their_own_exit(tmp_path):
    # A supervisor's SIGTERM to the job, which the host itself takes calmly: its runs end by the
    # signal their agents got, not by a cancel.
    child, terminal = terminal_host("""
        import signal, threading
        signal.signal(signal.SIGTERM, lambda *_: None)
        threads = [threading.Thread(target=run) for _ in range(2)]
        for thread in threads:
            thread.start()
        report(pids=started(RECORDS, 2))
        for thread in threads:
            thread.join()
    """, tmp_path)
    try:
        pids = read_report(child)["pids"]
        os.killpg(child.pid, signal.SIGTERM)
        out, err = ended_within(child, 10)
    finally:
        os.close(terminal)
    assert child.returncode == 0, err
    assert [json.loads(line) for line in out.splitlines()] == [
        {"error": ["exit", "agent exited with code -1"]}] * 2
    assert all(gone(pid) for pid in pids)


# Two agents that the host leaves running while its main thread sleeps; an interrupt of the host
# is reported, and the host goes on.
SLEEPING_HOST = """
    import signal
    signal.signal(signal.SIGINT, lambda *_: report(interrupted=True))
    sessions = [r.start(Request(prompt="p")) for _ in range(2)]
    report(pids=started(RECORDS, 2))
    while True:
        time.sleep(0.05)
"""


@contextlib.contextmanager
def sleeping_host(tmp_path):
    """A SLEEPING_HOST on its terminal, and its agents' pids; killed with its whole group at the
    end, when its watchdog, out of that group, ends the agents."""
    child, terminal = terminal_host(SLEEPING_HOST, tmp_path)
    timer = killed_after(child, 30)
    try:
        pids = read_report(child)["pids"]
        yield child, terminal, pids
    finally:
        timer.cancel()
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        os.close(terminal)
    assert within(20, lambda: all(gone(pid) for pid in pids))


def test_ctrl_z_stops_every_agent_and_sigcont_continues_them(tmp_path):
    with sleeping_host(tmp_path) as (child, terminal, pids):
        os.write(terminal, b"\x1a")
        assert within(1, lambda: all(state(pid) == "T" for pid in pids)), [
            state(pid) for pid in pids]
        # What `fg` sends the job.
        os.killpg(child.pid, signal.SIGCONT)
        assert within(1, lambda: all(state(pid) in ("S", "R") for pid in pids)), [
            state(pid) for pid in pids]


def test_a_sigint_to_the_host_alone_leaves_the_agents_running(tmp_path):
    with sleeping_host(tmp_path) as (child, terminal, pids):
        os.kill(child.pid, signal.SIGINT)
        assert read_report(child) == {"interrupted": True}
        time.sleep(0.3)
        assert [state(pid) for pid in pids] == ["S"] * len(pids)
