# Type stubs of the `_vantrel` extension module. The test suite checks them against the built
# module with mypy's stubtest; the wheel installs them as the stub-only package `_vantrel-stubs`.
from collections.abc import Sequence
from typing import Literal, Protocol, SupportsFloat, SupportsIndex, final

__all__ = [
    "Runner",
    "Session",
    "Group",
    "PyEvent",
    "PyItem",
    "PyModelUsage",
    "PyUsage",
    "PyFileChange",
    "PyRunResult",
    "PyOutcome",
    "PyError",
    "PyAccountUsage",
    "PyAccountUsageAccount",
    "PyAccountRateLimits",
    "PyAccountRateLimitWindow",
    "PyAccountCredits",
    "PyAccountSpendLimit",
    "PyAccountTokenUsage",
    "PyAccountTokenUsageSummary",
    "PyAccountTokenUsageDailyBucket",
    "PyAccountUsageOutcome",
    "PyClaudeAccountUsage",
    "PyClaudeAccountUsageWindow",
    "PyClaudeAccountUsageOutcome",
    "PyRunEvent",
    "PyGroupResult",
    "get_account_usage",
    "get_claude_account_usage",
]

# The closed word sets of the module, for annotations: `from _vantrel import _SandboxMode` under
# `typing.TYPE_CHECKING` (they do not exist at run time).

_Agent = Literal["codex", "claude", "grok"]
_SandboxMode = Literal["read-only", "workspace-write", "danger-full-access"]
_ApprovalPolicy = Literal["untrusted", "on-request", "never"]
_ErrorKind = Literal[
    "promptRequired",
    "invalidRequest",
    "exit",
    "decode",
    "codex",
    "claude",
    "grok",
    "handler",
    "cancelled",
    "process",
]
# The event types and item kinds the module names itself. These sets are open: an agent's own word
# that is none of them reaches Python unchanged (claude's "system", codex's "item.updated"), so
# `PyEvent.type` and `PyItem.type` are `str`.
_EventType = Literal[
    "thread.started",
    "turn.started",
    "turn.completed",
    "turn.failed",
    "item.started",
    "item.completed",
    "error",
]
_ItemKind = Literal[
    "agent_message",
    "reasoning",
    "command_execution",
    "file_change",
    "mcp_tool_call",
    "web_search",
    "plan_update",
    "tool_call",
    "collab_tool_call",
    "error",
]

# What the module reads from request objects: any object with these attributes will do (a
# dataclass, a namespace class, properties). None means "not given" throughout.

class _ConfigEntry(Protocol):
    @property
    def key(self) -> str: ...
    @property
    def value(self) -> str: ...

class _RunRequest(Protocol):
    @property
    def prompt(self) -> str | None: ...
    @property
    def stdin(self) -> str | None: ...
    @property
    def dir(self) -> str | None: ...
    @property
    def add_dirs(self) -> Sequence[str] | None: ...
    @property
    def images(self) -> Sequence[str] | None: ...
    @property
    def model(self) -> str | None: ...
    @property
    def profile(self) -> str | None: ...
    @property
    def sandbox(self) -> _SandboxMode | None: ...
    @property
    def approval(self) -> _ApprovalPolicy | None: ...
    @property
    def permission_mode(self) -> str | None: ...
    @property
    def allowed_tools(self) -> Sequence[str] | None: ...
    @property
    def disallowed_tools(self) -> Sequence[str] | None: ...
    @property
    def config(self) -> Sequence[_ConfigEntry] | None: ...
    @property
    def enable(self) -> Sequence[str] | None: ...
    @property
    def disable(self) -> Sequence[str] | None: ...
    @property
    def strict_config(self) -> bool | None: ...
    @property
    def persistent(self) -> bool | None: ...
    @property
    def ignore_user_config(self) -> bool | None: ...
    @property
    def ignore_rules(self) -> bool | None: ...
    @property
    def require_git_repo(self) -> bool | None: ...
    @property
    def output_schema_path(self) -> str | None: ...
    @property
    def output_schema(self) -> str | None: ...
    @property
    def output_last_message_path(self) -> str | None: ...
    @property
    def dangerously_bypass_sandbox(self) -> bool | None: ...
    @property
    def dangerously_bypass_hooks(self) -> bool | None: ...
    @property
    def env(self) -> dict[str, str] | None: ...
    @property
    def resume_id(self) -> str | None: ...
    @property
    def resume_last(self) -> bool | None: ...
    @property
    def resume_all(self) -> bool | None: ...

