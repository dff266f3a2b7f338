// The watchdog program's work: end what the host started once the host is gone, and pass the
// signals sent to the host's process group on to its agents' groups.
#pragma once

namespace vantrel::watchdog {

// Runs as the `vantrel-watchdog` program, started by the host with the descriptors of
// runtime/watchdog_records.h. Starts two processes and returns at once (the host reaps the
// program):
// - the guardian, in a session of its own so that nothing sent to the host's group or terminal
//   reaches it, waits for the host's end of the pipe to close; then it removes the host's
//   temporary files, ends the tree of every agent the host had not reaped (all together), and
//   exits;
// - the relay, in the host's process group, so that it gets what the terminal (Ctrl-C, Ctrl-\,
//   Ctrl-Z, and the SIGCONT of `fg`) or a supervisor sends to that group, passes each SIGINT,
//   SIGQUIT, SIGTSTP, SIGCONT, SIGTERM and SIGHUP on to every live agent's group, and exits with
//   the host, doing the guardian's work first should the guardian then be stopped or gone (the
//   kernel continues a stopped group that the host's end leaves orphaned, which the relay's is and
//   the guardian's is not). It takes the signals from a signal descriptor, so none ends or stops
//   it; a SIGKILL of the host's group ends it, and the guardian then does the work.
// Only agents proven to be the host's are signalled. Returns the program's exit code: 0 once the
// guardian is started.
int serve(int host, int agent_table, int file_table);

}  // namespace vantrel::watchdog
