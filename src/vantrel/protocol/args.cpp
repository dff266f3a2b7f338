// The codex command line and the pieces every agent's command line is built from.
#include "vantrel/protocol/args.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <utility>

#include "vantrel/json/utf8.h"
#include "vantrel/runtime/watchdog.h"

namespace vantrel {
namespace {

// There are 62 characters here, so six draws give 62^6, or 56,800,235,584, possible names between
// the prefix and the suffix.
constexpr std::string_view name_letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t name_letter_count = 6;
// This is how many names create_temp_file_in tries, each one already existing, before it gives up.
constexpr std::size_t max_name_attempts = 65536;

// A single slash is added unless dir already ends in one. For example, ("/tmp", "x") and ("/tmp/",
// "x") both give "/tmp/x". An empty name returns dir as it is, and an empty dir gives the name
// alone.
std::string join_path(std::string dir, std::string_view name) {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir.append(name);
  return dir;
}

// getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 256 bytes
// until the path fits. Any other error is returned.
Result<std::string, IoError> current_dir() {
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return fail(os_error(errno));
    buffer.resize(buffer.size() * 2);
  }
  // This cuts the string at the NUL that getcwd wrote, dropping the unused rest of the buffer.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// The per-user temporary directory, which only macOS has.
std::optional<std::string> per_user_temp_dir() {
#ifdef _CS_DARWIN_USER_TEMP_DIR
  std::array<char, 1024> buffer{};
  std::size_t length = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
  // confstr's length counts the terminating NUL. Zero means no value, and a length above the
  // buffer size means the text was cut short, so both fall back to none.
  if (length > 0 && length <= buffer.size()) return std::string(buffer.data());
#endif
  return std::nullopt;
}

// bound must be at least 1, and the result lies in [0, bound). Each thread seeds its own generator
// once, so calls from different threads share no state.
std::size_t random_below(std::size_t bound) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

Result<std::string, IoError> read_whole_file(const std::string& path) {
  int fd = retry_on_interrupt([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd == -1) return fail(os_error(errno));
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    ssize_t count = retry_on_interrupt([&] { return read(fd, buffer.data(), buffer.size()); });
    // errno is saved first because close may overwrite it.
    if (count == -1) {
      int error_number = errno;
      close(fd);
      return fail(os_error(error_number));
    }
    // A read of zero bytes marks the end of the file. The whole content is gathered in memory.
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  close(fd);
  return content;
}

// For example, quoted("sandbox_mode", "read-only") gives sandbox_mode="read-only".
std::string quoted(std::string_view key, std::string_view word) {
  return std::string(key) + "=\"" + std::string(word) + "\"";
}

// An entry with an empty key passes its value as the whole override. Otherwise the override is
// key=value.
std::string config_override(const ConfigData& entry) {
  return entry.key.empty() ? entry.value : entry.key + "=" + entry.value;
}

// The checks run in this order and the first failure is returned: the prompt, the options only the
// claude agent takes, the exclusive pairs, then the resume rules.
std::optional<RunError> codex_request_error(const RunRequest& request) {
  if (auto error = require_prompt(request)) return error;
  if (is_set(request.permission_mode) || is_set(request.allowed_tools) ||
      is_set(request.disallowed_tools))
    return RunError::invalid_request("permission mode and tool filters require the claude agent");
  if (auto error = check_exclusive_options(request)) return error;
  bool resuming = is_resuming(request);
  if (request.resume_all && !resuming)
    return RunError::invalid_request("resume all requires resume id or resume last");
  if (resuming && (is_set(request.dir) || is_set(request.profile) || is_set(request.add_dirs)))
    return RunError::invalid_request(
        "dir, add dirs, and profile are not supported by codex exec resume");
  return std::nullopt;
}

// The schema path codex is given: the request's path, or a new file holding the inline schema.
Result<std::string, RunError> codex_schema_path(const RunRequest& request,
                                                std::vector<TempFile>& temp_files) {
  // Without an inline schema, the request's path is used as given. An empty result means no
  // schema, and codex_args then adds no --output-schema.
  if (!is_set(request.output_schema)) return request.output_schema_path.value_or("");
  auto file = write_temp_file(inherited_variables(request.inherited_env), "vantrel-schema-",
                              ".json", *request.output_schema);
  if (!file) return fail(std::move(file).error());
  std::string path = file->path_text();
  // The file moves into the invocation's temp_files, so it is deleted only when the invocation is
  // dropped. The returned path is a copy of its text form.
  temp_files.push_back(std::move(file).value());
  return path;
}

void append_codex_sandbox_and_approval(std::vector<std::string>& args, const RunRequest& request,
                                       SandboxMode default_sandbox,
                                       ApprovalPolicy default_approval) {
  // The bypass flag replaces both the sandbox and the approval settings, so neither is added.
  if (request.dangerously_bypass_sandbox) {
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
    return;
  }
  std::string_view mode = sandbox_mode_word(request.sandbox.value_or(default_sandbox));
  // When resuming, the sandbox mode goes in as a -c override in place of --sandbox. The approval
  // policy is a -c override in both cases.
  if (is_resuming(request)) {
    append_args(args, {"-c", quoted("sandbox_mode", mode)});
  } else {
    append_args(args, {"--sandbox", mode});
  }
  std::string_view policy = approval_policy_word(request.approval.value_or(default_approval));
  append_args(args, {"-c", quoted("approval_policy", policy)});
}

}  // namespace

// path_text_ is built from path_, and watched_ from name_ after `name` has moved into it. This
// works only because those members are declared before the ones built from them.
TempFile::TempFile(int folder_fd, const std::string& folder, std::string name, int fd)
    : path_(join_path(folder, name)),
      path_text_(utf8_lossy(path_)),
      name_(std::move(name)),
      folder_fd_(folder_fd),
      fd_(fd),
      // Removed by the watchdog should the host end without dropping it.
      watched_(folder_fd, folder, name_) {}

// The source's descriptors become -1, so its destructor's release does nothing.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      path_text_(std::move(other.path_text_)),
      name_(std::move(other.name_)),
      folder_fd_(std::exchange(other.folder_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      watched_(std::move(other.watched_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object holds is deleted and closed before the other's is taken, so it is never
    // leaked.
    release();
    path_ = std::move(other.path_);
    path_text_ = std::move(other.path_text_);
    name_ = std::move(other.name_);
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    watched_ = std::move(other.watched_);
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  // fd_ is -1 once the file is moved from or released, which makes release run at most once. The
  // unlink is relative to the folder opened at creation, and its result is ignored.
  if (fd_ == -1) return;
  unlinkat(folder_fd_, name_.c_str(), 0);
  // The watch is dropped only after the unlink, so the file is never left both present and
  // unwatched.
  watched_ = runtime::WatchedFile();
  close(fd_);
  close(folder_fd_);
  fd_ = -1;
  folder_fd_ = -1;
}

// The loop is needed because write may take fewer bytes than asked. A zero count fails rather than
// looping forever.
Result<void, IoError> TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = retry_on_interrupt([&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (count == -1) return fail(at_path(os_error(errno), path_text_));
    if (count == 0) return fail(at_path(IoError{"failed to write whole buffer"}, path_text_));
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

namespace detail {

// The search runs from the end, so the last TMPDIR wins. For example, {("TMPDIR","/a"),
// ("TMPDIR","b")} gives "b", which then becomes the current directory plus "/b".
Result<std::string, IoError> temp_dir(const EnvPairs& env) {
  // The last TMPDIR, as it would be in the child's environment.
  auto tmpdir =
      std::find_if(env.rbegin(), env.rend(), [](const auto& var) { return var.first == "TMPDIR"; });
  std::string dir = tmpdir != env.rend() ? tmpdir->second : per_user_temp_dir().value_or("/tmp");
  // An empty TMPDIR counts as relative, and since join_path returns dir for an empty name, it
  // becomes the current directory itself.
  if (!dir.empty() && dir.front() == '/') return dir;
  auto cwd = current_dir();
  if (!cwd) return cwd;
  return join_path(std::move(cwd).value(), dir);
}

Result<TempFile, IoError> create_temp_file_in(
    const std::string& dir, std::string_view prefix, std::string_view suffix,
    const std::function<std::size_t(std::size_t bound)>& random_index) {
  // Each call draws six fresh letters. For example, prefix "vantrel-schema-" and suffix ".json"
  // give a name such as "vantrel-schema-Ab3xZ9.json".
  auto new_name = [&] {
    std::string name(prefix);
    for (std::size_t i = 0; i < name_letter_count; ++i)
      name += name_letters[random_index(name_letters.size())];
    return name.append(suffix);
  };
  // Held open, so that the file is made, and later deleted, in this folder whatever its path
  // names by then.
  int folder =
      retry_on_interrupt([&] { return open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  // A folder that cannot be opened fails as the file in it would.
  if (folder == -1) return fail(at_path(os_error(errno), utf8_lossy(join_path(dir, new_name()))));
  // With O_EXCL an existing name fails with EEXIST, and only that error leads to another draw.
  // Mode 0600 limits the new file to its owner.
  for (std::size_t attempt = 0; attempt < max_name_attempts; ++attempt) {
    std::string name = new_name();
    int fd = retry_on_interrupt(
        [&] { return openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    // On success the TempFile owns both the folder descriptor and the file descriptor.
    if (fd != -1) return TempFile(folder, dir, std::move(name), fd);
    int error_number = errno;
    // On any other error the folder is closed here, since no TempFile has taken it.
    if (error_number != EEXIST) {
      close(folder);
      return fail(at_path(os_error(error_number), utf8_lossy(join_path(dir, name))));
    }
  }
  // Every name tried already existed, so the error names the directory rather than a file.
  close(folder);
  return fail(at_path(IoError{"too many temporary files exist"}, utf8_lossy(dir)));
}

}  // namespace detail

Result<TempFile, IoError> create_temp_file(const EnvPairs& env, std::string_view prefix,
                                           std::string_view suffix) {
  auto dir = detail::temp_dir(env);
  if (!dir) return fail(std::move(dir).error());
  return detail::create_temp_file_in(*dir, prefix, suffix, random_below);
}

// If the write fails, the returned error drops the TempFile, which deletes the file. This is why a
// failure leaves nothing behind.
Result<TempFile, RunError> write_temp_file(const EnvPairs& env, std::string_view prefix,
                                           std::string_view suffix, std::string_view content) {
  auto file = create_temp_file(env, prefix, suffix);
  // Only the IoError's text is kept, carried as a Process error.
  if (!file) return fail(RunError::process(std::move(file).error().text));
  if (auto written = file->write_all(content); !written)
    return fail(RunError::process(std::move(written).error().text));
  return std::move(file).value();
}

// For example, prompt "Fix" with stdin "log" gives "Fix\n\n<stdin>\nlog\n</stdin>\n". A stdin text
// that is set but empty still counts as present.
std::string combined_prompt(const RunRequest& request) {
  if (!request.stdin_text) return request.prompt;
  if (request.prompt.empty()) return *request.stdin_text;
  return request.prompt + "\n\n<stdin>\n" + *request.stdin_text + "\n</stdin>\n";
}

bool is_resuming(const RunRequest& request) {
  return is_set(request.resume_id) || request.resume_last;
}

std::optional<RunError> require_prompt(const RunRequest& request) {
  // A set stdin text satisfies this even when it is empty.
  if (request.prompt.empty() && !request.stdin_text) return RunError::prompt_required();
  return std::nullopt;
}

std::optional<RunError> check_exclusive_options(const RunRequest& request) {
  if (is_set(request.output_schema_path) && is_set(request.output_schema))
    return RunError::invalid_request("output schema path and inline schema are mutually exclusive");
  if (is_set(request.resume_id) && request.resume_last)
    return RunError::invalid_request("resume id and resume last are mutually exclusive");
  return std::nullopt;
}

std::optional<RunError> reject_unsupported(std::initializer_list<RequestOption> options,
                                           std::string_view agent) {
  // Options are checked in the order given, and only the first one found is reported.
  for (const RequestOption& option : options)
    if (option.given)
      return RunError::invalid_request(std::string(option.name) + " is not supported by the " +
                                       std::string(agent) + " agent");
  return std::nullopt;
}

Result<std::optional<std::string>, RunError> read_schema_text(const RunRequest& request) {
  // The inline schema is checked first, so it wins if both are set. Either way, invalid UTF-8 is
  // replaced.
  if (is_set(request.output_schema)) return std::optional(utf8_lossy(*request.output_schema));
  if (!is_set(request.output_schema_path)) return std::optional<std::string>();
  auto content = read_whole_file(*request.output_schema_path);
  if (!content) return fail(RunError::process(std::move(content).error().text));
  return std::optional(utf8_lossy(*content));
}

void append_args(std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) args.emplace_back(word);
}

void append_each(std::vector<std::string>& args, std::string_view flag,
                 const std::vector<std::string>& list) {
  for (const std::string& entry : list) append_args(args, {flag, entry});
}

BuildResult codex_args(const RunRequest& request, SandboxMode default_sandbox,
                       ApprovalPolicy default_approval) {
  // All checks run before the schema file is created, so a rejected request leaves no file.
  if (auto error = codex_request_error(request)) return fail(std::move(*error));
  Invocation invocation;
  auto schema_path = codex_schema_path(request, invocation.temp_files);
  if (!schema_path) return fail(std::move(schema_path).error());

  bool resuming = is_resuming(request);
  std::vector<std::string>& args = invocation.args;
  args.emplace_back("exec");
  if (resuming) args.emplace_back("resume");
  args.emplace_back("--json");
  // Several flags are added only when not resuming: --color, -p, -C and --add-dir.
  if (!resuming) append_args(args, {"--color", "never"});
  if (request.strict_config) args.emplace_back("--strict-config");
  if (is_set(request.model)) append_args(args, {"-m", *request.model});
  if (is_set(request.profile) && !resuming) append_args(args, {"-p", *request.profile});
  append_each(args, "--enable", request.enable);
  append_each(args, "--disable", request.disable);
  append_each(args, "-i", request.images);
  if (!request.require_git_repo) args.emplace_back("--skip-git-repo-check");
  if (!request.persistent) args.emplace_back("--ephemeral");
  if (request.ignore_user_config) args.emplace_back("--ignore-user-config");
  if (request.ignore_rules) args.emplace_back("--ignore-rules");
  append_codex_sandbox_and_approval(args, request, default_sandbox, default_approval);
  if (request.dangerously_bypass_hooks) args.emplace_back("--dangerously-bypass-hook-trust");
  if (!resuming) {
    if (is_set(request.dir)) append_args(args, {"-C", *request.dir});
    append_each(args, "--add-dir", request.add_dirs);
  }
  if (!schema_path->empty()) append_args(args, {"--output-schema", *schema_path});
  if (is_set(request.output_last_message_path))
    append_args(args, {"-o", *request.output_last_message_path});
  for (const ConfigData& entry : request.config) append_args(args, {"-c", config_override(entry)});
  // The resume flags and the resume id follow every option. The prompt itself travels in
  // stdin_text after the final "-", not on the command line.
  if (request.resume_last) args.emplace_back("--last");
  if (request.resume_all) args.emplace_back("--all");
  if (is_set(request.resume_id)) args.push_back(*request.resume_id);
  args.emplace_back("-");

  invocation.stdin_text = combined_prompt(request);
  return invocation;
}

}  // namespace vantrel
