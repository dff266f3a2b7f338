// Tests of the claude and grok line decoder: scripted conversations with their exact events,
// the tool-result readings, and which failures fail a line.
#include "vantrel/protocol/claude_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/protocol/line_decoder.h"
#include "vantrel/testing/decode.h"
#include "vantrel/testing/event_print.h"

namespace vantrel {
namespace {

using testing::decode_claude_line;
using testing::decode_line;

// Runs the claude and grok stream decoder over whole scripted conversations and single lines, and
// checks the emitted events against expectations built by the small constructors below.
// Conversation tests feed their lines in order through one decoder state, so a tool started on one
// line is completed on a later one and per-message block counters keep counting. Single-line tests
// start from a fresh StreamState, sometimes preset with the grok flag, a last agent message or a
// pending item. Table tests then cover the standalone readers of tool results, exit codes, file
// kinds, sub-agent ids, tool inputs, tool names and block ids. One test checks that the
// store-backed keeping path and the lone-line reading path give equal events.
const std::string run_id = "run-1-1";
// Thread id handed to the decoder. Events from lines with no session_id, or an empty one, are
// expected on this thread, as the later lines of claude_session show.
const std::string current_thread = "th-now";
// Fixed receive time stamped on every expected event, so equality checks never depend on the
// clock.
const WallTime received = WallTime(std::chrono::seconds(1700000000));

// Base of every expected event: it fills the run id and receive time shared by all decodes here.
// raw is left empty for expect_conversation or the test to fill.
Event event_of(EventType type, std::string thread_id) {
  Event e;
  e.type = std::move(type);
  e.run_id = run_id;
  e.thread_id = std::move(thread_id);
  e.received_at = received;
  return e;
}

// Expected event for a line that yields no item. Its type comes from the line's own type word
// through from_text, for example "user" for a tool result that nothing is waiting for.
Event other(std::string type, std::string thread_id = current_thread) {
  return event_of(EventType::from_text(type), std::move(thread_id));
}

// Item event on the current thread, unless a session id on the line moved it.
Event with_item(EventType::Kind kind, Item item, std::string thread_id = current_thread) {
  Event e = event_of(kind, std::move(thread_id));
  e.item = std::move(item);
  return e;
}

// Item with no text, command, output or exit code. Tests copy and adjust it to build the later
// states of the same tool.
Item item_of(std::string id, ItemKind kind, std::string status, std::string raw) {
  Item item;
  item.id = std::move(id);
  item.kind = std::move(kind);
  item.status = std::move(status);
  item.raw = std::move(raw);
  return item;
}

// Text blocks, thinking blocks and result texts arrive already finished, hence the fixed completed
// status.
Item text_item(std::string id, ItemKind kind, std::string text, std::string raw) {
  Item item = item_of(std::move(id), std::move(kind), "completed", std::move(raw));
  item.text = std::move(text);
  return item;
}

// Turn-end event. For a failed turn the caller also sets message and raw_error.
Event turn(EventType::Kind kind, Usage usage, std::string thread_id = current_thread) {
  Event e = event_of(kind, std::move(thread_id));
  e.usage = std::move(usage);
  return e;
}

// Arguments follow the wire order of result usage: input, cache creation, cache read (stored as
// cached_input_tokens), output, then the expected total. For example 10, 2, 3 and 4 sum to 19.
Usage usage_of(std::int64_t in, std::int64_t creation, std::int64_t read, std::int64_t out,
               std::int64_t total) {
  Usage u;
  u.input_tokens = in;
  u.cache_creation_input_tokens = creation;
  u.cached_input_tokens = read;
  u.output_tokens = out;
  u.total_tokens = total;
  return u;
}

// One expected event and the index of the line it comes from (its raw text).
struct Expect {
  std::size_t line;
  Event event;
};

// A named script: lines decoded in order with one state for the given agent, and the events
// expected across all of them.
struct Conversation {
  std::string name;
  Agent agent;
  std::vector<std::string> lines;
  std::vector<Expect> expected;
};

// Decodes every line with one state, as the run loop does, and compares all events in order.
void expect_conversation(const Conversation& c) {
  SCOPED_TRACE(c.name);
  // Using one state for the whole script is what lets a tool_result line complete an item that an
  // earlier line started.
  DecoderState state = new_decoder_state(c.agent);
  std::vector<Event> got;
  for (const std::string& line : c.lines) {
    auto events = decode_line(state, line, run_id, current_thread, received);
    // A failing line stops this conversation at once and prints the line and its failure text.
    ASSERT_TRUE(std::holds_alternative<std::vector<Event>>(events))
        << line << ": " << std::get<DecodeFailure>(events).text;
    for (Event& e : std::get<std::vector<Event>>(events)) got.push_back(std::move(e));
  }
  // The counts must match before events are paired; a missing or extra event would shift every
  // later comparison.
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    // The expectation names its source line by index. raw is copied from that line here instead of
    // being written into each expectation.
    Event want = c.expected[i].event;
    want.raw = c.lines[c.expected[i].line];
    // Type text and item are checked on their own first, so gtest prints those values on a
    // mismatch. The last check then compares whole events.
    EXPECT_EQ(got[i].type.text(), want.type.text());
    EXPECT_EQ(got[i].item, want.item);
    EXPECT_TRUE(got[i] == want);
  }
}

// init, text / thinking / tool_use, a failed Bash result, a repeated final answer.
Conversation claude_session() {
  const std::string text = R"({"type":"text","text":"hello"})";
  const std::string thinking = R"({"type":"thinking","thinking":"hmm"})";
  const std::string bash =
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})";
  const std::string result =
      R"({"type":"tool_result","tool_use_id":"t1","content":"no\nExit code 2","is_error":true})";
  const std::string done = R"({"type":"text","text":"done"})";
  // The Bash tool_use gives a command item, and the command from its input is copied into the
  // item.
  Item started = item_of("t1", ItemKind::CommandExecution, "in_progress", bash);
  started.command = "ls";
  // Completion keeps the start's command. The result's is_error makes the item failed, and the
  // trailing "Exit code 2" in its content becomes exit code 2.
  Item finished = started;
  finished.status = "failed";
  finished.raw = result;
  finished.aggregated_output = "no\nExit code 2";
  finished.exit_code = 2;
  // The init line's session_id s1 starts the thread and sets started_thread_id. An empty
  // session_id leaves that field unset, as the last test shows.
  Event thread = event_of(EventType::ThreadStarted, "s1");
  thread.started_thread_id = "s1";
  // The first two lines name session s1, so their events carry s1. The user, second assistant and
  // result lines have no session_id and fall back to current_thread. The second assistant line
  // reuses message id m1, so its block counter continues at m1_2. The result text equals that last
  // message, so no result item is emitted; the total is 10+2+3+4 = 19.
  return {"claude session",
          Agent::Claude,
          {
              R"({"type":"system","subtype":"init","session_id":"s1","tools":["Bash"]})",
              R"({"type":"assistant","session_id":"s1","message":{"id":"m1","content":[)" + text +
                  "," + thinking + "," + bash + "]}}",
              R"({"type":"user","message":{"content":[)" + result +
                  R"(]},"tool_use_result":{"stdout":""}})",
              R"({"type":"assistant","message":{"id":"m1","content":[)" + done + "]}}",
              R"({"type":"result","subtype":"success","is_error":false,"result":"done",)"
              R"("usage":{"input_tokens":10,"cache_creation_input_tokens":2,)"
              R"("cache_read_input_tokens":3,"output_tokens":4},"modelUsage":{}})",
          },
          {
              {0, thread},
              {0, event_of(EventType::TurnStarted, "s1")},
              {1, with_item(EventType::ItemCompleted,
                            text_item("m1_0", ItemKind::AgentMessage, "hello", text), "s1")},
              {1, with_item(EventType::ItemCompleted,
                            text_item("m1_1", ItemKind::Reasoning, "hmm", thinking), "s1")},
              {1, with_item(EventType::ItemStarted, started, "s1")},
              {2, with_item(EventType::ItemCompleted, finished)},
              {3, with_item(EventType::ItemCompleted,
                            text_item("m1_2", ItemKind::AgentMessage, "done", done))},
              {4, turn(EventType::TurnCompleted, usage_of(10, 2, 3, 4, 19))},
          }};
}

