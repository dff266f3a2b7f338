"""The module inside its host process: signals during waits, fork() and interpreter exit.

Each test runs a small program in a Python subprocess, since it interrupts, forks or ends that
interpreter. The program reports what it saw as JSON lines on its standard output."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import FAKE_AGENT, MODULE_DIR, interpreters, version_of

TESTS_DIR = pathlib.Path(__file__).resolve().parent

# The start of every host program: the module, the fake agent and small helpers.
PRELUDE = f"""
import json, os, sys, time
sys.path[:0] = [{str(MODULE_DIR)!r}, {str(TESTS_DIR)!r}]
import _vantrel
from conftest import AccountReq, Request
FAKE = {str(FAKE_AGENT)!r}

def runner(script, record, **options):
    return _vantrel.Runner(executable=FAKE, env={{"VANTREL_FAKE_SCRIPT": script,
                                                  "VANTREL_FAKE_RECORD": record}}, **options)

def report(**values):
    # One write, so that the reports of several threads never interleave.
    sys.stdout.write(json.dumps(values) + "\\n")
    sys.stdout.flush()

def agent_pid(record, deadline=20):
    # The pid the agent recorded at its start, waiting for it.
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            for line in open(record).read().splitlines():
                if line.startswith("pid "):
                    return int(line[4:])
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    raise AssertionError("the agent never started: " + record)

