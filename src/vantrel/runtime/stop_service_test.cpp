// Tests of the stop service: the stops queued together end every tree, off the caller's thread,
// and a forked child has a service of its own.
#include "vantrel/runtime/stop_service.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "vantrel/runtime/syscall.h"
#include "vantrel/testing/resources.h"

extern char** environ;

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

// A sleeping child of this process that leads a group of its own, with its process descriptor;
// killed and reaped when dropped.
class Sleeper {
 public:
  Sleeper() {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sleep", "600", nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, &attributes, const_cast<char**>(argv), environ))
      throw std::runtime_error("spawn failed");
    posix_spawnattr_destroy(&attributes);
    fd_ = std::move(sys::pidfd_open(pid_).value());
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  TreeRoot root() const { return {pid_, fd_.get()}; }
  bool ended() const { return testing::live_group_members(pid_) == 0; }

 private:
  pid_t pid_ = 0;
  UniqueFd fd_;
};

// Counts the stops that are done, and the threads they were done on.
class Dones {
 public:
  StopService::Done one() {
    return [this] {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      ++count_;
      all_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return all_.wait_for(lock, 30s, [&] { return count_ == count; });
  }
  std::set<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  std::size_t count_ = 0;
  std::set<std::thread::id> threads_;
};

TEST(StopService, EndsEveryTreeQueuedTogetherOnAThreadOfItsOwn) {
  StopService service;
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (int i = 0; i < 12; ++i) sleepers.push_back(std::make_unique<Sleeper>());
  Dones dones;
  for (const auto& sleeper : sleepers) service.end_tree(sleeper->root(), dones.one());
  ASSERT_TRUE(dones.wait_for(sleepers.size()));
  for (const auto& sleeper : sleepers)
    EXPECT_TRUE(testing::eventually([&] { return sleeper->ended(); }));
  EXPECT_EQ(dones.threads().size(), 1u);
  EXPECT_FALSE(dones.threads().contains(std::this_thread::get_id()));
}

TEST(StopService, AForkedChildEndsTreesWithAThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "TSan does not let the child of a threaded process start threads";
#endif
  StopService service;
  Dones dones;
  {
    Sleeper before_fork;
    service.end_tree(before_fork.root(), dones.one());
    ASSERT_TRUE(dones.wait_for(1));
  }
  service.before_fork();
  pid_t child = ::fork();
  if (child == 0) {
    service.after_fork_in_child();
    // The second stop comes once the child's thread waits for stops.
    Sleeper first, second;
    Dones in_child;
    service.end_tree(first.root(), in_child.one());
    bool ended = in_child.wait_for(1);
    std::this_thread::sleep_for(10ms);
    service.end_tree(second.root(), in_child.one());
    ended = ended && in_child.wait_for(2) &&
            testing::eventually([&] { return first.ended() && second.ended(); });
    std::_Exit(ended ? 0 : 1);
  }
  service.after_fork_in_parent();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vantrel::runtime
