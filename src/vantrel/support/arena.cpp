// Run-wide storage in large chunks: a bump allocator whose memory goes back to the system whole.
#include "vantrel/support/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "vantrel/support/check.h"
#include "vantrel/support/fork_owner.h"

namespace vantrel {
namespace {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Chunks of dropped arenas, handed to the next arenas instead of mapped afresh (their pages are
// resident already).
class ChunkPool {
 public:
  bool take(Mapping& out) {
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) return false;
    out = std::move(chunks_.back());
    chunks_.pop_back();
    return true;
  }
  // Keeps `chunk` when there is room; else it is unmapped as it goes.
  void give(Mapping chunk) {
    {
      std::lock_guard lock(mutex_);
      if (chunks_.size() == Arena::pooled_chunks) return;
    }
    // Outside the lock: the system may take the pages back, until they are written again.
    madvise(chunk.data(), chunk.size(), MADV_FREE);
    std::lock_guard lock(mutex_);
    if (chunks_.size() < Arena::pooled_chunks) chunks_.push_back(std::move(chunk));
  }
  // Its lock is held across fork(), so that a forked child finds it free.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  std::vector<Mapping> chunks_;
};

// Built in static storage and never destroyed, so that arenas dropped while the process exits
// still find it.
ChunkPool& chunk_pool() {
  alignas(ChunkPool) static unsigned char storage[sizeof(ChunkPool)];
  static ChunkPool& pool = register_for_fork(ForkPiece::arena_pool, *::new (storage) ChunkPool);
  return pool;
}

// Faults in the pages of a fresh chunk, which is written whole, in one call rather than one
// fault each as they are first written: it takes about half the time. A system without the call
// faults them in as before.
void populate(const Mapping& chunk) {
  (void)madvise(chunk.data(), chunk.size(), MADV_POPULATE_WRITE);
}

}  // namespace

void make_arena_pool() { (void)chunk_pool(); }

// Small pages, not huge ones: a fresh huge page is zeroed whole at its first touch, which on this
// kind of machine costs a first run of a large stream more than twice the time it saves later.
Mapping::Mapping(std::size_t size) {
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(at);
  size_ = size;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() { release(); }

void Mapping::release() noexcept {
  if (data_) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

Arena::~Arena() {
  for (auto d = destructors_.rbegin(); d != destructors_.rend(); ++d) d->destroy(d->object);
  for (Mapping& chunk : chunks_)
    if (chunk.size() == chunk_size) chunk_pool().give(std::move(chunk));
}

void Arena::start_chunk(std::size_t size) {
  Mapping chunk;
  if (chunks_.empty() && size <= first_chunk_size) {
    chunk = Mapping(first_chunk_size);
  } else if (!chunk_pool().take(chunk)) {
    chunk = Mapping(chunk_size);
    // Only for an arena that has taken a chunk's worth already: it is likely to fill this one
    // too, where a small run's would hold pages it never writes.
    if (allocated_ >= chunk_size) populate(chunk);
  }
  chunks_.push_back(std::move(chunk));
  next_ = chunks_.back().data();
  end_ = next_ + chunks_.back().size();
}

void* Arena::allocate_elsewhere(std::size_t size, std::size_t align) {
  allocated_ += size;
  if (size > chunk_size / 4) {
    large_.emplace_back(round_up(size, page_size()));
    return large_.back().data();
  }
  auto at = reinterpret_cast<char*>(round_up(reinterpret_cast<std::uintptr_t>(next_), align));
  if (!next_ || at + size > end_) {
    start_chunk(size);
    at = next_;
  }
  next_ = at + size;
  return at;
}

std::span<char> Arena::room(std::size_t size) {
  check(size <= chunk_size / 4, "arena room over a quarter chunk");
  if (!next_ || static_cast<std::size_t>(end_ - next_) < size) start_chunk(size);
  return {next_, static_cast<std::size_t>(end_ - next_)};
}

void Arena::take_to(const char* end) {
  check(next_ <= end && end <= end_, "arena take outside its room");
  allocated_ += static_cast<std::size_t>(end - next_);
  next_ += end - next_;
}

std::string_view Arena::copy(std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

}  // namespace vantrel
