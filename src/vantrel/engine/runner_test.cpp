// End-to-end tests of runs: launch, the run loop and its tasks, driven through the fake agent.
#include "vantrel/engine/runner.h"
#include "vantrel/runtime/child_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/runtime/runtime.h"
#include "vantrel/testing/event_print.h"
#include "vantrel/testing/peek.h"
#include "vantrel/testing/resources.h"
#include "vantrel/testing/scratch_dir.h"
#include "vantrel/testing/session_events.h"

namespace vantrel {
namespace {

using boost::asio::awaitable;
using runtime::block_on;
using testing::child_processes;
using testing::eventually;
using testing::open_descriptors;
using testing::session_next_event;

// ---- Fixtures ---------------------------------------------------------------------------------

const std::string thread_started = R"({"type":"thread.started","thread_id":"t1"})";
// The fixture lines are whole JSONL events in the Codex agent's form (the default agent of
// RunSetup); the Claude and Grok cases below write lines of their own.
const std::string turn_started = R"({"type":"turn.started"})";
const std::string message_hi =
    R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"hi"}})";
// Usage 5 in and 2 out; KeepsThreadIdFinalMessageAndTheLastTurnsUsage adds a second turn with 7
// and 1 to show that the last turn's usage replaces this one rather than adding to it.
const std::string turn_completed =
    R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":2}})";
// Its message "boom" comes back in ChoosesTheError as "codex turn failed: boom", but only when no
// other event follows it.
const std::string turn_failed = R"({"type":"turn.failed","error":{"message":"boom"}})";

// The script directive that writes `line` and a newline. Directive text takes escapes, so
// backslashes are doubled.
std::string out(const std::string& line) {
  std::string escaped;
  // Every backslash is doubled and every other character is copied as it is, so that the
  // directive's escape decoding gives back the line unchanged. For example, a JSON string holding
  // the two characters `\n` goes into the script as `\\n` and comes out as `\n` again, not as a
  // newline that would split the line in two.
  for (char c : line) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // The trailing newline ends the directive in the script. The newline after the written line
  // comes from the `out` directive itself.
  return "out " + escaped + "\n";
}

// The knobs of one test run. They default to the config's own defaults, so a case sets only what
// it tests. Designated initializers have to follow this member order (script, agent, event_buffer,
// stderr_limit, scan_max_bytes, env, executable), which is why the tests write `.env` before
// `.executable`.
struct RunSetup {
  std::string script{};
  Agent agent = Agent::Codex;
  std::size_t event_buffer = RunnerConfig::default_event_buffer;
  std::size_t stderr_limit = RunnerConfig::default_stderr_limit;
  std::size_t scan_max_bytes = RunnerConfig::default_scan_max_bytes;
  EnvPairs env{};
  std::string executable = VANTREL_FAKE_AGENT;
};

// Builds a fresh config for each run, so no two runs share a config. The fake agent's script
// travels to it in the environment, as one more of the config's variables.
std::shared_ptr<const RunnerConfig> config_of(const RunSetup& setup) {
  auto config = std::make_shared<RunnerConfig>();
  config->agent = setup.agent;
  config->executable = setup.executable;
  config->env = setup.env;
  // Appended after the setup's own variables. The fake agent reads the directives it runs from
  // this variable.
  config->env.emplace_back("VANTREL_FAKE_SCRIPT", setup.script);
  config->event_buffer = setup.event_buffer;
  config->stderr_limit = setup.stderr_limit;
  config->scan_max_bytes = setup.scan_max_bytes;
  return config;
}

// A request needs a prompt or a standard input; the "no prompt" launch case shows a bare
// RunRequest failing with PromptRequired.
RunRequest prompt_request() { return RunRequest{.prompt = "go"}; }

// Launches on the shared runtime and blocks this test thread until launch returns. Launch never
// suspends, so that happens as soon as the child is spawned or the launch has failed.
Result<SessionHandle, RunError> start(const RunSetup& setup, RunRequest request = prompt_request(),
                                      EventHandler handler = {}) {
  // Gives the child this process's environment as its inherited layer.
  // LayersTheEnvironmentRequestOverRunnerOverInherited relies on it to find PATH in the agent's
  // environment.
  request.inherited_env = runtime::this_process_environment();
  // The request reaches launch as a named, moved value and not as a designated-initializer
  // temporary inside the co_await, which is the form runner.h asks for.
  return block_on(launch(config_of(setup), std::move(request), std::move(handler)));
}

// What a run showed: the events read from its stream, then its outcome.
struct Ran {
  // The events in the order the session's stream gave them out.
  std::vector<SharedEvent> streamed;
  Outcome outcome;
};

// Reads the stream until it ends and only then waits for the outcome.
// TheStreamEndsOnlyWithTheOutcomeStored shows that the stream ends only once the outcome is
// stored, so this wait finds the outcome already there.
awaitable<Ran> drain(SessionHandle handle) {
  Ran ran;
  for (;;) {
    auto event = co_await session_next_event(handle);
    // An empty optional from session_next_event marks the end of the stream.
    if (!event) break;
    ran.streamed.push_back(*event);
  }
  ran.outcome = co_await session_wait(handle);
  co_return ran;
}

Ran run(const RunSetup& setup, RunRequest request = prompt_request(), EventHandler handler = {}) {
  auto handle = start(setup, std::move(request), std::move(handler));
  // A failed launch is recorded as a test failure, and the caller gets an empty Ran back.
  if (!handle) {
    ADD_FAILURE() << "launch failed: " << handle.error().display();
    return {};
  }
  Ran ran = block_on(drain(std::move(handle).value()));
  // Compares the two sequences as SharedEvent values, element by element. The message states the
  // rule being checked: the stream hands out the result's own events, in the result's order.
  EXPECT_TRUE(std::ranges::equal(ran.streamed, ran.outcome.result.events))
      << "the stream shows the result's own events, in order, not copies";
  return ran;
}

// The events themselves, to compare what they hold.
template <class Events>
std::vector<Event> values(const Events& events) {
  // Turns shared events into plain Event values, so that events are compared by what they hold
  // even where the shared handles differ.
  std::vector<Event> result;
  for (const SharedEvent& e : events) result.push_back(event_of(e));
  return result;
}

template <class Events>
std::vector<EventType::Kind> kinds(const Events& events) {
  // Only the kind of each event, for short checks of which events a run kept.
  std::vector<EventType::Kind> result;
  for (const SharedEvent& e : events) result.push_back(e->type);
  return result;
}

void expect_error(const Outcome& outcome, RunError::Kind kind, const std::string& display) {
  // An ASSERT inside a helper returns only from this helper and not from the test. Callers that go
  // on to read `outcome.error` guard it themselves (see the loop in SplitsNumbersAndChecksLines).
  ASSERT_TRUE(outcome.error.has_value()) << "no error";
  EXPECT_EQ(outcome.error->kind, kind) << outcome.error->display();
  EXPECT_EQ(outcome.error->display(), display);
}

// ---- Results ----------------------------------------------------------------------------------

