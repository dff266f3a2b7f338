// The record of the runtime's descriptors.
#include "vantrel/runtime/owned_fds.h"

#include <pthread.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vantrel/runtime/syscall.h"
#include "vantrel/support/fork_owner.h"
#include "vantrel/support/never_destroyed.h"

namespace vantrel::runtime {
namespace {

// A lock that descriptor work shares and a fork takes alone. A fork waiting for it keeps new
// holders out, so that a steady stream of descriptor work cannot hold a fork off.
class ForkLock {
 public:
  ForkLock() { make(); }
  ForkLock(const ForkLock&) = delete;
  ForkLock& operator=(const ForkLock&) = delete;

  void share() { pthread_rwlock_rdlock(&lock_); }
  void take() { pthread_rwlock_wrlock(&lock_); }
  void give_back() { pthread_rwlock_unlock(&lock_); }
  // In the child of a fork: the lock was taken by a thread of the parent, and is made anew.
  void make() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }

 private:
  pthread_rwlock_t lock_;
};

// A set of descriptors, one bit each: their numbers are small and dense, so recording one
// allocates nothing once the set has grown to the highest number in use.
class FdSet {
 public:
  void insert(int fd) {
    auto [word, bit] = place(fd);
    if (word >= words_.size()) words_.resize(word + 1);
    words_[word] |= bit;
  }
  void erase(int fd) {
    auto [word, bit] = place(fd);
    if (word < words_.size()) words_[word] &= ~bit;
  }
  bool contains(int fd) const {
    auto [word, bit] = place(fd);
    return word < words_.size() && (words_[word] & bit) != 0;
  }
  // Closes every descriptor in the set and empties it.
  void close_all() {
    for (std::size_t word = 0; word < words_.size(); ++word)
      for (std::uint64_t left = words_[word]; left != 0; left &= left - 1)
        ::close(static_cast<int>(word * 64 + static_cast<std::size_t>(std::countr_zero(left))));
    words_.clear();
  }

 private:
  static std::pair<std::size_t, std::uint64_t> place(int fd) {
    auto number = static_cast<std::size_t>(fd);
    return {number / 64, std::uint64_t{1} << (number % 64)};
  }

  std::vector<std::uint64_t> words_;
};

struct OwnedFds {
  ForkLock fork_lock;
  std::mutex mutex;  // guards `fds`
  FdSet fds;

  // A fork waits for the holders and keeps new ones out; the child closes every recorded
  // descriptor and forgets them all.
  void before_fork() { fork_lock.take(); }
  void after_fork_in_parent() { fork_lock.give_back(); }
  void after_fork_in_child() {
    fds.close_all();
    // Only the forking thread lives on, and it held no share: both locks are made anew, unlocked.
    std::construct_at(&mutex);
    fork_lock.make();
  }
};

// Never destroyed: pipes may still be closed while static destructors run.
OwnedFds& owned() {
  static NeverDestroyed<OwnedFds> made;
  static OwnedFds& fds = register_for_fork(ForkPiece::owned_fds, made.get());
  return fds;
}

// How many holds this thread has: only the first shares the fork lock, since a second share
// would wait behind a waiting fork that waits for the first.
thread_local unsigned holds = 0;

}  // namespace

OwnedFdsHold::OwnedFdsHold() {
  if (holds++ == 0) owned().fork_lock.share();
}

OwnedFdsHold::~OwnedFdsHold() {
  if (--holds == 0) owned().fork_lock.give_back();
}

OwnedFdsHold hold_owned_fds() { return OwnedFdsHold(); }

void make_owned_fds() { (void)owned(); }

void adopt_owned_fd(int fd) {
  std::lock_guard lock(owned().mutex);
  owned().fds.insert(fd);
}

void forget_owned_fd(int fd) {
  std::lock_guard lock(owned().mutex);
  owned().fds.erase(fd);
}

bool is_owned_fd(int fd) {
  std::lock_guard lock(owned().mutex);
  return owned().fds.contains(fd);
}

Pipe::Pipe(Pipe&& other) noexcept
    : io_(std::move(other.io_)),
      fd_(std::exchange(other.fd_, -1)),
      reads_since_wait_(other.reads_since_wait_),
      writer_ahead_(other.writer_ahead_),
      non_blocking_(other.non_blocking_) {}

Pipe& Pipe::operator=(Pipe&& other) {
  close();
  io_ = std::move(other.io_);
  fd_ = std::exchange(other.fd_, -1);
  reads_since_wait_ = other.reads_since_wait_;
  writer_ahead_ = other.writer_ahead_;
  non_blocking_ = other.non_blocking_;
  return *this;
}

Result<void> Pipe::make_non_blocking() {
  if (non_blocking_) return {};
  auto set = sys::set_non_blocking(fd_);
  non_blocking_ = set.has_value();
  return set;
}

void Pipe::cancel() {
  boost::system::error_code ignored;
  if (io_.is_open()) io_.cancel(ignored);
}

void Pipe::close() {
  if (fd_ == -1) return;
  // The reactor lets go of it, and what waits on it ends as stopped.
  if (io_.is_open()) (void)io_.release();
  UniqueFd(std::exchange(fd_, -1)).reset();
}

void Pipe::took_bytes() {
  // Counted up to two, all that tells a writer ahead, so that a long run never wraps it.
  if (reads_since_wait_ < 2) ++reads_since_wait_;
  if (reads_since_wait_ == 2) unwatch();
}

void Pipe::unwatch() {
  if (watches_ == 0 && io_.is_open()) (void)io_.release();
}

Pipe::Watch::Watch(Pipe& pipe) : pipe_(pipe) {
  ++pipe_.watches_;
  pipe_.writer_ahead_ = pipe_.reads_since_wait_ > 1;
  if (!pipe_.io_.is_open() && pipe_.is_open()) pipe_.io_.assign(pipe_.fd_, error_);
}

Pipe::Watch::~Watch() {
  --pipe_.watches_;
  pipe_.reads_since_wait_ = 0;
  if (pipe_.writer_ahead_) pipe_.unwatch();
}

}  // namespace vantrel::runtime
