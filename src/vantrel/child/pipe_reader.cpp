// The pipe reader.
#include "vantrel/child/pipe_reader.h"

namespace vantrel {

PipeReader::PipeReader(runtime::Pipe pipe) : pipe_(std::move(pipe)) {
  boost::system::error_code ignored;
  // Reads are tried at once, and waited for only when the pipe is empty.
  pipe_.non_blocking(true, ignored);
}

void PipeReader::stop() {
  drain_.stop();
  runtime::stop_waits(pipe_);
}

runtime::Result<void> PipeReader::closed(runtime::Result<void> read) {
  pipe_.close();
  return read;
}

}  // namespace vantrel