class _AccountUsageRequest(Protocol):
    @property
    def executable(self) -> str | None: ...
    @property
    def env(self) -> dict[str, str] | None: ...
    @property
    def timeout(self) -> SupportsFloat | SupportsIndex | None: ...

@final
class Runner:
    """Starts agent runs of one agent with shared settings; one Runner serves any number of runs,
    from any thread. Every argument defaults to None: agent "codex", executable the agent's name
    (searched on PATH), no extra environment, event_buffer 1024 events (0 also means 1024),
    stderr_limit 1048576 bytes (0 keeps nothing), scan_max_bytes 67108864 bytes a line (0 also means
    the default), default_sandbox "read-only", default_approval "never". An agent other than the
    three raises ValueError."""
    def __init__(
        self,
        executable: str | None = None,
        env: dict[str, str] | None = None,
        event_buffer: SupportsIndex | None = None,
        stderr_limit: SupportsIndex | None = None,
        scan_max_bytes: SupportsIndex | None = None,
        default_sandbox: _SandboxMode | None = None,
        default_approval: _ApprovalPolicy | None = None,
        agent: _Agent | None = None,
    ) -> None: ...
    def run(self, req: _RunRequest) -> PyOutcome:
        """Runs one request to its end (blocking, no time limit) and returns its outcome."""
    def start(self, req: _RunRequest) -> Session:
        """Starts one request and returns its Session at once."""
    def run_many(
        self,
        reqs: Sequence[_RunRequest],
        max_concurrent: SupportsIndex | None = None,
        event_buffer: SupportsIndex | None = None,
    ) -> Group:
        """Starts the requests, at most max_concurrent (default 4) at a time in request order,
        and returns their Group at once; event_buffer defaults to the runner's."""

@final
class Session:
    """One run started by `Runner.start`. Iterating it (or `next_event()`) yields its events while
    it runs; `wait()` gives its outcome. Dropping it does not stop the run: `cancel()` does."""
    def next_event(self) -> PyEvent | None:
        """The next event, blocking until it comes; None once the run has ended and every event was
        read."""
    def wait(self) -> PyOutcome:
        """Blocks until the run has ended and returns its outcome; may be called again."""
    @property
    def id(self) -> str:
        """The run id ("run-", nanoseconds since the epoch, "-", a counter); "" when the run never
        started."""
    def thread_id(self) -> str:
        """The agent's thread (session) id, "" until the agent has named it."""
    def cancel(self) -> None:
        """Stops the run (its agent's whole process tree) and returns at once; `wait()` then reads
        "cancelled"."""
    def __iter__(self) -> Session: ...
    def __next__(self) -> PyEvent: ...

@final
class Group:
    """The runs of one `Runner.run_many` call: iterating it yields their events tagged with the
    request index; `wait()` gives one result per request, in request order."""
    def next_event(self) -> PyRunEvent | None:
        """The next event of any run of the group; None once every run has ended."""
    def wait(self) -> list[PyGroupResult]:
        """Blocks until every run has ended; one result per request, in request order."""
    def cancel(self) -> None:
        """Stops every running and waiting run of the group and returns at once."""
    def __iter__(self) -> Group: ...
    def __next__(self) -> PyRunEvent: ...

