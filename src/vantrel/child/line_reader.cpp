// The line reader.
#include "vantrel/child/line_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "vantrel/json/utf8.h"
#include "vantrel/runtime/syscall.h"

namespace vantrel {
namespace {

constexpr std::size_t initial_buffer = 8192;
// A writer that fills the pipe is ahead of the reading: its pipe grows to this size, so that it
// writes on while lines are decoded and each read takes more of them (fewer waits and wake-ups).
// Pipes of the usual, slower agents keep the system's size.
constexpr std::size_t fast_writer_pipe = 1024 * 1024;
// A buffer that a read fills completely doubles, up to this size, so that a fast writer is
// read in chunks of a full pipe instead of 8 KiB; beyond it, it grows only to hold a longer
// line.
constexpr std::size_t read_ahead_limit = fast_writer_pipe;
// A read into a store gets the rest of its chunk, and at least this much: what a chunk leaves
// unused when fewer bytes are left.
constexpr std::size_t least_store_read = 16 * 1024;

}  // namespace

LineReader::LineReader(runtime::Pipe pipe, std::size_t max_line, Arena* store)
    : pipe_(std::move(pipe)),
      max_line_(max_line),
      store_(store),
      buffer_(initial_buffer),
      data_(buffer_.data()),
      capacity_(buffer_.size()) {
  pipe_capacity_ = runtime::sys::pipe_capacity(pipe_.native_handle());
  if (pipe_capacity_ >= fast_writer_pipe) pipe_capacity_ = 0;
}

LineReader::Item LineReader::fail(std::string text) {
  done_ = true;
  return Item{Item::Failed, {}, false, std::move(text)};
}

LineReader::Item LineReader::line_at(std::size_t begin, std::size_t length,
                                     std::size_t next_begin) {
  std::string_view line(data_ + begin, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  begin_ = next_begin;
  scanned_ = 0;
  if (!is_valid_utf8(line)) return fail(std::string(not_utf8_text));
  return Item{Item::Line, line, in_store_, {}};
}

LineReader::Item LineReader::next() {
  if (done_) return Item{Item::End, {}, false, {}};
  std::size_t buffered = end_ - begin_;
  // A newline may end a line only among the first max_line + 1 bytes.
  std::size_t window = std::min(buffered, max_line_ + 1);
  if (scanned_ < window) {
    const char* from = data_ + begin_ + scanned_;
    if (auto* newline = static_cast<const char*>(std::memchr(from, '\n', window - scanned_))) {
      std::size_t length = static_cast<std::size_t>(newline - (data_ + begin_));
      return line_at(begin_, length, begin_ + length + 1);
    }
    scanned_ = window;
  }
  if (buffered > max_line_) return fail(std::string(too_long_text));
  if (read_failure_) return fail(std::move(*read_failure_));
  if (!eof_) return Item{Item::NeedData, {}, false, {}};
  if (buffered == 0 || (buffered == 1 && data_[begin_] == '\r')) {
    done_ = true;
    return Item{Item::End, {}, false, {}};
  }
  return line_at(begin_, buffered, end_);
}

void LineReader::make_room() {
  if (store_ && make_room_in_store()) return;
  // A line too long for the store's room goes on in the reader's own buffer.
  if (in_store_) return move_unread_to_buffer(2 * (end_ - begin_));
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    move_unread_to(buffer_.data(), buffer_.size());
  }
  if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
  data_ = buffer_.data();
  capacity_ = buffer_.size();
}

// The store's free bytes for the next read, the unread bytes moved there first unless they are
// the last ones it allocated; false when they are too many for its room.
bool LineReader::make_room_in_store() {
  const std::size_t unread = end_ - begin_;
  if (unread + least_store_read > Arena::chunk_size / 4) return false;
  const std::span<char> room = store_->room(unread + least_store_read);
  if (in_store_ && room.data() == data_ + end_) {
    capacity_ = end_ + room.size();
    return true;
  }
  move_unread_to(room.data(), room.size());
  in_store_ = true;
  // Allocated at once: a line taken from them must stay where it is whatever the read does.
  store_->take_to(data_ + end_);
  return true;
}

// Moves the unread bytes to the start of `capacity` bytes at `to`, which become the ones read
// into.
void LineReader::move_unread_to(char* to, std::size_t capacity) {
  const std::size_t unread = end_ - begin_;
  if (unread != 0) std::memmove(to, data_ + begin_, unread);
  data_ = to;
  capacity_ = capacity;
  begin_ = 0;
  end_ = unread;
}

// Moves the unread bytes out of the store into the reader's own buffer, of at least `size` bytes.
void LineReader::move_unread_to_buffer(std::size_t size) {
  in_store_ = false;
  if (buffer_.size() < size) buffer_.resize(size);
  move_unread_to(buffer_.data(), buffer_.size());
}

void LineReader::take_read(std::size_t asked, std::size_t n) {
  end_ += n;
  if (in_store_) {
    store_->take_to(data_ + end_);
  } else if (n == asked && buffer_.size() < read_ahead_limit) {
    buffer_.resize(buffer_.size() * 2);
    data_ = buffer_.data();
    capacity_ = buffer_.size();
  }
  // A read that emptied a full pipe: the writer is ahead. A pipe is full once the next atomic
  // write no longer fits. Asked once; the system may refuse.
  if (pipe_capacity_ != 0 && n + PIPE_BUF > pipe_capacity_) {
    runtime::sys::grow_pipe(pipe_.native_handle(), fast_writer_pipe);
    pipe_capacity_ = 0;
  }
  if (n >= fast_writer_pipe / 4 && large_reads_ < large_reads_ahead) ++large_reads_;
}

// Takes the outcome of one read: bytes, the end of the output, or a failure.
void LineReader::absorb(const runtime::Result<std::size_t>& read, std::size_t asked) {
  if (!read.has_value())
    read_failure_ = read.error();
  else if (*read == 0)
    eof_ = true;
  else
    take_read(asked, *read);
}

// One read of what the pipe holds now.
LineReader::ReadNow LineReader::read_now() {
  if (!drain_.may_read()) return ReadNow::Done;
  make_room();
  auto free = boost::asio::buffer(data_ + end_, capacity_ - end_);
  std::size_t asked = free.size();
  auto ready = runtime::try_read_some(pipe_, free);
  if (!ready.has_value()) {
    read_failure_ = ready.error();
    return ReadNow::Took;
  }
  if (!*ready) return drain_.may_wait() ? ReadNow::Nothing : ReadNow::Done;
  // Stopped, the output reads as ended where it stands, even when its end shows now: a line
  // left unfinished is dropped, as its writer was not done with it.
  if (drain_.stopped() && **ready == 0) return ReadNow::Done;
  drain_.took(**ready);
  absorb(**ready, asked);
  return ReadNow::Took;
}

bool LineReader::read_if_ready() { return read_now() == ReadNow::Took; }

void LineReader::read_into(Arena& store) {
  // The unfinished line leaves the old store, which its owner may let go of first.
  if (in_store_) move_unread_to_buffer(end_ - begin_);
  store_ = &store;
}

boost::asio::awaitable<bool> LineReader::fill() {
  for (;;) {
    // What the pipe already holds is read at once, without the frames of a wait.
    const ReadNow read = read_now();
    if (read != ReadNow::Nothing) co_return read == ReadNow::Took;
    auto readable = co_await runtime::wait_readable(pipe_);
    if (!readable.has_value()) {
      read_failure_ = readable.error();
      co_return true;
    }
    // A stop of the reader looks once more at what the pipe holds; a stop of the wait ends it.
    if (!*readable && !drain_.stopped()) co_return false;
  }
}

void LineReader::stop() {
  drain_.stop();
  runtime::stop_waits(pipe_);
}

void LineReader::close() {
  pipe_.close();
  done_ = true;
}

}  // namespace vantrel
