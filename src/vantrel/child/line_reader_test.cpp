// Tests of the line reader's pipe: a writer that keeps it full gets a larger one.
#include "vantrel/child/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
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

// Writes 100-byte lines into the pipe until it is full or holds `limit` bytes more; the bytes
// written.
std::size_t write_lines(int fd, std::size_t limit) {
  const std::string line = std::string(99, 'x') + "\n";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < limit) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

// The capacity of a pipe after eight reads, its writer filling it before each read or writing a
// few lines only once.
std::size_t capacity_after_reads(bool keep_full) {
  auto ends = runtime::sys::make_pipe();
  EXPECT_TRUE(ends.has_value());
  const int write_fd = ends->write.get();
  runtime::Pipe read_end(runtime::shared_runtime().executor(), ends->read.release());
  LineReader reader(std::move(read_end), 1 << 20);
  EXPECT_GT(write_lines(write_fd, 1000), 0u);
  for (int read = 0; read < 8; ++read) {
    if (keep_full && read > 0) write_lines(write_fd, std::size_t(-1));
    EXPECT_TRUE(runtime::block_on(reader.fill()));
    while (reader.next().kind == LineReader::Item::Line) {
    }
    if (!keep_full) break;
  }
  return runtime::sys::pipe_capacity(write_fd);
}

TEST(LineReader, APipeKeptFullGrowsAndOthersDoNot) {
  const std::size_t usual = capacity_after_reads(false);
  if (usual == 0) GTEST_SKIP() << "the system does not tell a pipe's capacity";
  EXPECT_EQ(usual, 64u * 1024) << "a slow writer's pipe keeps the system's size";
  EXPECT_EQ(capacity_after_reads(true), 1024u * 1024) << "a writer that fills it gets more";
}

// Whether the reader tells its writer ahead after the writer wrote `bytes` at once (one write, then
// nothing more) or kept the pipe full for a dozen reads.
bool writer_ahead_after(bool keep_full, std::size_t bytes) {
  auto ends = runtime::sys::make_pipe();
  EXPECT_TRUE(ends.has_value());
  runtime::UniqueFd write_end = std::move(ends->write);
  LineReader reader(runtime::Pipe(runtime::shared_runtime().executor(), ends->read.release()),
                    4 << 20);
  std::thread writer;
  if (!keep_full) {
    writer = std::thread([&] {
      const std::string line = std::string(bytes - 1, 'x') + "\n";
      EXPECT_EQ(::write(write_end.get(), line.data(), line.size()), ssize_t(line.size()));
    });
  }
  std::size_t lines = 0;
  // Twelve reads of a full pipe; as many as the long line takes.
  for (int read = 0; keep_full ? read < 12 : lines == 0; ++read) {
    if (keep_full) write_lines(write_end.get(), std::size_t(-1));
    EXPECT_TRUE(runtime::block_on(reader.fill()));
    while (reader.next().kind == LineReader::Item::Line) ++lines;
  }
  if (writer.joinable()) writer.join();
  return reader.writer_ahead();
}

TEST(LineReader, AWriterThatKeepsThePipeFullIsAheadAndOneLongLineIsNot) {
  if (capacity_after_reads(false) == 0)
    GTEST_SKIP() << "the system does not tell a pipe's capacity";
  EXPECT_TRUE(writer_ahead_after(true, 0));
  EXPECT_FALSE(writer_ahead_after(false, 700 * 1024)) << "at most two large reads";
}

TEST(LineReader, ReadsWhatIsReadyWithoutWaitingAndTakesItsUnfinishedLineToANewStore) {
  auto ends = runtime::sys::make_pipe();
  ASSERT_TRUE(ends.has_value());
  runtime::UniqueFd write_end = std::move(ends->write);
  auto old_store = std::make_unique<Arena>();
  LineReader reader(runtime::Pipe(runtime::shared_runtime().executor(), ends->read.release()),
                    1 << 20, old_store.get());
  auto put = [&](std::string_view bytes) {
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
  };
  EXPECT_FALSE(reader.read_if_ready()) << "nothing in the pipe";
  put("one\nunfin");
  EXPECT_TRUE(reader.read_if_ready());
  EXPECT_EQ(reader.next().line, "one");
  EXPECT_EQ(reader.next().kind, LineReader::Item::NeedData);
  EXPECT_EQ(reader.unread(), 5u);
  // The old store goes before the line is finished: its first chunk is unmapped.
  Arena new_store;
  reader.read_into(new_store);
  old_store.reset();
  put("ished\n");
  write_end.reset();
  EXPECT_TRUE(reader.read_if_ready());
  LineReader::Item line = reader.next();
  EXPECT_EQ(line.line, "unfinished");
  EXPECT_TRUE(line.kept) << "read into the new store";
  EXPECT_TRUE(runtime::block_on(reader.fill())) << "the end of the output";
  EXPECT_EQ(reader.next().kind, LineReader::Item::End);
}

