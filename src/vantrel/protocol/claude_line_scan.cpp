// The fast path of claude and grok line reading: one scan of the line, its message's content
// blocks read in the same pass. The many keys these agents write beside the ones read here are
// skipped and checked as the reader skips them. Everything it does not read exactly as the reader
// does (keys or words with escapes, keys met twice, values of other types, the array form, a
// block that is no object, any fault) goes to the reader, which stays the authority for every
// failure and its text. A record's names come in the order claude writes its keys, the ones the
// reader skips among them marked as passed over, so that the next key is mostly found in place.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/protocol/claude_stream.h"
#include "vantrel/protocol/line_scan.h"

namespace vantrel::claude {
namespace {

using namespace line_scan;

// A raw value: null leaves it absent, anything else is its checked extent.
bool raw_value(Scan& s, std::optional<json::Raw>& out) {
  return nullable(s, out, [&](json::Raw& raw) { return s.checked_extent(raw.text); });
}

// The members of an exit code record: the one field under two names, the second of them met a
// duplicate for the reader.
bool exit_code_members(Scan& s, ExitCodeResult& out) {
  static constexpr auto names =
      Names{"stdout", "stderr", "interrupted", "isImage", "exit_code", "exitCode"}.passing(
          {"stdout", "stderr", "interrupted", "isImage"});
  bool seen = false;
  return ordered_members<true>(s, names, [&](int) {
    if (std::exchange(seen, true)) return false;
    return nullable(s, out.exit_code, [&](std::int32_t& code) { return s.int32(code); });
  });
}

// The members of a tool's input that name its command or its file.
bool tool_input_members(Scan& s, ScannedToolInput& out) {
  static constexpr auto names =
      Names{"command", "description", "file_path", "notebook_path", "target_file", "path"}.passing(
          {"description"});
  return ordered_members<true>(s, names, [&](int i) {
    switch (i) {
      case 0: return wire_text(s, out.command);
      case 2: return wire_text(s, out.file_path);
      case 3: return wire_text(s, out.notebook_path);
      case 4: return wire_text(s, out.target_file);
      case 5: return wire_text(s, out.path);
      default: return false;
    }
  });
}

// A raw value that is also read as a record, by `read_members`, when it is an object that reads
// as one; any other value is only checked, its record then left to the reader.
template <class Record, class ReadMembers>
bool raw_and_record(Scan& s, std::optional<json::Raw>& raw, std::optional<Record>& record,
                    ReadMembers&& read_members) {
  const std::size_t start = (s.skip_space(), s.pos());
  if (s.peek() == '{') {
    if (read_members(s, record.emplace())) {
      raw = json::Raw{s.since(start)};
      return true;
    }
    record.reset();
    s.rewind(start);
  }
  return raw_value(s, raw);
}

// A tool result's content: its string, when it is one, is kept as JSON wrote it.
bool block_content(Scan& s, ScannedBlock& out) {
  if (s.peek() != '"') return raw_value(s, out.content);
  const std::size_t start = s.pos();
  if (!wire_text(s, out.content_text.emplace())) return false;
  out.content = json::Raw{s.since(start)};
  return true;
}

bool block(Scan& s, ScannedBlock& out) {
  // A tool result's first key, its id, comes last: the type after it is then the next name.
  static constexpr auto names = Names{"type",     "id",        "name",    "input",    "text",
                                      "thinking", "signature", "content", "is_error", "tool_use_id"}
                                    .passing({"signature"});
  // Inlined into the members' loop, as the line's own below: a call for each member costs more
  // than its switch (in GCC's own spelling, which reaches a lambda's call).
  const auto member = [&](int i) __attribute__((always_inline)) {
    switch (i) {
      case 0: return s.word(out.type);
      case 1: return s.word(out.id);
      case 2: return s.word(out.name);
      case 3: return raw_and_record(s, out.input, out.input_fields, tool_input_members);
      case 4: return wire_text(s, out.text);
      case 5: return wire_text(s, out.thinking);
      case 7: return block_content(s, out);
      case 8: return s.boolean(out.is_error);
      case 9: return s.word(out.tool_use_id);
      default: return false;
    }
  };
  const std::size_t start = (s.skip_space(), s.pos());
  const bool read = ordered_members<true>(s, names, member);
  out.raw = s.since(start);
  return read;
}

// A message's content: a list of blocks is read block by block, any other value only checked.
bool content(Scan& s, ScannedMessage& out) {
  const std::size_t start = (s.skip_space(), s.pos());
  if (s.peek() != '[') return s.null() || s.checked_extent(out.content.emplace().text);
  if (!list(s, out.blocks, [&](ScannedBlock& one) { return block(s, one); })) return false;
  out.content = json::Raw{s.since(start)};
  return true;
}

bool message(Scan& s, ScannedMessage& out) {
  static constexpr auto names =
      Names{"id", "type", "role", "model", "content", "stop_reason", "stop_sequence", "usage"}
          .passing({"type", "role", "model", "stop_reason", "stop_sequence", "usage"});
  // Of these names only the id and the content are read.
  return ordered_members<true>(s, names,
                               [&](int i) { return i == 0 ? s.word(out.id) : content(s, out); });
}

bool texts(Scan& s, std::vector<WireText>& out) {
  return list(s, out, [&](WireText& text) { return wire_text(s, text); });
}

}  // namespace

bool scan_tool_input(std::string_view raw, ScannedToolInput& out) {
  Scan s(raw);
  return taken_whole(s, tool_input_members(s, out), raw);
}

bool scan_json_string(std::string_view text, WireText& out) {
  Scan s(text);
  return taken_whole(s, wire_text(s, out), text);
}

bool scan_exit_code_result(std::string_view text, ExitCodeResult& out) {
  Scan s(text);
  return taken_whole(s, exit_code_members(s, out), text);
}

bool scan_line(std::string_view line, ScannedLine& out, Utf8 utf8) {
  static constexpr auto names = Names{"type",           "message",  "parent_tool_use_id",
                                      "session_id",     "uuid",     "tool_use_result",
                                      "subtype",        "is_error", "result",
                                      "total_cost_usd", "usage",    "errors",
                                      "modelUsage"}
                                    .passing({"parent_tool_use_id", "uuid"});
  Scan s(line);
  const auto member = [&](int i) __attribute__((always_inline)) {
    switch (i) {
      case 0: return s.word(out.type.emplace());
      case 1: return nullable(s, out.message, [&](ScannedMessage& m) { return message(s, m); });
      case 3: return s.word(out.session_id);
      case 5: return raw_and_record(s, out.tool_use_result, out.tool_use_exit, exit_code_members);
      case 6: return s.word(out.subtype);
      case 7: return s.boolean(out.is_error);
      case 8: return nullable(s, out.result, [&](WireText& text) { return wire_text(s, text); });
      case 9: return read_by_reader(s, out.total_cost_usd);
      case 10: return read_by_reader(s, out.usage);
      case 11: return texts(s, out.errors);
      case 12: return read_by_reader(s, out.model_usage);
      default: return false;
    }
  };
  const bool read = ordered_members<true>(s, names, member);
  return taken_whole(s, read, line, utf8);
}

}  // namespace vantrel::claude
