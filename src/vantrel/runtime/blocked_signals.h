// Threads of the runtime's own leave the host's signals to the host's threads.
#pragma once

#include <pthread.h>

#include <csignal>

namespace vantrel::runtime {

// While alive, the calling thread blocks every signal but the ones a fault raises (or every one
// in a set of the caller's), so the threads it starts inherit that mask.
class SignalsBlocked {
 public:
  SignalsBlocked() : SignalsBlocked(all_but_faults()) {}
  explicit SignalsBlocked(const sigset_t& blocked) {
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  static sigset_t every_signal() {
    sigset_t all;
    sigfillset(&all);
    return all;
  }

 private:
  static sigset_t all_but_faults() {
    sigset_t all = every_signal();
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
    return all;
  }

  sigset_t saved_;
};

}  // namespace vantrel::runtime