// File, sub-agent and other tools, a result nobody waits for, and a failed run.
Conversation claude_tools() {
  const std::string write =
      R"({"type":"tool_use","id":"w1","name":"Write","input":{"file_path":"a.txt"}})";
  // Edit with an empty file_path falls through to notebook_path, giving one update change for
  // n.ipynb.
  const std::string edit = R"({"type":"tool_use","id":"e1","name":"Edit",)"
                           R"("input":{"file_path":"","notebook_path":"n.ipynb"}})";
  // Task's input is a bare string, which reads as an empty input; the collab item still records
  // its tool name.
  const std::string task = R"({"type":"tool_use","id":"k1","name":"Task","input":"go"})";
  // use_tool has no special meaning for claude, so it becomes a plain ToolCall; in grok_session
  // the same block becomes an MCP call.
  const std::string use = R"({"type":"tool_use","id":"u1","name":"use_tool"})";
  // The image block is skipped when texts are joined, so the output is "a\nb".
  const std::string write_done =
      R"({"type":"tool_result","tool_use_id":"w1","content":[{"type":"text","text":"a"},)"
      R"({"type":"image","text":"x"},{"type":"text","text":"b"}]})";
  const std::string task_done = R"({"type":"tool_result","tool_use_id":"k1"})";
  Item w = item_of("w1", ItemKind::FileChange, "in_progress", write);
  w.changes = {{"a.txt", "add"}};
  Item e = item_of("e1", ItemKind::FileChange, "in_progress", edit);
  e.changes = {{"n.ipynb", "update"}};
  Item k = item_of("k1", ItemKind::CollabToolCall, "in_progress", task);
  k.tool = "Task";
  Item u = item_of("u1", ItemKind::ToolCall, "in_progress", use);
  Item w_done = w;
  w_done.status = "completed";
  w_done.raw = write_done;
  w_done.aggregated_output = "a\nb";
  // Both results sit on one user line and share its tool_use_result. Its type update turns Write's
  // add into update, and its agentId ag1 becomes the Task item's receiver thread.
  w_done.changes = {{"a.txt", "update"}};
  Item k_done = k;
  k_done.status = "completed";
  k_done.raw = task_done;
  k_done.receiver_thread_ids = {"ag1"};
  // A failed result with no usage gives zero totals. With no result text, its errors are joined
  // with "; ".
  Event failed = turn(EventType::TurnFailed, usage_of(0, 0, 0, 0, 0));
  failed.message = "a; b";
  const std::string failed_line = R"({"type":"result","is_error":true,"errors":["a","b"]})";
  failed.raw_error = failed_line;
  // The third line repeats w1's result after w1 has already completed. Nothing is pending, so that
  // line yields only a user event.
  return {"claude tools",
          Agent::Claude,
          {
              R"({"type":"assistant","message":{"content":[)" + write + "," + edit + "," + task +
                  "," + use + "]}}",
              R"({"type":"user","tool_use_result":{"type":"update","agentId":"ag1"},)"
              R"("message":{"content":[)" +
                  write_done + "," + task_done + "]}}",
              R"({"type":"user","message":{"content":[)" + write_done + "]}}",
              failed_line,
          },
          {
              {0, with_item(EventType::ItemStarted, w)},
              {0, with_item(EventType::ItemStarted, e)},
              {0, with_item(EventType::ItemStarted, k)},
              {0, with_item(EventType::ItemStarted, u)},
              {1, with_item(EventType::ItemCompleted, w_done)},
              {1, with_item(EventType::ItemCompleted, k_done)},
              {2, other("user")},
              {3, failed},
          }};
}

// Grok: its tool names, a result packed as JSON in a string, and its failure word.
Conversation grok_session() {
  const std::string run =
      R"({"type":"tool_use","id":"g1","name":"run_terminal_command","input":{"command":"echo"}})";
  const std::string use = R"({"type":"tool_use","id":"u1","name":"use_tool"})";
  // Grok packs the tool output as a JSON string holding exit_code and an output byte list. The
  // byte list becomes the aggregated text, exit_code becomes 5, and output_for_prompt is not used
  // while output is non-empty.
  const std::string run_done =
      R"({"type":"tool_result","tool_use_id":"g1",)"
      R"("content":"{\"exit_code\":5,\"output\":[104,105],\"output_for_prompt\":\"x\"}"})";
  Item g = item_of("g1", ItemKind::CommandExecution, "in_progress", run);
  g.command = "echo";
  Item g_done = g;
  g_done.status = "completed";
  g_done.raw = run_done;
  g_done.aggregated_output = "hi";
  g_done.exit_code = 5;
  Event failed = turn(EventType::TurnFailed, usage_of(0, 0, 0, 0, 0));
  // There is neither result text nor errors, so the grok default message is used.
  failed.message = "grok run failed";
  const std::string failed_line = R"({"type":"result","is_error":true,"result":""})";
  failed.raw_error = failed_line;
  // Grok maps run_terminal_command to a command item and use_tool to an MCP call.
  return {"grok session",
          Agent::Grok,
          {
              R"({"type":"assistant","message":{"content":[)" + run + "," + use + "]}}",
              R"({"type":"user","message":{"content":[)" + run_done + "]}}",
              failed_line,
          },
          {
              {0, with_item(EventType::ItemStarted, g)},
              {0, with_item(EventType::ItemStarted,
                            item_of("u1", ItemKind::McpToolCall, "in_progress", use))},
              {1, with_item(EventType::ItemCompleted, g_done)},
              {2, failed},
          }};
}

