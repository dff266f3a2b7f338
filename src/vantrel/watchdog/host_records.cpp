// The watchdog's reading of the host's records and what it does with them.
#include "vantrel/watchdog/host_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vantrel/support/io_error.h"

namespace vantrel::watchdog {
namespace {

using runtime::AgentRecord;
using runtime::FileRecord;

// Every slot of a table whose `used` says it is used, read whole from the memory file.
template <class Record, class Used>
std::vector<Record> read_table(int table, Used used) {
  std::vector<Record> records;
  Record record;
  // Slot n is read at offset n * sizeof(Record), the buffer reused for each slot.
  for (off_t offset = 0;; offset += static_cast<off_t>(sizeof record)) {
    ssize_t got =
        retry_on_interrupt([&] { return ::pread(table, &record, sizeof record, offset); });
    // A read of fewer than header_size bytes ends the table: 0 at the end of the file, -1 on an
    // error, or a short tail.
    if (got < static_cast<ssize_t>(Record::header_size)) break;
    if (used(record)) records.push_back(record);
  }
  return records;
}

bool is_same_folder(int folder, const FileRecord& file) {
  struct stat info {};
  // The recorded device and inode must match the opened folder, so a path that now leads to
  // another directory does not count as the same folder.
  return ::fstat(folder, &info) == 0 && info.st_dev == file.folder_device &&
         info.st_ino == file.folder_inode;
}

}  // namespace

std::vector<AgentRecord> read_agents(int table) {
  // A slot whose pid is above zero is in use; a zeroed slot counts as free.
  return read_table<AgentRecord>(table, [](const AgentRecord& agent) { return agent.pid > 0; });
}

std::vector<FileRecord> read_files(int table) {
  return read_table<FileRecord>(table, [](const FileRecord& file) {
    // A name is required, and folder and name together must fit in `text`; for example, 10 + 5
    // needs at least 15 bytes. remove_files then builds both strings from within it.
    return file.name_size > 0 && file.folder_size + file.name_size <= sizeof file.text;
  });
}

LiveAgents live_agents(const std::vector<AgentRecord>& agents) {
  LiveAgents live;
  for (const auto& agent : agents) {
    // The descriptor is opened before the start time is compared, so a pid reused after the check
    // cannot be mistaken for the agent.
    auto fd = runtime::sys::pidfd_open(agent.pid);
    if (!fd.has_value() || fd->get() < 0) continue;
    auto stat = runtime::process_stat(agent.pid);
    if (!stat || stat->start_time != agent.start_time) continue;
    // The root gets the raw descriptor while `fds` keeps ownership, so the descriptor stays open
    // as long as the LiveAgents lives.
    live.roots.push_back({agent.pid, fd->get()});
    live.fds.push_back(std::move(*fd));
  }
  return live;
}

void signal_groups(const LiveAgents& agents, int signal) {
  for (const auto& agent : agents.roots)
    runtime::sys::pidfd_group_signal(agent.leader_fd, agent.leader, signal);
}

void remove_files(const std::vector<FileRecord>& files) {
  for (const auto& file : files) {
    std::string folder(file.text, file.folder_size);
    std::string name(file.text + file.folder_size, file.name_size);
    // The folder is opened only as a handle for fstat and unlinkat; if it cannot be opened, its
    // file is skipped.
    runtime::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0 && is_same_folder(fd.get(), file)) ::unlinkat(fd.get(), name.c_str(), 0);
  }
}

}  // namespace vantrel::watchdog