def gone(pid):
    # Ended: no such process, or only its exit status is left.
    try:
        return open(f"/proc/{{pid}}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True

def inside(thread, name):
    # Whether the thread `thread` (an ident) is inside the function `name`.
    frame = sys._current_frames().get(thread)
    while frame is not None:
        if frame.f_code.co_name == name:
            return True
        frame = frame.f_back
    return False

def announce_when_in(name):
    # Reports ready once the main thread is inside the function `name`: a signal sent then can no
    # longer land before the call the function makes.
    import threading
    main = threading.main_thread().ident

    def announce():
        while not inside(main, name):
            time.sleep(0.001)
        report(ready=True)

    threading.Thread(target=announce, daemon=True).start()

def ends(pid, deadline=30):
    # Whether the process ends within the deadline (a killed one takes a moment to go).
    end = time.monotonic() + deadline
    while not gone(pid) and time.monotonic() < end:
        time.sleep(0.01)
    return gone(pid)
"""


def host(program, tmp_path, **env):
    """Starts `program` (after the prelude; a list is joined, each part dedented on its own) in
    a new interpreter."""
    parts = program if isinstance(program, list) else [program]
    source = PRELUDE + "\n".join(textwrap.dedent(part) for part in parts)
    # In a session of its own, so that a hung program and what it forked can be killed together.
    return subprocess.Popen(
        [sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        cwd=tmp_path, env={**os.environ, **env}, start_new_session=True)


def killed_after(child, timeout):
    """Kills the program once `timeout` has passed: a hung program fails the test, not hangs it."""
    timer = threading.Timer(timeout, lambda: os.killpg(child.pid, signal.SIGKILL))
    timer.start()
    return timer


def read_report(child, timeout=20):
    """The next JSON line the program prints; fails when it ends or stays silent."""
    timer = killed_after(child, timeout)
    try:
        line = child.stdout.readline()
    finally:
        timer.cancel()
    assert line, "the host program ended early or hung: " + child.stderr.read()
    return json.loads(line)


def finish(child, timeout=20):
    """Every remaining report, once the program has ended with status 0."""
    timer = killed_after(child, timeout)
    try:
        out = child.stdout.read()
        err = child.stderr.read()
        child.wait()
    finally:
        timer.cancel()
    assert child.returncode == 0, err
    return [json.loads(line) for line in out.splitlines()]


def wait_for_record(record, child, timeout=20):
    """Waits until the agent has recorded its pid; fails when the program ended first."""
    end = time.monotonic() + timeout
    while "pid " not in (record.read_text() if record.exists() else ""):
        assert child.poll() is None, "the host program ended early: " + child.stderr.read()
        assert time.monotonic() < end, "the agent never started"
        time.sleep(0.01)


def gone(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


HANG = "sleep 60000"
LINE = 'out {"type":"turn.started"}'

SESSION, SESSION_END = 'start(Request(prompt="p"))', "x.wait().error.kind"
GROUP, GROUP_END = 'run_many([Request(prompt="p")])', "x.wait()[0].error.kind"


def reading(start, read, event_type, end):
    """A blocking read of a stream whose agent writes one event, then waits for the go file before
    the next: after the interrupt the program lets it go on and reads that next event."""
    return f"""
        x = runner(LINE + "\\nawait " + GO + "\\n" + LINE + "\\n" + HANG, RECORD).{start}
        {read}
        call = lambda: {read}
        def after():
            open(GO, "w").close()
            event = {read}
            x.cancel()
            report(next={event_type}, then={end})
    """


# Each blocking call, made on the main thread while its agent hangs. `wait` and `next_event` leave
# their run or group as it was: the program then shows that it still works. `run` and the account
# functions own their agent: the program shows it is gone.
CALLS = {
    "Runner.run": """
        r = runner(HANG, RECORD)
        call = lambda: r.run(Request(prompt="p"))
        after = lambda: report(gone=ends(agent_pid(RECORD)))
    """,
    "Session.wait": """
        s = runner(HANG, RECORD).start(Request(prompt="p"))
        call = s.wait
        def after():
            alive = not gone(agent_pid(RECORD))
            s.cancel()
            report(alive=alive, then=s.wait().error.kind)
    """,
    "Session.next_event": reading(SESSION, "x.next_event()", "event.type", SESSION_END),
    "Session iteration": reading(SESSION, "next(x)", "event.type", SESSION_END),
    "Session.next_event behind another reader": """
        import threading
        x = runner("await " + GO + "\\n" + LINE + "\\n" + LINE + "\\n" + HANG, RECORD).start(
            Request(prompt="p"))
        got = []

        def other_reader():
            got.append(x.next_event().type)

        reader = threading.Thread(target=other_reader)
        reader.start()
        while not inside(reader.ident, "other_reader"):
            time.sleep(0.001)
        call = x.next_event
        def after():
            open(GO, "w").close()
            reader.join()
            event = x.next_event()
            x.cancel()
            report(next=[got[0], event.type], then=x.wait().error.kind)
    """,
    "Group.wait": """
        g = runner(HANG, RECORD).run_many([Request(prompt="p")])
        call = g.wait
        def after():
            alive = not gone(agent_pid(RECORD))
            g.cancel()
            report(alive=alive, then=g.wait()[0].error.kind)
    """,
    "Group.next_event": reading(GROUP, "x.next_event()", "event.event.type", GROUP_END),
    "Group iteration": reading(GROUP, "next(x)", "event.event.type", GROUP_END),
    "get_account_usage": """
        env = {"VANTREL_FAKE_SCRIPT": HANG, "VANTREL_FAKE_RECORD": RECORD}
        call = lambda: _vantrel.get_account_usage(AccountReq(FAKE, env, timeout=60))
        after = lambda: report(gone=ends(agent_pid(RECORD)))
    """,
    "get_claude_account_usage": """
        env = {"VANTREL_FAKE_SCRIPT": "stdin\\n" + HANG, "VANTREL_FAKE_RECORD": RECORD}
        call = lambda: _vantrel.get_claude_account_usage(AccountReq(FAKE, env, timeout=60))
        after = lambda: report(gone=ends(agent_pid(RECORD)))
    """,
}

AFTER = {
    "Runner.run": {"gone": True},
    "Session.wait": {"alive": True, "then": "cancelled"},
    "Session.next_event": {"next": "turn.started", "then": "cancelled"},
    "Session iteration": {"next": "turn.started", "then": "cancelled"},
    "Session.next_event behind another reader": {
        "next": ["turn.started", "turn.started"], "then": "cancelled"},
    "Group.wait": {"alive": True, "then": "cancelled"},
    "Group.next_event": {"next": "turn.started", "then": "cancelled"},
    "Group iteration": {"next": "turn.started", "then": "cancelled"},
    "get_account_usage": {"gone": True},
    "get_claude_account_usage": {"gone": True},
}


@pytest.mark.parametrize("name", CALLS)
def test_sigint_interrupts_each_blocking_call(name, tmp_path):
    record = tmp_path / "record"
    child = host([f"""
        RECORD, GO, HANG, LINE = {str(record)!r}, {str(tmp_path / "go")!r}, {HANG!r}, {LINE!r}
    """, CALLS[name], """
        def calling():
            return call()

        announce_when_in("calling")
        try:
            calling()
            report(interrupted=False)
        except KeyboardInterrupt:
            report(interrupted=True, at=time.monotonic())
        after()
    """], tmp_path)
    assert read_report(child) == {"ready": True}
    wait_for_record(record, child)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    seen = read_report(child)
    assert seen["interrupted"]
    # Promptly: the agent would hang for a minute.
    assert seen["at"] - sent < 5
    assert finish(child) == [AFTER[name]]


def test_a_signal_handler_that_does_not_raise_lets_the_wait_go_on(tmp_path):
    go = tmp_path / "go"
    child = host(f"""
        import signal
        signal.signal(signal.SIGUSR1, lambda *_: report(handled=True))
        r = runner("await {go}\\n" + {LINE!r}, {str(tmp_path / "record")!r})
        s = r.start(Request(prompt="p"))

        def reading():
            return [e.type for e in s]

        announce_when_in("reading")
        report(events=reading(), error=s.wait().error)
    """, tmp_path)
    assert read_report(child) == {"ready": True}
    child.send_signal(signal.SIGUSR1)
    assert read_report(child) == {"handled": True}
    go.touch()
    assert finish(child) == [{"events": ["turn.started"], "error": None}]


def test_a_handler_that_reads_the_stream_it_interrupted_fails_instead_of_hanging(tmp_path):
    child = host(f"""
        import signal
        s = runner({HANG!r}, {str(tmp_path / "record")!r}).start(Request(prompt="p"))
        signal.signal(signal.SIGUSR1, lambda *_: s.next_event())

        def reading():
            return s.next_event()

        announce_when_in("reading")
        try:
            reading()
        except RuntimeError as e:
            report(error=str(e))
        s.cancel()
    """, tmp_path)
    assert read_report(child) == {"ready": True}
    child.send_signal(signal.SIGUSR1)
    assert finish(child) == [{"error": "the event stream was read again inside its own wait"}]


def test_fork_child_runs_afresh_and_leaves_the_parent_alone(tmp_path):
    go = tmp_path / "go"
    child = host(f"""
        def fds():
            found = {{}}
            for fd in map(int, os.listdir("/proc/self/fd")):
                try:
                    found[fd] = os.readlink(f"/proc/self/fd/{{fd}}")
                except FileNotFoundError:
                    pass  # the listing's own descriptor, closed by now
            return found

        before = fds()
        quick = runner({LINE!r}, {str(tmp_path / "quick")!r})
        outcome = quick.run(Request(prompt="p"))
        hang = runner("await {go}\\n" + {LINE!r}, {str(tmp_path / "hang-%p")!r})
        s = hang.start(Request(prompt="p"))
        g = hang.run_many([Request(prompt="p")])
        runtime_fds = {{fd: target for fd, target in fds().items() if before.get(fd) != target}}

        pid = os.fork()
        if pid == 0:
            refused = []
            for call in (s.wait, s.next_event, s.cancel, s.thread_id, g.wait, g.next_event,
                         g.cancel, lambda: next(s), lambda: next(g)):
                try:
                    call()
                except RuntimeError as e:
                    refused.append(str(e))
            kept = [fd for fd, target in fds().items() if runtime_fds.get(fd) == target]
            fresh = quick.run(Request(prompt="p"))
            inherited_outcome = outcome.result.events[0].type
            del s, g, outcome
            report(refused=refused, kept=kept, fresh=[e.type for e in fresh.result.events],
                   error=fresh.error, inherited=inherited_outcome)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        open({str(go)!r}, "w").close()
        report(status=status, session=[e.type for e in s], group=[e.event.type for e in g],
               errors=[s.wait().error, g.wait()[0].error],
               again=quick.run(Request(prompt="p")).error)
    """, tmp_path)
    in_child, in_parent = finish(child)
    assert in_child["refused"] == (
        ["Session belongs to the process that created it and cannot be used after fork()"] * 4 +
        ["Group belongs to the process that created it and cannot be used after fork()"] * 3 +
        ["Session belongs to the process that created it and cannot be used after fork()"] +
        ["Group belongs to the process that created it and cannot be used after fork()"])
    assert in_child["kept"] == []
    assert (in_child["fresh"], in_child["error"], in_child["inherited"]) == (
        ["turn.started"], None, "turn.started")
    assert in_parent == {"status": 0, "session": ["turn.started"], "group": ["turn.started"],
                         "errors": [None, None], "again": None}


# What a forked process runs after it opened descriptors of its own, which take the lowest free
# numbers, those its parent's runtime and watchdog socket had: a timed account query and a run
# whose helper holds the pipes (both need a timer), then two plain runs. Each reports its error
# and how long it took.
FORKED_RUNS = f"""
def forked_runs(tmp, opened):
    files = [open("/dev/null") for _ in range(opened)]
    env = {{"VANTREL_FAKE_SCRIPT": "stdin\\n{HANG}", "VANTREL_FAKE_RECORD": tmp + "/query-%p"}}
    begun = time.monotonic()
    query = _vantrel.get_claude_account_usage(AccountReq(FAKE, env, timeout=1))
    took = [time.monotonic() - begun]
    outcomes = [query.error.message]
    held = runner({LINE!r} + "\\nhold 60000", tmp + "/held-%p")
    plain = runner({LINE!r}, tmp + "/plain-%p")
    for r in (held, plain, plain):
        begun = time.monotonic()
        outcome = r.run(Request(prompt="p"))
        took.append(time.monotonic() - begun)
        outcomes.append(outcome.error and outcome.error.message)
    return outcomes, took
"""

# The query times out after its 1 s; the held pipes are let go after the 1 s grace.
FORKED_OUTCOMES = ["agent process error: claude account usage command timed out", None, None,
                   None]


def within_bounds(took):
    # Generous against a loaded machine; a timer lost in the child never fires at all.
    return took[0] < 10 and took[1] < 10


def test_a_fork_start_worker_that_opened_a_file_first_keeps_its_timers(tmp_path):
    child = host([FORKED_RUNS, f"""
        import multiprocessing
        # The parent's runtime and watchdog exist before the worker forks.
        runner({LINE!r}, {str(tmp_path / "parent")!r}).run(Request(prompt="p"))
        with multiprocessing.get_context("fork").Pool(1) as pool:
            outcomes, took = pool.apply(forked_runs, ({str(tmp_path)!r}, 1))
        report(outcomes=outcomes, took=took)
    """], tmp_path)
    [seen] = finish(child, timeout=60)
    assert seen["outcomes"] == FORKED_OUTCOMES
    assert within_bounds(seen["took"]), seen


@pytest.mark.parametrize("opened", [0, 1, 2, 3])
def test_a_forked_child_that_opens_descriptors_before_its_first_run_runs_soundly(tmp_path, opened):
    child = host([FORKED_RUNS, f"""
        runner({LINE!r}, {str(tmp_path / "parent")!r}).run(Request(prompt="p"))
        pid = os.fork()
        if pid == 0:
            outcomes, took = forked_runs({str(tmp_path)!r}, {opened})
            report(outcomes=outcomes, took=took)
            os._exit(0)
        report(status=os.waitpid(pid, 0)[1],
               parent=runner({LINE!r}, {str(tmp_path / "after")!r}).run(Request(prompt="p")).error)
    """], tmp_path)
    in_child, in_parent = finish(child, timeout=60)
    assert in_child["outcomes"] == FORKED_OUTCOMES
    assert within_bounds(in_child["took"]), in_child
    assert in_parent == {"status": 0, "parent": None}


def test_a_fork_during_a_long_prompt_leaves_no_prompt_pipe_in_the_child(tmp_path):
    go, release = tmp_path / "go", tmp_path / "release"
    child = host(f"""
        # The agent reads its prompt only once the fork is done: the writer is blocked mid-prompt.
        r = runner("await {go}\\nstdin\\n" + {LINE!r}, {str(tmp_path / "record")!r})
        s = r.start(Request(prompt="x" * 4_000_000))
        pid = os.fork()
        if pid == 0:
            # Lives on until the parent is done: a prompt pipe kept here would hold up its run.
            end = time.monotonic() + 30
            while not os.path.exists({str(release)!r}) and time.monotonic() < end:
                time.sleep(0.01)
            os._exit(0)
        open({str(go)!r}, "w").close()
        outcome = s.wait()
        alive = os.waitpid(pid, os.WNOHANG) == (0, 0)
        open({str(release)!r}, "w").close()
        os.waitpid(pid, 0)
        report(error=outcome.error, events=len(outcome.result.events), child_alive=alive)
    """, tmp_path)
    assert finish(child) == [{"error": None, "events": 1, "child_alive": True}]


def test_exit_kills_every_agent_and_deletes_every_temporary_file(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    records = tmp_path / "records"
    records.mkdir()
    child = host(f"""
        record = {str(records / "%p")!r}
        codex = runner({HANG!r}, record)
        grok = runner({HANG!r}, record, agent="grok")
        sessions = [codex.start(Request(prompt="p", output_schema='{{"type":"object"}}')),
                    grok.start(Request(prompt="p"))]
        group = codex.run_many([Request(prompt="p", output_schema='{{"type":"object"}}')] * 3, 2)
        # An account query that a daemon thread waits for.
        import threading
        env = {{"VANTREL_FAKE_SCRIPT": "stdin\\n" + {HANG!r}, "VANTREL_FAKE_RECORD": record}}
        threading.Thread(target=_vantrel.get_claude_account_usage,
                         args=(AccountReq(FAKE, env, timeout=60),), daemon=True).start()
        end = time.monotonic() + 20
        while len(os.listdir({str(records)!r})) < 5 and time.monotonic() < end:
            time.sleep(0.01)
        pids = [agent_pid(os.path.join({str(records)!r}, name)) for name in os.listdir({str(records)!r})]
        report(pids=pids, temp=sorted(os.listdir({str(temp)!r})), exiting=time.monotonic())
        sys.exit(0)
    """, tmp_path, TMPDIR=str(temp))
    started = read_report(child)
    assert len(started["pids"]) == 5
    # Three inline schemas and a grok prompt were written for the agents that run.
    assert len(started["temp"]) == 4
    assert finish(child) == []
    assert time.monotonic() - started["exiting"] < 30
    assert [pid for pid in started["pids"] if not gone(pid)] == []
    assert os.listdir(temp) == []


def session_members(leader):
    """The processes left in the session of `leader` (the host program's), the host itself aside:
    its agents, each the leader of a process group of its own, stay in that session."""
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == leader:
            continue
        try:
            fields = pathlib.Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[3]) == leader and fields[0] != "Z":
            left.append(int(entry))
    return left


def watchdog_in(pids):
    """Whether one of `pids` is a process of the watchdog program."""
    def name(pid):
        try:
            return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
        except OSError:
            return None
    return any(name(pid) == "vantrel-watchdo" for pid in pids)


def test_runs_start_while_other_threads_change_the_environment(tmp_path):
    records = tmp_path / "records"
    records.mkdir()
    child = host(f"""
        import threading
        os.environ["VANTREL_HOST_MARK"] = "before"
        r = runner({LINE!r}, {str(records / "%p")!r})
        stop = threading.Event()

        def churn():
            # New names grow the C environment and removed ones shrink it, moving it as it goes.
            i = 0
            while not stop.is_set():
                name = f"VANTREL_CHURN_{{i % 97}}"
                if name in os.environ:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = "x" * (i % 300)
                i += 1

        errors = []
        def starting():
            for _ in range(30):
                # An inline schema's file goes to the TMPDIR the run inherits.
                schema = Request(prompt="p", output_schema='{{"type":"object"}}')
                errors.append(r.start(schema).wait().error)
                errors.extend(result.error for result in r.run_many([Request(prompt="p")] * 2).wait())
                env = {{"VANTREL_FAKE_SCRIPT": "exit 3"}}
                errors.append(_vantrel.get_claude_account_usage(AccountReq(FAKE, env)).error is None)

        churners = [threading.Thread(target=churn) for _ in range(2)]
        starters = [threading.Thread(target=starting) for _ in range(4)]
        for thread in churners + starters:
            thread.start()
        for thread in starters:
            thread.join()
        stop.set()
        for thread in churners:
            thread.join()
        # What a run inherits is read when it is started, on the thread that starts it.
        os.environ["VANTREL_HOST_MARK"] = "after"
        last = r.run(Request(prompt="p"))
        marks = set()
        for name in os.listdir({str(records)!r}):
            for line in open(os.path.join({str(records)!r}, name)).read().splitlines():
                if line.startswith("env VANTREL_HOST_MARK="):
                    marks.add(line.split("=", 1)[1])
        report(errors=sorted(set(map(repr, errors))), last=last.error, marks=sorted(marks))
    """, tmp_path)
    assert finish(child, timeout=120) == [
        {"errors": ["False", "None"], "last": None, "marks": ["after", "before"]}]


# Hosts whose main thread waits (until a Ctrl-C) while a non-daemon thread waits, in
# `waits_for_agent`, for an agent that never ends by itself. That thread reports what its wait
# read. The Ctrl-C comes once the main thread is inside `main_waits` (or `main_waits_in`), whose
# wait wakes now and then: a signal that lands just before it blocks in a system call would not
# wake it.
CTRL_C_HOSTS = {
    "thread": """
        import threading

        def waits_for_agent():
            report(kind=r.run(Request(prompt="p")).error.kind)

        threading.Thread(target=waits_for_agent).start()
        main_waits = lambda: [time.sleep(0.05) for _ in iter(int, 1)]
    """,
    "ThreadPoolExecutor": """
        from concurrent.futures import ThreadPoolExecutor, wait
        pool = ThreadPoolExecutor(1)

        def waits_for_agent():
            report(kind=r.start(Request(prompt="p")).wait().error.kind)

        future = pool.submit(waits_for_agent)
        main_waits = lambda: [wait([future], 0.05) for _ in iter(int, 1)]
    """,
    "asyncio default executor": """
        import asyncio
        loop = asyncio.new_event_loop()
        group = r.run_many([Request(prompt="p")])

        def waits_for_agent():
            report(kind=group.wait()[0].error.kind)

        async def main():
            waiting = loop.run_in_executor(None, waits_for_agent)
            while True:
                await asyncio.sleep(0.05)

        main_waits = lambda: loop.run_until_complete(main())
        # Once the executor's thread is started: the loop waits in its selector.
        main_waits_in = "select"
    """,
}


@pytest.mark.parametrize("name", CTRL_C_HOSTS)
def test_ctrl_c_ends_a_host_whose_threads_wait_for_agents(name, tmp_path):
    record = tmp_path / "record"
    child = host([f"""
        import signal
        r = runner({HANG!r}, {str(record)!r})
    """, CTRL_C_HOSTS[name], f"""
        agent_pid({str(record)!r})
        # A thread that starts a run once the shutdown has begun is refused at once.
        import threading
        threading.Thread(target=lambda: (threading.main_thread().join(),
                                         report(late=r.run(Request(prompt="p")).error.kind))).start()

        def announce():
            main = threading.main_thread().ident
            while not (inside(main, globals().get("main_waits_in", "<lambda>")) and any(
                    inside(thread, "waits_for_agent") for thread in sys._current_frames())):
                time.sleep(0.001)
            report(ready=True)
            # The Ctrl-C, to the main thread: sent to the process, a signal may land on a thread
            # of the host's that does not wake the main one from its wait.
            signal.pthread_kill(main, signal.SIGINT)

        threading.Thread(target=announce, daemon=True).start()
        main_waits()
    """], tmp_path)
    assert read_report(child) == {"ready": True}
    pid = int(record.read_text().split("pid ")[1].split()[0])
    # Well before the agent's minute is up.
    timer = killed_after(child, 20)
    try:
        out, err = child.stdout.read(), child.stderr.read()
        child.wait()
    finally:
        timer.cancel()
    assert child.returncode == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err
    assert sorted(out.splitlines()) == sorted(
        [json.dumps({"kind": "cancelled"}), json.dumps({"late": "cancelled"})]), err
    assert gone(pid)


def test_any_other_exit_lets_non_daemon_threads_finish_their_runs(tmp_path):
    go = tmp_path / "go"
    child = host(f"""
        import threading
        r = runner("await {go}\\n" + {LINE!r}, {str(tmp_path / "record-%p")!r})

        def two_runs():
            first = r.run(Request(prompt="p"))
            # Started after the main thread has ended: the host is not stopping.
            second = r.run(Request(prompt="p"))
            report(errors=[first.error, second.error], events=len(second.result.events))

        threading.Thread(target=two_runs).start()
        report(main_ends=True)
    """, tmp_path)
    assert read_report(child) == {"main_ends": True}
    go.touch()
    assert finish(child) == [{"errors": [None, None], "events": 1}]


# A host whose daemon threads start runs, groups, sessions and account queries in a loop, each
# with a temporary file, and that exits normally once 40 have started.
LAUNCHING_AT_EXIT = f"""
        import threading
        schema = '{{"type":"object"}}'
        hang = runner({HANG!r}, "")
        started = []

        def launching(launch):
            while True:
                launch()
                started.append(1)

        launches = [
            lambda: hang.start(Request(prompt="p", output_schema=schema)),
            lambda: hang.run_many([Request(prompt="p", output_schema=schema)] * 2, 2),
            lambda: hang.run(Request(prompt="p", output_schema=schema)),
            lambda: _vantrel.get_claude_account_usage(
                AccountReq(FAKE, {{"VANTREL_FAKE_SCRIPT": "stdin\\n" + {HANG!r}}}, timeout=60)),
        ]
        for launch in launches * 2:
            threading.Thread(target=launching, args=(launch,), daemon=True).start()
        while len(started) < 40:
            time.sleep(0.01)
        report(exiting=True)
"""


def test_daemon_threads_launching_while_the_host_exits_leave_no_agent_and_no_file(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    child = host(LAUNCHING_AT_EXIT, tmp_path, TMPDIR=str(temp))
    assert read_report(child) == {"exiting": True}
    assert finish(child) == []
    # The watchdog's relay, in the host's session, leaves once it has seen the host's end.
    end = time.monotonic() + 20
    while watchdog_in(session_members(child.pid)) and time.monotonic() < end:
        time.sleep(0.01)
    assert session_members(child.pid) == []
    assert os.listdir(temp) == []


def test_a_fork_in_a_signal_handler_during_a_wait_leaves_a_child_that_works(tmp_path):
    child = host(f"""
        import signal
        s = runner({HANG!r}, {str(tmp_path / "hang")!r}).start(Request(prompt="p"))
        quick = runner({LINE!r}, {str(tmp_path / "quick-%p")!r})
        forked = []

        def handler(*_):
            pid = os.fork()
            if pid == 0:
                outcome = quick.run(Request(prompt="p"))
                report(child_run=[e.type for e in outcome.result.events], error=outcome.error)
                return
            forked.append(pid)
            s.cancel()

        signal.signal(signal.SIGUSR1, handler)

        def waiting():
            return s.wait()

        announce_when_in("waiting")
        try:
            outcome = waiting()
        except RuntimeError as e:
            # The child's wait was for the parent's run.
            report(child_wait=str(e), run=quick.run(Request(prompt="p")).error)
            os._exit(0)
        report(parent=outcome.error.kind, status=os.waitpid(forked[0], 0)[1])
    """, tmp_path)
    assert read_report(child) == {"ready": True}
    wait_for_record(tmp_path / "hang", child)
    child.send_signal(signal.SIGUSR1)
    assert finish(child) == [
        {"child_run": ["turn.started"], "error": None},
        {"child_wait": "the wait belongs to the process that began it and cannot go on after "
                       "fork()", "run": None},
        {"parent": "cancelled", "status": 0}]


def test_a_wait_on_the_main_thread_looks_for_signals_about_every_50_ms(tmp_path):
    # Counted, not raced: the waiting thread wakes once for each look, so its wake-ups over a wait
    # of a known length tell how often it looked. A loaded machine only stretches the looks apart.
    child = host(f"""
        import threading
        STATUS = f"/proc/self/task/{{threading.get_native_id()}}/status"

        def wakeups():
            for line in open(STATUS):
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])

        r = runner("sleep 2000\\n" + {LINE!r}, {str(tmp_path / "record")!r})
        before, begun = wakeups(), time.monotonic()
        r.run(Request(prompt="p"))
        report(wakeups=wakeups() - before, seconds=time.monotonic() - begun)
    """, tmp_path)
    [seen] = finish(child)
    assert seen["seconds"] >= 2
    assert 8 <= seen["wakeups"] / seen["seconds"] <= 40, seen


# The Ctrl-C cleanup hangs on this private CPython hook: its absence fails here, on every
# interpreter of the machine that the module supports, before it can go unnoticed in a host.
@pytest.mark.parametrize("python", [p for p in interpreters() if version_of(p) >= (3, 10)])
def test_every_interpreter_has_the_shutdown_hook(python):
    subprocess.run([python, "-c", "import threading; threading._register_atexit"], check=True)


def test_a_missing_shutdown_hook_warns_once(tmp_path):
    child = host(f"""
        import threading, warnings
        del threading._register_atexit
        r = runner({LINE!r}, {str(tmp_path / "record")!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            errors = [r.run(Request(prompt="p")).error for _ in range(2)]
        report(errors=errors, warnings=[(w.category.__name__, str(w.message)) for w in caught])
    """, tmp_path)
    assert finish(child) == [{"errors": [None, None], "warnings": [[
        "RuntimeWarning", "threading._register_atexit is missing: after Ctrl-C, threads waiting "
        "for vantrel runs are not cancelled before the interpreter joins them"]]}]