TEST(Run, AnAgentThatWritesNothingEndsWithAnEmptyResult) {
  // The agent writes only to standard error and exits with 0. The result has no events, but it
  // still has the stderr text and a run id that starts with "run-".
  Ran ran = run({.script = "err only this\n"});
  const RunResult& r = ran.outcome.result;
  EXPECT_FALSE(ran.outcome.error);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.thread_id, "");
  EXPECT_EQ(r.final_message, "");
  EXPECT_EQ(r.usage, Usage{});
  EXPECT_EQ(r.stderr_text, "only this\n");
  EXPECT_TRUE(r.run_id.starts_with("run-"));
  EXPECT_LE(r.started_at, r.finished_at);
}

TEST(Run, KeepsThreadIdFinalMessageAndTheLastTurnsUsage) {
  const std::string second_turn =
      R"({"type":"turn.completed","usage":{"input_tokens":7,"output_tokens":1}})";
  // Five lines: thread t1, a turn, the message "hi", a turn with usage 5/2, then a second turn
  // with usage 7/1.
  Ran ran = run({.script = out(thread_started) + out(turn_started) + out(message_hi) +
                           out(turn_completed) + out(second_turn)});
  const RunResult& r = ran.outcome.result;
  EXPECT_FALSE(ran.outcome.error);
  EXPECT_EQ(r.thread_id, "t1");
  EXPECT_EQ(r.final_message, "hi");
  EXPECT_EQ(r.usage.input_tokens, 7) << "the second turn's usage, not the sum";
  EXPECT_EQ(r.usage.output_tokens, 1);
  ASSERT_EQ(r.events.size(), 5u);
  // Every event, thread.started included, carries the thread t1 and the run's id, and was received
  // no earlier than the run's start.
  for (const SharedEvent& e : r.events) {
    EXPECT_EQ(e->thread_id(), "t1");
    EXPECT_EQ(e->run_id(), r.run_id);
    EXPECT_GE(e->received_at(), r.started_at);
  }
  // Index 2 is the message line (after the thread and the turn), kept byte for byte as the agent
  // wrote it.
  EXPECT_EQ(r.events[2]->raw(), message_hi);
}

TEST(Run, AFailedTurnReplacesTheUsageAndAnEmptyThreadIdResetsIt) {
  // In order: thread t1, usage 5/2, a failed turn, thread.started with an empty id, and a message.
  // The failed turn zeroes the usage, and the empty id clears the thread.
  Ran ran = run({.script = out(thread_started) + out(turn_completed) +
                           out(R"({"type":"turn.failed","error":{"message":"x"}})") +
                           out(R"({"type":"thread.started","thread_id":""})") + out(message_hi)});
  const RunResult& r = ran.outcome.result;
  EXPECT_EQ(r.usage, Usage{}) << "the failed turn's all-zero usage";
  EXPECT_EQ(r.thread_id, "");
  EXPECT_EQ(r.events.back()->thread_id(), "");
  EXPECT_FALSE(ran.outcome.error) << "a failure followed by another event is no failure";
}

// For Claude, the init line's session_id s1 becomes the thread. The assistant line decodes into
// its own events, which all carry s1.
TEST(Run, EventsOfALineCarryTheThreadTheLineStarted) {
  Ran ran = run({.script = out(R"({"type":"system","subtype":"init","session_id":"s1"})") +
                           out(R"({"type":"assistant","message":{"id":"m1","content":[)"
                               R"({"type":"text","text":"a"}]}})"),
                 .agent = Agent::Claude});
  ASSERT_FALSE(ran.outcome.result.events.empty());
  for (const SharedEvent& e : ran.outcome.result.events) EXPECT_EQ(e->thread_id(), "s1");
  EXPECT_EQ(ran.outcome.result.thread_id, "s1");
}

// ---- Lines ------------------------------------------------------------------------------------

struct LineCase {
  // The case's name, shown through SCOPED_TRACE.
  std::string name;
  std::string script{};
  std::size_t events;                // events decoded
  // Empty when the script must decode without error. `raw_line` is then only checked when an error
  // is expected.
  std::optional<std::string> error;  // the Decode error's display, if any
  std::optional<std::string> raw_line = std::nullopt;
  // The line limit handed to the run's config for this case only.
  std::size_t scan_max_bytes = RunnerConfig::default_scan_max_bytes;
};

TEST(Run, SplitsNumbersAndChecksLines) {
  // The backslashes are literal in the script (these strings do not pass through `out`), so the
  // fake agent's escape decoding, not the compiler, turns them into the bytes written.
  const std::string nbsp = "\\xC2\\xA0", em_space = "\\xE2\\x80\\x83";
  // Its 40 bytes are the limit in the maximum-length cases: 40 fits, 40 plus a carriage return is
  // 41 and fails, and with a limit of 39 it is one byte over.
  const std::string exact = R"({"type":"turn.started","pad":"xxxxxxxx"})";  // 40 bytes
  const LineCase cases[] = {
      {"blank lines are numbered", "out\nout   \nout nope\n", 0,
       "decode agent JSONL line 3: expected ident at line 1 column 2", "nope"},
      {"CRLF is one line end",
       "raw " + turn_started + "\\r\\n\n" + "raw " + turn_started + "\\r\\n\n", 2, std::nullopt},
      {"a last line without newline", out(turn_started) + "raw " + turn_started + "\n", 2,
       std::nullopt},
      {"a last line with a carriage return", "raw " + turn_started + "\\r\n", 1, std::nullopt},
      {"a single carriage return at the end adds no line", out(turn_started) + "raw \\r\n", 1,
       std::nullopt},
      {"a lone carriage return inside a line is kept",
       "raw " + turn_started + "\\r \\n\n" + out("x"), 1,
       "decode agent JSONL line 2: expected value at line 1 column 1", "x"},
      {"unicode white space is trimmed", "out " + nbsp + turn_started + em_space + "\n", 1,
       std::nullopt},
      {"a line of exactly the maximum", out(exact), 1, std::nullopt, std::nullopt, exact.size()},
      {"a carriage return counts towards the maximum", "raw " + exact + "\\r\\n\n", 0,
       "decode agent JSONL line 1: max line length exceeded", std::nullopt, exact.size()},
      {"one byte over the maximum", out(turn_started) + out(exact), 1,
       "decode agent JSONL line 2: max line length exceeded", std::nullopt, exact.size() - 1},
      {"over the maximum without a newline", out(turn_started) + "raw " + exact + "\n", 1,
       "decode agent JSONL line 2: max line length exceeded", std::nullopt, exact.size() - 1},
      {"invalid UTF-8", out(turn_started) + "out {\"type\":\"a\\xFF\"}\n", 1,
       "decode agent JSONL line 2: Unable to decode input as UTF8"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own run, with its own script and line limit.
    Ran ran = run({.script = c.script, .scan_max_bytes = c.scan_max_bytes});
    EXPECT_EQ(ran.outcome.result.events.size(), c.events);
    if (!c.error) {
      // gtest evaluates the streamed message only when the expectation fails, so the error is
      // dereferenced only when it is there.
      EXPECT_FALSE(ran.outcome.error) << ran.outcome.error->display();
      continue;
    }
    expect_error(ran.outcome, RunError::Decode, *c.error);
    // Guarded because expect_error's ASSERT leaves only that helper, and the test goes on to the
    // next line here.
    if (ran.outcome.error) {
      EXPECT_EQ(ran.outcome.error->raw_line, c.raw_line);
    }
  }
}

TEST(Run, ReadsLinesLongerThanTheReadBufferAndManyLinesPerRead) {
  // 1 << 20, that is 1,048,576 bytes of 'a', in a single line.
  std::string long_text(1 << 20, 'a');
  std::string long_line =
      R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":")" + long_text +
      R"("}})";
  testing::ScratchDir dir;
  std::string file = dir.write("long", long_line + "\n");
  // `cat` writes the file holding the long line, and `repeat` then writes turn_started 5000 times,
  // so many short lines can come in one read. That makes 5001 events in all.
  Ran ran = run({.script = "cat " + file + "\nrepeat 5000 " + turn_started + "\n"});
  EXPECT_FALSE(ran.outcome.error);
  ASSERT_EQ(ran.outcome.result.events.size(), 5001u);
  // The whole megabyte comes through as the final message, so the long line was not cut at a read
  // boundary.
  EXPECT_EQ(ran.outcome.result.final_message, long_text);
}

