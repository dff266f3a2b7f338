// The host's side of its watchdog, the `vantrel-watchdog` program (src/vantrel/watchdog/): a small
// process of our own that ends what the host started once the host is gone, and passes the
// signals sent to the host's process group on to the agents' groups.
//
// It is started at the first agent, and again at a later one after a failed start or its end. The
// host records every agent it has not reaped and every temporary file it has not removed in tables
// the watchdog shares (watchdog_records.h), so a watchdog started late still finds every record.
// The program is found beside the binary holding this code, or at its build-tree path for a binary
// in the build tree; an installed module without it says so once on the standard error and runs
// without one. No signal handler is installed in the host: the kernel tells the watchdog of the
// host's end by closing the host's descriptors, however it ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::runtime {

// Records the agent `pid`, a child of this process just started and not yet reaped, for the
// watchdog, and starts the watchdog when none runs. Its `start_time` is read from /proc unless
// given (see StartTimeWindow). Without a watchdog (its program is missing or could not start) the
// agent is only ended by the host itself, until a later agent starts one.
void watch_agent(pid_t pid, std::optional<std::uint64_t> start_time = std::nullopt);

// Drops the record of the agent `pid`, to be called before the agent is reaped: once reaped its
// pid may name a stranger, and the watchdog has nothing left to do for it.
void forget_agent(pid_t pid);

// Makes the host's link to the watchdog now, rather than at the first agent. Starts nothing.
void make_watchdog_link();

// A temporary file the watchdog removes should the host end before it does: recorded while this
// lives. Move-only.
class WatchedFile {
 public:
  WatchedFile() = default;
  // `folder_fd` is the folder the file was made in (opened as `folder`), `name` the file's name
  // there: the watchdog removes the name from that folder only if it still is the same folder.
  WatchedFile(int folder_fd, std::string_view folder, std::string_view name);
  WatchedFile(WatchedFile&& other) noexcept;
  WatchedFile& operator=(WatchedFile&& other) noexcept;
  WatchedFile(const WatchedFile&) = delete;
  WatchedFile& operator=(const WatchedFile&) = delete;
  ~WatchedFile();

 private:
  void forget();

  static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  std::size_t slot_ = no_slot;
  // The record's link: a fork's child starts a new one, where this slot means nothing.
  std::uint64_t generation_ = 0;
};

}  // namespace vantrel::runtime
