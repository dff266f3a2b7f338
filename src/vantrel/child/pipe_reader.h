// The actor that reads a child's pipe to its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "vantrel/runtime/child_process.h"

namespace vantrel {

// One actor that reads a pipe to its end, handing each chunk to its owner: a standard error
// into its TailBuffer, or a reply. It runs on its run's strand, where it is also stopped.
class PipeReader {
 public:
  explicit PipeReader(runtime::Pipe pipe);

  // Reads to the end of the pipe in reads of at most 8192 bytes, calling `on_chunk` with each (a
  // std::string_view), then closes the pipe: nothing, or the text of the first failed read. Once
  // stopped it drains the pipe (runtime::PipeDrain) and ends; stopped through the caller's
  // cancellation slot, it ends at once.
  template <class OnChunk>
  boost::asio::awaitable<runtime::Result<void>> read_all(OnChunk on_chunk) {
    char chunk[8192];
    while (drain_.may_read()) {
      auto ready = runtime::try_read_some(pipe_, boost::asio::buffer(chunk));
      if (!ready.has_value()) co_return closed(fail(std::move(ready).error()));
      if (*ready) {
        if (**ready == 0) break;
        on_chunk(std::string_view(chunk, **ready));
        drain_.took(**ready);
        continue;
      }
      if (!drain_.may_wait()) break;
      auto readable = co_await runtime::wait_readable(pipe_);
      if (!readable.has_value()) co_return closed(fail(std::move(readable).error()));
      // A stop of the reader looks once more at what the pipe holds; a stop of the wait ends it.
      if (!*readable && !drain_.stopped()) break;
    }
    co_return closed(runtime::Result<void>{});
  }

  // From now on only what the pipe holds is taken, and a wait under way ends.
  void stop();
  // Whether the reader is done with its pipe (and has closed it).
  bool done() const { return !pipe_.is_open(); }

 private:
  runtime::Result<void> closed(runtime::Result<void> read);

  runtime::Pipe pipe_;
  runtime::PipeDrain drain_;
};

}  // namespace vantrel