// A result text that differs from the last message, totals from the model usage, server tools.
Conversation result_and_server_tools() {
  const std::string search =
      R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"q"}})";
  // A server tool's result block arrives on an assistant line. is_error true marks the web search
  // failed, and its string content becomes the output.
  const std::string found =
      R"({"type":"web_search_tool_result","tool_use_id":"s1","content":"r","is_error":true})";
  // No pending item has id s9, so this block yields no event.
  const std::string stray = R"({"type":"web_search_tool_result","tool_use_id":"s9"})";
  // This message has no id, so the block id counts under the empty key: block_0.
  const std::string text = R"({"type":"text","text":"done"})";
  const std::string result_line =
      R"({"type":"result","result":"done.","total_cost_usd":3,"usage":{"input_tokens":100},)"
      R"("modelUsage":{"m1":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,)"
      R"("cacheCreationInputTokens":4,"webSearchRequests":9},"m2":{"inputTokens":10}}})";
  Item s_done = item_of("s1", ItemKind::WebSearch, "failed", found);
  s_done.aggregated_output = "r";
  // input_tokens 100 is kept as written, but the total comes from modelUsage: m1 gives 1+2+3+4 =
  // 10 and m2 gives 10, so 20. The 9 is stored in m1's usage but not added to the total.
  Usage usage = usage_of(100, 0, 0, 0, 20);
  usage.total_cost_usd = 3.0;
  usage.model_usage["m1"] = ModelUsage{1, 2, 3, 4, 9, 0.0, 0, 0};
  usage.model_usage["m2"] = ModelUsage{10, 0, 0, 0, 0, 0.0, 0, 0};
  // The result text "done." differs from the last message "done", so it is emitted as a result
  // item before the turn ends.
  return {"result and server tools",
          Agent::Claude,
          {
              R"({"type":"assistant","message":{"content":[)" + search + "]}}",
              R"({"type":"assistant","message":{"content":[)" + found + "," + stray + "," + text +
                  "]}}",
              result_line,
          },
          {
              {0, with_item(EventType::ItemStarted,
                            item_of("s1", ItemKind::WebSearch, "in_progress", search))},
              {1, with_item(EventType::ItemCompleted, s_done)},
              {1, with_item(EventType::ItemCompleted,
                            text_item("block_0", ItemKind::AgentMessage, "done", text))},
              {2, with_item(EventType::ItemCompleted,
                            text_item("result", ItemKind::AgentMessage, "done.", result_line))},
              {2, turn(EventType::TurnCompleted, usage)},
          }};
}

// A command item as its tool block starts it.
Item command_started(std::string id, std::string command, std::string raw) {
  Item item = item_of(std::move(id), ItemKind::CommandExecution, "in_progress", std::move(raw));
  item.command = std::move(command);
  return item;
}

// A started tool item as a result block completes it.
Item completed(Item item, std::string status, std::string raw, std::string output,
               std::optional<std::int32_t> exit_code = std::nullopt) {
  item.status = std::move(status);
  item.raw = std::move(raw);
  item.aggregated_output = std::move(output);
  item.exit_code = exit_code;
  return item;
}

// The rules a block follows: a repeated tool id replaces the waiting item, only text blocks set
// the last agent message (an empty one too), and tool results count only on their own lines.
Conversation block_rules() {
  const std::string done = R"({"type":"text","text":"done"})";
  const std::string first =
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})";
  // This block has the same id t1 as the first tool_use. Both start events are emitted, but only
  // the later pwd item stays pending, and that is the item the result completes.
  const std::string second =
      R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"pwd"}})";
  const std::string thinking = R"({"type":"thinking","thinking":"x"})";
  // A tool_result inside an assistant line completes nothing; that line gives only an assistant
  // event.
  const std::string early = R"({"type":"tool_result","tool_use_id":"t1","content":"early"})";
  const std::string result = R"({"type":"tool_result","tool_use_id":"t1","content":"out"})";
  // An empty text block still becomes the last agent message. So when the identical result line
  // comes again, it does emit its text.
  const std::string empty = R"({"type":"text","text":""})";
  const std::string search = R"({"type":"server_tool_use","id":"s1","name":"web_search"})";
  // web_search_tool_result counts only on assistant lines. On the user line it yields a user
  // event, and the search stays pending until the assistant line.
  const std::string found = R"({"type":"web_search_tool_result","tool_use_id":"s1","content":"r"})";
  Item pwd = command_started("t1", "pwd", second);
  Item searching = item_of("s1", ItemKind::WebSearch, "in_progress", search);

  // The same result line is used twice. The first time, "done" equals the last message and only
  // the turn ends. The second time the last message is empty, so a result item comes first.
  const std::string result_line = R"({"type":"result","result":"done"})";
  // pwd completes with exit code 0, because a command result that isn't an error and names no code
  // reads as 0 (see ToolResultReadings.ExitCode). The search completion gets no exit code.
  return {
      "block rules",
      Agent::Claude,
      {
          R"({"type":"assistant","message":{"id":"m2","content":[)" + done + "," + first + "," +
              second + "," + thinking + "]}}",
          R"({"type":"assistant","message":{"content":[)" + early + "]}}",
          R"({"type":"user","message":{"content":[)" + result + "]}}",
          result_line,
          R"({"type":"assistant","message":{"content":[)" + empty + "]}}",
          result_line,
          R"({"type":"assistant","message":{"content":[)" + search + "]}}",
          R"({"type":"user","message":{"content":[)" + found + "]}}",
          R"({"type":"assistant","message":{"content":[)" + found + "]}}",
      },
      {
          {0, with_item(EventType::ItemCompleted,
                        text_item("m2_0", ItemKind::AgentMessage, "done", done))},
          {0, with_item(EventType::ItemStarted, command_started("t1", "ls", first))},
          {0, with_item(EventType::ItemStarted, pwd)},
          {0, with_item(EventType::ItemCompleted,
                        text_item("m2_1", ItemKind::Reasoning, "x", thinking))},
          {1, other("assistant")},
          {2, with_item(EventType::ItemCompleted, completed(pwd, "completed", result, "out", 0))},
          {3, turn(EventType::TurnCompleted, usage_of(0, 0, 0, 0, 0))},
          {4, with_item(EventType::ItemCompleted,
                        text_item("block_0", ItemKind::AgentMessage, "", empty))},
          {5, with_item(EventType::ItemCompleted,
                        text_item("result", ItemKind::AgentMessage, "done", result_line))},
          {5, turn(EventType::TurnCompleted, usage_of(0, 0, 0, 0, 0))},
          {6, with_item(EventType::ItemStarted, searching)},
          {7, other("user")},
          {8, with_item(EventType::ItemCompleted, completed(searching, "completed", found, "r"))},
      }};
}

