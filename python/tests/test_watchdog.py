"""The host's watchdog, tried as a hostile machine would: a stranger that took an ended agent's
pid, a temporary folder swapped for a link, a module installed without its watchdog."""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import FAKE_AGENT, MODULE_DIR
from test_host import HANG, LINE, PRELUDE, TESTS_DIR, finish, gone, host, read_report


def within(seconds, condition):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.01)
    return condition()


def stat_fields(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def watchdog_of(host_pid):
    """The processes of the host's watchdog: its relay, in the host's group, and its guardian,
    which reads the same pipe. Asked while the host runs."""
    def named_watchdog(pid):
        try:
            return pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "vantrel-watchdo"
        except OSError:
            return False

    def pipe_of(pid):
        try:
            return os.readlink(f"/proc/{pid}/fd/0")
        except OSError:
            return None

    found = [int(p) for p in os.listdir("/proc") if p.isdigit() and named_watchdog(p)]
    relays = [p for p in found if (stat_fields(p) or [0, 0, 0])[2] == str(host_pid)]
    pipes = {pipe_of(p) for p in relays} - {None}
    return [p for p in found if pipe_of(p) in pipes]


def wait_for_watchdog(pids):
    """Waits until the watchdog has done its work and gone."""
    assert within(20, lambda: all(gone(pid) for pid in pids)), pids


def unshare_works():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                              capture_output=True, timeout=20).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


# Runs as the first process of a private pid namespace, where pids are few and the next one can
# be chosen: a host starts an agent and cancels it, a stranger takes the agent's pid, leads a
# group of that number and leaves a daemon in it, then the host ends. Reports whether the daemon
# lived through the host's end and its watchdog's.
STRANGER = """
import json, os, signal, subprocess, sys, time
END, SOURCE = sys.argv[1], sys.argv[2]
host = subprocess.Popen([sys.executable, "-c", SOURCE], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True, start_new_session=True)
agent = json.loads(host.stdout.readline())["agent"]
while os.path.exists(f"/proc/{agent}"):
    time.sleep(0.01)

def daemon_in_group(pid):
    # A stranger started as `pid` that daemonises: a session and group of its own, a child in
    # them, and an exit. The child's pid, none when the stranger got another pid.
    reading, writing = os.pipe()
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(pid - 1))
    stranger = os.fork()
    if stranger == 0:
        if os.getpid() == pid:
            os.setsid()
            if os.fork() == 0:
                os.write(writing, str(os.getpid()).encode())
                time.sleep(600)
        os._exit(0)
    os.close(writing)
    os.waitpid(stranger, 0)
    daemon = os.read(reading, 20)
    os.close(reading)
    return int(daemon) if daemon and stranger == pid else None

daemon = next(filter(None, (daemon_in_group(agent) for _ in range(50))), None)
# From here on, what the host leaves behind is reaped at once.
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
if END == "exit":
    host.stdin.write("go\\n")
    host.stdin.flush()
else:
    host.kill()
host.wait()
def watchdog_runs():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if open(f"/proc/{pid}/comm").read().strip() == "vantrel-watchdo":
                return True
        except OSError:
            pass
    return False
end = time.monotonic() + 20
while watchdog_runs() and time.monotonic() < end:
    time.sleep(0.01)
state = None
if daemon:
    state = open(f"/proc/{daemon}/stat").read().rsplit(")", 1)[1].split()
print(json.dumps({"daemon": daemon, "agent": agent, "watchdog_done": not watchdog_runs(),
                  "daemon_state": state and state[0], "daemon_group": state and int(state[2])}))
"""


@pytest.mark.skipif(not unshare_works(), reason="no private pid namespace here")
@pytest.mark.parametrize("end", ["exit", "SIGKILL"])
def test_a_strangers_daemon_in_an_ended_agents_group_outlives_the_host(end, tmp_path):
    record = tmp_path / "record"
    source = PRELUDE + textwrap.dedent(f"""
        session = runner({HANG!r}, {str(record)!r}).start(Request(prompt="p"))
        pid = agent_pid({str(record)!r})
        session.cancel()
        session.wait()
        del session
        report(agent=pid)
        sys.stdin.readline()
    """)
    done = subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", STRANGER, end,
         source], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["daemon"], "the stranger never got the agent's pid: " + done.stdout
    assert seen["watchdog_done"]
    assert seen["daemon_group"] == seen["agent"]
    assert seen["daemon_state"] == "S", seen


@pytest.mark.parametrize("end", ["cancel", "SIGKILL"])
def test_a_temporary_folder_swapped_for_a_link_keeps_the_file_it_now_names(end, tmp_path):
    temp, moved, other = tmp_path / "temp", tmp_path / "moved", tmp_path / "other"
    temp.mkdir()
    other.mkdir()
    go = tmp_path / "go"
    child = host(f"""
        session = runner({HANG!r}, {str(tmp_path / "record")!r}).start(
            Request(prompt="p", output_schema='{{"type":"object"}}'))
        agent_pid({str(tmp_path / "record")!r})
        report(files=os.listdir({str(temp)!r}))
        while not os.path.exists({str(go)!r}):
            time.sleep(0.01)
        session.cancel()
        session.wait()
        del session
        report(cancelled=True)
        time.sleep(600)
    """, tmp_path, TMPDIR=str(temp))
    try:
        [name] = read_report(child)["files"]
        watchdog = watchdog_of(child.pid)
        temp.rename(moved)
        (other / name).write_text("a stranger's")
        temp.symlink_to(other)
        go.touch()
        if end == "cancel":
            assert read_report(child) == {"cancelled": True}
            assert within(20, lambda: not (moved / name).exists())
        else:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
            wait_for_watchdog(watchdog)
        assert (other / name).read_text() == "a stranger's"
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()


@pytest.mark.parametrize("kind", ["missing", "not executable"])
def test_an_installed_module_without_its_watchdog_says_so_once(kind, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(MODULE_DIR / "_vantrel.abi3.so", site)
    if kind == "not executable":
        shutil.copy(MODULE_DIR / "vantrel-watchdog", site)
        (site / "vantrel-watchdog").chmod(0o644)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import json, sys
        sys.path[:0] = [{str(site)!r}, {str(TESTS_DIR)!r}]
        import _vantrel
        from conftest import Request
        assert _vantrel.__file__.startswith({str(site)!r})
        runner = _vantrel.Runner(executable={str(FAKE_AGENT)!r},
                                 env={{"VANTREL_FAKE_SCRIPT": {LINE!r}}})
        print(json.dumps([runner.run(Request(prompt="p")).error for _ in range(2)]))
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert json.loads(out) == [None, None]
    assert err == (f"vantrel: no watchdog: {site}/vantrel-watchdog is missing or not executable; "
                   "agents will outlive this process should it be killed\n")


def test_a_host_that_ignores_sigchld_keeps_its_agents_and_its_watchdog(tmp_path):
    # The watchdog program's exit status is lost to such a host: it started all the same.
    record = tmp_path / "record"
    child = host(f"""
        import signal
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        session = runner({HANG!r}, {str(record)!r}).start(Request(prompt="p"))
        report(agent=agent_pid({str(record)!r}))
        time.sleep(600)
    """, tmp_path)
    try:
        agent = read_report(child)["agent"]
        watchdog = watchdog_of(child.pid)
        assert len(watchdog) == 2
        time.sleep(0.5)
        assert not gone(agent)
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        assert within(20, lambda: gone(agent))
        wait_for_watchdog(watchdog)
    finally:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
