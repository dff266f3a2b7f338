"""Request types to copy into a program that uses `_vantrel`.

The module reads a request by attribute from any object; these dataclasses give every attribute
with None ("not given") as its default, so a request names only what it sets:

    RunRequest("Summarise README.md", sandbox="workspace-write", persistent=True)

They have slots, so a misspelt field is an error at once (`RunRequest(promt=...)` raises
TypeError, `req.promt = ...` AttributeError) and `mypy --strict` reports it; `copy.copy`,
`copy.deepcopy`, `dataclasses.replace` and pickle work as for any dataclass. The sandbox and
approval words are typed with the stubs' closed sets, so mypy also catches "workspace_write".
"""
from __future__ import annotations

from collections.abc import Sequence
from dataclasses import KW_ONLY, dataclass
from typing import TYPE_CHECKING, SupportsFloat

if TYPE_CHECKING:
    import _vantrel
    from _vantrel import _ApprovalPolicy, _SandboxMode


@dataclass(slots=True)
class ConfigEntry:
    """One codex configuration override (`-c key=value`)."""

    key: str
    value: str


@dataclass(slots=True)
class RunRequest:
    """One agent run: what `Runner.run`, `Runner.start` and `Runner.run_many` read. The prompt may
    be given by position; every other field by name. docs/reference.md says what each field does
    for which agent."""

    prompt: str | None = None
    _: KW_ONLY
    stdin: str | None = None
    dir: str | None = None
    add_dirs: Sequence[str] | None = None
    images: Sequence[str] | None = None
    model: str | None = None
    profile: str | None = None
    sandbox: _SandboxMode | None = None
    approval: _ApprovalPolicy | None = None
    permission_mode: str | None = None
    allowed_tools: Sequence[str] | None = None
    disallowed_tools: Sequence[str] | None = None
    config: Sequence[ConfigEntry] | None = None
    enable: Sequence[str] | None = None
    disable: Sequence[str] | None = None
    strict_config: bool | None = None
    persistent: bool | None = None
    ignore_user_config: bool | None = None
    ignore_rules: bool | None = None
    require_git_repo: bool | None = None
    output_schema_path: str | None = None
    output_schema: str | None = None
    output_last_message_path: str | None = None
    dangerously_bypass_sandbox: bool | None = None
    dangerously_bypass_hooks: bool | None = None
    env: dict[str, str] | None = None
    resume_id: str | None = None
    resume_last: bool | None = None
    resume_all: bool | None = None


@dataclass(slots=True, kw_only=True)
class AccountRequest:
    """An account-usage query: what `get_account_usage` and `get_claude_account_usage` read."""

    executable: str | None = None
    env: dict[str, str] | None = None
    timeout: SupportsFloat | None = None


if TYPE_CHECKING:
    # mypy checks here that both types are what the module reads.
    def _as_run_request(request: RunRequest) -> _vantrel._RunRequest:
        return request

    def _as_account_request(request: AccountRequest) -> _vantrel._AccountUsageRequest:
        return request
