"""The type stubs (python/_vantrel.pyi) match the built module: mypy's stubtest checks every name,
attribute and signature; the tests after it check what stubtest passes over, the constructor's
text signature and the iteration slots."""
import ast
import inspect
import os
import subprocess

import pytest

from conftest import MODULE_DIR, ROOT

import _vantrel

STUB = ROOT / "python" / "_vantrel.pyi"
RUNTIME_ONLY_DUNDERS = {"__doc__", "__module__", "__new__"}


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_stubtest_passes(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR), MYPYPATH=str(STUB.parent))
    done = subprocess.run(["/usr/bin/python3", "-m", "mypy.stubtest", "_vantrel"], cwd=tmp_path,
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_runner_constructor_matches_its_text_signature():
    [init] = [f for f in stub_classes()["Runner"].body
              if isinstance(f, ast.FunctionDef) and f.name == "__init__"]
    params = init.args.args[1:]
    assert len(init.args.defaults) == len(params)
    stub = [(p.arg, ast.literal_eval(d)) for p, d in zip(params, init.args.defaults)]
    runtime = [(p.name, p.default) for p in inspect.signature(_vantrel.Runner).parameters.values()]
    assert stub == runtime


CLASS_NAMES = [n for n in _vantrel.__all__ if isinstance(getattr(_vantrel, n), type)]


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_slots_are_in_the_stub(name):
    runtime = {k for k in vars(getattr(_vantrel, name)) if k.startswith("__")}
    runtime -= RUNTIME_ONLY_DUNDERS
    stub = {f.name for f in stub_classes()[name].body
            if isinstance(f, ast.FunctionDef) and f.name.startswith("__")} - {"__init__"}
    assert stub == runtime


EXAMPLES = ROOT / "examples"


def mypy_strict(paths, cwd):
    """mypy --strict over `paths` with the stubs and the examples found; its exit status and
    report lines."""
    env = dict(os.environ, MYPYPATH=f"{STUB.parent}:{EXAMPLES}")
    done = subprocess.run(["/usr/bin/python3", "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(cwd / "mypy-cache"), *map(str, paths)],
                          cwd=cwd, env=env, capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


def test_the_stubs_and_the_examples_pass_mypy_strict(tmp_path):
    status, report = mypy_strict([STUB, *sorted(EXAMPLES.glob("*.py"))], tmp_path)
    assert status == 0, report


# Each misspelling a type checker must refuse, with the error code mypy gives it.
PRELUDE = """\
import _vantrel
from request import AccountRequest, RunRequest
outcome = _vantrel.Runner().run(RunRequest("hi"))
"""
TYPOS = {
    "sandbox_word": ('_vantrel.Runner(default_sandbox="workspace_write")', "arg-type"),
    "agent_name": ('_vantrel.Runner(agent="cluade")', "arg-type"),
    "approval_word": ('_vantrel.Runner(default_approval="on_request")', "arg-type"),
    "error_kind": ('outcome.error is not None and outcome.error.kind == "canceled"',
                   "comparison-overlap"),
    "request_field": ('RunRequest(promt="hi")', "call-arg"),
    "request_word": ('RunRequest("hi", sandbox="workspace_write")', "arg-type"),
    "request_attribute": ('RunRequest("hi").promt', "attr-defined"),
    "account_field": ("AccountRequest(timout=3)", "call-arg"),
}


def test_mypy_strict_refuses_each_misspelling(tmp_path):
    files = {}
    for name, (line, _) in TYPOS.items():
        files[name] = tmp_path / f"{name}.py"
        files[name].write_text(PRELUDE + line + "\n")
    spelt_right = tmp_path / "spelt_right.py"
    spelt_right.write_text(PRELUDE + "\n".join([
        '_vantrel.Runner(default_sandbox="workspace-write", agent="claude")',
        'outcome.error is not None and outcome.error.kind == "cancelled"',
        'RunRequest(prompt="hi", sandbox="danger-full-access").prompt',
        "AccountRequest(timeout=3)"]) + "\n")
    status, report = mypy_strict([*files.values(), spelt_right], tmp_path)
    errors = [line for line in report if ": error: " in line]
    assert status == 1
    line = len(PRELUDE.splitlines()) + 1
    for name, (_, code) in TYPOS.items():
        found = [e for e in errors if e.startswith(f"{name}.py:")]
        assert len(found) == 1 and found[0].startswith(f"{name}.py:{line}: error: "), report
        assert found[0].endswith(f"[{code}]"), found
    assert not [e for e in errors if e.startswith("spelt_right.py")], report
