// Tests of the fast path of claude and grok lines: it takes the shapes the agents write, and
// whatever it takes it decodes exactly as the reader does, to the same events and state.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/protocol/claude_stream.h"
#include "vantrel/protocol/codex_stream.h"
#include "vantrel/protocol/line_decoder.h"

namespace vantrel {
namespace {

const std::string run_id = "run-1-1";
const std::string current_thread = "s-1";
const WallTime received = WallTime(std::chrono::seconds(1700000000));

struct Line {
  std::string_view text;
  bool taken;  // by the fast path
};

void expect_same_state(const StreamState& a, const StreamState& b, std::string_view line) {
  EXPECT_EQ(a.last_agent_message, b.last_agent_message) << line;
  EXPECT_EQ(a.pending_items, b.pending_items) << line;
  EXPECT_EQ(a.block_counters, b.block_counters) << line;
}

// Decodes the lines in order with both readings, each with a state of its own, as a run keeps
// it: every line the fast path takes gives the reader's events (or failure) and state.
void expect_readings_agree(Agent agent, const std::vector<Line>& lines) {
  DecoderState read_state = new_decoder_state(agent);
  DecoderState fast_state = new_decoder_state(agent);
  auto& read = std::get<StreamState>(read_state);
  auto& fast = std::get<StreamState>(fast_state);
  for (const Line& line : lines) {
    LoneLine lone(line.text, run_id, current_thread, received);
    claude::ScannedLine scanned;
    const bool taken = claude::scan_line(lone.line, scanned);
    EXPECT_EQ(taken, line.taken) << line.text;
    const auto by_reader = decode_read_line(read, lone.line, lone.frame);
    if (!taken) {
      // The run's decoder reads it so too.
      (void)decode_claude_kept_line(fast, lone.line, lone.frame);
    } else {
      const auto by_scan = decode_scanned_line(fast, scanned, lone.line, lone.frame);
      EXPECT_EQ(by_scan, by_reader) << line.text;
    }
    expect_same_state(fast, read, line.text);
  }
}

// What claude writes in a session, each taken by the fast path.
TEST(ScanClaudeLine, TakesTheShapesClaudeWrites) {
  expect_readings_agree(
      Agent::Claude,
      {
          {R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s-1","tools":["Bash",)"
           R"("Read"],"mcp_servers":[{"name":"m","status":"connected"}],"model":"claude-sonnet",)"
           R"("permissionMode":"default","apiKeySource":"none","uuid":"u-1"})",
           true},
          {R"({"type":"system","subtype":"compact_boundary","session_id":"s-2",)"
           R"("compact_metadata":{"trigger":"auto","pre_tokens":12345}})",
           true},
          {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":)"
           R"({"type":"text_delta","text":"Hel"}},"session_id":"s-1","parent_tool_use_id":null})",
           true},
          {R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant",)"
           R"("model":"claude-sonnet","content":[{"type":"thinking","thinking":"Let me \"look\"\n",)"
           R"("signature":"abc=="}],"stop_reason":null,"stop_sequence":null,"usage":)"
           R"({"input_tokens":3,"cache_creation_input_tokens":10,"cache_read_input_tokens":5,)"
           R"("output_tokens":1,"service_tier":"standard"}},"parent_tool_use_id":null,)"
           R"("session_id":"s-1","uuid":"u-2"})",
           true},
          {"{\"type\":\"assistant\",\"message\":{\"id\":\"msg_1\",\"content\":[{\"type\":\"text\","
           "\"text\":\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \\ud800\"}]},\"session_id\":\"s-1\"}",
           true},
          {R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"tool_use",)"
           R"("id":"toolu_01","name":"Bash","input":{"command":"ls -la","description":"List"}},)"
           R"({"type":"tool_use","id":"toolu_02","name":"Write","input":{"file_path":"/w/a",)"
           R"("content":"x"}},{"type":"tool_use","id":"toolu_03","name":"Task","input":)"
           R"({"prompt":"p"}},{"type":"tool_use","id":"toolu_04","name":"mcp__s__t","input":{}},)"
           R"({"type":"server_tool_use","id":"srv_1","name":"web_search","input":{"query":"q"}}]},)"
           R"("session_id":"s-1"})",
           true},
          {R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01",)"
           R"("type":"tool_result","content":"a\nb\nExit code 3","is_error":true}]},)"
           R"("session_id":"s-1","tool_use_result":{"stdout":"a","stderr":"b",)"
           R"("interrupted":false,"isImage":false}})",
           true},
          {R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_02",)"
           R"("type":"tool_result","content":[{"type":"text","text":"written"}]}]},)"
           R"("tool_use_result":{"type":"create","filePath":"/w/a","content":"x"}})",
           true},
          {R"({"type":"user","message":{"content":[{"tool_use_id":"toolu_03","type":)"
           R"("tool_result","content":[{"type":"text","text":"done"},{"type":"image"}]}]},)"
           R"("tool_use_result":{"status":"completed","agentId":"agent-7","totalTokens":5}})",
           true},
          {R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":)"
           R"("web_search_tool_result","tool_use_id":"srv_1","content":[{"type":"web_search_result",)"
           R"("url":"https://e"}]}]}})",
           true},
          // Commands whose exit codes are told by their output, in escapes or not, or by the
          // tool use result, whose record may not read.
          {R"({"type":"assistant","message":{"id":"msg_4","content":[{"type":"tool_use",)"
           R"("id":"toolu_05","name":"Bash","input":{"command":null}},{"type":"tool_use",)"
           R"("id":"toolu_06","name":"Bash","input":{"command":"a\u0062c","command_x":1}},)"
           R"({"type":"tool_use","id":"toolu_07","name":"Bash","input":{"command":"x"}},)"
           R"({"type":"tool_use","id":"toolu_08","name":"Bash","input":"x"},)"
           R"({"type":"tool_use","id":"toolu_09","name":"Bash","input":{"command":"y"}}]}})",
           true},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_05",)"
           R"("content":"out \u0045xit code 4"},{"type":"tool_result","tool_use_id":"toolu_06",)"
           R"("content":"\u00dExit code 5"},{"type":"tool_result","tool_use_id":"toolu_07",)"
           R"("content":"a\tExit code 6\n\\Exit code 7\\"}]},"tool_use_result":{"exit_code":"1"}})",
           true},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_08",)"
           R"("content":"x"}]},"tool_use_result":"ran\nExit code 2"})",
           true},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_09",)"
           R"("content":"Exit code 3","is_error":true}]},"tool_use_result":{"stdout":"",)"
           R"("exitCode":7}})",
           true},
          // Ids longer than most.
          {R"({"type":"assistant","message":{"id":"msg_0123456789012345678901234567890123456789",)"
           R"("content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"b"},)"
           R"({"type":"tool_use","id":"toolu_0123456789012345678901234567890123456789",)"
           R"("name":"Bash","input":{"command":"ls"}}]}})",
           true},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":)"
           R"("toolu_0123456789012345678901234567890123456789","content":"ok"}]}})",
           true},
          {R"({"type":"user","message":{"role":"user","content":"plain"},"tool_use_result":null})",
           true},
          {R"({"type":"user","message":null})", true},
          {R"({"type":"assistant","message":{"id":"msg_3","content":[{"type":"text","text":)"
           R"("Done."}]}})",
           true},
          {R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,)"
           R"("num_turns":3,"result":"Done.","session_id":"s-1","total_cost_usd":0.0123,)"
           R"("usage":{"input_tokens":10,"cache_creation_input_tokens":20,)"
           R"("cache_read_input_tokens":30,"output_tokens":40,"server_tool_use":)"
           R"({"web_search_requests":0}},"modelUsage":{"claude-sonnet":{"inputTokens":1,)"
           R"("outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,)"
           R"("costUSD":0.5,"contextWindow":200000}},"permission_denials":[],"uuid":"u-9"})",
           true},
          {R"({"type":"result","subtype":"success","is_error":false,"result":"Other \"end\"",)"
           R"("usage":{"input_tokens":1}})",
           true},
          {R"({"type":"result","subtype":"error_max_turns","is_error":true,"errors":["a","b\n"]})",
           true},
          {R"({"type":"result","is_error":true,"result":null,"errors":[]})", true},
      });
}

