"""Stops as a host with many agents sees them: a tree that forks while it is being stopped ends
whole, a batch of stops ends every tree while other runs go on, and nothing starts once the
exit's cleanup has begun."""
import os
import pathlib
import signal
import threading
import time

import pytest

import _vantrel
from conftest import FAKE_AGENT, Request, recorded
from test_host import finish, gone, host, read_report
from test_process_tree import eventually

# A fake agent whose leftover helper in a session of its own starts a new process in a session
# of its own every millisecond: a stop that looked at /proc only before stopping the helper
# would miss what it forked meanwhile. Each of them carries the token in its command line.
FORKING_LAUNCHER = """#!/bin/sh
perl -MPOSIX -e '
  for (1 .. 20000) {
    my $pid = fork();
    if (defined $pid && $pid == 0) { POSIX::setsid(); exec { "sleep" } $ARGV[0], "600"; POSIX::_exit(1) }
    select(undef, undef, undef, 0.001);
  }
  sleep 600' "$TOKEN" &
exec "$FAKE_AGENT"
"""


def carrying(token):
    """The processes whose command line holds `token`, zombies aside."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if token.encode() in pathlib.Path("/proc", entry, "cmdline").read_bytes():
                found += [] if gone(int(entry)) else [int(entry)]
        except (OSError, ValueError):
            continue
    return found


@pytest.fixture
def forking_runner(tmp_path):
    """A runner of the forking launcher, and the token its processes carry; whatever carries it
    is killed should the test fail."""
    launcher = tmp_path / "launcher.sh"
    launcher.write_text(FORKING_LAUNCHER)
    launcher.chmod(0o755)
    token = f"vantrel-forked-{os.getpid()}-{tmp_path.name}"
    runner = _vantrel.Runner(executable=str(launcher), env={
        "TOKEN": token, "FAKE_AGENT": str(FAKE_AGENT),
        "VANTREL_FAKE_SCRIPT": 'out {"type":"thread.started","thread_id":"t"}\nsleep 600000'})
    yield runner, token
    for pid in carrying(token):
        os.kill(pid, signal.SIGKILL)


def cancel_session(runner, token):
    session = runner.start(Request(prompt="p"))
    assert eventually(lambda: len(carrying(token)) > 20)
    session.cancel()
    return session.wait().error.kind


def cancel_group(runner, token):
    group = runner.run_many([Request(prompt="p")])
    assert eventually(lambda: len(carrying(token)) > 20)
    group.cancel()
    return group.wait()[0].error.kind


@pytest.mark.parametrize("stop", [cancel_session, cancel_group])
def test_a_tree_that_forks_while_it_is_stopped_ends_whole(forking_runner, stop):
    runner, token = forking_runner
    assert stop(runner, token) == "cancelled"
    assert eventually(lambda: not carrying(token)), carrying(token)


def first_gone(pids, found):
    """Appends the moment the first of `pids` is gone to `found`."""
    while not any(gone(pid) for pid in pids):
        time.sleep(0.001)
    found.append(time.monotonic())


def test_a_batch_of_stops_ends_every_tree_while_another_run_goes_on(tmp_path):
    # Each agent of the group leaves a helper in a session of its own and then cannot be
    # stopped: a stop waits its longest for it, a quarter second, before it kills anything.
    records = tmp_path / "records"
    records.mkdir()
    runs = 16
    unstoppable = _vantrel.Runner(executable=str(FAKE_AGENT), env={
        "VANTREL_FAKE_SCRIPT": "hold 600000 apart\nunstoppable",
        "VANTREL_FAKE_RECORD": str(records / "agent-%p")})
    talker = _vantrel.Runner(executable=str(FAKE_AGENT), env={
        "VANTREL_FAKE_SCRIPT": "stamped 100000 5"})
    other = talker.start(Request(prompt="p"))
    arrivals = []

    def read_other():
        for _ in other:
            arrivals.append(time.monotonic())

    reading = threading.Thread(target=read_other)
    reading.start()
    try:
        group = unstoppable.run_many([Request(prompt="p")] * runs, max_concurrent=runs)
        agents = lambda: list(records.iterdir())
        assert eventually(lambda: len(agents()) == runs
                          and all(recorded(a, "hold") for a in agents()))
        leaders = [int(recorded(a, "pid")[0]) for a in agents()]
        helpers = [int(recorded(a, "hold")[0]) for a in agents()]
        killed = []
        watching = threading.Thread(target=first_gone, args=(leaders, killed))
        watching.start()
        begun = time.monotonic()
        group.cancel()
        assert [r.error.kind for r in group.wait()] == ["cancelled"] * runs
        watching.join()
        assert eventually(lambda: all(gone(pid) for pid in leaders + helpers))
        # Until the first kill every stop of the batch was under way; the other run's events
        # went on meanwhile.
        assert len([t for t in arrivals if begun <= t <= killed[0]]) >= 10, killed[0] - begun
    finally:
        other.cancel()
        reading.join()
    assert other.wait().error.kind == "cancelled"


def test_nothing_starts_once_the_exits_cleanup_has_begun(tmp_path):
    records = tmp_path / "records"
    records.mkdir()
    marks = tmp_path / "marks"
    threads = 4
    child = host(f"""
        import atexit, threading

        def mark(name):
            with open({str(marks)!r}, "a") as file:
                file.write(f"{{name}} {{time.time_ns()}}\\n")

        # Exit handlers run last registered first: this one after the module's cleanup.
        atexit.register(mark, "ended")
        quick = runner("sleep 20", {str(records / "agent-%p")!r})
        done = []

        def launching():
            while True:
                quick.run(Request(prompt="p"))
                done.append(1)

        for _ in range({threads}):
            threading.Thread(target=launching, daemon=True).start()
        while len(done) < 20:
            time.sleep(0.01)
        # Registered after the module's cleanup (the first run registered it): runs right
        # before it.
        atexit.register(mark, "begins")
        report(exiting=True)
    """, tmp_path)
    assert read_report(child) == {"exiting": True}
    assert finish(child) == []
    times = dict(line.split() for line in marks.read_text().splitlines())
    begins, ended = int(times["begins"]), int(times["ended"])
    agents = list(records.iterdir())
    starts = [int(recorded(a, "start")[0]) for a in agents if recorded(a, "start")]
    # Each thread may have had one run admitted before the cleanup began; nothing after that.
    assert len([s for s in starts if s > begins]) <= threads, (begins, sorted(starts)[-8:])
    assert not [s for s in starts if s > ended]
    pids = [int(pid) for a in agents for pid in recorded(a, "pid")]
    assert eventually(lambda: all(gone(pid) for pid in pids))
