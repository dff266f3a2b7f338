// The host's side of its watchdog: the record tables, starting the program, the fork handlers.
#include "vantrel/runtime/watchdog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/runtime/child_process.h"
#include "vantrel/runtime/owned_fds.h"
#include "vantrel/runtime/process_tree.h"
#include "vantrel/runtime/watchdog_records.h"
#include "vantrel/support/fork_owner.h"
#include "vantrel/support/never_destroyed.h"

namespace vantrel::runtime {
namespace {

constexpr std::string_view program_name = "vantrel-watchdog";

// Closes `fd` without the descriptors' hold: in a fork's child handler, which runs while the hold
// keeps everyone out.
void close_in_child(UniqueFd& fd) {
  if (fd.get() >= 0) ::close(fd.release());
}

// The file that holds the code of this module: the Python module, or a program linked with it.
std::string this_image() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&watch_agent), &info) != 0 && info.dli_fname &&
      info.dli_fname[0] == '/')
    return info.dli_fname;
  // The main program, whose name dladdr gives as it was started.
  std::string exe(PATH_MAX, '\0');
  ssize_t size = ::readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return exe;
}

bool is_in_build_tree(const std::string& image) {
  std::string_view tree = VANTREL_BUILD_TREE "/";
  return image.compare(0, tree.size(), tree) == 0;
}

// Says once, on the standard error, that this host has no watchdog.
void warn_missing_program(const std::string& beside) {
  static std::once_flag warned;
  std::call_once(warned, [&] {
    std::string text = "vantrel: no watchdog: " + beside +
                       " is missing or not executable; agents will outlive this process "
                       "should it be killed\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  });
}

// Next to the binary that holds this code; a binary of the build tree may use the build tree's.
std::optional<std::string> watchdog_program() {
  std::string image = this_image();
  std::string beside = image.substr(0, image.rfind('/') + 1).append(program_name);
  if (::access(beside.c_str(), X_OK) == 0) return beside;
  if (is_in_build_tree(image)) return std::string(VANTREL_WATCHDOG_BUILD_PATH);
  warn_missing_program(beside);
  return std::nullopt;
}

// A table of records in a memory file, one fixed-size slot each, written in place. Used under
// the link's lock.
template <class Record>
class SlotTable {
 public:
  // Makes the memory file on first use: false when it cannot be made.
  bool ready(const char* name) {
    if (fd_.get() < 0) fd_ = UniqueFd(::memfd_create(name, MFD_CLOEXEC));
    return fd_.get() >= 0;
  }
  int fd() const { return fd_.get(); }

  // Writes the first `size` bytes of `record` into a free slot: the slot, none when the memory
  // file cannot take it.
  std::optional<std::size_t> add(const Record& record, std::size_t size) {
    std::size_t slot = free_.empty() ? end_ : free_.back();
    if (!write(slot, &record, size)) return std::nullopt;
    if (slot == end_)
      ++end_;
    else
      free_.pop_back();
    return slot;
  }

  void remove(std::size_t slot) {
    static const Record empty{};
    if (write(slot, &empty, Record::header_size)) free_.push_back(slot);
  }

  // In a fork's child: the parent's table is none of its business.
  void drop_in_child() {
    close_in_child(fd_);
    free_.clear();
    end_ = 0;
  }

 private:
  bool write(std::size_t slot, const void* bytes, std::size_t size) {
    auto offset = static_cast<off_t>(slot * sizeof(Record));
    return retry_on_interrupt([&] { return ::pwrite(fd_.get(), bytes, size, offset); }) ==
           static_cast<ssize_t>(size);
  }

  UniqueFd fd_;
  std::vector<std::size_t> free_;
  std::size_t end_ = 0;
};

// Starts the watchdog program on the tables: the host's end of its pipe, none when it could not
// be started. The program forks the watchdog proper and exits, so the host reaps it at once and
// the watchdog is nobody's child here. It starts with an empty environment: it needs nothing of
// the host's, which a runtime worker must not read (the host's threads change it under their own
// lock).
UniqueFd start_watchdog(int agent_table, int file_table) {
  auto program = watchdog_program();
  if (!program) return UniqueFd();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
  UniqueFd watchdog_end(ends[0]), host_end(ends[1]);
  auto started = start_program(*program, {std::string(program_name)}, {},
                               {watchdog_end.get(), agent_table, file_table}, {});
  if (!started.has_value()) return UniqueFd();
  // It exits as soon as it forked, with a failure only when it started nothing. Its status may
  // be lost to a host that reaps children itself: then it started.
  auto status = sys::wait_for(*started);
  if (status.has_value() && *status != 0) return UniqueFd();
  return host_end;
}

// Whether the watchdog behind the host's end of the pipe is still there to read it.
bool is_running(const UniqueFd& host_end) {
  if (host_end.get() < 0) return false;
  pollfd look{host_end.get(), 0, 0};
  // A pipe's writing end reports an error once no reader is left.
  return ::poll(&look, 1, 0) == 0;
}

// The host's link to its watchdog: one per process, made anew in the child of a fork. Every call
// takes the descriptors' hold first, then the link's lock, so that no fork finds the lock taken.
class HostLink {
 public:
  void watch_agent(const AgentRecord& agent) {
    auto held = hold_owned_fds();
    std::lock_guard lock(mutex_);
    if (!agents_.ready("vantrel-agents") || !files_.ready("vantrel-files")) return;
    if (auto slot = agents_.add(agent, sizeof agent)) agent_slots_[agent.pid] = *slot;
    keep_watchdog_running();
  }

  void forget_agent(pid_t pid) {
    auto held = hold_owned_fds();
    std::lock_guard lock(mutex_);
    auto found = agent_slots_.find(pid);
    if (found == agent_slots_.end()) return;
    agents_.remove(found->second);
    agent_slots_.erase(found);
  }

  // The file's slot and this link's generation; no slot when it cannot be recorded.
  std::pair<std::optional<std::size_t>, std::uint64_t> watch_file(const FileRecord& file) {
    auto held = hold_owned_fds();
    std::lock_guard lock(mutex_);
    if (!files_.ready("vantrel-files")) return {std::nullopt, generation_};
    return {files_.add(file, FileRecord::header_size + file.folder_size + file.name_size),
            generation_};
  }

  void forget_file(std::size_t slot, std::uint64_t generation) {
    auto held = hold_owned_fds();
    std::lock_guard lock(mutex_);
    if (generation == generation_) files_.remove(slot);
  }

  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    agents_.drop_in_child();
    files_.drop_in_child();
    close_in_child(host_end_);
    agent_slots_.clear();
    ++generation_;
    mutex_.unlock();
  }

 private:
  // Starts a watchdog when none runs: the first, or one after a failed start or a lost one.
  void keep_watchdog_running() {
    if (is_running(host_end_)) return;
    host_end_ = start_watchdog(agents_.fd(), files_.fd());
  }

  std::mutex mutex_;
  SlotTable<AgentRecord> agents_;
  SlotTable<FileRecord> files_;
  std::unordered_map<pid_t, std::size_t> agent_slots_;
  UniqueFd host_end_;
  std::uint64_t generation_ = 0;
};

HostLink& host_link() {
  static NeverDestroyed<HostLink> made;
  static HostLink& link = register_for_fork(ForkPiece::watchdog_link, made.get());
  return link;
}

// The record of the file `name` in the folder `folder_fd`; none when the folder cannot be told.
std::optional<FileRecord> file_record(int folder_fd, std::string_view folder,
                                      std::string_view name) {
  struct stat info {};
  if (folder.size() > PATH_MAX || name.size() > NAME_MAX || ::fstat(folder_fd, &info) != 0)
    return std::nullopt;
  FileRecord record;
  record.folder_device = info.st_dev;
  record.folder_inode = info.st_ino;
  record.folder_size = static_cast<std::uint32_t>(folder.size());
  record.name_size = static_cast<std::uint32_t>(name.size());
  std::memcpy(record.text, folder.data(), folder.size());
  std::memcpy(record.text + folder.size(), name.data(), name.size());
  return record;
}

}  // namespace

