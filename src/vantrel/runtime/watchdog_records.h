// What the host writes for its watchdog: two tables of fixed-size slots in memory files that the
// watchdog holds too, one slot an agent or a temporary file, each written in place with one
// pwrite. The watchdog reads them when it needs them, without the host's help: no record waits in
// a buffer, so none is lost to a watchdog that is slow, stopped or not started yet.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

namespace vantrel::runtime {

// An agent the host started and has not reaped yet; a free slot has pid 0.
struct AgentRecord {
  // The leading bytes that say whether the slot is used: zeroed, they free it.
  static constexpr std::size_t header_size = 16;
  std::int32_t pid = 0;
  std::uint32_t unused = 0;
  // As ProcessStat has it: with the pid, it proves that a process is this agent.
  std::uint64_t start_time = 0;
};

// A temporary file of the host's: the folder it was made in, known by its identity and its path,
// and its name there; a free slot has name_size 0.
struct FileRecord {
  static constexpr std::size_t header_size = 24;
  std::uint64_t folder_device = 0;
  std::uint64_t folder_inode = 0;
  std::uint32_t folder_size = 0;
  std::uint32_t name_size = 0;
  // The folder's path, then the name, neither terminated.
  char text[PATH_MAX + NAME_MAX + 1];
};

static_assert(offsetof(FileRecord, text) == FileRecord::header_size);

// The watchdog program's descriptors as the host starts it: the read end of a pipe whose other
// end only the host holds (it closes when the host ends, however it ends), and the two tables.
inline constexpr int watchdog_host_fd = 0;
inline constexpr int watchdog_agent_table_fd = 1;
inline constexpr int watchdog_file_table_fd = 2;

}  // namespace vantrel::runtime
