// Tests of the result latch and the thread-id slot.
#include "vantrel/engine/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/runtime/runtime.h"
#include "vantrel/runtime/select.h"
#include "vantrel/testing/peek.h"

namespace vantrel {
namespace {

using runtime::block_on;

// Runs `f` and passes only if it throws a Panic whose text is exactly `message`. If `f` returns
// normally, a failure is recorded instead. Any other exception type is left to the test framework.
template <class F>
void expect_panic(F f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "no stop";
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

TEST(Latch, WakesEveryWaiterOnceSetAndAnswersLaterOnesAtOnce) {
  auto latch = std::make_shared<Latch<std::vector<int>>>();
  // A fresh latch holds no value, so get answers null at once rather than waiting.
  EXPECT_EQ(latch->get(), nullptr);
  // A wait stopped before the value comes reads as none.
  EXPECT_EQ(block_on(runtime::within(latch->wait(), std::chrono::milliseconds(20))), std::nullopt);
  std::atomic<int> done = 0;
  std::vector<std::thread> waiters;
  // Four threads wait at the same time, so one set must wake each of them, not only the first.
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(block_on(latch->wait()), (std::vector<int>{1, 2}));
      ++done;
    });
  // The sleep gives the waiters time to block, and done still being 0 shows that none returned
  // before set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, 0);
  latch->set({1, 2});
  for (auto& waiter : waiters) waiter.join();
  // A wait begun after set returns the stored value at once.
  EXPECT_EQ(block_on(latch->wait()), (std::vector<int>{1, 2}));
  // Every reader shares the one stored value.
  EXPECT_EQ(block_on(latch->wait_shared()).get(), latch->get().get());
}

TEST(Latch, APoisonedLatchStopsItsWaitersInsteadOfLeavingThemWaiting) {
  auto latch = std::make_shared<Latch<int>>();
  // The waiter is blocked before poison is called, so this checks that poison ends a wait already
  // under way with a panic.
  std::thread waiter([&] { expect_panic([&] { block_on(latch->wait()); }, "latch poisoned"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  latch->poison();
  waiter.join();
  // Once poisoned, the latch also refuses set.
  expect_panic([&] { latch->set(1); }, "latch poisoned");
}

TEST(ThreadIdSlot, IsEmptyUntilSetAndStopsWhenPoisoned) {
  ThreadIdSlot slot;
  // An unset slot reads as an empty string.
  EXPECT_EQ(slot.get(), "");
  slot.set("t1");
  EXPECT_EQ(slot.get(), "t1");
  // The slot is poisoned through testing::Peek, after which get panics instead of returning the
  // stored id.
  testing::Peek::poison(slot);
  expect_panic([&] { slot.get(); }, "thread id poisoned");
}

TEST(Guarded, AHolderThatThrowsPoisonsTheLock) {
  Guarded<std::string> guarded("value poisoned", "a");
  // The holder's exception reaches the caller unchanged. The lock is left poisoned, so the next
  // with panics with the text given at construction.
  EXPECT_THROW(guarded.with([](std::string&) -> int { throw std::bad_alloc(); }), std::bad_alloc);
  expect_panic([&] { guarded.with([](std::string& s) { return s; }); }, "value poisoned");
}

}  // namespace
}  // namespace vantrel