// The run's own token, for its handler to cancel the run with: the agent waits for a file (its
// `await` directive) until the launch has made the token and it was handed over.
struct TokenSlot {
  // Guards the token: the test thread stores it while the run's handler, which may run on any
  // worker thread, reads it to cancel.
  std::mutex mutex;
  std::optional<runtime::CancellationToken> token;
  // Its precondition is that the token is already stored. run_with_token_slot stores it before it
  // lets the agent write anything, so no event reaches a handler earlier.
  void cancel() {
    std::lock_guard lock(mutex);
    token->cancel();
  }
};

// Starts `setup`, whose agent first awaits `go`, hands the run's token to `slot`, lets the agent
// go and drains the run.
Ran run_with_token_slot(const RunSetup& setup, const std::string& go, EventHandler handler,
                        TokenSlot& slot) {
  auto handle = start(setup, prompt_request(), std::move(handler));
  if (!handle) {
    ADD_FAILURE() << "launch failed: " << handle.error().display();
    return {};
  }
  {
    // The token is stored before the go file exists. The agent writes nothing until then, so no
    // handler can call cancel on an empty slot.
    std::lock_guard lock(slot.mutex);
    slot.token = handle->cancel;
  }
  // Creating the empty file is the signal that releases the agent's `await`.
  std::ofstream(go).flush();
  return block_on(drain(std::move(handle).value()));
}

// A writer far ahead of the run (16 MB at once, a handler that takes a few microseconds an event)
// is read ahead on a strand of its own; its lines keep their order, a failing line its number,
// and a cancel its line.
TEST(Run, AFastWritersLinesReadAheadKeepTheirOrderFailureAndCancel) {
  // 32000 lines of about 500 bytes each, roughly the 16 MB the comment above speaks of.
  constexpr int count = 32000;
  std::string lines;
  // Each text is 450 copies of a letter cycling through 'a'..'z' followed by the line's index, so
  // every text is unique and shows where it stood.
  for (int i = 0; i < count; ++i)
    lines += R"({"type":"item.completed","item":{"id":"i)" + std::to_string(i) +
             R"(","type":"agent_message","text":")" + std::string(450, 'a' + i % 26) +
             std::to_string(i) + "\"}}\n";
  testing::ScratchDir dir;
  const std::string file = dir.write("fast", lines);
  auto text_of = [](const SharedEvent& event) { return event_of(event).item.text.str(); };
  auto expected_text = [](int i) { return std::string(450, 'a' + i % 26) + std::to_string(i); };
  // Busy-waits about 3 µs for each event instead of sleeping, so the worker stays busy and the
  // agent's output gets ahead of the run.
  EventHandler slow = [](Event) -> awaitable<Result<void, std::string>> {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    while (std::chrono::steady_clock::now() < until) {
    }
    co_return Result<void, std::string>{};
  };

  Ran whole = run({.script = "cat " + file + "\n"}, prompt_request(), slow);
  EXPECT_FALSE(whole.outcome.error);
  ASSERT_EQ(whole.outcome.result.events.size(), std::size_t(count));
  // Samples every 997th event; each one must hold its own line's text, so the order was kept.
  for (int i = 0; i < count; i += 997)
    EXPECT_EQ(text_of(whole.outcome.result.events[i]), expected_text(i));
  EXPECT_EQ(whole.outcome.result.final_message, expected_text(count - 1));

  auto begun = std::chrono::steady_clock::now();
  // A bad line after all 32000 good ones, with the agent left sleeping. The run must end well
  // within 30 s, so the decode failure kills the agent rather than waiting for it.
  Ran failed = run({.script = "cat " + file + "\n" + out("not json") + "sleep 60000\n"},
                   prompt_request(), slow);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  expect_error(failed.outcome, RunError::Decode,
               "decode agent JSONL line " + std::to_string(count + 1) +
                   ": expected ident at line 1 column 2");
  // Every good line before the failure is kept, and nothing after it.
  EXPECT_EQ(failed.outcome.result.events.size(), std::size_t(count));

  // The handler cancels the run at one event; later lines were read ahead already.
  constexpr std::size_t cancel_at = 20000;
  // Shared pointers, so that each copy of the handler, which the std::function may copy, counts
  // and cancels through the same state.
  auto slot = std::make_shared<TokenSlot>();
  auto handled = std::make_shared<std::size_t>(0);
  EventHandler handler = [slot, handled, slow](Event event) {
    // Cancels while the 20000th event is handled, and then still hands that event on to the slow
    // handler.
    if (++*handled == cancel_at) slot->cancel();
    return slow(std::move(event));
  };
  const std::string go = dir.path() + "/go";
  Ran cancelled = run_with_token_slot(
      {.script = "await " + go + "\ncat " + file + "\nsleep 60000\n"}, go, handler, *slot);
  expect_error(cancelled.outcome, RunError::Cancelled, "agent run cancelled");
  // Exactly 20000 events are kept, although later lines had already been read ahead when the
  // cancel came.
  EXPECT_EQ(cancelled.outcome.result.events.size(), cancel_at);
}

// ---- Errors -----------------------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::string script{};
  // The agent whose dialect the case's script is written in. It also names the agent in the error
  // text.
  Agent agent;
  // Empty when the run must end without error; `display` is then not checked.
  std::optional<RunError::Kind> kind;
  std::string display;
};

