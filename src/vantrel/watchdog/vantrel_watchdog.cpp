// vantrel-watchdog: started by a host of the module with the descriptors of
// runtime/watchdog_records.h; ends the host's agents once the host is gone and passes the host's
// group's signals on to them (see watchdog.h).
#include <fcntl.h>
#include <unistd.h>

#include "vantrel/runtime/watchdog_records.h"
#include "vantrel/watchdog/watchdog.h"

namespace {

// Moves the table at `fd`, one of the standard streams, above them.
int moved_up(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

int main() {
  using namespace vantrel::runtime;
  int agents = moved_up(watchdog_agent_table_fd);
  int files = moved_up(watchdog_file_table_fd);
  if (agents < 0 || files < 0) return 1;
  // Nothing this program or a library says ends up in a table.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  return vantrel::watchdog::serve(watchdog_host_fd, agents, files);
}
