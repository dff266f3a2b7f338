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
// The reactor reports a descriptor it knows at every write into it, whether or not anything waits
// on it, so each write of a fast writer would wake a worker thread, for nothing, while the reader
// is busy with what it read. So the reactor knows the pipe from its first wait on only while the
// reader keeps up with the writer (one read that takes bytes between waits, as with an agent
// that writes now and then), whose waits then cost no more system calls. A second such read
// since the last wait shows the writer ahead: the reactor lets go of the pipe, and knows it only
// while a wait is pending until the reader keeps up again. Not moved while an operation waits on
// it.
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

  // Tells the pipe that a read took bytes from it (see above).
  void took_bytes();

  // The pipe registered with the reactor for an operation that waits on it, while this lives.
  class [[nodiscard]] Watch {
   public:
    explicit Watch(Pipe& pipe);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The registration's failure (the system's limit on watched descriptors, say).
    const boost::system::error_code& error() const { return error_; }
    // What the operation is started on.
    boost::asio::posix::stream_descriptor& descriptor() { return pipe_.io_; }

   private:
    Pipe& pipe_;
    boost::system::error_code error_;
  };

 private:
  // Open while the reactor knows the pipe.
  boost::asio::posix::stream_descriptor io_;
  int fd_;
  unsigned watches_ = 0;
  // Reads that took bytes since the last wait ended.
  unsigned reads_since_wait_ = 0;
  // Whether the writer ran ahead of the reader between the last two waits.
  bool writer_ahead_ = false;
  bool non_blocking_ = false;

  // The reactor forgets the pipe, unless an operation waits on it.
  void unwatch();
};

}  // namespace vantrel::runtime