// Grok writes its tool results as JSON inside a JSON string.
TEST(ScanClaudeLine, TakesTheShapesGrokWrites) {
  expect_readings_agree(
      Agent::Grok,
      {
          {R"({"type":"system","subtype":"init","session_id":"g-1"})", true},
          {R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"c1",)"
           R"("name":"run_terminal_command","input":{"command":"make"}},{"type":"tool_use",)"
           R"("id":"c2","name":"use_tool","input":{}}]}})",
           true},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1",)"
           R"("content":"{\"output\":[104,105],\"exit_code\":2}"},{"type":"tool_result",)"
           R"("tool_use_id":"c2","content":"{\"output_for_prompt\":\"ok\"}"}]}})",
           true},
          // Plain output, and records behind white space or an escape.
          {R"({"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"c3",)"
           R"("name":"run_terminal_command","input":{"command":"ls"}},{"type":"tool_use",)"
           R"("id":"c4","name":"run_terminal_command","input":{}},{"type":"tool_use",)"
           R"("id":"c5","name":"run_terminal_command","input":{}}]}})",
           true},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c3",)"
           R"("content":"total 0\nExit code 3"},{"type":"tool_result","tool_use_id":"c4",)"
           R"("content":" {\"exit_code\":4}"},{"type":"tool_result","tool_use_id":"c5",)"
           R"("content":"\n[[111,107],\"\"]"}]}})",
           true},
          {R"({"type":"result","result":"fin","usage":{"output_tokens":3}})", true},
      });
}