// Texts cut between the two halves of a surrogate pair: every text made from the line holds
// U+FFFD there, every raw text keeps the escape as written.
Conversation cut_surrogates() {
  const std::string text = R"({"type":"text","text":"a\ud83d"})";
  const std::string bash =
      R"({"type":"tool_use","id":"c1","name":"Bash","input":{"command":"echo \udc00"}})";
  // The unknown key x holds a lone surrogate too; the decoder only has to accept it.
  const std::string result =
      R"({"type":"tool_result","tool_use_id":"c1","content":"out \ud83d","x":"\ude00"})";
  // The UTF-8 bytes of U+FFFD.
  const std::string replacement = "\xef\xbf\xbd";
  Item started = command_started("c1", "echo " + replacement, bash);

  // The session id also decodes with the replacement, and both result events move to that thread.
  const std::string result_line = R"({"type":"result","result":"b\udc00","session_id":"s\ud800"})";
  // The message id's cut pair is replaced in the block id too: m, then U+FFFD, then _0. Exit code
  // 3 comes from tool_use_result's exitCode. The output comes from content; the cut pair in stdout
  // is not read.
  return {
      "cut surrogates",
      Agent::Claude,
      {
          R"({"type":"assistant","message":{"id":"m\ud83d","content":[)" + text + "," + bash +
              "]}}",
          R"({"type":"user","message":{"content":[)" + result +
              R"(]},"tool_use_result":{"exitCode":3,"stdout":"\ud800"}})",
          result_line,
      },
      {
          {0, with_item(EventType::ItemCompleted,
                        text_item("m" + replacement + "_0", ItemKind::AgentMessage,
                                  "a" + replacement, text))},
          {0, with_item(EventType::ItemStarted, started)},
          {1, with_item(EventType::ItemCompleted,
                        completed(started, "completed", result, "out " + replacement, 3))},
          {2, with_item(EventType::ItemCompleted,
                        text_item("result", ItemKind::AgentMessage, "b" + replacement, result_line),
                        "s" + replacement)},
          {2, turn(EventType::TurnCompleted, usage_of(0, 0, 0, 0, 0), "s" + replacement)},
      }};
}

// Skipped and raw values nest to any depth: a tool's input, its result's content, the line's
// tool use result and keys no record knows, each nested a thousand deep, leave the run going.
Conversation deep_values() {
  std::string deep;
  // Even i opens an array and odd i an object key, so the nesting alternates between arrays and
  // objects, a thousand levels deep.
  for (int i = 0; i < 1000; ++i) deep += i % 2 ? R"({"k":)" : "[";
  deep += "1";
  // The closers run in reverse order and mirror the openers, so the value is balanced: i = 999,
  // which is odd, closes the innermost object first.
  for (int i = 999; i >= 0; --i) deep += i % 2 ? "}" : "]";
  const std::string bash = R"({"type":"tool_use","id":"d1","name":"Bash","input":{"deep":)" + deep +
                           R"(,"command":"ls"}})";
  // The content array's first element is not a block object. So the content doesn't read as text
  // blocks, and the output is empty even with a text block after it.
  const std::string result = R"({"type":"tool_result","tool_use_id":"d1","content":[)" + deep +
                             R"(,{"type":"text","text":"o"}]})";
  Item started = command_started("d1", "ls", bash);

  // Exit code 4 comes from tool_use_result's exit_code beside the deep key, and the usage total is
  // just input_tokens 1.
  return {
      "deep values",
      Agent::Claude,
      {
          R"({"type":"assistant","extra":)" + deep + R"(,"message":{"content":[)" + bash + "]}}",
          R"({"type":"user","message":{"content":[)" + result + R"(]},"tool_use_result":{"deep":)" +
              deep + R"(,"exit_code":4}})",
          R"({"type":"result","usage":{"input_tokens":1,"x":)" + deep + "}}",
      },
      {
          {0, with_item(EventType::ItemStarted, started)},
          {1, with_item(EventType::ItemCompleted, completed(started, "completed", result, "", 4))},
          {2, turn(EventType::TurnCompleted, usage_of(1, 0, 0, 0, 1))},
      }};
}

// Each script builds its own fresh state, so nothing carries over from one conversation to the
// next.
TEST(DecodeClaudeLine, Conversations) {
  for (const Conversation& c :
       {claude_session(), claude_tools(), grok_session(), result_and_server_tools(), block_rules(),
        cut_surrogates(), deep_values()})
    expect_conversation(c);
}

// The path of a file tool's one change is the first non-empty of file_path, notebook_path and
// target_file, else path; only Write and write add a file.
TEST(DecodeClaudeLine, FileToolChanges) {
  struct Row {
    std::string name;
    std::string input;
    FileChange change;
  };
  // The rows walk the fallback order. Write takes file_path even though all four are set, write
  // skips an empty file_path, and Edit and search_replace reach target_file and path. NotebookEdit
  // with every field empty ends with an empty path. MultiEdit's bare string input reads as no
  // input, so its path is empty too.
  const Row rows[] = {
      {"Write",
       R"({"file_path":"f","notebook_path":"n","target_file":"t","path":"p"})",
       {"f", "add"}},
      {"write",
       R"({"file_path":"","notebook_path":"n","target_file":"t","path":"p"})",
       {"n", "add"}},
      {"Edit", R"({"notebook_path":"","target_file":"t","path":"p"})", {"t", "update"}},
      {"search_replace", R"({"file_path":"","target_file":"","path":"p"})", {"p", "update"}},
      {"NotebookEdit", R"({"file_path":"","path":""})", {"", "update"}},
      {"MultiEdit", R"("a.txt")", {"", "update"}},
  };
  // Each row gets a fresh state and a one-block assistant line with tool id f1.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.input);
    StreamState state;
    const std::string line = R"({"type":"assistant","message":{"content":[{"type":"tool_use",)"
                             R"("id":"f1","name":")" +
                             row.name + R"(","input":)" + row.input + "}]}}";
    auto events = decode_claude_line(state, line, run_id, current_thread, received);
    ASSERT_TRUE(std::holds_alternative<std::vector<Event>>(events))
        << std::get<DecodeFailure>(events).text;
    // at(0) throws if no event came out, failing the row instead of reading past the end.
    const Item& item = std::get<std::vector<Event>>(events).at(0).item;
    EXPECT_EQ(item.kind, ItemKind(ItemKind::FileChange));
    EXPECT_EQ(item.changes, std::vector<FileChange>{row.change});
  }
}

