// The fast path of codex line reading: one scan of the line with key dispatch on the fields each
// record knows. It takes only what it reads exactly as the JSON reader does and leaves everything
// else (other keys, keys with escapes, keys met twice, values of other types, the array form,
// any fault) to the reader, which stays the authority for every failure and its text.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/protocol/codex_stream.h"
#include "vantrel/protocol/line_scan.h"

namespace vantrel::codex {
namespace {

using namespace line_scan;

bool change(Scan& s, WireChange& out) {
  static constexpr Names names{"path", "kind"};
  return members(s, names,
                 [&](int i) { return i == 0 ? wire_text(s, out.path) : wire_text(s, out.kind); });
}

bool changes(Scan& s, std::vector<WireChange>& out) {
  return list(s, out, [&](WireChange& one) { return change(s, one); });
}

bool item(Scan& s, WireItem& out) {
  static constexpr Names names{
      "id",      "type",   "text",    "command", "aggregated_output", "exit_code",
      "changes", "status", "message", "tool",    "sender_thread_id"};
  return members(s, names, [&](int i) {
    bool read = false;
    switch (i) {
      case 0: read = wire_text(s, out.id); break;
      case 1: read = wire_text(s, out.type); break;
      case 2: read = wire_text(s, out.text); break;
      case 3: read = wire_text(s, out.command); break;
      case 4: read = wire_text(s, out.aggregated_output); break;
      case 5:
        read = nullable(s, out.exit_code, [&](std::int32_t& code) { return s.int32(code); });
        break;
      case 6: read = changes(s, out.changes); break;
      case 7: read = wire_text(s, out.status); break;
      case 8: read = wire_text(s, out.message); break;
      case 9: read = wire_text(s, out.tool); break;
      case 10: read = wire_text(s, out.sender_thread_id); break;
      default: break;
    }
    return read;
  });
}

}  // namespace

bool scan_wire_line(std::string_view line, WireLine& out, Utf8 utf8) {
  static constexpr Names names{"type", "item", "thread_id", "usage", "error", "message"};
  Scan s(line);
  const bool read = members(s, names, [&](int i) {
    bool ok = false;
    switch (i) {
      case 0: ok = wire_text(s, out.type.emplace()); break;
      case 1:
        ok = nullable(s, out.item, [&](ReadItem& read_item) {
          const std::size_t start = (s.skip_space(), s.pos());
          const bool read_whole = item(s, read_item.wire);
          read_item.raw = json::Raw{s.since(start)};
          return read_whole;
        });
        break;
      case 2: ok = wire_text(s, out.thread_id); break;
      case 3: ok = read_by_reader(s, out.usage); break;
      case 4:
        // The reader's raw value is the extent itself, a view into the line.
        ok = nullable(s, out.error, [&](json::Raw& raw) { return read_by_reader(s, raw); });
        break;
      case 5: ok = wire_text(s, out.message); break;
      default: break;
    }
    return ok;
  });
  return taken_whole(s, read, line, utf8);
}

}  // namespace vantrel::codex
