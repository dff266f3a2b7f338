// The counting semaphore.
#include "vantrel/runtime/semaphore.h"

namespace vantrel::runtime {

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

Semaphore::Permit::~Permit() {
  if (state_) state_->release();
}

void Semaphore::State::release() {
  std::lock_guard lock(mutex);
  // The permit passes straight to the oldest waiter, so nobody can take it in between.
  if (!waiters.wake_first()) ++permits;
}

boost::asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire() const {
  auto state = state_;
  auto ec =
      co_await detail::park(std::shared_ptr<detail::WaitList>(state, &state->waiters), [&state] {
        if (state->permits == 0) return false;
        // Only the fast path sees waiters here; it must queue too.
        if (!state->waiters.empty()) return false;
        --state->permits;
        return true;
      });
  if (ec) co_return std::nullopt;
  co_return Permit(std::move(state));
}

}  // namespace vantrel::runtime
