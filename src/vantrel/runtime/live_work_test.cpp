// Tests of the registry of live work.
#include "vantrel/runtime/live_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(LiveWork, CancelAllCancelsEveryLivePieceAndWaitsForItToSettle) {
  LiveWork work;
  std::atomic<int> cancelled = 0;
  // Dropped before cancel_all, this enrolment has left the table, so its cancel is never called
  // and the count ends at 2, not 3.
  std::optional<LiveWork::Enrolment> settled_before = work.enrol([&] { ++cancelled; });
  settled_before.reset();  // a piece that ended is not cancelled
  std::vector<std::thread> pieces;
  std::atomic<bool> stop[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    auto enrolment = work.enrol([&, i] {
      ++cancelled;
      stop[i] = true;
    });
    // Each piece settles on its own thread once it sees its cancellation.
    pieces.emplace_back([&, i, enrolment = std::move(enrolment)]() mutable {
      while (!stop[i]) std::this_thread::yield();
      // Moving the enrolment into a local drops it as the loop ends, so the table empties while
      // cancel_all still waits; the threads are joined only after cancel_all returns.
      auto ended = std::move(enrolment);
    });
  }
  EXPECT_TRUE(work.cancel_all(10s));
  EXPECT_EQ(cancelled, 2);
  for (auto& piece : pieces) piece.join();
}

TEST(LiveWork, TheWaitIsBoundedByItsLimit) {
  LiveWork work;
  // The cancel does nothing and the enrolment lives on, so the table never empties and cancel_all
  // must wait out the full 50 ms and return false.
  auto stuck = work.enrol([] {});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(work.cancel_all(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(LiveWork, WorkEnrolledAfterCancelAllIsCancelledAtOnceAndATryIsRefused) {
  LiveWork work;
  bool early_cancelled = false;
  auto early = work.try_enrol([&] { early_cancelled = true; });
  ASSERT_TRUE(early);
  early.reset();
  // With the table already empty, the wait's predicate holds at once, so even a 0 ms limit gives
  // true.
  EXPECT_TRUE(work.cancel_all(0ms));
  EXPECT_FALSE(early_cancelled) << "it had settled";
  bool cancelled = false;
  auto late = work.enrol([&] { cancelled = true; });
  EXPECT_TRUE(cancelled);
  bool tried_cancelled = false;
  // Once closed, try_enrol returns no enrolment and never calls the cancel it was given.
  EXPECT_FALSE(work.try_enrol([&] { tried_cancelled = true; }));
  EXPECT_FALSE(tried_cancelled);
  late = {};
  EXPECT_TRUE(work.cancel_all(0ms)) << "the late enrolment was the only one";
}

TEST(LiveWork, AMovedEnrolmentLeavesOnce) {
  LiveWork work;
  int cancels = 0;
  auto first = work.enrol([&] { ++cancels; });
  auto second = work.enrol([&] { ++cancels; });
  // The move assignment first makes `first` leave its own entry, so only the entry taken from
  // `second` stays.
  first = std::move(second);
  LiveWork::Enrolment third(std::move(first));
  EXPECT_FALSE(work.cancel_all(0ms));
  EXPECT_EQ(cancels, 1) << "one enrolment left as it was overwritten, the moved one is live";
  // The moved-from enrolments hold no registry, so only this reset leaves, and it leaves once.
  third = {};
  EXPECT_TRUE(work.cancel_all(0ms)) << "and it left once";
}

}  // namespace
}  // namespace vantrel::runtime