// Every other line goes to the reader, which reads it or words its failure; the state stays as
// the reader leaves it.
TEST(ScanClaudeLine, LeavesEverythingElseToTheReader) {
  expect_readings_agree(
      Agent::Claude,
      {
          // Taken: what the reader reads the same way, odd as it is.
          {R"( { "type" : "x" , "n" : -0.5e+10 , "t" : [ true , false , null , { } , [ ] ] } )",
           true},
          {R"({"type":"x","deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
           true},
          {"{}", true},
          {R"({"message":{}})", true},
          {R"({"type":"assistant","message":{"content":[]}})", true},
          // Keys in their usual order, then out of it: a name passed over may come again.
          {R"({"type":"x","session_id":"s","message":null,"uuid":"u","uuid":"v"})", true},
          {R"({"type":"x","message":null,"parent_tool_use_id":null,"parent_tool_use_id":1})", true},
          // Left to the reader.
          {R"({"type":null})", false},
          {R"({"ty\u0070e":"system"})", false},
          {R"({"type":"assist\u0061nt"})", false},
          {R"({"type":"x","type":"y"})", false},
          {R"({"type":"x","message":null,"session_id":"s","type":"y"})", false},
          {R"({"type":"x","session_id":"s","message":null,"session_id":"t"})", false},
          {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"b","id":"c"}]}})",
           false},
          {R"(["assistant"])", false},
          {R"({"type":"x",})", false},
          {R"({"type":"x"} x)", false},
          {R"({"type":"x","n":01})", false},
          {R"({"type":"x","n":1.})", false},
          {R"({"type":"x","n":-})", false},
          {R"({"type":"x","n":[1,]})", false},
          {R"({"type":"x","n":{"a"}})", false},
          {R"({"type":"x","n":{"a":1,}})", false},
          {R"({"type":"x","n":tru})", false},
          {R"({"type":"x","n":"a\x"})", false},
          {"{\"type\":\"x\",\"n\":\"\xff\"}", false},
          {"{\"type\":\"x\",\"n\":\"a\x01\"}", false},
          {R"({"type":"result","is_error":"yes"})", false},
          {R"({"type":"result","usage":null})", false},
          {R"({"type":"result","total_cost_usd":"1"})", false},
          {R"({"type":"result","errors":["a",1]})", false},
          {R"({"type":"result","usage":{"input_tokens":-1.5}})", false},
          {R"({"type":"assistant","message":{"id":null}})", false},
          {R"({"type":"assistant","message":["m"]})", false},
          {R"({"type":"assistant","message":{"content":["text"]}})", false},
          {R"({"type":"assistant","message":{"content":[{"type":"text","type":"text"}]}})", false},
          {R"({"type":"assistant","message":{"content":[{"type":"te\u0078t","text":"a"}]}})",
           false},
          {R"({"type":"assistant","message":{"content":[{"type":"text","text":null}]}})", false},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":1}]}})", false},
          {R"({"type":"x","n":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
           R"([[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
           false},
          {R"({"type":"x")", false},
          // The reader reads on after each of them.
          {R"({"type":"result","result":"ok"})", true},
      });
}