// The lines a reader gives for `bytes`, written into its pipe `chunk` bytes at a time by another
// thread; with a store, the store is used between lines as a run's records use it (allocated and
// written over), and the lines it kept are read only at the end.
struct ReadLines {
  std::vector<std::pair<std::size_t, std::string_view>> kept;  // lying in the store, by number
  std::vector<std::string> copied;                             // all lines, copied as they came
  std::string failure;
};

ReadLines read_lines(const std::string& bytes, std::size_t chunk, Arena* store) {
  auto ends = runtime::sys::make_pipe();
  EXPECT_TRUE(ends.has_value());
  runtime::UniqueFd write_end = std::move(ends->write);
  std::thread writer([&] {
    testing::write_in_chunks(write_end.get(), bytes, chunk);
    write_end.reset();
  });
  ReadLines out;
  {
    LineReader reader(runtime::Pipe(runtime::shared_runtime().executor(), ends->read.release()),
                      4 * Arena::chunk_size, store);
    for (bool more = true; more;) {
      LineReader::Item item = reader.next();
      if (item.kind == LineReader::Item::NeedData) {
        more = runtime::block_on(reader.fill());
      } else if (item.kind == LineReader::Item::Line) {
        if (item.kept) out.kept.emplace_back(out.copied.size(), item.line);
        out.copied.emplace_back(item.line);
        if (store) std::memset(store->allocate(100, 1), 0x5a, 100);
      } else {
        if (item.kind == LineReader::Item::Failed) out.failure = item.failure;
        more = false;
      }
    }
  }
  writer.join();
  return out;
}

TEST(LineReader, LinesReadIntoAStoreStayWhereTheyWereRead) {
  const std::string over_a_chunk(Arena::chunk_size + 1, 'q');
  std::string mixed;
  for (int i = 0; i < 3000; ++i) mixed += std::string(1 + (i * 37) % 900, 'a' + i % 26) + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t chunk;
    bool all_kept;  // else the long line, and lines read with it, are read outside the store
  };
  const Case cases[] = {
      {"lines of many sizes, written whole", mixed, mixed.size(), true},
      {"lines that cross the reads", mixed, 997, true},
      {"crlf endings and a last line without one", "one\r\ntwo\r\n\r\nlast", 3, true},
      {"a last line without a newline, read with the line before", "first\nlast", 64, true},
      // Lines beyond what the reader's own buffer took with the long line go to the store.
      {"a line longer than a chunk among short ones",
       "short\n" + over_a_chunk + "\nafter\n" + mixed + mixed + mixed + mixed + mixed + mixed,
       65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadLines own = read_lines(c.bytes, c.chunk, nullptr);
    EXPECT_TRUE(own.kept.empty()) << "a reader without a store keeps nothing";
    Arena store;
    const ReadLines stored = read_lines(c.bytes, c.chunk, &store);
    EXPECT_EQ(stored.failure, own.failure);
    EXPECT_EQ(stored.copied, own.copied);
    if (c.all_kept) {
      EXPECT_EQ(stored.kept.size(), own.copied.size());
    } else {
      EXPECT_GT(stored.kept.size(), own.copied.size() / 3) << "the store is taken up again";
      for (const auto& [number, line] : stored.kept) EXPECT_LT(line.size(), over_a_chunk.size());
    }
    // Each kept line is still what it was, after every later read and allocation.
    for (const auto& [number, line] : stored.kept) EXPECT_EQ(line, own.copied[number]);
  }
}

}  // namespace
}  // namespace vantrel
