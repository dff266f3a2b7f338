// Lines of a child's standard output, read from its pipe under a maximum line length.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/runtime/child_process.h"
#include "vantrel/support/arena.h"

namespace vantrel {

// Splits the bytes of a pipe into lines: a line ends at "\n", and one "\r" before it is removed
// too. Bytes left at the end without a newline form one last line (one trailing "\r" removed)
// unless they are only a single "\r". A line longer than `max_line` bytes (a "\r" before the
// newline counts) fails with "max line length exceeded", one that is not UTF-8 with "Unable to
// decode input as UTF8", a failed read with the system's text. After a failure or the end the
// reader yields nothing more.
//
// Lines come from the buffered bytes without waiting (`next`); only when no complete line is
// buffered does the owner `fill` the buffer, so every line of a chunk is taken before the next
// wait. The buffer starts at 8192 bytes and grows when it is full.
//
// A reader given a store (a run's arena) reads the pipe straight into the store's free bytes,
// so that the lines a run keeps are not copied again: only the unfinished line of a read moves
// to the room of the next one. An unfinished line longer than the store's room (about a quarter
// chunk) goes on in the reader's own buffer, as do the lines read with its end.
class LineReader {
 public:
  struct Item {
    enum Kind { Line, NeedData, End, Failed };
    Kind kind;
    // Line: valid until the next `fill`; when `kept`, as long as the reader's store.
    std::string_view line;
    bool kept = false;
    // Failed: the failure text.
    std::string failure;
  };

  // The failure texts of a line too long and of one that is not UTF-8.
  static constexpr std::string_view too_long_text = "max line length exceeded";
  static constexpr std::string_view not_utf8_text = "Unable to decode input as UTF8";

  LineReader(runtime::Pipe pipe, std::size_t max_line, Arena* store = nullptr);

  // The next line from the buffered bytes, or NeedData when `fill` must read more first.
  Item next();

  // Reads what the pipe offers, taking it at once when it is ready, else waiting for it. False
  // when nothing further should be read: the reader was stopped and has drained the pipe
  // (runtime::PipeDrain), or the wait itself was stopped through the caller's cancellation slot.
  boost::asio::awaitable<bool> fill();
  // Reads what the pipe holds now, without waiting: true when that took anything (bytes, the
  // output's end, a failure) for `next` to give.
  bool read_if_ready();

  // From now on `fill` takes only what the pipe holds, and a wait under way ends. On the
  // executor that runs the reader (its run's strand).
  void stop();
  bool stopped() const { return drain_.stopped(); }

  // Ends the reading: closes the pipe; the reader yields nothing more.
  void close();

  // Whether the writer keeps ahead of the reading: reads found its grown pipe largely full
  // several times, which an agent's occasional long line does not do.
  bool writer_ahead() const { return large_reads_ >= large_reads_ahead; }
  // Reads into `store` from now on, instead of its own: the unfinished line goes to the reader's
  // buffer, out of the old store, whose owner may let go of it first.
  void read_into(Arena& store);
  // The bytes read and not yet given as lines: an unfinished line.
  std::size_t unread() const { return end_ - begin_; }
  boost::asio::any_io_executor executor() { return pipe_.get_executor(); }

 private:
  Item line_at(std::size_t begin, std::size_t length, std::size_t next_begin);
  Item fail(std::string text);
  enum class ReadNow { Took, Nothing, Done };  // Done: nothing further should be read
  ReadNow read_now();
  void make_room();
  bool make_room_in_store();
  void move_unread_to(char* to, std::size_t capacity);
  void move_unread_to_buffer(std::size_t size);
  void take_read(std::size_t asked, std::size_t n);
  void absorb(const runtime::Result<std::size_t>& read, std::size_t asked);

  runtime::Pipe pipe_;
  std::size_t max_line_;
  Arena* store_;
  std::vector<char> buffer_;       // the reader's own bytes
  char* data_;                     // the bytes read into: the buffer's, or the store's
  std::size_t capacity_;           // of data_
  bool in_store_ = false;          // data_ lies in the store
  std::size_t begin_ = 0;          // first unconsumed byte
  std::size_t end_ = 0;            // end of the buffered bytes
  std::size_t scanned_ = 0;        // bytes after begin_ known to hold no newline
  std::size_t pipe_capacity_ = 0;  // the pipe's, until it is grown (0: never)
  static constexpr unsigned large_reads_ahead = 4;
  unsigned large_reads_ = 0;  // reads of a quarter of a grown pipe or more
  bool eof_ = false;
  bool done_ = false;
  runtime::PipeDrain drain_;
  std::optional<std::string> read_failure_;
};

}  // namespace vantrel
