// Tests of the per-run line decoder: the dispatch by agent, and a line's events kept once.
#include "vantrel/protocol/line_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/testing/event_print.h"
#include "vantrel/testing/peek.h"

namespace vantrel {
namespace {

const std::string run_id = "run-1-1";
const std::string current_thread = "th-now";
const WallTime received = WallTime(std::chrono::seconds(1700000000));

// The events of `line` decoded with `state`, kept in `store`.
std::vector<SharedEvent> decoded(DecoderState& state, RunStore& store, std::string_view line) {
  EventKeeper keeper(store);
  std::vector<SharedEvent> events;
  auto failure = decode_line_into(
      state, store.keep(line), LineFrame{run_id, current_thread, received, &store}, keeper, events);
  EXPECT_EQ(failure, std::nullopt) << line;
  return events;
}

// The same line goes to the agent's own decoder: codex knows no "system" line and passes it on
// as it is; claude and grok read their init line as the thread's and the turn's start.
TEST(DecodeLineInto, DispatchesByAgent) {
  RunStore store;
  const std::string line = R"({"type":"system","subtype":"init","session_id":"s-1"})";
  const std::vector<std::string> from_codex{"system"};
  const std::vector<std::string> from_claude{"thread.started", "turn.started"};
  for (auto [agent, types] :
       {std::pair{Agent::Codex, from_codex}, std::pair{Agent::Claude, from_claude},
        std::pair{Agent::Grok, from_claude}}) {
    DecoderState state = new_decoder_state(agent);
    std::vector<std::string> got;
    for (const SharedEvent& event : decoded(state, store, line))
      got.emplace_back(event_of(event).type.text());
    EXPECT_EQ(got, types) << static_cast<int>(agent);
  }
  EXPECT_TRUE(std::get<StreamState>(new_decoder_state(Agent::Grok)).is_grok);
  EXPECT_FALSE(std::get<StreamState>(new_decoder_state(Agent::Claude)).is_grok);
}

// A line of many blocks is kept once: every event's raw is that copy and every item's raw a part
// of it, so the bytes a run holds grow with the line, not with blocks times the line.
TEST(DecodeLineInto, EventsOfOneLineShareTheKeptLine) {
  constexpr std::size_t blocks = 2000;
  std::string line = R"({"type":"assistant","message":{"id":"m1","content":[)";
  for (std::size_t i = 0; i < blocks; ++i) {
    if (i) line += ',';
    line +=
        R"({"type":"tool_use","id":"t)" + std::to_string(i) +
        R"(","name":"Read","input":{"file_path":"src/a.cpp"}},{"type":"text","text":"some words"})";
  }
  line += "]}}";
  RunStore store;
  const Text kept = store.keep(line);
  const std::size_t line_bytes = testing::Peek::allocated_bytes(store.arena());
  DecoderState state = new_decoder_state(Agent::Claude);
  EventKeeper keeper(store);
  std::vector<SharedEvent> events;
  ASSERT_EQ(decode_line_into(state, kept, LineFrame{run_id, current_thread, received, &store},
                             keeper, events),
            std::nullopt);
  ASSERT_EQ(events.size(), 2 * blocks);
  const auto within = [&](std::string_view part) {
    return part.data() >= kept.data() && part.data() + part.size() <= kept.data() + kept.size();
  };
  std::string scratch;
  for (const SharedEvent& event : events) {
    EXPECT_EQ(event->raw().data(), kept.data());
    EXPECT_EQ(event->raw().size(), kept.size());
    std::string_view item_raw = event->item()->text(ItemText::Raw, scratch);
    EXPECT_TRUE(within(item_raw)) << item_raw;
  }
  // Beyond the line only each block's records and short texts (ids, messages) are kept.
  EXPECT_EQ(line_bytes, line.size());
  EXPECT_LT(testing::Peek::allocated_bytes(store.arena()) - line_bytes, blocks * 512);
}

}  // namespace
}  // namespace vantrel
