// Child processes with all three standard streams piped, each owned by an RAII handle.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/runtime/owned_fds.h"
#include "vantrel/runtime/syscall.h"

namespace vantrel::runtime {

// One environment variable: name and value.
using EnvVar = std::pair<std::string, std::string>;

// A copy of this process's environment as it was at a moment, shared read-only by the work that
// starts from it.
using InheritedEnvironment = std::shared_ptr<const std::vector<EnvVar>>;

// This process's environment as it is now. The host's threads change it (setenv, unsetenv) under
// a lock of the host's own, such as Python's interpreter lock, which no runtime worker holds: so
// the host reads it on its own thread, holding that lock, and hands the copy to what it starts.
InheritedEnvironment this_process_environment();

// `base` with `overrides` set on top in their order, so for one name a later pair wins. The
// variables of `base` keep their order; new names follow in order of first use.
std::vector<EnvVar> environment_with(const std::vector<EnvVar>& base,
                                     const std::vector<EnvVar>& overrides);

// A child's whole environment (see environment_with), laid out once as execve takes it. Copies
// share it, so children started alike, such as a group's runs, lay it out once for all.
class Environment {
 public:
  Environment() : Environment(std::vector<EnvVar>()) {}
  Environment(std::vector<EnvVar> vars);  // NOLINT: an environment is its list of variables
  Environment(std::initializer_list<EnvVar> vars) : Environment(std::vector<EnvVar>(vars)) {}

  const std::vector<EnvVar>& vars() const;
  bool empty() const { return vars().empty(); }
  auto begin() const { return vars().begin(); }
  auto end() const { return vars().end(); }

  // Whether a name or value holds a NUL byte, which no environment can carry.
  bool has_nul() const;
  // The NULL-terminated "name=value" strings that execve takes.
  char* const* block() const;

  // The variables and their layout.
  struct Laid;

 private:
  std::shared_ptr<const Laid> laid_;
};

// What to start.
struct Command {
  // Searched on the PATH of `env` unless it holds a slash; also the child's argv[0].
  std::string program;
  // The arguments after argv[0].
  std::vector<std::string> args;
  // The child's whole environment.
  Environment env;
  // The child's working directory; the parent's when absent.
  std::optional<std::string> cwd;
};

// How a child ended.
struct ExitStatus {
  // As waitpid reports it.
  int raw = 0;
  // The exit code, or -1 when a signal ended the child.
  int code() const;
  bool success() const { return raw == 0; }
};

// How long the standard output and error of an exited child get to reach their end. A process
// the child left behind may hold them open for as long as it lives, and nobody waits on that.
inline constexpr std::chrono::milliseconds pipe_grace{1000};

// The most that is still taken from a pipe once its reading was stopped, or in one look at it
// without waiting: no pipe holds more (the system's largest pipe size), so what it held is read
// whole, while a writer that goes on writing cannot keep the reading going.
inline constexpr std::size_t pipe_drain_limit = 1 << 20;

// How a pipe's reader reads once it is stopped: it takes only what the pipe already holds, up
// to pipe_drain_limit bytes since the stop, and never waits again.
class PipeDrain {
 public:
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }
  // Whether the reader may read more.
  bool may_read() const { return !stopped_ || taken_since_stop_ < pipe_drain_limit; }
  // Whether the reader may wait for more to come.
  bool may_wait() const { return !stopped_; }
  // Counts the `n` bytes of a read.
  void took(std::size_t n) {
    if (stopped_) taken_since_stop_ += n;
  }

 private:
  bool stopped_ = false;
  std::size_t taken_since_stop_ = 0;
};