TEST(Run, ChoosesTheError) {
  // Together the cases set the order of precedence. An agent failure or a decode failure wins over
  // the exit code, which is reported only when nothing else went wrong. A signal shows as code -1.
  // An error event with an empty message falls back to a fixed text, and a failed turn counts only
  // when it is the last event.
  const ErrorCase cases[] = {
      {"a non-zero exit", out(message_hi) + "err why\nexit 3\n", Agent::Codex, RunError::Exit,
       "agent exited with code 3"},
      {"a signal", out(turn_started) + "signal TERM\n", Agent::Codex, RunError::Exit,
       "agent exited with code -1"},
      {"an agent failure beats the exit", out(turn_failed) + "exit 5\n", Agent::Codex,
       RunError::Codex, "codex turn failed: boom"},
      {"an error event", out(R"({"type":"error","message":"bad"})"), Agent::Codex, RunError::Codex,
       "codex error: bad"},
      {"an error event without a message", out(R"({"type":"error","message":""})"), Agent::Codex,
       RunError::Codex, "codex error event"},
      {"the agent's name follows the runner", out(R"({"type":"result","is_error":true})"),
       Agent::Grok, RunError::Grok, "grok turn failed: grok run failed"},
      {"a decode failure beats the exit", out("{") + "exit 9\n", Agent::Codex, RunError::Decode,
       "decode agent JSONL line 1: EOF while parsing an object at line 1 column 1"},
      {"a failure followed by another event", out(turn_failed) + out(turn_started), Agent::Codex,
       std::nullopt, ""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = run({.script = c.script, .agent = c.agent});
    if (!c.kind) {
      EXPECT_FALSE(ran.outcome.error);
      continue;
    }
    expect_error(ran.outcome, *c.kind, c.display);
  }
}

// An Exit error carries its code (3), the standard error tail ("why\n") and the last event, here
// an item event and not a turn event.
TEST(Run, AnExitErrorCarriesTheTailAndTheLastEventOfAnyKind) {
  Ran ran = run({.script = out(message_hi) + "err why\nexit 3\n"});
  ASSERT_TRUE(ran.outcome.error);
  EXPECT_EQ(ran.outcome.error->code, 3);
  EXPECT_EQ(ran.outcome.error->stderr_text, "why\n");
  EXPECT_EQ(ran.outcome.error->event, event_of(ran.outcome.result.events.back()));

  // A run with no events gives an Exit error with no event in it.
  Ran silent = run({.script = "exit 1\n"});
  ASSERT_TRUE(silent.outcome.error);
  EXPECT_FALSE(silent.outcome.error->event);
}

TEST(Run, ADecodeFailureKillsTheAgentAndKeepsEarlierEvents) {
  auto begun = std::chrono::steady_clock::now();
  // The agent writes to standard error, sends one good line and one bad line, then sleeps. The
  // decode failure must kill it.
  Ran ran = run({.script = "err before\n" + out(turn_started) + out("not json") + "sleep 60000\n"});
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  expect_error(ran.outcome, RunError::Decode,
               "decode agent JSONL line 2: expected ident at line 1 column 2");
  // raw_line holds the text of the failing line.
  EXPECT_EQ(ran.outcome.error->raw_line, "not json");
  EXPECT_EQ(kinds(ran.outcome.result.events), std::vector{EventType::TurnStarted});
  // The standard error written before the failure is kept in the result.
  EXPECT_EQ(ran.outcome.result.stderr_text, "before\n");
}

// ---- Cancellation -----------------------------------------------------------------------------

// A file the fake agent makes (its `touch` directive) once it got that far; waiting for it fails
// the test rather than hanging when the agent never does.
void wait_for_agent(const std::string& signal) {
  // `eventually` polls the condition (for up to 30 s, per await_recorded's comment). The ASSERT
  // stops only this helper, and the caller's own checks then fail.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(signal); }))
      << "the agent never signalled " << signal;
}

TEST(Run, CancelledBeforeAnyOutput) {
  testing::ScratchDir dir;
  const std::string written = dir.path() + "/written";
  // `touch` comes after `err`, so once the file exists the agent's standard error has been
  // written.
  auto handle = start({.script = "err waiting\ntouch " + written + "\nsleep 60000\n"});
  ASSERT_TRUE(handle);
  auto begun = std::chrono::steady_clock::now();
  // The agent has written its standard error, which a cancelled run still keeps.
  wait_for_agent(written);
  session_cancel(*handle);
  // A second cancel changes nothing; the outcome below is that of a single cancel.
  session_cancel(*handle);
  Ran ran = block_on(drain(std::move(handle).value()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  expect_error(ran.outcome, RunError::Cancelled, "agent run cancelled");
  EXPECT_TRUE(ran.outcome.result.events.empty());
  // Standard error is kept even though the run was cancelled.
  EXPECT_EQ(ran.outcome.result.stderr_text, "waiting\n");
  EXPECT_LE(ran.outcome.result.started_at, ran.outcome.result.finished_at);
}

TEST(Run, ACancelAfterTheOutputEndedStillKillsTheAgent) {
  testing::ScratchDir dir;
  const std::string closed = dir.path() + "/closed";
  // The agent closes its output after one event and then sleeps. The trailing `exit 4` would only
  // be reached after the sleep.
  auto handle = start(
      {.script = out(turn_started) + "close-stdout\ntouch " + closed + "\nsleep 60000\nexit 4\n"});
  ASSERT_TRUE(handle);
  auto begun = std::chrono::steady_clock::now();
  auto first = block_on(session_next_event(*handle));
  ASSERT_TRUE(first);
  // The agent has closed its output: the end is there for the run loop to read.
  wait_for_agent(closed);
  // The cancel comes with the end of the output already waiting to be read. The outcome is still
  // Cancelled, not a normal end or exit 4, so the agent was killed and not waited for.
  session_cancel(*handle);
  Ran ran = block_on(drain(std::move(handle).value()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  expect_error(ran.outcome, RunError::Cancelled, "agent run cancelled");
  EXPECT_EQ(kinds(ran.outcome.result.events), std::vector{EventType::TurnStarted});
  // A cancel once the outcome is stored changes nothing.
  auto again = start({.script = out(turn_started)});
  ASSERT_TRUE(again);
  // The run has ended normally, so its outcome is stored before the cancel.
  Outcome before = block_on(session_wait(*again));
  session_cancel(*again);
  // The outcome read after the cancel equals the one read before it.
  EXPECT_EQ(block_on(session_wait(*again)), before);
  EXPECT_FALSE(before.error);
}

// ---- Handler ----------------------------------------------------------------------------------

TEST(Run, AFailingHandlerStopsTheRunInTheMiddleOfALine) {
  // One Claude line with three text blocks, which decodes into three events: "a", "b" and "c".
  const std::string three_blocks =
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"},)"
      R"({"type":"text","text":"b"},{"type":"text","text":"c"}]}})";
  auto seen = std::make_shared<std::vector<std::string>>();
  EventHandler handler = [seen](Event event) -> awaitable<Result<void, std::string>> {
    seen->push_back(event.item.text.str());
    // Fails on the second event of the line.
    if (event.item.text == "b") co_return fail(std::string("no b"));
    co_return Result<void, std::string>{};
  };
  auto begun = std::chrono::steady_clock::now();
  Ran ran = run({.script = out(three_blocks) + "sleep 60000\n", .agent = Agent::Claude},
                prompt_request(), handler);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  expect_error(ran.outcome, RunError::Handler, "agent event handler failed: no b");
  // "c", in the same line, is never handed to the handler.
  EXPECT_EQ(*seen, (std::vector<std::string>{"a", "b"}));
  // The event whose handler failed is kept in the result; the next one is not.
  ASSERT_EQ(ran.outcome.result.events.size(), 2u);
  EXPECT_EQ(event_of(ran.outcome.result.events[1]).item.text, "b");
}

// A cancel made while a line's events are handled takes effect after the last event of that
// line, and before the next line, although that line was read in the same chunk.
TEST(Run, ACancelDuringALineStopsBeforeTheNextBufferedLine) {
  const std::string three_blocks =
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"},)"
      R"({"type":"text","text":"b"},{"type":"text","text":"c"}]}})";
  const std::string next_line =
      R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"d"}]}})";
  testing::ScratchDir dir;
  const std::string go = dir.path() + "/go";
  auto slot = std::make_shared<TokenSlot>();
  auto seen = std::make_shared<std::vector<std::string>>();
  EventHandler handler = [slot, seen](Event event) -> awaitable<Result<void, std::string>> {
    seen->push_back(event.item.text.str());
    // Cancels while the first event of the line is handled.
    if (event.item.text == "a") slot->cancel();
    co_return Result<void, std::string>{};
  };
  // Both lines in one write, so both are buffered when the first is handled.
  Ran ran = run_with_token_slot(
      {.script = "await " + go + "\nraw " + three_blocks + "\\n" + next_line + "\\n\nsleep 60000\n",
       .agent = Agent::Claude},
      go, handler, *slot);
  expect_error(ran.outcome, RunError::Cancelled, "agent run cancelled");
  // "b" and "c", from the same line as "a", are still handled; "d", from the next line, is not.
  EXPECT_EQ(*seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ran.outcome.result.events.size(), 3u);
}

