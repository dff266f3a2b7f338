// Tests of the read-ahead: the lines a reader gives, read on a strand of their own, and the pipe
// let go of however the reading ends.
#include "vantrel/child/read_ahead.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vantrel/runtime/owned_fds.h"
#include "vantrel/runtime/runtime.h"
#include "vantrel/runtime/syscall.h"
#include "vantrel/support/arena.h"
#include "vantrel/testing/pipe_writes.h"

namespace vantrel {
namespace {

// A pipe whose writer thread writes `bytes` `chunk` bytes at a time, then closes its end; or,
// with `forever`, writes them over and over until the reading end is gone. Writes that find the
// reader gone fail (SIGPIPE is ignored), and the thread ends.
class Writer {
 public:
  Writer(std::string bytes, std::size_t chunk, bool forever = false) {
    std::signal(SIGPIPE, SIG_IGN);
    auto ends = runtime::sys::make_pipe();
    EXPECT_TRUE(ends.has_value());
    read_end_ = ends->read.release();
    thread_ = std::thread([this, bytes = std::move(bytes), chunk, forever,
                           write_end = std::move(ends->write)]() mutable {
      while (testing::write_in_chunks(write_end.get(), bytes, chunk) && forever) {
      }
      write_end.reset();
      ended_ = true;
    });
  }
  ~Writer() { join(); }

