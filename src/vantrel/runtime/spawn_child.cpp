// The child's side of a spawn. It runs in memory it shares with the parent, whose threads go on
// meanwhile: this file is built without sanitizers, stack protector or lazily bound calls, and
// calls only `syscall`, whose errno the parent does not touch while it waits (its own thread has
// every signal blocked until the child has let go of their memory).
#include "vantrel/runtime/spawn_child.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>

namespace vantrel::runtime {
namespace {

// The kernel's own sigaction record, as rt_sigaction reads and writes it.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// The highest signal number, and the size of the kernel's signal set.
constexpr int kLastSignal = 64;
constexpr long kSigsetBytes = sizeof(unsigned long);

bool should_reset(int signal, void (*handler)(int)) {
  if (signal == SIGPIPE || signal == SIGXFSZ) return handler != SIG_DFL;
  return handler != SIG_DFL && handler != SIG_IGN;
}

// Resets SIGPIPE, SIGXFSZ and every handled signal to its default: 0, or the errno.
int reset_signals() {
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    KernelSigaction current{};
    // A number the kernel does not know reads as a failure, and has nothing to reset.
    if (syscall(SYS_rt_sigaction, signal, nullptr, &current, kSigsetBytes) != 0) continue;
    if (!should_reset(signal, current.handler)) continue;
    KernelSigaction defaults{};
    defaults.handler = SIG_DFL;
    if (syscall(SYS_rt_sigaction, signal, &defaults, nullptr, kSigsetBytes) != 0) return errno;
  }
  return 0;
}

// Puts `streams` on 0, 1 and 2 (a stream already there only loses close-on-exec), and closes
// every other descriptor: 0, or the errno.
int wire_streams(const std::array<int, 3>& streams) {
  for (int target = 0; target < 3; ++target) {
    int fd = streams[static_cast<std::size_t>(target)];
    long done =
        fd == target ? syscall(SYS_fcntl, fd, F_SETFD, 0) : syscall(SYS_dup3, fd, target, 0);
    if (done < 0) return errno;
  }
  if (syscall(SYS_close_range, 3, UINT_MAX, 0) != 0) return errno;
  return 0;
}

// The steps before the exec, in order: 0, or the errno of the one that failed. The descriptors
// come first: those of other children's pipes that this one was cloned with are let go of soonest.
int prepare(const ChildPlan& plan) {
  if (int error = wire_streams(plan.streams)) return error;
  if (int error = reset_signals()) return error;
  if (syscall(SYS_setpgid, 0, 0) != 0) return errno;
  if (plan.cwd != nullptr && syscall(SYS_chdir, plan.cwd) != 0) return errno;
  unsigned long none = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSigsetBytes) != 0) return errno;
  return 0;
}

}  // namespace

int run_child(void* raw_plan) {
  ChildPlan& plan = *static_cast<ChildPlan*>(raw_plan);
  int error = prepare(plan);
  if (error == 0) {
    syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    error = errno;
  }
  // The parent reads it once this exit has let go of the memory they share.
  plan.error = error;
  syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace vantrel::runtime