@final
class PyEvent:
    """One decoded agent event. Built afresh on every read of `result.events`; compare events by
    their fields, not by identity."""
    @property
    def type(self) -> str:
        """The event type: one of `_EventType`, or the agent's own type word for any other line
        (claude's "system", "user", "assistant"; codex's "item.updated")."""
    @property
    def run_id(self) -> str:
        """The id of the run that produced the event."""
    @property
    def thread_id(self) -> str:
        """The agent's thread (session) id as known when the event was made; "" before the agent has
        named one."""
    @property
    def raw(self) -> str:
        """The output line the event was decoded from, trimmed."""
    @property
    def item(self) -> PyItem | None:
        """The item of an "item.started" or "item.completed" event, else None."""
    @property
    def usage(self) -> PyUsage | None:
        """The usage of a "turn.completed" or "turn.failed" event, else None."""
    @property
    def error(self) -> str | None:
        """The failure text of a "turn.failed" or "error" event (possibly ""), else None."""

@final
class PyItem:
    """A unit of agent work carried by an "item.started" or "item.completed" event. Texts the agent
    did not give are empty."""
    @property
    def id(self) -> str:
        """The item's id: the agent's, or for claude and grok text blocks the message id and a
        counter ("msg_1_0")."""
    @property
    def type(self) -> str:
        """The item kind: one of `_ItemKind`, or codex's own item type word for any other item."""
    @property
    def status(self) -> str:
        """The agent's status word, such as "in_progress", "completed" or "failed"."""
    @property
    def text(self) -> str:
        """The text of an "agent_message" or "reasoning" item."""
    @property
    def message(self) -> str:
        """The text of an "error" item."""
    @property
    def command(self) -> str:
        """The shell command of a "command_execution" item."""
    @property
    def aggregated_output(self) -> str:
        """The collected output of a "command_execution" item (for claude and grok, also a web
        search's result text)."""
    @property
    def exit_code(self) -> int | None:
        """The exit code of a "command_execution" item, None when not reported."""
    @property
    def raw(self) -> str:
        """The JSON text the item was decoded from."""
    @property
    def changes(self) -> list[PyFileChange]:
        """The files a "file_change" item changed, in the agent's order."""
    @property
    def tool(self) -> str:
        """The tool name, where the agent gives one: codex items that name a tool, claude and grok
        "collab_tool_call" items."""
    @property
    def sender_thread_id(self) -> str:
        """The sending thread of a "collab_tool_call" item."""
    @property
    def receiver_thread_ids(self) -> list[str]:
        """The receiving threads of a "collab_tool_call" item (claude and grok: the sub-agent's id).
        """

@final
class PyModelUsage:
    """One model's usage, as claude and grok report it (codex reports none)."""
    @property
    def input_tokens(self) -> int:
        """Input tokens."""
    @property
    def output_tokens(self) -> int:
        """Output tokens."""
    @property
    def cache_read_input_tokens(self) -> int:
        """Input tokens read from the cache."""
    @property
    def cache_creation_input_tokens(self) -> int:
        """Input tokens written to the cache."""
    @property
    def web_search_requests(self) -> int:
        """Web searches made."""
    @property
    def cost_usd(self) -> float:
        """Cost in US dollars."""
    @property
    def context_window(self) -> int:
        """The model's context window, in tokens."""
    @property
    def max_output_tokens(self) -> int:
        """The model's output limit, in tokens."""

@final
class PyUsage:
    """Token counts and cost of one turn, or of a run (its last turn's usage, never a sum)."""
    @property
    def input_tokens(self) -> int:
        """Input tokens. For a resumed codex thread the thread's running total; for claude and grok
        the last turn's."""
    @property
    def cached_input_tokens(self) -> int:
        """Input tokens read from the cache (claude: cache_read_input_tokens)."""
    @property
    def cache_creation_input_tokens(self) -> int:
        """Input tokens written to the cache (claude and grok)."""
    @property
    def output_tokens(self) -> int:
        """Output tokens."""
    @property
    def reasoning_output_tokens(self) -> int:
        """Reasoning tokens (codex; 0 for claude and grok)."""
    @property
    def total_tokens(self) -> int:
        """The agent's total, else input plus output (codex); the sum over `model_usage`, else over
        the four counts (claude, grok)."""
    @property
    def total_cost_usd(self) -> float:
        """Cost in US dollars (claude and grok: the whole session's; codex reports none, 0.0)."""
    @property
    def model_usage(self) -> dict[str, PyModelUsage]:
        """Usage per model name (claude and grok: the whole session's), in no set order."""

