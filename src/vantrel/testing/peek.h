// What tests look at inside the core's classes, and the faults they make there, through the one
// friend those classes name: the core keeps no member that only tests call.
#pragma once

#include <cstddef>

#include "vantrel/child/tail.h"
#include "vantrel/engine/session.h"
#include "vantrel/support/arena.h"
#include "vantrel/support/text.h"

namespace vantrel::testing {

struct Peek {
  // The bytes of all mappings the arena holds, and of all allocations made in them.
  static std::size_t mapped_bytes(const Arena& arena) {
    std::size_t total = 0;
    for (const Mapping& m : arena.chunks_) total += m.size();
    for (const Mapping& m : arena.large_) total += m.size();
    return total;
  }
  static std::size_t allocated_bytes(const Arena& arena) { return arena.allocated_; }

  // Whether the text holds a share of its storage (a literal or a lent text holds none).
  static bool shares_storage(const Text& text) { return text.owner_.use_count() > 0; }

  // Marks the lock poisoned, as a failed holder would.
  static void poison(TailBuffer& tail) { tail.bytes_.poison(); }
  static void poison(ThreadIdSlot& slot) { slot.text_.poison(); }
};

}  // namespace vantrel::testing
