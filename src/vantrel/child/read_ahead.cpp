// Reading a fast writer's lines ahead of their handling.
#include "vantrel/child/read_ahead.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

namespace vantrel {

// The reader and its lines' arena, used on the read-ahead's strand only once it began, and what
// the caller asked of it.
struct ReadAhead::Shared {
  Shared(LineReader taken, std::shared_ptr<Arena> kept)
      : reader(std::move(taken)),
        lines(std::move(kept)),
        strand(boost::asio::make_strand(reader.executor())) {
    reader.read_into(*lines);
  }
  LineReader reader;
  std::shared_ptr<Arena> lines;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Set on the caller's strand (ask_stop). The read-ahead looks at them between reads, for it may
  // read on without ever letting its strand run what the caller posts; the caller also posts
  // `apply_stop` for a read-ahead that waits on the pipe.
  std::atomic<bool> stop_asked = false;
  std::atomic<bool> closing = false;

  // What ended the read-ahead with an exception (out of memory, say). Set before it lets go of
  // its channel; the caller reads it once the channel has ended.
  std::exception_ptr failure;

  // On the read-ahead's strand: stops the reader once it was asked to.
  void apply_stop() {
    if (stop_asked.load(std::memory_order_acquire) && !reader.stopped()) reader.stop();
  }
};

namespace {

using Batch = ReadAhead::Batch;

// The caller decodes a line or so behind the one whose bytes it asks the cache for: they were
// read on another core.
constexpr std::size_t prefetch_distance = 4;

void prefetch(std::string_view line) {
  for (std::size_t at = 0; at < line.size(); at += 64) __builtin_prefetch(line.data() + at);
}

// Reads the lines of `shared`'s reader, handing them to `out` in batches, until they end, the
// caller is gone or closes the reading. A batch takes what the pipe holds, read after read, until
// `batch_bytes` were read (an unfinished line's too, so that finished lines never wait on it); a
// writer that is only a little ahead is read as it writes.
boost::asio::awaitable<void> read_batches(ReadAhead::Shared& shared,
                                          const runtime::BoundedSender<Batch>& out,
                                          std::size_t batch_bytes) {
  LineReader& reader = shared.reader;
  Batch batch;
  std::size_t bytes = 0;
  for (;;) {
    LineReader::Item item = reader.next();
    if (item.kind == LineReader::Item::Line) {
      // A line in the reader's own buffer would not outlive the next read.
      batch.lines.push_back(item.kept ? item.line : shared.lines->copy(item.line));
      bytes += item.line.size();
      continue;
    }
    const bool last = item.kind != LineReader::Item::NeedData;
    shared.apply_stop();
    const bool closing = shared.closing.load(std::memory_order_acquire);
    if (last) {
      batch.last = std::move(item);
    } else if (bytes + reader.unread() < batch_bytes && !closing && reader.read_if_ready()) {
      continue;
    }
    // The lines were all read by now.
    batch.read_at = ReadAhead::Clock::now();
    if (!batch.lines.empty() || batch.last) {
      const bool sent = co_await out.send(std::exchange(batch, Batch{}));
      if (!sent) co_return;
    }
    bytes = 0;
    if (last || closing) co_return;
    const bool more = co_await reader.fill();
    if (!more) co_return;
  }
}

// The read-ahead: its batches, then the pipe let go of however it ended, and an exception kept
// for the caller before `out` goes, whose end tells the caller that nothing more comes.
boost::asio::awaitable<void> read_ahead(std::shared_ptr<ReadAhead::Shared> shared,
                                        runtime::BoundedSender<Batch> out,
                                        std::size_t batch_bytes) {
  try {
    co_await read_batches(*shared, out, batch_bytes);
  } catch (...) {
    shared->failure = std::current_exception();
  }
  shared->reader.close();
}

}  // namespace

ReadAhead::ReadAhead(LineReader reader, std::shared_ptr<Arena> lines, Options options)
    : shared_(std::make_shared<Shared>(std::move(reader), std::move(lines))), batches_([&] {
        auto [out, batches] = runtime::make_bounded_channel<Batch>(options.batches);
        boost::asio::co_spawn(shared_->strand,
                              read_ahead(shared_, std::move(out), options.batch_bytes),
                              boost::asio::detached);
        return std::move(batches);
      }()) {}

ReadAhead::~ReadAhead() { ask_stop(/*close=*/true); }

void ReadAhead::ask_stop(bool close) {
  if (close) shared_->closing.store(true, std::memory_order_release);
  shared_->stop_asked.store(true, std::memory_order_release);
  boost::asio::post(shared_->strand, [shared = shared_] { shared->apply_stop(); });
}

LineReader::Item ReadAhead::next() {
  if (next_line_ < current_.lines.size()) {
    if (next_line_ + prefetch_distance < current_.lines.size())
      prefetch(current_.lines[next_line_ + prefetch_distance]);
    return LineReader::Item{LineReader::Item::Line, current_.lines[next_line_++], true, {}};
  }
  if (current_.last) return *std::exchange(current_.last, std::nullopt);
  return LineReader::Item{LineReader::Item::NeedData, {}, false, {}};
}

boost::asio::awaitable<bool> ReadAhead::fill() {
  std::optional<Batch> batch = co_await batches_.receive();
  if (!batch) {
    // The run fails as it would had its own reading thrown.
    if (shared_->failure) std::rethrow_exception(shared_->failure);
    co_return false;
  }
  current_ = std::move(*batch);
  next_line_ = 0;
  co_return true;
}

void ReadAhead::stop() { ask_stop(/*close=*/false); }

boost::asio::awaitable<void> ReadAhead::close() {
  ask_stop(/*close=*/true);
  // What it hands over is dropped, which also frees a read-ahead waiting to hand over more. Its
  // channel ends once it has let go of the pipe.
  current_ = Batch{};
  for (;;) {
    std::optional<Batch> dropped = co_await batches_.receive();
    if (!dropped) break;
  }
}

}  // namespace vantrel
