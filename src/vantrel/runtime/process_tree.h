// The end of an agent's whole process tree: its group and every descendant still reachable from
// it, whatever their session or group, without signalling a process that is not the agent's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>

namespace vantrel::runtime {

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  // 'R', 'S', 'D', 'T', 't', 'Z', ...
  char state = '?';
  // In clock ticks since boot: with the pid, it names one process, since a pid is only reused
  // once its process is gone.
  std::uint64_t start_time = 0;
};

// The process `pid` as /proc shows it; none when there is no such process.
std::optional<ProcessStat> process_stat(pid_t pid);

// The start time of a process created while this lives, told without /proc: the system counts it
// from the boot-time clock at the process's creation, in clock ticks, so a process created between
// two readings of that clock that fall in one tick started in that tick.
class StartTimeWindow {
 public:
  StartTimeWindow();
  // The start time of every process created since this was made, none when the clock has passed
  // a tick since (or cannot be read in ticks): /proc tells it then.
  std::optional<std::uint64_t> start_time() const;

 private:
  std::optional<std::uint64_t> opened_;
};

// Kills the process tree of `leader`, the leader of its own process group whose id it still
// reserves (unreaped, or a process the caller just confirmed through `leader_fd`): the leader,
// every other member of its group, and every descendant of any of them. `leader_fd` is the
// leader's process descriptor, -1 when it is gone (then only the group's members are reached).
//
// The tree is stopped (SIGSTOP) and collected again through /proc, each time once all it found has
// stopped, until nothing new appears, then killed (SIGKILL), so nothing forks away meanwhile. Each
// process is signalled through a process descriptor confirmed after opening (same start time,
// still in the tree), so a reused pid is never hit. Synchronous: a few milliseconds, and at most a
// quarter second more for a process that cannot stop (in an uninterruptible wait).
void kill_process_tree(pid_t leader, int leader_fd);

// One tree to end: its leader and the leader's process descriptor, as kill_process_tree takes them.
struct TreeRoot {
  pid_t leader = 0;
  int leader_fd = -1;
};

// Kills the trees of all `roots` as kill_process_tree kills one, together: each look at /proc
// serves every tree, so ending many trees at once costs about what ending one does.
void kill_process_trees(std::span<const TreeRoot> roots);

}  // namespace vantrel::runtime
