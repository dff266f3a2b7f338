"""The examples and the README's Python, run against the bundled fake agent: a streamed run, a
threaded fan-out, asyncio runs whose timeout and cancellation stop their agents, an account
report; and the request type they share, under every CPython 3.10+ on this machine."""
import asyncio
import json
import os
import re
import subprocess
import sys
import time

import pytest

from conftest import MODULE_DIR, ROOT, interpreters, version_of
from test_account_usage import COMPLETE, RATE_LIMITS

import _vantrel

EXAMPLES = ROOT / "examples"
DEMO = EXAMPLES / "codex_demo.scenario"
DEMO_ANSWER = "The repository holds a README and a src folder."
# Reports its thread, then stays until it is killed (or a minute has passed).
STAYS = 'stdin\nout {"type":"thread.started","thread_id":"t"}\nsleep 60000\n'

sys.path.insert(0, str(EXAMPLES))
import async_run  # noqa: E402
from request import RunRequest  # noqa: E402


def example(name, *args, env=None):
    """Runs examples/`name` with the built module; its output lines."""
    env = dict(os.environ, PYTHONPATH=f"{MODULE_DIR}:{EXAMPLES}", **(env or {}))
    done = subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    return done.stdout.splitlines()


def recorded_pids(folder):
    """The pids the fake agents recorded in the files of `folder`."""
    return [int(line[4:]) for path in folder.iterdir()
            for line in path.read_text().splitlines() if line.startswith("pid ")]


def gone(pid):
    """Ended: no such process, or only its exit status is left."""
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def test_the_stream_example_shows_each_event_as_it_comes(fake_agent):
    lines = example("stream_run.py", "--agent", fake_agent, "--scenario", DEMO)
    assert lines[0].startswith("run run-")
    streamed = [line.split("]", 1)[1].split()[0] for line in lines if line.startswith("  +")]
    assert streamed == ["thread.started", "turn.started", "item.completed", "item.started",
                        "item.completed", "item.completed", "turn.completed"]
    done = [line.split("[", 1)[1].split()[0] for line in lines if line.startswith("  +")]
    assert done == ["0", "0", "1", "1", "2", "3", "3"]
    summary = lines[len(streamed) + 1:]
    assert summary[:3] == [
        "thread: demo-thread-1",
        f"final message: {DEMO_ANSWER}",
        "usage: input 1200 (cached 300), output 80",
    ]
    assert summary[3].startswith("events kept: 7, took ")
    assert summary[4:] == ["error: None"]


def test_the_fan_out_example_runs_every_prompt(fake_agent):
    lines = example("fan_out.py", "--agent", fake_agent, "--scenario", DEMO, "--workers", 2,
                    "a", "b", "c")
    assert sorted(lines) == [f"'{p}': '{DEMO_ANSWER}' (1200 in, 80 out)" for p in "abc"]


def test_the_async_example_finishes_runs_in_time(fake_agent):
    lines = example("async_run.py", "--agent", fake_agent, "--scenario", DEMO, "--timeout", 60,
                    "a", "b")
    assert lines == [f"'{p}': '{DEMO_ANSWER}'" for p in "ab"]


def test_the_async_examples_timeout_stops_the_agents(fake_agent, tmp_path):
    scenario = tmp_path / "stays.scenario"
    scenario.write_text(STAYS)
    records = tmp_path / "records"
    records.mkdir()
    lines = example("async_run.py", "--agent", fake_agent, "--scenario", scenario,
                    "--timeout", 0.5, "a", "b",
                    env={"VANTREL_FAKE_RECORD": str(records / "agent-%p")})
    assert lines == [f"'{p}': stopped after 0.5 s" for p in "ab"]
    pids = recorded_pids(records)
    assert len(pids) == 2 and all(map(gone, pids))


def test_cancelling_a_gather_of_async_runs_stops_their_agents(fake_agent, tmp_path):
    records = tmp_path / "records"
    records.mkdir()
    runner = _vantrel.Runner(executable=fake_agent, env={
        "VANTREL_FAKE_SCRIPT": STAYS, "VANTREL_FAKE_RECORD": str(records / "agent-%p")})

    async def gather_then_cancel():
        runs = asyncio.gather(*(async_run.run(runner, RunRequest(p)) for p in "ab"))
        deadline = time.monotonic() + 30
        while len(recorded_pids(records)) < 2 and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        runs.cancel()
        with pytest.raises(asyncio.CancelledError):
            await runs

    asyncio.run(gather_then_cancel())
    pids = recorded_pids(records)
    deadline = time.monotonic() + 30
    while not all(map(gone, pids)) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(pids) == 2 and all(map(gone, pids))