// A line known to be UTF-8 (a run's, checked as it was read) is not checked again; any other
// line with bytes above 0x7f is, for claude and codex alike.
TEST(ScanClaudeLine, ChecksUtf8UnlessTheLineIsKnownToBeSo) {
  struct Case {
    std::string_view text;
    Utf8 utf8;
    bool taken;
  };
  const std::string valid = "caf\xc3\xa9", invalid = "caf\xc3(";
  for (const auto& [text, utf8, taken] :
       {Case{valid, Utf8::unchecked, true}, Case{valid, Utf8::checked, true},
        Case{invalid, Utf8::unchecked, false}, Case{invalid, Utf8::checked, true}}) {
    const std::string quoted = "\"" + std::string(text) + "\"";
    claude::ScannedLine claude_line;
    EXPECT_EQ(claude::scan_line(R"({"type":"result","result":)" + quoted + "}", claude_line, utf8),
              taken)
        << text;
    codex::WireLine codex_line;
    EXPECT_EQ(
        codex::scan_wire_line(R"({"type":"error","message":)" + quoted + "}", codex_line, utf8),
        taken)
        << text;
  }
}

// A quote, an escape, a control byte or a byte above 0x7f at each place of a string's first 40
// bytes, in a key, a skipped value and a read text, is read as the reader reads it.
TEST(ScanClaudeLine, StringsAtEveryPlaceOfABlock) {
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string run(k, 'a');
    for (const std::string& value : {run, run + R"(\n)", run + R"(\")" + run, run + R"(\u00e9)"}) {
      texts.push_back(R"({"type":"x",")" + run + R"(":")" + value + R"("})");
      texts.push_back(R"({"type":"assistant","message":{"id":"m","content":[{"type":"text",)"
                      R"("text":")" +
                      value + R"("}]}})");
    }
    texts.push_back(R"({"type":"x",")" + run + R"(\n":1})");
    texts.push_back(R"({"type":"x","s":")" + run + "\x01\"}");
    texts.push_back(R"({"type":"x","s":")" + run + "\xc3\xa9\"}");
    texts.push_back(R"({"type":"x","s":")" + run + "\xff\"}");
    texts.push_back(R"({"type":"x","s":")" + run);
    texts.push_back(R"({"type":"x","s":")" + run + "\\");
  }
  std::vector<Line> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Of the six after the loop's eight, only the valid UTF-8 is taken.
    const std::size_t place = i % 14;
    lines.push_back({texts[i], place < 8 || place == 10});
  }
  expect_readings_agree(Agent::Claude, lines);
}

