// Decoding of the claude and grok agents' JSON lines into events, and the per-run decoder state.
#include "vantrel/protocol/claude_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "vantrel/json/utf8.h"
#include "vantrel/protocol/wire_text.h"
#include "vantrel/support/check.h"

namespace vantrel {
namespace claude {
namespace {

using json::Field;
using json::member;
using json::Record;

constexpr Field<WireMessage> message_fields[] = {
    {"id", member<&WireMessage::id>},
    {"content", member<&WireMessage::content>},
};
constexpr Record<WireMessage> message_record{"WireMessage", message_fields};

constexpr Field<WireUsage> usage_fields[] = {
    {"input_tokens", member<&WireUsage::input_tokens>},
    {"cache_creation_input_tokens", member<&WireUsage::cache_creation_input_tokens>},
    {"cache_read_input_tokens", member<&WireUsage::cache_read_input_tokens>},
    {"output_tokens", member<&WireUsage::output_tokens>},
};
constexpr Record<WireUsage> usage_record{"WireUsage", usage_fields};

constexpr Field<WireEvent> event_fields[] = {
    {"type", member<&WireEvent::type>},
    {"subtype", member<&WireEvent::subtype>},
    {"session_id", member<&WireEvent::session_id>},
    {"message", member<&WireEvent::message>},
    {"is_error", member<&WireEvent::is_error>},
    {"result", member<&WireEvent::result>},
    {"errors", member<&WireEvent::errors>},
    {"usage", member<&WireEvent::usage>},
    {"total_cost_usd", member<&WireEvent::total_cost_usd>},
    {"modelUsage", member<&WireEvent::model_usage>},
    {"tool_use_result", member<&WireEvent::tool_use_result>},
};
// The array form must at least hold the type, which may be null.
constexpr Record<WireEvent> event_record{"WireEvent", event_fields, 1};

constexpr Field<WireBlock> block_fields[] = {
    {"type", member<&WireBlock::type>},
    {"text", member<&WireBlock::text>},
    {"thinking", member<&WireBlock::thinking>},
    {"id", member<&WireBlock::id>},
    {"name", member<&WireBlock::name>},
    {"input", member<&WireBlock::input>},
    {"tool_use_id", member<&WireBlock::tool_use_id>},
    {"content", member<&WireBlock::content>},
    {"is_error", member<&WireBlock::is_error>},
};
constexpr Record<WireBlock> block_record{"WireBlock", block_fields};

constexpr Field<WireToolInput> tool_input_fields[] = {
    {"command", member<&WireToolInput::command>},
    {"file_path", member<&WireToolInput::file_path>},
    {"notebook_path", member<&WireToolInput::notebook_path>},
    {"target_file", member<&WireToolInput::target_file>},
    {"path", member<&WireToolInput::path>},
};
constexpr Record<WireToolInput> tool_input_record{"WireToolInput", tool_input_fields};

constexpr Field<ExitCodeResult> exit_code_fields[] = {
    {"exit_code", "exitCode", member<&ExitCodeResult::exit_code>},
};
constexpr Record<ExitCodeResult> exit_code_record{"ToolUseResult", exit_code_fields};

constexpr Field<FileResult> file_fields[] = {
    {"type", member<&FileResult::type>},
};
constexpr Record<FileResult> file_record{"ToolUseResult", file_fields};

constexpr Field<Wire> wire_fields[] = {
    {"agentId", member<&Wire::agentId>},
    {"task_id", member<&Wire::task_id>},
    {"subagent_id", member<&Wire::subagent_id>},
};
constexpr Record<Wire> wire_record{"Wire", wire_fields};

constexpr Field<TextBlock> text_block_fields[] = {
    {"type", member<&TextBlock::type>},
    {"text", member<&TextBlock::text>},
};
constexpr Record<TextBlock> text_block_record{"TextBlock", text_block_fields};

constexpr Field<GrokResult> grok_result_fields[] = {
    {"output", member<&GrokResult::output>},
    {"output_for_prompt", member<&GrokResult::output_for_prompt>},
};
constexpr Record<GrokResult> grok_result_record{"GrokResult", grok_result_fields};

}  // namespace

void read_json(json::Reader& r, WireMessage& out) { read_record(r, message_record, out); }
void read_json(json::Reader& r, WireUsage& out) { read_record(r, usage_record, out); }
void read_json(json::Reader& r, WireEvent& out) { read_record(r, event_record, out); }
void read_json(json::Reader& r, WireBlock& out) { read_record(r, block_record, out); }
void read_json(json::Reader& r, WireToolInput& out) { read_record(r, tool_input_record, out); }
void read_json(json::Reader& r, ExitCodeResult& out) { read_record(r, exit_code_record, out); }
void read_json(json::Reader& r, FileResult& out) { read_record(r, file_record, out); }
void read_json(json::Reader& r, Wire& out) { read_record(r, wire_record, out); }
void read_json(json::Reader& r, TextBlock& out) { read_record(r, text_block_record, out); }
void read_json(json::Reader& r, GrokResult& out) { read_record(r, grok_result_record, out); }
void read_json(json::Reader& r, ScannedModelUsage& out) {
  if (!out.map) out.map = std::make_unique<ModelUsageMap>();
  json::read(r, *out.map);
}

const ModelUsageMap& ScannedModelUsage::get() const {
  static const ModelUsageMap none;
  return map ? *map : none;
}

}  // namespace claude

namespace {

using claude::WireBlock;
using claude::WireEvent;

// Reads the whole text as one T, or gives the failure text.
template <class T>
Decoded<T> decode_whole(std::string_view text) {
  T out{};
  if (auto error = json::decode(text, out)) return DecodeFailure{error->text()};
  return out;
}

// Reads the whole text as one T where a failure only means "no such evidence".
template <class T>
std::optional<T> try_decode(std::string_view text) {
  T out{};
  if (json::decode(text, out)) return std::nullopt;
  return out;
}

// The value of a decode whose failure only means "no such evidence".
template <class T>
std::optional<T> value_of(Decoded<T> decoded) {
  if (auto* value = std::get_if<T>(&decoded)) return std::move(*value);
  return std::nullopt;
}

std::optional<std::string_view> view_of(const std::optional<json::Raw>& raw) {
  if (!raw) return std::nullopt;
  return raw->text;
}

std::string_view agent_word(bool is_grok) { return is_grok ? "grok" : "claude"; }

// The first byte of `text` past JSON white space, which tells what kind of value it can hold;
// '\0' when there is none.
char first_byte_past_space(std::string_view text) {
  // A loop of its own: find_first_not_of looks each byte up in the set through a call.
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  return '\0';
}

// A text field's value as either reading holds it: an owned string or a word as it stands, a
// scanned text unescaped into `scratch` when it holds escapes.
std::string_view value_of_text(std::string_view text, std::string&) { return text; }
std::string_view value_of_text(const WireText& text, std::string& scratch) {
  return json::string_contents(text.source, text.escaped, scratch);
}

}  // namespace

// ---- Readers of the raw parts -----------------------------------------------------------------

Decoded<WireEvent> decode_wire_event(std::string_view line) {
  return decode_whole<WireEvent>(line);
}

Decoded<std::vector<std::string_view>> decode_raw_list(std::string_view text) {
  std::vector<std::string_view> elements;
  json::Reader r(text);
  if (r.begin_array("a sequence"))
    while (r.next_element()) elements.push_back(r.raw().text);
  if (!r.finish()) return DecodeFailure{r.error().text()};
  return elements;
}

Decoded<WireBlock> decode_wire_block(std::string_view text) {
  return decode_whole<WireBlock>(text);
}

claude::WireToolInput decode_tool_input(std::optional<std::string_view> raw) {
  if (!raw) return {};
  return try_decode<claude::WireToolInput>(*raw).value_or(claude::WireToolInput{});
}

std::optional<std::string> decode_json_string(std::string_view text) {
  // Most texts asked are objects: only a text that starts as a string can be one.
  if (first_byte_past_space(text) != '"') return std::nullopt;
  return try_decode<std::string>(text);
}

Decoded<claude::ExitCodeResult> decode_exit_code_result(std::string_view text) {
  return decode_whole<claude::ExitCodeResult>(text);
}

Decoded<claude::FileResult> decode_file_result(std::string_view text) {
  return decode_whole<claude::FileResult>(text);
}

Decoded<claude::Wire> decode_wire(std::string_view text) {
  return decode_whole<claude::Wire>(text);
}

namespace {

// The readable text of a grok result whose content is the JSON string `text`: the output its
// record holds, when it holds one.
std::string grok_result_text(std::string text) {
  auto grok = try_decode<claude::GrokResult>(text);
  if (!grok) return text;
  if (!grok->output.empty())
    return utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(grok->output.data()), grok->output.size()));
  if (!grok->output_for_prompt.empty()) return std::move(grok->output_for_prompt);
  return text;
}

}  // namespace