def test_the_account_report(fake_agent):
    lines = example("account_report.py", "--codex", fake_agent, "--claude", fake_agent,
                    "--codex-scenario", EXAMPLES / "codex_account.scenario",
                    "--claude-scenario", EXAMPLES / "claude_usage.scenario", "--timeout", 30)
    assert lines == [
        "codex: dev@example.com (pro)",
        "  primary: 42.5% of 300 min used, resets at 1700000000",
        "  secondary: 7.0% of 10080 min used, resets at 1700500000",
        "  credits: 12.50",
        "  lifetime tokens: 123456789",
        "claude:",
        "  Current session: 12% used, resets 5pm (UTC)",
        "  Current week (all models): 80.5% used, resets Dec 15",
        "  Current week (Opus): 0% used",
    ]


def test_the_account_report_shows_a_failed_query(tmp_path):
    missing = tmp_path / "missing"
    lines = example("account_report.py", "--codex", missing, "--claude", missing)
    assert [line.split(":", 2)[:2] for line in lines] == [
        ["codex", " process"], ["claude", " process"]]


def test_the_readmes_python_runs_as_written(fake_agent, tmp_path):
    [code] = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "codex").symlink_to(fake_agent)
    # One script serves the runs (whose lines then fail to decode, which their outcomes report)
    # and the account query, as the codex app-server.
    env = dict(os.environ, PYTHONPATH=f"{MODULE_DIR}:{EXAMPLES}",
               PATH=f"{bin_dir}:{os.environ['PATH']}", VANTREL_FAKE_SCRIPT=COMPLETE)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    # The stream ends at its failure, before any event; the cancel may come after it.
    assert lines[:2] == ["decode agent JSONL line 1: missing event type",
                         "[(0, 'decode'), (1, 'decode')]"]
    assert lines[2] in ("cancelled", "decode") and len(lines) == 4, lines
    assert json.loads(lines[3]) == json.loads(RATE_LIMITS[len("out "):])["result"]


# Copies, pickles and typos of the request type, in a fresh interpreter: it needs no module.
REQUEST_CHECKS = """
import copy, dataclasses, pickle, sys
from request import AccountRequest, ConfigEntry, RunRequest

req = RunRequest("hi", add_dirs=["a"], config=[ConfigEntry("k", "v")], env={"A": "1"},
                 sandbox="workspace-write", persistent=True)
assert (req.prompt, req.stdin, req.resume_all) == ("hi", None, None)
deep = copy.deepcopy(req)
assert deep == req and deep.add_dirs is not req.add_dirs and deep.config[0] is not req.config[0]
assert copy.copy(req) == req and copy.copy(req).env is req.env
assert dataclasses.replace(req, prompt="ho").prompt == "ho"
for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
    assert pickle.loads(pickle.dumps(req, protocol)) == req
assert pickle.loads(pickle.dumps(AccountRequest(timeout=3))) == AccountRequest(timeout=3)
for typo in (lambda: RunRequest(promt="hi"), lambda: RunRequest("hi", "ls"),
             lambda: AccountRequest("codex")):
    try:
        typo()
        raise SystemExit("accepted")
    except TypeError:
        pass
for typo in (lambda: setattr(req, "promt", "hi"), lambda: req.promt):
    try:
        typo()
        raise SystemExit("accepted")
    except AttributeError:
        pass
print(sys.version_info[:2])
"""


@pytest.mark.parametrize("python", [p for p in interpreters() if version_of(p) >= (3, 10)])
def test_the_request_type_copies_pickles_and_refuses_typos(python):
    done = subprocess.run([python, "-c", REQUEST_CHECKS], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(EXAMPLES)), timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_module_reads_the_request_type(fake_agent):
    runner = _vantrel.Runner(executable=fake_agent, env={"VANTREL_FAKE_SCENARIO": str(DEMO)})
    outcome = runner.run(RunRequest("hi", sandbox="workspace-write", add_dirs=("x",)))
    assert outcome.error is None and outcome.result.final_message == DEMO_ANSWER
