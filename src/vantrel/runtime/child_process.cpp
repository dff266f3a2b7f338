// Child processes: spawning with piped streams, waiting, killing and reaping.
#include "vantrel/runtime/child_process.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "vantrel/runtime/blocked_signals.h"
#include "vantrel/runtime/process_tree.h"
#include "vantrel/runtime/select.h"
#include "vantrel/runtime/spawn_child.h"
#include "vantrel/runtime/stop_service.h"
#include "vantrel/runtime/wait_list.h"
#include "vantrel/runtime/watchdog.h"

extern char** environ;

namespace vantrel::runtime {

// Shared by the child and the stop service until the tree is ended.
class ChildProcess::Kill {
 public:
  // On the stop service's thread, once the tree is ended.
  void end() {
    std::optional<detail::WakeHandler> waiter;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      waiter.swap(waiter_);
    }
    if (waiter) detail::wake(std::move(*waiter));
  }

  // Completes, on the caller's executor, once the tree is ended. Not stoppable: what waits for
  // it must not reap the child before.
  boost::asio::awaitable<void> ended() {
    co_await stops_as_values();
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    (void)co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (ended_) {
            lock.unlock();
            detail::wake(detail::WakeHandler(std::move(handler)));
            return;
          }
          waiter_.emplace(std::move(handler));
        },
        token);
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::optional<detail::WakeHandler> waiter_;
};

namespace {

constexpr const char* kNulByte = "nul byte found in provided data";
// The search path of execvp when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool any_nul(const Command& command) {
  if (has_nul(command.program) || (command.cwd && has_nul(*command.cwd))) return true;
  for (const auto& arg : command.args)
    if (has_nul(arg)) return true;
  return command.env.has_nul();
}

