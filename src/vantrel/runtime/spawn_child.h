// What a new child runs between its clone and its exec, while it still shares this process's
// memory: raw system calls only, on a stack of its own, touching nothing but its plan.
#pragma once

#include <array>

namespace vantrel::runtime {

// Everything the child reads before its exec, kept alive by the parent until the child has let go
// of their shared memory (by its exec or its exit), and the one field it writes.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  // The child's working directory; null for the parent's.
  const char* cwd;
  // Moved onto the child's descriptors 0, 1 and 2.
  std::array<int, 3> streams;
  // The errno of the step that failed, written before the child exits; 0 while none did.
  int error;
};

// The child's entry point (`plan` is a ChildPlan): sets the child up and execs, or records the
// failed step's errno in the plan and exits with 127. It starts with every signal blocked and
// leaves none blocked. Its signals as `subprocess` leaves them: SIGPIPE and SIGXFSZ at their
// defaults (a Python host ignores both), every other handled signal reset to its default before the
// mask is lifted (a handler must not run in memory shared with the parent), an ignored one still
// ignored (a host under nohup keeps its agents). It leads a new process group, so that one kill
// reaches whatever it starts, and keeps no descriptor but 0, 1 and 2 across the exec, not even one
// the host left open without close-on-exec.
int run_child(void* plan);

}  // namespace vantrel::runtime
