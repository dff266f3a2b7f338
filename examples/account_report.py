"""Reports the account usage of codex and claude: rate-limit windows, credits, usage windows.

    python3 examples/account_report.py [--codex PATH] [--claude PATH] [--timeout SECONDS]
                                       [--codex-scenario FILE] [--claude-scenario FILE]

Each query starts its agent once (codex as its app-server, claude with the prompt "/usage") and
never raises for a failure of the agent: the outcome's `error` says what went wrong.
"""
from __future__ import annotations

import argparse

import _vantrel
from request import AccountRequest


def window_line(name: str, window: _vantrel.PyAccountRateLimitWindow | None) -> str:
    if window is None:
        return f"  {name}: none"
    return (f"  {name}: {window.used_percent:.1f}% of {window.window_duration_mins} min used, "
            f"resets at {window.resets_at}")


def codex_report(request: AccountRequest) -> list[str]:
    outcome = _vantrel.get_account_usage(request)
    if outcome.result is None:
        assert outcome.error is not None
        return [f"codex: {outcome.error.kind}: {outcome.error.message}"]
    usage = outcome.result
    account = usage.account
    lines = [f"codex: {account.email} ({account.plan_type})" if account else "codex: no account"]
    limits = usage.rate_limits
    lines += [window_line("primary", limits.primary), window_line("secondary", limits.secondary)]
    if limits.credits is not None:
        balance = "unlimited" if limits.credits.unlimited else limits.credits.balance
        lines.append(f"  credits: {balance}")
    if usage.token_usage is not None:
        lines.append(f"  lifetime tokens: {usage.token_usage.summary.lifetime_tokens}")
    return lines


def claude_report(request: AccountRequest) -> list[str]:
    outcome = _vantrel.get_claude_account_usage(request)
    if outcome.result is None:
        assert outcome.error is not None
        return [f"claude: {outcome.error.kind}: {outcome.error.message}"]
    lines = ["claude:"]
    for window in outcome.result.windows:
        resets = f", resets {window.resets_at}" if window.resets_at else ""
        lines.append(f"  {window.label}: {window.used_percent:g}% used{resets}")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--codex", help="the codex executable (default: codex from PATH)")
    parser.add_argument("--claude", help="the claude executable (default: claude from PATH)")
    parser.add_argument("--codex-scenario", help="scenario file for a fake codex")
    parser.add_argument("--claude-scenario", help="scenario file for a fake claude")
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds for each reply (codex) or the whole probe (claude)")
    args = parser.parse_args()

    def request(executable: str | None, scenario: str | None) -> AccountRequest:
        env = {"VANTREL_FAKE_SCENARIO": scenario} if scenario else None
        return AccountRequest(executable=executable, env=env, timeout=args.timeout)

    lines = codex_report(request(args.codex, args.codex_scenario))
    lines += claude_report(request(args.claude, args.claude_scenario))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