// The path to execute for `program`: itself when it holds a slash, else the first executable
// regular file named so in a directory of `path` (an empty entry is the current directory).
// Fails like execvp: EACCES when only files that may not be executed were found, else ENOENT.
Result<std::string> find_program(const std::string& program, std::string_view path) {
  if (program.find('/') != std::string::npos) return program;
  int error = ENOENT;
  if (!program.empty()) {
    for (;;) {
      auto colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return fail(os_error_text(error));
}

std::string_view search_path(const std::vector<EnvVar>& env) {
  for (const auto& [name, value] : env)
    if (name == "PATH") return value;
  return kDefaultPath;
}

// Strings laid end to end in one buffer, each ended by a NUL, and the NULL-terminated array of
// pointers to them that execve takes: two allocations, however many strings. A move keeps
// both buffers where they are, and so the pointers good.
class CStringArray {
 public:
  // Room for `count` strings of `bytes` in all, their NULs not counted: no more may be added.
  CStringArray(std::size_t count, std::size_t bytes) {
    text_.reserve(bytes + count);
    pointers_.reserve(count + 1);
    pointers_.push_back(nullptr);
  }

  // Appends the string that `parts` make, joined.
  template <class... Parts>
  void add(const Parts&... parts) {
    // Within the reserved room the buffer never moves, so earlier pointers stay good.
    pointers_.back() = text_.data() + text_.size();
    (append(parts), ...);
    text_.push_back('\0');
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  void append(std::string_view part) { text_.insert(text_.end(), part.begin(), part.end()); }

  std::vector<char> text_;
  std::vector<char*> pointers_;
};

// The child's argv as execve takes it: `head`, then `tail`.
CStringArray argument_block(std::span<const std::string> head, std::span<const std::string> tail) {
  std::size_t bytes = 0;
  for (const auto& arg : head) bytes += arg.size();
  for (const auto& arg : tail) bytes += arg.size();
  CStringArray block(head.size() + tail.size(), bytes);
  for (const auto& arg : head) block.add(arg);
  for (const auto& arg : tail) block.add(arg);
  return block;
}

// The child's environment as execve takes it: "name=value" strings.
CStringArray environment_block(const std::vector<EnvVar>& env) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : env) bytes += name.size() + 1 + value.size();
  CStringArray block(env.size(), bytes);
  for (const auto& [name, value] : env) block.add(name, "=", value);
  return block;
}

bool any_nul(const std::vector<EnvVar>& env) {
  for (const auto& [name, value] : env)
    if (has_nul(name) || has_nul(value)) return true;
  return false;
}

// Reaps the exited child `pid`, once the watchdog no longer looks for it: reaped, its pid may
// name a stranger.
void reap_agent(pid_t pid) {
  forget_agent(pid);
  (void)sys::wait_for(pid);  // nothing more can be done if reaping fails
}

// Kills and reaps a child that could not be handed to the runtime, blocking briefly: it was
// just started and SIGKILL cannot be caught.
void kill_and_reap(pid_t pid) {
  sys::group_signal(pid, SIGKILL);
  reap_agent(pid);
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Waits for the kill of a dropped child to end its tree, then for the child's exit, and reaps it.
boost::asio::awaitable<void> reap_in_background(Pipe process_fd, pid_t pid,
                                                std::shared_ptr<ChildProcess::Kill> kill) {
  co_await stops_as_values();
  if (kill) {
    co_await kill->ended();
  }
  for (;;) {
    auto exited = co_await wait_readable(process_fd);
    if (!exited || !*exited) co_return;
    auto state = sys::exit_state_of(pid);
    if (!state || state->exited) break;
  }
  reap_agent(pid);
}

// A kill under way signals through the descriptor of a child that the kernel reaped: its number
// stays taken until the kill has ended.
boost::asio::awaitable<void> keep_until_killed(Pipe process_fd,
                                               std::shared_ptr<ChildProcess::Kill> kill) {
  (void)process_fd;
  co_await kill->ended();
}

bool stopped(const boost::system::error_code& ec) {
  return ec == boost::asio::error::operation_aborted;
}

}  // namespace

struct Environment::Laid {
  explicit Laid(std::vector<EnvVar> env)
      : vars(std::move(env)), block(environment_block(vars)), has_nul(any_nul(vars)) {}

  std::vector<EnvVar> vars;
  CStringArray block;
  bool has_nul;
};

Environment::Environment(std::vector<EnvVar> vars)
    : laid_(std::make_shared<const Laid>(std::move(vars))) {}

const std::vector<EnvVar>& Environment::vars() const { return laid_->vars; }

bool Environment::has_nul() const { return laid_->has_nul; }

char* const* Environment::block() const { return laid_->block.get(); }

InheritedEnvironment this_process_environment() {
  std::vector<EnvVar> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return std::make_shared<const std::vector<EnvVar>>(std::move(env));
}

std::vector<EnvVar> environment_with(const std::vector<EnvVar>& base,
                                     const std::vector<EnvVar>& overrides) {
  std::size_t most = base.size() + overrides.size();
  std::vector<EnvVar> env;
  // Reserved whole, so that the names' bytes stay where they are while `index` views them.
  env.reserve(most);
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(most);
  auto set = [&](const EnvVar& pair) {
    auto found = index.find(pair.first);
    if (found != index.end()) {
      env[found->second].second = pair.second;
      return;
    }
    env.push_back(pair);
    index.emplace(env.back().first, env.size() - 1);
  };
  for (const auto& pair : base) set(pair);
  for (const auto& pair : overrides) set(pair);
  return env;
}

int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

ChildProcess::~ChildProcess() {
  if (!process_fd_.is_open()) return;
  if (status_ && !kill_) {
    reap();
    return;
  }
  kill();
  auto executor = process_fd_.get_executor();
  boost::asio::co_spawn(executor, reap_in_background(std::move(process_fd_), pid_, kill_),
                        boost::asio::detached);
}

void ChildProcess::kill() {
  if (!process_fd_.is_open() || kill_) return;
  kill_ = std::make_shared<Kill>();
  stop_service().end_tree(TreeRoot{pid_, process_fd_.native_handle()}, [kill = kill_, pid = pid_] {
    // Should /proc not tell, the group at least: its id is still the child's.
    sys::group_signal(pid, SIGKILL);
    kill->end();
  });
}

boost::asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
  if (status_) co_return *status_;
  std::optional<int> raw;
  for (;;) {
    auto exited = co_await wait_readable(process_fd_);
    if (!exited) co_return fail(exited.error());
    if (!*exited) co_return fail(os_error_text(ECANCELED));
    auto state = sys::exit_state_of(pid_);
    if (!state.has_value()) co_return fail(state.error());
    if (!state->exited) continue;
    raw = state->raw;
    break;
  }
  // Reaped by the kernel, the child left nothing to reap, and its ids may already be reused.
  if (!raw) {
    forget_agent(pid_);
    let_go_of_descriptor();
  }
  status_ = ExitStatus{raw.value_or(0)};
  co_return *status_;
}