// Result lines: the failure message, whether the result text becomes an item, and the totals.
TEST(DecodeClaudeLine, ResultLines) {
  struct Row {
    std::string line;
    bool is_grok;
    std::string last_agent_message;
    std::vector<std::string> types;  // the events' type words, in order
    std::string message;             // of the turn.failed event
    std::int64_t total;
  };
  // boom wins over errors when both are present, and subtype success doesn't stop is_error from
  // failing the turn. When nothing else is available, the message falls back to the agent's
  // default. An empty result emits no item even when the last message differs, and error_max_turns
  // without is_error still completes the turn.
  const Row rows[] = {
      {R"({"type":"result","is_error":true,"result":"boom","errors":["a"]})",
       false,
       "",
       {"turn.failed"},
       "boom",
       0},
      {R"({"type":"result","is_error":true,"subtype":"success"})",
       false,
       "",
       {"turn.failed"},
       "claude run failed",
       0},
      {R"({"type":"result","is_error":true,"errors":[]})",
       true,
       "",
       {"turn.failed"},
       "grok run failed",
       0},
      {R"({"type":"result","result":"done"})", false, "done", {"turn.completed"}, "", 0},
      {R"({"type":"result","result":"done"})",
       false,
       "done.",
       {"item.completed", "turn.completed"},
       "",
       0},
      {R"({"type":"result","result":""})", false, "x", {"turn.completed"}, "", 0},
      {R"({"type":"result","subtype":"error_max_turns"})", false, "x", {"turn.completed"}, "", 0},
      {R"({"type":"result","usage":{"input_tokens":10,"cache_creation_input_tokens":2,)"
       R"("cache_read_input_tokens":3,"output_tokens":4}})",
       false,
       "",
       {"turn.completed"},
       "",
       19},
      {R"({"type":"result","usage":{"input_tokens":5},"modelUsage":{)"
       R"("a":{"inputTokens":9223372036854775807},"b":{"outputTokens":2,"contextWindow":7}}})",
       false,
       "",
       {"turn.completed"},
       "",
       INT64_MIN + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StreamState state;
    // The grok flag and the last agent message are preset directly, as earlier lines would have
    // left them.
    state.is_grok = row.is_grok;
    state.last_agent_message = row.last_agent_message;
    auto decoded = decode_claude_line(state, row.line, run_id, current_thread, received);
    ASSERT_TRUE(std::holds_alternative<std::vector<Event>>(decoded));
    const auto& events = std::get<std::vector<Event>>(decoded);
    std::vector<std::string> types;
    for (const Event& e : events) types.emplace_back(e.type.text());
    EXPECT_EQ(types, row.types);
    const Event& last = events.back();
    EXPECT_EQ(last.message, row.message);
    // raw_error carries the line only on failed turns, which are the rows with a message.
    EXPECT_EQ(last.raw_error, row.message.empty() ? "" : row.line);
    // The usage row sums 10+2+3+4 = 19. In the last row, modelUsage replaces usage: input_tokens 5
    // and contextWindow 7 are not counted, and INT64_MAX + 2 wraps to INT64_MIN + 1.
    EXPECT_EQ(last.usage.total_tokens, row.total);
    EXPECT_EQ(last.usage.reasoning_output_tokens, 0);
    if (events.size() == 2) {
      EXPECT_EQ(events[0].item, text_item("result", ItemKind::AgentMessage, "done", row.line));
    }
    // The result item doesn't update last_agent_message: the "done." row still holds "done."
    // afterwards.
    EXPECT_EQ(state.last_agent_message, row.last_agent_message);
  }
}

// Lines that decode to one Other event carrying their own type word.
TEST(DecodeClaudeLine, LinesWithoutItemsGiveTheirOwnEvent) {
  struct Row {
    std::string line;
    std::string type;
    std::string thread_id;
  };
  // The rows cover several cases. A non-init system line's session_id still moves its event to s2,
  // and type words match case-sensitively, so Result isn't a result. A line may be an array read
  // by position. Content may be a string or hold only unhandled block types, and optional members
  // may be null. User blocks that complete nothing also give a plain event.
  const Row rows[] = {
      {R"({"type":"system","subtype":"status","session_id":"s2"})", "system", "s2"},
      {R"({"type":"system"})", "system", current_thread},
      {R"({"type":"Result","is_error":true})", "Result", current_thread},
      {R"(["stream_event"])", "stream_event", current_thread},
      {R"({"type":"assistant","message":{"content":"plain"}})", "assistant", current_thread},
      {R"({"type":"assistant","message":{"content":[{"type":"image","source":{"a":[1,{}]}}]}})",
       "assistant", current_thread},
      {R"({"type":"assistant","message":null,"result":null,"tool_use_result":null})", "assistant",
       current_thread},
      {R"({"type":"user","message":{"content":"hi"}})", "user", current_thread},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"nobody"}]}})",
       "user", current_thread},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"x"}]}})", "user",
       current_thread},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StreamState state;
    auto events = decode_claude_line(state, row.line, run_id, current_thread, received);
    ASSERT_TRUE(std::holds_alternative<std::vector<Event>>(events))
        << std::get<DecodeFailure>(events).text;
    // Only type, thread and raw differ from the defaults, and the whole event must equal that.
    Event want = other(row.type, row.thread_id);
    want.raw = row.line;
    ASSERT_EQ(std::get<std::vector<Event>>(events).size(), 1u);
    EXPECT_TRUE(std::get<std::vector<Event>>(events)[0] == want);
  }
}

// Failures of the line itself; the state stays usable and keeps what earlier blocks changed.
TEST(DecodeClaudeLine, FailuresFailTheLine) {
  struct Row {
    std::string line;
    std::string failure;
  };
  // For whole-line errors, columns count within the line: in the duplicate row, the second "type"
  // key ends at column 18. Errors inside a content block count within that block's own text
  // instead: {"text":null} ends its null at column 12, and "bare" with its quotes is six
  // characters.
  const Row rows[] = {
      {R"({"subtype":"init"})", "missing event type"},
      {R"({"type":null})", "missing event type"},
      {"[]", "invalid length 0, expected struct WireEvent with 11 elements at line 1 column 1"},
      {R"(["a","",""  ,null,false,null,[],{},0,{},null,1])",
       "trailing characters at line 1 column 46"},
      {R"({"type":"x","type":"y"})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"x","subtype":null})",
       "invalid type: null, expected a string at line 1 column 26"},
      {R"({"type":"x","usage":null})",
       "invalid type: null, expected struct WireUsage at line 1 column 24"},
      {R"({"type":"x","modelUsage":null})",
       "invalid type: null, expected a map at line 1 column 29"},
      {R"({"type":"x","usage":{"input_tokens":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 39"},
      {R"({"type":"x","usage":{"output_tokens":18446744073709551616}})",
       "invalid value: integer `18446744073709551616`, expected i64 at line 1 column 57"},
      {R"({"type":"x","modelUsage":{"m":{"inputTokens":-18446744073709551616}}})",
       "invalid value: integer `-18446744073709551616`, expected i64 at line 1 column 66"},
      {R"({"type":"x","result":"\ud83d\u00G0"})", "invalid escape at line 1 column 34"},
      {"{\"type\":\"result\",\"result\":\"\xff\"}",
       "invalid unicode code point at line 1 column 29"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"text":null}]}})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"assistant","message":{"content":["bare"]}})",
       R"(invalid type: string "bare", expected struct WireBlock at line 1 column 6)"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"},)"
       R"({"is_error":null}]}})",
       "invalid type: null, expected a boolean at line 1 column 16"},
  };
  // One state runs through all the rows, so the checks after the loop see what the failing lines
  // left behind.
  StreamState state;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // t1 is refilled before each row, so the user-line row finds t1 pending whatever the earlier
    // rows did.
    state.pending_items["t1"] = Item{};
    auto events = decode_claude_line(state, row.line, run_id, current_thread, received);
    ASSERT_TRUE(std::holds_alternative<DecodeFailure>(events));
    EXPECT_EQ(std::get<DecodeFailure>(events).text, row.failure);
  }
  EXPECT_EQ(state.pending_items.count("t1"), 0u);  // taken by the failed user line's first block
  EXPECT_EQ(state.last_agent_message, "a");        // set by the failed assistant line's first block
  // After all those failures, the same state still decodes a plain line, here with an empty
  // current thread.
  auto events = decode_claude_line(state, R"({"type":"system"})", run_id, "", received);
  EXPECT_TRUE(std::holds_alternative<std::vector<Event>>(events));
}