// Where a string needs attention is mapped a bit a byte, 64 bytes a word, in place for a line of
// some 4 KiB and allocated for a longer one: strings that end, escape or fault at each place
// around the words' bounds and that one, and lines that end at each place of a word, are read as
// the reader reads them.
TEST(ScanClaudeLine, StringsAcrossTheMapsBounds) {
  std::vector<std::string> texts;
  std::vector<bool> taken;
  const auto add = [&](std::string text, bool is_taken) {
    texts.push_back(std::move(text));
    taken.push_back(is_taken);
  };
  for (const std::size_t from : {std::size_t{0}, std::size_t{4000}}) {
    for (std::size_t k = from; k < from + 150; ++k) {
      const std::string run(k, 'a');
      add(R"({"type":"x","s":")" + run + R"("})", true);
      add(R"({"type":"x","s":")" + run + R"(\n","t":")" + run + R"(\u00e9"})", true);
      add(R"({"type":"x",")" + run + R"(":1,"s":")" + run + R"(\"b"})", true);
      add(R"({"type":"x","s":")" + run + "\x01\"}", false);
      add(R"({"type":"x","s":")" + run + "\xc3\xa9\"}", true);
      add(R"({"type":"x","s":")" + run + "\xff\"}", false);
      add(R"({"type":"x","s":")" + run, false);
      add(R"({"type":"x","s":")" + run + "\\", false);
    }
  }
  // A record read again as a raw value, from before the mapped bytes, once it does not read so.
  const std::string long_run(5000, 'a');
  add(R"({"type":"user","tool_use_result":{"stdout":")" + long_run + R"(","exit_code":"1"}})",
      true);
  add(R"({"type":"user","tool_use_result":{"stdout":")" + long_run + R"(","exit_code":1}})", true);
  std::vector<Line> lines;
  for (std::size_t i = 0; i < texts.size(); ++i) lines.push_back({texts[i], taken[i]});
  expect_readings_agree(Agent::Claude, lines);
  for (std::size_t k = 0; k < 150; ++k) {
    const std::string text = "\"" + std::string(k, 'a') + "\\t" + std::string(k, 'b') + "\"";
    WireText fast;
    ASSERT_TRUE(claude::scan_json_string(text, fast)) << text;
    std::string scratch;
    EXPECT_EQ(decode_json_string(text),
              std::string(json::string_contents(fast.source, fast.escaped, scratch)));
  }
}

// A key is one of a record's names only when it is that name byte for byte: keys that share a
// name's length, its first eight bytes or its last eight are skipped as keys of their own.
TEST(ScanClaudeLine, KeysCloseToANameAreOthers) {
  expect_readings_agree(
      Agent::Claude,
      {
          {R"({"typ":"a","typee":"b","Type":"c","type":"system","subtype":"init",)"
           R"("session_idd":"no","session_ie":"no","session_id":"s-1"})",
           true},
          {R"({"type":"user","tool_use_resulx":{"exit_code":1},"tool_use_resul":1,)"
           R"("tool_use_result":{"exit_code":3},"message":{"contenu":[],"content":[{)"
           R"("type":"tool_result","tool_use_ie":"x","tool_use_id":"t","is_errox":1,)"
           R"("is_error":true,"content":"a"}]}})",
           true},
          {R"({"total_cost_usx":"x","modelUsagf":"x","usagf":"x","errorz":"x","type":"result",)"
           R"("result":"done"})",
           true},
      });
}

