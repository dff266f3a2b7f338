// The owner of what a fork() must reset.
#include "vantrel/support/fork_owner.h"

#include <pthread.h>

#include <atomic>

#include "vantrel/support/check.h"

namespace vantrel {
namespace {

constexpr std::size_t piece_count = static_cast<std::size_t>(ForkPiece::count);

// A registered piece. Its handlers are written once, before `ready` is set, and read by the fork
// handlers only once they see it set: registration takes no lock, so that a piece registering
// while it holds its own lock never waits for a fork that waits for that lock.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<bool> ready{false};
  ForkHandlers handlers{};
};

// Constant-initialised: there before any piece registers, whatever the order of static
// initialisation.
constinit std::array<Slot, piece_count> slots{};
constinit std::atomic<std::uint64_t> generation{0};

// The pieces whose locks the running fork took. A piece that registers after `before_fork` passed
// its place gets neither of its after-fork handlers, which would give back a lock this fork never
// took.
// Written and read only by the forking thread: the C library runs one fork's handlers at a time.
constinit std::array<bool, piece_count> in_this_fork{};

void before_fork() {
  for (std::size_t i = 0; i < piece_count; ++i) {
    in_this_fork[i] = slots[i].ready.load(std::memory_order_acquire);
    if (in_this_fork[i]) slots[i].handlers.before_fork(slots[i].handlers.piece);
  }
}

template <class Visit>
void each_piece_in_this_fork_reversed(Visit visit) {
  for (std::size_t i = piece_count; i-- > 0;)
    if (in_this_fork[i]) visit(slots[i].handlers);
}

void after_fork_in_parent() {
  each_piece_in_this_fork_reversed([](const ForkHandlers& h) { h.after_fork_in_parent(h.piece); });
}

void after_fork_in_child() {
  generation.fetch_add(1);
  each_piece_in_this_fork_reversed([](const ForkHandlers& h) { h.after_fork_in_child(h.piece); });
}

}  // namespace

void register_for_fork(ForkPiece which, ForkHandlers handlers) {
  // Installed by the first registration: no piece, no need for handlers.
  static const int installed =
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  check(installed == 0, "could not install the fork handlers");
  Slot& slot = slots[static_cast<std::size_t>(which)];
  check(!slot.taken.exchange(true), "a piece of per-process state registered for fork twice");
  slot.handlers = handlers;
  slot.ready.store(true, std::memory_order_release);
}

bool registered_for_fork(ForkPiece which) {
  return slots[static_cast<std::size_t>(which)].ready.load(std::memory_order_acquire);
}

std::uint64_t fork_generation() { return generation.load(); }

}  // namespace vantrel
