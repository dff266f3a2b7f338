// The watchdog program's two processes: the guardian and the relay.
#include "vantrel/watchdog/watchdog.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "vantrel/support/io_error.h"
#include "vantrel/watchdog/host_records.h"

namespace vantrel::watchdog {
namespace {

// What a terminal or a supervisor sends a job, passed on to the agents.
constexpr std::array relayed_signals{SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGTERM, SIGHUP};

// Returns once the host's end of the pipe is closed: the host is gone. The host never writes.
void wait_for_host_end(int host) {
  char byte;
  while (retry_on_interrupt([&] { return ::read(host, &byte, 1); }) > 0) {
  }
}

// What the host left: its files first (removing them takes a moment, ending the trees may take
// longer), then the tree of every agent it had not reaped, all together.
void end_what_the_host_left(int agent_table, int file_table) {
  remove_files(read_files(file_table));
  auto agents = live_agents(read_agents(agent_table));
  runtime::kill_process_trees(agents.roots);
}

[[noreturn]] void guard(int host, int agent_table, int file_table) {
  ::setsid();
  wait_for_host_end(host);
  end_what_the_host_left(agent_table, file_table);
  ::_exit(0);
}

// Whether the guardian (its process descriptor `guardian_fd`) is there and not stopped.
bool guardian_is_working(int guardian_fd, pid_t guardian) {
  pollfd exited{guardian_fd, POLLIN, 0};
  if (guardian_fd < 0 || ::poll(&exited, 1, 0) != 0) return false;
  auto stat = runtime::process_stat(guardian);
  return stat && stat->state != 'T' && stat->state != 't';
}

// The guardian as the relay knows it.
struct Guardian {
  pid_t pid;
  int fd;
};

// The relayed signals.
sigset_t relayed_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : relayed_signals) sigaddset(&signals, signal);
  return signals;
}

// Relays the group's signals until the host is gone; then, should the guardian be stopped (the
// kernel continues the host's group once it is orphaned, not the guardian's) or gone, does its
// work.
[[noreturn]] void relay(int host, int agent_table, int file_table, pid_t host_group,
                        Guardian guardian) {
  // Blocked since before the fork, so none ends or stops this process.
  sigset_t relayed = relayed_signal_set();
  int signals = ::signalfd(-1, &relayed, SFD_CLOEXEC);
  if (signals < 0 || ::setpgid(0, host_group) != 0) ::_exit(0);
  for (;;) {
    std::array<pollfd, 2> ready{{{host, POLLIN, 0}, {signals, POLLIN, 0}}};
    if (retry_on_interrupt([&] { return ::poll(ready.data(), ready.size(), -1); }) < 0) break;
    if (ready[0].revents != 0) break;  // the host is gone
    signalfd_siginfo info;
    if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      signal_groups(live_agents(read_agents(agent_table)), static_cast<int>(info.ssi_signo));
  }
  if (!guardian_is_working(guardian.fd, guardian.pid))
    end_what_the_host_left(agent_table, file_table);
  ::_exit(0);
}

}  // namespace

int serve(int host, int agent_table, int file_table) {
  // Out of its directory, so that it holds no mount busy.
  if (::chdir("/") != 0) return 1;
  // Asked while the host, which waits for this program, is still its parent.
  pid_t host_group = ::getpgid(::getppid());
  pid_t guardian = ::fork();
  if (guardian < 0) return 1;
  if (guardian == 0) guard(host, agent_table, file_table);
  // Opened while the guardian is this program's unreaped child, so it names the guardian.
  auto guardian_fd = runtime::sys::pidfd_open(guardian);
  // Blocked before the relay exists, and the relay in the host's group before the host's spawn
  // returns: no signal sent to the group after the agent's start misses the relay or ends it.
  sigset_t relayed = relayed_signal_set();
  if (::sigprocmask(SIG_BLOCK, &relayed, nullptr) != 0) return 0;
  pid_t relayer = ::fork();
  if (relayer == 0)
    relay(host, agent_table, file_table, host_group,
          {guardian, guardian_fd.has_value() ? guardian_fd->get() : -1});
  // Without a relay the agents only miss the group's signals.
  if (relayer > 0) ::setpgid(relayer, host_group);
  return 0;
}

}  // namespace vantrel::watchdog