// The keys the scan names only to find the next one in place (the ones the reader skips) are
// skipped as any other: met twice, holding any value, out of their usual order, or apart from
// their colon; a read key beside them is still read once.
TEST(ScanClaudeLine, NamesPassedOverAreSkippedAsOthers) {
  expect_readings_agree(
      Agent::Claude,
      {
          {R"({"uuid":1,"type":"assistant","uuid":"u","parent_tool_use_id":[null],"message":{)"
           R"("usage":{},"usage":null,"role":"x","model" :"m","id":"msg_1","content":[{)"
           R"("signature":"s","type":"thinking","signature":{"a":1},"thinking":"t"}],)"
           R"("stop_reason":null,"stop_sequence":1,"stop_reason":"x"}})",
           true},
          {R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"tool_use",)"
           R"("id":"toolu_1","name":"Bash","input":{"description":"d","command":"ls",)"
           R"("description":null}}]}})",
           true},
          {R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1",)"
           R"("type":"tool_result","content":"out","is_error":false}]},"tool_use_result":{)"
           R"("stdout":"out","isImage":false,"stdout":1,"stderr":"","exit_code":0}})",
           true},
          {R"({"type":"assistant","message":{"id":"msg_3","id":"msg_3","content":[]}})", false},
      });
}

// Skipped values nest as deep as the reader's limit for them allows the scan, arrays and
// objects alike; one level more goes to the reader, an empty one too.
TEST(ScanClaudeLine, NestingUpToItsDepth) {
  const auto nested = [](std::size_t depth, std::string_view inner) {
    std::string line = R"({"type":"x","v":)", close = "}";
    for (std::size_t level = 0; level < depth; ++level) {
      line += level % 2 == 0 ? R"({"k":)" : "[";
      close += level % 2 == 0 ? '}' : ']';
    }
    line += inner;
    line.append(close.rbegin(), close.rend());
    return line;
  };
  const std::string texts[] = {nested(64, "1"), nested(64, "{}"), nested(63, "[]"),
                               nested(65, "1"), nested(64, "[]"), nested(65, "{}")};
  expect_readings_agree(Agent::Claude, {{texts[0], true},
                                        {texts[1], false},
                                        {texts[2], true},
                                        {texts[3], false},
                                        {texts[4], false},
                                        {texts[5], false}});
}

// A comma and the quote after it, and a key's closing quote and its colon, are read side by side
// or apart, in records read and skipped alike; cut off between them, the line goes to the reader.
TEST(ScanClaudeLine, SeparatorsSideBySideOrApart) {
  expect_readings_agree(
      Agent::Claude,
      {
          {R"({"type":"x" ,"n":1, "s":"a","v":{"a" :1 , "b": 2,"c"  :  3}})", true},
          {R"({"type":"assistant","message":{"id":"m" , "content" :[{"type" : "text","text":)"
           R"("a" }]}})",
           true},
          {R"({"type":"x",)", false},
          {R"({"type":"x",")", false},
          {R"({"type":"x","n")", false},
          {R"({"type":"x","n":)", false},
          {R"({"type":"x","n"1})", false},
          {R"({"type":"x","n",1})", false},
          {R"({"type":"x",,"n":1})", false},
          {R"({"type":"x","v":{"a":1,,"b":2}})", false},
          {R"({"type":"x","v":{"a":1 , }})", false},
          {R"({"type":"x","v":{"a")", false},
          {R"({"type":"x","v":{"a":1,)", false},
      });
}

// Every line cut short, anywhere (in a key, a string, an escape, a literal, a number, between
// separators), goes to the reader: the scan reads no byte past the line's end as one of it.
TEST(ScanClaudeLine, LinesCutShortAnywhere) {
  const std::string_view whole[] = {
      R"({"type":"assistant","message":{"id":"m-1","content":[{"type":"tool_use","id":"t-1",)"
      R"("name":"Bash","input":{"command":"ls \"a\" \u00e9","timeout":1.5e3}}],)"
      R"("stop_reason":null,"usage":{"input_tokens":12,"output_tokens":-0.25E-2}},)"
      R"("session_id":"s-1","flag":true,"other":false})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t-1",)"
      R"("content":"a\nb","is_error":false}]},"tool_use_result":{"stdout":"a","exit_code":0}})",
  };
  std::vector<Line> lines;
  for (const std::string_view line : whole) {
    for (std::size_t size = 1; size < line.size(); ++size)
      lines.push_back({line.substr(0, size), false});
    lines.push_back({line, true});
  }
  expect_readings_agree(Agent::Claude, lines);
}