void ChildProcess::let_go_of_descriptor() {
  if (!kill_) {
    process_fd_.close();
    return;
  }
  auto executor = process_fd_.get_executor();
  boost::asio::co_spawn(executor, keep_until_killed(std::move(process_fd_), kill_),
                        boost::asio::detached);
}

boost::asio::awaitable<void> ChildProcess::killed() {
  co_await stops_as_values();
  if (kill_) {
    co_await kill_->ended();
  }
}

boost::asio::awaitable<void> ChildProcess::release() {
  co_await stops_as_values();
  if (!status_ || !process_fd_.is_open()) co_return;
  co_await killed();
  reap();
}

void ChildProcess::reap() {
  reap_agent(pid_);  // an exited child: this returns at once
  process_fd_.close();
}

namespace {

// Held from the making of the descriptors that only a new child should keep until this process
// has closed its copies of them, right after the clone. So no other child, cloned meanwhile on
// another thread, holds a copy until its own exec: a pipe reads its end only once every copy of
// its write end is closed, and a child's exec may be milliseconds away on a loaded machine.
std::mutex& spawn_lock() {
  static std::mutex lock;
  return lock;
}

// The stack a new child runs on until its exec; it needs a few hundred bytes. One a thread, reused
// by each child it spawns: it waits until that child has left it.
constexpr std::size_t kChildStackBytes = 16 * 1024;
std::span<std::byte> child_stack() {
  thread_local auto stack = std::make_unique_for_overwrite<std::byte[]>(kChildStackBytes);
  return {stack.get(), kChildStackBytes};
}

// Clones a child that shares this process's memory on `stack` (not suspending this thread, as
// vfork would) and runs `plan`: its pid, or -1 with errno set. The system clears `in_memory` (and
// wakes its waiter) once the child has let go of the memory, by its exec or its exit. With
// `process_fd`, the clone also opens the child's process descriptor (close-on-exec) into it, so
// no pidfd_open is needed. glibc's own entry is called, not `clone`, which sanitizers take for a
// fork and whose bookkeeping must not run in a child that shares their memory.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);
pid_t clone_child(ChildPlan& plan, std::span<std::byte> stack, std::atomic<pid_t>& in_memory,
                  int* process_fd) {
  int flags = CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD | (process_fd != nullptr ? CLONE_PIDFD : 0);
  in_memory.store(1, std::memory_order_relaxed);
  return __clone(run_child, stack.data() + stack.size(), flags, &plan, process_fd,
                 /*tls=*/nullptr, &in_memory);
}

// Waits until a child cloned with `in_memory` has let go of this process's memory: exec'd, or
// exited after a failed step, whose errno its plan then holds. The system wakes the wait as a
// shared futex. Signals are blocked, and a failed wait (the word changed already) writes errno
// only once the child, which shares it, is gone.
void wait_until_gone_from_memory(std::atomic<pid_t>& in_memory) {
  while (in_memory.load(std::memory_order_acquire) != 0)
    ::syscall(SYS_futex, &in_memory, FUTEX_WAIT, 1, nullptr, nullptr, 0);
}

// A child that has exec'd.
struct StartedChild {
  pid_t pid = -1;
  // Its process descriptor, when one was asked for.
  UniqueFd process_fd;
  // Its start time, when the clone fell within one clock tick (see StartTimeWindow).
  std::optional<std::uint64_t> start_time;
};

// Starts the child that `plan` describes, but for its streams, which `make_streams` makes (and
// returns) under the spawn lock, and `close_child_ends` closes in this process once the child
// is cloned; with its process descriptor when `with_process_fd`. Returns once the child has
// exec'd, or the failure's text.
template <class MakeStreams, class CloseChildEnds>
Result<StartedChild> start_child(ChildPlan plan, MakeStreams make_streams,
                                 CloseChildEnds close_child_ends, bool with_process_fd) {
  if (sys::injected_failure(sys::Call::spawn)) return fail(os_error_text(errno));
  // errno is shared with the child until its exec: this thread writes none until then.
  int saved_errno = errno;
  // A child cloned meanwhile starts with every signal blocked: no handler of ours runs in it.
  SignalsBlocked blocked(SignalsBlocked::every_signal());
  std::atomic<pid_t> in_memory{0};
  StartedChild started;
  int error = 0;
  {
    // No fork() while the lock is held, so a forked process never finds it taken.
    auto held = hold_owned_fds();
    std::lock_guard lock(spawn_lock());
    auto streams = make_streams();
    if (!streams.has_value()) return fail(streams.error());
    plan.streams = *streams;
    plan.error = 0;
    int process_fd = -1;
    StartTimeWindow window;
    started.pid =
        clone_child(plan, child_stack(), in_memory, with_process_fd ? &process_fd : nullptr);
    started.start_time = window.start_time();
    if (started.pid < 0) error = errno;
    if (started.pid > 0 && with_process_fd) {
      adopt_owned_fd(process_fd);
      started.process_fd = UniqueFd(process_fd);
    }
    close_child_ends();
  }
  if (started.pid < 0) return fail(os_error_text(error));
  wait_until_gone_from_memory(in_memory);
  if (plan.error != 0) {
    (void)sys::wait_for(started.pid);
    return fail(os_error_text(plan.error));
  }
  errno = saved_errno;
  return started;
}

// Makes a pipe into `ends`: none, or the failure's text. Kept out of line: where g++ 12 inlines
// the destruction of a failed result into the spawn at -O2, it warns, falsely, of a free of
// memory never allocated.
[[gnu::noinline]] std::optional<std::string> make_pipe_into(std::optional<sys::PipeEnds>& ends) {
  auto made = sys::make_pipe();
  if (!made.has_value()) return std::move(made).error();
  ends.emplace(std::move(*made));
  return std::nullopt;
}

// The plan of a child that runs `path` with `argv`, `envp` and `cwd`; its streams come later.
ChildPlan plan_for(const std::string& path, const CStringArray& argv, char* const* envp,
                   const std::optional<std::string>& cwd) {
  return ChildPlan{.path = path.c_str(),
                   .argv = argv.get(),
                   .envp = envp,
                   .cwd = cwd ? cwd->c_str() : nullptr,
                   .streams = {},
                   .error = 0};
}

}  // namespace

Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<EnvVar>& env, const std::array<int, 3>& streams,
                            const std::optional<std::string>& cwd) {
  auto argv = argument_block(args, {});
  auto envp = environment_block(env);
  auto started = start_child(
      plan_for(path, argv, envp.get(), cwd),
      [&]() -> Result<std::array<int, 3>> { return streams; }, [] {}, /*with_process_fd=*/false);
  if (!started.has_value()) return fail(started.error());
  return started->pid;
}

