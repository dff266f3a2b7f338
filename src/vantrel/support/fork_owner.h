// The one owner of what a fork() must reset: every piece of per-process state (a lock, a record
// of descriptors, a link to another process) registers with it, and its handlers, installed once
// with pthread_atfork, call every registered piece in a fixed order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vantrel {

// The pieces of per-process state, in the order a fork takes their locks: a piece's lock may be
// taken while one listed before it is held, never the other way round. `before_fork` runs in
// this order, both `after_fork_*` in the reverse one. A new piece takes its place here.
enum class ForkPiece : std::size_t {
  runtime_cell,   // held while a runtime is built, which records descriptors
  owned_fds,      // the record of the runtime's descriptors
  watchdog_link,  // taken inside the descriptors' hold
  live_work,      // the registry of live runs, groups and queries
  stop_service,   // the queue of trees to end
  main_thread,    // the Python side's record of the thread that runs signal handlers
  arena_pool,     // the arenas' chunk pool, a leaf taken under any of them
  count
};

// What a piece does around a fork: `before_fork` takes its locks (so that no other thread holds
// them across the fork), the parent's handler gives them back, and the child's gives them back
// and resets the piece for a process that has none of the parent's threads. The child's handler
// runs inside fork(), before any other code of the child: it closes, forgets and unlocks, and
// makes nothing that could wait on a thread.
struct ForkHandlers {
  void (*before_fork)(void* piece);
  void (*after_fork_in_parent)(void* piece);
  void (*after_fork_in_child)(void* piece);
  void* piece;
};

// Registers the handlers of `which`, once. Call it when the piece is made (from the function that
// builds the process's one instance), before any other thread can reach it. The first
// registration installs the owner's own fork handlers. Registering a piece twice is a broken
// invariant. A piece that registers while another thread forks takes its whole part in that fork
// or none, and with none its lock may be held in the child; a process whose threads may fork
// therefore makes its pieces before it starts work (`runtime::make_process_state`).
void register_for_fork(ForkPiece which, ForkHandlers handlers);

// Whether `which` has registered.
bool registered_for_fork(ForkPiece which);

// Registers `piece`, whose members `before_fork`, `after_fork_in_parent` and
// `after_fork_in_child` are its handlers, and returns it.
template <class Piece>
Piece& register_for_fork(ForkPiece which, Piece& piece) {
  register_for_fork(
      which, ForkHandlers{[](void* p) { static_cast<Piece*>(p)->before_fork(); },
                          [](void* p) { static_cast<Piece*>(p)->after_fork_in_parent(); },
                          [](void* p) { static_cast<Piece*>(p)->after_fork_in_child(); }, &piece});
  return piece;
}

// How many fork() calls lie between the process that first loaded the library and this one: 0
// there, one more in each forked child (counted before any piece's child handler runs). State
// made in an earlier generation belongs to threads this process does not have, and must not be
// touched: an object that outlives a fork compares the generation it was made in with this.
std::uint64_t fork_generation();

}  // namespace vantrel
