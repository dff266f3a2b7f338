// Tests of the task set.
#include "vantrel/runtime/task_set.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "vantrel/runtime/cancellation_token.h"
#include "vantrel/runtime/runtime.h"

namespace vantrel::runtime {
namespace {

using boost::asio::awaitable;

// Finishes with `index` once `gate` is cancelled; throws for a negative index.
awaitable<int> gated(CancellationToken gate, int index) {
  co_await gate.cancelled();
  if (index < 0) throw std::runtime_error("task failed");
  co_return index;
}

TEST(TaskSet, JoinsInTheOrderTheTasksFinish) {
  std::vector<int> joined = block_on([]() -> awaitable<std::vector<int>> {
    TaskSet<int> tasks(co_await boost::asio::this_coro::executor);
    std::vector<CancellationToken> gates(3);
    for (int i = 0; i < 3; ++i) tasks.spawn(gated(gates[i], i));
    std::vector<int> order;
    // Cancelling one gate, then joining, makes that task the only one that can finish before the
    // join returns, so the joined order follows the cancel order 1, 2, 0 rather than the spawn
    // order.
    for (int i : {1, 2, 0}) {
      gates[i].cancel();
      auto finished = co_await tasks.join_next();
      if (finished && finished->value) order.push_back(*finished->value);
    }
    // All three spawned tasks have been joined, so the unjoined count is zero and join_next
    // returns an empty optional without waiting.
    EXPECT_FALSE(co_await tasks.join_next()) << "none once every task is joined";
    co_return order;
  }());
  EXPECT_EQ(joined, (std::vector<int>{1, 2, 0}));
}

TEST(TaskSet, AFailedTaskIsJoinedWithItsFailure) {
  auto finished = block_on([]() -> awaitable<std::optional<Finished<int>>> {
    TaskSet<int> tasks(co_await boost::asio::this_coro::executor);
    CancellationToken open;
    // The gate is cancelled before the spawn, so nothing else in the test has to happen before the
    // task throws for index -1.
    open.cancel();
    tasks.spawn(gated(open, -1));
    co_return co_await tasks.join_next();
  }());
  ASSERT_TRUE(finished);
  // The exception the task threw was caught by the set and stored in failure, so no value was set.
  EXPECT_FALSE(finished->value);
  try {
    std::rethrow_exception(finished->failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

}  // namespace
}  // namespace vantrel::runtime
