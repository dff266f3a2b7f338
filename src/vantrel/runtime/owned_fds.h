// The descriptors the runtime owns (its reactor's, its pipes to children, its process
// descriptors), recorded so that the child of a fork() closes them inside fork() itself, before
// the child can open a descriptor that takes one of their numbers: a forked process must not
// keep a pipe to one of its parent's agents open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "vantrel/runtime/syscall.h"

namespace vantrel::runtime {

// Records `fd` as owned by the runtime. Call it while holding `hold_owned_fds()` when the
// descriptor is made, so that no fork falls between the two.
void adopt_owned_fd(int fd);
// Drops the record of `fd`, if any. Call it, holding `hold_owned_fds()`, before the descriptor
// is closed.
void forget_owned_fd(int fd);
// Whether `fd` is recorded as the runtime's.
bool is_owned_fd(int fd);
// Makes the record now, rather than at the first descriptor.
void make_owned_fds();

// While alive, no fork() happens. Any number of threads hold it at once (the records have a lock
// of their own, taken only to change or read them), so that descriptors are made and closed on
// every thread without waiting on one another; a fork waits for the holders, and new holders wait
// for the fork. A holder may hold again.
class [[nodiscard]] OwnedFdsHold {
 public:
  OwnedFdsHold();
  ~OwnedFdsHold();
  OwnedFdsHold(const OwnedFdsHold&) = delete;
  OwnedFdsHold& operator=(const OwnedFdsHold&) = delete;
};
OwnedFdsHold hold_owned_fds();

// One end of a pipe to a child (or a process descriptor), readable and writable from
// coroutines. The descriptor it is made from must have been adopted; it is forgotten and closed
// together, when the pipe is closed or dropped.
//
// The reactor knows the descriptor only while an operation waits on it (see `Watch`): it
// registers a descriptor for every readiness change, so a pipe registered for good would have
// each write of a fast writer wake a worker thread while its reader is busy with the last read.
// Not moved while an operation waits on it.
class Pipe {
 public:
  using executor_type = boost::asio::any_io_executor;

  // A pipe of `fd`, or a closed one.
  explicit Pipe(const executor_type& executor, int fd = -1) : io_(executor), fd_(fd) {}
  explicit Pipe(boost::asio::io_context& context, int fd = -1) : Pipe(context.get_executor(), fd) {}
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other);
  ~Pipe() { close(); }

  bool is_open() const { return fd_ != -1; }
  int native_handle() const { return fd_; }
  executor_type get_executor() { return io_.get_executor(); }

  // Makes reads and writes return at once when they cannot go on; a system call the first time
  // only. Nothing, or the system's failure text.
  Result<void> make_non_blocking();

  // Ends the operations waiting on the pipe, as stopped.
  void cancel();
  // Closes it; what waits on it ends as stopped.
  void close();

  // The pipe registered with the reactor, for the operations of one wait, while this lives; let
  // go of again (not closed) when it is dropped. Holds nest: the first registers, the last
  // lets go.
  class [[nodiscard]] Watch {
   public:
    explicit Watch(Pipe& pipe);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The registration's failure (the system's limit on watched descriptors, say).
    const boost::system::error_code& error() const { return error_; }
    // What the operations are started on.
    boost::asio::posix::stream_descriptor& descriptor() { return pipe_.io_; }

   private:
    Pipe& pipe_;
    boost::system::error_code error_;
  };

 private:
  // Open only while watched.
  boost::asio::posix::stream_descriptor io_;
  int fd_;
  unsigned watches_ = 0;
  bool non_blocking_ = false;
};

}  // namespace vantrel::runtime
