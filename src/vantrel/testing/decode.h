// Lines and items decoded outside a run, each in a store of its own, as tests, the fuzz target
// and the decoding benchmark take them: built on the decoders a run uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantrel/protocol/claude_stream.h"
#include "vantrel/protocol/codex_stream.h"
#include "vantrel/protocol/line_decoder.h"

namespace vantrel::testing {

// One trimmed, non-empty codex line into exactly one event. `thread_id` is the run's current one.
inline Decoded<Event> decode_codex_line(std::string_view line, const std::string& run_id,
                                        const std::string& thread_id, WallTime received_at) {
  LoneLine lone(line, run_id, thread_id, received_at);
  EventKeeper keeper(lone.store);
  Decoded<SharedEvent> kept = keep_codex_line(lone.line, lone.frame, keeper);
  if (auto* failure = std::get_if<DecodeFailure>(&kept)) return std::move(*failure);
  return event_of(std::get<SharedEvent>(kept));
}

// The raw `item` of a line (absent when missing or null) into an item; failure positions count
// within the item text.
inline Decoded<Item> decode_codex_item(std::optional<std::string_view> raw_item) {
  RunStore store;
  std::optional<Text> kept;
  if (raw_item) kept = store.keep(*raw_item);
  auto raw = kept ? std::optional(kept->view()) : std::nullopt;
  Decoded<const ItemRecord*> item = read_codex_item(raw, kept.value_or(Text()), store);
  if (auto* failure = std::get_if<DecodeFailure>(&item)) return std::move(*failure);
  return item_of(
      std::shared_ptr<const ItemRecord>(store.share(), std::get<const ItemRecord*>(item)));
}

// A claude or grok line into its events (never none) or a failure text.
inline Decoded<std::vector<Event>> decode_claude_line(StreamState& state, std::string_view line,
                                                      const std::string& run_id,
                                                      const std::string& thread_id,
                                                      WallTime received_at) {
  LoneLine lone(line, run_id, thread_id, received_at);
  return decode_claude_kept_line(state, lone.line, lone.frame);
}

// A trimmed, non-empty line decoded with the run's decoder into its events (at least one) or a
// failure text. On failure the state keeps what earlier blocks of the line changed.
inline Decoded<std::vector<Event>> decode_line(DecoderState& state, std::string_view line,
                                               const std::string& run_id,
                                               const std::string& thread_id, WallTime received_at) {
  LoneLine lone(line, run_id, thread_id, received_at);
  EventKeeper keeper(lone.store);
  std::vector<SharedEvent> kept;
  if (auto failure = decode_line_into(state, lone.line, lone.frame, keeper, kept))
    return std::move(*failure);
  std::vector<Event> events;
  for (const SharedEvent& event : kept) events.push_back(event_of(event));
  return events;
}

}  // namespace vantrel::testing