TEST(Run, AHandlerSeesEveryEventInOrder) {
  auto seen = std::make_shared<std::vector<EventType::Kind>>();
  EventHandler handler = [seen](Event event) -> awaitable<Result<void, std::string>> {
    seen->push_back(event.type.kind);
    co_return Result<void, std::string>{};
  };
  Ran ran = run({.script = out(thread_started) + out(turn_started) + out(turn_completed)},
                prompt_request(), handler);
  EXPECT_FALSE(ran.outcome.error);
  // The handler saw the same kinds, in the same order, as the result holds.
  EXPECT_EQ(*seen, kinds(ran.outcome.result.events));
}

// ---- Channels ---------------------------------------------------------------------------------

TEST(Run, ADroppedReceiverLosesNothingOfTheResult) {
  // 3000 events with an event buffer of 0.
  auto handle = start({.script = "repeat 3000 " + turn_started + "\n", .event_buffer = 0});
  ASSERT_TRUE(handle);
  { auto events = session_take_events(*handle); }
  // After the take, the handle's own next_event returns nothing and does not block.
  EXPECT_FALSE(block_on(session_next_event(*handle))) << "none at once after the take";
  Outcome outcome = block_on(session_wait(*handle));
  EXPECT_FALSE(outcome.error);
  // The result still holds all 3000 events, even though no one read them.
  EXPECT_EQ(outcome.result.events.size(), 3000u);
}

// A reader that stops after some events, with and without a handler: the result still holds
// every event whole and in order, whether the forwarder had passed it on or not.
TEST(Run, AReaderDroppedMidRunLosesNothingOfTheResult) {
  std::string script;
  // 800 messages, each with the id iN and the text "message number N", so that both order and
  // content can be checked.
  for (int i = 0; i < 800; ++i)
    script +=
        out(R"({"type":"item.completed","item":{"id":"i)" + std::to_string(i) +
            R"(","type":"agent_message","text":"message number )" + std::to_string(i) + R"("}})");
  EventHandler handler = [](Event) -> awaitable<Result<void, std::string>> {
    co_return Result<void, std::string>{};
  };
  for (bool with_handler : {false, true}) {
    SCOPED_TRACE(with_handler ? "with a handler" : "without a handler");
    // Buffer of 1, so the forwarder falls behind the agent almost at once.
    auto handle = start({.script = script, .event_buffer = 1}, prompt_request(),
                        with_handler ? handler : EventHandler{});
    ASSERT_TRUE(handle);
    std::vector<SharedEvent> streamed;
    while (streamed.size() < 50)
      if (auto event = block_on(session_next_event(*handle))) streamed.push_back(*event);
    { auto events = session_take_events(*handle); }
    Outcome outcome = block_on(session_wait(*handle));
    EXPECT_FALSE(outcome.error);
    std::vector<Event> events = values(outcome.result.events);
    ASSERT_EQ(events.size(), 800u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      ASSERT_EQ(events[i].item.id, "i" + std::to_string(i));
      ASSERT_EQ(events[i].item.text, "message number " + std::to_string(i));
      // The raw text is the event's own line, found by its id.
      ASSERT_NE(events[i].raw.find("\"i" + std::to_string(i) + "\""), std::string::npos);
    }
    // The 50 streamed events are the first 50 of the result, with the same content.
    EXPECT_EQ(std::vector<Event>(events.begin(), events.begin() + 50), values(streamed));
    EXPECT_EQ(outcome.result.final_message, "message number 799");
  }
}

TEST(Run, ASlowReaderOfACapacityOneStreamGetsEveryEvent) {
  // 200 messages with an event buffer of 0, read by a slow reader.
  auto handle = start({.script = "repeat 200 " + message_hi + "\n", .event_buffer = 0});
  ASSERT_TRUE(handle);
  std::vector<SharedEvent> streamed;
  while (auto event = block_on(session_next_event(*handle))) {
    // The run ends long before this reader does.
    if (streamed.size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    streamed.push_back(std::move(*event));
  }
  // Once ended, the stream keeps reporting its end.
  EXPECT_FALSE(block_on(session_next_event(*handle))) << "the end stays the end";
  Outcome outcome = block_on(session_wait(*handle));
  EXPECT_EQ(streamed.size(), 200u);
  // Every event reaches the slow reader, in the result's order, with nothing dropped.
  EXPECT_EQ(values(streamed), values(outcome.result.events));
}

TEST(Run, TheStreamEndsOnlyWithTheOutcomeStored) {
  // The agent keeps running for a while after its only line, so the stream's end has to wait for
  // the agent's exit and the stored outcome.
  auto handle = start({.script = out(turn_started) + "sleep 200\n"});
  ASSERT_TRUE(handle);
  // Reads until the stream ends.
  while (block_on(session_next_event(*handle))) {
  }
  // As soon as the stream has ended, the latch already holds the outcome.
  EXPECT_NE(handle->latch->get(), nullptr);
}

// ---- The handle -------------------------------------------------------------------------------

TEST(Session, WaitsBeforeAndAfterTheEndAndReportsTheThread) {
  testing::ScratchDir dir;
  const std::string go = dir.path() + "/go";
  // The agent waits for `go` before it writes thread t1, so all four waiters below are waiting
  // before the run can end.
  auto handle = start({.script = "await " + go + "\n" + out(thread_started) + "sleep 100\n"});
  ASSERT_TRUE(handle);
  // No thread id yet: the agent has not written thread.started.
  EXPECT_EQ(session_thread_id(*handle), "");
  std::vector<std::thread> waiters;
  std::vector<Outcome> outcomes(4);
  for (auto& outcome : outcomes)
    waiters.emplace_back([&] { outcome = block_on(session_wait(*handle)); });
  // Creates the go file, which releases the agent.
  std::ofstream{go};
  for (auto& waiter : waiters) waiter.join();
  // Every waiter gets the same outcome.
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, outcomes[0]);
  // A wait made after the end returns that outcome once more.
  EXPECT_EQ(block_on(session_wait(*handle)), outcomes[0]);
  EXPECT_EQ(session_thread_id(*handle), "t1");
  EXPECT_EQ(outcomes[0].result.thread_id, "t1");
}

TEST(Session, TheEventStreamIsTakenOnce) {
  auto handle = start({.script = ""});
  ASSERT_TRUE(handle);
  // The first take succeeds; the stream is then held here.
  auto events = session_take_events(*handle);
  try {
    session_take_events(*handle);
    ADD_FAILURE() << "no stop";
  } catch (const Panic& e) {
    // A second take ends in a Panic with this fixed message.
    EXPECT_STREQ(e.what(), "event stream already taken (events/next_event called twice)");
  }
}