@final
class PyFileChange:
    """One changed file of a "file_change" item."""
    @property
    def path(self) -> str:
        """The file's path as the agent gave it."""
    @property
    def kind(self) -> str:
        """"add" or "update" for claude and grok; codex's own word, unchanged."""

@final
class PyRunResult:
    """What a run produced. Every read of an attribute builds its value afresh: keep `events` once
    read."""
    @property
    def run_id(self) -> str:
        """The run id; "" when the run never started."""
    @property
    def thread_id(self) -> str:
        """The agent's thread (session) id, to resume it with `resume_id` (needs `persistent=True`).
        """
    @property
    def final_message(self) -> str:
        """The text of the last "agent_message" item completed."""
    @property
    def usage(self) -> PyUsage:
        """The usage of the run's last "turn.completed" or "turn.failed" event; all zero when none
        came."""
    @property
    def events(self) -> list[PyEvent]:
        """Every event of the run, in order; a new list of new objects on each read."""
    @property
    def stderr(self) -> str:
        """The newest bytes (the runner's stderr_limit) of the agent's standard error."""
    @property
    def started_at_ms(self) -> float:
        """When the run started, whole milliseconds since the Unix epoch; 0.0 when it never started.
        """
    @property
    def finished_at_ms(self) -> float:
        """When the run ended, whole milliseconds since the Unix epoch; 0.0 when it never started.
        """

@final
class PyOutcome:
    """A run's result with its error, None when the run succeeded. A failed run is reported here,
    never raised."""
    @property
    def result(self) -> PyRunResult:
        """The run's result (an empty one when the run never started); never None."""
    @property
    def error(self) -> PyError | None:
        """The run's error, None when it succeeded."""

@final
class PyError:
    """A run's or a query's error: `kind` says which, `message` is the text to show."""
    @property
    def kind(self) -> _ErrorKind:
        """Which error: one of `_ErrorKind`."""
    @property
    def message(self) -> str:
        """The error's text, such as "agent run cancelled"."""
    @property
    def code(self) -> int | None:
        """The agent's exit status, -1 for a signal; only for kind "exit"."""
    @property
    def stderr(self) -> str | None:
        """The agent's standard-error tail; only for kind "exit"."""
    @property
    def line(self) -> int | None:
        """The 1-based number of the output line that failed; only for kind "decode"."""

@final
class PyAccountUsage:
    @property
    def account(self) -> PyAccountUsageAccount | None:
        """The account, None when codex refused to say."""
    @property
    def token_usage(self) -> PyAccountTokenUsage | None:
        """The account's token usage, None when codex refused to say."""
    @property
    def rate_limits(self) -> PyAccountRateLimits:
        """The reply's main rate-limit set (codex's `rateLimits`)."""
    @property
    def rate_limits_by_limit_id(self) -> dict[str, PyAccountRateLimits]:
        """Every rate-limit set, by limit id, in no set order."""
    @property
    def raw_rate_limits(self) -> str:
        """The JSON text of the rate-limits reply's result."""
    @property
    def raw_token_usage(self) -> str | None:
        """The JSON text of the token-usage reply's result, None when refused."""
    @property
    def raw_account(self) -> str | None:
        """The JSON text of the account reply's result, None when refused."""

@final
class PyAccountUsageAccount:
    @property
    def type(self) -> str: ...
    @property
    def email(self) -> str: ...
    @property
    def plan_type(self) -> str: ...
    @property
    def requires_openai_auth(self) -> bool: ...

@final
class PyAccountRateLimits:
    @property
    def limit_id(self) -> str: ...
    @property
    def limit_name(self) -> str: ...
    @property
    def primary(self) -> PyAccountRateLimitWindow | None: ...
    @property
    def secondary(self) -> PyAccountRateLimitWindow | None: ...
    @property
    def credits(self) -> PyAccountCredits | None: ...
    @property
    def individual_limit(self) -> PyAccountSpendLimit | None: ...
    @property
    def plan_type(self) -> str: ...
    @property
    def rate_limit_reached_type(self) -> str: ...

