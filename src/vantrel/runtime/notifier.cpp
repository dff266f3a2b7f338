// The notifier.
#include "vantrel/runtime/notifier.h"

namespace vantrel::runtime {

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::Epoch Notifier::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

boost::asio::awaitable<bool> Notifier::wait(Epoch since) const {
  // The local copy of the shared state keeps it alive across the suspension, even if this notifier
  // is destroyed meanwhile.
  auto state = state_;
  // The aliasing pointer lends the wait list the state's ownership; the predicate is true once any
  // notify_waiters call has raised the epoch past `since`.
  auto ec = co_await detail::park(std::shared_ptr<detail::WaitList>(state, &state->waiters),
                                  [&state, since] { return state->epoch != since; });
  co_return !ec;
}

void Notifier::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  // The epoch is raised before the wake, so each woken waiter's predicate already sees the change.
  ++state_->epoch;
  state_->waiters.wake_all();
}

}  // namespace vantrel::runtime
