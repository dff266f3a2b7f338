// The bounded tail of a child's standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vantrel/support/guarded.h"

namespace vantrel {

namespace testing {
struct Peek;  // what tests look at inside (testing/peek.h)
}

// The newest `limit` bytes of everything pushed, oldest first. Shared by one writer and any
// number of readers; thread-safe. A failure while its lock was held stops later calls with
// "tail buffer poisoned".
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit);

  std::size_t limit() const { return limit_; }
  // Appends `chunk`, then drops the oldest bytes beyond the limit. With limit 0 it does nothing,
  // without even locking.
  void push(std::string_view chunk);
  // The kept bytes as text, each maximal invalid UTF-8 subsequence replaced by U+FFFD. The
  // bytes stay as they are.
  std::string snapshot();

 private:
  friend struct testing::Peek;

  std::size_t limit_;
  Guarded<std::string> bytes_;
};

// The kept bytes of `tail` as text (see TailBuffer::snapshot).
std::string tail_snapshot(TailBuffer& tail);

}  // namespace vantrel
