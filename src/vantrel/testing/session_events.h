// A run's events read one at a time from its handle, as tests and benchmarks read them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "vantrel/engine/session.h"

namespace vantrel::testing {

// The next event, shared with the run's result, or none once the stream has ended (and on every
// later call), or at once when the receiver was taken; none too when the wait was stopped
// through its cancellation slot. One caller at a time.
inline boost::asio::awaitable<std::optional<SharedEvent>> session_next_event(
    SessionHandle& handle) {
  if (!handle.events) co_return std::nullopt;
  // A queued event is taken at once, without the frames of a wait.
  if (auto event = handle.events->try_receive()) co_return event;
  co_return co_await handle.events->receive();
}

}  // namespace vantrel::testing