// Numbers of every length up to twenty digits, ending where a word of eight bytes does and
// elsewhere, followed by what continues them and by what does not.
TEST(ScanClaudeLine, NumbersOfEveryLength) {
  struct After {
    std::string_view text;
    bool taken;
  };
  const After afters[] = {{"", true},    {".5", true}, {"e7", true},  {"E+12", true},
                          {"e-0", true}, {".", false}, {"e", false},  {"x", false},
                          {":", false},  {"/", false}, {" 1", false}, {"-", false}};
  std::vector<std::pair<std::string, bool>> texts;
  for (std::size_t count = 1; count <= 20; ++count) {
    std::string digits;
    for (std::size_t k = 0; k < count; ++k) digits += static_cast<char>('1' + (k * 7) % 9);
    for (const After& after : afters) {
      for (const std::string_view sign : {"", "-"}) {
        const std::string number = std::string(sign) + digits + std::string(after.text);
        texts.emplace_back(R"({"type":"x","n":)" + number + "}", after.taken);
        texts.emplace_back(R"({"type":"x","v":{"n":)" + number + R"(,"s":"a"},"t":"b"})",
                           after.taken);
      }
    }
    texts.emplace_back(R"({"type":"x","n":0)" + digits + "}", false);
  }
  std::vector<Line> lines;
  for (const auto& [text, taken] : texts) lines.push_back({text, taken});
  expect_readings_agree(Agent::Claude, lines);
}

// A skipped object of strings, literals and unsigned integers written compactly (a usage record)
// is passed over a short way; every other one the general way, from its start: both check it as
// the reader does, cut short anywhere too.
TEST(ScanClaudeLine, SkippedObjectsShortWayOrGeneral) {
  const std::pair<std::string_view, bool> objects[] = {
      {R"({"input_tokens":8,"cache_read_input_tokens":45020,"service_tier":"standard"})", true},
      {R"({"a":0,"b":10,"c":null,"d":true,"e":false,"f":""})", true},
      {R"({"a":0.5,"b":-1,"c":1e5,"d":1 ,"e" :2, "f":3})", true},
      {R"({"a\"b":"x\"y","c":"\u00e9","d":{"e":[1,{}]},"f":[]})", true},
      {"{}", true},
      {R"({"a":01})", false},
      {R"({"a":0x})", false},
      {R"({"a":nul})", false},
      {R"({"a":truex})", false},
      {R"({"a":1,})", false},
      {R"({"a":1,"b"})", false},
      {R"({"a":"b)", false},
      {"{\"a\":\"b\x01\"}", false},
      {R"({"a":1}})", false},
  };
  std::vector<std::string> texts;
  for (const auto& object : objects)
    texts.push_back(R"({"type":"x","v":)" + std::string(object.first) + R"(,"t":"b"})");
  std::vector<Line> lines;
  for (std::size_t k = 0; k < texts.size(); ++k) lines.push_back({texts[k], objects[k].second});
  const std::string_view whole = R"({"type":"x","v":{"input_tokens":8,"output_tokens":0,)"
                                 R"("service_tier":"standard","on":true},"t":"b"})";
  for (std::size_t size = 1; size < whole.size(); ++size)
    lines.push_back({whole.substr(0, size), false});
  lines.push_back({whole, true});
  expect_readings_agree(Agent::Claude, lines);
}