  runtime::Pipe read_end() {
    return runtime::Pipe(runtime::shared_runtime().executor(), std::exchange(read_end_, -1));
  }
  // Whether the writer ended within `patience`: its output ended, or its reader let go of the
  // pipe.
  bool ended_within(std::chrono::milliseconds patience) const {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!ended_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ended_;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int read_end_ = -1;
  std::atomic<bool> ended_ = false;
  std::thread thread_;
};

// What a reading gave: every line, copied as it came, the lines still as they were once the
// reading ended, and the failure text if it failed.
struct Lines {
  std::vector<std::string> copied;
  std::vector<std::string_view> kept;
  std::string failure;
  std::shared_ptr<Arena> store = std::make_shared<Arena>();  // the reader's
  std::shared_ptr<Arena> lines = std::make_shared<Arena>();  // the read-ahead's
};

// Takes the items of `reader` (a LineReader or a ReadAhead) until `fill` gives false or an End
// or Failed item comes; a LineReader hands over to a read-ahead after its first read when
// `take_over` is given, as a run does once its writer is ahead.
template <class Reader, class TakeOver>
void read_all(Reader& reader, Lines& out, TakeOver take_over) {
  for (bool more = true; more;) {
    LineReader::Item item = reader.next();
    if (item.kind == LineReader::Item::NeedData) {
      if (take_over(reader)) return;
      more = runtime::block_on(reader.fill());
    } else if (item.kind == LineReader::Item::Line) {
      out.copied.emplace_back(item.line);
      if (item.kept) out.kept.push_back(item.line);
    } else {
      if (item.kind == LineReader::Item::Failed) out.failure = item.failure;
      more = false;
    }
  }
}

// The lines of `bytes` as a reader with a store gives them, with or without a read-ahead taking
// over after its first read; the read-ahead hands over batches of at most `batch_bytes`.
Lines read_lines(const std::string& bytes, std::size_t chunk, bool ahead, std::size_t max_line,
                 std::size_t batch_bytes = 4096) {
  Writer writer(bytes, chunk);
  Lines out;
  LineReader reader(writer.read_end(), max_line, out.store.get());
  std::optional<ReadAhead> read_ahead;
  bool first_read = true;
  read_all(reader, out, [&](LineReader&) {
    if (!ahead || std::exchange(first_read, false)) return false;
    read_ahead.emplace(std::move(reader), out.lines, ReadAhead::Options{batch_bytes, 2});
    return true;
  });
  if (read_ahead) {
    read_all(*read_ahead, out, [](ReadAhead&) { return false; });
    runtime::block_on(read_ahead->close());
  }
  return out;
}

TEST(ReadAhead, GivesTheLinesAndFailuresOfThePlainReader) {
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += std::string(1 + (i * 37) % 900, 'a' + i % 26) + "\n";
  const std::string over_a_chunk(Arena::chunk_size + 1, 'q');
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t chunk;
    std::size_t max_line = 4 * Arena::chunk_size;
  };
  const Case cases[] = {
      {"lines of many sizes, written whole", mixed, mixed.size()},
      {"lines that cross the reads", mixed, 997},
      {"crlf endings and a last line without one", "one\r\ntwo\r\n\r\n" + mixed + "last", 3},
      {"a line longer than a chunk among short ones",
       "short\n" + mixed + over_a_chunk + "\nafter\n" + mixed, 65536},
      {"a line over the maximum", mixed + std::string(5000, 'x') + "\n" + mixed, 4096, 4500},
      {"a line that is not UTF-8", mixed + "bad \xff byte\n" + mixed, 1000},
      {"an unfinished line left at the end", mixed + "unfinished", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines plain = read_lines(c.bytes, c.chunk, false, c.max_line);
    const Lines ahead = read_lines(c.bytes, c.chunk, true, c.max_line);
    EXPECT_EQ(ahead.failure, plain.failure);
    EXPECT_EQ(ahead.copied, plain.copied);
    ASSERT_EQ(ahead.kept.size(), ahead.copied.size()) << "a read-ahead keeps every line";
    // Each line is still what it was, after every later read.
    for (std::size_t i = 0; i < ahead.kept.size(); ++i) EXPECT_EQ(ahead.kept[i], ahead.copied[i]);
  }
}

// A writer that never stops: a read-ahead taken over at once from a fresh reader.
struct Endless {
  Writer writer{std::string(99, 'x') + "\n", 100, /*forever=*/true};
  std::shared_ptr<Arena> lines = std::make_shared<Arena>();
  std::optional<ReadAhead> ahead;
  Endless(ReadAhead::Options options = {}) {
    LineReader reader(writer.read_end(), 1 << 20, lines.get());
    ahead.emplace(std::move(reader), lines, options);
  }
  // Takes `count` lines, or fewer if the lines end first; the lines taken.
  std::size_t take(std::size_t count) {
    std::size_t taken = 0;
    while (taken < count) {
      LineReader::Item item = ahead->next();
      if (item.kind == LineReader::Item::Line) {
        ++taken;
      } else if (item.kind != LineReader::Item::NeedData || !runtime::block_on(ahead->fill())) {
        break;
      }
    }
    return taken;
  }
};

TEST(ReadAhead, AStoppedReadingEndsAfterWhatWasReadAndWhatThePipeHeld) {
  Endless endless(ReadAhead::Options{64 * 1024, 2});
  ASSERT_EQ(endless.take(1000), 1000u);
  endless.ahead->stop();
  // What was handed over already, what the read-ahead held, then at most the drain's share.
  // A batch goes on to the end of a read, which takes up to a grown pipe's worth.
  const std::size_t bound =
      (3 * (64 * 1024 + (1 << 20)) + runtime::pipe_drain_limit + (2 << 20)) / 100 + 3;
  EXPECT_LT(endless.take(bound), bound) << "the lines end";
  runtime::block_on(endless.ahead->close());
  EXPECT_TRUE(endless.writer.ended_within(std::chrono::seconds(10)))
      << "the pipe was let go of: the writer's next write failed";
}

TEST(ReadAhead, ACloseOrADropLetsGoOfThePipeWhileItsWriterGoesOn) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    Endless endless(ReadAhead::Options{4096, 1});
    ASSERT_EQ(endless.take(500), 500u);
    // By now the read-ahead is most likely waiting for room in its channel.
    if (drop)
      endless.ahead.reset();
    else
      runtime::block_on(endless.ahead->close());
    EXPECT_TRUE(endless.writer.ended_within(std::chrono::seconds(10))) << "the pipe was let go of";
    if (!drop) {
      EXPECT_EQ(endless.ahead->next().kind, LineReader::Item::NeedData) << "nothing after a close";
    }
  }
}

// Whether the reading end of the pipe whose writing end is `fd` is gone, waiting up to `patience`.
bool reader_gone(int fd, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    pollfd watch{fd, POLLOUT, 0};
    if (::poll(&watch, 1, 0) == 1 && (watch.revents & POLLERR)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ReadAhead, ACloseOrADropLetsGoOfAQuietPipe) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    auto ends = runtime::sys::make_pipe();
    ASSERT_TRUE(ends.has_value());
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += std::string(99, 'x') + "\n";
    ASSERT_EQ(::write(ends->write.get(), lines.data(), lines.size()), ssize_t(lines.size()));
    auto arena = std::make_shared<Arena>();
    std::optional<ReadAhead> ahead(
        std::in_place,
        LineReader(runtime::Pipe(runtime::shared_runtime().executor(), ends->read.release()),
                   1 << 20, arena.get()),
        arena);
    for (int taken = 0; taken < 100;) {
      LineReader::Item item = ahead->next();
      if (item.kind == LineReader::Item::Line) {
        ++taken;
      } else {
        ASSERT_EQ(item.kind, LineReader::Item::NeedData);
        ASSERT_TRUE(runtime::block_on(ahead->fill()));
      }
    }
    // The read-ahead now waits for the writer, which writes nothing more.
    if (drop) {
      ahead.reset();
      EXPECT_TRUE(reader_gone(ends->write.get(), std::chrono::seconds(10)));
    } else {
      runtime::block_on(ahead->close());
      EXPECT_TRUE(reader_gone(ends->write.get(), std::chrono::milliseconds(0)))
          << "let go of by the time the close ends";
    }
  }
}

}  // namespace
}  // namespace vantrel
