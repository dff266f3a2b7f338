// The lines of a fast writer, read on a strand of their own while the caller handles the ones
// read before.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/child/line_reader.h"
#include "vantrel/runtime/channel.h"
#include "vantrel/support/arena.h"

namespace vantrel {

// Takes over a LineReader where it stands (no whole line left in it) and yields its items in the
// same order, under the same rules, with its interface. The reads, the splitting into lines and
// the UTF-8 check run on a strand of their own, as the writer writes, while the caller decodes
// the lines read before: for a writer that keeps ahead of the decoding they then cost the caller
// no time.
//
// Every line is kept in `lines`, an arena of the read-ahead's own that the caller keeps as long
// as it keeps the lines (a run's store keeps it). The lines come in batches, each with the time
// its last read ended. At most `batches` batches wait for the caller, so what is read ahead
// stays bounded.
class ReadAhead {
 public:
  using Clock = std::chrono::system_clock;

  struct Options {
    std::size_t batch_bytes = 512 * 1024;  // a batch takes further reads until it holds this
    std::size_t batches = 8;               // waiting for the caller, at most (at least 1)
  };
  ReadAhead(LineReader reader, std::shared_ptr<Arena> lines, Options options);
  ReadAhead(LineReader reader, std::shared_ptr<Arena> lines)
      : ReadAhead(std::move(reader), std::move(lines), Options{}) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // A read-ahead under way is stopped and ends on its own, letting go of the pipe.
  ~ReadAhead();

  // As LineReader::next; every line is kept.
  LineReader::Item next();
  // As LineReader::fill: takes the next batch of lines, waiting for it. False once nothing
  // further comes, or when the wait was stopped through the caller's cancellation slot. Throws
  // what ended the reading with an exception (std::bad_alloc, say), as the caller's own reading
  // would have.
  boost::asio::awaitable<bool> fill();
  // When the bytes of the lines `next` gives were read: when the last read of their batch ended.
  Clock::time_point read_at() const { return current_.read_at; }
  // As LineReader::stop, on the caller's strand.
  void stop();
  // Ends the reading, and waits until the read-ahead has let go of the pipe (unless the caller
  // is being stopped).
  boost::asio::awaitable<void> close();

  // The lines of one or more reads, and the End or Failed item that follows them, if any.
  struct Batch {
    std::vector<std::string_view> lines;
    std::optional<LineReader::Item> last;
    Clock::time_point read_at;
  };
  struct Shared;

 private:
  // Asks the read-ahead to stop reading, or to end (`close`).
  void ask_stop(bool close);

  std::shared_ptr<Shared> shared_;
  runtime::Receiver<Batch> batches_;
  Batch current_;
  std::size_t next_line_ = 0;
};

}  // namespace vantrel