void watch_agent(pid_t pid, std::optional<std::uint64_t> start_time) {
  if (!start_time) {
    auto stat = process_stat(pid);
    if (!stat) return;
    start_time = stat->start_time;
  }
  host_link().watch_agent(AgentRecord{pid, 0, *start_time});
}

void forget_agent(pid_t pid) { host_link().forget_agent(pid); }

void make_watchdog_link() { (void)host_link(); }

WatchedFile::WatchedFile(int folder_fd, std::string_view folder, std::string_view name) {
  auto record = file_record(folder_fd, folder, name);
  if (!record) return;
  auto [slot, generation] = host_link().watch_file(*record);
  slot_ = slot.value_or(no_slot);
  generation_ = generation;
}

WatchedFile::WatchedFile(WatchedFile&& other) noexcept
    : slot_(std::exchange(other.slot_, no_slot)), generation_(other.generation_) {}

WatchedFile& WatchedFile::operator=(WatchedFile&& other) noexcept {
  if (this != &other) {
    forget();
    slot_ = std::exchange(other.slot_, no_slot);
    generation_ = other.generation_;
  }
  return *this;
}

WatchedFile::~WatchedFile() { forget(); }

void WatchedFile::forget() {
  if (slot_ != no_slot) host_link().forget_file(std::exchange(slot_, no_slot), generation_);
}

}  // namespace vantrel::runtime
