// The per-run line decoder.
#include "vantrel/protocol/line_decoder.h"

#include <utility>

#include "vantrel/protocol/codex_stream.h"

namespace vantrel {

// Codex gets the empty CodexDecoder. Every other agent gets a StreamState, with is_grok set only
// for Grok, so Claude shares the stream decoder with is_grok false.
DecoderState new_decoder_state(Agent agent) {
  if (agent == Agent::Codex) return CodexDecoder{};
  StreamState state;
  state.is_grok = agent == Agent::Grok;
  return state;
}

std::optional<DecodeFailure> decode_line_into(DecoderState& state, const Text& line,
                                              const LineFrame& frame, EventKeeper& keeper,
                                              std::vector<SharedEvent>& events) {
  // keep_claude_line empties `events` itself.
  if (auto* stream = std::get_if<StreamState>(&state))
    return keep_claude_line(*stream, line, frame, keeper, events);
  // This path must empty `events` itself. On failure it returns with `events` still empty, and on
  // success the single event is pushed.
  events.clear();
  // A codex line is always one event.
  auto kept = keep_codex_line(line, frame, keeper);
  if (auto* failure = std::get_if<DecodeFailure>(&kept)) return std::move(*failure);
  events.push_back(std::move(std::get<SharedEvent>(kept)));
  return std::nullopt;
}

}  // namespace vantrel
