// The pipe reader.
#include "vantrel/child/pipe_reader.h"

namespace vantrel {

PipeReader::PipeReader(runtime::Pipe pipe) : pipe_(std::move(pipe)) {}

void PipeReader::stop() {
  // The drain is stopped before the wait ends, so the woken read_all sees drain_.stopped() and
  // reads once more rather than breaking.
  drain_.stop();
  runtime::stop_waits(pipe_);
}

runtime::Result<void> PipeReader::closed(runtime::Result<void> read) {
  // Closing here is what makes done() true, whatever the read's outcome.
  pipe_.close();
  return read;
}

}  // namespace vantrel