TEST(Session, TwoLaunchesShareNothing) {
  // `a` sleeps until it is cancelled; `b` ends on its own.
  auto a = start({.script = "sleep 60000\n"});
  auto b = start({.script = out(turn_started)});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->run_id, b->run_id);
  // Cancelling `a` does not touch `b`, which still ends without error.
  session_cancel(*a);
  Outcome outcome_b = block_on(session_wait(*b));
  EXPECT_FALSE(outcome_b.error);
  EXPECT_EQ(block_on(session_wait(*a)).error->kind, RunError::Cancelled);
}

// ---- The child --------------------------------------------------------------------------------

// The record lines the fake agent wrote with the given key, unescaped.
std::vector<std::string> recorded(const std::string& record_file, const std::string& key) {
  // The fake agent records one value per line, as "key value". This returns the values of the
  // given key, in order.
  std::vector<std::string> values;
  std::ifstream in(record_file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + " ")) values.push_back(line.substr(key.size() + 1));
  return values;
}

// The temporary files of runs in `dir`. Only those count: a sanitizer's runtime in the fake agent
// may leave files of its own there.
std::size_t run_files(const testing::ScratchDir& dir) {
  // The run's temporary files start with "vantrel-" (for example the schema file
  // "vantrel-schema-…" in DeletesTheTemporaryFilesAtTheEnd). Nothing else in the directory is
  // counted.
  auto names = dir.entries();
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& name) { return name.starts_with("vantrel-"); }));
}

TEST(Run, LayersTheEnvironmentRequestOverRunnerOverInherited) {
  testing::ScratchDir dir;
  std::string record = dir.path() + "/record";
  RunRequest request = prompt_request();
  // B is set by both the request and the runner; C only by the request.
  request.env = {{"VANTREL_B", "request"}, {"VANTREL_C", "request"}};
  // A is set only by the runner. PATH comes from the inherited layer.
  Ran ran = run(
      {.script = "",
       .env = {{"VANTREL_FAKE_RECORD", record}, {"VANTREL_A", "runner"}, {"VANTREL_B", "runner"}}},
      request);
  EXPECT_FALSE(ran.outcome.error);
  auto env = recorded(record, "env");
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("VANTREL_A=runner"));
  EXPECT_TRUE(has("VANTREL_B=request"));
  EXPECT_TRUE(has("VANTREL_C=request"));
  // The runner's B is replaced by the request's B and is not present as a second entry.
  EXPECT_FALSE(has("VANTREL_B=runner"));
  EXPECT_TRUE(has(std::string("PATH=") + std::getenv("PATH")));
}

TEST(Run, WritesStandardInputWhileReadingTheOutput) {
  testing::ScratchDir dir;
  std::string record = dir.path() + "/record";
  // 300000 bytes of prompt, which is more than a pipe holds.
  std::string prompt(300000, 'p');
  // The agent writes more than a pipe holds before it reads its input, and the input is more
  // than a pipe holds too: only concurrent writing and reading finish.
  Ran ran = run({.script = "repeat 2000 " + message_hi + "\nstdin\n",
                 .env = {{"VANTREL_FAKE_RECORD", record}}},
                RunRequest{.prompt = prompt});
  EXPECT_FALSE(ran.outcome.error);
  EXPECT_EQ(ran.outcome.result.events.size(), 2000u);
  auto stdin_text = recorded(record, "stdin");
  ASSERT_EQ(stdin_text.size(), 1u);
  // The agent read the whole prompt as one piece of standard input.
  EXPECT_EQ(stdin_text[0], prompt);
}

TEST(Run, AnEmptyStandardInputIsClosedAtOnce) {
  testing::ScratchDir dir;
  std::string record = dir.path() + "/record";
  // An empty standard input with no prompt is accepted, closed at once, and read by the agent as
  // "".
  Ran ran = run({.script = "stdin\n" + out(turn_started), .env = {{"VANTREL_FAKE_RECORD", record}}},
                RunRequest{.stdin_text = ""});
  EXPECT_FALSE(ran.outcome.error);
  EXPECT_EQ(recorded(record, "stdin"), std::vector<std::string>{""});
  EXPECT_EQ(ran.outcome.result.events.size(), 1u);
}

TEST(Run, AnAgentThatIgnoresItsInputStillEndsNormally) {
  // The agent closes its standard input without reading a 300000-byte prompt, then writes one
  // line.
  Ran ran = run({.script = "close-stdin\nsleep 50\n" + out(turn_started)},
                RunRequest{.prompt = std::string(300000, 'p')});
  // The failed delivery of the prompt does not become the run's error.
  EXPECT_FALSE(ran.outcome.error);
  EXPECT_EQ(ran.outcome.result.events.size(), 1u);
}

TEST(Run, KeepsTheNewestStandardErrorBytesUpToTheLimit) {
  struct Case {
    std::size_t limit;
    std::size_t written;
  };
  // A limit of 0 keeps nothing of 100000 bytes; a limit of 5 keeps the last 5 of 100; a limit of 1
  // MiB keeps all 300000.
  for (Case c : {Case{0, 100000}, Case{5, 100}, Case{1048576, 300000}}) {
    SCOPED_TRACE(c.limit);
    Ran ran = run({.script = "errfill " + std::to_string(c.written) + "\n" + out(turn_started),
                   .stderr_limit = c.limit});
    // The tail is the newest `min(limit, written)` bytes.
    std::size_t kept = std::min(c.limit, c.written);
    ASSERT_EQ(ran.outcome.result.stderr_text.size(), kept);
    // errfill cycles through 'a'..'z': the tail is the end of that cycle.
    for (std::size_t i = 0; i < kept; ++i)
      ASSERT_EQ(ran.outcome.result.stderr_text[i], 'a' + (c.written - kept + i) % 26) << i;
    EXPECT_EQ(ran.outcome.result.events.size(), 1u);
  }
}

TEST(Run, TheTailIsTakenOnceTheStandardErrorPipeHasEnded) {
  // The agent exits at once; a process it leaves behind still writes to standard error.
  Ran ran = run({.script = "err first\nlinger 300 last\n" + out(turn_started)});
  EXPECT_FALSE(ran.outcome.error);
  // "last\n" is in the tail, so the tail is taken when the standard error pipe ends and not when
  // the agent exits.
  EXPECT_EQ(ran.outcome.result.stderr_text, "first\nlast\n");
}

TEST(Run, DeletesTheTemporaryFilesAtTheEnd) {
  testing::ScratchDir dir;
  std::string record = dir.path() + "/record";
  RunRequest request = prompt_request();
  // An output schema makes the run write a temporary schema file.
  request.output_schema = R"({"type":"object"})";
  Ran ran = run({.script = "", .env = {{"VANTREL_FAKE_RECORD", record}}}, request);
  EXPECT_FALSE(ran.outcome.error);
  auto args = recorded(record, "arg");
  // The schema goes to the agent as the argument after `--output-schema`.
  auto schema = std::find(args.begin(), args.end(), "--output-schema");
  ASSERT_NE(schema, args.end());
  ASSERT_NE(schema + 1, args.end());
  // The file was made in the scratch directory under the vantrel-schema- prefix.
  EXPECT_TRUE(schema[1].starts_with(dir.path() + "/vantrel-schema-"));
  // It is gone once the run has ended, along with every other file of the run.
  EXPECT_FALSE(std::filesystem::exists(schema[1]));
  EXPECT_EQ(run_files(dir), 0u);
}

