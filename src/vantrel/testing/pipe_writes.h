// Test support: a writer's side of a pipe.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace vantrel::testing {

// Writes `bytes` into `fd`, `chunk` bytes a write (what a write left of a chunk going on in the
// next): false once a write failed, its reader gone.
inline bool write_in_chunks(int fd, std::string_view bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    std::string_view part = bytes.substr(at, chunk);
    while (!part.empty()) {
      const ssize_t n = ::write(fd, part.data(), part.size());
      if (n <= 0) return false;
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

}  // namespace vantrel::testing
