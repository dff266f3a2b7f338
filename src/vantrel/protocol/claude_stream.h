// Decoding of the claude and grok agents' JSON lines into events, with the state a run keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "vantrel/json/json.h"
#include "vantrel/protocol/decoded.h"
#include "vantrel/protocol/event.h"
#include "vantrel/protocol/event_record.h"
#include "vantrel/protocol/wire_text.h"
#include "vantrel/support/arena.h"

namespace vantrel {
namespace claude {

// Raw fields are views into the text they were read from; the records live only while a line
// is decoded, so nothing is copied until an item keeps it.

struct WireMessage {
  std::string id;
  std::optional<json::Raw> content;
};

struct WireUsage {
  std::int64_t input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// One output line.
struct WireEvent {
  std::optional<std::string> type;
  std::string subtype;
  std::string session_id;
  std::optional<WireMessage> message;
  bool is_error = false;
  std::optional<std::string> result;
  std::vector<std::string> errors;
  WireUsage usage;
  double total_cost_usd = 0.0;
  ModelUsageMap model_usage;  // "modelUsage"
  std::optional<json::Raw> tool_use_result;
};

// One element of a message's content.
struct WireBlock {
  std::string type;
  std::string text;
  std::string thinking;
  std::string id;
  std::string name;
  std::optional<json::Raw> input;
  std::string tool_use_id;
  std::optional<json::Raw> content;
  bool is_error = false;
};

// The input of a tool block: the fields that name a command or a file.
struct WireToolInput {
  std::string command;
  std::string file_path;
  std::string notebook_path;
  std::string target_file;
  std::string path;
};

// The exit code of a finished tool ("exit_code" or "exitCode").
struct ExitCodeResult {
  std::optional<std::int32_t> exit_code;
};

// What a file tool did ("create", "update", ...).
struct FileResult {
  std::string type;
};

// The identifiers of a finished sub-agent.
struct Wire {
  std::string agentId;
  std::string task_id;
  std::string subagent_id;
};

// One element of a tool result's content list.
struct TextBlock {
  std::string type;
  std::string text;
};

// What grok writes, as JSON inside a JSON string, into a tool result's content.
struct GrokResult {
  std::vector<std::uint8_t> output;
  std::string output_for_prompt;
};

// The input of a tool block as the fast path reads it: the texts WireToolInput holds, as JSON
// wrote them.
struct ScannedToolInput {
  WireText command;
  WireText file_path;
  WireText notebook_path;
  WireText target_file;
  WireText path;
};

// A line read in one pass on the fast path, its content's blocks read with it. Words (the
// texts compared or used as keys) are views into the line, which the fast path takes only when
// they hold no escapes; the texts an item carries stay as JSON wrote them.
struct ScannedBlock {
  // Given, so that a new one (as a container makes it) is not first zeroed whole.
  ScannedBlock() {}
  std::string_view raw;  // the block's source
  std::string_view type;
  WireText text;
  WireText thinking;
  std::string_view id;
  std::string_view name;
  std::optional<json::Raw> input;
  std::optional<ScannedToolInput> input_fields;  // read with the line, when the input read so
  std::string_view tool_use_id;
  std::optional<json::Raw> content;
  std::optional<WireText> content_text;  // the content, when it is a JSON string
  bool is_error = false;
};

struct ScannedMessage {
  // As ScannedBlock's.
  ScannedMessage() {}
  std::string_view id;
  std::optional<json::Raw> content;
  // The content's, when it is a list: claude writes one block a line, held in place.
  boost::container::small_vector<ScannedBlock, 1> blocks;
};

// The model usage of a scanned line, made only for a line that holds one (a result line), so that
// the scans of the others make and drop no map. Read as the reader reads the map.
struct ScannedModelUsage {
  std::unique_ptr<ModelUsageMap> map;  // null for none, which reads as an empty map
  const ModelUsageMap& get() const;
};

struct ScannedLine {
  // As ScannedBlock's.
  ScannedLine() {}
  std::optional<std::string_view> type;
  std::string_view subtype;
  std::string_view session_id;
  std::optional<ScannedMessage> message;
  bool is_error = false;
  std::optional<WireText> result;
  std::vector<WireText> errors;
  WireUsage usage;
  double total_cost_usd = 0.0;
  ScannedModelUsage model_usage;
  std::optional<json::Raw> tool_use_result;
  // The tool use result's exit code record, when it was read as one with the line.
  std::optional<ExitCodeResult> tool_use_exit;
};

// Reads a tool block's raw input into a fresh `out` as decode_tool_input reads it when that
// succeeds; false for any input it does not take so (decode_tool_input then reads it).
bool scan_tool_input(std::string_view raw, ScannedToolInput& out);

// As decode_json_string and decode_exit_code_result read a whole text when they succeed, on a
// fast path: false for any text it does not take so (which they then read).
bool scan_json_string(std::string_view text, WireText& out);
bool scan_exit_code_result(std::string_view text, ExitCodeResult& out);

// Reads `line` into a fresh `out` on a fast path for the lines claude and grok write: true when
// the reader reads the line, and each block of its message's content list, to exactly these
// fields, and the line is valid UTF-8. False for any line it does not take (which the reader
// then reads, for its fields or its failure); `out` is unspecified then. A line known to be
// UTF-8 is not checked again.
bool scan_line(std::string_view line, ScannedLine& out, Utf8 utf8);
inline bool scan_line(std::string_view line, ScannedLine& out) {
  return scan_line(line, out, Utf8::unchecked);
}

void read_json(json::Reader& r, WireMessage& out);
void read_json(json::Reader& r, WireUsage& out);
void read_json(json::Reader& r, WireEvent& out);
void read_json(json::Reader& r, WireBlock& out);
void read_json(json::Reader& r, WireToolInput& out);
void read_json(json::Reader& r, ExitCodeResult& out);
void read_json(json::Reader& r, FileResult& out);
void read_json(json::Reader& r, Wire& out);
void read_json(json::Reader& r, TextBlock& out);
void read_json(json::Reader& r, GrokResult& out);
void read_json(json::Reader& r, ScannedModelUsage& out);

}  // namespace claude

// ---- Readers of the raw parts -----------------------------------------------------------------

Decoded<claude::WireEvent> decode_wire_event(std::string_view line);
// The exact texts of the elements of a JSON array, in order.
Decoded<std::vector<std::string_view>> decode_raw_list(std::string_view text);
Decoded<claude::WireBlock> decode_wire_block(std::string_view text);
// Never fails: an absent or unreadable input gives the empty record.
claude::WireToolInput decode_tool_input(std::optional<std::string_view> raw);
// The value of a text that is exactly one JSON string; nullopt otherwise.
std::optional<std::string> decode_json_string(std::string_view text);
// The three records a tool use result may hold, each read from a whole text.
Decoded<claude::ExitCodeResult> decode_exit_code_result(std::string_view text);
Decoded<claude::FileResult> decode_file_result(std::string_view text);
Decoded<claude::Wire> decode_wire(std::string_view text);

// The readable text of a tool result's content. Never fails.
std::string tool_result_text(std::optional<std::string_view> content, bool is_grok);
// The number after the last "Exit code " in `text`, when it is a plain 32-bit decimal.
std::optional<std::int32_t> exit_code_from_text(std::string_view text);
// The exit code a tool result reports; without evidence 0, or none for a failed result.
std::optional<std::int32_t> tool_result_exit_code(std::optional<std::string_view> tool_use_result,
                                                  std::optional<std::string_view> content,
                                                  bool is_error, bool is_grok);
// "add" or "update" as the tool use result tells, else none.
std::optional<std::string> tool_result_file_kind(std::optional<std::string_view> tool_use_result);
// The sub-agent's id a finished sub-agent tool call reports, else none.
std::optional<std::string> subagent_thread_id(std::optional<std::string_view> tool_use_result,
                                              std::optional<std::string_view> content,
                                              bool is_grok);

// ---- Stream state and line decoding -------------------------------------------------------------

// A key of the pending tools' map: a tool id, held in place up to 36 bytes (tool ids are some
// thirty), so that a new key costs no allocation of its own and a growing map moves its keys
// without reading them anywhere else.
class IdKey {
 public:
  IdKey(std::string_view text) : size_(static_cast<std::uint32_t>(text.size())) {  // NOLINT
    char* bytes = inline_;
    if (text.size() > sizeof inline_) {
      long_ = std::make_unique_for_overwrite<char[]>(text.size());
      bytes = long_.get();
    }
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  }
  IdKey(const char* text) : IdKey(std::string_view(text)) {}  // NOLINT: ids convert
  IdKey(const IdKey& other) : IdKey(std::string_view(other)) {}
  IdKey(IdKey&&) noexcept = default;
  IdKey& operator=(const IdKey& other) { return *this = IdKey(other); }
  IdKey& operator=(IdKey&&) noexcept = default;
  ~IdKey() = default;