// ---- Launch failures --------------------------------------------------------------------------

TEST(Launch, ReportsBuilderAndSpawnFailuresWithoutLeavingFiles) {
  testing::ScratchDir dir;
  struct Case {
    std::string name;
    RunSetup setup;
    RunRequest request;
    RunError::Kind kind;
    std::string display;
  };
  // With a schema, the failed spawn below has a temporary file to delete.
  RunRequest with_schema = prompt_request();
  with_schema.output_schema = "{}";
  RunRequest nul_env = prompt_request();
  // The length form of the constructor keeps the NUL byte inside the value.
  nul_env.env = {{"A", std::string("x\0y", 3)}};
  RunRequest missing_dir = prompt_request();
  missing_dir.dir = dir.path() + "/missing";
  // "no prompt" fails in the builder, before any spawn. The other cases fail at the spawn: a path
  // that does not exist, a name not found on PATH, a NUL byte in a variable, and a missing working
  // directory.
  const Case cases[] = {
      {"no prompt",
       {},
       RunRequest{},
       RunError::PromptRequired,
       "vantrel: prompt or stdin is required"},
      {"a program that does not exist",
       {.executable = dir.path() + "/no-agent"},
       with_schema,
       RunError::Process,
       "agent process error: No such file or directory (os error 2)"},
      {"a program not on PATH",
       {.executable = "vantrel-no-such-agent"},
       prompt_request(),
       RunError::Process,
       "agent process error: No such file or directory (os error 2)"},
      {"a NUL byte",
       {},
       nul_env,
       RunError::Process,
       "agent process error: nul byte found in provided data"},
      {"a missing working directory",
       {.agent = Agent::Claude},
       missing_dir,
       RunError::Process,
       "agent process error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = start(c.setup, c.request);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind, c.kind);
    EXPECT_EQ(handle.error().display(), c.display);
    // No case leaves a temporary file, not even the one that wrote a schema before its spawn
    // failed.
    EXPECT_EQ(run_files(dir), 0u);
  }
}

// The counter at the end of a run id.
std::uint64_t counter_of(const std::string& run_id) {
  // The digits after the last '-' of the id.
  return std::stoull(run_id.substr(run_id.rfind('-') + 1));
}

TEST(Launch, AFailedLaunchMakesNoRunId) {
  auto first = start({.script = ""});
  auto failed = start({.executable = "/nonexistent/agent"});
  auto second = start({.script = ""});
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(failed);
  // The failed launch took no counter value: the second run's counter follows the first's
  // directly.
  EXPECT_EQ(counter_of(second->run_id), counter_of(first->run_id) + 1);
  // Both runs are waited out so that they do not outlive the test.
  block_on(session_wait(*first));
  block_on(session_wait(*second));
}

// ---- Resources --------------------------------------------------------------------------------

// A run loop that stops on a broken invariant (here the thread-id slot's lock) never stores an
// outcome: its waiters stop with the latch's message instead of waiting for ever, its stream
// ends, and the child and the temporary files go with the loop.
TEST(Resources, ARunLoopThatStopsFreesTheRunAndItsWaiters) {
  testing::ScratchDir dir;
  std::size_t children = child_processes();
  RunRequest request = prompt_request();
  request.output_schema = "{}";
  std::string go = dir.path() + "/go";
  // The agent waits for `go`, so the slot can be poisoned before thread.started arrives.
  auto handle =
      start({.script = "await " + go + "\n" + out(thread_started) + "sleep 60000\n"}, request);
  ASSERT_TRUE(handle);
  // Poisons the lock of the thread-id slot. When the run loop next takes it, for thread t1, the
  // loop stops.
  testing::Peek::poison(*handle->thread_id);
  std::ofstream{go};
  try {
    // The wait ends in a Panic with the latch's message instead of blocking for ever.
    block_on(session_wait(*handle));
    ADD_FAILURE() << "no stop";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "latch poisoned");
  }
  EXPECT_FALSE(block_on(session_next_event(*handle))) << "the stream ended";
  // The child is reaped, even though the agent was in a 60 s sleep.
  EXPECT_TRUE(eventually([&] { return child_processes() == children; })) << "the child is reaped";
  // The temporary schema file went with the loop as well.
  EXPECT_EQ(run_files(dir), 0u);
}

// A run whose engine cannot allocate (here its handler's call fails so) ends with that as its
// outcome, its ids kept; the agent is killed and nothing is left.
TEST(Resources, ARunOutOfMemoryEndsWithAProcessError) {
  std::size_t children = child_processes();
  EventHandler handler = [](Event) -> boost::asio::awaitable<Result<void, std::string>> {
    // The thrown bad_alloc reaches the run when it awaits the handler.
    throw std::bad_alloc();
    // Unreachable, but it makes the lambda a coroutine. Without any co_ keyword the throw would
    // happen at call time and not inside the awaited frame.
    co_return Result<void, std::string>{};
  };
  auto handle = start({.script = out(thread_started) + "sleep 60000\n"}, prompt_request(), handler);
  ASSERT_TRUE(handle);
  Outcome outcome = block_on(session_wait(*handle));
  // The out-of-memory case becomes a Process error with this fixed text.
  expect_error(outcome, RunError::Process, "agent process error: the run engine ran out of memory");
  // The outcome still carries the run's id.
  EXPECT_EQ(outcome.result.run_id, handle->run_id);
  EXPECT_TRUE(eventually([&] { return child_processes() == children; })) << "the child is reaped";
}

TEST(Resources, ManyRunsLeaveNoProcessDescriptorOrFile) {
  testing::ScratchDir dir;
  // One run first: the runtime's own descriptors (its reactor's among them) are no leak.
  run({});
  std::size_t descriptors = open_descriptors();
  std::size_t children = child_processes();
  RunRequest request = prompt_request();
  request.output_schema = "{}";
  constexpr int runs = 2000;
  std::vector<SessionHandle> kept;
  // One run that stays alive the whole time, checking that child_processes sees live children.
  auto sleeper = start({.script = "sleep 60000\n"});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(child_processes(), children + 1) << "children are counted";
  kept.push_back(std::move(sleeper).value());
  for (int i = 0; i < runs; ++i) {
    std::string script{};
    // Five endings in turn: read to the end, cancelled, killed on a decode failure, handle dropped
    // at once, and killed by a signal.
    switch (i % 5) {
      case 0: script = out(turn_started) + "err e\n"; break;        // read to the end
      case 1: script = out(turn_started) + "sleep 60000\n"; break;  // cancelled
      case 2: script = out("bad") + "sleep 60000\n"; break;         // killed on a decode failure
      case 3: script = "repeat 50 " + turn_started + "\n"; break;   // handle dropped
      case 4: script = out(turn_started) + "signal KILL\n"; break;  // killed from outside
    }
    // A small buffer of 4 and a schema file for every run, so that both the channels and the
    // temporary files are exercised 2000 times.
    auto handle = start({.script = script, .event_buffer = 4}, request);
    ASSERT_TRUE(handle);
    if (i % 5 == 1) session_cancel(*handle);
    // Mode 3 handles are dropped here, while their runs are still going.
    if (i % 5 != 3) kept.push_back(std::move(handle).value());
  }
  for (auto& handle : kept) {
    // Cancels every kept run, even those already ended (where a cancel changes nothing), then
    // waits for each outcome.
    session_cancel(handle);
    block_on(session_wait(handle));
  }
  kept.clear();
  EXPECT_TRUE(eventually([&] { return child_processes() == children; }))
      << child_processes() << " children left";
  // `<=` and not `==`, so descriptors the runtime closed meanwhile do not fail the check.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return run_files(dir) == 0; })) << run_files(dir) << " files left";
}

