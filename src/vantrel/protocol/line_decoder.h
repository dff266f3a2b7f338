// The per-run line decoder: the agent's decoder chosen at launch, and the dispatch of each line
// to it.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "vantrel/protocol/claude_stream.h"
#include "vantrel/protocol/decoded.h"
#include "vantrel/protocol/event.h"
#include "vantrel/protocol/event_record.h"
#include "vantrel/protocol/request.h"

namespace vantrel {

// The codex decoder keeps nothing between lines.
struct CodexDecoder {};

// The per-run decoder, chosen by agent at launch: codex, or claude/grok with its stream state
// (`is_grok` tells the last two apart).
using DecoderState = std::variant<CodexDecoder, StreamState>;

DecoderState new_decoder_state(Agent agent);

// Decodes a trimmed, non-empty line kept in `frame`'s store with the run's decoder: the events
// (at least one), kept by `keeper`, go into `events` (emptied first), so that a caller decoding
// line after line reuses one buffer; returns the failure, if any. On failure the state keeps
// what earlier blocks of the line changed. Every event of the line shares the kept line.
std::optional<DecodeFailure> decode_line_into(DecoderState& state, const Text& line,
                                              const LineFrame& frame, EventKeeper& keeper,
                                              std::vector<SharedEvent>& events);

}  // namespace vantrel