  operator std::string_view() const { return {long_ ? long_.get() : inline_, size_}; }  // NOLINT
  friend bool operator==(const IdKey& a, const IdKey& b) {
    return std::string_view(a) == std::string_view(b);
  }

 private:
  std::unique_ptr<char[]> long_;  // an id longer than the room in place
  std::uint32_t size_;
  char inline_[36]{};
};

// Hashes a key and a view of one alike, so that a map is searched with a view of a line's text,
// with no key made for it. The ids are read eight bytes at a time, the last eight bytes of a long
// one read whole even where they overlap the ones before, and folded by multiplying, the map
// mixing the result further.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    constexpr std::uint64_t odd = 0x9e3779b97f4a7c15ull;
    std::uint64_t hash = text.size() * odd;
    const auto fold = [&](std::uint64_t word) {
      hash = (hash ^ word) * odd;
      hash ^= hash >> 29;
    };
    const auto word_at = [&](std::size_t at) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      return word;
    };
    if (text.size() < 8) {
      std::uint64_t word = 0;
      if (!text.empty()) std::memcpy(&word, text.data(), text.size());
      fold(word);
    } else {
      for (std::size_t at = 0; text.size() - at > 8; at += 8) fold(word_at(at));
      fold(word_at(text.size() - 8));
    }
    return static_cast<std::size_t>(hash);
  }
};
// Compares a key and a view of one alike.
struct SameId {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same_bytes(a, b); }
};