// ---- Process trees ----------------------------------------------------------------------------

// The first values of `key` in the record, once the fake agent wrote them (for up to 30 s).
std::string await_recorded(const std::string& record, const std::string& key) {
  std::vector<std::string> values;
  // Polls until the key is there.
  EXPECT_TRUE(eventually([&] { return !(values = recorded(record, key)).empty(); }))
      << "no " << key << " recorded";
  // "0" when nothing was recorded, so that the caller's stoi/stoll does not throw; the failure is
  // already reported.
  return values.empty() ? "0" : values.front();
}

TEST(ProcessTree, ACancelKillsTheAgentsWholeTree) {
  struct Case {
    std::string name;
    std::string executable;
    std::string script;
  };
  const std::string agent = VANTREL_FAKE_AGENT, launcher = VANTREL_FAKE_LAUNCHER;
  const std::string running = "sleep 60000\n";
  for (const Case& c : {
           // The agent run directly or behind a launcher, a helper holding the pipes, an agent
           // that closed its output, and a helper in a session of its own.
           Case{"the agent itself", agent, running},
           Case{"an agent behind a launcher", launcher, running},
           Case{"an agent whose helper holds its pipes", agent, "hold 60000\n" + running},
           Case{"a launched agent whose helper holds its pipes", launcher,
                "hold 60000\n" + running},
           Case{"an agent that closed its output", launcher, "close-stdout\n" + running},
           Case{"a helper in a session of its own", launcher, "hold 60000 apart\n" + running},
       }) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    std::string record = dir.path() + "/record";
    auto handle = start({.script = out(turn_started) + c.script,
                         .env = {{"VANTREL_FAKE_RECORD", record}},
                         .executable = c.executable});
    ASSERT_TRUE(handle);
    // The first event shows that the agent is running before the cancel.
    ASSERT_TRUE(block_on(session_next_event(*handle)));
    const bool holds = c.script.starts_with("hold");
    // The helper's pid, for the cases with a helper.
    pid_t holder = holds ? std::stoi(await_recorded(record, "hold")) : 0;
    // The agent's process group, as it recorded it.
    const pid_t group = std::stoi(await_recorded(record, "pgid"));
    // A group of its own, so killing it cannot hit the test process.
    EXPECT_NE(group, ::getpgid(0)) << "the agent has a process group of its own";
    auto begun = std::chrono::steady_clock::now();
    session_cancel(*handle);
    Ran ran = block_on(drain(std::move(handle).value()));
    // A run that waited for the agent to end by itself would take a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    expect_error(ran.outcome, RunError::Cancelled, "agent run cancelled");
    // Every process of the agent's group is gone after the cancel.
    EXPECT_TRUE(eventually([&] { return testing::live_group_members(group) == 0; }))
        << "no process of the agent's group is left";
    if (holds) {
      // The helper is gone too, even when it left the group for a session of its own.
      EXPECT_TRUE(eventually([&] { return !testing::is_running(holder); }))
          << "the helper, whatever its session, is gone too";
      // Kills a surviving helper so it does not outlive the test; the failed expectation above has
      // already reported it.
      if (testing::is_running(holder)) ::kill(holder, SIGKILL);
    }
  }
}

// Once the agent has exited, its pipes get about a second to end: a helper holding them keeps the
// run that long, no less (the grace was waited out, measured from before the agent's exit) and
// not much more (slack a loaded machine cannot use up).
TEST(ProcessTree, TheGraceOfAnExitedAgentsPipesIsAboutOneSecond) {
  testing::ScratchDir dir;
  std::string record = dir.path() + "/record";
  Ran ran = run({.script = "err before\n" + out(turn_started) + "hold 60000\n",
                 .env = {{"VANTREL_FAKE_RECORD", record}},
                 .executable = VANTREL_FAKE_LAUNCHER});
  // The system clock, because the agent's recorded end is a timestamp from another process
  // (nanoseconds since the epoch), which a steady clock could not be compared with.
  const auto ended = std::chrono::system_clock::now().time_since_epoch();
  const auto agent_ended = std::chrono::nanoseconds(std::stoll(await_recorded(record, "end")));
  // At least 950 ms between the agent's end and the run's end: the grace was waited out.
  EXPECT_GE(ended - agent_ended, std::chrono::milliseconds(950));
  // Under 2500 ms: the grace was not much exceeded.
  EXPECT_LT(ended - agent_ended, std::chrono::milliseconds(2500));
  // The grace running out on a helper is no error.
  EXPECT_FALSE(ran.outcome.error) << ran.outcome.error->display();
  EXPECT_EQ(kinds(ran.outcome.result.events), std::vector{EventType::TurnStarted});
  EXPECT_EQ(ran.outcome.result.stderr_text, "before\n");
}

// An agent that exits leaving a helper in its group that holds its pipes: the run ends once the
// grace is over, and the rest of the group is killed then, the helper with it. So with a
// helper that holds only standard input, never reading, and a prompt larger than the pipe (the
// writer stops at the grace's end too), and with a launcher killed from outside while the agent
// it started holds the pipes.
TEST(ProcessTree, WhatHoldsThePipesOfAnExitedAgentEndsWithTheGrace) {
  struct Case {
    std::string name;
    std::string script;
    std::string prompt;
    std::optional<RunError::Kind> error;
  };
  // A helper holding the output; a helper holding standard input that never reads an 8 MiB prompt
  // (so the writer has to stop too); and a launcher killed from outside, which gives an Exit
  // error.
  for (const Case& c : {
           Case{"a helper holding the output", "hold 60000\n", "go", std::nullopt},
           Case{"a helper holding standard input", "hold 60000 stdin\n", std::string(8 << 20, 'p'),
                std::nullopt},
           Case{"a launcher killed from outside", "signal-parent KILL\nsleep 60000\n", "go",
                RunError::Exit},
       }) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    std::string record = dir.path() + "/record";
    auto begun = std::chrono::steady_clock::now();
    Ran ran = run({.script = "err before\n" + out(turn_started) + c.script,
                   .env = {{"VANTREL_FAKE_RECORD", record}},
                   .executable = VANTREL_FAKE_LAUNCHER},
                  RunRequest{.prompt = c.prompt});
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    // Compares the kind as an optional, so "no error" is checked in the same expression.
    EXPECT_EQ(ran.outcome.error ? std::optional(ran.outcome.error->kind) : std::nullopt, c.error);
    EXPECT_EQ(kinds(ran.outcome.result.events), std::vector{EventType::TurnStarted});
    EXPECT_EQ(ran.outcome.result.stderr_text, "before\n");
    const pid_t group = std::stoi(await_recorded(record, "pgid"));
    // The whole group, helper included, is killed once the grace ends.
    EXPECT_TRUE(eventually([&] { return testing::live_group_members(group) == 0; }))
        << "nothing of the agent's group is left";
  }
}

}  // namespace
}  // namespace vantrel