// A running or ended child of this process, the leader of its own process group, reaped through
// a process descriptor (never by waitpid(-1), never on SIGCHLD). Owned by one coroutine at a
// time: not thread-safe.
//
// Its status is collected without reaping it, so the group id stays the child's for a kill of what
// is left of the group; it is reaped on `release` or when dropped, never during a kill. Dropped
// before its status was collected, it kills its tree and leaves a detached coroutine on the
// runtime that reaps the child once the kill is done.
class ChildProcess {
 public:
  // Without an open `process_fd`, a child that is gone already, its `status` known.
  ChildProcess(pid_t pid, Pipe process_fd, std::optional<ExitStatus> status = std::nullopt)
      : pid_(pid), process_fd_(std::move(process_fd)), status_(status) {}
  ChildProcess(ChildProcess&& other) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t id() const { return pid_; }
  // Begins to kill the child's whole process tree (see kill_process_tree; once the child has
  // exited, what it left in its group and their descendants) on the stop service's thread, with
  // the stops due at the same moment. Later calls, and calls after the reap, add nothing; a
  // failure is ignored.
  void kill();
  // Waits for the child to end and collects its status; once collected, the status is returned
  // at once. When the kernel reaped the child itself (the host ignores SIGCHLD) the status reads
  // as 0, as `subprocess` has it; a kill reaches nothing after that. A wait stopped through
  // the caller's cancellation slot fails with the text of ECANCELED.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // Completes once the kill begun, if any, has ended the child's tree. Not stoppable.
  boost::asio::awaitable<void> killed();
  // Reaps the child once its status is collected and its kill, if begun, has ended its tree (its
  // unreaped pid keeps the group id the kill reaches): a kill reaches nothing after this.
  boost::asio::awaitable<void> release();
  // The collected exit status, if any.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // A kill of the child: begun on the child's coroutine, ended on the stop service's thread.
  class Kill;

 private:
  void reap();
  // Closes the process descriptor of a child that is gone, once a kill under way is done with it.
  void let_go_of_descriptor();

  pid_t pid_;
  // Open while the child is unreaped and its ids are still its own.
  Pipe process_fd_;
  std::optional<ExitStatus> status_;
  // The kill begun, if any.
  std::shared_ptr<Kill> kill_;
};

// A started child and the parent's ends of its standard streams.
struct Child {
  ChildProcess process;
  Pipe stdin_pipe;
  Pipe stdout_pipe;
  Pipe stderr_pipe;
};

// Starts `command` with standard input, output and error piped, as the leader of a new process
// group in this session, and no descriptor but 0, 1 and 2, and tells the host's watchdog of it
// (see watchdog.h), which ends its tree should this process end first. Its signals are as
// `subprocess` leaves them: none blocked, SIGPIPE and SIGXFSZ at their defaults, every other signal
// this process ignores still ignored (a handled one is reset by exec). Its pipes and process
// descriptor are bound to `executor`. A failure comes back as its text: "nul byte found in provided
// data" when the program, an argument, an environment name or value or the directory holds a NUL
// byte, else the system's "<description> (os error N)" (program not found or not executable,
// directory missing, out of descriptors).
Result<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command);

// Starts the program at `path` (no search) with `args` as its whole argv, `env` as its whole
// environment, `streams` moved onto its descriptors 0, 1 and 2, and the group, signals and
// descriptors `spawn` gives a child: its pid, or the system's failure text. The caller reaps it.
Result<pid_t> start_program(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<EnvVar>& env, const std::array<int, 3>& streams,
                            const std::optional<std::string>& cwd);

// The waits below end early when stopped: through the caller's cancellation slot, or by a
// cancel of the pipe's operations on the executor that runs them. A stop is an expected end, so
// it comes back as a value (none, or false), never as an exception or a failure.

// Reads what the pipe offers into `buffer`: the byte count, 0 at end of file, none when
// stopped, or the failure text.
boost::asio::awaitable<Result<std::optional<std::size_t>>> read_some(
    Pipe& pipe, boost::asio::mutable_buffer buffer);

// Completes once `pipe` (or a process descriptor) is readable: true (a readiness that may have gone
// stale since, so a reader looks again), false when stopped, or the failure text.
boost::asio::awaitable<Result<bool>> wait_readable(Pipe& pipe);

// Reads what the pipe holds now into `buffer`, without waiting: the byte count, 0 at end of
// file, none when nothing is there yet, or the failure text.
Result<std::optional<std::size_t>> try_read_some(Pipe& pipe, boost::asio::mutable_buffer buffer);

// Writes what `pipe` takes of `bytes` now, without waiting: the byte count (0 when it takes
// nothing yet, or cannot be asked without waiting), or the failure text.
Result<std::size_t> try_write_some(Pipe& pipe, boost::asio::const_buffer bytes);

// Writes all of `bytes` (nothing for none): the byte count, none when stopped (some bytes may
// have been written), or the failure text ("Broken pipe (os error 32)" once the reader is gone).
boost::asio::awaitable<Result<std::optional<std::size_t>>> write_all(
    Pipe& pipe, boost::asio::const_buffer bytes);

// Stops the waits and reads under way on `pipe`; they end as stopped. On the executor that runs
// them (a run's strand); a closed pipe has nothing to stop.
void stop_waits(Pipe& pipe);

}  // namespace vantrel::runtime