TEST(ToolResultReadings, Text) {
  struct Row {
    std::optional<std::string> content;
    bool is_grok;
    std::string text;
  };
  // Absent content is empty, and a JSON string is unescaped. A block array keeps text-type blocks
  // with non-empty text, joined by newlines, and blocks may be written positionally as arrays. Any
  // bad element, a duplicate key, a number or a lone object gives empty text. For grok, output
  // bytes become text, with an invalid byte replaced by U+FFFD, and empty output falls back to
  // output_for_prompt. Without output_for_prompt, or when a value is out of byte range, the string
  // is kept as written, just as non-grok agents always keep it.
  const Row rows[] = {
      {std::nullopt, false, ""},
      {R"("plain \"q\"")", false, R"(plain "q")"},
      {R"([{"type":"text","text":"a"},{"type":"image","text":"b"},{"type":"text","text":""},)"
       R"({"type":"text","text":"c"}])",
       false, "a\nc"},
      {R"([["text","a"],{"type":"text","text":"b"}])", false, "a\nb"},
      {R"([{"type":"text","text":"a","text":"b"}])", false, ""},
      {R"([{"type":"text","text":"a"},"x"])", false, ""},
      {"7", false, ""},
      {R"({"type":"text","text":"a"})", false, ""},
      {R"("{\"output\":[104,105],\"output_for_prompt\":\"p\"}")", false,
       R"({"output":[104,105],"output_for_prompt":"p"})"},
      {R"("{\"output\":[104,105],\"output_for_prompt\":\"p\"}")", true, "hi"},
      {R"("{\"output\":[104,255],\"output_for_prompt\":\"p\"}")", true, "h\xef\xbf\xbd"},
      {R"("{\"output\":[],\"output_for_prompt\":\"p\"}")", true, "p"},
      {R"("{\"output\":[]}")", true, R"({"output":[]})"},
      {R"("{\"output\":[256]}")", true, R"({"output":[256]})"},
      {R"("plain words")", true, "plain words"},
      // JSON white space before a string; a form feed is none, so the text is no string.
      {" \t\r\n\"padded\"", false, "padded"},
      {"\f\"fed\"", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content.value_or("(none)"));
    std::optional<std::string_view> content;
    // The string_view points into the row, which outlives the call.
    if (row.content) content = *row.content;
    EXPECT_EQ(tool_result_text(content, row.is_grok), row.text);
  }
}

TEST(ToolResultReadings, ExitCodeFromText) {
  struct Row {
    std::string text;
    std::optional<std::int32_t> code;
  };
  // The last "Exit code " occurrence decides. With two of them 137 wins, and if the last one has
  // no number the result is none even though an earlier one had one. Trailing letters are ignored,
  // but a minus after the digits gives none. Values outside int32 give none, while both int32
  // bounds pass. The phrase is case-sensitive, needs its single space, and may start mid-word.
  const Row rows[] = {
      {"Exit code 1\nExit code 137", 137},
      {"Exit code -2", -2},
      {"Exit code 12abc", 12},
      {"Exit code 1-2", std::nullopt},
      {"Exit code -", std::nullopt},
      {"Exit code 99999999999", std::nullopt},
      {"Exit code 2147483647", 2147483647},
      {"Exit code -2147483648", -2147483648},
      {"exit code 1", std::nullopt},
      {"Exit code: 1", std::nullopt},
      {"Exit code 1\nExit code x", std::nullopt},
      {"EExit code 5 Exit E", 5},
      {"Exit code ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(exit_code_from_text(row.text), row.code);
  }
}

TEST(ToolResultReadings, ExitCode) {
  struct Row {
    std::optional<std::string> tool_use_result;
    std::optional<std::string> content;
    bool is_error;
    bool is_grok;
    std::optional<std::int32_t> code;
  };
  // tool_use_result is read first, either as an exit code record or as a string whose text names
  // the code. When that record fails, as with both spellings present or a null exit_code, the
  // content text is tried. Grok's JSON-in-string content gives 9 only with the grok flag. With no
  // code anywhere, a result that isn't an error reads as 0, and a failed one reads as none.
  const Row rows[] = {
      {R"({"exitCode":3})", std::nullopt, false, false, 3},
      {R"({"exit_code":3,"exitCode":4})", R"("Exit code 8")", false, false, 8},
      {R"("ran\nExit code 2")", std::nullopt, false, false, 2},
      {" \n\"Exit code 5\"", std::nullopt, false, false, 5},
      {R"({"exit_code":null})", R"("Exit code 4")", false, false, 4},
      {std::nullopt, R"([{"type":"text","text":"Exit code 6"}])", true, false, 6},
      {std::nullopt, R"("{\"exit_code\":9}")", false, true, 9},
      {std::nullopt, R"("{\"exit_code\":9}")", false, false, 0},
      {std::nullopt, std::nullopt, false, false, 0},
      {std::nullopt, std::nullopt, true, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool_use_result.value_or("(none)") + " / " + row.content.value_or("(none)"));
    std::optional<std::string_view> tur, content;
    if (row.tool_use_result) tur = *row.tool_use_result;
    if (row.content) content = *row.content;
    EXPECT_EQ(tool_result_exit_code(tur, content, row.is_error, row.is_grok), row.code);
  }
}

TEST(ToolResultReadings, FileKindAndSubagent) {
  using Opt = std::optional<std::string>;
  // Only create and update map to change kinds, and create becomes add. delete, a missing type, a
  // bare string or no record at all give none.
  const std::pair<Opt, Opt> kinds[] = {
      {R"({"type":"create"})", "add"},        {R"({"type":"update"})", "update"},
      {R"({"type":"delete"})", std::nullopt}, {"{}", std::nullopt},
      {R"("create")", std::nullopt},          {std::nullopt, std::nullopt},
  };
  for (const auto& [tur, kind] : kinds) {
    SCOPED_TRACE(tur.value_or("(none)"));
    EXPECT_EQ(tool_result_file_kind(tur ? std::optional<std::string_view>(*tur) : std::nullopt),
              kind);
  }
  struct Row {
    Opt tool_use_result;
    Opt content;
    bool is_grok;
    Opt id;
  };
  // An empty agentId falls back to task_id, which wins over subagent_id. A null agentId fails the
  // whole record, and all-empty fields give none. Grok reads subagent_id from its JSON-in-string
  // content only when the line has no tool_use_result; even an empty record stops it.
  const Row rows[] = {
      {R"({"agentId":"","task_id":"t1","subagent_id":"s1"})", std::nullopt, false, "t1"},
      {R"({"agentId":null,"task_id":"t1"})", std::nullopt, false, std::nullopt},
      {R"({"agentId":"","task_id":""})", std::nullopt, false, std::nullopt},
      {std::nullopt, R"("{\"subagent_id\":\"s2\"}")", true, "s2"},
      {std::nullopt, R"("{\"subagent_id\":\"s2\"}")", false, std::nullopt},
      {"{}", R"("{\"subagent_id\":\"s2\"}")", true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool_use_result.value_or("(none)"));
    std::optional<std::string_view> tur, content;
    if (row.tool_use_result) tur = *row.tool_use_result;
    if (row.content) content = *row.content;
    EXPECT_EQ(subagent_thread_id(tur, content, row.is_grok), row.id);
  }
}

// The records of a tool use result: the alias counts as the same field, and failures name the
// record as the agents do.
TEST(ToolResultReadings, RecordFailures) {
  // Turns either alternative into text, with "ok" for a decoded record, so one comparison shows
  // both the outcome and the message.
  auto failure_of = [](const auto& decoded) {
    const auto* failure = std::get_if<DecodeFailure>(&decoded);
    return failure ? failure->text : std::string("ok");
  };
  // exitCode is an alias of exit_code, so writing both is a duplicate. It is reported under
  // exit_code at the end of the second key, column 25.
  EXPECT_EQ(failure_of(decode_exit_code_result(R"({"exitCode":1,"exit_code":2})")),
            "duplicate field `exit_code` at line 1 column 25");
  // 2147483648 is one past int32's maximum.
  EXPECT_EQ(failure_of(decode_exit_code_result(R"({"exitCode":2147483648})")),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 22");
  // A record may be an array read by position; here its first element must be the exit code.
  EXPECT_EQ(failure_of(decode_exit_code_result(R"(["x"])")),
            R"(invalid type: string "x", expected i32 at line 1 column 4)");
  EXPECT_EQ(failure_of(decode_file_result("5")),
            "invalid type: integer `5`, expected struct ToolUseResult at line 1 column 1");
  EXPECT_EQ(failure_of(decode_wire(R"({"agentId":null})")),
            "invalid type: null, expected a string at line 1 column 15");
  EXPECT_EQ(failure_of(decode_wire(R"("w")")),
            R"(invalid type: string "w", expected struct Wire at line 1 column 3)");
  // Unknown keys with nested values are skipped, and a negative code is kept.
  auto exit = decode_exit_code_result(R"({"exitCode":-3,"other":[{}]})");
  ASSERT_TRUE(std::holds_alternative<claude::ExitCodeResult>(exit));
  EXPECT_EQ(std::get<claude::ExitCodeResult>(exit).exit_code, -3);
}

TEST(ToolInput, UnreadableInputIsEmpty) {
  // A non-object input, a known field of the wrong type, or a repeated key each drop the whole
  // input, rather than keeping the fields that did read.
  const std::string inputs[] = {R"("ls")", R"({"command":5})", R"({"path":"a","path":"b"})"};
  for (const std::string& input : inputs) {
    claude::WireToolInput got = decode_tool_input(input);
    EXPECT_EQ(got.command + got.file_path + got.notebook_path + got.target_file + got.path, "")
        << input;
  }
  // Unknown keys with nested values don't spoil the fields that are known.
  EXPECT_EQ(decode_tool_input(R"({"path":"p","x":[{}]})").path, "p");
}

TEST(ToolItemKind, NamesAreExact) {
  struct Row {
    std::string name;
    bool is_grok;
    ItemKind::Kind kind;
  };
  // Names match exactly and case-sensitively, so bash and WRITE fall back to ToolCall. Any name
  // starting with mcp__, even that prefix alone, is an MCP call, while mcp_x is not. use_tool is
  // an MCP call only for grok, and the empty name is a plain tool call.
  const Row rows[] = {
      {"Bash", false, ItemKind::CommandExecution},
      {"bash", false, ItemKind::ToolCall},
      {"run_terminal_command", true, ItemKind::CommandExecution},
      {"MultiEdit", false, ItemKind::FileChange},
      {"search_replace", true, ItemKind::FileChange},
      {"WRITE", false, ItemKind::ToolCall},
      {"spawn_subagent", true, ItemKind::CollabToolCall},
      {"Agent", false, ItemKind::CollabToolCall},
      {"TodoWrite", false, ItemKind::PlanUpdate},
      {"todo_write", true, ItemKind::PlanUpdate},
      {"web_fetch", false, ItemKind::WebSearch},
      {"mcp__server__tool", false, ItemKind::McpToolCall},
      {"mcp__", false, ItemKind::McpToolCall},
      {"mcp_x", false, ItemKind::ToolCall},
      {"use_tool", true, ItemKind::McpToolCall},
      {"use_tool", false, ItemKind::ToolCall},
      {"", false, ItemKind::ToolCall},
  };
  for (const Row& row : rows)
    EXPECT_EQ(tool_item_kind(row.name, row.is_grok), ItemKind(row.kind)) << row.name;
}

TEST(BlockItemId, CountsPerKey) {
  StreamState state;
  std::vector<std::string> ids;
  // Each key keeps its own counter: m1 counts 0, 1, 2, and the empty key is written as block with
  // its own 0, 1.
  for (std::string_view key : {"m1", "", "m1", "", "m1"}) ids.push_back(block_item_id(state, key));
  EXPECT_EQ(ids, (std::vector<std::string>{"m1_0", "block_0", "m1_1", "block_1", "m1_2"}));
  // Written into a store, and for keys held out of place.
  const std::string long_key(100, 'k');
  RunStore store;
  // Passing the store's arena uses the same counters, so m1 continues at 3.
  EXPECT_EQ(block_item_id(state, "m1", store.arena()), "m1_3");
  // A new key starts at 0 whether it is first met with or without the arena. Three keys are
  // counted in all: m1, the empty key and the long one.
  EXPECT_EQ(block_item_id(state, long_key, store.arena()), long_key + "_0");
  EXPECT_EQ(block_item_id(state, long_key), long_key + "_1");
  EXPECT_EQ(state.block_counters.size(), 3u);
}

// Many keys, each coming back after all the others, in a buffer the caller reuses: the counters
// keep their own copies of the keys, and count each exactly through the map's growth, a copy
// and a move of the state.
TEST(BlockItemId, CountsEveryKeyOverManyKeys) {
  constexpr int keys = 3000;
  // Key 0 is empty and is named block in ids. The others differ in length (up to 49 x's) and end
  // in their number, so all 3000 are distinct.
  auto key_of = [](int i) {
    return i == 0 ? std::string()
                  : "msg_" + std::string(static_cast<std::size_t>(i % 50), 'x') + std::to_string(i);
  };
  auto name_of = [&](int i) { return i == 0 ? std::string("block") : key_of(i); };
  StreamState state;
  RunStore store;
  std::string buffer;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < keys; ++i) {
      buffer = key_of(i);
      // A message's blocks on consecutive lines.
      for (int block = 0; block < 2; ++block) {
        // Each key gets two rounds of two blocks: in round 1, block 1 expects suffix 2*1+1 = 3.
        const std::string expected = name_of(i) + "_" + std::to_string(2 * round + block);
        ASSERT_EQ(block_item_id(state, buffer, store.arena()), expected);
      }
      // The buffer is overwritten with the same number of ? marks. A counter holding only a view
      // into the buffer would therefore lose its key before the next round.
      buffer.assign(buffer.size(), '?');
    }
  EXPECT_EQ(state.block_counters.size(), std::size_t{keys});

  // The copy starts equal to the original, and advancing the copy leaves the original unchanged.
  StreamState copy = state;
  EXPECT_TRUE(copy.block_counters == state.block_counters);
  EXPECT_EQ(block_item_id(copy, key_of(keys - 1)), key_of(keys - 1) + "_4");
  EXPECT_FALSE(copy.block_counters == state.block_counters);
  // The moved-to state keeps the original's counts, so it gives _4 for the same key the copy just
  // took to _4; the copy's next is _5.
  StreamState moved = std::move(state);
  EXPECT_EQ(block_item_id(moved, key_of(keys - 1)), key_of(keys - 1) + "_4");
  EXPECT_EQ(block_item_id(moved, key_of(7)), key_of(7) + "_4");
  EXPECT_EQ(block_item_id(copy, key_of(keys - 1)), key_of(keys - 1) + "_5");
}

// Tools kept as a run keeps them (one store, a line's records made from its scan where the scan
// takes it) complete as the reader completes them, whichever reading took their start and their
// result: the start's command, path, kind and tool carry over, a change's kind is the result's.
TEST(KeepClaudeLine, ToolsCompleteAsTheReaderCompletesThem) {
  // scanned says whether scan_line is expected to take the line, and the loop asserts it.
  struct Line {
    std::string text;
    bool scanned;
  };
  // A key written with an escape is left to the reader, which reads the key it stands for.
  const auto line = [](std::string type, std::string rest, bool scanned) {
    // Unscanned lines spell the type key with an escape, which scan_line does not take.
    return Line{(scanned ? R"({"type":")" : R"({"ty\u0070e":")") + type + R"(",)" + rest + "}",
                scanned};
  };
  const auto start = [&](std::string id, std::string name, std::string input, bool scanned) {
    return line("assistant",
                R"("message":{"id":"m-)" + id + R"(","content":[{"type":"tool_use","id":")" + id +
                    R"(","name":")" + name + R"(","input":)" + input + "}]}",
                scanned);
  };
  const auto result = [&](std::string id, std::string block, std::string tool_use_result,
                          bool scanned) {
    std::string rest = R"("message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
                       R"(",)" + block + "}]}";
    // An empty tool_use_result argument leaves that key out of the line.
    if (!tool_use_result.empty()) rest += R"(,"tool_use_result":)" + tool_use_result;
    return line("user", rest, scanned);
  };
  // The starts for t1 to t6 come first, then the results in a different order. t4 starts unscanned
  // and is finished by a scanned result, and t5 the other way round, so both mixes are checked. t9
  // has no start and completes nothing.
  const std::vector<Line> lines = {
      start("t1", "Bash", R"({"command":"echo \"a\"\tb"})", true),
      start("t2", "Write", R"({"file_path":"caf\u00e9.txt","content":"x"})", true),
      start("t3", "Task", R"({"prompt":"p"})", true),
      start("t4", "Edit", R"({"path":"b.txt"})", false),
      start("t5", "Bash", R"({"command":"ls"})", true),
      start("t6", "MultiEdit", R"({"notebook_path":"n.ipynb","path":"p"})", true),
      result("t2", R"("content":"written")", R"({"type":"create"})", true),
      result("t1", R"("content":"out\nExit code 3","is_error":true)", "", true),
      result("t3", R"("content":[{"type":"text","text":"done"}])", R"({"agentId":"a-1"})", true),
      result("t4", R"("content":"edited")", R"({"type":"update"})", true),
      result("t5", R"("content":"listed")", "", false),
      result("t6", R"("content":"kept")", R"({"type":"other"})", true),
      result("t9", R"("content":"no such tool")", "", true),
  };
  // The keeper writes events into the store, and kept is reused for every line.
  RunStore store;
  EventKeeper keeper(store);
  DecoderState run_state = new_decoder_state(Agent::Claude);
  StreamState read_state;
  std::vector<SharedEvent> kept;
  std::vector<Event> completed;
  for (const auto& [text, taken] : lines) {
    SCOPED_TRACE(text);
    claude::ScannedLine scanned;
    ASSERT_EQ(claude::scan_line(text, scanned), taken);
    const LineFrame frame{run_id, current_thread, received, &store};
    // decode_line_into gets the line as kept in the store and returns nullopt on success.
    ASSERT_EQ(decode_line_into(run_state, store.keep(text), frame, keeper, kept), std::nullopt);
    std::vector<Event> by_run;
    for (const SharedEvent& event : kept) by_run.push_back(vantrel::event_of(event));
    // The same line decoded on its own, with a separate state, must give the events the store path
    // gave.
    LoneLine lone(text, run_id, current_thread, received);
    EXPECT_EQ(Decoded<std::vector<Event>>(by_run),
              decode_read_line(read_state, lone.line, lone.frame));
    for (const Event& event : by_run)
      if (event.type.kind == EventType::ItemCompleted) completed.push_back(event);
  }
  // Every start had its result, so nothing is left waiting.
  EXPECT_TRUE(std::get<StreamState>(run_state).pending_items.empty());
  // Completions come in result order: t2, t1, t3, t4, t5, t6.
  ASSERT_EQ(completed.size(), 6u);
  EXPECT_EQ(completed[0].item.changes, (std::vector<FileChange>{{"caf\xc3\xa9.txt", "add"}}));
  EXPECT_EQ(completed[1].item.command, "echo \"a\"\tb");
  EXPECT_EQ(completed[1].item.exit_code, 3);
  EXPECT_EQ(completed[1].item.status, "failed");
  EXPECT_EQ(completed[2].item.receiver_thread_ids, std::vector<std::string>{"a-1"});
  // t6's result type other isn't a known change kind, so the start's update stays. The path is
  // notebook_path, which is chosen before path.
  EXPECT_EQ(completed[5].item.changes, (std::vector<FileChange>{{"n.ipynb", "update"}}));
}

TEST(DecodeClaudeLine, InitWithEmptySessionKeepsCurrentThread) {
  StreamState state;
  // With an empty session_id, the thread-started and turn-started events use the current thread,
  // and started_thread_id stays at its default.
  const std::string line = R"({"type":"system","subtype":"init","session_id":""})";
  auto events = decode_claude_line(state, line, run_id, current_thread, received);
  ASSERT_TRUE(std::holds_alternative<std::vector<Event>>(events));
  Event thread = event_of(EventType::ThreadStarted, current_thread);
  thread.raw = line;
  Event turn_started = event_of(EventType::TurnStarted, current_thread);
  turn_started.raw = line;
  EXPECT_TRUE(std::get<std::vector<Event>>(events) == (std::vector<Event>{thread, turn_started}));
}

}  // namespace
}  // namespace vantrel
