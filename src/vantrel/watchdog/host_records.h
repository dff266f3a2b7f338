// The watchdog's reading of the host's records (see runtime/watchdog_records.h), and what it does
// with them: prove which agents are still the host's, signal their groups, end their trees,
// remove the host's temporary files.
#pragma once

#include <vector>

#include "vantrel/runtime/process_tree.h"
#include "vantrel/runtime/syscall.h"
#include "vantrel/runtime/watchdog_records.h"

namespace vantrel::watchdog {

// The used slots of the host's agent and file tables.
std::vector<runtime::AgentRecord> read_agents(int table);
std::vector<runtime::FileRecord> read_files(int table);

// The recorded agents that are still themselves: each one's process descriptor, opened before its
// start time was checked again, so that it names the agent and no stranger that took its pid.
struct LiveAgents {
  std::vector<runtime::UniqueFd> fds;
  std::vector<runtime::TreeRoot> roots;
};
LiveAgents live_agents(const std::vector<runtime::AgentRecord>& agents);

// Sends `signal` to the process group of each of `agents`: its own group, which no stranger can
// hold while the agent lives.
void signal_groups(const LiveAgents& agents, int signal);

// Removes each file from the folder it was made in, when that folder is still the same one: a
// folder swapped for another (a link, say) keeps what it holds.
void remove_files(const std::vector<runtime::FileRecord>& files);

}  // namespace vantrel::watchdog
