// The stops of agents' process trees, off the runtime's workers and together when they are due
// at the same moment.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vantrel/runtime/process_tree.h"

namespace vantrel::runtime {

// Ends process trees as kill_process_trees does, on a thread of its own (started on first use),
// so a stop's look through /proc never holds up a runtime worker. Stops asked for while a batch
// is being ended form the next batch, whose trees share each look at /proc. Thread-safe.
class StopService {
 public:
  // Called on the service's thread once the tree has been ended; it must return at once.
  using Done = std::function<void()>;

  StopService() = default;
  StopService(const StopService&) = delete;
  StopService& operator=(const StopService&) = delete;
  // Ends the stops asked for, then the thread.
  ~StopService();

  // Ends the tree of `root` with the next batch, then calls `done`. Until then the caller keeps
  // the root's process descriptor open and its leader unreaped.
  void end_tree(const TreeRoot& root, Done done);

  // The fork handlers: no stop is queued across the fork; the child, which has no thread of
  // the service, forgets the parent's stops (left in memory: they belong to the parent's
  // runtime) and starts a thread of its own on its first stop.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child();

 private:
  struct Stop {
    TreeRoot root;
    Done done;
  };

  // Called with the lock held; false when the system gives no thread.
  bool start_thread();
  void serve();
  // With the lock held: waits while stops keep coming.
  void gather(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::unique_ptr<std::condition_variable> due_ = std::make_unique<std::condition_variable>();
  std::unique_ptr<std::vector<Stop>> queued_ = std::make_unique<std::vector<Stop>>();
  std::unique_ptr<std::thread> thread_;
  bool closing_ = false;
};

// The stop service of the process.
StopService& stop_service();

}  // namespace vantrel::runtime