template <class T>
using StringMap = boost::unordered_flat_map<IdKey, T, StringHash, SameId>;

// The number of the next block of each message id, counted over the whole run (an id may come
// back after others). A run meets a new id on most lines, so the map grows for as long as the run
// lasts: its entries are small (a view of the id and the count, 24 bytes), the ids' bytes kept
// once in an arena of the counters' own, where they never move. A message's blocks come on
// consecutive lines, so the last id counted is compared first, without a lookup.
class BlockCounters {
 public:
  BlockCounters() = default;
  BlockCounters(const BlockCounters& other);
  BlockCounters(BlockCounters&& other) noexcept;
  BlockCounters& operator=(BlockCounters other) noexcept;
  ~BlockCounters() = default;

  // The number of `key`'s next block, from 0; counts it.
  std::uint64_t next(std::string_view key);
  std::size_t size() const { return counts_.size(); }
  friend bool operator==(const BlockCounters& a, const BlockCounters& b) {
    return a.counts_ == b.counts_;
  }

 private:
  // An id kept in the arena, with its hash, which fills the room the entry has anyway, so that
  // a growing map moves its entries without reading their ids. A new entry is looked up and added
  // under the caller's bytes, in one probe, and then pointed at its own copy of them: equal bytes,
  // so its place stays right.
  struct Key {
    mutable const char* data;
    std::uint32_t size;
    std::uint32_t hash;
    operator std::string_view() const { return {data, size}; }  // NOLINT: keys read as views
    friend bool operator==(const Key& a, const Key& b) { return same_bytes(a, b); }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash; }
  };
  using Counts = boost::unordered_flat_map<Key, std::uint64_t, KeyHash>;
  // `id` as a key, its bytes where they are.
  static Key key_of(std::string_view id);
  // A copy of `id`'s bytes in the arena.
  const char* kept(std::string_view id);
  // Whether `id` is the one counted last.
  bool is_last(std::string_view id) const;

  Counts counts_;
  std::unique_ptr<Arena> ids_;          // made at the first id
  Counts::value_type* last_ = nullptr;  // the entry counted last
};