Result<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command) {
  if (any_nul(command)) return fail(kNulByte);
  auto path = find_program(command.program, search_path(command.env.vars()));
  if (!path.has_value()) return fail(path.error());

  std::optional<sys::PipeEnds> in, out, err;
  auto make_streams = [&]() -> Result<std::array<int, 3>> {
    for (auto* ends : {&in, &out, &err})
      if (auto failure = make_pipe_into(*ends)) return fail(std::move(*failure));
    return std::array{in->read.get(), out->write.get(), err->write.get()};
  };
  // The child's ends now live in the child only.
  auto close_child_ends = [&] {
    in->read.reset();
    out->write.reset();
    err->write.reset();
  };
  auto argv = argument_block(std::span(&command.program, 1), command.args);
  auto started = start_child(plan_for(*path, argv, command.env.block(), command.cwd), make_streams,
                             close_child_ends, /*with_process_fd=*/true);
  if (!started.has_value()) return fail(started.error());
  pid_t pid = started->pid;
  watch_agent(pid, started->start_time);
  // A test's stand-in for a child that could not be given its process descriptor.
  if (sys::injected_failure(sys::Call::pidfd_open)) {
    int error = errno;
    started->process_fd.reset();
    kill_and_reap(pid);
    return fail(os_error_text(error));
  }
  // A pipe is made without a system call (the reactor learns of it at its first wait), so
  // nothing from here on fails.
  ChildProcess process(pid, Pipe(executor, started->process_fd.release()));
  Pipe stdin_pipe(executor, in->write.get());
  in->write.release();
  Pipe stdout_pipe(executor, out->read.get());
  out->read.release();
  Pipe stderr_pipe(executor, err->read.get());
  err->read.release();
  return Child{std::move(process), std::move(stdin_pipe), std::move(stdout_pipe),
               std::move(stderr_pipe)};
}

