// Decodes every line of a file as a run does (one store that lends its texts and events, the
// lines already in it as the run's line reader reads them there, one event keeper, the agent's
// decoder kept from line to line) and prints how many lines and events it gave. It does nothing
// else, so that scripts/bench_decode.sh can count the instructions of decode_all under
// callgrind.
//
//   decode_lines codex|claude|grok FILE
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/protocol/line_decoder.h"
#include "vantrel/protocol/request.h"

namespace {

using namespace vantrel;

struct Counts {
  std::size_t lines = 0;
  std::size_t events = 0;
};

// Not inlined: the instructions counted are this function's.
[[gnu::noinline]] Counts decode_all(const std::vector<Text>& lines, RunStore& store, Agent agent) {
  EventKeeper keeper(store, EventKeeper::LendEvents{});
  DecoderState decoder = new_decoder_state(agent);
  const Text run_id = store.keep("run-1");
  std::vector<SharedEvent> events;
  Counts counts;
  for (const Text& line : lines) {
    const LineFrame frame{run_id, store.text_of(keeper.thread_id()), WallTime{}, &store};
    if (auto failure = decode_line_into(decoder, line, frame, keeper, events)) {
      std::fprintf(stderr, "line %zu failed: %s\n", counts.lines + 1, failure->text.c_str());
      return counts;
    }
    ++counts.lines;
    counts.events += events.size();
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Agent> agent = argc == 3 ? parse_agent(argv[1]) : std::nullopt;
  if (!agent) {
    std::fprintf(stderr, "usage: %s codex|claude|grok FILE\n", argv[0]);
    return 2;
  }
  RunStore store{RunStore::LendTexts{}};
  std::vector<Text> lines;
  std::ifstream file(argv[2]);
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) lines.push_back(store.keep(line));
  const Counts counts = decode_all(lines, store, *agent);
  std::printf("%zu lines, %zu events\n", counts.lines, counts.events);
  return counts.lines == lines.size() ? 0 : 1;
}