// A started tool waiting for its result. One kept straight from a scanned line holds its started
// item's record, which its event keeps in the run's store already; one the reader read holds the
// item. Either reads as the item the reader makes.
class PendingTool {
 public:
  PendingTool() = default;
  PendingTool(Item item)  // NOLINT: the reader's items pend as they are
      : item_(std::make_shared<const Item>(std::move(item))) {}
  // `started`, kept in the store `store` holds (RunStore::holder).
  PendingTool(const ItemRecord* started, std::shared_ptr<const void> store)
      : started_(started), store_(std::move(store)) {}

  // The started record when it lies in `store`, whose records may point into it; else null.
  const ItemRecord* started_in(const RunStore& store) const {
    return started_ && store_.get() == &store.arena() ? started_ : nullptr;
  }
  Item item() const;
  friend bool operator==(const PendingTool& a, const PendingTool& b) {
    return a.item() == b.item();
  }

 private:
  std::shared_ptr<const Item> item_;  // for a tool the reader read
  const ItemRecord* started_ = nullptr;
  std::shared_ptr<const void> store_;  // what holds the started record
};

// The state a claude or grok run keeps from one line to the next.
struct StreamState {
  std::string last_agent_message;        // the latest assistant text block
  StringMap<PendingTool> pending_items;  // tool-use id -> started tool
  BlockCounters block_counters;
  bool is_grok = false;
  // Room for a line's events, kept from line to line so that a line allocates none; empty
  // between lines.
  std::vector<Event> line_events;
};

// A claude or grok line kept in `frame`'s store into its events (never none) or a failure text,
// read by the strict reader.
Decoded<std::vector<Event>> decode_claude_kept_line(StreamState& state, const Text& line,
                                                    const LineFrame& frame);

// Keeps the events of a claude or grok line (at least one), kept in `keeper`'s store, in
// `keeper`, and hands them out in `events` (emptied first); returns the failure, if any, and then
// keeps none. A line scan_line takes has its records made straight from the scan, texts as JSON
// wrote them; any other is read by the strict reader into events, which are then kept.
std::optional<DecodeFailure> keep_claude_line(StreamState& state, const Text& line,
                                              const LineFrame& frame, EventKeeper& keeper,
                                              std::vector<SharedEvent>& events);

// The two ways keep_claude_line keeps a line, each read back into events as a run's caller reads
// them: the strict reader's, which reads any line, and the fast path's, for a line scan_line
// took into `scanned`. Both give the same events and leave the same state.
Decoded<std::vector<Event>> decode_read_line(StreamState& state, const Text& line,
                                             const LineFrame& frame);
Decoded<std::vector<Event>> decode_scanned_line(StreamState& state,
                                                const claude::ScannedLine& scanned,
                                                const Text& line, const LineFrame& frame);

// "K_n" (or "block_n" for the empty key), n counting from 0 per key over the whole run; the
// second form writes it into `arena`.
std::string block_item_id(StreamState& state, std::string_view key);
std::string_view block_item_id(StreamState& state, std::string_view key, Arena& arena);

// The item kind a tool's name chooses (exact, case-sensitive).
ItemKind tool_item_kind(std::string_view name, bool is_grok);

}  // namespace vantrel