boost::asio::awaitable<Result<std::optional<std::size_t>>> read_some(
    Pipe& pipe, boost::asio::mutable_buffer buffer) {
  Pipe::Watch watch(pipe);
  if (watch.error()) co_return fail(error_text(watch.error()));
  auto [ec, n] = co_await watch.descriptor().async_read_some(
      buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::eof) co_return std::optional<std::size_t>(0);
  if (stopped(ec)) co_return std::optional<std::size_t>();
  if (ec) co_return fail(error_text(ec));
  co_return std::optional<std::size_t>(n);
}

boost::asio::awaitable<Result<bool>> wait_readable(Pipe& pipe) {
  Pipe::Watch watch(pipe);
  if (watch.error()) co_return fail(error_text(watch.error()));
  auto [ec] =
      co_await watch.descriptor().async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  if (stopped(ec)) co_return false;
  if (ec) co_return fail(error_text(ec));
  co_return true;
}

Result<std::optional<std::size_t>> try_read_some(Pipe& pipe, boost::asio::mutable_buffer buffer) {
  auto non_blocking = pipe.make_non_blocking();
  if (!non_blocking.has_value()) return fail(non_blocking.error());
  auto read = sys::read_now(pipe.native_handle(), buffer.data(), buffer.size());
  if (read.has_value() && read->value_or(0) > 0) pipe.took_bytes();
  return read;
}

Result<std::size_t> try_write_some(Pipe& pipe, boost::asio::const_buffer bytes) {
  // A pipe that cannot be asked without waiting takes nothing now.
  if (!pipe.make_non_blocking().has_value()) return std::size_t{0};
  auto written = sys::write_now(pipe.native_handle(), bytes.data(), bytes.size());
  if (!written.has_value()) return fail(written.error());
  return written->value_or(0);
}

boost::asio::awaitable<Result<std::optional<std::size_t>>> write_all(
    Pipe& pipe, boost::asio::const_buffer bytes) {
  if (bytes.size() == 0) co_return std::optional<std::size_t>(0);
  // Most writes fit in the pipe at once, and then need no wait.
  auto written = try_write_some(pipe, bytes);
  if (!written.has_value()) co_return fail(written.error());
  if (*written == bytes.size()) co_return std::optional<std::size_t>(*written);
  Pipe::Watch watch(pipe);
  if (watch.error()) co_return fail(error_text(watch.error()));
  auto [ec, n] = co_await boost::asio::async_write(
      watch.descriptor(), bytes + *written, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (stopped(ec)) co_return std::optional<std::size_t>();
  if (ec) co_return fail(error_text(ec));
  co_return std::optional<std::size_t>(*written + n);
}

void stop_waits(Pipe& pipe) { pipe.cancel(); }

}  // namespace vantrel::runtime
