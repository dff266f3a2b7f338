// How a test prints an Event when a comparison fails: its type and the fields its type carries,
// instead of its bytes.
#pragma once

#include <ostream>
#include <string_view>

#include "vantrel/protocol/event.h"

namespace vantrel {

namespace event_print {

// Writes nothing for an empty text, so an absent field leaves no trace: field(out, "id", "")
// prints nothing, while field(out, "id", "a1") prints `, id="a1"`.
inline void field(std::ostream& out, std::string_view name, std::string_view text) {
  if (!text.empty()) out << ", " << name << "=\"" << text << '"';
}

inline void item(std::ostream& out, const Item& item) {
  // The kind is always written; after it come only the non-empty texts, one `change=kind:path` per
  // file change and one `receiver=` per receiver thread id.
  out << ", item={kind=" << item.kind.text();
  field(out, "id", item.id);
  field(out, "status", item.status);
  field(out, "text", item.text);
  field(out, "message", item.message);
  field(out, "command", item.command);
  field(out, "aggregated_output", item.aggregated_output);
  // Printed only when the code holds a value, so a code of 0 still shows as `exit_code=0` while an
  // unset code shows nothing.
  if (item.exit_code) out << ", exit_code=" << *item.exit_code;
  for (const FileChange& change : item.changes)
    out << ", change=" << change.kind.view() << ':' << change.path.view();
  field(out, "tool", item.tool);
  field(out, "sender_thread_id", item.sender_thread_id);
  for (const auto& receiver : item.receiver_thread_ids) out << ", receiver=" << receiver;
  out << '}';
}

inline void usage(std::ostream& out, const Usage& usage) {
  // Every count is written even when it is zero, and the per-model usage only as its number of
  // entries.
  out << ", usage={input=" << usage.input_tokens
      << ", cache_creation=" << usage.cache_creation_input_tokens
      << ", cached=" << usage.cached_input_tokens << ", output=" << usage.output_tokens
      << ", reasoning=" << usage.reasoning_output_tokens << ", total=" << usage.total_tokens
      << ", cost=" << usage.total_cost_usd << ", models=" << usage.model_usage.size() << '}';
}

}  // namespace event_print

// Found by GoogleTest through the argument's namespace.
inline void PrintTo(const Event& event, std::ostream* out) {
  *out << "Event{" << event.type.text();
  event_print::field(*out, "run_id", event.run_id);
  event_print::field(*out, "thread_id", event.thread_id);
  event_print::field(*out, "started_thread_id", event.started_thread_id);
  event_print::field(*out, "message", event.message);
  event_print::field(*out, "raw_error", event.raw_error);
  // The usage and item blocks are added only when the event says it carries them, so events of
  // other types print no empty braces.
  if (event.has_usage()) event_print::usage(*out, event.usage);
  if (event.has_item()) event_print::item(*out, event.item);
  event_print::field(*out, "raw", event.raw);
  *out << '}';
}

}  // namespace vantrel