// A tool's input is read on the fast path to what decode_tool_input reads, or left to it.
TEST(ScanToolInput, TakesOnlyWhatItReadsAsTheReaderDoes) {
  const Line cases[] = {
      {R"({"command":"ls -la","description":"List"})", true},
      {R"({"file_path":"/w/a\"b","old_string":"x","new_string":{"y":[1,2.5e3]}})", true},
      {R"({"notebook_path":"n","target_file":"t","path":"p","other":null})", true},
      {"{}", true},
      {R"({"command":null})", false},
      {R"({"command":1})", false},
      {R"({"command":"a","command":"b"})", false},
      {R"({"comm\u0061nd":"a"})", false},
      {R"(["ls"])", false},
      {R"({"command":"a"} x)", false},
      {R"({"x":01})", false},
  };
  for (const Line& c : cases) {
    claude::ScannedToolInput fast;
    EXPECT_EQ(claude::scan_tool_input(c.text, fast), c.taken) << c.text;
    if (!c.taken) continue;
    const claude::WireToolInput read = decode_tool_input(c.text);
    const auto value = [](const WireText& text) {
      std::string scratch;
      return std::string(json::string_contents(text.source, text.escaped, scratch));
    };
    EXPECT_EQ(value(fast.command), read.command) << c.text;
    EXPECT_EQ(value(fast.file_path), read.file_path) << c.text;
    EXPECT_EQ(value(fast.notebook_path), read.notebook_path) << c.text;
    EXPECT_EQ(value(fast.target_file), read.target_file) << c.text;
    EXPECT_EQ(value(fast.path), read.path) << c.text;
  }
}

// A string that ends where the text ends, at each place of its blocks: taken when closed, left
// to the reader when its quote or an escape's end is missing.
TEST(ScanToolResult, StringsEndingWithTheText) {
  for (std::size_t k = 0; k < 40; ++k) {
    std::string run(k + 1, 'a');
    run[0] = '"';
    const std::pair<std::string, bool> cases[] = {
        {run + "\"", true},    {run + "\\n\"", true},  {run, false},
        {run + "\\\"", false}, {run + "\\u00", false},
    };
    for (const auto& [text, taken] : cases) {
      WireText fast;
      EXPECT_EQ(claude::scan_json_string(text, fast), taken) << text;
      if (!taken) continue;
      std::string scratch;
      EXPECT_EQ(decode_json_string(text),
                std::string(json::string_contents(fast.source, fast.escaped, scratch)))
          << text;
    }
  }
}

// A tool result's string content and exit code record are read on the fast path as the reader
// reads them, or left to it.
TEST(ScanToolResult, StringsAndExitCodesAsTheReaderReadsThem) {
  const Line strings[] = {
      {R"("plain")", true},  {R"( "a\nb \u00e9" )", true},
      {R"("\ud800")", true}, {R"("x" y)", false},
      {"5", false},          {R"("a)", false},
      {"\"\xff\"", false},
  };
  for (const Line& c : strings) {
    WireText fast;
    EXPECT_EQ(claude::scan_json_string(c.text, fast), c.taken) << c.text;
    if (!c.taken) continue;
    std::string scratch;
    EXPECT_EQ(decode_json_string(c.text),
              std::string(json::string_contents(fast.source, fast.escaped, scratch)))
        << c.text;
  }
  const Line exit_codes[] = {
      {R"({"exit_code":3})", true},
      {R"({"stdout":"x","exitCode":-1,"interrupted":false})", true},
      {R"({"exit_code":null})", true},
      {R"({"stdout":"a"})", true},
      {R"({"exit_code":1,"exitCode":2})", false},
      {R"({"exit_code":1.0})", false},
      {R"({"exit_code":2147483648})", false},
      {R"({"exit_code":"1"})", false},
      {R"("Exit code 1")", false},
      {"[1]", false},
  };
  for (const Line& c : exit_codes) {
    claude::ExitCodeResult fast;
    EXPECT_EQ(claude::scan_exit_code_result(c.text, fast), c.taken) << c.text;
    if (!c.taken) continue;
    const auto read = decode_exit_code_result(c.text);
    ASSERT_TRUE(std::holds_alternative<claude::ExitCodeResult>(read)) << c.text;
    EXPECT_EQ(std::get<claude::ExitCodeResult>(read).exit_code, fast.exit_code) << c.text;
  }
}

}  // namespace
}  // namespace vantrel