@final
class PyAccountRateLimitWindow:
    @property
    def used_percent(self) -> float:
        """How much of the window is used, in percent."""
    @property
    def window_duration_mins(self) -> int:
        """The window's length in minutes."""
    @property
    def resets_at(self) -> int:
        """When the window resets, as codex gives it (seconds since the Unix epoch)."""

@final
class PyAccountCredits:
    @property
    def has_credits(self) -> bool: ...
    @property
    def unlimited(self) -> bool: ...
    @property
    def balance(self) -> str | None: ...

@final
class PyAccountSpendLimit:
    @property
    def limit(self) -> float: ...
    @property
    def used(self) -> float: ...
    @property
    def remaining_percent(self) -> float: ...
    @property
    def resets_at(self) -> int: ...

@final
class PyAccountTokenUsage:
    @property
    def summary(self) -> PyAccountTokenUsageSummary: ...
    @property
    def daily_usage_buckets(self) -> list[PyAccountTokenUsageDailyBucket]: ...

@final
class PyAccountTokenUsageSummary:
    @property
    def lifetime_tokens(self) -> str | None: ...
    @property
    def peak_daily_tokens(self) -> str | None: ...
    @property
    def longest_running_turn_sec(self) -> str | None: ...
    @property
    def current_streak_days(self) -> str | None: ...
    @property
    def longest_streak_days(self) -> str | None: ...

@final
class PyAccountTokenUsageDailyBucket:
    @property
    def start_date(self) -> str: ...
    @property
    def tokens(self) -> str: ...

@final
class PyAccountUsageOutcome:
    """The result of `get_account_usage`: `result` or `error`, exactly one of them."""
    @property
    def result(self) -> PyAccountUsage | None:
        """The account usage, None on an error."""
    @property
    def error(self) -> PyError | None:
        """The query's error, None on success."""

@final
class PyClaudeAccountUsage:
    @property
    def report(self) -> str:
        """The text of claude's reply to "/usage"."""
    @property
    def windows(self) -> list[PyClaudeAccountUsageWindow]:
        """The usage windows read from the report, in its order."""
    @property
    def raw(self) -> str:
        """claude's whole JSON reply."""

@final
class PyClaudeAccountUsageWindow:
    @property
    def label(self) -> str:
        """The window's label, such as "Current session"."""
    @property
    def used_percent(self) -> float:
        """How much of the window is used, in percent."""
    @property
    def resets_at(self) -> str:
        """When the window resets, as the report words it; "" when it does not say."""

@final
class PyClaudeAccountUsageOutcome:
    """The result of `get_claude_account_usage`: `result` or `error`, exactly one of them."""
    @property
    def result(self) -> PyClaudeAccountUsage | None: ...
    @property
    def error(self) -> PyError | None: ...

@final
class PyRunEvent:
    """An event of a group run, tagged with its run and request index."""
    @property
    def run_id(self) -> str:
        """The id of the run that produced the event."""
    @property
    def index(self) -> int:
        """The position in `reqs` of the request whose run produced the event."""
    @property
    def event(self) -> PyEvent:
        """The event."""

@final
class PyGroupResult:
    """The result of one request of a group."""
    @property
    def index(self) -> int:
        """The request's position in `reqs`."""
    @property
    def run_id(self) -> str:
        """The run id; "" when no run started for the request."""
    @property
    def result(self) -> PyRunResult | None:
        """The run's result, None when no run started for the request."""
    @property
    def error(self) -> PyError | None:
        """The error, None when the run succeeded."""

def get_account_usage(req: _AccountUsageRequest | None = None) -> PyAccountUsageOutcome: ...
def get_claude_account_usage(req: _AccountUsageRequest | None = None) -> PyClaudeAccountUsageOutcome: ...
