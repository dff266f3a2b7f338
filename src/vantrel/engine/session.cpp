// The session handle's operations.
#include "vantrel/engine/session.h"

#include "vantrel/support/check.h"

namespace vantrel {

std::string session_thread_id(const SessionHandle& handle) { return handle.thread_id->get(); }

void session_cancel(const SessionHandle& handle) { handle.cancel.cancel(); }

runtime::Receiver<SharedEvent> session_take_events(SessionHandle& handle) {
  return take_event_stream(handle.events);
}

boost::asio::awaitable<Outcome> session_wait(const SessionHandle& handle) {
  // The latch gives back an empty optional when this wait was stopped, and the next line reports
  // that as cancelled.
  auto outcome = co_await handle.latch->wait();
  if (!outcome) co_return Outcome{{}, RunError::cancelled()};
  // Moving is fine because outcome is this caller's own copy, held by value.
  co_return std::move(*outcome);
}

boost::asio::awaitable<std::shared_ptr<const Outcome>> session_wait_shared(
    const SessionHandle& handle) {
  // This hands back wait_shared's awaitable instead of awaiting it, so no coroutine frame of this
  // function keeps a reference to the handle.
  return wait_shared(handle.latch);
}

}  // namespace vantrel
