// Tests of the watchdog: a host killed outright still takes its agents' trees and its files with
// it, whatever became of its watchdog meanwhile (a failed start, a stop).
#include "vantrel/runtime/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/runtime/child_process.h"
#include "vantrel/runtime/runtime.h"
#include "vantrel/testing/resources.h"
#include "vantrel/testing/scratch_dir.h"
#include "vantrel/testing/tree_record.h"

namespace vantrel::runtime {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Starts the tree launcher as an agent that records its tree in `record`, and tells the
// watchdog of it; the watchdog's start fails (at a process limit) when `fail_watchdog`.
void start_agent(const std::string& record, bool fail_watchdog = false) {
  int null = ::open("/dev/null", O_RDWR);
  auto agent = start_program(
      VANTREL_FAKE_TREE_LAUNCHER, {"tree_launcher.sh"},
      environment_with(*this_process_environment(),
                       {{"VANTREL_FAKE_SCRIPT", "sleep 600000"}, {"VANTREL_FAKE_RECORD", record}}),
      {null, null, null}, {});
  if (!agent.has_value()) ::_exit(1);
  ::close(null);
  if (fail_watchdog) sys::fail_next(sys::Call::spawn, EAGAIN);
  watch_agent(*agent);
}

void await_file(const fs::path& path) {
  while (!fs::exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Runs `host` in a child that leads a process group of its own, as a shell's job does, and then
// waits to be killed.
template <class Host>
pid_t start_host(Host host) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  host();
  for (;;) ::pause();
}

// Kills and reaps the host when dropped, unless the test did: a failed test leaves no host.
class HostReaper {
 public:
  explicit HostReaper(pid_t host) : host_(host) {}
  HostReaper(const HostReaper&) = delete;
  HostReaper& operator=(const HostReaper&) = delete;
  ~HostReaper() {
    // Only while it is still this process's child, so no reused pid is hit; its whole group, a
    // host it forked included (their watchdogs end their agents).
    if (::waitpid(host_, nullptr, WNOHANG) != 0) return;
    ::kill(-host_, SIGKILL);
    ::waitpid(host_, nullptr, 0);
  }

 private:
  pid_t host_;
};

void kill_and_reap(pid_t host, int signal, bool whole_group = false) {
  ::kill(whole_group ? -host : host, signal);
  ASSERT_EQ(::waitpid(host, nullptr, 0), host);
}

// The two processes of a host's watchdog program: the relay, in the host's group, and the
// guardian, the other one that reads the same pipe.
struct Watchdog {
  pid_t relay = 0;
  pid_t guardian = 0;
};

std::string link_target(const fs::path& link) {
  std::error_code ignored;
  return fs::read_symlink(link, ignored).string();
}

std::vector<pid_t> watchdog_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "vantrel-watchdo" &&
        testing::is_running(std::stol(entry.path().filename().string())))
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

Watchdog watchdog_of(pid_t host) {
  Watchdog watchdog;
  auto processes = watchdog_processes();
  for (pid_t pid : processes) {
    auto state = testing::process_state("/proc/" + std::to_string(pid) + "/stat");
    if (state && state->second == host) watchdog.relay = pid;
  }
  if (watchdog.relay == 0) return watchdog;
  auto pipe = link_target("/proc/" + std::to_string(watchdog.relay) + "/fd/0");
  for (pid_t pid : processes)
    if (pid != watchdog.relay && link_target("/proc/" + std::to_string(pid) + "/fd/0") == pipe)
      watchdog.guardian = pid;
  return watchdog;
}

Watchdog running_watchdog_of(pid_t host) {
  Watchdog watchdog;
  EXPECT_TRUE(eventually([&] {
    watchdog = watchdog_of(host);
    return watchdog.relay != 0 && watchdog.guardian != 0;
  }));
  return watchdog;
}

// Waits until the watchdog has done its work and gone, continuing it should it be stopped.
void expect_watchdog_done(const Watchdog& watchdog) {
  for (pid_t pid : {watchdog.relay, watchdog.guardian}) {
    if (pid == 0) continue;
    ::kill(pid, SIGCONT);
    EXPECT_TRUE(eventually([&] { return !testing::is_running(pid); })) << pid;
  }
}

// SIGKILLs the host, and expects the trees of `records` to end and the watchdog to go.
void expect_killed_host_takes(pid_t host, std::initializer_list<std::string> records,
                              const Watchdog& watchdog) {
  kill_and_reap(host, SIGKILL);
  for (const auto& record : records)
    EXPECT_TRUE(eventually([&] { return testing::tree_has_ended(record); }))
        << testing::still_running(record);
  expect_watchdog_done(watchdog);
}

TEST(Watchdog, AKilledHostTakesItsAgentsTreesAndFilesWithIt) {
  struct Case {
    int signal;
    // The host's whole group, the watchdog's relay with it.
    bool whole_group;
  };
  for (auto [signal, whole_group] :
       {Case{SIGKILL, false}, Case{SIGTERM, false}, Case{SIGKILL, true}}) {
    SCOPED_TRACE(std::to_string(signal) + (whole_group ? " to the group" : ""));
    testing::ScratchDir scratch;
    const std::string record = scratch.path() + "/record", file = scratch.path() + "/temp";
    testing::RecordedTreeKiller cleanup(record);
    pid_t host = start_host([&] {
      start_agent(record);
      int folder = ::open(scratch.path().c_str(), O_PATH | O_DIRECTORY);
      WatchedFile watched(folder, scratch.path(), "temp");
      std::ofstream(file) << "x";
      for (;;) ::pause();
    });
    ASSERT_GE(host, 0);
    HostReaper reaper(host);
    ASSERT_TRUE(eventually([&] { return testing::tree_is_up(record) && fs::exists(file); }));
    auto watchdog = running_watchdog_of(host);
    kill_and_reap(host, signal, whole_group);
    EXPECT_TRUE(eventually([&] { return testing::tree_has_ended(record); }))
        << testing::still_running(record);
    expect_watchdog_done(watchdog);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(Watchdog, AWatchdogThatFailedToStartIsStartedAtTheNextAgentAndEndsBoth) {
  testing::ScratchDir scratch;
  const std::string first = scratch.path() + "/first", second = scratch.path() + "/second";
  const fs::path go = scratch.path() + "/go", told = scratch.path() + "/told";
  testing::RecordedTreeKiller cleanup_first(first), cleanup_second(second);
  pid_t host = start_host([&] {
    start_agent(first, true);
    std::ofstream(told.string());
    await_file(go);
    start_agent(second);
  });
  ASSERT_GE(host, 0);
  HostReaper reaper(host);
  ASSERT_TRUE(eventually([&] { return fs::exists(told) && testing::tree_is_up(first); }));
  EXPECT_EQ(watchdog_of(host).relay, 0);
  std::ofstream(go.string());
  ASSERT_TRUE(eventually([&] { return testing::tree_is_up(second); }));
  auto watchdog = running_watchdog_of(host);
  expect_killed_host_takes(host, {first, second}, watchdog);
}

TEST(Watchdog, AStoppedWatchdogLosesNoAgent) {
  // Continued before the host is killed, or left stopped: the kernel continues the relay once
  // the host's death leaves its group orphaned, and the relay does the stopped guardian's work.
  for (bool continued : {true, false}) {
    SCOPED_TRACE(continued ? "continued" : "left stopped");
    testing::ScratchDir scratch;
    const std::string first = scratch.path() + "/first", second = scratch.path() + "/second";
    const fs::path go = scratch.path() + "/go";
    testing::RecordedTreeKiller cleanup_first(first), cleanup_second(second);
    pid_t host = start_host([&] {
      start_agent(first);
      await_file(go);
      start_agent(second);
    });
    ASSERT_GE(host, 0);
    HostReaper reaper(host);
    ASSERT_TRUE(eventually([&] { return testing::tree_is_up(first); }));
    auto watchdog = running_watchdog_of(host);
    ASSERT_TRUE(watchdog.relay > 0 && watchdog.guardian > 0);
    // Continued whatever happens, so that a failed test leaves no stopped watchdog.
    struct ContinuedAtEnd {
      Watchdog stopped;
      ~ContinuedAtEnd() {
        ::kill(stopped.relay, SIGCONT);
        ::kill(stopped.guardian, SIGCONT);
      }
    } continued_at_end{watchdog};
    ::kill(watchdog.relay, SIGSTOP);
    ::kill(watchdog.guardian, SIGSTOP);
    std::ofstream(go.string());
    ASSERT_TRUE(eventually([&] { return testing::tree_is_up(second); }));
    if (continued) {
      ::kill(watchdog.relay, SIGCONT);
      ::kill(watchdog.guardian, SIGCONT);
    }
    expect_killed_host_takes(host, {first, second}, watchdog);
  }
}

TEST(Watchdog, AForkedHostWatchesItsOwnAgentsAndLeavesItsParentsAlone) {
#ifdef __SANITIZE_THREAD__
  // TSan takes the descriptors' fork lock, made anew in a fork's child, for still held there, and
  // reports the child's own fork as a lock-order inversion.
  GTEST_SKIP() << "a fork in a fork's child";
#endif
  testing::ScratchDir scratch;
  const std::string parents = scratch.path() + "/parents", childs = scratch.path() + "/childs";
  const fs::path child_host = scratch.path() + "/child-host";
  testing::RecordedTreeKiller cleanup_parents(parents), cleanup_childs(childs);
  pid_t host = start_host([&] {
    start_agent(parents);
    auto generation = fork_generation();
    if (::fork() != 0) return;
    // A descriptor made after the fork, where the parent's link had its own.
    int file = ::open("/dev/null", O_RDONLY);
    start_agent(childs);
    if (fork_generation() == generation || ::fcntl(file, F_GETFD) < 0) ::_exit(3);
    std::ofstream(child_host.string()) << ::getpid();
    for (;;) ::pause();
  });
  ASSERT_GE(host, 0);
  HostReaper reaper(host);
  ASSERT_TRUE(eventually([&] {
    return testing::tree_is_up(parents) && testing::tree_is_up(childs) && fs::exists(child_host);
  }));
  pid_t child = 0;
  std::ifstream(child_host.string()) >> child;
  auto parents_watchdog = running_watchdog_of(host);
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  EXPECT_TRUE(eventually([&] { return testing::tree_has_ended(childs); }))
      << testing::still_running(childs);
  EXPECT_TRUE(testing::tree_is_up(parents) && !testing::tree_has_ended(parents));
  kill_and_reap(host, SIGKILL);
  EXPECT_TRUE(eventually([&] { return testing::tree_has_ended(parents); }))
      << testing::still_running(parents);
  expect_watchdog_done(parents_watchdog);
}

}  // namespace
}  // namespace vantrel::runtime