std::string tool_result_text(std::optional<std::string_view> content, bool is_grok) {
  if (!content) return {};
  if (auto text = decode_json_string(*content))
    return is_grok ? grok_result_text(std::move(*text)) : std::move(*text);
  auto blocks = try_decode<std::vector<claude::TextBlock>>(*content);
  std::string joined;
  if (!blocks) return joined;
  bool first = true;
  for (const claude::TextBlock& block : *blocks) {
    if (block.type != "text" || block.text.empty()) continue;
    if (!first) joined += '\n';
    joined += block.text;
    first = false;
  }
  return joined;
}

namespace {

// Where the last `marker` in `text` starts, or npos: found backwards by its first byte, which is
// rare in a tool's output, so that most of the output is passed over by memrchr.
std::size_t last_of(std::string_view text, std::string_view marker) {
  for (std::size_t end = text.size(); end >= marker.size();) {
    const void* found = memrchr(text.data(), marker[0], end - marker.size() + 1);
    if (!found) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (text.substr(at, marker.size()) == marker) return at;
    end = at + marker.size() - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::int32_t> exit_code_from_text(std::string_view text) {
  constexpr std::string_view marker = "Exit code ";
  const std::size_t at = last_of(text, marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && (rest[n] == '-' || (rest[n] >= '0' && rest[n] <= '9'))) ++n;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  if (ec != std::errc() || end != rest.data() + n) return std::nullopt;
  return value;
}

namespace {

// The exit code record of a whole text, or none where it does not read: on the fast path when
// it takes the text.
std::optional<claude::ExitCodeResult> read_exit_code_result(std::string_view text) {
  claude::ExitCodeResult scanned;
  if (claude::scan_exit_code_result(text, scanned)) return scanned;
  return value_of(decode_exit_code_result(text));
}

// A tool use result as its exit code is looked for: its text, and its exit code record when the
// line's scan read it already.
struct ToolUseResult {
  std::optional<std::string_view> text;
  std::optional<claude::ExitCodeResult> exit_record;
};

// The exit code of a tool result; `grok_string` is the value of a grok result's content that is
// a JSON string, which may hold an exit code record as JSON, and `readable_code` gives the code
// the result's readable text (`tool_result_text` of its content) names, asked only when nothing
// before tells.
template <class ReadableCode>
std::optional<std::int32_t> tool_exit_code(const ToolUseResult& tool_use_result,
                                           std::optional<std::string_view> grok_string,
                                           bool is_error, ReadableCode&& readable_code) {
  if (const auto& text = tool_use_result.text) {
    auto result =
        tool_use_result.exit_record ? tool_use_result.exit_record : read_exit_code_result(*text);
    if (result && result->exit_code) return result->exit_code;
    if (auto string = decode_json_string(*text))
      if (auto code = exit_code_from_text(*string)) return code;
  }
  if (grok_string) {
    auto result = value_of(decode_exit_code_result(*grok_string));
    if (result && result->exit_code) return result->exit_code;
  }
  if (auto code = readable_code()) return code;
  if (is_error) return std::nullopt;
  return 0;
}

// The value of a grok result's content that is a JSON string; none for claude's.
std::optional<std::string> grok_string_of(std::optional<std::string_view> content, bool is_grok) {
  if (!is_grok || !content) return std::nullopt;
  return decode_json_string(*content);
}

// Whether a text may read as a record: the reader refuses any but an object or, in the array form,
// a list at its first byte past white space.
bool may_read_as_record(std::string_view text) {
  const char first = first_byte_past_space(text);
  return first == '{' || first == '[';
}

// The same for the value of a JSON string, told by its source when that starts with a byte that
// stands for itself.
bool may_read_as_record(const WireText& text) {
  const std::string_view source = text.source;
  if (!source.empty() && source[0] != '\\' && source[0] != ' ')
    return source[0] == '{' || source[0] == '[';
  std::string scratch;
  return may_read_as_record(value_of_text(text, scratch));
}

// The exit code a readable text already known names.
auto code_in(std::string_view readable) {
  return [readable] { return exit_code_from_text(readable); };
}

// The exit code a string names, read from its source as JSON wrote it where its escapes cannot
// change what is read: escapes other than "\u" make no letter, digit, sign or space.
auto code_in(const WireText& text) {
  return [&text]() -> std::optional<std::int32_t> {
    if (!text.escaped || text.source.find("\\u") == std::string_view::npos)
      return exit_code_from_text(text.source);
    std::string scratch;
    return exit_code_from_text(value_of_text(text, scratch));
  };
}

}  // namespace

std::optional<std::int32_t> tool_result_exit_code(std::optional<std::string_view> tool_use_result,
                                                  std::optional<std::string_view> content,
                                                  bool is_error, bool is_grok) {
  return tool_exit_code({tool_use_result, std::nullopt}, grok_string_of(content, is_grok), is_error,
                        code_in(tool_result_text(content, is_grok)));
}

std::optional<std::string> tool_result_file_kind(std::optional<std::string_view> tool_use_result) {
  if (!tool_use_result) return std::nullopt;
  auto result = value_of(decode_file_result(*tool_use_result));
  if (!result) return std::nullopt;
  if (result->type == "create") return "add";
  if (result->type == "update") return "update";
  return std::nullopt;
}

std::optional<std::string> subagent_thread_id(std::optional<std::string_view> tool_use_result,
                                              std::optional<std::string_view> content,
                                              bool is_grok) {
  std::optional<claude::Wire> wire;
  if (tool_use_result) {
    wire = value_of(decode_wire(*tool_use_result));
  } else if (is_grok && content) {
    if (auto text = decode_json_string(*content)) wire = value_of(decode_wire(*text));
  }
  if (!wire) return std::nullopt;
  for (std::string* id : {&wire->agentId, &wire->task_id, &wire->subagent_id})
    if (!id->empty()) return std::move(*id);
  return std::nullopt;
}

// ---- Stream state and line decoding -------------------------------------------------------------

namespace {

// A block's id, "K_n": its key (or "block" for the empty key) and its number.
struct BlockId {
  std::string_view name;
  std::uint64_t number;
  std::size_t digit_count;

  std::size_t size() const { return name.size() + 1 + digit_count; }
  // Writes the id into `out`, which has room for size() bytes: the number's digits straight
  // where they go.
  void write(char* out) const {
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = '_';
    std::to_chars(out + name.size() + 1, out + size(), number);
  }
};

// The id of `key`'s next block, counted.
BlockId next_block_id(StreamState& state, std::string_view key) {
  BlockId id;
  id.name = key.empty() ? std::string_view("block") : key;
  id.number = state.block_counters.next(key);
  id.digit_count = 1;
  for (std::uint64_t rest = id.number; rest >= 10; rest /= 10) ++id.digit_count;
  return id;
}

}  // namespace

BlockCounters::BlockCounters(const BlockCounters& other) {
  counts_.reserve(other.counts_.size());
  for (const auto& [key, count] : other.counts_)
    counts_.emplace(Key{kept(key), key.size, key.hash}, count);
}

BlockCounters::BlockCounters(BlockCounters&& other) noexcept
    : counts_(std::move(other.counts_)),
      ids_(std::move(other.ids_)),
      last_(std::exchange(other.last_, nullptr)) {
  // A moved map keeps its entries where they were, so the last one is still this one's.
  other.counts_.clear();
}

BlockCounters& BlockCounters::operator=(BlockCounters other) noexcept {
  counts_.swap(other.counts_);
  ids_.swap(other.ids_);
  std::swap(last_, other.last_);
  return *this;
}

BlockCounters::Key BlockCounters::key_of(std::string_view id) {
  check(id.size() <= std::numeric_limits<std::uint32_t>::max(), "block key over 4 GiB");
  const std::uint64_t hash = StringHash{}(id);
  return Key{id.data(), static_cast<std::uint32_t>(id.size()),
             static_cast<std::uint32_t>(hash ^ (hash >> 32))};
}

const char* BlockCounters::kept(std::string_view id) {
  if (!ids_) ids_ = std::make_unique<Arena>();
  return ids_->copy(id).data();
}

bool BlockCounters::is_last(std::string_view id) const {
  if (!last_ || last_->first.size != id.size()) return false;
  // Ids that differ mostly differ in their last bytes (a message's number): those are compared
  // in place first.
  if (id.size() >= 8) {
    std::uint64_t last_word, id_word;
    std::memcpy(&last_word, last_->first.data + id.size() - 8, 8);
    std::memcpy(&id_word, id.data() + id.size() - 8, 8);
    if (last_word != id_word) return false;
  }
  return same_bytes(last_->first, id);
}

std::uint64_t BlockCounters::next(std::string_view key) {
  if (is_last(key)) return last_->second++;
  const auto [entry, added] = counts_.try_emplace(key_of(key), 0);
  if (added) entry->first.data = kept(key);
  last_ = &*entry;
  return last_->second++;
}

Item PendingTool::item() const {
  if (started_) return item_of(std::shared_ptr<const ItemRecord>(store_, started_));
  return item_ ? *item_ : Item{};
}

std::string block_item_id(StreamState& state, std::string_view key) {
  const BlockId id = next_block_id(state, key);
  std::string text(id.size(), '\0');
  id.write(text.data());
  return text;
}

std::string_view block_item_id(StreamState& state, std::string_view key, Arena& arena) {
  const BlockId id = next_block_id(state, key);
  auto* at = static_cast<char*>(arena.allocate(id.size(), 1));
  id.write(at);
  return {at, id.size()};
}

namespace {

// A copy of the base event under another type, with no type-specific data, made in place at
// the end of `events`; it shares the line. The reference lasts until `events` grows again.
Event& add_retyped(std::vector<Event>& events, const Event& base, EventType::Kind kind) {
  Event& event = events.emplace_back();
  event.type = kind;
  event.run_id = base.run_id;
  event.thread_id = base.thread_id;
  event.raw = base.raw;
  event.received_at = base.received_at;
  return event;
}

// A copy of `base` as item.completed carrying `item`, added to `events`.
void add_item_completed(std::vector<Event>& events, const Event& base, Item item) {
  add_retyped(events, base, EventType::ItemCompleted).item = std::move(item);
}

struct ToolName {
  std::string_view name;
  ItemKind::Kind kind;
};

constexpr ToolName tool_names[] = {
    {"Bash", ItemKind::CommandExecution},
    {"run_terminal_command", ItemKind::CommandExecution},
    {"Edit", ItemKind::FileChange},
    {"MultiEdit", ItemKind::FileChange},
    {"NotebookEdit", ItemKind::FileChange},
    {"Write", ItemKind::FileChange},
    {"write", ItemKind::FileChange},
    {"search_replace", ItemKind::FileChange},
    {"Task", ItemKind::CollabToolCall},
    {"Agent", ItemKind::CollabToolCall},
    {"spawn_subagent", ItemKind::CollabToolCall},
    {"TodoWrite", ItemKind::PlanUpdate},
    {"todo_write", ItemKind::PlanUpdate},
    {"WebSearch", ItemKind::WebSearch},
    {"web_search", ItemKind::WebSearch},
    {"web_fetch", ItemKind::WebSearch},
};

}  // namespace

namespace {

// The kind tool_item_kind gives, as its number.
ItemKind::Kind tool_kind(std::string_view name, bool is_grok) {
  for (const ToolName& row : tool_names)
    if (same_bytes(row.name, name)) return row.kind;
  if (is_grok && name == "use_tool") return ItemKind::McpToolCall;
  if (name.starts_with("mcp__")) return ItemKind::McpToolCall;
  return ItemKind::ToolCall;
}

}  // namespace

ItemKind tool_item_kind(std::string_view name, bool is_grok) { return tool_kind(name, is_grok); }

namespace {

// Where a line's item texts go: parts of the line's kept raw text, or copies in the run's store.
struct LineTexts {
  const Text& line;
  const RunStore& store;
  // A part of the line when `text` lies in it (a word of a scanned line), else a copy.
  Text part(std::string_view text) const { return text_in(line, text, store); }
  // A scanned text: a part of the line, or its unescaped text kept.
  Text part(const WireText& text) const { return kept_text(text, line, store); }
};

Item finished_item(const LineTexts& texts, std::string_view id, ItemKind::Kind kind, Text text,
                   std::string_view raw) {
  Item item;
  item.id = texts.part(id);
  item.kind = kind;
  item.status = "completed";
  item.text = std::move(text);
  item.raw = texts.part(raw);
  return item;
}

// The texts of a tool's input that name its command or its file, as decode_tool_input reads
// them: on the fast path, parts of the line where they hold no escapes.
struct ToolInputTexts {
  Text command;
  Text file_path;
  Text notebook_path;
  Text target_file;
  Text path;
};

template <class Input>
ToolInputTexts texts_of_input(const LineTexts& texts, const Input& input) {
  return {texts.part(input.command), texts.part(input.file_path), texts.part(input.notebook_path),
          texts.part(input.target_file), texts.part(input.path)};
}

// What `take` gives of the input of a block the reader read, read on the fast path when it
// takes it.
template <class Take>
auto with_tool_input(const WireBlock& block, Take&& take) {
  claude::ScannedToolInput scanned;
  if (block.input && claude::scan_tool_input(block.input->text, scanned)) return take(scanned);
  return take(decode_tool_input(view_of(block.input)));
}

// As above for a scanned block, its input read with the line where it could be.
template <class Take>
auto with_tool_input(const claude::ScannedBlock& block, Take&& take) {
  if (block.input_fields) return take(*block.input_fields);
  return take(decode_tool_input(view_of(block.input)));
}

// The started item of a tool block, also kept as pending until its result arrives. Only the
// kinds that name a command or a file read the tool's input.
template <class Block>
Item started_tool_item(const LineTexts& texts, const Block& block, std::string_view raw,
                       bool is_grok) {
  Item item;
  item.id = texts.part(block.id);
  item.kind = tool_item_kind(block.name, is_grok);
  item.status = "in_progress";
  item.raw = texts.part(raw);
  switch (item.kind.kind) {
    case ItemKind::CommandExecution:
      item.command =
          with_tool_input(block, [&](const auto& input) { return texts.part(input.command); });
      break;
    case ItemKind::FileChange: {
      ToolInputTexts input =
          with_tool_input(block, [&](const auto& input) { return texts_of_input(texts, input); });
      Text* path = &input.path;
      for (Text* candidate : {&input.file_path, &input.notebook_path, &input.target_file})
        if (!candidate->empty()) {
          path = candidate;
          break;
        }
      const bool adds = block.name == "Write" || block.name == "write";
      item.changes.push_back(FileChange{std::move(*path), adds ? "add" : "update"});
      break;
    }
    case ItemKind::CollabToolCall: item.tool = texts.part(block.name); break;
    default: break;
  }
  return item;
}

// The pending item of `tool_use_id`, moved out of the state into a new item.completed event at
// the end of `events`, to be completed there; null when none is pending. The pointer lasts until
// `events` grows again.
Item* complete_pending(StreamState& state, std::vector<Event>& events, const Event& base,
                       std::string_view tool_use_id) {
  auto found = state.pending_items.find(tool_use_id);
  if (found == state.pending_items.end()) return nullptr;
  Item& item = add_retyped(events, base, EventType::ItemCompleted).item;
  item = found->second.item();
  state.pending_items.erase(found);
  return &item;
}

// The readable text of a tool result's content, as tool_result_text gives it: for claude's
// content that is one JSON string, that string as JSON wrote it, a part of the line.
Text result_text(const LineTexts& texts, std::optional<std::string_view> content, bool is_grok) {
  WireText string;
  if (content && !is_grok && claude::scan_json_string(*content, string)) return texts.part(string);
  return texts.part(tool_result_text(content, is_grok));
}

// The parts common to every tool result: its raw block, output and status.
void complete_with_result(const LineTexts& texts, Item& item, const WireBlock& block,
                          std::string_view raw, bool is_grok) {
  item.raw = texts.part(raw);
  item.aggregated_output = result_text(texts, view_of(block.content), is_grok);
  item.status = block.is_error ? "failed" : "completed";
}

// Hands each block of a read line's content list, read now, with its source to `each`; the
// failure of the first block that does not read. None when the message has no content list.
template <class Each>
std::optional<DecodeFailure> for_each_block(const WireEvent& wire, Each&& each) {
  if (!wire.message || !wire.message->content) return std::nullopt;
  auto list = decode_raw_list(wire.message->content->text);
  auto* blocks = std::get_if<std::vector<std::string_view>>(&list);
  if (!blocks) return std::nullopt;
  for (std::string_view raw : *blocks) {
    Decoded<WireBlock> decoded = decode_wire_block(raw);
    if (auto* failure = std::get_if<DecodeFailure>(&decoded)) return std::move(*failure);
    each(std::get<WireBlock>(decoded), raw);
  }
  return std::nullopt;
}

// As above for a scanned line, whose blocks were read with it.
template <class Each>
std::optional<DecodeFailure> for_each_block(const claude::ScannedLine& wire, Each&& each) {
  if (!wire.message) return std::nullopt;
  for (const claude::ScannedBlock& block : wire.message->blocks) each(block, block.raw);
  return std::nullopt;
}

std::optional<DecodeFailure> user_tool_results(StreamState& state, const Event& base,
                                               const WireEvent& wire, const RunStore& store,
                                               std::vector<Event>& events) {
  const LineTexts texts{base.raw, store};
  auto failure = for_each_block(wire, [&](const WireBlock& block, std::string_view raw) {
    if (block.type != "tool_result") return;
    Item* item = complete_pending(state, events, base, block.tool_use_id);
    if (!item) return;
    complete_with_result(texts, *item, block, raw, state.is_grok);
    const auto tool_use_result = view_of(wire.tool_use_result);
    switch (item->kind.kind) {
      case ItemKind::CommandExecution:
        item->exit_code = tool_exit_code({tool_use_result, std::nullopt},
                                         grok_string_of(view_of(block.content), state.is_grok),
                                         block.is_error, code_in(item->aggregated_output.view()));
        break;
      case ItemKind::FileChange:
        if (!item->changes.empty() && tool_use_result)
          if (auto kind = tool_result_file_kind(tool_use_result))
            item->changes.front().kind = std::move(*kind);
        break;
      case ItemKind::CollabToolCall:
        if (auto id = subagent_thread_id(tool_use_result, view_of(block.content), state.is_grok))
          item->receiver_thread_ids = {std::move(*id)};
        break;
      default: break;
    }
  });
  return failure;
}

const ModelUsageMap& model_usage_of(const WireEvent& wire) { return wire.model_usage; }
const ModelUsageMap& model_usage_of(const claude::ScannedLine& wire) {
  return wire.model_usage.get();
}

template <class Wire>
Usage result_usage(const Wire& wire) {
  Usage usage;
  usage.input_tokens = wire.usage.input_tokens;
  usage.cache_creation_input_tokens = wire.usage.cache_creation_input_tokens;
  usage.cached_input_tokens = wire.usage.cache_read_input_tokens;
  usage.output_tokens = wire.usage.output_tokens;
  usage.total_cost_usd = wire.total_cost_usd;
  const ModelUsageMap& model_usage = model_usage_of(wire);
  usage.model_usage = model_usage;
  std::int64_t total = 0;
  if (model_usage.empty()) {
    for (std::int64_t count : {usage.input_tokens, usage.output_tokens, usage.cached_input_tokens,
                               usage.cache_creation_input_tokens})
      total = wrapping_add(total, count);
  } else {
    for (const auto& [model, m] : model_usage)
      for (std::int64_t count : {m.input_tokens, m.output_tokens, m.cache_read_input_tokens,
                                 m.cache_creation_input_tokens})
        total = wrapping_add(total, count);
  }
  usage.total_tokens = total;
  return usage;
}

template <class Wire>
std::string failure_message(const StreamState& state, const Wire& wire) {
  std::string scratch;
  if (wire.result && !value_of_text(*wire.result, scratch).empty())
    return std::string(value_of_text(*wire.result, scratch));
  if (!wire.errors.empty()) {
    std::string joined;
    for (const auto& error : wire.errors) {
      if (&error != &wire.errors.front()) joined += "; ";
      joined += value_of_text(error, scratch);
    }
    return joined;
  }
  return std::string(agent_word(state.is_grok)) + " run failed";
}

// The events of a "result" line: turn.failed, or turn.completed preceded by the result text as
// an agent message when it differs from the last one.
void claude_result_outcome(const StreamState& state, const Event& base, const WireEvent& wire,
                           const RunStore& store, std::vector<Event>& events) {
  if (wire.is_error) {
    Event& failed = add_retyped(events, base, EventType::TurnFailed);
    failed.usage = result_usage(wire);
    failed.message = store.keep(failure_message(state, wire));
    failed.raw_error = base.raw;
    return;
  }
  std::string scratch;
  const std::string_view result = wire.result ? value_of_text(*wire.result, scratch) : "";
  if (!result.empty() && result != state.last_agent_message) {
    const LineTexts texts{base.raw, store};
    add_item_completed(
        events, base,
        finished_item(texts, "result", ItemKind::AgentMessage, texts.part(*wire.result), base.raw));
  }
  add_retyped(events, base, EventType::TurnCompleted).usage = result_usage(wire);
}

// The item events of an assistant line's blocks, in order (possibly none), or a failure text.
std::optional<DecodeFailure> claude_message_items(StreamState& state, const Event& base,
                                                  const WireEvent& wire, const RunStore& store,
                                                  std::vector<Event>& events) {
  const LineTexts texts{base.raw, store};
  const std::string_view key = wire.message ? std::string_view(wire.message->id) : "";
  std::string scratch;
  auto failure = for_each_block(wire, [&](const WireBlock& block, std::string_view raw) {
    if (block.type == "text") {
      state.last_agent_message = value_of_text(block.text, scratch);
      add_item_completed(events, base,
                         finished_item(texts, block_item_id(state, key), ItemKind::AgentMessage,
                                       texts.part(block.text), raw));
    } else if (block.type == "thinking") {
      add_item_completed(events, base,
                         finished_item(texts, block_item_id(state, key), ItemKind::Reasoning,
                                       texts.part(block.thinking), raw));
    } else if (block.type == "tool_use" || block.type == "server_tool_use") {
      Item item = started_tool_item(texts, block, raw, state.is_grok);
      state.pending_items.insert_or_assign(IdKey(block.id), item);
      add_retyped(events, base, EventType::ItemStarted).item = std::move(item);
    } else if (block.type == "web_search_tool_result") {
      Item* item = complete_pending(state, events, base, block.tool_use_id);
      if (!item) return;
      complete_with_result(texts, *item, block, raw, state.is_grok);
    }
  });
  return failure;
}

// The events of a line the reader read whole, into `events` (emptied first).
std::optional<DecodeFailure> line_events(StreamState& state, const WireEvent& wire,
                                         const Text& line, const LineFrame& frame,
                                         std::vector<Event>& events) {
  events.clear();
  if (!wire.type) return DecodeFailure{"missing event type"};

  const RunStore& store = *frame.store;
  Event base;
  base.type.other = *wire.type;  // every line's base event is Other, whatever its word
  base.run_id = frame.run_id;
  // Most lines name the thread already known: that text is shared, not kept again.
  if (wire.session_id.empty() || same_bytes(wire.session_id, frame.thread_id.view()))
    base.thread_id = frame.thread_id;
  else
    base.thread_id = store.keep(wire.session_id);
  // Every event of the line shares the one kept line; a run's line is UTF-8, checked as read.
  base.raw =
      frame.utf8 == Utf8::checked || is_valid_utf8(line) ? line : store.keep(utf8_lossy(line));
  base.received_at = frame.received_at;

  const std::string_view type = *wire.type;
  if (type == "system") {
    if (wire.subtype == "init") {
      Event& started = add_retyped(events, base, EventType::ThreadStarted);
      if (!wire.session_id.empty()) started.started_thread_id = base.thread_id;
      add_retyped(events, base, EventType::TurnStarted);
    }
  } else if (type == "assistant" || type == "user") {
    auto failure = type == "assistant" ? claude_message_items(state, base, wire, store, events)
                                       : user_tool_results(state, base, wire, store, events);
    if (failure) return failure;
  } else if (type == "result") {
    claude_result_outcome(state, base, wire, store, events);
  }
  if (events.empty()) events.push_back(std::move(base));
  return std::nullopt;
}

std::optional<DecodeFailure> read_line_into(StreamState& state, const Text& line,
                                            const LineFrame& frame, std::vector<Event>& events) {
  Decoded<WireEvent> decoded = decode_wire_event(line);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) return std::move(*failure);
  return line_events(state, std::get<WireEvent>(decoded), line, frame, events);
}

// The events a reading gave, or its failure.
Decoded<std::vector<Event>> events_or(std::optional<DecodeFailure> failure,
                                      std::vector<Event> events) {
  if (failure) return std::move(*failure);
  return events;
}

// ---- A scanned line kept straight as records ----------------------------------------------------

// Whether `text` is `word`: its length, then its bytes, compared in place, the word's length
// being known here.
template <std::size_t N>
bool is_word(std::string_view text, const char (&word)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// Where the texts of a scanned line's records go: views into the kept line where they lie in it
// (strings as JSON wrote them, unescaped when read), else copies in the store.
class RecordTexts {
 public:
  RecordTexts(const Text& line, Arena& arena)
      : line_(line.view()), arena_(arena), line_kept_(line.storage() == &arena) {}
  Arena& arena() const { return arena_; }
  std::string_view part(std::string_view text) const {
    return line_kept_ && lies_within(text, line_) ? text : arena_.copy(text);
  }
  void set(ItemParts& parts, ItemText which, const WireText& text) const {
    parts.set(which, part(text.source), text.escaped);
  }
  // The value of a scanned text, unescaped into the store when it holds escapes.
  std::string_view value(const WireText& text) const {
    if (!text.escaped) return part(text.source);
    std::string scratch;
    return arena_.copy(json::string_contents(text.source, true, scratch));
  }
  std::string_view value(const std::string& text) const { return arena_.copy(text); }

 private:
  std::string_view line_;
  Arena& arena_;
  bool line_kept_;
};

// A scanned line's events as they are kept: each a retyping of the line's base event.
class LineRecords {
 public:
  LineRecords(StreamState& state, const claude::ScannedLine& wire, const Text& line,
              const LineFrame& frame, EventKeeper& keeper, std::vector<SharedEvent>& events)
      : state(state),
        wire(wire),
        line(line),
        texts(line, keeper.store().arena()),
        keeper_(keeper),
        events_(events) {
    base_.type = EventType::Other;
    base_.run_id = frame.run_id.view();
    base_.run_id_in_store = frame.run_id.storage() == &texts.arena();
    // Most lines name the thread already known.
    base_.thread_id = wire.session_id.empty() || same_bytes(wire.session_id, frame.thread_id.view())
                          ? frame.thread_id.view()
                          : wire.session_id;
    base_.raw = texts.part(line.view());
    base_.received_at = frame.received_at;
  }

  StreamState& state;
  const claude::ScannedLine& wire;
  const Text& line;
  const RecordTexts texts;

  EventParts retyped(EventType::Kind kind) const {
    EventParts parts = base_;
    parts.type = kind;
    return parts;
  }
  // The store the records go into.
  RunStore& kept_in() const { return keeper_.store(); }
  void keep(const EventParts& parts) { keeper_.keep_into(parts, events_); }
  // Kept as the base event retyped in place, which carries nothing else: most lines keep one
  // item, and their base is not copied for it.
  void keep_item(EventType::Kind kind, const ItemRecord* item) {
    base_.type = kind;
    base_.item = item;
    keep(base_);
    base_.item = nullptr;
  }
  // The base event itself, under the line's own type, for a line that made no other.
  void keep_base_if_none() {
    if (!events_.empty()) return;
    base_.type = EventType::Other;
    base_.other_type = texts.part(*wire.type);
    keep(base_);
  }

 private:
  EventKeeper& keeper_;
  std::vector<SharedEvent>& events_;
  EventParts base_;
};

// Inlined: the one record of a text or thinking line.
[[gnu::always_inline]] inline const ItemRecord* finished_record(const RecordTexts& texts,
                                                                std::string_view id,
                                                                ItemKind::Kind kind,
                                                                const WireText& text,
                                                                std::string_view raw) {
  ItemParts parts;
  parts.kind = kind;
  parts.set(ItemText::Id, id);
  parts.set_status_word("completed");
  texts.set(parts, ItemText::Text, text);
  parts.set(ItemText::Raw, texts.part(raw));
  return ItemRecord::make(parts, texts.arena());
}

// The texts of a tool's input that a started record carries, as started_tool_item reads them:
// the command as JSON wrote it, the first path given unescaped (a change keeps its path so).
template <class Input>
void set_tool_input(const RecordTexts& texts, ItemParts& parts, FileChangeRecord& change,
                    const Input& input) {
  if (parts.kind == ItemKind::CommandExecution) {
    if constexpr (std::is_same_v<Input, claude::ScannedToolInput>)
      texts.set(parts, ItemText::Command, input.command);
    else
      parts.set(ItemText::Command, texts.value(input.command));
    return;
  }
  for (const auto* path : {&input.file_path, &input.notebook_path, &input.target_file})
    if (!path->empty()) {
      change.path = texts.value(*path);
      return;
    }
  if (!input.path.empty()) change.path = texts.value(input.path);
}

// A tool block: its started item kept, and held as pending until its result arrives, as its
// record.
void keep_started_tool(LineRecords& r, const claude::ScannedBlock& block) {
  ItemParts parts;
  parts.kind = tool_kind(block.name, r.state.is_grok);
  parts.set(ItemText::Id, r.texts.part(block.id));
  parts.set_status_word("in_progress");
  parts.set(ItemText::Raw, r.texts.part(block.raw));
  FileChangeRecord change;
  if (parts.kind == ItemKind::CommandExecution || parts.kind == ItemKind::FileChange)
    with_tool_input(block,
                    [&](const auto& input) { set_tool_input(r.texts, parts, change, input); });
  if (parts.kind == ItemKind::FileChange) {
    change.kind = is_word(block.name, "Write") || is_word(block.name, "write") ? "add" : "update";
    parts.changes = {&change, 1};
  } else if (parts.kind == ItemKind::CollabToolCall) {
    parts.set(ItemText::Tool, r.texts.part(block.name));
  }
  const ItemRecord* started = ItemRecord::make(parts, r.texts.arena());
  r.keep_item(EventType::ItemStarted, started);
  r.state.pending_items.insert_or_assign(IdKey(block.id),
                                         PendingTool(started, r.kept_in().holder()));
}

// A tool's result: the pending item of its tool completed with the result's raw block, output
// and status, and, for a user line's result, what the tool use result tells of its kind. None
// when no tool is pending under its id.
void keep_tool_result(LineRecords& r, const claude::ScannedBlock& block, bool from_user) {
  auto found = r.state.pending_items.find(block.tool_use_id);
  if (found == r.state.pending_items.end()) return;
  // Its parts are views into the store, or literals: the pending tool is let go once they are
  // taken.
  const PendingTool& pending = found->second;
  const bool is_grok = r.state.is_grok;
  Arena& arena = r.texts.arena();
  std::vector<FileChangeRecord> changes;
  std::vector<std::string_view> receivers;
  const ItemRecord* started = pending.started_in(r.kept_in());
  ItemParts parts = started ? started->parts()
                            : ItemRecord::kept_parts(pending.item(), arena, changes, receivers);
  // The texts set anew are set whole, with their own escapes.
  parts.escaped &= static_cast<std::uint16_t>(
      ~(item_text_bit(ItemText::Raw) | item_text_bit(ItemText::AggregatedOutput)));
  parts.set(ItemText::Raw, r.texts.part(block.raw));
  parts.set_status_word(block.is_error ? "failed" : "completed");
  // An output that is one JSON string is kept as JSON wrote it; for grok, only when that string
  // holds no record.
  const auto content = view_of(block.content);
  const bool as_written =
      block.content_text && (!is_grok || !may_read_as_record(*block.content_text));
  // A grok content that is a JSON string is unescaped once, for its text and its exit code.
  std::optional<std::string> grok_string;
  std::string readable;
  if (as_written) {
    r.texts.set(parts, ItemText::AggregatedOutput, *block.content_text);
  } else {
    if (is_grok && block.content_text) {
      std::string scratch;
      grok_string.emplace(value_of_text(*block.content_text, scratch));
      readable = grok_result_text(*grok_string);
    } else {
      readable = tool_result_text(content, is_grok);
    }
    parts.set(ItemText::AggregatedOutput, arena.copy(readable));
  }
  const auto tool_use_result = view_of(r.wire.tool_use_result);
  if (from_user) switch (parts.kind) {
      case ItemKind::CommandExecution: {
        const ToolUseResult result{tool_use_result, r.wire.tool_use_exit};
        parts.exit_code = as_written ? tool_exit_code(result, std::nullopt, block.is_error,
                                                      code_in(*block.content_text))
                                     : tool_exit_code(result, grok_string, block.is_error,
                                                      code_in(std::string_view(readable)));
        break;
      }
      case ItemKind::FileChange:
        if (!parts.changes.empty() && tool_use_result)
          if (auto kind = tool_result_file_kind(tool_use_result)) {
            // A started record's changes are its own: the completed one gets a copy.
            if (parts.changes.data() != changes.data()) {
              changes.assign(parts.changes.begin(), parts.changes.end());
              parts.changes = changes;
            }
            changes.front().kind = arena.copy(*kind);
          }
        break;
      case ItemKind::CollabToolCall:
        if (auto id = subagent_thread_id(tool_use_result, content, is_grok)) {
          receivers.assign(1, arena.copy(*id));
          parts.receiver_thread_ids = receivers;
        }
        break;
      default: break;
    }
  r.state.pending_items.erase(found);
  r.keep_item(EventType::ItemCompleted, ItemRecord::make(parts, arena));
}

void keep_message_items(LineRecords& r) {
  const std::string_view key = r.wire.message ? r.wire.message->id : "";
  for_each_block(r.wire, [&](const claude::ScannedBlock& block, std::string_view raw) {
    if (is_word(block.type, "text")) {
      std::string scratch;
      r.state.last_agent_message = value_of_text(block.text, scratch);
      r.keep_item(EventType::ItemCompleted,
                  finished_record(r.texts, block_item_id(r.state, key, r.texts.arena()),
                                  ItemKind::AgentMessage, block.text, raw));
    } else if (is_word(block.type, "thinking")) {
      r.keep_item(EventType::ItemCompleted,
                  finished_record(r.texts, block_item_id(r.state, key, r.texts.arena()),
                                  ItemKind::Reasoning, block.thinking, raw));
    } else if (is_word(block.type, "tool_use") || is_word(block.type, "server_tool_use")) {
      keep_started_tool(r, block);
    } else if (is_word(block.type, "web_search_tool_result")) {
      keep_tool_result(r, block, false);
    }
  });
}

void keep_tool_results(LineRecords& r) {
  for_each_block(r.wire, [&](const claude::ScannedBlock& block, std::string_view) {
    if (is_word(block.type, "tool_result")) keep_tool_result(r, block, true);
  });
}

// A "result" line: turn.failed, or turn.completed preceded by the result text as an agent
// message when it differs from the last one.
void keep_result_outcome(LineRecords& r) {
  const claude::ScannedLine& wire = r.wire;
  const Usage usage = result_usage(wire);
  if (wire.is_error) {
    EventParts failed = r.retyped(EventType::TurnFailed);
    failed.usage = &usage;
    failed.message = r.texts.arena().copy(failure_message(r.state, wire));
    failed.raw_error = failed.raw;
    r.keep(failed);
    return;
  }
  std::string scratch;
  const std::string_view result = wire.result ? value_of_text(*wire.result, scratch) : "";
  if (!result.empty() && result != r.state.last_agent_message)
    r.keep_item(EventType::ItemCompleted, finished_record(r.texts, "result", ItemKind::AgentMessage,
                                                          *wire.result, r.line.view()));
  EventParts completed = r.retyped(EventType::TurnCompleted);
  completed.usage = &usage;
  r.keep(completed);
}

// Inlined where a run's lines are kept, so that a line's scan and its records take one call.
[[gnu::always_inline]] inline std::optional<DecodeFailure> keep_scanned_line(
    StreamState& state, const claude::ScannedLine& wire, const Text& line, const LineFrame& frame,
    EventKeeper& keeper, std::vector<SharedEvent>& events) {
  if (!wire.type) return DecodeFailure{"missing event type"};
  LineRecords r(state, wire, line, frame, keeper, events);
  const std::string_view type = *wire.type;
  if (is_word(type, "system")) {
    if (is_word(wire.subtype, "init")) {
      EventParts started = r.retyped(EventType::ThreadStarted);
      // A thread.started event's thread is the one it started: none when the line names none.
      if (wire.session_id.empty()) started.thread_id = {};
      r.keep(started);
      r.keep(r.retyped(EventType::TurnStarted));
    }
  } else if (is_word(type, "assistant")) {
    keep_message_items(r);
  } else if (is_word(type, "user")) {
    keep_tool_results(r);
  } else if (is_word(type, "result")) {
    keep_result_outcome(r);
  }
  r.keep_base_if_none();
  return std::nullopt;
}

std::optional<DecodeFailure> keep_read_line(StreamState& state, const Text& line,
                                            const LineFrame& frame, EventKeeper& keeper,
                                            std::vector<SharedEvent>& events) {
  std::vector<Event>& decoded = state.line_events;
  auto failure = read_line_into(state, line, frame, decoded);
  if (!failure)
    for (const Event& event : decoded) events.push_back(keeper.keep(event));
  // Its events share the run's store: none is held past the line.
  decoded.clear();
  return failure;
}

// The events `keep` keeps for a line in its frame's store, read back.
template <class Keep>
Decoded<std::vector<Event>> read_back(const LineFrame& frame, Keep&& keep) {
  RunStore store = *frame.store;  // a handle on the same store
  EventKeeper keeper(store);
  std::vector<SharedEvent> kept;
  if (auto failure = keep(keeper, kept)) return std::move(*failure);
  std::vector<Event> events;
  events.reserve(kept.size());
  for (const SharedEvent& event : kept) events.push_back(event_of(event));
  return events;
}

}  // namespace

Decoded<std::vector<Event>> decode_read_line(StreamState& state, const Text& line,
                                             const LineFrame& frame) {
  return read_back(frame, [&](EventKeeper& keeper, std::vector<SharedEvent>& kept) {
    return keep_read_line(state, line, frame, keeper, kept);
  });
}

Decoded<std::vector<Event>> decode_scanned_line(StreamState& state,
                                                const claude::ScannedLine& scanned,
                                                const Text& line, const LineFrame& frame) {
  return read_back(frame, [&](EventKeeper& keeper, std::vector<SharedEvent>& kept) {
    return keep_scanned_line(state, scanned, line, frame, keeper, kept);
  });
}

std::optional<DecodeFailure> keep_claude_line(StreamState& state, const Text& line,
                                              const LineFrame& frame, EventKeeper& keeper,
                                              std::vector<SharedEvent>& events) {
  events.clear();
  claude::ScannedLine scanned;
  if (claude::scan_line(line, scanned, frame.utf8))
    return keep_scanned_line(state, scanned, line, frame, keeper, events);
  return keep_read_line(state, line, frame, keeper, events);
}

Decoded<std::vector<Event>> decode_claude_kept_line(StreamState& state, const Text& line,
                                                    const LineFrame& frame) {
  std::vector<Event> events;
  auto failure = read_line_into(state, line, frame, events);
  return events_or(std::move(failure), std::move(events));
}

}  // namespace vantrel
