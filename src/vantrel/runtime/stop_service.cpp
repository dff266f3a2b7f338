// The stop service: one thread that ends the process trees queued to it, batch by batch.
#include "vantrel/runtime/stop_service.h"

#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include "vantrel/runtime/blocked_signals.h"
#include "vantrel/support/fork_owner.h"
#include "vantrel/support/never_destroyed.h"

namespace vantrel::runtime {
namespace {

// Stops come in bursts: a group's cancel, or the exit's, reaches its runs one strand after
// another. A batch waits while the burst goes on, until it pauses for `gather_quiet`, at most
// `gather_limit` in all, so that the whole burst shares one look at /proc.
constexpr auto gather_quiet = std::chrono::microseconds(50);
constexpr auto gather_limit = std::chrono::milliseconds(1);

}  // namespace

StopService::~StopService() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  due_->notify_one();
  if (thread_) thread_->join();
}

void StopService::end_tree(const TreeRoot& root, Done done) {
  std::unique_lock lock(mutex_);
  if (!thread_ && !start_thread()) {
    // Without a thread of its own (the system refused one), the stop is made here.
    lock.unlock();
    kill_process_trees(std::span(&root, 1));
    done();
    return;
  }
  queued_->push_back(Stop{root, std::move(done)});
  lock.unlock();
  due_->notify_one();
}

bool StopService::start_thread() {
  SignalsBlocked blocked;
  try {
    thread_ = std::make_unique<std::thread>([this] { serve(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void StopService::serve() {
  std::vector<Stop> batch;
  std::vector<TreeRoot> roots;
  std::unique_lock lock(mutex_);
  for (;;) {
    due_->wait(lock, [&] { return !queued_->empty() || closing_; });
    if (queued_->empty()) return;
    gather(lock);
    batch.swap(*queued_);
    lock.unlock();
    roots.clear();
    for (const Stop& stop : batch) roots.push_back(stop.root);
    kill_process_trees(roots);
    for (Stop& stop : batch) stop.done();
    // Dropped outside the lock: a `done` may hold the last share of its work's state.
    batch.clear();
    lock.lock();
  }
}

void StopService::gather(std::unique_lock<std::mutex>& lock) {
  auto until = std::chrono::steady_clock::now() + gather_limit;
  std::size_t seen = 0;
  while (seen != queued_->size() && std::chrono::steady_clock::now() < until) {
    seen = queued_->size();
    due_->wait_for(lock, gather_quiet);
  }
}

void StopService::after_fork_in_child() {
  // Left in memory on purpose: the thread is the parent's, and so is what waits for the stops;
  // the condition still counts the parent's thread among its waiters.
  (void)queued_.release();
  (void)thread_.release();
  (void)due_.release();
  queued_ = std::make_unique<std::vector<Stop>>();
  due_ = std::make_unique<std::condition_variable>();
  mutex_.unlock();
}

StopService& stop_service() {
  static NeverDestroyed<StopService> made;
  static StopService& service = register_for_fork(ForkPiece::stop_service, made.get());
  return service;
}

}  // namespace vantrel::runtime
